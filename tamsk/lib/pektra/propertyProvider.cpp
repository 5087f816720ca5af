// The property provider: fetching property values for readers, resolving nested paths inside
// them, checking them for the caller, and recording the object's own changes.

#include "tamsk/lib/pektra/propertyProvider.h"

#include <atomic>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/pektra/settingsOnce.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Pektra {

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Brask::Service::Logger;

// ---------------------------------------------------------------------------------------------
// Settings and statistics

std::atomic<const PropertyProviderSettings *> gSettings{nullptr};
// Set through SetForTest and wins over gSettings while it is not null. It is a plain borrowed
// pointer: the settings object must outlive its use, and it has to be set before other threads
// read settings.
const PropertyProviderSettings *gSettingsForTest = nullptr;

// Adds one timed read to the running total of its property. The accumulator name is built from the
// declaring type and the property, so type Foo and property bar give
// /PropertyStats/Prop='Foo.bar'/TotalTime.
void AddPropertyStatistic(const ManagedProperty *property, int64_t start, int64_t end) {
   if (end < start) {
      return;
   }
   static Brask::PerfCounter::Factory<Brask::PerfCounter::LwMeterAccumulator> factory;
   std::string name = "/PropertyStats/Prop='" + property->GetDeclaringType()->GetName() + ".";
   name += property->GetName();
   name += "'/TotalTime";
   // Microseconds become whole milliseconds by integer division: a read of 2500 adds 2, and one
   // below 1000 adds 0.
   Brask::PerfCounter::GetPublishedAccumulatorMap()->GetAccumulator(name, factory)->Add((end - start) / 1000);
}

// ---------------------------------------------------------------------------------------------
// Task objects

std::atomic<const Type *> gTaskManagerType{nullptr};
std::atomic<const Type *> gTaskType{nullptr};

// Yields null when the type map gives no type, gives one of another kind, or throws a type
// mismatch, so IsTaskObject can run in a process that has no task types.
const Type *LookupTaskType(const char *name) {
   try {
      const Type *type = GetTypeMap()->GetType(name);
      return type != nullptr && type->GetKind() == kKindManagedObject ? type : nullptr;
   } catch (const Brask::TypeMismatchException &) {
      return nullptr;
   }
}

// Runs as an init callback and not during static initialisation, as it needs the type map. The
// release stores pair with the acquire loads in IsTaskObject; until they happen both pointers are
// null and no object counts as a task.
void CacheTaskTypes() {
   gTaskManagerType.store(LookupTaskType("tamsk.TaskManager"), std::memory_order_release);
   gTaskType.store(LookupTaskType("tamsk.Task"), std::memory_order_release);
}

// Exists for its side effect: initialising this constant is what registers CacheTaskTypes.
const bool gTaskTypesRegistered = [] {
   RegisterInitCallback(nullptr, &CacheTaskTypes);
   return true;
}();

// ---------------------------------------------------------------------------------------------
// Path resolution helpers

const ArrayType *AsArrayType(const Type *type) {
   return type != nullptr && type->GetKind() == kKindArray ? static_cast<const ArrayType *>(type) : nullptr;
}

// Faults count as data objects here, so a path can step into the fields of a fault value as well.
bool IsDataObjectKind(const Type *type) {
   return type != nullptr && (type->GetKind() == kKindDataObject || type->GetKind() == kKindFault);
}

// The "key" field of a data-object element type, or null.
const DataProperty *KeyField(const Type *element) {
   if (!IsDataObjectKind(element)) {
      return nullptr;
   }
   return static_cast<const DataObjectType *>(element)->FindProperty("key");
}

// Tells whether an element's key field equals the text of a quoted key. An unset key matches
// nothing, and a managed object key is compared by its id. FindElement has already limited the
// field to string or managed object kinds, which is what makes GetString valid at the end.
bool KeyEquals(const DataProperty *keyField, const Any *element, const std::string &key) {
   const auto *object = static_cast<const DataObject *>(element);
   if (!keyField->IsSet(object)) {
      return false;
   }
   if (keyField->GetType()->GetKind() == kKindManagedObject) {
      Brask::Ref<Any> ref;
      keyField->GetValue(object, ref);
      return ref && static_cast<const MoRef *>(ref.GetPtr())->GetId() == key;
   }
   return keyField->GetString(object) == key;
}

// The element of the array that the key names, or null when none does.
Brask::Ref<Any> FindElement(const std::string &path, const Any *array, const Type *element, bool quoted,
                            const std::string &textKey, int32_t intKey, bool search) {
   // The key's form must suit the element type before anything is searched. A quoted key needs a
   // string or managed object, an unquoted one an int; this applies to the key field if the
   // element has one, otherwise to the element itself. A data object without a key field cannot be
   // addressed by key at all.
   uint32_t kind = element->GetKind();
   const DataProperty *keyField = KeyField(element);
   if (quoted) {
      if (keyField != nullptr) {
         uint32_t keyKind = keyField->GetType()->GetKind();
         if (keyKind != kKindString && keyKind != kKindManagedObject) {
            ThrowInvalidProperty(path);
         }
      } else if (IsDataObjectKind(element) || (kind != kKindManagedObject && kind != kKindString)) {
         ThrowInvalidProperty(path);
      }
   } else {
      if (keyField != nullptr) {
         if (keyField->GetType()->GetKind() != kKindInt) {
            ThrowInvalidProperty(path);
         }
      } else if (IsDataObjectKind(element) || kind != kKindInt) {
         ThrowInvalidProperty(path);
      }
   }
   // Without a search only the checks above matter. The array itself is returned merely as a
   // non-null result, and ResolvePathValue ignores it in that case.
   if (!search) {
      return Brask::Ref<Any>(const_cast<Any *>(array));
   }
   if (keyField != nullptr) {
      // Null items are skipped, and the first match wins if two elements carry the same key.
      for (const Brask::Ref<Any> &item : static_cast<const DataArrayBase *>(array)->GetItems()) {
         if (!item) {
            continue;
         }
         if (quoted ? KeyEquals(keyField, item.GetPtr(), textKey)
                    : (keyField->IsSet(static_cast<const DataObject *>(item.GetPtr())) &&
                       keyField->GetInt(static_cast<const DataObject *>(item.GetPtr())) == intKey)) {
            return item;
         }
      }
      return nullptr;
   }
   if (kind == kKindManagedObject) {
      for (const Brask::Ref<Any> &item : static_cast<const DataArrayBase *>(array)->GetItems()) {
         if (item && static_cast<const MoRef *>(item.GetPtr())->GetId() == textKey) {
            return item;
         }
      }
      return nullptr;
   }
   if (kind == kKindString) {
      // Strings and ints are stored unboxed, so a match is wrapped in a new Primitive to be
      // returned as an Any.
      for (const std::string &item : static_cast<const Array<std::string> *>(array)->GetValues()) {
         if (item == textKey) {
            return Brask::Ref<Any>(new Primitive<std::string>(item));
         }
      }
      return nullptr;
   }
   // Only an unquoted key on an int array can get here, since the checks at the top threw for
   // other kinds and the branches above returned.
   for (int32_t item : static_cast<const Array<int32_t> *>(array)->GetValues()) {
      if (item == intKey) {
         return Brask::Ref<Any>(new Primitive<int32_t>(item));
      }
   }
   return nullptr;
}

