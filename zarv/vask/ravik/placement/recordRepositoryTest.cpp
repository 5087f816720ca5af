/*
 * Checks RecordRepository, which keeps one record per VM and one per issued placement request,
 * against a hand-driven clock and captured log lines. The fixture gives each test an empty
 * repository, and its helpers take a VM through the usual steps: AddVm, StartExecution,
 * SetExecutionHost, then UpdateExecution to end the attempt. A request is the other way into
 * BEING_PLACED, and it leaves the VM without an attempt. Time moves when a test calls Advance, so
 * stored times are compared exactly instead of within a margin.
 */
#include "zarv/vask/ravik/placement/recordRepository.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"

namespace Vask {
namespace Placement {
namespace {

using Brask::Ref;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Vask::PlacementType;

using ZarvCommon::kSecond;

// Members are built in declaration order and destroyed in reverse. clock_ must therefore stay
// above scoped_, which is built from it, and the repository goes away while the test clock and the
// log capture are still in place.
class RecordRepositoryTest : public ZarvTesting::AppTest {
protected:
   RecordRepositoryTest() : scoped_(clock_), repo_(new RecordRepository()) {}

   // Unsigned to match retryNotBefore, finishTime and issueTime; beingPlacedSince is signed, so
   // its checks cast the result back.
   uint64_t Now() { return static_cast<uint64_t>(clock_.MonotonicMicros()); }

   // The VM must already exist. A function that returns a value cannot use ASSERT_NE, so the check
   // reports a missing VM but does not stop before the dereference. The reference allows tests to
   // plant values as well as read them.
   RecordRepository::VmRecord &Record(const std::string &vm) {
      auto it = repo_->GetVmRecords().find(vm);
      EXPECT_NE(it, repo_->GetVmRecords().end()) << vm;
      return *it->second;
   }

   // Both locals are only placeholders for the out parameters. For an unknown VM the expectation
   // fails and names the VM, and the placeholder state is returned.
   VmState State(const std::string &vm) {
      VmState state = TO_BE_PLACED;
      PlacementType type = PlacementType::VmFailover;
      EXPECT_TRUE(repo_->GetVmStateAndType(vm, state, type)) << vm;
      return state;
   }

   // A VM with a running attempt placed on the host and sent to the execution host.
   void Running(const std::string &vm, const std::string &host, const std::string &executionHost) {
      // The result is ignored on purpose: a VM that is already there with the same type is left as
      // it is, so a test may add it and plant values in its record before calling Running.
      repo_->AddVm(PlacementType::VmFailover, vm);
      ASSERT_TRUE(repo_->StartExecution(vm, host, "VmFailover"));
      // An empty execution host leaves the attempt as it is before any host has been given the
      // command.
      if (!executionHost.empty()) {
         ASSERT_TRUE(repo_->SetExecutionHost(vm, executionHost));
      }
   }

   // A failed attempt on host-1 reported by it.
   bool Fail(const std::string &vm, bool backoff, int32_t delay, int32_t maxDelay, bool finish = true) {
      // The VM must have been added and have no running attempt, or StartExecution returns false
      // and the expectation fails. With finish false the attempt is dropped from the history
      // instead of being closed.
      EXPECT_TRUE(repo_->StartExecution(vm, "host-1", "VmFailover"));
      EXPECT_TRUE(repo_->SetExecutionHost(vm, "host-1"));
      return repo_->UpdateExecution(vm, "host-1", TO_BE_PLACED, "tamsk.fault.Timedout", finish, backoff, delay,
                                    maxDelay);
   }

   // Types are passed as names, not enum values, so a test can also build a request whose type
   // name the repository rejects. Entries keep the order of the list, which matters where a good
   // entry has to come before a bad one.
   Brask::Ref<Vask::PlacementRequest> Request(int32_t id, const std::vector<std::pair<std::string, std::string>> &vms) {
      Brask::Ref<Vask::PlacementRequest> request(new Vask::PlacementRequest());
      request->requestId = id;
      request->entries = new Pektra::DataArray<Vask::PlacementRequestEntry>();
      for (const auto &[vm, type] : vms) {
         Brask::Ref<Vask::PlacementRequestEntry> entry(new Vask::PlacementRequestEntry());
         entry->vmCfgPath = vm;
         entry->type = type;
         request->entries->Append(entry.GetPtr());
      }
      return request;
   }

