// The property journal: per-path histories, versions handed out only when observed, listeners
// and the value cache.

#include "tamsk/lib/pektra/propertyJournal.h"

#include <algorithm>
#include <atomic>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/pektra/settingsOnce.h"

namespace Pektra {

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Brask::Service::Logger;

// Created on first use; initialization of a function-local static is thread-safe in C++.
Logger *JournalLogger() {
   static Brask::Ref<Logger> logger = Brask::Service::CreateLogger("PropertyJournal");
   return logger.GetPtr();
}

// Real operations describe what happened to the value at the path itself and can be merged with
// each other. The remaining codes are markers, which ConsolidateSince uses only when no real
// operation is found.
bool IsRealOp(int32_t op) {
   return op == PropertyJournal::ADD || op == PropertyJournal::REMOVE || op == PropertyJournal::ASSIGN;
}

// The prefixes of a path, top-level property first and the path itself last.
std::vector<std::string> PathPrefixes(const std::string &path) {
   std::vector<std::string> prefixes;
   size_t offset = 0;
   while (true) {
      // Pushed before looking for a next component, so the result holds at least one element and
      // ends with the path itself. For "config.hardware.device" it is "config", "config.hardware",
      // "config.hardware.device".
      prefixes.push_back(GetPathPrefix(path, offset));
      offset = NextPathComponent(path, offset);
      if (offset == std::string::npos) {
         return prefixes;
      }
   }
}

std::atomic<const PropertyJournalConfig *> gConfig{nullptr};
const PropertyJournalConfig *gConfigForTest = nullptr;

}  // namespace

// The test override wins; otherwise the settings are read through ReadSettingsOnce and shared by
// all journals.
const PropertyJournalConfig &PropertyJournalConfig::Get() {
   if (gConfigForTest != nullptr) {
      return *gConfigForTest;
   }
   return ReadSettingsOnce(gConfig, [](Brask::Service::Config::View &root, PropertyJournalConfig &config) {
      root.GetLong("propertyCollector/journalMaxChange", config.maxChange);
      root.GetLong("propertyCollector/journalNumPruneThreshold", config.numPruneThreshold);
      root.GetLong("propertyCollector/journalChangeEntryLimit", config.changeEntryLimit);
   });
}

// Only the pointer is kept, so the object must stay alive until another one or null is set.
void PropertyJournalConfig::SetForTest(const PropertyJournalConfig *config) { gConfigForTest = config; }

const char *PropertyJournal::OpToString(int32_t op) {
   switch (op) {
   case DERIVED_CHANGE:
      return "DERIVED_CHANGE";
   case ADD:
      return "ADD";
   case REMOVE:
      return "REMOVE";
   case ASSIGN:
      return "ASSIGN";
   case INDIRECT_CHANGE:
      return "INDIRECT_CHANGE";
   case CHILD:
      return "CHILD";
   case EMPTY:
      return "EMPTY";
   }
   PEKTRA_NOT_REACHED();
}

// Looks for a change on a strict ancestor, topmost first; the path itself is not tested, so a
// top-level path yields false at once. With ASSIGN stored for "a.b", asking for "a.b.c" finds it
// and gives INDIRECT_CHANGE, while other operations are passed on as stored.
bool PropertyJournal::FindAncestorChange(const PropertyChangeMap &map, const std::string &path, int32_t *op) {
   size_t offset = 0;
   while (true) {
      size_t next = NextPathComponent(path, offset);
      if (next == std::string::npos) {
         return false;
      }
      auto found = map.find(GetPathPrefix(path, offset));
      if (found != map.end()) {
         if (op != nullptr) {
            *op = found->second == ASSIGN ? INDIRECT_CHANGE : found->second;
         }
         return true;
      }
      offset = next;
   }
}

// Folds one change into the map so that no entry ends up below another. A change under an already
// changed ancestor adds nothing and is dropped.
void PropertyJournal::MergeChange(PropertyChangeMap &map, const std::string &path, int32_t op) {
   if (FindAncestorChange(map, path)) {
      return;
   }
   auto found = map.find(path);
   if (found == map.end()) {
      auto inserted = map.emplace(path, op).first;
      // The map's order puts descendants directly behind their ancestor, so erasing until the
      // first path outside the subtree removes the entries that the new one covers.
      auto next = std::next(inserted);
      while (next != map.end() && IsPathPrefix(next->first, path)) {
         next = map.erase(next);
      }
      return;
   }
   int32_t &old = found->second;
   // An added value is new to whoever reads the map. ADD then REMOVE therefore cancels out and the
   // entry goes, while ADD then ASSIGN remains ADD.
   if (old == ADD) {
      if (op == REMOVE) {
         map.erase(found);
      }
      return;
   }
   // REMOVE then ADD means that the value was replaced, hence ASSIGN. In other cases the later
   // operation wins: ASSIGN then REMOVE gives REMOVE.
   old = (op == ADD && old == REMOVE) ? ASSIGN : op;
}

