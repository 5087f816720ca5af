// The inventory's VM operations against the host-management service double: real calls on a real
// connection, Tasks followed through the connection's task-info publisher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/halProxyTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"
#include "zarv/vask/ravik/inventory/halVmMonitorTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/inventory/slaveUpdatesTestSupport.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/inventory/tamskOperationQueue.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Inventory::InventoryOperationProvider;
using Vask::Inventory::Vm;
using ZarvTesting::Eventually;
using Queue = Vask::TamskOperationQueue<RavikTaskInfoListener>;

const char kVmId[] = "/dunmar/volumes/ds1/vm-42/vm-42.vmx";
const char kUnknownVm[] = "/dunmar/volumes/ds1/vm-none/vm-none.vmx";

// A fault's type name, with the key an InvalidKey names; another exception's class and text.
std::string Describe(Brask::Exception *error) {
   if (error == nullptr) {
      return "(none)";
   }
   if (auto *fault = dynamic_cast<Pektra::MethodFault::Exception *>(error)) {
      std::string text = fault->GetFault()->GetType()->GetName();
      if (auto *key = dynamic_cast<Tamsk::Fault::InvalidKey *>(fault->GetFault())) {
         text += " " + key->name;
      }
      return text;
   }
   if (dynamic_cast<Brask::TypeMismatchException *>(error) != nullptr) {
      return "TypeMismatch " + error->GetMessage();
   }
   return error->GetMessage();
}

// What one operation's callbacks saw.
class Outcome {
public:
   InventoryOperationProvider::CompletionCallback Done() {
      return [this] {
         std::lock_guard<std::mutex> hold(_mutex);
         ++done;
      };
   }
   InventoryOperationProvider::ErrorCallback Error() {
      return [this](Brask::Exception *error) {
         std::lock_guard<std::mutex> hold(_mutex);
         errors.push_back(Describe(error));
      };
   }
   InventoryOperationProvider::ScreenshotCallback Shot() {
      return [this](Pektra::Primitive<std::string> *path) {
         std::lock_guard<std::mutex> hold(_mutex);
         ++done;
         paths.push_back(path != nullptr ? path->GetValue() : "(null)");
      };
   }
   // Waits for the one answer; then a while longer for a wrong second one.
   bool Answered() {
      bool once = Eventually([&] { return Count() >= 1; });
      ZarvTesting::Briefly();
      return once && Count() == 1;
   }
   size_t Count() {
      std::lock_guard<std::mutex> hold(_mutex);
      return static_cast<size_t>(done) + errors.size();
   }

   int done = 0;
   std::vector<std::string> errors;
   std::vector<std::string> paths;

private:
   std::mutex _mutex;
};

