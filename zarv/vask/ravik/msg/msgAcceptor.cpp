#include "zarv/vask/ravik/msg/msgAcceptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>
#include <vector>

#include <linux/filter.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/streamBase.h"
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

// The peer's address without its port, or "" when the stream cannot tell; its port, or 0.
std::string PeerAddress(System::Stream *stream, uint32_t &port) {
   std::string address;
   port = 0;
   try {
      if (!MsgConnectionImpl::GetTcpPeerAddress(stream, address, port)) {
         address.clear();
         port = 0;
      }
   } catch (const std::exception &) {
      address.clear();
      port = 0;
   }
   return address;
}

// A TLS record: its type, two version bytes, and the length of what follows.
constexpr size_t kRecordHeader = 5;
constexpr unsigned char kHandshakeRecord = 22;
// The largest any record may be (a plaintext one is 16 KiB at most; protection adds up to 2 KiB).
constexpr size_t kMaxRecordLength = 16384 + 2048;

// How long the lines about strangers are summed up before they are written.
constexpr int64_t kStrangerIntervalMicros = 10 * 1000 * 1000;

// Readable only once so many bytes wait: the reactor then wakes a connection once its record is
// whole, not for every piece of it.
void SetLowWater(int fd, int bytes) { (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

// A second listener on the bound port, which the system hands every connection from a privileged
// port: the queue of connections not yet taken is first come, first served, and a flood from any
// address, a member's own included, would otherwise keep it full, so that a member's connect waited
// behind thousands, or was dropped and tried again a second later. Null, said once, when the
// system cannot split the port's connections so.
Ref<System::TCPServerSocket> ListenForPrivilegedPorts(System::TCPServerSocket *first, const std::string &address,
                                                      uint32_t port) {
   // Run on each connection's first packet, with the network header at SKF_NET_OFF: the index, in
   // the order the listeners of the port began listening, of the one to take it.
   sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF)),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 2),
      // IPv6: the TCP header follows the fixed header (a connection's first packet has no other).
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 40)),
      BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
      // IPv4: past a header of its own length.
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, static_cast<uint32_t>(SKF_NET_OFF)),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, static_cast<uint32_t>(SKF_NET_OFF)),
      // The source port.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, MsgLib::kPrivilegedPortEnd, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
   };
   sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
   Ref<System::TCPServerSocket> members;
   try {
      System::GetSystemFactory()->CreateTCPServerSocket(&members);
      members->SetSharedPort(true);
      members->BindAndListen(address, static_cast<int>(port));
      if (first->SetSockOpt(SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
         ThrowSystemException(errno);
      }
      return members;
   } catch (const Exception &e) {
      if (members) {
         members->Close();
      }
      static std::atomic<bool> said{false};
      if (!said.exchange(true)) {
         LogMsg(kLogWarning, "Connections from privileged ports to %1:%2 wait in one queue with all others: %3",
                address, port, e.GetMessage());
      }
      return Ref<System::TCPServerSocket>();
   }
}

// The acceptor whose callback the thread is in, if any.
thread_local const AcceptorImpl *tDelivering = nullptr;

}  // namespace

class AcceptorImpl::DeliveryScope {
public:
   explicit DeliveryScope(AcceptorImpl &acceptor) : _acceptor(acceptor), _outer(tDelivering) {
      tDelivering = &acceptor;
   }
   ~DeliveryScope() {
      tDelivering = _outer;
      _acceptor.EndDelivery();
   }
   DeliveryScope(const DeliveryScope &) = delete;
   DeliveryScope &operator=(const DeliveryScope &) = delete;

private:
   AcceptorImpl &_acceptor;
   const AcceptorImpl *_outer;
};

struct AcceptorImpl::Waiting {
   std::string peer;
   Ref<System::Stream> stream;
   // Once its handshake has started (lock held).
   Ref<Ssl::SSLStream> tls;
   // When it took its place, or (in the first stage) when its record became whole (monotonic).
   int64_t since = 0;
   // Where it waits, null once it has left (lock held).
   Stage *stage = nullptr;
   std::list<WaitingRef>::iterator position;
   // Its first record is whole, and it waits for a handshake place (lock held).
   bool ready = false;
   std::list<WaitingRef>::iterator readyPosition;
   // It has sent something, and the low-water mark set on its socket (lock held).
   bool heard = false;
   int lowWater = 1;
   // From an address of the cluster's hosts, and holding one of the places kept for it (lock held).
   bool member = false;
   bool reserved = false;
};

