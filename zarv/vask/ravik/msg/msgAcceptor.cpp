#include "zarv/vask/ravik/msg/msgAcceptor.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/asio/streamIoObject.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslStream.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/thread.h"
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

uint32_t Times(uint32_t bound, uint32_t factor) {
   return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{bound} * factor, UINT32_MAX));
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

struct AcceptorImpl::Waiting {
   std::string peer;
   Ref<System::Stream> stream;
   // Once its handshake has started (lock held).
   Ref<Ssl::SSLStream> tls;
   // When it was accepted (monotonic).
   int64_t since = 0;
   // Where it waits, null once it has left (lock held).
   Stage *stage = nullptr;
   std::list<WaitingRef>::iterator position;
};

struct AcceptorImpl::Displaced {
   WaitingRef entry;
   uint32_t waiting = 0;
   uint32_t limit = 0;
   Ref<System::Stream> stream;
   Ref<Ssl::SSLStream> tls;
};

AcceptorImpl::AcceptorImpl(const MsgLib::AcceptCallback &callback, System::TCPServerSocket *socket,
                           const std::string &address, uint32_t port)
    : _callback(callback),
      _socket(socket),
      _address(address),
      _port(port),
      _helloTimeoutMicros(1000 * static_cast<int64_t>(Bound(3000, "ravik.clusterHelloTimeoutMs"))) {
   const uint32_t max = Bound(64, "ravik.maxPendingClusterHandshakes");
   const uint32_t maxPerPeer = Bound(8, "ravik.maxPendingClusterHandshakesPerPeer");
   _handshaking.dropFormat = "Dropping connection from %1: %2 TLS handshakes already waiting (limit %3)";
   _handshaking.max = max;
   _handshaking.maxPerPeer = maxPerPeer;
   // A connection that has said nothing holds only its descriptor.
   _silent.dropFormat = "Dropping connection from %1: %2 connections already waiting for their first bytes (limit %3)";
   _silent.max = Times(max, kSilentShare);
   _silent.maxPerPeer = Times(maxPerPeer, kSilentShare);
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
   Ref<System::ScheduledItem> sweep;
   std::vector<WaitingRef> silent;
   {
      std::lock_guard<std::mutex> hold(_waitingMutex);
      sweep = std::move(_sweep);
      // No sweep ends them now.
      silent.assign(_silent.entries.begin(), _silent.entries.end());
      for (const WaitingRef &entry : silent) {
         LeaveLocked(entry, &_silent);
      }
   }
   if (sweep) {
      sweep->Cancel();
   }
   for (const WaitingRef &entry : silent) {
      entry->stream->Close();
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
      auto entry = std::make_shared<Waiting>();
      entry->peer = PeerAddress(stream);
      entry->stream = stream;
      entry->since = System::GetMonotonicMicros();
      Displaced displaced;
      bool sweep;
      {
         std::lock_guard<std::mutex> hold(_waitingMutex);
         EnterLocked(_silent, entry, displaced);
         // One sweep at a time closes the silent ones whose time is up.
         sweep = !std::exchange(_sweepPending, true);
      }
      Displace(_silent, displaced);
      if (sweep) {
         ScheduleSweep(_helloTimeoutMicros);
      }
      AwaitHello(entry);
      return;
   }
   Ref<MsgConnectionImpl> connection(new MsgConnectionImpl("", "", stream, {}, {}));
   DeliverConnection(connection.GetPtr());
}

bool AcceptorImpl::LeaveLocked(const WaitingRef &entry, const Stage *from) {
   Stage *stage = entry->stage;
   if (stage == nullptr || (from != nullptr && stage != from)) {
      return false;
   }
   stage->entries.erase(entry->position);
   auto it = stage->byPeer.find(entry->peer);
   if (it != stage->byPeer.end() && --it->second == 0) {
      stage->byPeer.erase(it);
   }
   entry->stage = nullptr;
   return true;
}

