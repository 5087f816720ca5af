// The client property cache: per remote object, the whole values of the properties the client was
// told about, kept current from the object updates of wait-for-updates results.

#include "tamsk/lib/pektra/propertyCache.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "tamsk/lib/pektra/propertyProvider.h"

namespace Pektra {

using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogWarning;
using Brask::Service::Logger;
using Core::Change;
using Core::ObjectUpdate;
using Core::ObjectUpdateKind;
using Core::PropertyChangeOp;

Logger *PropertyCacheLogger() {
   // The logger is a function-local static, so a static initialiser that logs first creates it
   // instead of finding it unset. The raw pointer stays valid because the static Ref keeps hold of
   // the logger.
   static Brask::Ref<Logger> logger = Brask::Service::CreateLogger("PropertyCache");
   return logger.GetPtr();
}

namespace {

// The logger exists from static initialisation on.
Logger *const gCacheLoggerAtStart = PropertyCacheLogger();

const std::string &OpName(PropertyChangeOp op) {
   return GetEnumType<PropertyChangeOp>()->GetValueName(static_cast<int32_t>(op));
}

const char *TypeNameOf(const Any *value) { return value != nullptr ? value->GetType()->GetName().c_str() : "(null)"; }

// A name with a dot or a bracket reaches below a top-level property: "spec.count" and "tags["a"]"
// are partial, "spec" is whole. The answer decides which of the two apply methods a change goes
// to.
bool IsPartial(const std::string &name) { return name.find_first_of("[.") != std::string::npos; }

// Holds the cache's lock for a scope, so that it is given back also when a hook or a malformed
// update throws out of a batch. Copying is deleted because a copy would unlock a second time.
class LockHold {
public:
   explicit LockHold(Brask::System::LockableObject *lock) : _lock(lock) { _lock->Lock(); }
   ~LockHold() { _lock->Unlock(); }
   LockHold(const LockHold &) = delete;
   LockHold &operator=(const LockHold &) = delete;

private:
   Brask::System::LockableObject *_lock;
};

// The change set of one object update, edited as a list and written back into the update's array
// on every exit, so that an exception leaves the batch as far as it got.
class ChangeList {
public:
   explicit ChangeList(ObjectUpdate &update) : _update(update) {
      if (update.changeSet) {
         for (const Brask::Ref<Any> &item : update.changeSet->GetItems()) {
            _changes.emplace_back(static_cast<Change *>(item.GetPtr()));
         }
      }
   }
   ~ChangeList() {
      if (!_update.changeSet) {
         return;
      }
      _update.changeSet->Clear();
      for (const Brask::Ref<Change> &change : _changes) {
         _update.changeSet->Append(change.GetPtr());
      }
   }
   ChangeList(const ChangeList &) = delete;
   ChangeList &operator=(const ChangeList &) = delete;

   std::vector<Brask::Ref<Change>> &Items() { return _changes; }

private:
   ObjectUpdate &_update;
   std::vector<Brask::Ref<Change>> _changes;
};

using PropertyTable = std::unordered_map<std::string, Brask::Ref<Any>>;

// Three outcomes matter to the walk. With ok set, changed tells whether the change keeps its place
// in the change set; with stale set, the property has to be read again; with neither, the change
// is worth a second attempt after the others.
struct PartialResult {
   bool ok = false;
   bool changed = false;
   // Not ok, and no retry can help: the cached value can no longer be brought up to date.
   bool stale = false;
   std::string error;
};

bool Holds(const std::vector<std::string> &names, const std::string &name) {
   return std::find(names.begin(), names.end(), name) != names.end();
}

// A new, empty value of a managed property of obj's type, or null when its type has no empty
// value to build.
Brask::Ref<Any> NewPropertyValue(const MoRef *obj, const std::string &name) {
   const Type *objectType = obj->GetObjectType();
   const ManagedProperty *property = objectType != nullptr && objectType->GetKind() == kKindManagedObject
                                        ? static_cast<const ManagedObjectType *>(objectType)->FindProperty(name)
                                        : nullptr;
   const Type *type = property != nullptr ? property->GetType() : nullptr;
   Brask::Ref<Any> made;
   if (type == nullptr) {
      return made;
   }
   // Arrays and data objects, faults included, have an empty form that a path can descend into. A
   // string or number has none, so made stays null for it and the caller marks the property stale.
   if (type->GetKind() == kKindArray) {
      static_cast<const ArrayType *>(type)->CreateInstance(made);
   } else if (type->GetKind() == kKindDataObject || type->GetKind() == kKindFault) {
      Brask::Ref<DataObject> object;
      static_cast<const DataObjectType *>(type)->CreateInstance(object);
      made = object.GetPtr();
   }
   return made;
}

}  // namespace

class PropertyCacheImpl : public virtual PropertyCache, public Brask::ObjectImpl {
public:
   explicit PropertyCacheImpl(bool coarseConversion) : _coarseConversion(coarseConversion) {
      Brask::System::GetSystemFactory()->CreateMutex(&_lock);
   }

