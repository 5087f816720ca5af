#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "testing/mocks/placement/mockPlacementService.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementPassTestSupport.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"

namespace PlacementPassTesting {
namespace {

using HostChangeTesting::ScopedRemotePlacement;

using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using testing::_;
using testing::Return;
using Vask::Placement::AWAITING_PELVO_VM_CHG;
using Vask::Placement::AWAITING_RRC;
using Vask::Placement::BEING_PLACED;
using Vask::Placement::TO_BE_PLACED;

const char kArmed[] = "Next placement pass in 60 seconds";

Vask::Placement::PlacementManager::PlacementMap FailoverVms(int from, int to) {
   Vask::Placement::PlacementManager::PlacementMap vms;
   for (int i = from; i < to; ++i) {
      vms["vm-" + std::to_string(i)] = PlacementType::VmFailover;
   }
   return vms;
}

int32_t IntArgument(const Tamsk::Event::EventEx &event, const std::string &key) {
   if (event.arguments) {
      for (uint32_t i = 0; i < event.arguments->GetLength(); ++i) {
         Pektra::KeyAnyValue *argument = event.arguments->Get(i);
         if (argument != nullptr && argument->key == key) {
            return static_cast<Pektra::Primitive<int32_t> *>(argument->value.GetPtr())->GetValue();
         }
      }
   }
   ADD_FAILURE() << "no argument " << key;
   return -1;
}

class PlacementPassesTest : public PassFixture {
protected:
   // The failover events posted since the last call, each checked to concern the cluster only.
   std::vector<Ref<Tamsk::Event::EventEx>> FailoverEvents() {
      std::vector<Ref<Tamsk::Event::EventEx>> events = EventTesting::TakeEvents();
      for (const auto &event : events) {
         EXPECT_EQ(event->severity.value, "info");
         EXPECT_FALSE(event->host) << event->eventTypeId;
      }
      return events;
   }
   std::vector<std::string> InfoLines() { return ZarvTesting::Texts(log_, kLogInfo, "Placement"); }
   void AdvanceToNextPass() {
      int armed = Count(kLogTrivia, kArmed);
      clock_.Advance(60 * kSecond);
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Count(kLogTrivia, kArmed) == armed + 1; }));
   }
   // The VMs of each request the engine is sent, in order; the engine takes every request.
   std::vector<std::set<std::string>> Requests() {
      std::lock_guard<std::mutex> hold(requestsMutex_);
      return requests_;
   }
   void RecordRequests() {
      ON_CALL(*engine_, SendPlacementRequest).WillByDefault([this](Vask::PlacementRequest *request) {
         std::set<std::string> vms;
         for (uint32_t i = 0; request->entries && i < request->entries->GetLength(); ++i) {
            vms.insert(request->entries->Get(i)->vmCfgPath);
         }
         std::lock_guard<std::mutex> hold(requestsMutex_);
         requests_.push_back(vms);
         return true;
      });
   }
   // A master that records its requests, with host-3 partitioned and its power-on list not yet
   // read, protected vm-1 on no host from before this mastership, and protected vm-2, which left
   // host-2 when this master saw host-2 die.
   void MasterWithPartitionedHost3AndVm2FailedOnDeadHost2() {
      RecordRequests();
      SetClusterState(kMaster);
      AddHost("host-2", Vask::Cluster::kSlaveDead);
      AddHost("host-3", Vask::Cluster::kSlavePartitioned);
      AddVm("vm-1", "")->desiredProtected = true;
      ProtectedVmOn("vm-2", "host-2");
      {
         ZarvMutexHold hold(inventory_->GetLock());
         inventory_->RemoveVmFromHost("vm-2", "host-2", false);
      }
      Become(kMaster);
   }
   // A protected VM this master saw on the host.
   void ProtectedVmOn(const std::string &id, const std::string &host) {
      Ref<Vask::Inventory::Vm> vm = AddVm(id, host);
      ZarvMutexHold hold(inventory_->GetLock());
      vm->desiredProtected = true;
      vm->hostMoIds[host] = "moid-" + id;
   }

   void HostState(const std::string &host, uint32_t state) {
      Ref<Vask::Notifications::HostStateChange> change(new Vask::Notifications::HostStateChange(host));
      change->state.SetValue(static_cast<int32_t>(state));
      inventory_->QueueHostChange(change);
      Drain();
      manager_->ReevaluateAllVms(false);
   }
   // Every VM of the requests the engine was sent.
   std::set<std::string> Placed() {
      std::set<std::string> all;
      for (const auto &request : Requests()) {
         all.insert(request.begin(), request.end());
      }
      return all;
   }
   // host-3's power-on list, read while it is isolated.
   void Host3PowerOnList(uint64_t version, std::unordered_set<std::string> vms) {
      Ref<Vask::Cluster::PartitionedHostStateChange> list(new Vask::Cluster::PartitionedHostStateChange());
      list->hostId = "host-3";
      list->isolated = 1;
      list->version = version;
      list->cfgPaths = std::move(vms);
      inventory_->QueuePartitionedHostChange(list);
      Drain();
   }
   // This host's own report of the VM, cleanly powered off, as its VM monitor sends it.
   void PoweredOffHere(const std::string &vm) {
      Ref<Vask::Notifications::VmStateChange> off(new Vask::Notifications::VmStateChange(vm));
      off->_pwrState = static_cast<uint32_t>(Vask::Inventory::Vm::kPoweredOff);
      inventory_->QueueVmChanges({off});
      Drain();
      ZarvMutexHold hold(inventory_->GetLock());
      Vms()[vm]->desiredProtected = true;
   }
   std::vector<std::string> Warnings() { return ZarvTesting::Texts(log_, kLogWarning, "Placement"); }

   std::mutex requestsMutex_;
   std::vector<std::set<std::string>> requests_;
};

