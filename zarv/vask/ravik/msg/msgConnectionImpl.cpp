#include "zarv/common/zarvCommon.h"
#include "zarv/vask/ravik/msg/msgConnectionImpl.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/ssl/sslStream.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/workQueue.h"
#include "zarv/vask/ravik/msg/msgLibLog.h"

using namespace Brask;
using namespace Brask::Service;
using MsgLib::LogMsg;

MsgConnectionImpl::MsgConnectionImpl(const std::string &peerId, const std::string &thumbprint, System::Stream *stream,
                                     const MsgLib::DeadConnectionCallback &dead,
                                     const MsgLib::ConnectCompletion &connected)
    : _lock(new ZarvMutex("MsgConnectionImpl", 1)),
      _peerId(peerId),
      _thumbprint(thumbprint),
      _stream(stream),
      _attempt(static_cast<bool>(connected)),
      _receiveBuffer(new char[MsgLib::kReceiveBufferSize]),
      _dead(dead),
      _connected(connected) {}

// The lines of one failed client handshake, this library's and the TLS layer's, are said in full
// or counted for the summary as one: whichever asks first decides for both.
class HandshakeFailureLines {
public:
   explicit HandshakeFailureLines(std::string peer) : _peer(std::move(peer)) {}
   const std::string &Peer() const { return _peer; }
   bool Say() {
      std::lock_guard<std::mutex> hold(_mutex);
      if (_verdict == kUnasked) {
         _verdict = MsgLib::NoteLine(MsgLib::kClientHandshakeFailed, _peer) ? kSaid : kCounted;
      }
      return _verdict == kSaid;
   }

private:
   const std::string _peer;
   std::mutex _mutex;
   enum { kUnasked, kSaid, kCounted } _verdict = kUnasked;
};

MsgConnectionImpl::~MsgConnectionImpl() {
   Service::Logger *logger = MsgLib::GetLogger();
   if (logger == nullptr || logger->level < kLogInfo) {
      return;
   }
   // Anyone who can reach the port makes and ends connections as fast as they like. No lock: the
   // last reference may go inside a completion that holds the stream's own lock, and nobody else
   // holds this connection any more.
   std::string address = _failureLines ? _failureLines->Peer() : std::string();
   if (address.empty() && _stream) {
      uint32_t port = 0;
      try {
         GetTcpPeerAddress(_stream.GetPtr(), address, port);
      } catch (const Exception &) {
         // No address to sum it by: "an unknown address".
      }
   }
   if (MsgLib::NoteLine(MsgLib::kConnectionDestroyed, address)) {
      LogMsg(kLogInfo, "Destroying connection");
   }
}

