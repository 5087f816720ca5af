/*
 * Checks how the master applies an engine's answer, from the callback down to the records,
 * executions and events it leaves. Small builders assemble an answer, and the test class runs a
 * pass against a mock engine to obtain a live request id. Some tests then go through the callback,
 * while others call the inner steps directly with hand-made records. Executions and events may
 * come from scheduled work items, so tests poll for what should appear and pause briefly before
 * asserting that nothing did. Table-driven tests share one repository and log, so they clear the
 * records and count log lines relative to earlier cases.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/placement/placementPassTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"

namespace PlacementPassTesting {
namespace {

using HostChangeTesting::ScopedRemotePlacement;

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Vask::Placement::AWAITING_PELVO_VM_CHG;
using Vask::Placement::AWAITING_RRC;
using Vask::Placement::BEING_PLACED;
using Vask::Placement::TO_BE_PLACED;

// One row of a recommendation. The index points into the host list given to Recommend and is not
// checked, so tests can pass 3 or -1 on purpose.
struct Placed {
   std::string vm;
   std::string type;
   int32_t hostIndex;
};

// Fills the three parallel arrays in step, one entry per row. With hosts {"host-5", kOwnHost}, a
// row with index 1 places its VM on kOwnHost.
Ref<Vask::SimpleHostRecommendation> Recommend(const std::vector<std::string> &hosts, const std::vector<Placed> &vms) {
   Ref<Vask::SimpleHostRecommendation> r(new Vask::SimpleHostRecommendation());
   for (const std::string &host : hosts) {
      r->GetHostIndex()->Append(host);
   }
   for (const Placed &p : vms) {
      r->GetVms()->Append(p.vm);
      r->GetTypes()->Append(p.type);
      r->GetRecommendedHosts()->Append(p.hostIndex);
   }
   return r;
}

// Uses one fault both for choosing the state and for the event. The default status is not
// "WaitingForDependencies", so a VM that is executing is skipped by the handler unless a test
// passes that status.
Ref<Vask::NotPlacedVmInfo> NotPlaced(const std::string &vm, Pektra::MethodFault *fault,
                                     const std::string &type = "VmFailover", const std::string &host = "",
                                     const std::string &status = "VmCannotPlace") {
   Ref<Vask::NotPlacedVmInfo> info(new Vask::NotPlacedVmInfo());
   info->vm = vm;
   info->vmStatus = status;
   info->placementType = type;
   info->fault = fault;
   info->eventFault = fault;
   // Left unset for an empty name, which exercises the path where the engine names no host.
   if (!host.empty()) {
      info->host = host;
   }
   return info;
}

// The status decides whether the rest counts: with anything but "RequestCompleted" the callback
// ignores both the recommendation and the not-placed list.
Ref<Vask::PlacementUpdate> Update(int32_t requestId, const std::string &status,
                                  const Ref<Vask::SimpleHostRecommendation> &recommendation,
                                  const std::vector<Ref<Vask::NotPlacedVmInfo>> &notPlaced = {}) {
   Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
   update->requestId = requestId;
   update->requestStatus = status;
   update->recommendation = recommendation;
   for (const auto &info : notPlaced) {
      update->GetNotPlacedVms()->Append(info.GetPtr());
   }
   return update;
}

// Gives an empty string when the event has no host argument, so a comparison fails cleanly instead
// of following a null pointer.
std::string HostArgument(const Tamsk::Event::Event &event) {
   return event.host && event.host->host ? event.host->host->GetId() : std::string();
}

class PlacementResultsTest : public PassFixture {
protected:
   PlacementResultsTest() { Become(kMaster); }

   // The VMs go through a pass: being placed in the request the engine got; its id.
   int32_t PlaceThroughEngine(const std::vector<std::string> &vms) {
      Vask::Placement::PlacementManager::PlacementMap map;
      for (const std::string &vm : vms) {
         map[vm] = PlacementType::VmFailover;
      }
      // Remains -1 if the pass sends nothing, in which case the expectation below fails too.
      int32_t requestId = -1;
      // Set before PlaceVms, because the request is captured during that call and its id is read
      // as soon as it returns.
      EXPECT_CALL(*engine_, SendPlacementRequest(testing::_)).WillOnce([&](Vask::PlacementRequest *request) {
         requestId = request->requestId;
         return true;
      });
      manager_->PlaceVms(map);
      // Verified here so that a pass without a request fails in this helper, and cleared so that
      // the single-call expectation does not limit later sends.
      testing::Mock::VerifyAndClearExpectations(engine_.GetPtr());
      // Any later send in the same test falls back to this default and is accepted.
      ON_CALL(*engine_, SendPlacementRequest(testing::_)).WillByDefault(testing::Return(true));
      return requestId;
   }
   std::string RunningOn(const std::string &vm) {
      return WithRecords([&](RecordRepository &r) {
         // The type is only needed as an output argument. "(none)" keeps "no running attempt"
         // apart from an attempt recorded with an empty host.
         std::string host;
         PlacementType type;
         return r.GetRunningExecution(vm, host, type) ? host : std::string("(none)");
      });
   }
   // Returns all executions since the start of the test, not just new ones. A loop must raise n
   // with each round and look at the last element.
   std::vector<Ref<Vask::SimpleHostRecommendation>> WaitForExecutions(size_t n) {
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return execution_.manager->Executed().size() >= n; }));
      return execution_.manager->Executed();
   }
   // The typed events posted so far, waiting for at least n.
   std::vector<Ref<Tamsk::Event::Event>> WaitForEvents(size_t n) {
      std::vector<Ref<Tamsk::Event::Event>> events;
      EXPECT_TRUE(ZarvTesting::Eventually([&] {
         // Taking events removes them from the recorder, so each poll adds to a vector outside the
         // lambda; otherwise events seen by an earlier poll would be lost.
         for (auto &e : EventTesting::TakePlainEvents()) {
            events.push_back(e);
         }
         return events.size() >= n;
      }));
      return events;
   }
   // Registers the request that component protection would have made. The requester is the key
   // under which the outcome later appears in the results.
   void Reserve(const std::string &vm, PlacementType type, const std::string &requester) {
      Ref<Vask::Vmcp::VmcpVmReservationManagerImpl> reservations =
         Vask::Vmcp::VmcpVmReservationManagerImpl::GetInstance();
      // The reservation repository is reached under its manager's lock, since work items may use
      // the manager at the same time.
      ZarvMutexHold hold(reservations->GetLock());
      reservations->GetRepository()->AddReservationRequest(vm, requester, clock_.MonotonicMicros(),
                                                           static_cast<int32_t>(type));
   }
};

TEST_F(PlacementResultsTest, CompletedUpdateStartsThePlacedVmsAndClosesTheRequest) {
   int32_t id = PlaceThroughEngine({"vm-1", "vm-2"});
   Ref<Vask::PlacementUpdate> update = Update(
      id, "RequestCompleted", Recommend({"host-5", kOwnHost}, {{"vm-1", "VmFailover", 1}, {"vm-2", "VmFailover", 0}}));
   // Goes in through the engine's own reporting call, so the wiring from engine to manager is
   // covered as well.
   engine_->ReportPlacementUpdate(update.GetPtr());

   // The master's own cluster id stands for the local host in the records.
   EXPECT_EQ(RunningOn("vm-1"), "__localhost__");
   // Index 0 is host-5 and index 1 is this host, so the two VMs prove that the index is resolved
   // per VM and not by position.
   EXPECT_EQ(RunningOn("vm-2"), "host-5");
   EXPECT_EQ(RequestCount(), 0u);
   EXPECT_EQ(Count(kLogInfo, "2 Vms have been updated"), 1);
   auto executed = WaitForExecutions(1);
   // Both VMs travel in one recommendation, hence one execution and not two.
   ASSERT_EQ(executed.size(), 1u);
   EXPECT_EQ(executed[0]->vms->GetValues(), (std::vector<std::string>{"vm-1", "vm-2"}));
}

// The failed update carries a usable recommendation and a resources fault. Either would leave a
// trace if it were read, so both VMs being back in TO_BE_PLACED shows that only the release took
// place.
TEST_F(PlacementResultsTest, FailedRequestReleasesItsVmsAndAppliesNothing) {
   int32_t id = PlaceThroughEngine({"vm-1", "vm-2"});
   Ref<Vask::PlacementUpdate> update = Update(id, "RequestFailed", Recommend({"host-5"}, {{"vm-1", "VmFailover", 0}}),
                                              {NotPlaced("vm-2", new Tamsk::Fault::InsufficientResourcesFault())});
   EXPECT_TRUE(manager_->PlacementUpdateCb(engineId_, update.GetPtr()));
   EXPECT_EQ(StateOf("vm-1"), TO_BE_PLACED);
   EXPECT_EQ(StateOf("vm-2"), TO_BE_PLACED);
   EXPECT_EQ(RunningOn("vm-1"), "(none)");
   EXPECT_EQ(RequestCount(), 0u);
   EXPECT_TRUE(Logged(kLogInfo, "Removing failed Request " + std::to_string(id) + " ."));
   // The pause gives a wrongly scheduled work item time to run; without it the two checks below
   // could pass too early.
   ZarvTesting::Briefly();
   EXPECT_TRUE(execution_.manager->Executed().empty());
   EXPECT_TRUE(EventTesting::TakePlainEvents().empty());
}

TEST_F(PlacementResultsTest, AnswerOfAnUnregisteredEngineIsDropped) {
   int32_t id = PlaceThroughEngine({"vm-1"});
   Ref<Vask::PlacementUpdate> update =
      Update(id, "RequestCompleted", Recommend({"host-5"}, {{"vm-1", "VmFailover", 0}}));
   // No engine is registered under 7. The answer is otherwise valid, so the open request and the
   // absent execution show that the id alone stops it.
   EXPECT_FALSE(manager_->PlacementUpdateCb(7, update.GetPtr()));
   EXPECT_EQ(Count(kLogInfo, "Placement engine 7 is no longer registered"), 1);
   EXPECT_EQ(RequestCount(), 1u);
   EXPECT_EQ(RunningOn("vm-1"), "(none)");
}

TEST_F(PlacementResultsTest, RecommendationEntryWithoutAHostIsPlacedAgain) {
   struct Case {
      const char *name;
      Ref<Vask::SimpleHostRecommendation> recommendation;
   };
   // Starts with one complete row; the two appends below add vm-2 and a host index but no type.
   // The arrays then hold 2, 2 and 1 entries, which makes the type check catch vm-2 at position 1.
   Ref<Vask::SimpleHostRecommendation> shortTypes = Recommend({"host-5"}, {{"vm-1", "VmFailover", 0}});
   shortTypes->GetVms()->Append("vm-2");
   shortTypes->GetRecommendedHosts()->Append(0);
   // vm-1 is valid in each case, so the test also proves that one bad entry does not spoil its
   // neighbour.
   const Case cases[] = {
      {"index outside the host table", Recommend({"host-5"}, {{"vm-1", "VmFailover", 0}, {"vm-2", "VmFailover", 3}})},
      {"negative index", Recommend({"host-5"}, {{"vm-1", "VmFailover", 0}, {"vm-2", "VmFailover", -1}})},
      {"shorter type array", shortTypes},
   };
   size_t executions = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Both VM ids are reused, so records of the previous case would distort the next pass.
      WithRecords([](RecordRepository &r) { r.Clear(); });
      int32_t id = PlaceThroughEngine({"vm-1", "vm-2"});
      // The log is not cleared between cases, so the check below compares with the count taken
      // here.
      const size_t errors = ZarvTesting::Texts(log_, kLogError, "Placement").size();
      Ref<Vask::PlacementUpdate> update = Update(id, "RequestCompleted", c.recommendation);
      EXPECT_TRUE(manager_->PlacementUpdateCb(engineId_, update.GetPtr()));
      EXPECT_EQ(RunningOn("vm-1"), "host-5");
      EXPECT_EQ(StateOf("vm-2"), TO_BE_PLACED);
      EXPECT_EQ(RunningOn("vm-2"), "(none)");
      EXPECT_EQ(ZarvTesting::Texts(log_, kLogError, "Placement").size(), errors + 1);
      // Executions add up over the cases: the rounds wait for 1, 2 and 3 of them and check the
      // newest.
      auto executed = WaitForExecutions(++executions);
      EXPECT_EQ(executed.back()->vms->GetValues(), std::vector<std::string>{"vm-1"});
      // The engine's own answer is left as it came.
      EXPECT_EQ(update->recommendation->vms->GetValues().size(), 2u);
   }
}

// Calls ApplyRecommendation directly first, to see the trimmed arrays and the results, and then
// repeats the path through the callback to see that execution gets nothing.
TEST_F(PlacementResultsTest, ReservationVmsLeavePlacementForComponentProtection) {
   AddRecord("vm-r", PlacementType::VmReservation, BEING_PLACED);
   AddRecord("vm-s", PlacementType::FtReserveSecondary, BEING_PLACED);
   Reserve("vm-r", PlacementType::VmReservation, "host-2");
   Reserve("vm-s", PlacementType::FtReserveSecondary, "host-2");
   Ref<Vask::SimpleHostRecommendation> recommendation =
      Recommend({"host-5"}, {{"vm-r", "VmReservation", 0}, {"vm-s", "FtReserveSecondary", 0}});
   PlacementManagerImpl::ReservationResults results;

   // Both entries are reservations, so both are erased and the answer is that nothing is left to
   // execute.
   EXPECT_FALSE(manager_->ApplyRecommendation(*recommendation, results));
   EXPECT_TRUE(recommendation->vms->GetValues().empty());
   EXPECT_TRUE(recommendation->recommendedHosts->GetValues().empty());
   EXPECT_FALSE(HasRecord("vm-r"));
   EXPECT_FALSE(HasRecord("vm-s"));
   // Both reservations were requested by host-2, so their outcomes share one key in the results.
   EXPECT_EQ(results.count("host-2"), 1u);
   Vask::Vmcp::VmcpVmReservationManager::ReservedHosts reserved;
   Vask::Vmcp::VmcpVmReservationManagerImpl::GetInstance()->GetReservedHosts(reserved);
   ASSERT_EQ(reserved.count("vm-r"), 1u);
   // The reservation is kept on the host that index 0 named, not on the requester.
   EXPECT_EQ(reserved["vm-r"].first, "host-5");

   // Through the callback: nothing of it reaches execution.
   AddRecord("vm-q", PlacementType::VmReservation, BEING_PLACED);
   Reserve("vm-q", PlacementType::VmReservation, "host-2");
   // No pass was run for vm-q, so id 0 names no request of this test; the callback still
   // completes.
   Ref<Vask::PlacementUpdate> update =
      Update(0, "RequestCompleted", Recommend({"host-5"}, {{"vm-q", "VmReservation", 0}}));
   EXPECT_TRUE(manager_->PlacementUpdateCb(engineId_, update.GetPtr()));
   EXPECT_FALSE(HasRecord("vm-q"));
   ZarvTesting::Briefly();
   EXPECT_TRUE(execution_.manager->Executed().empty());
}

// Each row gives mode, state before, fault and state after. The same fault can end differently by
// mode, and a VM that is not being placed goes back to TO_BE_PLACED in both.
TEST_F(PlacementResultsTest, NotPlacedVmTakesTheStateItsFaultCallsFor) {
   struct Case {
      const char *name;
      bool remote;
      VmState before;
      Ref<Pektra::MethodFault> fault;
      VmState after;
   };
   using namespace Tamsk::Fault;
   // The "no active host" row guards an ordering: that fault also counts as an InvalidState, and
   // without its exception it would end in TO_BE_PLACED instead of AWAITING_RRC.
   const Case cases[] = {
      {"local, resources, being placed", false, BEING_PLACED, new InsufficientResourcesFault(), AWAITING_RRC},
      {"local, resources, to be placed", false, TO_BE_PLACED, new InsufficientResourcesFault(), TO_BE_PLACED},
      {"local, files unreachable", false, BEING_PLACED, new CannotAccessVmConfig(), AWAITING_PELVO_VM_CHG},
      {"local, invalid state", false, BEING_PLACED, new InvalidState(), TO_BE_PLACED},
      {"local, no fault", false, BEING_PLACED, nullptr, TO_BE_PLACED},
      {"remote, no active host", true, BEING_PLACED, new NoActiveHostInCluster(), AWAITING_RRC},
      {"remote, invalid state", true, BEING_PLACED, new InvalidState(), TO_BE_PLACED},
      {"remote, files unreachable", true, BEING_PLACED, new CannotAccessVmConfig(), AWAITING_PELVO_VM_CHG},
      {"remote, any other fault", true, BEING_PLACED, new NotEnoughLogicalCpus(), AWAITING_RRC},
      {"remote, not being placed", true, TO_BE_PLACED, new InsufficientResourcesFault(), TO_BE_PLACED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ScopedRemotePlacement remote(c.remote);
      WithRecords([](RecordRepository &r) { r.Clear(); });
      AddRecord("vm-1", PlacementType::VmFailover, c.before);
      // Reported before: no event work item reads the switch while the next case flips it.
      WithRecords([](RecordRepository &r) { r.SetFaultReported("vm-1"); });
      PlacementManagerImpl::NotPlacedVms notPlaced;
      notPlaced.Append(NotPlaced("vm-1", c.fault.GetPtr()).GetPtr());
      PlacementManagerImpl::ReservationResults results;
      manager_->HandleNotPlacedVms(notPlaced, results);
      EXPECT_EQ(StateOf("vm-1"), c.after);
      // VmFailover is not a reservation type, so nothing may be reported to component protection.
      EXPECT_TRUE(results.empty());
   }
}

// Covers the three ways a refused VM escapes classification: it already runs, it has a pending
// execution, or it has no record. The last two carry a resources fault, which would otherwise lead
// to a waiting state.
TEST_F(PlacementResultsTest, NotPlacedVmThatRunsAlreadyOrIsExecutingKeepsNoWaitingState) {
   AddVm("vm-1", kOwnHost);
   AddRecord("vm-1", PlacementType::VmFailover, BEING_PLACED);
   AddRecord("vm-2", PlacementType::VmFailover, BEING_PLACED);
   // Starting the attempt leaves the state at BEING_PLACED, so finding that state afterwards means
   // that the handler did not touch the record.
   WithRecords([](RecordRepository &r) { EXPECT_TRUE(r.StartExecution("vm-2", "host-5", "VmFailover")); });
   PlacementManagerImpl::NotPlacedVms notPlaced;
   notPlaced.Append(NotPlaced("vm-1", new Tamsk::Fault::InvalidPowerState()).GetPtr());
   notPlaced.Append(NotPlaced("vm-2", new Tamsk::Fault::InsufficientResourcesFault()).GetPtr());
   notPlaced.Append(NotPlaced("vm-unknown", new Tamsk::Fault::InsufficientResourcesFault()).GetPtr());
   PlacementManagerImpl::ReservationResults results;
   manager_->HandleNotPlacedVms(notPlaced, results);

   EXPECT_FALSE(HasRecord("vm-1"));
   EXPECT_EQ(Count(kLogVerbose, "Vm vm-1 is already running"), 1);
   EXPECT_EQ(StateOf("vm-2"), BEING_PLACED);
   EXPECT_EQ(Count(kLogVerbose, "Vm vm-2 has pending execution"), 1);
   // A refusal for an unknown VM must not create a record for it.
   EXPECT_FALSE(HasRecord("vm-unknown"));
   ZarvTesting::Briefly();
   EXPECT_TRUE(EventTesting::TakePlainEvents().empty());
}

// Follows one refusal through the handler, the work item and the posted event, then repeats it to
// show that the report is not made twice.
TEST_F(PlacementResultsTest, VmWaitingForResourcesIsReportedOnceWithTheFaultsHost) {
   struct Case {
      const char *name;
      std::string faultHost;
      std::string hostArgument;
   };
   // With no host in the fault the event keeps this host as its argument; with host-7 named, that
   // name must win over it.
   const Case cases[] = {{"no host named", "", kOwnHost}, {"host named", "host-7", "host-7"}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      WithRecords([](RecordRepository &r) { r.Clear(); });
      // A plain VM takes the branch without pair checks, so only the resources event can result.
      AddVm("vm-1", kOwnHost)->type = Vask::Inventory::Vm::kNonFt;
      AddRecord("vm-1", PlacementType::VmFailover, BEING_PLACED);
      PlacementManagerImpl::NotPlacedVms notPlaced;
      notPlaced.Append(
         NotPlaced("vm-1", new Tamsk::Fault::InsufficientMemoryResourcesFault(), "VmFailover", c.faultHost).GetPtr());
      PlacementManagerImpl::ReservationResults results;
      manager_->HandleNotPlacedVms(notPlaced, results);

      auto events = WaitForEvents(1);
      ASSERT_EQ(events.size(), 1u);
      auto *event = dynamic_cast<Tamsk::Event::NotEnoughResourcesToStartVmEvent *>(events[0].GetPtr());
      ASSERT_NE(event, nullptr);
      // The reason is the name of the concrete fault type, although the state was chosen from a
      // broader class of faults.
      EXPECT_EQ(event->reason.value, "tamsk.fault.InsufficientMemoryResourcesFault");
      EXPECT_EQ(HostArgument(*event), c.hostArgument);
      ASSERT_TRUE(event->vm && event->vm->vm);
      EXPECT_EQ(event->vm->vm->GetId(), "vm-1");

      // Waiting again for the same reason: the fault was reported already.
      WithRecords([](RecordRepository &r) { r.SetVmState("vm-1", BEING_PLACED); });
      manager_->HandleNotPlacedVms(notPlaced, results);
      EXPECT_EQ(StateOf("vm-1"), AWAITING_RRC);
      ZarvTesting::Briefly();
      EXPECT_TRUE(EventTesting::TakePlainEvents().empty());
   }
}

// Calls ProcessPlacementFaults directly, which bypasses the reported flag. What holds back the
// second event here is the last event stored in the record.
TEST_F(PlacementResultsTest, PlacementFaultEventsByModeAndVm) {
   struct Case {
      const char *name;
      bool remote;
      uint32_t vmType;
      PlacementType recordType;
      bool pairBusy;
      Ref<Pektra::MethodFault> fault;
      const char *eventClass;  // null: no event
      const char *reason;
   };
   using namespace Tamsk::Fault;
   using Vask::Inventory::Vm;
   // FileLocked appears in both modes: locally the event says "other", remotely it keeps the
   // fault's name. The primary rows differ in record type and in whether the pair is executing,
   // which decides between the two event kinds and none.
   const Case cases[] = {
      {"local, expected fault", false, Vm::kNonFt, PlacementType::VmFailover, false, new RuleViolation(),
       "NotEnoughResourcesToStartVmEvent", "tamsk.fault.RuleViolation"},
      {"local, unexpected fault", false, Vm::kNonFt, PlacementType::VmFailover, false, new FileLocked(),
       "NotEnoughResourcesToStartVmEvent", "other"},
      {"remote, unexpected fault", true, Vm::kNonFt, PlacementType::VmFailover, false, new FileLocked(),
       "NotEnoughResourcesToStartVmEvent", "tamsk.fault.FileLocked"},
      {"not found", false, Vm::kNonFt, PlacementType::VmFailover, false, new NotFound(), nullptr, nullptr},
      {"secondary", false, Vm::kFtSecondary, PlacementType::VmFailover, false, new RuleViolation(), nullptr, nullptr},
      {"primary whose secondary did not restart", false, Vm::kFtPrimary, PlacementType::FtRestartSecondary, false,
       new NoCompatibleHost(), "VmNoCompatibleHostForSecondaryEvent", nullptr},
      {"primary", false, Vm::kFtPrimary, PlacementType::VmFailover, false, new NoCompatibleHost(),
       "NotEnoughResourcesToStartVmEvent", "tamsk.fault.NoCompatibleHost"},
      {"primary whose pair is starting", false, Vm::kFtPrimary, PlacementType::VmFailover, true, new NoCompatibleHost(),
       nullptr, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ScopedRemotePlacement remote(c.remote);
      WithRecords([](RecordRepository &r) { r.Clear(); });
      Ref<Vask::Inventory::Vm> vm = AddVm("vm-1", kOwnHost);
      vm->type = c.vmType;
      // Set in each case, but read only for a primary, so it does not affect the other rows.
      vm->ftPairCfg = std::string("vm-1s");
      AddRecord("vm-1", c.recordType, AWAITING_RRC);
      if (c.pairBusy) {
         AddRecord("vm-1s", PlacementType::FtRestartSecondary);
         // A running attempt for vm-1s is what makes the pair busy; a record alone would not
         // suffice.
         WithRecords(
            [](RecordRepository &r) { EXPECT_TRUE(r.StartExecution("vm-1s", "host-5", "FtRestartSecondary")); });
      }
      PlacementManagerImpl::PlacementFaultMap faults;
      faults["vm-1"] = new Vask::Placement::FaultWithHostInfo(c.fault, "");
      // Twice: an event of a kind is posted once in a row.
      manager_->ProcessPlacementFaults(faults);
      manager_->ProcessPlacementFaults(faults);

      auto events = EventTesting::TakePlainEvents();
      if (c.eventClass == nullptr) {
         EXPECT_TRUE(events.empty());
         // Without an event there is no type or reason left to compare.
         continue;
      }
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]->GetType()->GetName(), std::string("tamsk.event.") + c.eventClass);
      // The reason is null for the event about a compatible host, which is posted without one.
      if (c.reason != nullptr) {
         auto *resource = dynamic_cast<Tamsk::Event::NotEnoughResourcesToStartVmEvent *>(events[0].GetPtr());
         ASSERT_NE(resource, nullptr);
         EXPECT_EQ(resource->reason.value, c.reason);
      }
   }
   // Only the local case calls it unexpected, once per report.
   EXPECT_EQ(Count(kLogWarning, "Unexpected placement fault for vm-1: tamsk.fault.FileLocked"), 2);
   // A skipped fault stores no event, so nothing suppresses the repeat and the warning appears for
   // both calls.
   EXPECT_EQ(Count(kLogWarning, "Skipping Vm vm-1 (tamsk.fault.NotFound)"), 2);
}

// The VM has a placement record but was not added to the inventory. RuleViolation would normally
// produce an event, so its absence is due to the inventory check alone.
TEST_F(PlacementResultsTest, FaultOfAVmThatLeftTheInventoryIsSkipped) {
   AddRecord("vm-1", PlacementType::VmFailover, AWAITING_RRC);
   PlacementManagerImpl::PlacementFaultMap faults;
   faults["vm-1"] = new Vask::Placement::FaultWithHostInfo(new Tamsk::Fault::RuleViolation(), "");
   manager_->ProcessPlacementFaults(faults);
   EXPECT_EQ(Count(kLogVerbose, "Vm vm-1 is no longer in the inventory"), 1);
   EXPECT_TRUE(EventTesting::TakePlainEvents().empty());
}

}  // namespace
}  // namespace PlacementPassTesting
