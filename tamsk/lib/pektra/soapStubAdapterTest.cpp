/*
 * Drives the SOAP stub adapter over loopback HTTP, against either the project's own SOAP server
 * with a small console behind it or a scripted HTTP stub whose answers can be chosen and held
 * back. A call enters through a generated stub or straight through the adapter, travels over a
 * user agent from the fixture's connection pool, and comes back as a value, an exception or the
 * arguments of a callback. The scripted fixture is the base for those on version negotiation,
 * asynchronous calls, keep-alive checks on simulated time, and tracing. Teardown order matters
 * throughout: connections must end while the client's threads still run. Some tests also turn
 * process-wide switches, which they or their fixtures set back.
 */
#include "tamsk/lib/pektra/soapStubAdapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <thread>

#include "demo/demoTypes.h"
#include "tamsk/lib/brask/http/httpClientPool.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/system/posix/threadPosix.h"
#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/soap/invalidResponse.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/mockTracerTestSupport.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/pektra/namespaceService.h"
#include "tamsk/lib/pektra/pektraSoapRequestHandler.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/pektra/soapServerTestSupport.h"
#include "tamsk/lib/pektra/stubImpl.h"
#include "tamsk/lib/pektra/threadRequestContext.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "testing/httpStub/httpStub.h"

namespace Pektra {
namespace {

// Serves the demo package's console: configure answers a + 1, or the fault Derived with code a
// for a of 15; listKeys answers an empty list. Records the calls' targets and operation ids.
class ConsoleServer : public AdapterServer, public Brask::ObjectImpl {
public:
   // Both ways of running an activation finish the work on the calling thread, so the result is
   // set, or the fault thrown, by the time either returns.
   void InvokeSync(Activation *a) override { Run(a); }
   void Dispatch(Activation *a) override { Run(a); }
   bool ValidateActivation(Activation *) override { return true; }
   void RunActivation(Activation *) override {}
   // No object stands behind a reference here. Run answers from the method name and the arguments
   // alone, so a lookup has nothing to find and throws.
   void LookupObject(const MoRef *, Brask::Ref<PropertyProvider> &) override {
      throw Brask::NotFoundException("Object not found");
   }
   void RegisterObject(ManagedObject *) override {}
   void UnregisterObject(ManagedObject *) override {}
   void FilterResult(Activation *, Any *value, Brask::Ref<Any> &out) override { out = value; }

   // Returns a copy made under the lock, because Run appends from the server's threads while the
   // test reads.
   std::vector<std::string> Seen() {
      std::lock_guard<std::mutex> lock(mutex);
      return seen;
   }

private:
   // Notes the call before it answers, so that a call ending in the fault is listed too. A fault
   // leaves by exception with no result set.
   void Run(Activation *a) {
      // The reference is empty when the request carried no operation id; the record then shows a
      // dash, as in "configure console-1 -".
      Brask::Ref<Any> opId = a->GetRequestContext()->GetValue("operationID");
      {
         // The lock covers the append alone; building the answer or throwing the fault happens
         // after it is released.
         std::lock_guard<std::mutex> lock(mutex);
         seen.push_back(a->GetMethod()->GetName() + " " + a->GetMoRef()->GetId() + " " +
                        (opId ? static_cast<Primitive<std::string> *>(opId.GetPtr())->GetValue() : "-"));
      }
      if (a->GetMethod()->GetName() == "listKeys") {
         // An empty array goes out as no element at all.
         Brask::Ref<Any> none(new DataArray<Demo::Key>());
         a->GetResponse()->SetResult(none.GetPtr());
         return;
      }
      // Whatever is not listKeys is handled as configure. The cast is unchecked, so the first
      // argument must be a 32-bit integer.
      int32_t first = static_cast<Primitive<int32_t> *>(a->GetArgs()[0].GetPtr())->GetValue();
      if (first == 15) {
         Brask::Ref<Demo::Fault::Derived> fault(new Demo::Fault::Derived());
         fault->code = 15;
         fault->Throw();
      }
      Brask::Ref<Any> result(new Primitive<int32_t>(first + 1));
      a->GetResponse()->SetResult(result.GetPtr());
   }