   void ApplyUpdateSet(const Brask::Ref<ObjectUpdateArray> &updates) override;
   void GetProperty(const std::string &id, const std::string &name, Brask::Ref<Any> &out) override;
   void AddUpdateHook(const UpdateHook &hook) override;
   void TakeStaleProperties(std::vector<StaleProperty> &out) override;

private:
   void ApplyObjectUpdate(ObjectUpdate &update);
   // Returns the index at which the walk goes on.
   size_t ApplyWholeChange(const MoRef *obj, PropertyTable &table, std::vector<Brask::Ref<Change>> &changes,
                           size_t index);
   // The partial changes that the difference of the cached and the new value amounts to; false when
   // one of their values cannot be found in the new value.
   bool Convert(const MoRef *obj, const ManagedProperty *property, const Any *value,
                const std::deque<std::string> *const (&lists)[3], std::vector<Brask::Ref<Change>> &out);
   PartialResult ApplyPartialUpdate(const MoRef *obj, PropertyTable &table, const Change &change);
   void RunHooks(Any *value);
   void SetStale(const Brask::Ref<MoRef> &obj, const std::string &name);
   void SetCurrent(const std::string &id, const std::string &name);

   // Tables by object id, then values by top-level property name. A missing entry means that no
   // whole value was received, an entry holding null means that the property is known to be unset;
   // partial changes treat the two differently.
   std::unordered_map<std::string, PropertyTable> _objects;
   // Starts as the constructor's argument and goes from false to true at the first partial change;
   // nothing sets it back.
   bool _coarseConversion;
   std::vector<UpdateHook> _hooks;
   std::vector<StaleProperty> _stale;
   // Guards the members above. The public methods take it; the private ones rely on the caller
   // holding it.
   Brask::Ref<Brask::System::LockableObject> _lock;
};

void PropertyCacheImpl::SetStale(const Brask::Ref<MoRef> &obj, const std::string &name) {
   const std::string &id = obj->GetId();
   for (const StaleProperty &held : _stale) {
      if (held.name == name && held.obj->GetId() == id) {
         return;
      }
   }
   _stale.push_back(StaleProperty{obj, name});
}

// An empty name matches every property of the object, which is how a leave drops them together; a
// whole change passes the one name it brings up to date.
void PropertyCacheImpl::SetCurrent(const std::string &id, const std::string &name) {
   _stale.erase(std::remove_if(_stale.begin(), _stale.end(),
                               [&](const StaleProperty &held) {
                                  return held.obj->GetId() == id && (name.empty() || held.name == name);
                               }),
                _stale.end());
}

void PropertyCacheImpl::TakeStaleProperties(std::vector<StaleProperty> &out) {
   LockHold hold(_lock.GetPtr());
   // The old content of out is overwritten, not appended to. A moved-from vector has no guaranteed
   // content, so the clear is what makes the next call start from an empty list.
   out = std::move(_stale);
   _stale.clear();
}

// The value may be null, as a whole change can carry none, so a hook must cope with that. An empty
// std::function in the list throws std::bad_function_call out of the batch.
void PropertyCacheImpl::RunHooks(Any *value) {
   for (const UpdateHook &hook : _hooks) {
      hook(value);
   }
}

void PropertyCacheImpl::ApplyUpdateSet(const Brask::Ref<ObjectUpdateArray> &updates) {
   LockHold hold(_lock.GetPtr());
   if (!updates || updates->GetLength() == 0) {
      return;
   }
   uint32_t count = updates->GetLength();
   // Null entries and updates without an object throw when the loop reaches them, so the updates
   // before them stay applied. Getting through this loop is also what lets the second one use its
   // entries unchecked.
   for (uint32_t i = 0; i < count; ++i) {
      ObjectUpdate *update = updates->Get(i);
      if (update == nullptr || !update->obj) {
         throw Brask::InvalidArgumentException();
      }
      if (update->kind != ObjectUpdateKind::leave) {
         ApplyObjectUpdate(*update);
      }
   }
   // Leaves wait for a second pass. If a leave listed before a modify of the same object were
   // applied at once, the modify would find no cached values and would then leave behind a new
   // table for an object that is gone.
   for (uint32_t i = 0; i < count; ++i) {
      ObjectUpdate *update = updates->Get(i);
      if (update->kind != ObjectUpdateKind::leave) {
         continue;
      }
      const std::string &id = update->obj->GetId();
      // Nothing of an object that is gone is read again.
      SetCurrent(id, std::string());
      if (_objects.erase(id) > 0) {
         LogPropertyCache(kLogTrivia, "Removed %1", id);
      }
   }
}

void PropertyCacheImpl::ApplyObjectUpdate(ObjectUpdate &update) {
   const MoRef *obj = update.obj.GetPtr();
   const std::string &id = obj->GetId();
   PropertyTable &table = _objects[id];
   std::deque<Brask::Ref<Change>> deferred;
   // The top-level properties that a change of this update could not be applied to, until a
   // whole change of the same update brings one up to date again. Their later changes are still
   // applied: they keep the value as close as they can until it is read again.
   std::vector<std::string> stale;
   auto setStale = [&](const std::string &base) {
      if (!Holds(stale, base)) {
         stale.push_back(base);
      }
   };
   ChangeList list(update);
   std::vector<Brask::Ref<Change>> &changes = list.Items();
   // The index moves only past changes that stay. After an erase the next change has slid into
   // position i, and ApplyWholeChange returns the index to go on from.
   for (size_t i = 0; i < changes.size();) {
      Change &change = *changes[i];
      const std::string &name = change.name.text;
      if (!IsPartial(name)) {
         stale.erase(std::remove(stale.begin(), stale.end(), name), stale.end());
         i = ApplyWholeChange(obj, table, changes, i);
         continue;
      }
      if (!_coarseConversion) {
         LogPropertyCache(kLogTrivia, "Enabling coarse conversion algorithm (%1:%2)", id, name);
         _coarseConversion = true;
      }
      PartialResult result = ApplyPartialUpdate(obj, table, change);
      if (result.stale) {
         setStale(GetPathComponent(name, 0));
         ++i;
      } else if (!result.ok) {
         LogPropertyCache(kLogTrivia, "Failed update for %1:%2, deferring.  Error: %3", id, name, result.error);
         // The change keeps its place in the list while it waits, so the order the caller sees
         // does not depend on the retry.
         deferred.push_back(changes[i]);
         ++i;
      } else if (!result.changed) {
         LogPropertyCache(kLogTrivia, "Partial property %1:%2 unchanged, ignoring", id, name);
         changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
         ++i;
      }
   }
   // A deferred change may refer to an element that a later change of the same object adds.
   for (const Brask::Ref<Change> &change : deferred) {
      // One retry, after the walk has applied the rest. Deferred changes run in their original
      // order, so one can also build on a deferred change before it.
      PartialResult result = ApplyPartialUpdate(obj, table, *change);
      if (!result.ok) {
         if (!result.stale) {
            LogPropertyCache(kLogError, "Failed to apply partial update on %1:\n%2\nerror: %3", id,
                             ValueArg(change.GetPtr()), result.error);
         }
         setStale(GetPathComponent(change->name.text, 0));
         continue;
      }
      if (!result.changed) {
         LogPropertyCache(kLogTrivia, "Retried property %1:%2 unchanged, ignoring", id, change->name.text);
         auto found = std::find(changes.begin(), changes.end(), change);
         if (found != changes.end()) {
            changes.erase(found);
         }
      }
   }
   // The changes stay for the caller to see; the cached value stays until the holder has read
   // the property again.
   for (const std::string &base : stale) {
      LogPropertyCache(kLogWarning, "Property %1:%2 could not be updated; it is to be read again", id, base);
      SetStale(update.obj, base);
   }
}

size_t PropertyCacheImpl::ApplyWholeChange(const MoRef *obj, PropertyTable &table,
                                           std::vector<Brask::Ref<Change>> &changes, size_t index) {
   // An own reference to the change: the erase calls below may drop the one in the list, and name
   // and value point into it.
   Brask::Ref<Change> change = changes[index];
   const std::string &id = obj->GetId();
   const std::string &name = change->name.text;
   // Hooks come before the comparison because cached values have been through them too; comparing
   // an unadjusted value would report the hooks' own edits as differences.
   RunHooks(change->val.GetPtr());
   const Any *value = change->val.GetPtr();
   const Type *objectType = obj->GetObjectType();
   const ManagedProperty *property = objectType != nullptr && objectType->GetKind() == kKindManagedObject
                                        ? static_cast<const ManagedObjectType *>(objectType)->FindProperty(name)
                                        : nullptr;
   SetCurrent(id, name);
   // Indexing creates a null entry for a property not seen before. A first change to null
   // therefore compares equal and is dropped, yet the property is afterwards known as unset.
   Brask::Ref<Any> &cached = table[name];
   if (property == nullptr) {
      // Without its descriptor the property's values cannot be compared: the value is taken whole.
      LogPropertyCache(kLogWarning, "Property %1:%2 is not known to type %3; taken whole", id, name,
                       objectType != nullptr ? objectType->GetName().c_str() : "");
      cached = change->val;
      return index + 1;
   }
   std::deque<std::string> added, removed, assigned;
   try {
      DiffAny(property, cached.GetPtr(), value, added, removed, assigned);
   } catch (const Brask::TypeMismatchException &) {
      LogPropertyCache(kLogError, "Failed to diff %1:%2, had %3, got %4", id, name, TypeNameOf(cached.GetPtr()),
                       TypeNameOf(value));
      // DiffAny may have filled the lists before it threw. One assign of the property's own path
      // makes the change count as whole below.
      added.clear();
      removed.clear();
      assigned.assign(1, name);
   }
   if (added.empty() && removed.empty() && assigned.empty()) {
      LogPropertyCache(kLogTrivia, "Property %1:%2 unchanged, ignoring", id, name);
      changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(index));
      // The same index, since the erase moved the next change here. The cached object stays and
      // the equal new one is not stored.
      return index;
   }
   size_t next = index + 1;
   // A difference that is the property itself, such as "name" going from "a" to "b", has no
   // smaller form, so converting it would gain nothing.
   bool wholeOnly = added.empty() && removed.empty() && assigned.size() == 1 &&
                    ComparePropertyPaths(assigned.front(), name) == 0;
   if (!wholeOnly && _coarseConversion) {
      const std::deque<std::string> *const lists[3] = {&added, &removed, &assigned};
      std::vector<Brask::Ref<Change>> replacements;
      if (Convert(obj, property, value, lists, replacements)) {
         auto at = changes.erase(changes.begin() + static_cast<std::ptrdiff_t>(index));
         changes.insert(at, replacements.begin(), replacements.end());
         // With index 0 and two replacements the walk goes on at 2. The cached value is about to
         // include them, so walking over them would find a converted assign without effect and
         // erase it.
         next = index + replacements.size();
      }
   }
   cached = change->val;
   LogPropertyCache(kLogTrivia, "Updated whole property %1:%2 (%3):\n%4", id, name, OpName(change->op),
                    ValueArg(value));
   return next;
}

