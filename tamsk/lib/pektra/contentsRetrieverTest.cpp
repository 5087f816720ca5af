/*
 * Runs the one-shot retrieval against folders and hosts served by a local adapter server, and
 * checks batch sizes, single reporting, property filtering and empty retrievals. The fixture
 * installs its server before each test; the tests then register objects, compile rules that name
 * root objects and traversals, and build a retriever on both. The retriever is drained by calling
 * RetrieveNext until it returns true. The registered objects must be in place before the first
 * retrieval, because the rules hold references and the server supplies what they point to.
 */
#include "tamsk/lib/pektra/contentsRetriever.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "provtest/provtestTypes.h"
#include "tamsk/lib/pektra/localAdapterServer.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/pektra/propertyProviderGraphTestSupport.h"

namespace Pektra {
namespace PropertyProviderGraph {
namespace {

using namespace Testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A folder without a parent whose name is its own id. It counts reads of its child list, so a test
// can show that an object reached over several paths is read a single time.
class TestFolder : public Provtest::Folder, public ManagedObjectImpl {
public:
   explicit TestFolder(const std::string &id) : ManagedObjectImpl(id) {}
   void GetName(std::string &result) override { result = GetMoId(); }
   void GetParent(Brask::Ref<MoRef> &result) override { result = nullptr; }
   void GetChildEntity(Brask::Ref<DataArray<MoRef>> &result) override {
      ++fetches;
      result = children;
   }
   // Leaves the optional untouched, so the note stays as the caller passed it in.
   void GetNote(Optional<std::string> &) override {}
   void GetShortcut(Brask::Ref<MoRef> &result) override { result = nullptr; }

   Brask::Ref<DataArray<MoRef>> children;
   int fetches = 0;
};

// A leaf object for the traversals: its VM list is null. Its label is derived from the id, for
// example "label of host-1".
class TestHost : public Provtest::Host, public ManagedObjectImpl {
public:
   explicit TestHost(const std::string &id) : ManagedObjectImpl(id) {}
   void GetName(std::string &result) override { result = GetMoId(); }
   void GetParent(Brask::Ref<MoRef> &result) override { result = nullptr; }
   void GetVm(Brask::Ref<DataArray<MoRef>> &result) override { result = nullptr; }
   void GetLabel(std::string &result) override { result = "label of " + GetMoId(); }
};

// Installs the server for the process-wide GetAdapterServer before each test and takes it away
// afterwards, so no test sees objects registered by another.
class ContentsRetrieverTest : public testing::Test {
protected:
   void SetUp() override { SetAdapterServer(server.GetPtr()); }
   void TearDown() override { SetAdapterServer(nullptr); }

   Brask::Ref<LocalAdapterServer> server{new LocalAdapterServer()};