   std::mutex mutex;
   std::vector<std::string> seen;
};

// The version used both for binding the server and for the plain adapters, so the two ends speak
// the same one.
const Version *Demo0() { return GetVersion("demo.version.version0"); }

// Waits (30 s at most) for a condition that other threads bring about.
template <class Condition>
bool Eventually(Condition condition) {
   // The standard steady clock runs in real time, so this deadline also works in the tests that
   // put Brask's clock on simulated time.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   // The condition is tried before the deadline is looked at, so one that already holds succeeds
   // without a sleep. It runs on the calling thread, possibly many times, and must bear being
   // repeated.
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// The client's connection pool; without a stream test environment, its completions run on a
// thread pool of which the test thread is one.
struct ClientSide {
   // With ownThreads false no thread pool is made and threads stays null, which the destructor
   // checks. The configuration is created either way.
   explicit ClientSide(bool ownThreads) {
      Brask::Service::CreateScratchConfig(config);
      if (ownThreads) {
         threads = Brask::MakeRef<Brask::System::ThreadPoolFair>(Brask::System::ThreadPoolFairSettings{},
                                                                 Brask::MakeRef<Brask::System::ThreadControlPosix>());
         threads->Init();
         // Makes the constructing thread a member of the pool. The destructor undoes this with
         // DelistThread, so the object should be created and destroyed on the same thread.
         threads->EnlistThread();
      }
   }
   // The steps depend on each other: connections are brought to an end while pool threads can
   // still run their completions, then this thread leaves the pool, the pool shuts down, and the
   // last wait confirms that its threads are gone.
   ~ClientSide() {
      Quiesce();
      if (threads) {
         threads->DelistThread();
         threads->Shutdown();
         EXPECT_TRUE(Brask::System::ThreadPoolFair::WaitForLiveThreads(0, 30 * 1000 * 1000));
      }
   }

   // Requests ended early (cancelled, timed out, reset) may still be connecting; their
   // completions must run before the threads go, or they stay queued for ever.
   void Quiesce() {
      // One close is not enough, since a request that is still connecting can open its connection
      // afterwards. The loop therefore closes again each time it finds a connection open.
      CloseConnections();
      EXPECT_TRUE(Eventually([this] {
         for (auto &spec : specs) {
            // The first open connection ends the pass, and the next poll starts over from the
            // first spec. Success thus means that one whole pass found a count of zero for every
            // spec.
            if (pool->GetOpenCount(spec.GetPtr()) != 0) {
               CloseConnections();
               return false;
            }
         }
         return true;
      })) << "client connections left open";
   }

   // Reaches the connections of each agent that AgentFor has made, through the specs it collected.
   void CloseConnections() {
      for (auto &spec : specs) {
         pool->CloseConnections(spec.GetPtr());
      }
   }

   // cookies: the cookie store's first contents, as a "Cookie" header.
   Brask::Ref<Brask::Http::UserAgent> AgentFor(int port, const std::string &cookies = "") {
      // Each call makes a new connection spec and a new cookie store, so agents don't share
      // cookies even when they go to the same port. What they share is the pool.
      Brask::Ref<Brask::Http::ConnectionSpec> spec;
      Brask::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
      // Quiesce and CloseConnections find connections by these specs; an agent whose spec was not
      // kept here would be missed at teardown.
      specs.push_back(spec);
      Brask::Ref<Brask::Http::CookieStore> store;
      Brask::Http::CreateCookieStore(cookies, store);
      Brask::Ref<Brask::Http::UserAgent> agent;
      Brask::Http::CreateUserAgent(spec.GetPtr(), store.GetPtr(), pool.GetPtr(), agent);
      return agent;
   }

   // Null unless the constructor was asked for threads of its own. Tests also use it to enlist
   // further threads that make calls.
   Brask::Ref<Brask::System::ThreadPoolFair> threads;
   Brask::Ref<Brask::Service::Config> config;
   std::vector<Brask::Ref<Brask::Http::ConnectionSpec>> specs;
   Brask::Ref<Brask::Http::HttpConnectionPoolImpl> pool{
      Brask::MakeRef<Brask::Http::HttpConnectionPoolImpl>(5, 900000000, 0, nullptr)};
};

// Runs generated stubs and the project's server in one process. A test must call StartServer
// before it makes an adapter, because port stays 0 until then.
class SoapStubs : public ::testing::Test {
protected:
   ~SoapStubs() override {
      // The client's connections end first, so that the server sees each of them go; the
      // server's sockets run on the client's threads, which therefore stop last.
      client->Quiesce();
      soap.reset();
      // The count is asked of the connection class and not of the client's pool, so the wait is
      // not limited to the connections the client opened.
      EXPECT_TRUE(env.WaitFor([] { return Brask::Http::HttpConnection::GetLiveCount() == 0; }));
      // Runs the destructor of ClientSide, which quiesces once more and then stops the threads.
      // Client and server are held in optionals so that they can be ended here in this order, and
      // not in the order of the members.
      client.reset();
      EXPECT_TRUE(env.Pool().WaitUntilQuiet());
   }

   // The project's own SOAP server for the demo package on a loopback port.
   void StartServer() {
      // Bind comes before Start, so the service is in place when the first request arrives. The
      // port is read after Start and is what the tests hand to Adapter.
      Brask::Service::CreateScratchConfig(config);
      soap.emplace(logger, config);
      soap->Bind(server.GetPtr(), Demo0(), LoopbackSoapServer::kNamespaceDefault);
      soap->Start();
      port = soap->Port();
   }

   // The blocking time-out is the caller's choice, given in microseconds, with -1 as the default.
   // Zero would be a real setting: a call would then time out at once while its answer is
   // outstanding.
   Brask::Ref<SoapStubAdapterImpl> Adapter(int toPort, const std::string &path, int64_t blocking = -1) {
      Brask::Ref<SoapStubAdapterImpl> adapter;
      SoapStubAdapterTimeouts timeouts;
      timeouts.blockingTimeoutMicros = blocking;
      // The keep-alive check is tested against the scripted server.
      timeouts.pingIntervalMicros = -1;
      CreateSoapStubAdapterForPath(client->AgentFor(toPort).GetPtr(), path, Demo0(), logger, nullptr, timeouts,
                                   adapter);
      return adapter;
   }

   // Makes a stub for the object id "console-1", the id that appears in the server's records.
   // Without a context the stub adds no values of its own to a call. The result is null if the
   // stub is not a Demo::Console.
   Brask::Ref<Demo::Console> Console(StubAdapter *adapter, RequestContext *context = nullptr) {
      Brask::Ref<ManagedObject> stub;
      GetManagedType<Demo::Console>()->CreateStub("console-1", adapter, context, stub);
      return Brask::Ref<Demo::Console>(dynamic_cast<Demo::Console *>(stub.GetPtr()));
   }

   // Gives -1 when the call returned without a result. The server answers a + 1, so for the small
   // positive inputs used here -1 cannot be taken for an answer.
   static int32_t Configure(Demo::Console *console, int32_t a) {
      Optional<int32_t> result;
      Brask::Ref<Demo::Key> key(new Demo::Key());
      key->key = "k";
      // Only the first argument decides the server's answer; the unset string, the key, the null
      // and the 0 are there to fill the signature.
      console->Configure(a, Optional<std::string>(), key.GetPtr(), nullptr, 0, result);
      return result.isSet ? result.value : -1;
   }

   // Declared first and therefore destroyed last, after the client and the server that the
   // destructor body has already ended.
   Brask::System::Testing::StreamTestEnvironment env;
   std::optional<ClientSide> client{std::in_place, true};
   Brask::Service::LogCapture capture{{"SoapStubs"}};
   Brask::Ref<Brask::Service::Logger> logger = Brask::Service::CreateLogger("SoapStubs");
   Brask::Ref<Brask::Service::Config> config;
   Brask::Ref<ConsoleServer> server{new ConsoleServer()};
   std::optional<LoopbackSoapServer> soap;
   int port = 0;
};

// Follows one value and one fault through the whole path: 5 comes back as 6, and 15 comes back as
// the fault Derived with its code intact, thrown as that fault's own exception type.
TEST_F(SoapStubs, AGeneratedStubRoundTripsWithTheServer) {
   StartServer();

   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter(port, "/sdk");
   Brask::Ref<Demo::Console> console = Console(adapter.GetPtr());
   EXPECT_EQ(Configure(console.GetPtr(), 5), 6);

   try {
      Configure(console.GetPtr(), 15);
      ADD_FAILURE() << "the fault was not thrown";
   } catch (const Demo::Fault::Derived::Exception &e) {
      EXPECT_EQ(static_cast<Demo::Fault::Derived *>(e.GetFault())->code, 15);
   }
   // Both calls show a dash because neither the stub nor the thread has set an operation id. The
   // second is listed although it ended in a fault, since the server records a call before
   // answering.
   EXPECT_EQ(server->Seen(), (std::vector<std::string>{"configure console-1 -", "configure console-1 -"}));
   // The adapter stays usable after a fault.
   EXPECT_EQ(Configure(console.GetPtr(), 1), 2);
}

// The thread's value is looked up anew for each call. The five calls go from the stub's own id to
// the outer one, the inner one, back to the outer one when the inner scope ends, and back to the
// stub's.
TEST_F(SoapStubs, TheThreadsOperationIdBeatsTheStubs) {
   StartServer();
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter(port, "/sdk");
   Brask::Ref<RequestContext> own;
   CreateRequestContext(own);
   // Belongs to the stub and applies when the thread has no operation id, which is the case for
   // the first and the last call.
   own->SetValue("operationID", Box(std::string("op-stub")));
   Brask::Ref<Demo::Console> console = Console(adapter.GetPtr(), own.GetPtr());
   Configure(console.GetPtr(), 1);
   {
      ThreadRequestContext::ScopedValue outer("operationID", "op-outer");
      Configure(console.GetPtr(), 1);
      {
         // Hides the outer value for this block alone; its destructor brings "op-outer" back for
         // the next call.
         ThreadRequestContext::ScopedValue inner("operationID", "op-inner");
         Configure(console.GetPtr(), 1);
      }
      Configure(console.GetPtr(), 1);
   }
   Configure(console.GetPtr(), 1);
   std::vector<std::string> seen = server->Seen();
   ASSERT_EQ(seen.size(), 5u);
   EXPECT_EQ(seen, (std::vector<std::string>{"configure console-1 op-stub", "configure console-1 op-outer",
                                             "configure console-1 op-inner", "configure console-1 op-outer",
                                             "configure console-1 op-stub"}));
}

TEST_F(SoapStubs, AStubCallsWithoutWaitingUnderTheThreadsContext) {
   StartServer();
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter(port, "/sdk");
   Brask::Ref<Demo::Console> console = Console(adapter.GetPtr());
   // The generated class exposes the blocking call; the call with a callback is reached through
   // the Stub interface, so the cast must succeed before the test can go on.
   auto *stub = dynamic_cast<Stub *>(console.GetPtr());
   ASSERT_TRUE(stub);
   Brask::Ref<Demo::Key> key(new Demo::Key());
   // The same five arguments in the same order as in the blocking Configure helper, but boxed by
   // hand; a null entry stands for an argument that is not set.
   MethodArgs args{Brask::Ref<Any>(Box(int32_t(8))), nullptr, Brask::Ref<Any>(key.GetPtr()), nullptr,
                   Brask::Ref<Any>(Box(int32_t(0)))};
   // The callback refers to these locals and runs on another thread, so they are declared ahead of
   // the call and the test waits for it below.
   std::mutex mutex;
   std::condition_variable done;
   Brask::Ref<Any> result;
   bool called = false;
   Brask::Ref<Brask::System::ScheduledItem> pending;
   {
      // The scope ends as soon as the call has been started. That the server still sees "op-async"
      // shows that the context is taken at the start and need not last until the answer.
      ThreadRequestContext::ScopedValue scope("operationID", "op-async");
      stub->_InvokeWithCallback(
         GetManagedType<Demo::Console>()->FindMethod("configure"), args,
         [&](Brask::System::ScheduledItem *, Brask::Exception *error, Any *value) {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(error, nullptr);
            // The assignment takes a reference of its own, so the value can be examined after the
            // callback has returned.
            result = value;
            called = true;
            done.notify_all();
         },
         pending);
   }
   std::unique_lock<std::mutex> lock(mutex);
   // The predicate covers a callback that ran before the wait began; its notification would
   // otherwise be lost and the wait would last the full 30 seconds.
   ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return called; }));
   ASSERT_TRUE(result);
   // The server adds one to the argument: 8 becomes 9.
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(result.GetPtr())->GetValue(), 9);
   EXPECT_EQ(server->Seen(), (std::vector<std::string>{"configure console-1 op-async"}));
}

// Talks to a stub that returns prepared answers by path; a path nobody has prepared gives 404. The
// stub is declared last, so it goes first and the client's threads are still there when it does.
class ScriptedStubs : public ::testing::Test {
protected:
   // Sets the blocking time-out alone. The ping interval stays unset and falls back to the
   // configured or default value, so these adapters are not made with pings switched off.
   Brask::Ref<SoapStubAdapterImpl> Adapter(const std::string &path, int64_t blocking = -1) {
      Brask::Ref<SoapStubAdapterImpl> adapter;
      SoapStubAdapterTimeouts timeouts;
      timeouts.blockingTimeoutMicros = blocking;
      CreateSoapStubAdapterForPath(client.AgentFor(stub.Port()).GetPtr(), path, Demo0(), logger, nullptr, timeouts,
                                   adapter);
      return adapter;
   }
   // Calls the adapter directly, with a reference and a method looked up by name, and so leaves
   // the generated stub out. The null before result is the request context. Errors pass through to
   // the caller.
   void Call(StubAdapter *adapter, Brask::Ref<Any> &result) {
      const ManagedMethod *configure = GetManagedType<Demo::Console>()->FindMethod("configure");
      Brask::Ref<MoRef> ref;
      MoRef::Get(ref, GetManagedType<Demo::Console>(), "console-1");
      Brask::Ref<Demo::Key> key(new Demo::Key());
      MethodArgs args{Brask::Ref<Any>(Box(int32_t(3))), nullptr, Brask::Ref<Any>(key.GetPtr()), nullptr,
                      Brask::Ref<Any>(Box(int32_t(0)))};
      adapter->InvokeMethod(ref.GetPtr(), configure, args, nullptr, result);
   }

