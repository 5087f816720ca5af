// The VM proxy: what reaches its cache and the VM monitor, and its operations against the
// host-management service double on a real socket.

#include "zarv/vask/ravik/inventory/hal/halVm.h"

#include <mutex>
#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/halMonitor.h"

namespace {

// Keeps every batch the proxy hands on, in place of the VM monitor.
class RecordingMonitor : public Vask::HalMonitor {
public:
   void Notify(Vask::ObjectUpdateArray updates) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _batches.push_back(std::move(updates));
   }
   // The batches received since the last call, in order.
   std::vector<Vask::ObjectUpdateArray> TakeBatches() {
      std::lock_guard<std::mutex> hold(_mutex);
      return std::exchange(_batches, {});
   }

private:
   std::mutex _mutex;
   std::vector<Vask::ObjectUpdateArray> _batches;
};

using Brask::Ref;
using Brask::Service::kLogError;
using Pektra::Core::ObjectUpdate;
using Pektra::Core::ObjectUpdateKind;

Ref<Pektra::MoRef> VmRef(const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::VirtualMachine>(), id);
   return ref;
}

Ref<Pektra::Core::Change> Assign(const std::string &name, Pektra::Any *value) {
   Ref<Pektra::Core::Change> change(new Pektra::Core::Change());
   change->name = Pektra::PropertyPath(name);
   change->op = Pektra::Core::PropertyChangeOp::assign;
   change->val = value;
   return change;
}

Ref<ObjectUpdate> Update(ObjectUpdateKind kind, const std::string &id,
                         const std::vector<Ref<Pektra::Core::Change>> &changes) {
   Ref<ObjectUpdate> update(new ObjectUpdate());
   update->kind = kind;
   update->obj = VmRef(id);
   update->changeSet = new Pektra::DataArray<Pektra::Core::Change>();
   for (const auto &change : changes) {
      update->changeSet->Append(change.GetPtr());
   }
   return update;
}

Ref<Pektra::DataArray<ObjectUpdate>> Batch(const std::vector<Ref<ObjectUpdate>> &updates) {
   Ref<Pektra::DataArray<ObjectUpdate>> batch(new Pektra::DataArray<ObjectUpdate>());
   for (const auto &update : updates) {
      batch->Append(update.GetPtr());
   }
   return batch;
}

Ref<Tamsk::Vm::ConfigInfo> Config(const std::string &name) {
   Ref<Tamsk::Vm::ConfigInfo> config(new Tamsk::Vm::ConfigInfo());
   config->name = name;
   config->uuid = "uuid-" + name;
   config->hardware = new Tamsk::Vm::VirtualHardware();
   return config;
}

Ref<Tamsk::Vm::StorageInfo> Storage() {
   Ref<Tamsk::Vm::StorageInfo> storage(new Tamsk::Vm::StorageInfo());
   storage->perDatastoreUsage = new Pektra::DataArray<Tamsk::Vm::StorageInfo::UsageOnDatastore>();
   return storage;
}

// --- What reaches the cache and the monitor ---

class HalVmUpdatesTest : public ZarvTesting::AppTest {
protected:
   HalVmUpdatesTest() { Pektra::InitTypeSystem(); }

   std::string CachedName(const std::string &id) {
      Ref<Tamsk::Vm::ConfigInfo> config;
      vm_->GetCachedConfig(VmRef(id).GetPtr(), config);
      return config ? config->name : std::string("<none>");
   }
   bool HasStorage(const std::string &id) {
      Ref<Pektra::Any> value;
      vm_->GetCache()->GetProperty(id, "storage", value);
      return static_cast<bool>(value);
   }

   RecordingMonitor monitor_;
   Ref<HalVm> vm_{new HalVm(&monitor_)};
};

