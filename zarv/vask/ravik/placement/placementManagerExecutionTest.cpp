#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPassTestSupport.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/placement/recordRepository.h"

namespace Vask {
namespace Placement {
namespace {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Vask::PlacementType;
using Vask::Inventory::Vm;
using Vask::Notifications::VmStateChange;

using ZarvCommon::kSecond;
const char *const kHost = "host-2";
const char *const kVm = "/dunmar/volumes/ds1/vm-1/vm-1.cfg";
const char *const kPelvoVm = "/dunmar/volumes/pelvo/vm-7/vm-7.cfg";
const char *const kTimedout = "tamsk.fault.Timedout";
const char *const kFileLocked = "tamsk.fault.FileLocked";
const char *const kNotFound = "pektl.fault.ManagedObjectNotFound";
const char *const kAbort = "vask.fault.FailoverAbort";
const char *const kPowerState = "tamsk.fault.InvalidPowerState";

const std::string &TypeName(PlacementType type) {
   return Pektra::GetEnumType<PlacementType>()->GetValueName(static_cast<int32_t>(type));
}

// What the repository holds for one VM, read under the manager's lock.
struct Progress {
   VmState state = TO_BE_PLACED;
   int32_t attempts = 0;
   bool running = false;
   // Until the VM may join a placement request again, from now; 0 when it already may.
   int64_t waitMicros = 0;
};

class ExecutionUpdatesTest : public PlacementPassTesting::PassFixture {
protected:
   ExecutionUpdatesTest() {
      // No limits unless a test sets them.
      SetLimits(0, 0, 0);
      EventTesting::TakePlainEvents();
      ProtectionBatches() = [this](const std::vector<Ref<VmStateChange>> &batch) {
         std::lock_guard<std::mutex> hold(mutex_);
         unprotectUnderPlacementLock_ |= manager_->GetRequestLock()->IsLockedByCurrentThread() ||
                                         manager_->GetConfigLock()->IsLockedByCurrentThread();
         for (const Ref<VmStateChange> &change : batch) {
            if (change->_unProtectReq.IsTrue()) {
               unprotected_.push_back(change->_id);
            }
         }
      };
   }
   ~ExecutionUpdatesTest() override { ProtectionBatches() = nullptr; }

   void SetLimits(int32_t count, int32_t period, int32_t ftCount) {
      ZarvMutexHold hold(manager_->GetConfigLock());
      Vask::ClusterOptions &options = manager_->GetSettings()->_teskOptions;
      options.maxVmRestartCount = count;
      options.maxVmRestartPeriod = period;
      options.maxFtVmRestartCount = ftCount;
   }

   // The recommendation named the host and the command went there.
   void StartAttempt(const std::string &vm, PlacementType type = PlacementType::VmFailover,
                     const std::string &host = kHost) {
      ZarvMutexHold hold(manager_->GetRequestLock());
      RecordRepository *repository = manager_->GetRepository();
      repository->AddVm(type, vm);
      ASSERT_TRUE(repository->StartExecution(vm, host, TypeName(type)));
      ASSERT_TRUE(repository->SetExecutionHost(vm, host));
   }

   void Fail(const std::string &vm, const std::string &fault, PlacementType type = PlacementType::VmFailover,
             const std::string &host = kHost) {
      manager_->ProcessExecutionUpdates(type, host, {{vm, fault}}, "op-1");
   }

   std::optional<Progress> Find(const std::string &vm) {
      ZarvMutexHold hold(manager_->GetRequestLock());
      const auto &records = manager_->GetRepository()->GetVmRecords();
      auto found = records.find(vm);
      if (found == records.end()) {
         return std::nullopt;
      }
      const RecordRepository::VmRecord &record = *found->second;
      Progress out;
      out.state = record.state;
      out.attempts = static_cast<int32_t>(record.history.size());
      out.running = !record.history.empty() && record.history.back()->finishTime == 0;
      int64_t now = clock_.MonotonicMicros();
      out.waitMicros =
         record.retryNotBefore > static_cast<uint64_t>(now) ? static_cast<int64_t>(record.retryNotBefore) - now : 0;
      return out;
   }
   Progress Get(const std::string &vm) {
      std::optional<Progress> record = Find(vm);
      EXPECT_TRUE(record.has_value()) << vm;
      return record.value_or(Progress());
   }

