// The master's reservation manager: mastership, the duplicate window, the 30 s batch, the result
// codes of failed placements, delivery to this host, slaves and vanished hosts, expiry on a
// simulated clock, the VM and host changes that end reservations, and the dump.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/vmcp/vmcpTestSupport.h"

namespace {

using namespace VmcpTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using testing::_;
using Vask::Inventory::InventoryManagerImpl;
using ZarvTesting::Briefly;
using ZarvTesting::Eventually;
using Notifications = Vask::Notifications::Notification<Vask::Notifications::VmReservationRequest>;

using VmcpVmReservationManagerTest = VmcpFixture;

// Mastership follows the cluster state. The manager starts off the master, Become(2) leaves it so,
// and after Become(3) the same notification is finally taken. The one request object is reused
// throughout, so the state alone accounts for the different outcomes.
TEST_F(VmcpVmReservationManagerTest, OffMasterARequestChangesNothingAndANewTermStartsEmpty) {
   // Through the subscription Init made.
   Ref<Vask::Notifications::VmReservationRequest> request(new Vask::Notifications::VmReservationRequest("host-1", 5));
   request->_vms["vm-1"] = PlacementType::VmReservation;
   Notifications notification(request);
   Vask::Notifications::Notify(&notification);
   EXPECT_FALSE(HasRequest("vm-1"));
   EXPECT_FALSE(manager_->IsBatchArmed());

   Become(2);
   Vask::Notifications::Notify(&notification);
   EXPECT_FALSE(HasRequest("vm-1"));

   Become(3);
   Vask::Notifications::Notify(&notification);
   EXPECT_TRUE(HasRequest("vm-1"));
   EXPECT_TRUE(manager_->IsBatchArmed());

   // Losing mastership does not wipe the data. The clearing happens on entry to the next term, so
   // whoever reads the repository between terms still sees the old request.
   Become(2);
   EXPECT_TRUE(HasRequest("vm-1"));  // kept, but frozen
   Become(3);
   EXPECT_FALSE(HasRequest("vm-1"));
   // The new term empties the batch as well as the repository. Otherwise a VM from the previous
   // term could reach placement with no request entry behind it.
   EXPECT_TRUE(manager_->GetBatch().empty());
}

// The duplicate window is measured between the issue times that the requests carry, and this test
// never advances the simulated clock itself. A repeat 299 s after the first is a duplicate, one
// 301 s after it is a new request.
TEST_F(VmcpVmReservationManagerTest, ARepeatWithinTheWindowIsIgnoredOrAnsweredAndLaterReplacesTheOld) {
   Become(3);
   const int64_t t0 = 1000 * kSecond;
   Request("vm-1", kOwnHost, t0);
   Request("vm-1", kOwnHost, t0 + 299 * kSecond);
   EXPECT_TRUE(LoggedVmcp(kLogInfo,
                          "A reservation request type for vm vm-1 is being processed. Ignore the incoming for type 2"));
   {
      ZarvMutexHold hold(manager_->GetLock());
      Vask::Vmcp::VmReservationRequestEntry entry;
      ASSERT_TRUE(manager_->GetRepository()->GetReservationRequest("vm-1", entry));
      // The ignored repeat must not refresh the stored time. Had it moved to t0 + 299 s, the
      // request at t0 + 301 s below would be just 2 s old by comparison and would be dropped as a
      // duplicate too.
      EXPECT_EQ(entry.requestIssueTime, t0);
   }

   VmcpVmReservationManagerImpl::ResultsMap results;
   // The recommendation is fed in directly instead of waiting for the batch. From here on vm-1 has
   // a reservation, which changes how a repeat within the window is treated: it is answered with
   // the existing result instead of being ignored.
   manager_->ProcessRecommendation("vm-1", "host-9", "VmReservation", results);
   ASSERT_TRUE(HasReservation("vm-1"));
   Request("vm-1", kOwnHost, t0 + 299 * kSecond);
   EXPECT_TRUE(
      LoggedVmcp(kLogInfo, "Return existing result for reservation request type 2 for vm vm-1 from host " + kOwnHost));
   ASSERT_TRUE(Eventually([&] { return Local().size() == 1; }));
   const auto &entries = Local()[0]->GetEntries();
   ASSERT_EQ(entries.size(), 1u);
   EXPECT_EQ(entries[0].result, VmReservationResult::RESOURCE_RESERVED);
   // The answer carries the issue time of the repeat, not the t0 of the stored entry.
   EXPECT_EQ(entries[0].requestTime, t0 + 299 * kSecond);

   placement_->Clear();
   manager_->GetBatch();
   // 301 s after the stored t0 the old reservation is dropped and the VM is queued for placement
   // again. This also shows that answering the repeat at t0 + 299 s left the stored time alone.
   Request("vm-1", kOwnHost, t0 + 301 * kSecond);
   EXPECT_FALSE(HasReservation("vm-1"));
   EXPECT_EQ(manager_->GetBatch().count("vm-1"), 1u);
   {
      ZarvMutexHold hold(manager_->GetLock());
      Vask::Vmcp::VmReservationRequestEntry entry;
      ASSERT_TRUE(manager_->GetRepository()->GetReservationRequest("vm-1", entry));
      EXPECT_EQ(entry.requestIssueTime, t0 + 301 * kSecond);
   }
}

// The window protects a request against repeats of the same type. No simulated time passes between
// these two, yet the differing type alone is enough to drop the reservation and queue the VM under
// the new type.
TEST_F(VmcpVmReservationManagerTest, AReservationOfAnotherTypeIsReplaced) {
   Become(3);
   Reserve("vm-1", kOwnHost, "host-9", PlacementType::FtReserveSecondary);
   ASSERT_TRUE(HasReservation("vm-1"));
   Request("vm-1", kOwnHost, clock_.MonotonicMicros(), PlacementType::FtReserveFailover);
   EXPECT_FALSE(HasReservation("vm-1"));
   EXPECT_EQ(manager_->GetBatch()["vm-1"], PlacementType::FtReserveFailover);
}

// The type is checked before anything is stored. VmFailover is a real placement type, with value
// 0, but not one of the three reservation kinds, so neither a request entry nor a batch run
// results.
TEST_F(VmcpVmReservationManagerTest, AnInvalidTypeIsRefusedAndArmsNothing) {
   Become(3);
   Request("vm-1", "host-1", 0, PlacementType::VmFailover);
   EXPECT_TRUE(LoggedVmcp(kLogError, "A reservation request with invalid type 0 for vm vm-1. Ignore"));
   EXPECT_FALSE(HasRequest("vm-1"));
   EXPECT_FALSE(manager_->IsBatchArmed());
}

// The first request arms the batch callback and later ones join without pushing it back. vm-1
// arrives at 0 s and vm-2 at 10 s, and both go to placement at 30 s, not at 40 s.
TEST_F(VmcpVmReservationManagerTest, RequestsOfThirtySecondsReachPlacementTogetherWithoutTheCancelled) {
   Become(3);
   Request("vm-1", "host-1", 0);
   clock_.Advance(10 * kSecond);
   Request("vm-2", "host-1", 0, PlacementType::FtReserveSecondary);
   Request("vm-3", "host-2", 0);
   // The return value tells whether a reservation existed, not whether anything was removed. vm-3
   // has just a pending request, so the call returns false and still takes it out of the batch, as
   // the expected map below shows.
   EXPECT_TRUE(manager_->CancelVmReservation("vm-3") == false);
   // Stops at 30 s less one microsecond (10 s + 20 s - 1), so that the next step of one
   // microsecond pins the exact moment of the run.
   clock_.Advance(20 * kSecond - 1);
   Briefly();
   EXPECT_TRUE(placement_->Placed().empty());
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return placement_->Placed().size() == 1; }));
   Vask::Placement::PlacementManager::PlacementMap expected{{"vm-1", PlacementType::VmReservation},
                                                            {"vm-2", PlacementType::FtReserveSecondary}};
   EXPECT_EQ(placement_->Placed()[0], expected);
   // The run takes the collected entries out of the batch, so the next request starts a new one
   // with a delay of its own.
   EXPECT_TRUE(manager_->GetBatch().empty());

   // A batch whose every entry went meanwhile places nothing.
   Request("vm-4", "host-1", 0);
   manager_->CancelVmReservation("vm-4");
   clock_.Advance(30 * kSecond);
   Briefly();
   // The callback is no longer armed after an empty run, so a later request can arm it again. The
   // placement count stays at the one call from the first batch.
   EXPECT_FALSE(manager_->IsBatchArmed());
   EXPECT_EQ(placement_->Placed().size(), 1u);
}

