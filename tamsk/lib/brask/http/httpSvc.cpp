#include "tamsk/lib/brask/http/httpSvc.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/streamBase.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/http/request.h"
#include "tamsk/lib/brask/http/strangerLines.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace Http {
namespace {

// How far a connection's request has come, the least first.
enum class Progress { kSilent, kPartialHead, kWholeHead, kWholeRequest, kUnreadable };
constexpr size_t kLineKinds = static_cast<size_t>(Progress::kWholeRequest) + 1;

// What has come on a connection, looked at without reading it (the bytes stay for the connection).
struct Arrival {
   Progress progress = Progress::kUnreadable;
   // Once its head is whole: the bytes of the whole request.
   size_t needed = 0;
   // All that the system holds for it.
   size_t queued = 0;
   // Its peer has ended its side or reset it: nothing more comes.
   bool gone = false;
   // The system would wake a wait for it now (the low-water mark counts).
   bool readable = false;
};

// The most of a request that is looked at before the connection reads it: one that needs more is
// neither taken for whole nor waited for.
constexpr size_t kPeekBytes = 16384;

// Calls fn with the stream's descriptor (-1 once it is closed) while the stream's lock is held, so
// that no close meanwhile (a time-out's, say) can hand the number to another connection.
template <class Fn>
auto WithDescriptor(System::Stream *stream, Fn fn) -> decltype(fn(-1)) {
   auto *generic = dynamic_cast<System::GenericStream *>(stream);
   if (generic == nullptr) {
      return fn(-1);
   }
   System::LockHolder<System::GenericStream> hold(*generic);
   Ref<System::StreamIoObject> io = generic->GetIoObject();
   return fn(io ? io->GetNativeHandle() : -1);
}

// Read the way the connection reads a head, so that what is judged whole here is whole there.
Arrival PeekRequest(int fd) {
   Arrival arrival;
   if (fd < 0) {
      // A stream with no descriptor to look at (one that another layer wraps): it takes a free
      // place as any other, and never waits in line, where nothing would wake it.
      arrival.progress = Progress::kUnreadable;
      return arrival;
   }
   // Looked at before the bytes: whatever came before the end is there for the look that follows.
   pollfd shut{fd, POLLIN | POLLRDHUP, 0};
   const bool polled = ::poll(&shut, 1, 0) > 0;
   arrival.gone = polled && (shut.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
   arrival.readable = polled && (shut.revents & POLLIN) != 0;
   // Counted before the look too: bytes that come between the two are then in the look, or else
   // in neither, and the wake-up they give is new bytes. Counted after, they would be in the count
   // and not in the look, and the wait they end would find nothing new.
   int counted = 0;
   const bool countable = ::ioctl(fd, FIONREAD, &counted) == 0;
   std::array<char, kPeekBytes> bytes;
   const ssize_t count = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
   if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arrival.progress = Progress::kSilent;
      return arrival;
   }
   if (count <= 0) {
      arrival.gone = true;
      arrival.progress = count == 0 ? Progress::kSilent : Progress::kUnreadable;
      return arrival;
   }
   const size_t seen = static_cast<size_t>(count);
   // More than the look holds when a request is larger than it.
   arrival.queued = countable ? std::max(static_cast<size_t>(std::max(counted, 0)), seen) : seen;
   uint64_t needed = 0;
   switch (RequestImpl::Frame(bytes.data(), seen, needed)) {
   case RequestImpl::Framing::kPartialHead:
      arrival.progress = seen < bytes.size() ? Progress::kPartialHead : Progress::kUnreadable;
      break;
   case RequestImpl::Framing::kBodyComing:
      arrival.progress = needed <= bytes.size() ? Progress::kWholeHead : Progress::kUnreadable;
      break;
   case RequestImpl::Framing::kWhole:
      arrival.progress = Progress::kWholeRequest;
      break;
   default:
      arrival.progress = Progress::kUnreadable;
      break;
   }
   arrival.needed = static_cast<size_t>(needed);
   return arrival;
}

// Readable only once so many bytes wait: a wait for the rest of a request wakes once it is here,
// not for every piece of it. False when the stream is closed already.
bool SetLowWater(System::Stream *stream, int bytes) {
   return WithDescriptor(stream, [bytes](int fd) {
      return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
   });
}

}  // namespace

