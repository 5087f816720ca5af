/*
 * Covers three areas: registering and finding managed objects, the statistics gathered over them,
 * and the web services that serve them over HTTP. The registration tests work on a process-wide
 * registry, so whatever they register is taken out again at the end. The statistics tests feed a
 * mapper by hand or let it walk that registry, and compare totals by their full path. The web
 * service tests start real listeners on loopback ports or a named socket, talk to them as a client
 * and read the captured log; stopping the services belongs to the fixture.
 */
#include "zarv/common/zarvPektra.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <typeinfo>

#include "lib/file/tempDirTestSupport.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/public/pektra/version.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/ravikAdapterServer.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;
using ZarvTesting::ServedConsole;
using ZarvTesting::ServedOther;
using ZarvTesting::Texts;

// The total of the counter at the statistic's full name, -1 without one.
int64_t Total(const Brask::PerfCounter::LwStatsBuilderImpl &builder, const std::string &name) {
   auto it = builder.GetAccumulators().find(name);
   if (it == builder.GetAccumulators().end()) {
      return -1;
   }
   // A statistic of another kind also gives -1, so a result of 0 means that a counter exists and
   // stands at zero.
   auto *counter = dynamic_cast<Brask::PerfCounter::LwCounter *>(it->second.GetPtr());
   return counter != nullptr ? counter->GetTotal() : -1;
}

// Counts only notifications that the object is destroyed; ordinary changes leave the number as it
// is.
class DestroyListener : public Pektra::ChangeListener, public Brask::ObjectImpl {
public:
   void NotifyChange(Pektra::MoRef *, bool destroyed) override { destroyedCalls += destroyed ? 1 : 0; }
   int destroyedCalls = 0;
};

// The registry outlives a test, so the destructor removes each object that went in through
// Register. Objects registered directly must be removed by the test itself.
class RegistrationTest : public ZarvTesting::AppTest {
protected:
   RegistrationTest() { Pektra::InitTypeSystem(); }
   ~RegistrationTest() override {
      for (auto &object : registered_) {
         ZarvPektra::UnregisterMo(object.GetPtr());
      }
   }
   // Keeps a reference until the destructor has unregistered the object, and gives the caller back
   // its own type. An empty key stands for none.
   template <class T>
   Ref<T> Register(Ref<T> object, const std::string &key = "") {
      ZarvPektra::RegisterMo(object.GetPtr(), key);
      registered_.emplace_back(object.GetPtr());
      return object;
   }

   std::vector<Ref<Pektra::ManagedObject>> registered_;
};

TEST_F(RegistrationTest, TheNameIsTheKeyOrElseTheIdentifier) {
   Ref<ServedConsole> plain = Register(Brask::MakeRef<ServedConsole>("console-21"));
   Ref<ServedConsole> keyed = Register(Brask::MakeRef<ServedConsole>("console-22"), "log-service");
   EXPECT_EQ(plain->_GetMoRef()->GetBoundKey(), "console-21");
   // The key replaces the identifier as the bound name; the reference still finds the object, as
   // the lookup below shows.
   EXPECT_EQ(keyed->_GetMoRef()->GetBoundKey(), "log-service");
   EXPECT_TRUE(plain->IsRegistered());

   Ref<Pektra::ManagedObject> found;
   EXPECT_TRUE(ZarvPektra::FindMo(keyed->_GetMoRef(), found));
   // The casts bring both sides to the same base, since the lookup returns base pointers.
   EXPECT_EQ(found.GetPtr(), static_cast<Pektra::ManagedObject *>(keyed.GetPtr()));
   Ref<Brask::Object> byId;
   EXPECT_TRUE(ZarvPektra::FindMoById("console-21", byId));
   EXPECT_EQ(byId.GetPtr(), static_cast<Brask::Object *>(static_cast<Pektra::ManagedObject *>(plain.GetPtr())));
   EXPECT_FALSE(ZarvPektra::FindMoById("console-none", byId));
   // byId held console-21 until now, so a failed lookup must clear its output and not leave the
   // earlier object there.
   EXPECT_FALSE(byId);
}