struct AcceptorImpl::Displaced {
   WaitingRef entry;
   uint32_t waiting = 0;
   uint32_t limit = 0;
   Ref<System::Stream> stream;
   Ref<Ssl::SSLStream> tls;
};

namespace {

// What a summary says of each kind of line, after how many more connections.
const char *const kStrangerWhat[] = {
   "were dropped, every TLS handshake place being taken",
   "were dropped, every place of connections waiting for their first bytes being taken",
   "were dropped on arrival, every place of connections waiting for their first bytes being young",
   "were closed, having sent nothing in time",
   "were closed, their first TLS record not whole in time",
   "were closed, their first bytes no TLS handshake record",
   "were closed, having found no TLS handshake place in time",
   "failed their TLS handshake",
   "were dropped, their TLS handshake leaving no peer binding info",
};

}  // namespace

AcceptorImpl::AcceptorImpl(const MsgLib::AcceptCallback &callback, System::TCPServerSocket *socket,
                           const std::string &address, uint32_t port, System::TCPServerSocket *members)
    : _callback(callback),
      _sockets{Ref<System::TCPServerSocket>(socket)},
      _address(address),
      _port(port),
      _helloTimeoutMicros(1000 * static_cast<int64_t>(Bound(3000, "ravik.clusterHelloTimeoutMs"))) {
   static_assert(std::size(kStrangerWhat) == kStrangerLines);
   const uint32_t max = Bound(64, "ravik.maxPendingClusterHandshakes");
   const uint32_t maxPerPeer = Bound(8, "ravik.maxPendingClusterHandshakesPerPeer");
   // Young places are kept for a third of the hello time-out: many round trips, and a waiter with
   // a whole record still finds a place well within its own hello time.
   const int64_t protect = _helloTimeoutMicros / 3;
   _handshaking.dropFormat = "Dropping connection from %1: %2 TLS handshakes already waiting (limit %3)";
   _handshaking.max = max;
   _handshaking.maxPerPeer = maxPerPeer;
   _handshaking.protectMicros = protect;
   // A connection that has said nothing holds only its descriptor.
   _silent.dropFormat = "Dropping connection from %1: %2 connections already waiting for their first bytes (limit %3)";
   _silent.max = Times(max, kSilentShare);
   _silent.maxPerPeer = Times(maxPerPeer, kSilentShare);
   _silent.protectMicros = protect;
   if (members != nullptr) {
      _sockets.emplace_back(members);
   }
   _retries.resize(_sockets.size());
   System::GetStreamEnvironment().GetCurrentWorkQueue(_queue);
   std::vector<ZarvSummedLines::Kind> kinds;
   for (size_t i = 0; i < kStrangerLines; ++i) {
      kinds.push_back({i == kHandshakeFailed || i == kNoBinding ? kLogError : kLogWarning,
                       std::string("connections ") + kStrangerWhat[i]});
   }
   Ref<System::WorkQueue> queue = _queue;
   _strangers =
      new ZarvSummedLines(MsgLib::GetLogger(), std::move(kinds), kStrangerIntervalMicros,
                          [queue](const std::function<void()> &functor, int64_t due, Ref<System::ScheduledItem> &out) {
                             if (queue) {
                                queue->Schedule([functor](System::ScheduledItem *) { functor(); },
                                                std::max<int64_t>(due - System::GetMonotonicMicros(), 0), out);
                             }
                          });
}

AcceptorImpl::~AcceptorImpl() = default;

