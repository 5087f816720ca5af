#include "tamsk/lib/pektra/soapStubAdapter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "demo/demoTypes.h"
#include "tamsk/lib/brask/http/httpClientPool.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/system/posix/threadPosix.h"
#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/soap/invalidResponse.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/pektra/namespaceService.h"
#include "tamsk/lib/pektra/pektraSoapRequestHandler.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/pektra/stubImpl.h"
#include "tamsk/lib/pektra/threadRequestContext.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "testing/httpStub/httpStub.h"

namespace Pektra {
namespace {

// Serves the demo package's console: configure answers a + 1, or the fault Derived with code a
// for a of 15; listKeys answers an empty list. Records the calls' targets and operation ids.
class ConsoleServer : public AdapterServer, public Brask::ObjectImpl {
public:
   void InvokeSync(Activation *a) override { Run(a); }
   void Dispatch(Activation *a) override { Run(a); }
   bool ValidateActivation(Activation *) override { return true; }
   void RunActivation(Activation *) override {}
   void LookupObject(const MoRef *, Brask::Ref<PropertyProvider> &) override {
      throw Brask::NotFoundException("Object not found");
   }
   void RegisterObject(ManagedObject *) override {}
   void UnregisterObject(ManagedObject *) override {}
   void FilterResult(Activation *, Any *value, Brask::Ref<Any> &out) override { out = value; }

