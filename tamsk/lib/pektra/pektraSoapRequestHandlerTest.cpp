#include "tamsk/lib/pektra/pektraSoapRequestHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "demo/demoTypes.h"
#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/pektra/soapServerTestSupport.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {
namespace {

using Brask::Http::Testing::Command;
using Brask::Http::Testing::RawClient;

// Records every activation it is handed and answers as the method's first argument asks:
// configure returns a + 1, or throws for a of 13 (a framework exception), 14 (a standard one)
// and 15 (a method fault).
class RecordingAdapterServer : public AdapterServer, public Brask::ObjectImpl {
public:
   struct Call {
      std::string operation;
      std::string method;
      std::string target;
      MethodArgs args;
      std::string opId;
      std::string userAgent;
      std::string clientCookie;
      std::string rawRequest;
      int64_t clockTolerance = 0;
   };

   void InvokeSync(Activation *a) override { Run("InvokeSync", a); }
   void Dispatch(Activation *a) override { Run("Dispatch", a); }
   bool ValidateActivation(Activation *) override { return true; }
   void RunActivation(Activation *) override {}
   void LookupObject(const MoRef *, Brask::Ref<PropertyProvider> &) override {
      throw Brask::NotFoundException("Object not found");
   }
   void RegisterObject(ManagedObject *) override {}
   void UnregisterObject(ManagedObject *) override {}
   void FilterResult(Activation *, Any *value, Brask::Ref<Any> &out) override { out = value; }

   std::vector<Call> Calls() {
      std::lock_guard<std::mutex> lock(mutex);
      return calls;
   }

   std::mutex mutex;
   std::vector<Call> calls;

private:
   void Run(const char *operation, Activation *a) {
      Call call;
      call.operation = operation;
      call.method = a->GetMethod()->GetName();
      call.target = a->GetMoRef() ? a->GetMoRef()->GetId() : "";
      call.args = a->GetArgs();
      Brask::Ref<Any> opId = a->GetRequestContext()->GetValue("opId");
      call.opId = opId ? static_cast<Primitive<std::string> *>(opId.GetPtr())->GetValue() : "";
      call.userAgent = a->GetRequestContext()->GetUserAgent();
      call.clientCookie = a->GetRequestContext()->GetClientCookie();
      call.rawRequest = a->GetRawRequest();
      call.clockTolerance = a->GetClockTolerance();
      {
         std::lock_guard<std::mutex> lock(mutex);
         calls.push_back(call);
      }
      int32_t first = 0;
      if (!call.args.empty() && call.args[0]) {
         if (auto *p = dynamic_cast<Primitive<int32_t> *>(call.args[0].GetPtr())) {
            first = p->GetValue();
         }
      }
      if (first == 13) {
         throw Brask::NotFoundException("vm-42 is gone");
      }
      if (first == 14) {
         throw std::runtime_error("vm-42 broke");
      }
      if (first == 15) {
         Brask::Ref<Demo::Fault::Derived> fault(new Demo::Fault::Derived());
         fault->code = 15;
         fault->Throw();
      }
      if (call.method == "configure") {
         Brask::Ref<Any> result(new Primitive<int32_t>(first + 1));
         a->GetResponse()->SetResult(result.GetPtr());
      } else if (const DataField *result = a->GetMethod()->GetResult()) {
         // Task methods answer with a reference to their task.
         Brask::Ref<MoRef> task;
         MoRef::Get(task, result->GetType(), "task-1");
         a->GetResponse()->SetResult(task.GetPtr());
      } else {
         a->GetResponse()->SetResult(nullptr);
      }
   }
};

std::string Envelope(const std::string &header, const std::string &body) {
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
          (header.empty() ? std::string() : "<soapenv:Header>" + header + "</soapenv:Header>") + "<soapenv:Body>" +
          body + "</soapenv:Body></soapenv:Envelope>";
}

std::string Configure(int a, const std::string &ns = "urn:demo") {
   std::string xmlns = ns.empty() ? "" : " xmlns=\"" + ns + "\"";
   return "<Configure" + xmlns + "><_this type=\"Console\">console-1</_this><a>" + std::to_string(a) +
          "</a><c><key>k</key></c></Configure>";
}

class SoapRequests : public ::testing::Test {
protected:
   SoapRequests() {
      Brask::Service::CreateScratchConfig(config);
      config->GetRootView(root);
   }
   ~SoapRequests() override {
      soap.reset();
      EXPECT_TRUE(env.WaitFor([] { return Brask::Http::HttpConnection::GetLiveCount() == 0; }));
      EXPECT_TRUE(env.Pool().WaitUntilQuiet());
   }