   // Whether the next placement request would hold the VM.
   bool WouldPlace(const std::string &vm) {
      ZarvMutexHold requestHold(manager_->GetRequestLock());
      ZarvMutexHold configHold(manager_->GetConfigLock());
      Ref<Pektra::DataArray<Vask::PlacementRequestEntry>> entries(new Pektra::DataArray<Vask::PlacementRequestEntry>());
      manager_->GetRepository()->BuildPlacementEntries(*manager_->GetSettings(), *entries);
      for (size_t i = 0; i < entries->GetLength(); ++i) {
         if (entries->Get(i)->vmCfgPath == vm) {
            return true;
         }
      }
      return false;
   }

   // The types of the events posted since the last call, with the VM each names.
   std::vector<std::pair<std::string, std::string>> TakeEvents() {
      std::vector<std::pair<std::string, std::string>> out;
      for (const Ref<Tamsk::Event::Event> &event : EventTesting::TakePlainEvents()) {
         out.emplace_back(event->GetType()->GetName(), event->vm ? event->vm->vm->GetId() : std::string());
      }
      return out;
   }

   std::vector<std::string> Unprotected() {
      std::lock_guard<std::mutex> hold(mutex_);
      return unprotected_;
   }

   // The record stays for the removal delay, then goes.
   void ExpectRemovedAfterDelay(const std::string &vm) {
      clock_.Advance(64 * kSecond);
      ZarvTesting::Briefly();
      EXPECT_TRUE(Find(vm).has_value()) << "gone before the removal delay";
      clock_.Advance(kSecond);
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return !Find(vm).has_value(); }));
   }

   std::mutex mutex_;
   std::vector<std::string> unprotected_;  // under mutex_
   bool unprotectUnderPlacementLock_ = false;  // under mutex_
};

// The wait after each successive failure of one VM, and whether the VM sits out exactly that long.
TEST_F(ExecutionUpdatesTest, SuccessiveFailuresWaitTheirDelay) {
   struct Case {
      const char *fault;
      std::vector<int64_t> waits;
   } cases[] = {
      {kTimedout, {60, 120, 240, 480, 960, 1800, 1800}},
      {kFileLocked, {60, 120, 240, 480, 960, 1800, 1800}},
      {kPowerState, {120, 120, 120}},
      // Only the exact registry name counts.
      {"tamsk.fault.timedout", {120, 120}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.fault);
      for (size_t i = 0; i < c.waits.size(); ++i) {
         SCOPED_TRACE(i);
         StartAttempt(kVm);
         EXPECT_FALSE(WouldPlace(kVm));
         Fail(kVm, c.fault);
         Progress record = Get(kVm);
         EXPECT_EQ(record.state, TO_BE_PLACED);
         EXPECT_EQ(record.attempts, static_cast<int32_t>(i + 1));
         EXPECT_FALSE(record.running);
         EXPECT_EQ(record.waitMicros, c.waits[i] * kSecond);
         clock_.Advance((c.waits[i] - 1) * kSecond);
         EXPECT_FALSE(WouldPlace(kVm)) << "still in time delay";
         clock_.Advance(kSecond);
         EXPECT_TRUE(WouldPlace(kVm));
      }
      ZarvMutexHold hold(manager_->GetRequestLock());
      manager_->GetRepository()->Clear();
   }
   EXPECT_TRUE(Logged(kLogInfo, std::string("Vm ") + kVm +
                                   " will be retried with backoff, after a failure at host host-2, delay = 60 secs"));
   EXPECT_TRUE(Logged(
      kLogInfo,
      std::string("Vm ") + kVm + " will be retried without backoff, after a failure at host host-2, delay = 120 secs"));
   EXPECT_TRUE(TakeEvents().empty());
   EXPECT_TRUE(Unprotected().empty());
}

