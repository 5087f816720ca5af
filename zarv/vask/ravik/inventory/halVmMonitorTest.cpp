// The VM monitor: scripted batches of VM updates against the host-management service double for
// its reads, and one power change of the double that travels the whole way to the inventory's
// announcement.

#include "zarv/vask/ravik/inventory/halVmMonitor.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/halVmMonitorTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Pektra::Core::ObjectUpdate;
using Pektra::Core::ObjectUpdateKind;
using Vask::HalVmMonitor;
using Vask::Notifications::ExecutionInterrupt;
using Vask::Notifications::VmAppStateChange;
using Vask::Notifications::VmHeartbeatStateChange;
using Vask::Notifications::VmStateChange;
using VmMonitorTesting::VmRef;

using Batch = Pektra::DataArray<ObjectUpdate>;
using Changes = std::vector<std::pair<std::string, Ref<Pektra::Any>>>;

// Builds the value from the enumeration's run-time type and a constant's name, so a case can spell
// a state the way the service does, such as "poweredOn".
Ref<Pektra::Any> Enum(const Pektra::EnumType *type, const std::string &name) {
   Ref<Pektra::Any> value;
   type->CreateValue(name, value);
   return value;
}
// Takes the run-time type from the C++ enumeration, so a caller gives just the constant's name:
// Enum<Tamsk::VirtualMachine::PowerState>("suspended").
template <class E>
Ref<Pektra::Any> Enum(const std::string &name) {
   return Enum(Pektra::GetEnumType<E>(), name);
}
// The boxed type is the argument's exact C++ type. That is why the cases write int64_t{500} and
// Box<std::string>("..."): a plain 500 would be boxed as an int and a bare literal would not
// become a std::string.
template <class T>
Ref<Pektra::Any> Box(const T &value) {
   return Ref<Pektra::Any>(new Pektra::Primitive<T>(value));
}

// Every change is an assignment, also one whose value is null; a null value is how the cases
// report a property that has lost its value. Without changes the set is an empty array and not
// null, which is what the leave updates carry.
Ref<ObjectUpdate> Update(ObjectUpdateKind kind, const std::string &moId, const Changes &changes = {}) {
   Ref<ObjectUpdate> update(new ObjectUpdate());
   update->kind = kind;
   update->obj = VmRef(moId);
   update->changeSet = new Pektra::DataArray<Pektra::Core::Change>();
   for (const auto &[path, value] : changes) {
      Ref<Pektra::Core::Change> change(new Pektra::Core::Change());
      change->name = Pektra::PropertyPath(path);
      change->op = Pektra::Core::PropertyChangeOp::assign;
      change->val = value;
      update->changeSet->Append(change.GetPtr());
   }
   return update;
}

Ref<Batch> BatchOf(const std::vector<Ref<ObjectUpdate>> &updates) {
   Ref<Batch> batch(new Batch());
   for (const auto &update : updates) {
      batch->Append(update.GetPtr());
   }
   return batch;
}

// An entry names its datastore and leaves its other fields as constructed. The MoIds, such as
// "ds-7", are free text that need not belong to a datastore of the service double.
Ref<Pektra::DataArray<Tamsk::Vm::StorageInfo::UsageOnDatastore>> Usage(const std::vector<std::string> &datastores) {
   Ref<Pektra::DataArray<Tamsk::Vm::StorageInfo::UsageOnDatastore>> list(
      new Pektra::DataArray<Tamsk::Vm::StorageInfo::UsageOnDatastore>());
   for (const std::string &moId : datastores) {
      Ref<Tamsk::Vm::StorageInfo::UsageOnDatastore> usage(new Tamsk::Vm::StorageInfo::UsageOnDatastore());
      Pektra::MoRef::Get(usage->datastore, Pektra::GetManagedType<Tamsk::Datastore>(), moId);
      list->Append(usage.GetPtr());
   }
   return list;
}

// Flattens the record's map to datastore MoId -> swap-only flag, so that it compares by value and
// not by reference. A record without the map gives the same empty result as one whose map is
// empty.
std::map<std::string, bool> InUse(const VmStateChange &change) {
   std::map<std::string, bool> out;
   if (change._datastoresInUse) {
      for (const auto &[key, swapOnly] : *change._datastoresInUse) {
         out[key->GetString()] = swapOnly;
      }
   }
   return out;
}

// Every announced record of the type, in order.
template <class T>
class Recorder : public Vask::Notifications::NotificationHandler<T>, public Brask::ObjectImpl {
public:
   // Appends, so the list grows over the whole test and keeps the order of the announcements. The
   // mutex lets announcements arrive on another thread while the test polls Seen.
   void Handle(const Vask::Notifications::Notification<T> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _seen.insert(_seen.end(), notification->changes.begin(), notification->changes.end());
   }
   // Returns a copy, so the caller can walk it without the lock while further announcements come
   // in.
   std::vector<Ref<T>> Seen() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _seen;
   }

