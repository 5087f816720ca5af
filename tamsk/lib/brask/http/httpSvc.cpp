#include "tamsk/lib/brask/http/httpSvc.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace Http {

// The accepted connections that are open. Each holds a descriptor, so they are bounded; and so that
// whoever fills the bound first does not decide who else gets in, a newcomer at the bound takes
// the place of the connection that has waited longest for its client: one that sent nothing yet,
// half a request, or nothing since its last answer. A place cannot be taken while it is young
// (far longer than a client needs to send its request), so that a stranger who comes back as soon
// as it is closed closes at most one place per place and age, instead of running a chain of
// closes and renewals; a newcomer that finds only young places and connections being answered is
// closed before anything is read. A newcomer whose whole request came with it (the administrator's
// login, say) is no stranger waiting to stall: it takes the oldest waiting place, young or not. It
// cannot run a chain either, for a whole request is answered, and whoever sends those at once
// pays for each what a client of the API pays.
class ConnectionTable {
public:
   ConnectionTable(int32_t bound, int64_t youngMicros, Service::Logger *logger)
       : _bound(bound),
         _youngMicros(youngMicros),
         _heldBound(static_cast<size_t>(std::max<int32_t>(8, bound))),
         _logger(logger) {}

   // False when the newcomer is to be closed; otherwise displaced may hold a stream to close.
   // closedHere is set when the table closes the connection.
   bool Admit(const System::Stream *key, System::Stream *stream, const std::shared_ptr<std::atomic<bool>> &closedHere,
              bool wholeRequest, Ref<System::Stream> &displaced) {
      const int64_t now = System::GetMonotonicMicros();
      std::lock_guard<std::mutex> hold(_mutex);
      bool admitted = true;
      if (_bound > 0 && _entries.size() >= static_cast<size_t>(_bound)) {
         auto oldest = _entries.end();
         for (auto it = _entries.begin(); it != _entries.end(); ++it) {
            if (it->second.reads > 0 && (oldest == _entries.end() || it->second.since < oldest->second.since)) {
               oldest = it;
            }
         }
         if (oldest == _entries.end() || (now - oldest->second.since < _youngMicros && !wholeRequest)) {
            ++_refused;
            admitted = false;
         } else {
            ++_displaced;
            oldest->second.closedHere->store(true);
            displaced = std::move(oldest->second.stream);
            _entries.erase(oldest);
         }
         ReportLocked(now);
      }
      if (admitted) {
         _entries[key] = Entry{Ref<System::Stream>(stream), closedHere, 0, now};
      }
      return admitted;
   }
   // A newcomer refused a place whose head is here and whose body is on its way (or whose first
   // bytes are not here yet) waits for the rest, among at most as many as there
   // are places: a client writes its head and its body one after the other, and the body comes a
   // moment later; a stranger that stalls never sends the rest. Whoever waits there longest makes
   // room for the next (displaced then holds it, to close), so that those who wait first can never
   // keep a client out, and a client's body has the time of that many arrivals to come.
   void Hold(const System::Stream *key, System::Stream *stream, const std::shared_ptr<std::atomic<bool>> &closedHere,
             Ref<System::Stream> &displaced) {
      std::lock_guard<std::mutex> hold(_mutex);
      if (_held.size() >= _heldBound) {
         _held.front().closedHere->store(true);
         displaced = std::move(_held.front().stream);
         _heldAt.erase(_held.front().key);
         _held.pop_front();
      }
      _held.push_back(Held{key, Ref<System::Stream>(stream), closedHere});
      _heldAt[key] = std::prev(_held.end());
   }
   // True when key still waited for the rest of its request: it no longer does.
   bool Release(const System::Stream *key) {
      Ref<System::Stream> gone;
      std::lock_guard<std::mutex> hold(_mutex);
      return ReleaseLocked(key, gone);
   }
   void Remove(const System::Stream *key) {
      Ref<System::Stream> gone;
      Ref<System::Stream> wasHeld;
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _entries.find(key);
      if (found != _entries.end()) {
         // Released after the lock: the last reference may close the stream.
         gone = std::move(found->second.stream);
         _entries.erase(found);
      }
      ReleaseLocked(key, wasHeld);
   }
   void ReadStarted(const System::Stream *key) { Change(key, 1, false); }
   void ReadEnded(const System::Stream *key) { Change(key, -1, false); }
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
   };

   struct Held {
      const System::Stream *key;
      Ref<System::Stream> stream;
      std::shared_ptr<std::atomic<bool>> closedHere;
   };

   bool ReleaseLocked(const System::Stream *key, Ref<System::Stream> &gone) {
      auto found = _heldAt.find(key);
      if (found == _heldAt.end()) {
         return false;
      }
      gone = std::move(found->second->stream);
      _held.erase(found->second);
      _heldAt.erase(found);
      return true;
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
   const size_t _heldBound;
   Ref<Service::Logger> _logger;
   std::mutex _mutex;
   std::unordered_map<const System::Stream *, Entry> _entries;
   // Oldest first.
   std::list<Held> _held;
   std::unordered_map<const System::Stream *, std::list<Held>::iterator> _heldAt;
   int64_t _displaced = 0;
   int64_t _refused = 0;
   int64_t _reported = 0;
};

