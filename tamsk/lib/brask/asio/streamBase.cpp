#include "tamsk/lib/brask/asio/streamBase.h"

#include <memory>
#include <utility>

#include "tamsk/lib/brask/asio/timeoutTicker.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

StreamBase::~StreamBase() = default;

void StreamBase::SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) {
   ArmTimeout(_writeState, timeoutUs, logLevel, description);
}

void StreamBase::SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) {
   ArmTimeout(_readState, timeoutUs, logLevel, description);
}

void StreamBase::ArmTimeout(OperationState &direction, int64_t timeoutUs, int32_t logLevel, const char *description) {
   Ref<StreamBase> hold(this);
   bool mustRegister = false;
   {
      LockHolder<StreamBase> lock(*this);
      _logLevel = logLevel;
      _description = description ? description : "";
      if (timeoutUs < 0) {
         direction.ticks = 0;
         direction.remaining.store(0);
      } else {
         mustRegister = _writeState.ticks == 0 && _readState.ticks == 0;
         uint32_t ticks = static_cast<uint32_t>(timeoutUs / kTickMicros) + 1;
         direction.ticks = ticks;
         direction.remaining.store(ticks);
      }
   }
   if (mustRegister) {
      // Set first, so that a stream the ticker knows is always withdrawn when it goes.
      _registered.store(1);
      TimeoutTicker::GetInstance()->Register(this);
   }
}

void StreamBase::SetTimeoutLineGate(const LineGate &gate) {
   LockHolder<StreamBase> lock(*this);
   _timeoutLineGate = gate;
}

bool SetTimeoutLineGate(Stream *stream, const LineGate &gate) {
   auto *base = dynamic_cast<StreamBase *>(stream);
   if (base == nullptr) {
      return false;
   }
   base->SetTimeoutLineGate(gate);
   return true;
}

void StreamBase::OnLastRef() {
   if (_registered.load() != 0) {
      TimeoutTicker::GetInstance()->Unregister(this);
   }
}

std::string StreamBase::DescribeOperation(const OperationState &direction) const {
   if (direction.start <= 0) {
      return FormatToString("Stream: %1.", FormatArg(ToString()));
   }
   return FormatToString("Stream: %1, duration: %2 (hh:mm:ss.us)", FormatArg(ToString()),
                         FormatArg(FormatTimeSpan(GetMonotonicMicros() - direction.start)));
}

TimeoutException StreamBase::MakeTimeout(const OperationState &direction) const {
   return TimeoutException("Operation timed out: " + DescribeOperation(direction));
}

namespace {

// Runs a completion functor with the stream lock released; a framework exception that escapes it
// is logged and swallowed so that the stream stays usable.
template <class Call>
void InvokeUnlocked(StreamBase &stream, const char *failureText, Call &&call) {
   stream.Unlock();
   try {
      call();
   } catch (const Exception &e) {
      // The message alone: this is the caller's failure, not the stream's.
      Service::Log(Service::GetDefaultLogger(), Service::kLogPanic, failureText, e.GetMessage());
   } catch (...) {
      stream.Lock();
      throw;
   }
   stream.Lock();
}

}  // namespace

void StreamBase::CompleteWrite(Exception *exception) {
   std::unique_ptr<TimeoutException> timeout;
   if (_writeState.state.load() == kOperationTimedOut) {
      timeout.reset(new TimeoutException(MakeTimeout(_writeState)));
      exception = timeout.get();
   }
   _writeState.state.store(kOperationCompleted);
   _writeState.remaining.store(_writeState.ticks);
   WriteCompletion done = std::move(_writeCompletion);
   _writeCompletion = nullptr;
   InvokeUnlocked(*this, "Unexpected exception in writeFun.Invoke: %1", [&] { done(this, exception); });
}

void StreamBase::CompleteRead(int32_t count, Exception *exception) {
   std::unique_ptr<TimeoutException> timeout;
   if (_readState.state.load() == kOperationTimedOut) {
      timeout.reset(new TimeoutException(MakeTimeout(_readState)));
      exception = timeout.get();
      count = 0;
   }
   _readState.state.store(kOperationCompleted);
   _readState.remaining.store(_readState.ticks);
   ReadCompletion done = std::move(_readCompletion);
   _readCompletion = nullptr;
   InvokeUnlocked(*this, "Unexpected exception in readFun.Invoke: %1", [&] { done(this, exception, count); });
}

bool StreamBase::CheckTimeouts() { return CheckTimeout(_writeState, "Write") || CheckTimeout(_readState, "Read"); }

bool StreamBase::CheckTimeout(OperationState &direction, const char *label) {
   if (direction.state.load() != kOperationInProgress) {
      return false;
   }
   uint32_t remaining = direction.remaining.load();
   do {
      if (remaining == 0) {
         return false;
      }
   } while (!direction.remaining.compare_exchange_weak(remaining, remaining - 1));
   if (remaining != 1) {
      return false;
   }
   LockHolder<StreamBase> lock(*this);
   if (direction.state.load() != kOperationInProgress) {
      // The operation ended between the count-down and the lock: it decides its own outcome.
      direction.remaining.store(direction.ticks);
      return false;
   }
   direction.state.store(kOperationTimedOut);
   Service::Logger *logger = Service::GetDefaultLogger();
   // Lines below info are nobody's flood: they are written whenever the level asks for them.
   if (logger->level >= _logLevel && (_logLevel > Service::kLogInfo || !_timeoutLineGate || _timeoutLineGate())) {
      const char *separator = _description.empty() ? "" : " : ";
      int64_t approximateMs = static_cast<int64_t>(direction.ticks) * kTickMicros / 1000;
      Service::Log(logger, _logLevel, "%1%2%3 timeout after approximately %4ms. Closing stream %5", _description,
                   separator, label, approximateMs, ToString());
   }
   CloseUnlocked();
   return true;
}

}  // namespace System
}  // namespace Brask