// Faults that are not the VM's doing drop the attempt: the VM may be placed again at once and never
// reaches its limit.
TEST_F(ExecutionUpdatesTest, UncountedFaultsDropTheAttempt) {
   SetLimits(1, 0, 1);
   const char *faults[] = {kNotFound, "tamsk.fault.InvalidKey", "tamsk.fault.HostConnectFault"};
   for (const char *fault : faults) {
      SCOPED_TRACE(fault);
      for (PlacementType type : {PlacementType::VmFailover, PlacementType::FtRestartSecondary}) {
         for (int i = 0; i < 3; ++i) {
            StartAttempt(kVm, type);
            Fail(kVm, fault, type);
            Progress record = Get(kVm);
            EXPECT_EQ(record.state, TO_BE_PLACED);
            EXPECT_EQ(record.attempts, 0);
            EXPECT_EQ(record.waitMicros, 0);
            EXPECT_TRUE(WouldPlace(kVm));
         }
      }
   }
   EXPECT_TRUE(TakeEvents().empty());
}

// The count limit of each command type; the attempt that reaches it is given up with the type's
// event and its record leaves the repository after the removal delay.
TEST_F(ExecutionUpdatesTest, CountLimitGivesUpWithTheTypesEvent) {
   struct Case {
      PlacementType type;
      int32_t count, period, ftCount;
      // Failures until the VM is given up; 0: never within five.
      int failures;
      const char *event;
      int32_t limit;
   } cases[] = {
      {PlacementType::VmFailover, 3, 0, 0, 3, "tamsk.event.VmMaxRestartCountReached", 3},
      {PlacementType::VmFailover, 0, 0, 1, 0, nullptr, 0},
      {PlacementType::VmFailover, -1, 0, 1, 0, nullptr, 0},
      // Its own count; the period limit is not its.
      {PlacementType::FtRestartSecondary, 1, 1, 2, 2, "tamsk.event.VmMaxFTRestartCountReached", 2},
      {PlacementType::VmReservation, 1, 1, 1, 0, nullptr, 0},
      {PlacementType::FtReserveFailover, 1, 1, 1, 0, nullptr, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(TypeName(c.type) + " " + std::to_string(c.count) + "/" + std::to_string(c.ftCount));
      SetLimits(c.count, c.period, c.ftCount);
      int failures = 0;
      while (failures < 5) {
         StartAttempt(kVm, c.type);
         // Attempts that do not count never bring the VM nearer the limit.
         Fail(kVm, kNotFound, c.type);
         StartAttempt(kVm, c.type);
         clock_.Advance(10 * kSecond);
         Fail(kVm, kPowerState, c.type);
         ++failures;
         if (Get(kVm).running) {
            break;
         }
         clock_.Advance(120 * kSecond);
      }
      if (c.failures == 0) {
         EXPECT_EQ(failures, 5);
         EXPECT_TRUE(TakeEvents().empty());
      } else {
         EXPECT_EQ(failures, c.failures);
         // Given up: no retry recorded, the attempt stays open until the record goes.
         Progress record = Get(kVm);
         EXPECT_EQ(record.state, BEING_PLACED);
         EXPECT_EQ(record.attempts, c.failures);
         EXPECT_TRUE(
            Logged(kLogInfo, std::string("Vm ") + kVm + " reaches max retry count " + std::to_string(c.limit)));
         auto events = TakeEvents();
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0].first, c.event);
         EXPECT_EQ(events[0].second, kVm);
         ExpectRemovedAfterDelay(kVm);
      }
      ZarvMutexHold hold(manager_->GetRequestLock());
      manager_->GetRepository()->Clear();
   }
   EXPECT_TRUE(Unprotected().empty());
}

// The period limit counts from the end of the first attempt; beyond it the VM is given up silently,
// whatever the fault.
TEST_F(ExecutionUpdatesTest, PeriodLimitGivesUpSilently) {
   SetLimits(0, 600, 0);
   StartAttempt(kVm);
   Fail(kVm, kTimedout);
   clock_.Advance(600 * kSecond);
   StartAttempt(kVm);
   Fail(kVm, kTimedout);
   EXPECT_FALSE(Get(kVm).running) << "600 s is still within the period";
   clock_.Advance(kSecond);
   StartAttempt(kVm);
   Fail(kVm, kAbort);
   EXPECT_TRUE(Get(kVm).running);
   EXPECT_TRUE(Logged(kLogInfo, std::string("Vm ") + kVm + " reaches max retry period 600 secs"));
   EXPECT_FALSE(Logged(kLogInfo, std::string("Aborting failover for ") + kVm));
   EXPECT_TRUE(TakeEvents().empty());
   ExpectRemovedAfterDelay(kVm);
   EXPECT_TRUE(Unprotected().empty());
}