namespace {

// Resets the TCP connection under the stream at once, so that this end keeps no TIME_WAIT of it.
// A zero linger alone would not do: the close shuts the sending side down first, and a peer that
// closes as soon as it reads that end answers with a FIN of its own before the reset leaves,
// which puts this end in TIME_WAIT all the same. Dissolving the association (a connect to
// AF_UNSPEC) sends the reset before anything else; the linger covers a close that comes first.
// Both act on the socket, not on the descriptor: they go through a duplicate taken under the stream
// lock, which every close of a stream's I/O object holds, so the descriptor cannot be closed and
// handed to another socket before it is copied, and the reactor's read of the stream's own
// descriptor meanwhile shares nothing with the reset.
void ResetConnection(System::Stream *stream) {
   auto *generic = dynamic_cast<System::GenericStream *>(stream);
   if (generic == nullptr) {
      return;
   }
   int fd = -1;
   {
      System::LockHolder<System::GenericStream> lock(*generic);
      Ref<System::StreamIoObject> io = generic->GetIoObject();
      const int own = io ? io->GetNativeHandle() : -1;
      if (own >= 0) {
         fd = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
      }
   }
   if (fd < 0) {
      return;
   }
   // Failures are left to the close that follows: a descriptor that is no TCP socket, or one
   // whose connection is gone already, has nothing to reset.
   const linger zero{1, 0};
   (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
   sockaddr unspecified{};
   unspecified.sa_family = AF_UNSPEC;
   (void)::connect(fd, &unspecified, sizeof unspecified);
   ::close(fd);
}

}  // namespace

Ref<System::Stream> MsgConnectionImpl::GetStream() {
   std::lock_guard<std::mutex> hold(_streamMutex);
   return _stream;
}

void MsgConnectionImpl::SetStream(System::Stream *stream) {
   Ref<System::Stream> old;
   std::lock_guard<std::mutex> hold(_streamMutex);
   old = std::move(_stream);
   _stream = stream;
}

void MsgConnectionImpl::CloseStream(bool reset) {
   Ref<System::Stream> stream;
   Ref<Ssl::SSLStream> handshaking;
   {
      std::lock_guard<std::mutex> hold(_streamMutex);
      stream = _stream;
      handshaking = _handshaking;
      reset = reset || _attempt;
   }
   for (System::Stream *s : {static_cast<System::Stream *>(handshaking.GetPtr()), stream.GetPtr()}) {
      if (s != nullptr) {
         if (reset) {
            ResetConnection(s);
         }
         s->Close();
      }
   }
}

// --- writing ---

void MsgConnectionImpl::SendMsg(MsgLib::Msg *msg) {
   uint64_t waiting = 0;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_dropped) {
         return;
      }
      if (_inFlight) {
         waiting = _queuedBytes + msg->GetLength();
         if (waiting <= kMaxQueuedBytes) {
            _queue.emplace_back(msg);
            _queuedBytes = waiting;
            return;
         }
         _dropped = true;
      } else {
         _inFlight = msg;
      }
   }
   if (waiting == 0) {
      AsyncWrite();
      return;
   }
   // A peer that reads nothing would make the queue grow for as long as it asks. Closing the
   // stream ends the pending read, and the connection goes down the dead-connection path as any
   // failed one does, on its own thread rather than under the sender's locks.
   LogMsg(kLogError, "Dropping connection to %1: %2 bytes wait to be sent", _peerId, waiting);
   ClearPending();
   CloseStream();
}

uint64_t MsgConnectionImpl::QueuedBytes() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _queuedBytes;
}

void MsgConnectionImpl::AsyncWrite() {
   Ref<MsgLib::Msg> msg;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      msg = _inFlight;
   }
   try {
      Ref<System::Stream> stream = GetStream();
      if (!stream) {
         throw IOException();
      }
      // A peer that stops reading holds the write, and with it everything queued behind it.
      stream->SetWriteTimeout(kWriteTimeoutMicros, kLogError, "Peer stopped reading");
      Ref<MsgConnectionImpl> self(this);
      stream->AsyncWrite(msg->GetBuffer(), static_cast<int32_t>(msg->GetLength()),
                         [self, msg](System::Stream *s, Exception *error) { self->WriteComplete(s, error); });
   } catch (const Exception &e) {
      LogMsg(kLogError, "AsyncWrite: Error sending asynch message: %1", &e);
      ClearPending();
      throw;
   }
}

void MsgConnectionImpl::ClearPending() {
   std::list<Ref<MsgLib::Msg>> dropped;
   Ref<MsgLib::Msg> inFlight;
   ZarvMutexHold hold(_lock.GetPtr());
   inFlight = std::move(_inFlight);
   dropped.swap(_queue);
   _queuedBytes = 0;
   // The messages are freed after the lock is released, as the holders go out of scope in reverse.
}

void MsgConnectionImpl::WriteComplete(System::Stream *, Exception *error) {
   if (error != nullptr) {
      LogMsg(kLogInfo, "WriteComplete: Error %1 - pending writes dropped", error->GetMessage());
      ClearPending();
      return;
   }
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _inFlight = nullptr;
      if (_queue.empty()) {
         return;
      }
      _inFlight = _queue.front();
      _queue.pop_front();
      _queuedBytes -= _inFlight->GetLength();
   }
   try {
      AsyncWrite();
   } catch (const Exception &e) {
      LogMsg(kLogError, "WriteComplete: Error sending next asynch message: %1", &e);
   }
}

// --- reading and framing ---

void MsgConnectionImpl::StartRead() {
   Ref<System::Stream> stream = GetStream();
   Ref<MsgConnectionImpl> self(this);
   stream->AsyncRead(_receiveBuffer.get() + _endOffset, static_cast<int32_t>(_capacity - _endOffset),
                     [self](System::Stream *s, Exception *error, int32_t n) { self->ReadComplete(s, error, n); });
}

