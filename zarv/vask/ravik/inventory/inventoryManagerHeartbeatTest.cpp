// Heartbeat and application-state records applied to the inventory's VM records, the events they
// raise and how their batches are forwarded and announced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/slaveUpdatesTestSupport.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogVerbose;
using Vask::Inventory::Vm;
using Vask::Notifications::VmAppStateChange;
using Vask::Notifications::VmHeartbeatStateChange;

// Written out as raw ordinals, the form the records carry them in; the log texts the tests expect,
// such as guestHB=gray and appHB=appStatusGreen, tie the numbers to their enum names.
constexpr uint32_t kGray = 0, kGreen = 1, kRed = 3;
constexpr uint32_t kAppGreen = 1, kAppRed = 2;
constexpr uint32_t kToolsOk = 3;

// "type(severity) key=value ..." of each event posted since the last call, and the events.
std::vector<std::string> PostedEvents(std::vector<Ref<Tamsk::Event::EventEx>> *events = nullptr) {
   std::vector<std::string> out;
   std::vector<Ref<Tamsk::Event::EventEx>> taken = EventTesting::TakeEvents();
   // The events are handed out as well because the text leaves out the VM they belong to. Taking
   // them empties the store, so a test cannot fetch them with a second call.
   if (events != nullptr) {
      *events = taken;
   }
   for (const auto &event : taken) {
      std::string text = event->eventTypeId + "(" + event->severity.value + ")";
      // An event posted without arguments, such as VmTeskAppHeartbeatFailedEvent, has a null
      // reference here, and its text ends after the severity.
      if (event->arguments) {
         for (uint32_t i = 0; i < event->arguments->GetLength(); ++i) {
            Pektra::KeyAnyValue *argument = event->arguments->Get(i);
            // The cast gives null for a value that is not a string; the text then shows "?" for
            // it.
            auto *value = dynamic_cast<Pektra::Primitive<std::string> *>(argument->value.GetPtr());
            text += " " + argument->key + "=" + (value != nullptr ? value->GetValue() : "?");
         }
      }
      out.push_back(text);
   }
   return out;
}

// Starts each test with vm-1 on the local host and no status known for it, so the first record of
// a kind meets an unset field.
class VmHeartbeatApplyTest : public SlaveUpdatesTest {
protected:
   VmHeartbeatApplyTest() {
      // PostedEvents reports whatever has not been taken yet, so events from before the test must
      // go first; the destructor does the same for the next test.
      EventTesting::TakeEvents();
      vm_ = AddVm("vm-1", InventoryManagerImpl::GetLocalHostId(), "vm-1-mo");
   }
   ~VmHeartbeatApplyTest() override { EventTesting::TakeEvents(); }

   // Calls the record's Apply directly, under the lock it expects its caller to hold. This
   // bypasses ApplyAndAnnounce, so nothing is forwarded or announced, and the result is the one
   // that function would decide by.
   bool Apply(Vask::Notifications::Change &change) {
      ZarvMutexHold hold(inventory_->GetLock());
      return change.Apply();
   }
   // A new record for each step: Apply writes the VM's guest heartbeat back into the record, so a
   // reused one would no longer be without it.
   Ref<VmHeartbeatStateChange> Heartbeat() { return Brask::MakeRef<VmHeartbeatStateChange>("vm-1"); }

   Ref<Vm> vm_;
};

TEST_F(VmHeartbeatApplyTest, ToolsStatusAloneIsKeptAndLoggedButIsNoNews) {
   Ref<VmHeartbeatStateChange> change = Heartbeat();
   change->_toolsStatus = kToolsOk;
   EXPECT_FALSE(Apply(*change));
   EXPECT_EQ(vm_->toolsStatus.value, kToolsOk);
   EXPECT_TRUE(Logged(kLogVerbose, "Vm vm-1 changed toolsStatus=toolsOk"));
   // The record now carries the VM's guest heartbeat, gray for a VM without one.
   ASSERT_TRUE(change->_guestHeartbeatStatus.isSet);
   EXPECT_EQ(change->_guestHeartbeatStatus.value, kGray);
}