TEST_F(RegistrationTest, ASecondRegistrationEndsTheProcess) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The threadsafe child runs the test from its beginning, so it too has this first registration
   // before it tries the second one.
   Ref<ServedConsole> first = Register(Brask::MakeRef<ServedConsole>("console-23"));
   // The key is new and only the identifier is repeated, so it is the identifier that must be
   // unique.
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         ZarvPektra::RegisterMo(Brask::MakeRef<ServedConsole>("console-23").GetPtr(), "second");
      },
      "\\[ZarvPektra\\] Double register of key: 'second' and name: 'console-23'(.|\n)*NOT_REACHED .*zarvPektra");
   // The failed attempt took place in the child process; here the first object must still be
   // served.
   Ref<Pektra::ManagedObject> found;
   ASSERT_TRUE(ZarvPektra::FindMo(first->_GetMoRef(), found));
   EXPECT_EQ(found.GetPtr(), static_cast<Pektra::ManagedObject *>(first.GetPtr()));
}

// The return value tells whether the object was registered. The listener is told of the
// destruction either way.
TEST_F(RegistrationTest, UnregisteringAStrangerIsFalseAndStillClosesItsJournal) {
   Ref<ServedConsole> stranger = Brask::MakeRef<ServedConsole>("console-24");
   Ref<DestroyListener> listener(new DestroyListener());
   stranger->AddChangeListener(listener.GetPtr(), nullptr);
   EXPECT_FALSE(ZarvPektra::UnregisterMo(stranger.GetPtr()));
   EXPECT_EQ(listener->destroyedCalls, 1);

   // The contrasting case: a registered object gives true and can no longer be found by its
   // reference.
   Ref<ServedConsole> served = Brask::MakeRef<ServedConsole>("console-25");
   ZarvPektra::RegisterMo(served.GetPtr());
   EXPECT_TRUE(ZarvPektra::UnregisterMo(served.GetPtr()));
   Ref<Pektra::ManagedObject> found;
   EXPECT_FALSE(ZarvPektra::FindMo(served->_GetMoRef(), found));
}

TEST_F(RegistrationTest, LookupsCheckTheTypeAndFollowForeignReferences) {
   Ref<ServedConsole> console = Register(Brask::MakeRef<ServedConsole>("console-26"));
   // Filled beforehand, so that the failed lookup below has something to clear.
   Ref<Pektra::ManagedObject> found(console.GetPtr());

   // The records are shared by identifier: a reference of another type sees the object, unfit.
   Ref<Pektra::MoRef> misfit;
   Pektra::MoRef::Get(misfit, Pektra::GetManagedType<Servedtest::Other>(), "console-26");
   // An object is bound under this identifier, but it is not an Other, so the lookup refuses it
   // instead of returning the wrong type.
   EXPECT_FALSE(ZarvPektra::FindMo(misfit.GetPtr(), found));
   EXPECT_FALSE(found);

   // Any managed object fits the base type.
   Ref<Pektra::MoRef> base;
   Pektra::MoRef::Get(base, Pektra::GetManagedObjectType(), "console-26");
   EXPECT_TRUE(ZarvPektra::FindMo(base.GetPtr(), found));

   Ref<Pektra::MoRef> foreign;
   Pektra::MoRef::GetWithServerGuid(foreign, Pektra::GetManagedType<Servedtest::Console>(), "console-26",
                                    "guid-of-host-17");
   // The server guid makes this a different reference object, so finding the console through it
   // cannot rest on pointer equality.
   ASSERT_NE(foreign.GetPtr(), console->_GetMoRef());
   EXPECT_TRUE(ZarvPektra::FindMo(foreign.GetPtr(), found));
   EXPECT_EQ(found.GetPtr(), static_cast<Pektra::ManagedObject *>(console.GetPtr()));
}

// FindMo answers false for such a reference, while GetMo throws, and the fault carries the
// reference so that the caller can tell which object was missing.
TEST_F(RegistrationTest, GetMoOfAnUnboundReferenceThrowsNotFoundWithIt) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Servedtest::Console>(), "console-unbound");
   Ref<Pektra::ManagedObject> found;
   try {
      ZarvPektra::GetMo(ref.GetPtr(), found);
      // Reached only if nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no fault";
   } catch (const Pektra::Fault::ManagedObjectNotFound::Exception &e) {
      auto *fault = static_cast<Pektra::Fault::ManagedObjectNotFound *>(e.GetFault());
      EXPECT_EQ(fault->obj.GetPtr(), ref.GetPtr());
   }
}

