/*
 * Pins the exact output of the HTTP text helpers, since callers and peers see these strings:
 * status texts, exception fields, dates, escaping, query strings and host brackets. The tests are
 * independent of one another and use no network or clock. Most run small tables of inputs and
 * print the failing input with the message.
 */
#include "tamsk/lib/brask/http/httpCommon.h"

#include <gtest/gtest.h>

namespace Brask::Http {
namespace {

TEST(HttpStatusTest, TableLookupAndFormatting) {
   EXPECT_EQ(GetHttpStatus(200).reason, "OK");
   EXPECT_EQ(GetHttpStatus(415).reason, "Unsuppored Media Type");
   EXPECT_EQ(GetHttpStatus(407).reason, "Proxy Authorization Required");
   EXPECT_EQ(GetHttpStatus(505).reason, "HTTP Version Not Supported");
   EXPECT_EQ(GetHttpStatus(403).reason, "Forbidden");
   // Two codes in gaps of the table, one below its first row and one above its last, so both
   // halves of the not-found check are reached.
   for (int code : {306, 418, 0, 600}) {
      try {
         GetHttpStatus(code);
         FAIL() << code;
      } catch (const NotFoundException &e) {
         EXPECT_EQ(e.GetMessage(), "HTTP Response code: " + std::to_string(code));
      }
   }
   EXPECT_EQ(FormatToString("%1", FormatHttpStatus(GetHttpStatus(404))), "HTTP Status:404 'Not Found'");
}

// The copy is held through the base class, so the handler catches it only if Clone and Throw both
// keep the derived type.
TEST(HttpStatusTest, HttpExceptionKeepsItsFieldsThroughCloneAndThrow) {
   HttpException original("HTTP error response: Bad Gateway", 502, "Bad Gateway");
   std::unique_ptr<Exception> copy(original.Clone());
   try {
      copy->Throw();
   } catch (const HttpException &e) {
      EXPECT_EQ(e.GetStatusCode(), 502);
      EXPECT_EQ(e.GetReason(), "Bad Gateway");
      EXPECT_EQ(e.GetMessage(), "HTTP error response: Bad Gateway");
   }
}

TEST(HttpDateTest, DayWithoutLeadingZeroAndTimeWithThem) {
   DateTime t;
   t.century = 20;
   t.yearOfCentury = 27;
   t.month = 3;
   t.day = 7;
   t.weekday = 0;
   t.hour = 9;
   t.minute = 5;
   t.second = 3;
   EXPECT_EQ(HttpDateToString(t), "Sun, 7 Mar 2027 09:05:03 GMT");
   // Minute and second carry over from above. 21 December 2027 is really a Tuesday, so "Wed" shows
   // that the weekday field is printed as given.
   t.day = 21;
   t.weekday = 3;
   t.month = 12;
   t.hour = 23;
   EXPECT_EQ(FormatToString("Date: %1", FormatHttpDate(t)), "Date: Wed, 21 Dec 2027 23:05:03 GMT");
}

TEST(HttpTextTest, Escaping) {
   EXPECT_EQ(HtmlEscape("a\"b&c<d>e'f"), "a&quot;b&amp;c&lt;d&gt;e'f");
   EXPECT_EQ(HtmlEscapeMultiline("a<b\r\nc\rd\ne"), "a&lt;b<br />c<br />d<br />e");
   EXPECT_EQ(UrlEscape("a b/\xc3\xbc-._~Z9"), "a%20b%2f%c3%bc-._~Z9");
   // Covers digits in either case and escapes cut short or not hexadecimal, which come back
   // unchanged.
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {{"a+b", "a b"}, {"%41%4a%4A", "AJJ"}, {"x%4", "x%4"}, {"%zz1", "%zz1"}, {"%", "%"}, {"%2", "%2"}};
   for (const Case &c : cases) {
      EXPECT_EQ(UrlUnescape(std::string(c.in)), c.out) << c.in;
   }
}

TEST(HttpTextTest, QueryStrings) {
   using Map = std::map<std::string, std::string>;
   struct Case {
      const char *query;
      Map expected;
   } cases[] = {
      {"x=1&y=%41+b&x=2", {{"x", "2"}, {"y", "A b"}}},
      {"a%20b=c", {{"a%20b", "c"}}},
      {"=v&k", {{"k", ""}}},
      {"a=b=c", {{"a", "bc"}}},
      {"a=", {}},
      {"a=&", {{"a", ""}}},
      {"", {}},
   };
   for (const Case &c : cases) {
      // A fresh map per case, because ParseQueryString keeps what the map already holds.
      Map out;
      ParseQueryString(c.query, out);
      EXPECT_EQ(out, c.expected) << c.query;
   }
}

// The blank host checks that trimming down to nothing gives an empty string and no brackets.
TEST(HttpTextTest, BracketIPv6Host) {
   EXPECT_EQ(BracketIPv6Host("  fe80::1 "), "[fe80::1]");
   EXPECT_EQ(BracketIPv6Host("host:8080"), "host:8080");
   EXPECT_EQ(BracketIPv6Host("[::1]"), "[::1]");
   EXPECT_EQ(BracketIPv6Host(" "), "");
   EXPECT_EQ(BracketIPv6Host("host-17.example"), "host-17.example");
}

}  // namespace
}  // namespace Brask::Http
