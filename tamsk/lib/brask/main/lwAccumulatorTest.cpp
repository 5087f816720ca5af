/*
 * Checks the accumulators' arithmetic alone, then the published map against a registry of its own,
 * and last the process-wide map. Each MapTest case starts with a new registry and map, so names
 * cannot leak between those cases. Reports are compared as whole maps from statistic name to
 * value, so a missing or extra statistic fails as well as a wrong number. Refusals do not reach
 * the caller of the map, so the tests look for them in the captured log.
 */
#include "tamsk/lib/brask/main/lwAccumulator.h"

#include <gtest/gtest.h>

#include <map>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/perfCounterRegistry.h"

namespace {

using namespace Brask;
using namespace Brask::PerfCounter;

// Collects a report by name, which loses the order of the statistics; the meter test checks that
// order separately through the types.
std::map<std::string, int64_t> Stats(LwAccumulator &accumulator) {
   AccumulatorStats stats;
   accumulator.GetStats(stats);
   std::map<std::string, int64_t> byName;
   for (const auto &stat : stats) {
      EXPECT_TRUE(stat.second.valid);
      byName[stat.first->name] = stat.second.value;
   }
   return byName;
}

using Figures = std::map<std::string, int64_t>;

Figures MeterFigures(const std::string &name, int64_t total, int64_t n, int64_t min, int64_t max, int64_t mean) {
   return {{name + "/total", total},
           {name + "/numSamples", n},
           {name + "/min", min},
           {name + "/max", max},
           {name + "/mean", mean}};
}

TEST(LwMeterAccumulator, ReportsTotalCountMinMaxAndTruncatedMean) {
   LwMeterAccumulator meter;
   meter.SetName("/m");
   // An unused meter reports its mean without dividing by the zero count, because GetStats only
   // reads stored fields.
   EXPECT_EQ(Stats(meter), MeterFigures("/m", 0, 0, 0, 0, 0));
   for (int64_t sample : {5, 3, 10}) {
      meter.Add(sample);
   }
   // The total is 5 + 3 + 10 = 18, and 18 / 3 gives the mean 6.
   EXPECT_EQ(Stats(meter), MeterFigures("/m", 18, 3, 3, 10, 6));

   LwMeterAccumulator small;
   small.Add(1);
   small.Add(2);
   // Naming the meter after its samples works because the statistic names are put together when
   // GetStats runs.
   small.SetName("/s");
   EXPECT_EQ(Stats(small), MeterFigures("/s", 3, 2, 1, 2, 1));

   AccumulatorStats stats;
   meter.GetStats(stats);
   // Listed in the order GetStats appends: total, numSamples, min, max, mean. The loop indexes
   // this array by position, so a new statistic needs its type added here.
   const uint32_t types[] = {counter64, counter64, gauge64, gauge64, gauge64};
   for (size_t i = 0; i < stats.size(); ++i) {
      EXPECT_EQ(stats[i].first->type, types[i]) << stats[i].first->name;
      EXPECT_FALSE(stats[i].first->minValue.valid);
   }
}

TEST(LwMeterAccumulator, MergeCombinesAndEmptyReceiverTakesTheSourcesRange) {
   LwMeterAccumulator a;
   a.SetName("/a");
   LwMeterAccumulator b;
   for (int64_t sample : {4, 8}) {
      b.Add(sample);
   }
   // The receiver has no samples, so it must end with 4 as its minimum and not its own initial 0.
   a.Merge(&b);
   EXPECT_EQ(Stats(a), MeterFigures("/a", 12, 2, 4, 8, 6));
   LwMeterAccumulator c;
   c.Add(-3);
   a.Merge(&c);
   // 12 - 3 = 9 over three samples gives the mean 3, and the minimum moves from 4 to -3.
   EXPECT_EQ(Stats(a), MeterFigures("/a", 9, 3, -3, 8, 3));

   LwCounter counter;
   // The two classes are siblings, so the merge is refused in both directions. The class check
   // precedes every change, so both keep their figures.
   EXPECT_THROW(a.Merge(&counter), TypeMismatchException);
   EXPECT_THROW(counter.Merge(&a), TypeMismatchException);
   LwCounter other;
   other.Add(INT64_MAX);
   counter.Add(1);
   counter.Merge(&other);  // wraps in two's complement
   EXPECT_EQ(counter.GetTotal(), INT64_MIN);
}

class MapTest : public ::testing::Test {
protected:
   // Lists what the registry has directly below the path. A name with further levels under it
   // comes back with a trailing "/", as in "/k/".
   std::vector<std::string> Names(const std::string &path) {
      std::vector<std::string> names;
      registry->EnumeratePath(path, names);
      return names;
   }

