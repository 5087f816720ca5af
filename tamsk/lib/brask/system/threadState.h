#pragma once

#include <atomic>
#include <cstdint>
#include <set>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace System {

// The named activities a thread is inside right now. Only its own thread writes it, without a
// lock; every change is bracketed by changeCount (raised first) and stableCount (set equal last),
// so a reader on another thread can tell a consistent copy from a torn one.
class ThreadState : public WeakLinkableImpl<ObjectImpl> {
public:
   static constexpr uint32_t kSlotCount = 16;
   static constexpr uint32_t kOverflowIndex = kSlotCount;
   static constexpr size_t kNameBytes = 256;

   struct Slot {
      uint64_t generation = 0;  // 0: free
      char name[kNameBytes] = {};
   };

   ThreadState();

   // The calling thread's table, made and kept in the thread's local objects on first use.
   static ThreadState *GetCurrent();

   // Enters an activity; the name is cut to 255 characters. Returns the slot index, or
   // kOverflowIndex when all slots are taken (counted in the overflow).
   uint32_t Push(const char *name);
   // Leaves the activity of an index that Push returned.
   void Pop(uint32_t index);

   uint32_t GetChangeCount() const { return _changeCount.load(std::memory_order_acquire); }
   uint32_t GetStableCount() const { return _stableCount.load(std::memory_order_acquire); }
   uint64_t GetOverflow() const { return _overflow; }
   const Slot &GetSlot(uint32_t index) const { return _slots[index]; }

protected:
   // Registers the table with the calling thread's id in the process's registry.
   void OnFirstRef() override;

private:
   void BeginChange();
   void EndChange();

   std::atomic<uint32_t> _changeCount{0};
   std::atomic<uint32_t> _stableCount{0};
   Slot _slots[kSlotCount];
   uint64_t _overflow = 0;
   uint64_t _generationCounter = 0;
   std::set<uint32_t> _freeSlots;
};

// Every thread's table, by kernel thread id. Entries are never removed; their weak links go empty
// when the tables die.
class ThreadStateRegistry : public LockableObjectImpl {
public:
   // The process's registry, made on first use.
   static Ref<ThreadStateRegistry> Get();

   // Inserts {thread id, link} unless the same entry is there already.
   void Register(int64_t threadId, ThreadState *state);

   uint64_t GetEntryCount();
   bool Contains(int64_t threadId, ThreadState *state);

private:
   struct Entry {
      int64_t threadId;
      Ref<WeakLink> link;
      bool operator<(const Entry &other) const {
         if (threadId != other.threadId) {
            return threadId < other.threadId;
         }
         return link.GetPtr() < other.link.GetPtr();
      }
   };

   std::set<Entry> _entries;
   uint64_t _count = 0;
};

}  // namespace System
}  // namespace Brask
