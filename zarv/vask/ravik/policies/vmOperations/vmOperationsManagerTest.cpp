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
#include "testing/mocks/placement/recordingPlacementManager.h"
#include "zarv/common/zarvTestSupport.h"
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

constexpr int64_t kSecond = 1000000;
const std::string kVm = "/dunmar/volumes/ds-1/vm-42/vm-42.cfg";

class FixedVmMonitoringSettings : public VmMonitoringConfigProvider, public Brask::ObjectImpl {
public:
   explicit FixedVmMonitoringSettings(int32_t interval) : _interval(interval) {}
   void GetVmMonitoringSettings(const std::string &, std::shared_ptr<VmMonitoringSettings> &out) override {
      out = std::make_shared<VmMonitoringSettings>();
   }
   uint32_t GetMaxIoStatsSamples() override { return 10; }
   int32_t GetIoStatsInterval() override { return _interval; }
   bool IsVmMonitoringEnabled() override { return true; }

private:
   int32_t _interval;
};

// A statistics answer of integer series, one per (counter, values).
Ref<Tamsk::PerformanceManager::EntityMetric> Answer(const std::vector<std::pair<int32_t, std::vector<int64_t>>> &series) {
   Ref<Tamsk::PerformanceManager::EntityMetric> metric(new Tamsk::PerformanceManager::EntityMetric());
   metric->value = new Pektra::DataArray<Tamsk::PerformanceManager::MetricSeries>();
   for (const auto &[counter, values] : series) {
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
   VmOperationsManagerTest() {
      Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(placement_.GetPtr()));
      manager_->SetHostOperations(host_.GetPtr(), Ref<Vask::Inventory::StatsProvider>(stats_.GetPtr()));
   }
   ~VmOperationsManagerTest() override { Vask::Placement::PlacementManager::Publish({}); }

   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Policy"); }

   // Puts the state into the VM's entry, as an event would have.
   template <class S>
   Ref<S> Install(const Ref<S> &state) {
      ZarvMutexHold hold(manager_->GetLock());
      manager_->GetTable()->GetEntry(kVm) = Ref<State>(state);
      return state;
   }
   Ref<ResetState> ResetCheckingIoStats() {
      Ref<ResetState> state = Install(Brask::MakeRef<ResetState>(kVm, VmHealth::GuestHeartbeatFailure, nullptr));
      state->SetCheckingIoStats();
      return state;
   }
   uint32_t ProgressOf(const Ref<ResetState> &state) {
      ZarvMutexHold hold(manager_->GetLock());
      return state->GetProgress();
   }
   size_t Passes() { return placement_->Removed().size(); }
   // Leaves the VM nothing to do, so that the next pass only drops it.
   void Settle() { Install(Brask::MakeRef<InitialState>(kVm)); }

   // The pass runs exactly delay after the arming, and not before.
   void ExpectPassAfter(int64_t delay) {
      ASSERT_TRUE(manager_->IsRescanPending());
      size_t before = Passes();
      clock_.Advance(delay - 1);
      Briefly();
      EXPECT_EQ(Passes(), before);
      clock_.Advance(1);
      EXPECT_TRUE(Eventually([&] { return Passes() == before + 1; }));
   }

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

TEST_F(VmOperationsManagerTest, AWholeTableEventOnAnEmptyTableWritesNothing) {
   manager_->MonitorHeartbeatList(GuestHeartbeat, HeartbeatRed, false);
   manager_->MonitorComponentList(StorageComponent, ComponentNone);
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose), testing::Not(testing::Contains(testing::HasSubstr("VMs "))));
}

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
   manager_->SetVmMonitoringConfigProvider(Brask::MakeRef<FixedVmMonitoringSettings>(0).GetPtr());
   manager_->CheckIoStats({{kVm, GuestHeartbeat}});
   ASSERT_TRUE(Eventually([&] { return ProgressOf(state) == ResetState::ResetIoStatsChecked; }));
   EXPECT_THAT(Lines(Brask::Service::kLogWarning), testing::Contains("Interval <= 0, so won't check for IO stats"));
   EXPECT_THAT(Lines(Brask::Service::kLogInfo), testing::Contains("Checking io stats on a list of 1 VMs"));
   Settle();
   ExpectPassAfter(3 * kSecond);
}

