#pragma once

// The common base of all streams: the stream lock, one operation state per direction, the stored
// completions, and the timeout arming that the process-wide ticker enforces.

#include <atomic>
#include <cstdint>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace System {

class StreamBase : public virtual Stream, public WaitableObjectImpl {
public:
   enum : uint32_t {
      kOperationIdle = 0,
      kOperationInProgress = 1,
      kOperationCompleted = 2,  // an asynchronous completion was delivered
      kOperationTimedOut = 3,  // set by the ticker
   };

   // `state` and `remaining` are atomic because the ticker reads and counts them down without the
   // stream lock; the other fields are under the lock.
   struct OperationState {
      std::atomic<uint32_t> state{kOperationIdle};
      uint32_t ticks = 0;  // the armed timeout in 5-second ticks; 0: none
      std::atomic<uint32_t> remaining{0};
      int64_t start = 0;  // monotonic microseconds at which the last operation began
   };

   static constexpr int64_t kTickMicros = 5000000;

   void SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) override;
   void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) override;

   // ticks = timeoutUs / 5 s + 1; a negative timeout disarms the direction. Registers the stream with
   // the ticker when it had no armed direction before. The TLS stream arms its handshake this way.
   void ArmTimeout(OperationState &direction, int64_t timeoutUs, int32_t logLevel, const char *description);

   // A time-out line at info or above is written only when the gate, if any, answers true; the
   // time-out and the close are the same either way. The owner of a stream that anyone can open and
   // then leave silent sets it, so that such lines are summed with its own.
   void SetTimeoutLineGate(const LineGate &gate);

   // One tick of the ticker (its lock held): counts the write, then the read down and closes the
   // stream when one of them ran out. True when it closed the stream.
   bool CheckTimeouts();

   // Closes the I/O object; the stream lock is held by the caller (or the stream is being destroyed).
   virtual void CloseUnlocked() = 0;

   OperationState &WriteState() { return _writeState; }
   OperationState &ReadState() { return _readState; }

protected:
   StreamBase() = default;
   ~StreamBase() override;

   // Withdraws the stream from the ticker before it goes.
   void OnLastRef() override;

   // "Stream: %1." before the direction's first operation, else "Stream: %1, duration: %2 (hh:mm:ss.us)".
   std::string DescribeOperation(const OperationState &direction) const;
   // "Operation timed out: " and the description.
   TimeoutException MakeTimeout(const OperationState &direction) const;

   // Lock held: records the completion and runs the stored functor with the lock released. A
   // direction the ticker timed out reports a timeout instead of the given outcome.
   void CompleteWrite(Exception *exception);
   void CompleteRead(int32_t count, Exception *exception);

   OperationState _writeState;
   WriteCompletion _writeCompletion;
   OperationState _readState;
   ReadCompletion _readCompletion;
   std::atomic<uint8_t> _registered{0};
   int32_t _logLevel = 0;
   std::string _description;
   LineGate _timeoutLineGate;  // under the stream lock

private:
   bool CheckTimeout(OperationState &direction, const char *label);
};

// Sets the gate on the stream when it is one that times out by itself; false when it is not.
bool SetTimeoutLineGate(Stream *stream, const LineGate &gate);

}  // namespace System
}  // namespace Brask
