/*
 * Checks the CSV conversion from both ends: well-formed text has to come out as typed samples and
 * series, malformed text as null with exactly one error line. CsvMetric builds the input from
 * plain strings and Values unpacks a resulting series into a vector, so the tests compare simple
 * values.
 */
#include "zarv/common/zarvStatsUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Ref;
using namespace Tamsk;

// An optional without a value makes a series without text. Counter ids run from 1 in the order of
// values, so they show which input a surviving series came from.
Ref<PerformanceManager::EntityMetricCSV> CsvMetric(const std::string &samples,
                                                   const std::vector<Pektra::Optional<std::string>> &values) {
   Ref<PerformanceManager::EntityMetricCSV> metric(new PerformanceManager::EntityMetricCSV());
   Pektra::MoRef::Get(metric->entity, Pektra::GetManagedType<Tamsk::VirtualMachine>(), "vm-42");
   metric->sampleInfoCSV = samples;
   metric->value = new Pektra::DataArray<PerformanceManager::MetricSeriesCSV>();
   int32_t counter = 1;
   for (const auto &value : values) {
      Ref<PerformanceManager::MetricSeriesCSV> series(new PerformanceManager::MetricSeriesCSV());
      series->id = new PerformanceManager::MetricId();
      series->id->counterId = counter++;
      series->value = value;
      metric->value->Append(series.GetPtr());
   }
   return metric;
}

// The result stores series by their base type, hence the cast. A series of another type or without
// an array yields an empty vector, so a comparison fails instead of the test crashing. Check the
// length before asking for index i.
std::vector<int64_t> Values(PerformanceManager::EntityMetric &metric, uint32_t i) {
   auto *series = dynamic_cast<PerformanceManager::IntSeries *>(metric.value->Get(i));
   return series != nullptr && series->value ? series->value->GetValues() : std::vector<int64_t>{};
}

class StatsUtilTest : public ZarvTesting::AppTest {
protected:
   // CsvMetric looks up the managed type VirtualMachine, so the type system is set up before a
   // test body runs.
   StatsUtilTest() { Pektra::InitTypeSystem(); }
};

TEST_F(StatsUtilTest, SamplesAndSeriesBecomeTyped) {
   const std::string t1 = "2026-03-01T10:00:00Z";
   const std::string t2 = "2026-03-01T10:00:20Z";
   // The first value has an empty field, which must vanish, and the second is unset, so counters 1
   // and 3 remain at indexes 0 and 1.
   Ref<PerformanceManager::EntityMetricCSV> csv =
      CsvMetric("20," + t1 + ",20," + t2, {std::string("1,,2"), Pektra::Optional<std::string>(), std::string("-7")});
   Ref<PerformanceManager::EntityMetric> metric;
   ZarvStatsUtil::ConvertCSVToNormal(csv.GetPtr(), metric);
   ASSERT_TRUE(metric);
   EXPECT_EQ(metric->entity.GetPtr(), csv->entity.GetPtr());
   ASSERT_EQ(metric->sampleInfo->GetLength(), 2u);
   EXPECT_EQ(metric->sampleInfo->Get(0)->interval, 20);
   EXPECT_EQ(metric->sampleInfo->Get(0)->timestamp.ToMicros(), Brask::DateTime::Parse(t1).ToMicros());
   EXPECT_EQ(metric->sampleInfo->Get(1)->timestamp.ToMicros(), Brask::DateTime::Parse(t2).ToMicros());
   // The series without value is left out.
   ASSERT_EQ(metric->value->GetLength(), 2u);
   EXPECT_EQ(Values(*metric, 0), (std::vector<int64_t>{1, 2}));
   EXPECT_EQ(metric->value->Get(0)->id->counterId, 1);
   EXPECT_EQ(Values(*metric, 1), (std::vector<int64_t>{-7}));
   EXPECT_EQ(metric->value->Get(1)->id->counterId, 3);

   // Starts out non-null, so that a reset on null input would show.
   Ref<PerformanceManager::EntityMetric> untouched = metric;
   ZarvStatsUtil::ConvertCSVToNormal(nullptr, untouched);
   EXPECT_EQ(untouched.GetPtr(), metric.GetPtr());
}

TEST_F(StatsUtilTest, WhatDoesNotParseGivesNullAndTheErrorLine) {
   const std::string t1 = "2026-03-01T10:00:00Z";
   struct Case {
      std::string samples;
      std::string value;
   };
   const Case cases[] = {
      {"20," + t1, "1x"},  // a number that does not parse
      {"20,yesterday", "1"},  // a time that does not parse
      {"20," + t1 + ",20", "1"},  // an interval without its time
   };
   for (const Case &c : cases) {
      // A fresh capture per case keeps an earlier case's error out of the count below.
      Brask::Service::LogCapture capture({"UtilEx"});
      // Filled beforehand: a null afterwards proves that the failure cleared it.
      Ref<PerformanceManager::EntityMetric> metric(new PerformanceManager::EntityMetric());
      ZarvStatsUtil::ConvertCSVToNormal(CsvMetric(c.samples, {c.value}).GetPtr(), metric);
      EXPECT_FALSE(metric) << c.samples << " " << c.value;
      std::vector<std::string> errors = ZarvTesting::Texts(capture, Brask::Service::kLogError, "UtilEx");
      ASSERT_EQ(errors.size(), 1u) << c.samples;
      EXPECT_THAT(errors[0], testing::StartsWith("[ZarvStatsUtil::ConvertCSVToNormal] Unable to convert stats. "
                                                 "Brask exception: "));
   }
}

}  // namespace
