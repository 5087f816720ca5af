#pragma once

// The listening side of cluster connections: accepts for as long as it lives, runs the TLS server
// handshake off the I/O threads and hands each connection to its owner. A failed accept that the
// system may soon allow again (descriptors or memory short, a peer gone before it was taken) is
// tried again after a short pause; any other failure means the listening socket is gone, and the
// owner is told with a null connection.

#include <atomic>
#include <mutex>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/workQueue.h"
#include "zarv/vask/ravik/msg/msgLib.h"

class MsgConnectionImpl;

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
   void ServerHandshake(Brask::System::Stream *stream);
   void DeliverConnection(MsgConnectionImpl *connection);

   MsgLib::AcceptCallback _callback;
   Brask::Ref<Brask::System::TCPServerSocket> _socket;
   std::string _address;
   uint32_t _port;
   std::atomic<bool> _closed{false};
   Brask::Ref<Brask::System::WorkQueue> _queue;
   std::mutex _retryMutex;
   Brask::Ref<Brask::System::ScheduledItem> _retry;
};