// The accepted connections that are open. Each holds a descriptor, so they are bounded; and so that
// whoever fills the bound first does not decide who else gets in, a newcomer at the bound takes
// the place of the connection that has waited longest for its client: one that sent nothing yet,
// half a request, or nothing since its last answer. A place cannot be taken while it is young
// (far longer than a client needs to send its request), so that a stranger who comes back as soon
// as it is closed closes at most one place per place and age, instead of running a chain of
// closes and renewals. A newcomer whose whole request came with it (the administrator's login,
// say) is no stranger waiting to stall: it takes the oldest waiting place, young or not. It cannot
// run a chain either, for a whole request is answered, and whoever sends those at once pays for
// each what a client of the API pays.
//
// A newcomer refused a place waits in a line, among at most as many as there are places (eight at
// least), for the rest of its request or, once that is here, for a place: a client writes its head
// and its body one after the other, and the body comes a moment later; a stranger that stalls never
// sends the rest. A whole request in line takes the first place that waits for its client or is
// freed, and while one waits, a connection whose answer ends gives its place up rather than go on
// to its next request: callers that keep a request queued on every place cannot keep anyone out.
// When the line is full, the least advanced connection in it makes room (part of a head before a
// whole head whose body is coming, that before a whole request), the longest waiter of its kind
// first; a newcomer less advanced than all of them is closed. Those that sent nothing yet wait in
// a part of the line of the same size and make room only for one another. A connection in line
// whose peer has gone is closed at once; it is woken only by new bytes (the system holds the
// wake-up until as many are here as it needs next), and its time runs from its arrival.
class ConnectionTable {
public:
   enum class Outcome { kAdmitted, kWaits, kClosed, kGone };

   ConnectionTable(int32_t bound, int64_t youngMicros, Service::Logger *logger)
       : _bound(bound),
         _youngMicros(youngMicros),
         _lineBound(static_cast<size_t>(std::max<int32_t>(8, bound))),
         _logger(logger) {}

   // The table decides under its lock and touches no stream there: a stream's own lock may be held
   // by whoever calls it (the last reference to a connection can go inside its stream's
   // completion). What it decided for others is done once the lock is let go.
   struct Afterwards {
      // Closed to make room.
      std::vector<Ref<System::Stream>> closing;
      // Seated from the line while their wait for bytes was out: woken.
      std::vector<Ref<System::Stream>> waking;
      // Let go after the lock: a last reference may close its stream.
      std::vector<Ref<System::Stream>> released;
   };

   // A newcomer: admitted, waits in line (lowWater then says when to wake it; the caller sets it
   // and calls StartWatch), or to be closed. closedHere is set when the table closes the connection.
   Outcome Arrive(const System::Stream *key, System::Stream *stream,
                  const std::shared_ptr<std::atomic<bool>> &closedHere, const Arrival &arrival, int &lowWater) {
      Afterwards after;
      Outcome outcome = Outcome::kClosed;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         outcome = ArriveLocked(key, stream, closedHere, arrival, lowWater, after);
      }
      Finish(after);
      return outcome;
   }
   // The wait of a connection in line ended without an error; arrival is what has come (looked at
   // once the wait ended). kGone: it was closed meanwhile, by whoever took it out of the line.
   Outcome Woken(const System::Stream *key, const Arrival &arrival, int &lowWater) {
      Afterwards after;
      Outcome outcome = Outcome::kGone;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         outcome = WokenLocked(key, arrival, lowWater, after);
      }
      Finish(after);
      return outcome;
   }
   // The connection's low-water mark is set: kWaits when its wait is to start, kAdmitted when it
   // was given a place meanwhile, kGone when it was closed meanwhile.
   Outcome StartWatch(const System::Stream *key) {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _inLine.find(key);
      if (found != _inLine.end()) {
         found->second->watching = true;
         return Outcome::kWaits;
      }
      return _entries.count(key) != 0 ? Outcome::kAdmitted : Outcome::kGone;
   }
   // An answer ended and the connection would go on: false when it is to give its place up (and
   // close) for a whole request in line.
   bool AnswerEnded(const System::Stream *key) {
      Afterwards after;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         if (WaitersOf(Progress::kWholeRequest).empty() || _entries.count(key) == 0) {
            return true;
         }
         ++_displaced;
         ReportLocked(System::GetMonotonicMicros());
         ForgetPlaceLocked(key, after);
      }
      Finish(after);
      return false;
   }
   // The connection is gone, from its place or from the line.
   void Remove(const System::Stream *key) {
      Afterwards after;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         _seatedWhileWaiting.erase(key);
         ForgetPlaceLocked(key, after);
         LeaveLineLocked(key, after);
      }
      Finish(after);
   }
   void ReadStarted(const System::Stream *key) { Change(key, 1, false); }
   void ReadEnded(const System::Stream *key) { Change(key, -1, false); }
   // A read of a place's bytes is out: the place waits for its client again. A whole request that
   // came while no place waited (each was between two reads of its head, say) waits in line for
   // one, and takes this one now rather than when the next newcomer or close comes.
   void ReadOut() {
      Afterwards after;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         if (WaitersOf(Progress::kWholeRequest).empty()) {
            return;
         }
         SeatWaitersLocked(System::GetMonotonicMicros(), after);
      }
      Finish(after);
   }
   // An answer went out: the wait for the next request starts afresh.
   void Wrote(const System::Stream *key) { Change(key, 0, true); }
   size_t Size() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _entries.size();
   }
   size_t Waiting() {
      std::lock_guard<std::mutex> hold(_mutex);
      size_t waiting = 0;
      for (const auto &entry : _entries) {
         waiting += entry.second.reads > 0 ? 1 : 0;
      }
      return waiting;
   }
   size_t InLine() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _inLine.size();
   }
   bool Contains(const System::Stream *key) {
      std::lock_guard<std::mutex> hold(_mutex);
      return _entries.count(key) != 0;
   }

