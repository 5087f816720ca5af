/*
 * Tests the agent's profiler and its registry of counter queries, by direct calls and, in the last
 * test, over SOAP. Creating a query yields only a reference; the fixture resolves it through
 * ZarvPektra::FindMo to the object that is then executed or destroyed. Each test has its own
 * profiler and query registry, but the counters and the table of managed objects belong to the
 * process, so what a test puts there has to be taken out again.
 */
#include "zarv/common/moProfiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pektl/pektlTypes.h"
#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/perfCounterRegistry.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/public/pektra/version.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/ravikAdapterServer.h"
#include "zarv/vask/ravik/ravikProfiler.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using testing::ElementsAre;

// A counter whose reading never changes, so that results can be compared with exact numbers:
// {true, 42} is a reading of 42, {false, -1} is no reading at all.
class FixedSource : public Brask::PerfCounter::CounterSource, public Brask::ObjectImpl {
public:
   explicit FixedSource(Brask::PerfCounter::CounterValue value) : _value(value) {}
   Brask::PerfCounter::CounterValue GetValue(Brask::PerfCounter::Metadata *) override { return _value; }

private:
   Brask::PerfCounter::CounterValue _value;
};

// Records the names the profiler opens, in order.
class ScopeRecorder : public Brask::PerfCounter::LwStatsBuilderImpl {
public:
   void PushName(const std::string &name) override {
      // Only a name opened at the root is recorded, nested ones just pass through. The path has to
      // be read before the base class pushes the name, since afterwards it is no longer "/".
      if (GetPath() == "/") {
         opened.push_back(name);
      }
      LwStatsBuilderImpl::PushName(name);
   }
   std::vector<std::string> opened;
};

class MoProfilerTest : public ZarvTesting::AppTest {
protected:
   MoProfilerTest() { Pektra::InitTypeSystem(); }
   // Runs before the members are destroyed, so registry_ and its profiler are still usable here.
   ~MoProfilerTest() override {
      // Queries a test left behind are still registered under identifiers the next registry reuses.
      Ref<Pektra::DataArray<Pektra::MoRef>> left;
      registry_->GetQueries(left);
      for (uint32_t i = 0; i < left->GetLength(); ++i) {
         Query(left->Get(i))->Destroy();
      }
   }

   // Resolves a reference to the registered query. The result is empty when nothing is registered
   // under the reference or when the object is of another type; tests use the empty result to see
   // that a query is gone.
   static Ref<MoProfilerQuery> Query(Pektra::MoRef *ref) {
      Ref<Pektra::ManagedObject> found;
      if (!ZarvPektra::FindMo(ref, found)) {
         return Ref<MoProfilerQuery>();
      }
      return Ref<MoProfilerQuery>(dynamic_cast<MoProfilerQuery *>(found.GetPtr()));
   }
   // Lets the registry's exception for a bad pattern through to the test, which relies on it.
   Ref<Pektra::MoRef> Regex(const std::string &pattern, bool caseSensitive = true) {
      Ref<Pektra::MoRef> ref;
      registry_->CreateRegexQuery(pattern, caseSensitive, ref);
      return ref;
   }
   Ref<Pektra::MoRef> Names(const std::vector<std::string> &names) {
      Ref<Pektra::Array<std::string>> list(new Pektra::Array<std::string>(names));
      Ref<Pektra::MoRef> ref;
      registry_->CreateNamesQuery(list.GetPtr(), ref);
      return ref;
   }
   // The identifiers in the order the registry lists its queries, which is the order the tests
   // compare.
   std::vector<std::string> Listed() {
      Ref<Pektra::DataArray<Pektra::MoRef>> refs;
      registry_->GetQueries(refs);
      std::vector<std::string> ids;
      for (uint32_t i = 0; i < refs->GetLength(); ++i) {
         ids.push_back(refs->Get(i)->GetId());
      }
      return ids;
   }