TEST_F(ExecutionUpdatesTest, AbortGivesUpAndUnprotectsOutsideThePlacementLocks) {
   const std::string other = "/dunmar/volumes/ds1/vm-2/vm-2.cfg";
   const std::string secondary = "/dunmar/volumes/ds1/vm-3/vm-3.cfg";
   StartAttempt(kVm);
   StartAttempt(other);
   StartAttempt(secondary, PlacementType::FtRestartSecondary);
   manager_->ProcessExecutionUpdates(PlacementType::VmFailover, kHost, {{kVm, kAbort}, {other, kTimedout}}, "op-7");
   Fail(secondary, kAbort, PlacementType::FtRestartSecondary);
   EXPECT_TRUE(Logged(kLogVerbose, "Reset state for 2 vms (opID=[op-7])"));
   EXPECT_TRUE(Logged(kLogInfo, std::string("Aborting failover for ") + kVm));
   EXPECT_TRUE(Logged(kLogVerbose, std::string("Remove ") + kVm));
   EXPECT_TRUE(Logged(kLogInfo, std::string("Scheduling unprotect request for vm ") + kVm));
   EXPECT_EQ(Unprotected(), (std::vector<std::string>{kVm, secondary}));
   {
      std::lock_guard<std::mutex> hold(mutex_);
      EXPECT_FALSE(unprotectUnderPlacementLock_);
   }
   EXPECT_TRUE(TakeEvents().empty());
   EXPECT_EQ(Get(other).waitMicros, 60 * kSecond);

   // A secondary that may not run on its host is given up; the attempt counts, nothing is unprotected.
   const std::string refused = "/dunmar/volumes/ds1/vm-4/vm-4.cfg";
   StartAttempt(refused);
   Fail(refused, "tamsk.fault.InvalidOperationOnSecondaryVm");
   EXPECT_TRUE(Get(refused).running);
   EXPECT_EQ(Unprotected().size(), 2u);

   ExpectRemovedAfterDelay(kVm);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !Find(secondary) && !Find(refused); }));
   EXPECT_TRUE(Find(other).has_value());
}

// An unlisted fault of a VM on a Pelvo datastore: the storage may be at fault, so the attempt does
// not count; a VM that is not fault tolerant then waits for an accessibility change.
TEST_F(ExecutionUpdatesTest, PelvoVmsWaitForStorageOrRetryUncounted) {
   AddDatastore("/dunmar/volumes/pelvo", "ds-p", {}, Vask::Inventory::kDsTypePelvo);
   const std::string ftVm = "/dunmar/volumes/pelvo/vm-8/vm-8.cfg";
   AddVm(kPelvoVm, kHost);
   AddVm(ftVm, kHost)->type = Vm::kFtPrimary;
   SetLimits(1, 0, 0);

   StartAttempt(kPelvoVm);
   Fail(kPelvoVm, kPowerState);
   Progress record = Get(kPelvoVm);
   EXPECT_EQ(record.state, AWAITING_PELVO_VM_CHG);
   EXPECT_EQ(record.attempts, 0);
   EXPECT_FALSE(WouldPlace(kPelvoVm));
   EXPECT_TRUE(
      Logged(kLogInfo, std::string("Vm ") + kPelvoVm + " will be retried when a Pelvo accessibility change occurs"));

   StartAttempt(ftVm);
   Fail(ftVm, kPowerState);
   record = Get(ftVm);
   EXPECT_EQ(record.state, TO_BE_PLACED);
   EXPECT_EQ(record.attempts, 0);
   EXPECT_TRUE(WouldPlace(ftVm));

   // A listed fault decides before the storage does.
   {
      ZarvMutexHold hold(manager_->GetRequestLock());
      manager_->GetRepository()->Clear();
   }
   StartAttempt(kPelvoVm);
   Fail(kPelvoVm, kTimedout);
   EXPECT_TRUE(Get(kPelvoVm).running) << "the counted attempt reaches the limit of 1";
}