   // Never freed: a pool thread of the process may still be reading it, for a log line's time,
   // when the test puts the system clock back.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped_;
   Brask::Service::LogCapture capture_{{"Placement"}};
   Ref<RecordRepository> repo_;
};

// The value 4 is the first one past the last state, and 0xffffffff is the largest the parameter
// can carry. Together they show that any such number gets a name instead of indexing past a table.
TEST_F(RecordRepositoryTest, StateNamesAreFixedAndUnknownAboveTheLast) {
   const struct {
      uint32_t state;
      const char *name;
   } cases[] = {{0, "ToBePlaced"}, {1, "BeingPlaced"}, {2, "AwaitingRrc"},      {3, "AwaitingPelvoVmChg"},
                {4, "Unknown"},    {99, "Unknown"},    {0xffffffffu, "Unknown"}};
   for (const auto &c : cases) {
      EXPECT_EQ(VmStateName(c.state), c.name) << c.state;
   }
}

TEST_F(RecordRepositoryTest, AddVmCreatesOnceAndATypeChangeRequeuesUnlessAnAttemptRuns) {
   EXPECT_TRUE(repo_->AddVm(PlacementType::VmFailover, "vm-1"));
   EXPECT_EQ(State("vm-1"), TO_BE_PLACED);
   // Zero differs from the current time, as the clock starts above zero, so a new record can be
   // told from one whose retry time was set to now.
   EXPECT_EQ(Record("vm-1").retryNotBefore, 0u);
   ASSERT_TRUE(repo_->SetVmState("vm-1", AWAITING_RRC));

   // The same type again changes nothing, not even a waiting state.
   EXPECT_FALSE(repo_->AddVm(PlacementType::VmFailover, "vm-1"));
   EXPECT_EQ(State("vm-1"), AWAITING_RRC);

   // The type change takes the VM out of AWAITING_RRC, because that wait belonged to the old type.
   // The log prints the enum values, 0 for VmFailover and 1 for FtRestartSecondary.
   EXPECT_FALSE(repo_->AddVm(PlacementType::FtRestartSecondary, "vm-1"));
   EXPECT_TRUE(capture_.Has(kLogVerbose, "vm-1 has a type change 0 => 1"));
   EXPECT_EQ(State("vm-1"), TO_BE_PLACED);
   EXPECT_EQ(Record("vm-1").type, PlacementType::FtRestartSecondary);

   // With an attempt running the new type is kept but the VM stays where the attempt put it.
   Running("vm-2", "host-1", "host-1");
   EXPECT_FALSE(repo_->AddVm(PlacementType::VmReservation, "vm-2"));
   EXPECT_EQ(State("vm-2"), BEING_PLACED);
   EXPECT_EQ(Record("vm-2").type, PlacementType::VmReservation);
}

// Asking about a VM must never create a record for it, which the empty map near the end confirms.
// The answer -1 keeps an unknown VM apart from a known one without attempts, for which both
// counters give 0.
TEST_F(RecordRepositoryTest, UnknownVmsAnswerFalseMinusOneOrNull) {
   VmState state;
   PlacementType type;
   std::string host;
   EXPECT_FALSE(repo_->GetVmStateAndType("vm-9", state, type));
   EXPECT_FALSE(repo_->SetVmState("vm-9", BEING_PLACED));
   EXPECT_TRUE(capture_.Has(kLogVerbose, "Record for vm vm-9 does not exist"));
   EXPECT_FALSE(repo_->ClearHistory("vm-9"));
   EXPECT_TRUE(capture_.Has(kLogVerbose, "Vm Record for vm vm-9 not found"));
   EXPECT_FALSE(repo_->StartExecution("vm-9", "host-1", "VmFailover"));
   EXPECT_FALSE(repo_->SetExecutionHost("vm-9", "host-1"));
   EXPECT_FALSE(repo_->UpdateExecution("vm-9", "", TO_BE_PLACED, "", true, false, 0, 0));
   EXPECT_FALSE(repo_->GetRunningExecution("vm-9", host, type));
   EXPECT_EQ(repo_->GetAttemptCount("vm-9"), -1);
   EXPECT_EQ(repo_->GetSecondsSinceFirstAttempt("vm-9"), -1);
   EXPECT_FALSE(repo_->IsFaultReported("vm-9"));
   EXPECT_FALSE(repo_->SetFaultReported("vm-9"));
   // SetLastEvent has no result to check, so the null from GetLastEvent and the empty map show
   // that the event was discarded.
   repo_->SetLastEvent("vm-9", Ref<Tamsk::Event::Event>(new Tamsk::Event::Event()));
   EXPECT_FALSE(repo_->GetLastEvent("vm-9"));
   EXPECT_TRUE(repo_->GetVmRecords().empty());
   EXPECT_FALSE(repo_->RemoveRequest(7, true));
}

TEST_F(RecordRepositoryTest, OnlyOneAttemptRunsAtATime) {
   Running("vm-1", "host-1", "host-1");
   EXPECT_EQ(Record("vm-1").beingPlacedSince, static_cast<int64_t>(Now()));
   // Moving the clock shows that the refusal does not depend on time: five seconds later the first
   // attempt still blocks a second, and the count stays at 1.
   clock_.Advance(5 * kSecond);
   EXPECT_FALSE(repo_->StartExecution("vm-1", "host-2", "VmFailover"));
   EXPECT_EQ(repo_->GetAttemptCount("vm-1"), 1);

   std::string host;
   PlacementType type;
   ASSERT_TRUE(repo_->GetRunningExecution("vm-1", host, type));
   EXPECT_EQ(host, "host-1");

   ASSERT_TRUE(repo_->UpdateExecution("vm-1", "host-1", TO_BE_PLACED, "tamsk.fault.Timedout", true, false, 0, 0));
   EXPECT_FALSE(repo_->IsVmBeingExecuted("vm-1"));
   EXPECT_TRUE(capture_.Has(kLogTrivia, "vm-1 changes to ToBePlaced"));
   // Ending the attempt is what allows the next one. The running type comes from this call, as the
   // VM itself was added as VmFailover.
   ASSERT_TRUE(repo_->StartExecution("vm-1", "host-2", "FtRestartSecondary"));
   EXPECT_EQ(repo_->GetAttemptCount("vm-1"), 2);
   ASSERT_TRUE(repo_->GetRunningExecution("vm-1", host, type));
   EXPECT_EQ(host, "host-2");
   EXPECT_EQ(type, PlacementType::FtRestartSecondary);
   // An update without a reporting host is accepted. The same call repeated finds nothing running
   // and returns false, so an attempt cannot be finished twice.
   EXPECT_EQ(repo_->UpdateExecution("vm-1", "", TO_BE_PLACED, "", true, false, 0, 0), true);
   EXPECT_FALSE(repo_->UpdateExecution("vm-1", "", TO_BE_PLACED, "", true, false, 0, 0));
   EXPECT_TRUE(capture_.Has(kLogTrivia, "vm-1 has no running execution record"));
}

TEST_F(RecordRepositoryTest, AnUnknownTypeNameThrowsAndAddsNoAttempt) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   // The name has to be resolved before the record is touched. Otherwise the throw would leave an
   // attempt behind that blocks every later start for the VM.
   EXPECT_THROW(repo_->StartExecution("vm-1", "host-1", "Failover"), Brask::Exception);
   EXPECT_EQ(repo_->GetAttemptCount("vm-1"), 0);
   EXPECT_EQ(State("vm-1"), TO_BE_PLACED);
}

// Which reports apply to a running attempt and what they leave behind.
TEST_F(RecordRepositoryTest, UpdatesApplyOnlyFromTheExecutionHost) {
   // The columns after the name are the host the command went to, the host that reports, the
   // finish flag, whether the update counts, and the attempts left in the history. Only finish =
   // false removes the attempt, hence the single 0.
   const struct {
      const char *name;
      const char *executionHost;
      const char *reportingHost;
      bool finish;
      bool applied;
      int32_t attemptsAfter;
   } cases[] = {
      {"from the execution host", "host-1", "host-1", true, true, 1},
      {"without a reporting host", "host-1", "", true, true, 1},
      {"without a host on either side", "", "", true, true, 1},
      {"from another host", "host-1", "host-2", true, false, 1},
      {"before the command was sent", "", "host-2", true, false, 1},
      {"dropping the attempt", "host-1", "host-1", false, true, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      repo_->Clear();
      capture_.Clear();
      repo_->AddVm(PlacementType::VmFailover, "vm-1");
      // Planted values that no step before the update changes. If they are still 42 and 240
      // afterwards, the update left the retry time and the back-off alone.
      Record("vm-1").retryNotBefore = 42;
      Record("vm-1").backoffSeconds = 240;
      Running("vm-1", "host-1", c.executionHost);
      // Moves the time past the start of the attempt, so the finish time cannot pass by being
      // equal to the start time.
      clock_.Advance(kSecond);

      EXPECT_EQ(repo_->UpdateExecution("vm-1", c.reportingHost, AWAITING_PELVO_VM_CHG, "tamsk.fault.NotFound", c.finish,
                                       true, 60, 1800),
                c.applied);
      EXPECT_EQ(repo_->GetAttemptCount("vm-1"), c.attemptsAfter);
      // A dropped attempt still hands its new state to the VM; only a report from the wrong host
      // leaves BEING_PLACED in place.
      EXPECT_EQ(State("vm-1"), c.applied ? AWAITING_PELVO_VM_CHG : BEING_PLACED);
      const RecordRepository::VmRecord &record = Record("vm-1");
      if (!c.applied) {
         EXPECT_TRUE(capture_.Has(kLogVerbose, std::string("Receive an update for vm-1 from an unexpected host (") +
                                                  c.reportingHost + " != " + c.executionHost +
                                                  ") possibly because of master failure. Ignore this update"));
         EXPECT_TRUE(repo_->IsVmBeingExecuted("vm-1"));
      }
      if (c.applied && c.finish) {
         EXPECT_EQ(record.history.back()->fault, "tamsk.fault.NotFound");
         EXPECT_EQ(record.history.back()->finishTime, Now());
         // The wait is the stored back-off of 240 seconds, not the 60 passed in, which serves only
         // as the first step. The stored value then doubles to 480, still below the cap of 1800.
         EXPECT_EQ(record.retryNotBefore, Now() + 240 * kSecond);
         EXPECT_EQ(record.backoffSeconds, 480);
      } else {
         // Neither an ignored nor a dropped attempt moves the retry time or the back-off.
         EXPECT_EQ(record.retryNotBefore, 42u);
         EXPECT_EQ(record.backoffSeconds, 240);
      }
   }
}

TEST_F(RecordRepositoryTest, BackoffDoublesUpToTheCapAndAPlainRetryKeepsIt) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   // Each wait is twice the one before until 960 * 2 = 1920 exceeds the cap and becomes 1800,
   // where it stays.
   const int64_t waits[] = {60, 120, 240, 480, 960, 1800, 1800};
   for (size_t i = 0; i < std::size(waits); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(Fail("vm-1", true, 60, 1800));
      EXPECT_EQ(Record("vm-1").retryNotBefore, Now() + waits[i] * kSecond);
      clock_.Advance(waits[i] * kSecond);
      // After the third failure the wait was 240 and the stored next step is 480. The plain
      // failure waits 120 and keeps 480, so the loop goes on with 480 as if it had not happened.
      // The next attempt starts without that wait, since StartExecution does not enforce
      // retryNotBefore.
      if (i == 2) {
         // A failure without back-off waits its own delay and leaves the next back-off step alone.
         ASSERT_TRUE(Fail("vm-1", false, 120, 1800));
         EXPECT_EQ(Record("vm-1").retryNotBefore, Now() + 120 * kSecond);
         EXPECT_EQ(Record("vm-1").backoffSeconds, 480);
      }
   }
   // Seven failures from the loop and the one plain failure.
   EXPECT_EQ(repo_->GetAttemptCount("vm-1"), 8);
}

// Both a VM without attempts and one whose first attempt still runs give 0, because the count
// starts when the oldest attempt ends. That end is at 100 seconds; 30 and then 20.999999 seconds
// later the result is 50, as the fraction is cut off and not rounded. The second, running attempt
// plays no part.
TEST_F(RecordRepositoryTest, SecondsSinceFirstAttemptCountFromTheEndOfTheOldest) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   EXPECT_EQ(repo_->GetSecondsSinceFirstAttempt("vm-1"), 0);
   ASSERT_TRUE(repo_->StartExecution("vm-1", "host-1", "VmFailover"));
   clock_.Advance(100 * kSecond);
   EXPECT_EQ(repo_->GetSecondsSinceFirstAttempt("vm-1"), 0);
   ASSERT_TRUE(repo_->UpdateExecution("vm-1", "", TO_BE_PLACED, "f", true, false, 0, 0));
   clock_.Advance(30 * kSecond);
   ASSERT_TRUE(repo_->StartExecution("vm-1", "host-2", "VmFailover"));
   clock_.Advance(20 * kSecond + 999999);
   EXPECT_EQ(repo_->GetSecondsSinceFirstAttempt("vm-1"), 50);
}

// Four filters are covered: host-2 never got an execution host, host-3 ran under another type,
// host-5 is still running, and host-4 counts under the host it was placed on, not under host-9
// that executed it.
TEST_F(RecordRepositoryTest, FinishedAttemptHostsAreThoseOfTheTypeThatReachedAHost) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   const struct {
      const char *host;
      const char *type;
      const char *executionHost;
   } attempts[] = {{"host-1", "VmFailover", "host-1"},
                   {"host-2", "VmFailover", ""},
                   {"host-3", "FtRestartSecondary", "host-3"},
                   {"host-4", "VmFailover", "host-9"}};
   for (const auto &a : attempts) {
      ASSERT_TRUE(repo_->StartExecution("vm-1", a.host, a.type));
      // The result is not asserted, because host-2 passes an empty execution host here.
      repo_->SetExecutionHost("vm-1", a.executionHost);
      ASSERT_TRUE(repo_->UpdateExecution("vm-1", "", TO_BE_PLACED, "f", true, false, 0, 0));
   }
   ASSERT_TRUE(repo_->StartExecution("vm-1", "host-5", "VmFailover"));
   repo_->SetExecutionHost("vm-1", "host-5");