   std::vector<std::string> Seen() {
      std::lock_guard<std::mutex> lock(mutex);
      return seen;
   }

private:
   void Run(Activation *a) {
      Brask::Ref<Any> opId = a->GetRequestContext()->GetValue("operationID");
      {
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

const Version *Demo0() { return GetVersion("demo.version.version0"); }

// The client's connection pool; without a stream test environment, its completions run on a
// thread pool of which the test thread is one.
struct ClientSide {
   explicit ClientSide(bool ownThreads) {
      Brask::Service::CreateScratchConfig(config);
      if (ownThreads) {
         threads = Brask::MakeRef<Brask::System::ThreadPoolFair>(Brask::System::ThreadPoolFairSettings{},
                                                                 Brask::MakeRef<Brask::System::ThreadControlPosix>());
         threads->Init();
         threads->EnlistThread();
      }
   }
   ~ClientSide() {
      if (threads) {
         threads->DelistThread();
         threads->Shutdown();
         EXPECT_TRUE(Brask::System::ThreadPoolFair::WaitForLiveThreads(0, 30 * 1000 * 1000));
      }
   }

   void CloseConnections() {
      for (auto &spec : specs) {
         pool->CloseConnections(spec.GetPtr());
      }
   }

   Brask::Ref<Brask::Http::UserAgent> AgentFor(int port) {
      Brask::Ref<Brask::Http::ConnectionSpec> spec;
      Brask::Http::CreateTCPConnectionSpec("127.0.0.1", port, false, nullptr, spec);
      specs.push_back(spec);
      Brask::Ref<Brask::Http::CookieStore> store;
      Brask::Http::CreateCookieStore("", store);
      Brask::Ref<Brask::Http::UserAgent> agent;
      Brask::Http::CreateUserAgent(spec.GetPtr(), store.GetPtr(), pool.GetPtr(), agent);
      return agent;
   }

   Brask::Ref<Brask::System::ThreadPoolFair> threads;
   Brask::Ref<Brask::Service::Config> config;
   std::vector<Brask::Ref<Brask::Http::ConnectionSpec>> specs;
   Brask::Ref<Brask::Http::HttpConnectionPoolImpl> pool{
      Brask::MakeRef<Brask::Http::HttpConnectionPoolImpl>(5, 900000000, 0, nullptr)};
};

class SoapStubs : public ::testing::Test {
protected:
   ~SoapStubs() override {
      if (soap) {
         soap->Stop();
      }
      client->CloseConnections();
      client.reset();
      EXPECT_TRUE(env.Pool().WaitUntilQuiet());
   }

   // The project's own SOAP server for the demo package on a loopback port.
   void StartServer() {
      Brask::Service::CreateScratchConfig(config);
      handler = new PektraSoapRequestHandler(logger.GetPtr(), config.GetPtr());
      Brask::Ref<Brask::Soap::BodyHandler> body;
      CreateBodyHandler(logger.GetPtr(), server.GetPtr(), Demo0(), "guid-17", false, body);
      handler->AddBinding(body.GetPtr());
      handler->AddDefaultBinding(body.GetPtr());
      Brask::System::GetSystemFactory()->CreateTCPServerSocket(&socket);
      port = Brask::Http::Testing::ListenOnLoopback(socket.GetPtr());
      http = new Brask::Http::HttpSvcImpl(socket.GetPtr(), logger.GetPtr(), Brask::Http::GetDefaultSecurityHeaders(),
                                          config.GetPtr());
      soap = new Brask::Soap::SoapSvcOnHttpImpl(logger.GetPtr(), http.GetPtr(), "", config.GetPtr(), sessions.GetPtr());
      soap->SetRequestHandler(handler.GetPtr());
      soap->Start();
   }

   Brask::Ref<SoapStubAdapterImpl> Adapter(int toPort, const std::string &path, int64_t blocking = -1) {
      Brask::Ref<SoapStubAdapterImpl> adapter;
      SoapStubAdapterTimeouts timeouts;
      timeouts.blockingTimeoutMicros = blocking;
      CreateSoapStubAdapterForPath(client->AgentFor(toPort).GetPtr(), path, Demo0(), logger, nullptr, timeouts, adapter);
      return adapter;
   }

   Brask::Ref<Demo::Console> Console(StubAdapter *adapter, RequestContext *context = nullptr) {
      Brask::Ref<ManagedObject> stub;
      GetManagedType<Demo::Console>()->CreateStub("console-1", adapter, context, stub);
      return Brask::Ref<Demo::Console>(dynamic_cast<Demo::Console *>(stub.GetPtr()));
   }

   static int32_t Configure(Demo::Console *console, int32_t a) {
      Optional<int32_t> result;
      Brask::Ref<Demo::Key> key(new Demo::Key());
      key->key = "k";
      console->Configure(a, Optional<std::string>(), key.GetPtr(), nullptr, 0, result);
      return result.isSet ? result.value : -1;
   }

   Brask::System::Testing::StreamTestEnvironment env;
   std::optional<ClientSide> client{std::in_place, true};
   Brask::Service::LogCapture capture{{"SoapStubs"}};
   Brask::Ref<Brask::Service::Logger> logger = Brask::Service::CreateLogger("SoapStubs");
   Brask::Ref<Brask::Service::Config> config;
   Brask::Ref<Brask::Http::HttpSessionMap> sessions{new Brask::Http::HttpSessionMap(nullptr, nullptr)};
   Brask::Ref<ConsoleServer> server{new ConsoleServer()};
   Brask::Ref<PektraSoapRequestHandler> handler;
   int port = 0;
   Brask::Ref<Brask::System::TCPServerSocket> socket;
   Brask::Ref<Brask::Http::HttpSvcImpl> http;
   Brask::Ref<Brask::Soap::SoapSvcOnHttpImpl> soap;
};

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
   EXPECT_EQ(server->Seen(), (std::vector<std::string>{"configure console-1 -", "configure console-1 -"}));
   // The adapter stays usable after a fault.
   EXPECT_EQ(Configure(console.GetPtr(), 1), 2);
}

TEST_F(SoapStubs, TheThreadsOperationIdBeatsTheStubs) {
   StartServer();
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter(port, "/sdk");
   Brask::Ref<RequestContext> own;
   CreateRequestContext(own);
   own->SetValue("operationID", Box(std::string("op-stub")));
   Brask::Ref<Demo::Console> console = Console(adapter.GetPtr(), own.GetPtr());
   Configure(console.GetPtr(), 1);
   {
      ThreadRequestContext::ScopedValue outer("operationID", "op-outer");
      Configure(console.GetPtr(), 1);
      {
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

class ScriptedStubs : public ::testing::Test {
protected:
   Brask::Ref<SoapStubAdapterImpl> Adapter(const std::string &path, int64_t blocking = -1) {
      Brask::Ref<SoapStubAdapterImpl> adapter;
      SoapStubAdapterTimeouts timeouts;
      timeouts.blockingTimeoutMicros = blocking;
      CreateSoapStubAdapterForPath(client.AgentFor(stub.Port()).GetPtr(), path, Demo0(), logger, nullptr, timeouts,
                                   adapter);
      return adapter;
   }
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

std::string Response(const std::string &body) {
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>" +
          body + "</soapenv:Body></soapenv:Envelope>";
}

TEST_F(ScriptedStubs, TheRequestIsOnePostOfTheEnvelope) {
   stub.Serve("/sdk", Response("<ConfigureResponse xmlns=\"urn:demo\"><returnval>4</returnval></ConfigureResponse>"));
   Brask::Ref<SoapStubAdapterImpl> adapter = Adapter("/sdk");
   Brask::Ref<Any> result;
   Call(adapter.GetPtr(), result);
   ASSERT_TRUE(result);
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(result.GetPtr())->GetValue(), 4);

   std::vector<std::string> raw = stub.RawRequests();
   ASSERT_EQ(raw.size(), 1u);
   const std::string &r = raw[0];
   EXPECT_EQ(r.rfind("POST /sdk HTTP/1.1\r\n", 0), 0u) << r;
   EXPECT_NE(r.find("Content-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << r;
   EXPECT_NE(r.find("SOAPAction: \"urn:demo/1.0\"\r\n"), std::string::npos) << r;
   std::string body = r.substr(r.find("\r\n\r\n") + 4);
   const std::string prolog =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
   EXPECT_EQ(prolog.size(), 276u);
   EXPECT_EQ(body.rfind(prolog + "<soapenv:Body>\n<Configure xmlns=\"urn:demo\">", 0), 0u) << body;
   EXPECT_EQ(body.find("Header"), std::string::npos) << "no header without a context";
   const std::string end = "\n</soapenv:Body>\n</soapenv:Envelope>";
   ASSERT_GE(body.size(), end.size());
   EXPECT_EQ(body.substr(body.size() - end.size()), end);
}

TEST_F(ScriptedStubs, OutcomesBecomeTheirErrors) {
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
      try {
         Call(Adapter(c.path).GetPtr(), result);
         ADD_FAILURE() << c.path << ": no error";
      } catch (const Brask::Soap::InvalidResponseException &e) {
         EXPECT_EQ(e.GetMessage().rfind(c.text, 0), 0u) << c.path << ": " << e.GetMessage();
      }
   }
   Brask::Ref<Any> result;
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
   closed->Reset();
   EXPECT_THROW(Call(closed.GetPtr(), result), Brask::InvalidStateException);
   Brask::Ref<ServiceUserAgent> agent;
   closed->GetUserAgent(agent);
   EXPECT_FALSE(agent);
}

TEST(SoapStubSettings, NegativeTimeoutsAndMissingVersionsAreRefused) {
   EXPECT_EQ(ReadTimeoutSetting({}, "pektra/soapStubAdapter/blockingTimeoutSeconds", "blockingTimeout",
                                1800000000),
             1800000000);
   try {
      ReadTimeoutSetting(int64_t(-5), "pektra/soapStubAdapter/blockingTimeoutSeconds", "blockingTimeout", 1);
      ADD_FAILURE() << "no error";
   } catch (const Brask::InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "negative SoapStubAdapter blockingTimeout");
   }
   ClientSide client(true);
   Brask::Ref<ServiceUserAgent> bound(new ServiceUserAgent(client.AgentFor(1).GetPtr(), "/sdk"));
   Brask::Ref<SoapStubAdapterImpl> adapter;
   try {
      CreateSoapStubAdapter(bound.GetPtr(), nullptr, nullptr, nullptr, {}, adapter);
      ADD_FAILURE() << "no error";
   } catch (const Brask::InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage().rfind("No version for PEKTL calls to ", 0), 0u) << e.GetMessage();
   }
}

// A user agent whose sends fail with a certificate the caller does not accept.
class RejectingAgent : public Brask::Http::UserAgent, public Brask::ObjectImpl {
public:
   explicit RejectingAgent(Brask::Http::UserAgent *real) : _real(real) {}
   void SendRequest(Brask::Http::ClientRequest *, Brask::Ref<Brask::Http::ClientResponse> &) override { Reject(); }
   void SendRequestAsync(Brask::Http::ClientRequest *, const Brask::Http::ResponseCompletion &,
                         Brask::Ref<Brask::Http::PendingRequestItem> &) override {
      Reject();
   }
   void WaitForResponse(Brask::Http::PendingRequestItem *, Brask::Ref<Brask::Http::ClientResponse> &) override {
      Reject();
   }
   void WaitForResponse(Brask::Http::PendingRequestItem *, int64_t, Brask::Ref<Brask::Http::ClientResponse> &) override {
      Reject();
   }
   void CloseConnections() override {}
   Brask::Http::HttpConnectionPool *GetConnectionPool() override { return _real->GetConnectionPool(); }
   Brask::Http::ConnectionSpec *GetConnectionSpec() override { return _real->GetConnectionSpec(); }
   Brask::Http::CookieStore *GetCookieStore() override { return _real->GetCookieStore(); }
   void GetBindingInfo(const std::type_info &, Brask::Ref<Brask::System::BindingInfo> &,
                       Brask::Ref<Brask::System::BindingInfo> &) override {}

private:
   [[noreturn]] static void Reject() { throw Brask::Ssl::SSLVerifyException("AA:BB", "CC:DD", "host-17.example", nullptr, false, 0, ""); }
   Brask::Ref<Brask::Http::UserAgent> _real;
};

class VersionNegotiation : public ScriptedStubs {
protected:
   static void SetUpTestSuite() { GetVersionMap()->BuildCompositeKeys(); }
   void SetUp() override { SetFssEnabledForTest(true); }
   void TearDown() override { SetFssEnabledForTest(false); }

   static uint8_t Demo1() { return GetVersion("demo1.version.version1")->GetPackageIndex(); }

   Brask::Ref<ServiceUserAgent> Agent(const std::string &path) {
      return Brask::Ref<ServiceUserAgent>(new ServiceUserAgent(client.AgentFor(stub.Port()).GetPtr(), path));
   }
   std::string Address() { return "127.0.0.1:" + std::to_string(stub.Port()); }

   // What a peer that knows demo1/1.0 answers, as its own SOAP binding writes it.
   static std::string Selected() {
      using Infra::PektlNs;
      const Version *infra = GetVersion("pektl.infra.version.version1")->GetInternalVersion();
      const auto *type = Brask::NarrowToType<const ManagedObjectType>(GetType<PektlNs>());
      Brask::Ref<PektlNs::SelectedVersions> answer(new PektlNs::SelectedVersions());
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
      binding.SerializeResponse(writer, type->FindMethod("selectCommonVersions"), answer.GetPtr(), false);
      return Response(text);
   }
};

TEST_F(VersionNegotiation, TheCommonVersionGoesToOneAdapter) {
   stub.Serve("/sdk", Selected());
   SoapStubAdapterConnectionSpec spec = NegotiateConnectionSpec(Demo1(), Agent("/sdk").GetPtr(), logger);
   ASSERT_EQ(spec.state, SoapStubAdapterConnectionSpec::kNegotiated);
   ASSERT_TRUE(spec.version);
   EXPECT_EQ(spec.version->GetKind(), kVersionComposite);
   EXPECT_TRUE(spec.version->IsCompatible(GetVersion("demo1.version.version1")));
   std::vector<std::string> raw = stub.RawRequests();
   ASSERT_EQ(raw.size(), 1u);
   EXPECT_EQ(raw[0].rfind("POST /sdk HTTP/1.1\r\n", 0), 0u) << raw[0];
   EXPECT_NE(raw[0].find("<SelectCommonVersions "), std::string::npos) << raw[0];

   Brask::Ref<SoapStubAdapterImpl> adapter;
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
   struct Case {
      const char *path;
      uint32_t state;
      std::string log;
   } cases[] = {
      {"/old", SoapStubAdapterConnectionSpec::kNotAvailable,
       "The remote at " + Address() + " does not support version negotiation"},
      {"/missing", SoapStubAdapterConnectionSpec::kFailed,
       "Version negotiation with " + Address() + " failed: N5Brask4Http13HttpExceptionE(HTTP error response: Not Found)"},
   };
   for (const Case &c : cases) {
      SoapStubAdapterConnectionSpec spec = NegotiateConnectionSpec(Demo1(), Agent(c.path).GetPtr(), logger);
      EXPECT_EQ(spec.state, c.state) << c.path;
      EXPECT_FALSE(spec.version) << c.path;
      EXPECT_TRUE(capture.HasPrefix(Brask::Service::kLogVerbose, c.log)) << c.path;
      Brask::Ref<SoapStubAdapterImpl> adapter;
      EXPECT_THROW(CreateSoapStubAdapterFromSpec(spec, adapter), Brask::InvalidArgumentException) << c.path;
   }

   // Switched off, nothing is asked.
   SetFssEnabledForTest(false);
   size_t before = stub.Requests().size();
   SoapStubAdapterConnectionSpec off = NegotiateConnectionSpec(Demo1(), Agent("/sdk").GetPtr(), logger);
   EXPECT_EQ(off.state, SoapStubAdapterConnectionSpec::kNotAvailable);
   EXPECT_EQ(stub.Requests().size(), before);
}

TEST_F(VersionNegotiation, ARejectedCertificateIsNeverHidden) {
   Brask::Ref<Brask::Http::UserAgent> rejecting(new RejectingAgent(client.AgentFor(stub.Port()).GetPtr()));
   Brask::Ref<ServiceUserAgent> agent(new ServiceUserAgent(rejecting.GetPtr(), "/sdk"));
   EXPECT_THROW(NegotiateConnectionSpec(Demo1(), agent.GetPtr(), logger), Brask::Ssl::SSLVerifyException);
}

}  // namespace
}  // namespace Pektra
