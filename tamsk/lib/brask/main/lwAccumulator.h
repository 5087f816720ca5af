#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/perfCounter.h"
#include "tamsk/lib/brask/system/lockable.h"

namespace Brask {
namespace PerfCounter {

class LwStatsBuilderImpl;

// The statistic names an accumulator publishes under its own name and "/".
extern const std::string kStatTotal;
extern const std::string kStatNumSamples;
extern const std::string kStatMin;
extern const std::string kStatMax;
extern const std::string kStatMean;

using AccumulatorStats = std::vector<std::pair<Ref<Metadata>, CounterValue>>;

// A named object that absorbs 64-bit samples and reports a fixed list of statistics. It has no
// lock of its own: it belongs to one thread, or to the PublishedAccumulator that wraps it.
class LwAccumulator : public ObjectImpl {
public:
   virtual const std::string &GetName() const { return _name; }
   virtual void SetName(const std::string &name) { _name = name; }
   // Exchanges the argument's contents with the name (the caller's string is consumed).
   virtual void TakeName(std::string &name) { _name.swap(name); }
   virtual void Add(int64_t sample) = 0;
   // Appends the statistics with fresh Metadata named "<name>/<statistic>".
   virtual void GetStats(AccumulatorStats &stats) = 0;
   // other must be of the receiver's own class, else TypeMismatchException.
   virtual void Merge(LwAccumulator *other) = 0;

protected:
   void AppendStat(AccumulatorStats &stats, const std::string &statistic, uint32_t type, int64_t value) const;

private:
   std::string _name;
};

// The sum of its samples (wrapping in two's complement).
class LwCounter : public LwAccumulator {
public:
   void Add(int64_t sample) override;
   void GetStats(AccumulatorStats &stats) override;
   void Merge(LwAccumulator *other) override;

   int64_t GetTotal() const { return _total; }

private:
   int64_t _total = 0;
};

// Sum, count, minimum, maximum and the truncated mean of its samples.
class LwMeterAccumulator : public LwAccumulator {
public:
   void Add(int64_t sample) override;
   void GetStats(AccumulatorStats &stats) override;
   void Merge(LwAccumulator *other) override;

private:
   int64_t _total = 0;
   int64_t _numSamples = 0;
   int64_t _min = 0;
   int64_t _max = 0;
   int64_t _mean = 0;
};

// Says which kind of accumulator a name gets on first use.
class FactoryBase {
public:
   virtual void Create(Ref<LwAccumulator> &accumulator) = 0;

protected:
   ~FactoryBase() = default;
};

template <class T>
class Factory : public FactoryBase {
public:
   void Create(Ref<LwAccumulator> &accumulator) override { accumulator = MakeRef<T>(); }
};

// An accumulator registered in the counter registry as one group, one counter per statistic.
// Its mutex guards the wrapped accumulator and is always taken after the registry lock.
class PublishedAccumulator : public LwAccumulator, public GroupPublisher {
public:
   explicit PublishedAccumulator(const Ref<LwAccumulator> &accumulator);
   ~PublishedAccumulator() override;

   void Add(int64_t sample) override;
   void GetStats(AccumulatorStats &stats) override;
   // Merges other (an accumulator of the wrapped one's class) into the wrapped one.
   void Merge(LwAccumulator *other) override;
   // Values by counter name; a counter that none of the statistics names throws
   // InvalidArgumentException with that name.
   void GetValues(const std::vector<Ref<Metadata>> &counters, std::vector<CounterValue> &values) override;

   // InvalidStateException when published already; a name the registry refuses propagates.
   void Publish(Registry &registry);
   // InvalidStateException when not published.
   void Unpublish();
   bool IsRegistered() const { return static_cast<bool>(_item); }

private:
   Ref<LwAccumulator> _accumulator;
   Ref<RegistryItem> _item;
   Ref<System::LockableObject> _mutex;
};

// The process's published accumulators by name. Lock order: this map's mutex, then the registry
// lock, then an accumulator's mutex.
class PublishedAccumulatorMap : public ObjectImpl {
public:
   // The registry must outlive the map (the process's registry always does).
   explicit PublishedAccumulatorMap(RegistryImpl *registry);

   // The accumulator of the name, made through the factory and published on first use. A name
   // the registry refuses is logged; the accumulator still works, unregistered.
   Ref<PublishedAccumulator> GetAccumulator(const std::string &name, FactoryBase &factory);
   // Unpublishes and forgets the name; a failure is logged and the entry kept.
   void Unpublish(const std::string &name);
   // Unpublishes and forgets every accumulator.
   void ClearAll();
   // Publishes every accumulator that is not published (those the registry refused before); a
   // refusal is logged and the others go on.
   void PublishAll();
   // Merges every accumulator of the builder into the one of its name, or publishes the builder's
   // own accumulator (taken over, not copied) when the name is new.
   void MergeCounters(LwStatsBuilderImpl &builder);

   size_t GetSize();

private:
   using Accumulators = std::unordered_map<std::string, Ref<PublishedAccumulator>>;
   static Accumulators MakeAccumulators();

   Accumulators _accumulators;
   RegistryImpl *_registry;
   Ref<System::LockableObject> _mutex;
};

// The process-wide map over GetRegistry; made on first use, never destroyed.
PublishedAccumulatorMap *GetPublishedAccumulatorMap();

}  // namespace PerfCounter
}  // namespace Brask
