#pragma once

// The socket and acceptor I/O objects over an asio stream protocol P (TCP here, UNIX-domain
// sockets elsewhere). Each step takes the object's own non-recursive lock for that step only, and
// every message that prints an object is written with the lock released, because the object's
// text takes it.

#include <cerrno>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>

#include "tamsk/lib/brask/asio/streamIoObjectImpl.h"
#include "tamsk/lib/brask/asio/streamSocketObject.h"

namespace Brask {
namespace System {

namespace SocketText {
// "<acceptor p:0x%1, h:%2, %3>"; a null binding prints "(null)".
std::string DescribeAcceptor(const void *self, int32_t handle, const Ref<BindingInfo> &binding);
// The warning of a failed acceptor close, written once the lock is free.
void LogAcceptorCloseFailure(const std::string &description, const boost::system::error_code &error);
}  // namespace SocketText

[[noreturn]] inline void ThrowSocketError(const boost::system::error_code &error, const char *step) {
   throw boost::system::system_error(error, step);
}

template <class P>
class SocketAcceptorObjectImpl;

template <class P>
class StreamSocketObjectImpl : public StreamIoObjectImpl<boost::asio::basic_stream_socket<P>>,
                               public virtual StreamSocketObject {
   using Base = StreamIoObjectImpl<boost::asio::basic_stream_socket<P>>;

public:
   using Protocol = P;
   using Endpoint = typename P::endpoint;

   StreamSocketObjectImpl(boost::asio::io_context &io, const P &protocol, const Endpoint &local = Endpoint(),
                          const Endpoint &remote = Endpoint())
       : Base(io), _protocol(protocol), _localEndpoint(local), _remoteEndpoint(remote) {}

   // The default local endpoint means no local binding.
   void Open() override {
      LockHolder<StreamSocketObjectImpl> lock(*this);
      boost::system::error_code error;
      if (this->_stream.is_open()) {
         ThrowSocketError(boost::asio::error::already_open, "open");
      }
      this->_stream.open(_protocol, error);
      if (error) {
         ThrowSocketError(error, "open");
      }
      if (_localEndpoint != Endpoint()) {
         this->_stream.bind(_localEndpoint, error);
         if (error) {
            ThrowSocketError(error, "bind");
         }
      }
   }

   void SetReceiveBufferSize(int32_t size) override { SetOption(boost::asio::socket_base::receive_buffer_size(size)); }
   void SetSendBufferSize(int32_t size) override { SetOption(boost::asio::socket_base::send_buffer_size(size)); }

   void AsyncConnect(const WaitCompletion &done) override {
      LockHolder<StreamSocketObjectImpl> lock(*this);
      this->_stream.async_connect(_remoteEndpoint, this->Bind(done));
   }

   void AsyncWaitReadable(const WaitCompletion &done) override {
      LockHolder<StreamSocketObjectImpl> lock(*this);
      this->_stream.async_wait(boost::asio::socket_base::wait_read, this->Bind(done));
   }
   void AsyncWaitWritable(const WaitCompletion &done) override {
      LockHolder<StreamSocketObjectImpl> lock(*this);
      this->_stream.async_wait(boost::asio::socket_base::wait_write, this->Bind(done));
   }

   // Keeps naming both ends after the close.
   void Close() override {
      RefreshEndpoints();
      Base::Close();
   }

   // Replaces the endpoints with what the descriptor reports; the first failure (closed, not
   // connected) ends it silently and keeps what was stored.
   void RefreshEndpoints() {
      LockHolder<StreamSocketObjectImpl> lock(*this);
      RefreshEndpointsLocked();
   }

protected:
   ~StreamSocketObjectImpl() override = default;

   // Under the lock: ends every pending operation with the operation-aborted error; nothing on a
   // closed socket.
   void CancelPendingLocked() {
      boost::system::error_code ignored;
      this->_stream.cancel(ignored);
   }

   // Refreshed endpoints, copied under the lock.
   void GetEndpoints(Endpoint *local, Endpoint *remote) {
      LockHolder<StreamSocketObjectImpl> lock(*this);
      RefreshEndpointsLocked();
      *local = _localEndpoint;
      *remote = _remoteEndpoint;
   }

   template <class Option>
   void SetOption(const Option &option) {
      LockHolder<StreamSocketObjectImpl> lock(*this);
      boost::system::error_code error;
      this->_stream.set_option(option, error);
      if (error) {
         ThrowSocketError(error, "set_option");
      }
   }

private:
   friend class SocketAcceptorObjectImpl<P>;

   void RefreshEndpointsLocked() {
      boost::system::error_code error;
      Endpoint local = this->_stream.local_endpoint(error);
      if (error) {
         return;
      }
      _localEndpoint = local;
      Endpoint remote = this->_stream.remote_endpoint(error);
      if (error) {
         return;
      }
      _remoteEndpoint = remote;
   }

   const P _protocol;
   Endpoint _localEndpoint;
   Endpoint _remoteEndpoint;
};

template <class P>
class SocketAcceptorObjectImpl : public LockableObjectImpl, public virtual SocketAcceptorObject {
public:
   using Endpoint = typename P::endpoint;

