// The VM operations manager: its events' answers and lines, the IO-statistics check before a
// heartbeat reset, the host's answers reaching the VM's state only while it waits for them, the
// re-arming of the pending-work pass on a simulated clock, and its life apart from its callback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/inventory/mockInventoryOperationProvider.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace {

using Brask::Ref;
using InventoryMocks::MockInventoryOperationProvider;
using InventoryMocks::MockStatsProvider;
using testing::_;
using testing::NiceMock;
using Vask::PlacementType;
using ZarvTesting::Briefly;
using ZarvTesting::Eventually;
using namespace Vask::Policies::VmOperations;
using Metrics = Pektra::DataArray<Tamsk::PerformanceManager::MetricId>;
using QueryCallback = Vask::Inventory::StatsProvider::QueryCallback;

using ZarvCommon::kSecond;
const std::string kVm = "/dunmar/volumes/ds-1/vm-42/vm-42.cfg";

// Stands in for the monitoring configuration with the same answer for every VM. The interval is
// the one value a test chooses, since 0 takes the manager down the path that skips the statistics
// query. It derives from ObjectImpl so that it can be held in a Ref and handed to the manager like
// any other provider.
class FixedVmMonitoringSettings : public VmMonitoringConfigProvider, public Brask::ObjectImpl {
public:
   explicit FixedVmMonitoringSettings(int32_t interval) : _interval(interval) {}
   void GetVmMonitoringSettings(const std::string &, std::shared_ptr<VmMonitoringSettings> &out) override {
      // Every call hands out a fresh default object, so a caller gets a non-null pointer and
      // changes made to one answer do not show up in the next.
      out = std::make_shared<VmMonitoringSettings>();
   }
   uint32_t GetMaxIoStatsSamples() override { return 10; }
   int32_t GetIoStatsInterval() override { return _interval; }
   bool IsVmMonitoringEnabled() override { return true; }

private:
   int32_t _interval;
};

// A statistics answer of integer series, one per (counter, values).
Ref<Tamsk::PerformanceManager::EntityMetric> Answer(
   const std::vector<std::pair<int32_t, std::vector<int64_t>>> &series) {
   Ref<Tamsk::PerformanceManager::EntityMetric> metric(new Tamsk::PerformanceManager::EntityMetric());
   // Setting the array even for an empty list keeps two cases apart: Answer({}) has a series array
   // of length 0, while a bare EntityMetric, as in the "no series" case below, leaves the manager
   // with no array at all.
   metric->value = new Pektra::DataArray<Tamsk::PerformanceManager::MetricSeries>();
   for (const auto &[counter, values] : series) {
      // Each pair needs its own IntSeries and MetricId. Answer({{0x90002, {0, 0}}, {0x20000, {0,
      // 3}}}) gives two series in that order, and the order within a series matters too, because
      // the manager logs the index of the value it found.
      Ref<Tamsk::PerformanceManager::IntSeries> ints(new Tamsk::PerformanceManager::IntSeries());
      ints->id = new Tamsk::PerformanceManager::MetricId();
      ints->id->counterId = counter;
      ints->value = new Pektra::Array<int64_t>(values);
      metric->value->Append(ints.GetPtr());
   }
   return metric;
}