// A component is a key when the character before it is '['. In disks["a"] the '[' is at index 5,
// so offset 6 is a key component, and the '"' at that offset marks it as quoted.
bool IsKeyComponent(const std::string &path, size_t offset) { return offset > 0 && path[offset - 1] == '['; }

std::string ComponentName(const std::string &path, size_t offset) { return GetPathComponent(path, offset); }

}  // namespace

// The function-local static creates the logger on first call, so other static initialisers may
// call this in any order. The reference stays held, and callers get a borrowed pointer.
Logger *ProviderLogger() {
   static Brask::Ref<Logger> logger = Brask::Service::CreateLogger("PropertyProvider");
   return logger.GetPtr();
}

namespace {
// The logger exists from static initialisation on.
Logger *const gProviderLoggerAtStart = ProviderLogger();
}  // namespace

// The test override is looked at on each call, before the shared settings, so it takes effect even
// after gSettings has been filled.
const PropertyProviderSettings &PropertyProviderSettings::Get() {
   if (gSettingsForTest != nullptr) {
      return *gSettingsForTest;
   }
   return ReadSettingsOnce(gSettings, [](Brask::Service::Config::View &root, PropertyProviderSettings &settings) {
      root.GetLong("propertyProvider/lockWaitWarningThresholdUS", settings.lockWaitWarningThresholdUS);
      root.GetLong("propertyProvider/propFetchWarningThresholdUS", settings.propFetchWarningThresholdUS);
      root.GetBool("brask/extendedPropStats", settings.extendedPropStats);
   });
}

void PropertyProviderSettings::SetForTest(const PropertyProviderSettings *settings) { gSettingsForTest = settings; }

// Subtypes count too, as IsA is used. A null reference, or one whose type is missing or not a
// managed object type, gives false.
bool IsTaskObject(const MoRef *ref) {
   if (ref == nullptr || ref->GetObjectType() == nullptr || ref->GetObjectType()->GetKind() != kKindManagedObject) {
      return false;
   }
   const auto *type = static_cast<const ManagedObjectType *>(ref->GetObjectType());
   const Type *manager = gTaskManagerType.load(std::memory_order_acquire);
   const Type *task = gTaskType.load(std::memory_order_acquire);
   return (manager != nullptr && type->IsA(manager)) || (task != nullptr && type->IsA(task));
}

// Walks the path below the top-level property, keeping the current value in cur and its type in t.
// Returns true when the path's end was reached, even if the value there is null, and false when an
// element or an intermediate value is absent. A path that does not fit the types throws. With
// forRemove the path is only checked, and the result is false whatever is found.
bool ResolvePathValue(const Any *value, const ManagedProperty *property, const std::string &path,
                      const Version *version, Brask::Ref<Any> &out, bool forRemove) {
   Brask::Ref<Any> cur(const_cast<Any *>(value));
   const Type *t = property->GetType();
   size_t offset = NextPathComponent(path, 0);
   // A null value of array type is handed out as an empty array, so readers see a list of length 0
   // where the property is unset. Other null values stay null.
   auto finish = [&] {
      if (!cur) {
         if (const ArrayType *array = AsArrayType(t)) {
            array->CreateInstance(cur);
         }
      }
      out = cur;
   };
   while (true) {
      // For a removal there is no value to report, so reaching the end still gives false and
      // leaves out untouched.
      if (offset == std::string::npos) {
         if (forRemove) {
            return false;
         }
         finish();
         return true;
      }
      // Components remain but there is nothing to step into, for example config.name while config
      // is unset.
      if (!cur) {
         if (forRemove) {
            return false;
         }
         finish();
         return false;
      }
      size_t next = NextPathComponent(path, offset);
      const ArrayType *arrayType = AsArrayType(t);
      if (arrayType == nullptr) {
         // A key makes sense only on an array, and a field only on a data object. Both the
         // declared type and the actual value are tested, since the casts below rely on the
         // value's kind.
         if (IsKeyComponent(path, offset) || !IsDataObjectKind(t) || !IsDataObjectKind(cur->GetType())) {
            ThrowInvalidProperty(path);
         }
         const auto *object = static_cast<const DataObject *>(cur.GetPtr());
         // The field is looked up in the value's own type, so fields that a subtype adds are
         // found. ResolvePathType sees only declared types and throws for such a field.
         const DataProperty *field = object->GetDataType()->FindProperty(ComponentName(path, offset));
         if (field == nullptr) {
            ThrowInvalidProperty(path);
         }
         // A field that exists but is unknown to the caller's version gets its own exception,
         // which lets _GetChanges drop the change silently and not list it as missing.
         if (version != nullptr && !field->IsCompatible(version)) {
            throw InvisiblePropertyException(path);
         }
         // Starts out null and stays so for an unset field; the next turn of the loop then decides
         // between an absent value and an empty array.
         Brask::Ref<Any> fieldValue;
         if (field->IsSet(object)) {
            field->GetValue(object, fieldValue);
         }
         cur = fieldValue;
         t = field->GetType();
         offset = next;
         continue;
      }
      // The element type comes from the value's actual array type where there is one, so the key
      // is checked against what the array really holds; the declared type is the fallback.
      const Type *element =
         static_cast<const ArrayType *>(cur->GetType()->GetKind() == kKindArray ? cur->GetType() : t)->GetItemType();
      // The last key of a removed path names an element that is already gone, so it is not
      // searched for. Keys before it must still be found: for a removal of hosts["h"].disks["a"],
      // "h" is looked up and "a" is only checked for its form.
      bool search = !forRemove || next != std::string::npos;
      if (!IsKeyComponent(path, offset)) {
         // The only name that may follow an array without brackets is length. It yields a boxed
         // int, so a further component after it throws on the next turn.
         if (ComponentName(path, offset) != "length") {
            ThrowInvalidProperty(path);
         }
         cur = new Primitive<int32_t>(static_cast<int32_t>(static_cast<const Collection *>(cur.GetPtr())->GetLength()));
         t = GetType<int32_t>();
         offset = next;
         continue;
      }
      bool quoted = offset < path.size() && path[offset] == '"';
      std::string textKey;
      int32_t intKey = 0;
      if (quoted) {
         textKey = GetQuotedKey(path, offset);
      } else {
         intKey = GetIntegerKey(path, offset);
      }
      Brask::Ref<Any> found = FindElement(path, cur.GetPtr(), element, quoted, textKey, intKey, search);
      if (search) {
         if (!found) {
            return false;
         }
         cur = found;
      }
      t = element;
      offset = next;
   }
}

