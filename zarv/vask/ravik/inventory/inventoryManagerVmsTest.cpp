// Applying VM changes: what each change does to the VM record and the host associations, what its
// listeners are told, and how a batch is announced and sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Vask::Inventory::Vm;
using Vask::Notifications::HostStateChange;
using Vask::Notifications::Notification;
using Vask::Notifications::NotificationHandler;
using Vask::Notifications::VmStateChange;

// The id comes from the implementation, so expectations name the same local host that the
// inventory itself uses. In changes the local host is written as an empty string, but in the
// record and the host map it appears under this id.
const std::string kLocal = InventoryManagerImpl::GetLocalHostId();

// Every announced VM batch, and whether the inventory lock was held while it was announced.
class VmRecorder : public NotificationHandler<VmStateChange>, public Brask::ObjectImpl {
public:
   // The lock is only borrowed for asking who holds it; the recorder never takes it.
   explicit VmRecorder(ZarvMutex *lock) : _lock(lock) {}
   void Handle(const Notification<VmStateChange> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      batches.push_back(notification->changes);
      // Once true this stays true, so a single announcement made under the inventory lock is
      // enough to fail the later check, whichever batch it was.
      lockHeld = lockHeld || _lock->IsLockedByCurrentThread();
      // Copies the running send count at the moment of the announcement. If two changes were sent
      // before the batch was announced, the entry is 2; had the announcement come first, it would
      // be 0.
      sentAtAnnounce.push_back(sent);
   }
   std::mutex _mutex;
   ZarvMutex *_lock;
   std::vector<std::vector<Ref<VmStateChange>>> batches;
   // Runs parallel to batches: entry i holds the send count seen when batch i was announced.
   std::vector<size_t> sentAtAnnounce;
   // Raised by the fixture's sendToMaster hook, not by this class.
   size_t sent = 0;
   bool lockHeld = false;
};

// Gathers host changes from every notification into one flat list. Unlike the VM recorder it keeps
// no batch boundaries, so tests can count changes but not announcements.
class HostRecorder : public NotificationHandler<HostStateChange>, public Brask::ObjectImpl {
public:
   void Handle(const Notification<HostStateChange> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &change : notification->changes) {
         changes.push_back(change);
      }
   }
   std::mutex _mutex;
   std::vector<Ref<HostStateChange>> changes;
};

// Drives the inventory through its update queue and observes it from three sides: the records and
// host map, the two recorders, and the hooks that stand in for removing power-off files and
// sending to the master. Each test builds its starting state with AddHost and OnAt, then applies
// changes and inspects both the record and the change object, because applying edits the change in
// place.
class VmApplyTest : public InventoryFixture {
protected:
   VmApplyTest() {
      Vask::Notifications::AddListener<VmStateChange>(vms_.GetPtr());
      Vask::Notifications::AddListener<HostStateChange>(hostChanges_.GetPtr());
      VmApply().removePowerOffFile = [this](const std::string &vmId) { powerOffFilesRemoved_.push_back(vmId); };
      // The id list shows what was sent and in which order, while the counter lets the recorder
      // place the sends before or after the announcement.
      VmApply().sendToMaster = [this](const VmStateChange &change) {
         sentToMaster_.push_back(change._id);
         ++vms_->sent;
      };
      // The fixture's VMs have no datastore records: their home datastores count as reachable
      // unless a test says otherwise.
      Neighbours().canHostAccessVmHomeDatastore = [](const std::string &, const std::string &, bool) { return true; };
      // These three hosts start with state 0, which the tests treat as live. host-4 is left out,
      // so a test that uses it refers to a host the inventory has no entry for.
      AddHost(kLocal);
      AddHost("host-2");
      AddHost("host-3");
   }
   ~VmApplyTest() override {
      // Queued work may still call the recorders or the hooks that capture this fixture, so the
      // queue is emptied before the listeners go and the members are destroyed.
      Drain();
      Vask::Notifications::RemoveListener<VmStateChange>(vms_.GetPtr());
      Vask::Notifications::RemoveListener<HostStateChange>(hostChanges_.GetPtr());
   }

   // Writes the host straight into the map, replacing any entry with the same id. Tests rely on
   // that to give a known host another version or state halfway through, without going through a
   // host change.
   Ref<Vask::Inventory::Host> AddHost(const std::string &id, uint32_t state = 0, const std::string &version = "7.0") {
      Ref<Vask::Inventory::Host> host(new Vask::Inventory::Host(id));
      host->state = state;
      host->version = version;
      ZarvMutexHold hold(inventory_->GetLock());
      Hosts()[id] = host;
      return host;
   }

   // An empty host means the report comes from the local host. The clean power-off flag stays
   // unset here, which is a different case from a flag set to false.
   static Ref<VmStateChange> Power(const std::string &vmId, uint32_t state, const std::string &host = "") {
      Ref<VmStateChange> change(new VmStateChange(vmId));
      change->_pwrState = state;
      change->_host = host;
      return change;
   }
   // Sets the flag explicitly, so a test can tell a power-off reported as clean or unclean from
   // one that says nothing, as Power with kPoweredOff does.
   static Ref<VmStateChange> Off(const std::string &vmId, const std::string &host, bool clean) {
      Ref<VmStateChange> change = Power(vmId, Vm::kPoweredOff, host);
      change->_cleanPwrOff.SetValue(clean);
      return change;
   }

