#include "tamsk/lib/brask/main/perfCounterRegistry.h"

#include <set>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/perfCounterQuery.h"

namespace Brask {
namespace PerfCounter {

namespace {

// Fair, and a thread holding it shared may take it shared again (query execution nests).
constexpr System::RWLockKind kRegistryLockKind = 3;

using System::RWHold;
using Hold = System::RWLockHolder<RegistryImpl>;

}  // namespace

std::string Metadata::ToString() const { return ObjectImpl::ToString() + " _name=" + name; }

bool IsValidCounterName(const std::string &name) {
   return !name.empty() && name.front() == '/' && name.back() != '/' && name.find("//") == std::string::npos;
}

void SingleGroupPublisher::GetValues(const std::vector<Ref<Metadata>> &counters, std::vector<CounterValue> &values) {
   for (const Ref<Metadata> &counter : counters) {
      if (counter != _counter) {
         throw InvalidArgumentException(_counter->name);
      }
      values.push_back(_source->GetValue(counter.GetPtr()));
   }
}

std::string QueryResult::ToString() const {
   std::string text = "{ " + ObjectImpl::ToString() + " _metadata(";
   if (metadata) {
      text += metadata->ToString();
   }
   text += "), _value(";
   text += value.valid ? std::to_string(value.value) : "NaN";
   return text + ") }";
}

RegistryImpl *GetRegistry() {
   // Never destroyed: counters may be unregistered by exit-time destructors.
   static Ref<RegistryImpl> *slot = new Ref<RegistryImpl>;
   Ref<RegistryImpl> registry = CreateOnce(*slot, [] { return MakeRef<RegistryImpl>(); });
   return registry.GetPtr();  // the slot keeps it alive
}

RegistryImpl::RegistryImpl()
    : System::RWLockableObjectImpl(kRegistryLockKind), _logger(Service::CreateLogger("PerfCounter::Registry")) {}

RegistryImpl::~RegistryImpl() {
   if (_logger->level >= Service::kLogWarning) {
      if (!_queries.empty()) {
         Service::Log(_logger, Service::kLogWarning, "Destruction: Queries are still registered -- %1 queries.",
                      static_cast<unsigned long>(_queries.size()));
      }
      if (!_counterTree.empty()) {
         Service::Log(_logger, Service::kLogWarning, "Destruction: Counters are still registered -- %1 counters.",
                      static_cast<unsigned long>(_counterTree.size()));
      }
   }
}

void RegistryImpl::RegisterCounter(const Ref<Metadata> &counter, const Ref<CounterSource> &source,
                                   Ref<RegistryItem> &item) {
   RegisterGroup({counter}, MakeRef<SingleGroupPublisher>(counter, source), item);
}

void RegistryImpl::ValidateNewCounters(const std::vector<Ref<Metadata>> &counters) {
   std::set<std::string> batch;
   for (const Ref<Metadata> &counter : counters) {
      const std::string &name = counter->name;
      if (!IsValidCounterName(name)) {
         throw InvalidArgumentException(name);
      }
      if (!batch.insert(name).second) {
         if (_logger->level >= Service::kLogWarning) {
            Service::Log(_logger, Service::kLogWarning, "ValidateNewCounters: Counter %1 added twice.", name);
         }
         throw AlreadyExistsException();
      }
      if (_counterTree.count(name) != 0) {
         if (_logger->level >= Service::kLogWarning) {
            Service::Log(_logger, Service::kLogWarning, "ValidateNewCounters: Counter %1 exists.", name);
         }
         throw AlreadyExistsException();
      }
   }
}

void RegistryImpl::RegisterGroup(const std::vector<Ref<Metadata>> &counters, const Ref<GroupPublisher> &publisher,
                                 Ref<RegistryItem> &item) {
   if (!publisher) {
      throw InvalidArgumentException();
   }
   Ref<RegistryItem> made;
   {
      Hold hold(*this, RWHold::Exclusive);
      ValidateNewCounters(counters);
      const uint32_t id = _nextGroupId++;
      Ref<RegistryPublisher> group = MakeRef<RegistryPublisher>(id, counters, publisher);
      _groups[static_cast<int32_t>(id)] = group;
      for (const Ref<Metadata> &counter : group->counters) {
         _counterTree.emplace(counter->name, MakeRef<CounterNode>(counter.GetPtr(), group.GetPtr()));
      }
      InvalidateQueries();
      made = MakeRef<RegistryItemImpl>(id, this);
   }
   // Outside the lock: what item held before may be a registration whose release unregisters.
   item = std::move(made);
}

void RegistryImpl::UnregisterGroup(uint32_t id) {
   Ref<RegistryPublisher> removed;
   {
      Hold hold(*this, RWHold::Exclusive);
      auto it = _groups.find(static_cast<int32_t>(id));
      if (it == _groups.end()) {
         throw NotFoundException(FormatToString("%1: id = %2", "UnregisterGroup", static_cast<int32_t>(id)));
      }
      InvalidateQueries();
      for (const Ref<Metadata> &counter : it->second->counters) {
         _counterTree.erase(counter->name);
      }
      removed = std::move(it->second);
      _groups.erase(it);
   }
   // The publisher is released outside the lock: its destruction may unregister in turn.
   removed.Reset();
}

uint32_t RegistryImpl::EnumeratePath(const std::string &path, std::vector<std::string> &names) {
   Hold hold(*this, RWHold::Shared);
   if (path.empty() || path.back() != '/') {
      if (_counterTree.count(path) == 0) {
         return 0;
      }
      names.push_back(path);
      return 1;
   }
   std::set<std::string> children;
   for (auto it = _counterTree.lower_bound(path); it != _counterTree.end(); ++it) {
      const std::string &name = it->first;
      if (name.compare(0, path.size(), path) != 0) {
         break;
      }
      const size_t slash = name.find('/', path.size());
      children.insert(slash == std::string::npos ? name : name.substr(0, slash + 1));
   }
   names.insert(names.end(), children.begin(), children.end());
   return static_cast<uint32_t>(children.size());
}

void RegistryImpl::CreateNamesQuery(const std::vector<std::string> &names, Ref<Query> &query) {
   Ref<QueryImpl> made = MakeRef<NamesQueryImpl>(this, names);
   AddQuery(made);
   query = std::move(made);
}

void RegistryImpl::CreateRegexQuery(const std::string &pattern, bool caseSensitive, Ref<Query> &query) {
   Ref<QueryImpl> made = MakeRef<RegexQueryImpl>(this, pattern, caseSensitive);
   AddQuery(made);
   query = std::move(made);
}

void RegistryImpl::AddQuery(const Ref<QueryImpl> &query) {
   Hold hold(*this, RWHold::Exclusive);
   _queries.push_back(query.GetPtr());
   query->Attach(&_counterTree);
}

void RegistryImpl::RemoveQuery(QueryImpl *query) {
   for (auto it = _queries.begin(); it != _queries.end(); ++it) {
      if (*it == query) {
         _queries.erase(it);
         return;
      }
   }
}

void RegistryImpl::InvalidateQueries() {
   for (QueryImpl *query : _queries) {
      query->Invalidate();
   }
}

size_t RegistryImpl::GetCounterCount() {
   Hold hold(*this, RWHold::Shared);
   return _counterTree.size();
}

std::string RegistryImpl::ToString() const {
   RegistryImpl &self = const_cast<RegistryImpl &>(*this);
   Hold hold(self, RWHold::Shared);
   std::string text = ObjectImpl::ToString() + " Publisher = { ";
   const char *separator = "";
   for (const auto &group : _groups) {
      text.append(separator).append(group.second->ToString());
      separator = ", ";
   }
   text += "} CounterTree = { ";
   separator = "";
   for (const auto &entry : _counterTree) {
      text.append(separator).append(FormatToString("{%1 => 0x%2}", entry.first, entry.second->counter->ToString()));
      separator = ", ";
   }
   text += "} Queries = { ";
   separator = "";
   for (const QueryImpl *query : _queries) {
      text.append(separator).append(query->ToString());
      separator = ", ";
   }
   return text + "}";
}

RegistryImpl::RegistryItemImpl::~RegistryItemImpl() {
   if (!_unregistered) {
      _unregistered = true;
      try {
         _registry->UnregisterGroup(_groupId);
      } catch (const Exception &) {
         // The group is gone already; nothing is left to remove.
      }
   }
}

void RegistryImpl::RegistryItemImpl::Unregister() {
   if (!_unregistered) {
      _unregistered = true;
      _registry->UnregisterGroup(_groupId);
   }
}

}  // namespace PerfCounter
}  // namespace Brask