class VmOperationsTest : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      Brask::Service::SetLoggerLevel("Invt", "trivia", false);
      Vask::Notifications::StartNotificationsModule();
      ResetLroSettingsForTest();
      inventory_ = InventoryManagerImpl::Init();
      inventory_->GetUpdateQueue()->Start(true);
      ops_ = inventory_.GetPtr();
      HalHost::Set(host_);
      HalVm::Set(vm_);
   }

   void TearDown() override {
      Queue *queue = InventoryTesting::InventoryFixture::OperationQueueOf(inventory_.GetPtr()).GetPtr();
      EXPECT_TRUE(Eventually([&] { return queue->GetRunningCount() == 0 && queue->GetWaitingCount() == 0; }));
      EXPECT_TRUE(Eventually([] { return ZarvLroList::GetWorkerCount() == 0; }));
      if (listening_) {
         HalCnx::UnregisterListener(vm_.GetPtr());
      }
      InventoryTesting::DrainUpdates(inventory_.GetPtr());
      HalCnxMonitoredTest::TearDown();
      HalVm::Set(Ref<HalVm>());
      HalHost::Set(Ref<HalHost>());
      ResetLroSettingsForTest();
      Brask::Service::SetLoggerLevel("Invt", "info", false);
   }

   // The double with vm-42 (powered off), the connection up and listening, and the inventory's
   // record of vm-42 as registered here.
   void Connect() {
      StartService();
      moId_ = Command("vm add vm-42").substr(3);
      AuthenticateToService();
      HalCnx::RegisterListener(vm_.GetPtr());
      listening_ = true;
      ASSERT_TRUE(RavikInvtHost::SetConnectCallback([](RavikInvtHost::ConnectState) {}));
      ASSERT_TRUE(HalCnx::IsListenerStarted());
      record_ = Record(kVmId, moId_);
      inventory_->AddVmsToHost({record_}, InventoryManagerImpl::GetLocalHostId());
      capture_.Clear();
   }

   static Ref<Vm> Record(const std::string &id, const std::string &moId) {
      Ref<Vm> vm(new Vm());
      vm->id = id;
      vm->moId = moId;
      return vm;
   }

   // The calls the agent made, without the update loop's waits.
   std::vector<std::string> Sent() {
      std::vector<std::string> methods = Methods();
      std::erase(methods, std::string("WaitForUpdatesEx"));
      return methods;
   }
   size_t CallsOf(const std::string &method) {
      size_t n = 0;
      for (const std::string &m : Methods()) {
         n += m == method ? 1 : 0;
      }
      return n;
   }
   bool PoweringOff(const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      return inventory_->IsPoweringOff(vmId);
   }
   int InvtCount(const std::string &text) { return InventoryTesting::CountInvt(capture_, kLogVerbose, text); }
   // Until the inventory's datastore-access check exists, the operations that ask it cannot run.
   bool AccessCheckBuilt() {
      try {
         ZarvMutexHold hold(inventory_->GetLock());
         inventory_->CanHostAccessVmHomeDatastore(InventoryManagerImpl::GetLocalHostId(), kVmId, false);
         return true;
      } catch (const Brask::NotSupportedException &) {
         return false;
      }
   }
   // A live local host that knows no datastore reaches no VM's home; one that is not live is not
   // asked.
   void SetLocalHostLive(bool live) {
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->FindHost(InventoryManagerImpl::GetLocalHostId())->state = live ? 0 : 1;
   }
   Tamsk::VirtualMachine::PowerState DoublePower() { return service_->GetInventory().FindVm(moId_)->PowerState(); }

   Ref<InventoryManagerImpl> inventory_;
   InventoryOperationProvider *ops_ = nullptr;
   Ref<HalHost> host_{new HalHost()};
   // The operations' calls alone: the VM monitor's reads of what the listener reports stay out.
   VmMonitorTesting::IgnoringMonitor ignoring_;
   Ref<HalVm> vm_{new HalVm(&ignoring_)};
   bool listening_ = false;
   std::string moId_;
   Ref<Vm> record_;
};

using Ops = InventoryOperationProvider;
using PowerState = Tamsk::VirtualMachine::PowerState;

