// The host-agent connection against the host-management service double.

#include "zarv/vask/ravik/inventory/hal/halCnx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/hostService/hostServiceDouble.h"
#include "zarv/common/zarvCertificate.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/core/ravikClientAdapter.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Testing::HostService::HostServiceDouble;
using Testing::HostService::HostServiceOptions;

using HalCnxTesting::Call;
class HalCnxTest : public HalCnxTesting::HalCnxServiceTest {};

TEST_F(HalCnxTest, LocalLoginTakesATicketOverTlsThenLogsInAndWalksOnTheDirectTcpEndpoint) {
   options_.directPort = 0;
   StartService();
   AuthenticateToService();
   ASSERT_TRUE(HalCnx::LoginLocal());

   std::vector<Call> calls = Calls();
   ASSERT_GE(calls.size(), 9u);
   std::vector<std::string> first;
   for (size_t i = 0; i < 8; ++i) {
      first.push_back(calls[i].method);
   }
   // The proxy service's endpoints are read through the collector ("RetrieveProperties" on the wire).
   EXPECT_THAT(first, ElementsAre("RetrieveServiceContent", "AcquireLocalTicket", "Login", "RetrieveInternalContent",
                                  "RetrieveProperties", "Logout", "AcquireLocalTicket", "Login"));
   for (const Call &call : calls) {
      EXPECT_TRUE(call.ok) << call.method;
   }
   // The second login and the walk run in the direct endpoint's own session.
   EXPECT_NE(calls[7].session, calls[2].session);
   EXPECT_EQ(calls[8].session, calls[7].session);
   EXPECT_EQ(calls[8].method, "RetrieveServiceContent");

   EXPECT_TRUE(HalCnx::GetSessionManager());
   EXPECT_TRUE(HalCnx::GetPerfManager());
   EXPECT_TRUE(HalCnx::GetVmFolder());
   EXPECT_TRUE(HalCnx::GetResourcePool());
   EXPECT_TRUE(HalCnx::GetDatastoreSystem());
   EXPECT_TRUE(HalCnx::GetMemoryManager());
   EXPECT_TRUE(HalCnx::GetProxyService());
   EXPECT_EQ(HalCnx::GetHttpProxyPort(), 80u);
   Ref<Tamsk::AboutInfo> about;
   HalCnx::GetAboutInfo(about);
   ASSERT_TRUE(about);
   EXPECT_EQ(about->apiType, "HostAgent");

   // The adapter is the direct one, without TLS.
   Ref<Brask::Http::ConnectionSpec> spec = CurrentSpec();
   auto *tcp = dynamic_cast<Brask::Http::TCPConnectionSpec *>(spec.GetPtr());
   ASSERT_NE(tcp, nullptr);
   EXPECT_EQ(tcp->GetPort(), service_->DirectPort());
   CallHost();
}

TEST_F(HalCnxTest, APipeEndpointCarriesTheSecondHalfOverTheUnixSocket) {
   options_.directPipe = dir_ / "sdk.sock";
   StartService();
   AuthenticateToService();
   ASSERT_TRUE(HalCnx::LoginLocal());
   Ref<Brask::Http::ConnectionSpec> spec = CurrentSpec();
   auto *pipe = dynamic_cast<Brask::Http::NamedPipeConnectionSpec *>(spec.GetPtr());
   ASSERT_NE(pipe, nullptr);
   EXPECT_EQ(pipe->GetPipeName(), dir_ / "sdk.sock");
   CallHost();
}

TEST_F(HalCnxTest, WithoutAnSdkEndpointTheLoginStaysOnTheTemporaryTlsAdapter) {
   StartService();
   AuthenticateToService();
   ASSERT_TRUE(HalCnx::LoginLocal());
   EXPECT_TRUE(Logged(kLogError, "Couldn't find sdk service"));
   Ref<Brask::Http::ConnectionSpec> spec = CurrentSpec();
   auto *tls = dynamic_cast<Brask::Http::SSLConnectionSpec *>(spec.GetPtr());
   ASSERT_NE(tls, nullptr);
   EXPECT_EQ(tls->GetPeerName(), "localhost");
   EXPECT_EQ(tls->GetThumbprint(), ZarvCommon::GetCertificateThumbprint());
   CallHost();
}