TEST_F(VmOperationsManagerTest, TheQueryAsksForTheIntervalsThreeCountersAndTenSamples) {
   QueryCallback answer;
   EXPECT_CALL(*stats_, QueryStats(kVm, _, _, _, _, _))
      .WillOnce([&](const std::string &, const Brask::DateTime &start, const Brask::DateTime &end,
                    const Pektra::Optional<int32_t> &maxSample, Metrics *metrics, const QueryCallback &callback) {
         EXPECT_EQ(end.ToMicros() - start.ToMicros(), 120 * kSecond);
         EXPECT_TRUE(maxSample.isSet);
         EXPECT_EQ(maxSample.value, 10);
         std::vector<std::pair<int32_t, std::string>> ids;
         for (uint32_t i = 0; i < metrics->GetLength(); ++i) {
            ids.emplace_back(metrics->Get(i)->counterId, metrics->Get(i)->instance);
         }
         EXPECT_THAT(ids, testing::ElementsAre(std::make_pair(0x90002, std::string("*")),
                                               std::make_pair(0x90003, std::string("*")),
                                               std::make_pair(0x30000, std::string(""))));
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
      const char *line;  // an error or warning line the answer writes, or null
   };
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
      Ref<ResetState> state = ResetCheckingIoStats();
      ON_CALL(*stats_, QueryStats(kVm, _, _, _, _, _))
         .WillByDefault([&c](const std::string &vmId, auto &&, auto &&, auto &&, auto &&, const QueryCallback &callback) {
            Brask::Exception failure("stats gone");
            callback(vmId, c.metric.GetPtr(), c.error ? &failure : nullptr);
         });
      manager_->StartCheckVmMetrics(kVm, GuestHeartbeat, 120);
      EXPECT_EQ(ProgressOf(state), ResetState::ResetIoStatsChecked);
      EXPECT_THAT(Lines(Brask::Service::kLogVerbose), testing::Contains("Reset vm " + kVm + ": true"));
      if (c.line != nullptr) {
         std::string line = c.line;
         if (line.find("%1") != std::string::npos) {
            line.replace(line.find("%1"), 2, kVm);
         }
         std::vector<std::string> lines = Lines(Brask::Service::kLogError);
         std::vector<std::string> warnings = Lines(Brask::Service::kLogWarning);
         lines.insert(lines.end(), warnings.begin(), warnings.end());
         EXPECT_THAT(lines, testing::Contains(line));
      }
   }
}

// The answer is dropped once the state has moved on, or for a VM without an entry; the pass is
// still re-armed.
TEST_F(VmOperationsManagerTest, ALateAnswerOnlyArmsThePass) {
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
   Ref<State> state(new InitialState(kVm));
   manager_->ImmediateResetCompleted("vm-gone", true, nullptr);
   ExpectPassAfter(60 * kSecond);
   manager_->ResetCompleted("vm-gone", true, nullptr);
   ExpectPassAfter(3 * kSecond);
   manager_->TerminateCompleted("vm-gone", state, true, nullptr);
   ExpectPassAfter(3 * kSecond);
}

TEST_F(VmOperationsManagerTest, ArmingWhileArmedKeepsTheFirstDelay) {
   manager_->ImmediateResetCompleted("vm-gone", true, nullptr);
   manager_->ResetCompleted("vm-gone", true, nullptr);
   ExpectPassAfter(60 * kSecond);
}

// --- Life ------------------------------------------------------------------------------------------

// The armed callback neither keeps the manager alive nor runs a pass on it once it is gone.
TEST_F(VmOperationsManagerTest, TheCallbackDiesWithTheManager) {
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

}  // namespace
