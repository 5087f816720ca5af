#pragma once

// The byte-stream interface of every connection of the process.

#include <cstdint>
#include <typeinfo>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace System {

class Stream;

// The exception pointer is null on success and valid only during the call (Clone keeps it).
using WriteCompletion = Functor<void, Stream *, Exception *>;
using ReadCompletion = Functor<void, Stream *, Exception *, int32_t>;
// Asked before a stream writes a line that its peer can make it write as often as it likes: false
// leaves the line to the owner's count.
using LineGate = Functor<bool>;

class Stream : public virtual Object {
public:
   // Returns when all len bytes are written.
   virtual void Write(const char *buf, int32_t len) = 0;
   // The buffer must stay valid until done has been called; done never runs inside this call.
   virtual void AsyncWrite(const char *buf, int32_t len, const WriteCompletion &done) = 0;
   // The bytes read; 0 at the end of the stream.
   virtual int32_t Read(char *buf, int32_t len) = 0;
   virtual void AsyncRead(char *buf, int32_t len, const ReadCompletion &done) = 0;
   // Negative timeouts (microseconds) mean none; the description leads the timeout message.
   virtual void SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) = 0;
   virtual void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) = 0;
   virtual void Close() = 0;
   // True with both ends filled when the stream has binding information of the asked type.
   virtual bool GetBindingInfo(const std::type_info &type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) = 0;

protected:
   ~Stream() = default;
};

}  // namespace System
}  // namespace Brask