TEST_F(HalCnxTest, WithoutTheProxyBypassTheTicketLoginStaysOnTheTemporaryAdapter) {
   options_.directPort = 0;
   StartService();
   AuthenticateToService();
   ZarvTesting::ScopedSetting bypass("ravik.CalydCnxBypassProxy", "false");
   ASSERT_TRUE(HalCnx::LoginLocal());
   std::vector<std::string> methods = Methods();
   ASSERT_GE(methods.size(), 4u);
   EXPECT_EQ(
      std::vector<std::string>(methods.begin(), methods.begin() + 4),
      (std::vector<std::string>{"RetrieveServiceContent", "AcquireLocalTicket", "Login", "RetrieveServiceContent"}));
   EXPECT_EQ(std::count(methods.begin(), methods.end(), "Logout"), 0);
   EXPECT_NE(dynamic_cast<Brask::Http::SSLConnectionSpec *>(CurrentSpec().GetPtr()), nullptr);
   EXPECT_TRUE(HalCnx::GetHost());
}

TEST_F(HalCnxTest, AServiceWithAnotherCertificateIsNotTrusted) {
   StartService();
   AuthenticateToService();
   int port = service_->Port();
   StopService();
   std::string made =
      RavikTest::Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
                       (dir_ / "other.key") + " -out " + (dir_ / "other.crt") + " 2>&1");
   options_.certPath = dir_ / "other.crt";
   options_.keyPath = dir_ / "other.key";
   options_.port = port;
   StartService();
   capture_.Clear();
   EXPECT_FALSE(HalCnx::LoginLocal()) << made;
   EXPECT_TRUE(Logged(kLogError, "Failed to discover version: ")) << ::testing::PrintToString(Lines(kLogError));
   EXPECT_TRUE(Calls().empty());
   Ref<Pektra::StubAdapter> adapter;
   EXPECT_FALSE(HalCnx::GetStubAdapter(adapter));
}

TEST_F(HalCnxTest, TheTemporaryAdapterIsReusedOnItsPortAndRebuiltAfterADisconnectOrAnotherPort) {
   StartService();
   AuthenticateToService();
   const std::string spec = "Creating temporary connect spec: localhost:" + std::to_string(service_->Port());
   Ref<Pektra::StubAdapter> first;
   ASSERT_TRUE(HalCnx::CreateStubAdapter(nullptr, first));
   EXPECT_TRUE(Logged(kLogVerbose, spec));
   EXPECT_TRUE(Logged(kLogVerbose, "Connecting to calyd with version tamsk.version.v7_0"));
   capture_.Clear();
   Ref<Pektra::StubAdapter> second;
   ASSERT_TRUE(HalCnx::CreateStubAdapter(nullptr, second));
   EXPECT_EQ(first.GetPtr(), second.GetPtr());
   EXPECT_TRUE(Lines(kLogVerbose).empty());

   {
      ZarvMutexHold hold(HalCnx::GetConnectLock());
      HalCnx::Disconnect();
   }
   EXPECT_EQ(HalCnx::GetApiVersion(), nullptr);
   Ref<Pektra::StubAdapter> third;
   ASSERT_TRUE(HalCnx::CreateStubAdapter(nullptr, third));
   EXPECT_NE(third.GetPtr(), first.GetPtr());
   EXPECT_TRUE(Logged(kLogVerbose, spec));

   // A second double on another port: a successful check moves every later temporary connection there.
   HostServiceOptions other = options_;
   HostServiceDouble moved(other);
   ZarvTesting::OnPool([&] { moved.Start(); });
   ZarvTesting::OnPool([&] { moved.Command("user add ravik-admin secret-1"); });
   bool admin = false;
   ASSERT_TRUE(HalCnx::Authenticate("ravik-admin", "secret-1", static_cast<uint32_t>(moved.Port()), admin));
   EXPECT_EQ(HalCnx::GetServicePort(), static_cast<uint32_t>(moved.Port()));
   capture_.Clear();
   Ref<Pektra::StubAdapter> fourth;
   ASSERT_TRUE(HalCnx::CreateStubAdapter(nullptr, fourth));
   EXPECT_NE(fourth.GetPtr(), third.GetPtr());
   EXPECT_TRUE(Logged(kLogVerbose, "Creating temporary connect spec: localhost:" + std::to_string(moved.Port())));
   {
      ZarvMutexHold hold(HalCnx::GetConnectLock());
      HalCnx::Disconnect();
   }
   ZarvTesting::OnPool([&] { moved.Stop(); });
}

