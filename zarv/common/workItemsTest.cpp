/*
 * Checks the work-item entry points on a real pool, and RunWorkItem, InvokeWithOpId and the small
 * helpers by direct calls. Posted items report what they saw through mutex-guarded variables,
 * which the tests poll with Eventually. Tests that depend on time install a clock that moves only
 * when advanced, so delays and windows can be checked to the microsecond. Tests that change the
 * main thread's "opID" put it back, since later tests run on the same thread.
 */
#include "zarv/common/workItems.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/threadRequestContext.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"

namespace {

using namespace Brask;
using ZarvTesting::Eventually;

using ZarvCommon::kSecond;

class TimerWrapperTest : public ZarvTesting::AppTest {
protected:
   // Pending functors point to this fixture, so they are cancelled while its members still exist.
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
            std::lock_guard<std::mutex> hold(mutex_);
            seen_.push_back(Service::GetLogContext("opID"));
         },
         delay, item, propagate);
      // Kept for the destructor, and so that a test can cancel an item by its index.
      items_.push_back(item);
   }
   size_t Seen() {
      std::lock_guard<std::mutex> hold(mutex_);
      return seen_.size();
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Must follow clock_: members are initialised in the order of their declaration, and this one
   // uses the clock.
   System::ScopedClock useClock_{clock_};
   std::mutex mutex_;
   std::vector<std::string> seen_;
   std::vector<Ref<System::ScheduledItem>> items_;
};

TEST_F(TimerWrapperTest, ItemRunsUnderTheSchedulersOpIdAndLeavesItBehind) {
   // The id is in place only while the item is being armed. Seeing it inside the item proves that
   // it was captured then and not read from the worker's thread.
   std::string previous = Service::SetLogContext("opID", "abc-Ping-1");
   ScheduleRecordingOpId(0);
   Service::SetLogContext("opID", previous);
   ASSERT_TRUE(Eventually([&] { return Seen() == 1; }));
   // Scheduled without an id: whatever thread runs it, the earlier item's id is gone.
   for (int i = 0; i < 8; ++i) {
      // Several items, to raise the chance that one lands on the thread that ran the first.
      ScheduleRecordingOpId(0);
   }
   ASSERT_TRUE(Eventually([&] { return Seen() == 9; }));
   // Reads seen_ directly under the lock; calling Seen here would lock the same mutex twice.
   std::lock_guard<std::mutex> hold(mutex_);
   EXPECT_EQ(seen_[0], "abc-Ping-1");
   for (size_t i = 1; i < seen_.size(); ++i) {
      EXPECT_EQ(seen_[i], "") << i;
   }
}

TEST_F(TimerWrapperTest, ItemWaitsForItsDelayAndCancelStopsIt) {
   ScheduleRecordingOpId(30 * kSecond);
   ScheduleRecordingOpId(30 * kSecond);
   // True, because the item was still waiting when it was cancelled.
   EXPECT_TRUE(items_[1]->Cancel());
   // One microsecond short of the delay, so nothing may run yet; the Advance by 1 below makes the
   // first item due.
   clock_.Advance(30 * kSecond - 1);
   ZarvTesting::Briefly();
   EXPECT_EQ(Seen(), 0u);
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return Seen() == 1; }));
   // Gives the cancelled item, due at the same moment, time to show up as a second entry.
   ZarvTesting::Briefly();
   EXPECT_EQ(Seen(), 1u);
}

TEST_F(TimerWrapperTest, WithoutPropagateFrameworkExceptionsAreLoggedAndDropped) {
   Service::LogCapture capture;
   Ref<System::ScheduledItem> item;
   ZarvUtil_ScheduleTimerWrapper([] { throw NotFoundException("vm-42"); }, 0, item, false);
   // The line is written on a pool thread after the functor has thrown, hence the polling. rfind
   // with position 0 tests for a prefix, and the quotes are empty because timers run without a
   // name.
   auto logged = [&] {
      for (const Service::LogCapture::Record &record : capture.Records()) {
         if (record.level == Service::kLogError && record.text.rfind("Workitem '': ignoring exception ", 0) == 0 &&
             record.text.find("(vm-42)") != std::string::npos) {
            return true;
         }
      }
      return false;
   };
   EXPECT_TRUE(Eventually(logged));
}

// What one item saw of its thread's contexts.
struct Seen {
   std::string opId;
   std::string requestOpId;
};

// Has to be called on the item's own thread, as both contexts belong to the thread.
Seen LookAround() { return {Service::GetLogContext("opID"), Pektra::ThreadRequestContext::GetValue("operationID")}; }

[[noreturn]] void ThrowNotFound() { ZarvTesting::ThrowManagedObjectNotFound("vm-42"); }

class WorkItemTest : public ZarvTesting::AppTest {
protected:
   // Posts through schedule and waits for what the item saw.
   template <class Post>
   Seen Run(Post post) {
      // The item reaches these locals by reference, so Run stays in scope until done is set.
      std::mutex mutex;
      bool done = false;
      Seen seen;
      post([&] {
         Seen here = LookAround();
         // seen and done change under one lock, so a waiter that finds done true also finds seen
         // complete.
         std::lock_guard<std::mutex> hold(mutex);
         seen = here;
         done = true;
      });
      EXPECT_TRUE(Eventually([&] {
         std::lock_guard<std::mutex> hold(mutex);
         return done;
      }));
      std::lock_guard<std::mutex> hold(mutex);
      return seen;
   }
};