   // A VM powered on at the hosts, as the inventory holds it after their reports.
   Ref<Vm> OnAt(const std::string &vmId, const std::vector<std::string> &hosts, bool desiredProtected = true) {
      // One batch per host, in the given order, so the VM is first added by the first host and
      // then gains the others. With {kLocal, "host-2"} the first change carries an empty host and
      // the second carries "host-2".
      for (const std::string &host : hosts) {
         Ref<VmStateChange> change = Power(vmId, Vm::kPoweredOn, host == kLocal ? "" : host);
         change->_moId = "moid-" + vmId;
         Apply({change});
      }
      Ref<Vm> vm = Record(vmId);
      // Protection is written directly to the record, so the set-up needs no protection change and
      // its side effects. The default is a protected VM, which matters wherever a VM loses its
      // last host.
      vm->desiredProtected = desiredProtected;
      vm->actualProtected = desiredProtected;
      // Forgets the set-up announcements. The send counter, the sent ids and the removed power-off
      // files are not reset, so tests that check those clear them on their own.
      vms_->batches.clear();
      vms_->sentAtAnnounce.clear();
      return vm;
   }

   // Applies the batch on the update queue; the announced batch, or empty when none came.
   std::vector<Ref<VmStateChange>> Apply(const std::vector<Ref<VmStateChange>> &changes) {
      // The count is taken before queueing, so the check below covers this batch alone. Exactly
      // one announcement is expected even if every change is dropped or the batch is empty; in
      // that case the announced vector is simply empty.
      const size_t before = vms_->batches.size();
      inventory_->QueueVmChanges(changes);
      Drain();
      EXPECT_EQ(vms_->batches.size(), before + 1) << "one announcement per batch";
      return vms_->batches.size() > before ? vms_->batches.back() : std::vector<Ref<VmStateChange>>();
   }
   // True when the single change survived into the announced batch. False means an empty
   // announcement, not a missing one, since Apply already checks that one came.
   bool Announced(const Ref<VmStateChange> &change) { return Apply({change}).size() == 1; }

   // Gives a null reference for an unknown VM. Otherwise it refers to the live record, so
   // assigning through it, as many tests do, changes the inventory's own state without any change
   // being applied.
   Ref<Vm> Record(const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      auto found = Vms().find(vmId);
      return found == Vms().end() ? Ref<Vm>() : found->second;
   }
   // Uses find instead of indexing, because indexing would insert an empty entry for an unknown
   // host and so alter the map being checked.
   bool OnHostMap(const std::string &host, const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      auto entry = HostToVmMap().find(host);
      return entry != HostToVmMap().end() && entry->second.count(vmId) > 0;
   }

   // Needs inventory_ from the base fixture, which is built before the members of this class. Both
   // recorders exist by the time the constructor body registers them as listeners.
   Ref<VmRecorder> vms_{new VmRecorder(inventory_->GetLock())};
   Ref<HostRecorder> hostChanges_{new HostRecorder()};
   std::vector<std::string> powerOffFilesRemoved_;
   std::vector<std::string> sentToMaster_;
};