   // The stale entry shows that the set is emptied before it is filled. The second call also
   // empties it when no attempt matches.
   RecordRepository::HostIdSet hosts = {"stale"};
   repo_->GetFinishedAttemptHosts("vm-1", PlacementType::VmFailover, hosts);
   EXPECT_EQ(hosts, (RecordRepository::HostIdSet{"host-1", "host-4"}));
   repo_->GetFinishedAttemptHosts("vm-1", PlacementType::VmReservation, hosts);
   EXPECT_TRUE(hosts.empty());
}

TEST_F(RecordRepositoryTest, ExecutingVmsAndCountsSeeOnlyWhatTheyAskFor) {
   Running("vm-1", "host-1", "host-1");
   repo_->AddVm(PlacementType::VmFailover, "vm-2");
   repo_->AddVm(PlacementType::FtRestartSecondary, "vm-3");
   repo_->SetVmState("vm-3", AWAITING_RRC);
   repo_->AddVm(PlacementType::VmReservation, "vm-4");
   repo_->AddVm(PlacementType::FtReserveFailover, "vm-5");
   repo_->SetVmState("vm-5", AWAITING_PELVO_VM_CHG);

   // As with the host set, the stale entries here and in idle must vanish, since callers may reuse
   // their maps.
   RecordRepository::ExecutingVms executing = {{"stale", {"h", PlacementType::VmFailover}}};
   repo_->GetExecutingVms(executing);
   ASSERT_EQ(executing.size(), 1u);
   EXPECT_EQ(executing["vm-1"].first, "host-1");

   RecordRepository::VmsWithoutExecution idle = {{"stale", PlacementType::VmFailover}};
   repo_->GetVmsWithoutExecution(idle);
   // Everything but vm-1 is without an execution, whatever its state or type: VMs that wait and
   // reservations are included.
   EXPECT_EQ(idle.size(), 4u);
   EXPECT_EQ(idle.count("vm-1"), 0u);

   // Reservations are not failovers in progress.
   int32_t c0 = -1, c1 = -1, c2 = -1, c3 = -1;
   // Counting vm-4 and vm-5 as well would give 2, 1, 1, 1. The last count is 0 because vm-5, the
   // only VM in AWAITING_PELVO_VM_CHG, has a reserve type.
   EXPECT_TRUE(repo_->CountStates(c0, c1, c2, c3));
   EXPECT_EQ(std::vector<int32_t>({c0, c1, c2, c3}), std::vector<int32_t>({1, 1, 1, 0}));

   repo_->RemoveVms({"vm-1", "vm-2", "vm-3", "vm-absent"});
   // The result tells whether any count is above zero. It is false here although vm-4 and vm-5 are
   // still recorded, and the counts are overwritten with zeros.
   EXPECT_FALSE(repo_->CountStates(c0, c1, c2, c3));
   EXPECT_EQ(std::vector<int32_t>({c0, c1, c2, c3}), std::vector<int32_t>({0, 0, 0, 0}));
}