// The counterpart of ResolvePathValue that works on declared types alone, without a value. Returns
// null when the given version does not know a type on the way, and throws when the path does not
// fit. A null version turns the version checks off.
const Type *ResolvePathType(const ManagedProperty *property, const std::string &path, const Version *version) {
   if (property == nullptr) {
      ThrowInvalidProperty(path);
   }
   const Type *t = property->GetType();
   size_t offset = NextPathComponent(path, 0);
   while (true) {
      // Runs for the property's own type and again after each step, so one unknown type anywhere
      // along the path gives null.
      if (version != nullptr && !t->IsCompatible(version)) {
         return nullptr;
      }
      if (offset == std::string::npos) {
         return t;
      }
      size_t next = NextPathComponent(path, offset);
      if (const ArrayType *array = AsArrayType(t)) {
         const Type *element = array->GetItemType();
         if (!IsKeyComponent(path, offset)) {
            if (ComponentName(path, offset) != "length") {
               ThrowInvalidProperty(path);
            }
            t = GetType<int32_t>();
            offset = next;
            continue;
         }
         const DataProperty *keyField = KeyField(element);
         bool quoted = offset < path.size() && path[offset] == '"';
         // The same pairing of key form and key kind as in FindElement; the two must be changed
         // together, or a path accepted here would throw when its value is resolved.
         if (keyField != nullptr) {
            uint32_t keyKind = keyField->GetType()->GetKind();
            bool fits = quoted ? (keyKind == kKindString || keyKind == kKindManagedObject) : keyKind == kKindInt;
            if (!fits) {
               ThrowInvalidProperty(path);
            }
            if (version != nullptr && !keyField->IsCompatible(version)) {
               return nullptr;
            }
         } else if (IsDataObjectKind(element) ||
                    (quoted ? (element->GetKind() != kKindString && element->GetKind() != kKindManagedObject)
                            : element->GetKind() != kKindInt)) {
            ThrowInvalidProperty(path);
         }
         // The parsed key is dropped, because an array's element type is the same for any key.
         if (quoted) {
            GetQuotedKey(path, offset);
         } else {
            GetIntegerKey(path, offset);
         }
         t = element;
         offset = next;
         continue;
      }
      if (IsKeyComponent(path, offset) || !IsDataObjectKind(t)) {
         ThrowInvalidProperty(path);
      }
      const DataProperty *field = static_cast<const DataObjectType *>(t)->FindProperty(ComponentName(path, offset));
      if (field == nullptr) {
         ThrowInvalidProperty(path);
      }
      t = field->GetType();
      offset = next;
   }
}

// ---------------------------------------------------------------------------------------------

void FetchResponder::SetResult(const Any *) { NotReached("tamsk/lib/pektra/propertyProvider", 103); }

// Reading the settings here means they are already loaded before the first lock or getter is
// timed.
PropertyProviderMixin::PropertyProviderMixin(std::string moId) : _moId(std::move(moId)) {
   (void)PropertyProviderSettings::Get();
}

// Drops the one reference that GetJournal and _GetMoRef each left in their atomic pointer. Either
// may be null if it was not needed during the object's life.
PropertyProviderMixin::~PropertyProviderMixin() {
   if (PropertyJournal *journal = _journal.load()) {
      journal->DecRef();
   }
   if (MoRef *ref = _moRef.load()) {
      ref->DecRef();
   }
}

// Creates the reference on first use without a lock. The returned pointer is borrowed and stays
// valid as long as this object, which owns one count.
MoRef *PropertyProviderMixin::_GetMoRef() {
   MoRef *ref = _moRef.load(std::memory_order_acquire);
   if (ref != nullptr) {
      return ref;
   }
   Brask::Ref<MoRef> fresh;
   MoRef::Get(fresh, GetManagedType(), _moId);
   MoRef *expected = nullptr;
   MoRef *raw = fresh.GetPtr();
   // This count belongs to _moRef and has to be taken before the pointer is published; fresh gives
   // up its own count at the end of the function.
   raw->IncRef();
   // When two threads race, the loser's exchange fails and puts the winner's pointer into
   // expected. The loser gives back its extra count, fresh frees its copy, and both threads return
   // the same object.
   if (!_moRef.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
      raw->DecRef();
      return expected;
   }
   return raw;
}

