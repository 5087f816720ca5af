#include "tamsk/lib/brask/http/cookie.h"

#include <vector>

#include <gtest/gtest.h>

namespace Brask::Http {
namespace {

std::vector<Ref<CookieImpl>> Parse(const std::string &text, bool setCookie) {
   std::vector<Ref<CookieImpl>> cookies;
   CookieCallback add = [&](Cookie *cookie) {
      if (cookie) {
         cookies.push_back(Ref<CookieImpl>(dynamic_cast<CookieImpl *>(cookie)));
      }
   };
   if (setCookie) {
      ParseSetCookieHeader(text.data(), static_cast<int>(text.size()), add);
   } else {
      ParseCookieHeader(text.data(), static_cast<int>(text.size()), add);
   }
   return cookies;
}

std::vector<std::string> Names(const std::vector<Ref<CookieImpl>> &cookies) {
   std::vector<std::string> names;
   for (const auto &c : cookies) {
      names.push_back(c->GetName() + "=" + c->GetValue());
   }
   return names;
}

TEST(CookieTest, TextForms) {
   Ref<Cookie> cookie;
   CreateCookie("a", "b", cookie);
   EXPECT_EQ(cookie->ToString(), "a=\"b\"; Path=/");
   cookie->SetPath("/sdk");
   cookie->SetPath("/other");
   cookie->SetHttpOnly(true);
   cookie->SetSecure(true);
   EXPECT_EQ(cookie->GetPath(), "/sdk");
   EXPECT_EQ(cookie->ToString(), "a=\"b\"; Path=/sdk; HttpOnly; Secure");

   auto parsed = Parse("a=\"x y\"; Path=/p; HttpOnly; Secure", true);
   ASSERT_EQ(parsed.size(), 1u);
   EXPECT_EQ(parsed[0]->GetValue(), "x y");
   EXPECT_EQ(parsed[0]->GetPath(), "/p");
   EXPECT_TRUE(parsed[0]->GetHttpOnly());
   EXPECT_TRUE(parsed[0]->GetSecure());
   EXPECT_TRUE(parsed[0]->IsRequestForm());
   EXPECT_EQ(parsed[0]->ToString(), "a=\"x y\"; $Path=/p");
}

TEST(CookieTest, HeaderSplitting) {
   struct Case {
      const char *text;
      bool setCookie;
      std::vector<std::string> cookies;
   } cases[] = {
      {"a=1; b=2", true, {"b=2", "a=1"}},
      {"a=1; b=2", false, {"b=2", "a=1"}},
      {"a=1; Path=/x", false, {"Path=/x", "a=1"}},
      {"a=1; $Path=/x; $Path=/y", false, {"a=1"}},
      // Attributes this client ignores stay with their cookie, in any letter case.
      {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Path=/", true, {"a=1"}},
      {"a=1; domain=host-17.example; MAX-AGE=60; SameSite=Lax; b=2; Secure", true, {"b=2", "a=1"}},
      // A malformed cookie is dropped alone.
      {"a=\"1; b=2", true, {"b=2"}},
      {"a=1; noequals", false, {"a=1"}},
      {"=1; b=2", false, {"b=2"}},
      {"a=\"; b=\"\"", false, {"b=", "a=\""}},
      {"a=1; ; ", false, {"a=1"}},
      {"", false, {}},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Names(Parse(c.text, c.setCookie)), c.cookies) << c.text;
   }
   auto withPath = Parse("a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Path=/", true);
   ASSERT_EQ(withPath.size(), 1u);
   EXPECT_EQ(withPath[0]->GetPath(), "/");
   EXPECT_EQ(withPath[0]->GetAttributes().count("$Path"), 1u);

   auto dollar = Parse("a=1; $Path=/x; $Path=/y", false);
   EXPECT_EQ(dollar[0]->GetPath(), "/x");
   EXPECT_TRUE(Parse("a=1; $Path", false).empty());
   EXPECT_TRUE(Parse("a=1; Path=\"/x", true).empty());
}

TEST(CookieTest, StoreReplacesByExactNameAndJoinsTheHeader) {
   Ref<CookieStore> store;
   CreateCookieStore("", store);
   EXPECT_EQ(store->GetCookieHeader(), "");
   Ref<Cookie> first, second, other;
   CreateCookie("s", "1", first);
   CreateCookie("s", "2", second);
   CreateCookie("S", "3", other);
   store->AddCookie(first.GetPtr());
   store->AddCookie(second.GetPtr());
   store->AddCookie(nullptr);
   Ref<Cookie> found;
   ASSERT_TRUE(store->GetCookie("s", found));
   EXPECT_EQ(found->GetValue(), "2");
   EXPECT_FALSE(store->GetCookie("S", found));
   EXPECT_EQ(found->GetValue(), "2");
   store->AddCookie(other.GetPtr());
   std::list<Ref<Cookie>> all;
   store->GetCookies(all);
   EXPECT_EQ(all.size(), 2u);
   std::string header = store->GetCookieHeader();
   EXPECT_TRUE(header == "s=\"2\"; Path=/; S=\"3\"; Path=/" || header == "S=\"3\"; Path=/; s=\"2\"; Path=/") << header;

   Ref<CookieStore> parsed;
   CreateCookieStore("vm-42=on; Path=/sdk", parsed);
   EXPECT_EQ(parsed->GetCookieHeader(), "vm-42=\"on\"; $Path=/sdk");
   Ref<CookieStore> view(new CookieStoreReadOnlyProxy(parsed.GetPtr()));
   view->AddCookie(first.GetPtr());
   EXPECT_FALSE(view->GetCookie("s", found));
   EXPECT_TRUE(view->GetCookie("vm-42", found));
}

}  // namespace
}  // namespace Brask::Http