// --- Failed placements -------------------------------------------------------------------------

struct CodeCase {
   const char *name;
   // Null stands for a placement that failed without giving a fault.
   Ref<Pektra::MethodFault> fault;
   // Separates "no host fits" from "cannot tell". Where the failure is about resources, a complete
   // view gives NO_RESOURCE and an incomplete one UNKNOWN_RESOURCE.
   bool incompleteView;
   // Picks between two sets of rules. For a local engine a missing fault means RESERVATION_FAILED,
   // while for a remote engine it is judged by the view, giving UNKNOWN_RESOURCE when that is
   // incomplete.
   bool remoteEngine;
   // Makes the VM an FT primary whose pair reports healthy components. The result then becomes
   // RESOURCE_RESERVED although placement found no host.
   bool ftPrimaryRunningWithHealthyPair;
   VmReservationResult::ResultValue expected;
};

TEST_F(VmcpVmReservationManagerTest, AFailedPlacementGetsItsCode) {
   // The invalid power state row has an incomplete view on purpose: for a remote engine that alone
   // would give UNKNOWN_RESOURCE, as the row without a fault shows, so RESERVATION_FAILED proves
   // that the fault is looked at before the view.
   const std::vector<CodeCase> cases = {
      {"local, no resources, incomplete view", new Tamsk::Fault::InsufficientResourcesFault(), true, false, false,
       VmReservationResult::UNKNOWN_RESOURCE},
      {"local, no compatible host", new Tamsk::Fault::NoCompatibleHost(), false, false, false,
       VmReservationResult::NO_RESOURCE},
      {"local, no fault", nullptr, false, false, false, VmReservationResult::RESERVATION_FAILED},
      {"local, other fault", new Tamsk::Fault::InvalidState(), false, false, false,
       VmReservationResult::RESERVATION_FAILED},
      {"remote, invalid state", new Tamsk::Fault::InvalidState(), false, true, false,
       VmReservationResult::RESERVATION_FAILED},
      {"remote, invalid power state counts as invalid state", new Tamsk::Fault::InvalidPowerState(), true, true, false,
       VmReservationResult::RESERVATION_FAILED},
      {"remote, no active host, complete view", new Tamsk::Fault::NoActiveHostInCluster(), false, true, false,
       VmReservationResult::NO_RESOURCE},
      {"remote, no fault, incomplete view", nullptr, true, true, false, VmReservationResult::UNKNOWN_RESOURCE},
      {"remote, running FT primary with a healthy pair", nullptr, false, true, true,
       VmReservationResult::RESOURCE_RESERVED},
   };
   Become(3);
   for (const CodeCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Filed anew for every case, because a failed placement consumes the request. The time 77
      // has to come back in the result entry, which ties the answer to this request.
      Request("vm-1", "host-1", 77);
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = "vm-1";
      vm->type = Vask::Inventory::Vm::kNonFt;
      Ref<Vask::Inventory::Vm> pair;
      if (c.ftPrimaryRunningWithHealthyPair) {
         vm->type = Vask::Inventory::Vm::kFtPrimary;
         vm->ftState = 5;
         pair = new Vask::Inventory::Vm();
         pair->id = "vm-1-secondary";
         pair->componentHealthStatus = true;
      }
      // Fresh containers for each case, as ProcessNotPlacedReservation adds to what it is given
      // and the size checks below expect exactly one entry.
      std::unordered_set<std::string> handled;
      VmcpVmReservationManagerImpl::ResultsMap results;
      manager_->ProcessNotPlacedReservation("vm-1", PlacementType::VmReservation, c.fault.GetPtr(), c.incompleteView,
                                            c.remoteEngine, vm, pair, handled, results);
      EXPECT_EQ(handled.count("vm-1"), 1u);
      ASSERT_EQ(results.size(), 1u);
      ASSERT_TRUE(results["host-1"]);
      ASSERT_EQ(results["host-1"]->GetEntries().size(), 1u);
      EXPECT_EQ(results["host-1"]->GetEntries()[0].result, c.expected);
      EXPECT_EQ(results["host-1"]->GetEntries()[0].requestTime, 77);
      // A failure is final for its request. With the entry gone, a new request for the VM is not
      // held off by the duplicate window; the next case depends on this, since it asks again with
      // the same issue time.
      EXPECT_FALSE(HasRequest("vm-1"));
   }
   EXPECT_TRUE(LoggedVmcp(
      kLogInfo,
      "FT Primary VM (vm-1) modified to have resource; ftPairVm:vm-1-secondary VmComponentHealthStatus:true"));
}