void MsgConnectionImpl::CompactReceiveBuffer(uint32_t need) {
   if (_capacity - _readOffset < need) {
      uint32_t count = _endOffset - _readOffset;
      memmove(_receiveBuffer.get(), _receiveBuffer.get() + _readOffset, count);
      _readOffset = 0;
      _endOffset = count;
   }
}

void MsgConnectionImpl::ReadCompleteAsync(int32_t bytesRead) {
   _endOffset += static_cast<uint32_t>(bytesRead);
   for (;;) {
      uint32_t available = _endOffset - _readOffset;
      if (!_current) {
         if (available < sizeof(MsgLib::MsgHdr)) {
            LogMsg(kLogInfo, "ReadCompleteAsync: bytesAvailable %1 < sizeof(MsgLib::MsgHdr)", available);
            CompactReceiveBuffer(sizeof(MsgLib::MsgHdr));
            StartRead();
            return;
         }
         MsgLib::MsgHdr hdr;
         memcpy(&hdr, _receiveBuffer.get() + _readOffset, sizeof(hdr));
         uint32_t length = le32toh(hdr.length);
         uint32_t type = le32toh(hdr.type);
         if (length - sizeof(MsgLib::MsgHdr) > MsgLib::kMaxMsgLength - sizeof(MsgLib::MsgHdr)) {
            LogMsg(kLogError, "MsgStream::ReadComplete: message of length %1 > %2", length, MsgLib::kMaxMsgLength);
            throw NotSupportedException();
         }
         _current = new MsgLib::Msg(length - sizeof(MsgLib::MsgHdr), type);
         _bodyReceived = 0;
         _readOffset += sizeof(MsgLib::MsgHdr);
         available -= sizeof(MsgLib::MsgHdr);
      }
      uint32_t bodyLength = _current->GetBodyLength();
      if (available > 0) {
         uint32_t n = std::min(bodyLength - _bodyReceived, available);
         memcpy(_current->GetBody() + _bodyReceived, _receiveBuffer.get() + _readOffset, n);
         _bodyReceived += n;
         _readOffset += n;
         available -= n;
      }
      if (_readOffset == _endOffset) {
         _readOffset = 0;
         _endOffset = 0;
      }
      uint32_t remaining = bodyLength - _bodyReceived;
      if (remaining > 0) {
         CompactReceiveBuffer(remaining);
         StartRead();
         return;
      }
      Dispatch();
      if (IsClosing()) {
         return;
      }
      if (available < sizeof(MsgLib::MsgHdr)) {
         // A partial header at the very end of the buffer would leave no room for the next read.
         CompactReceiveBuffer(sizeof(MsgLib::MsgHdr));
         StartRead();
         return;
      }
   }
}

void MsgConnectionImpl::RunDeadCallback() {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_closing.load() || _deadCalled) {
         return;
      }
      _deadCalled = true;
      _busy = true;
   }
   if (_dead) {
      try {
         _dead(this);
      } catch (const Exception &e) {
         LogMsg(kLogVerbose, "Dead connection callback error %1", &e);
      }
   }
   ZarvMutexHold hold(_lock.GetPtr());
   _busy = false;
   _lock->Broadcast();
}

void MsgConnectionImpl::Dispatch() {
   if (_awaitingFirstFrame.exchange(false)) {
      // The peer spoke: from now on its silence is the owner's to judge (heartbeats).
      GetStream()->SetReadTimeout(-1, kLogVerbose, "");
   }
   Ref<MsgLib::Msg> msg = std::move(_current);
   uint32_t type = msg->GetType();
   if (type >= MsgLib::kMaxMsgTypes) {
      LogMsg(kLogError, "Msg type too large (%1 >= %2)", type, MsgLib::kMaxMsgTypes);
      msg = nullptr;
      RunDeadCallback();
      CloseAsync();
      return;
   }
   const MsgLib::Listener *listener = MsgLib::GetMsgTypeListener(type);
   if (listener == nullptr) {
      LogMsg(kLogInfo, "No listener for message %1", type);
      return;
   }
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_closing.load()) {
         return;
      }
      _busy = true;
   }
   bool threw = false;
   try {
      (*listener)(this, msg.GetPtr());
   } catch (const Exception &e) {
      LogMsg(kLogError, "Message callback error %1\n%2", &e, e.GetBacktraceText());
      threw = true;
   }
   msg = nullptr;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _busy = false;
      _lock->Broadcast();
   }
   if (threw) {
      // The owner still holds the connection as live: it hears of its end as of any other, once,
      // before the close keeps every later callback away.
      RunDeadCallback();
      CloseAsync();
   }
}

