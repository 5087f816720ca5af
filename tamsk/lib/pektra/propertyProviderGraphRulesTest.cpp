/*
 * Compiles small filter specs into rules and checks the resulting node types, edge types and
 * roots, without building a graph. The specs come from the shared test helpers, and the small
 * lookups below turn the compiled sets into plain lists that can be compared. The cases cover the
 * scope of traversal names, the faults for bad specs, cycle marks, merging of equal traversals,
 * skipped roots, and what a type takes over from its base. Several tests compile more than one
 * spec into the same variable, so pointers taken from earlier rules must be looked up again.
 */
#include "tamsk/lib/pektra/propertyProviderGraphRules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pektl/pektlTypes.h"
#include "provtest/provtestTypes.h"
#include "tamsk/lib/pektra/propertyProviderGraphTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace PropertyProviderGraph {
namespace {

using ::testing::ElementsAre;
using namespace Testing;
// Returns the first match by type name and path, or null. Edge types that differ only in skip or
// in what they select cannot be told apart here, so a test should use a type and path pair once.
EdgeType *Edge(const Rules &rules, const char *type, const char *path) {
   for (const auto &edge : rules.edgeTypes) {
      if (edge->nodeType->type->GetName() == type && edge->path == path) {
         return edge.GetPtr();
      }
   }
   return nullptr;
}

// The set is ordered by identifier, so the expected lists are in that order and not in the order
// of the specs.
std::vector<std::string> RootIds(const EdgeType &edge) {
   std::vector<std::string> ids;
   for (const auto &root : edge.roots) {
      ids.push_back(root->GetId());
   }
   return ids;
}

std::vector<std::string> Paths(const NodeType &node) {
   std::vector<std::string> paths;
   for (const auto &entry : node.paths) {
      paths.push_back(entry.first);
   }
   return paths;
}

// The cast is unchecked, so the name must be that of a managed object type.
const ManagedObjectType *Managed(const char *name) {
   return static_cast<const ManagedObjectType *>(GetTypeMap()->GetType(name));
}

// The spec uses toChild before it is defined, and toParent from inside its own subtree. Both
// traversals start at folder-1: toParent because it stands at the top level, toChild because the
// top-level reference names it.
TEST(TraversalRules, NamesResolveLaterOrDeeperWithinTheirObjectSpec) {
   Brask::Ref<Rules> rules = Compile(
      {}, {Object(Ref("provtest.Folder", "folder-1"),
                  {Select("toChild"),
                   Traversal("toParent", "provtest.Folder", "parent",
                             {Traversal("toChild", "provtest.Folder", "childEntity", {Select("toParent")})})})});
   EdgeType *toParent = Edge(*rules, "provtest.Folder", "parent");
   EdgeType *toChild = Edge(*rules, "provtest.Folder", "childEntity");
   ASSERT_NE(toParent, nullptr);
   ASSERT_NE(toChild, nullptr);
   EXPECT_THAT(RootIds(*toChild), ElementsAre("folder-1"));
   EXPECT_THAT(RootIds(*toParent), ElementsAre("folder-1"));
   EXPECT_TRUE(toChild->IsSelectedBy(toParent));
   EXPECT_TRUE(toParent->IsSelectedBy(toChild));
   EXPECT_TRUE(toParent->onCycle && toChild->onCycle) << "a pair naming each other is a cycle";
   EXPECT_FALSE(toParent->acyclic || toChild->acyclic);

   // The same name in two object specs names each its own traversal.
   rules = Compile(
      {}, {Object(Ref("provtest.Host", "host-1"), {Traversal("t", "provtest.Folder", "childEntity"),
                                                   Traversal(nullptr, "provtest.Host", "vm", {Select("t")})}),
           Object(Ref("provtest.Host", "host-2"), {Traversal("t", "provtest.Folder", "parent"),
                                                   Traversal(nullptr, "provtest.Host", "parent", {Select("t")})})});
   // Both specs call their traversal t. If names were shared between them, the second t would
   // raise the duplicate fault, or childEntity would also be selected by the parent traversal of
   // host-2.
   EXPECT_TRUE(Edge(*rules, "provtest.Folder", "childEntity")->IsSelectedBy(Edge(*rules, "provtest.Host", "vm")));
   EXPECT_FALSE(Edge(*rules, "provtest.Folder", "childEntity")->IsSelectedBy(Edge(*rules, "provtest.Host", "parent")));
   EXPECT_TRUE(Edge(*rules, "provtest.Folder", "parent")->IsSelectedBy(Edge(*rules, "provtest.Host", "parent")));
}

TEST(TraversalRules, Faults) {
   auto folder = Ref("provtest.Folder", "folder-1");
   struct Case {
      std::vector<Brask::Ref<Core::PropertySpec>> props;
      std::vector<Brask::Ref<Core::ObjectSpec>> objects;
      const char *argument;  // the text of InvalidArgument, or the type of InvalidType
      const char *property;  // the path of InvalidProperty
   };
   // A row sets either argument or property, and the null one makes the test fail when the wrong
   // kind of fault arrives. The first row defines t in one object spec and uses it in another. The
   // Config row names a type that exists but is not a managed object. The last two rows are
   // traversals whose paths do not lead to a reference.
   const Case cases[] = {
      {{},
       {Object(folder, {Traversal("t", "provtest.Folder", "parent")}), Object(folder, {Select("t")})},
       "undefined TraversalSpec name",
       nullptr},
      {{},
       {Object(folder,
               {Traversal("t", "provtest.Folder", "parent"), Traversal("t", "provtest.Folder", "childEntity")})},
       "duplicate TraversalSpec name",
       nullptr},
      {{}, {Object(folder, {Select(nullptr)})}, "unlabelled SelectionSpec", nullptr},
      {{Props("provtest.Nope", {})}, {}, "provtest.Nope", nullptr},
      {{Props("provtest.Config", {})}, {}, "provtest.Config", nullptr},
      {{Props("provtest.Folder", {"nosuch"})}, {}, nullptr, "nosuch"},
      {{Props("provtest.Folder", {""})}, {}, nullptr, ""},
      {{}, {Object(folder, {Traversal(nullptr, "provtest.Folder", "name")})}, nullptr, "name"},
      {{},
       {Object(folder, {Traversal(nullptr, "provtest.Folder", "childEntity.length")})},
       nullptr,
       "childEntity.length"},
   };
   // A failed ASSERT leaves the whole test, so the rows after it are not tried, while a failed
   // EXPECT lets the loop go on.
   for (const Case &c : cases) {
      try {
         Compile(c.props, c.objects);
         ADD_FAILURE() << "no fault";
      } catch (const Fault::InvalidArgument::Exception &e) {
         ASSERT_NE(c.argument, nullptr);
         EXPECT_EQ(e.GetFault()->invalidProperty.value.text, c.argument);
      } catch (const Fault::InvalidType::Exception &e) {
         ASSERT_NE(c.argument, nullptr);
         EXPECT_EQ(e.GetFault()->argument.value, c.argument);
      } catch (const Core::InvalidProperty::Exception &e) {
         ASSERT_NE(c.property, nullptr);
         EXPECT_EQ(e.GetFault()->name.text, c.property);
      }
   }
}

// A self-loop is recorded while the references are resolved, as selectsSelf with acyclic cleared.
// It is no cross reference, so the search for longer cycles does not run for this spec.
TEST(TraversalRules, CycleMarks) {
   auto folder = Ref("provtest.Folder", "folder-1");
   Brask::Ref<Rules> rules =
      Compile({}, {Object(folder, {Traversal("t", "provtest.Folder", "childEntity", {Select("t")})})});
   EdgeType *self = Edge(*rules, "provtest.Folder", "childEntity");
   EXPECT_TRUE(self->selectsSelf);
   EXPECT_FALSE(self->acyclic);
   EXPECT_TRUE(self->IsSelectedBy(self));

   // Here a names b but b selects nothing, so there is no loop. The mark on b comes from being the
   // start of the search; a only leads to it and stays unmarked.
   rules = Compile({}, {Object(folder, {Traversal("a", "provtest.Folder", "childEntity", {Select("b")}),
                                        Traversal("b", "provtest.Folder", "parent")})});
   EXPECT_TRUE(Edge(*rules, "provtest.Folder", "parent")->onCycle) << "named from another traversal";
   EXPECT_FALSE(Edge(*rules, "provtest.Folder", "childEntity")->onCycle);
   EXPECT_TRUE(Edge(*rules, "provtest.Folder", "childEntity")->acyclic);
}

TEST(TraversalRules, EqualTraversalsMergeAndRootsFollowTheirTypes) {
   // The names x and y differ and the third traversal has none, yet the three merge, because a
   // name is not part of what makes traversals equal.
   Brask::Ref<Rules> rules = Compile(
      {}, {Object(Ref("provtest.Folder", "folder-1"), {Traversal("x", "provtest.Entity", "parent")}),
           Object(Ref("provtest.Folder", "folder-2"), {Traversal("y", "provtest.Entity", "parent")}),
           Object(Ref("provtest.Inventory", "inventory-1"), {Traversal(nullptr, "provtest.Entity", "parent")})});
   ASSERT_EQ(rules->edgeTypes.size(), 1u);
   EXPECT_THAT(RootIds(*rules->edgeTypes[0]), ElementsAre("folder-1", "folder-2"))
      << "a traversal of another type does nothing for an object";
   // The object inventory-1 is still a root of the filter, although the traversal does not start
   // from it.
   std::vector<std::string> roots;
   rules->ForEachRoot([&](MoRef *ref, bool reported) { roots.push_back(ref->GetId() + (reported ? "+" : "-")); });
   EXPECT_THAT(roots, ElementsAre("folder-1+", "folder-2+", "inventory-1+"));

   // Equal nested selections merge bottom-up.
   rules = Compile(
      {}, {Object(Ref("provtest.Host", "host-1"),
                  {Traversal(nullptr, "provtest.Host", "vm", {Traversal(nullptr, "provtest.Entity", "parent")})}),
           Object(Ref("provtest.Host", "host-2"),
                  {Traversal(nullptr, "provtest.Host", "vm", {Traversal(nullptr, "provtest.Entity", "parent")})})});
   // Four traversals become two: the nested parent traversals merge first, which makes the two vm
   // traversals equal.
   ASSERT_EQ(rules->edgeTypes.size(), 2u);
   EdgeType *vm = Edge(*rules, "provtest.Host", "vm");
   EXPECT_THAT(RootIds(*vm), ElementsAre("host-1", "host-2"));
   EXPECT_TRUE(Edge(*rules, "provtest.Entity", "parent")->IsSelectedBy(vm));
}

TEST(TraversalRules, SkippedRootsAreReportedWhenAnySpecDoesNotSkip) {
   auto folder = Ref("provtest.Folder", "folder-1");
   auto host = Ref("provtest.Host", "host-1");
   // The folder is skipped by its first spec and not by its second, which is enough to report it;
   // the host has only a skipping spec.
   Brask::Ref<Rules> rules = Compile({}, {Object(folder, {}, true), Object(folder, {}), Object(host, {}, true)});
   std::vector<std::string> roots;
   rules->ForEachRoot([&](MoRef *ref, bool reported) { roots.push_back(ref->GetId() + (reported ? "+" : "-")); });
   EXPECT_THAT(roots, ElementsAre("folder-1+", "host-1-"));
}

TEST(TraversalRules, PropertySpecsAndInheritance) {
   const Version *oldest = GetVersion("provtest.version.version0");
   // The path nosuch would raise a fault if it were checked, so this compiling at all shows that
   // the path set is not read when all is set.
   Brask::Ref<Rules> rules =
      Compile({Props("provtest.Entity", {}, true), Props("provtest.Host", {"label"}),
               Props("provtest.Inventory", {"nosuch"}, true)},
              {Object(Ref("provtest.Folder", "folder-1"), {Traversal(nullptr, "provtest.Entity", "parent")})}, oldest);
   NodeType *inventory = rules->GetNodeType(Managed("provtest.Inventory"));
   EXPECT_TRUE(inventory->allProperties) << "all ignores the path set";
   EXPECT_EQ(inventory->paths.count("nosuch"), 0u);

   // No spec names Folder as a type, so its node is created by this call and takes its rules from
   // Entity.
   NodeType *folder = rules->GetNodeType(Managed("provtest.Folder"));
   EXPECT_TRUE(folder->finalised) << "made on demand after construction";
   EXPECT_TRUE(folder->reported);
   EXPECT_THAT(Paths(*folder), ElementsAre("childEntity", "name", "parent")) << "only paths of the version";
   EXPECT_EQ(folder->edgeTypes.size(), 1u) << "the base type's traversal applies";
   EXPECT_TRUE(folder->hasTraversalPaths);
   // The path parent is both collected, through all, and traversed, so it is not traversal-only.
   EXPECT_FALSE(folder->hasTraversalOnlyPaths);
   NodeType *host = rules->GetNodeType(Managed("provtest.Host"));
   EXPECT_THAT(Paths(*host), ElementsAre("label", "name", "parent")) << "its own spec: not the derived-only vm";

   // Without a version nothing is dropped; a traversal-only path.
   rules = Compile({Props("provtest.Entity", {}, true), Props("provtest.Host", {"name"})},
                   {Object(Ref("provtest.Host", "host-1"), {Traversal(nullptr, "provtest.Host", "vm")})});
   folder = rules->GetNodeType(Managed("provtest.Folder"));
   // The paths note and shortcut appear only here, since the version in the first part hides them.
   EXPECT_THAT(Paths(*folder), ElementsAre("childEntity", "name", "note", "parent", "shortcut"));
   host = rules->GetNodeType(Managed("provtest.Host"));
   EXPECT_TRUE(host->IsTraversalPath("vm", false));
   // Host has its own property spec, so all on Entity does not add vm to the collected paths and
   // vm is only traversed. The element path takes that mode from vm, and only when elements are
   // allowed.
   EXPECT_TRUE(host->IsTraversalOnlyPath("vm[\"vm-42\"]", true));
   EXPECT_FALSE(host->IsTraversalPath("vm[\"vm-42\"]", false));
   EXPECT_FALSE(host->IsTraversalPath("name", true));
   EXPECT_TRUE(host->hasTraversalOnlyPaths);
   EXPECT_TRUE(host->relevant);
   // Inventory has no spec here and inherits none, so it is neither reported nor traversed.
   EXPECT_FALSE(rules->GetNodeType(Managed("provtest.Inventory"))->relevant);

   // An empty property spec: reported, nothing collected.
   rules = Compile({Props("provtest.Host", {})}, {});
   host = rules->GetNodeType(Managed("provtest.Host"));
   // The type counts as reported because a property spec names it, even though that spec lists no
   // path.
   EXPECT_TRUE(host->reported);
   EXPECT_TRUE(host->paths.empty());
   EXPECT_FALSE(host->hasCollectedPaths);
}

}  // namespace
}  // namespace PropertyProviderGraph
}  // namespace Pektra