namespace {

int NativeHandle(System::Stream *stream) {
   auto *generic = dynamic_cast<System::GenericStream *>(stream);
   Ref<System::StreamIoObject> io = generic != nullptr ? generic->GetIoObject() : Ref<System::StreamIoObject>();
   return io ? io->GetNativeHandle() : -1;
}

enum class Arrival { kWhole, kBodyComing, kNothingYet, kOther };

// What the bytes that came with a connection hold, without reading them (they stay for the
// connection to read): a whole request, head and body; a whole head whose body is not all here
// (needed is then the bytes of the whole request); nothing yet; or anything else (part of a head:
// a client writes its head at once).
Arrival PeekRequest(System::Stream *stream, size_t &needed) {
   const int fd = NativeHandle(stream);
   if (fd < 0) {
      return Arrival::kOther;
   }
   std::array<char, 16384> bytes;
   const ssize_t count = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
   if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      needed = 0;
      return Arrival::kNothingYet;
   }
   if (count <= 0) {
      return Arrival::kOther;
   }
   const std::string_view text(bytes.data(), static_cast<size_t>(count));
   const size_t headEnd = text.find("\r\n\r\n");
   if (headEnd == std::string_view::npos) {
      return Arrival::kOther;
   }
   std::string head(text.substr(0, headEnd + 2));
   std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
   if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
      return Arrival::kOther;
   }
   size_t length = 0;
   const size_t field = head.find("\r\ncontent-length:");
   if (field != std::string::npos) {
      const char *digits = head.c_str() + field + 17;
      while (*digits == ' ' || *digits == '\t') {
         ++digits;
      }
      char *end = nullptr;
      const unsigned long long value = std::strtoull(digits, &end, 10);
      if (end == digits || value > bytes.size() - (headEnd + 4)) {
         return Arrival::kOther;
      }
      length = static_cast<size_t>(value);
   }
   needed = headEnd + 4 + length;
   return text.size() >= needed ? Arrival::kWhole : Arrival::kBodyComing;
}

// An accepted stream that tells the table when it waits for its client and when it is gone.
class TrackedStream : public System::Stream, public ObjectImpl {
public:
   TrackedStream(System::Stream *inner, std::shared_ptr<ConnectionTable> table)
       : _inner(inner), _table(std::move(table)), _closedHere(std::make_shared<std::atomic<bool>>(false)) {}
   const std::shared_ptr<std::atomic<bool>> &ClosedHere() const { return _closedHere; }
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
};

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
}

size_t HttpSvcImpl::GetOpenConnections() const { return _connections->Size(); }

size_t HttpSvcImpl::GetWaitingConnections() const { return _connections->Waiting(); }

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
   Ref<TrackedStream> tracked(new TrackedStream(stream, _connections));
   Ref<System::Stream> displaced;
   const System::Stream *key = tracked.GetPtr();
   // Looked at for every newcomer: the accepts of other threads may fill the bound meanwhile.
   size_t needed = 0;
   const Arrival arrival = PeekRequest(stream, needed);
   const bool admitted = _connections->Admit(key, stream, tracked->ClosedHere(), arrival == Arrival::kWhole, displaced);
   // Its head (or its first bytes: a connection is accepted as soon as it is made) may be followed
   // by the rest a moment later.
   const bool awaitRest = !admitted && (arrival == Arrival::kBodyComing || arrival == Arrival::kNothingYet);
   try {
      if (displaced) {
         displaced->Close();
      }
      if (!admitted && !awaitRest) {
         stream->Close();
         return;
      }
   } catch (const Exception &e) {
      Service::Log(_logger, Service::kLogError, "Failed to close a connection to make room: %1", &e);
   }
   Ref<System::Stream> accepted(tracked.GetPtr());
   if (awaitRest) {
      AwaitRest(accepted, Ref<System::Stream>(stream), needed);
   } else {
      StartFirstRead(accepted);
   }
}