// ---------------------------------------------------------------------------------------------
// The statistics walk

// Reports one property counter on top of its journal's figures.
class CachingConsole : public ServedConsole {
public:
   CachingConsole(const std::string &id, int64_t cached) : ServedConsole(id), cached(cached) {}
   // Each name takes a different way through the mapper. The # prefix marks a property's cache
   // size, so #p is reported under Property='p'; the next two become the journal entry and
   // overflow figures, and a name that the mapper does not know must leave no trace.
   void GetJournalStats(Brask::PerfCounter::LwStatsBuilder &builder) override {
      ServedConsole::GetJournalStats(builder);
      builder.AddCounter("#p", cached);
      builder.AddCounter("NumJournalEntries", 3);
      builder.AddCounter("ERPOverflows", 2);
      builder.AddCounter("Unknown", 99);
   }
   int64_t cached;
};

// A framework object that is not a managed object, for the branch of the mapper that can only
// count it.
class PlainObject : public Brask::ObjectImpl {};

// The text of a type name depends on the toolchain, so expected paths are built from it and not
// written out.
std::string Label(const std::type_info &type) { return type.name(); }

TEST(ManagedObjectMapper, NothingVisitedStillReportsBothTotalScopes) {
   // The mapper tests have no application fixture and set up the settings themselves.
   ZarvTesting::Settings();
   Brask::PerfCounter::LwStatsBuilderImpl builder;
   ZarvPektra::ManagedObjectMapper mapper;
   mapper.Report(builder);
   EXPECT_EQ(Total(builder, "/EntryCount"), 0);
   EXPECT_EQ(Total(builder, "/PropJournalStats/TotalCount"), 0);
   EXPECT_EQ(Total(builder, "/PropJournalStats/TotalJournalSize"), 0);
   EXPECT_EQ(Total(builder, "/ERProviderMixin/TotalOverflows"), 0);
   // Four of the totals are checked by name above; the exact number covers the remaining ones and
   // rules out any class scope.
   EXPECT_EQ(builder.GetAccumulators().size(), 9u);
}

// Two consoles, one plain object and one null are visited in mixed order, to show that figures are
// grouped by class and not by position.
TEST(ManagedObjectMapper, ClassesAreCountedAndTheirFiguresAddUp) {
   ZarvTesting::Settings();
   Pektra::InitTypeSystem();
   Ref<CachingConsole> first = Brask::MakeRef<CachingConsole>("console-31", 10);
   Ref<CachingConsole> second = Brask::MakeRef<CachingConsole>("console-32", 5);
   Ref<PlainObject> plain = Brask::MakeRef<PlainObject>();
   ZarvPektra::ManagedObjectMapper mapper;
   mapper.Visit(static_cast<Pektra::ManagedObject *>(first.GetPtr()));
   // A null is passed over and adds to no count.
   mapper.Visit(nullptr);
   mapper.Visit(plain.GetPtr());
   mapper.Visit(static_cast<Pektra::ManagedObject *>(second.GetPtr()));
   Brask::PerfCounter::LwStatsBuilderImpl builder;
   mapper.Report(builder);

   std::string consoles = "/Class='" + Label(typeid(CachingConsole)) + "'/";
   std::string plains = "/Class='" + Label(typeid(PlainObject)) + "'/";
   EXPECT_EQ(Total(builder, consoles + "InstanceCount"), 2);
   EXPECT_EQ(Total(builder, plains + "InstanceCount"), 1);
   // Two classes were seen, however many instances each has.
   EXPECT_EQ(Total(builder, "/EntryCount"), 2);
   // Three visited objects and two classes: 3 + 2 = 5.
   EXPECT_EQ(Total(builder, "/PropJournalStats/TotalCount"), 5) << "three visited, one more per class";
   // The two caches add up: 10 + 5.
   EXPECT_EQ(Total(builder, consoles + "Property='p'/TotalCacheSize"), 15);
   // Both consoles report 3 entries, and 3 + 3 = 6. The overflows below add up in the same way, 2
   // + 2 = 4.
   EXPECT_EQ(Total(builder, consoles + "PropJournalStats/JournalEntriesCount"), 6);
   EXPECT_EQ(Total(builder, consoles + "ERProviderMixin/Overflows"), 4);
   EXPECT_EQ(Total(builder, "/PropJournalStats/TotalJournalEntriesCount"), 6);
   EXPECT_EQ(Total(builder, "/ERProviderMixin/TotalOverflows"), 4);
   // Not a property provider: counted, and nothing more.
   EXPECT_EQ(Total(builder, plains + "PropJournalStats/JournalEntriesCount"), 0);
   // Names are searched as a whole, because a misplaced or unknown figure could turn up under a
   // path that no single lookup would ask for.
   for (const auto &[name, accumulator] : builder.GetAccumulators()) {
      EXPECT_EQ(name.find(plains + "Property="), std::string::npos) << name;
      EXPECT_EQ(name.find("Unknown"), std::string::npos) << name;
   }
}