// Two ways in which a failure has no matching request: none is stored, or the stored one has
// another type. Both leave the results empty, but the VM still counts as handled.
TEST_F(VmcpVmReservationManagerTest, AFailureWithoutItsRequestRecordsNothing) {
   Become(3);
   std::unordered_set<std::string> handled;
   VmcpVmReservationManagerImpl::ResultsMap results;
   // Without the request entry there is no requesting host to address a result to.
   manager_->ProcessNotPlacedReservation("vm-1", PlacementType::VmReservation, nullptr, false, false, nullptr, nullptr,
                                         handled, results);
   EXPECT_TRUE(LoggedVmcp(kLogError, "Can't find the request entry for VM vm-1. skip"));
   Request("vm-2", "host-1", 0, PlacementType::FtReserveSecondary);
   // vm-2 is waiting as type 3 while the failure reported is for type 4. The failure therefore
   // does not answer the pending request, which has to survive for its own placement.
   manager_->ProcessNotPlacedReservation("vm-2", PlacementType::FtReserveFailover, nullptr, false, false, nullptr,
                                         nullptr, handled, results);
   EXPECT_TRUE(LoggedVmcp(
      kLogInfo, "The request entry has a diferent reservation type (3) from the original type 4 for VM vm-2. skip"));
   EXPECT_TRUE(results.empty());
   EXPECT_TRUE(HasRequest("vm-2"));
   EXPECT_EQ(handled.size(), 2u);
}