TEST_F(HalCnxTest, TicketsAreReadUpTo512BytesAndAnEmptyOneFails) {
   StartService();
   AuthenticateToService();
   Ref<Pektra::StubAdapter> adapter;
   ASSERT_TRUE(HalCnx::CreateStubAdapter(nullptr, adapter));
   Ref<Tamsk::SessionManager> sessionManager;
   HalCnx::GetStub<Tamsk::SessionManager>("ha-sessionmgr", sessionManager);

   Command("ticket size 600");
   std::string user = "zarvuser";
   std::string password;
   ASSERT_TRUE(HalCnx::AcquireLocalTicket(sessionManager.GetPtr(), user, password));
   EXPECT_EQ(password.size(), 512u);
   EXPECT_EQ(user, "zarvuser");

   Command("ticket size 0");
   capture_.Clear();
   password.clear();
   EXPECT_FALSE(HalCnx::AcquireLocalTicket(sessionManager.GetPtr(), user, password));
   EXPECT_TRUE(password.empty());
   std::vector<std::string> errors = Lines(kLogError);
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("Empty ticket file: " + dir_.path() + "/hostServiceTicket-", 0), 0u) << errors[0];

   // The ticket's content never reaches the log.
   Command("ticket size 40");
   capture_.Clear();
   ASSERT_TRUE(HalCnx::AcquireLocalTicket(sessionManager.GetPtr(), user, password));
   for (const auto &record : capture_.Records()) {
      EXPECT_EQ(record.text.find(password), std::string::npos) << record.text;
   }

   Command("fail acquirelocalticket fault=pektl.fault.SecurityError");
   EXPECT_FALSE(HalCnx::AcquireLocalTicket(sessionManager.GetPtr(), user, password));
   EXPECT_TRUE(Logged(kLogError, "Failed to get a local ticket for zarvuser: Fault cause: pektl.fault.SecurityError"))
      << ::testing::PrintToString(Lines(kLogError));
}

TEST_F(HalCnxTest, AuthenticateReportsAdministratorsAndPassesTheServicesFaultOn) {
   StartService();
   Command("user add operator secret-2 roles=2,5");
   const uint32_t port = static_cast<uint32_t>(service_->Port());
   struct Case {
      const char *user;
      const char *password;
      bool administrator;
   } cases[] = {{"ravik-admin", "secret-1", true}, {"operator", "secret-2", false}};
   for (const Case &c : cases) {
      bool admin = !c.administrator;
      EXPECT_TRUE(HalCnx::Authenticate(c.user, c.password, port, admin)) << c.user;
      EXPECT_EQ(admin, c.administrator) << c.user;
   }
   EXPECT_TRUE(Logged(kLogVerbose, "Authenticate succeeded: userName=operator"));
   std::vector<std::string> methods = Methods();
   EXPECT_EQ(std::count(methods.begin(), methods.end(), "Logout"), 2);

   bool admin = true;
   EXPECT_THROW(HalCnx::Authenticate("operator", "wrong", port, admin), Tamsk::Fault::InvalidLogin::Exception);
   EXPECT_FALSE(admin);
   // The check's own adapter is separate from the connection's.
   Ref<Pektra::StubAdapter> adapter;
   EXPECT_FALSE(HalCnx::GetStubAdapter(adapter));
}