TEST_F(RecordRepositoryTest, RemovalsCountOnlyWhatWasThere) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   repo_->AddVm(PlacementType::VmReservation, "vm-2");
   // A type mismatch and a missing VM both give false, and the mismatch must leave vm-2 in place
   // for the removal two lines below.
   EXPECT_FALSE(repo_->RemoveVmIfType(PlacementType::VmFailover, "vm-2"));
   EXPECT_FALSE(repo_->RemoveVmIfType(PlacementType::VmFailover, "vm-3"));
   EXPECT_TRUE(repo_->RemoveVmIfType(PlacementType::VmReservation, "vm-2"));
   // vm-2 is already gone and vm-3 never existed, so only vm-1 counts.
   EXPECT_EQ(repo_->RemoveVms({"vm-1", "vm-2", "vm-3"}), 1);
   EXPECT_TRUE(repo_->GetVmRecords().empty());
}

TEST_F(RecordRepositoryTest, ResetInStateSkipsRunningAttempts) {
   Running("vm-1", "host-1", "host-1");
   // SetVmState changes the state without ending the attempt, so vm-1 is in the state asked for
   // and still running. It must be skipped, or it would be offered for placement while its attempt
   // goes on.
   repo_->SetVmState("vm-1", AWAITING_RRC);
   repo_->AddVm(PlacementType::VmFailover, "vm-2");
   repo_->SetVmState("vm-2", AWAITING_RRC);
   repo_->AddVm(PlacementType::VmFailover, "vm-3");
   repo_->SetVmState("vm-3", AWAITING_PELVO_VM_CHG);

   EXPECT_EQ(repo_->ResetVmsInState(AWAITING_RRC), 1);
   EXPECT_TRUE(capture_.Has(kLogVerbose, "1 Vms have been updated"));
   EXPECT_EQ(State("vm-1"), AWAITING_RRC);
   EXPECT_EQ(State("vm-2"), TO_BE_PLACED);
   EXPECT_EQ(State("vm-3"), AWAITING_PELVO_VM_CHG);
}

