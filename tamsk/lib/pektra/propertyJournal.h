#pragma once

// The per-object record of property operations: a short, bounded history per property path,
// stamped with journal versions, the listeners that watch the object, and a cache of fetched
// property values. Loss of detail always reaches readers as "changed", never as "unchanged".

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

class KeyedPropertyPath;

using PropertyPathSet = std::set<std::string, PropertyPathLess>;
// Path to journal operation code, every path directly followed by its sub-paths.
using PropertyChangeMap = std::map<std::string, int32_t, PropertyPathLess>;

// How a journal tells a filter that a watched object changed; the filter asks for the details
// later. Called with the journal's lock held: it must not call back into the journal.
class ChangeListener : public virtual Brask::Object {
public:
   virtual void NotifyChange(MoRef *object, bool destroyed) = 0;
   // Several changed objects at once, never destroyed ones; one NotifyChange each unless overridden.
   virtual void NotifyMultiChange(const std::vector<Brask::Ref<MoRef>> &objects) {
      for (const Brask::Ref<MoRef> &object : objects) {
         NotifyChange(object.GetPtr(), false);
      }
   }

protected:
   ~ChangeListener() = default;
};

// One cached property value, or the fault that fetching it raised.
struct StoredValue {
   Brask::Ref<Any> value;
   bool isFault = false;
   bool isSet = false;
};

struct StoredValueUpdate {
   uint32_t index = 0;
   StoredValue value;
};

// The process-wide limits, read once from the configuration.
struct PropertyJournalConfig {
   int64_t maxChange = 8192;
   int64_t numPruneThreshold = 1024;
   int64_t changeEntryLimit = 15;

   static const PropertyJournalConfig &Get();
   // Tests only: replaces the published limits (null goes back to reading the configuration).
   static void SetForTest(const PropertyJournalConfig *config);
};

class PropertyJournal : public virtual Brask::Object, public Brask::PerfCounter::LwStatsProvider {
public:
   enum Op : int32_t {
      DERIVED_CHANGE = -1,
      ADD = 0,
      REMOVE = 1,
      ASSIGN = 2,
      INDIRECT_CHANGE = 3,
      CHILD = 4,
      EMPTY = 5,
   };
   static const char *OpToString(int32_t op);

   // Work on a provider's temporary change map alone; no lock.
   static void MergeChange(PropertyChangeMap &map, const std::string &path, int32_t op);
   static bool FindAncestorChange(const PropertyChangeMap &map, const std::string &path, int32_t *op = nullptr);

   virtual void GetStats(Brask::PerfCounter::LwStatsBuilder &builder) = 0;
   virtual void AddChangeListener(ChangeListener *listener, const PropertyPathSet *paths) = 0;
   virtual void RemoveChangeListener(ChangeListener *listener) = 0;
   virtual void NotifyDestroyed() = 0;
   virtual void RecordAndNotifyChange(const std::string &path, int32_t op) = 0;
   virtual void RecordOp(int32_t op, const KeyedPropertyPath &path) = 0;
   virtual void RecordInvalidate() = 0;
   virtual void RecordChanges(const PropertyChangeMap &changes, const std::vector<StoredValueUpdate> &updates) = 0;
   virtual void GetStoredValues(const PropertyPathSet &paths, std::vector<StoredValue> &values) = 0;
   virtual void GetStoredValue(StoredValue &out, const ManagedProperty *property) = 0;
   virtual void SetStoredValue(const ManagedProperty *property, const StoredValue &value) = 0;
   virtual void UpdateStoredValues(const std::vector<StoredValueUpdate> &updates) = 0;
   virtual int64_t GetChanges(int64_t base, const PropertyPathSet &paths, bool reportSubpaths,
                              PropertyChangeMap &changes, std::vector<StoredValue> &values) = 0;
   virtual bool HasChanged(int64_t base, const PropertyPathSet &paths) = 0;
   virtual int64_t GetVersion() = 0;
   virtual MoRef *GetMoRef() = 0;