void HttpSvcImpl::AwaitRest(const Ref<System::Stream> &tracked, const Ref<System::Stream> &raw, size_t needed) {
   auto *waiting = static_cast<TrackedStream *>(tracked.GetPtr());
   Ref<System::Stream> longest;
   _connections->Hold(tracked.GetPtr(), raw.GetPtr(), waiting->ClosedHere(), longest);
   try {
      if (longest) {
         longest->Close();
      }
      // Woken once that much is here: the system holds the wake-up until then.
      const int fd = NativeHandle(raw.GetPtr());
      const int lowWater = static_cast<int>(std::max<size_t>(needed, 1));
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) != 0) {
         _connections->Release(tracked.GetPtr());
         raw->Close();
         return;
      }
      tracked->SetReadTimeout(_settings->GetReadTimeout(), Service::kLogWarning, "HTTP client never sent a request.");
      Ref<HttpSvcImpl> self(this);
      tracked->AsyncRead(nullptr, 0, [self, tracked, raw](System::Stream *, Exception *error, int32_t) {
         self->RestArrived(tracked, raw, error);
      });
   } catch (const Exception &e) {
      _connections->Release(tracked.GetPtr());
      Service::Log(_logger, Service::kLogError, "First read failed on stream %1: %2", raw.GetPtr(), &e);
   }
}

void HttpSvcImpl::RestArrived(const Ref<System::Stream> &tracked, const Ref<System::Stream> &raw, Exception *error) {
   // Displaced meanwhile (closed here), timed out, or left: it is gone either way.
   if (!_connections->Release(tracked.GetPtr()) || error != nullptr) {
      return;
   }
   auto *waiting = static_cast<TrackedStream *>(tracked.GetPtr());
   const int one = 1;
   const int fd = NativeHandle(raw.GetPtr());
   size_t needed = 0;
   const Arrival arrival = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) == 0
                              ? PeekRequest(raw.GetPtr(), needed)
                              : Arrival::kOther;
   if (arrival == Arrival::kBodyComing) {
      AwaitRest(tracked, raw, needed);
      return;
   }
   Ref<System::Stream> displaced;
   const bool admitted = arrival == Arrival::kWhole &&
                         _connections->Admit(tracked.GetPtr(), raw.GetPtr(), waiting->ClosedHere(), true, displaced);
   try {
      if (displaced) {
         displaced->Close();
      }
      if (!admitted) {
         raw->Close();
         return;
      }
   } catch (const Exception &) {
      // Gone already.
   }
   StartFirstRead(tracked);
}

void HttpSvcImpl::StartFirstRead(const Ref<System::Stream> &accepted) {
   System::Stream *stream = accepted.GetPtr();
   try {
      stream->SetReadTimeout(_settings->GetReadTimeout(), Service::kLogWarning, "HTTP client never sent a request.");
      stream->SetWriteTimeout(_settings->GetWriteTimeout(), Service::kLogWarning, "Timed out sending HTTP response.");
      Ref<HttpSvcImpl> self(this);
      stream->AsyncRead(nullptr, 0,
                        [self, accepted](System::Stream *, Exception *e, int32_t) { self->FirstRead(accepted, e); });
   } catch (const Exception &e) {
      Service::Log(_logger, Service::kLogError, "First read failed on stream %1: %2", stream, &e);
   }
}

void HttpSvcImpl::FirstRead(const Ref<System::Stream> &stream, Exception *error) {
   if (error != nullptr) {
      // A connection closed to make room for another is summed up by the table, not one line each.
      if (_connections->Contains(stream.GetPtr()) && _logger->level >= Service::kLogError) {
         Service::Log(_logger, Service::kLogError, "Failed to read request; stream: %1, error: %2", stream.GetPtr(),
                      error);
      }
      return;
   }
   try {
      Ref<RequestHandler> fallback = AtomicSnapshot(_defaultRequestHandler);
      Ref<HttpConnection> connection(new HttpConnection(stream.GetPtr(), _settings.GetPtr(), _connectionLogger.GetPtr(),
                                                        _handlers, fallback.GetPtr()));
      connection->AsyncProcessRequest(false);
   } catch (const Exception &e) {
      Service::Log(_logger, Service::kLogError, "HTTP Transaction failed on stream %1 with error %2", stream.GetPtr(),
                   &e);
   }
}

void CreateHttpSvc(System::ServerSocket *socket, Service::Logger *parent, const std::vector<SecurityHeader> &headers,
                   Ref<HttpSvc> &out, Service::Config *config) {
   Ref<HttpSvc> service(new HttpSvcImpl(socket, parent, headers, config));
   out = service;
}

}  // namespace Http
}  // namespace Brask