TEST_F(HalVmUpdatesTest, StorageUsageStaysOutOfTheCacheButReachesTheMonitor) {
   vm_->ProcessUpdates(
      Batch({Update(ObjectUpdateKind::enter, "vm-1", {Assign("config", Config("vm-1").GetPtr())})}).GetPtr());
   ASSERT_EQ(CachedName("vm-1"), "vm-1");

   // Only storage usage, a modify without missing properties: the cache is not touched.
   Ref<Pektra::DataArray<ObjectUpdate>> storageOnly = Batch({Update(
      ObjectUpdateKind::modify, "vm-1", {Assign("storage.perDatastoreUsage", Storage()->perDatastoreUsage.GetPtr())})});
   vm_->ProcessUpdates(storageOnly.GetPtr());
   EXPECT_FALSE(HasStorage("vm-1"));
   std::vector<Vask::ObjectUpdateArray> batches = monitor_.TakeBatches();
   ASSERT_EQ(batches.size(), 2u);
   EXPECT_EQ(batches[1].GetPtr(), storageOnly.GetPtr());
   EXPECT_EQ(batches[1]->Get(0)->changeSet->GetLength(), 1u);

   // Mixed: the other changes reach the cache, the received update keeps all of its changes.
   Ref<Pektra::DataArray<ObjectUpdate>> mixed =
      Batch({Update(ObjectUpdateKind::modify, "vm-1",
                    {Assign("storage.perDatastoreUsage", Storage()->perDatastoreUsage.GetPtr()),
                     Assign("config", Config("renamed").GetPtr())})});
   vm_->ProcessUpdates(mixed.GetPtr());
   EXPECT_EQ(CachedName("vm-1"), "renamed");
   EXPECT_EQ(mixed->Get(0)->changeSet->GetLength(), 2u);

   // A leave of only storage usage still reaches the cache, which forgets the VM.
   vm_->ProcessUpdates(Batch({Update(ObjectUpdateKind::leave, "vm-1",
                                     {Assign("storage.perDatastoreUsage", Storage()->perDatastoreUsage.GetPtr())})})
                          .GetPtr());
   EXPECT_EQ(CachedName("vm-1"), "<none>");
}

TEST_F(HalVmUpdatesTest, OnlyTheExactPathPrefixIsLeftOut) {
   // "storage" itself and a name continuing the prefix with a letter reach the cache.
   vm_->ProcessUpdates(
      Batch({Update(ObjectUpdateKind::enter, "vm-2", {Assign("storage", Storage().GetPtr())})}).GetPtr());
   EXPECT_TRUE(HasStorage("vm-2"));
   // The cache sees the change and cannot apply the unknown path; the property is to be read
   // again, which without a connection leaves it as it was.
   Brask::Service::LogCapture capture({"Hal"});
   EXPECT_NO_THROW(vm_->ProcessUpdates(
      Batch({Update(ObjectUpdateKind::modify, "vm-2", {Assign("storage.perDatastoreUsageX", Storage().GetPtr())})})
         .GetPtr()));
   EXPECT_TRUE(HasStorage("vm-2"));
   EXPECT_TRUE(capture.HasPrefix(kLogError, "Failed to read storage of vm-2 again: "));
   // Below the prefix is left out: no path error.
   EXPECT_NO_THROW(vm_->ProcessUpdates(
      Batch({Update(ObjectUpdateKind::modify, "vm-2",
                    {Assign("storage.perDatastoreUsage[\"ds-1\"].committed", new Pektra::Primitive<int64_t>(5))})})
         .GetPtr()));
}

// --- Against the service double ---

class HalVmTest : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      HalHost::Set(Ref<HalHost>(new HalHost()));
   }

   void TearDown() override {
      if (registered_) {
         HalCnx::UnregisterListener(vm_.GetPtr());
      }
      HalCnxMonitoredTest::TearDown();
      HalHost::Set(Ref<HalHost>());
   }

   // The double with vm-42, and the connection up, with the proxy as a listener when asked.
   void Connect(bool listen = true) {
      StartService();
      std::string answer = Command("vm add vm-42");
      vmId_ = answer.substr(3);
      AuthenticateToService();
      if (listen) {
         HalCnx::RegisterListener(vm_.GetPtr());
         registered_ = true;
      }
      ASSERT_TRUE(RavikInvtHost::SetConnectCallback([](RavikInvtHost::ConnectState) {}));
      ASSERT_TRUE(RavikInvtHost::IsConnected());
   }

   // The VM monitor's batches until one holds an update of the VM, 30 s at most.
   Ref<ObjectUpdate> WaitForVmUpdate() {
      Ref<ObjectUpdate> found;
      EXPECT_TRUE(ZarvTesting::Eventually([&] {
         for (const auto &batch : monitor_.TakeBatches()) {
            for (uint32_t i = 0; batch && i < batch->GetLength(); ++i) {
               if (batch->Get(i)->obj && batch->Get(i)->obj->GetId() == vmId_) {
                  found = batch->Get(i);
               }
            }
         }
         return static_cast<bool>(found);
      }));
      return found;
   }

   size_t Count(const std::string &method) {
      size_t n = 0;
      for (const std::string &m : Methods()) {
         n += m == method ? 1 : 0;
      }
      return n;
   }

   RecordingMonitor monitor_;
   Ref<HalVm> vm_{new HalVm(&monitor_)};
   bool registered_ = false;
   std::string vmId_;
};