class VmOperationsManagerTest : public ZarvTesting::AppTest {
protected:
   // The members declared below already exist when this body runs. Placement is published globally
   // and not passed to the manager, so it has to be in place before the first pass; host and
   // statistics calls go to the mocks handed over here.
   VmOperationsManagerTest() {
      Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(placement_.GetPtr()));
      manager_->SetHostOperations(host_.GetPtr(), Ref<Vask::Inventory::StatsProvider>(stats_.GetPtr()));
   }
   // The destructor body runs before the members are destroyed, so the global placement manager is
   // withdrawn while placement_ is still alive, and the next test does not find this one's
   // recorder.
   ~VmOperationsManagerTest() override { Vask::Placement::PlacementManager::Publish({}); }

   // The captured lines pile up over a test, so a check that a line is absent, or that it comes
   // from the latest step, needs capture_.Clear() before that step.
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Policy"); }

   // Puts the state into the VM's entry, as an event would have.
   template <class S>
   Ref<S> Install(const Ref<S> &state) {
      // A pass may run on another thread once the clock has moved, so the table is touched under
      // the manager's lock. The assignment replaces whatever state the entry had, which lets a
      // test install again and again for the same VM. The state comes back with its own type, so
      // the caller can drive it and watch the very object the table holds.
      ZarvMutexHold hold(manager_->GetLock());
      manager_->GetTable()->GetEntry(kVm) = Ref<State>(state);
      return state;
   }
   Ref<ResetState> ResetCheckingIoStats() {
      // Brings a heartbeat reset to the step where the answer of the IO-statistics check is
      // awaited. At any other step IoStatsChecked leaves the state as it is, so tests of a late
      // answer start here and then move the state on.
      Ref<ResetState> state = Install(
         Brask::MakeRef<ResetState>(kVm, VmHealth::GuestHeartbeatFailure, Brask::MakeRef<MonitorHeartbeatState>(kVm)));
      state->SetCheckingIoStats();
      return state;
   }
   uint32_t ProgressOf(const Ref<ResetState> &state) {
      // Eventually polls this while the manager may be changing the state, hence the lock around a
      // plain read.
      ZarvMutexHold hold(manager_->GetLock());
      return state->GetProgress();
   }
   // Counts passes by their removal lists. This works because a pass hands placement one list even
   // when it has nothing to remove, as AnEmptyPassOnlyRemovesNothing shows; if empty lists were
   // held back, the timing checks built on this count would break.
   size_t Passes() { return placement_->Removed().size(); }
   // Leaves the VM nothing to do, so that the next pass only drops it.
   void Settle() { Install(Brask::MakeRef<InitialState>(kVm)); }

   // The pass runs exactly delay after the arming, and not before.
   void ExpectPassAfter(int64_t delay) {
      // With a delay of 3 s the clock moves 2,999,999 microseconds, no pass may show, and the last
      // microsecond must bring exactly one. The clock has to stand where it stood at the arming,
      // so nothing may advance it between the manager's call and this helper. On return the arming
      // is used up, and the next answer starts a delay of its own.
      ASSERT_TRUE(manager_->IsRescanPending());
      size_t before = Passes();
      clock_.Advance(delay - 1);
      // The absence of a pass cannot be polled for, so a short real wait gives one that fired too
      // early the time to be counted.
      Briefly();
      EXPECT_EQ(Passes(), before);
      clock_.Advance(1);
      EXPECT_TRUE(Eventually([&] { return Passes() == before + 1; }));
   }

   // The order of these members matters. The simulated clock is in force before manager_ is
   // created, so its timer runs on simulated time, and since members are destroyed in reverse, the
   // manager goes before the clock scope and the mocks it uses.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Brask::Service::LogCapture capture_{{"Default", "Policy"}};
   Ref<PlacementMocks::RecordingPlacementManager> placement_{new PlacementMocks::RecordingPlacementManager()};
   Ref<NiceMock<MockInventoryOperationProvider>> host_{new NiceMock<MockInventoryOperationProvider>()};
   Ref<NiceMock<MockStatsProvider>> stats_{new NiceMock<MockStatsProvider>()};
   Ref<VmOperationsManager> manager_ = VmOperationsManager::Create(nullptr);
};

// --- Events ----------------------------------------------------------------------------------

TEST_F(VmOperationsManagerTest, AnEventAnswersByItsTransitionAndLogsOnlyAChange) {
   // Besides its own check, this leaves the entry on which CancelImmediateReset is refused further
   // down. Answer and log line are separate matters: the cancel for vm-7 returns true although it
   // changed nothing and logged nothing.
   EXPECT_TRUE(manager_->Place(kVm, PlacementType::VmFailover));
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose),
               testing::Contains("VM ID " + kVm + ": Transitioned to 'Placement' state for 'VmFailover'"));

   // A cancel for a VM without an entry writes nothing.
   capture_.Clear();
   EXPECT_TRUE(manager_->Cancel("vm-7", PlacementType::FtRestartSecondary));
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose), testing::Not(testing::Contains(testing::HasSubstr("vm-7"))));

   // Refused: the entry is not in an immediate reset.
   capture_.Clear();
   EXPECT_FALSE(manager_->CancelImmediateReset(kVm));
   EXPECT_THAT(Lines(Brask::Service::kLogError),
               testing::Contains("VM ID " + kVm + ": Could not transition to 'Cancel Immediate Reset' state"));

   capture_.Clear();
   EXPECT_TRUE(manager_->Monitor("vm-8", 10));
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose),
               testing::Contains("VM ID vm-8: Transitioned to 'MonitorPower' state"));
}