TEST_F(PlacementPassesTest, ProgressEventsFollowTheNumberOfVmsToRestart) {
   Become(kMaster);

   manager_->PlaceVms(FailoverVms(0, 10));
   auto events = FailoverEvents();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0]->eventTypeId, "com.velmor.dovc.HA.ClusterFailoverActionInitiatedEvent");
   EXPECT_EQ(IntArgument(*events[0], "pendingVms"), 10);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return dumps_->Reasons().size() == 1; }));
   EXPECT_EQ(dumps_->Reasons()[0], Vask::Notifications::DumpStateChange::kFailoverStart);

   // The count was reset by the start: the next pass always reports.
   manager_->ReevaluateAllVms(false);
   events = FailoverEvents();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0]->eventTypeId, "com.velmor.dovc.HA.ClusterFailoverInProgressEvent");
   EXPECT_EQ(IntArgument(*events[0], "numBeingPlaced"), 10);
   EXPECT_EQ(IntArgument(*events[0], "numToBePlaced"), 0);
   EXPECT_EQ(IntArgument(*events[0], "numAwaitingResource"), 0);
   EXPECT_EQ(IntArgument(*events[0], "numAwaitingPelvoVmChange"), 0);

   // 10 % more stays within the threshold, yet becomes the new base: 14 is 27 % above 11.
   manager_->PlaceVms(FailoverVms(10, 11));
   EXPECT_TRUE(FailoverEvents().empty());
   manager_->PlaceVms(FailoverVms(11, 14));
   events = FailoverEvents();
   ASSERT_EQ(events.size(), 1u);
   // Counted before the pass made its request: the three new VMs still wait.
   EXPECT_EQ(IntArgument(*events[0], "numBeingPlaced"), 11);
   EXPECT_EQ(IntArgument(*events[0], "numToBePlaced"), 3);

   // Reservations are no failover: with only them left the failover is complete.
   WithRecords([](RecordRepository &r) {
      RecordRepository::VmIdSet all;
      for (const auto &[vm, record] : r.GetVmRecords()) {
         all.insert(vm);
      }
      r.RemoveVms(all);
   });
   AddRecord("vm-r", PlacementType::VmReservation);
   AddRecord("vm-s", PlacementType::FtReserveSecondary);
   manager_->ReevaluateAllVms(false);
   events = FailoverEvents();
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0]->eventTypeId, "com.velmor.dovc.HA.ClusterFailoverActionCompletedEvent");
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return dumps_->Reasons().size() == 2; }));
   EXPECT_EQ(dumps_->Reasons()[1], Vask::Notifications::DumpStateChange::kFailoverEnd);

   manager_->ReevaluateAllVms(false);
   EXPECT_TRUE(FailoverEvents().empty());
}

