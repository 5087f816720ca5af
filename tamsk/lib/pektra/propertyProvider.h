#pragma once

// The property side of every served managed object: values of property paths for the property
// collector (read under the object's read lock, or from the journal's value cache), the changes of
// those paths since a journal version, and the recording of the object's own changes, batched while
// the changing thread holds the object's write lock.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/system/rwLockableNotifiedObject.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/pektra/propertyJournal.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

using ChangeArray = DataArray<Core::Change>;
using MissingPropertyArray = DataArray<Core::MissingProperty>;

// The "PropertyProvider" logger, shared with the journal.
Brask::Service::Logger *ProviderLogger();

// True for references to the task manager and to tasks (their traffic is logged at verbose).
bool IsTaskObject(const MoRef *ref);

// A nested field that the caller's API version does not have.
class InvisiblePropertyException : public Brask::Exception {
public:
   explicit InvisiblePropertyException(const std::string &path)
       : Brask::Exception("InvisibleProperty: " + path), path(path) {}
   Brask::Exception *Clone() const override { return new InvisiblePropertyException(*this); }
   [[noreturn]] void Throw() const override { throw InvisiblePropertyException(*this); }

   std::string path;
};

// The value that path names inside the value of its first component. Unset at the end of the
// path: true with null, or an empty array for an array; unset in the middle or no element with
// the key: false. A component that the type cannot have raises InvalidProperty for the whole path.
bool ResolvePathValue(const Any *value, const ManagedProperty *property, const std::string &path,
                      const Version *version, Brask::Ref<Any> &out, bool forRemove);
inline bool ResolvePathValue(const Any *value, const ManagedProperty *property, const std::string &path,
                             Brask::Ref<Any> &out) {
   return ResolvePathValue(value, property, path, nullptr, out, false);
}
// The type of the whole path; null when a type on it is not visible in the version.
const Type *ResolvePathType(const ManagedProperty *property, const std::string &path, const Version *version);

class PropertyProvider : public virtual Brask::Object {
public:
   virtual void AddChangeListener(ChangeListener *listener, const PropertyPathSet *paths) = 0;
   virtual void RemoveChangeListener(ChangeListener *listener) = 0;
   virtual void _RetrieveContents(const PropertyPathSet &paths, bool reserved, bool overrideCaller,
                                  Brask::Object *caller, bool markInternal, Brask::Ref<Core::ObjectContent> &out) = 0;
   virtual int64_t _GetChanges(int64_t base, const PropertyPathSet &paths, bool nestedPaths, bool reportSubpaths,
                               Brask::Ref<ChangeArray> &changes, Brask::Ref<MissingPropertyArray> &missing) = 0;
   virtual bool HasChanged(int64_t base, const PropertyPathSet &paths) = 0;
   virtual bool _FetchPropertyPath(const std::string &path, bool overrideCaller, Brask::Object *caller,
                                   bool markInternal, Brask::Ref<Any> &out) = 0;
   virtual void _FetchProperty(const ManagedProperty *property, Brask::Ref<Any> &out) = 0;
   virtual void GetJournalStats(Brask::PerfCounter::LwStatsBuilder &builder) = 0;

protected:
   ~PropertyProvider() = default;
};

// One requested path of a retrieval, with the value of its top-level property or the fault.
struct RetrievalEntry {
   const ManagedProperty *property = nullptr;
   Brask::Ref<Any> value;
   Brask::Ref<MethodFault> fault;
   bool resolved = false;
   const std::string *path = nullptr;
   PropertyChangeMap::const_iterator changesBegin;
   PropertyChangeMap::const_iterator changesEnd;
};

// The response target of the activations that check a caller: keeps the reported fault.
class FetchResponder : public virtual ActivationResponse, public Brask::ObjectImpl {
public:
   void SetResult(const Any *value) override;
   // Keeps a counted reference for the caller to read; the fault is never changed through it.
   void SetFault(const MethodFault *fault) override { this->fault = const_cast<MethodFault *>(fault); }

   Brask::Ref<MethodFault> fault;
};

