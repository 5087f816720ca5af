/*
 * Drives the property collector against hosts and folders served from a test adapter server and
 * checks what a client sees: the process-wide limits, the life of a session's collector, paged
 * retrievals with their tokens, and the published counters. The fixture builds scratch settings
 * and a session before each test body, and collectors are made inside a Call so that the session
 * is current during construction. Limits are cached for the whole process, so a test that changes
 * a setting after a collector was made must reset them and construct another collector.
 */
#include "tamsk/lib/pektra/propertyCollector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/propertyCollectorTestSupport.h"
#include "tamsk/lib/pektra/propertyProviderGraphTestSupport.h"

namespace Pektra {
namespace PropertyCollectorInt {
namespace {

using namespace Testing;
using namespace PropertyProviderGraph::Testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

Brask::Ref<DataArray<Core::FilterSpec>> SpecSet(const Brask::Ref<Core::FilterSpec> &spec) {
   Brask::Ref<DataArray<Core::FilterSpec>> set(new DataArray<Core::FilterSpec>());
   set->Append(spec.GetPtr());
   return set;
}

class PropertyCollectorTest : public testing::Test {
protected:
   // Runs before the fixture's members are destroyed, so kept still references the served objects
   // while the server forgets them.
   void TearDown() override { TestAdapterServer()->ClearForTest(); }

   // The Call covers just the construction; a test that then retrieves through the collector opens
   // a Call of its own.
   Brask::Ref<PropertyCollectorImpl> NewCollector() {
      Call call(session.GetPtr());
      return PropertyCollectorImpl::Create(TestAdapterServer());
   }
   // A folder with that many hosts.
   void ServeTree(int hosts) {
      // The hosts are host-0 to host-(n-1), each served before the folder that lists them as
      // children.
      std::vector<std::string> ids;
      for (int i = 0; i < hosts; ++i) {
         ids.push_back("host-" + std::to_string(i));
         kept.push_back(ServeHost(ids.back()).GetPtr());
      }
      kept.push_back(ServeFolder("folder-1", ids).GetPtr());
   }

   ScopedSettings settings;
   Brask::Ref<Brask::Session> session = MakeSession("52f1c0de", "operator");
   std::vector<Brask::Ref<ManagedObjectImpl>> kept;
};

TEST_F(PropertyCollectorTest, TheLimitsAreReadOnceAndARefusedValueLeavesTheDefaults) {
   settings.Set("propertyCollector/maxObjectsLimit", 0);
   settings.Set("propertyCollector/maxWaitSecondsLimit", 60);
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { NewCollector(); }, "maxObjectsLimit=0");
   // The setting is still 0 here, yet construction succeeds, because the refused read was the one
   // read. The limits stay at their defaults as a pair: the acceptable 60 is dropped along with
   // the bad 0, and 900 remains.
   EXPECT_TRUE(NewCollector());
   EXPECT_EQ(PropertyCollectorImpl::GetLimits().maxWaitSecondsLimit, 900);
   EXPECT_EQ(PropertyCollectorImpl::GetLimits().maxObjectsLimit, 100);