// ---------------------------------------------------------------------------------------------

void PropertyJournalImpl::Create(MoRef *moRef, Brask::Ref<PropertyJournal> &out) {
   out = new PropertyJournalImpl(moRef);
}

PropertyJournalImpl::PropertyJournalImpl(MoRef *moRef)
    : _moRef(moRef), _type(static_cast<const ManagedObjectType *>(moRef->GetObjectType())) {
   // One slot for each property of the type, addressed by GetIndex().
   _storedValues.resize(_type->GetPropertyCount());
}

PropertyJournalImpl::~PropertyJournalImpl() = default;

// Messages about task objects are logged at verbose level instead of trivia, so they can be
// followed without the full trace.
bool PropertyJournalImpl::Traced() const { return IsTaskObject(_moRef); }

// An unknown property is rejected with a fault. The recording methods call this before they take
// the lock, so a bad path leaves the journal untouched.
const ManagedProperty *PropertyJournalImpl::LookupTopLevel(const std::string &path) const {
   std::string top = GetPathComponent(path, 0);
   const ManagedProperty *property = _type->FindProperty(top);
   if (property == nullptr) {
      ThrowInvalidProperty(path);
   }
   return property;
}

// The caller holds the lock. Putting back a default value drops the cached one, which may be stale
// after a change.
void PropertyJournalImpl::ResetSlot(const ManagedProperty *property) {
   _storedValues[static_cast<uint32_t>(property->GetIndex())] = StoredValue();
}

void PropertyJournalImpl::GetStats(Brask::PerfCounter::LwStatsBuilder &builder) {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   int64_t versions = 0;
   int64_t size = 0;
   for (const auto &[path, entry] : _journalEntries) {
      versions += static_cast<int64_t>(entry.records.size());
      // An estimate, not a measurement: a path with capacity 15 and two records counts as 15 + 16
      // + (2 + 2) * 16 = 95 bytes.
      size += static_cast<int64_t>(path.capacity()) + 16 + (static_cast<int64_t>(entry.records.size()) + 2) * 16;
   }
   for (const auto &candidate : _pruneCandidates) {
      size += static_cast<int64_t>(candidate.first.capacity()) + 24;
   }
   builder.PushName("PropertyJournal");
   builder.AddCounter("NumJournalEntries", static_cast<int64_t>(_journalEntries.size()));
   builder.AddCounter("TotalEntryVersions", versions);
   builder.AddCounter("TotalSize", size);
   builder.AddCounter("Listeners", static_cast<int64_t>(_listeners.size()));
   builder.AddCounter("Overflows", static_cast<int64_t>(_overflows));
   builder.PopName();
}

// The path set is kept as a pointer, not copied, so the caller must keep it alive until the
// listener is removed or added again with another set. Adding a known listener just replaces its
// paths.
void PropertyJournalImpl::AddChangeListener(ChangeListener *listener, const PropertyPathSet *paths) {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   auto found = _listeners.find(listener);
   if (found != _listeners.end()) {
      found->second.paths = paths;
      return;
   }
   _listeners.emplace(listener, Listener{Brask::Ref<ChangeListener>(listener), paths});
}

void PropertyJournalImpl::RemoveChangeListener(ChangeListener *listener) {
   Brask::Ref<ChangeListener> keep;  // released after the lock
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   auto found = _listeners.find(listener);
   if (found == _listeners.end()) {
      return;
   }
   // _pending holds bare pointers, so the listener has to leave it before the journal gives up its
   // reference.
   _pending.erase(std::remove(_pending.begin(), _pending.end(), listener), _pending.end());
   keep = found->second.listener;
   _listeners.erase(found);
}

// Tells each listener that the object is gone, whatever paths it watches, and then forgets them
// all. The local map is declared before the lock holder, so the references are released after
// unlocking.
void PropertyJournalImpl::NotifyDestroyed() {
   std::unordered_map<ChangeListener *, Listener> dropped;
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   for (auto &[pointer, listener] : _listeners) {
      pointer->NotifyChange(_moRef, true);
   }
   dropped.swap(_listeners);
   _pending.clear();
}

// Interest is judged by top-level property only: a listener on "config.hardware" is also told
// about "config.files".
bool PropertyJournalImpl::IsInterested(const PropertyPathSet *watched, const std::string &top) const {
   if (watched == nullptr) {
      return false;
   }
   // Paths under a property sort directly behind its name, so one lookup is enough. With
   // "config.hardware" and "name" watched, "config" finds "config.hardware" and matches, while
   // "guest" finds "name" and does not.
   auto first = watched->lower_bound(top);
   return first != watched->end() && IsPathPrefix(*first, top);
}