// The searched text is "VMs " with its trailing blank, so it matches a line about several VMs but
// not the per-VM lines, which begin with "VM ID".
TEST_F(VmOperationsManagerTest, AWholeTableEventOnAnEmptyTableWritesNothing) {
   manager_->MonitorHeartbeatList(GuestHeartbeat, HeartbeatRed, false);
   manager_->MonitorComponentList(StorageComponent, ComponentNone);
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose), testing::Not(testing::Contains(testing::HasSubstr("VMs "))));
}

// Null is a real value for the setter: it takes the earlier provider out of the table instead of
// being ignored. The inner braces release the lock before the setter is called again, so the test
// cannot block it.
TEST_F(VmOperationsManagerTest, ProvidersReachTheTable) {
   Ref<FixedVmMonitoringSettings> settings(new FixedVmMonitoringSettings(120));
   manager_->SetVmMonitoringConfigProvider(settings.GetPtr());
   {
      ZarvMutexHold hold(manager_->GetLock());
      EXPECT_EQ(manager_->GetTable()->GetVmMonitoringConfigProvider().GetPtr(), settings.GetPtr());
   }
   manager_->SetVmMonitoringConfigProvider(nullptr);
   ZarvMutexHold hold(manager_->GetLock());
   EXPECT_EQ(manager_->GetTable()->GetVmMonitoringConfigProvider().GetPtr(), nullptr);
}

// --- IO-statistics check -------------------------------------------------------------------------

TEST_F(VmOperationsManagerTest, AnIntervalOfZeroResetsWithoutAsking) {
   Ref<ResetState> state = ResetCheckingIoStats();
   EXPECT_CALL(*stats_, QueryStats(_, _, _, _, _, _)).Times(0);
   // The test keeps no reference to these settings. The temporary Ref ends with this statement, so
   // the manager must hold its own for CheckIoStats to read the interval.
   manager_->SetVmMonitoringConfigProvider(Brask::MakeRef<FixedVmMonitoringSettings>(0).GetPtr());
   manager_->CheckIoStats({{kVm, GuestHeartbeat}});
   // The outcome of CheckIoStats is polled for, as it need not be there when the call returns.
   // StartCheckVmMetrics with a mock that answers at once is checked directly in the tests below.
   ASSERT_TRUE(Eventually([&] { return ProgressOf(state) == ResetState::ResetIoStatsChecked; }));
   EXPECT_THAT(Lines(Brask::Service::kLogWarning), testing::Contains("Interval <= 0, so won't check for IO stats"));
   EXPECT_THAT(Lines(Brask::Service::kLogInfo), testing::Contains("Checking io stats on a list of 1 VMs"));
   // The state has passed its check and is ready to be reset. Replacing it keeps the coming pass
   // from acting on it, so that the next line is about the 3 s delay alone.
   Settle();
   ExpectPassAfter(3 * kSecond);
}

TEST_F(VmOperationsManagerTest, TheQueryAsksForTheIntervalsThreeCountersAndTenSamples) {
   QueryCallback answer;
   EXPECT_CALL(*stats_, QueryStats(kVm, _, _, _, _, _))
      .WillOnce([&](const std::string &, const Brask::DateTime &start, const Brask::DateTime &end,
                    const Pektra::Optional<int32_t> &maxSample, Metrics *metrics, const QueryCallback &callback) {
         // The query's window is as long as the interval passed in seconds: 120 gives a start
         // 120,000,000 microseconds before the end.
         EXPECT_EQ(end.ToMicros() - start.ToMicros(), 120 * kSecond);
         EXPECT_TRUE(maxSample.isSet);
         EXPECT_EQ(maxSample.value, 10);
         // The metric ids are copied into plain pairs so that ElementsAre can compare counter and
         // instance together, in the order of the request.
         std::vector<std::pair<int32_t, std::string>> ids;
         for (uint32_t i = 0; i < metrics->GetLength(); ++i) {
            ids.emplace_back(metrics->Get(i)->counterId, metrics->Get(i)->instance);
         }
         EXPECT_THAT(ids, testing::ElementsAre(std::make_pair(0x90002, std::string("*")),
                                               std::make_pair(0x90003, std::string("*")),
                                               std::make_pair(0x30000, std::string(""))));
         // Keeping the callback without calling it leaves the query unanswered. The check after
         // the call then proves that a query was made and that it brought a usable callback.
         answer = callback;
      });
   manager_->StartCheckVmMetrics(kVm, GuestHeartbeat, 120);
   ASSERT_TRUE(answer);
}

