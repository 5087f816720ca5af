#pragma once

// The I/O object a stream drives: it owns one byte channel (a descriptor or a socket, possibly with
// TLS layered over it) and serialises every operation and every step of an operation on it under
// one lock. Failures are asio error codes: asynchronous operations hand them to their completion,
// synchronous ones throw boost::system::system_error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <typeinfo>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockable.h"

namespace boost::asio::ssl {
class context;
}

namespace Brask {
namespace System {

class SslStreamObject;

using IoCompletion = std::function<void(const boost::system::error_code &, size_t)>;
using WaitCompletion = std::function<void(const boost::system::error_code &)>;

class StreamIoObject : public virtual LockableObject {
public:
   virtual bool IsOpen() = 0;
   // Never throws; a failed close is logged and the object counts as closed.
   virtual void Close() = 0;
   // The whole buffer.
   virtual void Write(const boost::asio::const_buffer &buffer) = 0;
   virtual void AsyncWrite(const boost::asio::const_buffer &buffer, const IoCompletion &done) = 0;
   // Completes on the first bytes available.
   virtual int32_t Read(const boost::asio::mutable_buffer &buffer) = 0;
   virtual void AsyncRead(const boost::asio::mutable_buffer &buffer, const IoCompletion &done) = 0;
   // Readiness waits; objects that cannot wait throw NotSupportedException.
   virtual void AsyncWaitReadable(const WaitCompletion &done) = 0;
   virtual void AsyncWaitWritable(const WaitCompletion &done) = 0;
   // -1 when closed.
   virtual int32_t GetNativeHandle() = 0;
   // Reports the kind of the object's binding information and both ends.
   virtual void GetBindingInfo(const std::type_info **type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) = 0;
   // Moves both ends into the outputs when the object's kind is the asked one.
   virtual bool GetBindingInfo(const std::type_info &type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) = 0;
   virtual void CreateSslStreamObject(boost::asio::ssl::context &context, Ref<SslStreamObject> *out) = 0;

protected:
   ~StreamIoObject() = default;
};

}  // namespace System
}  // namespace Brask
