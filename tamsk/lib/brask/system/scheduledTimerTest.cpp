#include "tamsk/lib/brask/system/scheduledTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"

namespace {

using boost::asio::detail::dynamic_poll_reactor;
using Brask::MakeRef;
using Brask::Ref;
using Brask::System::ScheduledTimer;

int FailFirst(int index, int result) { return index == 0 ? EINVAL : result; }

// Timers run on a simulated clock, with the epoll and the poll reactor.
class ScheduledTimerTest : public testing::TestWithParam<bool> {
protected:
   void SetUp() override {
      if (!GetParam()) {
         dynamic_poll_reactor::set_probe_filter_for_test(FailFirst);
      }
      ASSERT_EQ(boost::asio::use_service<boost::asio::detail::reactor>(io_).uses_epoll(), GetParam());
      dynamic_poll_reactor::set_probe_filter_for_test(nullptr);
   }

   // Runs handlers until pred holds (or a generous real deadline passes).
   template <typename Pred>
   bool RunUntil(Pred pred) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!pred() && std::chrono::steady_clock::now() < deadline) {
         io_.restart();
         io_.run_for(std::chrono::milliseconds(5));
      }
      return pred();
   }
   // Lets the context work for a short real while, for checks that something did not happen.
   void RunBriefly() {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
   }

   Brask::System::SimulatedClock clock_;
   Brask::System::ScopedClock scoped_{clock_};
   boost::asio::io_context io_;
};

TEST_P(ScheduledTimerTest, FiveMinuteTimerFiresOnlyWhenSimulatedTimeHasPassed) {
   Ref<ScheduledTimer> timer = MakeRef<ScheduledTimer>(io_);
   std::vector<int> results;
   timer->Arm(300 * 1000000LL, [&](const boost::system::error_code &ec) { results.push_back(ec.value()); });
   clock_.Advance(299 * 1000000LL);
   RunBriefly();
   EXPECT_TRUE(results.empty());
   clock_.Advance(1000000);
   ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
   EXPECT_EQ(results, std::vector<int>{0});
   EXPECT_FALSE(timer->Cancel());  // the handler already ran
}

TEST_P(ScheduledTimerTest, CancelAndRearmAbortTheWaitingHandlerOnce) {
   Ref<ScheduledTimer> timer = MakeRef<ScheduledTimer>(io_);
   EXPECT_FALSE(timer->Cancel());  // never armed

   std::vector<int> first, second;
   timer->Arm(1000000, [&](const boost::system::error_code &ec) { first.push_back(ec.value()); });
   EXPECT_TRUE(timer->Cancel());
   EXPECT_FALSE(timer->Cancel());
   ASSERT_TRUE(RunUntil([&] { return !first.empty(); }));
   EXPECT_EQ(first, std::vector<int>{ECANCELED});

   first.clear();
   timer->Arm(1000000, [&](const boost::system::error_code &ec) { first.push_back(ec.value()); });
   timer->Arm(2000000, [&](const boost::system::error_code &ec) { second.push_back(ec.value()); });
   ASSERT_TRUE(RunUntil([&] { return !first.empty(); }));
   EXPECT_EQ(first, std::vector<int>{ECANCELED});
   clock_.Advance(1500000);
   RunBriefly();
   EXPECT_TRUE(second.empty());  // the new delay counts from the second Arm
   clock_.Advance(500000);
   ASSERT_TRUE(RunUntil([&] { return !second.empty(); }));
   EXPECT_EQ(second, std::vector<int>{0});
   EXPECT_EQ(first.size(), 1u);
}

TEST_P(ScheduledTimerTest, ZeroAndNegativeDelaysCompleteOnNextRun) {
   Ref<ScheduledTimer> zero = MakeRef<ScheduledTimer>(io_);
   Ref<ScheduledTimer> past = MakeRef<ScheduledTimer>(io_);
   int done = 0;
   zero->Arm(0, [&](const boost::system::error_code &ec) { done += !ec; });
   past->Arm(-5, [&](const boost::system::error_code &ec) { done += !ec; });
   EXPECT_TRUE(RunUntil([&] { return done == 2; }));
}

TEST_P(ScheduledTimerTest, AnArmAtAPointOfTheClockWaitsForThatPointOnly) {
   Ref<ScheduledTimer> timer = MakeRef<ScheduledTimer>(io_);
   Ref<ScheduledTimer> passed = MakeRef<ScheduledTimer>(io_);
   std::vector<int> results;
   const int64_t due = clock_.MonotonicMicros() + 10 * 1000000LL;
   clock_.Advance(4 * 1000000LL);  // the time between computing the point and arming it
   timer->ArmAt(due, [&](const boost::system::error_code &ec) { results.push_back(ec.value()); });
   passed->ArmAt(due - 7 * 1000000LL, [&](const boost::system::error_code &ec) { results.push_back(-1 - ec.value()); });
   ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
   EXPECT_EQ(results, std::vector<int>{-1});  // a point already passed completes at once
   clock_.Advance(6 * 1000000LL - 1);
   RunBriefly();
   EXPECT_EQ(results.size(), 1u);
   clock_.Advance(1);
   ASSERT_TRUE(RunUntil([&] { return results.size() == 2; }));
   EXPECT_EQ(results, (std::vector<int>{-1, 0}));
}

TEST_P(ScheduledTimerTest, TimersFireInExpiryOrder) {
   std::vector<Ref<ScheduledTimer>> timers;
   std::vector<int> order;
   for (int seconds : {30, 10, 40, 20}) {
      timers.push_back(MakeRef<ScheduledTimer>(io_));
      timers.back()->Arm(seconds * 1000000LL,
                         [&order, seconds](const boost::system::error_code &) { order.push_back(seconds); });
   }
   clock_.Advance(60 * 1000000LL);  // all due in one reactor run: the queue still hands them out in order
   ASSERT_TRUE(RunUntil([&] { return order.size() == 4; }));
   EXPECT_EQ(order, (std::vector<int>{10, 20, 30, 40}));
}

TEST_P(ScheduledTimerTest, DestroyingTheTimerAbortsItsWait) {
   std::vector<int> results;
   {
      Ref<ScheduledTimer> timer = MakeRef<ScheduledTimer>(io_);
      timer->Arm(1000000, [&](const boost::system::error_code &ec) { results.push_back(ec.value()); });
   }
   ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
   EXPECT_EQ(results, std::vector<int>{ECANCELED});
}

INSTANTIATE_TEST_SUITE_P(EpollAndPoll, ScheduledTimerTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Epoll" : "Poll"; });

}  // namespace