// Notifies interested listeners, records the change and drops the cached value. The lock is held
// throughout, so another thread that reacts to the notification and calls GetChanges waits until
// the record is in place.
void PropertyJournalImpl::RecordAndNotifyChange(const std::string &path, int32_t op) {
   const ManagedProperty *property = LookupTopLevel(path);
   Logger *providerLog = ProviderLogger();
   int32_t tracedLevel = Traced() ? kLogVerbose : kLogTrivia;
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   if (_listeners.empty()) {
      if (providerLog->level >= tracedLevel) {
         Log(providerLog, tracedLevel, "[RecordAndNotifyChangeInt] No listeners on %1 - bailing out", _moRef->GetId());
      }
   } else {
      const std::string &top = property->GetName();
      for (auto &[pointer, listener] : _listeners) {
         if (!IsInterested(listener.paths, top)) {
            continue;
         }
         pointer->NotifyChange(_moRef, false);
         if (providerLog->level >= tracedLevel) {
            Log(providerLog, tracedLevel, "Notified a listener on %1 for path \"%2\"", _moRef->GetId(), path);
         }
      }
      // Recorded once there is any listener, even if none of them watches this property.
      RecordOpInt(op, path);
   }
   if (providerLog->level >= kLogTrivia) {
      Log(providerLog, kLogTrivia, "[RecordAndNotifyChange] Removing stored value for property %1",
          property->GetName());
   }
   // Done with or without listeners, since the cache also serves readers that do not listen.
   ResetSlot(property);
}

// Records the change and drops the cached value, but notifies nobody.
void PropertyJournalImpl::RecordOp(int32_t op, const KeyedPropertyPath &keyed) {
   const std::string &path = keyed.GetPath();
   const ManagedProperty *property = LookupTopLevel(path);
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   RecordOpInt(op, path);
   Logger *providerLog = ProviderLogger();
   if (providerLog->level >= kLogTrivia) {
      Log(providerLog, kLogTrivia, "[RecordOp] Removing stored value for property %1", property->GetName());
   }
   ResetSlot(property);
}

void PropertyJournalImpl::RecordInvalidate() {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   // For an empty path RecordOpInt clears the whole journal and returns before it uses the
   // operation. While the journal is empty, GetChanges reports every requested path as
   // INDIRECT_CHANGE.
   RecordOpInt(ASSIGN, std::string());
   Logger *providerLog = ProviderLogger();
   if (providerLog->level >= kLogTrivia) {
      Log(providerLog, kLogTrivia, "[RecordInvalidate] Removing all stored property values");
   }
   for (StoredValue &slot : _storedValues) {
      slot = StoredValue();
   }
}

// The caller holds the lock. An index beyond the type's properties is skipped.
void PropertyJournalImpl::UpdateValuesInt(const std::vector<StoredValueUpdate> &updates) {
   Logger *providerLog = ProviderLogger();
   for (const StoredValueUpdate &update : updates) {
      if (providerLog->level >= kLogTrivia) {
         Log(providerLog, kLogTrivia, "[UpdateValuesInt] Updating stored value for property at index %1", update.index);
      }
      if (update.index < _storedValues.size()) {
         _storedValues[update.index] = update.value;
      }
   }
}

// Records a batch. If updates are given they go into the cache; otherwise the slots of the changed
// properties are reset. Each interested listener is notified once, after the whole batch is
// recorded, not once per path.
void PropertyJournalImpl::RecordChanges(const PropertyChangeMap &changes,
                                        const std::vector<StoredValueUpdate> &updates) {
   // The indices are looked up before locking because the lookup can throw; at that point nothing
   // has been changed.
   std::vector<uint32_t> reset;
   if (updates.empty()) {
      std::string last;
      for (const auto &change : changes) {
         std::string top = GetPathComponent(change.first, 0);
         // The map is sorted, so paths of one property are neighbours: "config.a", "config.b" and
         // "name" give two indices. The test for an empty list keeps the first path from matching
         // the initial empty name.
         if (top == last && !reset.empty()) {
            continue;
         }
         last = top;
         reset.push_back(static_cast<uint32_t>(LookupTopLevel(change.first)->GetIndex()));
      }
   }
   Logger *providerLog = ProviderLogger();
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   if (updates.empty()) {
      for (uint32_t index : reset) {
         if (providerLog->level >= kLogTrivia) {
            Log(providerLog, kLogTrivia, "[RecordInvalidateNotLocked] Removing stored value for property at index %1",
                index);
         }
         _storedValues[index] = StoredValue();
      }
   } else {
      UpdateValuesInt(updates);
   }
   // The cache is already up to date here; without listeners there is no history to keep.
   if (_listeners.empty()) {
      int32_t tracedLevel = Traced() ? kLogVerbose : kLogTrivia;
      if (providerLog->level >= tracedLevel) {
         Log(providerLog, tracedLevel, "[RecordAndNotifyChangeInt] No listeners on %1 - bailing out", _moRef->GetId());
      }
      return;
   }
   for (const auto &[path, op] : changes) {
      std::string top = GetPathComponent(path, 0);
      for (auto &[pointer, listener] : _listeners) {
         // The search keeps a listener from being queued twice when several of its paths changed.
         if (IsInterested(listener.paths, top) &&
             std::find(_pending.begin(), _pending.end(), pointer) == _pending.end()) {
            _pending.push_back(pointer);
         }
      }
      RecordOpInt(op, path);
   }
   std::vector<ChangeListener *> notify;
   // Emptied before the calls, so _pending holds no leftovers for the next batch.
   notify.swap(_pending);
   for (ChangeListener *listener : notify) {
      listener->NotifyChange(_moRef, false);
   }
}