// vm-1 has a pending request, so the placement type is the one thing that stops the
// recommendation. A known type outside the reservation kinds is passed over quietly, whereas a
// name that is no placement type raises.
TEST_F(VmcpVmReservationManagerTest, ARecommendationOfAnotherKindChangesNothing) {
   Become(3);
   Request("vm-1", "host-1", 0);
   VmcpVmReservationManagerImpl::ResultsMap results;
   manager_->ProcessRecommendation("vm-1", "host-9", "VmFailover", results);
   EXPECT_TRUE(results.empty());
   EXPECT_FALSE(HasReservation("vm-1"));
   EXPECT_FALSE(manager_->IsCleanupScheduled());
   EXPECT_THROW(manager_->ProcessRecommendation("vm-1", "host-9", "NoSuchType", results),
                Brask::InvalidArgumentException);
}

// --- Delivery ----------------------------------------------------------------------------------

TEST_F(VmcpVmReservationManagerTest, ResultsGoToThisHostToSlavesAndCancelForVanishedHosts) {
   Become(3);
   auto slave = AddSlave("host-1");
   AddSlave("host-2", false);  // its send fails
   VmcpVmReservationManagerImpl::ResultsMap results;
   // Five VMs from four requesting hosts. vm-3a and vm-3b share host-3 and so end up as two
   // entries in one result, which is why four results are expected. host-3 is never added as a
   // slave and stands for a host that has vanished.
   for (const auto &[vm, host] : std::vector<std::pair<std::string, std::string>>{
           {"vm-0", kOwnHost}, {"vm-1", "host-1"}, {"vm-2", "host-2"}, {"vm-3a", "host-3"}, {"vm-3b", "host-3"}}) {
      Request(vm, host, 0);
      manager_->ProcessRecommendation(vm, "host-9", "VmReservation", results);
   }
   ASSERT_EQ(results.size(), 4u);
   Ref<MsgLib::Msg> sent;
   // Has to be set before the results are sent. The message arrives as a raw pointer, so the Ref
   // keeps it alive for the checks after the call.
   EXPECT_CALL(*slave, SendMsg(_)).WillOnce([&](MsgLib::Msg *msg) { sent = msg; });

   manager_->SendReservationResults(results);

   ASSERT_EQ(Local().size(), 1u);
   EXPECT_EQ(Local()[0]->GetEntries()[0].vmId, "vm-0");
   ASSERT_TRUE(sent);
   EXPECT_EQ(sent->GetType(), 29u);
   // Decoding the captured message checks the form a slave would read, not just that something was
   // sent.
   Ref<VmReservationResult> decoded = VmReservationResult::FromMsg(sent.GetPtr());
   ASSERT_TRUE(decoded);
   EXPECT_EQ(decoded->GetEntries()[0].vmId, "vm-1");
   EXPECT_TRUE(LoggedVmcp(kLogVerbose, "Sent reservation result to slave host-1"));
   // The line is matched by its start and its closing advice, leaving the text in between open.
   bool sendError = false;
   for (const std::string &line : Lines(kLogError)) {
      sendError |= line.rfind("Failed to send reservation result to slave host-2, ", 0) == 0 &&
                   line.find(" - The slave will attempt another request") != std::string::npos;
   }
   EXPECT_TRUE(sendError);
   // A failed send does not undo the reservation. When the slave repeats its request inside the
   // duplicate window, the manager can return the existing result without a new placement.
   EXPECT_TRUE(HasReservation("vm-2"));  // the slave asks again
   const std::string aborted = "Slave host-3 is no longer present - reservation result is aborted for VMs ";
   // Both orders of the two VMs are accepted, as the test does not rely on the order of entries
   // within a result.
   EXPECT_TRUE(LoggedVmcp(kLogWarning, aborted + "vm-3a vm-3b ") || LoggedVmcp(kLogWarning, aborted + "vm-3b vm-3a "));
   // Unlike after a failed send, nobody is left to use this capacity, so the reservations and
   // requests of the vanished host are both cancelled.
   EXPECT_FALSE(HasReservation("vm-3a"));
   EXPECT_FALSE(HasRequest("vm-3b"));
   EXPECT_TRUE(HasReservation("vm-0"));
   EXPECT_TRUE(HasReservation("vm-1"));
}