// Any failure to learn the IO counts, or counts that are all 0, lets the reset go ahead.
TEST_F(VmOperationsManagerTest, NoIoSeenLetsTheResetGoAhead) {
   struct Case {
      const char *name;
      Ref<Tamsk::PerformanceManager::EntityMetricBase> metric;
      bool error;
      // A %1 stands for the VM id and is filled in by the loop; the unknown-counter line has none.
      const char *line;  // an error or warning line the answer writes, or null
   };
   // The last case carries the value 5, which would cancel the reset under an accepted counter.
   // Here 0x10000, logged as 65536, is not one, so its series is passed over and the result is the
   // same as for zeros.
   const std::vector<Case> cases = {
      {"zeros", Answer({{0x90002, {0, 0}}, {0x90003, {0}}, {0x30000, {0, 0, 0}}}), false, nullptr},
      {"error", nullptr, true, "Received unexpected exception for %1: stats gone"},
      {"no metric", nullptr, false, "Could not retrieve VM IO stats for vm %1"},
      {"no series", Brask::MakeRef<Tamsk::PerformanceManager::EntityMetric>(), false,
       "Could not retrieve VM IO stats for vm %1 metric series is null"},
      // Only the known counters count.
      {"unknown counter", Answer({{0x10000, {5}}}), false, "Invalid counter id 65536"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      capture_.Clear();
      // Each case needs a new state, because the previous one has already left the step at which
      // an answer is taken.
      Ref<ResetState> state = ResetCheckingIoStats();
      // The newest matching ON_CALL wins in gMock, so each round overrides the answer of the one
      // before. The mock answers inside QueryStats, which is why c and the local exception may be
      // passed by reference and pointer, and why the progress can be checked without waiting.
      ON_CALL(*stats_, QueryStats(kVm, _, _, _, _, _))
         .WillByDefault(
            [&c](const std::string &vmId, auto &&, auto &&, auto &&, auto &&, const QueryCallback &callback) {
               Brask::Exception failure("stats gone");
               callback(vmId, c.metric.GetPtr(), c.error ? &failure : nullptr);
            });
      manager_->StartCheckVmMetrics(kVm, GuestHeartbeat, 120);
      EXPECT_EQ(ProgressOf(state), ResetState::ResetIoStatsChecked);
      EXPECT_THAT(Lines(Brask::Service::kLogVerbose), testing::Contains("Reset vm " + kVm + ": true"));
      if (c.line != nullptr) {
         std::string line = c.line;
         // The guard is needed because replace throws std::out_of_range when it is given npos as
         // its position.
         if (line.find("%1") != std::string::npos) {
            line.replace(line.find("%1"), 2, kVm);
         }
         // The case table does not say at which level a line is written, so errors and warnings
         // are searched together.
         std::vector<std::string> lines = Lines(Brask::Service::kLogError);
         std::vector<std::string> warnings = Lines(Brask::Service::kLogWarning);
         lines.insert(lines.end(), warnings.begin(), warnings.end());
         EXPECT_THAT(lines, testing::Contains(line));
      }
   }
}

// One value above 0 in any accepted series means the VM is alive: no reset. The state here has
// moved on, so only the verdict is looked at.
TEST_F(VmOperationsManagerTest, AnyIoCancelsTheReset) {
   Ref<ResetState> state = ResetCheckingIoStats();
   state->SetResetIssued();
   ON_CALL(*stats_, QueryStats(kVm, _, _, _, _, _))
      .WillByDefault([](const std::string &vmId, auto &&, auto &&, auto &&, auto &&, const QueryCallback &callback) {
         // The first series is all 0 and does not settle the verdict; in the second, index 1 holds
         // 3, which gives the line "value is 3 at 1". Its counter, 0x20000 or 131072 in decimal,
         // is accepted although it is not among the three the query asks for.
         callback(vmId, Answer({{0x90002, {0, 0}}, {0x20000, {0, 3}}}).GetPtr(), nullptr);
      });
   manager_->StartCheckVmMetrics(kVm, GuestCrash, 120);
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose), testing::Contains("Reset vm " + kVm + ": false"));
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose), testing::Contains("IO metrics value is 3 at 1 for metric 131072"));
   EXPECT_EQ(ProgressOf(state), ResetState::ResetInProgress);
}