TEST_F(HalVmTest, FilterOverTheVmFolderFillsTheCacheAndFeedsTheMonitor) {
   Connect();
   Ref<Pektra::Core::FilterSpec> spec;
   vm_->GetFilterSpec(spec);
   ASSERT_EQ(spec->propSet->GetLength(), 1u);
   Pektra::Core::PropertySpec *property = spec->propSet->Get(0);
   EXPECT_EQ(property->type.text, Pektra::GetType<Tamsk::VirtualMachine>()->GetName());
   std::vector<std::string> paths;
   for (const Pektra::PropertyPath &path : property->pathSet->GetValues()) {
      paths.push_back(path.text);
   }
   EXPECT_EQ(paths, (std::vector<std::string>{"runtime", "config", "capability", "guestHeartbeatStatus",
                                              "storage.perDatastoreUsage", "guest", "guest.appHeartbeatStatus",
                                              "runtime.onlineStandby", "guest.appState", "guest.guestKernelCrashed"}));
   ASSERT_EQ(spec->objectSet->GetLength(), 1u);
   Pektra::Core::ObjectSpec *object = spec->objectSet->Get(0);
   EXPECT_EQ(object->obj->GetId(), HalCnx::GetVmFolder()->_GetMoRef()->GetId());
   EXPECT_TRUE(object->skip.value);
   ASSERT_EQ(object->selectSet->GetLength(), 1u);
   auto *traversal = dynamic_cast<Pektra::Core::TraversalSpec *>(object->selectSet->Get(0));
   ASSERT_NE(traversal, nullptr);
   EXPECT_EQ(traversal->name.value, "children");
   EXPECT_EQ(traversal->type.text, Pektra::GetType<Tamsk::Folder>()->GetName());
   EXPECT_EQ(traversal->path.text, "childEntity");

   EXPECT_TRUE(vm_->WantsPartialUpdates());
   {
      ZarvTesting::ScopedSetting partial("ravik.partialVmUpdates", "false");
      EXPECT_FALSE(vm_->WantsPartialUpdates());
   }

   // The service accepted every path: the VM enters with its values, and the cache has its config.
   Ref<ObjectUpdate> entered = WaitForVmUpdate();
   ASSERT_TRUE(entered);
   EXPECT_EQ(entered->kind, ObjectUpdateKind::enter);
   Ref<Tamsk::Vm::ConfigInfo> config;
   vm_->GetCachedConfig(entered->obj.GetPtr(), config);
   ASSERT_TRUE(config);
   EXPECT_EQ(config->name, "vm-42");
}