// Results are placed by property index, so the caller must size values beforehand. Unknown names,
// unset slots and indices beyond the vector are passed over and leave the caller's elements as
// they were.
void PropertyJournalImpl::GetStoredValues(const PropertyPathSet &paths, std::vector<StoredValue> &values) {
   std::vector<uint32_t> indices;
   std::string last;
   bool first = true;
   for (const std::string &path : paths) {
      std::string top = GetPathComponent(path, 0);
      if (!first && top == last) {
         continue;
      }
      first = false;
      last = top;
      if (const ManagedProperty *property = _type->FindProperty(top)) {
         indices.push_back(static_cast<uint32_t>(property->GetIndex()));
      }
   }
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   for (uint32_t index : indices) {
      if (_storedValues[index].isSet && index < values.size()) {
         values[index] = _storedValues[index];
      }
   }
}

void PropertyJournalImpl::GetStoredValue(StoredValue &out, const ManagedProperty *property) {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   out = _storedValues[static_cast<uint32_t>(property->GetIndex())];
}

void PropertyJournalImpl::SetStoredValue(const ManagedProperty *property, const StoredValue &value) {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   _storedValues[static_cast<uint32_t>(property->GetIndex())] = value;
}

void PropertyJournalImpl::UpdateStoredValues(const std::vector<StoredValueUpdate> &updates) {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   UpdateValuesInt(updates);
}

// Changes are recorded at _currentVersion, and the counter moves on only when a version is handed
// out after a change. At 5 with a new change, this returns 5 and moves to 6; asking again still
// returns 5. The next change is recorded at 6 and so counts as newer than base 5. The caller holds
// the lock.
int64_t PropertyJournalImpl::HandOutVersion() {
   if (!_versionHandedOut) {
      ++_currentVersion;
      _versionHandedOut = true;
   }
   return _currentVersion - 1;
}

int64_t PropertyJournalImpl::GetVersion() {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   return HandOutVersion();
}

// Adds a record, or only refreshes the version if the operation repeats. Beyond the limit the
// oldest record goes and its version is remembered: with limit 2, ADD@3 and ASSIGN@4 followed by
// REMOVE@6 leave ASSIGN@4 and REMOVE@6 with truncatedVersion 3.
void PropertyJournalImpl::AppendOp(Entry &entry, int32_t op, int64_t version, int64_t limit) {
   if (!entry.records.empty() && entry.records.back().op == op) {
      entry.records.back().version = version;
      return;
   }
   entry.records.push_back(Record{op, version});
   // With a limit of 0 the new record itself is removed at once, so an entry can have no records
   // and only a truncatedVersion. Other methods therefore test for empty records.
   if (static_cast<int64_t>(entry.records.size()) > limit) {
      entry.truncatedVersion = entry.records.front().version;
      entry.records.erase(entry.records.begin());
   }
}