private:
   struct Entry {
      Ref<System::Stream> stream;
      std::shared_ptr<std::atomic<bool>> closedHere;
      // Reads of the client's bytes outstanding.
      int32_t reads;
      // Monotonic microseconds: since when the connection waits for its client.
      int64_t since;
      // Its whole request is here and no answer has gone out yet: its reads end at once, and it
      // waits for no one.
      bool requestHere;
   };

   struct Held {
      const System::Stream *key;
      Ref<System::Stream> stream;
      std::shared_ptr<std::atomic<bool>> closedHere;
      Progress progress;
      // What the system held for it when it was last looked at.
      size_t queued;
      // The low-water mark asked for its socket.
      int lowWater;
      // Its wait for bytes is out.
      bool watching;
   };
   using Waiters = std::list<Held>;

   Waiters &WaitersOf(Progress progress) { return _line[static_cast<size_t>(progress)]; }
   bool RoomLocked() const { return _bound <= 0 || _entries.size() < static_cast<size_t>(_bound); }
   std::unordered_map<const System::Stream *, Entry>::iterator OldestWaitingLocked() {
      auto oldest = _entries.end();
      for (auto it = _entries.begin(); it != _entries.end(); ++it) {
         if (it->second.reads > 0 && !it->second.requestHere &&
             (oldest == _entries.end() || it->second.since < oldest->second.since)) {
            oldest = it;
         }
      }
      return oldest;
   }
   void DisplaceLocked(std::unordered_map<const System::Stream *, Entry>::iterator place, int64_t now,
                       Afterwards &after) {
      ++_displaced;
      place->second.closedHere->store(true);
      after.closing.push_back(std::move(place->second.stream));
      _entries.erase(place);
      ReportLocked(now);
   }
   void SeatLocked(const System::Stream *key, System::Stream *stream,
                   const std::shared_ptr<std::atomic<bool>> &closedHere, bool requestHere, int64_t now) {
      _entries[key] = Entry{Ref<System::Stream>(stream), closedHere, 0, now, requestHere};
   }
   // A place for the newcomer: free, or taken from the connection that waited longest for its
   // client (once it is no longer young, unless the newcomer's request is whole).
   bool AdmitLocked(const System::Stream *key, System::Stream *stream,
                    const std::shared_ptr<std::atomic<bool>> &closedHere, bool wholeRequest, int64_t now,
                    Afterwards &after) {
      if (!RoomLocked()) {
         auto oldest = OldestWaitingLocked();
         if (oldest == _entries.end() || (now - oldest->second.since < _youngMicros && !wholeRequest)) {
            return false;
         }
         DisplaceLocked(oldest, now, after);
      }
      SeatLocked(key, stream, closedHere, wholeRequest, now);
      return true;
   }
   void RefuseLocked(int64_t now) {
      ++_refused;
      ReportLocked(now);
   }
   Outcome ArriveLocked(const System::Stream *key, System::Stream *stream,
                        const std::shared_ptr<std::atomic<bool>> &closedHere, const Arrival &arrival, int &lowWater,
                        Afterwards &after) {
      const int64_t now = System::GetMonotonicMicros();
      const bool whole = arrival.progress == Progress::kWholeRequest;
      if (arrival.gone && !whole) {
         // Nothing more comes: nothing to wait for.
         return Outcome::kClosed;
      }
      // Whole requests in line come first, to whatever place has come free or waits meanwhile.
      SeatWaitersLocked(now, after);
      if ((!whole || WaitersOf(Progress::kWholeRequest).empty()) &&
          AdmitLocked(key, stream, closedHere, whole, now, after)) {
         return Outcome::kAdmitted;
      }
      if (arrival.gone || arrival.progress == Progress::kUnreadable ||
          !EnterLineLocked(
             Held{key, Ref<System::Stream>(stream), closedHere, arrival.progress, arrival.queued, 1, false}, now,
             after)) {
         RefuseLocked(now);
         return Outcome::kClosed;
      }
      return AwaitLocked(key, arrival, now, lowWater, after);
   }
   Outcome WokenLocked(const System::Stream *key, const Arrival &arrival, int &lowWater, Afterwards &after) {
      if (_seatedWhileWaiting.erase(key) != 0) {
         return Outcome::kAdmitted;
      }
      auto found = _inLine.find(key);
      if (found == _inLine.end()) {
         return Outcome::kGone;
      }
      Held &held = *found->second;
      held.watching = false;
      if (arrival.gone || arrival.progress == Progress::kUnreadable || arrival.progress < held.progress) {
         LeaveLineLocked(key, after);
         return Outcome::kClosed;
      }
      if (arrival.queued <= held.queued) {
         // Nothing new. A wake-up the reactor saw before the mark was raised is waited out; one
         // the system would give again at once (its buffers running short) would only spin.
         if (arrival.readable) {
            LeaveLineLocked(key, after);
            return Outcome::kClosed;
         }
         lowWater = held.lowWater;
         return Outcome::kWaits;
      }
      const int64_t now = System::GetMonotonicMicros();
      if (held.progress == Progress::kSilent) {
         // Its first bytes: it now waits among those that sent some.
         Held moved = std::move(held);
         WaitersOf(Progress::kSilent).erase(found->second);
         _inLine.erase(found);
         moved.progress = arrival.progress;
         moved.queued = arrival.queued;
         Ref<System::Stream> stream = moved.stream;
         if (!EnterLineLocked(std::move(moved), now, after)) {
            after.released.push_back(std::move(stream));
            RefuseLocked(now);
            return Outcome::kClosed;
         }
      } else {
         if (arrival.progress != held.progress) {
            // The newest of its new kind.
            Waiters &to = WaitersOf(arrival.progress);
            to.splice(to.end(), WaitersOf(held.progress), found->second);
            held.progress = arrival.progress;
         }
         held.queued = arrival.queued;
      }
      return AwaitLocked(key, arrival, now, lowWater, after);
   }
   // Seats the connection in line at once if its request is whole and a place can be had; else
   // says the low-water mark for its next wait: the system holds the wake-up until as many bytes
   // are here as it needs next, or its peer has gone.
   Outcome AwaitLocked(const System::Stream *key, const Arrival &arrival, int64_t now, int &lowWater,
                       Afterwards &after) {
      if (arrival.progress == Progress::kWholeRequest) {
         SeatWaitersLocked(now, after);
         if (_entries.count(key) != 0) {
            return Outcome::kAdmitted;
         }
      }
      Held &held = *_inLine.at(key);
      // A whole request waits for its place woken only by more bytes, or by its peer's leaving.
      const size_t mark = arrival.progress == Progress::kWholeHead ? arrival.needed : arrival.queued + 1;
      held.lowWater = static_cast<int>(std::min<size_t>(mark, INT32_MAX));
      lowWater = held.lowWater;
      return Outcome::kWaits;
   }
   // Those that sent nothing yet make room only for one another, the longest waiter first: a
   // client's first bytes may come a moment after its connection was made, and a stranger that
   // stalls in its head cannot push such a client out. The rest make room for whoever has come
   // at least as far. False when the newcomer is itself the one to go.
   bool EnterLineLocked(Held held, int64_t now, Afterwards &after) {
      const bool silent = held.progress == Progress::kSilent;
      const size_t silentOnes = WaitersOf(Progress::kSilent).size();
      if ((silent ? silentOnes : _inLine.size() - silentOnes) >= _lineBound) {
         size_t least = static_cast<size_t>(silent ? Progress::kSilent : Progress::kPartialHead);
         while (least < kLineKinds && _line[least].empty()) {
            ++least;
         }
         if (least == kLineKinds || least > static_cast<size_t>(held.progress)) {
            return false;
         }
         Held &out = _line[least].front();
         out.closedHere->store(true);
         after.closing.push_back(std::move(out.stream));
         _inLine.erase(out.key);
         _line[least].pop_front();
         ++_displaced;
         ReportLocked(now);
      }
      const System::Stream *key = held.key;
      Waiters &to = WaitersOf(held.progress);
      to.push_back(std::move(held));
      _inLine[key] = std::prev(to.end());
      return true;
   }
   void LeaveLineLocked(const System::Stream *key, Afterwards &after) {
      auto found = _inLine.find(key);
      if (found == _inLine.end()) {
         return;
      }
      after.released.push_back(std::move(found->second->stream));
      WaitersOf(found->second->progress).erase(found->second);
      _inLine.erase(found);
   }
   // The whole requests in line take the places that are free or wait for their clients, young
   // or not, the longest waiter first.
   void SeatWaitersLocked(int64_t now, Afterwards &after) {
      Waiters &whole = WaitersOf(Progress::kWholeRequest);
      while (!whole.empty()) {
         if (!RoomLocked()) {
            auto oldest = OldestWaitingLocked();
            if (oldest == _entries.end()) {
               return;
            }
            DisplaceLocked(oldest, now, after);
         }
         Held next = std::move(whole.front());
         whole.pop_front();
         _inLine.erase(next.key);
         if (next.watching) {
            // Its wait ends once its mark is down: the whole request is here.
            _seatedWhileWaiting.insert(next.key);
            after.waking.push_back(next.stream);
         }
         SeatLocked(next.key, next.stream.GetPtr(), next.closedHere, true, now);
      }
   }
   // The connection's place is free: a whole request in line may take it.
   void ForgetPlaceLocked(const System::Stream *key, Afterwards &after) {
      auto found = _entries.find(key);
      if (found == _entries.end()) {
         return;
      }
      after.released.push_back(std::move(found->second.stream));
      _entries.erase(found);
      SeatWaitersLocked(System::GetMonotonicMicros(), after);
   }
   void Change(const System::Stream *key, int32_t reads, bool wrote) {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _entries.find(key);
      if (found == _entries.end()) {
         return;
      }
      found->second.reads += reads;
      if (wrote) {
         found->second.since = System::GetMonotonicMicros();
         found->second.requestHere = false;
      }
   }
   void Finish(Afterwards &after) {
      for (Ref<System::Stream> &stream : after.waking) {
         SetLowWater(stream.GetPtr(), 1);
      }
      for (Ref<System::Stream> &stream : after.closing) {
         try {
            if (stream) {
               stream->Close();
            }
         } catch (const Exception &e) {
            Service::Log(_logger, Service::kLogError, "Failed to close a connection to make room: %1", &e);
         }
      }
   }
   // One line a minute at most, whatever a flood does.
   void ReportLocked(int64_t now) {
      constexpr int64_t kReportMicros = 60 * 1000000LL;
      if (_reported != 0 && now - _reported < kReportMicros) {
         return;
      }
      _reported = now;
      if (_logger->level >= Service::kLogWarning) {
         Service::Log(_logger, Service::kLogWarning,
                      "%1 connections open (limit %2): closed %3 waiting for their clients and refused %4 "
                      "since the last report",
                      _entries.size(), _bound, _displaced, _refused);
      }
      _displaced = 0;
      _refused = 0;
   }

   const int32_t _bound;
   const int64_t _youngMicros;
   const size_t _lineBound;
   Ref<Service::Logger> _logger;
   std::mutex _mutex;
   std::unordered_map<const System::Stream *, Entry> _entries;
   // By progress; the longest waiter of each kind first.
   std::array<Waiters, kLineKinds> _line;
   std::unordered_map<const System::Stream *, std::list<Held>::iterator> _inLine;
   // Seated from the line while their wait for bytes was out: that wait ends at once, and its end
   // starts them.
   std::unordered_set<const System::Stream *> _seatedWhileWaiting;
   int64_t _displaced = 0;
   int64_t _refused = 0;
   int64_t _reported = 0;
};

