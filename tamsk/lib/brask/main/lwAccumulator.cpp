/*
 * Turns single 64-bit samples into named running figures and keeps a set of them registered with
 * the counter registry. The plain accumulators do the arithmetic without locking; a published one
 * wraps a plain one, takes its own mutex around Add, GetStats and Merge, and registers one counter
 * per statistic. The map finds or makes published accumulators by name under its own mutex and can
 * absorb a whole builder at once. Registry refusals arrive as exceptions, which the map logs per
 * name so that one bad name does not stop the rest.
 */
#include "tamsk/lib/brask/main/lwAccumulator.h"

#include <algorithm>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/perfCounterRegistry.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace PerfCounter {

const std::string kStatTotal = "total";
const std::string kStatNumSamples = "numSamples";
const std::string kStatMin = "min";
const std::string kStatMax = "max";
const std::string kStatMean = "mean";

namespace {

using Lock = System::LockHolder<System::LockableObject>;

void LogWarning(const char *format, const std::string &name, const Exception &e) {
   Service::Logger *logger = Service::GetDefaultLogger();
   if (logger->level >= Service::kLogWarning) {
      Service::Log(logger, Service::kLogWarning, format, name, &e);
   }
}

template <class T>
T *CastSameClass(LwAccumulator *self, LwAccumulator *other) {
   T *same = dynamic_cast<T *>(other);
   // dynamic_cast alone would let a subclass of T through, so the exact classes are compared too.
   // A PublishedAccumulator passed as other is refused as well: its class differs from that of the
   // accumulator it wraps.
   if (same == nullptr || typeid(*other) != typeid(*self)) {
      ThrowTypeMismatchException(typeid(*self), typeid(*other));
   }
   return same;
}

Ref<System::LockableObject> CreateMutex() {
   Ref<System::LockableObject> mutex;
   System::GetSystemFactory()->CreateMutex(&mutex);
   return mutex;
}

}  // namespace

void LwAccumulator::AppendStat(AccumulatorStats &stats, const std::string &statistic, uint32_t type,
                               int64_t value) const {
   std::string name;
   name.reserve(_name.size() + 1 + statistic.size());
   name.append(_name).append("/").append(statistic);
   // The value is marked valid even when no sample has arrived, so an empty accumulator reports
   // zeros rather than missing values.
   stats.emplace_back(MakeRef<Metadata>(std::move(name), type), CounterValue{true, value});
}

void LwCounter::Add(int64_t sample) {
   // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++;
   // INT64_MAX plus 1 comes out as INT64_MIN.
   _total = static_cast<int64_t>(static_cast<uint64_t>(_total) + static_cast<uint64_t>(sample));
}

void LwCounter::GetStats(AccumulatorStats &stats) { AppendStat(stats, kStatTotal, counter64, _total); }

void LwCounter::Merge(LwAccumulator *other) { Add(CastSameClass<LwCounter>(this, other)->_total); }

void LwMeterAccumulator::Add(int64_t sample) {
   _total = static_cast<int64_t>(static_cast<uint64_t>(_total) + static_cast<uint64_t>(sample));
   ++_numSamples;
   // The first sample replaces the initial zeros. Without this, the samples 5 and 3 would report a
   // minimum of 0.
   if (_numSamples == 1) {
      _min = _max = _mean = sample;
      return;
   }
   // Integer division drops the fraction: samples 1 and 2 give 3 / 2 = 1.
   _mean = _total / _numSamples;
   _min = std::min(_min, sample);
   _max = std::max(_max, sample);
}

void LwMeterAccumulator::GetStats(AccumulatorStats &stats) {
   AppendStat(stats, kStatTotal, counter64, _total);
   AppendStat(stats, kStatNumSamples, counter64, _numSamples);
   AppendStat(stats, kStatMin, gauge64, _min);
   AppendStat(stats, kStatMax, gauge64, _max);
   AppendStat(stats, kStatMean, gauge64, _mean);
}

