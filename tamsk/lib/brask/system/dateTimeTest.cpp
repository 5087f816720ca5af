/*
 * Checks the DateTime conversions against literal texts and field values. Most cases start from
 * Thursday 2021-03-04 05:06:07, built by a helper that can also plant fields outside their range.
 * Cases that depend on the local zone either compare with the zone in effect or set TZ themselves
 * and put it back.
 */
#include "tamsk/lib/brask/system/dateTime.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace {

// Sets the sub-second fields after construction, so that values FromSeconds would not derive from
// 7 whole seconds, such as 1200 or -1, reach the formatter unchanged.
DateTime Make(int ms, int us, int zone) {
   DateTime dt = DateTime::FromSeconds(2021, 3, 4, 5, 6, static_cast<int16_t>(zone), 7);
   dt.milliseconds = static_cast<int16_t>(ms);
   dt.microseconds = static_cast<int16_t>(us);
   return dt;
}

// The rows cover trimming of trailing zeros, the reversed zone sign and clamping. In the last one
// 900 minutes are 15 hours, written as 14, and two negative sub-second fields suppress the
// fraction.
TEST(DateTimeTest, ToStringMsFractionsAndZones) {
   struct Case {
      int ms, us, zone;
      const char *text;
   };
   Case cases[] = {
      {0, 0, 0, "2021-03-04T05:06:07Z"},
      {5, 0, 0, "2021-03-04T05:06:07.005Z"},
      {500, 0, 0, "2021-03-04T05:06:07.5Z"},
      {120, 0, -330, "2021-03-04T05:06:07.12+05:30"},
      {0, 5, 300, "2021-03-04T05:06:07.000005-05:00"},
      {12, 300, -120, "2021-03-04T05:06:07.0123+02:00"},
      {1200, -1, 0, "2021-03-04T05:06:07.999Z"},
      {-1, -1, 900, "2021-03-04T05:06:07-14:00"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(DateTime::ToStringMs(Make(c.ms, c.us, c.zone)), c.text);
   }
}

TEST(DateTimeTest, ParseRoundTrips) {
   const char *texts[] = {
      "2021-03-04T05:06:07Z",
      "2021-03-04T05:06:07.5Z",
      "2021-03-04T05:06:07.0123+02:00",
      "1999-12-31T23:59:59.999999-05:00",
   };
   // Exact equality holds because these texts are already in the form ToStringMs writes, without
   // trailing zeros in the fraction.
   for (const char *text : texts) {
      EXPECT_EQ(DateTime::ToStringMs(DateTime::Parse(text)), text);
   }
   // Nine fraction digits: the last three are dropped, and the eastern zone of 90 minutes becomes
   // -90.
   DateTime dt = DateTime::Parse("2021-03-04T05:06:07.123456789+01:30");
   EXPECT_EQ(dt.milliseconds, 123);
   EXPECT_EQ(dt.microseconds, 456);
   EXPECT_EQ(dt.zoneOffset, -90);
   EXPECT_EQ(dt.weekday, 4);
}

TEST(DateTimeTest, ParseWithoutZoneTakesTheLocalZone) {
   DateTime dt = DateTime::Parse("2021-03-04T05:06:07");
   EXPECT_EQ(dt.century, 20);
   EXPECT_EQ(dt.yearOfCentury, 21);
   EXPECT_EQ(dt.month, 3);
   EXPECT_EQ(dt.day, 4);
   EXPECT_EQ(dt.weekday, 4);
   EXPECT_EQ(dt.milliseconds, 0);
   // Compared with the offset in effect rather than a constant, so the test holds in whatever zone
   // the machine uses.
   EXPECT_EQ(dt.zoneOffset, DateTime::Now().zoneOffset);
   // Only the first 19 characters are compared, since the zone after them depends on the machine.
   EXPECT_EQ(DateTime::ToStringMs(dt).substr(0, 19), "2021-03-04T05:06:07");
}

TEST(DateTimeTest, ParseRejects) {
   // Each text breaks one rule: the T separator, two-digit fields, nothing after Z, the colon in
   // the zone, the minimum length, a known zone mark, and digits in the zone minutes.
   const char *bad[] = {
      "2021-03-04 05:06:07", "2021-3-04T05:06:07Z",  "2021-03-04T05:06:07Zx",     "2021-03-04T05:06:07+0130",
      "2021-03-04T05:06",    "2021-03-04T05:06:07x", "2021-03-04T05:06:07+01:3a",
   };
   for (const char *text : bad) {
      try {
         DateTime::Parse(text);
         // Reached only when Parse accepts the text; the failure is recorded and the loop goes on
         // with the next one.
         ADD_FAILURE() << text;
      } catch (const DateTimeFormatException &e) {
         EXPECT_STREQ(e.what(), "Error formatting DateTime");
      }
   }
}

TEST(DateTimeTest, FieldsAreClamped) {
   DateTime dt = Make(0, 0, 0);
   dt.month = 13;
   dt.day = -2;
   char buffer[16];
   EXPECT_STREQ(DateTime::FormatDate(dt, buffer), "2021-12-00");
   char small[13] = "untouched";
   // Size 12 is one byte short of "hh:mm:ss.mmm" with its terminator, so the old content must
   // survive.
   DateTime::FormatTime(dt, small, 12);
   EXPECT_STREQ(small, "untouched");
   dt.milliseconds = 1500;
   EXPECT_STREQ(DateTime::FormatTime(dt, buffer, sizeof buffer), "05:06:07.999");
}

TEST(DateTimeTest, FromSecondsAndTimeSpan) {
   // 0.0125 s is 12.5 ms, which splits into 12 and 500. The leap day also checks the weekday rule
   // for February, which counts with the year before.
   DateTime dt = DateTime::FromSeconds(2024, 2, 29, 1, 2, 0, 3.0125);
   EXPECT_EQ(dt.second, 3);
   EXPECT_EQ(dt.milliseconds, 12);
   EXPECT_EQ(dt.microseconds, 500);
   EXPECT_EQ(dt.weekday, 4);

   struct Case {
      int64_t us;
      const char *text;
   };
   Case cases[] = {{0, "00:00:00"},
                   {90000001, "00:01:30.000001"},
                   {-3600000000LL, "-01:00:00"},
                   {360000000000LL, "100:00:00"},
                   {59999999, "00:00:59.999999"}};
   for (const Case &c : cases) {
      EXPECT_EQ(FormatTimeSpan(c.us), c.text);
   }
}

TEST(DateTimeTest, FormatterArgument) {
   DateTime dt = Make(5, 0, 0);
   EXPECT_EQ(FormatToString("at %1", dt), "at 2021-03-04T05:06:07.005Z");
   uint64_t a = System::GetSystemTimerMicros();
   // Less or equal, because two readings may fall within the same microsecond.
   EXPECT_LE(a, System::GetSystemTimerMicros());
}

TEST(DateTimeTest, MicrosToFieldsAndBack) {
   DateTime epoch = DateTime::FromMicros(0, false);
   EXPECT_EQ(epoch.century, 19);
   EXPECT_EQ(epoch.yearOfCentury, 70);
   EXPECT_EQ(epoch.month, 1);
   EXPECT_EQ(epoch.day, 1);
   EXPECT_EQ(epoch.weekday, 4);
   EXPECT_EQ(epoch.hour + epoch.minute + epoch.second, 0);
   EXPECT_EQ(epoch.zoneOffset, 0);

   DateTime a(1500000, false);
   EXPECT_EQ(a.second, 1);
   EXPECT_EQ(a.milliseconds, 500);
   EXPECT_EQ(a.microseconds, 0);
   DateTime b(1000123, false);
   EXPECT_EQ(b.milliseconds, 0);
   EXPECT_EQ(b.microseconds, 123);

   // A zone two hours east of UTC, summer and winter alike.
   const char *saved = getenv("TZ");
   // Copied, because the setenv call below may invalidate the text getenv returned. Afterwards
   // saved only tells whether the variable was set.
   std::string old = saved ? saved : "";
   // TZ counts hours west of UTC as positive, just like zoneOffset, so "EET-2" lies two hours east
   // and gives -120.
   setenv("TZ", "EET-2", 1);
   // localtime_r need not reread TZ by itself, so tzset follows each change of the variable.
   tzset();
   int64_t instant = 1700000000123456;
   DateTime local = DateTime::FromMicros(instant, true);
   EXPECT_EQ(local.zoneOffset, -120);
   EXPECT_EQ(local.ToMicros(), instant);
   EXPECT_EQ(DateTime::FromMicros(instant, false).ToMicros(), instant);
   // Puts the environment back so that later tests in the process see the zone they started with;
   // a variable that was unset is removed, not left empty.
   if (saved) {
      setenv("TZ", old.c_str(), 1);
   } else {
      unsetenv("TZ");
   }
   tzset();

   // One second before the epoch timegm rightly returns -1, so this checks that ToMicros does not
   // mistake it for a failure.
   EXPECT_EQ(DateTime::FromMicros(-1000000, false).ToMicros(), -1000000);
   DateTime bad = epoch;
   bad.century = 30000000;  // beyond what the calendar conversion can hold
   // 30000000 centuries are 3000000000 years, above INT32_MAX, so the range check throws before
   // timegm is called.
   EXPECT_THROW(bad.ToMicros(), InvalidArgumentException);
   EXPECT_EQ(DateTime::NowUtc().zoneOffset, 0);
}

}  // namespace
}  // namespace Brask