TEST_F(PlacementPassesTest, TimerChainRunsWhileMasterAndOutlivesAThrowingPass) {
   AddRecord("vm-1");
   EXPECT_CALL(*engine_, SendPlacementRequest(_)).WillOnce([](Vask::PlacementRequest *) -> bool {
      throw Brask::Exception("engine broke");
   });
   Become(kMaster);
   ASSERT_EQ(Count(kLogTrivia, kArmed), 1);

   AdvanceToNextPass();
   EXPECT_EQ(Count(kLogTrivia, "Reevaluate all to-be-placed Vms."), 1);
   AdvanceToNextPass();
   EXPECT_EQ(Count(kLogTrivia, "Reevaluate all to-be-placed Vms."), 2);
   EXPECT_EQ(Count(kLogTrivia, "No place request is outstanding."), 1);

   // No longer master: the armed pass ends the chain.
   Become(kSlave);
   clock_.Advance(60 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Logged(kLogWarning, "Not a RAVIK master"); }));
   clock_.Advance(120 * kSecond);
   ZarvTesting::Briefly();
   EXPECT_EQ(Count(kLogTrivia, kArmed), 3);
   EXPECT_EQ(Count(kLogWarning, "Not a RAVIK master"), 1);
   EXPECT_EQ(Count(kLogTrivia, "Reevaluate all to-be-placed Vms."), 2);
}

TEST_F(PlacementPassesTest, EveryEntryIntoMasterArmsAChainOfItsOwn) {
   Become(kMaster);
   Become(kSlave);
   Become(kMaster);
   ASSERT_EQ(Count(kLogTrivia, kArmed), 2);
   clock_.Advance(60 * kSecond);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Count(kLogTrivia, kArmed) == 4; }));
}

TEST_F(PlacementPassesTest, TimerPassResetsAVmPlacedForLongerThanTheExecutionTimeout) {
   Become(kMaster);
   manager_->PlaceVms(FailoverVms(1, 2));
   ASSERT_EQ(StateOf("vm-1"), BEING_PLACED);
   clock_.Advance(481 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Count(kLogTrivia, kArmed) == 2; }));
   EXPECT_EQ(Count(kLogVerbose, "Placement of 1 vms timedout, reset."), 1);
   // Back in the queue, the same pass placed it again.
   EXPECT_EQ(StateOf("vm-1"), BEING_PLACED);
   EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(PlacementPassesTest, OnlyATimerPassRetriesVmsWaitingForResourcesAfterAFailedExecution) {
   Become(kMaster);
   AddRecord("vm-1", PlacementType::VmFailover, AWAITING_RRC);
   manager_->SetFailedExecutionForTest();

   manager_->ReevaluateAllVms(false);
   EXPECT_EQ(StateOf("vm-1"), AWAITING_RRC);

   AdvanceToNextPass();
   EXPECT_EQ(Count(kLogVerbose, "There is failed execution since last evaluation, reset Vms awaiting resources"), 1);
   EXPECT_EQ(StateOf("vm-1"), BEING_PLACED);

   // The flag was consumed.
   WithRecords([](RecordRepository &r) { r.SetVmState("vm-1", AWAITING_RRC); });
   AdvanceToNextPass();
   EXPECT_EQ(StateOf("vm-1"), AWAITING_RRC);
}