   void CollectStats(Brask::PerfCounter::LwStatsBuilder &builder) override { GetStats(builder); }

protected:
   ~PropertyJournal() = default;
};

class PropertyJournalImpl : public PropertyJournal, public Brask::System::LockableObjectImpl {
public:
   struct Record {
      int32_t op;
      int64_t version;
   };
   struct Entry {
      std::vector<Record> records;
      int64_t truncatedVersion = 0;
      int64_t Latest() const { return records.empty() ? truncatedVersion : records.back().version; }
   };
   using Entries = std::map<std::string, Entry, PropertyPathLess>;

   static void Create(MoRef *moRef, Brask::Ref<PropertyJournal> &out);

   void GetStats(Brask::PerfCounter::LwStatsBuilder &builder) override;
   void AddChangeListener(ChangeListener *listener, const PropertyPathSet *paths) override;
   void RemoveChangeListener(ChangeListener *listener) override;
   void NotifyDestroyed() override;
   void RecordAndNotifyChange(const std::string &path, int32_t op) override;
   void RecordOp(int32_t op, const KeyedPropertyPath &path) override;
   void RecordInvalidate() override;
   void RecordChanges(const PropertyChangeMap &changes, const std::vector<StoredValueUpdate> &updates) override;
   void GetStoredValues(const PropertyPathSet &paths, std::vector<StoredValue> &values) override;
   void GetStoredValue(StoredValue &out, const ManagedProperty *property) override;
   void SetStoredValue(const ManagedProperty *property, const StoredValue &value) override;
   void UpdateStoredValues(const std::vector<StoredValueUpdate> &updates) override;
   int64_t GetChanges(int64_t base, const PropertyPathSet &paths, bool reportSubpaths, PropertyChangeMap &changes,
                      std::vector<StoredValue> &values) override;
   bool HasChanged(int64_t base, const PropertyPathSet &paths) override;
   int64_t GetVersion() override;
   MoRef *GetMoRef() override { return _moRef; }

   ~PropertyJournalImpl() override;

   // Diagnostics and tests; the caller holds no lock.
   Entries GetEntriesForTest();
   std::map<std::string, int64_t, PropertyPathLess> GetPruneCandidatesForTest();
   uint64_t GetOverflows();

private:
   explicit PropertyJournalImpl(MoRef *moRef);

   const ManagedProperty *LookupTopLevel(const std::string &path) const;
   void ResetSlot(const ManagedProperty *property);
   void RecordOpInt(int32_t op, const std::string &path);
   void ValidateOp(const std::string &path, const Entry &entry, int32_t op);
   static void AppendOp(Entry &entry, int32_t op, int64_t version, int64_t limit);
   bool ConsolidateSince(const Entry &entry, int64_t base, int32_t &op, bool &truncated);
   bool GetPathChanges(const std::string &path, int64_t base, bool reportSubpaths, PropertyChangeMap &changes);
   void CopyStoredValue(const std::string &path, std::string &lastTop, std::vector<StoredValue> &values);
   void ConsolidateSubtree(const std::string &name);
   void Prune();
   int64_t HandOutVersion();
   bool IsInterested(const PropertyPathSet *watched, const std::string &top) const;
   bool Traced() const;
   void UpdateValuesInt(const std::vector<StoredValueUpdate> &updates);

   MoRef *_moRef;
   const ManagedObjectType *_type;
   std::vector<StoredValue> _storedValues;
   Entries _journalEntries;
   std::map<std::string, int64_t, PropertyPathLess> _pruneCandidates;
   bool _versionHandedOut = false;
   int64_t _currentVersion = 1;
   uint64_t _overflows = 0;
   struct Listener {
      Brask::Ref<ChangeListener> listener;
      const PropertyPathSet *paths;
   };
   std::unordered_map<ChangeListener *, Listener> _listeners;
   std::vector<ChangeListener *> _pending;
};

}  // namespace Pektra