   SocketAcceptorObjectImpl(boost::asio::io_context &io, const Endpoint &endpoint)
       : _acceptor(io), _endpoint(endpoint) {}

   void Open() override {
      LockHolder<SocketAcceptorObjectImpl> lock(*this);
      if (_acceptor.is_open()) {
         ThrowSocketError(boost::asio::error::already_open, "open");
      }
      boost::system::error_code error;
      _acceptor.open(_endpoint.protocol(), error);
      if (error) {
         ThrowSocketError(error, "open");
      }
   }

   void Close() override {
      boost::system::error_code error;
      {
         LockHolder<SocketAcceptorObjectImpl> lock(*this);
         _acceptor.close(error);
      }
      if (error) {
         SocketText::LogAcceptorCloseFailure(ToString(), error);
      }
   }

   void ShareAfterBind() override {
      LockHolder<SocketAcceptorObjectImpl> lock(*this);
      _shareAfterBind = true;
   }

   void BindAndListen() override {
      LockHolder<SocketAcceptorObjectImpl> lock(*this);
      boost::system::error_code error;
      _acceptor.bind(_endpoint, error);
      if (error) {
         ThrowSocketError(error, "bind");
      }
      const int on = 1;
      if (_shareAfterBind && ::setsockopt(_acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
         ThrowSocketError(boost::system::error_code(errno, boost::system::system_category()), "setsockopt");
      }
      // A TCP listener's queue of connections not yet taken is as long as the system allows: a
      // flood that is taken and closed keeps hundreds there, and at a full queue the system drops
      // a client's connect, to be tried again only a second later.
      _acceptor.listen(std::is_same_v<P, boost::asio::ip::tcp> ? boost::asio::socket_base::max_listen_connections : 128,
                       error);
      if (error) {
         ThrowSocketError(error, "listen");
      }
   }

   void SetReceiveBufferSize(int32_t size) override { SetOption(boost::asio::socket_base::receive_buffer_size(size)); }
   void SetSendBufferSize(int32_t size) override { SetOption(boost::asio::socket_base::send_buffer_size(size)); }

   void AsyncAccept(StreamSocketObject *peer, const WaitCompletion &done) override {
      auto *socket = dynamic_cast<StreamSocketObjectImpl<P> *>(peer);
      if (socket == nullptr) {
         // A socket of another protocol cannot take this acceptor's connections.
         boost::asio::post(_acceptor.get_executor(), [done] { done(boost::asio::error::invalid_argument); });
         return;
      }
      // The peer's lock is never held together with ours.
      socket->Lock();
      socket->Unlock();
      LockHolder<SocketAcceptorObjectImpl> lock(*this);
      // The accept writes into the peer's socket, so the peer lives until the handler has run.
      WaitCompletion keepPeer = [done, keep = Ref<StreamSocketObject>(peer)](const boost::system::error_code &error) {
         done(error);
      };
      _acceptor.async_accept(socket->_stream, BoundHandler<WaitCompletion>(this, keepPeer));
   }

   // Protocols that describe their listening address override this.
   void GetBindingInfo(Ref<BindingInfo> *) override { throw NotSupportedException("Not Supported"); }

   int SetSockOpt(int level, int name, const void *value, socklen_t length) override {
      return ::setsockopt(_acceptor.native_handle(), level, name, value, length);
   }

   std::string ToString() const override {
      auto *self = const_cast<SocketAcceptorObjectImpl *>(this);
      Ref<BindingInfo> binding;
      try {
         self->GetBindingInfo(&binding);
      } catch (const NotSupportedException &) {
      }
      int32_t handle;
      {
         LockHolder<SocketAcceptorObjectImpl> lock(*self);
         handle = self->Handle();
      }
      return SocketText::DescribeAcceptor(static_cast<const SocketAcceptorObject *>(this), handle, binding);
   }

protected:
   ~SocketAcceptorObjectImpl() override = default;

   // Lock held.
   int32_t Handle() { return _acceptor.is_open() ? _acceptor.native_handle() : -1; }

   template <class Option>
   void SetOption(const Option &option) {
      LockHolder<SocketAcceptorObjectImpl> lock(*this);
      boost::system::error_code error;
      _acceptor.set_option(option, error);
      if (error) {
         ThrowSocketError(error, "set_option");
      }
   }

   boost::asio::basic_socket_acceptor<P> _acceptor;
   const Endpoint _endpoint;
   bool _shareAfterBind = false;
};

}  // namespace System
}  // namespace Brask