TEST_F(PlacementPassesTest, RefusedRequestReturnsItsVmsToTheQueue) {
   Become(kMaster);
   EXPECT_CALL(*engine_, SendPlacementRequest(_)).WillOnce(Return(false));
   manager_->PlaceVms(FailoverVms(1, 3));
   EXPECT_EQ(Count(kLogInfo, "Request was NOT accepted by PE 0."), 1);
   EXPECT_EQ(StateOf("vm-1"), TO_BE_PLACED);
   EXPECT_EQ(StateOf("vm-2"), TO_BE_PLACED);
   EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(PlacementPassesTest, WithoutAnEngineNoRequestIsMade) {
   Become(kMaster);
   manager_->Shutdown();
   manager_->PlaceVms(FailoverVms(1, 2));
   EXPECT_EQ(StateOf("vm-1"), TO_BE_PLACED);
   EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(PlacementPassesTest, NotMasterPassDoesNothing) {
   AddRecord("vm-1");
   manager_->ReevaluateAllVms(false);
   manager_->ReevaluateAllVms2(true);
   EXPECT_EQ(Count(kLogWarning, "Not a RAVIK master"), 2);
   EXPECT_EQ(Count(kLogTrivia, kArmed), 0);
   EXPECT_EQ(StateOf("vm-1"), TO_BE_PLACED);
   EXPECT_TRUE(EventTesting::TakeEvents().empty());
}

// The remote passes hand their requests to the placement service.
class PlacementRemotePassTest : public PlacementPassesTest {
protected:
   PlacementRemotePassTest() {
      Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(service_.GetPtr()));
      ON_CALL(*service_, GetActiveEngine())
         .WillByDefault(Return(Ref<Vask::Placement::PlacementEngine>(engine_.GetPtr())));
   }
   ~PlacementRemotePassTest() override {
      WaitForDumps();
      Vask::Placement::SetPlacementServiceForTest({});
   }

   ScopedRemotePlacement remote_{true};
   Ref<testing::NiceMock<PlacementMocks::MockPlacementService>> service_{
      new testing::NiceMock<PlacementMocks::MockPlacementService>()};
};

TEST_F(PlacementRemotePassTest, PendingRequestTakesTheNewEntries) {
   Become(kMaster);
   Vask::Placement::PlacementService::Entries *appended = nullptr;
   EXPECT_CALL(*service_, AppendToPendingRequest(_)).WillOnce([&](Vask::Placement::PlacementService::Entries *e) {
      appended = e;
      EXPECT_EQ(e->GetLength(), 1u);
      return true;
   });
   EXPECT_CALL(*service_, SubmitRequest(_)).Times(0);
   manager_->PlaceVms(FailoverVms(1, 2));
   EXPECT_NE(appended, nullptr);
   EXPECT_EQ(Count(kLogVerbose, "Appended entries to existing placement request"), 1);
   EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(PlacementRemotePassTest, NewRequestIsRecordedOnlyWhileTheServiceHasIt) {
   struct Case {
      bool accepted;
      VmState state;
      size_t requests;
   };
   const Case cases[] = {{true, BEING_PLACED, 1}, {false, TO_BE_PLACED, 0}};
   Become(kMaster);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.accepted);
      WithRecords([](RecordRepository &r) { r.Clear(); });
      Ref<Vask::PlacementRequest> submitted;
      EXPECT_CALL(*service_, AppendToPendingRequest(_)).WillOnce(Return(false));
      EXPECT_CALL(*service_, SubmitRequest(_)).WillOnce([&](const Ref<Vask::PlacementRequest> &r) {
         submitted = r;
         return c.accepted;
      });
      manager_->PlaceVms(FailoverVms(1, 2));
      ASSERT_TRUE(submitted);
      EXPECT_EQ(StateOf("vm-1"), c.state);
      EXPECT_EQ(RequestCount(), c.requests);
      const std::string line =
         c.accepted ? "Request " + std::to_string(submitted->requestId) + " was accepted by Placement Service."
                    : std::string("Request was NOT accepted by Placement Service.");
      EXPECT_TRUE(Logged(kLogInfo, line)) << line;
   }
}