private:
   std::mutex _mutex;
   std::vector<Ref<T>> _seen;
};

// Drives the monitor below its posting step: Run hands a batch to Collect and leaves the records
// in the three lists, while the two recorders see what the inventory announces from its queue. A
// test calls Connect first, then Known if the VM should count as already read.
class VmMonitorTest : public VmMonitorTesting::VmMonitorFixture {
protected:
   // The listeners are registered per test, each with its own recorders, and have to be taken off
   // again in TearDown, or announcements of a later test would still be addressed to them.
   void SetUp() override {
      VmMonitorFixture::SetUp();
      Vask::Notifications::AddListener<ExecutionInterrupt>(interrupts_.GetPtr());
      Vask::Notifications::AddListener<VmStateChange>(vmChanges_.GetPtr());
   }
   // The recorders stay registered while the base fixture shuts down and are removed after it; as
   // members they outlive both steps.
   void TearDown() override {
      VmMonitorFixture::TearDown();
      Vask::Notifications::RemoveListener<ExecutionInterrupt>(interrupts_.GetPtr());
      Vask::Notifications::RemoveListener<VmStateChange>(vmChanges_.GetPtr());
   }

   // Gives a null reference when the double has no datastore of that name, so a caller that
   // dereferences the result has to name an existing one, such as "ds1".
   Ref<Pektra::MoRef> Datastore(const std::string &name) {
      auto datastore = service_->GetInventory().FindDatastore(name);
      return datastore ? Ref<Pektra::MoRef>(datastore->_GetMoRef()) : Ref<Pektra::MoRef>();
   }

   // The configuration path of vm-42 on the double's ds1.
   std::string VmId() { return (dir_ / "ds1") + "/vm-42/vm-42.vmx"; }

   // Collect appends to the lists it is given, so they are emptied first and always describe the
   // last batch alone. The recorders are not reset here: what they saw adds up over all the runs
   // of a test.
   void Run(const std::vector<Ref<ObjectUpdate>> &updates) {
      vms_.clear();
      heartbeats_.clear();
      apps_.clear();
      Collect(BatchOf(updates).GetPtr(), vms_, heartbeats_, apps_);
   }
   // Puts the VM in the monitor's map without a read from the service. The next modify update is
   // then handled property by property; without this the VM would be new and read whole, giving
   // one record of each type.
   void Known() { Remember(vmMoId_, VmId()); }