   ClientSide client{true};
   Brask::Service::LogCapture capture{{"ScriptedStubs"}};
   Brask::Ref<Brask::Service::Logger> logger = Brask::Service::CreateLogger("ScriptedStubs");
   Testing::HttpStub stub;
};

// Wraps a body in a SOAP envelope. The text goes in unescaped, so it must be well-formed XML
// already, except where a test wants it otherwise.
std::string Response(const std::string &body) {
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>" +
          body + "</soapenv:Body></soapenv:Envelope>";
}

// Pins the request down to its bytes: request line, headers, envelope prolog and closing tags. The
// parts between, which depend on the arguments, are left open.
TEST_F(ScriptedStubs, TheRequestIsOnePostOfTheEnvelope) {
   stub.Serve("/sdk", Response("<ConfigureResponse xmlns=\"urn:demo\"><returnval>4</returnval></ConfigureResponse>"));
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter("/sdk");
   Brask::Ref<Any> result;
   Call(adapter.GetPtr(), result);
   ASSERT_TRUE(result);
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(result.GetPtr())->GetValue(), 4);

   std::vector<std::string> raw = stub.RawRequests();
   // Exactly one request: a call neither asks anything beforehand nor sends itself twice. The
   // assertion also guards the access to the first element.
   ASSERT_EQ(raw.size(), 1u);
   const std::string &r = raw[0];
   // Searching backwards from position 0 can match only at the very start, so a result of 0 means
   // "begins with". The same idiom is used for prefixes throughout these tests.
   EXPECT_EQ(r.rfind("POST /sdk HTTP/1.1\r\n", 0), 0u) << r;
   EXPECT_NE(r.find("Content-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << r;
   EXPECT_NE(r.find("SOAPAction: \"urn:demo/1.0\"\r\n"), std::string::npos) << r;
   // The headers end at the first empty line; the 4 skips its two line breaks, leaving the body.
   std::string body = r.substr(r.find("\r\n\r\n") + 4);
   const std::string prolog =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
   // Checks the expected text itself, so that a slip in editing this literal shows up apart from a
   // change in what the adapter sends.
   EXPECT_EQ(prolog.size(), 276u);
   EXPECT_EQ(body.rfind(prolog + "<soapenv:Body>\n<Configure xmlns=\"urn:demo\">", 0), 0u) << body;
   EXPECT_EQ(body.find("Header"), std::string::npos) << "no header without a context";
   const std::string end = "\n</soapenv:Body>\n</soapenv:Envelope>";
   // The sizes are unsigned: with a body shorter than the ending, the subtraction below would wrap
   // round to a huge position and substr would throw.
   ASSERT_GE(body.size(), end.size());
   EXPECT_EQ(body.substr(body.size() - end.size()), end);
}

TEST_F(ScriptedStubs, OutcomesBecomeTheirErrors) {
   // Each row is an answer and the start of the message it must lead to. An envelope without a
   // body, a body without a fault and mismatched tags each have their own text. The last row has
   // status 200 and still fails, because the element inside is not the expected response.
   struct Case {
      const char *path;
      int status;
      const char *reason;
      std::string body;
      const char *text;
   } cases[] = {
      {"/no-body", 500, "Internal Server Error", "<soapenv:Envelope xmlns:soapenv=\"urn:x\"/>", "Missing Body"},
      {"/no-fault", 500, "Internal Server Error", Response("<x/>"), "Missing Fault"},
      {"/garbage", 500, "Internal Server Error", "<a><b></a>", "at line number 1, "},
      {"/bad-result", 200, "OK", Response("<Other/>"), "Fault cause: pektl.fault.SystemError"},
   };
   for (const Case &c : cases) {
      stub.Serve(c.path, c.status, c.reason, c.body);
      Brask::Ref<Any> result;
      // Only the expected exception type is caught. Any other leaves the test body, and the
      // framework reports it as a failure.
      try {
         // The temporary adapter lives until the end of the full expression, which is long enough
         // for the blocking call.
         Call(Adapter(c.path).GetPtr(), result);
         ADD_FAILURE() << c.path << ": no error";
      } catch (const Brask::Soap::InvalidResponseException &e) {
         EXPECT_EQ(e.GetMessage().rfind(c.text, 0), 0u) << c.path << ": " << e.GetMessage();
      }
   }
   Brask::Ref<Any> result;
   // This path was never given an answer. A status without a SOAP meaning is reported as an HTTP
   // exception that carries the code, not as an invalid response.
   try {
      Call(Adapter("/missing").GetPtr(), result);
      ADD_FAILURE() << "no error for 404";
   } catch (const Brask::Http::HttpException &e) {
      EXPECT_EQ(e.GetStatusCode(), 404);
      EXPECT_EQ(e.GetMessage(), "HTTP error response: Not Found");
   }
}

TEST_F(ScriptedStubs, AClosedAdapterRefusesCalls) {
   Brask::Ref<Any> result;
   Brask::Ref<SoapStubAdapterImpl> closed = Adapter("/sdk");
   closed->Reset();
   // The second close must be harmless: it neither throws nor changes what follows.
   closed->Reset();
   EXPECT_THROW(Call(closed.GetPtr(), result), Brask::InvalidStateException);
   // A closed adapter has given up its user agent, so the output reference stays empty.
   Brask::Ref<ServiceUserAgent> agent;
   closed->GetUserAgent(agent);
   EXPECT_FALSE(agent);
}

// A value given by the caller wins over the configuration, which wins over the default. The
// configuration counts in seconds, the others in microseconds: a configured 7 gives 7000000, while
// a given 5 stays 5.
TEST(SoapStubSettings, TimeoutsComeFromTheCallerTheConfigurationOrTheDefault) {
   const char *key = "pektra/soapStubAdapter/pingIntervalSeconds";
   Brask::Ref<Brask::Service::Config::View> root;
   Brask::Service::LogCapture capture{{"SoapStubSettings"}};
   Brask::Ref<Brask::Service::Logger> logger = Brask::Service::CreateLogger("SoapStubSettings");
   // The special values 0 and -1 are accepted from the configuration, and -1 is not scaled. A
   // configured -5 is out of range and gives way to the default of 30000000.
   struct Case {
      std::optional<int64_t> configured;
      std::optional<int64_t> given;
      int64_t expected;
   } cases[] = {
      {{}, {}, 30000000},          {int64_t(7), {}, 7000000},     {int64_t(0), {}, 0}, {int64_t(-1), {}, -1},
      {int64_t(-5), {}, 30000000}, {int64_t(7), int64_t(-1), -1}, {{}, int64_t(5), 5},
   };
   for (const Case &c : cases) {
      // A new configuration for each case keeps a value set by one case from reaching the next,
      // which may be the one that tests its absence.
      Brask::Ref<Brask::Service::Config> fresh;
      Brask::Service::CreateScratchConfig(fresh);
      fresh->GetRootView(root);
      if (c.configured) {
         root->SetLong(key, *c.configured);
      }
      // In the failure message 99 marks a value that was not set; no case uses 99 itself.
      EXPECT_EQ(ReadTimeoutSetting(c.given, key, "pingInterval", 30000000, root.GetPtr(), logger.GetPtr()), c.expected)
         << (c.configured ? *c.configured : 99) << " " << (c.given ? *c.given : 99);
   }
   // A bad configured value is logged and replaced. The message names the default in seconds, so
   // 30000000 microseconds appear as 30.
   EXPECT_TRUE(
      capture.Has(Brask::Service::kLogError,
                  "pektra/soapStubAdapter/pingIntervalSeconds out of range: -5, ignoring and using default:30"));
   try {
      // A bad value from the caller is treated more strictly than one from the configuration: it
      // throws instead of falling back. The name in the message is the third argument.
      ReadTimeoutSetting(int64_t(-5), key, "blockingTimeout", 1, root.GetPtr(), logger.GetPtr());
      ADD_FAILURE() << "no error";
   } catch (const Brask::InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "negative SoapStubAdapter blockingTimeout");
   }
}

