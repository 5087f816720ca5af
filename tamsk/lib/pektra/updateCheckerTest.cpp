#include "tamsk/lib/pektra/updateChecker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/propertyProviderGraphTestSupport.h"

namespace Pektra {
namespace PropertyProviderGraph {
namespace {

using namespace Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// What the journals told the filter, handed to the checker before each computation as the
// collector does.
class RecordingListener : public ChangeListener, public Brask::ObjectImpl {
public:
   void NotifyChange(MoRef *object, bool destroyed) override {
      std::lock_guard<std::mutex> hold(mutex);
      notified.emplace_back(Brask::Ref<MoRef>(object), destroyed);
   }
   std::vector<std::pair<Brask::Ref<MoRef>, bool>> Take() {
      std::lock_guard<std::mutex> hold(mutex);
      return std::move(notified);
   }

   std::mutex mutex;
   std::vector<std::pair<Brask::Ref<MoRef>, bool>> notified;
};

class UpdateCheckerTest : public testing::Test {
protected:
   void TearDown() override {
      checker = nullptr;
      TestAdapterServer()->ClearForTest();
   }

   // folder-1 and everything below it: folder names, host labels.
   static Brask::Ref<Rules> TreeRules(const char *root = "folder-1") {
      return Compile(
         {Props("provtest.Folder", {"name"}), Props("provtest.Host", {"label"})},
         {Object(Ref("provtest.Folder", root), {Traversal("t", "provtest.Folder", "childEntity", {Select("t")})})});
   }
   static std::vector<Brask::Ref<ServedHost>> ServeHosts(int n) {
      std::vector<Brask::Ref<ServedHost>> hosts;
      for (int i = 1; i <= n; ++i) {
         hosts.push_back(ServeHost("host-" + std::to_string(i)));
      }
      return hosts;
   }
   void Start(const Brask::Ref<Rules> &rules, bool partial = false, uint64_t history = 10) {
      checker = new UpdateChecker(TestAdapterServer(), listener.GetPtr(), rules.GetPtr(), partial, history, next);
   }
   // One computation from base to the next version, as the collector runs it; the texts of the
   // object updates in order, then those of the missing objects.
   std::vector<std::string> Compute(int64_t base, int32_t limit = -1) {
      if (!checker->HasHeldBack()) {
         for (auto &[object, destroyed] : listener->Take()) {
            checker->MarkChanged(object.GetPtr(), destroyed);
         }
      }
      Brask::Ref<Core::FilterUpdate> update(new Core::FilterUpdate());
      lastChanged = checker->ComputeUpdate(base, next, limit, update.GetPtr());
      ++next;
      return Texts(*update);
   }
   static std::vector<std::string> Texts(const Core::FilterUpdate &update) {
      static const char *kinds[] = {"modify", "enter", "leave"};
      std::vector<std::string> texts;
      for (uint32_t i = 0; update.objectSet && i < update.objectSet->GetLength(); ++i) {
         Core::ObjectUpdate *u = update.objectSet->Get(i);
         std::string text = std::string(kinds[static_cast<int>(u->kind)]) + " " + u->obj->GetId();
         for (uint32_t c = 0; u->changeSet && c < u->changeSet->GetLength(); ++c) {
            text += " " + u->changeSet->Get(c)->name.text;
            if (auto *value = dynamic_cast<Primitive<std::string> *>(u->changeSet->Get(c)->val.GetPtr())) {
               text += "=" + value->GetValue();
            }
         }
         for (uint32_t m = 0; u->missingSet && m < u->missingSet->GetLength(); ++m) {
            text += " !" + u->missingSet->Get(m)->path.text;
         }
         texts.push_back(text);
      }
      for (uint32_t i = 0; update.missingSet && i < update.missingSet->GetLength(); ++i) {
         Core::MissingObject *missing = update.missingSet->Get(i);
         auto *fault = dynamic_cast<Fault::ManagedObjectNotFound *>(missing->fault.GetPtr());
         texts.push_back("missing " + missing->obj->GetId() + (fault && fault->obj == missing->obj ? " notFound" : ""));
      }
      return texts;
   }

