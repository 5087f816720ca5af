#pragma once

// The connection of two agents: its stream, the framing of what it reads, one write at a time
// with the rest queued, the peer's identity and its owner's callbacks.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/ssl/sslStream.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace Brask::System {
class TCPClientSocket;
}
class HandshakeFailureLines;

class MsgConnectionImpl : public MsgConnection, public Brask::ObjectImpl {
public:
   // What may wait to be sent before a connection whose peer does not read is dropped.
   static constexpr uint64_t kMaxQueuedBytes = 4 * static_cast<uint64_t>(MsgLib::kMaxMsgLength);
   // How long one write may wait for a peer that does not read before the stream is closed.
   static constexpr int64_t kWriteTimeoutMicros = 60 * 1000000LL;
   // How long an accepted connection may stay silent before its first whole message.
   static constexpr int64_t kFirstFrameTimeoutMicros = 30 * 1000000LL;

   MsgConnectionImpl(const std::string &peerId, const std::string &thumbprint, Brask::System::Stream *stream,
                     const MsgLib::DeadConnectionCallback &dead, const MsgLib::ConnectCompletion &connected);
   ~MsgConnectionImpl() override;

   void SendMsg(MsgLib::Msg *msg) override;
   void StartRead() override;
   void Close() override;
   void CloseAsync() override;
   void Abort() override;
   bool IsClosing() override { return _closing.load(); }
   void SetReadTimeout(int32_t timeoutMicros) override;
   void GetPeerAddress(std::string &address, uint32_t &port) override;
   void SetPeerId(const std::string &peerId) override;
   const std::string &GetPeerId() override { return _peerId; }
   void GetPeerBinding(Brask::Ref<Brask::System::BindingInfo> &out) override;

   // For the acceptor, before anyone else sees the connection.
   void SetDeadConnectionCallback(const MsgLib::DeadConnectionCallback &dead) { _dead = dead; }
   void SetPeerBinding(Brask::System::BindingInfo *binding) { _peerBinding = binding; }
   // For the acceptor, before the first read: the read time-out that holds until the first whole
   // message arrives, so that a peer that connects and says nothing does not hold a connection.
   void AwaitFirstFrame(int64_t timeoutMicros);
   const std::string &GetThumbprint() const { return _thumbprint; }
   // How the client handshake failed, when the peer certificate was refused
   // (Brask::Ssl::SSLVerifyException) or the peer ended it (MsgLib::HandshakeEndedByPeerException);
   // else null.
   std::shared_ptr<Brask::Exception> GetHandshakeError();
   // What waits behind the write in flight: what a peer that does not read makes this side hold.
   uint64_t QueuedBytes();
   // The bind list this connection's attempts walk, copied when it was made.
   std::vector<std::string> bindList;

   // The socket of the connector's next attempt becomes the stream, so that a close cancels that
   // attempt; false, the socket untouched, once the connection is closing.
   bool TakeAttempt(Brask::System::TCPClientSocket *socket);
   // The end of a connect attempt of the connector.
   void AsyncConnectComplete(Brask::System::TCPClientSocket *socket, Brask::Exception *error);

   // The peer's TLS binding of a TLS stream; false (logged) without one. The line of a stream that
   // simply has none is left to a caller that writes its own (quiet).
   static bool GetSSLBindingInfo(Brask::System::Stream *stream, Brask::Ref<Brask::System::BindingInfo> &out,
                                 bool quiet = false);
   // The peer's TCP address and port; false when the stream has no peer binding. A binding of
   // another kind throws the type-mismatch exception.
   static bool GetTcpPeerAddress(Brask::System::Stream *stream, std::string &address, uint32_t &port);

   // The completion of every read.
   void ReadComplete(Brask::System::Stream *stream, Brask::Exception *error, int32_t bytesRead);

private:
   void ReadCompleteAsync(int32_t bytesRead);
   void Dispatch();
   void CompactReceiveBuffer(uint32_t need);
   // The dead-connection callback, unless closing; Close waits for it to end.
   void RunDeadCallback();
   void CallConnected(bool ok);
   // The stream becomes the connection's, unless it is closing (false, the stream untouched);
   // connected, the connection is handed over and its closes are its owner's to choose.
   bool Settle(Brask::System::Stream *stream, bool connected);
   // Starts the TLS handshake over the connected socket; its end calls ClientHandshakeComplete.
   void StartClientHandshake(Brask::System::TCPClientSocket *socket);
   void ClientHandshakeComplete(Brask::Ssl::SSLStream *tls, Brask::Exception *error);
   void HandshakeTimedOut(Brask::Ssl::SSLStream *tls);
   // Marks the connection closing and closes what holds its connection, reset first when asked.
   void BeginClose(bool reset);
   void AsyncWrite();
   void WriteComplete(Brask::System::Stream *stream, Brask::Exception *error);
   void ClearPending();
   Brask::Ref<Brask::System::Stream> GetStream();
   void SetStream(Brask::System::Stream *stream);
   void CloseStream(bool reset = false);

   Brask::Ref<ZarvMutex> _lock;
   std::list<Brask::Ref<MsgLib::Msg>> _queue;
   std::string _peerId;
   const std::string _thumbprint;
   // The stream is replaced by its TLS wrapper while the owner may already close it.
   std::mutex _streamMutex;
   Brask::Ref<Brask::System::Stream> _stream;
   // Under _streamMutex, while the client handshake is under way: the TLS stream has taken the
   // connection over from the socket, so only closing it ends the handshake.
   Brask::Ref<Brask::Ssl::SSLStream> _handshaking;
   Brask::Ref<Brask::System::ScheduledItem> _handshakeDeadline;
   bool _handshakeTimedOut = false;
   // Under _streamMutex: a client connection whose stream is still a connect's attempt or its
   // handshake. It has carried no message, so whatever ends it resets it: this host keeps no
   // TIME_WAIT of a try that failed, whoever ended it and however.
   bool _attempt;
   // Under _streamMutex, from the start of the client handshake: its failure's lines.
   std::shared_ptr<HandshakeFailureLines> _failureLines;
   std::unique_ptr<char[]> _receiveBuffer;
   const uint32_t _capacity = MsgLib::kReceiveBufferSize;
   uint32_t _readOffset = 0;
   uint32_t _endOffset = 0;
   Brask::Ref<MsgLib::Msg> _inFlight;
   MsgLib::DeadConnectionCallback _dead;
   bool _busy = false;
   bool _deadCalled = false;
   uint64_t _queuedBytes = 0;  // under _lock: the messages of _queue
   bool _dropped = false;  // under _lock: the queue overflowed and the stream was closed
   // Written under the lock, read without it.
   std::atomic<bool> _closing{false};
   // Set while the acceptor's first-message time-out is armed and no owner armed its own.
   std::atomic<bool> _awaitingFirstFrame{false};
   Brask::Ref<MsgLib::Msg> _current;
   uint32_t _bodyReceived = 0;
   MsgLib::ConnectCompletion _connected;
   Brask::Ref<Brask::System::BindingInfo> _peerBinding;
   std::mutex _handshakeErrorMutex;
   std::shared_ptr<Brask::Exception> _handshakeError;
};