void LwMeterAccumulator::Merge(LwAccumulator *other) {
   LwMeterAccumulator *source = CastSameClass<LwMeterAccumulator>(this, other);
   _total = static_cast<int64_t>(static_cast<uint64_t>(_total) + static_cast<uint64_t>(source->_total));
   // An empty receiver takes the source's range as it is; comparing with its own zeros would turn
   // a source range of 4 to 8 into 0 to 8.
   if (_numSamples == 0) {
      _min = source->_min;
      _max = source->_max;
   } else {
      _min = std::min(_min, source->_min);
      _max = std::max(_max, source->_max);
   }
   _numSamples += source->_numSamples;
   // Two empty meters leave the count at 0, which must not be divided by. The mean comes from the
   // merged total and count, since averaging two means would ignore how many samples stand behind
   // each.
   if (_numSamples >= 1) {
      _mean = _total / _numSamples;
   }
}

PublishedAccumulator::PublishedAccumulator(const Ref<LwAccumulator> &accumulator)
    : _accumulator(accumulator), _mutex(CreateMutex()) {
   // Only the wrapper's own name is set here. The statistics are named by the wrapped accumulator,
   // which therefore needs its name before it is wrapped.
   SetName(accumulator->GetName());
}

PublishedAccumulator::~PublishedAccumulator() = default;

void PublishedAccumulator::Add(int64_t sample) {
   Lock hold(*_mutex);
   _accumulator->Add(sample);
}

void PublishedAccumulator::GetStats(AccumulatorStats &stats) {
   Lock hold(*_mutex);
   _accumulator->GetStats(stats);
}

// Holds only this object's mutex and reads other without a lock, so no other thread may be adding
// to other meanwhile.
void PublishedAccumulator::Merge(LwAccumulator *other) {
   Lock hold(*_mutex);
   _accumulator->Merge(other);
}

void PublishedAccumulator::GetValues(const std::vector<Ref<Metadata>> &counters, std::vector<CounterValue> &values) {
   AccumulatorStats stats;
   // One GetStats call takes all figures under a single lock, so the values returned together
   // belong to the same moment. They are matched by name because each call builds new Metadata
   // objects.
   GetStats(stats);
   for (const Ref<Metadata> &counter : counters) {
      auto it =
         std::find_if(stats.begin(), stats.end(), [&](const auto &stat) { return stat.first->name == counter->name; });
      // Values found before an unknown name have already been appended when this throws.
      if (it == stats.end()) {
         throw InvalidArgumentException(counter->name);
      }
      values.push_back(it->second);
   }
}

void PublishedAccumulator::Publish(Registry &registry) {
   if (_item) {
      throw InvalidStateException();
   }
   AccumulatorStats stats;
   // GetStats has released the accumulator's mutex by the time the registry is called, which keeps
   // to the order of registry lock first.
   GetStats(stats);
   std::vector<Ref<Metadata>> counters;
   counters.reserve(stats.size());
   for (auto &stat : stats) {
      counters.push_back(std::move(stat.first));
   }
   registry.RegisterGroup(counters, Ref<GroupPublisher>(this), _item);
}

void PublishedAccumulator::Unpublish() {
   if (!_item) {
      throw InvalidStateException();
   }
   // The item is dropped only after Unregister returns; if that throws, the accumulator still
   // counts as registered.
   _item->Unregister();
   _item.Reset();
}

PublishedAccumulatorMap::Accumulators PublishedAccumulatorMap::MakeAccumulators() {
   Accumulators map(1);
   map.max_load_factor(1.0f);
   return map;
}

PublishedAccumulatorMap::PublishedAccumulatorMap(RegistryImpl *registry)
    : _accumulators(MakeAccumulators()), _registry(registry), _mutex(CreateMutex()) {}