   // Made before the capture, which only raises the level of loggers that exist.
   Ref<Brask::Service::Logger> logger_ = Brask::Service::CreateLogger("moProfilerTest");
   Brask::Service::LogCapture capture_{{"moProfilerTest"}};
   // Members are initialised in the order they are declared: the logger first, then the profiler
   // that is given it, then registry_, a plain pointer obtained from the profiler. Moving
   // registry_ above profiler_ would read a reference that is not yet made.
   Ref<RavikMoProfiler> profiler_{new RavikMoProfiler("zarva-profiler", logger_.GetPtr())};
   MoProfilerRegistry *registry_ = profiler_->GetRegistry();
};

// Regex and names queries share one counter, so the numbers run on across the kinds: regex0,
// names1, regex2.
TEST_F(MoProfilerTest, QueriesAreNumberedOnceAndListedInCreationOrder) {
   Ref<Pektra::MoRef> first = Regex("^/none$", false);
   Ref<Pektra::MoRef> second = Names({"/a", "/b"});
   Ref<Pektra::MoRef> third = Regex("^/none$");
   EXPECT_EQ(first->GetId(), "internal-profiler-query-regex0");
   EXPECT_EQ(second->GetId(), "internal-profiler-query-names1");
   EXPECT_EQ(third->GetId(), "internal-profiler-query-regex2");
   EXPECT_THAT(ZarvTesting::Texts(capture_, kLogVerbose, "moProfilerTest"),
               ElementsAre("CreateRegexQuery created query 'internal-profiler-query-regex0' with regex='^/none$' "
                           "caseSensitive='false'",
                           "CreateNamesQuery created query 'internal-profiler-query-names1' with 2 names",
                           "CreateRegexQuery created query 'internal-profiler-query-regex2' with regex='^/none$' "
                           "caseSensitive='true'"));

   Ref<MoProfilerQuery> middle = Query(second.GetPtr());
   ASSERT_TRUE(middle);
   Ref<Zarv::Profiler::Query::Info> info;
   middle->GetInfo(info);
   // GetInfo returns the base type; the cast shows that a names query describes itself with its
   // names and not with a pattern.
   auto *names = dynamic_cast<Zarv::Profiler::Query::NamesInfo *>(info.GetPtr());
   ASSERT_NE(names, nullptr);
   EXPECT_THAT(names->names->GetValues(), ElementsAre("/a", "/b"));
   middle->Destroy();
   // Destroy withdraws the query from the object table, so its reference no longer resolves,
   // although middle still holds the object itself.
   EXPECT_FALSE(Query(second.GetPtr()));
   EXPECT_THAT(Listed(), ElementsAre(first->GetId(), third->GetId()));

   // A refused pattern makes no query and uses no number; identifiers are never reused.
   EXPECT_ANY_THROW(Regex("(unclosed"));
   EXPECT_THAT(Listed(), ElementsAre(first->GetId(), third->GetId()));
   // Numbers 0 to 2 are used up. The destroyed names1 does not free its number and the refused
   // pattern took none, so the next one is 3.
   EXPECT_EQ(Names({})->GetId(), "internal-profiler-query-names3");
}

