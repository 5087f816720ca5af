/*
 * Turns a metric whose samples and values are comma-separated text into one with typed samples and
 * integer series. The conversion fills a fresh object and hands it over as its last step, so one
 * bad number or time costs the whole metric: the caller gets null and an error line instead of
 * partial data.
 */
#include "zarv/common/zarvStatsUtil.h"

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "zarv/common/zarvCommon.h"

namespace ZarvStatsUtil {

using Metric = Tamsk::PerformanceManager::EntityMetric;
using SampleInfo = Tamsk::PerformanceManager::SampleInfo;
using IntSeries = Tamsk::PerformanceManager::IntSeries;
using MetricSeries = Tamsk::PerformanceManager::MetricSeries;

void ConvertCSVToNormal(Tamsk::PerformanceManager::EntityMetricCSV *metric, Brask::Ref<Metric> &out) {
   if (metric == nullptr) {
      return;
   }
   try {
      Brask::Ref<Metric> result(new Metric());
      result->entity = metric->entity;
      Brask::Ref<Pektra::DataArray<SampleInfo>> samples(new Pektra::DataArray<SampleInfo>());
      std::vector<std::string> tokens;
      Brask::Tokenize(metric->sampleInfoCSV, tokens, ",");
      if (tokens.size() % 2 != 0) {
         // An interval without its timestamp: the samples no longer line up with the values.
         throw Brask::InvalidArgumentException("sampleInfoCSV");
      }
      // The count is even here, so each pass takes a whole pair: "20,t1,20,t2" gives two samples,
      // while "20,t1,20" was refused above.
      for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
         Brask::Ref<SampleInfo> sample(new SampleInfo());
         sample->interval = Brask::StringToInt32(tokens[i]);
         sample->timestamp = Brask::DateTime::Parse(tokens[i + 1]);
         samples->Append(sample.GetPtr());
      }
      result->sampleInfo = samples;

      Brask::Ref<Pektra::DataArray<MetricSeries>> series(new Pektra::DataArray<MetricSeries>());
      if (metric->value) {
         for (uint32_t i = 0; i < metric->value->GetLength(); ++i) {
            Tamsk::PerformanceManager::MetricSeriesCSV *csv = metric->value->Get(i);
            // Skipping shifts positions: when the second of three series has no value, the third
            // lands at index 1. Match series by id, not by index.
            if (csv == nullptr || !csv->value.isSet) {
               continue;
            }
            Brask::Ref<IntSeries> ints(new IntSeries());
            ints->id = csv->id;
            ints->value = new Pektra::Array<int64_t>();
            // The vector still holds the previous text's tokens, so this relies on Tokenize
            // replacing them. Empty fields yield no token: "1,,2" becomes 1 and 2.
            Brask::Tokenize(csv->value.value, tokens, ",");
            for (const std::string &token : tokens) {
               ints->value->Append(Brask::StringToInt64(token));
            }
            series->Append(ints.GetPtr());
         }
      }
      result->value = series;
      out = result;
   } catch (const Brask::Exception &e) {
      Brask::Service::Logger *logger = ZarvCommon::GetModuleLogger("UtilEx");
      if (logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(logger, Brask::Service::kLogError,
                             "[ZarvStatsUtil::ConvertCSVToNormal] Unable to convert stats. Brask exception: %1.",
                             e.GetMessage());
      }
      // Also drops an object the caller passed in, so an old result cannot pass for this one.
      out = nullptr;
   }
}

}  // namespace ZarvStatsUtil
