/*
 * Runs a Graph over scripted objects and checks the helper calls it makes as traversal values
 * change. A test fills the World, compiles filter specs into Rules for Build, then calls Pass,
 * which steps the graph until it reports no more work and returns the recorded calls. Helpers and
 * factory share that one World by reference. An edited value therefore reaches the graph only at
 * the object's next Update, which the tests request with MarkObjectChanged. The results are judged
 * by the calls, by reach counts and by which nodes still exist.
 */
#include "tamsk/lib/pektra/propertyProviderGraph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "provtest/provtestTypes.h"
#include "tamsk/lib/pektra/propertyProviderGraphTestSupport.h"

namespace Pektra {
namespace PropertyProviderGraph {
namespace {

using namespace Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The traversal values each object feeds back when it is updated, and the calls the graph made.
struct World {
   // Keyed by object id; the pairs are property paths with their new values, sent in vector order.
   // A null value unsets a reference, or removes an element when the path carries a key.
   std::map<std::string, std::vector<std::pair<std::string, Brask::Ref<Any>>>> values;
   // Ids set to true answer Update with ObjectMissing instead of values.
   std::map<std::string, bool> missing;
   std::vector<std::string> calls;
};

// Stands in for the evaluation of one object: it logs what the graph asks and answers from the
// script.
class ScriptedHelper : public Graph::NodeHelper {
public:
   ScriptedHelper(World &world, std::string id) : _world(world), _id(std::move(id)) {}
   void Update(bool visible, Graph::UpdateReceiver *receiver) override {
      // Remembered because Report gets no visibility argument and has to log "report" or "hidden"
      // by the latest Update.
      _visible = visible;
      _world.calls.push_back(std::string(visible ? "update+ " : "update- ") + _id);
      // Looking up an unlisted id yields false, so an object exists unless the test says
      // otherwise.
      if (_world.missing[_id]) {
         receiver->ObjectMissing();
         return;
      }
      // An id without a script yields an empty list, so hosts act as leaves with no further setup.
      for (const auto &[path, value] : _world.values[_id]) {
         receiver->PropertyUpdate(path, value.GetPtr());
      }
   }
   // The graph asks every evaluated node for its report; a hidden one reports nothing.
   void Report() override { _world.calls.push_back((_visible ? "report " : "hidden ") + _id); }
   void Removed() override { _world.calls.push_back("removed " + _id); }

private:
   World &_world;
   std::string _id;
   bool _visible = false;
};

class ScriptedFactory : public Graph::NodeHelperFactory {
public:
   explicit ScriptedFactory(World &world) : _world(world) {}
   // The factory keeps ownership and the graph gets a bare pointer, so a helper stays valid after
   // its Removed call, until the factory is destroyed.
   Graph::NodeHelper *CreateNodeHelper(MoRef *object, NodeType *, bool) override {
      _helpers.push_back(std::make_unique<ScriptedHelper>(_world, object->GetId()));
      return _helpers.back().get();
   }

private:
   World &_world;
   std::vector<std::unique_ptr<ScriptedHelper>> _helpers;
};

Brask::Ref<Any> AsAny(const Brask::Ref<DataArray<MoRef>> &array) { return Brask::Ref<Any>(array.GetPtr()); }

class GraphTest : public testing::Test {
protected:
   void Build(const Brask::Ref<Rules> &rules) { graph = std::make_unique<Graph>(rules.GetPtr(), &factory); }
   // Runs one pass and returns the calls it made.
   std::vector<std::string> Pass() {
      // Cleared first, so the result holds this pass alone and an empty result means that the
      // graph had nothing to do.
      world.calls.clear();
      while (graph->Step()) {
      }
      return world.calls;
   }
   // Matches by prefix and keeps the order: "update" selects both visible and hidden updates,
   // "update-" the hidden ones alone.
   std::vector<std::string> Only(const std::vector<std::string> &calls, const std::string &kind) {
      std::vector<std::string> out;
      for (const std::string &call : calls) {
         if (call.rfind(kind, 0) == 0) {
            out.push_back(call);
         }
      }
      return out;
   }