namespace {

// An accepted stream that tells the table when it waits for its client and when it is gone.
class TrackedStream : public System::Stream, public ObjectImpl {
public:
   TrackedStream(System::Stream *inner, std::shared_ptr<ConnectionTable> table)
       : _inner(inner),
         _table(std::move(table)),
         _closedHere(std::make_shared<std::atomic<bool>>(false)),
         _arrived(System::GetMonotonicMicros()) {}
   const std::shared_ptr<std::atomic<bool>> &ClosedHere() const { return _closedHere; }
   System::Stream *Inner() const { return _inner.GetPtr(); }
   // Monotonic microseconds: when it was accepted.
   int64_t Arrived() const { return _arrived; }
   ~TrackedStream() override { _table->Remove(this); }

   std::string ToString() const override { return _inner->ToString(); }
   void Write(const char *buf, int32_t len) override {
      _table->Wrote(this);
      try {
         _inner->Write(buf, len);
      } catch (const Exception &) {
         if (_closedHere->load()) {
            throw CanceledException();
         }
         throw;
      }
   }
   void AsyncWrite(const char *buf, int32_t len, const System::WriteCompletion &done) override {
      _table->Wrote(this);
      Ref<TrackedStream> self(this);
      _inner->AsyncWrite(buf, len, [self, done](System::Stream *, Exception *error) {
         if (error != nullptr && self->_closedHere->load()) {
            CanceledException canceled;
            done(self.GetPtr(), &canceled);
            return;
         }
         done(self.GetPtr(), error);
      });
   }
   // A caller that blocks on the client's bytes is answering a request: it keeps its place.
   int32_t Read(char *buf, int32_t len) override { return _inner->Read(buf, len); }
   void AsyncRead(char *buf, int32_t len, const System::ReadCompletion &done) override {
      _table->ReadStarted(this);
      Ref<TrackedStream> self(this);
      try {
         _inner->AsyncRead(buf, len, [self, done](System::Stream *, Exception *error, int32_t count) {
            self->_table->ReadEnded(self.GetPtr());
            // The table closed it to make room: whatever the read says (a time-out, often), it was
            // canceled here, and the table sums those up.
            if (error != nullptr && self->_closedHere->load()) {
               CanceledException canceled;
               done(self.GetPtr(), &canceled, count);
               return;
            }
            done(self.GetPtr(), error, count);
         });
      } catch (...) {
         _table->ReadEnded(this);
         throw;
      }
      // Once the read is out, so that a close that makes room here ends it as a cancel.
      _table->ReadOut();
   }
   void SetWriteTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) override {
      _inner->SetWriteTimeout(timeoutUs, logLevel, description);
   }
   void SetReadTimeout(int64_t timeoutUs, int32_t logLevel, const char *description) override {
      _inner->SetReadTimeout(timeoutUs, logLevel, description);
   }
   void Close() override {
      _table->Remove(this);
      _inner->Close();
   }
   bool GetBindingInfo(const std::type_info &type, Ref<System::BindingInfo> *local,
                       Ref<System::BindingInfo> *peer) override {
      return _inner->GetBindingInfo(type, local, peer);
   }

private:
   const Ref<System::Stream> _inner;
   const std::shared_ptr<ConnectionTable> _table;
   const std::shared_ptr<std::atomic<bool>> _closedHere;
   const int64_t _arrived;
};