void MsgConnectionImpl::ReadComplete(System::Stream *, Exception *, int32_t bytesRead) {
   if (bytesRead > 0) {
      try {
         ReadCompleteAsync(bytesRead);
         return;
      } catch (const Exception &e) {
         LogMsg(kLogVerbose, "ReadCompleteAsync failed %1", &e);
      }
   }
   RunDeadCallback();
   CloseStream();
}

// --- closing ---

void MsgConnectionImpl::BeginClose(bool reset) {
   // Closing is marked before the stream goes: the read that the close ends must find it set, or
   // it would run the dead-connection callback of a connection its owner is closing on purpose;
   // and a connect or handshake that ends meanwhile must find it set, or it would hand the owner
   // a stream that nobody closes.
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _closing.store(true);
   }
   CloseStream(reset);
}

void MsgConnectionImpl::Close() {
   BeginClose(false);
   ZarvMutexHold hold(_lock.GetPtr());
   while (_busy) {
      _lock->Wait(0);
   }
}

void MsgConnectionImpl::CloseAsync() { BeginClose(false); }

void MsgConnectionImpl::Abort() { BeginClose(true); }

// --- peer ---

void MsgConnectionImpl::SetReadTimeout(int32_t timeoutMicros) {
   _awaitingFirstFrame.store(false);
   GetStream()->SetReadTimeout(timeoutMicros, kLogVerbose, "");
}

void MsgConnectionImpl::AwaitFirstFrame(int64_t timeoutMicros) {
   _awaitingFirstFrame.store(true);
   GetStream()->SetReadTimeout(timeoutMicros, kLogVerbose, "Awaiting the first message");
}

void MsgConnectionImpl::GetPeerAddress(std::string &address, uint32_t &port) {
   address.clear();
   port = 0;
   try {
      Ref<System::Stream> stream = GetStream();
      if (!stream || !GetTcpPeerAddress(stream.GetPtr(), address, port)) {
         LogMsg(kLogError, "Null peer binding");
      }
   } catch (const Exception &e) {
      LogMsg(kLogError, "Exception %1 getting address", &e);
   }
}

bool MsgConnectionImpl::GetTcpPeerAddress(System::Stream *stream, std::string &address, uint32_t &port) {
   Ref<System::BindingInfo> local;
   Ref<System::BindingInfo> peer;
   if (!stream->GetBindingInfo(typeid(System::TCPBindingInfo), &local, &peer) || !peer) {
      return false;
   }
   auto *tcp = dynamic_cast<System::TCPBindingInfo *>(peer.GetPtr());
   if (tcp == nullptr) {
      const auto &actual = *peer.GetPtr();
      ThrowTypeMismatchException(typeid(System::TCPBindingInfo), typeid(actual));
   }
   std::string host = tcp->GetHost();
   int peerPort = tcp->GetPort();
   address = host;
   port = static_cast<uint32_t>(peerPort);
   return true;
}

void MsgConnectionImpl::SetPeerId(const std::string &peerId) {
   // Set once: the name a connection was opened to, or that the checks of the peer's first
   // message gave it, is the one every later message is judged by.
   ZarvMutexHold hold(_lock.GetPtr());
   if (_peerId.empty()) {
      _peerId = peerId;
   } else if (_peerId != peerId) {
      LogMsg(kLogError, "Connection of %1 keeps its name: %2 refused", _peerId, peerId);
   }
}

void MsgConnectionImpl::GetPeerBinding(Ref<System::BindingInfo> &out) { out = _peerBinding; }

bool MsgConnectionImpl::GetSSLBindingInfo(System::Stream *stream, Ref<System::BindingInfo> &out, bool quiet) {
   try {
      Ref<System::BindingInfo> local;
      Ref<System::BindingInfo> peer;
      if (stream->GetBindingInfo(typeid(System::SSLBindingInfo), &local, &peer) && peer) {
         if (dynamic_cast<System::SSLBindingInfo *>(peer.GetPtr()) == nullptr) {
            const auto &actual = *peer.GetPtr();
            ThrowTypeMismatchException(typeid(System::SSLBindingInfo), typeid(actual));
         }
         out = peer;
         return true;
      }
      if (!quiet) {
         LogMsg(kLogError, "No peer binding info on ssl connection");
      }
   } catch (const Exception &e) {
      LogMsg(kLogError, "Exception getting binding info on SSL stream: %1", &e);
   }
   return false;
}