// Same lock-free creation as in _GetMoRef: racing threads may both build a journal, but one is
// published and the other is released before anything was recorded in it.
PropertyJournal *PropertyProviderMixin::GetJournal() {
   PropertyJournal *journal = _journal.load(std::memory_order_acquire);
   if (journal != nullptr) {
      return journal;
   }
   Brask::Ref<PropertyJournal> fresh;
   PropertyJournalImpl::Create(_GetMoRef(), fresh);
   PropertyJournal *raw = fresh.GetPtr();
   raw->IncRef();
   PropertyJournal *expected = nullptr;
   if (!_journal.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
      raw->DecRef();
      return expected;
   }
   return raw;
}

// Like the other forwarding calls below, this creates the journal if there is none yet, so a
// listener can be added before the first change.
void PropertyProviderMixin::AddChangeListener(ChangeListener *listener, const PropertyPathSet *paths) {
   GetJournal()->AddChangeListener(listener, paths);
}

void PropertyProviderMixin::RemoveChangeListener(ChangeListener *listener) {
   GetJournal()->RemoveChangeListener(listener);
}

bool PropertyProviderMixin::HasChanged(int64_t base, const PropertyPathSet &paths) {
   return GetJournal()->HasChanged(base, paths);
}

void PropertyProviderMixin::GetJournalStats(Brask::PerfCounter::LwStatsBuilder &builder) {
   GetJournal()->GetStats(builder);
}

void PropertyProviderMixin::NotifyDestroyed() { GetJournal()->NotifyDestroyed(); }

// Takes the read lock and returns with it held; the caller must unlock, which the callers here
// leave to ReadHold. The message needs three placeholders: microseconds, the formatted time span
// and the object.
void PropertyProviderMixin::TimedReadLock(const char *message) {
   int64_t start = Brask::System::GetMonotonicMicros();
   ReadLock();
   int64_t waited = Brask::System::GetMonotonicMicros() - start;
   Logger *logger = ProviderLogger();
   // The limit itself does not warn: with a threshold of 1000, a wait of 1000 is silent and 1001
   // is logged.
   if (waited > PropertyProviderSettings::Get().lockWaitWarningThresholdUS && logger->level >= kLogWarning) {
      Log(logger, kLogWarning, message, waited, Brask::FormatTimeSpan(waited), _GetMoRef()->ToString());
   }
}

// Calls the getter on this object and times it. It takes no lock itself. An exception from the
// getter passes through, and then neither the slow-read warning nor the statistic is produced.
void PropertyProviderMixin::TimedGet(const ManagedProperty *property, Brask::Ref<Any> &out, bool statistic) {
   MethodArgs args;
   int64_t start = Brask::System::GetMonotonicMicros();
   // Cleared first so that no earlier value is left in out if the getter throws before setting it.
   out = nullptr;
   property->GetGetter()->Invoke(this, args, out);
   int64_t end = Brask::System::GetMonotonicMicros();
   int64_t took = end - start;
   Logger *logger = ProviderLogger();
   if (took > PropertyProviderSettings::Get().propFetchWarningThresholdUS && logger->level >= kLogWarning) {
      Log(logger, kLogWarning, "It took %1 microseconds, %2 (hh:mm:ss.us), to get property %3 for %4", took,
          Brask::FormatTimeSpan(took), property->GetName(), _GetMoRef()->ToString());
   }
   if (statistic && PropertyProviderSettings::Get().extendedPropStats) {
      AddPropertyStatistic(property, start, end);
   }
}

namespace {
// Takes the top-level value or fault from a stored slot; false when the slot holds nothing.
bool FillFromSlot(RetrievalEntry &entry, const std::vector<StoredValue> &table) {
   // The table is indexed by property index, so it must have been sized with the type's property
   // count, as both callers do.
   const StoredValue &slot = table[static_cast<uint32_t>(entry.property->GetIndex())];
   if (!slot.isSet) {
      return false;
   }
   if (slot.isFault) {
      entry.fault = static_cast<MethodFault *>(slot.value.GetPtr());
   } else {
      entry.value = slot.value;
   }
   // Marks the entry as done, which makes FetchValues skip the getter for it.
   entry.resolved = true;
   return true;
}

// Empties the slots but keeps the table's size. Without this, a second pass under the lock could
// pick up a value that the first pass had read without it.
void ResetSlots(std::vector<StoredValue> &table) {
   for (StoredValue &slot : table) {
      slot = StoredValue();
   }
}

void AppendMissing(MissingPropertyArray &array, const std::string &path, MethodFault *fault) {
   Brask::Ref<Core::MissingProperty> missing(new Core::MissingProperty());
   missing->path = PropertyPath(path);
   missing->fault = fault;
   array.Append(missing.GetPtr());
}

Brask::Ref<MethodFault> MakeSystemError(const std::string &reason) {
   Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
   fault->reason = reason;
   return Brask::Ref<MethodFault>(fault.GetPtr());
}
}  // namespace

// Fills the entries that no stored slot could supply and collects one update per property read.
// Entries of one property must be adjacent, because only the previous one is compared: config.a,
// config.b and name lead to two getter calls, not three.
void PropertyProviderMixin::FetchValues(std::vector<RetrievalEntry> &entries, std::vector<StoredValueUpdate> &fetched) {
   fetched.reserve(entries.size());
   const RetrievalEntry *previous = nullptr;
   Logger *logger = ProviderLogger();
   for (RetrievalEntry &entry : entries) {
      if (entry.resolved) {
         previous = &entry;
         continue;
      }
      // Another path into the same property reuses the value or fault just obtained. Besides
      // saving a call, this makes the paths of one property agree with each other. No second
      // update is added.
      if (previous != nullptr && previous->property == entry.property) {
         entry.value = previous->value;
         entry.fault = previous->fault;
         continue;
      }
      try {
         // The first matching handler runs, so the security one stands before the general ones:
         // its fault reaches the caller unchanged. The other two log the details and hand out a
         // SystemError with a fixed text.
         TimedGet(entry.property, entry.value, true);
      } catch (const Fault::SecurityError::Exception &e) {
         entry.fault = e.GetFault();
      } catch (const MethodFault::Exception &e) {
         if (logger->level >= kLogError) {
            Log(logger, kLogError, "Unexpected fault reading property: %1, %2: %3",
                entry.property->GetDeclaringType()->GetName(), entry.property->GetGetter()->GetName(),
                std::string(e.what()));
         }
         entry.fault = MakeSystemError("unexpected error reading property");
      } catch (const Brask::Exception &e) {
         if (logger->level >= kLogError) {
            Log(logger, kLogError, "Unexpected exception reading property: %1, %2: %3",
                entry.property->GetDeclaringType()->GetName(), entry.property->GetGetter()->GetName(),
                std::string(e.what()));
         }
         entry.fault = MakeSystemError("unexpected error reading property");
      }
      // A getter may have set a value before it threw; an entry with a fault must not carry one
      // too.
      if (entry.fault) {
         entry.value = nullptr;
      }
      StoredValueUpdate update;
      update.index = static_cast<uint32_t>(entry.property->GetIndex());
      update.value.value = entry.fault ? Brask::Ref<Any>(entry.fault.GetPtr()) : entry.value;
      update.value.isFault = static_cast<bool>(entry.fault);
      update.value.isSet = true;
      fetched.push_back(update);
      previous = &entry;
   }
}