// What is left of a connection's time for its request, which runs from its arrival however often
// its wait is started; 0 once it has run out. A time of 0 or less (none) is left as it is.
int64_t TimeLeft(int64_t timeout, const TrackedStream &stream) {
   if (timeout <= 0) {
      return timeout;
   }
   return std::max<int64_t>(timeout - (System::GetMonotonicMicros() - stream.Arrived()), 0);
}

// Reads and drops what the client sent past its last answer: a connection closed with bytes unread
// is reset, and the answer still on its way with it.
void DropUnread(System::Stream *stream) {
   constexpr size_t kMostDropped = 1 << 20;
   WithDescriptor(stream, [](int fd) {
      std::array<char, 16384> scrap;
      size_t dropped = 0;
      while (fd >= 0 && dropped < kMostDropped) {
         const ssize_t count = ::recv(fd, scrap.data(), scrap.size(), MSG_DONTWAIT);
         if (count <= 0) {
            break;
         }
         dropped += static_cast<size_t>(count);
      }
      return dropped;
   });
}

void CloseQuietly(System::Stream *stream) {
   try {
      stream->Close();
   } catch (const Exception &) {
      // Gone already.
   }
}

const char *StateName(int32_t state) {
   switch (state) {
   case HttpSvc::kNotReady:
      return "not-ready";
   case HttpSvc::kReady:
      return "ready";
   case HttpSvc::kStarted:
      return "started";
   case HttpSvc::kStopped:
      return "stopped";
   default:
      return "unknown";
   }
}