// A port that takes connections and never answers them, as the service's does while strangers
// stall it: every attempt of the agent's runs out of time. The agent names the service's address
// at error for the first and sums up the others; a port that refuses at once is no time-out.
TEST_F(HalCnxTest, AServiceThatNeverAnswersItsHandshakeIsNamedOnceThenSummedUp) {
   StartService();
   AuthenticateToService();
   const uint32_t port = static_cast<uint32_t>(service_->Port());
   StopService();
   const int64_t handshake = Brask::Ssl::GetHandshakeTimeoutUs();
   Brask::Ssl::SetHandshakeTimeoutUs(1000000);
   struct Restore {
      int64_t micros;
      ~Restore() { Brask::Ssl::SetHandshakeTimeoutUs(micros); }
   } restore{handshake};
   ZarvTesting::ScopedSetting check("ravik.loginCheckTimeoutSecs", "2");
   HalCnxState::TimeOutLines().Flush();
   const std::string address = "localhost:" + std::to_string(port);
   auto attempt = [&] {
      Ref<Pektra::StubAdapter> adapter;
      EXPECT_FALSE(HalCnx::CreateStubAdapter(nullptr, adapter));
      bool admin = false;
      try {
         EXPECT_FALSE(HalCnx::Authenticate("ravik-admin", "secret-1", port, admin));
      } catch (const Brask::Exception &) {
         // How the check fails is the caller's to judge.
      }
   };
   auto timeOutLines = [&] {
      std::vector<std::string> lines;
      for (const std::string &line : Lines(kLogError)) {
         if (line.find("timed out") != std::string::npos || line.find("did not complete") != std::string::npos) {
            lines.push_back(line);
         }
      }
      return lines;
   };

   capture_.Clear();
   attempt();
   HalCnxState::TimeOutLines().Flush();
   EXPECT_THAT(timeOutLines(), ::testing::IsEmpty()) << "nothing listens";

   const int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(stalled, 0);
   const int on = 1;
   sockaddr_in at{};
   at.sin_family = AF_INET;
   at.sin_port = htons(static_cast<uint16_t>(port));
   at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::setsockopt(stalled, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
   ASSERT_EQ(::bind(stalled, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << std::strerror(errno);
   ASSERT_EQ(::listen(stalled, 16), 0);
   attempt();
   attempt();
   // Anyone may ask for a login's check on a port of their choosing: one that stalls there says
   // nothing of the service.
   const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   at.sin_port = 0;
   socklen_t size = sizeof at;
   ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
   ASSERT_EQ(::listen(other, 16), 0);
   ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr *>(&at), &size), 0);
   bool admin = false;
   EXPECT_ANY_THROW(HalCnx::Authenticate("ravik-admin", "secret-1", ntohs(at.sin_port), admin));
   HalCnxState::TimeOutLines().Flush();
   ::close(other);
   ::close(stalled);
   EXPECT_THAT(
      timeOutLines(),
      ElementsAre(HasSubstr("The host-management service at " + address +
                            " did not complete a handshake or a login within the time-out (version discovery)"),
                  ::testing::MatchesRegex(".*In the last [0-9]+ s, 3 more handshakes or logins with the "
                                          "host-management service timed out, from " +
                                          address + " \\(3\\)")))
      << ::testing::PrintToString(Lines(kLogError));
}

// The check's adapter makes its own few calls and nothing else. A keep-alive request of its own
// would be a second connection for every login and, cut short by the check's end, a failed
// connect written for every refused login of a flood.
TEST_F(HalCnxTest, ALoginCheckSendsNoKeepAliveRequestOfItsOwn) {
   StartService();
   const uint32_t port = static_cast<uint32_t>(service_->Port());
   // Held at its last call, the check has long sent what its earlier calls started.
   Command("hang logout");
   bool verified = false;
   std::thread check([&] {
      ZarvTesting::OnPool([&] {
         bool admin = false;
         verified = HalCnx::Authenticate("ravik-admin", "secret-1", port, admin);
      });
   });
   const bool held = ZarvTesting::Eventually([&] { return service_->GetInventory().HeldCalls() > 0; });
   Command("release logout");
   check.join();
   ASSERT_TRUE(held);
   EXPECT_TRUE(verified);
   for (const auto &record : capture_.Records()) {
      EXPECT_EQ(record.text.find("service state request"), std::string::npos) << record.logger << ": " << record.text;
   }
}

TEST_F(HalCnxTest, TheWalkWithoutAProxyServiceKeepsPort80) {
   StartService();
   service_->GetInventory().GetServiceInstance().hideProxyService = true;
   AuthenticateToService();
   ASSERT_TRUE(HalCnx::LoginLocal());
   EXPECT_TRUE(Logged(kLogVerbose, "No proxy service found"));
   EXPECT_FALSE(HalCnx::GetProxyService());
   EXPECT_EQ(HalCnx::GetHttpProxyPort(), 80u);
}

TEST_F(HalCnxTest, AWalkThatFailsAtTheHostKeepsWhatItFoundBefore) {
   StartService();
   AuthenticateToService();
   ASSERT_TRUE(HalCnx::LoginLocal());
   {
      ZarvMutexHold hold(HalCnx::GetConnectLock());
      HalCnx::Disconnect();
   }
   EXPECT_FALSE(HalCnx::GetSessionManager());
   // Left across a disconnection.
   EXPECT_TRUE(HalCnx::GetResourcePool());

   service_->GetInventory().GetComputeResource().hideHost = true;
   capture_.Clear();
   EXPECT_FALSE(HalCnx::LoginLocal());
   EXPECT_TRUE(Logged(kLogError, "Ravik unable to communicate with this host: "))
      << ::testing::PrintToString(Lines(kLogError));
   EXPECT_TRUE(HalCnx::GetSessionManager());
   EXPECT_TRUE(HalCnx::GetPerfManager());
   EXPECT_TRUE(HalCnx::GetDatacenter());
   EXPECT_TRUE(HalCnx::GetVmFolder());
   EXPECT_TRUE(HalCnx::GetComputeResource());
   EXPECT_FALSE(HalCnx::GetHost());
   EXPECT_FALSE(HalCnx::GetConfigManager());
}

TEST_F(HalCnxTest, ASecurityErrorDuringTheWalkIsACredentialsProblem) {
   StartService();
   AuthenticateToService();
   ASSERT_TRUE(HalCnx::LoginLocal());
   Command("fail retrieveinternalcontent fault=pektl.fault.SecurityError");
   capture_.Clear();
   EXPECT_FALSE(HalCnx::RetrieveServiceObjects());
   EXPECT_THAT(Lines(kLogError), ElementsAre("Ravik credentials are insufficient to control this host"));
}

TEST_F(HalCnxTest, WithoutAnAdapterStubsAreOutOfReach) {
   Ref<Tamsk::Folder> folder;
   try {
      HalCnx::GetStub<Tamsk::Folder>("ha-folder-root", folder);
      ADD_FAILURE() << "a stub without an adapter";
   } catch (const Pektra::Fault::HostNotReachable::Exception &e) {
      EXPECT_EQ(e.GetMessage(), "Fault cause: pektl.fault.HostNotReachable\n");
   }
   EXPECT_FALSE(HalCnx::RetrieveServiceObjects());
   EXPECT_TRUE(
      Logged(kLogError, "Ravik unable to communicate with this host: Fault cause: pektl.fault.HostNotReachable"));
   // The disconnection without a task publisher still disconnects. The publisher is process-wide
   // and an earlier test in this process may have made one (each connection module does): it is
   // taken away for this check and put back.
   Ref<TaskInfoPublisher> kept = HalCnx::GetPublisher();
   Brask::AtomicStore(HalCnxState::Get().publisher, Ref<TaskInfoPublisher>());
   HalCnx::Disconnected();
   Brask::AtomicStore(HalCnxState::Get().publisher, kept);
   EXPECT_TRUE(Logged(kLogError, "Disconnected] Unexpected nullptr value for _publisher"));
}

}  // namespace