// Stores what was read before ValidateAndFilter has touched it. That order matters: filtering
// depends on the caller, so a filtered value in the journal would be served to other callers. Both
// callers invoke this before releasing the read lock, so a write cannot slip in between reading
// and storing.
void PropertyProviderMixin::FetchAndCache(std::vector<RetrievalEntry> &entries) {
   std::vector<StoredValueUpdate> fetched;
   FetchValues(entries, fetched);
   if (_cacheFetchedValues) {
      GetJournal()->UpdateStoredValues(fetched);
   }
}

// Builds the activation used to check a property read. Session, request context, version and flags
// come from the activation current on this thread, or stay null or unset if there is none.
Brask::Ref<Activation> PropertyProviderMixin::MakeValidation(FetchResponder *responder, const ManagedMethod *method,
                                                             bool overrideCaller, Brask::Object *caller, uint8_t mode) {
   Activation *current = GetCurrentActivation();
   Brask::Ref<Activation> activation(new Activation(
      _GetMoRef(), method, MethodArgs(), current ? current->GetSession() : nullptr,
      current ? current->GetRequestContext() : nullptr, responder, current ? current->GetVersion() : nullptr));
   if (current != nullptr) {
      activation->SetFlags(current->GetFlags());
   }
   // A separate flag is needed because null is a possible caller: with overrideCaller set, a null
   // caller is passed on and not mistaken for "leave it alone".
   if (overrideCaller) {
      activation->SetCaller(caller);
   }
   if (mode != 0) {
      activation->SetMode(mode);
   }
   return activation;
}

// Checks and filters whole top-level values, replacing a refused one by its fault. Nested paths
// must be resolved afterwards, so that they are taken from the filtered value and not from the raw
// one.
void PropertyProviderMixin::ValidateAndFilter(std::vector<RetrievalEntry> &entries, bool overrideCaller,
                                              Brask::Object *caller, bool markInternal) {
   Brask::Ref<FetchResponder> responder(new FetchResponder());
   Brask::Ref<Activation> activation =
      MakeValidation(responder.GetPtr(), nullptr, overrideCaller, caller, markInternal ? 1 : 0);
   AdapterServer *server = GetAdapterServer();
   if (server == nullptr) {
      return;  // no adapter server, no checks and no filters
   }
   Logger *logger = ProviderLogger();
   const RetrievalEntry *previous = nullptr;
   for (RetrievalEntry &entry : entries) {
      // One check per property is enough for adjacent entries: later ones take over the filtered
      // value or the fault of the one before. Entries without a property already carry an
      // InvalidProperty fault and are not checked.
      if (entry.property != nullptr && previous != nullptr && previous->property == entry.property) {
         entry.value = previous->value;
         entry.fault = previous->fault;
         previous = &entry;
         continue;
      }
      previous = &entry;
      if (entry.property == nullptr) {
         continue;
      }
      try {
         // One activation and one responder serve all entries, so the method is switched for each
         // property.
         activation->SetMethod(entry.property->GetGetter());
         if (!server->ValidateActivation(*activation)) {
            entry.value = nullptr;
            entry.fault = std::move(responder->fault);
            // Cleared so that a later refusal cannot pick up the fault of this one.
            responder->fault = nullptr;
         } else {
            server->FilterResult(*activation, entry.value.GetPtr(), entry.value);
         }
      } catch (const Brask::Exception &e) {
         // An exception while checking counts as a refusal: the value is withheld and a fault
         // takes its place, while the remaining entries are still processed.
         if (logger->level >= kLogError) {
            Log(logger, kLogError, "Unexpected fault validating or filtering property: %1::%2: %3",
                entry.property->GetDeclaringType()->GetName(), entry.property->GetName(), std::string(e.what()));
         }
         entry.value = nullptr;
         entry.fault = MakeSystemError("unexpected error validating or filtering property");
      }
   }
}

namespace {
// Releases the object's read lock on every way out.
class ReadHold {
public:
   // Does not lock. The lock is taken by TimedReadLock, and Taken must be called right after it,
   // otherwise the destructor leaves the lock held.
   explicit ReadHold(Brask::System::RwLockable &lock) : _lock(lock) {}
   ~ReadHold() { Release(); }
   void Taken() { _held = true; }
   // May be called more than once: the flag is cleared before unlocking, so the destructor does
   // nothing after an early release.
   void Release() {
      if (_held) {
         _held = false;
         _lock.Unlock();
      }
   }
   bool IsHeld() const { return _held; }

private:
   Brask::System::RwLockable &_lock;
   bool _held = false;
};
}  // namespace