class PropertyProviderMixin : public PropertyProvider,
                              public virtual ManagedObject,
                              public virtual Brask::System::RWLockableNotifiedObject {
public:
   void AddChangeListener(ChangeListener *listener, const PropertyPathSet *paths) override;
   void RemoveChangeListener(ChangeListener *listener) override;
   void _RetrieveContents(const PropertyPathSet &paths, bool reserved, bool overrideCaller, Brask::Object *caller,
                          bool markInternal, Brask::Ref<Core::ObjectContent> &out) override;
   int64_t _GetChanges(int64_t base, const PropertyPathSet &paths, bool nestedPaths, bool reportSubpaths,
                       Brask::Ref<ChangeArray> &changes, Brask::Ref<MissingPropertyArray> &missing) override;
   bool HasChanged(int64_t base, const PropertyPathSet &paths) override;
   bool _FetchPropertyPath(const std::string &path, bool overrideCaller, Brask::Object *caller, bool markInternal,
                           Brask::Ref<Any> &out) override;
   void _FetchProperty(const ManagedProperty *property, Brask::Ref<Any> &out) override;
   void GetJournalStats(Brask::PerfCounter::LwStatsBuilder &builder) override;
   MoRef *_GetMoRef() override;
   void NotifyDestroyed() override;
   void OnWriteUnlock() override { CommitPendingChanges(); }
   virtual void CommitPendingChanges();

   // The object's own code announces its changes with these (the keyed path as built so far).
   void NotifyAssign(const KeyedPropertyPath &path) { NotifyOp(PropertyJournal::ASSIGN, path); }
   void NotifyAdd(const KeyedPropertyPath &path) { NotifyOp(PropertyJournal::ADD, path); }
   void NotifyRemove(const KeyedPropertyPath &path) { NotifyOp(PropertyJournal::REMOVE, path); }
   // Concrete classes may add their own bookkeeping and then call this one.
   virtual void RecordOp(int32_t op, const KeyedPropertyPath &path);

   PropertyJournal *GetJournal();
   const std::string &GetMoId() const { return _moId; }

protected:
   explicit PropertyProviderMixin(std::string moId);
   ~PropertyProviderMixin();

   // Values that readers fetch are cached in the journal, and readers try the cache first.
   bool _cacheFetchedValues = false;
   // A committed batch carries the current values of the changed properties.
   bool _storeValuesOnCommit = false;

private:
   void NotifyOp(int32_t op, const KeyedPropertyPath &path) { RecordOp(op, path); }
   void TimedReadLock(const char *message);
   void TimedGet(const ManagedProperty *property, Brask::Ref<Any> &out, bool statistic);
   void FetchValues(std::vector<RetrievalEntry> &entries, std::vector<StoredValueUpdate> &fetched);
   void FetchAndCache(std::vector<RetrievalEntry> &entries);
   void ValidateAndFilter(std::vector<RetrievalEntry> &entries, bool overrideCaller, Brask::Object *caller,
                          bool markInternal);
   Brask::Ref<Activation> MakeValidation(FetchResponder *responder, const ManagedMethod *method, bool overrideCaller,
                                         Brask::Object *caller, uint8_t mode);

   PropertyChangeMap _pendingChanges;
   std::string _moId;
   std::atomic<MoRef *> _moRef{nullptr};
   std::atomic<PropertyJournal *> _journal{nullptr};
};

// The framework's served-object base.
class ManagedObjectImpl : public PropertyProviderMixin,
                          public InvokeMixin,
                          public Brask::System::RWLockableNotifiedObjectImpl {
public:
   explicit ManagedObjectImpl(std::string moId) : PropertyProviderMixin(std::move(moId)) {}
   void OnWriteUnlock() override { CommitPendingChanges(); }
   bool DefersNotifications() override { return true; }
   std::string ToString() const override;

protected:
   ~ManagedObjectImpl() override;
};

// Provider settings read once per process; tests may replace them.
struct PropertyProviderSettings {
   int64_t lockWaitWarningThresholdUS = 10000000;
   int64_t propFetchWarningThresholdUS = 10000000;
   bool extendedPropStats = false;

   static const PropertyProviderSettings &Get();
   static void SetForTest(const PropertyProviderSettings *settings);
};

}  // namespace Pektra
