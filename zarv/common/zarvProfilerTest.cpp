/*
 * Runs the scoped timer against a simulated clock and checks what reaches the statistics builder
 * and the captured "ZarvProfiler" log, then which builder a thread is given inside and outside an
 * operation. The fixture moves the clock by hand while a timer is alive, so the durations are
 * exact and no test waits.
 */
#include "zarv/common/zarvProfilerTimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::PerfCounter::LwStatsBuilderImpl;
using namespace Brask::Service;
using ZarvTesting::Texts;

class ProfilerTimerTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Warnings() const { return Texts(capture_, kLogWarning, "ZarvProfiler"); }

   // Runs a timer over work of the given simulated length.
   void Time(int64_t ms, LwStatsBuilderImpl *builder, bool enabled = true, bool failed = false) {
      if (enabled) {
         ZarvProfilerTimer timer("Sync", "TotalTime", builder, 2000, ZarvProfiler::GetLogger(), true);
         timer.failed = failed;
         clock_.Advance(ms * 1000);
      } else {
         ZarvProfilerTimer timer("Sync", "TotalTime", builder, 2000, ZarvProfiler::GetLogger(), false);
         clock_.Advance(ms * 1000);
      }
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Declared after clock_, since members are initialised in declaration order and this one needs
   // the reference bound.
   Brask::System::ScopedClock useClock_{clock_};
   LogCapture capture_{{"ZarvProfiler"}};
};

TEST_F(ProfilerTimerTest, RecordsTheDurationAndWarnsAboveTheThreshold) {
   struct Case {
      int64_t ms;
      bool warns;
   };
   // The two sides of the limit: 2000 ms is not above 2000, 2001 ms is.
   for (const Case &c : {Case{2000, false}, Case{2001, true}}) {
      capture_.Clear();
      LwStatsBuilderImpl builder;
      {
         // The short form: 2000 ms on the "ZarvProfiler" logger.
         ZarvProfilerTimer timer("Sync", "TotalTime", &builder);
         clock_.Advance(c.ms * 1000);
      }
      EXPECT_EQ(builder.GetAccumulators().count("/TotalTime"), 1u) << c.ms;
      if (c.warns) {
         EXPECT_THAT(Warnings(), testing::ElementsAre("Sync [TotalTime] took 2001 ms"));
      } else {
         EXPECT_TRUE(Warnings().empty()) << c.ms;
      }
   }
}

TEST_F(ProfilerTimerTest, DisabledFailedAndBuilderlessTimers) {
   LwStatsBuilderImpl disabled;
   // 5000 ms is far above the limit, yet a disabled timer neither records nor warns.
   Time(5000, &disabled, false);
   EXPECT_TRUE(disabled.GetAccumulators().empty());
   EXPECT_TRUE(Warnings().empty());

   LwStatsBuilderImpl failed;
   Time(10, &failed, true, true);
   // A single accumulator shows that the error replaces the duration and is not added beside it.
   ASSERT_EQ(failed.GetAccumulators().size(), 1u);
   auto *errors = dynamic_cast<Brask::PerfCounter::LwCounter *>(failed.GetAccumulators().at("/Error").GetPtr());
   ASSERT_NE(errors, nullptr);
   EXPECT_EQ(errors->GetTotal(), 1);

   // Without a builder nothing is recorded, but the threshold is still checked.
   Time(3000, nullptr);
   EXPECT_THAT(Warnings(), testing::ElementsAre("Sync [TotalTime] took 3000 ms"));
}

class ProfiledLro : public ZarvLRO {
public:
   using ZarvLRO::ZarvLRO;
   void Run() override { seen = ZarvProfiler::GetStatsBuilder(); }
   Brask::PerfCounter::LwStatsBuilder *seen = nullptr;
};

TEST_F(ProfilerTimerTest, InsideAnOperationItsBuilderReceivesTheSamples) {
   EXPECT_EQ(ZarvProfiler::GetStatsBuilder(), &ZarvProfiler::GetThreadStatsBuilder());
   Brask::Ref<ProfiledLro> lro = Brask::MakeRef<ProfiledLro>(
      "", true, "Profiled", "", ZarvLRO::ScheduleKey("internal", "zarv"), 2, false, nullptr, LroQueueKind::Internal);
   {
      // The scope alone makes the operation current, without running it; when the block ends the
      // thread's own builder is handed out again.
      LroThreadScope scope(lro.GetPtr());
      EXPECT_EQ(ZarvProfiler::GetStatsBuilder(), &lro->GetStats());
   }
   EXPECT_EQ(ZarvProfiler::GetStatsBuilder(), &ZarvProfiler::GetThreadStatsBuilder());
}

}  // namespace
