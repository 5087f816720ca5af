/*
 * Exercises how a RecordRepository turns its VM records into placement request entries, and which
 * VMs it holds back. A test adds records, sets states and settings, moves a hand-driven clock,
 * runs a build, then compares the entries with the captured log lines and posted events. Clock,
 * log capture, events and the remote placement mode reach beyond the repository, so each is
 * scoped, cleared or drained to keep one test or case from affecting the next.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/placement/recordRepository.h"

namespace Vask {
namespace Placement {
namespace {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using HostChangeTesting::ScopedRemotePlacement;
using Vask::PlacementType;

using ZarvCommon::kSecond;

// Expected summary text, compared in full, so a changed space or semicolon fails the tests. The
// total counts the included VMs too. For example, Summary(1, 0, 0, 1, false, 0, 0, false, false)
// gives "1 total VMs with some excluded: 0 VM disabled; 0 VMs being placed; 1 VMs waiting
// resources; 0 VMs awaiting Pelvo VM access change; 0 VMs in time delay;".
std::string Summary(int total, int disabled, int beingPlaced, int waiting, bool remote, int pelvo, int delayed,
                    bool failoverOff, bool monitoringOff) {
   return std::to_string(total) + " total VMs with some excluded: " + std::to_string(disabled) + " VM disabled; " +
          std::to_string(beingPlaced) + " VMs being placed; " + std::to_string(waiting) + " VMs waiting resources" +
          (remote ? " (treated as TO_BE_PLACED for RPE + SPE)" : "") + "; " + std::to_string(pelvo) +
          " VMs awaiting Pelvo VM access change; " + std::to_string(delayed) + " VMs in time delay;" +
          (failoverOff ? " HA disabled;" : "") + (monitoringOff ? " host monitoring disabled" : "");
}

// Gives each test an empty repository and fresh settings. Member order matters: clock_ must come
// before scoped_, which is constructed from it.
class BuildPlacementEntriesTest : public ZarvTesting::AppTest {
protected:
   // Events left over from earlier work are dropped here, so a test that counts events sees its
   // own.
   BuildPlacementEntriesTest()
       : scoped_(clock_), repo_(new RecordRepository()), settings_(new PlacementPolicySettings()) {
      EventTesting::TakeEvents();
   }
   // Drains what the test posted, so that it does not show up in the next one.
   ~BuildPlacementEntriesTest() override { EventTesting::TakeEvents(); }

   // Sets an override for one VM, replacing an earlier one. It changes the settings alone; a
   // record is affected when the next build reads them.
   void DisableRestart(const std::string &vm) {
      Ref<Tamsk::Cluster::TeskVmSettings> off(new Tamsk::Cluster::TeskVmSettings());
      off->restartPriority = std::string("disabled");
      settings_->_teskVmSettings[vm] = off;
   }

   // VM id -> type name of the entries one build appends.
   std::map<std::string, std::string> Build(const Inventory::VmsHostsMayRun &running = {}) {
      // With the default empty map no host is suspected of running a VM, so no failover is held
      // back for that reason.
      Ref<Pektra::DataArray<Vask::PlacementRequestEntry>> entries(new Pektra::DataArray<Vask::PlacementRequestEntry>());
      repo_->BuildPlacementEntries(*settings_, *entries, running);
      std::map<std::string, std::string> built;
      for (uint32_t i = 0; i < entries->GetLength(); ++i) {
         built[entries->Get(i)->vmCfgPath] = entries->Get(i)->type;
      }
      // The map keeps one element per VM id, so two entries for the same VM would give size 1
      // against length 2 and fail here.
      EXPECT_EQ(built.size(), entries->GetLength()) << "a VM entered twice";
      return built;
   }

   // Holds everything captured since the last Clear, so a test with several builds must clear
   // between them to check a single one.
   std::vector<std::string> InfoLines() { return ZarvTesting::Texts(capture_, kLogInfo, "Placement"); }

   // Never freed: an event posted by a build runs on a pool thread that may read the clock after
   // the test.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped_;
   Brask::Service::LogCapture capture_{{"Placement"}};
   Ref<RecordRepository> repo_;
   Ref<PlacementPolicySettings> settings_;
};

// Which records a request takes, in both engine modes, and how the summary counts the others.
TEST_F(BuildPlacementEntriesTest, StatesAndRetryTimesDecideWhoIsIncluded) {
   // One VM can raise two counters: awaiting resources and in delay counts as 1 waiting and 1 in
   // delay. In remote mode a waiting VM is still counted as waiting although it is included.
   const struct {
      const char *name;
      VmState state;
      bool delayed;
      bool remote;
      bool included;
      int beingPlaced, waiting, pelvo, inDelay;
   } cases[] = {
      {"to be placed", TO_BE_PLACED, false, false, true, 0, 0, 0, 0},
      {"being placed", BEING_PLACED, false, false, false, 1, 0, 0, 0},
      {"awaiting resources, local", AWAITING_RRC, false, false, false, 0, 1, 0, 0},
      {"awaiting resources, remote", AWAITING_RRC, false, true, true, 0, 1, 0, 0},
      {"awaiting resources, remote, in delay", AWAITING_RRC, true, true, false, 0, 1, 0, 1},
      {"awaiting Pelvo, remote", AWAITING_PELVO_VM_CHG, false, true, false, 0, 0, 1, 0},
      {"to be placed, in delay", TO_BE_PLACED, true, false, false, 0, 0, 0, 1},
      {"to be placed, remote", TO_BE_PLACED, false, true, true, 0, 0, 0, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ScopedRemotePlacement mode(c.remote);
      // The repository and the capture outlive a loop pass, so both are emptied to keep the total
      // at 1 and the log limited to this case.
      repo_->Clear();
      capture_.Clear();
      repo_->AddVm(PlacementType::VmFailover, "vm-1");
      repo_->SetVmState("vm-1", c.state);
      if (c.delayed) {
         // One microsecond ahead of the clock is the shortest delay that still excludes the VM.
         repo_->GetVmRecords().at("vm-1")->retryNotBefore = clock_.MonotonicMicros() + 1;
      }

      std::map<std::string, std::string> built = Build();
      EXPECT_EQ(built.count("vm-1"), c.included ? 1u : 0u);
      if (c.included) {
         EXPECT_EQ(built["vm-1"], "VmFailover");
      }
      std::vector<std::string> expected;
      // When the three counters are all 0 the expected list stays empty, which checks that no
      // summary is logged at all.
      if (c.beingPlaced + c.waiting + c.inDelay > 0) {
         expected.push_back(Summary(1, 0, c.beingPlaced, c.waiting, c.remote, c.pelvo, c.inDelay, false, false));
      }
      // A VM waiting only for Pelvo is no reason for the summary.
      EXPECT_EQ(InfoLines(), expected);
      // A build leaves the record in place whether or not the VM was included.
      EXPECT_EQ(repo_->GetVmRecords().size(), 1u);
   }
}

// The same waiting VM is included in remote mode by the table above. With the local engine option
// set it is held back, and the summary drops its remote remark.
TEST_F(BuildPlacementEntriesTest, TheRemoteSwitchCountsOnlyWithoutTheLocalEngineOption) {
   ScopedRemotePlacement mode(true);
   settings_->_teskOptions.enableLocalKaspPlacementEngine = 1;
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   repo_->SetVmState("vm-1", AWAITING_RRC);
   EXPECT_TRUE(Build().empty());
   EXPECT_EQ(InfoLines(), std::vector<std::string>{Summary(1, 0, 0, 1, false, 0, 0, false, false)});
}

// Two VMs have the override, but only the VmFailover one is dropped. The summary shows 3 total and
// 1 disabled, so the total still includes the record that this build removes.
TEST_F(BuildPlacementEntriesTest, ARestartDisabledVmPostsOneEventAndLeaves) {
   ScopedRemotePlacement mode(false);
   DisableRestart("vm-off");
   DisableRestart("vm-ft");
   repo_->AddVm(PlacementType::VmFailover, "vm-off");
   repo_->AddVm(PlacementType::FtRestartSecondary, "vm-ft");
   repo_->AddVm(PlacementType::VmReservation, "vm-on");

   // Fault-tolerance placements do not ask for the restart priority.
   EXPECT_EQ(Build(),
             (std::map<std::string, std::string>{{"vm-ft", "FtRestartSecondary"}, {"vm-on", "VmReservation"}}));
   EXPECT_TRUE(capture_.Has(kLogVerbose, "Vm vm-off will not be restarted because VM is HA disabled:"));
   EXPECT_EQ(InfoLines(), std::vector<std::string>{Summary(3, 1, 0, 0, false, 0, 0, false, false)});
   EXPECT_EQ(repo_->GetVmRecords().count("vm-off"), 0u);

   std::vector<Ref<Tamsk::Event::EventEx>> events = EventTesting::TakeEvents();
   // Must stop the test on a mismatch, because the first element is read next.
   ASSERT_EQ(events.size(), 1u);
   const Tamsk::Event::EventEx &event = *events[0];
   EXPECT_EQ(event.eventTypeId, "com.velmor.dovc.HA.VMIsHADisabledRestartEvent");
   EXPECT_EQ(event.severity.value, "info");
   ASSERT_TRUE(event.vm && event.vm->vm);
   EXPECT_EQ(event.vm->vm->GetId(), "vm-off");
   EXPECT_EQ(event.chainId, 0);
   EXPECT_EQ(event.userName, "");
   // Exact equality holds only if the time stands still between the post and this check.
   EXPECT_EQ(event.createdTime.ToMicros(), Brask::DateTime::Now().ToMicros());
   EXPECT_FALSE(event.message.isSet);
   EXPECT_FALSE(event.arguments);

   // Gone, so the next build neither posts nor counts it again.
   Build();
   EXPECT_TRUE(EventTesting::TakeEvents().empty());
}

// Failover or host monitoring off keeps every failover VM waiting, and says so at every build.
TEST_F(BuildPlacementEntriesTest, ClusterWideSwitchesKeepVmsAndAreLoggedEachBuild) {
   // When several reasons apply they are joined without a separator, in the order restart
   // priority, failover, host monitoring.
   const struct {
      bool failover;
      bool monitoring;
      bool restartDisabled;
      const char *reason;
   } cases[] = {
      {false, true, false, "HA is disabled"},
      {true, false, false, "Host monitoring is disabled"},
      {false, false, false, "HA is disabledHost monitoring is disabled"},
      {false, true, true, "VM is HA disabledHA is disabled"},
   };
   ScopedRemotePlacement mode(false);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.reason);
      repo_->Clear();
      // Settings are shared by all cases, so an override from one would otherwise carry over to
      // the next.
      settings_->_teskVmSettings.clear();
      settings_->_isFailoverEnabled = c.failover;
      settings_->_isHostMonitoringEnabled = c.monitoring;
      if (c.restartDisabled) {
         DisableRestart("vm-1");
      }
      repo_->AddVm(PlacementType::VmFailover, "vm-1");
      // This type passes whatever the switches say, so each build has exactly one entry.
      repo_->AddVm(PlacementType::FtReserveSecondary, "vm-2");
      const std::string line = std::string("Vm vm-1 will not be restarted because ") + c.reason + ":";
      for (int build = 0; build < 2; ++build) {
         SCOPED_TRACE(build);
         // Clearing per build proves that the line is logged again, not left from the first pass.
         capture_.Clear();
         EXPECT_EQ(Build(), (std::map<std::string, std::string>{{"vm-2", "FtReserveSecondary"}}));
         // With the restart override the first build counts 2 total and 1 disabled and removes
         // vm-1; the second counts 1 total and 0 disabled. The cluster-wide switches alone remove
         // nothing and leave the disabled count at 0 in both builds.
         const bool gone = c.restartDisabled && build == 1;
         EXPECT_EQ(capture_.Has(kLogVerbose, line), !gone);
         const int disabled = c.restartDisabled && build == 0 ? 1 : 0;
         EXPECT_EQ(InfoLines(), std::vector<std::string>{
                                   Summary(gone ? 1 : 2, disabled, 0, 0, false, 0, 0, !c.failover, !c.monitoring)});
      }
      EXPECT_EQ(repo_->GetVmRecords().count("vm-1"), c.restartDisabled ? 0u : 1u);
      // The restart-disabled case posts an event, which is not checked here.
      EventTesting::TakeEvents();
   }
}

TEST_F(BuildPlacementEntriesTest, ATimedOutAttemptIsRetriedAtOnceAndABackoffOnlyAfterItsDelay) {
   ScopedRemotePlacement mode(false);
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   ASSERT_TRUE(repo_->StartExecution("vm-1", "host-1", "VmFailover"));
   // One second past the 480 s limit, so the reset finds one VM. The build then takes it without
   // moving the clock, as a timeout adds no delay.
   clock_.Advance(481 * kSecond);
   ASSERT_EQ(repo_->ResetTimedOutVms(480, false), 1);
   EXPECT_EQ(Build().count("vm-1"), 1u);

   ASSERT_TRUE(repo_->StartExecution("vm-1", "host-1", "VmFailover"));
   ASSERT_TRUE(repo_->UpdateExecution("vm-1", "", TO_BE_PLACED, "tamsk.fault.Timedout", true, true, 60, 1800));
   // The failed attempt sets a 60 s delay. One microsecond before its end the VM is still
   // excluded; at exactly 60 s it is included, so the bound is inclusive.
   clock_.Advance(60 * kSecond - 1);
   EXPECT_TRUE(Build().empty());
   clock_.Advance(1);
   EXPECT_EQ(Build().count("vm-1"), 1u);
}

// A failover waits for good for a host known to run its VM, and for hosts only suspected of it a
// minute from its first ask (a second ask does not start the minute again); each host it waits
// for is said once, and so is the end of the wait. Other types do not wait.
TEST_F(BuildPlacementEntriesTest, AFailoverWaitsForAHostThatMayRunItsVmAMinuteUnlessTheHostIsKnownToRunIt) {
   ScopedRemotePlacement mode(false);
   // Each value pairs the hosts with a flag saying whether the VM is known to run there. The
   // reservation has a suspected host too, yet is placed at once.
   const Inventory::VmsHostsMayRun running{{"vm-known", {{"host-4"}, true}},
                                           {"vm-unknown", {{"host-3", "host-4"}, false}},
                                           {"vm-reservation", {{"host-3"}, false}}};
   repo_->AddVm(PlacementType::VmFailover, "vm-known");
   repo_->AddVm(PlacementType::VmFailover, "vm-unknown");
   repo_->AddVm(PlacementType::VmReservation, "vm-reservation");
   EXPECT_EQ(Build(running), (std::map<std::string, std::string>{{"vm-reservation", "VmReservation"}}));
   // Removed so that the later builds show the failovers alone.
   ASSERT_TRUE(repo_->RemoveVmIfType(PlacementType::VmReservation, "vm-reservation"));
   // The clock has not moved since the VMs were added, so the end of the wait is 60 s from now.
   EXPECT_EQ(repo_->GetWaitEnd(), static_cast<uint64_t>(Brask::System::GetMonotonicMicros() + 60 * kSecond));

   clock_.Advance(30 * kSecond);
   // Asked again at 30 s. If that restarted the minute, the wait would last until 90 s, and the
   // build at 60 s below would be empty.
   repo_->AddVm(PlacementType::VmFailover, "vm-unknown");
   clock_.Advance(30 * kSecond - 1);
   EXPECT_TRUE(Build(running).empty());
   clock_.Advance(1);
   EXPECT_EQ(Build(running), (std::map<std::string, std::string>{{"vm-unknown", "VmFailover"}}));
   // Zero means no timed wait is left, even though vm-known is still held; its wait has no end
   // time.
   EXPECT_EQ(repo_->GetWaitEnd(), 0u);
   clock_.Advance(3600 * kSecond);
   EXPECT_EQ(Build(running), (std::map<std::string, std::string>{{"vm-unknown", "VmFailover"}}));

   // The records are walked in no fixed order.
   const std::vector<std::string> lines = ZarvTesting::Texts(capture_, Brask::Service::kLogWarning, "Placement");
   // A multiset ignores order but keeps duplicates, so a line repeated by a later build would fail
   // the comparison.
   EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
             (std::multiset<std::string>{
                "Failover of Vm vm-known waits for host host-4, which is known to run it",
                "Failover of Vm vm-unknown waits for host host-3, which may run it",
                "Failover of Vm vm-unknown waits for host host-4, which may run it",
                "Failover of Vm vm-unknown no longer waits for hosts host-3, host-4: none is known to run "
                "it 60 s after its failover was asked"}));
}

TEST_F(BuildPlacementEntriesTest, RequestsTakeIdsOnlyWhenTheyHoldEntries) {
   ScopedRemotePlacement mode(false);
   Ref<Vask::PlacementRequest> request;
   // With no records the call fails, leaves the reference null and logs no summary.
   EXPECT_FALSE(repo_->CreatePlacementRequest(*settings_, request));
   EXPECT_FALSE(request);
   EXPECT_TRUE(InfoLines().empty());

   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   repo_->SetVmState("vm-1", AWAITING_RRC);
   Ref<Vask::PlacementRequest> kept(new Vask::PlacementRequest());
   // A recognisable id shows that a failed call touches neither the caller's reference nor the
   // object behind it.
   kept->requestId = 77;
   request = kept;
   EXPECT_FALSE(repo_->CreatePlacementRequest(*settings_, request));
   EXPECT_EQ(request.GetPtr(), kept.GetPtr());
   EXPECT_EQ(kept->requestId, 77);

   repo_->SetVmState("vm-1", TO_BE_PLACED);
   ASSERT_TRUE(repo_->CreatePlacementRequest(*settings_, request));
   // The first id is still 0 after two failed calls, so they used none up.
   EXPECT_EQ(request->requestId, 0);
   ASSERT_TRUE(request->entries);
   ASSERT_EQ(request->entries->GetLength(), 1u);
   EXPECT_EQ(request->entries->Get(0)->vmCfgPath, "vm-1");
   EXPECT_EQ(request->entries->Get(0)->type, "VmFailover");

   // Building does not mark the VM; only recording the request does.
   ASSERT_TRUE(repo_->CreatePlacementRequest(*settings_, request));
   EXPECT_EQ(request->requestId, 1);
   repo_->AddRequest(*request, 0);
   clock_.Advance(kSecond);
   // Once the request is recorded its VM is no longer offered, even a second later, and the
   // request keeps id 1.
   EXPECT_FALSE(repo_->CreatePlacementRequest(*settings_, request));
   EXPECT_EQ(request->requestId, 1);
}

}  // namespace
}  // namespace Placement
}  // namespace Vask