   // The inventory knows the VM as this host's.
   void InInventory() {
      // The record carries both the cluster-wide id and the MoId, and goes under the local host.
      // Being known to the monitor (Known) and being in the inventory are separate conditions, and
      // a test sets up each one it needs.
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = VmId();
      vm->moId = vmMoId_;
      inventory_->AddVmsToHost({vm}, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   }

   HalVmMonitor::VmChanges vms_;
   HalVmMonitor::HeartbeatChanges heartbeats_;
   HalVmMonitor::AppChanges apps_;
   // Created with the fixture object, so both recorders exist before SetUp registers them.
   Ref<Recorder<ExecutionInterrupt>> interrupts_{new Recorder<ExecutionInterrupt>()};
   Ref<Recorder<VmStateChange>> vmChanges_{new Recorder<VmStateChange>()};
};

// An enter update serves just as the signal to read the VM; all expected values come from the
// double, prepared by the commands. The string in the change set is no valid heartbeat status, so
// a monitor that looked at it would drop the update and the three lists would stay empty.
TEST_F(VmMonitorTest, ANewVmIsReadWholeAndItsChangeSetIgnored) {
   Connect();
   Command("vm set vm-42 config.hardware.numCPU=4");
   Command("vm heartbeat vm-42 stop");
   // A change set that would fail if it were read.
   Run({Update(ObjectUpdateKind::enter, vmMoId_, {{"guestHeartbeatStatus", Box<std::string>("bad")}})});
   ASSERT_EQ(vms_.size(), 1u);
   ASSERT_EQ(heartbeats_.size(), 1u);
   ASSERT_EQ(apps_.size(), 1u) << "queued although it carries nothing";
   const VmStateChange &vm = *vms_[0];
   EXPECT_EQ(vm._id, VmId());
   EXPECT_EQ(vm._moId, vmMoId_);
   EXPECT_EQ(vm._pwrState, Pektra::Optional<uint32_t>(VmStateChange::kPoweredOff));
   EXPECT_EQ(vm._cnxState, Pektra::Optional<uint32_t>(0u));
   // Null is a state of its own in a TriState: the service was asked and had no value. It differs
   // from a field that the record says nothing about.
   EXPECT_TRUE(vm._cleanPwrOff.IsNull());
   EXPECT_EQ(vm._type, Pektra::Optional<uint32_t>(Vask::Inventory::Vm::kNonFt));
   EXPECT_FALSE(vm._ftPaircfg.IsSet());
   EXPECT_EQ(vm._numCpu, Pektra::Optional<int32_t>(4));
   EXPECT_FALSE(vm._memRes.IsSet()) << "no allocation in the configuration";
   EXPECT_FALSE(vm._overhead.isSet) << "powered off";
   // A whole read reports the network maps even for a VM without virtual NICs, as present and
   // empty. Flag and pointer are both asserted because the next line dereferences the map.
   ASSERT_TRUE(vm._dvsSwitchMap.isSet && vm._dvsSwitchMap.value);
   EXPECT_TRUE(vm._dvsSwitchMap.value->empty());
   ASSERT_TRUE(vm._vnicResInfo.isSet && vm._vnicResInfo.value);
   // The double's disk-less VM uses its datastore for swap only.
   EXPECT_EQ(InUse(vm), (std::map<std::string, bool>{{Datastore("ds1")->GetId(), true}}));
   const VmHeartbeatStateChange &heartbeat = *heartbeats_[0];
   EXPECT_EQ(heartbeat._id, VmId());
   EXPECT_EQ(heartbeat._guestHeartbeatStatus, Pektra::Optional<uint32_t>(3u)) << "red";
   EXPECT_EQ(heartbeat._toolsStatus, Pektra::Optional<uint32_t>(3u));
   EXPECT_FALSE(heartbeat._appHeartbeatStatus.isSet);
   EXPECT_FALSE(heartbeat._onlineStandby.IsSet());
   EXPECT_EQ(apps_[0]->_id, VmId());
   EXPECT_FALSE(apps_[0]->_appState.isSet);

   // The VM is in the map once the whole read has succeeded, so its next modify update will be
   // handled as that of a known VM.
   std::string known;
   ASSERT_TRUE(HalVmMonitor::GetInstance().FindVmId(vmMoId_, known));
   EXPECT_EQ(known, VmId());
   EXPECT_EQ(CountInvt(kLogVerbose, "Adding new vm: vmPath=" + VmId() + ", moId=" + vmMoId_), 1);
   // A configuration without FT data is no failure: the warning is logged once, and the VM is
   // still added with type kNonFt.
   EXPECT_EQ(CountInvt(kLogWarning, "Missing ftInfo. ftInfo is null for " + VmId()), 1);
}

TEST_F(VmMonitorTest, AFailedReadLeavesTheVmToItsNextUpdate) {
   Connect();
   // The double fails the coming read. The second Run below reads successfully without any further
   // command, so the test relies on this failure being used up by the first one.
   Command("fail retrieveProperties");
   Run({Update(ObjectUpdateKind::enter, vmMoId_)});
   EXPECT_TRUE(vms_.empty() && heartbeats_.empty() && apps_.empty());
   std::vector<std::string> warnings = Invt(kLogWarning);
   ASSERT_EQ(warnings.size(), 1u);
   // rfind with position 0 is a prefix test. The text between the prefix and ". Ignoring vm" is
   // the error's own wording and is left open.
   EXPECT_EQ(warnings[0].rfind("Failed to get config for vm " + vmMoId_ + ": ", 0), 0u) << warnings[0];
   EXPECT_NE(warnings[0].find(". Ignoring vm"), std::string::npos) << warnings[0];
   std::string known;
   EXPECT_FALSE(HalVmMonitor::GetInstance().FindVmId(vmMoId_, known));

   // The VM is still unknown, so even a modify update makes the monitor read it whole. This is how
   // a VM whose first read failed is picked up later, without a second enter update.
   Run({Update(ObjectUpdateKind::modify, vmMoId_,
               {{"runtime.powerState", Enum<Tamsk::VirtualMachine::PowerState>("poweredOn")}})});
   EXPECT_EQ(vms_.size(), 1u);
   EXPECT_TRUE(HalVmMonitor::GetInstance().FindVmId(vmMoId_, known));
}

TEST_F(VmMonitorTest, ChangesOfAKnownVm) {
   Connect();
   Known();
   // An allocation object that exists but has no reservation. It must yield no record, unlike a
   // null value sent for the reservation path itself, which yields a record with a null
   // reservation.
   Ref<Tamsk::ResourceAllocationInfo> noReservation(new Tamsk::ResourceAllocationInfo());
   Ref<Tamsk::ResourceAllocationInfo> reserved(new Tamsk::ResourceAllocationInfo());
   reserved->reservation = int64_t{1024};
   Ref<Tamsk::Vm::GuestInfo> greenApp(new Tamsk::Vm::GuestInfo());
   greenApp->appHeartbeatStatus = std::string("appStatusGreen");

   // One update of the known VM and what it must give: the number of records of each type, a look
   // into them, and the exact log lines. As errors and warnings default to empty, a case that
   // lists none also demands that nothing is logged at those levels.
   struct Case {
      const char *name;
      Changes changes;
      size_t vms, heartbeats, apps;
      // Gets null for each type without a record, so a check may touch just the records whose
      // count in its case is 1.
      std::function<void(const VmStateChange *, const VmHeartbeatStateChange *, const VmAppStateChange *)> check;
      std::vector<std::string> errors = {};
      std::vector<std::string> warnings = {};
   };
   using Pu32 = Pektra::Optional<uint32_t>;
   const std::vector<Case> cases = {
      {"kernel crash without value", {{"guest.guestKernelCrashed", nullptr}}, 0, 0, 0, nullptr},
      {"kernel crash",
       {{"guest.guestKernelCrashed", Box(true)}},
       0,
       1,
       0,
       [](auto *, auto *hb, auto *) { EXPECT_TRUE(hb->_guestKernelCrashed.IsTrue()); }},
      {"online standby without value",
       {{"runtime.onlineStandby", nullptr}},
       0,
       1,
       0,
       [](auto *, auto *hb, auto *) { EXPECT_FALSE(hb->_onlineStandby.IsSet()); }},
      {"online standby",
       {{"runtime.onlineStandby", Box(true)}},
       0,
       1,
       0,
       [](auto *, auto *hb, auto *) { EXPECT_TRUE(hb->_onlineStandby.IsTrue()); }},
      {"guest heartbeat without value",
       {{"guestHeartbeatStatus", nullptr}},
       0,
       1,
       0,
       [](auto *, auto *hb, auto *) { EXPECT_EQ(hb->_guestHeartbeatStatus, Pu32(0u)); }},
      {"guest heartbeat",
       {{"guestHeartbeatStatus", Enum<Tamsk::ManagedEntity::Status>("yellow")}},
       0,
       1,
       0,
       [](auto *, auto *hb, auto *) { EXPECT_EQ(hb->_guestHeartbeatStatus, Pu32(2u)); }},
      {"not under runtime", {{"runtimeX", Box(true)}}, 0, 0, 0, nullptr},
      {"under runtime, no rule", {{"runtime[0]", Box(true)}}, 0, 0, 0, nullptr},
      {"guest in other letters",
       {{"GUEST", greenApp}},
       0,
       1,
       0,
       [](auto *, auto *hb, auto *) { EXPECT_EQ(hb->_appHeartbeatStatus, Pu32(1u)); }},
      {"guest without value", {{"guest", nullptr}}, 0, 0, 0, nullptr},
      {"app state in other letters", {{"guest.AppState", Box<std::string>("appStateOk")}}, 0, 0, 0, nullptr},
      {"app state",
       {{"guest.appState", Box<std::string>("appStateNeedReset")}},
       0,
       0,
       1,
       [](auto *, auto *, auto *app) { EXPECT_EQ(app->_appState, Pu32(2u)); }},
      {"unknown app state",
       {{"guest.appState", Box<std::string>("appStateMaybe")}},
       0,
       0,
       0,
       nullptr,
       {},
       {"Ignoring unknown app state: appStateMaybe"}},
      {"app heartbeat",
       {{"guest.appHeartbeatStatus", Box<std::string>("appStatusGreen")}},
       0,
       1,
       0,
       [](auto *, auto *hb, auto *) { EXPECT_EQ(hb->_appHeartbeatStatus, Pu32(1u)); }},
      {"empty app heartbeat",
       {{"guest.appHeartbeatStatus", Box<std::string>("")}},
       0,
       0,
       0,
       nullptr,
       {},
       {"Ignoring empty app heartbeat status"}},
      {"unknown app heartbeat",
       {{"guest.appHeartbeatStatus", Box<std::string>("appStatusBlue")}},
       0,
       0,
       0,
       nullptr,
       {"Ignoring invalid app heartbeat status: appStatusBlue"}},
      {"tools status",
       {{"guest.toolsStatus", Enum<Tamsk::Vm::GuestInfo::ToolsStatus>("toolsOld")}},
       0,
       1,
       0,
       [](auto *, auto *hb, auto *) { EXPECT_EQ(hb->_toolsStatus, Pu32(2u)); }},
      {"datastore usage in other letters",
       {{"Storage.PerDatastoreUsage", Usage({"ds-7"})}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) {
          // The path matched although its letter case differs, while "guest.AppState" above is
          // ignored: letter case is not treated alike for all properties. ds-7 holds none of the
          // VM's disks, hence the true for swap-only.
          EXPECT_EQ(InUse(*vm), (std::map<std::string, bool>{{"ds-7", true}}));
       }},
      {"datastore usage without value",
       {{"storage.perDatastoreUsage", nullptr}},
       0,
       0,
       0,
       nullptr,
       {},
       {"Datastore usage is NULL for " + VmId()}},
      {"cpu limit", {{"config.cpuAllocation.limit", Box(int64_t{5})}}, 0, 0, 0, nullptr},
      {"memory allocation without reservation", {{"config.memoryAllocation", noReservation}}, 0, 0, 0, nullptr},
      {"memory allocation",
       {{"config.memoryAllocation", reserved}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) { EXPECT_EQ(vm->_memRes, Vask::TriState<int64_t>(1024)); }},
      {"memory reservation without value",
       {{"config.memoryAllocation.reservation", nullptr}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) {
          // A reservation reported without a value is passed on as null and not dropped. The CPU
          // side stays untouched, which shows that the two allocations are told apart by path.
          EXPECT_TRUE(vm->_memRes.IsNull());
          EXPECT_FALSE(vm->_cpuRes.IsSet());
       }},
      {"cpu reservation",
       {{"config.cpuAllocation.reservation", Box(int64_t{500})}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) { EXPECT_EQ(vm->_cpuRes, Vask::TriState<int64_t>(500)); }},
      {"suspended",
       {{"runtime.powerState", Enum<Tamsk::VirtualMachine::PowerState>("suspended")}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) {
          // The record has no suspended state of its own here: a suspended VM counts as powered
          // off, and so it gets no overhead either.
          EXPECT_EQ(vm->_pwrState, Pu32(VmStateChange::kPoweredOff));
          EXPECT_FALSE(vm->_overhead.isSet);
       }},
      {"powered on",
       {{"runtime.powerState", Enum<Tamsk::VirtualMachine::PowerState>("poweredOn")}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) { EXPECT_EQ(vm->_pwrState, Pu32(VmStateChange::kPoweredOn)); }},
      {"clean power-off without value",
       {{"runtime.cleanPowerOff", nullptr}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) { EXPECT_TRUE(vm->_cleanPwrOff.IsNull()); }},
      {"connection state",
       {{"runtime.connectionState", Enum<Tamsk::VirtualMachine::ConnectionState>("inaccessible")}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) { EXPECT_EQ(vm->_cnxState, Pu32(3u)); }},
      {"connection state not an enumeration",
       {{"runtime.connectionState", Box<std::string>("connected")}},
       0,
       0,
       0,
       nullptr,
       {},
       {"Connection state update is corrupted (not ENUM). Ingore"}},
      {"FT state",
       {{"runtime.faultToleranceState", Enum<Tamsk::VirtualMachine::FaultToleranceState>("running")}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) { EXPECT_EQ(vm->_ftState, Pu32(5u)); }},
      {"no longer FT",
       {{"config.ftInfo", nullptr}},
       1,
       0,
       0,
       [](auto *vm, auto *, auto *) {
          // A null "config.ftInfo" is itself the news that the VM is not FT, so the record sets
          // the type and a null partner. A null on the sub-path "config.ftInfo.role", in the next
          // case, gives no record at all.
          EXPECT_EQ(vm->_type, Pu32(Vask::Inventory::Vm::kNonFt));
          EXPECT_TRUE(vm->_ftPaircfg.IsNull());
       }},
      {"FT role without value", {{"config.ftInfo.role", nullptr}}, 0, 0, 0, nullptr},
      {"question of a VM the inventory does not know",
       {{"runtime.question", new Tamsk::Vm::QuestionInfo()}},
       0,
       0,
       0,
       nullptr,
       {"[HandleVmQuestion] Vm " + VmId() + " does not exist in the inventory"}},
      {"records of all three",
       {{"runtime.cleanPowerOff", Box(false)},
        {"guest.toolsStatus", nullptr},
        {"guest.appState", Box<std::string>("none")},
        {"runtime.onlineStandby", Box(false)}},
       1,
       1,
       1,
       [](auto *vm, auto *hb, auto *app) {
          // Four changes of one update end in three records, because both heartbeat properties go
          // into the same one. The comparison with TriState<bool>(false) makes sure that a
          // reported false is kept as a value and does not turn into null.
          EXPECT_EQ(vm->_cleanPwrOff, Vask::TriState<bool>(false));
          EXPECT_FALSE(hb->_toolsStatus.isSet);
          EXPECT_EQ(app->_appState, Pu32(0u));
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Drops the log lines of the earlier cases, since the exact comparisons at the end of the
      // loop must see those of this case alone.
      capture_.Clear();
      // All cases share one known VM. None of them removes it from the monitor's map, so no case
      // depends on the ones before it.
      Run({Update(ObjectUpdateKind::modify, vmMoId_, c.changes)});
      // The counts are asserted, not just expected: a wrong one ends the whole test here, before a
      // check could dereference a null record.
      ASSERT_EQ(vms_.size(), c.vms);
      ASSERT_EQ(heartbeats_.size(), c.heartbeats);
      ASSERT_EQ(apps_.size(), c.apps);
      for (const auto &vm : vms_) {
         EXPECT_EQ(vm->_id, VmId());
         EXPECT_EQ(vm->_moId, vmMoId_);
      }
      // Cases that expect no record leave the function empty, and an empty std::function tests as
      // false.
      if (c.check) {
         c.check(vms_.empty() ? nullptr : vms_[0].GetPtr(), heartbeats_.empty() ? nullptr : heartbeats_[0].GetPtr(),
                 apps_.empty() ? nullptr : apps_[0].GetPtr());
      }
      EXPECT_EQ(Invt(kLogError), c.errors);
      EXPECT_EQ(Invt(kLogWarning), c.warnings);
   }
}

TEST_F(VmMonitorTest, AQuestionAndTheLeavesAreAnnouncedAsInterrupts) {
   Connect();
   Known();
   // Needed for the question: for a VM the inventory does not have, HandleVmQuestion logs an error
   // and no interrupt follows, as a case of the table above shows.
   InInventory();
   Ref<Tamsk::Vm::QuestionInfo> question(new Tamsk::Vm::QuestionInfo());
   question->id = "question-1";
   Run({Update(ObjectUpdateKind::modify, vmMoId_, {{"runtime.question", question}})});
   EXPECT_TRUE(vms_.empty()) << "the question travels as an interrupt alone";

   // The first leave finds the VM in the map, gives a removed record and forgets the VM. The
   // second leave below therefore meets an unknown MoId and takes the other road, a warning and an
   // interrupt.
   Run({Update(ObjectUpdateKind::leave, vmMoId_)});
   ASSERT_EQ(vms_.size(), 1u);
   EXPECT_EQ(vms_[0]->_id, VmId());
   EXPECT_TRUE(vms_[0]->_removed.IsTrue());
   std::string known;
   EXPECT_FALSE(HalVmMonitor::GetInstance().FindVmId(vmMoId_, known));

   Run({Update(ObjectUpdateKind::leave, vmMoId_)});
   EXPECT_TRUE(vms_.empty());
   EXPECT_EQ(CountInvt(kLogWarning, "Vm " + vmMoId_ + " is not in inventory"), 1);

   // The interrupts do not come back through Run's lists but go onto the inventory's queue, so the
   // queue has to be worked off before the recorder can have seen them.
   InventoryTesting::DrainUpdates(inventory_.GetPtr());
   std::vector<Ref<ExecutionInterrupt>> seen = interrupts_->Seen();
   // Two from three updates, in their order: the question and the second leave. The leave of the
   // known VM became a VM record instead.
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0]->_id, VmId());
   EXPECT_TRUE(seen[0]->_moId.empty());
   EXPECT_FALSE(seen[0]->_removed.IsSet());
   // Compares pointers: the interrupt carries the very question object from the update.
   EXPECT_EQ(seen[0]->_question.GetPtr(), question.GetPtr());
   // For an unknown VM there is no configuration path to give, so the interrupt names it by MoId
   // and leaves the id empty; the question above does the reverse.
   EXPECT_TRUE(seen[1]->_id.empty());
   EXPECT_EQ(seen[1]->_moId, vmMoId_);
   EXPECT_TRUE(seen[1]->_removed.IsTrue());
   EXPECT_FALSE(seen[1]->_question);
}

TEST_F(VmMonitorTest, SwapOnlyDatastoresAreThoseWithoutTheVmsDisks) {
   Connect();
   Known();
   // The VM's configuration in the proxy's cache: one disk on ds-1.
   Ref<Tamsk::Vm::ConfigInfo> config(new Tamsk::Vm::ConfigInfo());
   config->hardware = new Tamsk::Vm::VirtualHardware();
   Ref<Tamsk::Vm::Device::VirtualDisk> disk(new Tamsk::Vm::Device::VirtualDisk());
   Ref<Tamsk::Vm::Device::VirtualDevice::FileBackingInfo> file(new Tamsk::Vm::Device::VirtualDevice::FileBackingInfo());
   Pektra::MoRef::Get(file->datastore, Pektra::GetManagedType<Tamsk::Datastore>(), "ds-1");
   disk->backing = file;
   config->hardware->GetDevice()->Append(disk.GetPtr());
   // Goes to the VM proxy and not to the monitor. The usage updates below bring no configuration,
   // so the monitor has to look up the VM's disks elsewhere, and this fills the cache it finds
   // them in.
   vm_->ProcessUpdates(BatchOf({Update(ObjectUpdateKind::enter, vmMoId_, {{"config", config}})}).GetPtr());

   // The usage names ds-1 and ds-2, the configured disks lie on ds-1 alone: ds-1 gets false, and
   // ds-2, in use without a disk, gets true.
   Run({Update(ObjectUpdateKind::modify, vmMoId_, {{"storage.perDatastoreUsage", Usage({"ds-1", "ds-2"})}})});
   ASSERT_EQ(vms_.size(), 1u);
   EXPECT_EQ(InUse(*vms_[0]), (std::map<std::string, bool>{{"ds-1", false}, {"ds-2", true}}));

   // Holds until the end of the test, so it has to follow the run with the check on. With the
   // check off the disks play no part, and ds-1 is reported as true as well.
   ZarvTesting::ScopedSetting off("ravik.enableSwapOnlyCheck", "false");
   Run({Update(ObjectUpdateKind::modify, vmMoId_, {{"storage.perDatastoreUsage", Usage({"ds-1", "ds-2"})}})});
   ASSERT_EQ(vms_.size(), 1u);
   EXPECT_EQ(InUse(*vms_[0]), (std::map<std::string, bool>{{"ds-1", true}, {"ds-2", true}}));
}

TEST_F(VmMonitorTest, ABadValueDropsOnlyItsOwnUpdate) {
   Connect();
   // Cuts the first three characters off the reply; the rest is used as the MoId of the new VM.
   std::string second = Command("vm add vm-43").substr(3);
   Known();
   Remember(second, "/vmfs/volumes/ds1/vm-43/vm-43.vmx");
   // The first update starts with a good power state and then has a string where a status
   // enumeration is due. The VM record begun for the power state must vanish with it, because
   // records are appended only after the whole update has been handled.
   Run({Update(ObjectUpdateKind::modify, vmMoId_,
               {{"runtime.powerState", Enum<Tamsk::VirtualMachine::PowerState>("poweredOff")},
                {"guestHeartbeatStatus", Box<std::string>("green")}}),
        Update(ObjectUpdateKind::modify, second,
               {{"runtime.powerState", Enum<Tamsk::VirtualMachine::PowerState>("poweredOff")}})});
   ASSERT_EQ(vms_.size(), 1u);
   EXPECT_EQ(vms_[0]->_moId, second);
   EXPECT_TRUE(heartbeats_.empty());
   std::vector<std::string> errors = Invt(kLogError);
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("Dropping update of vm " + vmMoId_ + ": ", 0), 0u) << errors[0];

