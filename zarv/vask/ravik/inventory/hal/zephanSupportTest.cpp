// The component-health support against the stand-in libraries. The loader finds the libraries
// through LD_LIBRARY_PATH, which it reads once per process, so these tests run in one ctest entry
// per library set (RAVIK_TEST_ZEPHAN_LIBRARIES: "both", "oblin", "none", "partial") and skip
// elsewhere.

#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zephan/zephan.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Vask::Notifications::Notification;
using Vask::Notifications::NotificationHandler;
using Vask::Notifications::VmStateChange;
using Vask::Notifications::ZephanStateChange;

using ZarvCommon::kSecond;

std::string LibrarySet() {
   const char *set = std::getenv("RAVIK_TEST_ZEPHAN_LIBRARIES");
   return set != nullptr ? set : "";
}

// Records what is announced of one change type.
template <class T>
class Recorder : public NotificationHandler<T>, public Brask::ObjectImpl {
public:
   void Handle(const Notification<T> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const Ref<T> &change : notification->changes) {
         _changes.push_back(change);
      }
   }
   std::vector<Ref<T>> Get() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _changes;
   }

private:
   std::mutex _mutex;
   std::vector<Ref<T>> _changes;
};

// The test's own handle on the library the agent is to open: it keeps the stand-in's scripts and
// counts alive while the agent closes and opens it.
class Library {
public:
   explicit Library(const char *name) : _handle(dlopen(name, RTLD_NOW)) {
      if (_handle != nullptr) {
         _script = reinterpret_cast<decltype(&ZephanTest_Script)>(dlsym(_handle, "ZephanTest_Script"));
         _counts = reinterpret_cast<decltype(&ZephanTest_GetCounts)>(dlsym(_handle, "ZephanTest_GetCounts"));
         _reset = reinterpret_cast<decltype(&ZephanTest_Reset)>(dlsym(_handle, "ZephanTest_Reset"));
         _reset();
      }
   }
   ~Library() {
      if (_handle != nullptr) {
         dlclose(_handle);
      }
   }
   bool Loaded() const { return _handle != nullptr; }
   void Script(const std::string &vmId, uint32_t connectStatus, int32_t pollStatus, bool connected) {
      _script(vmId.c_str(), connectStatus, pollStatus, connected);
   }
   ZephanTestCounts Counts() {
      ZephanTestCounts counts{};
      _counts(&counts);
      return counts;
   }

private:
   void *_handle;
   decltype(&ZephanTest_Script) _script = nullptr;
   decltype(&ZephanTest_GetCounts) _counts = nullptr;
   decltype(&ZephanTest_Reset) _reset = nullptr;
};

class ZephanLibraryTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      if (LibrarySet().empty()) {
         GTEST_SKIP() << "runs in the ravik_agent_test.ZephanLibraries.* entries, which choose the libraries";
      }
      Vask::Notifications::StartNotificationsModule();
      clock_ = &ZarvTesting::NewClock();
      scoped_ = std::make_unique<Brask::System::ScopedClock>(*clock_);
      HalCnx::SetConnected(false);
      inventory_ = Vask::Inventory::InventoryManagerImpl::Init();
      // Only the update queue of Start: these tests bring no host agent.
      inventory_->GetUpdateQueue()->Start(true);
      ZephanSupport::CheckInterval().store(60 * kSecond);
      ASSERT_TRUE(Vask::Notifications::AddListener<ZephanStateChange>(states_.GetPtr()));
      ASSERT_TRUE(Vask::Notifications::AddListener<VmStateChange>(vmChanges_.GetPtr()));
   }
   void TearDown() override {
      if (LibrarySet().empty()) {
         return;
      }
      ZephanSupport::OnCalydConnected();
      Vask::Notifications::RemoveListener<ZephanStateChange>(states_.GetPtr());
      Vask::Notifications::RemoveListener<VmStateChange>(vmChanges_.GetPtr());
      library_.reset();
      scoped_.reset();
   }
   // The library the agent is expected to open in this entry.
   void OpenLibrary() {
      std::string set = LibrarySet();
      library_ = std::make_unique<Library>(set == "oblin" ? "liboblin.so" : "libzephan.so");
      ASSERT_TRUE(library_->Loaded());
   }
   Ref<Vask::Inventory::Vm> AddVm(const std::string &id, const std::string &moId) {
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = id;
      vm->moId = moId;
      inventory_->AddVmsToHost({vm}, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
      return vm;
   }
   bool InvtLogged(int level, const std::string &text) { return Logged("Invt", level, text); }
   bool Logged(const std::string &logger, int level, const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, level, logger)) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   bool StartOnPool() {
      bool started = false;
      ZarvTesting::OnPool([&] { started = ZephanSupport::StartMonitoring(); });
      return started;
   }

   Brask::Service::LogCapture capture_{{"Invt", "Default", "HalCnx"}};
   ZarvTesting::WatchedClock *clock_ = nullptr;
   std::unique_ptr<Brask::System::ScopedClock> scoped_;
   Ref<Vask::Inventory::InventoryManagerImpl> inventory_;
   std::unique_ptr<Library> library_;
   Ref<Recorder<ZephanStateChange>> states_{new Recorder<ZephanStateChange>()};
   Ref<Recorder<VmStateChange>> vmChanges_{new Recorder<VmStateChange>()};
};