   // Serves demo/1.0 (the namespace default of "urn:demo"), tamsk25/2.5u2 and tamsk25/6.0 (6.0
   // registered disabled unless asked otherwise).
   void Start(bool disableSixZero = true) {
      using Server = LoopbackSoapServer;
      soap.emplace(logger, config);
      soap->Bind(server.GetPtr(), GetVersion("demo.version.version0"), Server::kNamespaceDefault);
      soap->Bind(server.GetPtr(), GetVersion("demo.version.version1"), Server::kEnabled);
      soap->Bind(server.GetPtr(), GetVersion("demo.version.version2"),
                 disableSixZero ? Server::kDisabled : Server::kEnabled);
      soap->Start();
      port = soap->Port();
   }

   RawClient::Reply Post(const std::string &body, const std::string &action = "\"urn:demo/1.0\"") {
      RawClient client(port);
      std::string head = "POST /sdk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n";
      if (!action.empty()) {
         head += "SOAPAction: " + action + "\r\n";
      }
      client.Send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      RawClient::Reply reply;
      EXPECT_TRUE(client.ReadReply(reply));
      return reply;
   }
   std::string Url() { return "http://127.0.0.1:" + std::to_string(port) + "/sdk"; }
   // Sends the request as fast as the server takes it, until all is sent or the server ends the
   // connection: the bytes it took.
   size_t Flood(const std::string &body) {
      RawClient client(port);
      return client.SendUntilEnded(
         "POST /sdk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
         "SOAPAction: \"urn:demo/1.0\"\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
   }

   Brask::System::Testing::StreamTestEnvironment env;
   Brask::Service::LogCapture capture{{"SoapRequests"}};
   Brask::Ref<Brask::Service::Logger> logger = Brask::Service::CreateLogger("SoapRequests");
   Brask::Ref<Brask::Service::Config> config;
   Brask::Ref<Brask::Service::Config::View> root;
   Brask::Ref<RecordingAdapterServer> server{new RecordingAdapterServer()};
   std::optional<LoopbackSoapServer> soap;
   int port = 0;
};

TEST_F(SoapRequests, CurlAndPythonReachTheServerAsOneActivation) {
   Start();
   std::string file = ::testing::TempDir() + "/req-" + std::to_string(::getpid()) + ".xml";
   std::ofstream(file) << Envelope("<opId>op-1</opId>", Configure(5));
   std::string out = Command(
                        "curl -s -i --max-time 30 -H 'SOAPAction: \"urn:demo/1.0\"' -H 'User-Agent: host-17' "
                        "-H 'Content-Type: text/xml' -b 'velmor_client=vm-42' --data-binary @" +
                        file + " " + Url())
                        .Wait();
   EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
   EXPECT_NE(out.find("<returnval>6</returnval>"), std::string::npos) << out;
   std::vector<RecordingAdapterServer::Call> calls = server->Calls();
   ASSERT_EQ(calls.size(), 1u);
   EXPECT_EQ(calls[0].operation, "Dispatch");
   EXPECT_EQ(calls[0].method, "configure");
   EXPECT_EQ(calls[0].target, "console-1");
   ASSERT_GE(calls[0].args.size(), 3u);
   EXPECT_EQ(static_cast<Primitive<int32_t> *>(calls[0].args[0].GetPtr())->GetValue(), 5);
   EXPECT_FALSE(calls[0].args[1]) << "b is absent";
   EXPECT_EQ(static_cast<Demo::Key *>(calls[0].args[2].GetPtr())->key, "k");
   EXPECT_EQ(calls[0].opId, "op-1");
   EXPECT_EQ(calls[0].userAgent, "host-17");
   EXPECT_EQ(calls[0].clientCookie, "vm-42");
   EXPECT_EQ(calls[0].clockTolerance, 600);
   EXPECT_EQ(calls[0].rawRequest, "") << "no WS-Security header, no raw text";

   std::string python = Command(
                           "python3 -c '"
                           "import urllib.request,sys\n"
                           "r=urllib.request.Request(sys.argv[1],data=open(sys.argv[2],\"rb\").read(),"
                           "headers={\"SOAPAction\":\"\\\"urn:demo/1.0\\\"\",\"Content-Type\":\"text/xml\"})\n"
                           "print(urllib.request.urlopen(r,timeout=30).status)' " +
                           Url() + " " + file)
                           .Wait();
   EXPECT_EQ(python, "200\n");
   EXPECT_EQ(server->Calls().size(), 2u);
   std::remove(file.c_str());
}

TEST_F(SoapRequests, RequestsFailingBeforeTheirDispatchGetSoapFaults) {
   Start();
   struct Case {
      const char *what;
      std::string body;
      std::string action;
      const char *code;
      std::string text;
   } cases[] = {
      {"unsupported version URI", Envelope("", Configure(1, "urn:tamsk25")), "\"urn:tamsk25/9.9\"",
       "VersionMismatchFaultCode", "Unsupported version URI &quot;urn:tamsk25/9.9&quot;"},
      {"disabled version URI", Envelope("", Configure(1, "urn:tamsk25")), "\"urn:tamsk25/6.0\"", "ClientFaultCode",
       "Disabled version URI &quot;urn:tamsk25/6.0&quot;"},
      {"no namespace", Envelope("", Configure(1, "")), "", "ClientFaultCode",
       "Unspecified namespace in content of SOAP Body"},
      {"unknown namespace", Envelope("", Configure(1, "urn:nosuch")), "", "ClientFaultCode",
       "Unsupported namespace &quot;urn:nosuch&quot; in content of SOAP body"},
      {"empty body", "", "\"urn:demo/1.0\"", "ClientFaultCode", ""},
      {"repeated header element", Envelope("<opId>a</opId><opId>b</opId>", Configure(1)), "\"urn:demo/1.0\"",
       "ClientFaultCode", ""},
      {"a versionURI element never falls back",
       Envelope("<versionURI xmlns=\"urn:demo\">urn:demo/7.7</versionURI>", Configure(1)), "",
       "VersionMismatchFaultCode", "Unsupported version URI &quot;urn:demo/7.7&quot;"},
      {"a lone quote is a version URI", Envelope("", Configure(1, "urn:tamsk25")), "\"", "VersionMismatchFaultCode",
       "Unsupported version URI &quot;&quot;&quot;"},
   };
   for (const Case &c : cases) {
      RawClient::Reply reply = Post(c.body, c.action);
      EXPECT_EQ(reply.status, 500) << c.what;
      EXPECT_NE(reply.body.find("<faultcode>" + std::string(c.code) + "</faultcode>"), std::string::npos)
         << c.what << "\n"
         << reply.body;
      EXPECT_NE(reply.body.find(c.text), std::string::npos) << c.what << "\n" << reply.body;
   }
   EXPECT_TRUE(server->Calls().empty());
}

TEST_F(SoapRequests, VersionsFromTheActionOrTheNamespace) {
   Start();
   // An unregistered version of a namespace with a default is served by the default.
   RawClient::Reply reply = Post(Envelope("", Configure(1)), "\"urn:demo/7.7\"");
   EXPECT_EQ(reply.status, 200) << reply.body;
   EXPECT_EQ(reply.headers["x-applied-SOAPAction"], "urn:demo/1.0");
   // Two quotes are no version URI: the namespace decides; so it does without any action.
   EXPECT_EQ(Post(Envelope("", Configure(1, "urn:tamsk25")), "\"\"").status, 200);
   EXPECT_EQ(Post(Envelope("", Configure(1, "urn:tamsk25")), "").status, 200);
   EXPECT_EQ(Post(Envelope("", Configure(1)), "urn:demo/1.0").status, 200) << "unquoted";
   EXPECT_EQ(server->Calls().size(), 4u);
}

TEST_F(SoapRequests, TheBodyLimitCountsEveryByte) {
   std::string body = Envelope("", Configure(1));
   root->SetLong("pektra/soapRequest/maxDocSize", static_cast<int64_t>(body.size()));
   Start();
   EXPECT_EQ(Post(body).status, 200);
   std::string longer = Envelope("", Configure(10));
   RawClient::Reply reply = Post(longer);
   EXPECT_EQ(reply.status, 500);
   EXPECT_NE(reply.body.find("length of HTTP request body exceeds configured maximum " + std::to_string(body.size())),
             std::string::npos)
      << reply.body;
   EXPECT_EQ(server->Calls().size(), 1u);
}

TEST_F(SoapRequests, UnauthenticatedSessionsHaveTheirOwnLimit) {
   root->SetLong("pektra/soapRequest/maxUnauthenticatedDocSize", 1000);
   Start();
   std::string padding(2000, ' ');
   RawClient::Reply reply = Post(Envelope("", Configure(1) + padding));
   EXPECT_EQ(reply.status, 500);
   EXPECT_NE(reply.body.find("exceeds configured maximum 1000"), std::string::npos) << reply.body;
   EXPECT_EQ(Post(Envelope("", Configure(1))).status, 200) << "a small one passes";
}

TEST_F(SoapRequests, TaskMethodsFaultsAndRawText) {
   Start(false);
   std::string clone =
      "<CloneVM%1 xmlns=\"urn:tamsk25\"><_this type=\"HostSystem\">host-17</_this><spec>"
      "<flag>true</flag><small>1</small><shortValue>1</shortValue><count>1</count><size>1</size>"
      "<ratio>1</ratio><weight>1</weight><label>l</label><created>2026-01-01T00:00:00Z</created>"
      "<typeName>t</typeName><methodName>m</methodName><path>p</path><color>red</color>"
      "<parts><key>k</key></parts><marked>1</marked></spec><password>pw</password></CloneVM%1>";
   auto body = [&](const char *suffix) {
      std::string text = clone;
      for (size_t at; (at = text.find("%1")) != std::string::npos;) {
         text.replace(at, 2, suffix);
      }
      return Envelope("", text);
   };
   RawClient::Reply sync = Post(body(""), "\"urn:tamsk25/6.0\"");
   EXPECT_EQ(sync.status, 200) << sync.body;
   RawClient::Reply task = Post(body("_Task"), "\"urn:tamsk25/6.0\"");
   EXPECT_EQ(task.status, 200) << task.body;
   std::vector<RecordingAdapterServer::Call> calls = server->Calls();
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[0].operation, "InvokeSync");
   EXPECT_EQ(calls[1].operation, "Dispatch");

