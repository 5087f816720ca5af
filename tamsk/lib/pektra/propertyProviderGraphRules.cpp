// The traversal rules compiler: node types with their paths, edge types with their selections,
// merged when equal, and the marks of selection cycles.

#include "tamsk/lib/pektra/propertyProviderGraphRules.h"

#include <deque>
#include <unordered_map>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/propertyProvider.h"

namespace Pektra {
namespace PropertyProviderGraph {

namespace {

// Serves both for a name the type map does not know and for a known type that is not a managed
// object, so a caller sees the same fault for the two.
[[noreturn]] void ThrowInvalidType(const std::string &name) {
   Brask::Ref<Fault::InvalidType> fault(new Fault::InvalidType());
   fault->argument = name;
   fault->ThrowFault();
}

// The text travels in invalidProperty although it is a message and not a property path.
[[noreturn]] void ThrowInvalidArgument(const char *text) {
   Brask::Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument());
   fault->invalidProperty = PropertyPath(text);
   fault->ThrowFault();
}

// One array level is unwrapped, so a reference and an array of references both count, while an
// array of arrays does not.
bool IsReferenceType(const Type *type) {
   if (type == nullptr) {
      return false;
   }
   if (type->GetKind() == kKindArray) {
      type = static_cast<const ArrayType *>(type)->GetItemType();
   }
   return type != nullptr && type->GetKind() == kKindManagedObject;
}

// An unset optional counts as false: without skip an object is reported, and without all the path
// set decides.
bool IsOptionalTrue(const Optional<bool> &value) { return value.isSet && value.value; }

bool SameMembers(const std::set<EdgeType *> &a, const std::set<EdgeType *> &b) { return a == b; }

// Select sets are compared by address, so edge types that select equal but separate members differ
// until those members have been replaced by their canonical ones. Roots and selectedBy take no
// part, because merging joins the former and rebuilds the latter.
bool EdgeTypesEqual(const EdgeType *a, const EdgeType *b) {
   return a->nodeType == b->nodeType && ComparePropertyPaths(a->path, b->path) == 0 && a->skip == b->skip &&
          a->selectsSelf == b->selectsSelf && SameMembers(a->selectSet, b->selectSet);
}

// Draws on the same fields as EdgeTypesEqual, so equal edge types get equal hashes. A later change
// to selectSet would change the hash, so members must be rewritten before this is called.
size_t EdgeTypeHash(const EdgeType *e) {
   size_t h = std::hash<std::string>()(e->path);
   h = h * 31 + std::hash<const void *>()(e->nodeType);
   h = h * 31 + (e->skip ? 1 : 0) + (e->selectsSelf ? 2 : 0);
   for (EdgeType *member : e->selectSet) {
      h = h * 31 + std::hash<const void *>()(member);
   }
   return h;
}

// Members without a canonical yet stay as they are. Members that share one collapse, since the
// result is a set: {p1, p2} with p2 merged into p1 becomes {p1}.
void RewriteThroughCanonical(EdgeType *e) {
   std::set<EdgeType *> rewritten;
   for (EdgeType *member : e->selectSet) {
      rewritten.insert(member->canonical != nullptr ? member->canonical : member);
   }
   e->selectSet.swap(rewritten);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NodeType

void NodeType::AddPath(const std::string &path, bool traversal) {
   if (path.empty()) {
      ThrowInvalidProperty(path);
   }
   // Only the first component is checked against the version here; the rest of the path is left to
   // ResolvePathType, which is called even when the property is null.
   const ManagedProperty *property = type->FindProperty(GetPathComponent(path, 0));
   if (property != nullptr && rules->version != nullptr && !property->IsCompatible(rules->version)) {
      ThrowInvalidProperty(path);
   }
   const Type *resolved = ResolvePathType(property, path, rules->version);
   if (resolved == nullptr || (traversal && !IsReferenceType(resolved))) {
      ThrowInvalidProperty(path);
   }
   // Modes are or-ed, so a path both collected and traversed holds 3 and no longer counts as
   // traversal-only.
   paths[path] |= traversal ? kTraverse : kCollect;
}

// Called for an explicit all, and again from Finalise when a derived type takes it over. A
// property outside the version is passed over quietly, whereas AddPath raises a fault for it.
void NodeType::AddAllProperties() {
   if (allProperties) {
      return;
   }
   allProperties = true;
   std::vector<const ManagedProperty *> properties;
   type->GetProperties(properties);
   for (const ManagedProperty *property : properties) {
      if (rules->version != nullptr && !property->IsCompatible(rules->version)) {
         continue;
      }
      paths[property->GetName()] |= kCollect;
   }
}

// Gives null for a path that is collected but not traversed. With allowElement, an element with a
// quoted key takes the mode of its array: in vm["vm-42"] the last component starts at index 3,
// right after the bracket, so the entry for vm answers. An unquoted index does not qualify.
const uint32_t *NodeType::FindMode(const std::string &path, bool allowElement) const {
   auto found = paths.find(path);
   if (found != paths.end() && (found->second & kTraverse)) {
      return &found->second;
   }
   if (!allowElement) {
      return nullptr;
   }
   size_t last = LastPathComponentStart(path);
   if (last == 0 || path[last - 1] != '[' || last >= path.size() || path[last] != '"') {
      return nullptr;
   }
   auto parent = paths.find(GetParentPath(path));
   return parent != paths.end() && (parent->second & kTraverse) ? &parent->second : nullptr;
}

bool NodeType::IsTraversalPath(const std::string &path, bool allowElement) const {
   return FindMode(path, allowElement) != nullptr;
}

bool NodeType::IsTraversalOnlyPath(const std::string &path, bool allowElement) const {
   const uint32_t *mode = FindMode(path, allowElement);
   return mode != nullptr && (*mode & kCollect) == 0;
}

bool NodeType::IsPathVisible(const std::string &path) const {
   const ManagedProperty *property = type->FindProperty(GetPathComponent(path, 0));
   if (property == nullptr) {
      return false;
   }
   return rules->version == nullptr || property->IsCompatible(rules->version);
}

void NodeType::ForEachEdgeType(const std::function<void(EdgeType *)> &callback) const {
   for (EdgeType *edge : edgeTypes) {
      callback(edge);
   }
}

// Merges the parent's rules into this type, then derives the flags from the merged paths. The
// parent must be finalised first, because relevant is set only at the end of this method. An
// irrelevant parent is neither reported nor traversed, so it has nothing to hand down.
void NodeType::Finalise(NodeType *parent) {
   if (parent != nullptr && parent->relevant) {
      // A type with its own property spec does not expand the parent's all to its derived
      // properties, but still receives the parent's paths below.
      if (parent->allProperties && !ownPropertySpec) {
         AddAllProperties();
      }
      if (parent->reported) {
         reported = true;
      }
      bool invisibleTraversal = false;
      for (const auto &[path, mode] : parent->paths) {
         if (rules->version == nullptr || IsPathVisible(path)) {
            paths[path] |= mode;
         } else if (mode & kTraverse) {
            invisibleTraversal = true;
         }
      }
      edgeTypes.insert(edgeTypes.end(), parent->edgeTypes.begin(), parent->edgeTypes.end());
      // Edge types whose path was dropped must go too, or the type would keep traversals that its
      // paths no longer list.
      if (invisibleTraversal) {
         std::vector<EdgeType *> kept;
         for (EdgeType *edge : edgeTypes) {
            if (IsPathVisible(edge->path)) {
               kept.push_back(edge);
            }
         }
         edgeTypes.swap(kept);
      }
   }
   // The stack holds the chain of paths enclosing the current one, relying on the map's order to
   // put a path right before those beneath it. For config, config.name, name: config is still
   // there at config.name, which sets hasNestedPaths, and name then pops both. The pointers stay
   // valid because paths is not changed in this loop.
   std::vector<const std::string *> stack;
   for (const auto &[path, mode] : paths) {
      while (!stack.empty() && !IsPathPrefix(path, *stack.back())) {
         stack.pop_back();
      }
      if (!stack.empty()) {
         hasNestedPaths = true;
      }
      stack.push_back(&path);
      fetchPaths.insert(path);
      if (mode & kTraverse) {
         hasTraversalPaths = true;
         if ((mode & kCollect) == 0) {
            hasTraversalOnlyPaths = true;
         }
      }
      if (mode & kCollect) {
         hasCollectedPaths = true;
      }
   }
   finalised = true;
   relevant = reported || hasTraversalPaths;
}

// ---------------------------------------------------------------------------------------------
// EdgeType

void EdgeType::AddParent(EdgeType *parent) {
   // A self-selection stays out of both sets. Inside them it would keep pending above zero in
   // InternEdgeTypes, and the edge type could never be merged.
   if (parent == this) {
      selectsSelf = true;
      return;
   }
   selectedBy.insert(parent);
   parent->selectSet.insert(this);
}

// ---------------------------------------------------------------------------------------------
// Rules

Rules::Rules(const Version *version, const FilterSpecs &specs) : version(version) {
   for (uint32_t i = 0; i < specs.GetLength(); ++i) {
      const Core::FilterSpec *filter = specs.Get(i);
      if (filter == nullptr) {
         continue;
      }
      for (uint32_t p = 0; filter->propSet && p < filter->propSet->GetLength(); ++p) {
         const Core::PropertySpec *spec = filter->propSet->Get(p);
         NodeType *node = ResolveType(spec->type.text);
         node->reported = true;
         node->ownPropertySpec = true;
         if (IsOptionalTrue(spec->all)) {
            node->AddAllProperties();
         } else if (spec->pathSet) {
            const std::vector<PropertyPath> &pathSet = spec->pathSet->GetValues();
            // Paths go into a map, so walking backwards affects only which fault is raised: with
            // two bad paths, the later one is named.
            for (auto it = pathSet.rbegin(); it != pathSet.rend(); ++it) {
               node->AddPath(it->text, false);
            }
         }
      }
      for (uint32_t o = 0; filter->objectSet && o < filter->objectSet->GetLength(); ++o) {
         const Core::ObjectSpec *spec = filter->objectSet->Get(o);
         auto found = roots.find(spec->obj);
         // One spec without skip is enough to report an object, whatever the order of the specs:
         // skip only adds a missing root as false and never lowers a true.
         if (IsOptionalTrue(spec->skip)) {
            if (found == roots.end()) {
               roots.emplace(spec->obj, false);
            }
         } else if (found == roots.end()) {
            roots.emplace(spec->obj, true);
         } else {
            found->second = true;
         }
         CompileObjectSpec(*spec);
      }
   }
   // Merging comes first so that node types receive only surviving edge types. Finalising follows,
   // because Finalise copies the parent's edge types into the derived type.
   InternEdgeTypes();
   for (const Brask::Ref<EdgeType> &edge : edgeTypes) {
      edge->nodeType->edgeTypes.push_back(edge.GetPtr());
   }
   // FinaliseNodeType can insert base types while this loop runs. A std::map keeps its iterators
   // valid then, and a base met later is skipped as finalised.
   for (auto &[type, node] : nodeTypes) {
      if (!node->finalised) {
         FinaliseNodeType(node.GetPtr());
      }
   }
   finalised = true;
   if (hasCrossReferences) {
      MarkCycles();
      hasCrossReferences = false;
   }
}

NodeType *Rules::ResolveType(const std::string &name) {
   const Type *type = nullptr;
   try {
      type = GetTypeMap()->GetType(name);
   } catch (const Brask::Exception &) {
      type = nullptr;
   }
   if (type == nullptr || type->GetKind() != kKindManagedObject) {
      ThrowInvalidType(name);
   }
   return GetNodeType(static_cast<const ManagedObjectType *>(type));
}

NodeType *Rules::GetNodeType(const ManagedObjectType *type) {
   auto found = nodeTypes.find(type);
   if (found != nodeTypes.end()) {
      return found->second.GetPtr();
   }
   Brask::Ref<NodeType> node(new NodeType(this, type));
   // The node is entered unfinalised while the constructor runs, since its rules are still
   // growing. Afterwards it is finalised at once, and the call for its base comes back through
   // here.
   nodeTypes.emplace(type, node);
   if (finalised) {
      FinaliseNodeType(node.GetPtr());
   }
   return node.GetPtr();
}

// Climbs to the nearest finalised base, stacking the types on the way, then finalises from the top
// down so that a parent is complete before its child copies from it.
void Rules::FinaliseNodeType(NodeType *node) {
   std::vector<NodeType *> stack{node};
   NodeType *parent = nullptr;
   const Type *base = node->type->GetBaseType();
   while (base != nullptr && base->GetKind() == kKindManagedObject && base != node->type) {
      NodeType *baseNode = GetNodeType(static_cast<const ManagedObjectType *>(base));
      if (baseNode->finalised) {
         parent = baseNode;
         break;
      }
      stack.push_back(baseNode);
      const Type *next = base->GetBaseType();
      // Stops at a type that is its own base, which would otherwise loop forever.
      if (next == base) {
         break;
      }
      base = next;
   }
   while (!stack.empty()) {
      NodeType *current = stack.back();
      stack.pop_back();
      if (!current->finalised) {
         current->Finalise(parent);
      }
      parent = current;
   }
}

void Rules::ForEachRoot(const std::function<void(MoRef *, bool)> &callback) const {
   for (const auto &[ref, reported] : roots) {
      callback(ref.GetPtr(), reported);
   }
}

// Works in two phases: the walk creates edge types and gathers names, and references are resolved
// afterwards, because a name may be used before the traversal that defines it. The names last for
// this call only, so two object specs can use the same one.
void Rules::CompileObjectSpec(const Core::ObjectSpec &spec) {
   struct Work {
      const DataArray<Core::SelectionSpec> *selections;
      EdgeType *parent;
   };
   struct Reference {
      EdgeType *parent;
      std::string name;
   };
   std::map<std::string, EdgeType *> names;
   std::vector<Reference> references;
   std::vector<Work> stack;
   // A traversal starts at the object only if the object is of the traversal's type. Otherwise the
   // root is left out without a fault.
   auto selectRoot = [&](EdgeType *edge) {
      const Type *objectType = spec.obj ? spec.obj->GetObjectType() : nullptr;
      if (objectType != nullptr && objectType->GetKind() == kKindManagedObject &&
          static_cast<const ManagedObjectType *>(objectType)->IsA(edge->nodeType->type)) {
         edge->roots.insert(spec.obj);
      }
   };
   if (spec.selectSet) {
      stack.push_back(Work{spec.selectSet.GetPtr(), nullptr});
   }
   while (!stack.empty()) {
      Work work = stack.back();
      stack.pop_back();
      for (uint32_t i = work.selections->GetLength(); i-- > 0;) {
         const Core::SelectionSpec *selection = work.selections->Get(i);
         if (selection == nullptr) {
            continue;
         }
         if (const auto *traversal = dynamic_cast<const Core::TraversalSpec *>(selection)) {
            NodeType *node = ResolveType(traversal->type.text);
            node->AddPath(traversal->path.text, true);
            Brask::Ref<EdgeType> edge(new EdgeType(node, traversal->path.text, IsOptionalTrue(traversal->skip)));
            edgeTypes.push_back(edge);
            if (work.parent != nullptr) {
               edge->AddParent(work.parent);
            } else {
               selectRoot(edge.GetPtr());
            }
            if (traversal->name.isSet) {
               if (!names.emplace(traversal->name.value, edge.GetPtr()).second) {
                  ThrowInvalidArgument("duplicate TraversalSpec name");
               }
            }
            if (traversal->selectSet) {
               stack.push_back(Work{traversal->selectSet.GetPtr(), edge.GetPtr()});
            }
            continue;
         }
         if (!selection->name.isSet) {
            ThrowInvalidArgument("unlabelled SelectionSpec");
         }
         references.push_back(Reference{work.parent, selection->name.value});
      }
   }
   // A top-level reference makes the target start at the object, one from inside the target itself
   // is a self-loop, and others link two edge types. Only the last kind needs MarkCycles: nesting
   // alone forms a tree, so a longer cycle must contain such a reference.
   for (const Reference &reference : references) {
      auto found = names.find(reference.name);
      if (found == names.end()) {
         ThrowInvalidArgument("undefined TraversalSpec name");
      }
      EdgeType *target = found->second;
      if (reference.parent == nullptr) {
         selectRoot(target);
      } else if (reference.parent == target) {
         target->AddParent(target);
         target->acyclic = false;
      } else {
         target->AddParent(reference.parent);
         hasCrossReferences = true;
         _referenced.insert(target);
      }
   }
}

// Merges equal edge types bottom-up. An edge type is handled once its selected members are, so
// comparing addresses is enough. For two copies of vm selecting parent, the second parent merges
// into the first, then the second vm is rewritten to select that parent and merges too: four
// become two. Edge types on a cycle, or leading into one, never reach pending zero and stay
// unmerged.
void Rules::InternEdgeTypes() {
   std::deque<EdgeType *> queue;
   for (const Brask::Ref<EdgeType> &edge : edgeTypes) {
      edge->pending = edge->selectSet.size();
      if (edge->pending == 0) {
         queue.push_back(edge.GetPtr());
      }
   }
   bool merged = false;
   std::unordered_multimap<size_t, EdgeType *> canonicals;
   while (!queue.empty()) {
      EdgeType *e = queue.front();
      queue.pop_front();
      if (merged && !e->selectSet.empty()) {
         RewriteThroughCanonical(e);
      }
      size_t hash = EdgeTypeHash(e);
      EdgeType *equal = nullptr;
      auto range = canonicals.equal_range(hash);
      for (auto it = range.first; it != range.second; ++it) {
         if (EdgeTypesEqual(it->second, e)) {
            equal = it->second;
            break;
         }
      }
      if (equal != nullptr) {
         e->canonical = equal;
         merged = true;
         _referenced.erase(e);
      } else {
         canonicals.emplace(hash, e);
         e->canonical = e;
      }
      for (EdgeType *parent : e->selectedBy) {
         if (--parent->pending == 0) {
            queue.push_back(parent);
         }
      }
   }
   if (!merged) {
      return;
   }
   // Edge types that were never queued stand for themselves, so the steps below can follow
   // canonical without a null check.
   for (const Brask::Ref<EdgeType> &edge : edgeTypes) {
      if (edge->canonical == nullptr) {
         edge->canonical = edge.GetPtr();
      }
   }
   for (const Brask::Ref<EdgeType> &edge : edgeTypes) {
      RewriteThroughCanonical(edge.GetPtr());
      edge->selectedBy.clear();
   }
   // The links upwards are rebuilt from the rewritten select sets, because the old ones could name
   // parents that are about to be dropped.
   for (const Brask::Ref<EdgeType> &edge : edgeTypes) {
      for (EdgeType *member : edge->selectSet) {
         member->canonical->selectedBy.insert(edge->canonical);
      }
   }
   std::vector<Brask::Ref<EdgeType>> kept;
   for (const Brask::Ref<EdgeType> &edge : edgeTypes) {
      if (edge->canonical != edge.GetPtr()) {
         edge->canonical->roots.insert(edge->roots.begin(), edge->roots.end());
         continue;
      }
      kept.push_back(edge);
   }
   // The swap leaves the merged edge types to be released with kept. By now select sets,
   // selectedBy and _referenced no longer point to them.
   edgeTypes.swap(kept);
}

// For a start, one walk marks what leads to it and a second what it leads to; an edge type with
// both marks is on a cycle. The start gets both in any case, so a traversal named from another one
// is marked even without a loop: if a names b, b is marked and a is not.
void Rules::MarkCycles() {
   for (EdgeType *start : _referenced) {
      if (start->onCycle) {
         continue;
      }
      std::vector<EdgeType *> marked;
      std::vector<EdgeType *> work{start};
      while (!work.empty()) {
         EdgeType *e = work.back();
         work.pop_back();
         if (e->ancestorMark || (e->onCycle && e != start)) {
            continue;
         }
         e->ancestorMark = true;
         marked.push_back(e);
         for (EdgeType *parent : e->selectedBy) {
            work.push_back(parent);
         }
      }
      work.push_back(start);
      while (!work.empty()) {
         EdgeType *e = work.back();
         work.pop_back();
         if (e->descendantMark || (e->onCycle && e != start)) {
            continue;
         }
         e->descendantMark = true;
         marked.push_back(e);
         if (e->ancestorMark) {
            e->onCycle = true;
            e->acyclic = false;
         }
         for (EdgeType *child : e->selectSet) {
            work.push_back(child);
         }
      }
      // Marks are cleared before the next start, or its walks would stop at leftovers. An edge
      // type listed twice does no harm.
      for (EdgeType *e : marked) {
         e->ancestorMark = false;
         e->descendantMark = false;
      }
   }
   _referenced.clear();
}

}  // namespace PropertyProviderGraph
}  // namespace Pektra