TEST_F(MoProfilerTest, ExecuteReportsTheSelectedCountersWithWhatIsKnownOfThem) {
   // The number after the name is the counter's type: 1 is reported below as gauge64 and 0 as
   // counter64.
   Ref<Brask::PerfCounter::Metadata> gauge(new Brask::PerfCounter::Metadata("/moProfilerTest/level", 1));
   gauge->minValue = {true, 2};
   gauge->maxValue = {true, 90};
   // Neither limit is set here, so that the result can show unset limits next to the set ones of
   // the gauge.
   Ref<Brask::PerfCounter::Metadata> plain(new Brask::PerfCounter::Metadata("/moProfilerTest/total", 0));
   Ref<Brask::PerfCounter::RegistryItem> gaugeItem;
   Ref<Brask::PerfCounter::RegistryItem> plainItem;
   Brask::PerfCounter::GetRegistry()->RegisterCounter(
      gauge, Ref<Brask::PerfCounter::CounterSource>(new FixedSource({true, 42})), gaugeItem);
   Brask::PerfCounter::GetRegistry()->RegisterCounter(
      plain, Ref<Brask::PerfCounter::CounterSource>(new FixedSource({false, -1})), plainItem);

   Ref<Pektra::Array<std::string>> below;
   registry_->EnumeratePath("/moProfilerTest/", below);
   EXPECT_THAT(below->GetValues(), testing::UnorderedElementsAre("/moProfilerTest/level", "/moProfilerTest/total"));

   Ref<Pektra::DataArray<Zarv::Profiler::QueryResult>> results;
   // A pattern that matches nothing is no error: the query gives a list of length zero, not a null
   // one.
   Query(Regex("^/moProfilerTest/nothing$").GetPtr())->Execute(results);
   EXPECT_EQ(results->GetLength(), 0u);

   // Three names are asked for and two results come back. The unknown "gone" is skipped, and the
   // results are not in the order of the request: "level" comes before "total".
   Query(Names({"/moProfilerTest/total", "/moProfilerTest/level", "/moProfilerTest/gone"}).GetPtr())->Execute(results);
   ASSERT_EQ(results->GetLength(), 2u);
   const Zarv::Profiler::QueryResult *level = results->Get(0);
   EXPECT_EQ(level->metadata->name, "/moProfilerTest/level");
   EXPECT_EQ(level->metadata->type, Zarv::Profiler::CounterType::gauge64);
   ASSERT_TRUE(level->metadata->minValue.isSet && level->metadata->maxValue.isSet && level->value.isSet);
   EXPECT_EQ(level->metadata->minValue.value, 2);
   EXPECT_EQ(level->metadata->maxValue.value, 90);
   EXPECT_EQ(level->value.value, 42);
   const Zarv::Profiler::QueryResult *total = results->Get(1);
   EXPECT_EQ(total->metadata->name, "/moProfilerTest/total");
   EXPECT_EQ(total->metadata->type, Zarv::Profiler::CounterType::counter64);
   // The source's {false, -1} must arrive as an unset value; the -1 is never shown as a reading.
   EXPECT_FALSE(total->metadata->minValue.isSet || total->metadata->maxValue.isSet || total->value.isSet);
   EXPECT_THAT(ZarvTesting::Texts(capture_, kLogVerbose, "moProfilerTest"),
               testing::Contains("Executed query with 2 results"));

   // Counters that went away are left out, without a failure.
   gaugeItem->Unregister();
   plainItem->Unregister();
   Query(Regex("^/moProfilerTest/").GetPtr())->Execute(results);
   EXPECT_EQ(results->GetLength(), 0u);
}

TEST_F(MoProfilerTest, TheProfilerReportsItsScopesAndNamesTheRegistry) {
   // A starting text other than the expected one shows that the call really writes an empty string
   // and does not just leave its argument alone.
   std::string text = "unset";
   profiler_->GetHeapInformation(text);
   EXPECT_EQ(text, "");
   text = "unset";
   profiler_->GetRefTrackerScores(text);
   EXPECT_EQ(text, "");
   profiler_->GetObjectScores(text);
   EXPECT_NE(text.find("/MoRegistryStats/"), std::string::npos) << text;
   EXPECT_NE(text.find("/SystemStats/"), std::string::npos) << text;

   // The heap scope is there only while the setting is on, and it is opened before "SystemStats".
   // "SystemStats/Heap" is pushed as a single name from the root, which is why the recorder sees
   // it whole.
   for (bool heapWalk : {false, true}) {
      ZarvTesting::ScopedSetting setting("debug.heapWalkEnabled", heapWalk ? "true" : "false");
      ScopeRecorder recorder;
      profiler_->GetStats(recorder);
      if (heapWalk) {
         EXPECT_THAT(recorder.opened,
                     ElementsAre("MoRegistryStats", "SessionStats", "SystemStats/Heap", "SystemStats"));
      } else {
         EXPECT_THAT(recorder.opened, ElementsAre("MoRegistryStats", "SessionStats", "SystemStats"));
      }
   }

   Ref<Pektra::MoRef> named;
   profiler_->GetPerfCounterRegistry(named);
   ASSERT_TRUE(named);
   EXPECT_EQ(named->GetId(), "internal-profiler-registry");
   Ref<Pektra::ManagedObject> found;
   // The test never registers the registry itself, yet a client that follows the returned
   // reference must reach the very object the fixture uses.
   ASSERT_TRUE(ZarvPektra::FindMo(named.GetPtr(), found));
   EXPECT_EQ(found.GetPtr(), static_cast<Pektra::ManagedObject *>(registry_));
   // Called directly, the refusal is an exception; the SOAP test below sees the same refusal as a
   // fault in the reply.
   EXPECT_THROW(profiler_->EnableCollection("x"), Pektra::Fault::NotImplemented::Exception);
}