   // A new VM whose configuration path does not read is left unknown; the batch goes on.
   Command("vm set vm-43 config.files.vmPathName=no-brackets");
   // Forgets both VMs, and Known brings back vm-42 alone. So vm-43 has to be read whole, which
   // runs into the bad path, while vm-42 is still handled as a known VM in the same batch.
   Vask::HalVmMonitor::GetInstance().Clear();
   Known();
   Run({Update(ObjectUpdateKind::enter, second),
        Update(ObjectUpdateKind::modify, vmMoId_, {{"runtime.cleanPowerOff", Box(true)}})});
   ASSERT_EQ(vms_.size(), 1u);
   EXPECT_EQ(vms_[0]->_moId, vmMoId_);
   std::string known;
   EXPECT_FALSE(HalVmMonitor::GetInstance().FindVmId(second, known));
   // Counts this one message instead of comparing the whole list, as the error of the first half
   // is still in the captured log.
   EXPECT_EQ(CountInvt(kLogError, "Invalid dsPath: no-brackets"), 1);
}

TEST_F(VmMonitorTest, APoweringOnVmGetsItsStaticOverheadUnlessTheInventoryHasItOnAlready) {
   Connect();
   // The double's 2048 and the 4096 put in the proxy's cache below differ on purpose: the number
   // in a record tells which configuration it was taken from.
   Command("vm set vm-42 config.initialOverhead=2048");
   Command("vm power vm-42 on");
   Run({Update(ObjectUpdateKind::enter, vmMoId_)});
   ASSERT_EQ(vms_.size(), 1u);
   EXPECT_EQ(vms_[0]->_pwrState, Pektra::Optional<uint32_t>(VmStateChange::kPoweredOn));
   EXPECT_EQ(vms_[0]->_overhead, Pektra::Optional<int64_t>(2048));

   // A known VM's overhead comes from the configuration in the proxy's cache.
   Ref<Tamsk::Vm::ConfigInfo> config(new Tamsk::Vm::ConfigInfo());
   config->hardware = new Tamsk::Vm::VirtualHardware();
   config->initialOverhead = int64_t{4096};
   vm_->ProcessUpdates(BatchOf({Update(ObjectUpdateKind::enter, vmMoId_, {{"config", config}})}).GetPtr());
   Ref<Tamsk::Vm::RuntimeInfo> runtime(new Tamsk::Vm::RuntimeInfo());
   runtime->powerState = Tamsk::VirtualMachine::PowerState::poweredOn;
   // The same news in its two forms, as the single property and inside the whole runtime object.
   // They are tested side by side because each is checked against a different power state of the
   // inventory's record.
   const Changes powerOn = {{"runtime.powerState", Enum<Tamsk::VirtualMachine::PowerState>("poweredOn")}};
   const Changes wholeRuntime = {{"runtime", runtime}};
   // Two updates of one VM in a batch stay two records, in order, so index 0 is the single path
   // and index 1 the whole runtime.
   Run({Update(ObjectUpdateKind::modify, vmMoId_, powerOn), Update(ObjectUpdateKind::modify, vmMoId_, wholeRuntime)});
   ASSERT_EQ(vms_.size(), 2u);
   EXPECT_EQ(vms_[0]->_overhead, Pektra::Optional<int64_t>(4096));
   EXPECT_EQ(vms_[1]->_overhead, Pektra::Optional<int64_t>(4096));

   // Powered on in the inventory: the power state for the one path, the local one for the whole.
   Ref<Vask::Inventory::Vm> record(new Vask::Inventory::Vm());
   record->id = VmId();
   record->moId = vmMoId_;
   // Sets powerState and leaves localPowerState as constructed. In the next run the single path
   // finds the VM already on and adds no overhead, while the whole runtime still adds 4096.
   record->powerState = Vask::Inventory::Vm::kPoweredOn;
   inventory_->AddVmsToHost({record}, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   Run({Update(ObjectUpdateKind::modify, vmMoId_, powerOn), Update(ObjectUpdateKind::modify, vmMoId_, wholeRuntime)});
   ASSERT_EQ(vms_.size(), 2u);
   EXPECT_FALSE(vms_[0]->_overhead.isSet);
   EXPECT_EQ(vms_[1]->_overhead, Pektra::Optional<int64_t>(4096));
   {
      // The record now belongs to the inventory, so it is changed under the inventory's lock. The
      // block gives the lock back before Run looks at the record again.
      ZarvMutexHold hold(inventory_->GetLock());
      record->localPowerState = Vask::Inventory::Vm::kPoweredOn;
   }
   Run({Update(ObjectUpdateKind::modify, vmMoId_, wholeRuntime)});
   ASSERT_EQ(vms_.size(), 1u);
   EXPECT_FALSE(vms_[0]->_overhead.isSet);
}

TEST_F(VmMonitorTest, AfterAReconnectionEveryVmIsReadAfresh) {
   Connect();
   Known();
   // The change of connection is only queued here; the monitor's map is cleared when the queue is
   // worked off, so the drain must come before the lookup.
   inventory_->QueueHostAgentCnxChange(RavikInvtHost::Connected);
   InventoryTesting::DrainUpdates(inventory_.GetPtr());
   std::string known;
   EXPECT_FALSE(HalVmMonitor::GetInstance().FindVmId(vmMoId_, known));
   // One runtime property of a known VM would give a VM record alone. The heartbeat record
   // expected next can only come from a whole read.
   Run({Update(ObjectUpdateKind::modify, vmMoId_, {{"runtime.cleanPowerOff", Box(true)}})});
   ASSERT_EQ(heartbeats_.size(), 1u) << "read whole, as a new VM";
   EXPECT_TRUE(HalVmMonitor::GetInstance().FindVmId(vmMoId_, known));
}

// The third road: the double powers the VM on, the update loop brings the change to the VM proxy,
// the monitor turns it into a VM change, and the inventory announces it on its queue.
TEST_F(VmMonitorTest, APowerChangeOfTheServiceReachesTheInventorysAnnouncement) {
   // Run is not used in this test: the updates arrive by themselves, at a time the test does not
   // control, so it waits with Eventually and looks at the announced records, not at the three
   // lists.
   Connect(true);
   // Searches everything announced so far, since other VM records may come before or between. A
   // record that says nothing about the power state has the field unset and does not match.
   auto poweredOn = [&] {
      for (const Ref<VmStateChange> &change : vmChanges_->Seen()) {
         if (change->_id == VmId() && change->_pwrState == Pektra::Optional<uint32_t>(VmStateChange::kPoweredOn)) {
            return true;
         }
      }
      return false;
   };
   // First the VM itself, read whole.
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      std::string known;
      return HalVmMonitor::GetInstance().FindVmId(vmMoId_, known);
   }));
   // Shows that the VM was announced as not powered on so far, so the match found later stems from
   // the command. Waiting until the VM is known matters too: a power-on before that could be
   // swallowed by the first whole read and never travel as a change.
   EXPECT_FALSE(poweredOn());
   Command("vm power vm-42 on");
   EXPECT_TRUE(ZarvTesting::Eventually(poweredOn));
}

}  // namespace
