/*
 * Mocks the data source and gives it just enough default behaviour for restart priorities; the
 * constructor installs those defaults. The other queries fall back to GoogleMock's defaults: zero
 * or false, with out parameters untouched, so an unanswered GetAllState leaves the caller's
 * containers as they were. A test describes its cluster by adding its own actions on top.
 */
#pragma once

// The placement data source as the engines see it.

#include <gmock/gmock.h>

#include "zarv/vask/ravik/placement/placementDataSource.h"

namespace PlacementMocks {

// The map aliases also serve the macros below: a bare comma in std::unordered_map<std::string,
// bool> would split a MOCK_METHOD argument.
class MockPlacementDataSource : public Vask::Placement::PlacementDataSource {
public:
   using StringBoolMap = std::unordered_map<std::string, bool>;
   using StringUintMap = std::unordered_map<std::string, uint32_t>;
   using TypeNames = std::unordered_map<std::string, std::string>;
   using HostSets = std::unordered_map<std::string, HostSet>;

   // Answers as a cluster without per-VM restart settings: every VM restarts, at medium
   // priority, and fault-tolerance placements get the priority they ask for.
   MockPlacementDataSource() {
      // Being ON_CALL, this sets no expectation, and a later ON_CALL in a test takes precedence.
      // An EXPECT_CALL without an action of its own still uses it.
      ON_CALL(*this, GetRestartPriorities)
         .WillByDefault([](const VmSet &ids, StringBoolMap &enabled, StringUintMap &priorities) {
            // Writes just the ids asked for: {"a", "b"} gives both true and 3, an empty set adds
            // nothing, and entries already in the maps for other ids stay.
            for (const std::string &id : ids) {
               enabled[id] = true;
               priorities[id] = kMediumRestartPriority;
            }
         });
      // Arguments count from 0, so this returns the uint32_t: a call with ("vm", 4) answers 4.
      ON_CALL(*this, GetFtRestartPriority).WillByDefault(testing::ReturnArg<1>());
   }

   static constexpr uint32_t kMediumRestartPriority = 3;

   MOCK_METHOD(void, GetAllState, (Hosts &, VmsByHost &, AgentVms &), (override));
   MOCK_METHOD(bool, GetVm, (const std::string &, Brask::Ref<Vask::Inventory::Vm> &, bool &), (override));
   MOCK_METHOD(int32_t, GetRequiredAgentVmCount, (), (override));
   MOCK_METHOD(void, GetCompatibleHosts, (const VmSet &, bool, CompatHostSets &), (override));
   // Has no default from the constructor, unlike the set form GetRestartPriorities: unanswered, it
   // leaves both out parameters as the caller initialised them.
   MOCK_METHOD(void, GetRestartPriority, (const std::string &, bool &, uint32_t &), (override));
   MOCK_METHOD(uint32_t, GetFtRestartPriority, (const std::string &, uint32_t), (override));
   MOCK_METHOD(void, GetRestartPriorities, (const VmSet &, StringBoolMap &, StringUintMap &), (override));
   MOCK_METHOD(uint32_t, GetReadinessCondition, (const std::string &), (override));
   MOCK_METHOD(bool, IsVmReady, (const std::string &), (override));
   MOCK_METHOD(uint32_t, GetReadinessTimeout, (const std::string &), (override));
   MOCK_METHOD(uint32_t, GetReadinessPostDelay, (const std::string &), (override));
   MOCK_METHOD(void, GetVmDependencies, (const std::string &, std::vector<std::string> &), (override));
   MOCK_METHOD(void, SetReadinessOrderingEnabled, (bool), (override));
   MOCK_METHOD(bool, IsReadinessOrderingEnabled, (), (override));
   MOCK_METHOD(void, GetFailoverHosts, (HostSet &), (override));
   MOCK_METHOD(void, GetPendingPlacements, (ExecutingVms &), (override));
   MOCK_METHOD(void, GetNotPreferredHosts, (const VmSet &, const TypeNames &, HostSets &), (override));
   MOCK_METHOD(void, SetCallback, (const Brask::Functor<void> &), (override));
   MOCK_METHOD(void, GetClusterOptions, (Vask::ClusterOptions &), (override));
};

}  // namespace PlacementMocks
