#pragma once

// The listening side of cluster connections: accepts for as long as it lives, runs the TLS server
// handshake asynchronously and hands each connection to its owner.
//
// Anyone who reaches the port can connect and then say nothing, or start a handshake and stall,
// and no place that such a stranger takes may keep a member out. A member sends its TLS hello as
// soon as it is connected, so a connection first waits, holding nothing but its descriptor, until
// its first TLS record (a handshake record, of a length a record can have) has wholly arrived:
// "ravik.clusterHelloTimeoutMs" (3 s) at most, far below the handshake time-out. Only then is a
// TLS object made for it, and its handshake started. Both stages are bounded: a handshake by
// "ravik.maxPendingClusterHandshakes" (64), a connection waiting for its first record by four times
// that, since it costs so much less.
//
// A place is never taken while it is young (a third of the hello time-out, far more than a
// member's round trips take), so a member's connection, once it has a place, is never closed to
// make room for a stranger's, whoever shares its address. A newcomer that finds its stage full
// takes an old place: of its own address when that address holds
// "ravik.maxPendingClusterHandshakesPerPeer" (8; four times that for the first stage) or more,
// otherwise of the address that holds the most; below the stage's bound an address may hold more
// than that, since no one else wants the places then. A newcomer whose record is whole and finds
// every handshake place young waits for one where it is, still holding only its descriptor, and
// the oldest waiter goes first, so a flood that came first keeps no one out for longer than a
// place stays young. A newcomer that finds every place of the first stage young is closed at once,
// having cost nothing. No close of the port's makes room for an attacker's renewal to take a young
// place in turn, so closes and renewals never run in a chain.
//
// The cluster's own hosts (the addresses of the host list, which the cluster manager hands over)
// have places of their own besides: in each stage as many per address as the per-peer share, which
// no other connection can take, so no flood decides whether a host of the cluster gets in, however
// fast it comes back and whoever came first. Every process of a host shares its address, so only
// a connection from a privileged port (below 1024, which only the host's agent may bind: agents
// connect from one) counts as the host's; any other is a stranger's, whichever address it has.
// Such connections also have a listener of their own on the port, which the system hands them to,
// so that no flood keeps them waiting in the queue of connections not yet taken.
//
// A peer that has ended its side before its first record was whole, or with it, can finish no
// handshake: it is closed as soon as that is seen, and costs no TLS work.
//
// The lines about refused or closed strangers are summed up: the first of each kind in an interval
// is written in full, the rest are counted, with their addresses, and written as one line at the
// interval's end.
//
// A failed accept that the system may soon allow again (descriptors or memory short, a peer gone
// before it was taken) is tried again after a short pause; any other failure means the listening
// socket is gone, and the owner is told with a null connection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/workQueue.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/vask/ravik/msg/msgLib.h"

class MsgConnectionImpl;
namespace Brask::Ssl {
class SSLStream;
}

class AcceptorImpl : public MsgLib::Acceptor {
public:
   // members, when present, listens on the same port and gets the connections from privileged
   // ports (see CreateAcceptor).
   AcceptorImpl(const MsgLib::AcceptCallback &callback, Brask::System::TCPServerSocket *socket,
                const std::string &address, uint32_t port, Brask::System::TCPServerSocket *members = nullptr);
   ~AcceptorImpl() override;

   void Close() override;
   const std::string &GetAddress() override { return _address; }
   uint32_t GetPort() override { return _port; }
   void SetMemberAddresses(const std::set<std::string> &addresses) override;

   // Starts accepting on every listener.
   void StartAccept();

   // The pause before a failed accept is tried again.
   static constexpr int64_t kRetryMicros = 100 * 1000;
   // Whether an accept that failed with this error may succeed later on the same socket.
   static bool IsTransient(const Brask::Exception &error);
   // How many connections wait for their first record (or, with it, for a place), and how many for
   // their handshake (for tests).
   void GetWaiting(uint32_t &silent, uint32_t &handshaking);
   // The listener's completion (public so that tests can deliver one after Close).
   void AcceptComplete(Brask::Exception *error, Brask::System::Stream *stream) { AcceptComplete(0, error, stream); }
   void AcceptComplete(size_t listener, Brask::Exception *error, Brask::System::Stream *stream);

private:
   // A connection that has not been handed to the owner yet.
   struct Waiting;
   using WaitingRef = std::shared_ptr<Waiting>;
   // The connections of one stage, oldest first, with their bounds.
   struct Stage {
      const char *dropFormat = "";
      uint32_t max = 1;
      uint32_t maxPerPeer = 1;
      // How long a place cannot be taken.
      int64_t protectMicros = 0;
      std::list<WaitingRef> entries;
      std::map<std::string, uint32_t> byPeer;
      // The places the cluster's hosts hold of their own, beside the max that everyone shares.
      uint32_t reserved = 0;
      std::map<std::string, uint32_t> reservedByPeer;
   };
   // The connection that made room for another, with what closes it.
   struct Displaced;
   // How many times a stage's bounds a silent connection may have.
   static constexpr uint32_t kSilentShare = 4;
   // The kinds of lines about refused or closed strangers, which are summed up.
   enum StrangerLine {
      kDroppedHandshake,
      kDroppedSilent,
      kRefusedSilent,
      kNothingReceived,
      kNoWholeRecord,
      kNoHandshakeRecord,
      kNoHandshakePlace,
      kHandshakeFailed,
      kNoBinding,
      kStrangerLines
   };
   enum class Heard { kWhole, kNotYet, kGone, kNoHandshakeRecord };

