// The management server's login against the host-management service double: the credentials are
// checked on the caller's port over TLS pinned to the agent's own certificate, and the session is
// authenticated only once the agent's own connection to the host stands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/workItems.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/ravikAdapterServer.h"
#include "zarv/vask/ravik/ravikLoginChecks.h"
#include "zarv/vask/ravik/ravikService.h"
#include "zarv/vask/ravik/ravikSessionAuthData.h"
#include "zarv/vask/ravik/ravikServiceTestSupport.h"

namespace {

using Brask::Ref;

class RavikServiceLoginTest : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      Brask::Service::SetLoggerLevel("RAVIK", "trivia", false);
      StartService();
      Command("user add operator secret-2 roles=2,5");
      Command("user add zarvuser secret-3 roles=5");
      ravik_ = std::make_unique<RavikServiceTesting::ScopedService>();
      Brask::CreateSession("52a1", -1, session_);
   }
   void TearDown() override {
      ravik_.reset();
      Brask::Service::SetLoggerLevel("RAVIK", "info", false);
      HalCnxMonitoredTest::TearDown();
   }

   // A login as the management server sends it, on the session: "" on success, else the fault's
   // type and message as the caller reads them.
   std::string Login(const std::string &user, const std::string &password, int port) {
      return LoginOn(session_.GetPtr(), user, password, port);
   }
   std::string LoginOn(Brask::Session *session, const std::string &user, const std::string &password, int port) {
      Ref<Pektra::Activation> activation = ZarvTesting::MakeActivation(
         (*ravik_)->_GetMoRef(), Pektra::GetManagedType<Vask::RavikService>(), "login", {}, nullptr, session);
      Pektra::ActivationScope scope(activation.GetPtr(), Pektra::GetCurrentActivation());
      try {
         (*ravik_)->RavikServiceLogin(user, password, port);
         return "";
      } catch (const Pektra::MethodFault::Exception &e) {
         return e.GetFault()->GetDataType()->GetName() + ": " + e.GetFault()->msg;
      }
   }
   RavikSessionAuthData *AuthData() {
      Ref<Brask::SessionAuthData> data;
      session_->GetAuthData(data);
      held_ = data;
      return dynamic_cast<RavikSessionAuthData *>(data.GetPtr());
   }
   bool RavikLogged(const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, Brask::Service::kLogInfo, "RAVIK")) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }

   std::unique_ptr<RavikServiceTesting::ScopedService> ravik_;
   Ref<Brask::Session> session_;
   Ref<Brask::SessionAuthData> held_;
};

TEST_F(RavikServiceLoginTest, TheRightPasswordAuthenticatesTheSessionWithTheHostsAdministratorMark) {
   const int port = service_->Port();
   struct Case {
      const char *user;
      const char *password;
      bool administrator;
   } cases[] = {{"ravik-admin", "secret-1", true}, {"zarvuser", "secret-3", false}};
   for (const Case &c : cases) {
      EXPECT_EQ(Login(c.user, c.password, port), "") << c.user;
      RavikSessionAuthData *data = AuthData();
      ASSERT_NE(data, nullptr) << c.user;
      EXPECT_EQ(data->GetUserName(), c.user);
      EXPECT_EQ(data->IsAdministrator(), c.administrator) << c.user;
      std::vector<std::string> groups{"left over"};
      data->GetGroups(groups);
      EXPECT_TRUE(groups.empty());
   }
   EXPECT_EQ(RavikServiceImpl::GetHostAgentPort(), port);
   EXPECT_TRUE(RavikInvtHost::IsConnected());
   // The password reaches no log line of the agent (the double logs its own set-up commands).
   for (const auto &record : capture_.Records()) {
      if (record.logger.rfind("HostServiceDouble", 0) == 0) {
         continue;
      }
      EXPECT_EQ(record.text.find("secret-1"), std::string::npos) << record.logger << ": " << record.text;
   }
}

