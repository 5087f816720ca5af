#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/lwAccumulator.h"

namespace Brask {
class Writer;

namespace PerfCounter {

// Collects samples under hierarchical names into private accumulators. Builders are owned by value
// and used by one thread only.
class LwStatsBuilder {
public:
   // Appends a name part to the current scope.
   virtual void PushName(const std::string &name) = 0;
   // Appends the part "<key>='<value>'".
   virtual void PushKeyValue(const std::string &key, const std::string &value) = 0;
   virtual void PopName() = 0;
   // Opens a new scope, whose path starts again at "/".
   virtual void PushScope() = 0;
   virtual void PopScope() = 0;
   // "/" followed by every part of the current scope and a "/" after each.
   virtual std::string GetPath() = 0;
   // Adds the sample to the accumulator "<path><name>", made through the factory on first use (a
   // name keeps the class it was first made with).
   virtual LwAccumulator *AddCounter(const std::string &name, int64_t sample, FactoryBase &factory) = 0;
   // The same with an LwCounter.
   virtual LwAccumulator *AddCounter(const std::string &name, int64_t sample) = 0;
   // Merges other into the accumulator "<path><name>".
   virtual LwAccumulator *MergeCounter(const std::string &name, LwAccumulator *other, FactoryBase &factory) = 0;

protected:
   ~LwStatsBuilder() = default;
};

// The mix-in of objects that report their current figures into a builder.
class LwStatsProvider {
public:
   virtual void CollectStats(LwStatsBuilder &builder) = 0;

protected:
   ~LwStatsProvider() = default;
};

class LwStatsBuilderImpl : public LwStatsBuilder {
public:
   using Accumulators = std::unordered_map<std::string, Ref<LwAccumulator>>;

   LwStatsBuilderImpl();
   LwStatsBuilderImpl(const LwStatsBuilderImpl &) = delete;
   LwStatsBuilderImpl &operator=(const LwStatsBuilderImpl &) = delete;
   virtual ~LwStatsBuilderImpl() = default;

   void PushName(const std::string &name) override;
   void PushKeyValue(const std::string &key, const std::string &value) override;
   // InvalidStateException on a scope without parts.
   void PopName() override;
   void PushScope() override;
   // InvalidStateException when it would close the last scope.
   void PopScope() override;
   std::string GetPath() override;
   LwAccumulator *AddCounter(const std::string &name, int64_t sample, FactoryBase &factory) override;
   LwAccumulator *AddCounter(const std::string &name, int64_t sample) override;
   LwAccumulator *MergeCounter(const std::string &name, LwAccumulator *other, FactoryBase &factory) override;

   // Back to one empty scope and no accumulators.
   void Reset();

   const Accumulators &GetAccumulators() const { return _accumulators; }

private:
   struct Scope {
      std::vector<std::string> parts = std::vector<std::string>(4);
      uint64_t used = 0;
   };

   Scope &Current() { return _scopes[_depth - 1]; }
   std::string &NextPart();
   LwAccumulator *Find(const std::string &name, FactoryBase &factory);
   static Accumulators MakeAccumulators();

   Accumulators _accumulators;
   std::vector<Scope> _scopes;
   uint64_t _depth = 1;
};

// One line "<statistic name> <value>" per statistic of every accumulator of the builder.
void PrintStats(const LwStatsBuilderImpl &builder, Writer &writer);

// The calling thread's counter scopes. Pair them like a constructor and destructor: the outermost
// MergeThreadCounters merges every builder of the thread into its map and empties them.
void BeginThreadCounters();
// Never throws; without an open scope it does nothing.
void MergeThreadCounters() noexcept;
// The calling thread's builder for the map, valid until the outermost scope closes. Without an
// open scope it throws InvalidStateException.
LwStatsBuilder *GetThreadCounter(PublishedAccumulatorMap *map);

// Opens a thread counter scope for its lifetime.
class ThreadCounterScope {
public:
   ThreadCounterScope() { BeginThreadCounters(); }
   ~ThreadCounterScope() { MergeThreadCounters(); }
   ThreadCounterScope(const ThreadCounterScope &) = delete;
   ThreadCounterScope &operator=(const ThreadCounterScope &) = delete;
};

}  // namespace PerfCounter
}  // namespace Brask