// With no time-outs given the defaults apply, in microseconds: 30 minutes for a blocking call, 30
// seconds between pings and 120 seconds for a ping's answer.
TEST(SoapStubSettings, AdaptersGetTheDefaultsAndTheirOwnLoggers) {
   ClientSide client(true);
   // Nothing is sent in this test, so the port needs no server behind it; the agent is there to
   // bind the adapters to.
   Brask::Ref<ServiceUserAgent> bound(new ServiceUserAgent(client.AgentFor(1).GetPtr(), "/sdk"));
   Brask::Ref<SoapStubAdapterImpl> first;
   Brask::Ref<SoapStubAdapterImpl> second;
   CreateSoapStubAdapter(bound.GetPtr(), Demo0(), nullptr, nullptr, {}, first);
   CreateSoapStubAdapter(bound.GetPtr(), Demo0(), nullptr, nullptr, {}, second);
   EXPECT_EQ(first->GetBlockingTimeout(), 1800000000);
   EXPECT_EQ(first->GetPingInterval(), 30000000);
   EXPECT_EQ(first->GetPingTimeout(), 120000000);
   const std::string name = first->GetLogger()->GetName();
   // The name has the form "pektra.soapStub[12]". The number depends on how many adapters came
   // before, so the test reads the first one's and expects the second to have the next.
   const size_t open = name.rfind('[');
   ASSERT_NE(open, std::string::npos) << name;
   EXPECT_EQ(name.substr(0, open), "pektra.soapStub");
   // The conversion stops at the closing bracket, the first character that is not a digit.
   const int n = std::stoi(name.substr(open + 1));
   EXPECT_EQ(second->GetLogger()->GetName(), "pektra.soapStub[" + std::to_string(n + 1) + "]");
   try {
      // A missing version is refused on creation, with a message that says which connection it was
      // meant for.
      CreateSoapStubAdapter(bound.GetPtr(), nullptr, nullptr, nullptr, {}, first);
      ADD_FAILURE() << "no error";
   } catch (const Brask::InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "No version for PEKTL calls to " + bound->GetConnectionSpec()->ToString());
   }
}

// With the switch off an adapter's guid is empty; with it on, each adapter gets one of its own, an
// underscore followed by lower-case hexadecimal digits.
TEST(SoapStubSettings, AFakeServerGuidTellsAdaptersApart) {
   ClientSide client(true);
   Brask::Ref<ServiceUserAgent> bound(new ServiceUserAgent(client.AgentFor(1).GetPtr(), "/sdk"));
   // Without an application nothing is scheduled by the switch.
   const bool before = MoRef::UseFakeServerGuid();
   MoRef::StartCache(false);
   Brask::Ref<SoapStubAdapterImpl> plain;
   CreateSoapStubAdapter(bound.GetPtr(), Demo0(), nullptr, nullptr, {}, plain);
   MoRef::StartCache(true);
   Brask::Ref<SoapStubAdapterImpl> first;
   Brask::Ref<SoapStubAdapterImpl> second;
   CreateSoapStubAdapter(bound.GetPtr(), Demo0(), nullptr, nullptr, {}, first);
   CreateSoapStubAdapter(bound.GetPtr(), Demo0(), nullptr, nullptr, {}, second);
   // Restored before the checks, so that an assertion that ends the test early cannot leave it
   // changed. The guids are read after this, so they must have been fixed when the adapters were
   // made.
   MoRef::StartCache(before);
   EXPECT_EQ(plain->GetServerGuid(), "");
   for (const std::string &guid : {first->GetServerGuid(), second->GetServerGuid()}) {
      // At least one digit must follow the underscore; otherwise the search for a non-digit below
      // would pass on an empty rest.
      ASSERT_GT(guid.size(), 1u);
      EXPECT_EQ(guid[0], '_');
      EXPECT_EQ(guid.find_first_not_of("0123456789abcdef", 1), std::string::npos) << guid;
   }
   EXPECT_NE(first->GetServerGuid(), second->GetServerGuid());
}

// A user agent whose sends fail with a certificate the caller does not accept.
class RejectingAgent : public Brask::Http::UserAgent, public Brask::ObjectImpl {
public:
   explicit RejectingAgent(Brask::Http::UserAgent *real) : _real(real) {}
   // Every way to send or to wait ends in the same exception. The asynchronous form throws from
   // the call itself, before it hands out a pending item or uses the completion.
   void SendRequest(Brask::Http::ClientRequest *, Brask::Ref<Brask::Http::ClientResponse> &) override { Reject(); }
   void SendRequestAsync(Brask::Http::ClientRequest *, const Brask::Http::ResponseCompletion &,
                         Brask::Ref<Brask::Http::PendingRequestItem> &) override {
      Reject();
   }
   void WaitForResponse(Brask::Http::PendingRequestItem *, Brask::Ref<Brask::Http::ClientResponse> &) override {
      Reject();
   }
   void WaitForResponse(Brask::Http::PendingRequestItem *, int64_t,
                        Brask::Ref<Brask::Http::ClientResponse> &) override {
      Reject();
   }
   void CloseConnections() override {}
   // The pool, the connection spec and the cookie store are those of the real agent, so an adapter
   // can be built on this one like on any other and the failure appears first when it sends.
   Brask::Http::HttpConnectionPool *GetConnectionPool() override { return _real->GetConnectionPool(); }
   Brask::Http::ConnectionSpec *GetConnectionSpec() override { return _real->GetConnectionSpec(); }
   Brask::Http::CookieStore *GetCookieStore() override { return _real->GetCookieStore(); }
   void GetBindingInfo(const std::type_info &, Brask::Ref<Brask::System::BindingInfo> &,
                       Brask::Ref<Brask::System::BindingInfo> &) override {}

private:
   [[noreturn]] static void Reject() {
      throw Brask::Ssl::SSLVerifyException("AA:BB", "CC:DD", "host-17.example", nullptr, false, 0, "");
   }
   Brask::Ref<Brask::Http::UserAgent> _real;
};

class VersionNegotiation : public ScriptedStubs {
protected:
   // Done once for the whole suite, before the first test negotiates a composite version.
   static void SetUpTestSuite() { GetVersionMap()->BuildCompositeKeys(); }
   // Negotiation depends on a process-wide switch, turned on for each test here and off again
   // afterwards. One test turns it off itself halfway; doing so again at the end does no harm.
   void SetUp() override { SetFssEnabledForTest(true); }
   void TearDown() override { SetFssEnabledForTest(false); }

   // Negotiation is asked for by the package index and not by a version object.
   static uint8_t Demo1() { return GetVersion("demo1.version.version1")->GetPackageIndex(); }

   Brask::Ref<ServiceUserAgent> Agent(const std::string &path) {
      return Brask::Ref<ServiceUserAgent>(new ServiceUserAgent(client.AgentFor(stub.Port()).GetPtr(), path));
   }
   // Host and port in the form in which the log messages show the peer.
   std::string Address() { return "127.0.0.1:" + std::to_string(stub.Port()); }

   // What a peer that knows demo1/1.0 answers, as its own SOAP binding writes it.
   static std::string Selected() {
      using Infra::PektlNs;
      // The answer is serialized with the version of the infrastructure package that carries the
      // negotiation call, not with the version being negotiated.
      const Version *infra = GetVersion("pektl.infra.version.version1")->GetInternalVersion();
      const auto *type = Brask::NarrowToType<const ManagedObjectType>(GetType<PektlNs>());
      Brask::Ref<PektlNs::SelectedVersions> answer(new PektlNs::SelectedVersions());
      // The reply names the agreed composite version, demo1 with id "c0ffee", and lists what it
      // consists of: the single member demo1 1.0.
      answer->compositeVersionWireId = new PektlNs::WireId();
      answer->compositeVersionWireId->nsId = "demo1";
      answer->compositeVersionWireId->verId = "c0ffee";
      answer->versionList = new DataArray<PektlNs::WireId>();
      Brask::Ref<PektlNs::WireId> member(new PektlNs::WireId());
      member->nsId = "demo1";
      member->verId = "1.0";
      answer->versionList->Append(member.GetPtr());
      std::string text;
      Brask::ScratchStringWriter writer(text);
      SoapBinding binding(infra, Brask::Service::GetDefaultLogger(), "peer", "");
      // The binding writes the content of the body; Response then puts the envelope round it.
      binding.SerializeResponse(writer, type->FindMethod("selectCommonVersions"), answer.GetPtr(), false);
      return Response(text);
   }
};