// An update from a host the attempt was not sent to, or for an attempt already ended, changes no
// record; the other VMs of the update are still handled.
TEST_F(ExecutionUpdatesTest, UpdatesThatDoNotMatchTheRunningAttemptChangeNothing) {
   const std::string unknown = "/dunmar/volumes/ds1/vm-5/vm-5.cfg";
   StartAttempt(kVm);
   Fail(kVm, kTimedout, PlacementType::VmFailover, "host-3");
   Progress record = Get(kVm);
   EXPECT_EQ(record.state, BEING_PLACED);
   EXPECT_TRUE(record.running);
   EXPECT_EQ(record.attempts, 1);

   Fail(kVm, kTimedout);
   clock_.Advance(10 * kSecond);
   Fail(kVm, kPowerState);
   record = Get(kVm);
   EXPECT_EQ(record.state, TO_BE_PLACED);
   EXPECT_EQ(record.attempts, 1);
   EXPECT_EQ(record.waitMicros, 50 * kSecond) << "the second update did not restart the wait";

   StartAttempt(kVm);
   manager_->ProcessExecutionUpdates(PlacementType::VmFailover, kHost, {{unknown, kTimedout}, {kVm, kTimedout}},
                                     "op-2");
   EXPECT_FALSE(Find(unknown).has_value());
   EXPECT_EQ(Get(kVm).waitMicros, 120 * kSecond) << "the back-off doubled";
   EXPECT_TRUE(TakeEvents().empty());
}

// A report the repository ignores must not be judged against the limits either: at the count limit a
// stale report from another host, or one for an attempt that already ended, would otherwise give the
// VM up and post the event.
TEST_F(ExecutionUpdatesTest, StaleUpdatesAtTheLimitDoNotGiveTheVmUp) {
   SetLimits(2, 0, 0);
   StartAttempt(kVm);
   Fail(kVm, kTimedout);
   clock_.Advance(120 * kSecond);
   StartAttempt(kVm);
   Fail(kVm, kTimedout, PlacementType::VmFailover, "host-3");
   EXPECT_TRUE(TakeEvents().empty());
   Progress record = Get(kVm);
   EXPECT_TRUE(record.running);
   EXPECT_EQ(record.attempts, 2);

   Fail(kVm, kTimedout);
   auto events = TakeEvents();
   ASSERT_EQ(events.size(), 1u) << "the second real failure reaches the limit";
   EXPECT_EQ(events[0].first, "tamsk.event.VmMaxRestartCountReached");
}

// The retries through the manager's own passes: the local engine is a mock that keeps each request,
// the test answers it as the engine would, and execution reports each attempt's failure.
class RetryPassTest : public ExecutionUpdatesTest {
protected:
   RetryPassTest() {
      {
         ZarvMutexHold hold(manager_->GetConfigLock());
         // Only the passes the test runs itself; the periodic one waits beyond every test's time.
         manager_->GetSettings()->_reevaluationIntervalSeconds = kPeriodicPassSeconds;
      }
      ON_CALL(*engine_, SendPlacementRequest).WillByDefault([this](Vask::PlacementRequest *request) {
         std::lock_guard<std::mutex> hold(mutex_);
         requests_.emplace_back(request);
         return true;
      });
      Become(PlacementTesting::kMaster);
   }
   ~RetryPassTest() override {
      // The armed periodic pass runs, finds the manager no longer master and lets it go.
      Become(PlacementTesting::kSlave);
      clock_.Advance(kPeriodicPassSeconds * kSecond);
   }

   static constexpr uint32_t kPeriodicPassSeconds = 1000000;

   // The requests the engine got since the last call.
   std::vector<Ref<Vask::PlacementRequest>> TakeRequests() {
      std::lock_guard<std::mutex> hold(mutex_);
      std::vector<Ref<Vask::PlacementRequest>> out;
      out.swap(requests_);
      return out;
   }

   // A pass of the local engine; the VMs of the one request it sent, none without one.
   std::vector<std::string> Pass(bool fromTimer = false) {
      manager_->ReevaluateAllVms(fromTimer);
      return VmsOf(TakeRequests());
   }
   std::vector<std::string> VmsOf(const std::vector<Ref<Vask::PlacementRequest>> &requests) {
      std::vector<std::string> vms;
      EXPECT_LE(requests.size(), 1u);
      for (const Ref<Vask::PlacementRequest> &request : requests) {
         last_ = request;
         for (size_t i = 0; i < request->entries->GetLength(); ++i) {
            vms.push_back(request->entries->Get(i)->vmCfgPath);
         }
      }
      return vms;
   }