// A change the cache could not apply must never end the update loop: the connection stays, and
// the cache holds what the service holds.
TEST_F(HalVmTest, AReservationSetBelowAnUnsetAllocationReachesTheCacheAndTheLoopGoesOn) {
   Connect();
   Ref<ObjectUpdate> entered = WaitForVmUpdate();
   ASSERT_TRUE(entered);
   Ref<Tamsk::Vm::ConfigInfo> config;
   vm_->GetCachedConfig(entered->obj.GetPtr(), config);
   ASSERT_TRUE(config);
   ASSERT_FALSE(config->cpuAllocation) << "the VM starts without an allocation";

   Command("vm set " + vmId_ + " config.cpuAllocation.reservation=500");
   Ref<ObjectUpdate> changed = WaitForVmUpdate();
   ASSERT_TRUE(changed);
   ASSERT_TRUE(changed->changeSet && changed->changeSet->GetLength() == 1);
   EXPECT_EQ(changed->changeSet->Get(0)->name.text, "config.cpuAllocation.reservation");
   config = nullptr;
   vm_->GetCachedConfig(changed->obj.GetPtr(), config);
   ASSERT_TRUE(config && config->cpuAllocation);
   EXPECT_EQ(config->cpuAllocation->reservation.value, 500);

   // The sub-paths of an unset guest clear nothing, and the next change still arrives.
   Command("vm unset " + vmId_ + " guest");
   Command("vm power " + vmId_ + " on");
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      Ref<Pektra::Any> value;
      vm_->GetCache()->GetProperty(vmId_, HalVmPaths::kRuntime, value);
      auto *cached = dynamic_cast<Tamsk::Vm::RuntimeInfo *>(value.GetPtr());
      return cached != nullptr && cached->powerState == Tamsk::VirtualMachine::PowerState::poweredOn;
   }));
   EXPECT_TRUE(RavikInvtHost::IsConnected());
   std::vector<std::string> errors = ZarvTesting::Texts(capture_, kLogError, "HalCnx");
   for (const char *text : {"Error calling WaitForUpdates", "Lost the connection to calyd"}) {
      EXPECT_FALSE(Logged(kLogError, text)) << ::testing::PrintToString(errors);
   }
}

TEST_F(HalVmTest, APropertyTheCacheCannotUpdateIsReadAgainFromTheService) {
   Connect(false);
   // The cache holds a config that the service no longer has; then a change it cannot apply.
   vm_->ProcessUpdates(
      Batch({Update(ObjectUpdateKind::enter, vmId_, {Assign("config", Config("old-name").GetPtr())})}).GetPtr());
   Ref<Tamsk::Vm::ConfigInfo> config;
   vm_->GetCachedConfig(VmRef(vmId_).GetPtr(), config);
   ASSERT_TRUE(config && config->name == "old-name");
   const size_t reads = Count("RetrieveProperties");
   Ref<Pektra::DataArray<ObjectUpdate>> unknown = Batch(
      {Update(ObjectUpdateKind::modify, vmId_, {Assign("config.colour", new Pektra::Primitive<std::string>("red"))})});
   vm_->ProcessUpdates(unknown.GetPtr());

   EXPECT_EQ(Count("RetrieveProperties"), reads + 1);
   config = nullptr;
   vm_->GetCachedConfig(VmRef(vmId_).GetPtr(), config);
   ASSERT_TRUE(config);
   EXPECT_EQ(config->name, "vm-42") << "the service's config replaced the stale one";
   // The monitor still sees the change as the service sent it.
   std::vector<Vask::ObjectUpdateArray> batches = monitor_.TakeBatches();
   ASSERT_EQ(batches.size(), 2u);
   EXPECT_EQ(batches[1].GetPtr(), unknown.GetPtr());
   EXPECT_EQ(unknown->Get(0)->changeSet->GetLength(), 1u);
}

TEST_F(HalVmTest, OperationsReachTheService) {
   Connect();
   Ref<Pektra::MoRef> task;
   vm_->PowerOn(vmId_, task);
   ASSERT_TRUE(task);
   EXPECT_EQ(task->GetObjectType(), Pektra::GetManagedType<Tamsk::Task>());
   EXPECT_EQ(Count("PowerOnVM_Task"), 1u);

   Ref<Tamsk::Vm::RuntimeInfo> runtime;
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      vm_->GetRuntime(vmId_, runtime);
      return runtime && runtime->powerState == Tamsk::VirtualMachine::PowerState::poweredOn;
   }));

   task = VmRef("stale");
   vm_->ShutdownGuest(vmId_, task);
   EXPECT_FALSE(task);
   EXPECT_EQ(Count("ShutdownGuest"), 1u);

   // A fault of the service reaches the caller as it is.
   EXPECT_THROW(vm_->PowerOn("vm-none", task), Pektra::MethodFault::Exception);
}