// A host account that is neither an administrator nor the management server's may call nothing
// but login and logout: it gets no session data, so its session holds no place among the server's
// authenticated sessions.
TEST_F(RavikServiceLoginTest, AUserWhoMayCallNothingElseIsRefusedWithoutSessionData) {
   Brask::Service::SetLoggerLevel("Default", "trivia", false);
   EXPECT_EQ(Login("operator", "secret-2", service_->Port()), "tamsk.fault.NoPermission: ");
   EXPECT_EQ(AuthData(), nullptr);
   EXPECT_FALSE(held_);
   EXPECT_EQ(RavikServiceImpl::GetHostAgentPort(), 0);
   bool logged = false;
   for (const std::string &line : ZarvTesting::Texts(capture_, Brask::Service::kLogVerbose, "Default")) {
      logged = logged || line == "Disallowing method login for user operator";
   }
   EXPECT_TRUE(logged);
   Brask::Service::SetLoggerLevel("Default", "info", false);
}

// Both failures answer with the same fault; its message tells a refusal from an outage.
TEST_F(RavikServiceLoginTest, ARefusedLoginOrAFailedHostConnectionLeavesTheSessionUnauthenticated) {
   const int port = service_->Port();
   EXPECT_EQ(Login("ravik-admin", "wrong", port),
             "pektl.fault.HostCommunication: Failed to perform agent authentication");
   EXPECT_EQ(AuthData(), nullptr);
   EXPECT_TRUE(RavikLogged("Failed to perform agent authentication"));

   // The credentials hold, but the agent's own ticket login is refused.
   Command("fail acquirelocalticket fault=pektl.fault.SecurityError");
   EXPECT_EQ(Login("ravik-admin", "secret-1", port), "pektl.fault.HostCommunication: Failed to connect to host");
   EXPECT_EQ(AuthData(), nullptr);
   EXPECT_FALSE(held_);
   EXPECT_TRUE(RavikLogged("Failed to connect to host"));
   EXPECT_EQ(RavikServiceImpl::GetHostAgentPort(), 0);
}

TEST_F(RavikServiceLoginTest, AServiceOnTheGivenPortWithAnotherCertificateVouchesForNoOne) {
   std::string made =
      RavikTest::Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
                       (dir_ / "other.key") + " -out " + (dir_ / "other.crt") + " 2>&1");
   Testing::HostService::HostServiceOptions other = options_;
   other.certPath = dir_ / "other.crt";
   other.keyPath = dir_ / "other.key";
   other.port = 0;
   Testing::HostService::HostServiceDouble impostor(other);
   ZarvTesting::OnPool([&] { impostor.Start(); });
   ZarvTesting::OnPool([&] { impostor.Command("user add ravik-admin secret-1"); });
   EXPECT_EQ(Login("ravik-admin", "secret-1", impostor.Port()),
             "pektl.fault.HostCommunication: Failed to perform agent authentication")
      << made;
   EXPECT_EQ(AuthData(), nullptr);
   EXPECT_EQ(RavikServiceImpl::GetHostAgentPort(), 0);
   ZarvTesting::OnPool([&] { impostor.Stop(); });
}

// Callers on threads of their own that the process pool knows, as the service's operation threads
// are: each runs its loop until told to stop. The pool's workers stay free for the I/O the calls
// wait for, and for the host-management service's double that answers them in this process.
class PoolCallers {
public:
   ~PoolCallers() { Stop(); }
   // The loop is given the caller's number.
   void Run(int caller, std::function<void(int)> loop) {
      _threads.emplace_back([this, caller, loop = std::move(loop)] {
         Brask::System::ThreadPool *pool = ZarvUtil_ProcessPool();
         pool->EnlistThread();
         while (!_stop.load()) {
            loop(caller);
         }
         pool->DelistThread();
      });
   }
   void Stop() {
      _stop.store(true);
      for (std::thread &thread : _threads) {
         thread.join();
      }
      _threads.clear();
   }

private:
   std::atomic<bool> _stop{false};
   std::vector<std::thread> _threads;
};

// A local port that takes every connection and never says a word.
class SilentPort {
public:
   SilentPort() {
      _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
          ::listen(_listener, 128) != 0 ||
          ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
         return;
      }
      _port = ntohs(address.sin_port);
   }
   ~SilentPort() {
      for (int fd : _taken) {
         ::close(fd);
      }
      if (_listener >= 0) {
         ::close(_listener);
      }
   }
   int Port() const { return _port; }
   // The connections that arrived so far.
   size_t Take() {
      for (int fd; (fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
         _taken.push_back(fd);
      }
      return _taken.size();
   }
   // Ends the connections that arrived so far, which ends their checks at once.
   void Drop() {
      Take();
      for (int fd : _taken) {
         ::close(fd);
      }
      _taken.clear();
   }

private:
   int _listener = -1;
   int _port = 0;
   std::vector<int> _taken;
};