// A successful negotiation costs one POST to the ordinary service path and yields a composite
// version, which a single adapter may then take.
TEST_F(VersionNegotiation, TheCommonVersionGoesToOneAdapter) {
   stub.Serve("/sdk", Selected());
   SoapStubAdapterConnectionSpec spec = NegotiateConnectionSpec(Demo1(), Agent("/sdk").GetPtr(), logger);
   ASSERT_EQ(spec.state, SoapStubAdapterConnectionSpec::kNegotiated);
   ASSERT_TRUE(spec.version);
   EXPECT_EQ(spec.version->GetKind(), kVersionComposite);
   // The composite has an identity of its own, so it is not compared with demo1 directly but asked
   // whether it is compatible with it.
   EXPECT_TRUE(spec.version->IsCompatible(GetVersion("demo1.version.version1")));
   std::vector<std::string> raw = stub.RawRequests();
   ASSERT_EQ(raw.size(), 1u);
   EXPECT_EQ(raw[0].rfind("POST /sdk HTTP/1.1\r\n", 0), 0u) << raw[0];
   EXPECT_NE(raw[0].find("<SelectCommonVersions "), std::string::npos) << raw[0];

   Brask::Ref<SoapStubAdapterImpl> adapter;
   // Creating the adapter uses the spec up. The version pointer stays readable in it, but the
   // state moves to kTaken, and that makes the second attempt fail.
   CreateSoapStubAdapterFromSpec(spec, adapter);
   EXPECT_EQ(adapter->GetVersion(), spec.version.GetPtr());
   EXPECT_EQ(spec.state, SoapStubAdapterConnectionSpec::kTaken);
   try {
      CreateSoapStubAdapterFromSpec(spec, adapter);
      ADD_FAILURE() << "a spec handed its version to a second adapter";
   } catch (const Brask::InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage().rfind("No version for PEKTL calls to <cs p:", 0), 0u) << e.GetMessage();
   }
}

TEST_F(VersionNegotiation, OutcomesWithoutAVersion) {
   // The project's own server names the missing version with this fault code.
   const std::string mismatch = Response(
      "<soapenv:Fault><faultcode>VersionMismatchFaultCode</faultcode><faultstring>no such version</faultstring>"
      "</soapenv:Fault>");
   stub.Serve("/old", 500, "Internal Server Error", mismatch);
   // A fault with the version mismatch code means that the peer cannot negotiate, while a plain
   // 404 counts as a failed attempt. The second log text shows the exception type under its
   // mangled C++ name.
   struct Case {
      const char *path;
      uint32_t state;
      std::string log;
   } cases[] = {
      {"/old", SoapStubAdapterConnectionSpec::kNotAvailable,
       "The remote at " + Address() + " does not support version negotiation"},
      {"/missing", SoapStubAdapterConnectionSpec::kFailed,
       "Version negotiation with " + Address() +
          " failed: N5Brask4Http13HttpExceptionE(HTTP error response: Not Found)"},
   };
   for (const Case &c : cases) {
      SoapStubAdapterConnectionSpec spec = NegotiateConnectionSpec(Demo1(), Agent(c.path).GetPtr(), logger);
      EXPECT_EQ(spec.state, c.state) << c.path;
      EXPECT_FALSE(spec.version) << c.path;
      EXPECT_TRUE(capture.HasPrefix(Brask::Service::kLogVerbose, c.log)) << c.path;
      Brask::Ref<SoapStubAdapterImpl> adapter;
      // Without a negotiated version the spec cannot produce an adapter, whichever of the two
      // reasons applies.
      EXPECT_THROW(CreateSoapStubAdapterFromSpec(spec, adapter), Brask::InvalidArgumentException) << c.path;
   }

   // Switched off, nothing is asked.
   SetFssEnabledForTest(false);
   // The path has no answer in this test, so a request would bring a 404 and the state kFailed.
   // The state kNotAvailable and the unchanged count both show that none went out.
   size_t before = stub.Requests().size();
   SoapStubAdapterConnectionSpec off = NegotiateConnectionSpec(Demo1(), Agent("/sdk").GetPtr(), logger);
   EXPECT_EQ(off.state, SoapStubAdapterConnectionSpec::kNotAvailable);
   EXPECT_EQ(stub.Requests().size(), before);
}

// Other failures of a negotiation are turned into a state and a log line. This one must reach the
// caller as the exception it is, so that the certificate can be dealt with.
TEST_F(VersionNegotiation, ARejectedCertificateIsNeverHidden) {
   Brask::Ref<Brask::Http::UserAgent> rejecting(new RejectingAgent(client.AgentFor(stub.Port()).GetPtr()));
   Brask::Ref<ServiceUserAgent> agent(new ServiceUserAgent(rejecting.GetPtr(), "/sdk"));
   EXPECT_THROW(NegotiateConnectionSpec(Demo1(), agent.GetPtr(), logger), Brask::Ssl::SSLVerifyException);
}

// What one asynchronous call delivered to its callback.
class Outcome {
public:
   // The callback refers to this object, which must therefore outlive the call. It stores what it
   // was given and counts how often it ran, so that a second run would show.
   InvocationCallback Callback() {
      return [this](Brask::System::ScheduledItem *item, Brask::Exception *error, Any *result) {
         std::lock_guard<std::mutex> lock(_mutex);
         ++_calls;
         // Kept for comparison with the item the start returned; the pointer owns nothing.
         _item = item;
         _onPool = Brask::System::ThreadPool::IsPoolThread();
         // Stores a clone, so the error can be read after the callback has returned. The clone
         // keeps the dynamic type, on which the tests' casts depend.
         _error.reset(error ? error->Clone() : nullptr);
         _result = result;
         // Notified while the lock is held, so Wait cannot return, and the object cannot go away,
         // before the condition variable is done with.
         _done.notify_all();
      };
   }
   // Waits (30 s at most) for the callback.
   bool Wait() {
      std::unique_lock<std::mutex> lock(_mutex);
      return _done.wait_for(lock, std::chrono::seconds(30), [this] { return _calls > 0; });
   }
   // Takes the lock because it may be asked without a Wait before it, as for a call that should
   // bring no callback.
   int Calls() {
      std::lock_guard<std::mutex> lock(_mutex);
      return _calls;
   }
   // Valid after Wait.
   const Brask::Exception *Error() const { return _error.get(); }
   std::string ErrorText() const { return _error ? _error->GetMessage() : std::string("none"); }
   Any *Result() const { return _result.GetPtr(); }
   bool OnPool() const { return _onPool; }
   Brask::System::ScheduledItem *Item() const { return _item; }

private:
   std::mutex _mutex;
   std::condition_variable _done;
   int _calls = 0;
   bool _onPool = false;
   Brask::System::ScheduledItem *_item = nullptr;
   std::unique_ptr<Brask::Exception> _error;
   Brask::Ref<Any> _result;
};

class NoticingObserver : public SoapResponseObserver, public Brask::ObjectImpl {
public:
   // Keeps the name of the last method answered. An empty name means that no response was ever
   // reported, which the test of a released adapter relies on.
   void OnResponse(const ManagedMethod *method, Any *, SoapStubAdapter *) override { seen = method->GetName(); }
   std::string seen;
};

// A valid answer to configure with the result 4, sent whatever the arguments were; the stub
// doesn't compute anything.
const std::string kConfigured =
   Response("<ConfigureResponse xmlns=\"urn:demo\"><returnval>4</returnval></ConfigureResponse>");

class AsyncStubs : public ScriptedStubs {
protected:
   // Hides the helper of the same name in the base fixture. Pings are off unless a test gives an
   // interval, so that the other tests see no requests but their own.
   Brask::Ref<SoapStubAdapterImpl> Adapter(const std::string &path, SoapResponseObserver *observer = nullptr,
                                           int64_t pingInterval = -1) {
      Brask::Ref<SoapStubAdapterImpl> adapter;
      SoapStubAdapterTimeouts timeouts;
      timeouts.blockingTimeoutMicros = -1;
      timeouts.pingIntervalMicros = pingInterval;
      timeouts.pingTimeoutMicros = 20 * 1000000;
      CreateSoapStubAdapterForPath(client.AgentFor(stub.Port()).GetPtr(), path, Demo0(), logger, observer, timeouts,
                                   adapter);
      return adapter;
   }
   // Builds the arguments afresh for each call; the array holds a reference to the key, so the
   // local one may go.
   static MethodArgs Args() {
      Brask::Ref<Demo::Key> key(new Demo::Key());
      return MethodArgs{Brask::Ref<Any>(Box(int32_t(3))), nullptr, Brask::Ref<Any>(key.GetPtr()), nullptr,
                        Brask::Ref<Any>(Box(int32_t(0)))};
   }
   static Brask::Ref<MoRef> Console() {
      Brask::Ref<MoRef> ref;
      MoRef::Get(ref, GetManagedType<Demo::Console>(), "console-1");
      return ref;
   }
   static const ManagedMethod *Configure() { return GetManagedType<Demo::Console>()->FindMethod("configure"); }

   // Starts configure and returns the item through which the call can be cancelled. If the adapter
   // refuses the call, the exception leaves from here and no item is returned.
   Brask::Ref<Brask::System::ScheduledItem> Start(StubAdapter *adapter, Outcome &outcome) {
      MethodArgs args = Args();
      Brask::Ref<Brask::System::ScheduledItem> pending;
      adapter->InvokeMethodWithCallback(Console().GetPtr(), Configure(), args, nullptr, outcome.Callback(), pending);
      return pending;
   }
};

