// The access rule of the agent's port: every call passes the checker through the framework's
// adapter server, which hands a refusal to the call's response.

#include "zarv/vask/ravik/ravikAccessChecker.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdio>
#include <string>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/localAdapterServer.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/ravikSessionAuthData.h"

namespace {

using Brask::Ref;

// Auth data that some other login attached.
class ForeignAuthData : public Brask::SessionAuthData, public Brask::ObjectImpl {
public:
   // Bears the management account's name on purpose: when such a session is refused, it is the
   // type of the data that decided and not the name it reports.
   std::string GetUserName() override { return "zarvuser"; }
   void OnSessionClosed() override {}
   void CollectStats(Brask::PerfCounter::LwStatsBuilder &) override {}
};

// Sends single calls through a checker and reads the outcome from the recorded response and the
// captured log.
class RavikAccessCheckerTest : public ZarvTesting::AppTest {
protected:
   // Must come before the checker is built, because its constructor already looks up managed types
   // and methods.
   RavikAccessCheckerTest() { Pektra::InitTypeSystem(); }

   // The fault type the caller receives, or "" when the call may run.
   std::string Check(bool flag, const std::string &method, Brask::SessionAuthData *data) {
      // A new checker for each call starts with no refusals noted, so the warning of an earlier
      // call does not hold back this one's. Tests of the summing pass their own checker to the
      // other overload instead.
      Ref<RavikAccessChecker> checker;
      RavikAccessChecker::Create(flag, checker);
      return Check(checker, method, data);
   }
   std::string Check(const Ref<RavikAccessChecker> &checker, const std::string &method, Brask::SessionAuthData *data,
                     const std::string &from = std::string()) {
      // The checker is registered as a validator that returns true when Validate comes back. A
      // thrown fault leaves the lambda, and the adapter server turns it into the response's
      // answer, which is where the fault's type name is read below.
      Ref<Pektra::LocalAdapterServer> server(new Pektra::LocalAdapterServer());
      server->AddValidator([checker](Pektra::Activation &activation) {
         checker->Validate(&activation);
         return true;
      });
      Ref<Brask::Session> session;
      Brask::CreateSession("s-1", -1, session);
      // Without an address the session gets no binding at all. With one, the first binding is the
      // server's end and the second the caller's, whose address the summed line reports.
      if (!from.empty()) {
         auto &mixin = dynamic_cast<Brask::SessionMixin &>(*session);
         mixin.AddBinding(new Brask::System::TCPBindingInfoAsio({boost::asio::ip::make_address("192.0.2.200"), 80}),
                          new Brask::System::TCPBindingInfoAsio({boost::asio::ip::make_address(from), 40000}));
      }
      if (data != nullptr) {
         session->SetAuthData(data);
      }
      Ref<ZarvTesting::RecordingResponse> response(new ZarvTesting::RecordingResponse());
      Ref<Pektra::MoRef> ref;
      Pektra::MoRef::Get(ref, Pektra::GetManagedType<Vask::RavikService>(), "ravikService");
      Ref<Pektra::Activation> activation = ZarvTesting::MakeActivation(
         ref.GetPtr(), Pektra::GetManagedType<Vask::RavikService>(), method, {}, response.GetPtr(), session.GetPtr());
      const bool allowed = server->ValidateActivation(activation.GetPtr());
      // Ties both signs of a refusal together: an allowed call has no answer yet, and a refused
      // one has been answered already.
      EXPECT_EQ(allowed, response->Answers() == 0) << method;
      return allowed ? std::string() : response->Fault()->GetDataType()->GetName();
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(log_, level, "Default"); }