// Reads all requested paths of the object into one ObjectContent. Stored values are tried first
// without the lock; a single gap makes it start over under the read lock. Faults go to missingSet,
// while a path that leads to no value appears in neither set.
void PropertyProviderMixin::_RetrieveContents(const PropertyPathSet &paths, bool, bool overrideCaller,
                                              Brask::Object *caller, bool markInternal,
                                              Brask::Ref<Core::ObjectContent> &out) {
   static const char *kLockMessage = "_RetrieveContents took %1 microseconds, %2 (hh:mm:ss.us), to lock %3";
   MoRef *moRef = _GetMoRef();
   const auto *type = static_cast<const ManagedObjectType *>(moRef->GetObjectType());
   std::vector<RetrievalEntry> entries;
   entries.reserve(paths.size());
   std::vector<StoredValue> table(type->GetPropertyCount());
   ReadHold hold(*this);
   // With neither form of storing switched on, the getters will be needed anyway, so the lock is
   // taken at once and the loop below runs a single time.
   if (!_cacheFetchedValues && !_storeValuesOnCommit) {
      TimedReadLock(kLockMessage);
      hold.Taken();
   }
   while (true) {
      GetJournal()->GetStoredValues(paths, table);
      bool restart = false;
      for (const std::string &path : paths) {
         RetrievalEntry entry;
         // Points into the caller's set, which must therefore stay alive and unchanged until the
         // results are built.
         entry.path = &path;
         entry.property = type->FindProperty(GetPathComponent(path, 0));
         if (entry.property == nullptr) {
            Brask::Ref<Core::InvalidProperty> fault(new Core::InvalidProperty());
            fault->name = PropertyPath(path);
            entry.fault = fault.GetPtr();
            entry.resolved = true;
         } else {
            // Under the lock an empty slot is fine, as FetchAndCache will call the getter. Without
            // it, mixing stored values with freshly read ones could show two different states of
            // the object, so the pass is abandoned.
            if (!FillFromSlot(entry, table) && !hold.IsHeld()) {
               restart = true;
               break;
            }
         }
         entries.push_back(std::move(entry));
      }
      if (!restart) {
         break;
      }
      // Everything from the first pass is thrown away and the slots are read again under the lock.
      // The loop runs at most twice, because a held lock rules out another restart.
      entries.clear();
      ResetSlots(table);
      TimedReadLock(kLockMessage);
      hold.Taken();
   }
   FetchAndCache(entries);
   // Released before validation and filtering, which call into the adapter server and need only
   // the values already collected.
   hold.Release();
   ValidateAndFilter(entries, overrideCaller, caller, markInternal);

   Brask::Ref<DataArray<DynamicProperty>> propSet(new DataArray<DynamicProperty>());
   Brask::Ref<MissingPropertyArray> missingSet(new MissingPropertyArray());
   Logger *logger = ProviderLogger();
   for (RetrievalEntry &entry : entries) {
      if (entry.fault) {
         AppendMissing(*missingSet, *entry.path, entry.fault.GetPtr());
         continue;
      }
      Brask::Ref<Any> r;
      bool resolved;
      try {
         // No version is passed, so fields are not hidden by version here, unlike in _GetChanges.
         resolved = ResolvePathValue(entry.value.GetPtr(), entry.property, *entry.path, nullptr, r, false);
      } catch (const Core::InvalidProperty::Exception &) {
         if (logger->level >= kLogWarning) {
            Log(logger, kLogWarning, "InvalidProperty: %1.%2", entry.property->GetDeclaringType()->GetName(),
                *entry.path);
         }
         continue;
      }
      // Null values are left out of the property set, but an unset array at the end of a path
      // arrives here as an empty array and is included.
      if (resolved && r) {
         Brask::Ref<DynamicProperty> property(new DynamicProperty());
         property->name = *entry.path;
         property->val = r;
         propSet->Append(property.GetPtr());
      }
   }
   out = new Core::ObjectContent();
   out->obj = moRef;
   out->propSet = propSet;
   out->missingSet = missingSet;
}

// Reads a single path for a caller. An empty path or an unknown top-level name throws; false
// covers both a refused check and a path whose element or parent value is absent.
bool PropertyProviderMixin::_FetchPropertyPath(const std::string &path, bool overrideCaller, Brask::Object *caller,
                                               bool markInternal, Brask::Ref<Any> &out) {
   if (path.empty()) {
      ThrowInvalidProperty(path);
   }
   std::string top = GetPathComponent(path, 0);
   const ManagedProperty *property = GetManagedType()->FindProperty(top);
   if (property == nullptr) {
      ThrowInvalidProperty(path);
   }
   Brask::Ref<Any> v;
   _FetchProperty(property, v);
   Brask::Ref<FetchResponder> responder(new FetchResponder());
   Brask::Ref<Activation> activation =
      MakeValidation(responder.GetPtr(), property->GetGetter(), overrideCaller, caller, markInternal ? 2 : 0);
   AdapterServer *server = GetAdapterServer();
   if (server != nullptr) {
      if (!server->ValidateActivation(*activation)) {
         return false;
      }
      server->FilterResult(*activation, v.GetPtr(), v);
   }
   // A plain property name returns the filtered value as it is, so a null array stays null here
   // and is not turned into an empty one.
   if (top == path) {
      out = v;
      return true;
   }
   return ResolvePathValue(v.GetPtr(), property, path, nullptr, out, false);
}

// Serves a stored value without locking if there is one, otherwise calls the getter under the read
// lock. A stored fault is thrown. An exception from the getter passes to the caller and is not
// stored, whereas FetchValues stores faults as well.
void PropertyProviderMixin::_FetchProperty(const ManagedProperty *property, Brask::Ref<Any> &out) {
   if (_cacheFetchedValues || _storeValuesOnCommit) {
      StoredValue slot;
      GetJournal()->GetStoredValue(slot, property);
      if (slot.isSet) {
         if (slot.isFault) {
            static_cast<MethodFault *>(slot.value.GetPtr())->ThrowFault();
         }
         out = slot.value;
         return;
      }
   }
   ReadHold hold(*this);
   TimedReadLock("Fetching property: took %1 microseconds, %2 (hh:mm:ss.us), to lock %3");
   hold.Taken();
   TimedGet(property, out, false);
   // Stored while hold still has the read lock, so a writer cannot change the property between the
   // read and the store and leave an outdated value behind.
   if (_cacheFetchedValues) {
      StoredValue slot;
      slot.value = out;
      slot.isSet = true;
      GetJournal()->SetStoredValue(property, slot);
   }
}

