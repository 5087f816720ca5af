#pragma once

// The placement manager as the rest of the agent sees it. RecordCalls makes the mock keep what it
// is asked to place, remove and re-evaluate, call by call, for tests of the code that feeds
// placement.

#include <gmock/gmock.h>

#include <mutex>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/placement/placementManager.h"

namespace PlacementMocks {

class MockPlacementManager : public Vask::Placement::PlacementManager, public Brask::ObjectImpl {
public:
   using HostChanges = std::vector<Brask::Ref<Vask::Notifications::HostStateChange>>;

   MOCK_METHOD(void, PlaceVms, (const PlacementMap &), (override));
   MOCK_METHOD(void, RemoveVms, (const RemovalList &), (override));
   MOCK_METHOD(void, GetRestartPriorityByKind, (int32_t, const std::string &, bool &, uint32_t &), (override));
   MOCK_METHOD(void, ProcessExecutionUpdates,
               (Vask::PlacementType, const std::string &, const FailedVms &, const std::string &), (override));
   MOCK_METHOD(void, GetVmsBeingPlaced, (ExecutingVms &), (override));
   MOCK_METHOD(bool, SetExecutionHost, (const std::string &, const std::string &), (override));
   MOCK_METHOD(void, ProcessPlacementFaults, (const PlacementFaultMap &), (override));
   MOCK_METHOD(Brask::Ref<Vask::ConfigInfoEx>, GetClusterConfig, (), (override));
   MOCK_METHOD(Vask::ClusterOptions, GetPolicySettings, (), (override));
   MOCK_METHOD(void, Reevaluate, (const HostChanges &), (override));
   MOCK_METHOD(void, SetClusterConfig, (const Brask::Ref<Vask::ConfigInfoEx> &), (override));

   // PlaceVms, RemoveVms and Reevaluate record their arguments (and do nothing else).
   void RecordCalls() {
      ON_CALL(*this, PlaceVms).WillByDefault([this](const PlacementMap &vms) {
         std::lock_guard<std::mutex> hold(_mutex);
         _placed.push_back(vms);
      });
      ON_CALL(*this, RemoveVms).WillByDefault([this](const RemovalList &vms) {
         std::lock_guard<std::mutex> hold(_mutex);
         _removed.push_back(vms);
      });
      ON_CALL(*this, Reevaluate).WillByDefault([this](const HostChanges &changes) {
         std::lock_guard<std::mutex> hold(_mutex);
         _reevaluated.push_back(changes);
      });
   }

   std::vector<PlacementMap> Placed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _placed;
   }
   std::vector<RemovalList> Removed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _removed;
   }
   std::vector<HostChanges> Reevaluated() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _reevaluated;
   }
   void Clear() {
      std::lock_guard<std::mutex> hold(_mutex);
      _placed.clear();
      _removed.clear();
      _reevaluated.clear();
   }

private:
   std::mutex _mutex;
   std::vector<PlacementMap> _placed;
   std::vector<RemovalList> _removed;
   std::vector<HostChanges> _reevaluated;
};

// The recording form the feeding code's tests use: other calls pass quietly.
class RecordingPlacementManager : public ::testing::NiceMock<MockPlacementManager> {
public:
   RecordingPlacementManager() { RecordCalls(); }
};

}  // namespace PlacementMocks