   struct Case {
      int a;
      const char *expected;
   } faults[] = {
      {13, "Internal error"},
      {14, "Internal error"},
      {15, "DerivedFault"},
   };
   for (const Case &c : faults) {
      RawClient::Reply reply = Post(Envelope("", Configure(c.a)));
      EXPECT_EQ(reply.status, 500) << c.a;
      EXPECT_NE(reply.body.find(c.expected), std::string::npos) << c.a << "\n" << reply.body;
   }

   std::string secured = Envelope(
      "<wsse:Security "
      "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\"/>",
      Configure(1));
   EXPECT_EQ(Post(secured).status, 200);
   EXPECT_EQ(server->Calls().back().rawRequest, secured) << "the whole body with a WS-Security header";
}

TEST_F(SoapRequests, ManyConcurrentPostsAreAllAnswered) {
   Start();
   std::atomic<int> ok{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < 25; ++i) {
            RawClient client(port);
            std::string body = Envelope("", Configure(i % 10));
            client.Send("POST /sdk HTTP/1.1\r\nHost: 127.0.0.1\r\nSOAPAction: \"urn:demo/1.0\"\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
            RawClient::Reply reply;
            if (client.ReadReply(reply) && reply.status == 200) {
               ++ok;
            } else {
               ADD_FAILURE() << reply.status << " " << reply.body;
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(ok.load(), 200);
   EXPECT_EQ(server->Calls().size(), 200u);
}

// A request that only answers its SOAP action.
class ActionOnlyRequest : public Brask::Soap::SoapRequest, public Brask::ObjectImpl {
public:
   explicit ActionOnlyRequest(std::string action) : _action(std::move(action)) {}
   int32_t Read(char *, int32_t) override { return -1; }
   void Close() override {}
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() override { return nullptr; }
   bool GetSoapAction(std::string *out) override {
      *out = _action;
      return true;
   }
   bool GetUserAgent(std::string *) override { return false; }
   bool GetClientCookie(std::string *) override { return false; }
   void AsyncRead(char *, int64_t, const Brask::Soap::SoapReadCompletion &) override {}

private:
   std::string _action;
};

TEST(CompositeVersionSelection, ACompositeIsServedByAHandlerOfItsNamespace) {
   GetVersionMap()->BuildCompositeKeys();
   Brask::Ref<RecordingAdapterServer> server(new RecordingAdapterServer());
   Brask::Ref<PektraSoapRequestHandler> handler(new PektraSoapRequestHandler(nullptr, nullptr));
   Brask::Ref<Brask::Soap::BodyHandler> body;
   CreateBodyHandler(Brask::Service::GetDefaultLogger(), server.GetPtr(), GetVersion("demo1.version.version2"),
                     "guid-17", false, body);
   handler->AddBinding(body.GetPtr());
   auto select = [&](const std::string &action, std::optional<std::string> header, Brask::Ref<EnvelopeHandlerImpl> &out,
                     std::string &error, HttpFault &fault) {
      Brask::Ref<ActionOnlyRequest> request(new ActionOnlyRequest(action));
      std::string applied;
      return handler->SelectEnvelopeHandler(header, "urn:demo1", request.GetPtr(), out, error, fault, applied);
   };

   SetFssEnabledForTest(true);
   Brask::Ref<EnvelopeHandlerImpl> chosen;
   std::string error;
   HttpFault fault = kHttpClientFault;
   ASSERT_TRUE(select("\"urn:demo1/ccba1r2dg\"", std::nullopt, chosen, error, fault));
   EXPECT_EQ(chosen->GetVersion()->GetKind(), kVersionComposite);
   EXPECT_EQ(chosen->GetVersion()->GetName(), "demo1/ccba1r2dg");
   EXPECT_EQ(chosen->GetOwner(), static_cast<Brask::Object *>(server.GetPtr()));
   EXPECT_EQ(chosen->GetServerGuid(), "guid-17");
   EXPECT_FALSE(chosen->GetHandlerFlag());
   EXPECT_NE(chosen.GetPtr(), dynamic_cast<EnvelopeHandlerImpl *>(body.GetPtr())) << "one handler per request";

   chosen = nullptr;
   EXPECT_FALSE(select("urn:internaldemo1/ccba1r2dg", std::nullopt, chosen, error, fault))
      << "no handler of that namespace";
   EXPECT_EQ(error, "");
   EXPECT_EQ(fault, kHttpClientFault);

   EXPECT_FALSE(select("", std::string("urn:demo1/ccba1r2dg"), chosen, error, fault)) << "a header is literal";
   EXPECT_EQ(error, "Unsupported version URI \"urn:demo1/ccba1r2dg\"");
   EXPECT_EQ(fault, kHttpVersionMismatch);
   SetFssEnabledForTest(false);

   fault = kHttpClientFault;
   EXPECT_FALSE(select("urn:demo1/ccba1r2dg", std::nullopt, chosen, error, fault)) << "switched off";
   EXPECT_EQ(fault, kHttpVersionMismatch);
}

TEST(SoapRequestLimitsTest, SettingsAndTheirFallback) {
   struct Case {
      const char *what;
      std::vector<std::pair<const char *, const char *>> settings;
      SoapRequestLimits expected;
   } cases[] = {
      {"defaults", {}, {20000000, 500000, 100, 65536, 1048576, 600}},
      {"the XML layer's limits without the SOAP group",
       {{"brask/xml/doc/maxChars", "5000"}, {"brask/xml/doc/maxNodes", "70"}, {"brask/xml/doc/maxDepth", "9"}},
       {5000, 70, 9, 65536, 1048576, 600}},
      {"with the SOAP group only it counts",
       {{"brask/xml/doc/maxChars", "5000"}, {"pektra/soapRequest/maxDepth", "12"}},
       {20000000, 500000, 12, 65536, 1048576, 600}},
      {"the limits before login and of one token",
       {{"pektra/soapRequest/maxUnauthenticatedDocSize", "0"}, {"pektra/soapRequest/maxTokenSize", "4096"}},
       {20000000, 500000, 100, 0, 4096, 600}},
      {"tolerance", {{"pektra/sso/clockTolerance", "30"}}, {20000000, 500000, 100, 65536, 1048576, 30}},
      {"bad tolerance", {{"pektra/sso/clockTolerance", "ten"}}, {20000000, 500000, 100, 65536, 1048576, 600}},
      {"negative tolerance", {{"pektra/sso/clockTolerance", "-5"}}, {20000000, 500000, 100, 65536, 1048576, 600}},
   };
   for (const Case &c : cases) {
      Brask::Ref<Brask::Service::Config> config;
      Brask::Service::CreateScratchConfig(config);
      Brask::Ref<Brask::Service::Config::View> root;
      config->GetRootView(root);
      for (const auto &s : c.settings) {
         root->SetString(s.first, s.second);
      }
      Brask::Service::LogCapture capture;
      Brask::Ref<PektraSoapRequestHandler> handler(new PektraSoapRequestHandler(nullptr, config.GetPtr()));
      const SoapRequestLimits &l = handler->GetLimits();
      EXPECT_EQ(l.maxDocSize, c.expected.maxDocSize) << c.what;
      EXPECT_EQ(l.maxElements, c.expected.maxElements) << c.what;
      EXPECT_EQ(l.maxDepth, c.expected.maxDepth) << c.what;
      EXPECT_EQ(l.maxUnauthenticatedDocSize, c.expected.maxUnauthenticatedDocSize) << c.what;
      EXPECT_EQ(l.maxTokenSize, c.expected.maxTokenSize) << c.what;
      EXPECT_EQ(l.clockTolerance, c.expected.clockTolerance) << c.what;
   }
   Brask::Ref<Brask::Service::Config> config;
   Brask::Service::CreateScratchConfig(config);
   Brask::Ref<Brask::Service::Config::View> root;
   config->GetRootView(root);
   root->SetString("pektra/sso/clockTolerance", "ten");
   Brask::Service::LogCapture capture;
   Brask::Ref<PektraSoapRequestHandler> handler(new PektraSoapRequestHandler(nullptr, config.GetPtr()));
   EXPECT_TRUE(capture.Has(Brask::Service::kLogWarning, "Invalid pektra/sso/clockTolerance (must be integer value)"));
}

// Whoever reaches the port may send a request before logging in: what the server takes of it stays
// small, and one long token costs the parser no more than its limit.
TEST_F(SoapRequests, AnUnauthenticatedHugeAttributeIsRefusedAfterAFewKilobytes) {
   Start();
   const std::string body =
      Envelope("", "<Configure xmlns=\"urn:demo\" pad=\"" + std::string(19000000, 'a') + "\"><a>1</a></Configure>");
   EXPECT_LT(Flood(body), body.size());
   EXPECT_TRUE(env.WaitFor([&] {
      return capture.Has(Brask::Service::kLogError, "length of HTTP request body exceeds configured maximum 65536");
   }));
   EXPECT_TRUE(server->Calls().empty());
   EXPECT_EQ(Post(Envelope("", Configure(1))).status, 200) << "a small one passes";
}

TEST_F(SoapRequests, OneTokenMayNotOutgrowItsLimitButTextMay) {
   root->SetLong("pektra/soapRequest/maxUnauthenticatedDocSize", 0);
   root->SetLong("pektra/soapRequest/maxTokenSize", 100000);
   Start();
   const std::string refused = "length of XML token exceeds configured maximum 100000";
   struct Case {
      const char *what;
      std::string body;
   } cases[] = {
      {"an attribute",
       Envelope("", "<Configure xmlns=\"urn:demo\" pad=\"" + std::string(200000, 'a') + "\"><a>1</a></Configure>")},
      {"a comment", Envelope("", "<!--" + std::string(200000, 'c') + "-->" + Configure(1))},
   };
   for (const Case &c : cases) {
      capture.Clear();
      Flood(c.body);
      EXPECT_TRUE(env.WaitFor([&] {
         for (const auto &r : capture.Records()) {
            if (r.level == Brask::Service::kLogError && r.text.find(refused) != std::string::npos) {
               return true;
            }
         }
         return false;
      })) << c.what;
   }
   EXPECT_TRUE(server->Calls().empty());
   // Text reaches the parser's handlers piece by piece: it holds none of it back.
   EXPECT_EQ(Post(Envelope("", Configure(1) + std::string(200000, ' '))).status, 200);
}

}  // namespace
}  // namespace Pektra