// Only logs sequences that make no sense; the operation is recorded either way. It must run before
// AppendOp, while the last record is still the previous operation.
void PropertyJournalImpl::ValidateOp(const std::string &path, const Entry &entry, int32_t op) {
   if (entry.records.empty() || entry.records.back().op == EMPTY) {
      return;
   }
   const Record &last = entry.records.back();
   // A real change of an ancestor, no older than the last record, may have recreated or replaced
   // the value. After REMOVE of "a.b"@3 and ASSIGN of "a"@4, an ASSIGN of "a.b" is therefore not
   // reported.
   auto ancestorChanged = [&] {
      size_t offset = 0;
      while (true) {
         size_t next = NextPathComponent(path, offset);
         if (next == std::string::npos) {
            return false;
         }
         auto found = _journalEntries.find(GetPathPrefix(path, offset));
         if (found != _journalEntries.end()) {
            for (const Record &record : found->second.records) {
               if (IsRealOp(record.op) && record.version >= last.version) {
                  return true;
               }
            }
         }
         offset = next;
      }
   };
   Logger *logger = JournalLogger();
   bool log = logger->level >= kLogError;
   if (op != ADD) {
      if (last.op == REMOVE && !ancestorChanged() && log) {
         Log(logger, kLogError,
             "No other operation except ADD can follow REMOVE: invalid operations on path %1: last=%2, this=%3", path,
             "REMOVE", OpToString(op));
      }
      return;
   }
   if (last.op != REMOVE) {
      if (ancestorChanged()) {
         return;
      }
      if (log) {
         Log(logger, kLogError, "ADD can only follow REMOVE: invalid operations on path %1: last=%2, this=%3", path,
             OpToString(last.op), "ADD");
      }
   }
   // What follows only looks for something to log, so the walk is skipped when errors are not
   // logged.
   if (!log) {
      return;
   }
   // Starts just behind the path and visits its descendants. Between a REMOVE and the next ADD
   // nothing should have been recorded below the path, so anything newer than the last record is
   // logged.
   auto below = _journalEntries.upper_bound(path);
   for (; below != _journalEntries.end() && IsPathPrefix(below->first, path); ++below) {
      const Entry &sub = below->second;
      if (sub.Latest() > last.version) {
         const char *subOp = sub.records.empty() ? OpToString(INDIRECT_CHANGE) : OpToString(sub.records.back().op);
         Log(logger, kLogError,
             "INVALID operations on path %1: last=%2@v%3, this=%4@v%5 - there was operation %6@v%7 on subproperty %8",
             path, OpToString(last.op), last.version, "ADD", _currentVersion, subOp, sub.Latest(), below->first);
      }
   }
}

// Records one operation at the current version; the caller holds the lock. Ancestors get a CHILD
// mark, records of the same version below the path are absorbed, and the journal is pruned at the
// end.
void PropertyJournalImpl::RecordOpInt(int32_t op, const std::string &path) {
   Logger *providerLog = ProviderLogger();
   Logger *logger = JournalLogger();
   if (providerLog->level >= kLogTrivia) {
      Log(providerLog, kLogTrivia, "RecordOpInt called for %1.", path);
   }
   // Reset even if nothing gets recorded below, so the next request for a version obtains a new
   // one.
   _versionHandedOut = false;
   if (path.empty()) {
      if (logger->level >= kLogTrivia) {
         Log(logger, kLogTrivia, "propPath empty; _journalEntries.clear()");
      }
      _journalEntries.clear();
      return;
   }
   int32_t tracedLevel = Traced() ? kLogVerbose : kLogTrivia;
   if (_listeners.empty()) {
      if (logger->level >= tracedLevel) {
         Log(logger, tracedLevel, "%1 _listeners.empty(), RETURN", path);
      }
      return;
   }
   const PropertyJournalConfig &config = PropertyJournalConfig::Get();
   // At the size limit the history is given up, along with the operation being recorded. An empty
   // journal makes GetChanges answer with INDIRECT_CHANGE for every requested path.
   if (static_cast<int64_t>(_journalEntries.size()) >= config.maxChange) {
      if (logger->level >= tracedLevel) {
         Log(logger, tracedLevel, "Clearing journal: Unbounded growth detected during RecordOp: %1, %2", OpToString(op),
             path);
      }
      _journalEntries.clear();
      _pruneCandidates.clear();
      ++_currentVersion;
      return;
   }
   // Validate the whole path before anything is recorded.
   std::vector<std::string> prefixes = PathPrefixes(path);
   // Marks each strict ancestor, which lets GetPathChanges descend from the top. An ASSIGN of
   // "config.hardware.device" at version 7 leaves CHILD@7 on "config" and "config.hardware".
   for (size_t i = 0; i + 1 < prefixes.size(); ++i) {
      const std::string &ancestor = prefixes[i];
      auto found = _journalEntries.find(ancestor);
      if (found != _journalEntries.end() && found->second.Latest() == _currentVersion) {
         const Entry &entry = found->second;
         // A CHILD mark of this version already says what is needed. Any other change of this
         // version on an ancestor covers the whole subtree, so the new operation need not be
         // recorded.
         if (!entry.records.empty() && entry.records.back().op == CHILD) {
            continue;
         }
         if (Traced() && logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Found %1 change on parent path %2.", OpToString(op), path);
         }
         return;
      }
      Entry &entry = _journalEntries[ancestor];
      ValidateOp(ancestor, entry, CHILD);
      AppendOp(entry, CHILD, _currentVersion, config.changeEntryLimit);
      // Prune works on whole top-level properties, so only these become candidates, with the
      // version of their latest change.
      if (i == 0) {
         _pruneCandidates[ancestor] = _currentVersion;
      }
   }
   // Keeps the existing history of the path, or starts an empty one.
   auto own = _journalEntries.try_emplace(path).first;
   ValidateOp(path, own->second, op);
   AppendOp(own->second, op, _currentVersion, config.changeEntryLimit);
   if (prefixes.size() == 1) {
      _pruneCandidates[path] = _currentVersion;
   }
   // The operation covers what happened below the path in the same version, so those records go;
   // older ones stay for readers with an older base. If "config.a" was assigned at 7 and then
   // "config" is too, the record of "config.a"@7 is removed, and its entry as well if no record
   // remains.
   for (auto below = std::next(own); below != _journalEntries.end() && IsPathPrefix(below->first, path);) {
      Entry &entry = below->second;
      if (!entry.records.empty() && entry.records.back().version == _currentVersion) {
         entry.records.pop_back();
         if (entry.records.empty()) {
            below = _journalEntries.erase(below);
            continue;
         }
      } else if (entry.records.empty() && entry.truncatedVersion == _currentVersion) {
         below = _journalEntries.erase(below);
         continue;
      }
      ++below;
   }
   // Adding or removing an element also changes the length of the list that holds it. The nested
   // call recurses no further, because DERIVED_CHANGE is neither ADD nor REMOVE.
   if (op == ADD || op == REMOVE) {
      RecordOpInt(DERIVED_CHANGE, GetParentPath(path) + ".length");
      return;  // the nested recording pruned already
   }
   Prune();
}