TEST_F(VmHeartbeatApplyTest, TheGuestHeartbeatCountsWhenItDiffersFromWhatWasKnown) {
   Ref<VmHeartbeatStateChange> gray = Heartbeat();
   gray->_guestHeartbeatStatus = kGray;
   // The value before counts as gray when unset and is gray afterwards too, so the result is false
   // although the field is now set and the log has a line.
   EXPECT_FALSE(Apply(*gray)) << "a first gray is what an unknown status counts as";
   EXPECT_TRUE(vm_->guestHeartbeatStatus.isSet);
   EXPECT_TRUE(Logged(kLogVerbose, "Vm vm-1 changed  guestHB=gray"));

   Ref<VmHeartbeatStateChange> green = Heartbeat();
   green->_guestHeartbeatStatus = kGreen;
   EXPECT_TRUE(Apply(*green));
   // Carries no guest heartbeat of its own. Apply fills in the VM's green, and green before
   // against green after is no change.
   Ref<VmHeartbeatStateChange> without = Heartbeat();
   EXPECT_FALSE(Apply(*without));
   EXPECT_EQ(without->_guestHeartbeatStatus.value, kGreen);
   Ref<VmHeartbeatStateChange> red = Heartbeat();
   red->_guestHeartbeatStatus = kRed;
   EXPECT_TRUE(Apply(*red));
   // Guest heartbeat changes, even to red, raise no event; just the application heartbeat does.
   EXPECT_TRUE(PostedEvents().empty());
}

TEST_F(VmHeartbeatApplyTest, ApplicationHeartbeatEventsStartWithTheSecondStatus) {
   Ref<VmHeartbeatStateChange> first = Heartbeat();
   first->_appHeartbeatStatus = kAppGreen;
   // The first status counts as a change and would be forwarded, but posts no event because the VM
   // had none before.
   EXPECT_TRUE(Apply(*first));
   EXPECT_TRUE(PostedEvents().empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Vm vm-1 changed  appHB=appStatusGreen"));

   Ref<VmHeartbeatStateChange> same = Heartbeat();
   same->_appHeartbeatStatus = kAppGreen;
   EXPECT_FALSE(Apply(*same));

   Ref<VmHeartbeatStateChange> red = Heartbeat();
   red->_appHeartbeatStatus = kAppRed;
   EXPECT_TRUE(Apply(*red));
   std::vector<Ref<Tamsk::Event::EventEx>> events;
   // Red posts two events in this order: the change of status, then the failure. Another status
   // would post the first alone.
   EXPECT_EQ(PostedEvents(&events),
             (std::vector<std::string>{
                "com.velmor.dovc.tellum.VmAppHealthMonitoringStateChangedEvent(info) status=appStatusRed",
                "com.velmor.dovc.tellum.VmTeskAppHeartbeatFailedEvent(warning)"}));
   ASSERT_FALSE(events.empty());
   ASSERT_TRUE(events[0]->vm);
   EXPECT_EQ(events[0]->vm->vm->GetId(), "vm-1");
}

TEST_F(VmHeartbeatApplyTest, KernelCrashCountsAndOnlineStandbyDoesNot) {
   Ref<VmHeartbeatStateChange> crash = Heartbeat();
   // The flag has three states, so an explicit false differs from unset: the first record changes
   // the VM, the second finds false already there.
   crash->_guestKernelCrashed.Set(false);
   EXPECT_TRUE(Apply(*crash)) << "false against an unset flag is a change";
   EXPECT_TRUE(Logged(kLogVerbose, "Vm vm-1 Updating inventory with new GuestKernelCrashed value 0"));
   crash = Heartbeat();
   crash->_guestKernelCrashed.Set(false);
   EXPECT_FALSE(Apply(*crash));

   Ref<VmHeartbeatStateChange> standby = Heartbeat();
   standby->_onlineStandby.Set(true);
   // Stored and logged like the others, but it does not set the result, so such a record alone is
   // never sent to the master.
   EXPECT_FALSE(Apply(*standby));
   EXPECT_TRUE(vm_->onlineStandby.IsTrue());
   EXPECT_TRUE(Logged(kLogVerbose, "Vm vm-1 changed  onlineStandby=1"));
}

TEST_F(VmHeartbeatApplyTest, ApplicationStateEventsStartWithTheSecondState) {
   Ref<VmAppStateChange> first(new VmAppStateChange("vm-1"));
   first->_appState = 1;
   EXPECT_TRUE(Apply(*first));
   EXPECT_TRUE(Logged(kLogVerbose, "Vm vm-1 changed  appState =appStateOk"));
   // Drops the line logged by the first record, so that the emptiness check below speaks for the
   // repeated one alone.
   capture_.Clear();
   Ref<VmAppStateChange> same(new VmAppStateChange("vm-1"));
   same->_appState = 1;
   EXPECT_FALSE(Apply(*same));
   EXPECT_TRUE(ZarvTesting::Texts(capture_, kLogVerbose, "Invt").empty());
   EXPECT_TRUE(PostedEvents().empty());
   Ref<VmAppStateChange> reset(new VmAppStateChange("vm-1"));
   reset->_appState = 2;
   EXPECT_TRUE(Apply(*reset));
   EXPECT_EQ(PostedEvents(), std::vector<std::string>{
                                "com.velmor.dovc.tellum.VmAppHealthStateChangedEvent(info) state=appStateNeedReset"});
}

TEST_F(VmHeartbeatApplyTest, RecordsOfAnUnknownVmChangeNothing) {
   Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange("vm-none"));
   change->_guestHeartbeatStatus = kGreen;
   EXPECT_FALSE(Apply(*change));
   Ref<VmAppStateChange> app(new VmAppStateChange("vm-none"));
   app->_appState = 1;
   EXPECT_FALSE(Apply(*app));
}