   Brask::Ref<MoRef> folder1 = Ref("provtest.Folder", "folder-1");
   Brask::Ref<MoRef> host1 = Ref("provtest.Host", "host-1");
   Brask::Ref<MoRef> host2 = Ref("provtest.Host", "host-2");
   Brask::Ref<MoRef> host3 = Ref("provtest.Host", "host-3");
   // The order of these three members matters: the factory is built from world, and graph,
   // declared last, is destroyed before the factory that owns its helpers.
   World world;
   ScriptedFactory factory{world};
   std::unique_ptr<Graph> graph;
};

TEST_F(GraphTest, ARootsTraversalReportsEveryReachedObjectInTheFirstPass) {
   Build(Compile({Props("provtest.Entity", {"name"})},
                 {Object(folder1, {Traversal(nullptr, "provtest.Folder", "childEntity")})}));
   world.values["folder-1"] = {{"childEntity", AsAny(Refs({host1, host2}))}};
   std::vector<std::string> calls = Pass();
   EXPECT_THAT(Only(calls, "report"), UnorderedElementsAre("report folder-1", "report host-1", "report host-2"));
   EXPECT_EQ(graph->FindNode("host-1")->reachCount, 1u);
   EXPECT_THAT(Pass(), IsEmpty()) << "nothing changed";
}

// The last argument of Traversal is skip: host-1 gets a node and an update, but with visible
// false, so it logs "hidden" where a visible node logs "report".
TEST_F(GraphTest, SkipKeepsObjectsInvisible) {
   Build(Compile({Props("provtest.Entity", {"name"})},
                 {Object(folder1, {Traversal(nullptr, "provtest.Folder", "childEntity", {}, true)})}));
   world.values["folder-1"] = {{"childEntity", AsAny(Refs({host1}))}};
   std::vector<std::string> calls = Pass();
   EXPECT_THAT(Only(calls, "report"), ElementsAre("report folder-1"));
   EXPECT_THAT(Only(calls, "update"), ElementsAre("update+ folder-1", "update- host-1")) << "evaluated all the same";
   EXPECT_FALSE(graph->FindNode("host-1")->IsVisible());
}

// Edges are counted per property, so one host held by childEntity and shortcut counts 1 + 1 = 2.
// Emptying childEntity leaves 1 and the host stays visible; clearing shortcut leaves 0 and the
// node goes.
TEST_F(GraphTest, TwoEdgesThenNone) {
   Build(Compile({Props("provtest.Entity", {"name"})},
                 {Object(folder1, {Traversal(nullptr, "provtest.Folder", "childEntity"),
                                   Traversal(nullptr, "provtest.Folder", "shortcut")})}));
   world.values["folder-1"] = {{"childEntity", AsAny(Refs({host1}))}, {"shortcut", host1}};
   Pass();
   EXPECT_EQ(graph->FindNode("host-1")->reachCount, 2u);

   world.values["folder-1"] = {{"childEntity", AsAny(Refs({}))}, {"shortcut", host1}};
   graph->MarkObjectChanged(folder1.GetPtr());
   std::vector<std::string> calls = Pass();
   EXPECT_THAT(Only(calls, "update-"), IsEmpty()) << "still reached through the shortcut";
   EXPECT_TRUE(graph->FindNode("host-1")->IsVisible());

   world.values["folder-1"] = {{"childEntity", AsAny(Refs({}))}, {"shortcut", nullptr}};
   graph->MarkObjectChanged(folder1.GetPtr());
   calls = Pass();
   EXPECT_THAT(Only(calls, "update-"), ElementsAre("update- host-1"));
   EXPECT_THAT(Only(calls, "removed"), ElementsAre("removed host-1"));
   EXPECT_EQ(graph->FindNode("host-1"), nullptr);
}

TEST_F(GraphTest, ArrayAndReferenceUpdatesTouchOnlyWhatChanged) {
   Build(Compile({Props("provtest.Entity", {"name"})},
                 {Object(folder1, {Traversal(nullptr, "provtest.Folder", "childEntity"),
                                   Traversal(nullptr, "provtest.Folder", "shortcut")})}));
   world.values["folder-1"] = {{"childEntity", AsAny(Refs({host1, host2}))}, {"shortcut", host3}};
   Pass();

   // A shared element keeps its edge; the same single reference changes nothing.
   world.values["folder-1"] = {{"childEntity", AsAny(Refs({host2, host3}))}, {"shortcut", host3}};
   graph->MarkObjectChanged(folder1.GetPtr());
   std::vector<std::string> calls = Pass();
   // The exact order is checked: the changed folder, then host-3, which gained an edge (1 to 2),
   // then host-1, which lost its only one. A hidden update and a report call come before the
   // removal.
   EXPECT_THAT(calls, ElementsAre("update+ folder-1", "report folder-1", "update+ host-3", "report host-3",
                                  "update- host-1", "hidden host-1", "removed host-1"))
      << "host-2 keeps its edge";
   EXPECT_EQ(graph->FindNode("host-3")->reachCount, 2u);

   // An element removal names the object in the key.
   world.values["folder-1"] = {{"childEntity[\"host-2\"]", nullptr}, {"childEntity[\"host-3\"]", host3}};
   graph->MarkObjectChanged(folder1.GetPtr());
   calls = Pass();
   EXPECT_THAT(Only(calls, "removed"), ElementsAre("removed host-2"));
   EXPECT_EQ(graph->FindNode("host-3")->reachCount, 2u) << "an element already present adds no edge";
}

// The traversal "t" selects itself, so folders are followed to any depth. Once folder-1 lets go,
// folder-2 and folder-3 still hold one edge each from the other, so a count of zero can't be what
// frees them; the graph has to notice that no root leads there.
TEST_F(GraphTest, AMutualPairWithoutSupportLeavesInOnePass) {
   Brask::Ref<MoRef> folder2 = Ref("provtest.Folder", "folder-2");
   Brask::Ref<MoRef> folder3 = Ref("provtest.Folder", "folder-3");
   Build(Compile({Props("provtest.Entity", {"name"})},
                 {Object(folder1, {Traversal("t", "provtest.Folder", "childEntity", {Select("t")})})}));
   world.values["folder-1"] = {{"childEntity", AsAny(Refs({folder2}))}};
   world.values["folder-2"] = {{"childEntity", AsAny(Refs({folder3}))}};
   world.values["folder-3"] = {{"childEntity", AsAny(Refs({folder2}))}};
   std::vector<std::string> calls = Pass();
   EXPECT_THAT(Only(calls, "report"), UnorderedElementsAre("report folder-1", "report folder-2", "report folder-3"));

   world.values["folder-1"] = {{"childEntity", AsAny(Refs({}))}};
   graph->MarkObjectChanged(folder1.GetPtr());
   calls = Pass();
   EXPECT_THAT(Only(calls, "update-"), UnorderedElementsAre("update- folder-2", "update- folder-3"));
   EXPECT_THAT(Only(calls, "removed"), UnorderedElementsAre("removed folder-2", "removed folder-3"));
   EXPECT_EQ(graph->GetNodeCount(), 1u);
}

// The second pass must be silent: the node is already gone, and a repeated removal would show up
// as another call.
TEST_F(GraphTest, AMissingRootLeavesOnce) {
   Build(Compile({Props("provtest.Entity", {"name"})}, {Object(folder1, {})}));
   world.missing["folder-1"] = true;
   EXPECT_THAT(Only(Pass(), "removed"), ElementsAre("removed folder-1"));
   EXPECT_EQ(graph->GetNodeCount(), 0u);
   EXPECT_THAT(Pass(), IsEmpty());
}

// With no object specs there is nothing to evaluate, so the very first Step already returns false,
// which is what ends the loop in Pass.
TEST_F(GraphTest, NoRootsNoSteps) {
   Build(Compile({Props("provtest.Entity", {"name"})}, {}));
   EXPECT_FALSE(graph->Step());
}

}  // namespace
}  // namespace PropertyProviderGraph
}  // namespace Pektra