// The execution time-out: strictly longer than the timeout, and the flag for VMs that never got an
// attempt (stuck in a request no engine answered).
TEST_F(RecordRepositoryTest, TimedOutVmsGoBackToBePlaced) {
   // The count and the final state are separate columns because they can differ: with the flag
   // off, a VM past the timeout is counted but stays in BEING_PLACED.
   const struct {
      const char *name;
      bool withAttempt;
      int64_t elapsedSeconds;
      bool resetWithoutHistory;
      int32_t counted;
      VmState after;
   } cases[] = {
      {"attempt at the timeout", true, 480, false, 0, BEING_PLACED},
      {"attempt past the timeout", true, 481, false, 1, TO_BE_PLACED},
      {"request past the timeout, flag on", false, 481, true, 1, TO_BE_PLACED},
      {"request past the timeout, flag off", false, 481, false, 1, BEING_PLACED},
      {"request at the timeout, flag on", false, 480, true, 0, BEING_PLACED},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      repo_->Clear();
      capture_.Clear();
      repo_->AddVm(PlacementType::VmFailover, "vm-1");
      if (c.withAttempt) {
         Running("vm-1", "host-1", "host-1");
      } else {
         // Adding the request puts the VM in BEING_PLACED with an empty history, which is the case
         // the flag decides.
         repo_->AddRequest(*Request(3, {{"vm-1", "VmFailover"}}), 0);
      }
      clock_.Advance(c.elapsedSeconds * kSecond);

      // With a timeout of 480, an age of 480 seconds is not yet too old and 481 is.
      EXPECT_EQ(repo_->ResetTimedOutVms(480, c.resetWithoutHistory), c.counted);
      EXPECT_EQ(State("vm-1"), c.after);
      EXPECT_TRUE(capture_.Has(kLogVerbose, "Reset " + std::to_string(c.counted) + " Vms. Records = 1"));
      const RecordRepository::VmRecord &record = Record("vm-1");
      if (c.withAttempt && c.counted == 1) {
         // The attempt ends as timed out and the VM may be placed at once.
         EXPECT_EQ(record.history.back()->fault, "tamsk.fault.Timedout");
         EXPECT_EQ(record.retryNotBefore, Now());
      }
      if (!c.withAttempt && c.after == TO_BE_PLACED) {
         EXPECT_TRUE(capture_.Has(kLogVerbose,
                                  "History for vm vm-1 is empty and execution timeout is reached. Resetting the vm "
                                  "state to TO_BE_PLACED"));
         // The request had set both fields to its issue time, so the zeros prove that they were
         // cleared.
         EXPECT_EQ(record.beingPlacedSince, 0);
         EXPECT_EQ(record.retryNotBefore, 0u);
      }
   }
}

