#pragma once

#include <boost/regex.hpp>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/perfCounterRegistry.h"

namespace Brask {
namespace PerfCounter {

// A query's selection is computed at the first execution after a registry change and reused until
// the next one. Its own fields are not locked: one query is used by one thread at a time, and the
// registry lock orders it against registry changes.
class QueryImpl : public Query, public ObjectImpl {
public:
   enum State : uint32_t { Detached = 0, Dirty = 1, Selected = 2, Grouped = 3 };

   explicit QueryImpl(RegistryImpl *registry) : _registry(registry) {}
   ~QueryImpl() override;

   bool GetOption(int32_t option) override;
   void SetOption(int32_t option, bool value) override;
   uint32_t Execute(QueryResults &results) override;

   // Hooks of the registry, called under its exclusive lock.
   void Attach(const CounterTree *tree);
   void Invalidate();

   uint32_t GetState() const { return _state.load(std::memory_order_relaxed); }

protected:
   virtual void Select(const CounterTree &tree, std::set<Ref<CounterNode>> &selection) = 0;

   // Leaves the registry before any destructor runs, so a registry change that races with the
   // release never reaches a half-destroyed query.
   void OnLastRef() override;

private:
   void DoSelect();
   void GroupByPublisher();
   uint32_t Collect(QueryResults &results);
   bool &OptionRef(int32_t option);

   Ref<RegistryImpl> _registry;
   const CounterTree *_tree = nullptr;
   std::set<Ref<CounterNode>> _selection;
   std::map<int32_t, std::vector<Ref<CounterNode>>> _groups;
   // Changed only under the registry lock; atomic because the last release reads it without the
   // lock to skip the lock for a query that already left the registry.
   std::atomic<uint32_t> _state{Detached};
   bool _includeMetadata = true;
   bool _includeValues = true;
};

class NamesQueryImpl : public QueryImpl {
public:
   NamesQueryImpl(RegistryImpl *registry, const std::vector<std::string> &names) : QueryImpl(registry), _names(names) {}

protected:
   void Select(const CounterTree &tree, std::set<Ref<CounterNode>> &selection) override;

private:
   std::vector<std::string> _names;
};

class RegexQueryImpl : public QueryImpl {
public:
   // Throws the library's regex_error when the pattern does not compile.
   RegexQueryImpl(RegistryImpl *registry, const std::string &pattern, bool caseSensitive);

protected:
   void Select(const CounterTree &tree, std::set<Ref<CounterNode>> &selection) override;

private:
   boost::regex _expression;
};

}  // namespace PerfCounter
}  // namespace Brask