// The mapper is filled from the registry here, not by hand, so both registered consoles must turn
// up: 7 + 7 = 14.
TEST_F(RegistrationTest, TheWalkVisitsTheServedObjects) {
   Register(Brask::MakeRef<CachingConsole>("console-33", 7));
   Register(Brask::MakeRef<CachingConsole>("console-34", 7));
   Brask::PerfCounter::LwStatsBuilderImpl builder;
   ZarvPektra::CollectManagedObjectStats(builder);
   std::string consoles = "/Class='" + Label(typeid(CachingConsole)) + "'/";
   EXPECT_EQ(Total(builder, consoles + "InstanceCount"), 2);
   EXPECT_EQ(Total(builder, consoles + "Property='p'/TotalCacheSize"), 14);
}

// The mapper's statistics collector accepts plain counters only. The overload that takes an
// accumulator factory ends the process, so a provider that uses it is noticed at once.
TEST(ManagedObjectMapperStats, CountersWithAKindAreAProgrammingError) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   ZarvPektra::ManagedObjectMapper::Stats stats;
   Brask::PerfCounter::Factory<Brask::PerfCounter::LwMeterAccumulator> meter;
   EXPECT_DEATH(
      {
         ZarvTesting::Settings();
         ZarvTesting::CopyLogToStandardError();
         stats.AddCounter("TotalSize", 1, meter);
      },
      "NOT_REACHED .*zarvPektra");
}

// ---------------------------------------------------------------------------------------------
// Web services

class WebServiceTest : public ZarvTesting::AppTest {
protected:
   // The server is set and the document root points at an existing directory before any test
   // starts a listener. The setting is made in the body because it needs the path of the temporary
   // directory.
   WebServiceTest() {
      Pektra::InitTypeSystem();
      ZarvPektra::Init(server_.GetPtr());
      root_.emplace("zarvd.webServerRoot", dir_.path());
   }
   ~WebServiceTest() override {
      // Services are started and stopped on a pool thread. The flag has to be reset separately,
      // since stopping leaves it set and the next test would see it.
      ZarvTesting::OnPool([] { ZarvPektra::StopWebServices(); });
      ZarvPektra::SetWebServiceStartedForTest(false);
   }

   // A test passes 0 or -1 for a port and an empty pipe name for what it does not want. An
   // exception from the start comes back to the caller, as the taken port test relies on.
   static void Start(int port, int tlsPort, const std::string &pipe) {
      ZarvTesting::OnPool([&] {
         ZarvPektra::StartWebServices(port, tlsPort, pipe, "", [](Pektra::SoapAdapter *adapter) {
            // Makes the servedtest version known to the adapter, so that kAction names something
            // it can serve.
            adapter->RegisterVersion(Pektra::GetVersion("servedtest.version.version0"), 2, GetDefaultLogger());
         });
      });
   }

   std::vector<std::string> Lines(int level) { return Texts(capture_, level, "Default"); }

   LogCapture capture_{{"Default", "zarvUtil"}};
   Ref<RavikAdapterServer> server_{new RavikAdapterServer()};
   TempDir dir_;
   // Optional so that a test can replace the setting while it runs. Declared after the directory,
   // it is undone before the directory goes.
   std::optional<ZarvTesting::ScopedSetting> root_;
};

