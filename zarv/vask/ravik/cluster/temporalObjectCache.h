#pragma once

// A set whose members fall out a fixed time after they were added. Every Add schedules its own
// removal and a removal erases the key whatever happened since, so a key stays from its first Add
// until the lifetime after the earliest Add whose removal is still outstanding: re-adding does not
// extend a stay.

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Cluster {

template <class T, class Hash = std::hash<T>>
class TemporalObjectCache : public Brask::ObjectImpl {
public:
   // lifetime in microseconds.
   explicit TemporalObjectCache(int64_t lifetime) : _state(std::make_shared<State>()), _lifetime(lifetime) {}

   // The removals still outstanding would otherwise keep running against a dead cache.
   ~TemporalObjectCache() override {
      std::map<uint64_t, Brask::Ref<Brask::System::ScheduledItem>> timers;
      {
         ZarvMutexHold hold(_state->lock.GetPtr());
         timers.swap(_state->timers);
      }
      for (auto &entry : timers) {
         entry.second->Cancel();
      }
   }

   int64_t GetLifetime() const noexcept { return _lifetime; }

   // May be called with locks of higher rank held: the cache's lock is the innermost.
   void Add(const T &key) {
      std::weak_ptr<State> weak(_state);
      ZarvMutexHold hold(_state->lock.GetPtr());
      _state->objects.insert(key);
      const uint64_t id = ++_state->nextTimer;
      Brask::Ref<Brask::System::ScheduledItem> item;
      ZarvUtil_ScheduleTimerWrapper(
         [weak, key, id] {
            std::shared_ptr<State> state = weak.lock();
            if (!state) {
               return;
            }
            Brask::Ref<Brask::System::ScheduledItem> done;
            ZarvMutexHold hold(state->lock.GetPtr());
            state->objects.erase(key);
            auto found = state->timers.find(id);
            if (found != state->timers.end()) {
               done = std::move(found->second);
               state->timers.erase(found);
            }
         },
         _lifetime, item, false);
      // The removal waits for this lock, so it finds its handle here.
      if (item) {
         _state->timers.emplace(id, item);
      }
   }

   bool Contains(const T &key) {
      ZarvMutexHold hold(_state->lock.GetPtr());
      return _state->objects.count(key) != 0;
   }

private:
   struct State {
      Brask::Ref<ZarvMutex> lock{Brask::MakeRef<ZarvMutex>("TemporalObjectCacheMutex", -10)};
      std::unordered_set<T, Hash> objects;
      std::map<uint64_t, Brask::Ref<Brask::System::ScheduledItem>> timers;
      uint64_t nextTimer = 0;
   };

   std::shared_ptr<State> _state;
   const int64_t _lifetime;
};

}  // namespace Cluster
}  // namespace Vask
