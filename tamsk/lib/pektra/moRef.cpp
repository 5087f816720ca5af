// Managed-object references: interned per (identifier, server GUID) and per type, bound to served
// objects, and swept from the cache once nothing outside it holds them.

#include <atomic>
#include <memory>
#include <unordered_map>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/pektra/moRefCache.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {

class MoRefRecord {
public:
   MoRefRecord(const std::string &id, const std::string *guid, Brask::System::Mutex *lock)
       : id(id), serverGuid(guid ? new std::string(*guid) : nullptr), lock(lock) {}

   const std::string id;
   const std::unique_ptr<const std::string> serverGuid;  // null for a local reference
   std::atomic<int64_t> numericId{-1};
   Brask::System::Mutex *const lock;
   Brask::Ref<Brask::Object> boundObject;
   std::string boundKey;
};

namespace {

constexpr uint32_t kShardCount = 127;
constexpr int64_t kSweepDelayMicros = 1000000;
constexpr int kShardsPerSweep = 3;

const std::string kEmpty;

// A key that points at strings owned elsewhere: the record's, or the caller's while it looks up.
struct Key {
   const std::string *id;
   const std::string *guid;  // null for local
   size_t hash;
};

size_t HashKey(const std::string &id, const std::string *guid) {
   size_t h = std::hash<std::string>()(id);
   if (guid) {
      h ^= std::hash<std::string>()(*guid);
   }
   return h;
}

struct KeyHash {
   size_t operator()(const Key &k) const { return k.hash; }
};
struct KeyEqual {
   bool operator()(const Key &a, const Key &b) const {
      if (a.hash != b.hash || *a.id != *b.id) {
         return false;
      }
      if (!a.guid || !b.guid) {
         return !a.guid && !b.guid;
      }
      return *a.guid == *b.guid;
   }
};

struct Entry {
   Brask::Ref<MoRef> primary;
   std::unique_ptr<std::vector<Brask::Ref<MoRef>>> further;
   std::unique_ptr<MoRefRecord> record;
};

struct Shard {
   Brask::System::Mutex mutex;
   std::unordered_map<Key, Entry, KeyHash, KeyEqual> table{1};
   Shard() { table.max_load_factor(1.0f); }
};

class ShardGuard {
public:
   explicit ShardGuard(Brask::System::Mutex &m) : _m(m) { _m.Lock(); }
   ~ShardGuard() { _m.Unlock(); }

private:
   Brask::System::Mutex &_m;
};

std::atomic<bool> gUseFakeServerGuid{false};
std::atomic<SweepScheduler> gSweepScheduler{nullptr};
std::atomic<const std::string *> gOwnServerGuid{nullptr};

}  // namespace

class MoRefStripedHashMap {
public:
   void Get(Brask::Ref<MoRef> &out, const Type *type, const std::string &id, const std::string *guid);
   void FindBound(Brask::Ref<Brask::Object> &out, const std::string &id);
   void ForEachBound(ManagedObjectIterator &iterator);
   void ScheduleSweep();
   void Sweep(Brask::System::ScheduledItem *);
   // One run's three shards, without scheduling the next run.
   void SweepRun();
   void SweepShard(Shard &shard);

   static MoRefStripedHashMap &Instance() {
      static MoRefStripedHashMap cache;
      return cache;
   }

private:
   Shard _shards[kShardCount];
   std::atomic<uint32_t> _cursor{0};
};

void MoRefStripedHashMap::Get(Brask::Ref<MoRef> &out, const Type *type, const std::string &id,
                              const std::string *guid) {
   size_t hash = HashKey(id, guid);
   Shard &shard = _shards[static_cast<uint64_t>(hash) % kShardCount];
   ShardGuard guard(shard.mutex);
   Key probe{&id, guid, hash};
   auto it = shard.table.find(probe);
   MoRef *result = nullptr;
   if (it != shard.table.end()) {
      Entry &entry = it->second;
      if (entry.primary && entry.primary->_type == type) {
         result = entry.primary.GetPtr();
      } else {
         if (entry.further) {
            for (auto &r : *entry.further) {
               if (r->_type == type) {
                  result = r.GetPtr();
                  break;
               }
            }
         }
         if (!result) {
            if (!entry.further) {
               entry.further = std::make_unique<std::vector<Brask::Ref<MoRef>>>();
            }
            entry.further->emplace_back(new MoRef(type, entry.record.get()));
            result = entry.further->back().GetPtr();
         }
      }
   } else {
      auto record = std::make_unique<MoRefRecord>(id, guid, &shard.mutex);
      float load = static_cast<float>(shard.table.size()) / static_cast<float>(shard.table.bucket_count());
      if (load >= 0.75f) {
         shard.table.rehash(shard.table.bucket_count() * 2);
      }
      Key key{&record->id, record->serverGuid.get(), hash};
      Entry entry;
      entry.primary = new MoRef(type, record.get());
      entry.record = std::move(record);
      result = entry.primary.GetPtr();
      shard.table.emplace(key, std::move(entry));
   }
   out = result;
}