   // Registers a folder whose children are references built from ids alone, so a child may be
   // registered later or not at all. The returned pointer is not owning: the local reference ends
   // with the call, and the registration has to keep the folder alive.
   TestFolder *Folder(const std::string &id, const std::vector<std::string> &children) {
      Brask::Ref<TestFolder> folder(new TestFolder(id));
      std::vector<Brask::Ref<MoRef>> refs;
      for (const std::string &child : children) {
         // An rfind from position 0 is a prefix test: "host-1" becomes a provtest.Host reference,
         // and "folder-2" a provtest.Folder.
         refs.push_back(Ref(child.rfind("host", 0) == 0 ? "provtest.Host" : "provtest.Folder", child.c_str()));
      }
      folder->children = Refs(refs);
      GetAdapterServer()->RegisterObject(folder.GetPtr());
      return folder.GetPtr();
   }
   void Host(const std::string &id) {
      Brask::Ref<TestHost> host(new TestHost(id));
      GetAdapterServer()->RegisterObject(host.GetPtr());
   }
   // Ids of each batch, until the retrieval is complete.
   std::vector<std::vector<std::string>> Batches(ContentsRetriever &retriever) {
      std::vector<std::vector<std::string>> batches;
      // The bound ends the loop, and so lets the test fail, if RetrieveNext were never to report
      // completion.
      for (int guard = 0; guard < 100; ++guard) {
         Brask::Ref<ContentsRetriever::Batch> batch;
         bool done = retriever.RetrieveNext(batch);
         std::vector<std::string> ids;
         // A null batch counts as an empty one and yields an empty id list.
         for (uint32_t i = 0; batch && i < batch->GetLength(); ++i) {
            ids.push_back(batch->Get(i)->obj->GetId());
         }
         batches.push_back(ids);
         if (done) {
            break;
         }
      }
      return batches;
   }
   // Returns null when no entry has the id. The pointer belongs to the batch and is good while the
   // batch lives.
   static Core::ObjectContent *Find(ContentsRetriever::Batch &batch, const std::string &id) {
      for (uint32_t i = 0; i < batch.GetLength(); ++i) {
         if (batch.Get(i)->obj->GetId() == id) {
            return batch.Get(i);
         }
      }
      return nullptr;
   }
};

// The retrieval covers five objects, folder-1 and its four hosts, all selected through the common
// type provtest.Entity.
TEST_F(ContentsRetrieverTest, BatchesOfTheLimitUntilTheLastHoldsTheRest) {
   Folder("folder-1", {"host-1", "host-2", "host-3", "host-4"});
   for (int i = 1; i <= 4; ++i) {
      Host("host-" + std::to_string(i));
   }
   auto rules =
      Compile({Props("provtest.Entity", {"name"})},
              {Object(Ref("provtest.Folder", "folder-1"), {Traversal(nullptr, "provtest.Folder", "childEntity")})});
   struct Case {
      int32_t limit;
      std::vector<size_t> sizes;
   } cases[] = {{2, {2, 2, 1}}, {5, {5}}, {6, {5}}, {0, {5}}, {-1, {5}}, {1, {1, 1, 1, 1, 1}}};
   // With limit 2 the five objects come as 2, 2 and 1. Limit 5 fits exactly and must complete at
   // once, without an extra empty batch. Limits 0 and -1 mean no limit.
   for (const Case &c : cases) {
      Brask::Ref<ContentsRetriever> retriever(new ContentsRetriever(GetAdapterServer(), rules.GetPtr(), c.limit));
      std::vector<size_t> sizes;
      std::set<std::string> seen;
      for (const auto &batch : Batches(*retriever)) {
         sizes.push_back(batch.size());
         seen.insert(batch.begin(), batch.end());
      }
      EXPECT_EQ(sizes, c.sizes) << "limit " << c.limit;
      // Sizes that add up to five together with five distinct ids prove that nothing is repeated
      // or lost between batches.
      EXPECT_EQ(seen.size(), 5u);
      Brask::Ref<ContentsRetriever::Batch> after;
      // Asking again after completion stays harmless: the answer is still true, with an empty
      // batch that is not null.
      EXPECT_TRUE(retriever->RetrieveNext(after));
      EXPECT_EQ(after->GetLength(), 0u);
   }
}

// The traversal selects itself by its name "t", so it descends from folder-1 into folder-2. host-1
// is reachable through both folders and must still be reported once.
TEST_F(ContentsRetrieverTest, EachObjectOnceAndOnlyReportedTypes) {
   TestFolder *folder = Folder("folder-1", {"host-1", "folder-2"});
   Folder("folder-2", {"host-1"});
   Host("host-1");
   auto rules = Compile(
      {Props("provtest.Host", {"label"})},
      {Object(Ref("provtest.Folder", "folder-1"), {Traversal("t", "provtest.Folder", "childEntity", {Select("t")})})});
   Brask::Ref<ContentsRetriever> retriever(new ContentsRetriever(GetAdapterServer(), rules.GetPtr(), -1));
   Brask::Ref<ContentsRetriever::Batch> batch;
   EXPECT_TRUE(retriever->RetrieveNext(batch));
   ASSERT_EQ(batch->GetLength(), 1u) << "folders are traversed, not reported; host-1 once";
   Core::ObjectContent *host = batch->Get(0);
   EXPECT_EQ(host->obj->GetId(), "host-1");
   ASSERT_EQ(host->propSet->GetLength(), 1u);
   EXPECT_EQ(host->propSet->Get(0)->name, "label");
   EXPECT_EQ(folder->fetches, 1) << "one fetch per object";
}

// The graph needs childEntity to reach the host, but the property spec asks for the name alone, so
// the fetched childEntity must not appear in the result.
TEST_F(ContentsRetrieverTest, TraversalOnlyPathsAreFilteredFromResults) {
   Folder("folder-1", {"host-1"});
   Host("host-1");
   auto rules =
      Compile({Props("provtest.Folder", {"name"}), Props("provtest.Host", {})},
              {Object(Ref("provtest.Folder", "folder-1"), {Traversal(nullptr, "provtest.Folder", "childEntity")})});
   Brask::Ref<ContentsRetriever> retriever(new ContentsRetriever(GetAdapterServer(), rules.GetPtr(), 0));
   Brask::Ref<ContentsRetriever::Batch> batch;
   EXPECT_TRUE(retriever->RetrieveNext(batch));
   Core::ObjectContent *folder = Find(*batch, "folder-1");
   ASSERT_NE(folder, nullptr);
   ASSERT_EQ(folder->propSet->GetLength(), 1u);
   EXPECT_EQ(folder->propSet->Get(0)->name, "name") << "the traversal-only childEntity is left out";
   Core::ObjectContent *host = Find(*batch, "host-1");
   ASSERT_NE(host, nullptr) << "an empty property spec reports the reference";
   EXPECT_EQ(host->propSet->GetLength(), 0u);

   // Collected and traversed: reported.
   rules =
      Compile({Props("provtest.Folder", {"childEntity"})},
              {Object(Ref("provtest.Folder", "folder-1"), {Traversal(nullptr, "provtest.Folder", "childEntity")})});
   // The new retriever replaces the finished one, since a retriever makes a single pass. Hosts
   // have no property spec in these rules, which leaves the folder as the sole result.
   retriever = new ContentsRetriever(GetAdapterServer(), rules.GetPtr(), 0);
   EXPECT_TRUE(retriever->RetrieveNext(batch));
   ASSERT_EQ(batch->GetLength(), 1u);
   ASSERT_EQ(batch->Get(0)->propSet->GetLength(), 1u);
   EXPECT_EQ(batch->Get(0)->propSet->Get(0)->name, "childEntity");
}

// folder-9 is never registered. Such a root gives no result and no error: the first call completes
// with one empty batch.
TEST_F(ContentsRetrieverTest, UnservedRootsAndNoRoots) {
   auto rules = Compile({Props("provtest.Folder", {"name"})}, {Object(Ref("provtest.Folder", "folder-9"), {})});
   Brask::Ref<ContentsRetriever> retriever(new ContentsRetriever(GetAdapterServer(), rules.GetPtr(), 0));
   EXPECT_THAT(Batches(*retriever), ElementsAre(IsEmpty()));

   // Rules without any root object complete the same way, whatever the limit.
   rules = Compile({Props("provtest.Folder", {"name"})}, {});
   retriever = new ContentsRetriever(GetAdapterServer(), rules.GetPtr(), 3);
   EXPECT_THAT(Batches(*retriever), ElementsAre(IsEmpty()));
}

}  // namespace
}  // namespace PropertyProviderGraph
}  // namespace Pektra