// Goes through the lists as add, remove, assign, with kOps giving the op by list index. A path
// that cannot be resolved discards the replacements made so far, and the change then stays whole.
bool PropertyCacheImpl::Convert(const MoRef *obj, const ManagedProperty *property, const Any *value,
                                const std::deque<std::string> *const (&lists)[3],
                                std::vector<Brask::Ref<Change>> &out) {
   static const PropertyChangeOp kOps[3] = {PropertyChangeOp::add, PropertyChangeOp::remove, PropertyChangeOp::assign};
   const std::string &id = obj->GetId();
   LogPropertyCache(kLogTrivia, "Replacing change %1:%2 with:", id, property->GetName());
   for (int list = 0; list < 3; ++list) {
      for (const std::string &path : *lists[list]) {
         Brask::Ref<Any> found;
         if (kOps[list] != PropertyChangeOp::remove && !ResolvePathValue(value, property, path, found)) {
            LogPropertyCache(kLogWarning, "Failed to find path %1 (%2) in %3:%4:\n%5", path, list, id,
                             property->GetName(), ValueArg(value));
            LogPropertyCache(kLogWarning, "Sending full property update.");
            out.clear();
            return false;
         }
         Brask::Ref<Change> replacement(new Change());
         replacement->name = PropertyPath(path);
         replacement->op = kOps[list];
         replacement->val = found;
         LogPropertyCache(kLogTrivia, "%1", ValueArg(replacement.GetPtr()));
         out.push_back(replacement);
      }
   }
   return true;
}