void AcceptorImpl::Close() {
   std::vector<Ref<System::ScheduledItem>> retries;
   {
      std::lock_guard<std::mutex> hold(_retryMutex);
      retries.swap(_retries);
   }
   for (const Ref<System::ScheduledItem> &retry : retries) {
      if (retry) {
         retry->Cancel();
      }
   }
   Ref<System::ScheduledItem> tick;
   std::vector<WaitingRef> silent;
   {
      std::lock_guard<std::mutex> hold(_waitingMutex);
      // Set under the lock: a connection accepted from now on finds it set and is closed at once,
      // one accepted before is collected here.
      _closed.store(true);
      tick = std::move(_tick);
      _tickAt = INT64_MIN;
      // No tick ends them now.
      silent.assign(_silent.entries.begin(), _silent.entries.end());
      for (const WaitingRef &entry : silent) {
         LeaveLocked(entry, &_silent);
      }
   }
   if (tick) {
      tick->Cancel();
   }
   {
      // No call of the callback begins from now on; one that began ends before Close does,
      // unless Close comes from within it.
      std::unique_lock<std::mutex> hold(_deliveryMutex);
      const uint32_t own = tDelivering == this ? 1 : 0;
      _deliveryEnded.wait(hold, [&] { return _delivering <= own; });
   }
   for (const WaitingRef &entry : silent) {
      entry->stream->Close();
   }
   for (const Ref<System::TCPServerSocket> &socket : _sockets) {
      socket->Close();
   }
   // What was counted is written now, and the few lines left are written as they come.
   _strangers->Close();
}

void AcceptorImpl::StartAccept() {
   for (size_t listener = 0; listener < _sockets.size(); ++listener) {
      StartAccept(listener);
   }
}