TEST_F(WorkItemTest, LongTasksGetFreshOpIdsUnderTheCallersOne) {
   const std::regex hex("[0-9a-f]+");
   Seen bare = Run([](const Functor<void> &f) { ZarvUtil_ScheduleWorkItem(f); });
   ASSERT_EQ(bare.opId.rfind("SWI-", 0), 0u) << bare.opId;
   // "SWI-" is 4 characters long, and the rest must be the suffix. No parent comes before it,
   // because this thread has no id yet.
   EXPECT_TRUE(std::regex_match(bare.opId.substr(4), hex)) << bare.opId;
   EXPECT_EQ(bare.requestOpId, bare.opId);

   std::string previous = Service::SetLogContext("opID", "abc");
   Seen named = Run([](const Functor<void> &f) { ZarvUtil_ScheduleWorkItem("Ping", f); });
   Seen given = Run([](const Functor<void> &f) { ZarvUtil_ScheduleWorkItemWithOpId("op-7", f); });
   Service::SetLogContext("opID", previous);
   ASSERT_EQ(named.opId.rfind("abc-Ping-", 0), 0u) << named.opId;
   // Skips the 9 characters of "abc-Ping-".
   EXPECT_TRUE(std::regex_match(named.opId.substr(9), hex)) << named.opId;
   EXPECT_EQ(named.requestOpId, named.opId);
   // A given id is used as it stands: the caller's "abc" is not put in front.
   EXPECT_EQ(given.opId, "op-7");
   EXPECT_EQ(given.requestOpId, "op-7");
}