// A call of configure with 5 on console-41, the body that a client would put into its envelope.
const char *kConfigure =
   "<Configure xmlns=\"urn:servedtest\"><_this type=\"Console\">console-41</_this><a>5</a></Configure>";
// The inner quotes are part of the header's value.
const char *kAction = "\"urn:servedtest/1.0\"";

// Follows a request through the whole path: HTTP, the SOAP adapter, the operation queue, a worker
// and back.
TEST_F(WebServiceTest, APostIsAnsweredThroughTheOperationQueues) {
   int port = ZarvTesting::FreeLoopbackPort();
   Start(port, -1, "");
   EXPECT_THAT(Lines(kLogInfo), testing::Contains("[ZarvPektra] SOAP adapter started on port " + std::to_string(port)));
   EXPECT_TRUE(ZarvPektra::IsWebServiceStarted());

   Ref<ServedConsole> console = Brask::MakeRef<ServedConsole>("console-41");
   ZarvPektra::RegisterMo(console.GetPtr());
   // Without workers nothing would take the queued operation, so they are started before the
   // request is sent.
   ZarvTesting::LroWorkers workers;
   RavikInvtHost::SetConnectedForTest(true);
   std::string queued = ZarvTesting::SoapPost(port, kConfigure, kAction);
   EXPECT_NE(queued.find("200 OK"), std::string::npos) << queued;
   // The console returns 6 for the 5 in the request, so the argument was decoded and the result
   // encoded.
   EXPECT_NE(queued.find(">6</returnval>"), std::string::npos) << queued;
   EXPECT_EQ(console->calls, 1);
   // The operation ran under an operation id of its own.
   EXPECT_FALSE(console->LastOpId().empty());
   RavikInvtHost::SetConnectedForTest(false);
   ZarvPektra::UnregisterMo(console.GetPtr());
}

TEST_F(WebServiceTest, ATakenPortFailsTheStartAndFillsNoSlot) {
   // Held in an optional so that the port can be given up in the middle of the test.
   std::optional<ZarvTesting::TakenLoopbackPort> taken(std::in_place);
   int port = taken->port;
   ASSERT_GT(port, 0);

   EXPECT_THROW(Start(port, -1, ""), Brask::ResourceInUseException);
   std::vector<std::string> errors = Lines(kLogError);
   // One failure gives one error line; it is matched by its beginning, as the rest depends on the
   // system.
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("[ZarvPektra] Failed to create WebService socket: ", 0), 0u) << errors[0];
   EXPECT_FALSE(ZarvPektra::IsWebServiceStarted());
   // With the test's own socket gone, a connection could only reach a listener that the failed
   // start had left behind.
   taken.reset();
   // Nothing was left listening in its place.
   EXPECT_FALSE(ZarvTesting::ConnectsTo("127.0.0.1", port));
}

TEST_F(WebServiceTest, PortsNotAskedForStartNothingButTheFlag) {
   // That port 443 starts nothing holds only for a program without a server TLS context.
   if (ZarvCommon::GetServerSslContext()) {
      GTEST_SKIP() << "this program has a server TLS context";
   }
   Start(0, 443, "");
   // The flag says that the start went through, not that anything listens.
   EXPECT_TRUE(ZarvPektra::IsWebServiceStarted());
   for (const std::string &line : Lines(kLogInfo)) {
      EXPECT_EQ(line.find("SOAP adapter started"), std::string::npos) << line;
   }
   EXPECT_TRUE(Lines(kLogError).empty());
}

TEST_F(WebServiceTest, AStaleNamedSocketIsReplaced) {
   std::string path = dir_.path() + "/soap.sock";
   // Leaves a socket file that nobody listens on, which would make a plain bind to the same path
   // fail.
   ASSERT_TRUE(ZarvTesting::LeaveStaleSocket(path));
   Start(0, -1, path);
   // Logged by another logger than the start line below. The matcher wants exactly this one
   // warning.
   EXPECT_THAT(Texts(capture_, kLogWarning, "zarvUtil"),
               testing::ElementsAre("[ZarvPektra] Found previous domain socket " + path + ". Removing..."));
   EXPECT_THAT(Lines(kLogInfo), testing::Contains("[ZarvPektra] SOAP adapter started on named pipe " + path));
   EXPECT_TRUE(ZarvTesting::ConnectsTo(path));
}