TEST_F(ZephanLibraryTest, WithoutEitherLibraryTheAgentRunsWithoutTheMonitoring) {
   if (LibrarySet() != "none") {
      GTEST_SKIP() << "for the library set none";
   }
   AddVm("vm-1.cfg", "vm-1");
   EXPECT_FALSE(StartOnPool());
   EXPECT_TRUE(InvtLogged(kLogWarning, "dlopen error: "));
   EXPECT_TRUE(InvtLogged(kLogWarning, " won't monitor vms via zephan support"));
   EXPECT_FALSE(ZephanSupport::IsLibraryOpen());
   EXPECT_TRUE(states_->Get().empty());
   EXPECT_TRUE(ZephanSupport::OnCalydConnected());
}

TEST_F(ZephanLibraryTest, AMissingEntryPointClosesTheLibraryAndTheConnections) {
   if (LibrarySet() != "partial") {
      GTEST_SKIP() << "for the library set partial";
   }
   OpenLibrary();
   Ref<Vask::Inventory::Vm> vm = AddVm("vm-1.cfg", "vm-1");
   EXPECT_FALSE(StartOnPool());
   EXPECT_TRUE(InvtLogged(kLogError, "dlsym error: "));
   EXPECT_TRUE(InvtLogged(kLogError, "ZephanOnline_GetState"));
   EXPECT_TRUE(InvtLogged(kLogError, ". Closing library and krdn connections"));
   EXPECT_FALSE(ZephanSupport::IsLibraryOpen());
   EXPECT_FALSE(vm->zephanSupport);
   EXPECT_EQ(library_->Counts().onlineLive, 0u);
   EXPECT_TRUE(states_->Get().empty());
}

TEST_F(ZephanLibraryTest, TheLibraryFoundIsUsedForEveryVmAndTheServicesReturnClosesIt) {
   if (LibrarySet() != "both" && LibrarySet() != "oblin") {
      GTEST_SKIP() << "needs a library";
   }
   OpenLibrary();
   AddVm("vm-1.cfg", "vm-1");
   AddVm("vm-2.cfg", "vm-2");
   library_->Script("vm-2.cfg", ZEPHAN_CMD_STATUS_ERROR, -1, true);
   EXPECT_TRUE(StartOnPool());
   EXPECT_TRUE(InvtLogged(kLogVerbose, "Vm vm-1.cfg connected to krdn"));
   EXPECT_TRUE(InvtLogged(kLogVerbose, "Vm vm-2.cfg not connected to krdn"));
   EXPECT_TRUE(Logged("Default", kLogError, "ConnectCallback connect refused"));
   EXPECT_TRUE(InvtLogged(kLogError, "Zephan not connected"));
   ZephanTestCounts counts = library_->Counts();
   EXPECT_EQ(counts.pollsAllocated, 1u);
   EXPECT_EQ(counts.connectRequests, 2u);
   // The refused VM's connection is gone again.
   EXPECT_EQ(counts.onlineLive, 1u);
   EXPECT_EQ(ZephanSupport::WatchedVmCount(), 1u);
   ASSERT_EQ(states_->Get().size(), 1u);
   EXPECT_TRUE(states_->Get()[0]->initialized);

   EXPECT_TRUE(ZephanSupport::OnCalydConnected());
   EXPECT_TRUE(InvtLogged(kLogInfo, "ZephanSupport got calyd connected closing handle."));
   EXPECT_FALSE(ZephanSupport::IsLibraryOpen());
   EXPECT_EQ(library_->Counts().onlineLive, 0u);
   EXPECT_EQ(ZephanSupport::WatchedVmCount(), 0u);
}

