// The cache's work over the inventory's VMs: the FT pair lookup, tracking the running FT
// primaries, the placement decision of a pair, the local VMs on datastores and the event that a
// datastore's access failure cleared.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"

namespace PolicyTesting {
namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Vask::PlacementType;
using Vask::Inventory::Vm;
using Vask::Notifications::VmStateChange;
using Vask::Policies::FtPairStatus;

// Exercises the cache against VMs that each test puts into the inventory. The placement and
// datastore functions are static and are called directly, while the tracking tests go through the
// cache object and need the remote-placement switch on and a configuration applied before the
// changes are delivered. Results are checked both in the returned values or the provider's set of
// primaries and in the policy log lines, so rewording a log message can break a test.
const std::string kPrimary = "/dunmar/volumes/ds-1/ft-1/ft-1.cfg";
const std::string kSecondary = "/dunmar/volumes/ds-1/ft-1/ft-1-secondary.cfg";
const std::string kPlain = "/dunmar/volumes/ds-1/vm-1/vm-1.cfg";

// Raw numbers for the ftState field. They have to match
// Tamsk::VirtualMachine::FaultToleranceState, since the code under test compares against that enum
// and prints its names: 5 must come out as 'running' in the log expected below.
constexpr uint32_t kEnabled = 2;
constexpr uint32_t kNeedSecondary = 3;
constexpr uint32_t kRunning = 5;

// Adds FT helpers to the common cache fixture: a linked pair in the inventory, a change
// notification, and the tracked set.
class FtCacheTest : public CacheFixture {
protected:
   // Each half names the other as its partner, which the lookup needs to report the pair as found
   // from either side. Calling it again with other states overwrites the same two ids, as the
   // table-driven test does.
   void AddPair(uint32_t primaryPower, uint32_t secondaryPower, uint32_t primaryState = kRunning,
                uint32_t secondaryState = kRunning) {
      AddVm(kPrimary, Vm::kFtPrimary, primaryPower, kSecondary, primaryState);
      AddVm(kSecondary, Vm::kFtSecondary, secondaryPower, kPrimary, secondaryState);
   }
   // With no power given, _pwrState stays unset, which the cache treats differently from a
   // power-off. The inventory record is not touched, so a change can disagree with it.
   static Ref<VmStateChange> PowerChange(const std::string &id, std::optional<uint32_t> power) {
      Ref<VmStateChange> change(new VmStateChange(id));
      if (power) {
         change->_pwrState = *power;
      }
      return change;
   }
   // Refers to the set inside the current provider. Applying a configuration replaces the
   // provider, so call this again instead of keeping the reference.
   const std::set<std::string> &Primaries() { return VmcpImpl()->GetFtPrimaryVms(); }
};

// --- The FT pair -------------------------------------------------------------------------------

TEST_F(FtCacheTest, FtPairLookup) {
   AddVm(kPlain, Vm::kNonFt, Vm::kPoweredOn);
   // Both references start out non-null, so the checks below show that the lookup clears them for
   // a VM that is not FT.
   Ref<Vm> ftVm(new Vm());
   Ref<Vm> pairVm(new Vm());
   EXPECT_EQ(Vask::Policies::GetFtPair(kPlain, ftVm, pairVm), Vask::Policies::kNotFtVm);
   EXPECT_FALSE(ftVm);
   EXPECT_FALSE(pairVm);
   EXPECT_TRUE(PolicyLogged(kLogTrivia, "VM ID " + kPlain + " is not an FT VM"));
   // An id the inventory does not hold gets the same answer as a VM that is not FT.
   EXPECT_EQ(Vask::Policies::GetFtPair("/dunmar/volumes/ds-1/none/none.cfg", ftVm, pairVm), Vask::Policies::kNotFtVm);

   // A primary without a partner id: the VM itself is still returned, so a caller can tell which
   // half it has.
   AddVm(kPrimary, Vm::kFtPrimary, Vm::kPoweredOn);
   EXPECT_EQ(Vask::Policies::GetFtPair(kPrimary, ftVm, pairVm), Vask::Policies::kFtPairUnknown);
   ASSERT_TRUE(ftVm);
   EXPECT_EQ(ftVm->id, kPrimary);
   EXPECT_TRUE(PolicyLogged(kLogError, "FT VM ID " + kPrimary + ": does not have information about its FT pair"));

   // The same id is added again, now with a partner id that has no inventory record.
   AddVm(kPrimary, Vm::kFtPrimary, Vm::kPoweredOn, kSecondary);
   EXPECT_EQ(Vask::Policies::GetFtPair(kPrimary, ftVm, pairVm), Vask::Policies::kFtPairNotInInventory);
   EXPECT_TRUE(ftVm);
   EXPECT_FALSE(pairVm);
   EXPECT_TRUE(PolicyLogged(kLogError, "VM ID " + kPrimary + ": FT pair " + kSecondary + " is not in inventory"));

   AddVm(kSecondary, Vm::kFtSecondary, Vm::kPoweredOff, kPrimary);
   // Asked from the secondary's side: the first reference is the VM asked about, not the primary.
   EXPECT_EQ(Vask::Policies::GetFtPair(kSecondary, ftVm, pairVm), Vask::Policies::kFtPairFound);
   EXPECT_EQ(ftVm->id, kSecondary);
   EXPECT_EQ(pairVm->id, kPrimary);
}

// --- Placement requests ------------------------------------------------------------------------

TEST_F(FtCacheTest, PlacementRequestsOfAnFtPair) {
   // For a case with result false, ids is empty and type is the value the loop starts with, so the
   // comparison also shows that the outputs were left alone.
   struct Case {
      const char *name;
      uint32_t primaryPower, secondaryPower, primaryState, secondaryState;
      bool result;
      std::vector<std::string> ids;
      PlacementType type;
   };
   // The "both off" case pairs off with unknown, to show that unknown power is handled like off.
   const uint32_t on = Vm::kPoweredOn, off = Vm::kPoweredOff, unknown = Vm::kPowerUnknown;
   const std::vector<Case> cases = {
      {"both running", on, on, kRunning, kRunning, false, {}, PlacementType::VmFailover},
      {"both on, the secondary needs one",
       on,
       on,
       kRunning,
       kNeedSecondary,
       true,
       {kSecondary},
       PlacementType::FtRestartSecondary},
      {"both on, both need one",
       on,
       on,
       kNeedSecondary,
       kNeedSecondary,
       true,
       {kPrimary},
       PlacementType::FtRestartSecondary},
      {"both off", off, unknown, kRunning, kRunning, true, {kPrimary, kSecondary}, PlacementType::VmFailover},
      {"the secondary off, the primary needs one",
       on,
       off,
       kNeedSecondary,
       kRunning,
       true,
       {kPrimary},
       PlacementType::FtRestartSecondary},
      {"the primary off, the secondary enabled",
       off,
       on,
       kRunning,
       kEnabled,
       true,
       {kSecondary},
       PlacementType::FtRestartSecondary},
      {"differ, neither wants a secondary", on, off, kRunning, kRunning, false, {}, PlacementType::VmFailover},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      AddPair(c.primaryPower, c.secondaryPower, c.primaryState, c.secondaryState);
      // The entry present beforehand proves that ids are appended and the vector is not cleared.
      std::vector<std::string> ids = {"earlier"};
      PlacementType type = PlacementType::VmFailover;
      // Every case asks about the primary. That decides the "both need one" case, where the VM
      // asked about is named, and the order of the two ids in "both off".
      EXPECT_EQ(ClusterConfigCache::GetPlacementRequests(kPrimary, ids, type), c.result);
      std::vector<std::string> expected = {"earlier"};
      expected.insert(expected.end(), c.ids.begin(), c.ids.end());
      EXPECT_EQ(ids, expected);
      EXPECT_EQ(type, c.type);
   }
   // Comes from the case in which both halves are on and both need a secondary.
   EXPECT_TRUE(PolicyLogged(kLogInfo,
                            "Both the VMs are in needSecondary state here and hence the primary VM's "
                            "placement request is aborted"));
   // Pins the order of the arguments: power, type and FT state of the VM asked about, then the
   // same for its pair.
   EXPECT_TRUE(PolicyLogged(kLogInfo, "VM " + kPrimary +
                                         " (power state='powered on', type='ft primary', ft "
                                         "state='running') and its pair VM " +
                                         kSecondary +
                                         " (power state='powered on', type='ft secondary', ft state='running') are "
                                         "powered on and not in need secondary state. Not returning any placement "
                                         "requests"));
}

// Three ways to have no usable pair: not FT, a partner missing from the inventory, and an id that
// is not in the inventory at all. Each is still placed, because a failed pair lookup does not
// refuse the request.
TEST_F(FtCacheTest, AVmOutsideAPairIsPlacedAlone) {
   AddVm(kPlain, Vm::kNonFt, Vm::kPoweredOff);
   AddVm(kPrimary, Vm::kFtPrimary, Vm::kPoweredOff, kSecondary);  // its pair is not known
   for (const std::string &vm : {kPlain, kPrimary, std::string("/dunmar/volumes/ds-1/none/none.cfg")}) {
      std::vector<std::string> ids;
      // Starts with a type that is not expected, so the check below fails if the function does not
      // set it.
      PlacementType type = PlacementType::FtReserveFailover;
      EXPECT_TRUE(ClusterConfigCache::GetPlacementRequests(vm, ids, type));
      EXPECT_EQ(ids, std::vector<std::string>{vm});
      EXPECT_EQ(type, PlacementType::VmFailover);
   }
}

// --- Running FT primaries ----------------------------------------------------------------------

TEST_F(FtCacheTest, RunningPrimariesFollowTheVmChanges) {
   HostChangeTesting::ScopedRemotePlacement on(true);
   // Has to come before the changes: without a provider they would be ignored.
   Apply(Config(Ha()));
   AddPair(Vm::kPoweredOn, Vm::kPoweredOn);
   AddVm(kPlain, Vm::kNonFt, Vm::kPoweredOn);
   // One batch with an FT and a plain VM: the plain one is skipped and does not stop the rest of
   // the batch.
   cache_->ProcessChanges({PowerChange(kPrimary, Vm::kPoweredOn), PowerChange(kPlain, Vm::kPoweredOn)});
   EXPECT_EQ(Primaries(), std::set<std::string>{kPrimary});
   EXPECT_TRUE(PolicyLogged(kLogTrivia, "Received a list of 2 changes"));
   EXPECT_TRUE(PolicyLogged(kLogTrivia, "Ignoring non-FT VM(" + kPlain +
                                           ") change (isVmcpEnabled:true) ftVm Null "
                                           "ftPairVm Null."));
   EXPECT_TRUE(PolicyLogged(kLogTrivia, "Processing FT VM (" + kPrimary + ") change (isVmcpEnabled:true) ftVm " +
                                           kPrimary + " ftPairVm " + kSecondary + " isPrimary:true"));
   // The secondary reports itself off while the primary runs: the primary runs alone.
   cache_->ProcessChanges({PowerChange(kSecondary, Vm::kPoweredOff)});
   // The inventory still shows both halves on, so the removal comes from the power value in the
   // change alone: add is false, and the running primary is the id removed.
   EXPECT_TRUE(Primaries().empty());
   // Back on: the primary runs with it again.
   cache_->ProcessChanges({PowerChange(kSecondary, std::nullopt)});
   // The change had no power value, so the inventory decided: the primary is powered on there and
   // is added again.
   EXPECT_EQ(Primaries(), std::set<std::string>{kPrimary});
   // The primary's own power-off removes it, although its inventory record still says powered on.
   cache_->ProcessChanges({PowerChange(kPrimary, Vm::kPoweredOff)});
   EXPECT_TRUE(Primaries().empty());
}

TEST_F(FtCacheTest, APrimaryWithoutPairInformationIsNotCounted) {
   HostChangeTesting::ScopedRemotePlacement on(true);
   Apply(Config(Ha()));
   AddVm(kPrimary, Vm::kFtPrimary, Vm::kPoweredOn);
   // Puts the primary into the set directly. Without this the set would be empty from the start,
   // and the check could not tell a removal from a change that was ignored.
   ClusterConfigCache::UpdateFtPrimary(*VmcpImpl(), kPrimary, true);
   cache_->ProcessChanges({PowerChange(kPrimary, Vm::kPoweredOn)});
   // The change says powered on, yet the unknown pair takes precedence and the primary is removed.
   EXPECT_TRUE(Primaries().empty());
}

TEST_F(FtCacheTest, TrackingWaitsForTheFirstConfiguration) {
   HostChangeTesting::ScopedRemotePlacement on(true);
   AddPair(Vm::kPoweredOn, Vm::kPoweredOn);
   cache_->ProcessChanges({PowerChange(kPrimary, Vm::kPoweredOn)});
   EXPECT_TRUE(PolicyLogged(kLogInfo, "VMCP not fully initialized. Ignore FT VM changes"));
   // Applying a configuration does not replay the change dropped before it, so the set stays empty
   // until another change arrives.
   Apply(Config(Ha()));
   EXPECT_TRUE(Primaries().empty());
}

TEST_F(FtCacheTest, TrackingIsSilentWithTheSwitchOff) {
   HostChangeTesting::ScopedRemotePlacement off(false);
   Apply(Config(Ha()));
   AddPair(Vm::kPoweredOn, Vm::kPoweredOn);
   // Counted after the configuration was applied, so that only lines logged by ProcessChanges
   // could raise the number.
   size_t lines = PolicyLines(kLogTrivia).size();
   cache_->ProcessChanges({PowerChange(kPrimary, Vm::kPoweredOn)});
   EXPECT_EQ(PolicyLines(kLogTrivia).size(), lines);
   EXPECT_TRUE(Primaries().empty());
}

TEST_F(FtCacheTest, VmChangesArriveThroughTheQueue) {
   HostChangeTesting::ScopedRemotePlacement on(true);
   Apply(Config(Ha()));
   AddPair(Vm::kPoweredOn, Vm::kPoweredOn);
   // Unlike the tests above, which call ProcessChanges themselves, this one needs the work queue
   // running and the cache listening before the change is announced.
   queue_->Start(true);
   cache_->Start();
   Vask::Notifications::Notification<VmStateChange> notification(PowerChange(kPrimary, Vm::kPoweredOn));
   // The announcement queues the batch on the cache's own queue before it returns: once that queue
   // ran what it holds, the change is in.
   Vask::Notifications::Notify(&notification);
   // The batch is handled on the queue, so the set may be read only after the queue has run it.
   DrainPolicyQueue(queue_.GetPtr());
   EXPECT_EQ(Primaries(), std::set<std::string>{kPrimary});
   // Ends the listening begun above, before the fixture goes away.
   cache_->Stop();
}

// --- Local VMs on datastores -------------------------------------------------------------------

void SetDatastores(const Ref<Vm> &vm, const std::vector<std::string> &moIds) {
   // Builds a new map and swaps it in as a whole, so earlier entries of the VM are dropped. The
   // keys are what the query matches; the mapped value is not read by it.
   auto datastores = std::make_shared<Vm::DatastoresInUse>();
   for (const std::string &moId : moIds) {
      (*datastores)[std::make_shared<Vask::StringKey>(moId)] = false;
   }
   vm->datastoresInUse = datastores;
}

TEST_F(FtCacheTest, LocalVmsOnDatastores) {
   Ref<Vm> on = AddVm("/dunmar/volumes/ds-1/on/on.cfg", Vm::kNonFt, Vm::kPoweredOn);
   // The datastore asked for is one of two, so a single match has to be enough.
   SetDatastores(on, {"datastore-2", "datastore-1"});
   Ref<Vm> unset = AddVm("/dunmar/volumes/ds-1/unset/unset.cfg", Vm::kNonFt, Vm::kPoweredOn);
   SetDatastores(unset, {"datastore-1"});
   Ref<Vm> off = AddVm("/dunmar/volumes/ds-1/off/off.cfg", Vm::kNonFt, Vm::kPoweredOff);
   // The query reads the local power state and not the general one given to AddVm, so it has to be
   // set separately for this VM to be left out.
   off->localPowerState = Pektra::Optional<uint32_t>(Vm::kPoweredOff);
   SetDatastores(off, {"datastore-1"});
   Ref<Vm> elsewhere = AddVm("/dunmar/volumes/ds-3/other/other.cfg", Vm::kNonFt, Vm::kPoweredOn);
   SetDatastores(elsewhere, {"datastore-3"});
   // Gets no datastores on purpose: it must be skipped with an error and must not end the scan.
   Ref<Vm> none = AddVm("/dunmar/volumes/ds-1/none/none.cfg", Vm::kNonFt, Vm::kPoweredOn);
   // Uses the right datastore but belongs to another host, so it is not among the VMs the query
   // looks at.
   Ref<Vm> remote = AddVm("/dunmar/volumes/ds-1/remote/remote.cfg", Vm::kNonFt, Vm::kPoweredOn, "", 0, "host-2");
   SetDatastores(remote, {"datastore-1"});
   // Together with the VM whose local state stays unset, this covers both ways to pass the power
   // check.
   on->localPowerState = Pektra::Optional<uint32_t>(Vm::kPoweredOn);

   std::vector<Ref<Vm>> vms;
   // A scan would log an error for the VM without datastores, so an unchanged count shows that the
   // empty set returned early.
   size_t errors = PolicyLines(kLogError).size();
   ClusterConfigCache::GetLocalVmsOnDatastores({}, vms);
   EXPECT_TRUE(vms.empty());
   EXPECT_EQ(PolicyLines(kLogError).size(), errors);

   ClusterConfigCache::GetLocalVmsOnDatastores({"datastore-1"}, vms);
   // Collected into a set because the order of the inventory's answer is not part of what is
   // tested.
   std::set<std::string> ids;
   for (const Ref<Vm> &vm : vms) {
      ids.insert(vm->id);
      EXPECT_NE(vm.GetPtr(), on.GetPtr());  // private copies
   }
   EXPECT_EQ(ids, (std::set<std::string>{on->id, unset->id}));
   EXPECT_TRUE(PolicyLogged(kLogError, "Empty datastoresInUse for VM " + none->id));
}

TEST_F(FtCacheTest, StorageFailureClearedEvent) {
   // Discards events already collected, so the count below covers only the two calls in this test.
   EventTesting::TakeEvents();
   Ref<Vm> on = AddVm("/dunmar/volumes/ds-1/on/on.cfg", Vm::kNonFt, Vm::kPoweredOn);
   SetDatastores(on, {"datastore-1"});
   ClusterConfigCache::BuildStorageFailureClearedEvent("datastore-1", "/dunmar/volumes/ds-1");
   // No VM uses this datastore; the event is expected all the same, with an empty list.
   ClusterConfigCache::BuildStorageFailureClearedEvent("datastore-9", "/dunmar/volumes/ds-9");
   auto events = EventTesting::TakeEvents();
   ASSERT_EQ(events.size(), 2u);
   std::vector<std::vector<std::string>> lists;
   for (const auto &event : events) {
      EXPECT_EQ(event->eventTypeId, "com.velmor.dovc.HA.VmcpStorageFailureCleared");
      EXPECT_TRUE(event->severity.isSet);
      EXPECT_EQ(event->severity.value, "info");
      // The event is attached to the datastore and not to a VM; the affected VMs appear only in
      // the argument.
      EXPECT_FALSE(event->vm);
      ASSERT_TRUE(event->ds);
      ASSERT_EQ(event->arguments->GetLength(), 1u);
      Pektra::KeyAnyValue *argument = event->arguments->Get(0);
      EXPECT_EQ(argument->key, "vmList");
      // The argument's value is held as a generic type, so the cast also checks that a string
      // array was stored.
      auto *list = dynamic_cast<Pektra::Array<std::string> *>(argument->value.GetPtr());
      ASSERT_NE(list, nullptr);
      lists.push_back(list->GetValues());
   }
   // The event identifies the datastore by its path, not by the MoId "datastore-1" used to find
   // the VMs.
   EXPECT_EQ(events[0]->ds->datastore->GetId(), "/dunmar/volumes/ds-1");
   // Follows the order of the calls: one VM for the first datastore, none for the second.
   EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{on->id}, {}}));
   EXPECT_TRUE(PolicyLogged(kLogVerbose,
                            "Datastore /dunmar/volumes/ds-1 access failure cleared, and it is accessible "
                            "now. Due to this accessibility change, 1 VMs recovered from datastore "
                            "access failure"));
}

}  // namespace
}  // namespace PolicyTesting