TEST(OpIdSuffixTest, AFreshProcessStartsTheSequenceAtOne) {
   // This style starts the test program again for the child, so the sequence is at its beginning
   // there; a plain fork would inherit whatever the parent has already drawn.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The child runs only this test, so its suffixes are the process's first.
   EXPECT_EXIT(
      {
         bool first = Vask::NewOpIdSuffix(32) == "1";
         bool second = Vask::NewOpIdSuffix(32) == "41a7";
         std::_Exit(first && second ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
   // In the parent earlier tests may have drawn numbers, so only the length is checked. The
   // largest 8-bit value is "ff", and small ones are not padded.
   for (int i = 0; i < 300; ++i) {
      std::string small = Vask::NewOpIdSuffix(8);
      ASSERT_TRUE(small.size() >= 1 && small.size() <= 2) << small;
   }
}

TEST_F(WorkItemTest, ContextsAreRestoredOnEveryExit) {
   std::string previous = Service::SetLogContext("opID", "outer");
   Pektra::ThreadRequestContext::ScopedValue outer("operationID", "outer-request");
   Seen inside;
   // Called directly and not through the pool, so the contexts before, during and after belong to
   // the same thread.
   Vask::InvokeWithOpId("item-1", "", [&] { inside = LookAround(); });
   EXPECT_EQ(inside.opId, "item-1");
   EXPECT_EQ(inside.requestOpId, "item-1");
   EXPECT_THROW(Vask::InvokeWithOpId("item-2", "", [] { throw std::runtime_error("x"); }), std::runtime_error);
   // An empty functor throws only when it is called, after both contexts have been set, so this
   // exit has to restore them too.
   EXPECT_THROW(Vask::InvokeWithOpId("item-3", "", Functor<void>()), std::bad_function_call);
   // One look after three calls, two of which threw: a context left behind by the last of them
   // would show here.
   Seen after = LookAround();
   EXPECT_EQ(after.opId, "outer");
   EXPECT_EQ(after.requestOpId, "outer-request");
   // An item without an id runs under what the thread has.
   Vask::InvokeWithOpId("", "", [&] { inside = LookAround(); });
   EXPECT_EQ(inside.opId, "outer");
   Service::SetLogContext("opID", previous);
}

TEST_F(WorkItemTest, ManagedObjectNotFoundEndsAnyItemNormally) {
   Service::LogCapture capture;
   // propagate is true, and still nothing may leave the call.
   EXPECT_NO_THROW(Vask::RunWorkItem("", "Ping", ThrowNotFound, true));
   Ref<System::ScheduledItem> item;
   std::atomic<bool> ran{false};
   ZarvUtil_ScheduleTimerWrapper(
      [&] {
         ran = true;
         ThrowNotFound();
      },
      0, item, true);
   // The order is certain: the direct call has logged its line before the timer is even armed.
   const std::vector<std::string> want = {
      "Workitem 'Ping': ignoring ManagedObjectNotFound for 'pektl.ManagedObject:vm-42'",
      "Workitem '': ignoring ManagedObjectNotFound for 'pektl.ManagedObject:vm-42'",
   };
   // Waits for the log line and not for ran, because ran is set before the fault is thrown.
   EXPECT_TRUE(Eventually([&] { return ZarvTesting::Texts(capture, Service::kLogError, "Default") == want; }))
      << ::testing::PrintToString(ZarvTesting::Texts(capture, Service::kLogError, "Default"));
   EXPECT_TRUE(ran);
   // Nothing reached the pool's worker.
   for (const Service::LogCapture::Record &record : capture.Records()) {
      EXPECT_EQ(record.text.find("Unhandled exception"), std::string::npos) << record.text;
   }
}

TEST_F(WorkItemTest, PropagateDecidesWhoSeesOtherExceptions) {
   Service::LogCapture capture;
   EXPECT_THROW(Vask::RunWorkItem(
                   "", "Ping", [] { throw NotFoundException("vm-42"); }, true),
                NotFoundException);
   EXPECT_NO_THROW(Vask::RunWorkItem(
      "", "Ping", [] { throw NotFoundException("vm-42"); }, false));
   // Only framework exceptions are dropped.
   EXPECT_THROW(Vask::RunWorkItem(
                   "", "Ping", [] { throw std::runtime_error("x"); }, false),
                std::runtime_error);
   std::vector<std::string> errors = ZarvTesting::Texts(capture, Service::kLogError, "Default");
   // Of the three calls, only the one whose exception was dropped leaves a line; the two that let
   // theirs through log nothing here.
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("Workitem 'Ping': ignoring exception ", 0), 0u) << errors[0];
}

TEST_F(WorkItemTest, SlowItemsAreWarnedAboutAndTimed) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   System::ScopedClock useClock(clock);
   Service::LogCapture capture({"Default", "ZarvProfiler"});
   // Exactly 2000 ms brings no warning, while 2001 ms in the next call does, so the limit itself
   // still counts as fast enough.
   Vask::InvokeWithOpId("", "", [&] { clock.Advance(2000 * 1000); });
   EXPECT_TRUE(ZarvTesting::Texts(capture, Service::kLogWarning, "ZarvProfiler").empty());
   Vask::InvokeWithOpId("", "", [&] { clock.Advance(2001 * 1000); });
   Vask::InvokeWithOpId("", "Ping", [&] { clock.Advance(2500 * 1000); });
   EXPECT_EQ(ZarvTesting::Texts(capture, Service::kLogWarning, "ZarvProfiler"),
             (std::vector<std::string>{"InvokeWithOpId [TotalTime] took 2001 ms", "Ping [TotalTime] took 2500 ms"}));
   // The items ran on this thread, so their times are in this thread's builder. The path holds the
   // item's name, or 'InvokeWithOpId' for the unnamed ones.
   const auto &accumulators = ZarvProfiler::GetThreadStatsBuilder().GetAccumulators();
   EXPECT_EQ(accumulators.count("/ActivationStats/ScheduledWorkItem/Item='Ping'/TotalTime"), 1u);
   EXPECT_EQ(accumulators.count("/ActivationStats/ScheduledWorkItem/Item='InvokeWithOpId'/TotalTime"), 1u);
}

TEST_F(WorkItemTest, ShouldLogErrorLetsBurstsThroughAndCountsWhatItHeldBack) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   System::ScopedClock useClock(clock);
   constexpr uint32_t kWindow = 60 * kSecond;
   Vask::LogErrorEntries entries;
   struct Step {
      int64_t advance;  // before the call
      bool logged;
      std::string prefix;
   };
   // The ninth call comes one microsecond more than the window after the fifth, the last one let
   // through, so it passes; its count of 9 less the 5 already logged gives "[4 times] ". Exactly
   // one window later it would still be held back. The tenth is held, and the long pause then sets
   // the count to 1, so the eleventh has no prefix.
   const Step steps[] = {
      {kSecond, true, ""},
      {1, true, ""},
      {1, true, ""},
      {1, true, ""},
      {1, true, ""},  // the burst
      {1, false, ""},
      {kSecond, false, ""},
      {kSecond, false, ""},  // held back
      // The window since the last logged one has passed, the occurrences kept coming.
      {kWindow - 2 * kSecond, true, "[4 times] "},
      {1, false, ""},
      // A pause longer than the window restarts the count.
      {kWindow + 1, true, ""},
      {1, true, ""},
   };
   int i = 0;
   for (const Step &step : steps) {
      clock.Advance(step.advance);
      // Fresh for each step, so an untouched prefix compares equal to "".
      std::string prefix;
      EXPECT_EQ(Vask::ShouldLogError("10.0.0.7", entries, 5, kWindow, prefix), step.logged) << i;
      EXPECT_EQ(prefix, step.prefix) << i;
      ++i;
   }
   std::string other;
   // Another key has an entry of its own, so the repeats of the first do not hold it back.
   EXPECT_TRUE(Vask::ShouldLogError("10.0.0.8", entries, 5, kWindow, other));
   EXPECT_EQ(entries.size(), 2u);
}

TEST(Random32Test, ThreadsDrawFromTheirOwnState) {
   // Both draws come from one thread, so they differ because its state moves on between them.
   uint32_t a = Vask::Random32();
   uint32_t b = Vask::Random32();
   EXPECT_NE(a, b);
}

}  // namespace