bool AcceptorImpl::Leave(const WaitingRef &entry, const Stage *from) {
   std::lock_guard<std::mutex> hold(_waitingMutex);
   return LeaveLocked(entry, from);
}

void AcceptorImpl::EnterLocked(Stage &stage, const WaitingRef &entry, Displaced &displaced) {
   auto counted = stage.byPeer.find(entry->peer);
   const uint32_t ofPeer = counted != stage.byPeer.end() ? counted->second : 0;
   if (ofPeer >= stage.maxPerPeer) {
      for (const WaitingRef &e : stage.entries) {
         if (e->peer == entry->peer) {
            displaced.entry = e;
            break;
         }
      }
      displaced.waiting = ofPeer;
      displaced.limit = stage.maxPerPeer;
   } else if (stage.entries.size() >= stage.max) {
      // The address that holds the most places gives one up, so that a flood from some addresses
      // never costs another address its place, however often the flood's connections come back.
      uint32_t most = 0;
      for (const auto &[peer, count] : stage.byPeer) {
         most = std::max(most, count);
      }
      for (const WaitingRef &e : stage.entries) {
         if (stage.byPeer[e->peer] == most) {
            displaced.entry = e;
            break;
         }
      }
      displaced.waiting = static_cast<uint32_t>(stage.entries.size());
      displaced.limit = stage.max;
   }
   if (displaced.entry) {
      displaced.stream = displaced.entry->stream;
      displaced.tls = displaced.entry->tls;
      LeaveLocked(displaced.entry, &stage);
   }
   stage.entries.push_back(entry);
   entry->position = std::prev(stage.entries.end());
   entry->stage = &stage;
   ++stage.byPeer[entry->peer];
}

void AcceptorImpl::Displace(const Stage &stage, Displaced &displaced) {
   if (!displaced.entry) {
      return;
   }
   LogMsg(kLogWarning, stage.dropFormat, displaced.entry->peer, displaced.waiting, displaced.limit);
   // Its pending wait or handshake ends with the close, and finds it gone.
   if (displaced.tls) {
      displaced.tls->Close();
   }
   displaced.stream->Close();
}

void AcceptorImpl::GetWaiting(uint32_t &silent, uint32_t &handshaking) {
   std::lock_guard<std::mutex> hold(_waitingMutex);
   silent = static_cast<uint32_t>(_silent.entries.size());
   handshaking = static_cast<uint32_t>(_handshaking.entries.size());
}

void AcceptorImpl::AwaitHello(const WaitingRef &entry) {
   Ref<AcceptorImpl> self(this);
   try {
      // A read of nothing completes once the peer has sent something, or has gone.
      entry->stream->AsyncRead(nullptr, 0, [self, entry](System::Stream *, Exception *error, int32_t) {
         self->HelloArrived(entry, error != nullptr);
      });
   } catch (const Exception &e) {
      LogMsg(kLogError, "Error %1 creating ssl stream or doing handshake", &e);
      if (Leave(entry, nullptr)) {
         entry->stream->Close();
      }
   }
}

void AcceptorImpl::ScheduleSweep(int64_t delayMicros) {
   if (!_queue || _closed.load()) {
      return;
   }
   Ref<AcceptorImpl> self(this);
   Ref<System::ScheduledItem> item;
   _queue->Schedule([self](System::ScheduledItem *) { self->Sweep(); }, std::max<int64_t>(delayMicros, 0), item);
   std::lock_guard<std::mutex> hold(_waitingMutex);
   _sweep = item;
}