TEST_F(AsyncStubs, TheCallbackRunsOnceOnAPoolThread) {
   stub.Serve("/sdk", kConfigured);
   Brask::Ref<NoticingObserver> observer(new NoticingObserver());
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter("/sdk", observer.GetPtr());
   Outcome outcome;
   Brask::Ref<Brask::System::ScheduledItem> pending = Start(adapter.GetPtr(), outcome);
   ASSERT_TRUE(outcome.Wait());
   EXPECT_EQ(outcome.Error(), nullptr) << outcome.ErrorText();
   ASSERT_TRUE(outcome.Result());
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(outcome.Result())->GetValue(), 4);
   EXPECT_TRUE(outcome.OnPool());
   // The callback receives the same item that the start returned, so a caller can match the two.
   EXPECT_EQ(outcome.Item(), pending.GetPtr());
   EXPECT_EQ(observer->seen, "configure");
   // Done: nothing left to cancel, and the callback is not called again.
   EXPECT_FALSE(pending->Cancel());
   EXPECT_EQ(outcome.Calls(), 1);
   EXPECT_EQ(stub.RawRequests().at(0).rfind("POST /sdk HTTP/1.1\r\n", 0), 0u);
}

// The same answers as in the blocking test, seen through the callback. A 404 is an
// InvalidResponseException here, while the blocking call throws an HttpException for it.
TEST_F(AsyncStubs, OutcomesReachTheCallback) {
   stub.Serve("/no-fault", 500, "Internal Server Error", Response("<x/>"));
   stub.Serve("/bad-result", Response("<Other/>"));
   struct Case {
      const char *path;
      const char *type;
      const char *text;
   } cases[] = {
      {"/missing", "InvalidResponseException", "Invalid response code: 404 Not Found"},
      {"/no-fault", "InvalidResponseException", "Missing Fault"},
      {"/bad-result", "SystemError", "Invalid response"},
   };
   for (const Case &c : cases) {
      Outcome outcome;
      Brask::Ref<SoapStubAdapterImpl> adapter = Adapter(c.path);
      // The returned item is dropped at once; letting go of it does not cancel the call.
      Start(adapter.GetPtr(), outcome);
      ASSERT_TRUE(outcome.Wait()) << c.path;
      ASSERT_TRUE(outcome.Error()) << c.path;
      if (std::string(c.type) == "SystemError") {
         // A result that cannot be read arrives as a fault inside an exception, so it takes two
         // casts: one to the exception that carries faults, one to the fault itself.
         auto *fault = dynamic_cast<const MethodFault::Exception *>(outcome.Error());
         ASSERT_TRUE(fault) << c.path << ": " << outcome.ErrorText();
         auto *systemError = dynamic_cast<const Fault::SystemError *>(fault->GetFault());
         ASSERT_TRUE(systemError) << c.path;
         EXPECT_EQ(systemError->reason, c.text);
      } else {
         EXPECT_NE(dynamic_cast<const Brask::Soap::InvalidResponseException *>(outcome.Error()), nullptr) << c.path;
         EXPECT_EQ(outcome.ErrorText(), c.text) << c.path;
      }
   }
}

TEST_F(AsyncStubs, StartsThatCannotSend) {
   // Closed: the start itself throws and no callback follows.
   Brask::Ref<SoapStubAdapterImpl> closed = Adapter("/sdk");
   closed->Reset();
   Outcome never;
   EXPECT_THROW(Start(closed.GetPtr(), never), Brask::InvalidStateException);

   // A send that fails reaches the callback; there is nothing to cancel.
   Brask::Ref<Brask::Http::UserAgent> rejecting(new RejectingAgent(client.AgentFor(stub.Port()).GetPtr()));
   Brask::Ref<SoapStubAdapterImpl> adapter;
   SoapStubAdapterTimeouts timeouts;
   timeouts.pingIntervalMicros = -1;
   CreateSoapStubAdapterForPath(rejecting.GetPtr(), "/sdk", Demo0(), logger, nullptr, timeouts, adapter);
   Outcome outcome;
   // The agent throws while the request is being sent, yet the start does not. It returns an item
   // that can no longer be cancelled, and the exception goes to the callback.
   Brask::Ref<Brask::System::ScheduledItem> pending = Start(adapter.GetPtr(), outcome);
   EXPECT_FALSE(pending->Cancel());
   ASSERT_TRUE(outcome.Wait());
   EXPECT_NE(dynamic_cast<const Brask::Ssl::SSLVerifyException *>(outcome.Error()), nullptr) << outcome.ErrorText();
   // Looked at last, so that a callback wrongly sent for the refused call has had time to arrive.
   EXPECT_EQ(never.Calls(), 0);
}

TEST_F(AsyncStubs, CancelAndAnAdapterThatGoesAway) {
   stub.Serve("/sdk", kConfigured);
   // Holding the answer back makes sure that the call is still pending when it is cancelled;
   // otherwise it could finish first and Cancel would return false.
   stub.Hold("/sdk");
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter("/sdk");
   Outcome canceled;
   Brask::Ref<Brask::System::ScheduledItem> pending = Start(adapter.GetPtr(), canceled);
   EXPECT_TRUE(pending->Cancel());
   ASSERT_TRUE(canceled.Wait());
   EXPECT_NE(dynamic_cast<const Brask::CanceledException *>(canceled.Error()), nullptr) << canceled.ErrorText();

   Brask::Ref<NoticingObserver> observer(new NoticingObserver());
   Brask::Ref<SoapStubAdapterImpl> watched = Adapter("/sdk", observer.GetPtr());
   Outcome orphaned;
   Start(watched.GetPtr(), orphaned);
   // Drops the test's reference while the answer is still held. The answer released next finds no
   // adapter: the call ends as cancelled and the observer is not told of it.
   watched = nullptr;
   stub.Release();
   ASSERT_TRUE(orphaned.Wait());
   EXPECT_EQ(orphaned.ErrorText(), "Operation was canceled");
   EXPECT_EQ(observer->seen, "");
}

TEST_F(AsyncStubs, AResetTerminatesEveryPendingCall) {
   stub.Serve("/sdk", kConfigured);
   stub.Hold("/sdk");
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter("/sdk");
   Outcome first;
   Outcome second;
   Start(adapter.GetPtr(), first);
   Start(adapter.GetPtr(), second);
   // Both calls are pending because their answers are held. One reset must end each of them and
   // leave one warning for each.
   adapter->Reset();
   for (Outcome *o : {&first, &second}) {
      ASSERT_TRUE(o->Wait());
      EXPECT_EQ(o->ErrorText(), "Operation was canceled");
   }
   size_t warnings = 0;
   for (const auto &r : capture.Records()) {
      // Each comparison adds 1 or 0, so the sum counts the records that have this level and
      // exactly this text.
      warnings += r.level == Brask::Service::kLogWarning &&
                  r.text == "Terminating invocation: server=" + adapter->GetServerName() +
                               ", moref=demo.Console:console-1, method=configure";
   }
   EXPECT_EQ(warnings, 2u);
   EXPECT_TRUE(capture.Has(Brask::Service::kLogVerbose,
                           "Resetting stub adapter for server " + adapter->GetServerName() + " : Closed"));
   // Empties the record, so that the check below can find only what the second reset writes.
   capture.Clear();
   adapter->Reset();
   EXPECT_FALSE(capture.HasPrefix(Brask::Service::kLogVerbose, "Resetting stub adapter")) << "a second close is silent";
   stub.Release();
}

TEST_F(AsyncStubs, ACloseFailsWaitingCallersWithItsError) {
   stub.Serve("/sdk", kConfigured);
   stub.Hold("/sdk");
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter("/sdk");
   std::string seen;
   // The call blocks until it is answered or ended, so it needs a thread of its own while the test
   // thread closes the adapter.
   std::thread caller([&] {
      // Requests start from pool threads.
      client.threads->EnlistThread();
      Brask::Ref<Any> result;
      MethodArgs args = Args();
      try {
         adapter->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result);
         seen = "no error";
      } catch (const Brask::NotFoundException &e) {
         seen = e.GetMessage();
      } catch (const Brask::Exception &e) {
         seen = "other: " + e.GetMessage();
      }
      client.threads->DelistThread();
   });
   // Waits until the stub has received the request, so the close meets a caller that is truly
   // waiting and not one that has yet to send.
   ASSERT_TRUE(stub.WaitForRequests("/sdk", 1));
   Brask::NotFoundException gone("vm-42 is gone");
   // The error given here reaches the waiting caller with its type and message. Calls made
   // afterwards are refused as on a closed adapter.
   adapter->ResetConnection(&gone);
   // The join also makes the read of seen below well-defined, since the other thread has finished
   // writing it.
   caller.join();
   EXPECT_EQ(seen, "vm-42 is gone");
   Brask::Ref<Any> result;
   MethodArgs args = Args();
   EXPECT_THROW(adapter->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result),
                Brask::InvalidStateException);
   stub.Release();
}