// Reduces the records newer than base to one net operation and returns whether anything changed.
bool PropertyJournalImpl::ConsolidateSince(const Entry &entry, int64_t base, int32_t &op, bool &truncated) {
   Logger *logger = JournalLogger();
   bool trace = logger->level >= kLogTrivia;
   truncated = false;
   op = EMPTY;
   // A record newer than base has been dropped, so the net operation cannot be worked out. With
   // truncatedVersion 3, base 2 ends up here, while base 3 can still be answered exactly.
   if (entry.truncatedVersion > base) {
      truncated = true;
      op = INDIRECT_CHANGE;
      return true;
   }
   // Versions in an entry do not decrease, so a binary search works. A record at base itself is
   // excluded because the reader has already seen it.
   auto first = std::upper_bound(entry.records.begin(), entry.records.end(), base,
                                 [](int64_t v, const Record &r) { return v < r.version; });
   if (first == entry.records.end()) {
      if (trace) {
         Log(logger, kLogTrivia, "Upper_bound return null, op=%1, return FALSE", OpToString(EMPTY));
      }
      return false;
   }
   // Without a real operation the latest marker is the answer. Otherwise the markers are ignored
   // and the real operations are merged from the first one on.
   auto real = std::find_if(first, entry.records.end(), [](const Record &r) { return IsRealOp(r.op); });
   if (real == entry.records.end()) {
      op = entry.records.back().op;
      if (trace) {
         Log(logger, kLogTrivia, "No real change, op=%1, return TRUE", OpToString(op));
      }
      return true;
   }
   op = real->op;
   if (trace) {
      Log(logger, kLogTrivia, "Initial real change op=%1", OpToString(op));
   }
   for (auto next = std::next(real); next != entry.records.end(); ++next) {
      if (!IsRealOp(next->op)) {
         continue;
      }
      if (trace) {
         Log(logger, kLogTrivia, "Merge op=%1 and nextOp=%2", OpToString(op), OpToString(next->op));
      }
      // The net effect as seen from base: ADD, REMOVE gives EMPTY, meaning no change; REMOVE, ADD
      // gives ASSIGN; ADD, ASSIGN stays ADD. A further ADD after EMPTY gives ADD again.
      switch (op) {
      case EMPTY:
         op = next->op;
         break;
      case ADD:
         op = next->op == REMOVE ? EMPTY : ADD;
         break;
      case REMOVE:
         op = next->op == REMOVE ? REMOVE : ASSIGN;
         break;
      default:  // ASSIGN
         op = next->op;
         break;
      }
   }
   bool changed = op != EMPTY;
   if (trace) {
      Log(logger, kLogTrivia, "After while-loop, op=%1, return %2", OpToString(op), changed ? "TRUE" : "FALSE");
   }
   return changed;
}