TEST_F(RecordRepositoryTest, ResetOnHostsEndsAttemptsPlacedThere) {
   Running("vm-1", "host-1", "host-1");
   Running("vm-2", "host-2", "host-2");
   repo_->AddVm(PlacementType::VmFailover, "vm-3");
   // host-7 has no VM and is simply ignored. vm-3 has no attempt and so no host to match; the 1 is
   // vm-1 alone.
   EXPECT_EQ(repo_->ResetVmsOnHosts({"host-1", "host-7"}), 1);
   EXPECT_EQ(State("vm-1"), TO_BE_PLACED);
   EXPECT_EQ(Record("vm-1").history.back()->fault, "tamsk.fault.Timedout");
   EXPECT_EQ(State("vm-2"), BEING_PLACED);
   // Without a timeout nothing is too old, however long it waited.
   clock_.Advance(100000 * kSecond);
   EXPECT_EQ(repo_->ResetVmsOnHosts({"host-7"}), 0);
   EXPECT_EQ(State("vm-2"), BEING_PLACED);
   // Records counts all the records held, not the ones that were examined or reset.
   EXPECT_TRUE(capture_.Has(kLogVerbose, "Reset 0 Vms. Records = 3"));

   repo_->Clear();
   capture_.Clear();
   // An empty repository returns before the summary line, so nothing starting with Reset is
   // logged.
   EXPECT_EQ(repo_->ResetTimedOutVms(1, true), 0);
   EXPECT_FALSE(capture_.HasPrefix(kLogVerbose, "Reset "));
}

