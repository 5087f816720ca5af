#include "tamsk/lib/brask/main/lwStatsBuilder.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/perfCounterRegistry.h"
#include "tamsk/lib/brask/main/writer.h"

namespace {

using namespace Brask;
using namespace Brask::PerfCounter;

int64_t Total(LwAccumulator &accumulator) {
   AccumulatorStats stats;
   accumulator.GetStats(stats);
   return stats.front().second.value;
}

TEST(LwStatsBuilder, PathsFollowNamesAndScopes) {
   LwStatsBuilderImpl builder;
   EXPECT_EQ(builder.GetPath(), "/");
   builder.PushName("a");
   builder.PushKeyValue("Prop", "x");
   EXPECT_EQ(builder.GetPath(), "/a/Prop='x'/");
   builder.PushScope();
   EXPECT_EQ(builder.GetPath(), "/");
   for (const char *part : {"1", "2", "3", "4", "5"}) {  // beyond the parts made at construction
      builder.PushName(part);
   }
   EXPECT_EQ(builder.GetPath(), "/1/2/3/4/5/");
   builder.PopScope();
   EXPECT_EQ(builder.GetPath(), "/a/Prop='x'/");
   builder.PopName();
   builder.PushName("b");
   EXPECT_EQ(builder.GetPath(), "/a/b/");
   for (int i = 0; i < 5; ++i) {
      builder.PushScope();
   }
   EXPECT_EQ(builder.GetPath(), "/");
   for (int i = 0; i < 5; ++i) {
      builder.PopScope();
   }
   builder.PopName();
   builder.PopName();
   EXPECT_THROW(builder.PopName(), InvalidStateException);
   EXPECT_THROW(builder.PopScope(), InvalidStateException);
}

TEST(LwStatsBuilder, CountersAccumulateUnderTheirFullNames) {
   LwStatsBuilderImpl builder;
   builder.PushName("q");
   LwAccumulator *first = builder.AddCounter("n", 2);
   EXPECT_EQ(builder.AddCounter("n", 3), first);
   EXPECT_EQ(first->GetName(), "/q/n");
   EXPECT_EQ(Total(*first), 5);

   // A name keeps the class it was made with.
   Factory<LwMeterAccumulator> meters;
   EXPECT_EQ(builder.AddCounter("n", 1, meters), first);
   LwMeterAccumulator meter;
   meter.Add(4);
   EXPECT_THROW(builder.MergeCounter("n", &meter, meters), TypeMismatchException);
   LwAccumulator *merged = builder.MergeCounter("m", &meter, meters);
   EXPECT_EQ(merged->GetName(), "/q/m");
   EXPECT_EQ(builder.GetAccumulators().size(), 2u);

   builder.Reset();
   EXPECT_TRUE(builder.GetAccumulators().empty());
   EXPECT_EQ(builder.GetPath(), "/");
}

TEST(LwStatsBuilder, PrintStatsWritesOneLinePerStatistic) {
   LwStatsBuilderImpl builder;
   std::string text;
   {
      StackStringWriter writer(text);
      PrintStats(builder, writer);
   }
   EXPECT_EQ(text, "");

   Factory<LwMeterAccumulator> meters;
   builder.PushName("a");
   builder.PushName("b");
   builder.AddCounter("x", -5, meters);
   builder.AddCounter("x", 9, meters);
   {
      StackStringWriter writer(text);
      PrintStats(builder, writer);
   }
   EXPECT_EQ(text, "/a/b/x/total 4\n/a/b/x/numSamples 2\n/a/b/x/min -5\n/a/b/x/max 9\n/a/b/x/mean 2\n");
}

class ThreadCountersTest : public ::testing::Test {
protected:
   Ref<RegistryImpl> registry = MakeRef<RegistryImpl>();
   Ref<PublishedAccumulatorMap> map = MakeRef<PublishedAccumulatorMap>(registry.GetPtr());
   Ref<PublishedAccumulatorMap> other = MakeRef<PublishedAccumulatorMap>(registry.GetPtr());
   Factory<LwCounter> counters;
};

TEST_F(ThreadCountersTest, NestedScopesMergeOnceAtTheOutermostClose) {
   std::thread([&] {
      EXPECT_THROW(GetThreadCounter(map.GetPtr()), InvalidStateException);
      MergeThreadCounters();  // without a scope: nothing happens

      BeginThreadCounters();
      LwStatsBuilder *builder = GetThreadCounter(map.GetPtr());
      builder->AddCounter("outer", 1);
      BeginThreadCounters();
      EXPECT_EQ(GetThreadCounter(map.GetPtr()), builder);
      builder->AddCounter("outer", 2);
      GetThreadCounter(other.GetPtr())->AddCounter("elsewhere", 5);
      MergeThreadCounters();
      EXPECT_EQ(map->GetSize(), 0u);  // the inner close merges nothing
      MergeThreadCounters();
      EXPECT_EQ(Total(*map->GetAccumulator("/outer", counters)), 3);
      EXPECT_EQ(Total(*other->GetAccumulator("/elsewhere", counters)), 5);

      // The next scope starts with fresh, empty builders.
      {
         ThreadCounterScope scope;
         LwStatsBuilderImpl *again = static_cast<LwStatsBuilderImpl *>(GetThreadCounter(map.GetPtr()));
         EXPECT_TRUE(again->GetAccumulators().empty());
         again->AddCounter("outer", 10);
      }
      EXPECT_EQ(Total(*map->GetAccumulator("/outer", counters)), 13);
   }).join();
   std::vector<std::string> names;
   registry->EnumeratePath("/", names);
   EXPECT_EQ(names, (std::vector<std::string>{"/elsewhere/", "/outer/"}));
   map->ClearAll();
   other->ClearAll();
}

TEST_F(ThreadCountersTest, RefusedNameDoesNotStopOtherMerges) {
   Service::LogCapture log;
   {
      ThreadCounterScope scope;
      GetThreadCounter(map.GetPtr())->AddCounter("bad/", 1);
      GetThreadCounter(map.GetPtr())->AddCounter("good", 2);
      GetThreadCounter(other.GetPtr())->AddCounter("other", 3);
   }
   EXPECT_TRUE(log.HasPrefix(Service::kLogWarning, "While merging /bad/: "));
   EXPECT_EQ(registry->GetCounterCount(), 2u);
   map->ClearAll();
   other->ClearAll();
}

}  // namespace
