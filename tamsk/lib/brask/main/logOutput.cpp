/*
 * Distributes each log record to a table of named writers, each with its own maximum level and
 * lock. Writing takes a shared hold on the output, so several threads can write at once and the
 * writers' own locks keep their records apart. Adding, removing and closing writers take the
 * exclusive hold, because they change the table. Each thread keeps its own hold counts per output,
 * which makes both holds re-entrant and lets a thread go from shared to exclusive. Two condition
 * variables, used under one mutex, wake the waiting threads.
 */
#include "tamsk/lib/brask/main/logOutput.h"

#include <csignal>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logThreadState.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace Service {

void LogWriteNoLevel::Write(Writer &sink, int32_t, const char *data, int32_t length) { sink.Write(data, length); }

void LogWriteWithLevel::Write(SyslogWriter &sink, int32_t level, const char *data, int32_t length) {
   sink.WriteWithLevel(level, data, length);
}

template <class Sink, class Policy>
LogWriterImpl<Sink, Policy>::LogWriterImpl(const Ref<Sink> &sink, int32_t maxLevel) : _sink(sink), _maxLevel(maxLevel) {
   System::GetSystemFactory()->CreateMutex(&_mutex);
}

template <class Sink, class Policy>
LogWriterImpl<Sink, Policy>::~LogWriterImpl() = default;

template <class Sink, class Policy>
void LogWriterImpl<Sink, Policy>::Write(int32_t level, const char *data, int32_t length) {
   // Higher numbers are less severe: with a maximum of 5, level 6 is dropped.
   if (_maxLevel < level) {
      return;
   }
   try {
      Policy::Write(*_sink, level, data, length);
   } catch (...) {
      // With any other failure action the record is dropped silently, so a broken sink does not
      // disturb the code that logs.
      if (_failureAction == kLogFailureAbort) {
         // A second failure while closing is swallowed so that the abort is still reached.
         try {
            _sink->Close();
         } catch (...) {
         }
         System::Abort();
      } else if (_failureAction == kLogFailureBreak) {
         // Stops in a debugger, which may then carry on; without one the trap ends the process.
         std::raise(SIGTRAP);
      }
   }
}

template <class Sink, class Policy>
void LogWriterImpl<Sink, Policy>::Close() {
   _sink->Close();
}

template <class Sink, class Policy>
Ref<Writer> LogWriterImpl<Sink, Policy>::GetWriter() {
   return Ref<Writer>(_sink.GetPtr());
}

template <class Sink, class Policy>
void LogWriterImpl<Sink, Policy>::Lock() {
   // Re-entrant: only a thread's first Lock takes the mutex. The depth changes only while the
   // mutex is held, so two Locks need two Unlocks before another thread gets in.
   if (!_mutex->IsLockedByCurrentThread()) {
      _mutex->Lock();
   }
   ++_lockDepth;
}

template <class Sink, class Policy>
void LogWriterImpl<Sink, Policy>::Unlock() {
   if (--_lockDepth == 0) {
      _mutex->Unlock();
   }
}

template <class Sink, class Policy>
std::string LogWriterImpl<Sink, Policy>::ToString() const {
   return _maxLevel == 0 ? std::string() : _sink->ToString();
}

// The member templates are defined in this source file, so only the combinations instantiated here
// can be linked; a new sink type needs its own line.
template class LogWriterImpl<Writer, LogWriteNoLevel>;
template class LogWriterImpl<SyslogWriter, LogWriteWithLevel>;

Ref<PlainLogWriter> CreatePlainLogWriter(const Ref<Writer> &sink, int32_t maxLevel) {
   return MakeRef<PlainLogWriter>(sink, maxLevel);
}

Ref<SyslogLogWriter> CreateSyslogLogWriter(const Ref<SyslogWriter> &sink, int32_t maxLevel) {
   return MakeRef<SyslogLogWriter>(sink, maxLevel);
}