TEST_F(RavikServiceLoginTest, ALoginNamingASilentPortEndsSoonAndTheNextWaitsForItsPlace) {
   SilentPort silent;
   ASSERT_GT(silent.Port(), 0);
   ZarvTesting::ScopedSetting timeout("ravik.loginCheckTimeoutSecs", "2");
   ZarvTesting::ScopedSetting most("ravik.maxLoginChecks", "1");
   const std::string refused = "pektl.fault.HostCommunication: Failed to perform agent authentication";
   const auto start = std::chrono::steady_clock::now();
   std::string held;
   std::thread checking([&] { ZarvTesting::OnPool([&] { held = Login("ravik-admin", "secret-1", silent.Port()); }); });
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return silent.Take() > 0; }));
   {
      // Without a wait, the next login is refused at once while that check holds the place.
      ZarvTesting::ScopedSetting noWait("ravik.loginCheckWaitSecs", "0");
      const auto second = std::chrono::steady_clock::now();
      EXPECT_EQ(Login("ravik-admin", "secret-1", service_->Port()), refused);
      EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(1));
      const std::vector<std::string> warnings = ZarvTesting::Texts(capture_, Brask::Service::kLogWarning, "RAVIK");
      EXPECT_EQ(
         std::count(warnings.begin(), warnings.end(), "Too many logins being checked: login of ravik-admin refused"),
         1);
   }
   EXPECT_EQ(AuthData(), nullptr);
   // With one, it waits for the silent check to end and is checked then.
   EXPECT_EQ(Login("ravik-admin", "secret-1", service_->Port()), "");
   EXPECT_NE(AuthData(), nullptr);
   checking.join();
   EXPECT_EQ(held, refused);
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Login is open to everybody: logins naming a port that never answers, and a flood of wrong
// passwords, each on a thread of its own as the operation threads run them, may keep nobody's
// right password out. It is the silent port's smaller share and the flood's quick checks that let
// the administrator's turn come, whatever address the logins name.
TEST_F(RavikServiceLoginTest, TheAdministratorsLoginSucceedsWhileSilentPortsAndWrongPasswordsFlood) {
   SilentPort silent;
   ASSERT_GT(silent.Port(), 0);
   ZarvTesting::ScopedSetting timeout("ravik.loginCheckTimeoutSecs", "2");
   const int port = service_->Port();
   // The agent's own connection is on the service's port once the management server has logged in
   // there, as at every start of the agent.
   ASSERT_EQ(Login("ravik-admin", "secret-1", port), "");
   struct Case {
      const char *name;
      bool oneAddress;
   } cases[] = {{"one address for every caller", true}, {"strangers at addresses of their own", false}};
   for (const Case &c : cases) {
      std::atomic<int> flooded{0};
      const auto sessionAt = [&](const std::string &id, const std::string &address) {
         Ref<Brask::Session> session;
         Brask::CreateSession(id, -1, session);
         session->SetClientAddress(c.oneAddress ? "198.51.100.7" : address);
         return session;
      };
      PoolCallers strangers;
      std::vector<Ref<Brask::Session>> sessions;
      for (int i = 0; i < 4; ++i) {
         sessions.push_back(sessionAt("silent-" + std::to_string(i), "192.0.2.1"));
      }
      for (int i = 0; i < 8; ++i) {
         sessions.push_back(sessionAt("flood-" + std::to_string(i), "203.0.113." + std::to_string(10 + i)));
      }
      for (int i = 0; i < 4; ++i) {
         strangers.Run(i, [&](int n) { LoginOn(sessions[n].GetPtr(), "ravik-admin", "secret-1", silent.Port()); });
      }
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return silent.Take() >= 2; })) << c.name;
      for (int i = 4; i < 12; ++i) {
         strangers.Run(i, [&](int n) {
            LoginOn(sessions[n].GetPtr(), "ravik-admin", "wrong-" + std::to_string(n), port);
            ++flooded;
         });
      }
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return flooded.load() >= 8; })) << c.name;
      Ref<Brask::Session> admin = sessionAt("admin", "198.51.100.7");
      for (int i = 0; i < 5; ++i) {
         EXPECT_EQ(LoginOn(admin.GetPtr(), "ravik-admin", "secret-1", port), "") << c.name << ", login " << i;
      }
      strangers.Stop();
   }
}

