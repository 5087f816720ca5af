#include "zarv/vask/ravik/msg/msgAcceptor.h"

#include <algorithm>
#include <cerrno>

#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslStream.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/msg/msgConnectionImpl.h"
#include "zarv/vask/ravik/msg/msgLibLog.h"

using namespace Brask;
using namespace Brask::Service;
using MsgLib::LogMsg;

namespace {

// A bound of at least one: a setting of zero or less would refuse every peer.
uint32_t Bound(int64_t fallback, const char *setting) {
   return static_cast<uint32_t>(std::clamp<int64_t>(ZarvConfig::GetLong(fallback, setting), 1, UINT32_MAX));
}

// The peer's address without its port, or "" when the stream cannot tell.
std::string PeerAddress(System::Stream *stream) {
   std::string address;
   uint32_t port = 0;
   try {
      MsgConnectionImpl::GetTcpPeerAddress(stream, address, port);
   } catch (const std::exception &) {
      address.clear();
   }
   return address;
}

}  // namespace

AcceptorImpl::AcceptorImpl(const MsgLib::AcceptCallback &callback, System::TCPServerSocket *socket,
                           const std::string &address, uint32_t port)
    : _callback(callback),
      _socket(socket),
      _address(address),
      _port(port),
      _maxPending(Bound(64, "ravik.maxPendingClusterHandshakes")),
      _maxPendingPerPeer(Bound(8, "ravik.maxPendingClusterHandshakesPerPeer")) {
   System::GetStreamEnvironment().GetCurrentWorkQueue(_queue);
}

void AcceptorImpl::Close() {
   _closed.store(true);
   Ref<System::ScheduledItem> retry;
   {
      std::lock_guard<std::mutex> hold(_retryMutex);
      retry = std::move(_retry);
   }
   if (retry) {
      retry->Cancel();
   }
   _socket->Close();
}

void AcceptorImpl::StartAccept() {
   Ref<AcceptorImpl> self(this);
   _socket->AsyncAccept([self](System::ServerSocket *, Exception *error, System::Stream *stream) {
      self->AcceptComplete(error, stream);
   });
}

bool AcceptorImpl::IsTransient(const Exception &error) {
   const auto *system = dynamic_cast<const SystemException *>(&error);
   if (system == nullptr) {
      return false;
   }
   switch (system->GetError()) {
   case EMFILE:
   case ENFILE:
   case ENOBUFS:
   case ENOMEM:
   case ECONNABORTED:
   case EINTR:
   case EAGAIN:
   case EPROTO:
      return true;
   default:
      return false;
   }
}

void AcceptorImpl::Rearm(bool pause) {
   if (_closed.load()) {
      return;
   }
   if (pause && _queue) {
      Ref<AcceptorImpl> self(this);
      Ref<System::ScheduledItem> item;
      _queue->Schedule([self](System::ScheduledItem *) { self->Rearm(false); }, kRetryMicros, item);
      std::lock_guard<std::mutex> hold(_retryMutex);
      _retry = item;
      return;
   }
   try {
      StartAccept();
   } catch (const Exception &e) {
      LogMsg(kLogWarning, "Failed to accept connection: %1", &e);
      ListenerGone();
   }
}

void AcceptorImpl::ListenerGone() {
   if (_closed.exchange(true)) {
      return;
   }
   LogMsg(kLogError, "Listening socket %1:%2 no longer accepts connections", _address, _port);
   MsgLib::DeadConnectionCallback dead;
   try {
      _callback(this, nullptr, dead);
   } catch (const Exception &e) {
      LogMsg(kLogVerbose, "Accept completion callback error %1", &e);
   }
}

void AcceptorImpl::AcceptComplete(Exception *error, System::Stream *stream) {
   if (error != nullptr) {
      LogMsg(kLogWarning, "Failed to accept connection: %1", error);
      if (_closed.load() || dynamic_cast<CanceledException *>(error) != nullptr) {
         return;
      }
      if (IsTransient(*error)) {
         // Descriptors or memory run short for a while; trying at once would only spin.
         Rearm(true);
      } else {
         ListenerGone();
      }
      return;
   }
   // The next connection is accepted while this one is set up.
   Rearm(false);
   if (MsgLib::GetUseSSL()) {
      const std::string peer = PeerAddress(stream);
      if (!TakeHandshakeSlot(peer)) {
         stream->Close();
         return;
      }
      ServerHandshake(stream, peer);
      return;
   }
   Ref<MsgConnectionImpl> connection(new MsgConnectionImpl("", "", stream, {}, {}));
   DeliverConnection(connection.GetPtr());
}