// The answer is dropped once the state has moved on, or for a VM without an entry; the pass is
// still re-armed.
TEST_F(VmOperationsManagerTest, ALateAnswerOnlyArmsThePass) {
   // SetResetIssued takes the state past the IO check before the answer arrives. A false here
   // means that no IO was seen, which would have moved a waiting state on to ResetIoStatsChecked;
   // this one has to stay in progress.
   Ref<ResetState> state = ResetCheckingIoStats();
   state->SetResetIssued();
   manager_->IoStatsChecked(kVm, false);
   EXPECT_EQ(ProgressOf(state), ResetState::ResetInProgress);
   Settle();
   ExpectPassAfter(3 * kSecond);

   manager_->IoStatsChecked("vm-gone", false);
   ExpectPassAfter(3 * kSecond);
}

// --- Answers of the host ---------------------------------------------------------------------

TEST_F(VmOperationsManagerTest, AnImmediateResetsAnswerArmsThePassAMinuteAhead) {
   // TerminateCompleted also takes the state the termination was issued for. As vm-gone has no
   // entry, nothing in the table can match it and any state will do.
   Ref<State> state(new InitialState(kVm));
   manager_->ImmediateResetCompleted("vm-gone", true, nullptr);
   ExpectPassAfter(60 * kSecond);
   manager_->ResetCompleted("vm-gone", true, nullptr);
   ExpectPassAfter(3 * kSecond);
   manager_->TerminateCompleted("vm-gone", state, true, nullptr);
   ExpectPassAfter(3 * kSecond);
}

// The second answer asks for 3 s while 60 s are already running, and the pass still comes at 60 s.
// A pass brought forward to 3 s would be counted in the helper's first check, at one microsecond
// before the minute. A caller therefore cannot shorten a wait that is already armed.
TEST_F(VmOperationsManagerTest, ArmingWhileArmedKeepsTheFirstDelay) {
   manager_->ImmediateResetCompleted("vm-gone", true, nullptr);
   manager_->ResetCompleted("vm-gone", true, nullptr);
   ExpectPassAfter(60 * kSecond);
}

// Each answer reaches a state of its kind at the step that awaits it, and no other.
TEST_F(VmOperationsManagerTest, AnswersReachOnlyTheStateThatAwaitsThem) {
   // The simulated clock stands still in this test, so the passes these answers arm do not run and
   // the states change only through the calls made here.
   Ref<ResetState> reset = ResetCheckingIoStats();
   manager_->ResetCompleted(kVm, true, nullptr);  // the IO check is still out
   EXPECT_EQ(ProgressOf(reset), ResetState::ResetCheckingIoStats);
   manager_->IoStatsChecked(kVm, true);  // IO seen: no reset
   {
      ZarvMutexHold hold(manager_->GetLock());
      // The check is that the state left the waiting step and holds a negative result; which step
      // comes next is left open.
      EXPECT_NE(reset->GetProgress(), ResetState::ResetCheckingIoStats);
      EXPECT_FALSE(reset->GetResult());
   }

   reset = ResetCheckingIoStats();
   reset->SetResetIssued();
   manager_->ResetCompleted(kVm, true, nullptr);
   {
      ZarvMutexHold hold(manager_->GetLock());
      EXPECT_NE(reset->GetProgress(), ResetState::ResetInProgress);
      EXPECT_TRUE(reset->GetResult());
   }

   Ref<ImmediateResetState> immediate = Install(Brask::MakeRef<ImmediateResetState>(kVm));
   manager_->ImmediateResetCompleted(kVm, true, nullptr);  // not issued yet
   immediate->SetResetIssued();
   // The early answer was neither applied nor remembered: once issued, the reset is still in
   // progress and needs an answer of its own.
   EXPECT_EQ(immediate->GetProgress(), ImmediateResetState::ImmediateResetInProgress);
   manager_->ImmediateResetCompleted(kVm, true, nullptr);
   EXPECT_EQ(immediate->GetProgress(), ImmediateResetState::ImmediateResetDone);
   EXPECT_TRUE(immediate->GetResult());

   Ref<TerminateState> terminate =
      Install(Brask::MakeRef<TerminateState>(kVm, false, Brask::MakeRef<MonitorComponentState>(kVm)));
   manager_->TerminateCompleted(kVm, Ref<State>(terminate), true, nullptr);  // not issued yet
   EXPECT_EQ(terminate->GetProgress(), TerminateState::TerminateReady);
   terminate->SetTerminateIssued();
   // The right state under another VM's id changes nothing, since the id selects the entry and
   // vm-7 has none. Id, state and step all have to fit, as they do in the next call.
   manager_->TerminateCompleted("vm-7", Ref<State>(terminate), true, nullptr);  // another VM
   EXPECT_EQ(terminate->GetProgress(), TerminateState::TerminateInProgress);
   manager_->TerminateCompleted(kVm, Ref<State>(terminate), true, nullptr);
   EXPECT_NE(terminate->GetProgress(), TerminateState::TerminateInProgress);
   EXPECT_TRUE(terminate->GetResult());
   Settle();
}