// A flood of wrong passwords on as many operation threads as the service runs calls at once
// keeps the login places full and a long line waiting. Whatever client address each login names (a
// loop-back caller names any it likes), and from the administrator's own, the right password
// waits its turn and is let in, never refused.
TEST_F(RavikServiceLoginTest, TheRightPasswordIsLetInBesideAWrongPasswordFloodNamingAnyAddress) {
   const int port = service_->Port();
   ASSERT_EQ(Login("ravik-admin", "secret-1", port), "");
   struct Case {
      const char *name;
      bool newAddressEachLogin;
   } cases[] = {{"every login names a new address", true}, {"every login names the administrator's", false}};
   constexpr int kFloodThreads = 32;
   for (const Case &c : cases) {
      std::atomic<bool> stop{false};
      std::atomic<int> flooded{0};
      std::atomic<uint32_t> named{0};
      const auto sessionNaming = [&](const std::string &id) {
         Ref<Brask::Session> session;
         Brask::CreateSession(id, -1, session);
         const uint32_t n = named.fetch_add(1);
         session->SetClientAddress(c.newAddressEachLogin
                                      ? "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
                                           "." + std::to_string(n & 255)
                                      : "198.51.100.7");
         return session;
      };
      PoolCallers flood;
      for (int i = 0; i < kFloodThreads; ++i) {
         flood.Run(i, [&](int n) {
            Ref<Brask::Session> session =
               sessionNaming("flood-" + std::to_string(n) + "-" + std::to_string(named.load()));
            LoginOn(session.GetPtr(), "ravik-admin", "wrong-" + std::to_string(n), port);
            ++flooded;
         });
      }
      // The flood fills every place and a waiting line longer than it once could be.
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return RavikLoginChecks::Get().Waiting() >= 16; })) << c.name;
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return flooded.load() >= 2 * kFloodThreads; })) << c.name;
      Ref<Brask::Session> admin = sessionNaming("admin");
      admin->SetClientAddress("198.51.100.7");
      for (int i = 0; i < 10; ++i) {
         const auto start = std::chrono::steady_clock::now();
         EXPECT_EQ(LoginOn(admin.GetPtr(), "ravik-admin", "secret-1", port), "") << c.name << ", login " << i;
         EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name << ", login " << i;
      }
      flood.Stop();
      EXPECT_EQ(RavikLoginChecks::Get().Waiting(), 0u);
      EXPECT_EQ(RavikLoginChecks::Get().Checking(), 0);
   }
}

// A session of a caller at the peer address that names the client address, as a loop-back
// caller may with any header it likes.
Ref<Brask::Session> SessionFrom(const std::string &id, const std::string &peer, const std::string &named) {
   Ref<Brask::Session> session;
   Brask::CreateSession(id, -1, session);
   const boost::asio::ip::tcp::endpoint own(boost::asio::ip::make_address("192.0.2.200"), 443);
   const boost::asio::ip::tcp::endpoint from(boost::asio::ip::make_address(peer), 40000);
   dynamic_cast<Brask::SessionMixin &>(*session).AddBinding(new Brask::System::TCPBindingInfoAsio(own),
                                                            new Brask::System::TCPBindingInfoAsio(from));
   session->SetClientAddress(named);
   return session;
}