TEST_F(ZephanLibraryTest, WithoutVmsTheLibraryStaysOpenUntilTheServiceReturns) {
   if (LibrarySet() != "both") {
      GTEST_SKIP() << "for the library set both";
   }
   OpenLibrary();
   EXPECT_FALSE(StartOnPool());
   EXPECT_TRUE(ZephanSupport::IsLibraryOpen());
   EXPECT_EQ(library_->Counts().pollsAllocated, 1u);
   ZarvTesting::Briefly();
   EXPECT_EQ(library_->Counts().pollLoops, 0u);
   EXPECT_TRUE(states_->Get().empty());

   capture_.Clear();
   EXPECT_FALSE(StartOnPool());
   EXPECT_TRUE(InvtLogged(kLogWarning, "Lib oblin is already opened"));
   EXPECT_EQ(library_->Counts().pollsAllocated, 1u);
   EXPECT_TRUE(ZephanSupport::OnCalydConnected());
   EXPECT_FALSE(ZephanSupport::IsLibraryOpen());
}

// The first check of an opening is queued, not armed, so the service's return cannot cancel it: when
// it runs only after a later start has opened the library again, it belongs to the earlier opening
// and must not poll or watch for the later one.
TEST_F(ZephanLibraryTest, ACheckOfAnEarlierOpeningDoesNothingInALaterOne) {
   if (LibrarySet() != "both") {
      GTEST_SKIP() << "for the library set both";
   }
   OpenLibrary();
   AddVm("vm-1.cfg", "vm-1");
   for (int round = 0; round < 20; ++round) {
      library_->Script("vm-1.cfg", ZEPHAN_CMD_STATUS_DONE, -1, true);
      ASSERT_TRUE(StartOnPool());
      EXPECT_TRUE(ZephanSupport::OnCalydConnected());
      // A check that ran before the return has ended: the return waits for it.
      const uint32_t loops = library_->Counts().pollLoops;
      // The next start connects no VM, so it arms no check of its own.
      library_->Script("vm-1.cfg", ZEPHAN_CMD_STATUS_ERROR, -1, true);
      EXPECT_FALSE(StartOnPool());
      ASSERT_TRUE(ZephanSupport::IsLibraryOpen());
      ZarvTesting::OnPool([] {});
      ZarvTesting::Briefly();
      EXPECT_EQ(library_->Counts().pollLoops, loops) << "round " << round;
      EXPECT_TRUE(ZephanSupport::OnCalydConnected());
   }
}

TEST_F(ZephanLibraryTest, AVmThatReportsAnErrorIsPoweredOffUncleanlyAndTheLastOneEndsTheChecks) {
   if (LibrarySet() != "both") {
      GTEST_SKIP() << "for the library set both";
   }
   OpenLibrary();
   AddVm("vm-1.cfg", "vm-1");
   library_->Script("vm-1.cfg", ZEPHAN_CMD_STATUS_DONE, ZEPHAN_CMD_STATUS_ERROR, true);
   EXPECT_TRUE(StartOnPool());
   // The first check runs at once: the library reports the error, the check drops the VM.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return InvtLogged(kLogVerbose, "Not in compromized anymore"); }));
   EXPECT_TRUE(Logged("Default", kLogError, "DisconnectCallback ZEPHAN_CMD_STATUS_ERROR vm process ended"));
   EXPECT_TRUE(InvtLogged(kLogVerbose, "vm vm-1.cfg not zephan connected"));
   ZephanTestCounts counts = library_->Counts();
   EXPECT_EQ(counts.pollsEnded, 1u);
   EXPECT_EQ(counts.onlineLive, 0u);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return vmChanges_->Get().size() == 1; }));
   Ref<VmStateChange> change = vmChanges_->Get()[0];
   EXPECT_EQ(change->_id, "vm-1.cfg");
   EXPECT_EQ(change->_moId, "vm-1");
   EXPECT_EQ(change->_pwrState, Pektra::Optional<uint32_t>(VmStateChange::kPoweredOff));
   EXPECT_EQ(change->_cleanPwrOff, Vask::TriState<bool>(false));
   // No further check: the library stays open until the service returns.
   clock_->Advance(120 * kSecond);
   ZarvTesting::Briefly();
   EXPECT_EQ(library_->Counts().pollLoops, 1u);
   EXPECT_TRUE(ZephanSupport::IsLibraryOpen());
}