TEST_F(RecordRepositoryTest, RequestsMarkTheirVmsAndReleaseOnlyTheirOwn) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   repo_->AddVm(PlacementType::VmFailover, "vm-2");
   clock_.Advance(7 * kSecond);
   // vm-3 has no record. The request neither creates one nor lists the VM among its own, so the
   // other two are all that a later release has to consider.
   repo_->AddRequest(*Request(5, {{"vm-1", "FtRestartSecondary"}, {"vm-2", "VmFailover"}, {"vm-3", "VmFailover"}}), 2);
   ASSERT_EQ(repo_->GetRequestRecords().count(5), 1u);
   // A reference into the record for request 5, to be read before RemoveRequest takes that record
   // out further down.
   const RecordRepository::RequestRecord &request = *repo_->GetRequestRecords().at(5);
   EXPECT_EQ(request.engineId, 2u);
   EXPECT_EQ(request.issueTime, Now());
   EXPECT_EQ(request.vms, (std::unordered_set<std::string>{"vm-1", "vm-2"}));
   EXPECT_EQ(State("vm-1"), BEING_PLACED);
   EXPECT_EQ(Record("vm-1").type, PlacementType::FtRestartSecondary);
   EXPECT_EQ(Record("vm-1").beingPlacedSince, static_cast<int64_t>(Now()));
   EXPECT_EQ(Record("vm-1").retryNotBefore, Now());
   EXPECT_EQ(repo_->GetVmRecords().count("vm-3"), 0u);

   // vm-2 moves on to a newer request; releasing the old one leaves it there.
   repo_->AddRequest(*Request(6, {{"vm-2", "VmFailover"}}), 2);
   // Release looks at which request each VM points to now. vm-1 still points to 5 and goes back to
   // TO_BE_PLACED; vm-2 points to 6 by now and must not be pulled out of it.
   ASSERT_TRUE(repo_->RemoveRequest(5, true));
   EXPECT_EQ(State("vm-1"), TO_BE_PLACED);
   EXPECT_FALSE(Record("vm-1").request);
   EXPECT_EQ(State("vm-2"), BEING_PLACED);
   EXPECT_EQ(Record("vm-2").request->id, 6);
   EXPECT_EQ(repo_->GetRequestRecords().count(5), 0u);

   // Without release the VMs keep their state and their (now unlisted) request.
   ASSERT_TRUE(repo_->RemoveRequest(6, false));
   EXPECT_EQ(State("vm-2"), BEING_PLACED);
   EXPECT_EQ(Record("vm-2").request->id, 6);
   EXPECT_FALSE(repo_->RemoveRequest(6, false));
}

