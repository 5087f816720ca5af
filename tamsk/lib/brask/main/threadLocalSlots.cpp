#include "tamsk/lib/brask/main/threadLocalSlots.h"

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {

namespace {

TlsSlotTable &GetSlotTable() {
   // Never destroyed: components free their ids from their own exit-time destructors.
   static TlsSlotTable *table = new TlsSlotTable;
   return *table;
}

}  // namespace

TlsSlotId TlsSlotTable::Alloc() {
   System::LockHolder<System::Mutex> hold(_mutex);
   uint32_t version = _versionCounter + 1;
   if ((version & 0x7FFF) == 0) {
      version = _versionCounter + 2;
   }
   _versionCounter = version;
   const uint32_t shifted = version << kTlsSlotVersionShift;
   if (_freeHead == kTlsSlotNoIndex) {
      const uint32_t index = static_cast<uint32_t>(_entries.size());
      const TlsSlotId id = index | shifted;
      _entries.push_back(id);
      return id;
   }
   const uint32_t index = _freeHead;
   _freeHead = _entries[index];
   const TlsSlotId id = index | shifted;
   _entries[index] = id;
   return id;
}

void TlsSlotTable::Free(TlsSlotId id) {
   System::LockHolder<System::Mutex> hold(_mutex);
   const uint32_t index = TlsSlotIndex(id);
   _entries[index] = _freeHead;
   _freeHead = index;
}

TlsSlotId AllocTlsSlot() { return GetSlotTable().Alloc(); }

void FreeTlsSlot(TlsSlotId id) { GetSlotTable().Free(id); }

TlsSlotKey::TlsSlotKey() { Get(); }

TlsSlotKey::~TlsSlotKey() {
   const TlsSlotId id = _id.exchange(0, std::memory_order_acq_rel);
   if (id != 0) {
      FreeTlsSlot(id);
   }
}

TlsSlotId TlsSlotKey::Get() {
   TlsSlotId id = _id.load(std::memory_order_acquire);
   if (id != 0) {
      return id;
   }
   TlsSlotId mine = AllocTlsSlot();
   if (_id.compare_exchange_strong(id, mine, std::memory_order_acq_rel)) {
      return mine;
   }
   FreeTlsSlot(mine);
   return id;
}

Object *ThreadLocalObjects::Get(TlsSlotId id) const {
   const uint32_t index = TlsSlotIndex(id);
   return index < _entries.size() ? _entries[index].object.GetPtr() : nullptr;
}

void ThreadLocalObjects::Set(TlsSlotId id, Object *object) {
   const uint32_t index = TlsSlotIndex(id);
   const uint32_t version = TlsSlotVersion(id);
   if (_entries.size() < static_cast<size_t>(index) + 1) {
      _entries.resize(static_cast<size_t>(index) + 1);
   }
   Entry &entry = _entries[index];
   if (entry.version != 0 && entry.version != version) {
      Service::Logger *logger = Service::GetDefaultLogger();
      if (logger->level >= Service::kLogError) {
         Service::Log(logger, Service::kLogError,
                      "Found leaked TLS object at index %1. Expected version=%2, found version=%3, found object=%4",
                      index, version, entry.version, entry.object.GetPtr());
      }
   }
   // The old object is released last: its destructor may come back here for another slot, which
   // can grow the vector, so the entry is not touched after the release.
   Ref<Object> old;
   old.Swap(entry.object);
   entry.version = object ? version : 0;
   entry.object = object;
   old.Reset();
}

void ThreadLocalObjects::Clear() {
   std::vector<Entry> detached;
   detached.swap(_entries);
   for (Entry &entry : detached) {
      entry.object.Reset();
   }
}

}  // namespace Brask
