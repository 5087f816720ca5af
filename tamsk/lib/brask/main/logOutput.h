#pragma once

// The destination a root logger and its children share: named writers (sinks with a level
// threshold) and the record lock that keeps the records of different threads apart.

#include <pthread.h>

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/traceHistory.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/syslogWriter.h"

namespace Brask {
namespace Service {

class LogWriter : public virtual Object {
public:
   virtual void Write(int32_t level, const char *data, int32_t length) = 0;
   virtual void Close() = 0;
   virtual Ref<Writer> GetWriter() = 0;
   virtual bool IsEnabled(int32_t level) = 0;
   // Recursive for the calling thread.
   virtual void Lock() = 0;
   virtual void Unlock() = 0;

protected:
   virtual ~LogWriter() = default;
};

class LogOutput : public virtual Object {
public:
   // For a caller that already holds the output exclusively (Lock).
   virtual void WriteUnlocked(int32_t level, const char *data, int32_t length) = 0;
   virtual void Write(int32_t level, const char *data, int32_t length) = 0;
   // Closes every writer and empties the table.
   virtual void Close() = 0;
   virtual Ref<TraceHistory> GetTraceHistory() = 0;
   // AlreadyExistsException "Already Exists" when the name is taken; the table stays as it was.
   virtual void AddWriter(const std::string &name, const Ref<LogWriter> &writer) = 0;
   // False (out untouched) when the name is absent.
   virtual bool RemoveWriter(const std::string &name, Ref<LogWriter> *out) = 0;
   // The exclusive hold of the record lock.
   virtual void Lock() = 0;
   virtual void Unlock() = 0;

protected:
   virtual ~LogOutput() = default;
};

// What a failing sink causes.
enum LogFailureAction : int32_t {
   kLogFailureContinue = 0,
   kLogFailureBreak = 1,  // a debugger trap
   kLogFailureAbort = 2,
};

// Sinks that take only the bytes.
struct LogWriteNoLevel {
   static void Write(Writer &sink, int32_t level, const char *data, int32_t length);
};
// Sinks that take the level too.
struct LogWriteWithLevel {
   static void Write(SyslogWriter &sink, int32_t level, const char *data, int32_t length);
};

template <class Sink, class Policy>
class LogWriterImpl : public LogWriter, public ObjectImpl {
public:
   LogWriterImpl(const Ref<Sink> &sink, int32_t maxLevel);
   ~LogWriterImpl() override;

   void Write(int32_t level, const char *data, int32_t length) override;
   void Close() override;
   Ref<Writer> GetWriter() override;
   bool IsEnabled(int32_t level) override { return _maxLevel >= level; }
   void Lock() override;
   void Unlock() override;
   // Empty for a writer that takes nothing, else the sink's text (the early ring's content).
   std::string ToString() const override;

   void SetFailureAction(int32_t action) noexcept { _failureAction = action; }
   int32_t GetFailureAction() const noexcept { return _failureAction; }

private:
   Ref<System::LockableObject> _mutex;
   Ref<Sink> _sink;
   uint32_t _lockDepth = 0;
   int32_t _maxLevel;
   int32_t _failureAction = kLogFailureContinue;
};

using PlainLogWriter = LogWriterImpl<Writer, LogWriteNoLevel>;
using SyslogLogWriter = LogWriterImpl<SyslogWriter, LogWriteWithLevel>;

Ref<PlainLogWriter> CreatePlainLogWriter(const Ref<Writer> &sink, int32_t maxLevel);
Ref<SyslogLogWriter> CreateSyslogLogWriter(const Ref<SyslogWriter> &sink, int32_t maxLevel);

class LogOutputImpl : public LogOutput, public ObjectImpl {
public:
   LogOutputImpl(const LogWriterTable &writers, int32_t traceHistoryCapacity, bool noHeader);
   ~LogOutputImpl() override;

   void WriteUnlocked(int32_t level, const char *data, int32_t length) override;
   void Write(int32_t level, const char *data, int32_t length) override;
   void Close() override;
   Ref<TraceHistory> GetTraceHistory() override { return _traceHistory; }
   void AddWriter(const std::string &name, const Ref<LogWriter> &writer) override;
   bool RemoveWriter(const std::string &name, Ref<LogWriter> *out) override;
   void Lock() override { AcquireExclusive(); }
   void Unlock() override { ReleaseExclusive(); }

   bool NoHeader() const noexcept { return _noHeader; }

   // Recursive per thread in either mode. A thread that holds the lock shared and asks for it
   // exclusively waits until no other thread holds it in either mode.
   void AcquireShared();
   void ReleaseShared();
   void AcquireExclusive();
   void ReleaseExclusive();

   // Threads blocked in AcquireExclusive while holding the lock shared.
   int32_t GetWaitingUpgrades();

   // The caller holds the record lock.
   void WriteToWriters(int32_t level, const char *data, int32_t length);
   void FlushWriters();
   void CloseWriters();

private:
   LogWriterTable _writers;
   Ref<TraceHistory> _traceHistory;
   bool _noHeader;
   int32_t _sharedCount = 0;
   int32_t _exclusiveCount = 0;
   // Threads that hold the lock shared and wait in AcquireExclusive: their shared holds do not
   // stand in the way of one another.
   int32_t _waitingUpgrades = 0;
   pthread_mutex_t _mutex;
   pthread_cond_t _sharedCondition;
   pthread_cond_t _exclusiveCondition;
};

}  // namespace Service
}  // namespace Brask