using PlacementReevaluateTest = PlacementPassesTest;

Ref<Vask::Notifications::HostStateChange> HostChange(const std::string &host) {
   return Ref<Vask::Notifications::HostStateChange>(new Vask::Notifications::HostStateChange(host));
}

TEST_F(PlacementReevaluateTest, HostChangesSendWaitingVmsBackToTheQueue) {
   struct Case {
      const char *name;
      VmState before;
      bool attemptOnHost3;
      void (*change)(Vask::Notifications::HostStateChange &);
      VmState after;
      const char *line;  // null: nothing logged
   };
   const Case cases[] = {
      {"capacity", AWAITING_RRC, false, [](auto &c) { c.capacityIncreased = true; }, TO_BE_PLACED,
       "Reevaluated placement because of possible cluster capacity increase "},
      {"pelvo", AWAITING_PELVO_VM_CHG, false, [](auto &c) { c.pelvoVmAccessibility = 1; }, TO_BE_PLACED,
       "Reevaluated placement because of Pelvo VM accessibility change"},
      {"dead host running the attempt", BEING_PLACED, true, [](auto &c) { c.state.SetValue(2); }, TO_BE_PLACED,
       "Reevaluated placement because of 1 new failed hosts"},
      {"dead host without attempt", AWAITING_RRC, false, [](auto &c) { c.state.SetValue(2); }, AWAITING_RRC, nullptr},
      {"live host", AWAITING_RRC, false, [](auto &c) { c.state.SetValue(0); }, AWAITING_RRC, nullptr},
   };
   Become(kMaster);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      WithRecords([&](RecordRepository &r) {
         r.Clear();
         r.AddVm(PlacementType::VmFailover, "vm-1");
         if (c.attemptOnHost3) {
            ASSERT_TRUE(r.StartExecution("vm-1", "host-3", "VmFailover"));
            r.SetExecutionHost("vm-1", "host-3");
         }
         r.SetVmState("vm-1", c.before);
      });
      const size_t before = InfoLines().size();
      Ref<Vask::Notifications::HostStateChange> change = HostChange("host-3");
      c.change(*change);
      manager_->Reevaluate({HostChange("host-1"), change});
      EXPECT_EQ(StateOf("vm-1"), c.after);
      std::vector<std::string> lines = InfoLines();
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
      if (c.line != nullptr) {
         EXPECT_THAT(lines, testing::Contains(std::string(c.line)));
      } else {
         EXPECT_THAT(lines, testing::IsEmpty());
      }
   }
}

TEST_F(PlacementReevaluateTest, NothingToDoTakesNoLock) {
   struct Case {
      const char *name;
      uint32_t state;
      bool capacity;
   };
   // A slave ignores even a capacity change; a master ignores a change that carries no news.
   const Case cases[] = {{"slave", kSlave, true}, {"master, no news", kMaster, false}};
   AddRecord("vm-1", PlacementType::VmFailover, AWAITING_RRC);
   const size_t before = InfoLines().size();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Become(c.state);
      Ref<Vask::Notifications::HostStateChange> change = HostChange("host-1");
      change->capacityIncreased = c.capacity;
      std::atomic<bool> done{false};
      manager_->GetRequestLock()->Lock();
      std::thread other([&] {
         manager_->Reevaluate({change});
         done = true;
      });
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return done.load(); }));
      manager_->GetRequestLock()->Unlock();
      other.join();
      EXPECT_EQ(StateOf("vm-1"), AWAITING_RRC);
   }
   EXPECT_EQ(InfoLines().size(), before);
}