// Change x existing record -> record, host maps and what is announced.
TEST_F(VmApplyTest, PowerChangesAgainstRecords) {
   struct Case {
      const char *name;
      std::vector<std::string> onAt;  // empty: the VM is unknown
      bool desiredProtected;
      Ref<VmStateChange> change;
      bool announced;
      bool recordKept;
      uint32_t powerState;
      std::vector<std::string> hosts;
   };
   // Every row owns its change object because applying may edit it. For "remote on at a second
   // host", OnAt puts vm-1 at host-2, then host-3 reports it on: the record lists both hosts, yet
   // the change is not announced. The clean power-off rows for a sole host differ only in
   // protection: the protected VM stays as unknown with no hosts, the unprotected one loses its
   // record.
   const std::vector<Case> cases = {
      {"local on, unknown VM", {}, false, Power("vm-1", Vm::kPoweredOn), true, true, Vm::kPoweredOn, {kLocal}},
      {"remote on, unknown VM",
       {},
       false,
       Power("vm-1", Vm::kPoweredOn, "host-2"),
       true,
       true,
       Vm::kPoweredOn,
       {"host-2"}},
      {"remote on at a second host",
       {"host-2"},
       true,
       Power("vm-1", Vm::kPoweredOn, "host-3"),
       false,
       true,
       Vm::kPoweredOn,
       {"host-2", "host-3"}},
      {"remote clean off, only host, protected",
       {"host-2"},
       true,
       Off("vm-1", "host-2", true),
       true,
       true,
       Vm::kPowerUnknown,
       {}},
      {"remote clean off, only host, unprotected", {"host-2"}, false, Off("vm-1", "host-2", true), true, false, 0, {}},
      {"remote unclean off, only host",
       {"host-2"},
       true,
       Off("vm-1", "host-2", false),
       true,
       true,
       Vm::kPowerUnknown,
       {}},
      {"remote unclean off, one of two hosts",
       {"host-2", "host-3"},
       true,
       Off("vm-1", "host-2", false),
       false,
       true,
       Vm::kPoweredOn,
       {"host-3"}},
      {"remote unclean off from a host not holding it",
       {"host-2"},
       true,
       Off("vm-1", "host-3", false),
       true,
       true,
       Vm::kPoweredOn,
       {"host-2"}},
      {"remote unknown, one of two hosts",
       {"host-2", "host-3"},
       true,
       Power("vm-1", Vm::kPowerUnknown, "host-3"),
       false,
       true,
       Vm::kPoweredOn,
       {"host-2"}},
      {"remote unknown, only host",
       {"host-2"},
       true,
       Power("vm-1", Vm::kPowerUnknown, "host-2"),
       true,
       true,
       Vm::kPowerUnknown,
       {}},
      {"local clean off of a VM also at host-2",
       {kLocal, "host-2"},
       true,
       Off("vm-1", "", true),
       true,
       true,
       Vm::kPoweredOn,
       {kLocal, "host-2"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      {
         // Both maps are cleared together because they mirror each other; leaving one would carry
         // hosts of the previous row into this one. The block ends the hold before the next
         // changes go through the queue.
         ZarvMutexHold hold(inventory_->GetLock());
         Vms().clear();
         HostToVmMap().clear();
      }
      if (!c.onAt.empty()) {
         OnAt("vm-1", c.onAt, c.desiredProtected);
      }
      std::vector<Ref<VmStateChange>> batch = Apply({c.change});
      EXPECT_EQ(batch.size(), c.announced ? 1u : 0u);
      Ref<Vm> vm = Record("vm-1");
      ASSERT_EQ(static_cast<bool>(vm), c.recordKept);
      // Without a record there is nothing left to compare, so the power state and host columns of
      // such a row are placeholders.
      if (!vm) {
         continue;
      }
      EXPECT_EQ(vm->powerState, c.powerState);
      std::vector<std::string> hosts;
      for (const auto &entry : vm->hostMoIds) {
         hosts.push_back(entry.first);
         EXPECT_TRUE(OnHostMap(entry.first, "vm-1")) << entry.first;
      }
      std::sort(hosts.begin(), hosts.end());
      std::vector<std::string> expected = c.hosts;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(hosts, expected);
      // The loop above proves that each host in the record is also in the host map. This one
      // covers the other direction as well, catching a host that left the record but still lists
      // the VM, such as host-2 after its power-off with host-3 remaining.
      for (const std::string &host : {kLocal, std::string("host-2"), std::string("host-3")}) {
         EXPECT_EQ(OnHostMap(host, "vm-1"), vm->hostMoIds.count(host) > 0) << host;
      }
   }
}

// A report that equals the record is dropped, and the apply unsets the power state in the change
// object itself. Callers that keep a change after applying it must not expect its fields to be as
// they set them.
TEST_F(VmApplyTest, IdenticalRepeatTakesNothingAndLosesItsPowerState) {
   Ref<VmStateChange> first = Power("vm-1", Vm::kPoweredOn, "host-2");
   first->_memRes.SetValue(512);
   ASSERT_TRUE(Announced(first));
   Ref<VmStateChange> again = Power("vm-1", Vm::kPoweredOn, "host-2");
   again->_memRes.SetValue(512);
   EXPECT_FALSE(Announced(again));
   EXPECT_FALSE(again->_pwrState.isSet);
}

// The switch map is compared by pointer: the same object again is no news, while a copy with equal
// contents is. The datastore map is compared through its key objects instead, so a copied map that
// shares its keys is unchanged.
TEST_F(VmApplyTest, MapsCountAsChangedByObjectNotContents) {
   OnAt("vm-1", {"host-2"});
   auto map = std::make_shared<const Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{4000, {"switch-1", "port-1"}}});
   Ref<VmStateChange> change(new VmStateChange("vm-1"));
   change->_host = "host-2";
   change->_dvsSwitchMap = std::shared_ptr<const Vm::DvsSwitchMap>(map);
   ASSERT_TRUE(Announced(change));
   EXPECT_TRUE(Logged(kLogVerbose, "vm vm-1 from host-2 changed inventory  dvsSwitchMap= [4000 : switch-1 : port-1]"));

   Ref<VmStateChange> sameObject(new VmStateChange("vm-1"));
   sameObject->_host = "host-2";
   sameObject->_dvsSwitchMap = std::shared_ptr<const Vm::DvsSwitchMap>(map);
   EXPECT_FALSE(Announced(sameObject));

   Ref<VmStateChange> equalCopy(new VmStateChange("vm-1"));
   equalCopy->_host = "host-2";
   // Equal contents in a new object, so this is announced although no switch or port differs.
   equalCopy->_dvsSwitchMap = std::make_shared<const Vm::DvsSwitchMap>(*map);
   EXPECT_TRUE(Announced(equalCopy));

   // Datastore keys count as objects too; an unchanged map leaves the announcement.
   auto datastores = std::make_shared<Vm::DatastoresInUse>();
   (*datastores)[std::make_shared<Vask::StringKey>("ds-1")] = false;
   Ref<VmStateChange> use(new VmStateChange("vm-1"));
   use->_host = "host-2";
   use->_datastoresInUse = datastores;
   ASSERT_TRUE(Announced(use));
   Ref<VmStateChange> repeat(new VmStateChange("vm-1"));
   repeat->_host = "host-2";
   // Copying the map copies the shared key pointers, so the outer object is new but the key is the
   // same one. That counts as unchanged and the field is reset to null in the change.
   repeat->_datastoresInUse = std::make_shared<Vm::DatastoresInUse>(*datastores);
   EXPECT_FALSE(Announced(repeat));
   EXPECT_EQ(repeat->_datastoresInUse, nullptr);
   Ref<VmStateChange> newKeys(new VmStateChange("vm-1"));
   auto other = std::make_shared<Vm::DatastoresInUse>();
   (*other)[std::make_shared<Vask::StringKey>("ds-1")] = false;
   newKeys->_host = "host-2";
   newKeys->_datastoresInUse = other;
   EXPECT_TRUE(Announced(newKeys));
   // The record takes over the map object of the change instead of merging into its own; later
   // comparisons are therefore made against these new keys.
   EXPECT_EQ(Record("vm-1")->datastoresInUse, other);
}

// With no record there is nothing to unprotect, but the listeners are still told. A record must
// not appear as a side effect, or it would be an unprotected VM on no host.
TEST_F(VmApplyTest, UnprotectingAnUnknownVmCreatesNothingAndIsAnnounced) {
   Ref<VmStateChange> change(new VmStateChange("vm-9"));
   change->_protected.Set(false);
   change->_host = "host-2";
   EXPECT_TRUE(Announced(change));
   EXPECT_FALSE(Record("vm-9"));
}

