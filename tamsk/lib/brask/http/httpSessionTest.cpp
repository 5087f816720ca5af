#include "tamsk/lib/brask/http/httpSession.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Brask::Http {
namespace {

using Testing::MemorySessionPool;

class User : public SessionAuthData, public ObjectImpl {
public:
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   void OnSessionClosed() override {}
   std::string GetUserName() override { return "root"; }
};

const char *const kCookie = "velmor_soap_session";

class HttpSessionTest : public ::testing::Test {
protected:
   HttpSessionTest() {
      Service::CreateScratchConfig(config);
      map = new HttpSessionMap(pool.GetPtr(), config.GetPtr());
   }
   ~HttpSessionTest() override { pool->UnregisterAll(); }

   // One request: its result, its session, and the cookie its response would set.
   struct Outcome {
      int result;
      Ref<Session> session;
      Ref<ResponseImpl> response;
   };
   Outcome Resolve(const std::string &headers = "", const std::string &query = "") {
      Ref<RequestImpl> request(new RequestImpl());
      std::string head = "POST /sdk" + query + " HTTP/1.1\r\n" + headers + "\r\n";
      request->ParseHead(head.data(), head.size());
      Outcome outcome{0, nullptr, Ref<ResponseImpl>(new ResponseImpl(nullptr))};
      outcome.result = map->ResolveSession(request.GetPtr(), kCookie, outcome.response.GetPtr(), outcome.session);
      return outcome;
   }
   static std::string SetCookie(ResponseImpl &response) {
      auto &cookies = response.GetHead().GetCookies();
      return cookies.empty() ? "" : cookies.back()->ToString();
   }
   static std::string CookieValue(ResponseImpl &response) {
      auto &cookies = response.GetHead().GetCookies();
      return cookies.empty() ? "" : cookies.back()->GetValue();
   }
   static void Login(Session &session) { session.SetAuthData(Ref<User>(new User()).GetPtr()); }

   Service::LogCapture capture{{"HTTP session map"}};
   Ref<MemorySessionPool> pool{new MemorySessionPool()};
   Ref<Service::Config> config;
   Ref<HttpSessionMap> map;
};

TEST_F(HttpSessionTest, LoginIssuesAFreshCookieThatLaterRequestsContinue) {
   Outcome first = Resolve();
   ASSERT_EQ(first.result, 1);
   ASSERT_TRUE(first.session);
   EXPECT_EQ(first.response->GetSession(), first.session.GetPtr());
   EXPECT_EQ(SetCookie(*first.response), "");
   EXPECT_EQ(map->GetRegisteredCount(), 0u);

   Login(*first.session);
   std::string value = CookieValue(*first.response);
   ASSERT_EQ(value.size(), 40u);
   EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);
   EXPECT_EQ(SetCookie(*first.response), "velmor_soap_session=\"" + value + "\"; Path=/; HttpOnly; Secure");

   Outcome again = Resolve("Cookie: velmor_soap_session=" + value + "\r\n");
   EXPECT_EQ(again.result, 0);
   EXPECT_EQ(again.session, first.session);

   // A second login rotates the cookie on the latest response; the old value stops resolving.
   Login(*first.session);
   std::string rotated = CookieValue(*again.response);
   EXPECT_NE(rotated, value);
   EXPECT_EQ(rotated.size(), 40u);
   EXPECT_EQ(Resolve("Cookie: velmor_soap_session=" + value + "\r\n").result, 2);
   EXPECT_EQ(Resolve("Cookie: velmor_soap_session=" + rotated + "\r\n").result, 0);

   // A logout withdraws the cookie.
   first.session->SetAuthData(nullptr);
   EXPECT_EQ(Resolve("Cookie: velmor_soap_session=" + rotated + "\r\n").result, 2);
}

TEST_F(HttpSessionTest, CookieSettingsComeFromTheConfiguration) {
   Ref<Service::Config::View> root;
   config->GetRootView(root);
   root->SetString("brask/http/httpOnlySessionCookie", "false");
   Outcome first = Resolve();
   Login(*first.session);
   EXPECT_EQ(SetCookie(*first.response),
             "velmor_soap_session=\"" + CookieValue(*first.response) + "\"; Path=/; Secure");
}

TEST_F(HttpSessionTest, ACsrfBoundSessionNeedsItsToken) {
   Outcome bound = Resolve("Velmor-CSRF-Token: t-17\r\n");
   Login(*bound.session);
   std::string cookie = "Cookie: velmor_soap_session=" + CookieValue(*bound.response) + "\r\n";
   EXPECT_EQ(Resolve(cookie).result, 2);
   EXPECT_EQ(Resolve(cookie + "Velmor-CSRF-Token: t-18\r\n").result, 2);
   EXPECT_EQ(Resolve(cookie + "Velmor-CSRF-Token: t-17\r\n").result, 0);
   EXPECT_EQ(Resolve(cookie, "?Velmor-CSRF-Token=t-17").result, 0);

   Outcome free = Resolve();
   Login(*free.session);
   EXPECT_EQ(
      Resolve("Cookie: velmor_soap_session=" + CookieValue(*free.response) + "\r\nVelmor-CSRF-Token: x\r\n").result, 0);
}

TEST_F(HttpSessionTest, TheLimitGivesUpAnIdleAnonymousSessionOrRefuses) {
   map->SetSettings({0, 2, ""});
   EXPECT_EQ(map->GetSettings().timeoutMinutes, 30);
   EXPECT_EQ(map->GetSettings().csrfTokenHeaderName, "Velmor-CSRF-Token");
   EXPECT_EQ(map->GetSettings().maxSessionCount, 2);

   Outcome a = Resolve();
   Outcome b = Resolve();
   Login(*a.session);
   Login(*b.session);
   Outcome refused = Resolve();
   EXPECT_EQ(refused.result, -1);
   EXPECT_FALSE(refused.session);
   EXPECT_EQ(refused.response->GetSession(), nullptr);
   EXPECT_TRUE(capture.Has(Service::kLogError, "Out of HTTP sessions: Limited to 2"));

   // An anonymous session nobody uses is given up for the newcomer.
   b.session->SetAuthData(nullptr);
   b.response = nullptr;
   Ref<Session> idle = b.session;
   b.session = nullptr;
   EXPECT_TRUE(idle->IsClosed());  // its last use ended while anonymous
   Ref<Session> anonymous;
   ASSERT_TRUE(map->NewSession("vm-42-session", kCookie, "", nullptr, anonymous));
   EXPECT_EQ(map->GetCreatedCount(), 2u);
   Outcome admitted = Resolve();
   EXPECT_EQ(admitted.result, 1);
   EXPECT_TRUE(anonymous->IsClosed());
   EXPECT_EQ(map->GetCreatedCount(), 2u);

   map->SetSettings({0, 0, ""});
   for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Resolve().result, 1);
   }
}

TEST_F(HttpSessionTest, ClosingASessionRemovesItsEntries) {
   Outcome first = Resolve();
   Login(*first.session);
   std::string value = CookieValue(*first.response);
   EXPECT_EQ(map->GetRegisteredCount(), 1u);
   EXPECT_TRUE(pool->UnregisterSession(first.session->GetId()));
   EXPECT_EQ(map->GetRegisteredCount(), 0u);
   EXPECT_EQ(map->GetCreatedCount(), 0u);
   EXPECT_EQ(Resolve("Cookie: velmor_soap_session=" + value + "\r\n").result, 2);
}

}  // namespace
}  // namespace Brask::Http