Ref<PublishedAccumulator> PublishedAccumulatorMap::GetAccumulator(const std::string &name, FactoryBase &factory) {
   Lock hold(*_mutex);
   Ref<PublishedAccumulator> &entry = _accumulators[name];
   // The factory matters only while the entry is empty. A later call with another factory gets the
   // accumulator of the first kind.
   if (!entry) {
      Ref<LwAccumulator> accumulator;
      factory.Create(accumulator);
      accumulator->SetName(name);
      entry = MakeRef<PublishedAccumulator>(accumulator);
      try {
         entry->Publish(*_registry);
      } catch (const Exception &e) {
         // The entry stays in the map, so later calls return the same unregistered accumulator
         // without trying again; PublishAll is what retries.
         LogWarning("While publishing ctr %1: %2", name, e);
      }
   }
   return entry;
}

void PublishedAccumulatorMap::Unpublish(const std::string &name) {
   Lock hold(*_mutex);
   auto it = _accumulators.find(name);
   if (it == _accumulators.end()) {
      return;
   }
   try {
      // Must come before the erase, so that an exception leaves the entry in place. An accumulator
      // that was never registered ends up there too, since its Unpublish throws.
      it->second->Unpublish();
      _accumulators.erase(it);
   } catch (const Exception &e) {
      LogWarning("While un-publishing ctr %1: %2", name, e);
   }
}

void PublishedAccumulatorMap::ClearAll() {
   Accumulators taken = MakeAccumulators();
   {
      // The entries are swapped out under the mutex and unpublished after its release, so the map
      // is not blocked meanwhile. Unlike in Unpublish, an entry whose unpublishing fails is
      // forgotten all the same.
      Lock hold(*_mutex);
      taken.swap(_accumulators);
   }
   for (auto &entry : taken) {
      try {
         entry.second->Unpublish();
      } catch (const Exception &e) {
         LogWarning("While un-publishing ctr %1: %2", entry.first, e);
      }
   }
}

void PublishedAccumulatorMap::PublishAll() {
   Lock hold(*_mutex);
   for (auto &[name, accumulator] : _accumulators) {
      // Publish would throw for a registered accumulator and fill the log with warnings about
      // healthy names.
      if (accumulator->IsRegistered()) {
         continue;
      }
      try {
         accumulator->Publish(*_registry);
      } catch (const Exception &e) {
         LogWarning("While publishing ctr %1: %2", name, e);
      }
   }
}

void PublishedAccumulatorMap::MergeCounters(LwStatsBuilderImpl &builder) {
   Lock hold(*_mutex);
   for (const auto &entry : builder.GetAccumulators()) {
      const std::string &name = entry.first;
      try {
         auto it = _accumulators.find(name);
         if (it != _accumulators.end()) {
            it->second->Merge(entry.second.GetPtr());
            continue;
         }
         // The wrapper and the builder now refer to the same accumulator. An Add through the
         // builder would bypass the wrapper's mutex, so the builder has to let go of it before
         // other threads use it.
         Ref<PublishedAccumulator> published = MakeRef<PublishedAccumulator>(entry.second);
         // Stored before publishing, so an accumulator the registry refuses stays in the map with
         // its samples and takes in the next merge of that name.
         _accumulators.emplace(name, published);
         published->Publish(*_registry);
      } catch (const Exception &e) {
         LogWarning("While merging %1: %2", name, e);
      }
   }
}

size_t PublishedAccumulatorMap::GetSize() {
   Lock hold(*_mutex);
   return _accumulators.size();
}

PublishedAccumulatorMap *GetPublishedAccumulatorMap() {
   // The slot is allocated and not freed, so no destructor runs at process exit while threads may
   // still be counting.
   static Ref<PublishedAccumulatorMap> *slot = new Ref<PublishedAccumulatorMap>;
   Ref<PublishedAccumulatorMap> map = CreateOnce(*slot, [] { return MakeRef<PublishedAccumulatorMap>(GetRegistry()); });
   return map.GetPtr();  // the slot keeps it alive
}

}  // namespace PerfCounter
}  // namespace Brask