void MoRefStripedHashMap::FindBound(Brask::Ref<Brask::Object> &out, const std::string &id) {
   size_t hash = HashKey(id, nullptr);
   Shard &shard = _shards[static_cast<uint64_t>(hash) % kShardCount];
   ShardGuard guard(shard.mutex);
   auto it = shard.table.find(Key{&id, nullptr, hash});
   out = it == shard.table.end() ? nullptr : it->second.record->boundObject.GetPtr();
}

void MoRefStripedHashMap::ForEachBound(ManagedObjectIterator &iterator) {
   for (Shard &shard : _shards) {
      ShardGuard guard(shard.mutex);
      for (auto &item : shard.table) {
         MoRefRecord &record = *item.second.record;
         if (!record.serverGuid && record.boundObject) {
            iterator.Visit(record.boundObject.GetPtr());
         }
      }
   }
}

void MoRefStripedHashMap::ScheduleSweep() {
   if (SweepScheduler scheduler = gSweepScheduler.load()) {
      scheduler([this] { Sweep(nullptr); }, kSweepDelayMicros);
      return;
   }
   Brask::Service::App *app = Brask::Service::GetApp();
   if (!app || !app->GetThreadPool()) {
      return;
   }
   Brask::Ref<Brask::System::ScheduledItem> item;
   app->GetThreadPool()->ScheduleIOTask([this] { Sweep(nullptr); }, kSweepDelayMicros, item);
}

void MoRefStripedHashMap::SweepRun() {
   for (int i = 0; i < kShardsPerSweep; ++i) {
      uint32_t n = _cursor.fetch_add(1) % kShardCount;
      SweepShard(_shards[n]);
   }
}

void MoRefStripedHashMap::Sweep(Brask::System::ScheduledItem *) {
   SweepRun();
   ScheduleSweep();
}

void MoRefStripedHashMap::SweepShard(Shard &shard) {
   // Erased records are destroyed after the lock is released: their bound objects may run
   // arbitrary code when they go.
   std::vector<Entry> erased;
   {
      ShardGuard guard(shard.mutex);
      for (auto it = shard.table.begin(); it != shard.table.end();) {
         Entry &entry = it->second;
         if (entry.primary && entry.primary->GetRefCount() == 1) {
            entry.primary.Reset();
         }
         if (entry.further) {
            std::vector<Brask::Ref<MoRef>> held;
            for (auto &r : *entry.further) {
               if (r->GetRefCount() > 1) {
                  held.push_back(std::move(r));
               }
            }
            if (!entry.primary && !held.empty()) {
               entry.primary = std::move(held.front());
               held.erase(held.begin());
            }
            if (held.empty()) {
               entry.further.reset();
            } else {
               *entry.further = std::move(held);
            }
         }
         if (!entry.primary) {
            erased.push_back(std::move(entry));
            it = shard.table.erase(it);
         } else {
            ++it;
         }
      }
      if (shard.table.bucket_count() > 1 &&
          static_cast<float>(shard.table.size()) / static_cast<float>(shard.table.bucket_count()) < 0.25f) {
         shard.table.rehash(0);
      }
   }
}

// --- MoRef ----------------------------------------------------------------------------------

void MoRef::Get(Brask::Ref<MoRef> &out, const Type *type, const std::string &id) {
   MoRefStripedHashMap::Instance().Get(out, type, id, nullptr);
}

void MoRef::GetWithServerGuid(Brask::Ref<MoRef> &out, const Type *type, const std::string &id,
                              const std::string &serverGuid) {
   const std::string *own = gOwnServerGuid.load(std::memory_order_acquire);
   if (serverGuid.empty() || (own && *own == serverGuid)) {
      Get(out, type, id);
      return;
   }
   MoRefStripedHashMap::Instance().Get(out, type, id, &serverGuid);
}

void MoRef::SetOwnServerGuid(const std::string &guid) {
   const std::string *expected = nullptr;
   auto *made = new std::string(guid);
   if (!gOwnServerGuid.compare_exchange_strong(expected, made)) {
      delete made;
   }
}

