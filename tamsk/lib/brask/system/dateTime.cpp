/*
 * Turns instants in microseconds into calendar fields and back, and turns those fields into
 * ISO-8601 text and back. Instants pass through the C library's calendar functions. Text is built
 * by small writers that each put characters at a pointer and return the position after them, so
 * that the public formatters can chain them. Writing clamps odd fields, while parsing checks fixed
 * positions and throws. Zone offsets count minutes west of UTC throughout, so the sign flips
 * wherever a zone is written or read as text.
 */
#include "tamsk/lib/brask/system/dateTime.h"

#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"

namespace Brask {

namespace {

// Clamps to 0..max before splitting, so exactly two digits come out: 13 with max 12 gives "12",
// and -2 gives "00". The limit must not exceed 99. No terminator is written; the caller adds it
// after the last piece.
char *Two(char *p, int value, int max) {
   value = value < 0 ? 0 : value > max ? max : value;
   p[0] = static_cast<char>('0' + value / 10);
   p[1] = static_cast<char>('0' + value % 10);
   return p + 2;
}

char *Date(const DateTime &dt, char *p) {
   p = Two(p, dt.century, 99);
   p = Two(p, dt.yearOfCentury, 99);
   *p++ = '-';
   p = Two(p, dt.month, 12);
   *p++ = '-';
   return Two(p, dt.day, 31);
}

char *Clock(const DateTime &dt, char *p) {
   p = Two(p, dt.hour, 23);
   *p++ = ':';
   p = Two(p, dt.minute, 59);
   *p++ = ':';
   return Two(p, dt.second, 59);
}

// Does not clamp: v must already be within 0..999, or characters other than digits come out.
char *Digits3(char *p, int v) {
   p[0] = static_cast<char>('0' + v / 100);
   p[1] = static_cast<char>('0' + v / 10 % 10);
   p[2] = static_cast<char>('0' + v % 10);
   return p + 3;
}

// Writes the fraction of ToStringMs (with its point) and returns the end.
char *Fraction(const DateTime &dt, char *p) {
   int ms = dt.milliseconds;
   int us = dt.microseconds;
   // A negative millisecond count means no fraction, unless the microseconds are usable; then it
   // counts as 0, so -1 and 5 give ".000005".
   if (ms < 0) {
      if (us < 0) {
         return p;
      }
      ms = 0;
   }
   if (ms > 999) {
      ms = 999;
      // Milliseconds above the range with negative microseconds give a plain ".999", without the
      // trimming below.
      if (us < 0) {
         *p++ = '.';
         return Digits3(p, 999);
      }
   }
   char digits[6];
   int n;
   // Zero or negative microseconds select the three-digit form, and no point is written when the
   // milliseconds are zero too.
   if (us <= 0) {
      if (ms == 0) {
         return p;
      }
      Digits3(digits, ms);
      n = 3;
   } else {
      Digits3(digits, ms);
      Digits3(digits + 3, us > 999 ? 999 : us);
      n = 6;
   }
   // Drops trailing zeros: 500 ms becomes ".5", and 12 ms with 300 us goes from "012300" to
   // ".0123". The first digit always stays, so the point is never left bare.
   while (n > (us > 0 ? 4 : 1) && digits[n - 1] == '0') {
      --n;
   }
   *p++ = '.';
   for (int i = 0; i < n; ++i) {
      *p++ = digits[i];
   }
   return p;
}

[[noreturn]] void Bad() { throw DateTimeFormatException("Error formatting DateTime"); }

// Reads s[at] and s[at + 1] without a length check, so the caller must have made sure that both
// exist.
int ReadTwo(const std::string &s, size_t at) {
   char a = s[at];
   char b = s[at + 1];
   if (a < '0' || a > '9' || b < '0' || b > '9') {
      Bad();
   }
   return (a - '0') * 10 + (b - '0');
}

void Expect(const std::string &s, size_t at, char c) {
   if (s[at] != c) {
      Bad();
   }
}

}  // namespace

// January and February count with the previous year in the leap-day terms, because that year's own
// leap day has not passed yet. For 2021-03-04 the sum is 7 + 4 + 4 + 2021 + 505 - 20 + 5 - 2 =
// 2524, and 2524 % 7 = 4, a Thursday.
int8_t DateTime::WeekdayOf(int32_t year, int32_t month, int32_t day) {
   int32_t z = month < 3 ? year - 1 : year;
   int32_t c = month < 3 ? 0 : 2;
   int32_t w = (23 * month / 9 + day + 4 + year + z / 4 - z / 100 + z / 400 - c) % 7;
   // The remainder takes the sign of the sum, so a negative one is moved up into 0..6.
   return static_cast<int8_t>(w < 0 ? w + 7 : w);
}

DateTime::DateTime(int64_t micros, bool local) {
   // Division truncates toward zero, so the sub-second fields of an instant before the epoch
   // come out negative; the calendar fields are those of the truncated second.
   time_t seconds = static_cast<time_t>(micros / 1000000);
   struct tm tm;
   if (local) {
      localtime_r(&seconds, &tm);
      // tm_gmtoff counts seconds east, the field minutes west: two hours east is 7200 and becomes
      // -120.
      zoneOffset = static_cast<int16_t>(-tm.tm_gmtoff / 60);
      dst = tm.tm_isdst > 0 ? 1 : 0;
   } else {
      gmtime_r(&seconds, &tm);
      zoneOffset = 0;
      dst = 0;
   }
   // tm_year counts from 1900: 121 gives century 20 and year 21, the pair that ToMicros joins
   // again.
   century = tm.tm_year / 100 + 19;
   yearOfCentury = static_cast<int8_t>(tm.tm_year % 100);
   month = static_cast<int8_t>(tm.tm_mon + 1);
   day = static_cast<int8_t>(tm.tm_mday);
   weekday = static_cast<int8_t>(tm.tm_wday);
   hour = static_cast<int8_t>(tm.tm_hour);
   minute = static_cast<int8_t>(tm.tm_min);
   second = static_cast<int8_t>(tm.tm_sec);
   milliseconds = static_cast<int16_t>(micros % 1000000 / 1000);
   microseconds = static_cast<int16_t>(micros % 1000);
}

DateTime DateTime::FromMicros(int64_t micros, bool local) { return DateTime(micros, local); }

// Through the time seam, so that tests can fix the time of log lines.
DateTime DateTime::Now() { return DateTime(System::GetClock().WallMicros(), true); }

DateTime DateTime::NowUtc() { return DateTime(System::GetClock().WallMicros(), false); }

// Treats the fields as UTC after moving them by the zone offset. Neither weekday nor dst takes
// part, since zoneOffset alone holds the shift.
int64_t DateTime::ToMicros() const {
   int64_t year = static_cast<int64_t>(century) * 100 + yearOfCentury - 1900;
   // The year is computed in 64 bits and checked here because tm_year is only an int.
   if (year < INT32_MIN || year > INT32_MAX) {
      throw InvalidArgumentException();
   }
   struct tm tm = {};
   tm.tm_year = static_cast<int>(year);
   tm.tm_mon = month - 1;
   tm.tm_mday = day;
   tm.tm_hour = hour;
   // An offset west is added to reach UTC: 02:00 at -120 becomes minute -120 of hour 2, which
   // timegm normalizes to 00:00, changing the day where needed.
   tm.tm_min = minute + zoneOffset;
   tm.tm_sec = second;
   // -1 is also the honest answer for the last second of 1969; only an overflow sets errno.
   errno = 0;
   time_t seconds = timegm(&tm);
   if (seconds == static_cast<time_t>(-1) && errno != 0) {
      throw InvalidArgumentException();
   }
   // Negative sub-second fields add back correctly: -1500000 was split into second -1 and -500 ms,
   // and -1000000 - 500000 restores it.
   return static_cast<int64_t>(seconds) * 1000000 + milliseconds * 1000 + microseconds;
}

char *DateTime::FormatDate(const DateTime &dt, char *buffer) {
   *Date(dt, buffer) = '\0';
   return buffer;
}

char *DateTime::FormatTime(const DateTime &dt, char *buffer, size_t size) {
   // Needs 13 bytes for "hh:mm:ss.mmm" and the terminator. With less room, or a null buffer,
   // nothing is written.
   if (buffer == nullptr || size < 13) {
      return buffer;
   }
   char *p = Clock(dt, buffer);
   *p++ = '.';
   int ms = dt.milliseconds < 0 ? 0 : dt.milliseconds > 999 ? 999 : dt.milliseconds;
   *Digits3(p, ms) = '\0';
   return buffer;
}

char *DateTime::FormatDateTime(const DateTime &dt, char *buffer, char separator) {
   char *p = Date(dt, buffer);
   *p++ = separator;
   p = Clock(dt, p);
   *p = '\0';
   // Returns the position of the terminator rather than the buffer, so that ToStringMs can go on
   // writing there.
   return p;
}

char *DateTime::FormatZone(const DateTime &dt, char *buffer) {
   char *p = buffer;
   // Offset 0 is written as Z. Otherwise the sign is the reverse of the field's: -330 gives
   // "+05:30". Hours are clamped to 14, so 900 gives "-14:00".
   if (dt.zoneOffset == 0) {
      *p++ = 'Z';
   } else {
      int offset = std::abs(static_cast<int>(dt.zoneOffset));
      *p++ = dt.zoneOffset < 0 ? '+' : '-';
      p = Two(p, offset / 60, 14);
      *p++ = ':';
      p = Two(p, offset % 60, 59);
   }
   *p = '\0';
   return buffer;
}

std::string DateTime::ZoneToString(const DateTime &dt) {
   char buffer[8];
   return FormatZone(dt, buffer);
}

std::string DateTime::ToStringMs(const DateTime &dt) {
   // The longest text has 19 characters of date and time, 7 of fraction and 6 of zone, 33 bytes
   // with the terminator.
   char buffer[40];
   char *p = FormatDateTime(dt, buffer, 'T');
   p = Fraction(dt, p);
   // Must come last: Fraction leaves the text unterminated, and FormatZone ends it.
   FormatZone(dt, p);
   return buffer;
}

DateTime DateTime::Parse(const std::string &s) {
   // The fixed part takes 19 characters, so the reads up to index 18 need no further length
   // checks.
   if (s.size() < 19) {
      Bad();
   }
   DateTime dt;
   dt.century = ReadTwo(s, 0);
   dt.yearOfCentury = static_cast<int8_t>(ReadTwo(s, 2));
   Expect(s, 4, '-');
   dt.month = static_cast<int8_t>(ReadTwo(s, 5));
   Expect(s, 7, '-');
   dt.day = static_cast<int8_t>(ReadTwo(s, 8));
   Expect(s, 10, 'T');
   dt.hour = static_cast<int8_t>(ReadTwo(s, 11));
   Expect(s, 13, ':');
   dt.minute = static_cast<int8_t>(ReadTwo(s, 14));
   Expect(s, 16, ':');
   dt.second = static_cast<int8_t>(ReadTwo(s, 17));
   size_t at = 19;
   dt.milliseconds = 0;
   dt.microseconds = 0;
   auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
   if (at < s.size() && s[at] == '.') {
      ++at;
      int ms = 0;
      int us = 0;
      // Runs through six places even when digits run out, counting missing ones as 0: ".5" gives
      // 500 ms, and ".0123" gives 12 ms and 300 us.
      for (int position = 1; position <= 6; ++position) {
         int d = 0;
         if (digit(at)) {
            d = s[at++] - '0';
         }
         if (position <= 3) {
            ms = ms * 10 + d;
         } else {
            us = us * 10 + d;
         }
      }
      // Digits after the sixth are skipped without rounding.
      while (digit(at)) {
         ++at;
      }
      dt.milliseconds = static_cast<int16_t>(ms);
      dt.microseconds = static_cast<int16_t>(us);
   }
   dt.zoneOffset = 0;
   dt.dst = 0;
   if (at == s.size()) {
      dt.zoneOffset = Now().zoneOffset;
   } else if (s[at] == 'Z') {
      if (at + 1 != s.size()) {
         Bad();
      }
   } else if (s[at] == '+' || s[at] == '-') {
      // Sign, two digits, colon and two digits must end the text, which also keeps the reads below
      // within it.
      if (s.size() - at != 6) {
         Bad();
      }
      int hours = ReadTwo(s, at + 1);
      Expect(s, at + 3, ':');
      int minutes = ReadTwo(s, at + 4);
      // '+' means east in the text but is negative in the field: "+01:30" is stored as -90.
      int sign = s[at] == '+' ? -1 : 1;
      dt.zoneOffset = static_cast<int16_t>((hours * 60 + minutes) * sign);
   } else {
      Bad();
   }
   dt.weekday = WeekdayOf(dt.century * 100 + dt.yearOfCentury, dt.month, dt.day);
   return dt;
}

// The fields are stored as given, without shifting them by zoneOffset. The seconds are split by
// flooring: 3.0125 gives second 3, 12 ms and 500 us. The last step rounds because a binary double
// seldom holds such a fraction exactly.
DateTime DateTime::FromSeconds(int32_t year, int32_t month, int32_t day, uint8_t hour, uint8_t minute,
                               int16_t zoneOffset, double seconds) {
   DateTime dt;
   dt.century = year / 100;
   dt.yearOfCentury = static_cast<int8_t>(year % 100);
   dt.month = static_cast<int8_t>(month);
   dt.day = static_cast<int8_t>(day);
   dt.hour = static_cast<int8_t>(hour);
   dt.minute = static_cast<int8_t>(minute);
   dt.zoneOffset = zoneOffset;
   double whole = std::floor(seconds);
   dt.second = static_cast<int8_t>(whole);
   double f = (seconds - whole) * 1000;
   double ms = std::floor(f);
   dt.milliseconds = static_cast<int16_t>(ms);
   dt.microseconds = static_cast<int16_t>(std::lround((f - ms) * 1000));
   dt.dst = 0;
   dt.weekday = WeekdayOf(year, month, day);
   return dt;
}

std::string FormatTimeSpan(int64_t d) {
   // The magnitude is taken in unsigned arithmetic, since negating the smallest int64_t would
   // overflow.
   uint64_t a = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
   // The sign is kept apart from the hours, which are 0 for a short negative span: -1 gives
   // "-00:00:00.000001".
   const char *sign = d < 0 ? "-" : "";
   long hours = static_cast<long>(a / 3600000000ULL);
   int minutes = static_cast<int>(a / 60000000ULL % 60);
   int seconds = static_cast<int>(a / 1000000ULL % 60);
   long rest = static_cast<long>(a % 1000000ULL);
   // The fraction is left out only when it is zero. Otherwise all six digits appear, so 90000001
   // gives "00:01:30.000001".
   if (rest == 0) {
      return FormatToString("%1%2:%3:%4", sign, FormatArg(hours, "%02ld"), FormatArg(minutes, "%02d"),
                            FormatArg(seconds, "%02d"));
   }
   return FormatToString("%1%2:%3:%4.%5", sign, FormatArg(hours, "%02ld"), FormatArg(minutes, "%02d"),
                         FormatArg(seconds, "%02d"), FormatArg(rest, "%06ld"));
}

namespace {
void WriteDateTime(Writer &writer, const void *value, const char *) {
   // value is the address of a pointer to the DateTime, hence the double indirection. The last
   // parameter is ignored; the text is that of ToStringMs.
   const DateTime *dt = *static_cast<const DateTime *const *>(value);
   std::string text = DateTime::ToStringMs(*dt);
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}
}  // namespace

FormatArg::FormatArg(const DateTime &v) : FormatArg(&WriteDateTime, &v) {}

namespace System {
uint64_t GetSystemTimerMicros() {
   struct timespec ts;
   // The monotonic clock does not follow changes to the wall time, so its values suit measuring
   // intervals but name no date.
   clock_gettime(CLOCK_MONOTONIC, &ts);
   uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
   return ns / 1000;
}
}  // namespace System

}  // namespace Brask