Ref<Service::Logger> ServiceLogger(Service::Logger *parent) {
   Ref<Service::Logger> base(parent ? parent : Service::GetDefaultLogger());
   return Service::CreateLogger(base, FormatToString("%1.%2", base->GetName(), "HTTPService"));
}

}  // namespace

HttpSvcImpl::HttpSvcImpl(System::ServerSocket *socket, Service::Logger *parent,
                         const std::vector<SecurityHeader> &headers, Service::Config *config)
    : _logger(ServiceLogger(parent)), _socket(socket), _handlers(std::make_shared<HandlerMap>()) {
   _settings = new HttpSvcConfig(config, headers, _logger.GetPtr());
   _connectionLogger = Service::CreateLogger(_logger, FormatToString("%1.HttpConnection", _logger->GetName()));
   // A third of the time a client has for its request, and a few seconds at most.
   constexpr int64_t kYoungMicros = 5 * 1000000LL;
   const int64_t readTimeout = _settings->GetReadTimeout();
   const int64_t young = readTimeout > 0 ? std::min(kYoungMicros, readTimeout / 3) : kYoungMicros;
   _connections = std::make_shared<ConnectionTable>(_settings->GetMaxConnections(), young, _logger.GetPtr());
   _deferSeconds = static_cast<int32_t>(std::max<int64_t>(1, (young + 999999) / 1000000));
}

size_t HttpSvcImpl::GetOpenConnections() const { return _connections->Size(); }

size_t HttpSvcImpl::GetWaitingConnections() const { return _connections->Waiting(); }

size_t HttpSvcImpl::GetConnectionsInLine() const { return _connections->InLine(); }

HttpSvcImpl::~HttpSvcImpl() = default;

std::string HttpSvcImpl::ToString() const {
   Ref<System::ServerSocket> socket = AtomicSnapshot(_socket);
   std::string text = FormatToString("HttpSvcImpl @0x%1", FormatArg(static_cast<const void *>(this), "%lx"));
   FormatAppend(text, " {_logger=0x%1", FormatArg(static_cast<const void *>(_logger.GetPtr()), "%lx"));
   FormatAppend(text, ", _socket=0x%1", FormatArg(static_cast<const void *>(socket.GetPtr()), "%lx"));
   FormatAppend(text, ", _defaultRequestHandler=0x%1",
                FormatArg(static_cast<const void *>(AtomicSnapshot(_defaultRequestHandler).GetPtr()), "%lx"));
   FormatAppend(text, ", _opState=%1 }", StateName(_opState));
   return text;
}

