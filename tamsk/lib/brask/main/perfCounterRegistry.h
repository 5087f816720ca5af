#pragma once

#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/perfCounter.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace Service {
class Logger;
}

namespace PerfCounter {

class QueryImpl;

// The registry's record of one registered group.
class RegistryPublisher : public ObjectImpl {
public:
   RegistryPublisher(uint32_t id, const std::vector<Ref<Metadata>> &counters, const Ref<GroupPublisher> &publisher)
       : id(id), counters(counters), publisher(publisher) {}

   const uint32_t id;
   const std::vector<Ref<Metadata>> counters;
   const Ref<GroupPublisher> publisher;
};

// One entry of the counter tree. Neither pointer owns: the group record keeps the counter alive,
// and the group table keeps the record alive.
class CounterNode : public ObjectImpl {
public:
   CounterNode(Metadata *counter, RegistryPublisher *owner) : counter(counter), owner(owner) {}

   Metadata *const counter;
   RegistryPublisher *const owner;
};

using CounterTree = std::map<std::string, Ref<CounterNode>>;

// All state is guarded by the counted, writer-preferring reader-writer lock, which a thread that
// holds it shared may take shared again.
class RegistryImpl : public Registry, public System::RWLockableObjectImpl {
public:
   RegistryImpl();
   ~RegistryImpl() override;

   void RegisterCounter(const Ref<Metadata> &counter, const Ref<CounterSource> &source,
                        Ref<RegistryItem> &item) override;
   void RegisterGroup(const std::vector<Ref<Metadata>> &counters, const Ref<GroupPublisher> &publisher,
                      Ref<RegistryItem> &item) override;
   uint32_t EnumeratePath(const std::string &path, std::vector<std::string> &names) override;
   void CreateNamesQuery(const std::vector<std::string> &names, Ref<Query> &query) override;
   void CreateRegexQuery(const std::string &pattern, bool caseSensitive, Ref<Query> &query) override;

   // Throws NotFoundException "UnregisterGroup: id = <id>" for an id not registered.
   void UnregisterGroup(uint32_t id);

   std::string ToString() const override;

   size_t GetCounterCount();

   class RegistryItemImpl : public RegistryItem, public ObjectImpl {
   public:
      RegistryItemImpl(uint32_t groupId, RegistryImpl *registry) : _groupId(groupId), _registry(registry) {}
      ~RegistryItemImpl() override;

      void Unregister() override;

   private:
      bool _unregistered = false;
      const uint32_t _groupId;
      Ref<RegistryImpl> _registry;
   };

private:
   friend class QueryImpl;

   // Under the exclusive lock, before anything changes.
   void ValidateNewCounters(const std::vector<Ref<Metadata>> &counters);
   void InvalidateQueries();
   void AddQuery(const Ref<QueryImpl> &query);
   // Called by a dying query under the exclusive lock.
   void RemoveQuery(QueryImpl *query);

   Ref<Service::Logger> _logger;
   uint32_t _nextGroupId = 0;
   std::map<int32_t, Ref<RegistryPublisher>> _groups;
   CounterTree _counterTree;
   std::vector<QueryImpl *> _queries;
};

}  // namespace PerfCounter
}  // namespace Brask