TEST_F(WebServiceTest, AMissingDocumentRootIsOnlyAWarning) {
   std::string missing = dir_.path() + "/no-such-root";
   // Covers the fixture's setting for the length of this test only.
   ZarvTesting::ScopedSetting root("zarvd.webServerRoot", missing);
   int port = ZarvTesting::FreeLoopbackPort();
   Start(port, -1, "");
   EXPECT_THAT(Lines(kLogWarning), testing::Contains("Document root directory not found at " + missing));
   // The listener still comes up, so services that need no files go on working.
   EXPECT_TRUE(ZarvTesting::ConnectsTo("127.0.0.1", port));
}

TEST_F(WebServiceTest, StoppingTwiceLogsTwiceAndReleasesEverything) {
   int port = ZarvTesting::FreeLoopbackPort();
   Start(port, -1, "");
   Ref<ServedConsole> root = Brask::MakeRef<ServedConsole>("console-42");
   ZarvPektra::RegisterRootMo(root.GetPtr());
   // Taken after the registration, so the count includes the reference held for the root object.
   int before = root->GetRefCount();
   ZarvTesting::OnPool([] { ZarvPektra::StopWebServices(); });
   // The second stop finds nothing left to release, must not fail and logs its line again.
   ZarvTesting::OnPool([] { ZarvPektra::StopWebServices(); });
   EXPECT_EQ(Pektra::GetAdapterServer(), nullptr);
   // Exactly one reference less after two stops: the second one did not release the object again.
   EXPECT_EQ(root->GetRefCount(), before - 1) << "the root object is released";
   EXPECT_TRUE(ZarvPektra::IsWebServiceStarted()) << "the flag stays";
   int stopped = 0;
   for (const std::string &line : Lines(kLogInfo)) {
      stopped += line == "[ZarvPektra] stopped" ? 1 : 0;
   }
   EXPECT_EQ(stopped, 2);
   // Polled, because the port may go on accepting for a moment after the stop has returned.
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !ZarvTesting::ConnectsTo("127.0.0.1", port); }));
   ZarvPektra::UnregisterMo(root.GetPtr());
}

// Whoever reaches the port can have each of these requests refused as often as it likes: the log keeps the first of each kind and says how many more came, not a line
// for each.
class StrangerLinesTest : public WebServiceTest {
protected:
   // At the agent's own level: the capture need not hold each request's trivia.
   StrangerLinesTest() { SetLoggerLevel("Default", "info", false); }

   // Lines at info and above from the record at mark on, but the pool's: it grows as it is
   // busy, by a bounded number of threads.
   std::vector<LogCapture::Record> Since(size_t mark) {
      std::vector<LogCapture::Record> found;
      std::vector<LogCapture::Record> records = capture_.Records();
      for (size_t i = mark; i < records.size(); ++i) {
         // Levels grow with detail, so at most kLogInfo keeps errors, warnings and infos.
         if (records[i].level <= kLogInfo && records[i].logger != "ThreadPool") {
            found.push_back(records[i]);
         }
      }
      return found;
   }
   // Puts the records into the failure messages, where a wrong count alone would not say which
   // line was unexpected.
   static std::string Joined(const std::vector<LogCapture::Record> &records) {
      std::string text;
      for (const LogCapture::Record &record : records) {
         text += std::to_string(record.level) + " " + record.logger + ": " + record.text + "\n";
      }
      return text;
   }

   // Time moves only when the test advances it, so a summary cannot come in the middle of the
   // thousand requests, however long they take.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
};

