#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {

// A slot id: bits 0-16 index the per-thread vectors, bits 17-31 carry a version that is never 0,
// so no valid id is 0 and 0 can mean "not allocated yet".
using TlsSlotId = uint32_t;
constexpr uint32_t kTlsSlotIndexMask = 0x1FFFF;
constexpr uint32_t kTlsSlotNoIndex = 0x1FFFF;
constexpr uint32_t kTlsSlotVersionShift = 17;

inline uint32_t TlsSlotIndex(TlsSlotId id) { return id & kTlsSlotIndexMask; }
inline uint32_t TlsSlotVersion(TlsSlotId id) { return id >> kTlsSlotVersionShift; }

// The table of slot ids. A freed index is handed out again with a new version, so a thread that
// still holds an object under the old id is caught by ThreadLocalObjects::Set.
class TlsSlotTable {
public:
   TlsSlotTable() = default;
   TlsSlotTable(const TlsSlotTable &) = delete;
   TlsSlotTable &operator=(const TlsSlotTable &) = delete;

   TlsSlotId Alloc();
   // Freeing an id twice, or one never allocated, is the caller's fault and not detected.
   void Free(TlsSlotId id);

private:
   System::Mutex _mutex;
   uint32_t _freeHead = kTlsSlotNoIndex;
   std::vector<uint32_t> _entries;  // the id while allocated, the next free index while free
   uint32_t _versionCounter = 0;
};

// The process-wide table; it exists from static initialisation on and is never destroyed.
TlsSlotId AllocTlsSlot();
void FreeTlsSlot(TlsSlotId id);

// A component's slot id: allocated during static initialisation (the first of racing initialisers
// publishes its id, the others free theirs) and returned to the table at process exit.
class TlsSlotKey {
public:
   TlsSlotKey();
   ~TlsSlotKey();
   TlsSlotKey(const TlsSlotKey &) = delete;
   TlsSlotKey &operator=(const TlsSlotKey &) = delete;

   // Allocates on first use when static initialisation has not run yet.
   TlsSlotId Get();

private:
   std::atomic<TlsSlotId> _id{0};
};

// One thread's counted objects, by slot id. Touched only by its own thread, so it has no lock.
class ThreadLocalObjects {
public:
   ThreadLocalObjects() = default;
   ~ThreadLocalObjects() { Clear(); }
   ThreadLocalObjects(const ThreadLocalObjects &) = delete;
   ThreadLocalObjects &operator=(const ThreadLocalObjects &) = delete;

   // The object under the id's index (whatever version it was stored with), or null.
   Object *Get(TlsSlotId id) const;
   // Stores the object (taking a reference) or clears the entry; an object left behind by an
   // earlier owner of the index is reported and released.
   void Set(TlsSlotId id, Object *object);
   // Releases everything; the storage is detached first, so a destructor that runs meanwhile sees
   // an empty vector rather than half-released entries.
   void Clear();

   size_t GetSize() const { return _entries.size(); }

private:
   struct Entry {
      Ref<Object> object;
      uint32_t version = 0;
   };
   std::vector<Entry> _entries;
};

}  // namespace Brask