bool AcceptorImpl::TakeHandshakeSlot(const std::string &peer) {
   uint32_t waiting;
   uint32_t limit;
   {
      std::lock_guard<std::mutex> hold(_pendingMutex);
      uint32_t &ofPeer = _pendingByPeer[peer];
      if (_pending < _maxPending && ofPeer < _maxPendingPerPeer) {
         ++_pending;
         ++ofPeer;
         return true;
      }
      const bool peerFull = ofPeer >= _maxPendingPerPeer;
      waiting = peerFull ? ofPeer : _pending;
      limit = peerFull ? _maxPendingPerPeer : _maxPending;
      if (ofPeer == 0) {
         _pendingByPeer.erase(peer);
      }
   }
   LogMsg(kLogWarning, "Dropping connection from %1: %2 TLS handshakes already waiting (limit %3)", peer, waiting,
          limit);
   return false;
}

void AcceptorImpl::ReleaseHandshakeSlot(const std::string &peer) {
   std::lock_guard<std::mutex> hold(_pendingMutex);
   auto it = _pendingByPeer.find(peer);
   if (it != _pendingByPeer.end() && --it->second == 0) {
      _pendingByPeer.erase(it);
   }
   --_pending;
}

void AcceptorImpl::ServerHandshake(System::Stream *stream, const std::string &peer) {
   // The handshake waits for the peer on the reactor, bounded by the handshake time-out, and holds
   // no thread meanwhile: silent peers hold up neither another peer's handshake nor the agent's
   // own connects, whose handshakes have the "SSLHandshake" workers to themselves.
   Ref<Ssl::SSLStream> tls;
   try {
      // Both ends of cluster connections use the agent's server context.
      Ref<Ssl::SSLContext> context = ZarvCommon::GetServerSslContext();
      if (!context) {
         throw NotInitializedException("No TLS context for cluster connections");
      }
      context->CreateStream(stream, tls);
      Ref<AcceptorImpl> self(this);
      tls->AsyncServerHandshake(
         [self, tls, peer](Exception *error) { self->ServerHandshakeComplete(tls.GetPtr(), peer, error); });
   } catch (const Exception &e) {
      LogMsg(kLogError, "Error %1 creating ssl stream or doing handshake", &e);
      ReleaseHandshakeSlot(peer);
      if (tls) {
         tls->Close();
      } else {
         stream->Close();
      }
   }
}

void AcceptorImpl::ServerHandshakeComplete(Ssl::SSLStream *tls, const std::string &peer, Exception *error) {
   ReleaseHandshakeSlot(peer);
   if (error != nullptr) {
      LogMsg(kLogError, "Error %1 creating ssl stream or doing handshake", error);
      tls->Close();
      return;
   }
   Ref<System::BindingInfo> binding;
   if (!MsgConnectionImpl::GetSSLBindingInfo(tls, binding)) {
      LogMsg(kLogError, "No binding info - dropping the connection");
      tls->Close();
      return;
   }
   try {
      Ref<MsgConnectionImpl> connection(new MsgConnectionImpl("", "", tls, {}, {}));
      connection->SetPeerBinding(binding.GetPtr());
      DeliverConnection(connection.GetPtr());
   } catch (const Exception &e) {
      LogMsg(kLogError, "Finish Accept failed: %1", &e);
   }
}

void AcceptorImpl::DeliverConnection(MsgConnectionImpl *connection) {
   MsgLib::DeadConnectionCallback dead;
   try {
      _callback(this, connection, dead);
   } catch (const Exception &e) {
      LogMsg(kLogVerbose, "Accept completion callback error %1", &e);
      return;
   }
   if (!dead) {
      LogMsg(kLogInfo, "Null functor");
      return;
   }
   connection->SetDeadConnectionCallback(dead);
   connection->AwaitFirstFrame(MsgConnectionImpl::kFirstFrameTimeoutMicros);
   connection->StartRead();
}

namespace MsgLib {

void CreateAcceptor(const std::string &address, uint32_t &port, const AcceptCallback &callback, Ref<Acceptor> &out) {
   Ref<System::TCPServerSocket> socket;
   System::GetSystemFactory()->CreateTCPServerSocket(&socket);
   LogMsg(kLogInfo, "Binding to %1:%2", address, port);
   uint32_t bound = 0;
   try {
      socket->BindAndListen(address, static_cast<int>(port));
      // The hypervisor's option 0x101D on the listening sockets has no Linux counterpart and is
      // not set here.
      Ref<System::TCPBindingInfo> binding;
      socket->GetBindingInfo(binding);
      if (!binding) {
         throw IOException("No bound address");
      }
      bound = static_cast<uint32_t>(binding->GetPort());
   } catch (const Exception &e) {
      LogMsg(kLogError, "Failed binding to server socket %1:%2 - %3", address, port, &e);
      throw;
   }
   port = bound;
   Ref<AcceptorImpl> acceptor(new AcceptorImpl(callback, socket.GetPtr(), address, bound));
   acceptor->StartAccept();
   out = acceptor;
}

}  // namespace MsgLib