const std::string &MoRef::GetId() const noexcept { return _record->id; }

const std::string &MoRef::GetServerGuid() const noexcept { return _record->serverGuid ? *_record->serverGuid : kEmpty; }

std::string MoRef::ToString() const {
   return (_type ? _type->GetQualifiedName() : std::string("NO_TYPE")) + ":" + _record->id;
}

void MoRef::ToStringWithServerGuid(std::string &out) const {
   if (!_record->serverGuid) {
      out = ToString();
      return;
   }
   out = (_type ? _type->GetQualifiedName() : std::string("NO_TYPE")) + ":" + *_record->serverGuid + ":" + _record->id;
}

const Type *MoRef::GetType() const { return GetMoRefType(); }

bool MoRef::_IsEqual(const Any *other, bool) const {
   auto *o = dynamic_cast<const MoRef *>(other);
   if (!o) {
      return false;
   }
   return o == this || o->_record == _record || o->_record->id == _record->id;
}

void MoRef::_DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const {
   if (!_IsEqual(other, false)) {
      collector.AddChanged(path);
   }
}

bool MoRef::AreEqual(const MoRef *a, const MoRef *b) {
   if (a == b) {
      return true;
   }
   if (!a || !b) {
      return false;
   }
   return a->_IsEqual(b, false);
}

int64_t MoRef::GetHash() const {
   int64_t cached = _record->numericId.load();
   if (cached != -1) {
      return cached;
   }
   const std::string &id = _record->id;
   size_t end = id.size();
   size_t begin = end;
   while (begin > 0 && id[begin - 1] >= '0' && id[begin - 1] <= '9') {
      --begin;
   }
   size_t digits = end - begin;
   if (digits == 0 || digits > 19 || (digits > 1 && id[begin] == '0')) {
      return -1;
   }
   uint64_t value = 0;
   for (size_t i = begin; i < end; ++i) {
      value = value * 10 + static_cast<uint64_t>(id[i] - '0');
   }
   // Nineteen digits cannot overflow 64 unsigned bits; the signed range is the limit.
   if (value > static_cast<uint64_t>(INT64_MAX)) {
      return -1;
   }
   _record->numericId.store(static_cast<int64_t>(value));
   return static_cast<int64_t>(value);
}

void MoRef::BindObject(Brask::Object *object, const std::string &key) {
   ShardGuard guard(*_record->lock);
   if (_record->boundObject) {
      throw Brask::AlreadyExistsException("Already Exists");
   }
   _record->boundObject = object;
   _record->boundKey = key;
}

bool MoRef::UnbindObject() {
   Brask::Ref<Brask::Object> released;
   ShardGuard guard(*_record->lock);
   if (!_record->boundObject) {
      return false;
   }
   released.Swap(_record->boundObject);
   _record->boundKey.clear();
   return true;
}

void MoRef::GetBoundObject(Brask::Ref<Brask::Object> &out) const {
   Brask::Ref<Brask::Object> bound;
   {
      ShardGuard guard(*_record->lock);
      bound = _record->boundObject;
   }
   out = bound;
}

std::string MoRef::GetBoundKey() const {
   ShardGuard guard(*_record->lock);
   return _record->boundKey;
}

void MoRef::FindBoundObject(Brask::Ref<Brask::Object> &out, const std::string &id) {
   MoRefStripedHashMap::Instance().FindBound(out, id);
}

void MoRef::ForEachBoundObject(ManagedObjectIterator &iterator) {
   MoRefStripedHashMap::Instance().ForEachBound(iterator);
}

bool MoRef::ReadUseFakeServerGuid() {
   bool value = false;
   Brask::Service::App *app = Brask::Service::GetApp();
   if (!app || !app->GetConfig()) {
      return false;
   }
   Brask::Ref<Brask::Service::Config::View> root;
   if (app->GetConfig()->GetRootView(root) && root) {
      if (!root->GetBool("pektra/MoRef/useFakeServerGuid", value)) {
         value = false;
      }
   }
   return value;
}

void MoRef::StartCache(bool useFakeServerGuid) {
   gUseFakeServerGuid = useFakeServerGuid;
   MoRefStripedHashMap::Instance().ScheduleSweep();
}

bool MoRef::UseFakeServerGuid() { return gUseFakeServerGuid; }

void SetMoRefSweepSchedulerForTest(SweepScheduler scheduler) { gSweepScheduler = scheduler; }

void SweepMoRefCacheOnce() { MoRefStripedHashMap::Instance().SweepRun(); }

}  // namespace Pektra