void HttpSvcImpl::Start() {
   if (_opState == kStarted) {
      Service::Log(_logger, Service::kLogInfo, "Request to start ignored, already started");
      return;
   }
   Ref<System::ServerSocket> socket = AtomicSnapshot(_socket);
   if (!socket) {
      throw Exception("ServerSocket not set");
   }
   if (_opState == kNotReady) {
      throw Exception("No RequestHandler has been set");
   }
   // A client of HTTP speaks first. The system holds a connection that has sent nothing yet until
   // its first bytes come (or the young span has gone by, when it is accepted as ever), so that a
   // client that connects a moment before it writes (the administrator's, which first looks at who
   // listens) is judged on the request it sent, not on a silence that strangers renewed at once
   // share with it; a stranger that connects and says nothing costs neither a descriptor nor a
   // place in line meanwhile.
   if (auto *tcp = dynamic_cast<System::TCPServerSocket *>(socket.GetPtr())) {
      const int seconds = _deferSeconds;
      if (tcp->SetSockOpt(IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
         Service::Log(_logger, Service::kLogWarning, "Connections are accepted before their first bytes: %1",
                      SystemErrorText(errno));
      }
   }
   IssueAccept(socket);
   _opState = kStarted;
   Service::Log(_logger, Service::kLogInfo, "Http Service started: %1", socket.GetPtr());
}

int32_t HttpSvcImpl::Stop() {
   switch (_opState) {
   case kStopped:
      return _opState;
   case kNotReady:
   case kReady:
   case kStarted: {
      Ref<System::ServerSocket> socket = AtomicSnapshot(_socket);
      AtomicStore(_socket, Ref<System::ServerSocket>());
      if (socket) {
         socket->Close();
      }
      if (_opState == kStarted && _logger->level >= Service::kLogVerbose) {
         Service::Log(_logger, Service::kLogVerbose, "Stopped HTTP service");
      }
      _opState = kStopped;
      return _opState;
   }
   default:
      Panic("NOT_REACHED %s:%d\n", "tamsk/lib/brask/http/httpSvc", __LINE__);
   }
}

void HttpSvcImpl::HandlerSet() {
   if (AtomicSnapshot(_socket)) {
      _opState = kReady;
   }
}

void HttpSvcImpl::SetDefaultRequestHandler(RequestHandler *handler) {
   if (_opState == kStarted) {
      throw AlreadyInitializedException();
   }
   // Connections accepted before a stop may still read it on their own threads.
   AtomicStore(_defaultRequestHandler, Ref<RequestHandler>(handler));
   HandlerSet();
}

void HttpSvcImpl::RegisterRequestHandler(const std::string &path, RequestHandler *handler) {
   if (_opState == kStarted) {
      throw AlreadyInitializedException();
   }
   (*_handlers)[path] = handler;
   HandlerSet();
}

void HttpSvcImpl::IssueAccept(const Ref<System::ServerSocket> &socket) {
   Ref<HttpSvcImpl> self(this);
   socket->AsyncAccept([self](System::ServerSocket *s, Exception *error, System::Stream *stream) {
      self->AcceptHttpConn(s, error, stream);
   });
}

void HttpSvcImpl::AcceptHttpConn(System::ServerSocket *socket, Exception *error, System::Stream *stream) {
   if (!AtomicSnapshot(_socket)) {
      Service::Log(_logger, Service::kLogInfo, "Socket closed, not issuing another Accept");
      return;
   }
   Ref<System::ServerSocket> listener(socket);
   if (error != nullptr) {
      Ref<HttpSvcImpl> self(this);
      // An accept failure (too many open files, say) only delays the loop.
      Ref<System::ScheduledItem> retry;
      System::GetStreamEnvironment().ScheduleLongTask([self, listener] { self->IssueAccept(listener); },
                                                      _settings->GetAcceptRetryDelay(), &retry);
      Service::Log(_logger, Service::kLogError, "accept failure %1 on stream %2", error, stream);
      return;
   }
   IssueAccept(listener);
   if (stream == nullptr) {
      Service::Log(_logger, Service::kLogError, "stream is null - no read scheduled");
      return;
   }
   // Every time-out of this stream, before and after its first request, is one that anyone who
   // connects can cause by sending or reading nothing.
   const std::string peer = PeerAddress(stream);
   System::SetTimeoutLineGate(stream, [peer] { return NoteStrangerLine(StrangerLine::kTimedOut, peer); });
   Ref<TrackedStream> tracked(new TrackedStream(stream, _connections));
   Ref<System::Stream> accepted(tracked.GetPtr());
   Ref<System::Stream> raw(stream);
   // Looked at for every newcomer: the accepts of other threads may fill the bound meanwhile.
   const Arrival arrival = WithDescriptor(stream, PeekRequest);
   int lowWater = 1;
   switch (_connections->Arrive(tracked.GetPtr(), stream, tracked->ClosedHere(), arrival, lowWater)) {
   case ConnectionTable::Outcome::kAdmitted:
      StartFirstRead(accepted);
      break;
   case ConnectionTable::Outcome::kWaits:
      AwaitRest(accepted, raw, lowWater);
      break;
   case ConnectionTable::Outcome::kClosed:
      try {
         stream->Close();
      } catch (const Exception &e) {
         Service::Log(_logger, Service::kLogError, "Failed to close a connection to make room: %1", &e);
      }
      break;
   case ConnectionTable::Outcome::kGone:
      break;
   }
}

void HttpSvcImpl::AwaitRest(const Ref<System::Stream> &tracked, const Ref<System::Stream> &raw, int32_t lowWater) {
   auto *waiting = static_cast<TrackedStream *>(tracked.GetPtr());
   // The mark first, then the table: whoever gives it a place meanwhile lowers the mark again
   // once it knows that the wait is out, or leaves the start to this call.
   const ConnectionTable::Outcome outcome = SetLowWater(raw.GetPtr(), lowWater)
                                               ? _connections->StartWatch(tracked.GetPtr())
                                               : ConnectionTable::Outcome::kClosed;
   if (outcome == ConnectionTable::Outcome::kAdmitted) {
      SetLowWater(raw.GetPtr(), 1);
      StartFirstRead(tracked);
      return;
   }
   if (outcome != ConnectionTable::Outcome::kWaits) {
      // Closed meanwhile to make room (kGone), or its mark could not be set.
      _connections->Remove(tracked.GetPtr());
      CloseQuietly(raw.GetPtr());
      return;
   }
   try {
      const int64_t left = TimeLeft(_settings->GetReadTimeout(), *waiting);
      if (left == 0) {
         _connections->Remove(tracked.GetPtr());
         CloseQuietly(raw.GetPtr());
         return;
      }
      tracked->SetReadTimeout(left, Service::kLogWarning, "HTTP client never sent a request.");
      Ref<HttpSvcImpl> self(this);
      // Woken once the system holds as much as the mark asks for, or once the peer has gone.
      tracked->AsyncRead(nullptr, 0, [self, tracked, raw](System::Stream *, Exception *error, int32_t) {
         self->RestArrived(tracked, raw, error);
      });
   } catch (const Exception &e) {
      _connections->Remove(tracked.GetPtr());
      CloseQuietly(raw.GetPtr());
      if (NoteStrangerLine(StrangerLine::kUnreadRequest, PeerAddress(raw.GetPtr()))) {
         Service::Log(_logger, Service::kLogError, "First read failed on stream %1: %2", raw.GetPtr(), &e);
      }
   }
}

void HttpSvcImpl::RestArrived(const Ref<System::Stream> &tracked, const Ref<System::Stream> &raw, Exception *error) {
   // Timed out, reset, or closed to make room: it is gone either way.
   if (error != nullptr) {
      _connections->Remove(tracked.GetPtr());
      CloseQuietly(raw.GetPtr());
      return;
   }
   int lowWater = 1;
   switch (_connections->Woken(tracked.GetPtr(), WithDescriptor(raw.GetPtr(), PeekRequest), lowWater)) {
   case ConnectionTable::Outcome::kAdmitted:
      SetLowWater(raw.GetPtr(), 1);
      StartFirstRead(tracked);
      break;
   case ConnectionTable::Outcome::kWaits:
      AwaitRest(tracked, raw, lowWater);
      break;
   case ConnectionTable::Outcome::kClosed:
      CloseQuietly(raw.GetPtr());
      break;
   case ConnectionTable::Outcome::kGone:
      break;
   }
}

void HttpSvcImpl::StartFirstRead(const Ref<System::Stream> &accepted) {
   System::Stream *stream = accepted.GetPtr();
   try {
      const int64_t left = TimeLeft(_settings->GetReadTimeout(), *static_cast<TrackedStream *>(stream));
      if (left == 0) {
         stream->Close();
         return;
      }
      stream->SetReadTimeout(left, Service::kLogWarning, "HTTP client never sent a request.");
      stream->SetWriteTimeout(_settings->GetWriteTimeout(), Service::kLogWarning, "Timed out sending HTTP response.");
      Ref<HttpSvcImpl> self(this);
      stream->AsyncRead(nullptr, 0,
                        [self, accepted](System::Stream *, Exception *e, int32_t) { self->FirstRead(accepted, e); });
   } catch (const Exception &e) {
      if (NoteStrangerLine(StrangerLine::kUnreadRequest, PeerAddress(stream))) {
         Service::Log(_logger, Service::kLogError, "First read failed on stream %1: %2", stream, &e);
      }
   }
}

void HttpSvcImpl::FirstRead(const Ref<System::Stream> &stream, Exception *error) {
   if (error != nullptr) {
      // A connection closed to make room for another is summed up by the table, not one line each.
      if (_connections->Contains(stream.GetPtr()) && _logger->level >= Service::kLogError &&
          NoteStrangerLine(StrangerLine::kUnreadRequest, PeerAddress(stream.GetPtr()))) {
         Service::Log(_logger, Service::kLogError, "Failed to read request; stream: %1, error: %2", stream.GetPtr(),
                      error);
      }
      return;
   }
   try {
      Ref<RequestHandler> fallback = AtomicSnapshot(_defaultRequestHandler);
      Ref<HttpConnection> connection(new HttpConnection(stream.GetPtr(), _settings.GetPtr(), _connectionLogger.GetPtr(),
                                                        _handlers, fallback.GetPtr()));
      std::shared_ptr<ConnectionTable> table = _connections;
      const System::Stream *key = stream.GetPtr();
      Ref<System::Stream> raw(static_cast<TrackedStream *>(stream.GetPtr())->Inner());
      connection->SetMayContinue([table, key, raw] {
         if (table->AnswerEnded(key)) {
            return true;
         }
         DropUnread(raw.GetPtr());
         return false;
      });
      connection->AsyncProcessRequest(false);
   } catch (const Exception &e) {
      if (NoteStrangerLine(StrangerLine::kUnreadRequest, PeerAddress(stream.GetPtr()))) {
         Service::Log(_logger, Service::kLogError, "HTTP Transaction failed on stream %1 with error %2",
                      stream.GetPtr(), &e);
      }
   }
}

void CreateHttpSvc(System::ServerSocket *socket, Service::Logger *parent, const std::vector<SecurityHeader> &headers,
                   Ref<HttpSvc> &out, Service::Config *config) {
   Ref<HttpSvc> service(new HttpSvcImpl(socket, parent, headers, config));
   out = service;
}

}  // namespace Http
}  // namespace Brask