TEST_F(AsyncStubs, ABlockingTimeoutOfZeroTimesOut) {
   stub.Serve("/sdk", kConfigured);
   stub.Hold("/sdk");
   // The second round repeats this with a new adapter on the same path, after the first one's
   // request was given up.
   for (int i = 0; i < 2; ++i) {
      Brask::Ref<SoapStubAdapterImpl> adapter;
      SoapStubAdapterTimeouts timeouts;
      // Zero means no waiting at all and not "without limit". The held answer ensures that there
      // is nothing to return in the meantime.
      timeouts.blockingTimeoutMicros = 0;
      timeouts.pingIntervalMicros = -1;
      CreateSoapStubAdapterForPath(client.AgentFor(stub.Port()).GetPtr(), "/sdk", Demo0(), logger, nullptr, timeouts,
                                   adapter);
      Brask::Ref<Any> result;
      MethodArgs args = Args();
      try {
         adapter->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result);
         ADD_FAILURE() << "no time-out";
      } catch (const Brask::TimeoutException &e) {
         EXPECT_EQ(e.GetMessage(), "Operation timed out");
      }
      // The timed-out request is still pending, and its completion holds the adapter until the
      // held answer arrives; the reset ends it now, before the test does.
      adapter->ResetConnection(nullptr);
   }
   stub.Release();
}

// The keep-alive check, on simulated time.
class PingingStubs : public AsyncStubs {
protected:
   // In microseconds, so 10 and 20 seconds. The timeout matches the one that the Adapter helper
   // sets; the tests move the clock by these amounts.
   static constexpr int64_t kInterval = 10 * 1000000;
   static constexpr int64_t kTimeout = 20 * 1000000;

   // Calls on the main path stay pending until a test releases them, which gives the keep-alive
   // check something to watch over.
   void SetUp() override {
      stub.Serve("/sdk", kConfigured);
      stub.Hold("/sdk");
   }
   // Each adapter checks over connections of its own; ended with their adapters, they must be
   // gone before the client's threads stop, or what they still had queued stays there for ever.
   void TearDown() override {
      // Held answers are let go first, then the connections are closed. The close is repeated in
      // every round, because a connection still being set up may open after an earlier one.
      stub.Release();
      client.CloseConnections();
      EXPECT_TRUE(Eventually([this] {
         client.CloseConnections();
         return Brask::Http::HttpConnection::GetLiveCount() == 0;
      })) << Brask::Http::HttpConnection::GetLiveCount()
          << " connections left";
   }

   Brask::Ref<SoapStubAdapterImpl> Watched() { return Adapter("/sdk", nullptr, kInterval); }
   // The count is the total since the start of the test, so waiting for the second check means
   // asking for 2.
   bool ServiceRequests(size_t count) { return stub.WaitForRequests("/sdk/service", count); }
   // The first request received with that request line; requests on other connections may come
   // before or after it.
   std::string Received(const std::string &line) {
      // Compares the whole request line up to its line break, so a path that merely begins the
      // same is not taken for it.
      for (const std::string &raw : stub.RawRequests()) {
         if (raw.rfind(line + "\r\n", 0) == 0) {
            return raw;
         }
      }
      return "none";
   }

   // Declared before the object that installs it, and so destroyed after it: the clock in use
   // never outlasts its storage.
   Brask::System::SimulatedClock clock;
   Brask::System::ScopedClock scoped{clock};
};

const std::string kInstance = "<service><instanceId>abc</instanceId></service>";

// The first check is due one interval after the call starts, here at 10 seconds of simulated time.
// Its answer supplies the instance id and moves the adapter from kNoInstanceId to kWatching.
TEST_F(PingingStubs, AnInstanceIdIsWatchedWhileCallsWait) {
   stub.Serve("/sdk/service", kInstance);
   Brask::Ref<SoapStubAdapterImpl> adapter = Watched();
   Outcome outcome;
   Start(adapter.GetPtr(), outcome);
   EXPECT_EQ(adapter->GetPingState(), SoapStubAdapterImpl::kNoInstanceId);
   clock.Advance(kInterval);
   ASSERT_TRUE(ServiceRequests(1));
   // That the stub has received the request does not mean that its answer has been handled, so the
   // id is polled for.
   ASSERT_TRUE(Eventually([&] { return adapter->GetInstanceId() == "abc"; }));
   EXPECT_EQ(adapter->GetPingState(), SoapStubAdapterImpl::kWatching);
   EXPECT_NE(Received("GET /sdk/service HTTP/1.1"), "none");
   // Still waiting: the next period checks again.
   clock.Advance(kInterval);
   ASSERT_TRUE(ServiceRequests(2));
   stub.Release("/sdk");
   ASSERT_TRUE(outcome.Wait());
   // The two checks ran beside the waiting call and did not disturb it; it ends with its ordinary
   // answer.
   EXPECT_EQ(outcome.Error(), nullptr) << outcome.ErrorText();
}

TEST_F(PingingStubs, AnAdapterReleasedWhileItsPingWaitsGoesAndEndsThePing) {
   stub.Serve("/sdk/service", kInstance);
   stub.Hold("/sdk/service");
   Brask::Ref<SoapStubAdapterImpl> adapter = Watched();
   // A weak link lets the test see the adapter go without keeping it alive itself.
   Brask::Ref<Brask::WeakLink> link;
   adapter->GetWeakLink(link);
   Outcome outcome;
   Start(adapter.GetPtr(), outcome);
   clock.Advance(kInterval);
   // The check is out, and the service keeps it waiting.
   ASSERT_TRUE(ServiceRequests(1));
   // Gives up the test's reference while both the call and the check are unanswered. If the
   // pending check held one too, the adapter would stay until the service replied.
   adapter = nullptr;
   // The timer's thread may still hold the adapter for a moment; nothing else may.
   EXPECT_TRUE(Eventually([&] { return link->IsNull(); })) << "the waiting check keeps the adapter";
   // Its end failed the waiting call and ended the check, before the service answered either:
   // no connection of either is left.
   ASSERT_TRUE(outcome.Wait());
   EXPECT_EQ(outcome.ErrorText(), "Operation was canceled");
   EXPECT_TRUE(Eventually([] { return Brask::Http::HttpConnection::GetLiveCount() == 0; }))
      << Brask::Http::HttpConnection::GetLiveCount() << " connections left";
}

TEST_F(PingingStubs, AFirstErrorStatusSwitchesPingsOff) {
   // A service path that is not found is noted at the verbose level, any other error status as an
   // error. Either way the first failure switches the checks off. The path "/a/service" has no
   // answer prepared, hence its 404.
   struct Case {
      const char *path;
      int level;
      const char *status;
   } cases[] = {
      {"/a", Brask::Service::kLogVerbose, "HTTP Status:404 'Not Found'"},
      {"/b", Brask::Service::kLogError, "HTTP Status:503 'Service Unavailable'"},
   };
   stub.Serve("/b/service", 503, "Service Unavailable", "");
   for (const Case &c : cases) {
      stub.Serve(c.path, kConfigured);
      stub.Hold(c.path);
      Brask::Ref<SoapStubAdapterImpl> adapter = Adapter(c.path, nullptr, kInterval);
      Outcome outcome;
      Start(adapter.GetPtr(), outcome);
      clock.Advance(kInterval);
      ASSERT_TRUE(Eventually([&] { return adapter->GetPingState() == SoapStubAdapterImpl::kPingsOff; })) << c.path;
      EXPECT_TRUE(
         capture.Has(c.level, std::string("initial service state request failed, disabling pings. error=") + c.status))
         << c.path;
      // Calls go on, and nothing is checked any more.
      clock.Advance(kInterval);
      stub.Release(c.path);
      ASSERT_TRUE(outcome.Wait());
      EXPECT_EQ(outcome.Error(), nullptr) << c.path << ": " << outcome.ErrorText();
      Outcome later;
      Start(adapter.GetPtr(), later);
      ASSERT_TRUE(later.Wait());
      clock.Advance(kInterval);
      std::vector<std::string> paths = stub.Requests();
      // Across the held call, a later call and two more intervals there was one check: the one
      // that failed.
      EXPECT_EQ(std::count(paths.begin(), paths.end(), c.path + std::string("/service")), 1) << c.path;
   }
}

// A service that answers without an id is treated as failed even though the HTTP status is good.
// The reset ends the waiting call and is logged as an error.
TEST_F(PingingStubs, AnEmptyInstanceIdResets) {
   stub.Serve("/sdk/service", "<service><instanceId/></service>");
   Brask::Ref<SoapStubAdapterImpl> adapter = Watched();
   Outcome outcome;
   Start(adapter.GetPtr(), outcome);
   clock.Advance(kInterval);
   ASSERT_TRUE(outcome.Wait());
   EXPECT_EQ(outcome.ErrorText(), "Operation was canceled");
   EXPECT_TRUE(capture.HasPrefix(
      Brask::Service::kLogError,
      "Resetting stub adapter for server " + adapter->GetServerName() + " : service state request failed: "));
   // A reset keeps the adapter usable.
   stub.Release("/sdk");
   // Shows the difference from a close: after a reset caused by the check, a new call goes
   // through.
   Outcome next;
   Start(adapter.GetPtr(), next);
   ASSERT_TRUE(next.Wait());
   EXPECT_EQ(next.Error(), nullptr) << next.ErrorText();
}