// --- connecting ---

void MsgConnectionImpl::CallConnected(bool ok) {
   try {
      if (_connected) {
         _connected(this, ok);
      }
   } catch (const Exception &e) {
      LogMsg(kLogVerbose, "Async connect completion callback error %1", &e);
   }
}

bool MsgConnectionImpl::Settle(System::Stream *stream, bool connected) {
   std::lock_guard<std::mutex> hold(_streamMutex);
   // Read under the stream mutex, which a close takes after marking itself: either the close
   // finds this stream, or this finds the close.
   if (_closing.load()) {
      return false;
   }
   _stream = stream;
   if (connected) {
      _attempt = false;
   }
   return true;
}

bool MsgConnectionImpl::TakeAttempt(System::TCPClientSocket *socket) { return Settle(socket, false); }

void MsgConnectionImpl::AsyncConnectComplete(System::TCPClientSocket *socket, Exception *error) {
   if (error != nullptr) {
      CallConnected(false);
      return;
   }
   if (MsgLib::GetUseSSL()) {
      StartClientHandshake(socket);
      return;
   }
   if (!Settle(socket, true)) {
      ResetConnection(socket);
      socket->Close();
      CallConnected(false);
      return;
   }
   CallConnected(true);
}

void MsgConnectionImpl::StartClientHandshake(System::TCPClientSocket *socket) {
   // The handshake waits for the peer on the reactor, bounded by the handshake time-out, and holds
   // no thread meanwhile: peers that take the connection and never answer hold up no other
   // connect of the agent.
   Ref<Ssl::SSLStream> tls;
   std::string peer;
   try {
      uint32_t peerPort = 0;
      GetTcpPeerAddress(socket, peer, peerPort);
      if (_peerId.empty() && _thumbprint.empty()) {
         throw InvalidArgumentException("SSL client handshake: missing peerName or thumbprint");
      }
      // Both ends of cluster connections use the agent's server context.
      Ref<Ssl::SSLContext> context = ZarvCommon::GetServerSslContext();
      if (!context) {
         throw NotInitializedException("No TLS context for cluster connections");
      }
      context->CreateStream(socket, tls);
   } catch (const Exception &e) {
      LogMsg(kLogError, "Error %1 on handshake", &e);
      ResetConnection(socket);
      socket->Close();
      CallConnected(false);
      return;
   }
   auto lines = std::make_shared<HandshakeFailureLines>(peer);
   tls->SetClientFailureLineGate([lines] { return lines->Say(); });
   Ref<MsgConnectionImpl> self(this);
   bool closing;
   {
      std::lock_guard<std::mutex> hold(_streamMutex);
      // Read under the stream mutex, which a close takes after marking itself: either the close
      // finds the TLS stream, or this finds the close.
      closing = _closing.load();
      _failureLines = lines;
      if (!closing) {
         _handshaking = tls;
      }
   }
   if (closing) {
      // The close found the socket, which had given its connection to the TLS stream already.
      ResetConnection(tls.GetPtr());
      tls->Close();
      CallConnected(false);
      return;
   }
   // Set only once the handshake it ends is found by it: a deadline that came first would end
   // nothing, and at a time-out of none it comes at once. It may come from here on, before the
   // handshake begins: the stream is then closed, and the handshake ends as soon as it begins.
   Ref<System::ScheduledItem> deadline;
   auto *generic = dynamic_cast<System::GenericStream *>(tls.GetPtr());
   if (System::WorkQueue *queue = generic != nullptr ? generic->GetCompletionQueue() : nullptr) {
      try {
         // The stream's own time-out counts in ticks of seconds; the handshake's is kept as given.
         queue->Schedule([self, tls](System::ScheduledItem *) { self->HandshakeTimedOut(tls.GetPtr()); },
                         std::max<int64_t>(Ssl::GetHandshakeTimeoutUs(), 0), deadline);
      } catch (const Exception &e) {
         LogMsg(kLogVerbose, "Handshake deadline not set: %1", &e);
      }
   }
   if (deadline) {
      // Before the handshake begins, so that its end always finds the deadline to cancel.
      std::lock_guard<std::mutex> hold(_streamMutex);
      _handshakeDeadline = deadline;
   }
   // A close from here on closes the TLS stream, which ends the handshake at once (one started on
   // a closed stream ends at once too).
   try {
      tls->AsyncClientHandshake(_peerId, _thumbprint,
                                [self, tls](Exception *error) { self->ClientHandshakeComplete(tls.GetPtr(), error); });
   } catch (const Exception &e) {
      ClientHandshakeComplete(tls.GetPtr(), const_cast<Exception *>(&e));
      return;
   }
   if (deadline) {
      // The stream's own watchdog of the handshake, in ticks of 5 s, may end it before the
      // deadline as well as after, and closes it in order. It is let go of while the handshake is
      // still under way, under the mutex its end takes: once it ended, the read time-out is the
      // owner's to set.
      std::lock_guard<std::mutex> hold(_streamMutex);
      if (_handshaking == tls) {
         tls->SetReadTimeout(-1, kLogVerbose, "");
      }
   }
}