   struct Case {
      int32_t wait, objects;
      const char *refusal;  // null: accepted
   } cases[] = {{-1, -1, nullptr}, {0, 1, nullptr}, {-2, 5, "maxWaitSecondsLimit=-2"}, {10, -5, "maxObjectsLimit=-5"}};
   for (const Case &c : cases) {
      // Without this reset the later rows would still see the limits read for an earlier row.
      PropertyCollectorImpl::ResetLimitsForTest();
      settings.Set("propertyCollector/maxWaitSecondsLimit", c.wait);
      settings.Set("propertyCollector/maxObjectsLimit", c.objects);
      if (c.refusal != nullptr) {
         ExpectThrowMessage<Brask::InvalidArgumentException>([&] { NewCollector(); }, c.refusal);
         continue;
      }
      NewCollector();
      EXPECT_EQ(PropertyCollectorImpl::GetLimits().maxWaitSecondsLimit, c.wait);
      EXPECT_EQ(PropertyCollectorImpl::GetLimits().maxObjectsLimit, c.objects);
   }
}

TEST_F(PropertyCollectorTest, ASessionCollectorIsNamedForItsSessionRegisteredAndHeldByIt) {
   Brask::Ref<MoRef> ref;
   // No Call is open yet, so the thread has no current activation to take a session from.
   ExpectThrowMessage<Brask::WrongThreadException>(
      [&] { PropertyCollectorImpl::CreateSessionCollector(TestAdapterServer(), ref); }, "Wrong Thread");
   {
      Call call(session.GetPtr());
      PropertyCollectorImpl::CreateSessionCollector(TestAdapterServer(), ref);
   }
   ASSERT_TRUE(ref);
   EXPECT_THAT(ref->GetId(), StartsWith("session[52f1c0de]"));
   EXPECT_GT(ref->GetId().size(), std::string("session[52f1c0de]").size()) << "a UUID follows";
   Brask::Ref<PropertyProvider> provider;
   TestAdapterServer()->LookupObject(ref.GetPtr(), provider);
   Brask::Ref<Brask::SessionObject> held;
   // The session holds the collector under the same identifier that the adapter server knows it
   // by.
   session->GetObject(ref->GetId(), held);
   EXPECT_TRUE(held);

   // The end of the session destroys it.
   session->Close();
   // The local references held and provider are still set, so the lookup fails because the
   // registration was removed, not because a last reference went away.
   EXPECT_THROW(TestAdapterServer()->LookupObject(ref.GetPtr(), provider), Brask::NotFoundException);

   // A closing session: unregistered again, no error.
   Brask::Ref<MoRef> late;
   {
      // The session was closed above. Creation still hands back a reference, but one that the
      // server no longer resolves.
      Call call(session.GetPtr());
      PropertyCollectorImpl::CreateSessionCollector(TestAdapterServer(), late);
   }
   ASSERT_TRUE(late);
   EXPECT_THROW(TestAdapterServer()->LookupObject(late.GetPtr(), provider), Brask::NotFoundException);

   // A session that ends after the process's adapter server was uninstalled (the layer stopped
   // first) takes its collector out of the server it was made for.
   Brask::Ref<Brask::Session> other;
   Brask::CreateSession("52f1c0df", -1, other);
   Brask::Ref<MoRef> orphan;
   {
      Call call(other.GetPtr());
      PropertyCollectorImpl::CreateSessionCollector(TestAdapterServer(), orphan);
   }
   // Makes sure that the server restored below is the one that was installed before.
   ASSERT_EQ(GetAdapterServer(), TestAdapterServer());
   SetAdapterServer(nullptr);
   other->Close();
   SetAdapterServer(TestAdapterServer());
   EXPECT_THROW(TestAdapterServer()->LookupObject(orphan.GetPtr(), provider), Brask::NotFoundException);
}

// With the default limit of 100 objects, 250 hosts come in batches of 100, 100 and 50. Token
// numbers run on across the retrievals of one collector, and a batch that completes its retrieval
// takes no number.
TEST_F(PropertyCollectorTest, PagedRetrievalsHandOutOneUseTokens) {
   ServeTree(250);
   Brask::Ref<PropertyCollectorImpl> collector = NewCollector();
   Call call(session.GetPtr());
   Brask::Ref<Core::RetrieveOptions> options(new Core::RetrieveOptions());
   Brask::Ref<Core::RetrieveResult> result;
   options->maxObjects = 0;
   try {
      collector->RetrievePropertiesEx(SpecSet(HostLabelSpec("folder-1")).GetPtr(), options.GetPtr(), result);
      ADD_FAILURE() << "maxObjects 0 accepted";
   } catch (const Fault::InvalidArgument::Exception &e) {
      EXPECT_EQ(e.GetFault()->invalidProperty.value.text, "options.maxObjects");
   }

   options->maxObjects = 500;
   collector->RetrievePropertiesEx(SpecSet(HostLabelSpec("folder-1")).GetPtr(), options.GetPtr(), result);
   ASSERT_TRUE(result);
   EXPECT_EQ(result->objects->GetLength(), 100u) << "lowered to the process limit";
   EXPECT_EQ(result->token.value, "0");
   collector->ContinueRetrievePropertiesEx("0", result);
   EXPECT_EQ(result->objects->GetLength(), 100u);
   EXPECT_EQ(result->token.value, "1");
   try {
      collector->ContinueRetrievePropertiesEx("0", result);
      ADD_FAILURE() << "a used token accepted";
   } catch (const Fault::InvalidArgument::Exception &e) {
      EXPECT_EQ(e.GetFault()->invalidProperty.value.text, "token");
   }
   // Token "1" still works after the refused reuse of "0", so a bad token does not disturb the
   // retrieval in progress.
   collector->ContinueRetrievePropertiesEx("1", result);
   EXPECT_EQ(result->objects->GetLength(), 50u);
   EXPECT_FALSE(result->token.isSet) << "the last batch";

   // A retrieval that fits registers nothing; cancelling a token ends it.
   collector->RetrievePropertiesEx(SpecSet(HostLabelSpec("folder-1")).GetPtr(), nullptr, result);
   // Null options do not lift the process limit: 250 hosts are still cut at 100, and the next
   // number, "2", is handed out.
   ASSERT_TRUE(result->token.isSet);
   EXPECT_EQ(result->token.value, "2");
   collector->CancelRetrievePropertiesEx("2");
   EXPECT_THROW(collector->ContinueRetrievePropertiesEx("2", result), Fault::InvalidArgument::Exception);
   options->maxObjects = 300;
   // The limits belong to the process, so the collector made at the start of the test also follows
   // the new value once another construction has read it. With -1 the requested 300 stands, and
   // all 250 hosts fit.
   PropertyCollectorImpl::ResetLimitsForTest();
   settings.Set("propertyCollector/maxObjectsLimit", -1);
   NewCollector();  // reads the unlimited setting
   collector->RetrievePropertiesEx(SpecSet(HostLabelSpec("folder-1")).GetPtr(), options.GetPtr(), result);
   EXPECT_EQ(result->objects->GetLength(), 250u);
   EXPECT_FALSE(result->token.isSet);
   // "3" would have been the next number, and the retrieval that fitted did not issue it.
   EXPECT_THROW(collector->ContinueRetrievePropertiesEx("3", result), Fault::InvalidArgument::Exception);
}

TEST_F(PropertyCollectorTest, OneShotRetrievalsAndUnknownObjects) {
   ServeTree(3);
   Brask::Ref<PropertyCollectorImpl> collector = NewCollector();
   Call call(session.GetPtr());
   Brask::Ref<DataArray<Core::ObjectContent>> contents;
   collector->RetrieveContents(SpecSet(HostLabelSpec("folder-1")).GetPtr(), contents);
   ASSERT_TRUE(contents);
   EXPECT_EQ(contents->GetLength(), 3u);

   ServeFolder("folder-empty", {});
   // Starts as a real object to show that the call clears it when nothing is found.
   Brask::Ref<Core::RetrieveResult> result(new Core::RetrieveResult());
   collector->RetrievePropertiesEx(SpecSet(HostLabelSpec("folder-empty")).GetPtr(), nullptr, result);
   EXPECT_FALSE(result) << "nothing found: no result at all";

   ExpectThrowMessage<Brask::NotFoundException>(
      [&] { collector->RetrieveContents(SpecSet(HostLabelSpec("folder-9")).GetPtr(), contents); }, "Object not found");
   // The same unknown folder as above; with the reporting flag set, the answer is an array of
   // length 0 instead of an exception.
   collector->RetrieveContents(SpecSet(HostLabelSpec("folder-9", true)).GetPtr(), contents);
   EXPECT_EQ(contents->GetLength(), 0u) << "asked to be told of missing objects: no refusal";
}

TEST_F(PropertyCollectorTest, StatisticsAndTheSessionsDurationCounters) {
   Brask::Ref<PropertyCollectorImpl> collector = NewCollector();
   RecordingStatsBuilder builder;
   collector->CollectStats(builder);
   EXPECT_THAT(builder.entries, ElementsAre("[PropertyCollector", "FilterCount=0", "TotalObjectCount=0",
                                            "NullCollectorCount=0", "TriggeredFiltersCount=0", "QueuedOpsCount=0",
                                            "TriggeredProcessGUReqs=0", "ReadLocked=0", "LastVersionNum=0", "]"));

   Brask::PerfCounter::PublishedAccumulatorMap *counters = Brask::PerfCounter::GetPublishedAccumulatorMap();
   // The counter map is shared by the process, so the test compares sizes against this starting
   // point instead of expecting absolute numbers.
   size_t before = counters->GetSize();
   collector->RegisterSessionStats();
   EXPECT_EQ(counters->GetSize(), before + 2);
   static Brask::PerfCounter::Factory<Brask::PerfCounter::LwMeterAccumulator> factory;
   const std::string prefix = "/SessionStats/SessionPool/Id='52f1c0de'/Username='operator'/PropertyCollector/";
   for (const char *name : {"ComputeGUReqTime", "SetDoneTime"}) {
      // A lookup under a wrong path would add an entry, which the unchanged size below rules out.
      // The path is built from the session's key and user name.
      counters->GetAccumulator(prefix + name, factory);  // found, not made
   }
   EXPECT_EQ(counters->GetSize(), before + 2);
   // This was the last reference, so the collector is destroyed here and takes its two counters
   // with it.
   collector = nullptr;
   EXPECT_EQ(counters->GetSize(), before) << "unpublished with the collector";
}

}  // namespace
}  // namespace PropertyCollectorInt
}  // namespace Pektra