namespace {

// Unlocks on every way out of the scope, including when Wait or Broadcast throws.
class OutputMutex {
public:
   explicit OutputMutex(pthread_mutex_t &mutex) : _mutex(mutex) { pthread_mutex_lock(&_mutex); }
   ~OutputMutex() { pthread_mutex_unlock(&_mutex); }
   OutputMutex(const OutputMutex &) = delete;
   OutputMutex &operator=(const OutputMutex &) = delete;

private:
   pthread_mutex_t &_mutex;
};

// The caller must hold the mutex, which is released during the sleep and held again on return.
// Wakeups can be spurious, so callers test their condition in a loop.
void Wait(pthread_cond_t &condition, pthread_mutex_t &mutex) {
   int rc = pthread_cond_wait(&condition, &mutex);
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

void Broadcast(pthread_cond_t &condition) {
   int rc = pthread_cond_broadcast(&condition);
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

}  // namespace

LogOutputImpl::LogOutputImpl(const LogWriterTable &writers, int32_t traceHistoryCapacity, bool noHeader)
    : _writers(writers), _traceHistory(MakeRef<TraceHistory>(traceHistoryCapacity)), _noHeader(noHeader) {
   pthread_mutex_init(&_mutex, nullptr);
   int rc = pthread_cond_init(&_sharedCondition, nullptr);
   if (rc != 0) {
      // The destructor does not run for an object whose constructor throws, so what was already
      // created is destroyed by hand.
      pthread_mutex_destroy(&_mutex);
      ThrowSystemException(rc);
   }
   rc = pthread_cond_init(&_exclusiveCondition, nullptr);
   if (rc != 0) {
      pthread_cond_destroy(&_sharedCondition);
      pthread_mutex_destroy(&_mutex);
      ThrowSystemException(rc);
   }
}

LogOutputImpl::~LogOutputImpl() {
   CloseWriters();
   pthread_cond_destroy(&_exclusiveCondition);
   pthread_cond_destroy(&_sharedCondition);
   pthread_mutex_destroy(&_mutex);
}

void LogOutputImpl::AcquireShared() {
   LogLockCounts &counts = GetLogThreadState().FindLockCounts(this);
   // A nested hold must not wait: an upgrade in another thread may be waiting for this very thread
   // to let go, and both would block forever.
   if (counts.shared > 0) {
      ++counts.shared;
      return;
   }
   OutputMutex hold(_mutex);
   // A thread that has the exclusive hold would otherwise wait for itself.
   if (counts.exclusive == 0) {
      // Waiting upgrades go first, so that a stream of short records cannot starve them.
      while (_exclusiveCount > 0 || _waitingUpgrades > 0) {
         Wait(_sharedCondition, _mutex);
      }
   }
   ++counts.shared;
   ++_sharedCount;
}

void LogOutputImpl::ReleaseShared() {
   LogThreadState &state = GetLogThreadState();
   LogLockCounts &counts = state.FindLockCounts(this);
   // Only the thread's outermost release changes the common count.
   if (--counts.shared == 0) {
      OutputMutex hold(_mutex);
      --_sharedCount;
      // An upgrade waits for the shared count to fall to the number of upgrades, not to 0.
      Broadcast(_exclusiveCondition);
   }
   state.DropLockCountsIfIdle(this);
}

void LogOutputImpl::AcquireExclusive() {
   LogLockCounts &counts = GetLogThreadState().FindLockCounts(this);
   if (counts.exclusive > 0) {
      ++counts.exclusive;
      return;
   }
   OutputMutex hold(_mutex);
   if (counts.shared > 0) {
      // This thread's shared hold, and those of other threads blocked here in the same way, do
      // not count: none of them touches the output until it gets the exclusive hold.
      ++_waitingUpgrades;
      // Example: A and B both hold shared and want exclusive. A waits, as 2 > 1; B raises the
      // upgrades to 2 and goes ahead. A follows once B has released both its holds, leaving 1 > 1
      // false. The output may therefore have changed during the wait, so anything read under the
      // shared hold must be read again.
      while (_exclusiveCount > 0 || _sharedCount > _waitingUpgrades) {
         try {
            Wait(_exclusiveCondition, _mutex);
         } catch (...) {
            --_waitingUpgrades;
            throw;
         }
      }
      --_waitingUpgrades;
   } else {
      // Without a shared hold of its own, the thread waits until nobody holds the output. It is
      // not counted as an upgrade, so new shared holds can still pass it.
      while (_sharedCount + _exclusiveCount > 0) {
         Wait(_exclusiveCondition, _mutex);
      }
   }
   ++counts.exclusive;
   ++_exclusiveCount;
}

void LogOutputImpl::ReleaseExclusive() {
   LogThreadState &state = GetLogThreadState();
   LogLockCounts &counts = state.FindLockCounts(this);
   if (--counts.exclusive == 0) {
      OutputMutex hold(_mutex);
      if (--_exclusiveCount == 0) {
         // Threads of both kinds may be waiting; all wake, and their loops decide who goes on.
         Broadcast(_exclusiveCondition);
         Broadcast(_sharedCondition);
      }
   }
   state.DropLockCountsIfIdle(this);
}

int32_t LogOutputImpl::GetWaitingUpgrades() {
   OutputMutex hold(_mutex);
   return _waitingUpgrades;
}

void LogOutputImpl::WriteToWriters(int32_t level, const char *data, int32_t length) {
   for (auto &entry : _writers) {
      LogWriter &writer = *entry.second;
      // Checked before locking, so a writer that leaves the record out costs no lock.
      if (!writer.IsEnabled(level)) {
         continue;
      }
      // A failure in one writer must not keep the record from the others.
      try {
         System::LockHolder<LogWriter> lock(writer);
         writer.Write(level, data, length);
      } catch (...) {
      }
   }
}

// Takes only the writers' own locks; the caller must keep the table from changing meanwhile.
void LogOutputImpl::FlushWriters() {
   for (auto &entry : _writers) {
      System::LockHolder<LogWriter> lock(*entry.second);
      entry.second->GetWriter()->Flush();
   }
}

void LogOutputImpl::CloseWriters() {
   for (auto &entry : _writers) {
      try {
         entry.second->Close();
      } catch (...) {
      }
   }
}

// For callers that already hold the output; it takes no hold itself.
void LogOutputImpl::WriteUnlocked(int32_t level, const char *data, int32_t length) {
   if (length >= 1) {
      WriteToWriters(level, data, length);
   }
}

void LogOutputImpl::Write(int32_t level, const char *data, int32_t length) {
   if (length < 1) {
      return;
   }
   // Stays outside the try block, because a hold that was never acquired must not be released.
   AcquireShared();
   try {
      WriteToWriters(level, data, length);
   } catch (...) {
      ReleaseShared();
      throw;
   }
   ReleaseShared();
}

void LogOutputImpl::Close() {
   System::LockHolder<LogOutputImpl> hold(*this);  // exclusive
   CloseWriters();
   // With the table empty, later records go nowhere and the destructor has nothing left to close.
   _writers.clear();
}

void LogOutputImpl::AddWriter(const std::string &name, const Ref<LogWriter> &writer) {
   System::LockHolder<LogOutputImpl> hold(*this);  // exclusive
   // emplace leaves an existing entry alone, so a duplicate name throws and the first writer stays
   // in place.
   if (!_writers.emplace(name, writer).second) {
      throw AlreadyExistsException();
   }
}

bool LogOutputImpl::RemoveWriter(const std::string &name, Ref<LogWriter> *out) {
   System::LockHolder<LogOutputImpl> hold(*this);  // exclusive
   auto it = _writers.find(name);
   if (it == _writers.end()) {
      // The caller's reference is left untouched when the name is unknown.
      return false;
   }
   *out = it->second;
   // The reference was copied out first, so the writer outlives its entry; it is handed over
   // without being closed.
   _writers.erase(it);
   return true;
}

}  // namespace Service
}  // namespace Brask