// A new master knows vm-1 only from before its mastership (on no host, as a record made in an
// island time leaves it), while host-3 is partitioned and its power-on list not yet read: host-3
// may still run vm-1, so the failover waits; once the list shows vm-1 (host-3 isolated) it still
// waits, and it goes once a later list no longer has it. vm-2 left host-2 when this master saw
// host-2 die: it is placed at once.
TEST_F(PlacementPassesTest, ANewMasterPlacesNoVmThatAnotherHostMayStillRun) {
   auto lastRequest = [&] {
      const std::vector<std::set<std::string>> requests = Requests();
      return requests.empty() ? std::set<std::string>() : requests.back();
   };
   MasterWithPartitionedHost3AndVm2FailedOnDeadHost2();

   manager_->PlaceVms({{"vm-1", PlacementType::VmFailover}, {"vm-2", PlacementType::VmFailover}});
   EXPECT_EQ(lastRequest(), std::set<std::string>{"vm-2"});
   EXPECT_EQ(StateOf("vm-1"), Vask::Placement::TO_BE_PLACED);

   Host3PowerOnList(1, {"vm-1"});
   ASSERT_EQ(Vask::Cluster::kSlaveIsolated, inventory_->GetHost("host-3")->state);
   manager_->ReevaluateAllVms(false);
   EXPECT_EQ(lastRequest(), std::set<std::string>{"vm-2"});
   EXPECT_EQ(StateOf("vm-1"), Vask::Placement::TO_BE_PLACED);

   Host3PowerOnList(2, {});
   manager_->ReevaluateAllVms(false);
   EXPECT_EQ(lastRequest(), std::set<std::string>{"vm-1"});
}

// A new master knows vm-1 only from before its mastership, on no host, while host-3's agent is
// down and its host up (unreachable for as long as that lasts): vm-1 waits a minute from its
// failover, not for host-3's return; the periodic pass within that minute leaves it, a pass of its
// own places it at the minute. vm-4, which this master saw on host-4 before host-4 became
// unreachable, waits for host-4 as long as it is unreachable, and is placed once it is dead (its
// minute for host-3 long over). Each host a VM waits for is said once.
TEST_F(PlacementPassesTest, AVmNoHostIsKnownToRunWaitsAMinuteFromItsFailoverWhileAnotherHostStaysUnreachable) {
   RecordRequests();
   SetClusterState(kMaster);
   AddHost("host-3", Vask::Cluster::kSlaveUnreachable);
   AddHost("host-4", Vask::Cluster::kSlaveUnreachable);
   AddVm("vm-1", "")->desiredProtected = true;
   ProtectedVmOn("vm-4", "host-4");
   Become(kMaster);
   const int armed = Count(kLogTrivia, kArmed);
   clock_.Advance(30 * kSecond);

   manager_->PlaceVms({{"vm-1", PlacementType::VmFailover}, {"vm-4", PlacementType::VmFailover}});
   EXPECT_TRUE(Placed().empty());
   clock_.Advance(30 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Count(kLogTrivia, kArmed) == armed + 1; }));
   clock_.Advance(30 * kSecond - 1);
   manager_->ReevaluateAllVms(false);
   EXPECT_TRUE(Placed().empty());
   clock_.Advance(1);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Placed() == std::set<std::string>{"vm-1"}; }));

   for (int minute = 0; minute < 10; ++minute) {
      clock_.Advance(60 * kSecond);
      manager_->ReevaluateAllVms(false);
   }
   EXPECT_EQ(Placed(), std::set<std::string>{"vm-1"});
   EXPECT_EQ(StateOf("vm-4"), TO_BE_PLACED);
   HostState("host-4", Vask::Cluster::kSlaveDead);
   EXPECT_EQ(Placed(), (std::set<std::string>{"vm-1", "vm-4"}));

   const std::vector<std::string> lines = Warnings();
   EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
             (std::multiset<std::string>{
                "Failover of Vm vm-1 waits for host host-3, which may run it",
                "Failover of Vm vm-1 waits for host host-4, which may run it",
                "Failover of Vm vm-4 waits for host host-4, which is known to run it",
                "Failover of Vm vm-1 no longer waits for hosts host-3, host-4: none is known to run it 60 s after "
                "its failover was asked",
                "Failover of Vm vm-4 no longer waits for hosts host-3: none is known to run it 60 s after its "
                "failover was asked"}));
}

