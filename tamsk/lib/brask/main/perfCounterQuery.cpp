#include "tamsk/lib/brask/main/perfCounterQuery.h"

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace PerfCounter {

using System::RWHold;
using Hold = System::RWLockHolder<RegistryImpl>;

QueryImpl::~QueryImpl() = default;

void QueryImpl::OnLastRef() {
   if (_state.load(std::memory_order_relaxed) == Detached) {
      return;
   }
   Hold hold(*_registry, RWHold::Exclusive);
   if (_state != Detached) {
      Invalidate();
      _tree = nullptr;
      _state = Detached;
   }
   _registry->RemoveQuery(this);
}

bool &QueryImpl::OptionRef(int32_t option) {
   switch (option) {
   case IncludeMetadata:
      return _includeMetadata;
   case IncludeValues:
      return _includeValues;
   default:
      throw InvalidArgumentException();
   }
}

bool QueryImpl::GetOption(int32_t option) {
   Hold hold(*_registry, RWHold::Shared);
   return OptionRef(option);
}

void QueryImpl::SetOption(int32_t option, bool value) {
   Hold hold(*_registry, RWHold::Shared);
   OptionRef(option) = value;
}

void QueryImpl::Attach(const CounterTree *tree) {
   if (_state != Detached) {
      throw InvalidStateException();
   }
   _tree = tree;
   _state = Dirty;
}

void QueryImpl::Invalidate() {
   if (_state == Detached) {
      throw InvalidStateException();
   }
   _selection.clear();
   _groups.clear();
   _state = Dirty;
}

void QueryImpl::DoSelect() {
   if (_state != Dirty) {
      throw InvalidStateException();
   }
   Select(*_tree, _selection);
   _state = Selected;
}

void QueryImpl::GroupByPublisher() {
   if (_state != Selected) {
      throw InvalidStateException();
   }
   for (const Ref<CounterNode> &node : _selection) {
      _groups[static_cast<int32_t>(node->owner->id)].push_back(node);
   }
   _state = Grouped;
}

uint32_t QueryImpl::Collect(QueryResults &results) {
   if (_state != Grouped) {
      throw InvalidStateException();
   }
   uint32_t count = 0;
   std::vector<Ref<Metadata>> counters;
   std::vector<CounterValue> values;
   for (const auto &group : _groups) {
      const std::vector<Ref<CounterNode>> &nodes = group.second;
      counters.clear();
      values.clear();
      for (const Ref<CounterNode> &node : nodes) {
         counters.emplace_back(node->counter);
      }
      if (_includeValues) {
         nodes.front()->owner->publisher->GetValues(counters, values);
      } else {
         values.assign(counters.size(), CounterValue{});
      }
      for (size_t i = 0; i < counters.size() && i < values.size(); ++i) {
         const std::string &name = counters[i]->name;
         if (results.find(name) == results.end()) {
            results.emplace(name, MakeRef<QueryResult>(_includeMetadata ? counters[i] : nullptr, values[i]));
         }
         ++count;
      }
   }
   return count;
}

uint32_t QueryImpl::Execute(QueryResults &results) {
   Hold hold(*_registry, RWHold::Shared);
   if (_state == Detached) {
      throw InvalidStateException();
   }
   if (_state == Dirty) {
      DoSelect();
   }
   if (_state == Selected) {
      GroupByPublisher();
   }
   return Collect(results);
}

void NamesQueryImpl::Select(const CounterTree &tree, std::set<Ref<CounterNode>> &selection) {
   for (const std::string &name : _names) {
      auto it = tree.find(name);
      if (it != tree.end()) {
         selection.insert(it->second);
      }
   }
}

RegexQueryImpl::RegexQueryImpl(RegistryImpl *registry, const std::string &pattern, bool caseSensitive)
    : QueryImpl(registry) {
   boost::regex::flag_type flags = boost::regex::perl;
   if (!caseSensitive) {
      flags |= boost::regex::icase;
   }
   _expression.assign(pattern, flags);
}

void RegexQueryImpl::Select(const CounterTree &tree, std::set<Ref<CounterNode>> &selection) {
   for (const auto &entry : tree) {
      if (boost::regex_search(entry.first, _expression)) {
         selection.insert(entry.second);
      }
   }
}

}  // namespace PerfCounter
}  // namespace Brask
