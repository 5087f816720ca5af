#pragma once

// For tests of the cluster manager over its neighbours: a factory that gives it a recording mock
// election and a mock persistence over a test's directory, whose stores run on the manager's own
// I/O queues (started here), and records what it tells the inventory.

#include <gmock/gmock.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "testing/mocks/cluster/mockClusterElection.h"
#include "testing/mocks/cluster/mockClusterPersistence.h"
#include "testing/mocks/cluster/recordingInventoryFactory.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"

namespace Vask {
class ConfigInfoEx;
class HostInfo;
class HostList;
}  // namespace Vask

namespace ClusterTesting {

// A management-server protection list of the version: the VMs to protect (true) or not.
inline Brask::Ref<Vask::Cluster::DovcProtectList> MakeDovcProtectList(int64_t version, bool full,
                                                                      const std::map<std::string, bool> &vms) {
   Brask::Ref<Vask::Cluster::DovcProtectList> list(new Vask::Cluster::DovcProtectList());
   list->version = version;
   list->full = full;
   list->vms = vms;
   return list;
}

class TestFactory : public ClusterMocks::RecordingInventoryFactory {
public:
   // directory ends with "/"; link may be null.
   explicit TestFactory(const std::string &directory, Vask::KelmarkLink *link = nullptr);
   ~TestFactory() override;

   Brask::Ref<Vask::Cluster::ClusterElection> CreateElection(Vask::Cluster::ClusterManagerImpl &) override;
   Brask::Ref<Vask::Cluster::ClusterPersistence> CreatePersistence(Vask::Cluster::ClusterManagerImpl &owner) override;
   Vask::KelmarkLink *GetKelmarkLink() override { return link; }
   void RescheduleBackup() override { ++reschedules; }
   void SetHostId(const std::string &hostId) override { eventHostId = hostId; }
   // Records each push; throws a core-runtime exception while pushFails is set.
   void PushFtThumbprints(const std::set<std::string> &add, const std::set<std::string> &remove) override;

   struct Push {
      std::set<std::string> add;
      std::set<std::string> remove;
   };
   std::vector<Push> Pushes();
   bool pushFails = false;
   // Records the VM numbers of each compatibility matrix handed to the inventory.
   void QueueVmCompatMatrixChange(const Brask::Ref<Vask::VmCompatMatrix> &matrix,
                                  const VmMetadataUtils::QuickDictionary &dictionary) override;
   std::vector<std::unordered_map<int32_t, std::string>> CompatMatrixChanges();

   // Waits until no store worker holds the persistence any more.
   bool WaitStoresDone();

   Brask::Ref<testing::NiceMock<ClusterMocks::MockClusterElection>> election;
   Brask::Ref<testing::NiceMock<ClusterMocks::MockClusterPersistence>> persistence;
   std::string directory;
   Vask::KelmarkLink *link = nullptr;
   int reschedules = 0;
   std::string eventHostId;

private:
   std::mutex _pushLock;
   std::vector<Push> _pushes;
   std::vector<std::unordered_map<int32_t, std::string>> _compatMatrixChanges;
};

// Host records and lists as the API hands them over.
Brask::Ref<Vask::HostInfo> Host(const std::string &id, const std::string &address, const std::string &thumbprint = "",
                                const std::vector<std::string> &nics = {});
// A host sent as unknown, without addresses.
Brask::Ref<Vask::HostInfo> Unknown(const std::string &id);
Brask::Ref<Vask::HostList> List(const std::string &faultDomainId, int64_t version,
                                const std::vector<Brask::Ref<Vask::HostInfo>> &hosts);
std::string Xml(const Brask::Ref<Vask::HostList> &list);
// Inits the manager and gives it a host list of fault domain "fd-1" without hosts, for tests of
// what needs a fault domain but no other host.
void InitWithoutHosts(Vask::Cluster::ClusterManagerImpl &impl);
// A cluster configuration of the version with these advanced options (key, value), or without its
// option record.
Brask::Ref<Vask::ConfigInfoEx> Config(int64_t version,
                                      const std::vector<std::pair<std::string, std::string>> &options = {},
                                      bool withTesk = true, const std::string &faultDomainId = "fd-1");

}  // namespace ClusterTesting
