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
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/public/pektra/activation.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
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
// passwords, may keep nobody's right password out. Logins from one address cannot be told apart,
// so there it is the silent port's smaller share and the flood's quick checks that let the
// administrator's turn come.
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
      std::atomic<bool> stop{false};
      std::atomic<int> flooded{0};
      const auto sessionAt = [&](const std::string &id, const std::string &address) {
         Ref<Brask::Session> session;
         Brask::CreateSession(id, -1, session);
         session->SetClientAddress(c.oneAddress ? "198.51.100.7" : address);
         return session;
      };
      std::vector<std::thread> strangers;
      for (int i = 0; i < 4; ++i) {
         strangers.emplace_back([&, i] {
            Ref<Brask::Session> session = sessionAt("silent-" + std::to_string(i), "192.0.2.1");
            while (!stop.load()) {
               ZarvTesting::OnPool([&] { LoginOn(session.GetPtr(), "ravik-admin", "secret-1", silent.Port()); });
            }
         });
      }
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return silent.Take() >= 2; })) << c.name;
      for (int i = 0; i < 8; ++i) {
         strangers.emplace_back([&, i] {
            Ref<Brask::Session> session =
               sessionAt("flood-" + std::to_string(i), "203.0.113." + std::to_string(10 + i));
            while (!stop.load()) {
               ZarvTesting::OnPool(
                  [&] { LoginOn(session.GetPtr(), "ravik-admin", "wrong-" + std::to_string(i), port); });
               ++flooded;
            }
         });
      }
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return flooded.load() >= 8; })) << c.name;
      Ref<Brask::Session> admin = sessionAt("admin", "198.51.100.7");
      for (int i = 0; i < 5; ++i) {
         EXPECT_EQ(LoginOn(admin.GetPtr(), "ravik-admin", "secret-1", port), "") << c.name << ", login " << i;
      }
      stop.store(true);
      for (std::thread &stranger : strangers) {
         stranger.join();
      }
   }
}

}  // namespace