// Follows a VM known only through its protection from entry to removal. The change has an empty
// host, yet the VM is not entered under the local host: a protection change gives no host
// association.
TEST_F(VmApplyTest, ProtectingAnUnknownVmEntersItWithoutHost) {
   Ref<VmStateChange> change(new VmStateChange("vm-9"));
   change->_protected.Set(true);
   change->_desireProtected.Set(true);
   change->_pwrState = static_cast<uint32_t>(Vm::kPoweredOff);
   EXPECT_TRUE(Announced(change));
   Ref<Vm> vm = Record("vm-9");
   ASSERT_TRUE(vm);
   EXPECT_TRUE(vm->actualProtected);
   EXPECT_TRUE(vm->hostMoIds.empty());
   EXPECT_EQ(vm->powerState, Vm::kPoweredOff);
   EXPECT_TRUE(Logged(kLogVerbose, "Adding vm vm-9 (no host association)"));

   // No longer desired protected: kept without news; then unprotected while on no host, it leaves.
   Ref<VmStateChange> undesired(new VmStateChange("vm-9"));
   undesired->_desireProtected.Set(false);
   EXPECT_FALSE(Announced(undesired));
   // The exact list shows that entering the VM removed no power-off file and that dropping the
   // desired protection removed one.
   EXPECT_EQ(powerOffFilesRemoved_, std::vector<std::string>{"vm-9"});
   Ref<VmStateChange> off(new VmStateChange("vm-9"));
   off->_protected.Set(false);
   EXPECT_TRUE(Announced(off));
   EXPECT_FALSE(Record("vm-9"));
   EXPECT_TRUE(Logged(kLogVerbose, "Removing unprotected vm vm-9 (not on any host)"));
}

// The master's datastore pass tells the inventory which VMs are protected, with no host and with
// the power state unknown: that is no host's report of the VM's power, so the VM keeps the state
// its host gave it and nothing logs a power change, however often the pass comes. A host's own
// report of a new state still logs it, once.
TEST_F(VmApplyTest, AProtectionReportIsNoPowerReport) {
   // One remote and one local VM, so that a protection report with an empty host is checked both
   // for a VM that runs here and for one that does not.
   OnAt("vm-1", {"host-2"});
   OnAt("vm-2", {kLocal});
   // The lines since the VMs were first reported (those reports logged theirs).
   const size_t reported = ZarvTesting::Texts(capture_, kLogInfo, "Invt").size();
   auto powerLines = [this, reported] {
      std::vector<std::string> texts = ZarvTesting::Texts(capture_, kLogInfo, "Invt");
      std::vector<std::string> found;
      // Starts behind the lines logged during set-up, so only power lines written since then are
      // returned.
      for (size_t i = reported; i < texts.size(); ++i) {
         if (texts[i].find("curPwrState=") != std::string::npos) {
            found.push_back(texts[i]);
         }
      }
      return found;
   };
   for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      inventory_->QueueProtectedVms({"vm-1", "vm-2"});
      Drain();
      EXPECT_EQ(powerLines(), std::vector<std::string>());
      for (const char *id : {"vm-1", "vm-2"}) {
         Ref<Vm> vm = Record(id);
         ASSERT_TRUE(vm);
         EXPECT_EQ(vm->powerState, Vm::kPoweredOn) << id;
         EXPECT_TRUE(vm->actualProtected) << id;
      }
      EXPECT_TRUE(OnHostMap("host-2", "vm-1"));
   }

   // The second report repeats the first. By then the VM is already unknown and on no host, so it
   // must not log again. The one expected line shows the values before the change: powered on,
   // with a power-on count of 1 for host-2.
   for (int report = 0; report < 2; ++report) {
      Apply({Power("vm-1", Vm::kPowerUnknown, "host-2")});
   }
   EXPECT_EQ(powerLines(), std::vector<std::string>{"Vm vm-1 curPwrState=powered on curPowerOnCount=1 "
                                                    "newPwrState=unknown clnPwrOff=false hostReporting=host-2"});
}

TEST_F(VmApplyTest, RemovedVms) {
   // Removed locally while another host holds it: the listeners hear it no longer runs here.
   OnAt("vm-1", {kLocal, "host-2"});
   Ref<VmStateChange> removal(new VmStateChange("vm-1"));
   removal->_removed.Set(true);
   // A probe value: the record must still show 0 afterwards, which proves that a removal ignores
   // the other fields it carries.
   removal->_memRes.SetValue(77);
   std::vector<Ref<VmStateChange>> batch = Apply({removal});
   ASSERT_EQ(batch.size(), 1u);
   EXPECT_TRUE(removal->_pwrLocalHost.IsSet());
   EXPECT_FALSE(removal->_pwrLocalHost.IsTrue());
   // The removal is turned into a different message while host-2 still has the VM. The removed
   // flag is cleared so listeners do not take the VM as gone everywhere, and the local-host flag
   // is set to false instead.
   EXPECT_FALSE(removal->_removed.IsSet());
   Ref<Vm> vm = Record("vm-1");
   ASSERT_TRUE(vm);
   EXPECT_EQ(vm->hostMoIds.count(kLocal), 0u);
   EXPECT_TRUE(vm->moId.empty());
   EXPECT_FALSE(vm->localPowerState.isSet);
   EXPECT_TRUE(vm->componentHealthStatus) << "host-2 still runs it, is live and reaches its datastore";
   EXPECT_EQ(vm->memReservation, 0u) << "a removal applies no other field";
   EXPECT_TRUE(Logged(kLogVerbose, "Vm vm-1 gone from local host but still present in cluster"));

   // Removed at its last host: an unprotected VM leaves, a protected one becomes unknown.
   OnAt("vm-2", {"host-2"}, false);
   Ref<VmStateChange> gone(new VmStateChange("vm-2"));
   gone->_removed.Set(true);
   gone->_host = "host-2";
   EXPECT_TRUE(Announced(gone));
   EXPECT_FALSE(Record("vm-2"));
   EXPECT_FALSE(OnHostMap("host-2", "vm-2"));

   OnAt("vm-3", {"host-2"}, true);
   Ref<VmStateChange> lost(new VmStateChange("vm-3"));
   // The flag is set to false here and the VM still loses its host, so it is the flag being set
   // that marks a removal, not its value.
   lost->_removed.Set(false);
   lost->_host = "host-2";
   EXPECT_TRUE(Announced(lost));
   ASSERT_TRUE(Record("vm-3"));
   EXPECT_EQ(Record("vm-3")->powerState, Vm::kPowerUnknown);
   EXPECT_TRUE(Logged(kLogVerbose, "Marking protected vm vm-3 as in unknown power state"));
}

