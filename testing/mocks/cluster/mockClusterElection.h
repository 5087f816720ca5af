/*
 * Replaces the election's virtual methods with gmock ones, so a test can expect calls or script
 * answers. DelegateToRecorder installs ON_CALL defaults that send the persistent versions, the
 * uninitialized reasons and the new-mastership flag to the base class. The other methods keep
 * gmock's own default, which does nothing. An EXPECT_CALL without an action still uses the
 * installed defaults, so a call can be counted and carried out at once.
 */
#pragma once

// The election as the cluster manager calls it.

#include <gmock/gmock.h>

#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"

namespace ClusterMocks {

class MockClusterElection : public Vask::Cluster::ClusterElection {
public:
   MOCK_METHOD(void, SetPersistentVersion, (uint32_t, int64_t), (override));
   MOCK_METHOD(int64_t, GetPersistentVersion, (uint32_t), (override));
   MOCK_METHOD(void, SetUninitializedReason, (uint32_t), (override));
   MOCK_METHOD(void, ClearUninitializedReason, (uint32_t), (override));
   MOCK_METHOD(uint32_t, GetUninitializedReasons, (), (override));
   MOCK_METHOD(bool, IsNewMastership, (), (override));
   MOCK_METHOD(void, SetNewMastership, (bool), (override));
   MOCK_METHOD(void, SetHostId, (const std::string &), (override));
   MOCK_METHOD(void, SetNewHostList, (const Brask::Ref<Vask::Cluster::ClusterHostList> &), (override));
   MOCK_METHOD(void, EnableElection, (bool), (override));
   MOCK_METHOD(void, ForceMaster, (), (override));
   MOCK_METHOD(void, SetElectionHold, (), (override));
   MOCK_METHOD(void, UpdateDatastoreCount, (), (override));

   // Forwards to the recording election, so a test expects only what it checks.
   void DelegateToRecorder() {
      using Base = Vask::Cluster::ClusterElection;
      // The Base:: qualifier skips virtual dispatch; a plain call would land in the mock again and
      // recurse without end. gmock prefers the newest matching ON_CALL, so a test replaces one of
      // these defaults by setting its own after DelegateToRecorder.
      ON_CALL(*this, SetPersistentVersion).WillByDefault([this](uint32_t k, int64_t v) {
         Base::SetPersistentVersion(k, v);
      });
      ON_CALL(*this, GetPersistentVersion).WillByDefault([this](uint32_t k) { return Base::GetPersistentVersion(k); });
      ON_CALL(*this, SetUninitializedReason).WillByDefault([this](uint32_t r) { Base::SetUninitializedReason(r); });
      ON_CALL(*this, ClearUninitializedReason).WillByDefault([this](uint32_t r) { Base::ClearUninitializedReason(r); });
      ON_CALL(*this, GetUninitializedReasons).WillByDefault([this] { return Base::GetUninitializedReasons(); });
      ON_CALL(*this, IsNewMastership).WillByDefault([this] { return Base::IsNewMastership(); });
      ON_CALL(*this, SetNewMastership).WillByDefault([this](bool f) { Base::SetNewMastership(f); });
   }
};

}  // namespace ClusterMocks