   Brask::Service::LogCapture log_{{"Default"}};
};

// Each row is one path through Validate, and an empty fault means that the call may run. The Ref
// in the row keeps the session data alive until the row has been checked.
TEST_F(RavikAccessCheckerTest, LoginIsOpenAndEveryOtherCallNeedsTheManagementAccountOrAnAdministrator) {
   struct Case {
      const char *name;
      bool flag;
      const char *method;
      Ref<Brask::SessionAuthData> data;
      const char *fault;
   } cases[] = {
      {"login without data", true, "login", nullptr, ""},
      {"no data", true, "setHostList", nullptr, "vask.fault.NotAuthenticated"},
      {"another kind of data", true, "setHostList", new ForeignAuthData(), "vask.fault.NotAuthenticated"},
      {"management account", true, "setHostList", new RavikSessionAuthData("zarvuser", false), ""},
      {"its name in other case", true, "setHostList", new RavikSessionAuthData("ZarvUser", false),
       "tamsk.fault.NoPermission"},
      {"administrator", true, "shutdown", new RavikSessionAuthData("operator", true), ""},
      {"neither", true, "shutdown", new RavikSessionAuthData("operator", false), "tamsk.fault.NoPermission"},
      {"checks off", false, "shutdown", nullptr, ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Check(c.flag, c.method, c.data.GetPtr()), c.fault) << c.name;
   }
   std::vector<std::string> warnings = Lines(Brask::Service::kLogWarning);
   // Two rows lack usable data, "no data" and "another kind of data". Each ran with its own
   // checker, so both refusals were logged as a first one.
   ASSERT_EQ(warnings.size(), 2u);
   EXPECT_EQ(warnings[0], "No auth data found for privileged operation setHostList (session=s-1)");
   std::vector<std::string> verbose = Lines(Brask::Service::kLogVerbose);
   EXPECT_NE(std::find(verbose.begin(), verbose.end(), "Disallowing method setHostList for user ZarvUser"),
             verbose.end());
   EXPECT_NE(std::find(verbose.begin(), verbose.end(), "Disallowing method shutdown for user operator"), verbose.end());
}

// Anyone may call without logging in, as often as it likes: the log keeps the first refusal and
// counts the rest by address.
TEST_F(RavikAccessCheckerTest, AThousandCallsWithoutLoggingInLeaveTheFirstLineAndACount) {
   // Time is driven by hand, so the loop's refusals all fall into one summing period however long
   // the loop takes.
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   Ref<RavikAccessChecker> checker;
   RavikAccessChecker::Create(true, checker);
   for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(Check(checker, "setHostList", nullptr, i % 4 == 0 ? "198.51.100.9" : "192.0.2.7"),
                "vask.fault.NotAuthenticated");
      if (i == 0) {
         EXPECT_EQ(Lines(Brask::Service::kLogWarning),
                   std::vector<std::string>{"No auth data found for privileged operation setHostList (session=s-1)"})
            << "the first is said at once";
      }
   }
   // The other 999 refusals have left no line, as the clock has not moved yet.
   EXPECT_EQ(Lines(Brask::Service::kLogWarning).size(), 1u);
   clock.Advance(10 * ZarvCommon::kSecond);
   // The summary may appear a moment after the clock moves, so the test waits for it. The short
   // pause that follows gives a surplus line time to show up before the exact count is checked.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Lines(Brask::Service::kLogWarning).size() >= 2; }));
   ZarvTesting::Briefly();
   std::vector<std::string> warnings = Lines(Brask::Service::kLogWarning);
   ASSERT_EQ(warnings.size(), 2u);
   // The call with i = 0 has its own line and is left out here: 1000 - 1 = 999, made up of 750 and
   // 250 - 1 = 249. The address with more refusals comes first.
   EXPECT_EQ(warnings[1],
             "In the last 10 s, 999 more privileged operations were refused, no auth data found, from 192.0.2.7 "
             "(750), 198.51.100.9 (249)");
   // A logged-in caller is let through as before.
   EXPECT_EQ(Check(checker, "setHostList", new RavikSessionAuthData("zarvuser", false)), "");
}

// The start step reads the administrators' group from the host's group database.
TEST_F(RavikAccessCheckerTest, TheStartStepFailsWithoutTheAdministratorsGroup) {
   // The two group files differ in the root line, which is the entry the start step needs.
   struct Case {
      const char *group;
      int expected;  // 0: the step succeeded, 1: it failed with the error line
   } cases[] = {{"root:x:0:\nravikops:x:4200:\n", 0}, {"ravikops:x:4200:\n", 1}};
   for (const Case &c : cases) {
      TempDir dir;
      std::string group = dir.Write("group", c.group);
      // Limits lookups to the local files, so that the mounted group file decides and no other
      // name source of the host can supply the group.
      std::string nsswitch = dir.Write("nsswitch.conf", "passwd: files\ngroup: files\n");
      // The lambda reports through its return value: 0 and 1 are the outcomes the table expects,
      // while 2, 3 and 100 stand for a missing error line, an exception and a failed mount, and
      // match no row.
      int rc = RunInMountNamespace([&] {
         if (mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
             mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
            return 100;
         }
         try {
            // Drops lines captured earlier, so an error line found below comes from this Init.
            log_.Clear();
            if (RavikAccessChecker::Init()) {
               return 0;
            }
            for (const std::string &line : Lines(Brask::Service::kLogError)) {
               // Compares the beginning alone, since the rest is the text of the exception.
               if (line.rfind("[RavikAccessChecker] Error getting admin group info: ", 0) == 0) {
                  return 1;
               }
               std::fprintf(stderr, "unexpected error line: %s\n", line.c_str());
            }
            return 2;
         } catch (const std::exception &e) {
            std::fprintf(stderr, "unexpected exception: %s\n", e.what());
            return 3;
         }
      });
      // A negative result means that the fixture could not be set up here, which says nothing
      // about the checker. A failed bind mount gives 100 instead and fails the test.
      if (rc < 0) {
         GTEST_SKIP() << "the group fixture needs root and a private mount namespace";
      }
      EXPECT_EQ(rc, c.expected) << c.group;
   }
}

// A session of a host account without the administrator role (role 5) may end itself; it may call
// nothing else, and logout without session data is still refused.
TEST_F(RavikAccessCheckerTest, EverySessionWithSessionDataMayLogOut) {
   // The foreign data passes for logout although the same data is refused for setHostList above:
   // Validate lets logout through as soon as there is any session data, before it looks at the
   // kind. Without data the logout exception does not apply, and the call ends in
   // NotAuthenticated.
   struct Case {
      const char *name;
      const char *method;
      Ref<Brask::SessionAuthData> data;
      const char *fault;
   } cases[] = {
      {"role 5", "logout", new RavikSessionAuthData("operator", false), ""},
      {"role 5, anything else", "retrieveClusterInfo", new RavikSessionAuthData("operator", false),
       "tamsk.fault.NoPermission"},
      {"another kind of data", "logout", new ForeignAuthData(), ""},
      {"administrator", "logout", new RavikSessionAuthData("operator", true), ""},
      {"no data", "logout", nullptr, "vask.fault.NotAuthenticated"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Check(true, c.method, c.data.GetPtr()), c.fault) << c.name;
   }
}

}  // namespace