// ---------------------------------------------------------------------------------------------
// Recording

void PropertyProviderMixin::RecordOp(int32_t op, const KeyedPropertyPath &keyed) {
   const std::string &path = keyed.GetPath();
   Logger *logger = ProviderLogger();
   // Changes are held back only when the object defers notifications and this thread has the write
   // lock. That lock is also what protects _pendingChanges, which has none of its own. In other
   // cases the journal is told at once.
   if (DefersNotifications() && IsWriteLockedByCurrentThread()) {
      PropertyJournal::MergeChange(_pendingChanges, path, op);
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "RecordOp %1: %2, %3. Applied change to temp map.", PropertyJournal::OpToString(op),
             path, _moId);
      }
      return;
   }
   GetJournal()->RecordAndNotifyChange(path, op);
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "RecordOp %1: %2, %3. Sent notification immediately.", PropertyJournal::OpToString(op),
          path, _moId);
   }
}

// Hands the changes gathered by RecordOp to the journal. If values are stored on commit, the new
// value of each changed top-level property is read first and goes along in the same call.
void PropertyProviderMixin::CommitPendingChanges() {
   if (_pendingChanges.empty()) {
      return;
   }
   std::vector<StoredValueUpdate> updates;
   if (_storeValuesOnCommit) {
      const ManagedObjectType *type = static_cast<const ManagedObjectType *>(_GetMoRef()->GetObjectType());
      updates.reserve(_pendingChanges.size());
      std::string previous;
      bool first = true;
      Logger *logger = ProviderLogger();
      for (const auto &change : _pendingChanges) {
         std::string top = GetPathComponent(change.first, 0);
         // Changes of one property are adjacent in the map, so comparing with the previous name
         // suffices: config.a, config.b and name cause one read of config and one of name.
         if (!first && top == previous) {
            continue;
         }
         first = false;
         previous = top;
         const ManagedProperty *property = type->FindProperty(top);
         StoredValueUpdate update;
         update.index = static_cast<uint32_t>(property->GetIndex());
         update.value.isSet = true;
         try {
            // A failing getter does not stop the commit; its fault is stored as the property's
            // value. A MethodFault is kept as it is, other Brask exceptions become a SystemError
            // with the error text.
            TimedGet(property, update.value.value, true);
         } catch (const MethodFault::Exception &e) {
            update.value.value = e.GetFault();
            update.value.isFault = true;
         } catch (const Brask::Exception &e) {
            std::string text =
               Brask::FormatToString("Error fetching property %1.%2", _GetMoRef()->ToString(), property->GetName());
            text += ": ";
            text += e.what();
            update.value.value = MakeSystemError(text).GetPtr();
            update.value.isFault = true;
            if (logger->level >= kLogError) {
               Log(logger, kLogError, "%1: %2", text, &e);
            }
         } catch (...) {
            // An exception of any other kind ends the process with the property's name in the
            // message.
            std::string text = Brask::FormatToString("Unexpected error fetching property %1.%2",
                                                     _GetMoRef()->ToString(), property->GetName());
            Brask::System::PanicAbort(text.c_str());
         }
         updates.push_back(update);
      }
   }
   // Changes and values travel in one call, so the journal gets the new values together with the
   // changes they belong to. The map is cleared only after that.
   GetJournal()->RecordChanges(_pendingChanges, updates);
   _pendingChanges.clear();
}