// --- Expiry ------------------------------------------------------------------------------------

TEST_F(VmcpVmReservationManagerTest, ReservationsExpireAfterTheirLifetimeAndFreedCapacityIsReevaluated) {
   Become(3);
   Reserve("vm-1", "host-1");
   EXPECT_TRUE(manager_->IsCleanupScheduled());
   clock_.Advance(5 * kSecond);
   Reserve("vm-2", "host-1");
   // Reaches 180 s less one microsecond after vm-1 was reserved (5 s + 175 s - 1). At exactly 180
   // s the first run removes vm-1, while vm-2 is 175 s old and stays.
   clock_.Advance(175 * kSecond - 1);
   Briefly();
   EXPECT_TRUE(placement_->Reevaluated().empty());
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return placement_->Reevaluated().size() == 1; }));
   EXPECT_TRUE(LoggedVmcp(kLogInfo, "Remove expired reservation for VM vm-1"));
   EXPECT_FALSE(LoggedVmcp(kLogInfo, "Remove expired reservation for VM vm-2"));
   // The freed capacity is reported to placement as a single change that names this host and is
   // marked as a capacity increase.
   const auto first = placement_->Reevaluated()[0];
   ASSERT_EQ(first.size(), 1u);
   EXPECT_EQ(first[0]->hostId, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   EXPECT_TRUE(first[0]->capacityIncreased);
   EXPECT_TRUE(HasReservation("vm-2"));

   // Re-run 10 s later, when vm-2 is old enough.
   clock_.Advance(10 * kSecond - 1);
   Briefly();
   EXPECT_EQ(placement_->Reevaluated().size(), 1u);
   clock_.Advance(1);
   // This run comes 190 s after the start, when vm-2 is 185 s old. A reservation can thus outlive
   // its 180 s by up to the rerun interval of 10 s.
   ASSERT_TRUE(Eventually([&] { return placement_->Reevaluated().size() == 2; }));
   EXPECT_FALSE(HasReservation("vm-2"));
   // With nothing left to expire the run does not arm a successor, so the next reservation has to
   // arm one itself.
   EXPECT_TRUE(Eventually([&] { return !manager_->IsCleanupScheduled(); }));

   // The next reservation arms the full lifetime again.
   Reserve("vm-3", "host-1");
   EXPECT_TRUE(manager_->IsCleanupScheduled());
   // The wait is the full 180 s again, not the 10 s used between reruns.
   clock_.Advance(180 * kSecond - 1);
   Briefly();
   EXPECT_EQ(placement_->Reevaluated().size(), 2u);
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return placement_->Reevaluated().size() == 3; }));
   EXPECT_FALSE(HasReservation("vm-3"));
}