// The whole road of an immediate reset: the pass issues it, the host's answer completes the state,
// and the pass a minute later drops the finished entry.
TEST_F(VmOperationsManagerTest, AnImmediateResetRunsThroughThePass) {
   // The host answers from inside ResetAsync, so the completion reaches the manager while
   // ProcessPendingWork is still running.
   ON_CALL(*host_, ResetAsync(kVm, _, _)).WillByDefault([](const std::string &, const auto &onDone, const auto &) {
      onDone();
   });
   // Without an action of its own this expectation falls back to the ON_CALL above. It adds the
   // demand for exactly one reset, which the pass a minute later would break if it issued the
   // finished one again.
   EXPECT_CALL(*host_, ResetAsync(kVm, _, _));
   ASSERT_TRUE(manager_->ImmediateReset(kVm));
   manager_->ProcessPendingWork();
   EXPECT_THAT(Lines(Brask::Service::kLogInfo), testing::Contains("Immediately resetting a list of 1 VMs"));
   {
      ZarvMutexHold hold(manager_->GetLock());
      // The entry is still there although the host has answered: a finished state stays until the
      // next pass collects it.
      ASSERT_EQ(manager_->GetTable()->Size(), 1u);
   }
   ExpectPassAfter(60 * kSecond);
   // The pass is counted when it hands over its removals, which may be before the entry is gone,
   // so the table's size is polled.
   ASSERT_TRUE(Eventually([&] {
      ZarvMutexHold hold(manager_->GetLock());
      return manager_->GetTable()->Size() == 0;
   }));
}

// --- Life ------------------------------------------------------------------------------------------

// The armed callback neither keeps the manager alive nor runs a pass on it once it is gone.
TEST_F(VmOperationsManagerTest, TheCallbackDiesWithTheManager) {
   // A manager of the test's own is needed, because the fixture's member would keep manager_
   // alive. The count of 1 while armed shows that the timer's callback holds no counted reference.
   // The published placement recorder is shared, so a pass run after the release would still show
   // in Passes().
   Ref<VmOperationsManager> manager = VmOperationsManager::Create(nullptr);
   manager->ResetCompleted("vm-gone", true, nullptr);
   ASSERT_TRUE(manager->IsRescanPending());
   EXPECT_EQ(manager->GetRefCount(), 1u);
   size_t before = Passes();
   manager = nullptr;
   clock_.Advance(3 * kSecond);
   Briefly();
   EXPECT_EQ(Passes(), before);
}

// The indent passed in is 2, and each level adds four: the manager's name stands at 2 blanks, its
// fields at 6 and the table's own dump at 10. An answer for a VM without an entry arms the timer,
// which turns the last line from false to true. The sink appends, so it is emptied between the
// dumps.
TEST_F(VmOperationsManagerTest, TheDumpShowsTheTableAndThePendingRescan) {
   struct Sink : Brask::Writer, Brask::ObjectImpl {
      void Write(const char *data, int32_t length) override { text.append(data, length); }
      void Close() override {}
      std::string text;
   };
   Ref<Sink> sink(new Sink());
   manager_->Dump(*sink, 2);
   EXPECT_THAT(sink->text, testing::StartsWith("  VmOperationsManager = (object)\n      _vmOpTable = "));
   EXPECT_THAT(sink->text, testing::HasSubstr("\n          VmOpTable = (object)\n"));
   EXPECT_THAT(sink->text, testing::EndsWith("      _vmOpTable rescan pending = false\n"));
   manager_->ResetCompleted("vm-gone", true, nullptr);
   sink->text.clear();
   manager_->Dump(*sink, 2);
   EXPECT_THAT(sink->text, testing::EndsWith("      _vmOpTable rescan pending = true\n"));
}

// --- The pending-work pass over a real inventory ----------------------------------------------

const std::string kPrimary = "/dunmar/volumes/ds-1/vm-50/vm-50.cfg";
const std::string kSecondary = "/dunmar/volumes/ds-2/vm-50/vm-50.cfg";

// Runs passes against VMs held in the inventory of CacheFixture, whose power state and pairing
// decide what is placed. These tests check no IO statistics, so the manager gets a host mock but
// no statistics provider.
class VmOperationsPassTest : public PolicyTesting::CacheFixture {
protected:
   using Vm = Vask::Inventory::Vm;