TEST_F(VmOperationsTest, QueuedOperationsReachTheServiceAndCompleteOnce) {
   Connect();
   const std::string directory = options_.datastores[0].second + "/vm-9";
   std::filesystem::create_directories(directory);
   std::ofstream(directory + "/vm-9.vmx") << "name = vm-9\nuuid = 9\n";
   Ref<Tamsk::Vm::ConfigSpec> rename(new Tamsk::Vm::ConfigSpec());
   rename->name = std::string("vm-42-renamed");

   struct Case {
      const char *name;
      std::function<void(Ops *, Outcome &)> run;
      const char *method;
      PowerState after;
      bool poweringOff;
   };
   const Case cases[] = {
      {"power on", [](Ops *ops, Outcome &o) { ops->PowerOnAsync(kVmId, o.Done(), o.Error()); }, "PowerOnVM_Task",
       PowerState::poweredOn, false},
      {"reconfigure", [&](Ops *ops, Outcome &o) { ops->ReconfigureAsync(kVmId, rename.GetPtr(), o.Done(), o.Error()); },
       "ReconfigVM_Task", PowerState::poweredOn, false},
      {"shut down the guest", [](Ops *ops, Outcome &o) { ops->ShutdownGuestAsync(kVmId, o.Done(), o.Error()); },
       "ShutdownGuest", PowerState::poweredOff, true},
      {"power on again", [](Ops *ops, Outcome &o) { ops->PowerOnAsync(kVmId, o.Done(), o.Error()); }, "PowerOnVM_Task",
       PowerState::poweredOn, true},
      {"power off", [](Ops *ops, Outcome &o) { ops->PowerOffAsync(kVmId, o.Done(), o.Error()); }, "PowerOffVM_Task",
       PowerState::poweredOff, true},
      {"terminate", [](Ops *ops, Outcome &o) { ops->TerminateAsync(kVmId, o.Done(), o.Error()); }, "TerminateVM",
       PowerState::poweredOff, true},
      // The registration Task answers the new VM's reference, which is its success.
      {"register",
       [&](Ops *ops, Outcome &o) {
          ops->RegisterVmAsync(directory + "/vm-9.vmx", Pektra::Optional<std::string>("vm-9"), o.Done(), o.Error());
       },
       "RegisterVM_Task", PowerState::poweredOff, true},
      {"start the secondary",
       [&](Ops *ops, Outcome &o) {
          ops->StartSecondaryOnRemoteHost(record_.GetPtr(), "/dunmar/volumes/ds1/vm-42/sec.vmx", "host-18.example",
                                          8100, "", o.Done(), o.Error());
       },
       "FTManagerStartSecondaryOnRemoteHost_Task", PowerState::poweredOff, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Outcome outcome;
      size_t before = CallsOf(c.method);
      c.run(ops_, outcome);
      ASSERT_TRUE(outcome.Answered());
      EXPECT_EQ(outcome.done, 1);
      EXPECT_THAT(outcome.errors, testing::IsEmpty());
      EXPECT_EQ(CallsOf(c.method), before + 1);
      EXPECT_TRUE(Eventually([&] { return DoublePower() == c.after; }));
      // A successful power-off keeps the VM in the set until the VM is seen off.
      EXPECT_EQ(PoweringOff(kVmId), c.poweringOff);
   }
   EXPECT_EQ(InvtCount(std::string("Adding ") + kVmId + " to powering off set"), 3);
   EXPECT_EQ(InvtCount(std::string("Removed ") + kVmId + " from powering off set"), 0);
   EXPECT_TRUE(service_->GetInventory().FindVm("vm-9"));
   EXPECT_EQ(service_->GetInventory().FindVm(moId_)->name, "vm-42-renamed");
}

TEST_F(VmOperationsTest, FailuresReachTheErrorCallbackOnceAndLeaveThePoweringOffSet) {
   Connect();
   inventory_->AddVmsToHost({Record("/dunmar/volumes/ds1/vm-7/vm-7.vmx", "")}, "host-2");
   using Run = std::function<void(Ops *, const std::string &, Outcome &)>;
   const Run powerOn = [](Ops *ops, const std::string &id, Outcome &o) { ops->PowerOnAsync(id, o.Done(), o.Error()); };
   const Run powerOff = [](Ops *ops, const std::string &id, Outcome &o) {
      ops->PowerOffAsync(id, o.Done(), o.Error());
   };
   const Run terminate = [](Ops *ops, const std::string &id, Outcome &o) {
      ops->TerminateAsync(id, o.Done(), o.Error());
   };
   const Run shutdown = [](Ops *ops, const std::string &id, Outcome &o) {
      ops->ShutdownGuestAsync(id, o.Done(), o.Error());
   };
   const Run reconfigure = [](Ops *ops, const std::string &id, Outcome &o) {
      Ref<Tamsk::Vm::ConfigSpec> spec(new Tamsk::Vm::ConfigSpec());
      ops->ReconfigureAsync(id, spec.GetPtr(), o.Done(), o.Error());
   };
   struct Case {
      const char *name;
      const char *command;  // to the double first, or null
      const char *power;  // vm-42's power state first
      Run run;
      std::string vmId;
      std::string error;  // a prefix of the description
      bool poweringOff;
   };
   const std::string unknown = std::string("tamsk.fault.InvalidKey ") + kUnknownVm;
   const std::string elsewhere = "tamsk.fault.InvalidKey /dunmar/volumes/ds1/vm-7/vm-7.vmx";
   const Case cases[] = {
      {"power on of an unknown VM", nullptr, nullptr, powerOn, kUnknownVm, unknown, false},
      {"power off of an unknown VM", nullptr, nullptr, powerOff, kUnknownVm, unknown, true},
      {"terminate of an unknown VM", nullptr, nullptr, terminate, kUnknownVm, unknown, true},
      {"guest shutdown of an unknown VM", nullptr, nullptr, shutdown, kUnknownVm, unknown, true},
      {"reconfigure of an unknown VM", nullptr, nullptr, reconfigure, kUnknownVm, unknown, false},
      {"power off of a VM on another host", nullptr, nullptr, powerOff, "/dunmar/volumes/ds1/vm-7/vm-7.vmx", elsewhere,
       true},
      {"a fault of the call", "fail poweroffvm fault=pektl.fault.InvalidArgument", "on", powerOff, kVmId,
       "pektl.fault.InvalidArgument", true},
      // A fault the method does not declare arrives as the service's system error.
      {"the service refuses the call", nullptr, "off", shutdown, kVmId, "pektl.fault.SystemError", true},
      {"a Task that ends in error", "fail task fault=InvalidPowerState", "off", powerOn, kVmId,
       "tamsk.fault.InvalidPowerState", false},
      {"a power-off Task that answers a value", "task result unexpected", "on", powerOff, kVmId, "TypeMismatch [",
       true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.power != nullptr) {
         Command(std::string("vm power vm-42 ") + (std::string(c.power) == "on" ? "poweredOn" : "poweredOff"));
      }
      if (c.command != nullptr) {
         Command(c.command);
      }
      capture_.Clear();
      Outcome outcome;
      c.run(ops_, c.vmId, outcome);
      ASSERT_TRUE(outcome.Answered());
      EXPECT_EQ(outcome.done, 0);
      ASSERT_EQ(outcome.errors.size(), 1u);
      EXPECT_EQ(outcome.errors[0].rfind(c.error, 0), 0u) << outcome.errors[0];
      EXPECT_FALSE(PoweringOff(c.vmId));
      EXPECT_EQ(InvtCount("Adding " + c.vmId + " to powering off set"), c.poweringOff ? 1 : 0);
      EXPECT_EQ(InvtCount("Removed " + c.vmId + " from powering off set"), c.poweringOff ? 1 : 0);
   }
}

TEST_F(VmOperationsTest, WithoutTheHostAgentTheErrorCallbackHearsSo) {
   Connect();
   HalVm::Set(Ref<HalVm>());
   Outcome outcome;
   ops_->TerminateAsync(kVmId, outcome.Done(), outcome.Error());
   ASSERT_TRUE(outcome.Answered());
   EXPECT_THAT(outcome.errors, testing::ElementsAre("pektl.fault.HostNotReachable"));
   EXPECT_FALSE(PoweringOff(kVmId));
   Ref<Pektra::MoRef> task;
   EXPECT_THROW(ops_->PowerOnVm(kVmId, task), Pektra::Fault::HostNotReachable::Exception);
   EXPECT_EQ(CallsOf("TerminateVM") + CallsOf("PowerOnVM_Task"), 0u);
}

TEST_F(VmOperationsTest, TheVmIsLookedUpWhenTheItemStarts) {
   Connect();
   // The item cannot look before the lock is released, and by then the VM is no longer
   // registered here.
   Outcome outcome;
   {
      ZarvMutexHold hold(inventory_->GetLock());
      ops_->PowerOnAsync(kVmId, outcome.Done(), outcome.Error());
      record_->moId.clear();
   }
   ASSERT_TRUE(outcome.Answered());
   EXPECT_THAT(outcome.errors, testing::ElementsAre(std::string("tamsk.fault.InvalidKey ") + kVmId));
   EXPECT_EQ(CallsOf("PowerOnVM_Task"), 0u);
}

TEST_F(VmOperationsTest, ARefusedPowerOffLeavesNoTraceInTheSet) {
   Connect();
   Ref<Queue> &queue = InventoryTesting::InventoryFixture::OperationQueueOf(inventory_.GetPtr());
   Ref<Queue> kept = queue;
   queue = new Queue(0, 0);
   Outcome outcome;
   const std::vector<std::function<void()>> refused = {
      [&] { ops_->PowerOffAsync(kVmId, outcome.Done(), outcome.Error()); },
      [&] { ops_->TerminateAsync(kVmId, outcome.Done(), outcome.Error()); },
      [&] { ops_->ShutdownGuestAsync(kVmId, outcome.Done(), outcome.Error()); },
      [&] { ops_->PowerOnAsync(kVmId, outcome.Done(), outcome.Error()); },
   };
   for (const auto &run : refused) {
      try {
         run();
         ADD_FAILURE() << "admitted";
      } catch (const Queue::QueueFullException &e) {
         EXPECT_EQ(e.GetMessage(), "Tamsk operation queue is full");
      }
      EXPECT_FALSE(PoweringOff(kVmId));
   }
   // An earlier power-off that is still unsettled keeps its entry.
   inventory_->AddToPoweringOffSet(kVmId);
   EXPECT_THROW(ops_->PowerOffAsync(kVmId, outcome.Done(), outcome.Error()), Queue::QueueFullException);
   EXPECT_TRUE(PoweringOff(kVmId));
   queue = kept;
   ZarvTesting::Briefly();
   EXPECT_EQ(outcome.Count(), 0u);
}

TEST_F(VmOperationsTest, ThePoweringOffSetTakesTheLockOnlyWhenNotHeld) {
   inventory_->AddToPoweringOffSet("vm-a");
   inventory_->AddToPoweringOffSet("vm-a");
   EXPECT_TRUE(PoweringOff("vm-a"));
   {
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->RemoveFromPoweringOffSet("vm-a");
      EXPECT_FALSE(inventory_->IsPoweringOff("vm-a"));
   }
   capture_.Clear();
   inventory_->RemoveFromPoweringOffSet("vm-a");
   EXPECT_EQ(InvtCount("Removed vm-a from powering off set"), 0);
}

TEST_F(VmOperationsTest, SynchronousOperationsCallTheServiceOnTheCallersThread) {
   Connect();
   Ref<Pektra::MoRef> task;
   ops_->PowerOnVm(kVmId, task);
   ASSERT_TRUE(task);
   EXPECT_EQ(task->GetObjectType(), Pektra::GetManagedType<Tamsk::Task>());
   Ref<Tamsk::Vm::ConfigSpec> spec(new Tamsk::Vm::ConfigSpec());
   task = nullptr;
   ops_->ReconfigureVm(kVmId, spec.GetPtr(), task);
   EXPECT_TRUE(task);
   Command("vm question vm-42 id=q-1");
   ops_->AnswerVmQuestion(kVmId, "q-1", "0");
   EXPECT_THROW(ops_->AnswerVmQuestion(kVmId, "q-1", "0"), Pektra::Fault::InvalidArgument::Exception);
   ops_->ReloadVm(kVmId);
   EXPECT_EQ(Sent(), (std::vector<std::string>{"PowerOnVM_Task", "ReconfigVM_Task", "AnswerVM", "AnswerVM", "Reload"}))
      << "no other call";

   // The configuration comes from the listener's cache; a VM the cache does not hold leaves the
   // output as it was.
   Ref<Tamsk::Vm::ConfigInfo> config;
   ASSERT_TRUE(Eventually([&] {
      ops_->GetVmConfig(kVmId, config);
      return static_cast<bool>(config);
   }));
   EXPECT_EQ(config->name, "vm-42");
   inventory_->AddVmsToHost({Record("/dunmar/volumes/ds1/vm-8/vm-8.vmx", "999")},
                            InventoryManagerImpl::GetLocalHostId());
   Ref<Tamsk::Vm::ConfigInfo> untouched(new Tamsk::Vm::ConfigInfo());
   Tamsk::Vm::ConfigInfo *before = untouched.GetPtr();
   ops_->GetVmConfig("/dunmar/volumes/ds1/vm-8/vm-8.vmx", untouched);
   EXPECT_EQ(untouched.GetPtr(), before);

   Command("vm power vm-42 poweredOff");
   ops_->UnregisterVm(kVmId);
   EXPECT_FALSE(service_->GetInventory().FindVm("vm-42"));

   // An unknown VM: InvalidKey naming it, nothing sent.
   capture_.Clear();
   const std::vector<std::function<void()>> calls = {
      [&] { ops_->PowerOnVm(kUnknownVm, task); },
      [&] { ops_->ReconfigureVm(kUnknownVm, spec.GetPtr(), task); },
      [&] { ops_->AnswerVmQuestion(kUnknownVm, "q-1", "0"); },
      [&] { ops_->ReloadVm(kUnknownVm); },
      [&] { ops_->UnregisterVm(kUnknownVm); },
      [&] { ops_->GetVmConfig(kUnknownVm, config); },
   };
   for (const auto &call : calls) {
      try {
         call();
         ADD_FAILURE() << "no fault";
      } catch (const Tamsk::Fault::InvalidKey::Exception &e) {
         EXPECT_EQ(e.GetFault()->name, kUnknownVm);
      }
   }
   EXPECT_THAT(Sent(), testing::IsEmpty());
}

TEST_F(VmOperationsTest, ResetAndScreenshotsNeedTheVmsHomeDatastore) {
   Connect();
   if (!AccessCheckBuilt()) {
      GTEST_SKIP() << "the inventory's datastore-access check is not built yet";
   }
   SetLocalHostLive(true);
   Outcome outcome;
   Ref<Pektra::MoRef> task;
   EXPECT_THROW(ops_->ResetAsync(kVmId, outcome.Done(), outcome.Error()),
                Tamsk::Fault::CannotAccessVmComponent::Exception);
   EXPECT_THROW(ops_->CreateScreenshotAsync(kVmId, outcome.Shot(), outcome.Error()),
                Tamsk::Fault::CannotAccessVmComponent::Exception);
   EXPECT_THROW(ops_->CreateScreenshot(kVmId, task), Tamsk::Fault::CannotAccessVmComponent::Exception);
   Queue *queue = InventoryTesting::InventoryFixture::OperationQueueOf(inventory_.GetPtr()).GetPtr();
   EXPECT_EQ(queue->GetRunningCount() + queue->GetWaitingCount(), 0u);
   ZarvTesting::Briefly();
   EXPECT_EQ(outcome.Count(), 0u);
   EXPECT_THAT(Sent(), testing::IsEmpty());

   // Reached: the operations run, the lookup after the check.
   SetLocalHostLive(false);
   Command("vm power vm-42 poweredOn");
   Outcome reset;
   ops_->ResetAsync(kVmId, reset.Done(), reset.Error());
   ASSERT_TRUE(reset.Answered());
   EXPECT_EQ(reset.done, 1);
   EXPECT_EQ(CallsOf("ResetVM_Task"), 1u);
   Outcome unknown;
   ops_->ResetAsync(kUnknownVm, unknown.Done(), unknown.Error());
   ASSERT_TRUE(unknown.Answered());
   EXPECT_THAT(unknown.errors, testing::ElementsAre(std::string("tamsk.fault.InvalidKey ") + kUnknownVm));
   ops_->CreateScreenshot(kVmId, task);
   EXPECT_TRUE(task);
}

TEST_F(VmOperationsTest, AScreenshotAnswersItsPathNothingOrAMismatch) {
   Connect();
   if (!AccessCheckBuilt()) {
      GTEST_SKIP() << "the inventory's datastore-access check is not built yet";
   }
   struct Case {
      const char *command;
      std::vector<std::string> paths;
      std::string error;
   } const cases[] = {
      {nullptr, {"(null)"}, ""},
      {"task result [ds1]vm-42/vm-42-1.png", {"[ds1]vm-42/vm-42-1.png"}, ""},
      {"task result 7 type=int", {}, "TypeMismatch Type Mismatch: expected: "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.command != nullptr ? c.command : "no result");
      if (c.command != nullptr) {
         Command(c.command);
      }
      Outcome outcome;
      ops_->CreateScreenshotAsync(kVmId, outcome.Shot(), outcome.Error());
      ASSERT_TRUE(outcome.Answered());
      EXPECT_EQ(outcome.paths, c.paths);
      if (c.error.empty()) {
         EXPECT_THAT(outcome.errors, testing::IsEmpty());
      } else {
         ASSERT_EQ(outcome.errors.size(), 1u);
         EXPECT_EQ(outcome.errors[0].rfind(c.error, 0), 0u) << outcome.errors[0];
      }
   }
   EXPECT_EQ(CallsOf("CreateScreenshot_Task"), 3u);
}

// The agent's own power-off reaches the master as the VM's state once the changes queued before
// the report are applied: one type-7 message carrying them.
using ReportPowerOffTest = InventoryTesting::SlaveUpdatesTest;

TEST_F(ReportPowerOffTest, SendsOneVmMessageAfterTheChangesQueuedBeforeIt) {
   using Vask::Notifications::VmStateChange;
   SetClusterState(InventoryManagerImpl::kSlave);
   Neighbours().canHostAccessVmHomeDatastore = [](const std::string &, const std::string &, bool) { return true; };
   // Both wait behind a held queue, so the report cannot run before the change.
   std::mutex gate;
   std::unique_lock<std::mutex> held(gate);
   inventory_->GetUpdateQueue()->Enqueue([&gate] { std::lock_guard<std::mutex> wait(gate); });
   Ref<VmStateChange> change(new VmStateChange("vm-42"));
   change->_pwrState = static_cast<uint32_t>(Vm::kPoweredOn);
   change->_numCpu = 2;
   change->_memRes.SetValue(512);
   inventory_->QueueVmChanges({change});
   inventory_->ReportRavikPowerOff("vm-42");
   held.unlock();
   Drain();

   const std::vector<std::string> frames = Sent();
   ASSERT_EQ(frames.size(), 2u) << "the change, then the report";
   uint32_t type = 0;
   std::memcpy(&type, frames[1].data() + 4, sizeof(type));
   EXPECT_EQ(le32toh(type), 7u);
   Ref<VmStateChange> reported;
   ASSERT_TRUE(Vask::Notifications::NewVmStateChange(frames[1].substr(12), reported));
   EXPECT_EQ(reported->_id, "vm-42");
   EXPECT_EQ(reported->_memRes.GetValue(), 512);
   EXPECT_EQ(reported->_numCpu.value, 2);
}

}  // namespace