// --- VM and host changes -----------------------------------------------------------------------

TEST_F(VmcpVmReservationManagerTest, VmChangesEndReservationsThatNoLongerHold) {
   Become(3);
   for (const char *vm : {"vm-removed", "vm-unprotected", "vm-elsewhere", "vm-local", "vm-on-slave"}) {
      // The host given here is the one that asked, not the one holding the capacity. The running
      // host of each VM is compared with it below.
      Reserve(vm, std::string(vm) == "vm-local" ? kOwnHost : "host-1");
   }
   AddVm("vm-elsewhere", "host-2")->hostMoIds["host-2"] = "vm-7";
   // The inventory names the host by GetLocalHostId(), while the request named it by kOwnHost. The
   // comparison has to take both as this host, or vm-local would lose its reservation.
   AddVm("vm-local", InventoryManagerImpl::GetLocalHostId())->hostMoIds[InventoryManagerImpl::GetLocalHostId()] =
      "vm-8";
   AddVm("vm-on-slave", "host-1")->hostMoIds["host-1"] = "vm-9";
   std::vector<Ref<Vask::Notifications::VmStateChange>> changes;
   // The Ref is returned by value, so it stays usable when the vector grows on a later call.
   auto change = [&](const char *vm) {
      changes.emplace_back(new Vask::Notifications::VmStateChange(vm));
      return changes.back();
   };
   // Removal and loss of protection each end the reservation by themselves; neither VM is given an
   // inventory entry here.
   change("vm-removed")->_removed = true;
   change("vm-unprotected")->_desireProtected = false;
   // For a VM that is powered on, what counts is where it runs. vm-elsewhere was requested by
   // host-1 but runs on host-2, so it goes; vm-local and vm-on-slave run where their requests came
   // from and stay. vm-unknown covers a change for a VM with no reservation and no inventory entry
   // in this test.
   for (const char *vm : {"vm-elsewhere", "vm-local", "vm-on-slave", "vm-unknown"}) {
      change(vm)->_pwrState = Vask::Notifications::VmStateChange::kPoweredOn;
   }
   Vask::Notifications::Notification<Vask::Notifications::VmStateChange> n(changes.begin(), changes.end());
   manager_->Handle(&n);

   EXPECT_FALSE(HasRequest("vm-removed"));
   EXPECT_FALSE(HasRequest("vm-unprotected"));
   EXPECT_FALSE(HasRequest("vm-elsewhere"));
   EXPECT_TRUE(LoggedVmcp(kLogVerbose,
                          "Remove reservation for VM vm-elsewhere because it is not running on the host that sent the "
                          "original request: host-1 "));
   EXPECT_TRUE(HasReservation("vm-local"));
   EXPECT_TRUE(HasReservation("vm-on-slave"));
}