   // Declared before the map, and therefore destroyed after it, because the map holds only a plain
   // pointer to the registry.
   Ref<RegistryImpl> registry = MakeRef<RegistryImpl>();
   Ref<PublishedAccumulatorMap> map = MakeRef<PublishedAccumulatorMap>(registry.GetPtr());
   Factory<LwMeterAccumulator> meters;
   Factory<LwCounter> counters;
};

TEST_F(MapTest, GetAccumulatorPublishesOnceAndServesQueries) {
   Ref<PublishedAccumulator> first = map->GetAccumulator("/p/Time", meters);
   // The second factory is ignored: the name exists, so the same meter comes back although a
   // counter was asked for.
   EXPECT_EQ(map->GetAccumulator("/p/Time", counters), first);
   EXPECT_TRUE(first->IsRegistered());
   // The registry returns names in alphabetical order, not in the order GetStats appends them.
   EXPECT_EQ(Names("/p/Time/"), (std::vector<std::string>{"/p/Time/max", "/p/Time/mean", "/p/Time/min",
                                                          "/p/Time/numSamples", "/p/Time/total"}));
   // These samples arrive after publication, so the query below finds 18 only if the values are
   // read when it executes.
   for (int64_t sample : {5, 3, 10}) {
      first->Add(sample);
   }
   Ref<Query> query;
   registry->CreateRegexQuery("^/p/Time/", true, query);
   QueryResults results;
   EXPECT_EQ(query->Execute(results), 5u);
   EXPECT_EQ(results["/p/Time/total"]->value.value, 18);
   EXPECT_EQ(results["/p/Time/mean"]->value.value, 6);
   EXPECT_EQ(results["/p/Time/min"]->value.value, 3);

   EXPECT_THROW(first->Publish(*registry), InvalidStateException);
   std::vector<CounterValue> values;
   try {
      // Calls the group's interface directly with a name the meter does not report; the
      // exception's message must be that name and nothing else.
      first->GetValues({MakeRef<Metadata>("/p/Time/median", gauge64)}, values);
      ADD_FAILURE();
   } catch (const InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "/p/Time/median");
   }

   // The local reference keeps the accumulator alive after the map has erased it, so its state can
   // still be examined.
   map->Unpublish("/p/Time");
   EXPECT_FALSE(first->IsRegistered());
   EXPECT_EQ(map->GetSize(), 0u);
   // All five counters of the meter leave the registry together, as they were registered as one
   // group.
   EXPECT_EQ(registry->GetCounterCount(), 0u);
   EXPECT_THROW(first->Unpublish(), InvalidStateException);
   map->Unpublish("/never");  // ignored
}

TEST_F(MapTest, RefusedNameStaysUsableUntilClearAll) {
   Service::LogCapture log;
   Ref<PublishedAccumulator> loose = map->GetAccumulator("no/slash", counters);
   EXPECT_TRUE(log.HasPrefix(Service::kLogWarning, "While publishing ctr no/slash: "));
   EXPECT_FALSE(loose->IsRegistered());
   loose->Add(4);
   EXPECT_EQ(Stats(*loose)["no/slash/total"], 4);

   // The accumulator was never registered, so its Unpublish throws and the map keeps the entry.
   // That is why the next lookup returns the same object.
   map->Unpublish("no/slash");
   ASSERT_TRUE(log.HasPrefix(Service::kLogWarning, "While un-publishing ctr no/slash: "));
   EXPECT_NE(log.Records().back().text.find("(Invalid state)"), std::string::npos) << log.Records().back().text;
   EXPECT_EQ(map->GetAccumulator("no/slash", counters), loose);

   Ref<PublishedAccumulator> fine = map->GetAccumulator("/fine", counters);
   log.Clear();
   map->ClearAll();
   // The iteration order of the map is unspecified, so the failing entry may come before or after
   // "/fine"; both must be gone in either case.
   EXPECT_EQ(log.Records().size(), 1u);  // the unregistered one, and the loop went on
   EXPECT_EQ(map->GetSize(), 0u);
   EXPECT_FALSE(fine->IsRegistered());
   EXPECT_EQ(registry->GetCounterCount(), 0u);
}

