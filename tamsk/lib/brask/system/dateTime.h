#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Brask {

// Broken-down calendar time. Formatting never fails: out-of-range fields are clamped.
struct DateTime {
   int32_t century = 0;
   int8_t yearOfCentury = 0;
   int8_t month = 1;
   int8_t day = 1;
   int8_t weekday = 0;  // 0 Sunday ... 6 Saturday
   int8_t hour = 0;
   int8_t minute = 0;
   int8_t second = 0;
   int16_t milliseconds = 0;
   int16_t microseconds = 0;  // within the millisecond
   int16_t zoneOffset = 0;  // minutes WEST of UTC
   uint8_t dst = 0;

   DateTime() = default;
   // The calendar fields of an instant, in local time or in UTC.
   DateTime(int64_t micros, bool local);
   static DateTime FromMicros(int64_t micros, bool local);

   // The wall clock (through the time seam) in local time and in UTC.
   static DateTime Now();
   static DateTime NowUtc();
   // The instant the fields name; InvalidArgumentException when the C library cannot represent it.
   int64_t ToMicros() const;

   static char *FormatDate(const DateTime &dt, char *buffer);  // 11 bytes
   static char *FormatTime(const DateTime &dt, char *buffer, size_t size);  // 13 bytes
   static char *FormatDateTime(const DateTime &dt, char *buffer, char separator);  // 20 bytes; returns the end
   static char *FormatZone(const DateTime &dt, char *buffer);  // 7 bytes
   static std::string ZoneToString(const DateTime &dt);
   // ISO-8601: date, 'T', time, the fraction without trailing zeros, then Z or +hh:mm / -hh:mm.
   static std::string ToStringMs(const DateTime &dt);
   // The reverse of ToStringMs; without a zone the local zone in effect now is taken.
   // Throws DateTimeFormatException "Error formatting DateTime".
   static DateTime Parse(const std::string &text);
   static DateTime FromSeconds(int32_t year, int32_t month, int32_t day, uint8_t hour, uint8_t minute,
                               int16_t zoneOffset, double seconds);
   static int8_t WeekdayOf(int32_t year, int32_t month, int32_t day);
};

// "[-]hh:mm:ss[.uuuuuu]", hours not limited to 24.
std::string FormatTimeSpan(int64_t microseconds);

namespace System {
// The monotonic clock in microseconds.
uint64_t GetSystemTimerMicros();
}  // namespace System

}  // namespace Brask