void AcceptorImpl::StartAccept(size_t listener) {
   Ref<AcceptorImpl> self(this);
   _sockets[listener]->AsyncAccept([self, listener](System::ServerSocket *, Exception *error, System::Stream *stream) {
      self->AcceptComplete(listener, error, stream);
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

void AcceptorImpl::Rearm(size_t listener, bool pause) {
   if (_closed.load()) {
      return;
   }
   if (pause && _queue) {
      Ref<AcceptorImpl> self(this);
      Ref<System::ScheduledItem> item;
      _queue->Schedule([self, listener](System::ScheduledItem *) { self->Rearm(listener, false); }, kRetryMicros, item);
      std::lock_guard<std::mutex> hold(_retryMutex);
      if (listener < _retries.size()) {
         _retries[listener] = item;
      }
      return;
   }
   try {
      StartAccept(listener);
   } catch (const Exception &e) {
      LogMsg(kLogWarning, "Failed to accept connection: %1", &e);
      ListenerGone();
   }
}

void AcceptorImpl::ListenerGone() {
   // The callback hears of it unless the owner has closed the acceptor meanwhile.
   if (!BeginDelivery()) {
      return;
   }
   DeliveryScope scope(*this);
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

void AcceptorImpl::AcceptComplete(size_t listener, Exception *error, System::Stream *stream) {
   if (error != nullptr) {
      const bool cancelled = _closed.load() || dynamic_cast<CanceledException *>(error) != nullptr;
      // A close ends both listeners' accepts: one line says so, as it did with one listener.
      if (!cancelled || listener == 0) {
         LogMsg(kLogWarning, "Failed to accept connection: %1", error);
      }
      if (cancelled) {
         return;
      }
      if (IsTransient(*error)) {
         // Descriptors or memory run short for a while; trying at once would only spin.
         Rearm(listener, true);
      } else {
         ListenerGone();
      }
      return;
   }
   // The next connection is accepted while this one is set up.
   Rearm(listener, false);
   if (MsgLib::GetUseSSL()) {
      auto entry = std::make_shared<Waiting>();
      uint32_t peerPort = 0;
      entry->peer = PeerAddress(stream, peerPort);
      entry->stream = stream;
      Displaced displaced;
      enum { kWaits, kRefused, kClosed } taken = kWaits;
      {
         std::lock_guard<std::mutex> hold(_waitingMutex);
         const int64_t now = System::GetMonotonicMicros();
         // Any process of a host shares its address; only a privileged one, the host's agent, can
         // connect from a port below 1024.
         entry->member = _members.count(entry->peer) != 0 && peerPort > 0 && peerPort < MsgLib::kPrivilegedPortEnd;
         if (_closed.load()) {
            // Accepted as the listener closed: nothing would ever time it out.
            taken = kClosed;
         } else if (EnterLocked(_silent, entry, now, displaced)) {
            ScheduleTickLocked(NextTickLocked(), now);
         } else {
            taken = kRefused;
         }
      }
      if (taken != kWaits) {
         if (taken == kRefused) {
            const uint32_t waiting = _silent.max;
            Stranger(kRefusedSilent, entry->peer,
                     [&] { LogMsg(kLogWarning, _silent.dropFormat, entry->peer, waiting, _silent.max); });
         }
         entry->stream->Close();
         return;
      }
      Displace(_silent, displaced);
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
   if (entry->reserved) {
      auto kept = stage->reservedByPeer.find(entry->peer);
      if (kept != stage->reservedByPeer.end() && --kept->second == 0) {
         stage->reservedByPeer.erase(kept);
      }
      --stage->reserved;
      entry->reserved = false;
   }
   if (entry->ready) {
      _ready.erase(entry->readyPosition);
      entry->ready = false;
   }
   entry->stage = nullptr;
   return true;
}

bool AcceptorImpl::Leave(const WaitingRef &entry, const Stage *from) {
   std::lock_guard<std::mutex> hold(_waitingMutex);
   return LeaveLocked(entry, from);
}

AcceptorImpl::WaitingRef AcceptorImpl::TakeableLocked(Stage &stage, const std::string &peer, int64_t now) {
   auto countOf = [&stage](const std::string &address) {
      auto it = stage.byPeer.find(address);
      return it != stage.byPeer.end() ? it->second : 0;
   };
   const bool ownAtBound = countOf(peer) >= stage.maxPerPeer;
   WaitingRef best;
   int bestRank = 0;
   uint32_t bestCount = 0;
   // Oldest first: the young ones at the end are kept.
   for (const WaitingRef &e : stage.entries) {
      if (e->reserved) {
         // Kept for its host: no newcomer takes it.
         continue;
      }
      if (now - e->since < stage.protectMicros) {
         break;
      }
      // A connection still short of its record before one that has it; the newcomer's own address
      // first when it holds its share; then the address with the most places; then the oldest.
      const int rank = (e->ready ? 0 : 2) + (ownAtBound && e->peer == peer ? 1 : 0);
      const uint32_t count = countOf(e->peer);
      if (!best || rank > bestRank || (rank == bestRank && count > bestCount)) {
         best = e;
         bestRank = rank;
         bestCount = count;
      }
   }
   return best;
}

void AcceptorImpl::PutLocked(Stage &stage, const WaitingRef &entry, int64_t now) {
   entry->since = now;
   stage.entries.push_back(entry);
   entry->position = std::prev(stage.entries.end());
   entry->stage = &stage;
   ++stage.byPeer[entry->peer];
}

bool AcceptorImpl::EnterLocked(Stage &stage, const WaitingRef &entry, int64_t now, Displaced &displaced) {
   if (entry->member) {
      // A host of the cluster has its share of places beside those that everyone shares, so no
      // flood from other addresses, however fast, decides whether it gets in.
      auto kept = stage.reservedByPeer.find(entry->peer);
      if (kept == stage.reservedByPeer.end() || kept->second < stage.maxPerPeer) {
         LeaveLocked(entry, nullptr);
         PutLocked(stage, entry, now);
         entry->reserved = true;
         ++stage.reservedByPeer[entry->peer];
         ++stage.reserved;
         return true;
      }
   }
   if (stage.entries.size() - stage.reserved >= stage.max) {
      WaitingRef taken = TakeableLocked(stage, entry->peer, now);
      if (!taken) {
         return false;
      }
      auto counted = stage.byPeer.find(taken->peer);
      const uint32_t ofPeer = counted != stage.byPeer.end() ? counted->second : 0;
      if (taken->peer == entry->peer && ofPeer >= stage.maxPerPeer) {
         displaced.waiting = ofPeer;
         displaced.limit = stage.maxPerPeer;
      } else {
         displaced.waiting = static_cast<uint32_t>(stage.entries.size());
         displaced.limit = stage.max;
      }
      displaced.entry = taken;
      displaced.stream = taken->stream;
      displaced.tls = taken->tls;
      LeaveLocked(taken, &stage);
   }
   LeaveLocked(entry, nullptr);
   PutLocked(stage, entry, now);
   return true;
}

void AcceptorImpl::Displace(const Stage &stage, Displaced &displaced) {
   if (!displaced.entry) {
      return;
   }
   Stranger(&stage == &_handshaking ? kDroppedHandshake : kDroppedSilent, displaced.entry->peer,
            [&] { LogMsg(kLogWarning, stage.dropFormat, displaced.entry->peer, displaced.waiting, displaced.limit); });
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
      // A read of nothing completes once the peer has sent something (as much as the low-water mark
      // asks for), or has gone.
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

int64_t AcceptorImpl::NextTickLocked() const {
   int64_t next = INT64_MAX;
   if (!_silent.entries.empty()) {
      next = _silent.entries.front()->since + _helloTimeoutMicros;
   }
   // A waiter gets a place once the oldest place has grown old.
   if (!_ready.empty()) {
      for (const WaitingRef &e : _handshaking.entries) {
         // A place kept for a host of the cluster is no one else's, however old.
         if (!e->reserved) {
            next = std::min(next, e->since + _handshaking.protectMicros);
            break;
         }
      }
   }
   return next;
}

void AcceptorImpl::ScheduleTickLocked(int64_t at, int64_t now) {
   // One tick at a time is enough, unless this one is due sooner.
   if (at == INT64_MAX || at >= _tickAt || !_queue || _closed.load()) {
      return;
   }
   _tickAt = at;
   Ref<AcceptorImpl> self(this);
   Ref<System::ScheduledItem> item;
   _queue->Schedule([self, at](System::ScheduledItem *) { self->Tick(at); }, std::max<int64_t>(at - now, 0), item);
   _tick = item;
}

void AcceptorImpl::Tick(int64_t at) {
   struct Closing {
      WaitingRef entry;
      StrangerLine kind;
   };
   std::vector<Closing> closing;
   {
      std::lock_guard<std::mutex> hold(_waitingMutex);
      if (_closed.load()) {
         return;
      }
      if (_tickAt == at) {
         _tickAt = INT64_MAX;
      }
      const int64_t now = System::GetMonotonicMicros();
      // The oldest come first: the tick stops at the first that may still finish its record.
      while (!_silent.entries.empty() && now - _silent.entries.front()->since >= _helloTimeoutMicros) {
         const WaitingRef entry = _silent.entries.front();
         closing.push_back({entry, entry->ready   ? kNoHandshakePlace
                                   : entry->heard ? kNoWholeRecord
                                                  : kNothingReceived});
         LeaveLocked(entry, &_silent);
      }
   }
   const int64_t ms = _helloTimeoutMicros / 1000;
   for (const Closing &c : closing) {
      const std::string &peer = c.entry->peer;
      Stranger(c.kind, peer, [&] {
         switch (c.kind) {
         case kNoHandshakePlace:
            LogMsg(kLogWarning, "Closing connection from %1: no TLS handshake place within %2 ms", peer, ms);
            break;
         case kNoWholeRecord:
            LogMsg(kLogWarning, "Closing connection from %1: no whole TLS record within %2 ms", peer, ms);
            break;
         default:
            LogMsg(kLogWarning, "Closing connection from %1: nothing received within %2 ms", peer, ms);
            break;
         }
      });
      c.entry->stream->Close();
   }
   // Places may have grown old; Promote also schedules the next tick.
   Promote();
}

AcceptorImpl::Heard AcceptorImpl::ExamineLocked(Waiting &entry, int fd) {
   unsigned char header[kRecordHeader];
   const ssize_t n = ::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
   if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // Closed or reset: a peer that left is not worth a TLS object.
      return Heard::kGone;
   }
   if (n < 0) {
      // A wake-up with nothing to read is waited out again.
      return Heard::kNotYet;
   }
   entry.heard = true;
   if (header[0] != kHandshakeRecord) {
      return Heard::kNoHandshakeRecord;
   }
   size_t needed = kRecordHeader;
   if (static_cast<size_t>(n) == kRecordHeader) {
      const size_t length = size_t{header[3]} << 8 | header[4];
      // A handshake record carries at least part of a message.
      if (length == 0 || length > kMaxRecordLength) {
         return Heard::kNoHandshakeRecord;
      }
      needed += length;
   }
   auto queued = [fd] {
      int bytes = 0;
      return ::ioctl(fd, FIONREAD, &bytes) == 0 ? static_cast<size_t>(std::max(bytes, 0)) : 0;
   };
   // A peer that has shut its side can finish no handshake (its own last flight is still to come),
   // nor the rest of a record: it is not worth a TLS object, nor the work of a key exchange.
   pollfd shut{fd, POLLRDHUP, 0};
   if (::poll(&shut, 1, 0) > 0 && (shut.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      return Heard::kGone;
   }
   if (queued() >= needed) {
      return Heard::kWhole;
   }
   if (entry.lowWater != static_cast<int>(needed)) {
      entry.lowWater = static_cast<int>(needed);
      SetLowWater(fd, entry.lowWater);
   }
   // What came while the mark was set wakes no one.
   return queued() >= needed ? Heard::kWhole : Heard::kNotYet;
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
   Heard heard = Heard::kWhole;
   {
      // Whoever closes a waiting connection takes it out of its stage first, under this lock:
      // while it is still here, its descriptor is its own.
      std::lock_guard<std::mutex> hold(_waitingMutex);
      if (entry->stage != &_silent || entry->ready) {
         return;
      }
      if (io) {
         const int fd = io->GetNativeHandle();
         heard = ExamineLocked(*entry, fd);
         if (heard == Heard::kWhole && entry->lowWater != 1) {
            // The TLS layer and the connection read whatever has come.
            entry->lowWater = 1;
            SetLowWater(fd, 1);
         }
      }
      if (heard == Heard::kGone || heard == Heard::kNoHandshakeRecord) {
         LeaveLocked(entry, &_silent);
      } else if (heard == Heard::kWhole) {
         // It waits for a handshake place at the end of its stage, with a hello time of its own.
         _silent.entries.erase(entry->position);
         _silent.entries.push_back(entry);
         entry->position = std::prev(_silent.entries.end());
         entry->since = System::GetMonotonicMicros();
         entry->ready = true;
         _ready.push_back(entry);
         entry->readyPosition = std::prev(_ready.end());
      }
   }
   switch (heard) {
   case Heard::kNoHandshakeRecord:
      Stranger(kNoHandshakeRecord, entry->peer, [&] {
         LogMsg(kLogWarning, "Closing connection from %1: its first bytes are no TLS handshake record", entry->peer);
      });
      entry->stream->Close();
      break;
   case Heard::kGone:
      entry->stream->Close();
      break;
   case Heard::kNotYet:
      AwaitHello(entry);
      break;
   case Heard::kWhole:
      Promote();
      break;
   }
}

void AcceptorImpl::SetMemberAddresses(const std::set<std::string> &addresses) {
   std::lock_guard<std::mutex> hold(_waitingMutex);
   _members = addresses;
}

void AcceptorImpl::Promote() {
   std::vector<WaitingRef> promoted;
   std::vector<Displaced> displaced;
   {
      std::lock_guard<std::mutex> hold(_waitingMutex);
      if (_closed.load()) {
         return;
      }
      const int64_t now = System::GetMonotonicMicros();
      // The oldest waiter first; once a stranger finds no place, so would every later one, but a
      // host of the cluster behind them may still have one of its own.
      bool strangersWait = false;
      for (auto it = _ready.begin(); it != _ready.end();) {
         const WaitingRef next = *it++;
         if (strangersWait && !next->member) {
            continue;
         }
         Displaced d;
         if (!EnterLocked(_handshaking, next, now, d)) {
            strangersWait = strangersWait || !next->member;
            continue;
         }
         promoted.push_back(next);
         if (d.entry) {
            displaced.push_back(std::move(d));
         }
      }
      ScheduleTickLocked(NextTickLocked(), now);
   }
   for (Displaced &d : displaced) {
      Displace(_handshaking, d);
   }
   for (const WaitingRef &entry : promoted) {
      ServerHandshake(entry);
   }
}

void AcceptorImpl::Stranger(StrangerLine kind, const std::string &peer, const std::function<void()> &say) {
   if (_strangers->Note(kind, peer)) {
      say();
   }
}

void AcceptorImpl::ServerHandshake(const WaitingRef &entry) {
   // The handshake waits for the peer on the reactor, bounded by the handshake time-out, and holds
   // no thread meanwhile: silent peers hold up neither another peer's handshake nor the agent's
   // own connects, whose handshakes wait on the reactor too.
   Ref<Ssl::SSLStream> tls;
   try {
      // Both ends of cluster connections use the agent's server context.
      Ref<Ssl::SSLContext> context = ZarvCommon::GetServerSslContext();
      if (!context) {
         throw NotInitializedException("No TLS context for cluster connections");
      }
      context->CreateStream(entry->stream.GetPtr(), tls);
      // Anyone can open a handshake here and let it stall until the time-out closes it.
      const std::string peer = entry->peer;
      System::SetTimeoutLineGate(tls.GetPtr(),
                                 [peer] { return MsgLib::NoteLine(MsgLib::kAcceptedStreamTimedOut, peer); });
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
      const bool left = Leave(entry, nullptr);
      if (tls) {
         tls->Close();
      } else {
         entry->stream->Close();
      }
      if (left) {
         Promote();
      }
   }
}

void AcceptorImpl::ServerHandshakeComplete(const WaitingRef &entry, Ssl::SSLStream *tls, Exception *error) {
   if (!Leave(entry, &_handshaking)) {
      // Displaced, and said so then.
      tls->Close();
      return;
   }
   // Its place is free for a waiter.
   Promote();
   if (error != nullptr) {
      Stranger(kHandshakeFailed, entry->peer,
               [&] { LogMsg(kLogError, "Error %1 creating ssl stream or doing handshake", error); });
      tls->Close();
      return;
   }
   Ref<System::BindingInfo> binding;
   if (!MsgConnectionImpl::GetSSLBindingInfo(tls, binding, true)) {
      // A stranger's hello that ended so costs two lines, summed as the port's other strangers.
      Stranger(kNoBinding, entry->peer, [] {
         LogMsg(kLogError, "No peer binding info on ssl connection");
         LogMsg(kLogError, "No binding info - dropping the connection");
      });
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

bool AcceptorImpl::BeginDelivery() {
   std::lock_guard<std::mutex> hold(_deliveryMutex);
   if (_closed.load()) {
      return false;
   }
   ++_delivering;
   return true;
}

void AcceptorImpl::EndDelivery() {
   {
      std::lock_guard<std::mutex> hold(_deliveryMutex);
      --_delivering;
   }
   _deliveryEnded.notify_all();
}

void AcceptorImpl::DeliverConnection(MsgConnectionImpl *connection) {
   // Accepted as the acceptor closed: its owner, which may be gone, never hears of it.
   if (!BeginDelivery()) {
      connection->Close();
      return;
   }
   MsgLib::DeadConnectionCallback dead;
   {
      DeliveryScope scope(*this);
      try {
         _callback(this, connection, dead);
      } catch (const Exception &e) {
         LogMsg(kLogVerbose, "Accept completion callback error %1", &e);
         return;
      }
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
      // Shared only with the listener of privileged ports below: a second agent on the port is
      // still refused.
      socket->SetSharedPort(false);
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
   SayWhetherLowPortsArePrivileged();
   Ref<System::TCPServerSocket> members = ListenForPrivilegedPorts(socket.GetPtr(), address, bound);
   Ref<AcceptorImpl> acceptor(new AcceptorImpl(callback, socket.GetPtr(), address, bound, members.GetPtr()));
   acceptor->StartAccept();
   out = acceptor;
}

}  // namespace MsgLib
