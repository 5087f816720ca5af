#pragma once

// The plain I/O object over one asio stream type S (a descriptor or a socket). Every operation is
// started under the object's lock, and every intermediate step of an asynchronous operation runs
// under it too (the handler-invocation hook of BoundHandler), so the channel is only ever touched by
// one thread at a time; the caller's completion runs with the lock released.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/asio/completionWaiter.h"
#include "tamsk/lib/brask/asio/streamIoObject.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

// The completion of one asynchronous operation: keeps the object alive until the operation has
// ended and holds its lock around every step asio runs for it.
template <class Callback>
class BoundHandler {
public:
   BoundHandler(LockableObject *object, Callback callback) : _object(object), _callback(std::move(callback)) {}

   // Called by asio inside a locked step: the callback runs unlocked and the lock is taken back
   // before asio continues, also when the callback throws.
   template <class... Args>
   void operator()(const Args &...args) {
      _object->Unlock();
      try {
         _callback(args...);
      } catch (...) {
         _object->Lock();
         throw;
      }
      _object->Lock();
   }

   template <class Function>
   friend void asio_handler_invoke(Function &function, BoundHandler *handler) {
      Ref<LockableObject> object(handler->_object);  // the step may destroy the handler
      object->Lock();
      try {
         function();
      } catch (...) {
         object->Unlock();
         throw;
      }
      object->Unlock();
   }

private:
   Ref<LockableObject> _object;
   Callback _callback;
};

// Shared, type-independent parts of every plain object.
namespace IoObjectText {
// "<io_obj p:0x%1, h:%2, %3%4%5%6>".
std::string Describe(const void *self, int32_t handle, const Ref<BindingInfo> &local, const Ref<BindingInfo> &peer);
// The warning of a failed close, written once the object's lock is free.
void LogCloseFailure(const std::string &description, const boost::system::error_code &error);
}  // namespace IoObjectText

template <class S>
class StreamIoObjectImpl : public LockableObjectImpl, public virtual StreamIoObject {
public:
   using StreamType = S;

   explicit StreamIoObjectImpl(boost::asio::io_context &io) : _stream(io) {}
   // A stream built from other arguments (a TLS stream over another object's stream).
   template <class... A>
   explicit StreamIoObjectImpl(std::in_place_t, A &&...args) : _stream(std::forward<A>(args)...) {}

   bool IsOpen() override {
      LockHolder<StreamIoObjectImpl> lock(*this);
      return Handle() != -1;
   }

   int32_t GetNativeHandle() override {
      LockHolder<StreamIoObjectImpl> lock(*this);
      return Handle();
   }

   void Close() override {
      boost::system::error_code error;
      {
         LockHolder<StreamIoObjectImpl> lock(*this);
         CloseChannel(error);
      }
      // The text reaches the binding information, which some objects answer under this lock.
      if (error) {
         IoObjectText::LogCloseFailure(ToString(), error);
      }
   }

   void Write(const boost::asio::const_buffer &buffer) override {
      Ref<CompletionWaiter> waiter(new CompletionWaiter);
      boost::system::error_code result;
      {
         LockHolder<StreamIoObjectImpl> lock(*this);
         boost::asio::async_write(_stream, buffer, Bind(IoCompletion([&result, waiter](const auto &error, size_t) {
                                     result = error;
                                     waiter->Complete(nullptr);
                                  })));
      }
      waiter->Wait();
      if (result) {
         throw boost::system::system_error(result);
      }
   }

   void AsyncWrite(const boost::asio::const_buffer &buffer, const IoCompletion &done) override {
      LockHolder<StreamIoObjectImpl> lock(*this);
      // Transfer-all: steps of at most 65536 bytes until the buffer is written or an error occurs.
      boost::asio::async_write(_stream, buffer, Bind(done));
   }

   int32_t Read(const boost::asio::mutable_buffer &buffer) override {
      Ref<CompletionWaiter> waiter(new CompletionWaiter);
      boost::system::error_code result;
      size_t count = 0;
      {
         LockHolder<StreamIoObjectImpl> lock(*this);
         _stream.async_read_some(buffer, Bind(IoCompletion([&result, &count, waiter](const auto &error, size_t n) {
                                    result = error;
                                    count = error ? 0 : n;
                                    waiter->Complete(nullptr);
                                 })));
      }
      waiter->Wait();
      if (result) {
         throw boost::system::system_error(result);
      }
      return static_cast<int32_t>(count);
   }

   void AsyncRead(const boost::asio::mutable_buffer &buffer, const IoCompletion &done) override {
      LockHolder<StreamIoObjectImpl> lock(*this);
      _stream.async_read_some(buffer, Bind(done));
   }

   void AsyncWaitReadable(const WaitCompletion &) override { throw NotSupportedException("Not Supported"); }
   void AsyncWaitWritable(const WaitCompletion &) override { throw NotSupportedException("Not Supported"); }

   void GetBindingInfo(const std::type_info **, Ref<BindingInfo> *, Ref<BindingInfo> *) override {
      throw NotSupportedException("Not Supported");
   }

   bool GetBindingInfo(const std::type_info &type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) override {
      const std::type_info *reported = nullptr;
      Ref<BindingInfo> reportedLocal;
      Ref<BindingInfo> reportedPeer;
      GetBindingInfo(&reported, &reportedLocal, &reportedPeer);
      if (reported == nullptr || !SameBindingType(*reported, type)) {
         return false;
      }
      *local = std::move(reportedLocal);
      *peer = std::move(reportedPeer);
      return true;
   }

   // A new TLS object over this object's stream (sslStreamObjectImpl.h).
   void CreateSslStreamObject(boost::asio::ssl::context &context, Ref<SslStreamObject> *out) override;

   // Takes no lock. Objects without binding information print empty ends: the text serves log
   // lines and timeout messages, which must not fail because of it.
   std::string ToString() const override {
      auto *self = const_cast<StreamIoObjectImpl *>(this);
      const std::type_info *type = nullptr;
      Ref<BindingInfo> local;
      Ref<BindingInfo> peer;
      try {
         self->GetBindingInfo(&type, &local, &peer);
      } catch (const NotSupportedException &) {
      }
      return IoObjectText::Describe(static_cast<const StreamIoObject *>(this), self->GetNativeHandle(), local, peer);
   }

protected:
   ~StreamIoObjectImpl() override = default;

   // Lock held. Socket objects shut the connection down first.
   virtual void CloseChannel(boost::system::error_code &error) { _stream.lowest_layer().close(error); }

   // Lock held.
   int32_t Handle() { return _stream.lowest_layer().is_open() ? _stream.lowest_layer().native_handle() : -1; }

   template <class Callback>
   BoundHandler<Callback> Bind(const Callback &callback) {
      return BoundHandler<Callback>(this, callback);
   }

   S _stream;
};

}  // namespace System
}  // namespace Brask

// The TLS objects complete the family; they need the template above.
#include "tamsk/lib/brask/asio/sslStreamObjectImpl.h"