TEST_F(PingingStubs, AServiceThatDoesNotAnswerIsReset) {
   stub.Serve("/sdk/service", kInstance);
   stub.Hold("/sdk/service");
   Brask::Ref<SoapStubAdapterImpl> adapter = Watched();
   Outcome outcome;
   Start(adapter.GetPtr(), outcome);
   clock.Advance(kInterval);
   ASSERT_TRUE(ServiceRequests(1));
   // The check went out at 10 seconds, and moving the clock by another 20 reaches its timeout. The
   // waiting call is ended together with it.
   clock.Advance(kTimeout);
   ASSERT_TRUE(outcome.Wait());
   EXPECT_EQ(outcome.ErrorText(), "Operation was canceled");
   EXPECT_TRUE(capture.Has(Brask::Service::kLogError, "Resetting stub adapter for server " + adapter->GetServerName() +
                                                         " : service state request timed out after 20 seconds"));
   // The late answer changes nothing; the next call goes out on a new connection.
   stub.Release();
   Brask::Ref<Any> result;
   MethodArgs args = Args();
   adapter->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result);
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(result.GetPtr())->GetValue(), 4);
   // The released answer carries the id "abc", but it belongs to the check that was given up and
   // must not be taken over.
   EXPECT_EQ(adapter->GetInstanceId(), "");
   EXPECT_EQ(adapter->GetPingState(), SoapStubAdapterImpl::kNoInstanceId);
}

TEST_F(PingingStubs, AQuietAdapterSendsNothing) {
   stub.Serve("/sdk/service", kInstance);
   // Undoes the hold from SetUp, so that the calls of this test complete at once.
   stub.Release("/sdk");
   Brask::Ref<Any> result;
   MethodArgs args = Args();
   // Off: however many calls, no check.
   Brask::Ref<SoapStubAdapterImpl> off = Adapter("/sdk", nullptr, -1);
   EXPECT_EQ(off->GetPingState(), SoapStubAdapterImpl::kPingsOff);
   off->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result);
   off->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result);
   clock.Advance(3 * kInterval);

   Brask::Ref<SoapStubAdapterImpl> adapter = Watched();
   adapter->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result);
   // A call completed in the period: one check.
   clock.Advance(kInterval);
   ASSERT_TRUE(ServiceRequests(1));
   ASSERT_TRUE(Eventually([&] { return adapter->GetInstanceId() == "abc"; }));
   // The check has been answered, but the timer runs on for another period in case more calls
   // come.
   EXPECT_FALSE(adapter->IsIdle());
   // Nothing since: the timer finds the adapter quiet and stops.
   clock.Advance(kInterval);
   ASSERT_TRUE(Eventually([&] { return adapter->IsIdle(); }));
   // An idle adapter has no timer, so this interval brings no check; the count of 1 below confirms
   // it.
   clock.Advance(kInterval);
   // The next call starts a timer; one more while it runs ends the quiet period with a check.
   adapter->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result);
   std::vector<std::string> paths = stub.Requests();
   EXPECT_EQ(std::count(paths.begin(), paths.end(), "/sdk/service"), 1);
   // This second call after the quiet period triggers the check by itself: the clock is not moved
   // before the request is awaited.
   adapter->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result);
   ASSERT_TRUE(ServiceRequests(2));
   paths = stub.Requests();
   EXPECT_EQ(std::count(paths.begin(), paths.end(), "/sdk/service"), 2);
}

TEST_F(PingingStubs, TheCheckSendsTheSessionCookieButKeepsWhatItReceives) {
   stub.Serve("/sdk/service", kInstance);
   // The service tries to replace the session cookie s1 by s2, and does so for the whole host.
   stub.AddHeader("/sdk/service", "Set-Cookie: session=\"s2\"; Path=/");
   Brask::Ref<SoapStubAdapterImpl> adapter;
   SoapStubAdapterTimeouts timeouts;
   timeouts.pingIntervalMicros = kInterval;
   CreateSoapStubAdapterForPath(client.AgentFor(stub.Port(), "session=s1; Path=/sdk").GetPtr(), "/sdk", Demo0(), logger,
                                nullptr, timeouts, adapter);
   Brask::Ref<ServiceUserAgent> agent;
   adapter->GetUserAgent(agent);
   // Taken before the check runs, so it serves for two comparisons: what the check sends, and what
   // the calls' cookie store still holds afterwards.
   const std::string session = agent->GetCookieStore()->GetCookieHeader();
   Outcome outcome;
   Start(adapter.GetPtr(), outcome);
   clock.Advance(kInterval);
   ASSERT_TRUE(Eventually([&] { return adapter->GetInstanceId() == "abc"; }));
   const std::string check = Received("GET /sdk/service HTTP/1.1");
   EXPECT_NE(check.find("Cookie: " + session + "\r\n"), std::string::npos) << check;
   // The check uses the session but keeps the received cookie to itself; were it to reach this
   // store, later calls would go out under another session.
   EXPECT_EQ(agent->GetCookieStore()->GetCookieHeader(), session);
   stub.Release("/sdk");
   ASSERT_TRUE(outcome.Wait());
}

class TracedStubs : public Brask::System::Testing::WithMockTracer<AsyncStubs> {
protected:
   void SetUp() override {
      // The base must come first, because it creates the tracer whose address is stored next.
      // TearDown goes the other way and clears the slot before the base lets the tracer go, since
      // the slot holds a bare pointer.
      WithMockTracer::SetUp();
      Oprel::Tracer::_ptrs[2].store(tracer_.get());
   }
   void TearDown() override {
      Oprel::Tracer::_ptrs[2].store(nullptr);
      WithMockTracer::TearDown();
   }

   // Renders a tag as text for comparison. Strings are put in quotes and numbers are not, so 404
   // and "404" stay distinct. A key that is missing gives absent, and a value of another kind
   // gives other.
   static std::string Tag(const opentracing::mocktracer::SpanData &span, const std::string &key) {
      for (const auto &tag : span.tags) {
         if (tag.first == key) {
            // The value is a variant. The branches are chosen at compile time because, for one,
            // std::to_string would not compile for the string types.
            return opentracing::util::apply_visitor(
               [](const auto &v) -> std::string {
                  using T = std::decay_t<decltype(v)>;
                  if constexpr (std::is_same_v<T, bool>) {
                     return v ? "true" : "false";
                  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
                     return std::to_string(v);
                  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, const char *>) {
                     return "\"" + std::string(v) + "\"";
                  } else if constexpr (std::is_same_v<T, opentracing::string_view>) {
                     return "\"" + std::string(v.data(), v.size()) + "\"";
                  } else {
                     return "other";
                  }
               },
               tag.second);
         }
      }
      return "absent";
   }
};

// A failing call is used on purpose: it shows that the span is finished, with status and error
// tags, even when the call leaves by exception.
TEST_F(TracedStubs, EachCallIsAClientSpanWhoseContextTravels) {
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter("/missing");
   Brask::Ref<Any> result;
   MethodArgs args = Args();
   EXPECT_THROW(adapter->InvokeMethod(Console().GetPtr(), Configure(), args, nullptr, result),
                Brask::Http::HttpException);
   EXPECT_EQ(Oprel::GetActiveSpan(), nullptr) << "the previous active span is back";
   std::vector<opentracing::mocktracer::SpanData> spans = recorder_->spans();
   // One blocking call makes one span, and it is already recorded when the exception reaches the
   // caller.
   ASSERT_EQ(spans.size(), 1u);
   const auto &span = spans[0];
   EXPECT_EQ(span.operation_name, "demo.Console.configure");
   EXPECT_EQ(Tag(span, "entity"), "\"console-1\"");
   EXPECT_EQ(Tag(span, "http.method"), "\"POST\"");
   EXPECT_EQ(Tag(span, "span.kind"), "\"client\"");
   EXPECT_EQ(Tag(span, "peer.address"), "\"" + adapter->GetServerName() + "\"");
   EXPECT_EQ(Tag(span, "http.url"), "\"/missing\"");
   // No quotes, so the status is stored as a number; the URL above holds the path alone, as the
   // host is in the peer address.
   EXPECT_EQ(Tag(span, "http.status_code"), "404");
   EXPECT_EQ(Tag(span, "error"), "true");
   // The span's context goes out as a request header, which lets the server attach its own spans
   // to this one.
   EXPECT_NE(stub.RawRequests().at(0).find("x-ot-span-context: "), std::string::npos) << stub.RawRequests()[0];
}

}  // namespace
}  // namespace Pektra