TEST_F(VmApplyTest, LocalPowerOffWithoutFlagOfAVmOnOnlyHereIsAUserPowerOff) {
   OnAt("vm-1", {kLocal});
   // Drops whatever the set-up's local power-on recorded, so the list below holds only the removal
   // caused by the power-off.
   powerOffFilesRemoved_.clear();
   Ref<VmStateChange> off = Power("vm-1", Vm::kPoweredOff);
   std::vector<Ref<VmStateChange>> batch = Apply({off});
   ASSERT_EQ(batch.size(), 1u);
   EXPECT_TRUE(Logged(kLogInfo, "Treating power off as clean for vm vm-1"));
   ASSERT_TRUE(off->_pwrStateReason.isSet);
   EXPECT_EQ(off->_pwrStateReason.value, VmStateChange::kUserAction);
   EXPECT_TRUE(off->_unProtectReq.IsTrue());
   // Holds both for an unset flag and for one set to false; only a claim that the VM runs here
   // would fail.
   EXPECT_FALSE(off->_pwrLocalHost.IsTrue());
   EXPECT_EQ(powerOffFilesRemoved_, std::vector<std::string>{"vm-1"});
   EXPECT_EQ(Record("vm-1")->powerState, Vm::kPoweredOff);

   // An FT secondary is not unprotected.
   OnAt("vm-2", {kLocal});
   // Everything else matches vm-1, so the missing unprotect request can only come from the type.
   Record("vm-2")->type = Vm::kFtSecondary;
   Ref<VmStateChange> secondary = Power("vm-2", Vm::kPoweredOff);
   Apply({secondary});
   EXPECT_FALSE(secondary->_unProtectReq.IsSet());
}

TEST_F(VmApplyTest, TheAgentsOwnPowerOffIsAnnouncedEvenForAnInvalidVm) {
   OnAt("vm-1", {kLocal});
   Record("vm-1")->connectionState = 1u;  // neither connected nor inaccessible
   {
      ZarvMutexHold hold(inventory_->GetLock());
      // Membership in this set is what marks the coming power-off as the agent's own. The apply
      // then gives the reason kRavikPowerOff and takes the VM out of the set, so a later power-off
      // is not attributed to the agent.
      PoweringOffVms().insert("vm-1");
   }
   Ref<VmStateChange> off = Off("vm-1", "", true);
   EXPECT_EQ(Apply({off}).size(), 1u);
   ASSERT_TRUE(off->_pwrStateReason.isSet);
   EXPECT_EQ(off->_pwrStateReason.value, VmStateChange::kRavikPowerOff);
   EXPECT_TRUE(Logged(kLogVerbose, "Removed vm-1 from powering off set"));
   {
      ZarvMutexHold hold(inventory_->GetLock());
      EXPECT_EQ(PoweringOffVms().count("vm-1"), 0u);
   }

   // Not being powered off by the agent, an invalid VM's news stay here.
   OnAt("vm-2", {kLocal});
   Record("vm-2")->connectionState = 1u;
   Ref<VmStateChange> memory(new VmStateChange("vm-2"));
   memory->_memRes.SetValue(64);
   EXPECT_FALSE(Announced(memory));
   EXPECT_TRUE(Logged(kLogInfo, "Not sending notifications for invalid vm vm-2"));
}

// For a local VM that cannot be reached, a clean power-off may be rewritten as unclean. The host
// version decides: 3.5.0 and 4.1.0 keep the flag, 5.0.0 turns it to false. The rest of the test
// shows that an unreachable home datastore has the same effect and that the masking can be
// switched off.
TEST_F(VmApplyTest, InaccessibleVmsCleanPowerOffIsMaskedByHostVersion) {
   struct Case {
      const char *version;
      bool clean;
   };
   for (const Case &c : {Case{"3.5.0", true}, Case{"4.1.0", true}, Case{"5.0.0", false}}) {
      SCOPED_TRACE(c.version);
      // Replaces the local host's entry, so the version of this row is in place before the VM is
      // set up and powered off.
      AddHost(kLocal, 0, c.version);
      OnAt("vm-1", {kLocal});
      Record("vm-1")->connectionState = 3u;
      Ref<VmStateChange> off = Off("vm-1", "", true);
      EXPECT_EQ(Apply({off}).size(), 1u) << "inaccessible VMs are announced while masking";
      EXPECT_EQ(off->_cleanPwrOff.value, c.clean);
      // Held to the end of the iteration, after the last Apply of the row. Without the clearing,
      // vm-1 would enter the next row with its old connection state and power state.
      ZarvMutexHold hold(inventory_->GetLock());
      Vms().clear();
      HostToVmMap().clear();
   }
   // Home datastore out of reach counts as inaccessible.
   AddHost(kLocal, 0, "7.0");
   OnAt("vm-2", {kLocal});
   // Replaced only after OnAt, so the VM is powered on while its datastore still counts as
   // reachable and only the power-off sees it out of reach. The hook stays like this for vm-3.
   Neighbours().canHostAccessVmHomeDatastore = [](const std::string &, const std::string &, bool) { return false; };
   Ref<VmStateChange> off = Off("vm-2", "", true);
   Apply({off});
   EXPECT_FALSE(off->_cleanPwrOff.value);
   EXPECT_TRUE(Logged(kLogInfo, "Treating power off as unclean for inaccessible vm vm-2"));
   // Without masking the flag stays.
   SetMaskCleanShutdown(false);
   OnAt("vm-3", {kLocal});
   Ref<VmStateChange> kept = Off("vm-3", "", true);
   Apply({kept});
   EXPECT_TRUE(kept->_cleanPwrOff.value);
}