   // Starts the listener's next accept, now or after the pause; tells the owner when it cannot.
   void Rearm(size_t listener, bool pause);
   void StartAccept(size_t listener);
   void ListenerGone();
   // Puts the connection at the end of the stage; when the stage is full, an old place is taken
   // (as above) and its connection leaves, to be closed by Displace. False, and nothing changed,
   // when every place is young.
   bool EnterLocked(Stage &stage, const WaitingRef &entry, int64_t now, Displaced &displaced);
   // The place a newcomer of this address may take in a full stage, or null.
   WaitingRef TakeableLocked(Stage &stage, const std::string &peer, int64_t now);
   void PutLocked(Stage &stage, const WaitingRef &entry, int64_t now);
   void Displace(const Stage &stage, Displaced &displaced);
   // Takes the connection out of its stage (of that stage only, when one is named); false when it
   // was not there.
   bool LeaveLocked(const WaitingRef &entry, const Stage *from);
   bool Leave(const WaitingRef &entry, const Stage *from);
   void AwaitHello(const WaitingRef &entry);
   void HelloArrived(const WaitingRef &entry, bool failed);
   // What the connection's first bytes say, peeked at (lock held, the connection in the first stage).
   Heard ExamineLocked(Waiting &entry, int fd);
   // Gives the waiters with a whole record the handshake places they can have, oldest first.
   void Promote();
   // Closes the first stage's connections whose hello time is up, gives places that have grown old
   // to waiters, and comes again when the next is due.
   void Tick(int64_t at);
   // Lock held: when the next tick is due, or INT64_MAX.
   int64_t NextTickLocked() const;
   void ScheduleTickLocked(int64_t at, int64_t now);
   // Writes the line in full (say) when it is the first of its kind in the interval, else counts it.
   void Stranger(StrangerLine kind, const std::string &peer, const std::function<void()> &say);
   void ServerHandshake(const WaitingRef &entry);
   void ServerHandshakeComplete(const WaitingRef &entry, Brask::Ssl::SSLStream *tls, Brask::Exception *error);
   void DeliverConnection(MsgConnectionImpl *connection);
   // A call of the callback begins only while the acceptor is open (false once closed); Close
   // waits for those that began.
   bool BeginDelivery();
   void EndDelivery();
   // For its lifetime the calling thread is within the callback of a begun delivery, which it
   // ends.
   class DeliveryScope;

   MsgLib::AcceptCallback _callback;
   // The listener of every connection, then, when there is one, the listener that the system
   // hands the connections from privileged ports to, whose queue no flood fills.
   std::vector<Brask::Ref<Brask::System::TCPServerSocket>> _sockets;
   std::string _address;
   uint32_t _port;
   std::atomic<bool> _closed{false};
   Brask::Ref<Brask::System::WorkQueue> _queue;
   std::mutex _retryMutex;
   // Each listener's pending retry.
   std::vector<Brask::Ref<Brask::System::ScheduledItem>> _retries;
   const int64_t _helloTimeoutMicros;
   std::mutex _waitingMutex;
   Stage _silent;
   Stage _handshaking;
   // The first stage's connections whose record is whole, in the order they became so.
   std::list<WaitingRef> _ready;
   std::set<std::string> _members;
   // The earliest tick scheduled, and the last one (cancelled by Close).
   int64_t _tickAt = INT64_MAX;
   Brask::Ref<Brask::System::ScheduledItem> _tick;
   // Set once the work queue is known; its summaries are ended by timers of that queue.
   Brask::Ref<ZarvSummedLines> _strangers;
   // The callback's calls in progress: once Close has returned, its owner may go.
   std::mutex _deliveryMutex;
   std::condition_variable _deliveryEnded;
   uint32_t _delivering = 0;
};
