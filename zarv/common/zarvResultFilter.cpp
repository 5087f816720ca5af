/*
 * Loads a table of default values keyed by type and property and fills in properties that were
 * missing when a data object was read. Init builds a complete filter first and only then installs
 * it under a mutex, so Get returns a loaded filter or null. Filter asks FindDefault about each
 * missing entry: a few properties answer with the object's own value, the others are looked up in
 * the table, from the given property up through the base types. The table is not changed after
 * construction, so lookups take no lock.
 */
#include "zarv/common/zarvResultFilter.h"

#include <mutex>
#include <sstream>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/earlyInit.h"
#include "zarv/common/processEntry.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;
using Pektra::Any;
using Pektra::DataObject;
using Pektra::DataProperty;

const char kTableFileName[] = "zarvResultFilter.xml";

template <class... A>
void Say(Logger *logger, int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(logger, level, format, args...);
}

Logger *FilterLogger() { return ZarvCommon::GetModuleLogger("zarvResultFilter"); }

// The reasons of a refusal, one per line and some with a line end of their own, as the one line
// the start-up failure allows.
std::string OneLine(const std::string &text) {
   std::istringstream lines(text);
   std::string line, part;
   // Empty parts are dropped: a text of "a", an empty line and "b" becomes "a; b".
   while (std::getline(lines, part)) {
      if (!part.empty()) {
         line += (line.empty() ? "" : "; ") + part;
      }
   }
   return line;
}

std::mutex gFilterMutex;
Ref<ZarvResultFilter> &Installed() {  // under gFilterMutex
   // Allocated once and never deleted, so it stays valid for threads that still ask during process
   // exit.
   static auto *filter = new Ref<ZarvResultFilter>;
   return *filter;
}

template <class T>
bool IsExactly(const DataObject *object) {
   return object->GetType() == Pektra::GetType<T>();
}

}  // namespace

ZarvResultFilter::ZarvResultFilter(const std::string &directory) { Load(directory + kTableFileName); }

void ZarvResultFilter::Load(const std::string &path) {
   Say(GetDefaultLogger(), kLogInfo, "Looking for zarv result filter at %1", path);
   Ref<Brask::Reader> reader;
   Brask::System::GetSystemFactory()->CreateFileReader(path, &reader);
   Ref<Any> value;
   std::string errors;
   if (!Pektra::TryDeserializeObject(reader.GetPtr(), value, nullptr, nullptr, nullptr, nullptr, errors)) {
      throw Brask::FileFormatException(OneLine(errors));
   }
   auto *table = dynamic_cast<Pektra::DataArray<Pektra::KeyAnyValue> *>(value.GetPtr());
   // A file that parses but holds another kind of object, or an array without entries, is refused
   // too.
   if (table == nullptr || table->GetLength() == 0) {
      throw Brask::NotInitializedException("Cannot read table from file");
   }
   for (uint32_t i = 0; i < table->GetLength(); ++i) {
      const Pektra::KeyAnyValue *entry = table->Get(i);
      if (entry == nullptr) {
         continue;
      }
      // Only the first slash separates: "a.B/c" gives type "a.B" and property "c". Without a slash
      // the whole key is the type name and the property name is empty.
      size_t slash = entry->key.find('/');
      std::string typeName = entry->key.substr(0, slash);
      std::string propertyName = slash == std::string::npos ? std::string() : entry->key.substr(slash + 1);
      // The table is shared with builds that know more types than this agent's API subset.
      const Pektra::DataObjectType *type = nullptr;
      try {
         type = dynamic_cast<const Pektra::DataObjectType *>(Pektra::GetTypeMap()->GetType(typeName));
      } catch (const Brask::TypeMismatchException &) {
      }
      const DataProperty *property = type == nullptr ? nullptr : type->FindProperty(propertyName);
      if (property == nullptr) {
         Say(FilterLogger(), kLogWarning, "[ZarvResultFilter] Skipping default value for unknown property %1/%2",
             typeName, propertyName);
         continue;
      }
      // A later entry for the same property replaces an earlier one.
      _defaults[property] = entry->value;
      Say(GetDefaultLogger(), kLogVerbose, "Found default value for property %1/%2", typeName, propertyName);
   }
}

bool ZarvResultFilter::Init() { return Init(Vask::GetInstallDirectory()); }