// The caller's share of the login places goes by where its connection came from: naming another
// client address buys no place, and naming someone else's takes none of theirs.
TEST_F(RavikServiceLoginTest, TheLoginPlacesOfACallerGoByItsConnectionNotByTheAddressItNames) {
   SilentPort silent;
   ASSERT_GT(silent.Port(), 0);
   // The first caller's check lasts until the test ends it.
   ZarvTesting::ScopedSetting timeout("ravik.loginCheckTimeoutSecs", "120");
   ZarvTesting::ScopedSetting perClient("ravik.maxLoginChecksPerClient", "1");
   ZarvTesting::ScopedSetting noWait("ravik.loginCheckWaitSecs", "0");
   const std::string refused = "pektl.fault.HostCommunication: Failed to perform agent authentication";
   // The agent's own connection stands, as after the management server's first login.
   ASSERT_EQ(Login("ravik-admin", "secret-1", service_->Port()), "");
   Ref<Brask::Session> holder = SessionFrom("holder", "192.0.2.1", "198.51.100.7");
   std::thread checking(
      [&] { ZarvTesting::OnPool([&] { LoginOn(holder.GetPtr(), "ravik-admin", "secret-1", silent.Port()); }); });
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return silent.Take() > 0; }));
   struct Case {
      const char *peer;
      const char *named;
      bool letIn;
   } cases[] = {
      {"192.0.2.1", "203.0.113.9", false},  // the same caller naming a new address
      {"192.0.2.1", "192.0.2.2", false},  // ...or another caller's
      {"192.0.2.2", "192.0.2.1", true},  // another caller naming the first one's address
      {"192.0.2.3", "198.51.100.7", true},  // ...or the address the first one named
   };
   for (const Case &c : cases) {
      Ref<Brask::Session> session = SessionFrom(std::string("from-") + c.peer, c.peer, c.named);
      EXPECT_EQ(LoginOn(session.GetPtr(), "ravik-admin", "secret-1", service_->Port()), c.letIn ? "" : refused)
         << c.peer << " naming " << c.named;
   }
   silent.Drop();
   checking.join();
}

// Logins as the management server's calls arrive: each through the adapter server, as the
// operation that answers it, with the agent's loggers at the level a running agent writes.
class RavikServiceLoginLinesTest : public RavikServiceLoginTest {
protected:
   void SetUp() override {
      RavikServiceLoginTest::SetUp();
      for (const char *name : kAgentLoggers) {
         Brask::Service::SetLoggerLevel(name, "info", false);
      }
      ZarvPektra::Init(server_.GetPtr());
      ZarvPektra::SetWebServiceStartedForTest(true);
      ZarvPektra::RegisterMo(&**ravik_);
      workers_ = std::make_unique<ZarvTesting::LroWorkers>();
      capture_.Clear();
   }
   void TearDown() override {
      workers_.reset();
      ZarvPektra::SetWebServiceStartedForTest(false);
      Pektra::SetAdapterServer(nullptr);
      RavikServiceLoginTest::TearDown();
   }

   // One login from the peer, answered and its operation ended: "" or the fault's message.
   std::string Call(const std::string &id, const std::string &peer, const std::string &user,
                    const std::string &password) {
      Ref<Brask::Session> session = SessionFrom(id, peer, peer);
      Ref<ZarvTesting::RecordingResponse> response(new ZarvTesting::RecordingResponse());
      server_->Dispatch(
         ZarvTesting::MakeActivation((*ravik_)->_GetMoRef(), Pektra::GetManagedType<Vask::RavikService>(), "login",
                                     {Pektra::Box(user), Pektra::Box(password), Pektra::Box<int32_t>(service_->Port())},
                                     response.GetPtr(), session.GetPtr())
            .GetPtr());
      EXPECT_TRUE(response->WaitForAnswer()) << id;
      EXPECT_TRUE(ZarvTesting::Eventually([] { return ZarvLroList::GetWorkerCount() == 0; })) << id;
      Ref<Pektra::MethodFault> fault = response->Fault();
      return fault ? fault->msg : std::string();
   }
   // The lines that the login's own path wrote since the last call, "<level> <text>".
   std::vector<std::string> Take() {
      std::vector<std::string> lines;
      std::vector<Brask::Service::LogCapture::Record> records = capture_.Records();
      for (size_t i = taken_; i < records.size(); ++i) {
         const std::string logger = records[i].logger.substr(0, records[i].logger.find(' '));
         if (records[i].level <= Brask::Service::kLogInfo &&
             std::find(std::begin(kAgentLoggers), std::end(kAgentLoggers), logger) != std::end(kAgentLoggers)) {
            lines.push_back(std::to_string(records[i].level) + " " + records[i].text);
         }
      }
      taken_ = records.size();
      return lines;
   }
   // A good login's lines: its operation's begin and finish, whatever the flood beside it.
   void ExpectGoodLogin(const std::string &id) {
      EXPECT_EQ(Call(id, "198.51.100.7", "ravik-admin", "secret-1"), "") << id;
      std::vector<std::string> lines = Take();
      ASSERT_EQ(lines.size(), 2u) << id << testing::PrintToString(lines);
      std::smatch begin;
      ASSERT_TRUE(std::regex_match(lines[0], begin,
                                   std::regex("5 \\[ZarvLRO\\] -- BEGIN (lro-[0-9]+) -- ravikService -- "
                                              "vask.RavikService.login -- " +
                                              id)))
         << lines[0];
      EXPECT_EQ(lines[1], "5 [ZarvLRO] -- FINISH " + begin[1].str());
   }

