#pragma once

// Per-thread state of the log path: the record buffers, the thread's log context and its holds of
// each output's record lock. Everything here belongs to one thread and is used without locks.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/dateTime.h"

namespace Brask {
namespace Service {

class LogOutputImpl;
class Logger;

// One record being built: the header caches and up to 2048 bytes of text. A record that outgrows
// the buffer takes the output exclusively and goes out in chunks.
class TlsBufferedLogWriter : public Writer, public ObjectImpl {
public:
   static constexpr size_t kCapacity = 2048;
   // Pieces at least this long bypass the buffer once it has been flushed.
   static constexpr int32_t kDirectWrite = 1024;

   TlsBufferedLogWriter();
   ~TlsBufferedLogWriter() override;

   void Write(const char *data, int32_t length) override;
   void Close() override {}
   void Flush() override;

   bool IsIdle() const noexcept { return !_output; }
   void StartRecord(Logger &logger, int32_t level);
   void FinishRecord();

private:
   void WriteRecordHeader(Logger &logger);
   // The general form, for the old prefix, times before 1970 and prefixes that need cutting.
   void WriteFormattedHeader(Logger &logger, const DateTime &now);
   void WriteHeaderEnd(Logger &logger);
   // The parts of the prefix that change only with the second, the zone or the component name.
   void CacheSecond(int64_t micros, int64_t second);
   void CacheTail();

   int64_t _cachedSecond = -1;
   const char *_cachedZoneNames[2] = {};
   long _cachedZoneWest = 0;
   char _secondText[20] = {};  // "YYYY-MM-DDTHH:MM:SS"
   char _zoneText[8] = {};
   uint8_t _zoneLength = 0;
   uint32_t _tailGeneration = 0;
   uint8_t _tailLength = 0;
   char _tail[96] = {};  // "<component>[<thread>] [Originator@<number> sub="
   Ref<LogOutputImpl> _output;
   bool _holdsExclusive = false;
   int32_t _recordLevel = 0;
   int64_t _threadId;
   size_t _length = 0;
   char _data[kCapacity];
};

struct LogLockCounts {
   Ref<LogOutputImpl> output;
   uint32_t shared = 0;
   uint32_t exclusive = 0;
};

struct LogThreadState {
   LogThreadState();
   ~LogThreadState();

   // Creates the entry when missing.
   LogLockCounts &FindLockCounts(LogOutputImpl *output);
   void DropLockCountsIfIdle(LogOutputImpl *output);

   // The bottom buffer lives as long as the thread; nested records push at most two more.
   std::deque<Ref<TlsBufferedLogWriter>> records;
   std::map<std::string, std::string> context;
   std::unordered_map<LogOutputImpl *, LogLockCounts> locks;
};

// The calling thread's state, made on first use and destroyed when the thread ends.
LogThreadState &GetLogThreadState();

}  // namespace Service
}  // namespace Brask