TEST_F(ZephanLibraryTest, ChecksFollowTheIntervalOfTheClusterOptions) {
   if (LibrarySet() != "both") {
      GTEST_SKIP() << "for the library set both";
   }
   OpenLibrary();
   AddVm("vm-1.cfg", "vm-1");
   // Before any cluster configuration, then with the poll time-out of a configuration.
   for (int32_t timeout : {0, 30}) {
      SCOPED_TRACE(timeout);
      int64_t interval = 60 * kSecond;
      if (timeout != 0) {
         Vask::ClusterOptions options;
         options.zephanPollTimeout = timeout;
         Vask::Notifications::Notification<Vask::Notifications::ClusterConfigChange> notification(
            Ref<Vask::Notifications::ClusterConfigChange>(
               new Vask::Notifications::ClusterConfigChange(Ref<Vask::ConfigInfoEx>(), options)));
         inventory_->Handle(&notification);
         interval = timeout * kSecond;
      }
      ZephanSupport::OnCalydConnected();
      uint32_t loops = library_->Counts().pollLoops;
      ASSERT_TRUE(StartOnPool());
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return library_->Counts().pollLoops == loops + 1; }));
      // The check holds the support's lock until it has armed the next one.
      EXPECT_EQ(ZephanSupport::WatchedVmCount(), 1u);
      clock_->Advance(interval - 1000);
      ZarvTesting::Briefly();
      EXPECT_EQ(library_->Counts().pollLoops, loops + 1);
      clock_->Advance(1000);
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return library_->Counts().pollLoops == loops + 2; }));
   }
}

TEST_F(ZephanLibraryTest, OnCalydConnectedWithoutALibraryDoesNothing) {
   if (LibrarySet() != "both") {
      GTEST_SKIP() << "for the library set both";
   }
   EXPECT_TRUE(ZephanSupport::OnCalydConnected());
   EXPECT_FALSE(InvtLogged(kLogInfo, "ZephanSupport got calyd connected closing handle."));
}

}  // namespace

namespace {

// The reconnect monitor starts the support on its third failed ping and ends it on the first
// successful one.
class ZephanLibraryReconnectTest : public HalCnxTesting::HalCnxServiceTest {
protected:
   static void SetUpTestSuite() {
      HalCnxServiceTest::SetUpTestSuite();
      static HalCnx *connection = new HalCnx();
      (void)connection;
   }
   void SetUp() override {
      if (LibrarySet() != "both") {
         GTEST_SKIP() << "runs in the ravik_agent_test.ZephanLibraries.both entry";
      }
      HalCnxServiceTest::SetUp();
      Vask::Notifications::StartNotificationsModule();
      clock_ = &ZarvTesting::NewClock();
      scoped_ = std::make_unique<Brask::System::ScopedClock>(*clock_);
      RavikInvtHost::Init();
      HalCnx::CalydMonitor::Init();
      HalCnx::CalydMonitor::SetComponentHealthEnabled(true);
      inventory_ = Vask::Inventory::InventoryManagerImpl::Init();
      // Only the update queue of Start: these tests bring no host agent.
      inventory_->GetUpdateQueue()->Start(true);
      library_ = std::make_unique<Library>("libzephan.so");
      ASSERT_TRUE(library_->Loaded());
   }
   void TearDown() override {
      if (LibrarySet() != "both") {
         return;
      }
      if (RavikInvtHost::IsConnected()) {
         RavikInvtHost::Disconnect();
      }
      HalCnx::SetConnected(false);
      ZephanSupport::OnCalydConnected();
      HalCnx::CalydMonitor::SetComponentHealthEnabled(false);
      HalCnx::CalydMonitor::Init();
      HalCnxServiceTest::TearDown();
      library_.reset();
      scoped_.reset();
   }
   void CheckOnPool() {
      ZarvTesting::OnPool([] { HalCnx::CalydMonitor::Get()->Check(); });
   }

   ZarvTesting::WatchedClock *clock_ = nullptr;
   std::unique_ptr<Brask::System::ScopedClock> scoped_;
   Ref<Vask::Inventory::InventoryManagerImpl> inventory_;
   std::unique_ptr<Library> library_;
};

TEST_F(ZephanLibraryReconnectTest, TheThirdFailedPingStartsTheSupportAndTheServicesReturnEndsIt) {
   StartService();
   AuthenticateToService();
   Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
   vm->id = "vm-1.cfg";
   vm->moId = "vm-1";
   inventory_->AddVmsToHost({vm}, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   Command("stop");

   CheckOnPool();
   CheckOnPool();
   ZarvTesting::Briefly();
   EXPECT_FALSE(ZephanSupport::IsLibraryOpen());
   EXPECT_EQ(library_->Counts().pollsAllocated, 0u);
   CheckOnPool();
   EXPECT_EQ(HalCnx::CalydMonitor::Get()->GetFailureCount(), 3u);
   ASSERT_TRUE(ZarvTesting::Eventually([] { return ZephanSupport::WatchedVmCount() == 1; }));
   EXPECT_TRUE(vm->zephanSupport);

   Command("start");
   CheckOnPool();
   EXPECT_TRUE(HalCnx::IsConnected());
   EXPECT_FALSE(ZephanSupport::IsLibraryOpen());
   EXPECT_FALSE(vm->zephanSupport);
   EXPECT_EQ(library_->Counts().onlineLive, 0u);
}

}  // namespace