// host-3 left the election (its agent down, or out for want of a datastore) while its host answers
// pings: unreachable for as long as that lasts. Its power-on list, once read, shows vm-2, which
// waits for host-3 until it is dead; vm-1, which it does not show, is placed at once.
TEST_F(PlacementPassesTest, AnUnreachableHostsPowerOnListSaysWhichVmsWaitForIt) {
   RecordRequests();
   SetClusterState(kMaster);
   AddHost("host-3", Vask::Cluster::kSlaveUnreachable);
   AddVm("vm-1", "")->desiredProtected = true;
   AddVm("vm-2", "")->desiredProtected = true;
   Become(kMaster);
   Host3PowerOnList(1, {"vm-2"});
   ASSERT_EQ(Vask::Cluster::kSlaveUnreachable, inventory_->GetHost("host-3")->state);

   manager_->PlaceVms({{"vm-1", PlacementType::VmFailover}, {"vm-2", PlacementType::VmFailover}});
   EXPECT_EQ(Placed(), std::set<std::string>{"vm-1"});
   for (int minute = 0; minute < 10; ++minute) {
      clock_.Advance(60 * kSecond);
      manager_->ReevaluateAllVms(false);
   }
   EXPECT_EQ(Placed(), std::set<std::string>{"vm-1"});
   HostState("host-3", Vask::Cluster::kSlaveDead);
   EXPECT_EQ(Placed(), (std::set<std::string>{"vm-1", "vm-2"}));
   EXPECT_EQ(Warnings(),
             std::vector<std::string>{"Failover of Vm vm-2 waits for host host-3, which is known to run it"});
}

// This host powered vm-5 off cleanly while it was a slave; another host may have run vm-5 since,
// and host-3, isolated, may run it still: a new master holds vm-5 until host-3's power-on list is
// read, and while the list shows it, however long that lasts. It holds vm-7, which the Live host-1
// has registered powered off, until the list is read: that record says nothing of host-3. vm-6, which this master saw
// run here and power off, is placed at once.
TEST_F(PlacementPassesTest, AVmWhoseOnlyRecordIsAnOldPowerOffWaitsForTheIsolatedHostsPowerOnList) {
   RecordRequests();
   PoweredOffHere("vm-5");
   inventory_->QueueClusterChange(kMaster);
   Drain();
   AddHost("host-3", Vask::Cluster::kSlavePartitioned);
   AddHost("host-1", Vask::Cluster::kSlaveLive);
   ProtectedVmOn("vm-7", "host-1");
   {
      ZarvMutexHold hold(inventory_->GetLock());
      Vms()["vm-7"]->powerState = Vask::Inventory::Vm::kPoweredOff;
   }
   Become(kMaster);
   Ref<Vask::Notifications::VmStateChange> on(new Vask::Notifications::VmStateChange("vm-6"));
   on->_pwrState = static_cast<uint32_t>(Vask::Inventory::Vm::kPoweredOn);
   inventory_->QueueVmChanges({on});
   PoweredOffHere("vm-6");

   manager_->PlaceVms(
      {{"vm-5", PlacementType::VmFailover}, {"vm-6", PlacementType::VmFailover}, {"vm-7", PlacementType::VmFailover}});
   EXPECT_EQ(Placed(), std::set<std::string>{"vm-6"});
   EXPECT_EQ(StateOf("vm-5"), TO_BE_PLACED);

   clock_.Advance(30 * kSecond);
   Host3PowerOnList(1, {"vm-5"});
   ASSERT_EQ(Vask::Cluster::kSlaveIsolated, inventory_->GetHost("host-3")->state);
   for (int minute = 0; minute < 10; ++minute) {
      clock_.Advance(60 * kSecond);
      manager_->ReevaluateAllVms(false);
   }
   EXPECT_EQ(Placed(), (std::set<std::string>{"vm-6", "vm-7"}));

   Host3PowerOnList(2, {});
   manager_->ReevaluateAllVms(false);
   EXPECT_EQ(Placed(), (std::set<std::string>{"vm-5", "vm-6", "vm-7"}));
   const std::vector<std::string> lines = Warnings();
   EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
             (std::multiset<std::string>{"Failover of Vm vm-5 waits for host host-3, which may run it",
                                         "Failover of Vm vm-7 waits for host host-3, which may run it"}));
}

