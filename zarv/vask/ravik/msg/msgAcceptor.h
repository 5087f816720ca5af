#pragma once

// The listening side of cluster connections: accepts for as long as it lives, runs the TLS server
// handshake asynchronously and hands each connection to its owner.
//
// Anyone who reaches the port can connect and then say nothing, or start a handshake and stall,
// and no place that such a stranger takes may keep a member out. A member sends its TLS hello as
// soon as it is connected, so a connection first waits, holding nothing but its descriptor, for its
// peer's first bytes: "ravik.clusterHelloTimeoutMs" (3 s) at most, far below the handshake
// time-out. Only then does its TLS handshake start. Both stages are bounded, in all and per peer
// address: a handshake by "ravik.maxPendingClusterHandshakes" (64) and
// "ravik.maxPendingClusterHandshakesPerPeer" (8), a silent connection by four times those, since it
// costs so much less. A connection that finds its stage full takes the place of the one that has
// waited there longest: of its own address when that address is at its bound, otherwise of the
// address that holds the most places. So the newcomer always gets its chance, no place is held
// for long, and a flood from other addresses, however fast it comes back, never takes the place of
// a member, which is through after a round trip or two.
//
// A failed accept that the system may soon allow again (descriptors or memory short, a peer gone
// before it was taken) is tried again after a short pause; any other failure means the listening
// socket is gone, and the owner is told with a null connection.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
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
   // How many connections wait for their first bytes, and how many for their handshake (for tests).
   void GetWaiting(uint32_t &silent, uint32_t &handshaking);

private:
   // A connection that has not been handed to the owner yet.
   struct Waiting;
   using WaitingRef = std::shared_ptr<Waiting>;
   // The connections of one stage, oldest first, with their bounds.
   struct Stage {
      const char *dropFormat = "";
      uint32_t max = 1;
      uint32_t maxPerPeer = 1;
      std::list<WaitingRef> entries;
      std::map<std::string, uint32_t> byPeer;
   };
   // The connection that made room for another, with what closes it.
   struct Displaced;
   // How many times a stage's bounds a silent connection may have.
   static constexpr uint32_t kSilentShare = 4;

   void AcceptComplete(Brask::Exception *error, Brask::System::Stream *stream);
   // Starts the next accept, now or after the pause; tells the owner when it cannot.
   void Rearm(bool pause);
   void ListenerGone();
   // Puts the connection at the end of the stage; when the stage (or the connection's address in
   // it) is full, another leaves it (as above), to be closed by Displace.
   void EnterLocked(Stage &stage, const WaitingRef &entry, Displaced &displaced);
   void Displace(const Stage &stage, Displaced &displaced);
   // Takes the connection out of its stage (of that stage only, when one is named); false when it
   // was not there.
   bool LeaveLocked(const WaitingRef &entry, const Stage *from);
   bool Leave(const WaitingRef &entry, const Stage *from);
   void AwaitHello(const WaitingRef &entry);
   void HelloArrived(const WaitingRef &entry, bool failed);
   // Closes the silent connections whose hello time is up, and comes again for the next one.
   void Sweep();
   void ScheduleSweep(int64_t delayMicros);
   void ServerHandshake(const WaitingRef &entry);
   void ServerHandshakeComplete(const WaitingRef &entry, Brask::Ssl::SSLStream *tls, Brask::Exception *error);
   void DeliverConnection(MsgConnectionImpl *connection);

   MsgLib::AcceptCallback _callback;
   Brask::Ref<Brask::System::TCPServerSocket> _socket;
   std::string _address;
   uint32_t _port;
   std::atomic<bool> _closed{false};
   Brask::Ref<Brask::System::WorkQueue> _queue;
   std::mutex _retryMutex;
   Brask::Ref<Brask::System::ScheduledItem> _retry;
   const int64_t _helloTimeoutMicros;
   std::mutex _waitingMutex;
   Stage _silent;
   Stage _handshaking;
   bool _sweepPending = false;
   Brask::Ref<Brask::System::ScheduledItem> _sweep;
};
