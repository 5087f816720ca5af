/*
 * Mocks the storing and reading of replicated data while keeping the real base class underneath.
 * Until DelegateToFiles is called, a store does not run its callback and a read leaves its output
 * arguments as the caller set them. Afterwards the three methods go to the base, which was built
 * with the directory and link from the constructor, and expectations still count the calls.
 */
#pragma once

// The storage of the replicated kinds as the cluster manager calls it.

#include <gmock/gmock.h>

#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace ClusterMocks {

class MockClusterPersistence : public Vask::Cluster::ClusterPersistence {
public:
   // The default directory and null link are for tests that script their answers; a test that
   // delegates passes its own.
   explicit MockClusterPersistence(Vask::Cluster::ClusterManagerServices *owner,
                                   const std::string &directory = "/nonexistent/", Vask::KelmarkLink *link = nullptr)
       : ClusterPersistence(owner, directory, link) {}

   MOCK_METHOD(void, StoreDataAsync,
               (uint32_t, const std::string &, int64_t, const Brask::Ref<Vask::Cluster::RAVIKData> &,
                const StoreCallback &),
               (override));
   MOCK_METHOD(void, ReadData, (const std::string &, bool, bool &, uint32_t &, Brask::Ref<Vask::Cluster::RAVIKData> &),
               (override));
   MOCK_METHOD(void, ReadFromKelmark, (uint32_t, bool, bool &, Brask::Ref<Vask::Cluster::RAVIKData> &), (override));

   // Forwards to the file and store stand-in given at construction.
   void DelegateToFiles() {
      using Base = Vask::Cluster::ClusterPersistence;
      ON_CALL(*this, StoreDataAsync)
         .WillByDefault([this](uint32_t k, const std::string &n, int64_t v,
                               const Brask::Ref<Vask::Cluster::RAVIKData> &d,
                               const StoreCallback &c) { Base::StoreDataAsync(k, n, v, d, c); });
      // ok, e and d stay references all the way, so the base writes into the caller's variables;
      // taken by value, its answers would be lost.
      ON_CALL(*this, ReadData)
         .WillByDefault([this](const std::string &n, bool c, bool &ok, uint32_t &e,
                               Brask::Ref<Vask::Cluster::RAVIKData> &d) { Base::ReadData(n, c, ok, e, d); });
      ON_CALL(*this, ReadFromKelmark)
         .WillByDefault([this](uint32_t k, bool c, bool &ok, Brask::Ref<Vask::Cluster::RAVIKData> &d) {
            Base::ReadFromKelmark(k, c, ok, d);
         });
   }
};

}  // namespace ClusterMocks