class LiveHostPassesTest : public PlacementPassesTest {
protected:
   // host-3's power-on list, read while it was isolated, shows vm-1, whose failover is asked for
   // with vm-2's; then host-3 is Live again, and its new slave's VMs are of unknown power until it
   // reports them. The VMs placed so far.
   std::set<std::string> Host3LiveAgainAfterItsListShowedVm1() {
      MasterWithPartitionedHost3AndVm2FailedOnDeadHost2();
      Host3PowerOnList(1, {"vm-1"});
      manager_->PlaceVms({{"vm-1", PlacementType::VmFailover}, {"vm-2", PlacementType::VmFailover}});
      HostState("host-3", Vask::Cluster::kSlaveLive);
      EXPECT_EQ(Vask::Cluster::kSlaveLive, inventory_->GetHost("host-3")->state);
      return Placed();
   }
};

// That host-3's VMs became unknown is no word of host-3 that vm-1 stopped: vm-1 waits until
// host-3's report has come without it. vm-2 failed with the Dead host-2: placed at once.
TEST_F(LiveHostPassesTest, NoVmALiveHostsPowerOnListShowsRunningIsPlaced) {
   EXPECT_EQ(Host3LiveAgainAfterItsListShowedVm1(), std::set<std::string>{"vm-2"});
   EXPECT_EQ(StateOf("vm-1"), Vask::Placement::TO_BE_PLACED);

   // What host-3 itself says, as its messages reach the master: each of its VMs, then its own
   // record. vm-1 is not among them: host-3 runs it no more.
   Ref<Vask::Notifications::VmStateChange> vm3(new Vask::Notifications::VmStateChange("vm-3"));
   vm3->_host = "host-3";
   vm3->_moId = "3";
   vm3->_pwrState = static_cast<uint32_t>(Vask::Inventory::Vm::kPoweredOn);
   inventory_->QueueVmChanges({vm3});
   Drain();
   manager_->ReevaluateAllVms(false);
   EXPECT_EQ(Placed(), std::set<std::string>{"vm-2"});

   inventory_->QueueHostChange(
      Ref<Vask::Notifications::HostStateChange>(new Vask::Notifications::HostStateChange("host-3")));
   Drain();
   manager_->ReevaluateAllVms(false);
   EXPECT_EQ(Placed(), (std::set<std::string>{"vm-1", "vm-2"}));
}

// A host that dies before its report runs nothing: vm-1 is placed at once.
TEST_F(LiveHostPassesTest, AVmOfALiveHostThatDiesBeforeItsReportIsPlacedAtOnce) {
   EXPECT_EQ(Host3LiveAgainAfterItsListShowedVm1(), std::set<std::string>{"vm-2"});
   HostState("host-3", Vask::Cluster::kSlaveDead);
   EXPECT_EQ(Placed(), (std::set<std::string>{"vm-1", "vm-2"}));
}

// A host whose report never comes (its own record lost) holds vm-1 back for a minute, not for
// good: the first pass after that places it.
TEST_F(LiveHostPassesTest, AVmOfALiveHostThatNeverReportsWaitsAMinuteAtMost) {
   EXPECT_EQ(Host3LiveAgainAfterItsListShowedVm1(), std::set<std::string>{"vm-2"});
   clock_.Advance(59 * kSecond);
   manager_->ReevaluateAllVms(false);
   EXPECT_EQ(Placed(), std::set<std::string>{"vm-2"});
   clock_.Advance(1 * kSecond);
   manager_->ReevaluateAllVms(false);
   EXPECT_EQ(Placed(), (std::set<std::string>{"vm-1", "vm-2"}));
}

}  // namespace
}  // namespace PlacementPassTesting
