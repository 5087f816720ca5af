#include "zarv/vask/ravik/msg/msgAcceptor.h"

#include <cerrno>

#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslStream.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/vask/ravik/msg/msgConnectionImpl.h"
#include "zarv/vask/ravik/msg/msgLibLog.h"
#include "zarv/common/vaskWorkQueue.h"

using namespace Brask;
using namespace Brask::Service;
using MsgLib::LogMsg;

AcceptorImpl::AcceptorImpl(const MsgLib::AcceptCallback &callback, System::TCPServerSocket *socket,
                           const std::string &address, uint32_t port)
    : _callback(callback), _socket(socket), _address(address), _port(port) {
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
      Ref<AcceptorImpl> self(this);
      Ref<System::Stream> held(stream);
      MsgLib::GetHandshakeQueue()->Enqueue([self, held] { self->ServerHandshake(held.GetPtr()); });
      return;
   }
   Ref<MsgConnectionImpl> connection(new MsgConnectionImpl("", "", stream, {}, {}));
   DeliverConnection(connection.GetPtr());
}

void AcceptorImpl::ServerHandshake(System::Stream *stream) {
   Ref<Ssl::SSLStream> tls;
   Ref<System::BindingInfo> binding;
   try {
      // Both ends of cluster connections use the agent's server context.
      Ref<Ssl::SSLContext> context = ZarvCommon::GetServerSslContext();
      if (!context) {
         throw NotInitializedException("No TLS context for cluster connections");
      }
      context->CreateStream(stream, tls);
      tls->ServerHandshake();
      if (!MsgConnectionImpl::GetSSLBindingInfo(tls.GetPtr(), binding)) {
         LogMsg(kLogError, "No binding info - dropping the connection");
         tls->Close();
         return;
      }
   } catch (const Exception &e) {
      LogMsg(kLogError, "Error %1 creating ssl stream or doing handshake", &e);
      stream->Close();
      return;
   }
   try {
      Ref<MsgConnectionImpl> connection(new MsgConnectionImpl("", "", tls.GetPtr(), {}, {}));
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