void AcceptorImpl::Sweep() {
   std::vector<WaitingRef> silent;
   int64_t next = -1;
   {
      std::lock_guard<std::mutex> hold(_waitingMutex);
      const int64_t now = System::GetMonotonicMicros();
      // The oldest come first: the sweep stops at the first that may still speak.
      while (!_silent.entries.empty() && now - _silent.entries.front()->since >= _helloTimeoutMicros) {
         silent.push_back(_silent.entries.front());
         LeaveLocked(silent.back(), &_silent);
      }
      if (_silent.entries.empty()) {
         _sweepPending = false;
      } else {
         next = _silent.entries.front()->since + _helloTimeoutMicros - now;
      }
   }
   for (const WaitingRef &entry : silent) {
      LogMsg(kLogWarning, "Closing connection from %1: nothing received within %2 ms", entry->peer,
             _helloTimeoutMicros / 1000);
      entry->stream->Close();
   }
   if (next >= 0) {
      ScheduleSweep(next);
   }
}

void AcceptorImpl::HelloArrived(const WaitingRef &entry, bool failed) {
   if (failed) {
      // Closed here (displaced or timed out), or the wait itself failed.
      if (Leave(entry, &_silent)) {
         entry->stream->Close();
      }
      return;
   }
   auto *generic = dynamic_cast<System::GenericStream *>(entry->stream.GetPtr());
   Ref<System::StreamIoObject> io = generic != nullptr ? generic->GetIoObject() : Ref<System::StreamIoObject>();
   Displaced displaced;
   enum { kSpoke, kGone, kNotYet } heard = kSpoke;
   {
      // Whoever closes a waiting connection takes it out of its stage first, under this lock:
      // while it is still here, its descriptor is its own.
      std::lock_guard<std::mutex> hold(_waitingMutex);
      if (entry->stage != &_silent) {
         return;
      }
      if (io) {
         char byte;
         const ssize_t n = ::recv(io->GetNativeHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
         // A peer that left without a word (closed or reset) is not worth a TLS object, nor a line in
         // the log; a wake-up with nothing to read is waited out again.
         heard = n > 0                                                                   ? kSpoke
                 : n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ? kGone
                                                                                         : kNotYet;
      }
      if (heard != kNotYet) {
         LeaveLocked(entry, &_silent);
      }
      if (heard == kSpoke) {
         EnterLocked(_handshaking, entry, displaced);
      }
   }
   if (heard == kGone) {
      entry->stream->Close();
      return;
   }
   if (heard == kNotYet) {
      AwaitHello(entry);
      return;
   }
   Displace(_handshaking, displaced);
   ServerHandshake(entry);
}

void AcceptorImpl::ServerHandshake(const WaitingRef &entry) {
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
      context->CreateStream(entry->stream.GetPtr(), tls);
      bool waiting;
      {
         std::lock_guard<std::mutex> hold(_waitingMutex);
         waiting = entry->stage != nullptr;
         entry->tls = tls;
      }
      if (!waiting) {
         // Displaced while its TLS object was made.
         tls->Close();
         return;
      }
      Ref<AcceptorImpl> self(this);
      tls->AsyncServerHandshake(
         [self, entry, tls](Exception *error) { self->ServerHandshakeComplete(entry, tls.GetPtr(), error); });
   } catch (const Exception &e) {
      LogMsg(kLogError, "Error %1 creating ssl stream or doing handshake", &e);
      Leave(entry, nullptr);
      if (tls) {
         tls->Close();
      } else {
         entry->stream->Close();
      }
   }
}

void AcceptorImpl::ServerHandshakeComplete(const WaitingRef &entry, Ssl::SSLStream *tls, Exception *error) {
   if (!Leave(entry, &_handshaking)) {
      // Displaced, and said so then.
      tls->Close();
      return;
   }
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
      // Why, in one line: a port another program holds is no crash, and the exception's type and
      // backtrace would only hide the reason.
      LogMsg(kLogError, "Failed binding to server socket %1:%2 - %3", address, port, System::ListenFailureReason(e));
      throw;
   }
   port = bound;
   Ref<AcceptorImpl> acceptor(new AcceptorImpl(callback, socket.GetPtr(), address, bound));
   acceptor->StartAccept();
   out = acceptor;
}

}  // namespace MsgLib