// The protected record survives, but the host association goes from both the record and the host
// map. The state becomes unknown, not powered off, because an unclean power-off does not say that
// the VM was meant to stop.
TEST_F(VmApplyTest, RemoteUncleanPowerOffOnTheOnlyHostLeavesTheVmUnknown) {
   OnAt("vm-1", {"host-2"});
   Ref<VmStateChange> off = Off("vm-1", "host-2", false);
   std::vector<Ref<VmStateChange>> batch = Apply({off});
   ASSERT_EQ(batch.size(), 1u);
   Ref<Vm> vm = Record("vm-1");
   EXPECT_EQ(vm->powerState, Vm::kPowerUnknown);
   EXPECT_TRUE(vm->hostMoIds.empty());
   EXPECT_FALSE(OnHostMap("host-2", "vm-1"));
   EXPECT_TRUE(Logged(kLogVerbose, "Vm vm-1 uncleanly powered off; alreadyCreated=true"));
}

TEST_F(VmApplyTest, LateUncleanPowerOffIsIgnoredWhileTheVmRunsElsewhere) {
   OnAt("vm-1", {"host-2"});
   // Empties the host list first, so the power-on from host-3 makes it the sole host. The late
   // report from host-2 then meets a power-on count of 1 that belongs to host-3, and its power
   // state is dropped.
   Apply({Power("vm-1", Vm::kPowerUnknown, "host-2")});
   Apply({Power("vm-1", Vm::kPoweredOn, "host-3")});
   Ref<VmStateChange> late = Off("vm-1", "host-2", false);
   Apply({late});
   EXPECT_FALSE(late->_pwrState.isSet);
   EXPECT_TRUE(Logged(kLogVerbose, "Ignoring unclean power off change for vm vm-1: powerOnCount=1"));
   Ref<Vm> vm = Record("vm-1");
   EXPECT_EQ(vm->powerState, Vm::kPoweredOn);
   EXPECT_EQ(vm->hostMoIds.size(), 1u);
   EXPECT_EQ(vm->hostMoIds.count("host-3"), 1u);
}

// While two hosts list the VM, a report that it is not configured for FT must not wipe the FT
// data. State 0, a null pair configuration and the non-FT type are all taken out of the change and
// the record keeps state 2, whereas state 3 from the same host goes through.
TEST_F(VmApplyTest, FtValuesAreSuppressedUnderGlimov) {
   OnAt("vm-1", {"host-2", "host-3"});
   Record("vm-1")->ftState = 2;
   Record("vm-1")->type = Vm::kFtPrimary;
   Record("vm-1")->ftPairCfg = std::string("/vmfs/vm-1b.cfg");
   Ref<VmStateChange> notConfigured(new VmStateChange("vm-1"));
   notConfigured->_host = "host-3";
   notConfigured->_ftState = 0u;
   notConfigured->_ftPaircfg.SetNull();
   notConfigured->_type = static_cast<uint32_t>(Vm::kNonFt);
   EXPECT_FALSE(Announced(notConfigured));
   EXPECT_FALSE(notConfigured->_ftState.isSet);
   EXPECT_FALSE(notConfigured->_ftPaircfg.IsSet());
   EXPECT_FALSE(notConfigured->_type.isSet);
   EXPECT_EQ(Record("vm-1")->ftState, 2u);
   EXPECT_EQ(Record("vm-1")->type, Vm::kFtPrimary);
   EXPECT_TRUE(Logged(kLogInfo, "Suppress nonConfigured state from host host-3, since the FT VM vm-1 is under Glimov"));

   Ref<VmStateChange> needsSecondary(new VmStateChange("vm-1"));
   needsSecondary->_host = "host-3";
   needsSecondary->_ftState = 3u;
   EXPECT_TRUE(Announced(needsSecondary));
   EXPECT_EQ(Record("vm-1")->ftState, 3u);

   // A VM marked for FT keeps needSecondary in the record but not in the announcement.
   FtMarks()["vm-1"] = Brask::Ref<Brask::System::ScheduledItem>();
   // Back to 2, because the previous step left 3 in the record and a further 3 would be an
   // ordinary repeat, not a suppressed state.
   Record("vm-1")->ftState = 2;
   Ref<VmStateChange> marked(new VmStateChange("vm-1"));
   marked->_host = "host-3";
   marked->_ftState = 3u;
   EXPECT_FALSE(Announced(marked));
   EXPECT_FALSE(marked->_ftState.isSet);
   EXPECT_TRUE(Logged(kLogInfo, "Suppress needSecondary state since Dovc is starting secondary for vm vm-1"));
}

TEST_F(VmApplyTest, StorageGlimovingVmsAnnounceOnlyProtection) {
   OnAt("vm-1", {"host-2"});
   SGlimovMarks()["vm-1"] = Brask::Ref<Brask::System::ScheduledItem>();
   Ref<VmStateChange> memory(new VmStateChange("vm-1"));
   memory->_host = "host-2";
   memory->_memRes.SetValue(99);
   EXPECT_FALSE(Announced(memory));
   // Suppression concerns the announcement only. The record takes the new reservation, so it is
   // current once the mark is gone.
   EXPECT_EQ(Record("vm-1")->memReservation, 99u);
   EXPECT_TRUE(Logged(kLogInfo, "Not sending notifications for storage Glimoving vm vm-1"));
   Ref<VmStateChange> unprotect(new VmStateChange("vm-1"));
   unprotect->_protected.Set(false);
   EXPECT_TRUE(Announced(unprotect));
}

