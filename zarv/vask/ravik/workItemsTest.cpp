/*
 * Checks the timer wrapper on a real pool with a clock that the tests advance. Scheduled functors
 * append the operation id they see to a vector shared under a mutex, and the tests wait until the
 * expected number has arrived. The cases cover the id being carried over and cleared again, the
 * exact end of the delay, cancelling, and the logging of a dropped exception.
 */
#include "zarv/vask/ravik/workItems.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using namespace Brask;
using ZarvTesting::Eventually;

constexpr int64_t kSecond = 1000000;

class TimerWrapperTest : public ZarvTesting::AppTest {
protected:
   // The functors hold this, so items that are still waiting are cancelled before the members they
   // write to are destroyed.
   ~TimerWrapperTest() override {
      for (Ref<System::ScheduledItem> &item : items_) {
         item->Cancel();
      }
   }

   // Schedules a functor that records the "opID" its thread sees.
   void ScheduleRecordingOpId(int64_t delay, bool propagate = true) {
      Ref<System::ScheduledItem> item;
      ZarvUtil_ScheduleTimerWrapper(
         [this] {
            // Runs on a pool thread while the test thread reads the vector.
            std::lock_guard<std::mutex> hold(mutex_);
            seen_.push_back(Service::GetLogContext("opID"));
         },
         delay, item, propagate);
      // Kept so that a test or the destructor can cancel the item by its handle.
      items_.push_back(item);
   }
   size_t Seen() {
      std::lock_guard<std::mutex> hold(mutex_);
      return seen_.size();
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   System::ScopedClock useClock_{clock_};
   std::mutex mutex_;
   std::vector<std::string> seen_;
   std::vector<Ref<System::ScheduledItem>> items_;
};

TEST_F(TimerWrapperTest, ItemRunsUnderTheSchedulersOpIdAndLeavesItBehind) {
   std::string previous = Service::SetLogContext("opID", "abc-Ping-1");
   ScheduleRecordingOpId(0);
   // Put back at once, so an item that sees abc-Ping-1 can only have it from the moment of
   // scheduling.
   Service::SetLogContext("opID", previous);
   ASSERT_TRUE(Eventually([&] { return Seen() == 1; }));
   // Scheduled without an id: whatever thread runs it, the earlier item's id is gone.
   for (int i = 0; i < 8; ++i) {
      // Several items, since it is not known which pool thread ran the first one.
      ScheduleRecordingOpId(0);
   }
   ASSERT_TRUE(Eventually([&] { return Seen() == 9; }));
   std::lock_guard<std::mutex> hold(mutex_);
   EXPECT_EQ(seen_[0], "abc-Ping-1");
   for (size_t i = 1; i < seen_.size(); ++i) {
      EXPECT_EQ(seen_[i], "") << i;
   }
}

TEST_F(TimerWrapperTest, ItemWaitsForItsDelayAndCancelStopsIt) {
   ScheduleRecordingOpId(30 * kSecond);
   ScheduleRecordingOpId(30 * kSecond);
   // True while the item still waits. The other item has the same delay and shows below that time
   // did come.
   EXPECT_TRUE(items_[1]->Cancel());
   // One microsecond short of the delay, so nothing may have run yet.
   clock_.Advance(30 * kSecond - 1);
   ZarvTesting::Briefly();
   EXPECT_EQ(Seen(), 0u);
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return Seen() == 1; }));
   ZarvTesting::Briefly();
   // Still one after a further wait: the cancelled item did not run late.
   EXPECT_EQ(Seen(), 1u);
}

TEST_F(TimerWrapperTest, WithoutPropagateFrameworkExceptionsAreLoggedAndDropped) {
   Service::LogCapture capture;
   Ref<System::ScheduledItem> item;
   ZarvUtil_ScheduleTimerWrapper([] { throw NotFoundException("vm-42"); }, 0, item, false);
   auto logged = [&] {
      for (const Service::LogCapture::Record &record : capture.Records()) {
         // The text is matched by its start and by the exception's argument, which leaves the
         // wording between them free. The item's name is empty in the line.
         if (record.level == Service::kLogError && record.text.rfind("Workitem '': ignoring exception ", 0) == 0 &&
             record.text.find("(vm-42)") != std::string::npos) {
            return true;
         }
      }
      return false;
   };
   EXPECT_TRUE(Eventually(logged));
}

}  // namespace