PartialResult PropertyCacheImpl::ApplyPartialUpdate(const MoRef *obj, PropertyTable &table, const Change &change) {
   PartialResult result;
   const std::string &id = obj->GetId();
   const std::string &name = change.name.text;
   std::string base = GetPathComponent(name, 0);
   auto entry = table.find(base);
   if (entry == table.end()) {
      LogPropertyCache(kLogError, "Failed to apply partial update for property %1: no original value in cache", base);
      result.stale = true;
      return result;
   }
   // Reported as applied without a change, which makes the caller drop it from the change set. The
   // test comes after the table lookup, so an indirectRemove under a property not held still makes
   // it stale.
   if (change.op == PropertyChangeOp::indirectRemove) {
      LogPropertyCache(kLogTrivia, "Ignoring indirectRemove for %1:%2", id, name);
      result.ok = true;
      return result;
   }
   // A property known to be unset: a change below it that carries no value clears nothing, and
   // one that sets something there is applied to a new, empty value of the property.
   Brask::Ref<Any> built;
   Any *value = entry->second.GetPtr();
   if (value == nullptr) {
      if (!change.val) {
         LogPropertyCache(kLogTrivia, "Partial property %1:%2 under unset %3, nothing to clear", id, name, base);
         result.ok = true;
         return result;
      }
      // Built outside the table and stored further down once the edit has succeeded, so a failed
      // edit leaves the property unset.
      built = NewPropertyValue(obj, base);
      if (!built) {
         LogPropertyCache(kLogError, "Failed to apply partial update for property %1: original value in cache is empty",
                          base);
         result.stale = true;
         return result;
      }
      value = built.GetPtr();
   }
   std::string detail;
   // Both exceptions mean that the path or the value does not fit the types. Other partial changes
   // of the update cannot cure that, so the result is stale rather than deferred.
   try {
      result.ok = ApplyPropertyPath(value, change, result.changed, detail);
   } catch (const Core::InvalidProperty::Exception &) {
      const Type *type = obj->GetObjectType();
      LogPropertyCache(kLogError, "Update referred to unknown property: %1:%2.%3",
                       type != nullptr ? type->GetName().c_str() : "", id, name);
      result.stale = true;
      return result;
   } catch (const Brask::TypeMismatchException &e) {
      LogPropertyCache(kLogError, "Failed to apply partial update on %1:%2: %3", id, name, e.GetMessage());
      result.stale = true;
      return result;
   }
   if (!result.ok) {
      result.error = "Failed to apply property path update: " + detail;
      return result;
   }
   if (built) {
      entry->second = built;
      // Going from unset to a built value is a change even if the edit reported none.
      result.changed = true;
   }
   RunHooks(value);
   LogPropertyCache(kLogTrivia, "Applied partial update to property %1:%2 (%3):\n%4", id, name, OpName(change.op),
                    ValueArg(value));
   return result;
}