// A null reservation is stored as 0, but it is not compared with that 0 as a plain value would be.
// The second null therefore counts as a change again and logs a second line, unlike the repeated
// 512 in the identical-repeat test.
TEST_F(VmApplyTest, NullReservationChangesEachTime) {
   OnAt("vm-1", {"host-2"});
   for (int i = 0; i < 2; ++i) {
      Ref<VmStateChange> change(new VmStateChange("vm-1"));
      change->_host = "host-2";
      change->_memRes.SetNull();
      EXPECT_TRUE(Announced(change)) << i;
      EXPECT_EQ(Record("vm-1")->memReservation, 0u);
   }
   EXPECT_EQ(Count(kLogVerbose, "vm vm-1 from host-2 changed inventory  memRes=(null)"), 2);
}

// Contrasts two endings. After a clean local power-off the record still follows later changes, but
// listeners hear nothing more. After an unclean one from a remote host the VM is merely unknown,
// so its later changes are still announced.
TEST_F(VmApplyTest, AfterACleanPowerOffLaterChangesStayUnannounced) {
   OnAt("vm-1", {kLocal});
   Apply({Off("vm-1", "", true)});
   Ref<VmStateChange> memory(new VmStateChange("vm-1"));
   memory->_memRes.SetValue(128);
   EXPECT_FALSE(Announced(memory));
   EXPECT_EQ(Record("vm-1")->memReservation, 128u);

   OnAt("vm-2", {"host-2"});
   Apply({Off("vm-2", "host-2", false)});
   Ref<VmStateChange> later(new VmStateChange("vm-2"));
   later->_overhead = int64_t{33};
   EXPECT_TRUE(Announced(later));
}

// A power-on sets the unprotect request to false instead of leaving it unset, which withdraws an
// earlier request. The change is announced although the log line for an invalid VM is written too,
// so that line alone does not prove silence.
TEST_F(VmApplyTest, RemoteOnAndLocalOnClearUnprotectRequestAndAreAnnounced) {
   Ref<VmStateChange> local = Power("vm-1", Vm::kPoweredOn);
   local->_cnxState = 1u;  // an invalid VM
   EXPECT_EQ(Apply({local}).size(), 1u);
   EXPECT_TRUE(local->_unProtectReq.IsSet());
   EXPECT_FALSE(local->_unProtectReq.IsTrue());
   EXPECT_TRUE(Logged(kLogInfo, "Not sending notifications for invalid vm vm-1"));
}

TEST_F(VmApplyTest, BatchIsAnnouncedOnceAfterTheLockIsReleasedAndSentFirstOnASlave) {
   SetClusterState(InventoryManagerImpl::kSlave);
   OnAt("vm-2", {"host-2"});
   // The set-up already ran as a slave and sent its own change, so both the ids and the counter
   // start afresh here.
   sentToMaster_.clear();
   vms_->sent = 0;
   std::vector<Ref<VmStateChange>> batch =
      Apply({Power("vm-1", Vm::kPoweredOn, "host-2"), Power("vm-2", Vm::kPoweredOn, "host-2"),
             Power("vm-3", Vm::kPoweredOn, "host-3")});
   ASSERT_EQ(batch.size(), 2u) << "the repeat of vm-2 is not announced";
   EXPECT_EQ(batch[0]->_id, "vm-1");
   EXPECT_EQ(batch[1]->_id, "vm-3");
   EXPECT_EQ(sentToMaster_, (std::vector<std::string>{"vm-1", "vm-3"}));
   EXPECT_EQ(vms_->sentAtAnnounce.back(), 2u) << "sent before announced";
   EXPECT_FALSE(vms_->lockHeld);

   // Nothing announced: one empty announcement; a master sends nothing.
   SetClusterState(InventoryManagerImpl::kMaster);
   EXPECT_TRUE(Apply({Power("vm-1", Vm::kPoweredOn, "host-2")}).empty());
   EXPECT_TRUE(Apply({}).empty());
   Apply({Power("vm-4", Vm::kPoweredOn, "host-2")});
   // Still the two ids from the slave phase: vm-4 is news to the listeners, but as a master this
   // host sends it nowhere.
   EXPECT_EQ(sentToMaster_.size(), 2u);
}

TEST_F(VmApplyTest, AFailingApplyStillAnnouncesWhatWasApplied) {
   OnAt("vm-2", {kLocal});
   VmApply().removePowerOffFile = [](const std::string &) { throw std::runtime_error("power-off file"); };
   // The local power-on of vm-2 ... removes its power-off file first; vm-1 before it is applied.
   Record("vm-2")->localPowerState = static_cast<uint32_t>(Vm::kPoweredOff);
   const size_t before = vms_->batches.size();
   // Called directly instead of through the queue, so that the exception arrives in this thread.
   // vm-1 comes first and is complete when vm-2 fails; the batch announced on the way out holds
   // vm-1 alone.
   EXPECT_THROW(inventory_->ApplyVmStateChanges({Power("vm-1", Vm::kPoweredOn, "host-2"), Power("vm-2", 0)}),
                std::runtime_error);
   ASSERT_EQ(vms_->batches.size(), before + 1);
   ASSERT_EQ(vms_->batches.back().size(), 1u);
   EXPECT_EQ(vms_->batches.back()[0]->_id, "vm-1");
   EXPECT_FALSE(vms_->lockHeld);
   // The lock must be released on the exception path too, or the next update would find it still
   // held.
   EXPECT_FALSE(inventory_->GetLock()->IsLockedByCurrentThread());
}

