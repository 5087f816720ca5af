#pragma once

// Filter specs for the tests of the traversal rules and their walkers.

#include <functional>
#include <string>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "provtest/provtestTypes.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/pektra/propertyProviderGraphRules.h"

#include "tamsk/lib/pektra/localAdapterServer.h"

namespace Pektra {
namespace PropertyProviderGraph {
namespace Testing {

using Selections = std::vector<Brask::Ref<Core::SelectionSpec>>;

Brask::Ref<Core::SelectionSpec> Traversal(const char *name, const char *type, const char *path,
                                          const Selections &select = {}, bool skip = false);
Brask::Ref<Core::SelectionSpec> Select(const char *name);
Brask::Ref<MoRef> Ref(const char *type, const char *id);
Brask::Ref<DataArray<MoRef>> Refs(const std::vector<Brask::Ref<MoRef>> &refs);
Brask::Ref<Core::ObjectSpec> Object(Brask::Ref<MoRef> obj, const Selections &select, bool skip = false);
Brask::Ref<Core::PropertySpec> Props(const char *type, const std::vector<std::string> &paths, bool all = false);
Brask::Ref<Rules> Compile(const std::vector<Brask::Ref<Core::PropertySpec>> &props,
                          const std::vector<Brask::Ref<Core::ObjectSpec>> &objects, const Version *version = nullptr);

// Served objects whose properties a test changes; each change is announced to the journal.
class ServedFolder : public Provtest::Folder, public ManagedObjectImpl {
public:
   explicit ServedFolder(const std::string &id) : ManagedObjectImpl(id), name(id) {}
   void GetName(std::string &result) override { result = name; }
   void GetParent(Brask::Ref<MoRef> &result) override { result = nullptr; }
   void GetChildEntity(Brask::Ref<DataArray<MoRef>> &result) override { result = children; }
   void GetNote(Optional<std::string> &) override {}
   void GetShortcut(Brask::Ref<MoRef> &result) override { result = nullptr; }

   void SetName(const std::string &value);
   // Children named "host-..." are hosts, the others folders.
   void SetChildren(const std::vector<std::string> &ids);

   std::string name;
   Brask::Ref<DataArray<MoRef>> children{new DataArray<MoRef>()};
};

class ServedHost : public Provtest::Host, public ManagedObjectImpl {
public:
   explicit ServedHost(const std::string &id) : ManagedObjectImpl(id), name(id), label("label of " + id) {}
   void GetName(std::string &result) override { result = name; }
   void GetParent(Brask::Ref<MoRef> &result) override { result = nullptr; }
   void GetVm(Brask::Ref<DataArray<MoRef>> &result) override { result = nullptr; }
   void GetLabel(std::string &result) override {
      if (onLabel) {
         onLabel();
      }
      result = label;
   }

   void SetName(const std::string &value);
   void SetLabel(const std::string &value);

   std::string name;
   std::string label;
   // Runs when a reader fetches the label: something that happens while a reader works.
   std::function<void()> onLabel;
};

// Registered with the process's adapter server; Unserve takes an object away and tells its journal.
// The process-wide adapter server the served test objects live in: a LocalAdapterServer, installed
// when the current one is another or none (fixtures of other suites install and remove their own).
LocalAdapterServer *TestAdapterServer();

Brask::Ref<ServedFolder> ServeFolder(const std::string &id, const std::vector<std::string> &children = {});
Brask::Ref<ServedHost> ServeHost(const std::string &id);
void Unserve(ManagedObjectImpl *object);
// "provtest.Host" for ids that start with "host", else "provtest.Folder".
Brask::Ref<MoRef> EntityRef(const std::string &id);

}  // namespace Testing
}  // namespace PropertyProviderGraph
}  // namespace Pektra