// Collects what changed since base and returns the new version. If there is nothing to report it
// returns base and leaves changes and missing untouched, so callers must compare the result with
// base before using them.
int64_t PropertyProviderMixin::_GetChanges(int64_t base, const PropertyPathSet &paths, bool nestedPaths,
                                           bool reportSubpaths, Brask::Ref<ChangeArray> &changes,
                                           Brask::Ref<MissingPropertyArray> &missing) {
   static const char *kLockMessage = "Get properties: took %1 microseconds, %2 (hh:mm:ss.us), to lock %3";
   Logger *logger = ProviderLogger();
   MoRef *moRef = _GetMoRef();
   int32_t level = IsTaskObject(moRef) ? kLogVerbose : kLogTrivia;
   if (logger->level >= level) {
      Log(logger, level, "[_GetChanges] _GetChanges called on %1 with version %2", _moId, base);
   }
   if (paths.empty()) {
      Logger *defaultLogger = Brask::Service::GetDefaultLogger();
      if (defaultLogger->level >= kLogError) {
         Log(defaultLogger, kLogError, "_GetChanges received an empty property set");
      }
   }
   bool cached = _cacheFetchedValues || _storeValuesOnCommit;
   PropertyJournal *journal = GetJournal();
   // A cheap test that spares the read lock when nothing has changed. With stored values the first
   // pass below runs without the lock anyway, so the test is skipped.
   if (!cached && !journal->HasChanged(base, paths)) {
      return base;
   }
   const auto *type = static_cast<const ManagedObjectType *>(moRef->GetObjectType());
   std::vector<RetrievalEntry> entries;
   entries.reserve(paths.size());
   PropertyChangeMap changeMap;
   std::vector<StoredValue> table(type->GetPropertyCount());
   ReadHold hold(*this);
   if (!cached) {
      TimedReadLock(kLockMessage);
      hold.Taken();
   }
   int64_t v;
   while (true) {
      v = journal->GetChanges(base, paths, reportSubpaths, changeMap, table);
      // Can also happen on the pass under the lock; hold then unlocks on return.
      if (v == base) {
         return base;
      }
      bool restart = false;
      for (auto it = changeMap.cbegin(); it != changeMap.cend();) {
         std::string top = GetPathComponent(it->first, 0);
         // The map is ordered by path, so the changes of one property form a range. Each range
         // becomes one entry, with its end as the start of the next.
         auto end = changeMap.lower_bound(PropertyPathUpperBound(top));
         RetrievalEntry entry;
         entry.property = type->FindProperty(top);
         // The path and both iterators point into changeMap, so the map must not be modified while
         // the entries are in use; a restart empties both.
         entry.path = &it->first;
         entry.changesBegin = it;
         entry.changesEnd = end;
         // Same rule as in _RetrieveContents: a gap found without the lock forces a second pass,
         // so that the recorded changes and the values read come from the same state of the
         // object.
         if (!FillFromSlot(entry, table) && !hold.IsHeld()) {
            restart = true;
            break;
         }
         entries.push_back(std::move(entry));
         it = end;
      }
      if (!restart) {
         break;
      }
      changeMap.clear();
      entries.clear();
      ResetSlots(table);
      TimedReadLock(kLockMessage);
      hold.Taken();
   }
   FetchAndCache(entries);
   hold.Release();
   ValidateAndFilter(entries, false, nullptr, false);

   Brask::Ref<ChangeArray> changeArray(new ChangeArray());
   Brask::Ref<MissingPropertyArray> missingArray(new MissingPropertyArray());
   Activation *current = GetCurrentActivation();
   const Version *version = current != nullptr ? current->GetVersion() : nullptr;

   // Turns one recorded change into a Change, or into a missing property if the value has a fault.
   // Additions and assignments whose path no longer resolves keep their operation but carry no
   // value.
   auto report = [&](const RetrievalEntry &entry, const std::string &cp, int32_t op) {
      if (entry.fault) {
         AppendMissing(*missingArray, cp, entry.fault.GetPtr());
         return;
      }
      Brask::Ref<Any> r;
      bool resolved;
      try {
         // For a removal the path is only checked for fit; no value is wanted, and the result is
         // false.
         resolved =
            ResolvePathValue(entry.value.GetPtr(), entry.property, cp, version, r, op == PropertyJournal::REMOVE);
      } catch (const InvisiblePropertyException &) {
         return;
      } catch (const Core::InvalidProperty::Exception &e) {
         // A recorded nested path may no longer fit the value (another subtype now, a key of
         // another kind): report it as missing rather than ending the process.
         if (logger->level >= kLogWarning) {
            Log(logger, kLogWarning, "InvalidProperty: %1.%2", entry.property->GetDeclaringType()->GetName(), cp);
         }
         AppendMissing(*missingArray, cp, e.GetFault());
         return;
      }
      Core::PropertyChangeOp changeOp;
      switch (op) {
      case PropertyJournal::ADD:
         changeOp = Core::PropertyChangeOp::add;
         break;
      case PropertyJournal::REMOVE:
         changeOp = Core::PropertyChangeOp::remove;
         r = nullptr;
         break;
      case PropertyJournal::ASSIGN:
         changeOp = Core::PropertyChangeOp::assign;
         break;
      case PropertyJournal::INDIRECT_CHANGE:
         // Something at or around the path changed, so what to report depends on the present
         // state: a path that still resolves is an assignment with its current value, one that
         // does not has disappeared with its surroundings.
         changeOp = resolved ? Core::PropertyChangeOp::assign : Core::PropertyChangeOp::indirectRemove;
         break;
      default:
         NotReached("tamsk/lib/pektra/propertyProvider", __LINE__);
      }
      if (!resolved) {
         r = nullptr;
      }
      Brask::Ref<Core::Change> change(new Core::Change());
      change->name = PropertyPath(cp);
      change->op = changeOp;
      change->val = r;
      changeArray->Append(change.GetPtr());
   };

   for (const RetrievalEntry &entry : entries) {
      if (!nestedPaths) {
         const std::string *lastReported = nullptr;
         for (auto it = entry.changesBegin; it != entry.changesEnd; ++it) {
            // A change below one already reported adds nothing, since the reported value contains
            // it: after config, both config.a and config.b are skipped. Comparing with the last
            // reported path is enough because a parent sorts before its children.
            if (lastReported != nullptr && IsPathPrefix(it->first, *lastReported)) {
               continue;
            }
            report(entry, it->first, it->second);
            lastReported = &it->first;
         }
         continue;
      }
      struct Pair {
         const std::string *requested;
         const std::string *lastReported;
      };
      // Holds the requested paths that enclose the current change, outermost first, each with the
      // last change reported for it. Requesting a and a.b with changes a, a.b and a.c reports a
      // and a.b; at a.c the entry for a.b is popped, and a.c is skipped because a was reported.
      std::vector<Pair> stack;
      auto cursor = paths.lower_bound(entry.property->GetName());
      for (auto it = entry.changesBegin; it != entry.changesEnd; ++it) {
         const std::string &cp = it->first;
         while (!stack.empty() && !IsPathPrefix(cp, *stack.back().requested)) {
            stack.pop_back();
         }
         bool pushed = false;
         // Requests and changes are both sorted, so the cursor only moves forward. Requested paths
         // enclosing this change are pushed, those sorting before it are passed over, and a later
         // one stops the loop.
         while (cursor != paths.end()) {
            if (IsPathPrefix(cp, *cursor)) {
               stack.push_back(Pair{&*cursor, &cp});
               pushed = true;
               ++cursor;
            } else if (ComparePropertyPaths(*cursor, cp) < 0) {
               ++cursor;
            } else {
               break;
            }
         }
         // The first change under a newly entered request is reported even if an outer request has
         // already covered it, so that each requested path gets its own entry.
         if (pushed) {
            report(entry, cp, it->second);
            continue;
         }
         if (stack.empty()) {
            // Not below any requested path: the journal does not produce these; report it.
            report(entry, cp, it->second);
            continue;
         }
         if (IsPathPrefix(cp, *stack.back().lastReported)) {
            continue;
         }
         stack.back().lastReported = &cp;
         report(entry, cp, it->second);
      }
   }
   // Changes may all have been dropped, for example as invisible to the caller's version.
   // Returning base then tells the caller that nothing happened.
   if (changeArray->GetLength() == 0 && missingArray->GetLength() == 0) {
      return base;
   }
   missing = missingArray;
   changes = changeArray;
   return v;
}

// ---------------------------------------------------------------------------------------------

ManagedObjectImpl::~ManagedObjectImpl() = default;

// The cast is needed because _GetMoRef may create and keep the reference on first use; the
// object's visible state does not change.
std::string ManagedObjectImpl::ToString() const {
   return const_cast<ManagedObjectImpl *>(this)->_GetMoRef()->ToString();
}

}  // namespace Pektra
