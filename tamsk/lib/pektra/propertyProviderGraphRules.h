#pragma once

// A filter spec compiled into traversal rules: one node type per managed type that takes
// part (the paths to collect and to traverse), one edge type per distinct traversal, and the root
// objects. Built completely by the constructor, which validates the whole spec.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {
namespace PropertyProviderGraph {

class EdgeType;
class Rules;

// References ordered by their identifier alone.
struct MoRefIdLess {
   bool operator()(const Brask::Ref<MoRef> &a, const Brask::Ref<MoRef> &b) const { return a->GetId() < b->GetId(); }
};
using RootSet = std::set<Brask::Ref<MoRef>, MoRefIdLess>;

class NodeType : public Brask::ObjectImpl {
public:
   enum Mode : uint32_t { kCollect = 1, kTraverse = 2 };

   NodeType(Rules *rules, const ManagedObjectType *type) : rules(rules), type(type) {}

   // Raises InvalidProperty for a path the type cannot have (or, for a traversal, one that leads
   // to no reference).
   void AddPath(const std::string &path, bool traversal);
   void AddAllProperties();
   bool IsTraversalPath(const std::string &path, bool allowElement) const;
   bool IsTraversalOnlyPath(const std::string &path, bool allowElement) const;
   bool IsPathVisible(const std::string &path) const;
   void ForEachEdgeType(const std::function<void(EdgeType *)> &callback) const;
   void Finalise(NodeType *parent);

   Rules *rules;
   const ManagedObjectType *type;
   std::vector<EdgeType *> edgeTypes;
   std::map<std::string, uint32_t, PropertyPathLess> paths;
   std::set<std::string, PropertyPathLess> fetchPaths;

   bool hasCollectedPaths = false;
   bool hasTraversalPaths = false;
   bool hasTraversalOnlyPaths = false;
   bool hasNestedPaths = false;
   bool reported = false;
   bool allProperties = false;
   bool finalised = false;
   bool relevant = false;
   bool ownPropertySpec = false;

private:
   const uint32_t *FindMode(const std::string &path, bool allowElement) const;
};

class EdgeType : public Brask::ObjectImpl {
public:
   EdgeType(NodeType *nodeType, std::string path, bool skip) : nodeType(nodeType), path(std::move(path)), skip(skip) {}

   void AddParent(EdgeType *parent);
   bool IsSelectedBy(const EdgeType *arrival) const {
      return (arrival == this && selectsSelf) || selectedBy.count(const_cast<EdgeType *>(arrival)) != 0;
   }

   NodeType *nodeType;
   std::string path;
   RootSet roots;
   std::set<EdgeType *> selectedBy;
   std::set<EdgeType *> selectSet;
   EdgeType *canonical = nullptr;
   size_t pending = 0;
   bool skip;
   bool acyclic = true;
   bool selectsSelf = false;
   bool onCycle = false;
   bool ancestorMark = false;
   bool descendantMark = false;
};

class Rules : public Brask::ObjectImpl {
public:
   using FilterSpecs = DataArray<Core::FilterSpec>;

   // Throws InvalidType, InvalidProperty or InvalidArgument fault exceptions.
   Rules(const Version *version, const FilterSpecs &specs);

   NodeType *GetNodeType(const ManagedObjectType *type);
   void ForEachRoot(const std::function<void(MoRef *, bool reported)> &callback) const;

   const Version *version;
   std::map<const ManagedObjectType *, Brask::Ref<NodeType>> nodeTypes;
   std::vector<Brask::Ref<EdgeType>> edgeTypes;
   std::map<Brask::Ref<MoRef>, bool, MoRefIdLess> roots;
   bool finalised = false;
   bool hasCrossReferences = false;

private:
   NodeType *ResolveType(const std::string &name);
   void CompileObjectSpec(const Core::ObjectSpec &spec);
   void InternEdgeTypes();
   void MarkCycles();
   void FinaliseNodeType(NodeType *node);

   std::set<EdgeType *> _referenced;
};

}  // namespace PropertyProviderGraph
}  // namespace Pektra
