/*
 * Builds the filter specs, references and served objects that graph tests work on. Selections from
 * Select and Traversal are hung on a root by Object, and Compile puts these roots and the property
 * specs into a single filter and returns its Rules. ServeFolder and ServeHost register live
 * objects with one process-wide adapter server, and the setters of those objects pass through
 * Change, so that field and journal move together.
 */
#include "tamsk/lib/pektra/propertyProviderGraphTestSupport.h"

#include <mutex>

#include "tamsk/lib/public/pektra/activation.h"

namespace Pektra {
namespace PropertyProviderGraph {
namespace Testing {

namespace {
Brask::Ref<DataArray<Core::SelectionSpec>> SelectArray(const Selections &selections) {
   Brask::Ref<DataArray<Core::SelectionSpec>> array(new DataArray<Core::SelectionSpec>());
   for (const auto &s : selections) {
      array->Append(s.GetPtr());
   }
   return array;
}
}  // namespace

Brask::Ref<Core::SelectionSpec> Traversal(const char *name, const char *type, const char *path,
                                          const Selections &select, bool skip) {
   Brask::Ref<Core::TraversalSpec> spec(new Core::TraversalSpec());
   // A null name leaves the optional field unset, which differs from an empty name; skip is
   // likewise written only when true.
   if (name != nullptr) {
      spec->name = std::string(name);
   }
   spec->type = TypeName(type);
   spec->path = PropertyPath(path);
   if (skip) {
      spec->skip = true;
   }
   spec->selectSet = SelectArray(select);
   return Brask::Ref<Core::SelectionSpec>(spec.GetPtr());
}

Brask::Ref<Core::SelectionSpec> Select(const char *name) {
   Brask::Ref<Core::SelectionSpec> spec(new Core::SelectionSpec());
   if (name != nullptr) {
      spec->name = std::string(name);
   }
   return spec;
}

Brask::Ref<MoRef> Ref(const char *type, const char *id) {
   Brask::Ref<MoRef> ref;
   MoRef::Get(ref, GetTypeMap()->GetType(type), id);
   return ref;
}

Brask::Ref<Core::ObjectSpec> Object(Brask::Ref<MoRef> obj, const Selections &select, bool skip) {
   Brask::Ref<Core::ObjectSpec> spec(new Core::ObjectSpec());
   spec->obj = obj;
   spec->selectSet = SelectArray(select);
   if (skip) {
      spec->skip = true;
   }
   return spec;
}

Brask::Ref<Core::PropertySpec> Props(const char *type, const std::vector<std::string> &paths, bool all) {
   Brask::Ref<Core::PropertySpec> spec(new Core::PropertySpec());
   spec->type = TypeName(type);
   if (all) {
      spec->all = true;
   }
   std::vector<PropertyPath> values(paths.begin(), paths.end());
   spec->pathSet = new Array<PropertyPath>(values);
   return spec;
}

// Everything goes into one FilterSpec, so the property specs apply to the objects of all the given
// roots.
Brask::Ref<Rules> Compile(const std::vector<Brask::Ref<Core::PropertySpec>> &props,
                          const std::vector<Brask::Ref<Core::ObjectSpec>> &objects, const Version *version) {
   Brask::Ref<Core::FilterSpec> filter(new Core::FilterSpec());
   filter->propSet = new DataArray<Core::PropertySpec>();
   for (const auto &p : props) {
      filter->propSet->Append(p.GetPtr());
   }
   filter->objectSet = new DataArray<Core::ObjectSpec>();
   for (const auto &o : objects) {
      filter->objectSet->Append(o.GetPtr());
   }
   DataArray<Core::FilterSpec> specs;
   specs.Append(filter.GetPtr());
   return Brask::Ref<Rules>(new Rules(version, specs));
}

Brask::Ref<MoRef> EntityRef(const std::string &id) {
   return Ref(id.rfind("host", 0) == 0 ? "provtest.Host" : "provtest.Folder", id.c_str());
}

// As served objects change: under their write lock, the journal told when it is released.
template <class T, class V>
void Change(ManagedObjectImpl &object, T &field, V value, const char *path) {
   object.WriteLock();
   field = std::move(value);
   // Announced after the assignment and before the lock is released, so whoever learns of the
   // change and then takes the read lock finds the new value.
   object.NotifyAssign(KeyedPropertyPath(path));
   object.Unlock();
}

void ServedFolder::SetName(const std::string &value) { Change(*this, name, value, "name"); }

// Replaces the whole array and announces one assignment of "childEntity", not separate adds and
// removes. The references are built before the write lock is taken.
void ServedFolder::SetChildren(const std::vector<std::string> &ids) {
   std::vector<Brask::Ref<MoRef>> refs;
   for (const std::string &id : ids) {
      refs.push_back(EntityRef(id));
   }
   Change(*this, children, Refs(refs), "childEntity");
}

void ServedHost::SetName(const std::string &value) { Change(*this, name, value, "name"); }

void ServedHost::SetLabel(const std::string &value) { Change(*this, label, value, "label"); }

LocalAdapterServer *TestAdapterServer() {
   static std::mutex mutex;
   static Brask::Ref<LocalAdapterServer> server;
   // Covers both the creation and the check before installing, so that concurrent callers end up
   // with one server. The static reference keeps that instance alive while another suite has its
   // own installed.
   std::lock_guard<std::mutex> hold(mutex);
   if (!server) {
      server = new LocalAdapterServer();
   }
   if (GetAdapterServer() != server.GetPtr()) {
      SetAdapterServer(server.GetPtr());
   }
   return server.GetPtr();
}

Brask::Ref<ServedFolder> ServeFolder(const std::string &id, const std::vector<std::string> &children) {
   Brask::Ref<ServedFolder> folder(new ServedFolder(id));
   std::vector<Brask::Ref<MoRef>> refs;
   for (const std::string &child : children) {
      refs.push_back(EntityRef(child));
   }
   // Set directly, without lock or notice, because the object is not registered yet and no reader
   // can find it through the server.
   folder->children = Refs(refs);
   TestAdapterServer()->RegisterObject(folder.GetPtr());
   return folder;
}

Brask::Ref<ServedHost> ServeHost(const std::string &id) {
   Brask::Ref<ServedHost> host(new ServedHost(id));
   TestAdapterServer()->RegisterObject(host.GetPtr());
   return host;
}

// Unregistering comes first, so a reader woken by the notice no longer finds the object. The
// pointer is used after that step, so the caller must hold its own reference throughout.
void Unserve(ManagedObjectImpl *object) {
   TestAdapterServer()->UnregisterObject(object);
   object->NotifyDestroyed();
}

// Keeps order and duplicates. An empty list gives an empty array rather than null, which is how
// tests say "no children".
Brask::Ref<DataArray<MoRef>> Refs(const std::vector<Brask::Ref<MoRef>> &refs) {
   Brask::Ref<DataArray<MoRef>> array(new DataArray<MoRef>());
   for (const auto &ref : refs) {
      array->Append(ref.GetPtr());
   }
   return array;
}

}  // namespace Testing
}  // namespace PropertyProviderGraph
}  // namespace Pektra
