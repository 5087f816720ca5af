// The record path: per-thread buffers, the line header, escaping and the thread's log context.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "lib/string/str.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logThreadState.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/perThread.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace Service {

namespace {

constexpr size_t kMaxComponentName = 48;
constexpr size_t kPrefixArea = 130;
constexpr size_t kMaxCString = 4194304;
constexpr size_t kMaxRecordBuffers = 3;

char g_componentName[kMaxComponentName + 1] = "-";
bool g_useOldPrefix = false;
// Moves on with every change of the component name, so each thread rebuilds its cached prefix.
std::atomic<uint32_t> g_prefixGeneration{1};
// When on, a record that still fits the buffer goes out in one call to the output's Write, without
// FlushWriters; when off, every record takes the exclusive lock here and flushes the writers.
bool g_fastPath = true;
constexpr char kOriginator[] = "Originator";

struct Escape {
   char text[6];
   uint8_t length;
};

// Control bytes become \xNN; a newline starts a continuation line.
struct EscapeTable {
   Escape entries[256] = {};
   EscapeTable() {
      for (int c = 0; c < 256; ++c) {
         // NUL, tab and carriage return are left out and pass unchanged, as do bytes from 0x80 up,
         // so UTF-8 text survives. The byte 0x07 becomes the four characters \x07.
         bool control = (c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
         if (control) {
            std::snprintf(entries[c].text, sizeof entries[c].text, "\\x%02x", c);
            entries[c].length = 4;
         }
      }
      std::memcpy(entries[static_cast<unsigned char>('\n')].text, "\n--> ", 5);
      entries[static_cast<unsigned char>('\n')].length = 5;
   }
};

const EscapeTable &Escapes() {
   static const EscapeTable table;
   return table;
}

}  // namespace

// Lines are logged from at-exit handlers, static destructors and thread-exit hooks, after a
// thread-local object would be gone.
LogThreadState &GetLogThreadState() { return System::PerThread<LogThreadState>::Get(); }

// records is never empty: one buffer is there from the start and EndRecord pops only while there
// are at least two, so back() needs no check.
LogThreadState::LogThreadState() { records.push_back(MakeRef<TlsBufferedLogWriter>()); }

LogThreadState::~LogThreadState() = default;

// The entry's reference keeps the output alive while this thread holds its lock. The result points
// into the map and must not be used after DropLockCountsIfIdle has erased the entry.
LogLockCounts &LogThreadState::FindLockCounts(LogOutputImpl *output) {
   LogLockCounts &counts = locks[output];
   if (!counts.output) {
      counts.output = output;
   }
   return counts;
}

void LogThreadState::DropLockCountsIfIdle(LogOutputImpl *output) {
   auto it = locks.find(output);
   if (it != locks.end() && it->second.shared == 0 && it->second.exclusive == 0) {
      // The entry may hold the last reference: let it go only after the map is consistent.
      Ref<LogOutputImpl> keep = std::move(it->second.output);
      locks.erase(it);
   }
}

TlsBufferedLogWriter::TlsBufferedLogWriter() : _threadId(System::GetCurrentThreadId()) {}

TlsBufferedLogWriter::~TlsBufferedLogWriter() = default;

// Without a bound output the bytes are dropped. Bytes that fit are only collected; when they do
// not, the earlier ones go out first to keep the order. With a capacity of 2048 and 2000 bytes
// held, 100 more do not fit, so the 2000 are flushed first.
void TlsBufferedLogWriter::Write(const char *data, int32_t length) {
   if (data == nullptr || length <= 0 || !_output) {
      return;
   }
   size_t n = static_cast<size_t>(length);
   if (n + _length <= kCapacity) {
      std::memcpy(_data + _length, data, n);
      _length += n;
      return;
   }
   Flush();
   // Flush has taken the exclusive lock that WriteToWriters needs. Shorter data is copied into the
   // emptied buffer, so kDirectWrite must not exceed its capacity.
   if (length >= kDirectWrite) {
      _output->WriteToWriters(_recordLevel, data, length);
   } else {
      std::memcpy(_data, data, n);
      _length = n;
   }
}

// The first flush of a record takes the lock exclusively and keeps it until FinishRecord, so that
// no other thread's record can land between the chunks of this one.
void TlsBufferedLogWriter::Flush() {
   if (!_output) {
      return;
   }
   if (!_holdsExclusive) {
      _output->AcquireExclusive();
      _holdsExclusive = true;
   }
   if (_length > 0) {
      // Cleared before the write, so the bytes are not sent a second time when the write throws.
      size_t length = std::exchange(_length, 0);
      _output->WriteToWriters(_recordLevel, _data, static_cast<int32_t>(length));
   }
}

void TlsBufferedLogWriter::StartRecord(Logger &logger, int32_t level) {
   // Bound before the header is written, because Write drops bytes without an output. A header
   // that fails is swallowed, and the message can still follow.
   _output = logger.GetOutputImpl();
   _recordLevel = level;
   _length = 0;
   try {
      WriteRecordHeader(logger);
   } catch (...) {
   }
}

void TlsBufferedLogWriter::FinishRecord() {
   if (!_output) {
      return;
   }
   // The buffer stays bound until the bytes are out, so that a log call made by a writer on the
   // way gets a buffer of its own instead of this one.
   struct Detach {
      TlsBufferedLogWriter &buffer;
      ~Detach() {
         buffer._length = 0;
         buffer._output = nullptr;
      }
   } detach{*this};
   Ref<LogOutputImpl> output = _output;
   if (g_fastPath && !_holdsExclusive) {
      output->Write(_recordLevel, _data, static_cast<int32_t>(_length));
      return;
   }
   try {
      Flush();
      output->FlushWriters();
   } catch (...) {
      // False if AcquireExclusive itself threw; a release would then give back a hold that was
      // never taken.
      if (_holdsExclusive) {
         _holdsExclusive = false;
         output->ReleaseExclusive();
      }
      throw;
   }
   _holdsExclusive = false;
   output->ReleaseExclusive();
}

// Lines are written far more often than the second, the zone or the component name change, so
// the header is copied together from per-thread caches of those parts; only the milliseconds and
// the level are new in each line. The bytes are those of the general form below.
void TlsBufferedLogWriter::WriteRecordHeader(Logger &logger) {
   if (_output->NoHeader()) {
      return;
   }
   const int64_t micros = System::GetClock().WallMicros();
   // Below zero the division and the remainder round toward zero: -1500 would give second 0 and -1
   // milliseconds, which makes no digit. The general form takes such times.
   if (g_useOldPrefix || micros < 0) {
      WriteFormattedHeader(logger, DateTime::FromMicros(micros, true));
      return;
   }
   const int64_t second = micros / 1000000;
   // A changed TZ reaches localtime_r through tzset, which replaces these.
   if (second != _cachedSecond || tzname[0] != _cachedZoneNames[0] || tzname[1] != _cachedZoneNames[1] ||
       timezone != _cachedZoneWest) {
      CacheSecond(micros, second);
   }
   if (g_prefixGeneration.load(std::memory_order_acquire) != _tailGeneration) {
      CacheTail();
   }
   const std::string &level = GetLogLevelName(_recordLevel);
   // Date and time, milliseconds with their dot, zone, space, level, space, tail. For UTC and
   // "info" that is 19 + 4 + 1 + 1 + 4 + 1 = 30 plus the tail.
   const size_t length = 19 + 4 + _zoneLength + 1 + level.size() + 1 + _tailLength;
   // The general form has 130 bytes including the terminator, so it cuts from 130 characters on;
   // leaving the cached form at that same length keeps the two alike.
   if (length >= kPrefixArea) {
      WriteFormattedHeader(logger, DateTime::FromMicros(micros, true));
      return;
   }
   char prefix[kPrefixArea];
   char *p = prefix;
   std::memcpy(p, _secondText, 19);
   p += 19;
   const int ms = static_cast<int>(micros % 1000000 / 1000);
   *p++ = '.';
   *p++ = static_cast<char>('0' + ms / 100);
   *p++ = static_cast<char>('0' + ms / 10 % 10);
   *p++ = static_cast<char>('0' + ms % 10);
   std::memcpy(p, _zoneText, _zoneLength);
   p += _zoneLength;
   *p++ = ' ';
   std::memcpy(p, level.data(), level.size());
   p += level.size();
   *p++ = ' ';
   std::memcpy(p, _tail, _tailLength);
   p += _tailLength;
   Write(prefix, static_cast<int32_t>(p - prefix));
   WriteHeaderEnd(logger);
}

void TlsBufferedLogWriter::CacheSecond(int64_t micros, int64_t second) {
   DateTime now = DateTime::FromMicros(micros, true);
   DateTime::FormatDate(now, _secondText);
   // The T goes right behind the ten characters of the date. Of a time such as 05:06:07.089 only
   // the first eight characters are kept below, since the milliseconds differ from line to line.
   _secondText[10] = 'T';
   char time[16];
   DateTime::FormatTime(now, time, sizeof time);
   std::memcpy(_secondText + 11, time, 8);
   _secondText[19] = '\0';
   DateTime::FormatZone(now, _zoneText);
   _zoneLength = static_cast<uint8_t>(std::strlen(_zoneText));
   _cachedSecond = second;
   _cachedZoneNames[0] = tzname[0];
   _cachedZoneNames[1] = tzname[1];
   _cachedZoneWest = timezone;
}

void TlsBufferedLogWriter::CacheTail() {
   // Read first: a change made while the tail is built makes the next line build it again.
   _tailGeneration = g_prefixGeneration.load(std::memory_order_acquire);
   // %5.5ld pads the thread id with zeros to five digits: 42 gives [00042], and a longer id is
   // printed in full.
   int n = Str_Snprintf(_tail, sizeof _tail, "%s[%5.5ld] [%s@%d sub=", g_componentName, static_cast<long>(_threadId),
                        kOriginator, RAVIK_LOG_ENTERPRISE_NUMBER);
   // Too long for the cache (it cannot be with a 48-byte name): the general form then cuts it.
   _tailLength = n < 0 ? static_cast<uint8_t>(sizeof _tail) : static_cast<uint8_t>(n);
}

void TlsBufferedLogWriter::WriteFormattedHeader(Logger &logger, const DateTime &now) {
   char date[12];
   DateTime::FormatDate(now, date);
   char zone[8];
   DateTime::FormatZone(now, zone);
   char time[16];
   DateTime::FormatTime(now, time, sizeof time);

   char prefix[kPrefixArea];
   const char *levelName = GetLogLevelName(_recordLevel).c_str();
   int n;
   // The quote opened in this form is closed by WriteHeaderEnd after the logger name.
   if (g_useOldPrefix) {
      n = Str_Snprintf(prefix, sizeof prefix, "%sT%s%s [%5.5ld %s '", date, time, zone, static_cast<long>(_threadId),
                       levelName);
   } else {
      n = Str_Snprintf(prefix, sizeof prefix, "%sT%s%s %s %s[%5.5ld] [%s@%d sub=", date, time, zone, levelName,
                       g_componentName, static_cast<long>(_threadId), kOriginator, RAVIK_LOG_ENTERPRISE_NUMBER);
   }
   // A prefix cut short (-1) still holds the longest whole-character part that fits.
   if (n < 0) {
      n = static_cast<int>(std::strlen(prefix));
   }
   if (n > 0) {
      Write(prefix, n);
   }
   WriteHeaderEnd(logger);
}

void TlsBufferedLogWriter::WriteHeaderEnd(Logger &logger) {
   const std::string &name = logger.GetName();
   Write(name.data(), static_cast<int32_t>(name.size()));
   if (g_useOldPrefix) {
      Write("'", 1);
   }
   for (const auto &[key, value] : GetLogThreadState().context) {
      Write(" ", 1);
      Write(key.data(), static_cast<int32_t>(key.size()));
      Write("=", 1);
      Write(value.data(), static_cast<int32_t>(value.size()));
   }
   Write("] ", 2);
}

// A record that starts while another of this thread is open gets a new buffer on top, so its text
// cannot mix with the outer one's. The outer record counts as level 1, so the first nested one is
// marked with level 2.
void Logger::BeginRecord(int32_t recordLevel) {
   LogThreadState &state = GetLogThreadState();
   TlsBufferedLogWriter *top = state.records.back().GetPtr();
   if (top->IsIdle()) {
      top->StartRecord(*this, recordLevel);
      return;
   }
   // A log call made while formatting another record of this thread.
   if (state.records.size() >= kMaxRecordBuffers) {
      System::Abort();
   }
   state.records.push_back(MakeRef<TlsBufferedLogWriter>());
   TlsBufferedLogWriter &nested = *state.records.back();
   nested.StartRecord(*this, recordLevel);
   Format(nested, "(Log recursion level %1) ", static_cast<uint64_t>(state.records.size()));
}

// Needs an open record: outside one the buffer drops the bytes. Runs of plain bytes are copied in
// one piece: "a", the byte 0x07 and "b" make three buffer writes of 1, 4 and 1 bytes.
void Logger::Write(const char *data, int32_t length) {
   if (data == nullptr || length <= 0) {
      return;
   }
   TlsBufferedLogWriter &buffer = *GetLogThreadState().records.back();
   const Escape *escapes = Escapes().entries;
   const char *run = data;
   const char *end = data + length;
   for (const char *p = data; p < end; ++p) {
      const Escape &escape = escapes[static_cast<unsigned char>(*p)];
      if (escape.length == 0) {
         continue;
      }
      if (p > run) {
         buffer.Write(run, static_cast<int32_t>(p - run));
      }
      buffer.Write(escape.text, escape.length);
      run = p + 1;
   }
   if (end > run) {
      buffer.Write(run, static_cast<int32_t>(end - run));
   }
}

// Null writes nothing. Text beyond 4194304 bytes is cut, which also bounds the scan for the
// terminator and keeps the length within int32_t.
void Logger::WriteCString(const char *text) {
   if (text != nullptr) {
      Write(text, static_cast<int32_t>(strnlen(text, kMaxCString)));
   }
}

void Logger::EndRecord() {
   LogThreadState &state = GetLogThreadState();
   Ref<TlsBufferedLogWriter> top = state.records.back();
   // Written to the buffer directly: Logger::Write would turn this newline into the start of a
   // continuation line.
   top->Write("\n", 1);
   try {
      top->FinishRecord();
   } catch (...) {
      if (state.records.size() >= 2) {
         // Left on the list, the nested buffer would receive the rest of the outer record and,
         // having no output any more, drop it.
         state.records.pop_back();
      }
      throw;
   }
   if (state.records.size() >= 2) {
      state.records.pop_back();
   }
}

void Log(Logger *logger, int32_t level, const char *text) noexcept {
   try {
      logger->BeginRecord(level);
      // An exception while the text is written is swallowed here so that EndRecord still runs;
      // with the record left open, this thread's next log call would count as nested.
      try {
         logger->WriteCString(text);
      } catch (...) {
      }
      logger->EndRecord();
   } catch (...) {
   }
}

void LogFormatted(Logger *logger, int32_t level, const char *format, const FormatArg *const *args,
                  size_t count) noexcept {
   try {
      logger->BeginRecord(level);
      try {
         FormatArgs(*logger, format, args, count);
      } catch (...) {
      }
      logger->EndRecord();
   } catch (...) {
   }
}

std::string GetLogContext(const std::string &key) {
   const auto &context = GetLogThreadState().context;
   auto it = context.find(key);
   return it == context.end() ? std::string() : it->second;
}

std::string SetLogContext(const std::string &key, const std::string &value) {
   auto &context = GetLogThreadState().context;
   // Holds the new value until the swap, which puts it into the map and brings the old one out.
   // With "one" stored, setting "two" returns "one". A new key returns the empty string, and
   // passing that back removes the key again.
   std::string previous = value;
   if (value.empty()) {
      auto it = context.find(key);
      if (it != context.end()) {
         previous = std::move(it->second);
         context.erase(it);
      }
      return previous;
   }
   std::swap(context[key], previous);
   return previous;
}

void SetLogComponentName(const std::string &name) {
   if (name.empty()) {
      throw InvalidArgumentException("Component name is empty string. Must be 1-48 USASCII characters.");
   }
   if (name.size() > kMaxComponentName) {
      throw InvalidArgumentException("Component name is longer than 48 bytes. Must be 1-48 USASCII characters.");
   }
   std::memcpy(g_componentName, name.data(), name.size());
   g_componentName[name.size()] = '\0';
   // Raised after the bytes are in place, so a thread that sees the new count rebuilds its tail
   // from the new name.
   g_prefixGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Points at the live buffer: a later SetLogComponentName changes the text behind it.
const char *GetLogComponentName() { return g_componentName; }

void SetUseOldLogPrefix(bool on) { g_useOldPrefix = on; }

void SetLogFastPath(bool on) { g_fastPath = on; }

bool GetLogFastPath() { return g_fastPath; }

}  // namespace Service
}  // namespace Brask