// Walks from the top-level property down to the path, and the first result other than CHILD
// decides. Only if the path itself is marked CHILD are the entries below it examined. The caller
// holds the lock.
bool PropertyJournalImpl::GetPathChanges(const std::string &path, int64_t base, bool reportSubpaths,
                                         PropertyChangeMap &changes) {
   std::vector<std::string> prefixes = PathPrefixes(path);
   Entries::iterator own = _journalEntries.end();
   for (size_t i = 0; i < prefixes.size(); ++i) {
      auto found = _journalEntries.find(prefixes[i]);
      if (found == _journalEntries.end()) {
         return false;
      }
      int32_t op;
      bool truncated;
      bool changed = ConsolidateSince(found->second, base, op, truncated);
      if (truncated) {
         ++_overflows;
         changes[path] = INDIRECT_CHANGE;
         return true;
      }
      // Relies on RecordOpInt marking ancestors: one without a change since base means there is
      // nothing to report further down.
      if (!changed) {
         return false;
      }
      if (op == DERIVED_CHANGE) {
         changes[path] = ASSIGN;
         return true;
      }
      if (op != CHILD) {
         // The path's own operation is reported as it is. An ancestor's operation becomes ASSIGN,
         // since all that is known is that the value may now be different.
         changes[path] = i + 1 == prefixes.size() ? op : static_cast<int32_t>(ASSIGN);
         return true;
      }
      own = found;
   }
   // Here the path itself has only a CHILD mark, so something below it changed. A caller that does
   // not want subpaths gets the whole path as ASSIGN.
   if (!reportSubpaths) {
      changes[path] = ASSIGN;
      return true;
   }
   bool reported = false;
   auto it = std::next(own);
   while (it != _journalEntries.end() && IsPathPrefix(it->first, path)) {
      int32_t op;
      bool truncated;
      bool changed = ConsolidateSince(it->second, base, op, truncated);
      // CHILD says that the change lies deeper, so the walk goes on to the next entry, which is
      // the first one below.
      if (changed && op == CHILD) {
         ++it;
         continue;
      }
      if (changed && op != DERIVED_CHANGE) {
         changes.emplace(it->first, op);
         reported = true;
      }
      // Any other result settles the whole subtree, either unchanged or covered by the reported
      // path, so the walk jumps behind it. After ASSIGN on "a.b", for example, "a.b.c" is not
      // visited.
      std::string upper = PropertyPathUpperBound(it->first);
      it = _journalEntries.lower_bound(upper);
   }
   return reported;
}

// The caller holds the lock and passes the same lastTop for a run of sorted paths, so "config.a"
// and "config.b" copy the slot of "config" once. Unset slots and unknown properties leave values
// unchanged.
void PropertyJournalImpl::CopyStoredValue(const std::string &path, std::string &lastTop,
                                          std::vector<StoredValue> &values) {
   std::string top = GetPathComponent(path, 0);
   if (top == lastTop) {
      return;
   }
   lastTop = top;
   const ManagedProperty *property = _type->FindProperty(top);
   if (property == nullptr) {
      return;
   }
   uint32_t index = static_cast<uint32_t>(property->GetIndex());
   if (_storedValues[index].isSet && index < values.size()) {
      values[index] = _storedValues[index];
   }
}

// Collects the changes since base with the cached values of the properties concerned, and returns
// the version to pass as base next time.
int64_t PropertyJournalImpl::GetChanges(int64_t base, const PropertyPathSet &paths, bool reportSubpaths,
                                        PropertyChangeMap &changes, std::vector<StoredValue> &values) {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   std::string lastTop;
   // Base 0 asks for the full state, and an empty journal cannot tell what changed. Both report
   // every path as INDIRECT_CHANGE.
   if (base == 0 || _journalEntries.empty()) {
      for (const std::string &path : paths) {
         changes[path] = INDIRECT_CHANGE;
         CopyStoredValue(path, lastTop, values);
      }
      return HandOutVersion();
   }
   if (base == _currentVersion) {
      return base;
   }
   for (const std::string &path : paths) {
      if (GetPathChanges(path, base, reportSubpaths, changes)) {
         CopyStoredValue(path, lastTop, values);
      }
   }
   // If none of the paths changed, the caller keeps its base and no new version is handed out.
   return changes.empty() ? base : HandOutVersion();
}