   // The engine places the last request's VM on the host, and the command goes there.
   void Answer(const std::string &vm, const std::string &host = kHost) {
      ASSERT_TRUE(last_);
      Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
      update->requestId = last_->requestId;
      update->requestStatus = "RequestCompleted";
      Ref<Vask::SimpleHostRecommendation> recommendation(new Vask::SimpleHostRecommendation());
      recommendation->hostIndex = new Pektra::Array<std::string>(std::vector<std::string>{host});
      recommendation->vms = new Pektra::Array<std::string>(std::vector<std::string>{vm});
      recommendation->types = new Pektra::Array<std::string>(std::vector<std::string>{"VmFailover"});
      recommendation->recommendedHosts = new Pektra::Array<int32_t>(std::vector<int32_t>{0});
      update->recommendation = recommendation;
      engine_->ReportPlacementUpdate(update.GetPtr());
      ASSERT_TRUE(Get(vm).running);
      ASSERT_TRUE(manager_->SetExecutionHost(vm, host));
   }

   std::vector<Ref<Vask::PlacementRequest>> requests_;  // under mutex_
   Ref<Vask::PlacementRequest> last_;
};

TEST_F(RetryPassTest, TimedOutVmJoinsThePassAfterEachBackoff) {
   manager_->PlaceVms({{kVm, PlacementType::VmFailover}});
   ASSERT_EQ(VmsOf(TakeRequests()), std::vector<std::string>{kVm});
   for (int64_t wait : {60, 120, 240, 480, 960, 1800, 1800}) {
      SCOPED_TRACE(wait);
      Answer(kVm);
      Fail(kVm, kTimedout);
      clock_.Advance((wait - 1) * kSecond);
      EXPECT_TRUE(Pass().empty()) << "in time delay";
      clock_.Advance(kSecond);
      ASSERT_EQ(Pass(), std::vector<std::string>{kVm});
   }
}

TEST_F(RetryPassTest, ThirdFailureGivesUpAndTheVmLeavesThePasses) {
   SetLimits(3, 0, 0);
   manager_->PlaceVms({{kVm, PlacementType::VmFailover}});
   ASSERT_EQ(VmsOf(TakeRequests()), std::vector<std::string>{kVm});
   for (int i = 0; i < 2; ++i) {
      Answer(kVm);
      Fail(kVm, kPowerState);
      clock_.Advance(120 * kSecond);
      ASSERT_EQ(Pass(), std::vector<std::string>{kVm});
   }
   Answer(kVm);
   Fail(kVm, kPowerState);
   auto events = TakeEvents();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0].first, "tamsk.event.VmMaxRestartCountReached");
   clock_.Advance(120 * kSecond);
   EXPECT_TRUE(Pass().empty()) << "given up";
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !Find(kVm).has_value(); }));
}

// A failed execution may have freed capacity: the next timer pass tries the VMs that wait for
// resources again, a pass before the failure does not.
TEST_F(RetryPassTest, FailureLetsTheNextTimerPassRetryVmsWaitingForResources) {
   const std::string waiting = "/dunmar/volumes/ds1/vm-6/vm-6.cfg";
   manager_->PlaceVms({{kVm, PlacementType::VmFailover}, {waiting, PlacementType::VmFailover}});
   ASSERT_EQ(VmsOf(TakeRequests()).size(), 2u);
   Answer(kVm);
   {
      ZarvMutexHold hold(manager_->GetRequestLock());
      ASSERT_TRUE(manager_->GetRepository()->SetVmState(waiting, AWAITING_RRC));
   }
   EXPECT_TRUE(Pass(true).empty());
   Fail(kVm, kPowerState);
   EXPECT_TRUE(Pass(false).empty()) << "only a timer pass resets";
   EXPECT_EQ(Pass(true), std::vector<std::string>{waiting});
}

}  // namespace
}  // namespace Placement
}  // namespace Vask
