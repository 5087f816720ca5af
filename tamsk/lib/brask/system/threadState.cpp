/*
 * Keeps a table for each thread that asks for one, listing the activities the thread is inside.
 * GetCurrent makes the table on first use, and its first reference registers it under the thread's
 * id; Push then claims a slot and Pop gives it back. Changes to the slots and the overflow count
 * run between BeginChange and EndChange. The free-slot set and the generation counter change
 * outside that pair, as no getter shows them to readers.
 */
#include "tamsk/lib/brask/system/threadState.h"

#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/threadLocalSlots.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

namespace {

TlsSlotKey g_stateSlot;

}  // namespace

ThreadState::ThreadState() {
   for (uint32_t i = 0; i < kSlotCount; ++i) {
      _freeSlots.insert(i);
   }
}

ThreadState *ThreadState::GetCurrent() {
   Thread *thread = Thread::GetCurrent();
   const TlsSlotId id = g_stateSlot.Get();
   // An empty slot gives null here, which marks the thread's first call.
   ThreadState *state = dynamic_cast<ThreadState *>(thread->GetLocalObject(id));
   if (state == nullptr) {
      state = new ThreadState;
      thread->SetLocalObject(id, state);  // the slot's reference is the first one: it registers
   }
   return state;
}

// A plain load and store will do, as one thread writes. The fence orders the raised count ahead of
// the data writes that follow, so unequal counts tell a reader that a change is under way.
void ThreadState::BeginChange() {
   _changeCount.store(_changeCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
   std::atomic_thread_fence(std::memory_order_release);
}

// The data writes come before the new stable count, so a reader that acquires it sees them too.
// After the third change both counts are 3.
void ThreadState::EndChange() {
   std::atomic_thread_fence(std::memory_order_release);
   _stableCount.store(_changeCount.load(std::memory_order_relaxed), std::memory_order_release);
}

uint32_t ThreadState::Push(const char *name) {
   if (_freeSlots.empty()) {
      BeginChange();
      ++_overflow;
      EndChange();
      return kOverflowIndex;
   }
   const uint32_t index = *_freeSlots.begin();
   _freeSlots.erase(_freeSlots.begin());
   // Raised before use, so a taken slot starts at generation 1; 0 means free.
   ++_generationCounter;
   // At most 255 characters are read and copied, which leaves one byte for the terminator.
   const size_t length = strnlen(name, kNameBytes - 1);
   BeginChange();
   Slot &slot = _slots[index];
   slot.generation = _generationCounter;
   std::memcpy(slot.name, name, length);
   slot.name[length] = '\0';
   EndChange();
   return index;
}

void ThreadState::Pop(uint32_t index) {
   if (index == kOverflowIndex) {
      BeginChange();
      --_overflow;
      EndChange();
      return;
   }
   // 0 to 15 are slots and 16 is the overflow; 17 and above throw before anything has changed.
   if (index > kOverflowIndex) {
      throw InvalidArgumentException();
   }
   _freeSlots.insert(index);
   // With all 16 slots free the thread is in no activity, so numbering restarts and the next push
   // gets generation 1.
   if (_freeSlots.size() == kSlotCount) {
      _generationCounter = 0;
   }
   BeginChange();
   _slots[index].generation = 0;  // the name stays: a reader may still be copying it
   EndChange();
}

void ThreadState::OnFirstRef() { ThreadStateRegistry::Get()->Register(GetCurrentThreadId(), this); }

Ref<ThreadStateRegistry> ThreadStateRegistry::Get() {
   // The slot is never destroyed, so threads that end during process exit still find it.
   static Ref<ThreadStateRegistry> *slot = new Ref<ThreadStateRegistry>;
   return CreateOnce(*slot, [] { return MakeRef<ThreadStateRegistry>(); });
}

void ThreadStateRegistry::Register(int64_t threadId, ThreadState *state) {
   Entry entry{threadId, nullptr};
   state->GetWeakLink(entry.link);
   LockHolder<ThreadStateRegistry> hold(*this);
   // insert reports false for an equal entry, so the count stays equal to the size of the set.
   if (_entries.insert(std::move(entry)).second) {
      ++_count;
   }
}

uint64_t ThreadStateRegistry::GetEntryCount() {
   LockHolder<ThreadStateRegistry> hold(*this);
   return _count;
}

// Entries compare by the link's address, so this relies on GetWeakLink giving the same link for a
// table each time.
bool ThreadStateRegistry::Contains(int64_t threadId, ThreadState *state) {
   Entry probe{threadId, nullptr};
   state->GetWeakLink(probe.link);
   LockHolder<ThreadStateRegistry> hold(*this);
   return _entries.count(probe) != 0;
}

}  // namespace System
}  // namespace Brask