TEST_F(VmHeartbeatApplyTest, ASlaveForwardsAndAnnouncesOnlyTheRecordsThatChangedSomething) {
   Ref<AnnouncementLog<VmHeartbeatStateChange>> announced(
      new AnnouncementLog<VmHeartbeatStateChange>(toMaster_.GetPtr()));
   Vask::Notifications::AddListener<VmHeartbeatStateChange>(announced.GetPtr());
   // Set before queueing, since ApplyAndAnnounce reads the cluster state once per batch and calls
   // SendToMaster on a slave only.
   SetClusterState(InventoryManagerImpl::kSlave);
   Ref<VmHeartbeatStateChange> green = Heartbeat();
   green->_guestHeartbeatStatus = kGreen;
   // Applied after green, it leaves the guest heartbeat at green and changes the tools status
   // alone, so its Apply returns false and the batch goes on without it.
   Ref<VmHeartbeatStateChange> toolsOnly = Heartbeat();
   toolsOnly->_toolsStatus = kToolsOk;
   Ref<VmHeartbeatStateChange> app = Heartbeat();
   app->_appHeartbeatStatus = kAppGreen;
   inventory_->QueueVmHeartbeatChanges({green, toolsOnly, app});
   Drain();
   Vask::Notifications::RemoveListener<VmHeartbeatStateChange>(announced.GetPtr());
   // The expected frames are built after the drain, from records Apply has completed: app now
   // carries guest heartbeat green as well, and so did its frame, because sending follows Apply.
   EXPECT_EQ(Sent(), (std::vector<std::string>{Frame(8, TextOf(*green)), Frame(8, TextOf(*app))}));
   // One announcement for the whole batch, made after both frames had gone out.
   EXPECT_EQ(announced->SentBefore(), std::vector<size_t>{2});
   EXPECT_EQ(announced->Changes(), (std::vector<Ref<VmHeartbeatStateChange>>{green, app}));
}

TEST_F(VmHeartbeatApplyTest, HeartbeatAndApplicationRecordsRoundTripToTheMaster) {
   SetClusterState(InventoryManagerImpl::kSlave);
   Ref<VmHeartbeatStateChange> heartbeat = Heartbeat();
   heartbeat->_guestHeartbeatStatus = kGreen;
   heartbeat->_guestKernelCrashed.Set(true);
   inventory_->QueueVmHeartbeatChanges({heartbeat});
   Ref<VmAppStateChange> app(new VmAppStateChange("vm-1"));
   app->_appState = 1;
   inventory_->QueueVmAppStateChanges({app});
   Drain();
   std::vector<std::string> frames = Sent();
   ASSERT_EQ(frames.size(), 2u);

   // A master that knows the VM from elsewhere takes both.
   SetClusterState(InventoryManagerImpl::kMaster);
   NoMaster();
   {
      ZarvMutexHold hold(inventory_->GetLock());
      // The slave phase left these fields at the very values the frames carry. Without the reset
      // the frames would change nothing and the checks below would pass on the old values.
      vm_->guestHeartbeatStatus.Reset();
      vm_->guestKernelCrashed.Unset();
      vm_->appState.Reset();
   }
   for (const std::string &frame : frames) {
      DeliverFrame(frame);
   }
   Drain();
   ZarvMutexHold hold(inventory_->GetLock());
   EXPECT_EQ(vm_->guestHeartbeatStatus.value, kGreen);
   EXPECT_TRUE(vm_->guestKernelCrashed.IsTrue());
   EXPECT_EQ(vm_->appState.value, 1u);
}

}  // namespace
}  // namespace InventoryTesting