// A quick test that compares versions without merging operations. It can say yes where GetChanges
// finds nothing, for instance after an ADD and a REMOVE that cancel out.
bool PropertyJournalImpl::HasChanged(int64_t base, const PropertyPathSet &paths) {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   Logger *logger = JournalLogger();
   // This journal has not reached such a version, so base may stem from another object with the
   // same id. Reporting a change makes the caller read again.
   if (_currentVersion < base) {
      if (logger->level >= kLogWarning) {
         Log(logger, kLogWarning, "Possible moId reuse: (base%1, cur%2)", base, _currentVersion);
      }
      return true;
   }
   if (base == 0 || _journalEntries.empty()) {
      return true;
   }
   if (base == _currentVersion) {
      if (logger->level >= kLogTrivia) {
         Log(logger, kLogTrivia, "base == cur; return TRUE: (base%1, cur%2)", base, _currentVersion);
      }
      return true;
   }
   for (const std::string &path : paths) {
      // Checking the path and its ancestors is enough, as a change further down leaves a CHILD
      // mark on the path.
      for (const std::string &prefix : PathPrefixes(path)) {
         auto found = _journalEntries.find(prefix);
         if (found != _journalEntries.end() && found->second.Latest() > base) {
            return true;
         }
      }
   }
   return false;
}

// Trades detail for space: entries below the property are dropped, and its own history then stands
// for them. The caller holds the lock.
void PropertyJournalImpl::ConsolidateSubtree(const std::string &name) {
   auto own = _journalEntries.find(name);
   if (own == _journalEntries.end()) {
      return;
   }
   auto below = std::next(own);
   while (below != _journalEntries.end() && IsPathPrefix(below->first, name)) {
      below = _journalEntries.erase(below);
   }
   std::vector<Record> &records = own->second.records;
   // A single record other than CHILD does not refer to anything below, so it can stay.
   if (records.size() == 1 && records.front().op != CHILD) {
      return;
   }
   std::vector<Record> rebuilt;
   for (Record record : records) {
      // The entries that CHILD pointed to are gone, so the property counts as assigned. Once there
      // is an ASSIGN, later records only move its version forward: CHILD@3, ASSIGN@5, CHILD@7
      // become ASSIGN@7.
      if (record.op == CHILD) {
         record.op = ASSIGN;
      }
      if (!rebuilt.empty() && rebuilt.back().op == ASSIGN) {
         rebuilt.back().version = record.version;
         continue;
      }
      rebuilt.push_back(record);
   }
   records.swap(rebuilt);
}

// Brings the journal back to the threshold by consolidating properties, the least recently changed
// first, and stops as soon as it fits. The caller holds the lock.
void PropertyJournalImpl::Prune() {
   const PropertyJournalConfig &config = PropertyJournalConfig::Get();
   if (static_cast<int64_t>(_journalEntries.size()) <= config.numPruneThreshold) {
      return;
   }
   size_t before = _journalEntries.size();
   Logger *logger = JournalLogger();
   bool trace = Traced() && logger->level >= kLogVerbose;
   // A copy, because the candidates are needed by version while the map is sorted by path, and the
   // loop writes to the map. The stable sort keeps path order among equal versions.
   std::vector<std::pair<std::string, int64_t>> candidates(_pruneCandidates.begin(), _pruneCandidates.end());
   std::stable_sort(candidates.begin(), candidates.end(),
                    [](const auto &a, const auto &b) { return a.second < b.second; });
   for (const auto &[name, version] : candidates) {
      if (static_cast<int64_t>(_journalEntries.size()) <= config.numPruneThreshold) {
         break;
      }
      ConsolidateSubtree(name);
      if (trace) {
         Log(logger, kLogVerbose, "PRUNE(in_cur%1, _journal.size:=%2->%3); consolidated (%4, %5)", _currentVersion,
             static_cast<uint64_t>(before), static_cast<uint64_t>(_journalEntries.size()), name, version);
      }
      // The new version moves the property to the back of the order for the next pruning.
      _pruneCandidates[name] = _currentVersion;
   }
   // Last resort when consolidating was not enough, for example with more top-level properties
   // than the threshold allows. Dropping everything costs readers a full report but loses no
   // cached value.
   if (candidates.empty() || static_cast<int64_t>(_journalEntries.size()) > config.numPruneThreshold) {
      _journalEntries.clear();
      if (trace) {
         Log(logger, kLogVerbose, "PRUNE(in_cur%1, _journal.size:=%2->0)", _currentVersion,
             static_cast<uint64_t>(before));
      }
   }
}

// Returns a copy made under the lock, so the caller can inspect it while recording goes on.
PropertyJournalImpl::Entries PropertyJournalImpl::GetEntriesForTest() {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   return _journalEntries;
}

std::map<std::string, int64_t, PropertyPathLess> PropertyJournalImpl::GetPruneCandidatesForTest() {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   return _pruneCandidates;
}

uint64_t PropertyJournalImpl::GetOverflows() {
   Brask::System::LockHolder<PropertyJournalImpl> guard(*this);
   return _overflows;
}

}  // namespace Pektra