   Brask::Ref<RecordingListener> listener{new RecordingListener()};
   Brask::Ref<UpdateChecker> checker;
   int64_t next = 1;
   bool lastChanged = false;
};

TEST_F(UpdateCheckerTest, TheFirstComputationEntersEveryVisibleObjectInFull) {
   auto folder = ServeFolder("folder-1", {"host-1", "folder-2"});
   auto sub = ServeFolder("folder-2", {"host-2"});
   auto h1 = ServeHost("host-1");
   auto h2 = ServeHost("host-2");
   Start(TreeRules());
   EXPECT_THAT(Compute(0),
               UnorderedElementsAre("enter folder-1 name=folder-1", "enter folder-2 name=folder-2",
                                    "enter host-1 label=label of host-1", "enter host-2 label=label of host-2"));
   EXPECT_TRUE(lastChanged);
   EXPECT_EQ(checker->GetObjectCount(), 4u);
   EXPECT_THAT(Compute(1), IsEmpty()) << "nothing changed since version 1";
   EXPECT_FALSE(lastChanged);

   // A missing root is one MissingObject, and only once.
   checker = nullptr;
   next = 1;
   Start(TreeRules("folder-9"));
   EXPECT_THAT(Compute(0), ElementsAre("missing folder-9 notFound"));
   EXPECT_THAT(Compute(1), IsEmpty());
}

TEST_F(UpdateCheckerTest, APropertyChangeIsOneModifyWithTheChangesSinceTheClientsVersion) {
   auto folder = ServeFolder("folder-1", {"host-1", "host-2"});
   auto h1 = ServeHost("host-1");
   auto h2 = ServeHost("host-2");
   Start(TreeRules());
   Compute(0);
   h1->SetLabel("rack-7");
   h1->SetName("renamed");  // not collected: no update for it
   EXPECT_THAT(Compute(1), ElementsAre("modify host-1 label=rack-7"));
   EXPECT_TRUE(lastChanged);
   h2->SetName("renamed too");
   EXPECT_THAT(Compute(2), IsEmpty()) << "a change of an uncollected property reports nothing";

   // A client at the older base gets the change again; one at the newest base nothing.
   EXPECT_THAT(Compute(1), ElementsAre("modify host-1 label=rack-7"));
   EXPECT_THAT(Compute(4), IsEmpty());
}

TEST_F(UpdateCheckerTest, ReachingAndLosingAnObjectAndOlderClientsStillLearnItLeft) {
   auto folder = ServeFolder("folder-1", {"host-1"});
   auto h1 = ServeHost("host-1");
   auto h2 = ServeHost("host-2");
   Start(TreeRules());
   Compute(0);  // version 1
   folder->SetChildren({"host-1", "host-2"});  // host-2 reached
   EXPECT_THAT(Compute(1), ElementsAre("enter host-2 label=label of host-2"));  // version 2
   folder->SetChildren({"host-1"});
   EXPECT_THAT(Compute(2), ElementsAre("leave host-2"));  // version 3
   EXPECT_THAT(Compute(2), ElementsAre("leave host-2")) << "a client at version 2 again";
   EXPECT_THAT(Compute(1), IsEmpty()) << "version 1 never had host-2";
   EXPECT_EQ(checker->GetObjectCount(), 2u + 1u) << "the helper of host-2 is kept for the history";
   for (int i = 0; i < 12; ++i) {
      Compute(next - 1);
   }
   EXPECT_EQ(checker->GetObjectCount(), 2u) << "pruned once its history is older than the window";
}

TEST_F(UpdateCheckerTest, AnObjectThatLeavesAndReturnsInOneComputationIsOneModifyInFull) {
   auto folder = ServeFolder("folder-1", {"host-1"});
   auto h1 = ServeHost("host-1");
   Start(Compile({Props("provtest.Host", {"label", "name"})},
                 {Object(Ref("provtest.Folder", "folder-1"), {Traversal(nullptr, "provtest.Folder", "childEntity")})}));
   Compute(0);
   h1->SetLabel("moved");
   listener->Take();
   // The graph lets the object go and reaches it again within one evaluation round.
   UpdateChecker::NodeHelper *helper = checker->helpersById.at("host-1").GetPtr();
   Graph::Node *node = checker->graph->FindNode("host-1");
   Brask::Ref<Core::FilterUpdate> update(new Core::FilterUpdate());
   update->objectSet = new UpdateChecker::ObjectUpdates();
   update->missingSet = new UpdateChecker::MissingObjects();
   checker->baseVersion = 1;
   checker->version = 2;
   checker->objectSet = update->objectSet.GetPtr();
   checker->missingSet = update->missingSet.GetPtr();
   helper->Update(false, node);
   helper->Update(true, node);
   helper->Report();
   EXPECT_THAT(Texts(*update), ElementsAre("modify host-1 label=moved name=host-1")) << "the whole current state";
   helper->Report();
   EXPECT_EQ(update->objectSet->GetLength(), 1u) << "reported once";
}

TEST_F(UpdateCheckerTest, ADestroyedObjectReusedUnderItsIdentifierIsFetchedInFull) {
   auto folder = ServeFolder("folder-1", {"host-1"});
   auto h1 = ServeHost("host-1");
   Start(TreeRules());
   Compute(0);
   for (int i = 0; i < 3; ++i) {
      h1->SetLabel("label " + std::to_string(i));
      Compute(next - 1);  // the old journal moves well ahead
   }
   Unserve(h1.GetPtr());
   EXPECT_THAT(Compute(next - 1), ElementsAre("leave host-1"));
   folder->SetChildren({});
   EXPECT_THAT(Compute(next - 1), IsEmpty());
   h1 = ServeHost("host-1");  // a new object with a fresh journal
   folder->SetChildren({"host-1"});
   EXPECT_THAT(Compute(next - 1), ElementsAre("enter host-1 label=label of host-1"));

   // A destruction and a return between two computations of a client that had the object.
   int64_t base = next - 1;
   Unserve(h1.GetPtr());
   h1 = ServeHost("host-1");
   h1->SetLabel("fresh");
   folder->SetChildren({"host-1"});
   EXPECT_THAT(Compute(base), ElementsAre("modify host-1 label=fresh"))
      << "in full, never from the old journal version";
   h1->SetLabel("watched");
   EXPECT_THAT(Compute(next - 1), ElementsAre("modify host-1 label=watched"))
      << "the new journal reports to the filter";
}

TEST_F(UpdateCheckerTest, ALimitHoldsTheRestBackForTheNextCall) {
   auto folder = ServeFolder("folder-1", {"host-1", "host-2", "host-3"});
   std::vector<Brask::Ref<ServedHost>> hosts = ServeHosts(3);
   Start(TreeRules());
   EXPECT_EQ(Compute(0, 2).size(), 2u);
   EXPECT_TRUE(checker->HasHeldBack());
   hosts[0]->SetLabel("later");  // stays with the journal until the pass is complete
   EXPECT_EQ(Compute(0, 2).size(), 2u);
   EXPECT_FALSE(checker->HasHeldBack());
   EXPECT_THAT(Compute(2), ElementsAre("modify host-1 label=later"));
}

TEST_F(UpdateCheckerTest, AfterDrainAllAnOlderBaseReportsTheDrainedChanges) {
   auto folder = ServeFolder("folder-1", {"host-1", "host-2", "host-3"});
   std::vector<Brask::Ref<ServedHost>> hosts = ServeHosts(3);
   Start(TreeRules());
   Compute(0);  // version 1
   hosts[1]->SetLabel("a");
   hosts[2]->SetLabel("b");
   EXPECT_EQ(Compute(1, 1).size(), 1u);  // version 2, cut
   checker->DrainAll();
   EXPECT_FALSE(checker->HasHeldBack());
   EXPECT_THAT(Compute(1), UnorderedElementsAre("modify host-2 label=a", "modify host-3 label=b"));
}

TEST_F(UpdateCheckerTest, TraversalOnlyPathsAreFilteredFromTheReports) {
   auto folder = ServeFolder("folder-1", {"host-1"});
   auto h1 = ServeHost("host-1");
   ServeHost("host-2");
   // childEntity is traversed only; a change of it alone reports nothing for folder-1.
   auto rules =
      Compile({Props("provtest.Folder", {"name"}), Props("provtest.Host", {"label"})},
              {Object(Ref("provtest.Folder", "folder-1"), {Traversal(nullptr, "provtest.Folder", "childEntity")})});
   struct Case {
      bool partial;
      std::vector<std::string> firstFolder;
   } cases[] = {{false, {"enter folder-1 name=folder-1"}}, {true, {"enter folder-1 name=folder-1"}}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.partial ? "partial updates" : "full updates");
      next = 1;
      folder->name = "folder-1";
      folder->SetChildren({"host-1"});
      Start(rules, c.partial);
      std::vector<std::string> first = Compute(0);
      EXPECT_THAT(first, UnorderedElementsAre(c.firstFolder[0], "enter host-1 label=label of host-1"));
      folder->SetChildren({"host-1", "host-2"});
      EXPECT_THAT(Compute(1), ElementsAre("enter host-2 label=label of host-2"));
      folder->SetName("renamed");
      EXPECT_THAT(Compute(2), ElementsAre("modify folder-1 name=renamed"));
      checker = nullptr;
   }
}

// A rack collects its config with a nested path and traverses its members without collecting them.
class ServedRack : public Provtest::Rack, public ManagedObjectImpl {
public:
   explicit ServedRack(const std::string &id) : ManagedObjectImpl(id) {
      config = new Provtest::Config();
      config->name = "rack config";
   }
   void GetName(std::string &result) override { result = GetMoId(); }
   void GetParent(Brask::Ref<MoRef> &result) override { result = nullptr; }
   void GetConfig(Brask::Ref<Provtest::Config> &result) override { result = config; }
   void GetMember(Brask::Ref<DataArray<MoRef>> &result) override { result = members; }
   void Change(const std::vector<const char *> &paths) {
      WriteLock();
      for (const char *path : paths) {
         NotifyAssign(KeyedPropertyPath(path));
      }
      Unlock();
   }