// An accumulator refused while its name was taken is published once the name is free; one whose
// name the registry never takes is reported again, and the published ones are left alone.
TEST_F(MapTest, PublishAllPublishesWhatWasRefusedAndLeavesThePublishedAlone) {
   Ref<RegistryItem> squatter;
   // Occupies the one name that a counter called "/late" would register, so publishing that
   // counter is refused.
   registry->RegisterCounter(MakeRef<Metadata>("/late/total", counter64), Ref<CounterSource>(), squatter);
   Service::LogCapture log;
   Ref<PublishedAccumulator> late = map->GetAccumulator("/late", counters);
   Ref<PublishedAccumulator> loose = map->GetAccumulator("no/slash", counters);
   Ref<PublishedAccumulator> fine = map->GetAccumulator("/fine", counters);
   ASSERT_FALSE(late->IsRegistered());
   squatter->Unregister();
   // Added while unregistered; the sample must still be there when the query reads 3 after
   // publication.
   late->Add(3);

   // Drops the two warnings that GetAccumulator caused, so the count below covers PublishAll
   // alone.
   log.Clear();
   map->PublishAll();
   EXPECT_TRUE(late->IsRegistered());
   EXPECT_TRUE(fine->IsRegistered());
   EXPECT_FALSE(loose->IsRegistered());
   ASSERT_EQ(log.Records().size(), 1u);
   EXPECT_TRUE(log.HasPrefix(Service::kLogWarning, "While publishing ctr no/slash: "));
   Ref<Query> query;
   registry->CreateNamesQuery({"/late/total"}, query);
   QueryResults results;
   query->Execute(results);
   ASSERT_EQ(results.count("/late/total"), 1u);
   EXPECT_EQ(results["/late/total"]->value.value, 3);

   log.Clear();
   map->PublishAll();
   EXPECT_EQ(log.Records().size(), 1u);  // only the name that is never taken
   map->ClearAll();
}

TEST_F(MapTest, MergeCountersPublishesNewNamesAndMergesKnownOnes) {
   Ref<PublishedAccumulator> known = map->GetAccumulator("/k", counters);
   known->Add(1);
   LwStatsBuilderImpl builder;
   // A new builder's path is "/", so "k" becomes "/k" and meets the known counter: 1 + 2 = 3.
   builder.AddCounter("k", 2);
   LwAccumulator *fresh = builder.AddCounter("fresh", 5, meters);
   // The registry refuses "/bad//name". The warning must not keep the other two entries from being
   // merged, whichever order they come in.
   builder.AddCounter("bad//name", 1);
   Service::LogCapture log;
   map->MergeCounters(builder);
   EXPECT_TRUE(log.HasPrefix(Service::kLogWarning, "While merging /bad//name: "));
   EXPECT_EQ(Stats(*known)["/k/total"], 3);
   // The factory goes unused here, because the merge has already stored the builder's meter under
   // this name.
   Ref<PublishedAccumulator> published = map->GetAccumulator("/fresh", counters);
   EXPECT_TRUE(published->IsRegistered());
   fresh->Add(7);  // the builder's own object was taken over, not copied
   // 5 from the builder before the merge and 7 after it.
   EXPECT_EQ(Stats(*published)["/fresh/total"], 12);
   EXPECT_EQ(Names("/"), (std::vector<std::string>{"/fresh/", "/k/"}));
   map->ClearAll();
}

TEST(PublishedAccumulatorMap, ProcessMapIsMadeOnceOverTheProcessRegistry) {
   PublishedAccumulatorMap *map = GetPublishedAccumulatorMap();
   EXPECT_EQ(GetPublishedAccumulatorMap(), map);
   Factory<LwCounter> counters;
   map->GetAccumulator("/test/processMap", counters)->Add(3);
   std::vector<std::string> names;
   EXPECT_EQ(GetRegistry()->EnumeratePath("/test/processMap/total", names), 1u);
   // The process's map outlives this test, so the name is removed again.
   map->Unpublish("/test/processMap");
   EXPECT_EQ(GetRegistry()->EnumeratePath("/test/processMap/total", names), 0u);
}

}  // namespace