// Reservations end with the host that requested them. A dead slave and a removed host each lose
// theirs, with a log line of its own for either cause, while the live slave keeps its reservation.
TEST_F(VmcpVmReservationManagerTest, RequestsOfNonLiveAndRemovedHostsGo) {
   Become(3);
   Reserve("vm-1", "host-1");
   Reserve("vm-2", "host-2");
   Reserve("vm-3", "host-3");
   std::vector<Ref<Vask::Notifications::HostStateChange>> changes{new Vask::Notifications::HostStateChange("host-1"),
                                                                  new Vask::Notifications::HostStateChange("host-2"),
                                                                  new Vask::Notifications::HostStateChange("host-3")};
   changes[0]->state.SetValue(Vask::Cluster::kSlaveDead);
   // No state is set here, so removal alone has to be enough.
   changes[1]->removed = true;
   changes[2]->state.SetValue(Vask::Cluster::kSlaveLive);
   Vask::Notifications::Notification<Vask::Notifications::HostStateChange> n(changes.begin(), changes.end());
   manager_->Handle(&n);
   EXPECT_TRUE(LoggedVmcp(kLogVerbose, "Canceling VM reservation for non-live host host-1"));
   EXPECT_TRUE(LoggedVmcp(kLogVerbose, "Canceling VM reservation for removed host host-2"));
   EXPECT_FALSE(HasRequest("vm-1"));
   EXPECT_FALSE(HasReservation("vm-2"));
   EXPECT_TRUE(HasReservation("vm-3"));
}

// --- Dump --------------------------------------------------------------------------------------

TEST_F(VmcpVmReservationManagerTest, TheDumpListsReservationsAndPendingRequestsOnlyOnTheMaster) {
   auto dump = [&] {
      Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
      Vask::Notifications::Notification<Vask::Notifications::DumpStateChange> n(
         new Vask::Notifications::DumpStateChange(Ref<Brask::Writer>(writer.GetPtr()), 0));
      manager_->Handle(&n);
      return writer->GetString();
   };
   // Off the master nothing is written, not even the module heading. On the master the heading
   // appears even without data, but the two lists are left out while they are empty.
   EXPECT_EQ(dump(), "");
   Become(3);
   EXPECT_EQ(dump(), "\nMODULE=VMCP\n");
   Reserve("vm-1", "host-1", "host-9", PlacementType::FtReserveSecondary);
   // vm-1 appears in both lists, because its request entry stays in place once the reservation is
   // made. The two hosts differ: host-9 holds the capacity, host-1 asked for it.
   EXPECT_EQ(dump(),
             "\nMODULE=VMCP\n"
             "List of VMs with resource reservation (Num Elements = 1)\n"
             "VmId = vm-1 , ReservedHostId = host-9 , ReservationType = 3\n"
             "List of VMs with pending reservation request (Num Elements = 1)\n"
             "VmId = vm-1 , IdOfHostIssueRequest = host-1 , requestIssueTime = " +
                std::to_string(clock_.MonotonicMicros()) + ", ReservationType = 3\n");
}

TEST_F(VmcpVmReservationManagerTest, ReservedHostsAndReservationTypes) {
   Become(3);
   Reserve("vm-1", "host-1", "host-9", PlacementType::FtReserveFailover);
   // Prefilled with a stale entry to show that GetReservedHosts replaces the contents of the map
   // instead of adding to them.
   Vask::Vmcp::VmcpVmReservationManager::ReservedHosts hosts{{"stale", {"x", PlacementType::VmFailover}}};
   Vask::Vmcp::VmcpVmReservationManager::GetInstance()->GetReservedHosts(hosts);
   ASSERT_EQ(hosts.size(), 1u);
   EXPECT_EQ(hosts["vm-1"].first, "host-9");
   EXPECT_EQ(hosts["vm-1"].second, PlacementType::FtReserveFailover);
   EXPECT_TRUE(LoggedVmcp(kLogVerbose, "1 Vms have reservations."));
   for (auto [type, valid] : std::vector<std::pair<PlacementType, bool>>{{PlacementType::VmFailover, false},
                                                                         {PlacementType::FtRestartSecondary, false},
                                                                         {PlacementType::VmReservation, true},
                                                                         {PlacementType::FtReserveSecondary, true},
                                                                         {PlacementType::FtReserveFailover, true}}) {
      EXPECT_EQ(manager_->IsValidReservationType(type), valid);
      // The check by name has to agree with the check by value for every type listed.
      EXPECT_EQ(manager_->IsReservationType(PlacementTypeName(type)), valid);
   }
   // An unknown name raises instead of returning false, so callers cannot use this check to probe
   // arbitrary strings.
   EXPECT_THROW(manager_->IsReservationType("Reservation"), Brask::InvalidArgumentException);
}

}  // namespace
