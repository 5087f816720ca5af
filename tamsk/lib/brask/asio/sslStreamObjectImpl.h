#pragma once

// TLS over the stream of another I/O object. The TLS object is a full StreamIoObjectImpl whose
// stream is asio's TLS stream over a reference to the inner object's stream; it keeps the inner
// object alive and locks the inner object's lock, so a whole chain (TLS over TLS over a socket)
// runs under the plain object's one mutex.

#include <type_traits>
#include <utility>

#include <boost/asio/ssl.hpp>

#include "tamsk/lib/brask/asio/sslStreamObject.h"
#include "tamsk/lib/brask/asio/streamIoObjectImpl.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/ssl/errorQueue.h"

namespace Brask {
namespace System {

template <class T>
struct IsSslStream : std::false_type {};
template <class T>
struct IsSslStream<boost::asio::ssl::stream<T>> : std::true_type {};

template <class S>
class SslStreamObjectImpl : public SslStreamObject, public StreamIoObjectImpl<boost::asio::ssl::stream<S &>> {
   using Base = StreamIoObjectImpl<boost::asio::ssl::stream<S &>>;

public:
   // The crypto library's failure to make the connection handle throws system_error "engine".
   SslStreamObjectImpl(S &next, boost::asio::ssl::context &context, StreamIoObject *inner)
       : Base(std::in_place, next, context), _inner(inner) {}

   void Lock() override { _inner->Lock(); }
   void Unlock() override { _inner->Unlock(); }
   bool IsLockedByCurrentThread() const override { return _inner->IsLockedByCurrentThread(); }

   // Leftover errors of unrelated work on this thread must not be taken for this operation's.
   void Write(const boost::asio::const_buffer &buffer) override {
      Ssl::ClearErrorQueue();
      Base::Write(buffer);
   }
   void AsyncWrite(const boost::asio::const_buffer &buffer, const IoCompletion &done) override {
      Ssl::ClearErrorQueue();
      Base::AsyncWrite(buffer, done);
   }
   int32_t Read(const boost::asio::mutable_buffer &buffer) override {
      Ssl::ClearErrorQueue();
      return Base::Read(buffer);
   }
   void AsyncRead(const boost::asio::mutable_buffer &buffer, const IoCompletion &done) override {
      Ssl::ClearErrorQueue();
      Base::AsyncRead(buffer, done);
   }

   // The shutdown's result is ignored. With a quiet-shutdown context (every context we make) it
   // completes at once; otherwise it waits for the peer's close alert.
   void Close() override {
      Ssl::ClearErrorQueue();
      {
         LockHolder<SslStreamObjectImpl> lock(*this);
         boost::system::error_code ignored;
         this->_stream.shutdown(ignored);
      }
      _inner->Close();
   }

   // The waits are on the channel, not on decrypted data.
   void AsyncWaitReadable(const WaitCompletion &done) override { _inner->AsyncWaitReadable(done); }
   void AsyncWaitWritable(const WaitCompletion &done) override { _inner->AsyncWaitWritable(done); }

   void GetBindingInfo(const std::type_info **type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) override {
      *type = &typeid(SSLBindingInfo);
      *local = AtomicSnapshot(_sslLocal);
      *peer = AtomicSnapshot(_sslPeer);
   }

   // The outermost layer answers for its TLS ends; every other kind is the channel's.
   bool GetBindingInfo(const std::type_info &type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) override {
      if (SameBindingType(typeid(SSLBindingInfo), type)) {
         *local = AtomicSnapshot(_sslLocal);
         *peer = AtomicSnapshot(_sslPeer);
         return true;
      }
      return _inner->GetBindingInfo(type, local, peer);
   }

   void CreateSslStreamObject(boost::asio::ssl::context &context, Ref<SslStreamObject> *out) override {
      LockHolder<SslStreamObjectImpl> lock(*this);
      if constexpr (IsSslStream<S>::value) {
         (void)context;
         (void)out;
         throw NotSupportedException("Not Supported");  // two TLS layers at most
      } else {
         *out = Ref<SslStreamObject>(new SslStreamObjectImpl<typename Base::StreamType>(this->_stream, context, this));
      }
   }

   void AsyncHandshake(uint32_t kind, const WaitCompletion &done) override {
      using Kind = boost::asio::ssl::stream_base;
      const Kind::handshake_type type = kind == kSslHandshakeClient        ? Kind::client
                                        : kind == kSslHandshakeRenegotiate ? Kind::renegotiate
                                                                           : Kind::server;
      LockHolder<SslStreamObjectImpl> lock(*this);
      this->_stream.async_handshake(type, this->Bind(done));
   }

   SSL *GetSsl() override {
      LockHolder<SslStreamObjectImpl> lock(*this);
      return this->_stream.native_handle();
   }

   // A renegotiation may replace the pair while another thread queries it, so both slots are read
   // and written through their address stripes.
   void SetSslBindingInfo(BindingInfo *local, BindingInfo *peer) override {
      AtomicStore(_sslLocal, Ref<BindingInfo>(local));
      AtomicStore(_sslPeer, Ref<BindingInfo>(peer));
   }

   // "<SSL(%1)>" around the inner object's text.
   std::string ToString() const override { return FormatToString("<SSL(%1)>", FormatArg(_inner->ToString())); }

protected:
   // Releases the bindings, then the inner object, then the TLS state: nothing is shut down or
   // closed here.
   ~SslStreamObjectImpl() override {
      _sslPeer = nullptr;
      _sslLocal = nullptr;
   }

private:
   const Ref<StreamIoObject> _inner;
   Ref<BindingInfo> _sslLocal;
   Ref<BindingInfo> _sslPeer;
};

template <class S>
void StreamIoObjectImpl<S>::CreateSslStreamObject(boost::asio::ssl::context &context, Ref<SslStreamObject> *out) {
   LockHolder<StreamIoObjectImpl> lock(*this);
   if constexpr (IsSslStream<S>::value) {
      // TLS objects answer this themselves; this form is never reached for them.
      (void)context;
      (void)out;
      throw NotSupportedException("Not Supported");
   } else {
      *out = Ref<SslStreamObject>(new SslStreamObjectImpl<S>(_stream, context, this));
   }
}

}  // namespace System
}  // namespace Brask
