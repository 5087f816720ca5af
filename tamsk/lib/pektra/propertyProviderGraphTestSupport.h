#pragma once

// Filter specs for the tests of the traversal rules and their walkers.

#include <string>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/pektra/propertyProviderGraphRules.h"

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

}  // namespace Testing
}  // namespace PropertyProviderGraph
}  // namespace Pektra