// A client's round trip on a real socket: create, execute and destroy a query.
TEST_F(MoProfilerTest, AClientCreatesExecutesAndDestroysAQueryOverSoap) {
   // The agent's adapter server runs these calls as operations, which need the host connection.
   Ref<RavikAdapterServer> server(new RavikAdapterServer());
   ZarvPektra::Init(server.GetPtr());
   ZarvTesting::LroWorkers workers;
   // This state is static and would carry over to other tests, so it is reset at the end.
   RavikInvtHost::SetConnectedForTest(true);
   TempDir root;
   ZarvTesting::ScopedSetting rootSetting("zarvd.webServerRoot", root.path());
   int port = ZarvTesting::ServeVersionOnFreePort("zarv.version.version13");
   const std::string action = "\"urn:zarvd3/1.3\"";
   // Posts one method call: the method's element holds the target object's type and identifier,
   // followed by the arguments, which the caller passes as ready-made XML. The reply is returned
   // as text with its HTTP status line, so the checks can search it for "200 OK" as well as for a
   // fault's name.
   auto call = [&](const std::string &method, const std::string &type, const std::string &id,
                   const std::string &arguments) {
      return ZarvTesting::SoapPost(port,
                                   "<" + method + " xmlns=\"urn:zarvd3\"><_this type=\"" + type + "\">" + id +
                                      "</_this>" + arguments + "</" + method + ">",
                                   action);
   };
   std::string created = call("CreateRegexQuery", "ZarvProfilerRegistry", "internal-profiler-registry",
                              "<regex>^/moProfilerTest/</regex><caseSensitive>true</caseSensitive>");
   // The fixture's registry is new, so its first query has number 0. Matching the closing tag as
   // well rules out a longer number such as regex01.
   EXPECT_NE(created.find(">internal-profiler-query-regex0</returnval>"), std::string::npos) << created;
   const std::string query = "internal-profiler-query-regex0";
   std::string executed = call("Execute", "ZarvProfilerQuery", query, "");
   EXPECT_NE(executed.find("200 OK"), std::string::npos) << executed;
   std::string destroyed = call("DestroyQuery", "ZarvProfilerQuery", query, "");
   EXPECT_NE(destroyed.find("200 OK"), std::string::npos) << destroyed;
   // Looks on the server's side too: a 200 reply alone would not prove that the query is gone.
   EXPECT_TRUE(Listed().empty());
   std::string gone = call("Execute", "ZarvProfilerQuery", query, "");
   // The identifier no longer resolves, so the call must end in a fault before any query runs.
   EXPECT_NE(gone.find("ManagedObjectNotFound"), std::string::npos) << gone;

   // What the agent's profiler does not provide.
   ZarvPektra::RegisterMo(profiler_.GetPtr());
   for (const auto &[method, arguments] :
        std::vector<std::pair<std::string, std::string>>{{"EnableCollection", "<name>x</name>"},
                                                         {"DisableCollection", "<name>x</name>"},
                                                         {"GetZarvaObjectScores", "<name>x</name>"}}) {
      std::string refused = call(method, "ZarvProfilerProfiler", "zarva-profiler", arguments);
      EXPECT_NE(refused.find("NotImplemented"), std::string::npos) << refused;
   }
   ZarvPektra::UnregisterMo(profiler_.GetPtr());

   // Serving stops while the adapter server, the workers and the web root are still alive, since
   // they are locals destroyed only when the test returns.
   ZarvTesting::StopServing();
   RavikInvtHost::SetConnectedForTest(false);
}

}  // namespace