   Brask::Ref<Provtest::Config> config;
   Brask::Ref<DataArray<MoRef>> members{Refs({EntityRef("host-1")})};
};

TEST_F(UpdateCheckerTest, NestedAndTraversalOnlyPathsWithPartialUpdates) {
   Brask::Ref<ServedRack> rack(new ServedRack("rack-1"));
   TestAdapterServer()->RegisterObject(rack.GetPtr());
   auto h1 = ServeHost("host-1");
   auto h2 = ServeHost("host-2");
   auto rules = Compile({Props("provtest.Rack", {"config", "config.name"}), Props("provtest.Host", {"label"})},
                        {Object(Ref("provtest.Rack", "rack-1"), {Traversal(nullptr, "provtest.Rack", "member")})});
   Start(rules, true);
   EXPECT_THAT(Compute(0), UnorderedElementsAre("enter rack-1 config config.name=rack config",
                                                "enter host-1 label=label of host-1"))
      << "the traversal-only member is not reported";
   // config.size lies inside the kept config and is dropped (config.name is a path of its own); the
   // member change lies under no collected path: followed, not reported.
   rack->config->size = 4;
   rack->members = Refs({EntityRef("host-1"), EntityRef("host-2")});
   rack->Change({"config", "config.size", "member"});
   EXPECT_THAT(Compute(1), UnorderedElementsAre("modify rack-1 config config.name=rack config",
                                                "enter host-2 label=label of host-2"));
   rack->config->name = "renamed";
   rack->Change({"config.name"});
   EXPECT_THAT(Compute(2), ElementsAre("modify rack-1 config.name=renamed"));
}

TEST_F(UpdateCheckerTest, AnObjectWithoutPropertiesIsEnteredByReferenceAndNeverModified) {
   auto folder = ServeFolder("folder-1", {"host-1"});
   auto h1 = ServeHost("host-1");
   auto rules = Compile(
      {Props("provtest.Host", {})},
      {Object(Ref("provtest.Folder", "folder-1"), {Traversal(nullptr, "provtest.Folder", "childEntity")}, true)});
   Start(rules);
   EXPECT_THAT(Compute(0), ElementsAre("enter host-1"));
   h1->SetLabel("changed");
   EXPECT_THAT(Compute(1), IsEmpty());
}

}  // namespace
}  // namespace PropertyProviderGraph
}  // namespace Pektra