bool ZarvResultFilter::Init(const std::string &directory) {
   // The start ends without the table; the operator is told which file and why in one line.
   std::string path = directory + kTableFileName;
   if (int error = Vask::ReadableFileError(path); error != 0) {
      Vask::ReportStartupFailure(Vask::StartupStatus::kResultFilter,
                                 Vask::CannotLine("read the result filter", path, error));
      return false;
   }
   try {
      // Built before the mutex is taken: Get does not wait for the parsing, and an exception
      // leaves the installed filter as it was.
      Ref<ZarvResultFilter> filter(new ZarvResultFilter(directory));
      std::lock_guard<std::mutex> hold(gFilterMutex);
      Installed() = filter;
      return true;
   } catch (const Brask::Exception &e) {
      // A broken file is the operator's to mend, not a crash: its reason is logged once, without
      // the exception's type and backtrace.
      Vask::ReportStartupFailure(Vask::StartupStatus::kResultFilter,
                                 "Cannot use the result filter " + path + ": " + OneLine(e.GetMessage()));
   } catch (const std::exception &e) {
      Vask::ReportStartupFailure(Vask::StartupStatus::kResultFilter,
                                 "Cannot use the result filter " + path + ": " + OneLine(e.what()));
   }
   return false;
}

Ref<ZarvResultFilter> ZarvResultFilter::Get() {
   std::lock_guard<std::mutex> hold(gFilterMutex);
   return Installed();
}

Ref<Any> ZarvResultFilter::FindDefault(DataObject *object, const DataProperty *property) const {
   const std::string &name = property->GetName();
   // The object's current value is returned and Filter writes it back unchanged, so a mapLength of
   // 77 stays 77 and no missing default is logged. These cases come before the table, whose
   // entries for them are not consulted.
   if (name == "mapLength" && IsExactly<Tamsk::Host::DiskBlockInfo>(object)) {
      return Ref<Any>(new Pektra::Primitive<int64_t>(static_cast<Tamsk::Host::DiskBlockInfo *>(object)->mapLength));
   }
   if (name == "upgradeSupported" && IsExactly<Tamsk::Vm::ConfigOptionDescriptor>(object)) {
      return Ref<Any>(Pektra::GetBoxedBool(static_cast<Tamsk::Vm::ConfigOptionDescriptor *>(object)->upgradeSupported));
   }
   // Unlike the two cases above, this one also covers types derived from Datastore::Info.
   if (name == "maxMemoryFileSize" && object->GetDataType()->IsA(Pektra::GetDataObjectType<Tamsk::Datastore::Info>())) {
      return Ref<Any>(
         new Pektra::Primitive<int64_t>(Brask::NarrowToType<Tamsk::Datastore::Info>(object)->maxMemoryFileSize));
   }
   const Pektra::Type *type = object->GetType();
   const DataProperty *current = property;
   // Property pointers are the keys, so each step up looks the same name up again in the base
   // type. The walk ends at the first hit, or when the base is not a data object type or lacks the
   // property.
   while (current != nullptr) {
      auto found = _defaults.find(current);
      if (found != _defaults.end()) {
         // Every object gets its own copy: defaults are shared by every read.
         return found->second ? Ref<Any>(found->second->Clone()) : Ref<Any>();
      }
      type = type->GetBaseType();
      auto *base = dynamic_cast<const Pektra::DataObjectType *>(type);
      current = base == nullptr ? nullptr : base->FindProperty(name);
   }
   Say(FilterLogger(), kLogError, "[ZarvResultFilter] Property %1,%2 not found", object->GetType()->GetQualifiedName(),
       name);
   return Ref<Any>();
}

void ZarvResultFilter::Filter(void *, void *, Pektra::MissingFieldList *missing, void *) {
   for (const Pektra::MissingField &entry : *missing) {
      DataObject *object = entry.object.GetPtr();
      const DataProperty *property = entry.field;
      Ref<Any> value = FindDefault(object, property);
      // Null covers both no default and an empty one; the property keeps what it has.
      if (!value) {
         continue;
      }
      try {
         // The table holds type names as plain text. The reference text points into the old value,
         // so it must not be read after the assignment below.
         if (property->GetType()->GetKind() == Pektra::kKindTypeName) {
            const std::string &text = Brask::NarrowToType<Pektra::Primitive<std::string>>(value.GetPtr())->GetValue();
            value = new Pektra::Primitive<Pektra::TypeName>(Pektra::TypeName(text));
         }
         property->SetValue(object, value.GetPtr());
      } catch (const Brask::Exception &) {
         Say(FilterLogger(), kLogError, "[ZarvResultFilter] Error when setting property %1 on %2", property->GetName(),
             object->GetType()->GetQualifiedName());
         // Entries before this one keep their new values; the rest of the list is not processed.
         throw;
      }
   }
}