TEST_F(VmApplyTest, DecreasedVnicReservationTellsTheMastersPlacement) {
   SetClusterState(InventoryManagerImpl::kMaster);
   // The same vNIC key and backing each time, so two maps differ only in the amount. Each call
   // builds new objects, which keeps the second map from passing as the same one.
   auto reservation = [](int64_t amount) {
      Ref<Vm::VnicReservation> entry(new Vm::VnicReservation());
      entry->_backingId = "backing-1";
      entry->_reservation = amount;
      return std::make_shared<const Vm::VnicReservationMap>(Vm::VnicReservationMap{{1, entry}});
   };
   OnAt("vm-1", {"host-2"});
   Ref<VmStateChange> more(new VmStateChange("vm-1"));
   more->_host = "host-2";
   more->_vnicResInfo = reservation(100);
   Apply({more});
   EXPECT_TRUE(hostChanges_->changes.empty());
   Ref<VmStateChange> less(new VmStateChange("vm-1"));
   less->_host = "host-2";
   less->_vnicResInfo = reservation(40);
   // Going from 100 to 40 frees 60, so placement may now find room that it lacked before. The rise
   // to 100 released nothing and therefore told nobody.
   Apply({less});
   ASSERT_EQ(hostChanges_->changes.size(), 1u);
   // The notice names the local host, not host-2 where the VM runs.
   EXPECT_EQ(hostChanges_->changes[0]->hostId, kLocal);
   EXPECT_TRUE(hostChanges_->changes[0]->capacityIncreased);
   EXPECT_TRUE(Logged(kLogVerbose, "Notify placement manager that unreserved pnic bandwidth has increased"));
}

TEST_F(VmApplyTest, AddingAVmDropsHostsThatAreNotLive) {
   OnAt("vm-1", {"host-2"});
   AddHost("host-2", 2);  // dead
   // The check of the other hosts happens when a host is added to the VM: host-3 goes in and
   // host-2, now in state 2, comes out of the record and the host map.
   Apply({Power("vm-1", Vm::kPoweredOn, "host-3")});
   Ref<Vm> vm = Record("vm-1");
   EXPECT_EQ(vm->hostMoIds.count("host-2"), 0u);
   EXPECT_EQ(vm->hostMoIds.count("host-3"), 1u);
   EXPECT_FALSE(OnHostMap("host-2", "vm-1"));

   // A host missing from the inventory is logged and kept.
   {
      ZarvMutexHold hold(inventory_->GetLock());
      Hosts().erase("host-3");
   }
   Apply({Power("vm-1", Vm::kPoweredOn, "host-4")});
   EXPECT_TRUE(Logged(kLogError, "Could not find host host-3"));
   // The two are host-3, which is kept although its entry is missing, and the newly added host-4.
   // Only a host known not to be live is dropped.
   EXPECT_EQ(Record("vm-1")->hostMoIds.size(), 2u);
}

TEST_F(VmApplyTest, ReconcilingAHostsReport) {
   OnAt("vm-1", {"host-2"});
   OnAt("vm-2", {"host-2"});
   std::vector<Ref<VmStateChange>> changes;
   {
      ZarvMutexHold hold(inventory_->GetLock());
      // Compares the inventory's view of host-2, vm-1 and vm-2, with the reported vm-1 and vm-3,
      // and appends the differences. vm-1 matches and yields nothing, vm-3 is new and reported as
      // on, and vm-2 is absent and becomes unknown. The new VMs come before the missing ones. The
      // caller holds the inventory lock.
      inventory_->ReconcileHostVms("host-2", {"vm-1", "vm-3"}, changes);
   }
   ASSERT_EQ(changes.size(), 2u);
   EXPECT_EQ(changes[0]->_id, "vm-3");
   EXPECT_EQ(changes[0]->_pwrState.value, Vm::kPoweredOn);
   EXPECT_EQ(changes[1]->_id, "vm-2");
   EXPECT_EQ(changes[1]->_pwrState.value, Vm::kPowerUnknown);
   EXPECT_EQ(changes[1]->_host, "host-2");
   EXPECT_TRUE(Logged(kLogVerbose, "Host host-2 has 1 powered on VMs and 1 may have failed"));
}

// The change finds the inventory on its own, without the queue or an inventory passed in. The lock
// is taken here by the caller.
TEST_F(VmApplyTest, TheRecordsOwnApplyMergesIntoTheProcessWideInventory) {
   Ref<VmStateChange> change = Power("vm-1", Vm::kPoweredOn, "host-2");
   {
      ZarvMutexHold hold(inventory_->GetLock());
      EXPECT_TRUE(change->Apply());
   }
   ASSERT_TRUE(Record("vm-1"));
   EXPECT_TRUE(OnHostMap("host-2", "vm-1"));
}

// The count is the number of hosts, less one if the local state is known and not powered on. With
// two hosts an unset or powered-on local state gives 2, and a powered-off one gives 2 - 1 = 1.
TEST(VmPowerOnCount, CountsHostsLessOneWhenNotOnHere) {
   Vm vm;
   EXPECT_EQ(vm.GetPowerOnCount(), 0);
   vm.hostMoIds = {{"host-2", "a"}, {"host-3", "b"}};
   EXPECT_EQ(vm.GetPowerOnCount(), 2);
   vm.localPowerState = static_cast<uint32_t>(Vm::kPoweredOn);
   EXPECT_EQ(vm.GetPowerOnCount(), 2);
   vm.localPowerState = static_cast<uint32_t>(Vm::kPoweredOff);
   EXPECT_EQ(vm.GetPowerOnCount(), 1);
}

}  // namespace
}  // namespace InventoryTesting
