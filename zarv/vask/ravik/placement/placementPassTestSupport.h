#pragma once

// The placement passes' and results' tests: the manager's fixture with a mocked local engine
// registered as default and preferred, the real reservation manager, a recording execution
// manager, the state dumps asked for, and a teardown that lets every armed pass run out so that
// none reaches the next test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "testing/mocks/execution/recordingExecutionManager.h"
#include "testing/mocks/placement/mockPlacementEngine.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/dumpRecorderTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/placement/placementManagerTestSupport.h"

namespace PlacementPassTesting {

using Brask::Ref;
using PlacementTesting::kMaster;
using PlacementTesting::kOwnHost;
using PlacementTesting::kSlave;
using Vask::PlacementType;
using Vask::Placement::PlacementManagerImpl;
using Vask::Placement::RecordRepository;
using Vask::Placement::VmState;

using DumpTesting::DumpRecorder;

using ZarvCommon::kSecond;

class PassFixture : public PlacementTesting::PlacementFixture {
protected:
   PassFixture() {
      EventTesting::TakeEvents();
      EventTesting::TakePlainEvents();
      Vask::Notifications::AddListener<Vask::Notifications::DumpStateChange>(dumps_.GetPtr());
      engineId_ = manager_->RegisterEngine(Ref<Vask::Placement::PlacementEngine>(engine_.GetPtr()), true, true);
      ON_CALL(*engine_, SendPlacementRequest(testing::_)).WillByDefault(testing::Return(true));
      SetRestartPriority("medium");
   }
   ~PassFixture() override {
      if (HasFailure()) {
         for (const auto &record : capture_.Records()) {
            if (record.logger.rfind("Placement", 0) == 0 || record.logger.rfind("Vmcp", 0) == 0) {
               std::cerr << record.level << " " << record.logger << ": " << record.text << "\n";
            }
         }
      }
      WaitForDumps();
      Become(kSlave);
      manager_->Shutdown();
      engine_->SetResultCallback(nullptr);
      Vask::Vmcp::VmcpVmReservationManagerImpl::SetInstance(nullptr);
      // Every pass still armed runs now, finds the manager no longer master and lets it go. A timer
      // pass still running re-arms when it ends: the clock moves only once it has, or its next pass
      // would be armed past the move and hold the manager for good.
      EXPECT_TRUE(clock_.AdvanceWhenIdle(3600 * kSecond)) << Brask::System::SimulatedClock::LastBusyThreads();
      EXPECT_TRUE(ZarvTesting::Eventually([this] { return manager_->GetRefCount() == 1; }));
      Vask::Notifications::RemoveListener<Vask::Notifications::DumpStateChange>(dumps_.GetPtr());
      EventTesting::TakeEvents();
      EventTesting::TakePlainEvents();
   }

   void WaitForDumps() { EXPECT_TRUE(DumpTesting::WaitForFailoverDumps()); }

   // The cluster's default restart priority, which decides whether VMs are placed at all.
   void SetRestartPriority(const std::string &priority) {
      Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
      config->teskConfig = new Tamsk::Cluster::TeskConfigInfo();
      config->teskConfig->enabled = true;
      config->teskConfig->hostMonitoring = std::string("enabled");
      config->teskConfig->defaultVmSettings = new Tamsk::Cluster::TeskVmSettings();
      config->teskConfig->defaultVmSettings->restartPriority = priority;
      manager_->SetClusterConfig(config);
   }

   // Repository access under the manager's request lock.
   template <class F>
   auto WithRecords(F f) {
      ZarvMutexHold hold(manager_->GetRequestLock());
      return f(*manager_->GetRepository());
   }
   void AddRecord(const std::string &vm, PlacementType type = PlacementType::VmFailover,
                  VmState state = Vask::Placement::TO_BE_PLACED) {
      WithRecords([&](RecordRepository &r) {
         r.AddVm(type, vm);
         r.SetVmState(vm, state);
      });
   }
   VmState StateOf(const std::string &vm) {
      VmState state = Vask::Placement::TO_BE_PLACED;
      PlacementType type = PlacementType::VmFailover;
      EXPECT_TRUE(Record(vm, state, type)) << vm;
      return state;
   }
   bool HasRecord(const std::string &vm) {
      VmState state;
      PlacementType type;
      return Record(vm, state, type);
   }
   size_t RequestCount() {
      return WithRecords([&](RecordRepository &r) { return r.GetRequestRecords().size(); });
   }
   int Count(int level, const std::string &text) { return CountLine(level, text); }
   bool Logged(int level, const std::string &text) { return LoggedLine(level, text); }

   Brask::Service::LogCapture &log_ = capture_;
   ExecutionMocks::ScopedRecordingExecution execution_;
   Ref<DumpRecorder> dumps_{new DumpRecorder()};
   Ref<testing::NiceMock<PlacementMocks::MockPlacementEngine>> engine_{
      new testing::NiceMock<PlacementMocks::MockPlacementEngine>(true)};
   int32_t engineId_ = -1;
};

}  // namespace PlacementPassTesting