   VmOperationsPassTest() {
      Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(placement_.GetPtr()));
      manager_->SetHostOperations(host_.GetPtr(), nullptr);
   }
   ~VmOperationsPassTest() override { Vask::Placement::PlacementManager::Publish({}); }

   // A protected VM of this host.
   void AddVm(const std::string &id, uint32_t type, uint32_t power, const std::string &pair = "",
              uint32_t ftState = 0) {
      // The qualified name is needed, as this method hides the one it calls and would otherwise
      // call itself. Protection is what lets a VM through the placement filter; a test that wants
      // it kept out calls the base method directly.
      CacheFixture::AddVm(id, type, power, pair, ftState)->desiredProtected = true;
   }
   size_t Passes() { return placement_->Removed().size(); }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Ref<PlacementMocks::RecordingPlacementManager> placement_{new PlacementMocks::RecordingPlacementManager()};
   Ref<NiceMock<MockInventoryOperationProvider>> host_{new NiceMock<MockInventoryOperationProvider>()};
   Ref<VmOperationsManager> manager_ = VmOperationsManager::Create(nullptr);
};

// Removals and placements differ here: placement is told of an empty removal list but gets no call
// for an empty placement. With no entry left there is nothing to come back for, so the timer stays
// unarmed.
TEST_F(VmOperationsPassTest, AnEmptyPassOnlyRemovesNothing) {
   manager_->ProcessPendingWork();
   using Removals = Vask::Placement::PlacementManager::RemovalList;
   EXPECT_THAT(placement_->Removed(), testing::ElementsAre(Removals()));
   EXPECT_TRUE(placement_->Placed().empty());
   EXPECT_THAT(PolicyLines(Brask::Service::kLogInfo), testing::IsEmpty());
   EXPECT_FALSE(manager_->IsRescanPending());
}

// A monitored VM keeps the pass coming every 3 s; once the monitoring runs out the VM is placed
// for failover, at the first pass after 10 s.
TEST_F(VmOperationsPassTest, AMonitoredVmIsPlacedAtTheFirstPassAfterItsPeriod) {
   AddVm(kVm, Vm::kNonFt, Vm::kPoweredOff);
   ASSERT_TRUE(manager_->Monitor(kVm, 10));
   manager_->ProcessPendingWork();
   // Taken after the first pass, with the clock unmoved since Monitor. Passes follow at 3, 6, 9
   // and 12 s; the period of 10 s is still running at 9 and over at 12, so placedAt becomes 12 s,
   // within the bounds of 10 and 13.
   int64_t start = clock_.MonotonicMicros();
   int64_t placedAt = 0;
   // Six rounds reach 18 s. If the VM is never placed the loop still ends, and placedAt stays 0
   // and fails the lower bound.
   for (int i = 0; i < 6 && placedAt == 0; ++i) {
      ASSERT_TRUE(manager_->IsRescanPending());
      size_t before = Passes();
      clock_.Advance(3 * kSecond);
      // A pass ends either placing the VM or arming its successor.
      ASSERT_TRUE(Eventually(
         [&] { return Passes() == before + 1 && (!placement_->Placed().empty() || manager_->IsRescanPending()); }));
      if (!placement_->Placed().empty()) {
         placedAt = clock_.MonotonicMicros() - start;
      }
   }
   EXPECT_GE(placedAt, 10 * kSecond);
   EXPECT_LE(placedAt, 13 * kSecond);
   using Placements = Vask::Placement::PlacementManager::PlacementMap;
   EXPECT_THAT(placement_->Placed(), testing::ElementsAre(Placements{{kVm, PlacementType::VmFailover}}));
   EXPECT_THAT(PolicyLines(Brask::Service::kLogInfo),
               testing::Contains("Sending a list of 1 VMs to the placement manager for placement"));
   // The placement was collected: nothing is left to come back for.
   ASSERT_TRUE(Eventually([&] { return !manager_->IsRescanPending(); }));
   {
      ZarvMutexHold hold(manager_->GetLock());
      EXPECT_EQ(manager_->GetTable()->Size(), 0u);
   }
}