TEST_F(RecordRepositoryTest, ARequestWithAnUnknownTypeChangesNothing) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   repo_->AddVm(PlacementType::VmFailover, "vm-2");
   // The good entry comes first on purpose. If entries were applied one at a time, vm-1 would
   // already be a VmReservation in BEING_PLACED when the name Restart throws; all names have to be
   // checked before the first change.
   EXPECT_THROW(repo_->AddRequest(*Request(1, {{"vm-1", "VmReservation"}, {"vm-2", "Restart"}}), 0), Brask::Exception);
   EXPECT_EQ(State("vm-1"), TO_BE_PLACED);
   EXPECT_EQ(Record("vm-1").type, PlacementType::VmFailover);
   EXPECT_FALSE(Record("vm-1").request);
   EXPECT_TRUE(repo_->GetRequestRecords().empty());
}

TEST_F(RecordRepositoryTest, HistoriesClearWithoutTouchingStates) {
   Running("vm-1", "host-1", "host-1");
   Running("vm-2", "host-1", "host-1");
   // Only the named VM loses its attempts; vm-2 keeps its one until ClearAllHistories.
   EXPECT_TRUE(repo_->ClearHistory("vm-1"));
   EXPECT_EQ(repo_->GetAttemptCount("vm-1"), 0);
   EXPECT_EQ(repo_->GetAttemptCount("vm-2"), 1);
   repo_->ClearAllHistories();
   EXPECT_EQ(repo_->GetAttemptCount("vm-2"), 0);
   EXPECT_EQ(State("vm-2"), BEING_PLACED);
   // With its history gone the VM may be tried again.
   EXPECT_TRUE(repo_->StartExecution("vm-2", "host-2", "VmFailover"));
}

TEST_F(RecordRepositoryTest, FaultFlagAndLastEventStayWithTheRecord) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   EXPECT_FALSE(repo_->IsFaultReported("vm-1"));
   EXPECT_TRUE(repo_->SetFaultReported("vm-1"));
   EXPECT_TRUE(repo_->IsFaultReported("vm-1"));
   Ref<Tamsk::Event::Event> event(new Tamsk::Event::Event());
   repo_->SetLastEvent("vm-1", event);
   Ref<Tamsk::Event::Event> held = repo_->GetLastEvent("vm-1");
   EXPECT_EQ(held.GetPtr(), event.GetPtr());
   repo_->Clear();
   // A handed-out event outlives its record.
   EXPECT_EQ(held->GetRefCount(), 2u);
}

TEST_F(RecordRepositoryTest, DumpWritesEveryRecord) {
   repo_->AddVm(PlacementType::VmFailover, "vm-1");
   ASSERT_TRUE(repo_->StartExecution("vm-1", "host-1", "VmFailover"));
   // Placement host and execution host differ, so that the dump shows which one goes into which
   // column.
   repo_->SetExecutionHost("vm-1", "host-2");
   clock_.Advance(kSecond);
   ASSERT_TRUE(repo_->UpdateExecution("vm-1", "", TO_BE_PLACED, "tamsk.fault.Timedout", true, false, 0, 0));
   ASSERT_TRUE(repo_->StartExecution("vm-1", "host-3", "FtRestartSecondary"));
   // The request changes the type to FtRestartSecondary and the state to BEING_PLACED, which is
   // what the dump prints for the VM.
   repo_->AddRequest(*Request(4, {{"vm-1", "FtRestartSecondary"}}), 0);

   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   repo_->Dump(*writer);
   // The clock starts at 1000000 microseconds and moved one second before the first attempt ended,
   // hence 2000000; it has not moved since, so the request has the same issue time. The running
   // attempt prints 0 as its finish, an empty execution host and N/A for the fault.
   EXPECT_EQ(writer->GetString(),
             "\n Record Repository \n"
             "\n Vms\n"
             "\t VmId = vm-1 \n"
             "\t\t Type = FtRestartSecondary, Status = BeingPlaced, numAtt = 2\n"
             "\t\t Finish = 2000000, pHost = host-1, 3Host = host-2, Fault = tamsk.fault.Timedout\n"
             "\t\t Finish = 0, pHost = host-3, 3Host = , Fault = N/A\n"
             "\n Requests\n"
             "\t\t Id = 4, IssueTime = 2000000, Vms = 1\n"
             "\t\t\t VmId = vm-1\n");
}

}  // namespace
}  // namespace Placement
}  // namespace Vask
