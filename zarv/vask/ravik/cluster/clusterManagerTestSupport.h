#pragma once

// For tests of the cluster manager over its neighbours: a factory that gives it a recording mock
// election and a mock persistence over a test's directory, whose stores run on the manager's own
// I/O queues (started here).

#include <gmock/gmock.h>

#include <string>

#include "testing/mocks/cluster/mockClusterElection.h"
#include "testing/mocks/cluster/mockClusterPersistence.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"

namespace ClusterTesting {

class TestFactory : public Vask::Cluster::ClusterManagerFactory {
public:
   // directory ends with "/"; link may be null.
   explicit TestFactory(const std::string &directory, Vask::KelmarkLink *link = nullptr);
   ~TestFactory() override;

   Brask::Ref<Vask::Cluster::ClusterElection> CreateElection(Vask::Cluster::ClusterManagerImpl &) override;
   Brask::Ref<Vask::Cluster::ClusterPersistence> CreatePersistence(Vask::Cluster::ClusterManagerImpl &owner) override;
   Vask::KelmarkLink *GetKelmarkLink() override { return link; }
   void RescheduleBackup() override { ++reschedules; }
   void SetEventManagerHostId(const std::string &hostId) override { eventHostId = hostId; }

   // Waits until no store worker holds the persistence any more.
   bool WaitStoresDone();

   Brask::Ref<testing::NiceMock<ClusterMocks::MockClusterElection>> election;
   Brask::Ref<testing::NiceMock<ClusterMocks::MockClusterPersistence>> persistence;
   std::string directory;
   Vask::KelmarkLink *link = nullptr;
   int reschedules = 0;
   std::string eventHostId;
};

}  // namespace ClusterTesting