   // Where the lines of a login come from: the service, its operation and the dispatcher.
   static constexpr const char *kAgentLoggers[] = {"RAVIK", "zarvLro", "Default", "Pektra"};

   Ref<RavikAdapterServer> server_{new RavikAdapterServer()};
   std::unique_ptr<ZarvTesting::LroWorkers> workers_;
   size_t taken_ = 0;
};

// A flood of wrong passwords writes the first refusal in full, who failed included, and then
// nothing per login: one summary line at the interval's end counts the others by address. A good
// login beside the flood still writes its operation's lines.
TEST_F(RavikServiceLoginLinesTest, AWrongPasswordFloodWritesItsFirstLoginAndOneSummary) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   const std::string refused = "Failed to perform agent authentication";
   ExpectGoodLogin("good-1");

   constexpr int kFlood = 30;
   for (int i = 0; i < kFlood; ++i) {
      const std::string id = "flood-" + std::to_string(i);
      EXPECT_EQ(Call(id, "192.0.2." + std::to_string(1 + i % 3), i % 2 == 0 ? "ravik-admin" : "zarvuser",
                     "wrong-" + std::to_string(i)),
                refused)
         << id;
      std::vector<std::string> lines = Take();
      if (i > 0) {
         EXPECT_TRUE(lines.empty()) << id << testing::PrintToString(lines);
         continue;
      }
      std::smatch begin;
      if (lines.size() != 5u) {
         ADD_FAILURE() << testing::PrintToString(lines);
         continue;
      }
      ASSERT_TRUE(std::regex_match(
         lines[0], begin,
         std::regex("5 \\[ZarvLRO\\] -- BEGIN (lro-[0-9]+) -- ravikService -- vask.RavikService.login -- flood-0")))
         << lines[0];
      EXPECT_EQ(lines[1], "5 Login of ravik-admin from 192.0.2.1 refused");
      EXPECT_EQ(lines[2], "5 " + refused);
      EXPECT_EQ(lines[3], "5 [ZarvLRO] -- FINISH " + begin[1].str());
      EXPECT_EQ(lines[4].rfind("5 [ZarvLRO] -- FAULT " + begin[1].str() + " ", 0), 0u) << lines[4];
   }
   ExpectGoodLogin("good-2");

   clock.Advance(10 * ZarvCommon::kSecond);
   std::vector<std::string> summary;
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      for (const std::string &line : Take()) {
         summary.push_back(line);
      }
      return !summary.empty();
   }));
   EXPECT_EQ(summary, std::vector<std::string>{"5 In the last 10 s, 29 more logins were refused, from 192.0.2.2 (10), "
                                               "192.0.2.3 (10), 192.0.2.1 (9)"});
   // The next interval begins with a refusal in full.
   EXPECT_EQ(Call("late", "192.0.2.9", "zarvuser", "wrong"), refused);
   std::vector<std::string> lines = Take();
   EXPECT_EQ(std::count(lines.begin(), lines.end(), "5 Login of zarvuser from 192.0.2.9 refused"), 1)
      << testing::PrintToString(lines);
   for (const auto &record : capture_.Records()) {
      EXPECT_EQ(record.text.find("wrong-"), std::string::npos) << record.logger << ": " << record.text;
   }
}

}  // namespace
