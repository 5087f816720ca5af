/*
 * Runs the SOAP service on a loopback port and talks to it as a client would, through curl or raw
 * sockets. The fixture prepares a directory of files to serve, a scratch configuration and a
 * session map of its own; a test adjusts the configuration first and then calls Start, which
 * builds the server from the socket up. An echoing SOAP handler records what it was given, so
 * tests can check both the bytes sent back and what reached the handler. Teardown stops the
 * service and waits until no connection is left.
 */
#include "tamsk/lib/brask/soap/soapSvcOnHttp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::Soap {
namespace {

using Http::Testing::Command;
using Http::Testing::RawClient;

// Echoes the body inside the envelope, or answers a fault when the body is "fault"; keeps the
// sessions it was given.
class EchoSoapHandler : public SoapRequestHandler, public ObjectImpl {
public:
   void HandleRequest(SoapRequest *request, Reply *reply, Session *session, std::string *context) override {
      std::string body;
      char buffer[512];
      int32_t n;
      // Reads until the request reports no more data, since one call returns at most 512 bytes.
      while ((n = request->Read(buffer, sizeof buffer)) > 0) {
         body.append(buffer, n);
      }
      {
         // The service may call this on a thread of its own, so what the tests inspect is written
         // under the mutex, and they take the same mutex before reading it.
         std::lock_guard<std::mutex> lock(mutex);
         hadAction = request->GetSoapAction(&action);
         request->GetUserAgent(&agent);
         hadClientCookie = request->GetClientCookie(&clientCookie);
         // Holding a reference keeps the session in use, which the session limit test depends on.
         sessions.push_back(session);
         contextEmpty = context != nullptr && context->empty();
      }
      if (body == "fault") {
         reply->WriteFault(kServerFault, "vm-42 <not found>", "", nullptr);
         return;
      }
      reply->Write(body.data(), static_cast<int32_t>(body.size()));
      reply->Complete();
   }

   std::mutex mutex;
   bool hadAction = false;
   std::string action, agent, clientCookie;
   bool hadClientCookie = false;
   bool contextEmpty = false;
   std::vector<Ref<Session>> sessions;
};

class SoapSvcTest : public ::testing::Test {
protected:
   SoapSvcTest() {
      Service::CreateScratchConfig(config);
      config->GetRootView(root);
      wsdlRoot = ::testing::TempDir() + "/wsdl-" + std::to_string(::getpid());
      std::filesystem::create_directories(wsdlRoot + "/sdk");
      std::ofstream(wsdlRoot + "/sdk/tamsk.wsdl") << "<definitions/>";
      // Exactly as long as the buffer HandleGet reads with, so the first read fills it and the
      // next one returns 0.
      std::ofstream(wsdlRoot + "/sdk/exact.bin") << std::string(1024, 'w');
      std::ofstream(wsdlRoot + "/empty.xml");
      std::ofstream(wsdlRoot + "/../outside-" + std::to_string(::getpid())) << "secret";
      // The link lies inside the root but leads to a file beside it, so only a check of the real
      // path can refuse it. Its target is relative to the directory holding the link.
      std::filesystem::create_symlink("../outside-" + std::to_string(::getpid()), wsdlRoot + "/link.xml");
   }
   ~SoapSvcTest() override {
      if (soap) {
         soap->Stop();
      }
      // Stopping may leave connections still winding down, so the test waits for them before the
      // members they use are destroyed.
      EXPECT_TRUE(env.WaitFor([] { return Http::HttpConnection::GetLiveCount() == 0; }));
      EXPECT_TRUE(env.Pool().WaitUntilQuiet());
      std::filesystem::remove_all(wsdlRoot);
      // The file beside the root is not covered by remove_all, which deletes the link without
      // following it.
      std::filesystem::remove(wsdlRoot + "/../outside-" + std::to_string(::getpid()));
   }

   // Settings a test wants applied must be in the configuration before this call, because the
   // service reads them while it starts.
   void Start(const std::string &rootDirectory) {
      System::GetSystemFactory()->CreateTCPServerSocket(&socket);
      port = Http::Testing::ListenOnLoopback(socket.GetPtr());
      http =
         new Http::HttpSvcImpl(socket.GetPtr(), logger.GetPtr(), Http::GetDefaultSecurityHeaders(), config.GetPtr());
      soap = new SoapSvcOnHttpImpl(logger.GetPtr(), http.GetPtr(), rootDirectory, config.GetPtr(), sessions.GetPtr());
      soap->SetRequestHandler(handler.GetPtr());
      soap->Start();
   }
   std::string Url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
   RawClient::Reply Get(const std::string &target) {
      RawClient client(port);
      client.Send("GET " + target + " HTTP/1.1\r\n\r\n");
      RawClient::Reply reply;
      EXPECT_TRUE(client.ReadReply(reply)) << target;
      return reply;
   }

