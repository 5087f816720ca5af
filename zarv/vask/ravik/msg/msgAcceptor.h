#pragma once

// The listening side of cluster connections: accepts for as long as it lives, runs the TLS server
// handshake asynchronously and hands each connection to its owner. Anyone who reaches the port
// can connect and then say nothing, so the handshakes waiting for their peers are bounded, in all
// ("ravik.maxPendingClusterHandshakes", 64) and per peer address
// ("ravik.maxPendingClusterHandshakesPerPeer", 8): a connection beyond either bound is closed at
// once, and the handshake time-out ends every waiting one. A failed accept that the
// system may soon allow again (descriptors or memory short, a peer gone before it was taken) is
// tried again after a short pause; any other failure means the listening socket is gone, and the
// owner is told with a null connection.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/workQueue.h"
#include "zarv/vask/ravik/msg/msgLib.h"

class MsgConnectionImpl;
namespace Brask::Ssl {
class SSLStream;
}

class AcceptorImpl : public MsgLib::Acceptor {
public:
   AcceptorImpl(const MsgLib::AcceptCallback &callback, Brask::System::TCPServerSocket *socket,
                const std::string &address, uint32_t port);

   void Close() override;
   const std::string &GetAddress() override { return _address; }
   uint32_t GetPort() override { return _port; }

   void StartAccept();

   // The pause before a failed accept is tried again.
   static constexpr int64_t kRetryMicros = 100 * 1000;
   // Whether an accept that failed with this error may succeed later on the same socket.
   static bool IsTransient(const Brask::Exception &error);

private:
   void AcceptComplete(Brask::Exception *error, Brask::System::Stream *stream);
   // Starts the next accept, now or after the pause; tells the owner when it cannot.
   void Rearm(bool pause);
   void ListenerGone();
   // False when the peer or the acceptor already has as many handshakes waiting as it may.
   bool TakeHandshakeSlot(const std::string &peer);
   void ReleaseHandshakeSlot(const std::string &peer);
   void ServerHandshake(Brask::System::Stream *stream, const std::string &peer);
   void ServerHandshakeComplete(Brask::Ssl::SSLStream *tls, const std::string &peer, Brask::Exception *error);
   void DeliverConnection(MsgConnectionImpl *connection);

   MsgLib::AcceptCallback _callback;
   Brask::Ref<Brask::System::TCPServerSocket> _socket;
   std::string _address;
   uint32_t _port;
   std::atomic<bool> _closed{false};
   Brask::Ref<Brask::System::WorkQueue> _queue;
   std::mutex _retryMutex;
   Brask::Ref<Brask::System::ScheduledItem> _retry;
   const uint32_t _maxPending;
   const uint32_t _maxPendingPerPeer;
   std::mutex _pendingMutex;
   uint32_t _pending = 0;
   std::map<std::string, uint32_t> _pendingByPeer;
};