TEST_F(HalVmTest, WithoutAConnectionNothingIsSent) {
   StartService();
   Ref<Pektra::MoRef> task;
   EXPECT_THROW(vm_->PowerOn("vm-42", task), Pektra::Fault::HostNotReachable::Exception);
   task = VmRef("stale");
   EXPECT_THROW(vm_->ShutdownGuest("vm-42", task), Pektra::Fault::HostNotReachable::Exception);
   EXPECT_FALSE(task);
   EXPECT_TRUE(Calls().empty());
}

// Reads only, with no listener.
TEST_F(HalVmTest, GuestHeartbeatWithAndWithoutGuest) {
   Connect(false);
   auto status = Tamsk::ManagedEntity::Status::gray;
   Pektra::Optional<std::string> appHeartbeat("kept");
   Pektra::Optional<Tamsk::Vm::GuestInfo::ToolsStatus> tools;
   Pektra::Optional<std::string> appState("kept");
   Pektra::Optional<bool> crashed(true);
   vm_->GetGuestHeartbeat(vmId_, status, appHeartbeat, tools, appState, crashed);
   EXPECT_EQ(status, Tamsk::ManagedEntity::Status::green);
   EXPECT_TRUE(tools.isSet);
   EXPECT_FALSE(appHeartbeat.isSet);
   // Copied with its unset state.
   EXPECT_FALSE(crashed.isSet);

   Command("vm heartbeat " + vmId_ + " stop");
   Command("vm unset " + vmId_ + " guest");
   appHeartbeat = std::string("kept");
   crashed = true;
   tools.Reset();
   vm_->GetGuestHeartbeat(vmId_, status, appHeartbeat, tools, appState, crashed);
   EXPECT_EQ(status, Tamsk::ManagedEntity::Status::red);
   EXPECT_EQ(appHeartbeat.value, "kept");
   EXPECT_FALSE(tools.isSet);
   EXPECT_TRUE(crashed.isSet);
}

// A host that has not reported its capability yet is no failure (at the connection's start the
// VMs' first pages can come before the host's); a fault of the query is one, told by its message.
TEST_F(HalVmTest, OverheadNeedsTheCapabilityAndLogsFaults) {
   std::optional<int64_t> overhead = 7;
   vm_->QueryOverheadEx(Config("vm-42").GetPtr(), overhead);
   EXPECT_FALSE(overhead);
   EXPECT_EQ(ZarvTesting::Texts(capture_, kLogError, "Hal"), std::vector<std::string>{});
   EXPECT_EQ(ZarvTesting::Texts(capture_, Brask::Service::kLogVerbose, "Hal"),
             std::vector<std::string>{"Unable to get host capability"});

   Connect();
   Ref<Tamsk::Host::Capability> capability(new Tamsk::Host::Capability());
   HalHost::Get()->SetCapability(capability.GetPtr());
   vm_->QueryOverheadEx(Config("vm-42").GetPtr(), overhead);
   EXPECT_FALSE(overhead) << "not supported by the host";
   vm_->QueryOverheadEx(nullptr, overhead);
   EXPECT_FALSE(overhead);
   EXPECT_EQ(Count("QueryMemoryOverheadEx"), 0u);

   capability->cpuMemoryResourceConfigurationSupported = true;
   vm_->QueryOverheadEx(Config("vm-42").GetPtr(), overhead);
   EXPECT_EQ(overhead, std::optional<int64_t>(0));

   Command("fail queryMemoryOverheadEx fault=InvalidState");
   vm_->QueryOverheadEx(Config("vm-42").GetPtr(), overhead);
   EXPECT_FALSE(overhead);
   // The connection's start cleared the capture.
   std::vector<std::string> errors = ZarvTesting::Texts(capture_, kLogError, "Hal");
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("Exception Fault cause: ", 0), 0u) << errors[0];
   EXPECT_THAT(errors[0], ::testing::EndsWith(" occured while invoking queryOverheadEx"));
   for (const auto &dump : capture_.Dumps()) {
      ADD_FAILURE() << dump.text;
   }
}

}  // namespace