// The length is computed from the body, so even a body that is not XML arrives complete and is
// refused for its content and not as a cut request.
std::string Post(const std::string &action, const std::string &body) {
   return "POST /sdk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: " + action +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(StrangerLinesTest, AThousandOfAKindLeaveTheirFirstLineAndACount) {
   // Left open on purpose: one case closes it properly, and the case with broken XML does not.
   const std::string envelope =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>";
   struct Line {
      int level;
      const char *begins;  // how the line that is kept begins
      const char *what;  // what its summary says was counted
   };
   // One kind of request with every line it causes. The unsupported version causes two, a warning
   // and an error, and each is kept and counted on its own.
   struct Case {
      const char *name;
      bool root;  // whether the server has its document root
      std::string request;
      std::vector<Line> lines;  // what each request makes the server say, by kind
   } cases[] = {
      {"a method the server does not know",
       true,
       "BREW /sdk HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {{kLogWarning, "HTTP parser failed: ", "HTTP requests were refused"}}},
      {"a SOAP action of a version no one serves",
       true,
       Post("\"urn:nosuch/9.9\"", envelope + "<Hello xmlns=\"urn:nosuch\"/></soapenv:Body></soapenv:Envelope>"),
       {{kLogWarning, "Unsupported version URI \"urn:nosuch/9.9\"", "SOAP requests named an unsupported version"},
        {kLogError, "Unsupported version URI \"urn:nosuch/9.9\"", "SOAP requests were refused"}}},
      {"a SOAP body that is not XML",
       true,
       Post(kAction, envelope + "<Configure xmlns=\"urn:servedtest\"><</a>"),
       {{kLogError, "", "SOAP requests were refused"}}},
      {"a page asked of a server without its root",
       false,
       "GET /sdk/vm-42.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {{kLogWarning, "Empty WSDL root, failing", "HTTP requests were refused"}}},
   };
   int port = ZarvTesting::FreeLoopbackPort();
   bool root = true;
   Start(port, -1, "");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The document root is looked at when the services start, so a case that needs another root
      // needs a restart. Stopping also drops the adapter server, hence the new Init before the
      // start.
      if (c.root != root) {
         ZarvTesting::OnPool([] { ZarvPektra::StopWebServices(); });
         ZarvPektra::Init(server_.GetPtr());
         root_.emplace("zarvd.webServerRoot", dir_.path() + "/no-such-root");
         Start(port, -1, "");
         root = c.root;
      }
      const size_t kinds = c.lines.size();
      // Everything before this index belongs to the start or to earlier cases and is left out of
      // the counts.
      size_t mark = capture_.Records().size();
      EXPECT_FALSE(ZarvTesting::HttpExchange(port, c.request).empty());
      // The first line of each kind must come without any movement of the clock.
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Since(mark).size() >= kinds; })) << "said at once";
      std::vector<LogCapture::Record> first = Since(mark);
      ASSERT_EQ(first.size(), kinds) << Joined(first);
      // The lines are compared by position, so their order has to match the order in the table.
      for (size_t k = 0; k < kinds; ++k) {
         EXPECT_EQ(first[k].level, c.lines[k].level) << Joined(first);
         EXPECT_EQ(first[k].text.rfind(c.lines[k].begins, 0), 0u) << Joined(first);
      }
      // Each line is said or counted before its answer is sent.
      for (int i = 1; i < 1000; ++i) {
         ASSERT_FALSE(ZarvTesting::HttpExchange(port, c.request).empty()) << i;
      }
      // After a thousand requests there are still only the first lines.
      EXPECT_EQ(Since(mark).size(), kinds) << Joined(Since(mark));
      // Moves past one whole interval, which makes the summaries due.
      clock_.Advance(ZarvSummedLines::kDefaultIntervalMicros);
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Since(mark).size() >= 2 * kinds; }));
      ZarvTesting::Briefly();
      std::vector<LogCapture::Record> all = Since(mark);
      // Checked again after a short wait, so that a surplus summary would show: two lines per
      // kind, the first one and its count.
      ASSERT_EQ(all.size(), 2 * kinds) << Joined(all);
      for (size_t k = 0; k < kinds; ++k) {
         EXPECT_EQ(all[kinds + k].level, c.lines[k].level) << Joined(all);
         // One request was logged and 999 were only counted. All of them came from one address, so
         // its share in brackets is the full 999.
         EXPECT_EQ(all[kinds + k].text,
                   "In the last 10 s, 999 more " + std::string(c.lines[k].what) + ", from 127.0.0.1 (999)");
      }
   }
}

}  // namespace