// Both halves of a pair that is off are placed for failover, and each drops a queued secondary
// restart; a cancel collected in the pass is removed as it stands.
TEST_F(VmOperationsPassTest, AnFtPairGivesTwoPlacementsAndTwoRemovals) {
   AddVm(kPrimary, Vm::kFtPrimary, Vm::kPoweredOff, kSecondary, 5);
   AddVm(kSecondary, Vm::kFtSecondary, Vm::kPoweredOff, kPrimary, 5);
   // Only the primary is named; the pass finds the secondary through the pair in the inventory.
   // kVm is not in the inventory at all, yet its cancel is still passed on.
   ASSERT_TRUE(manager_->Place(kPrimary, PlacementType::VmFailover));
   ASSERT_TRUE(manager_->Place(kVm, PlacementType::FtRestartSecondary));
   ASSERT_TRUE(manager_->Cancel(kVm, PlacementType::FtRestartSecondary));
   manager_->ProcessPendingWork();

   using Removals = Vask::Placement::PlacementManager::RemovalList;
   using Placements = Vask::Placement::PlacementManager::PlacementMap;
   // One pass makes one call with everything: first the collected cancel, then a restart removal
   // for each half of the pair.
   EXPECT_THAT(placement_->Removed(), testing::ElementsAre(Removals{{kVm, PlacementType::FtRestartSecondary},
                                                                    {kPrimary, PlacementType::FtRestartSecondary},
                                                                    {kSecondary, PlacementType::FtRestartSecondary}}));
   EXPECT_THAT(placement_->Placed(), testing::ElementsAre(Placements{{kPrimary, PlacementType::VmFailover},
                                                                     {kSecondary, PlacementType::VmFailover}}));
   EXPECT_THAT(PolicyLines(Brask::Service::kLogInfo),
               testing::Contains("Sending a list of 2 VMs to the placement manager for placement"));
}

// A monitored VM seen powered on again: both cancels reach placement in the next pass, and
// nothing is placed.
TEST_F(VmOperationsPassTest, CancelsOfAMonitoredVmReachTheNextRemoval) {
   // The two cancels differ in placement type and do not replace each other; they arrive in the
   // order in which they were made.
   AddVm(kVm, Vm::kNonFt, Vm::kPoweredOn);
   ASSERT_TRUE(manager_->Monitor(kVm, 10));
   ASSERT_TRUE(manager_->Cancel(kVm, PlacementType::VmFailover));
   ASSERT_TRUE(manager_->Cancel(kVm, PlacementType::FtRestartSecondary));
   manager_->ProcessPendingWork();
   using Removals = Vask::Placement::PlacementManager::RemovalList;
   EXPECT_THAT(placement_->Removed(), testing::ElementsAre(Removals{{kVm, PlacementType::VmFailover},
                                                                    {kVm, PlacementType::FtRestartSecondary}}));
   EXPECT_TRUE(placement_->Placed().empty());
}

// The inventory's filter keeps an unprotected VM out of placement; the removals still go.
TEST_F(VmOperationsPassTest, AnUnprotectedVmIsNotSentForPlacement) {
   // The base method leaves the VM without the protection flag that the fixture's own AddVm sets.
   CacheFixture::AddVm(kVm, Vm::kNonFt, Vm::kPoweredOff);
   ASSERT_TRUE(manager_->Place(kVm, PlacementType::VmFailover));
   manager_->ProcessPendingWork();
   using Removals = Vask::Placement::PlacementManager::RemovalList;
   EXPECT_THAT(placement_->Removed(), testing::ElementsAre(Removals{{kVm, PlacementType::FtRestartSecondary}}));
   EXPECT_TRUE(placement_->Placed().empty());
   EXPECT_THAT(PolicyLines(Brask::Service::kLogInfo),
               testing::Not(testing::Contains(testing::HasSubstr("to the placement manager for placement"))));
}

// The pair is set up as in the test of two placements, except that both halves are powered on. The
// VM is then skipped before anything is collected for it, so even the restart removal that an
// unprotected VM still gets is absent.
TEST_F(VmOperationsPassTest, AVmWithoutPlacementInformationIsSkipped) {
   AddVm(kPrimary, Vm::kFtPrimary, Vm::kPoweredOn, kSecondary, 5);
   AddVm(kSecondary, Vm::kFtSecondary, Vm::kPoweredOn, kPrimary, 5);
   ASSERT_TRUE(manager_->Place(kPrimary, PlacementType::VmFailover));
   manager_->ProcessPendingWork();
   using Removals = Vask::Placement::PlacementManager::RemovalList;
   EXPECT_THAT(placement_->Removed(), testing::ElementsAre(Removals()));
   EXPECT_TRUE(placement_->Placed().empty());
   EXPECT_THAT(PolicyLines(Brask::Service::kLogVerbose),
               testing::Contains("No placement information returned for VM " + kPrimary + ", skipping processing"));
}

}  // namespace