// The result is null for an unknown object, an unknown property and a property known as unset; the
// last gives no log line because it is a normal state. A held value goes out as a clone, because
// partial changes later edit the cached one in place.
void PropertyCacheImpl::GetProperty(const std::string &id, const std::string &name, Brask::Ref<Any> &out) {
   LockHold hold(_lock.GetPtr());
   out = nullptr;
   auto object = _objects.find(id);
   if (object == _objects.end()) {
      LogPropertyCache(kLogTrivia, "Failed to find moid: %1", id);
      return;
   }
   auto property = object->second.find(name);
   if (property == object->second.end()) {
      LogPropertyCache(kLogTrivia, "Failed to find property: %1.%2", id, name);
      return;
   }
   if (!property->second) {
      return;
   }
   out = property->second->Clone();
   if (!out) {
      LogPropertyCache(kLogTrivia, "Failed to clone property: %1.%2", id, name);
   }
}

void PropertyCacheImpl::AddUpdateHook(const UpdateHook &hook) {
   LockHold hold(_lock.GetPtr());
   _hooks.push_back(hook);
}

void CreatePropertyCache(bool coarseConversion, Brask::Ref<PropertyCache> &out) {
   out = new PropertyCacheImpl(coarseConversion);
}

}  // namespace Pektra