   // As the first member it is destroyed last, after the services and sockets that run on it.
   System::Testing::StreamTestEnvironment env;
   Service::LogCapture capture{{"SoapSvcTest"}};
   Ref<Service::Logger> logger = Service::CreateLogger("SoapSvcTest");
   Ref<Service::Config> config;
   Ref<Service::Config::View> root;
   // A map of its own keeps the limits and sessions of one test from reaching another through the
   // process-wide map.
   Ref<Http::HttpSessionMap> sessions{new Http::HttpSessionMap(nullptr, nullptr)};
   Ref<EchoSoapHandler> handler{new EchoSoapHandler()};
   std::string wsdlRoot;
   int port = 0;
   Ref<System::TCPServerSocket> socket;
   Ref<Http::HttpSvcImpl> http;
   Ref<SoapSvcOnHttpImpl> soap;
};

TEST_F(SoapSvcTest, CurlPostsReachTheSoapHandlerAndGetTheEnvelope) {
   Start(wsdlRoot);
   std::string out = Command(
                        "curl -s -i --max-time 30 -H 'SOAPAction: \"urn:vim25/6.5\"' -H 'User-Agent: host-17' "
                        "-b 'velmor_client=vm-42' --data-binary '<RetrieveContent/>' " +
                        Url("/sdk"))
                        .Wait();
   std::string head = out.substr(0, out.find("\r\n\r\n") + 4);
   std::string body = out.substr(out.find("\r\n\r\n") + 4);
   EXPECT_NE(head.find("Content-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << head;
   EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
   EXPECT_EQ(body,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
             " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
             " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
             " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
             "<soapenv:Body>\n<RetrieveContent/>\n</soapenv:Body>\n</soapenv:Envelope>");
   std::lock_guard<std::mutex> lock(handler->mutex);
   EXPECT_TRUE(handler->hadAction);
   // The quotes around the action are part of the header value and are handed on unchanged.
   EXPECT_EQ(handler->action, "\"urn:vim25/6.5\"");
   EXPECT_EQ(handler->agent, "host-17");
   EXPECT_EQ(handler->clientCookie, "vm-42");
   EXPECT_TRUE(handler->contextEmpty);
   ASSERT_EQ(handler->sessions.size(), 1u);
   EXPECT_TRUE(handler->sessions[0]);
}

TEST_F(SoapSvcTest, FaultsAreWellFormedXmlWithStatus500) {
   Start(wsdlRoot);
   std::string path = wsdlRoot + "/../fault-" + std::to_string(::getpid()) + ".xml";
   // The body goes to the file, so the command's output is the status code alone.
   std::string status =
      Command("curl -s --max-time 30 -o " + path + " -w '%{http_code}' --data-binary fault " + Url("/sdk")).Wait();
   EXPECT_EQ(status, "500");
   EXPECT_EQ(Command("xmllint --noout " + path + " && echo well-formed").Wait(), "well-formed\n");
   std::remove(path.c_str());
   std::lock_guard<std::mutex> lock(handler->mutex);
   // curl sends neither a SOAPAction header nor a cookie here. The action is reported as missing,
   // but the client cookie as present and empty.
   EXPECT_FALSE(handler->hadAction);
   EXPECT_TRUE(handler->hadClientCookie);
   EXPECT_EQ(handler->clientCookie, "");
}

TEST_F(SoapSvcTest, AtTheSessionLimitPostsGet503) {
   root->SetString("brask/soap/maxSessionCount", "1");
   root->SetString("brask/soap/sessionTimeout", "0");
   root->SetString("brask/soap/csrfTokenHeaderName", "");
   Start(wsdlRoot);
   // A timeout of 0 and an empty header name do not take effect: the settings read back as 30
   // minutes and the named header.
   EXPECT_EQ(sessions->GetSettings().timeoutMinutes, 30);
   EXPECT_EQ(sessions->GetSettings().csrfTokenHeaderName, "Velmor-CSRF-Token");
   RawClient first(port);
   first.Send("POST /sdk HTTP/1.1\r\nContent-Length: 4\r\n\r\n<a/>");
   RawClient::Reply reply;
   ASSERT_TRUE(first.ReadReply(reply));
   EXPECT_EQ(reply.status, 200);
   // The handler keeps the first session, so the limit is reached.
   RawClient second(port);
   // This request carries no cookie from the first reply, so it needs a second session and runs
   // into the limit of 1.
   second.Send("POST /sdk HTTP/1.1\r\nContent-Length: 4\r\n\r\n<a/>");
   ASSERT_TRUE(second.ReadReply(reply));
   EXPECT_EQ(reply.status, 503);
   EXPECT_TRUE(capture.Has(Service::kLogError, "Out of HTTP sessions: Limited to 1"));
}

TEST_F(SoapSvcTest, TheServiceDocumentAndWsdlFiles) {
   Start(wsdlRoot);
   std::string first = Get("/service").body;
   // The id is 16 bytes in hexadecimal, two groups of eight joined by a dash, with spaces inside
   // each group.
   std::regex document(
      "<\\?xml version=\"1.0\" encoding=\"UTF-8\"\\?><service><instanceId>52( [0-9a-f]{2}){7}-[0-9a-f]{2}( "
      "[0-9a-f]{2}){7}"
      "</instanceId></service>");
   EXPECT_TRUE(std::regex_match(first, document)) << first;
   // Only the end of the path matters, and the same document comes back because it is built once
   // per handler.
   EXPECT_EQ(Get("/sdk/service").body, first);
   RawClient::Reply query = Get("/service?x");
   EXPECT_EQ(query.body, first);
   EXPECT_EQ(query.headers["Content-Type"], "text/xml; charset=utf-8");
   EXPECT_EQ(query.headers["Cache-Control"], "no-cache");

   RawClient::Reply wsdl = Get("/sdk/tamsk?wsdl");
   EXPECT_EQ(wsdl.status, 200);
   EXPECT_EQ(wsdl.body, "<definitions/>");
   EXPECT_EQ(Get("/sdk/exact.bin").body, std::string(1024, 'w'));
   RawClient::Reply empty = Get("/empty.xml");
   EXPECT_EQ(empty.status, 200);
   EXPECT_EQ(empty.headers["Content-Length"], "0");
   // Each misses for a reason of its own: "/services" does not end in "/service", the next two
   // differ in case, "/sdk" is a directory and the last does not exist.
   for (const char *target : {"/services", "/Service", "/sdk/tamsk?WSDL", "/sdk", "/nothing.xml"}) {
      EXPECT_EQ(Get(target).status, 404) << target;
   }
   std::string base = Url("");
   // curl must not tidy these paths, hence --path-as-is. They try to leave the root by "..", by
   // its percent-encoded form, by an encoded NUL and by the link. The last one would end up inside
   // the root again and is still refused.
   for (const char *target : {"/../outside", "/sdk/%2e%2e/../outside", "/sdk/tamsk.wsdl%00", "/link.xml", "/sdk/..",
                              "/sdk/%2e%2e/sdk/tamsk.wsdl"}) {
      std::string status =
         Command("curl -s --path-as-is --max-time 30 -o /dev/null -w '%{http_code}' '" + base + target + "'").Wait();
      EXPECT_EQ(status, "404") << target;
   }
}

TEST_F(SoapSvcTest, WithoutARootOnlyTheDocumentIsServed) {
   // The service state needs no root, while a file request gets 501, and not the 404 of a missing
   // file.
   Start("");
   EXPECT_EQ(Get("/service").status, 200);
   EXPECT_EQ(Get("/sdk/tamsk?wsdl").status, 501);
   EXPECT_TRUE(capture.Has(Service::kLogWarning, "Empty WSDL root, failing"));
}

TEST(CreateSoapSvcOnHttpTest, TheRootMustBeADirectory) {
   // The HTTP service gets no socket because this test only creates the SOAP service and never
   // starts it.
   Ref<Http::HttpSvc> http(new Http::HttpSvcImpl(nullptr, nullptr, Http::GetDefaultSecurityHeaders()));
   Ref<SoapSvc> soap;
   std::string file = ::testing::TempDir() + "/not-a-dir-" + std::to_string(::getpid());
   std::ofstream(file) << "x";
   try {
      CreateSoapSvcOnHttp(nullptr, http.GetPtr(), file, soap);
      FAIL();
   } catch (const NotFoundException &e) {
      EXPECT_EQ(e.GetMessage(), "CreateSoapSvcOnHttp: wsdlRoot = " + file);
   }
   // The failed call must leave the out reference empty. The overload without a root then succeeds
   // on the same HTTP service and installs its handler there.
   EXPECT_FALSE(soap);
   std::remove(file.c_str());
   CreateSoapSvcOnHttp(nullptr, http.GetPtr(), soap);
   EXPECT_TRUE(soap);
   EXPECT_NE(http->GetDefaultRequestHandler(), nullptr);
}

}  // namespace
}  // namespace Brask::Soap