void MsgConnectionImpl::HandshakeTimedOut(Ssl::SSLStream *tls) {
   {
      std::lock_guard<std::mutex> hold(_streamMutex);
      if (_handshaking.GetPtr() != tls) {
         return;
      }
      _handshakeTimedOut = true;
   }
   // The handshake carried no message: a reset loses nothing.
   ResetConnection(tls);
   tls->Close();
}

void MsgConnectionImpl::ClientHandshakeComplete(Ssl::SSLStream *tls, Exception *error) {
   Ref<System::BindingInfo> binding;
   const bool bound = error == nullptr && GetSSLBindingInfo(tls, binding);
   Ref<System::ScheduledItem> deadline;
   std::shared_ptr<HandshakeFailureLines> lines;
   bool timedOut;
   bool closing;
   bool ok = false;
   {
      std::lock_guard<std::mutex> hold(_streamMutex);
      deadline = std::move(_handshakeDeadline);
      lines = _failureLines;
      timedOut = _handshakeTimedOut;
      closing = _closing.load();
      _handshaking = nullptr;
      // The TLS stream replaces the socket only on a connection that is not closing: a close
      // either finds it here, or was found, and the stream is closed below.
      if (bound && !timedOut && !closing) {
         _peerBinding = binding;
         _stream = tls;
         _attempt = false;
         ok = true;
      }
   }
   if (deadline) {
      deadline->Cancel();
   }
   // Listeners at ports that anyone may name fail handshakes as often as they are tried.
   const auto say = [&lines] { return !lines || lines->Say(); };
   std::shared_ptr<Exception> failed;
   if (timedOut) {
      TimeoutException e("Operation timed out");
      if (say()) {
         LogMsg(kLogError, "Error %1 on handshake", &e);
      }
   } else if (error == nullptr) {
      if (!bound) {
         LogMsg(kLogError, "No binding info - dropping the connection");
      }
   } else if (!closing) {
      // A close of this side that ended it is no failure: the owner asked for it.
      if (say()) {
         LogMsg(kLogError, "Error %1 on handshake", error);
      }
      try {
         error->Throw();
      } catch (const Ssl::SSLVerifyException &e) {
         failed.reset(e.Clone());
      } catch (const Ssl::SSLHandshakeTimeoutException &) {
      } catch (const TimeoutException &) {
      } catch (const Exception &e) {
         // Neither a refusal of ours nor a time-out: the peer closed or reset the connection, or
         // refused it with an alert, while the handshake was under way.
         failed = std::make_shared<MsgLib::HandshakeEndedByPeerException>(e.GetMessage());
      }
   }
   if (!ok) {
      // Whatever ended the handshake, it carried no message: a reset loses nothing.
      ResetConnection(tls);
      tls->Close();
   }
   if (failed) {
      std::lock_guard<std::mutex> hold(_handshakeErrorMutex);
      _handshakeError = failed;
   }
   CallConnected(ok);
}

std::shared_ptr<Exception> MsgConnectionImpl::GetHandshakeError() {
   std::lock_guard<std::mutex> hold(_handshakeErrorMutex);
   return _handshakeError;
}
