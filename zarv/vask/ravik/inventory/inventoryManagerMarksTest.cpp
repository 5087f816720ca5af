/*
 * Drives the inventory's fault tolerance and storage marks with a test clock, so that cleanup
 * timers fire when a test advances time and not by waiting. The fixture replaces the snapshot
 * request handler with one that records VM ids, which shows when the end of a mark led to a
 * request. Timer effects are polled with Eventually, since they need not be finished when Advance
 * returns. Marks left over are cancelled under the inventory's lock before the test clock is taken
 * away.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using namespace InventoryTesting;
using Brask::Service::kLogVerbose;

using ZarvCommon::kSecond;

class MarksTest : public InventoryTest {
protected:
   MarksTest() {
      Neighbours().processVmSnapshotRequest = [this](const Ref<Vask::Notifications::VmSnapshotRequest> &request) {
         // The handler can run on another thread than the test body, so both sides reach the
         // recorded ids through this mutex.
         std::lock_guard<std::mutex> hold(mutex_);
         snapshots_.push_back(request->_id);
      };
   }
   ~MarksTest() override {
      // Cleanups still pending would run at once on the system clock, in a later test.
      ZarvMutexHold hold(inventory_->GetLock());
      for (auto *marks : {&FtMarks(), &SGlimovMarks()}) {
         for (auto &[vmId, cleanup] : *marks) {
            cleanup->Cancel();
         }
         marks->clear();
      }
   }

   std::vector<std::string> Snapshots() {
      Drain();
      std::lock_guard<std::mutex> hold(mutex_);
      return snapshots_;
   }
   bool MarkedSGlimov(const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      return inventory_->IsMarkedSGlimov(vmId);
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Declared after clock_, which it needs already bound. As a member it outlives the destructor's
   // body, so the marks are cancelled while the test clock is still in place.
   Brask::System::ScopedClock scoped_{clock_};
   std::mutex mutex_;
   std::vector<std::string> snapshots_;
};

// The second mark's timeout counts: the first cleanup is cancelled.
TEST_F(MarksTest, MarkingTwiceKeepsTheSecondCleanup) {
   {
      // The setting holds only inside this block; that is enough because MarkFT reads the timeout
      // at the moment of marking.
      ZarvTesting::ScopedSetting timeout("ravik.ftCleanupTimeout", "100");
      inventory_->MarkFT("vm-1");
   }
   // Keeps the first item alive after the map has replaced it, so that its state can be checked
   // below.
   Ref<Brask::System::ScheduledItem> first = FtMarks().at("vm-1");
   clock_.Advance(50 * kSecond);
   {
      ZarvTesting::ScopedSetting timeout("ravik.ftCleanupTimeout", "200");
      inventory_->MarkFT("vm-1");
   }
   EXPECT_TRUE(Logged(kLogVerbose, "Cleanup timeout is 100 seconds for vm vm-1"));
   EXPECT_TRUE(Logged(kLogVerbose, "Cleanup timeout is 200 seconds for vm vm-1"));
   EXPECT_EQ(FtMarks().size(), 1u);
   EXPECT_FALSE(first->Cancel()) << "cancelled by the second mark";
   // The clock is now at 150 seconds: past the first cleanup's time of 100, but before the
   // second's, which is 50 + 200 = 250.
   clock_.Advance(100 * kSecond);
   EXPECT_TRUE(inventory_->IsMarkedFT("vm-1"));
   EXPECT_TRUE(Snapshots().empty());
   clock_.Advance(100 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !inventory_->IsMarkedFT("vm-1"); }));
   // The cleanup queues its snapshot request once it has dropped the mark and the lock.
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Snapshots() == std::vector<std::string>{"vm-1"}; }))
      << testing::PrintToString(Snapshots());
}

TEST_F(MarksTest, StorageMigrationMarkEndsByItsCallOrItsTimeout) {
   inventory_->UnmarkSGlimov("vm-1");
   EXPECT_TRUE(Logged(kLogVerbose, "Skip vm vm-1 as it's not in sGlimoving map"));
   EXPECT_TRUE(Snapshots().empty());

   inventory_->MarkSGlimov("vm-1");
   inventory_->MarkSGlimov("vm-1");
   EXPECT_TRUE(Logged(kLogVerbose, "Set vm-1 sGlimoving"));
   // The first of the two marks found nothing to cancel, so only the second logs this.
   EXPECT_EQ(Count(kLogVerbose, "Cancel scheduled workItem for vm-1"), 1);
   EXPECT_TRUE(MarkedSGlimov("vm-1"));
   inventory_->UnmarkSGlimov("vm-1");
   EXPECT_TRUE(Logged(kLogVerbose, "Erase vm-1 from sGlimoving map"));
   EXPECT_FALSE(MarkedSGlimov("vm-1"));
   EXPECT_EQ(Snapshots(), std::vector<std::string>{"vm-1"});

   {
      ZarvTesting::ScopedSetting timeout("ravik.storageGlimovCleanupTimeout", "60");
      inventory_->MarkSGlimov("vm-2");
   }
   // One tick short of the timeout the mark must still stand; the single tick that follows reaches
   // it exactly.
   clock_.Advance(60 * kSecond - 1);
   EXPECT_TRUE(MarkedSGlimov("vm-2"));
   clock_.Advance(1);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !MarkedSGlimov("vm-2"); }));
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      // The recorded ids accumulate over the test, so vm-1 from the explicit unmark is still in
      // front.
      return Snapshots() == std::vector<std::string>{"vm-1", "vm-2"};
   })) << testing::PrintToString(Snapshots());
   EXPECT_TRUE(Logged(kLogVerbose, "Unset vm-2 sGlimoving"));
}

}  // namespace
