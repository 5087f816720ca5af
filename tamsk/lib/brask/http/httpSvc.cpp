#include "tamsk/lib/brask/http/httpSvc.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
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
// closes and renewals. A connection whose request is being answered keeps its place; a newcomer
// that finds only such places and young ones is closed before anything is read.
class ConnectionTable {
public:
   ConnectionTable(int32_t bound, int64_t youngMicros, Service::Logger *logger)
       : _bound(bound), _youngMicros(youngMicros), _logger(logger), _wholeTurns(bound) {}

   // False when the newcomer is to be closed; otherwise displaced may hold a stream to close.
   // closedHere is set when the table closes the connection. A newcomer refused only because every
   // waiting place is young has wholeRequestHelps set: the caller may look whether its whole request
   // is here (outside the lock: the look may wait a moment) and ask again with wholeRequest, which
   // is null while nobody looked.
   bool Admit(const System::Stream *key, System::Stream *stream, const std::shared_ptr<std::atomic<bool>> &closedHere,
              const bool *wholeRequest, bool &wholeRequestHelps, Ref<System::Stream> &displaced) {
      wholeRequestHelps = false;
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
         const bool young = oldest != _entries.end() && now - oldest->second.since < _youngMicros;
         if (young && wholeRequest == nullptr) {
            wholeRequestHelps = true;
            return false;
         }
         if (oldest == _entries.end() || (young && !(*wholeRequest && TakeWholeRequestTurn(now)))) {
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
   void Remove(const System::Stream *key) {
      Ref<System::Stream> gone;
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _entries.find(key);
      if (found != _entries.end()) {
         // Released after the lock: the last reference may close the stream.
         gone = std::move(found->second.stream);
         _entries.erase(found);
      }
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
   // A client whose whole request is already here (the administrator's, say) need not wait for a
   // place to age among strangers who come back at once; but no more often than places age, so
   // that whole requests cannot run a chain either: a place each, then one place per place and age.
   bool TakeWholeRequestTurn(int64_t now) {
      const double burst = static_cast<double>(_bound);
      const double perMicro = static_cast<double>(_bound) / static_cast<double>(std::max<int64_t>(_youngMicros, 1));
      _wholeTurns = std::min(burst, _wholeTurns + static_cast<double>(now - _wholeTurnsAt) * perMicro);
      _wholeTurnsAt = now;
      if (_wholeTurns < 1) {
         return false;
      }
      _wholeTurns -= 1;
      return true;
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
   Ref<Service::Logger> _logger;
   std::mutex _mutex;
   std::unordered_map<const System::Stream *, Entry> _entries;
   int64_t _displaced = 0;
   int64_t _refused = 0;
   int64_t _reported = 0;
   double _wholeTurns = 0;
   int64_t _wholeTurnsAt = 0;
};

// Whether the bytes that came with a connection hold a whole request, head and body, without
// reading them: they stay for the connection to read.
bool HoldsWholeRequest(System::Stream *stream) {
   auto *generic = dynamic_cast<System::GenericStream *>(stream);
   if (generic == nullptr || !generic->GetIoObject()) {
      return false;
   }
   const int fd = generic->GetIoObject()->GetNativeHandle();
   std::array<char, 16384> bytes;
   ssize_t count = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
   if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A client sends its request right after its connection is made: a short look covers the
      // moment between the two, and is only taken while every place is young.
      constexpr int kFirstBytesMillis = 2;
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, kFirstBytesMillis) > 0) {
         count = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
      }
   }
   if (count <= 0) {
      return false;
   }
   const std::string text(bytes.data(), static_cast<size_t>(count));
   const size_t headEnd = text.find("\r\n\r\n");
   if (headEnd == std::string::npos) {
      return false;
   }
   std::string head = text.substr(0, headEnd + 2);
   std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
   if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
      return false;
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
      if (end == digits || value > bytes.size()) {
         return false;
      }
      length = static_cast<size_t>(value);
   }
   return text.size() >= headEnd + 4 + length;
}

namespace {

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
   bool wholeRequestHelps = false;
   bool admitted = _connections->Admit(key, stream, tracked->ClosedHere(), nullptr, wholeRequestHelps, displaced);
   if (wholeRequestHelps) {
      const bool whole = HoldsWholeRequest(stream);
      admitted = _connections->Admit(key, stream, tracked->ClosedHere(), &whole, wholeRequestHelps, displaced);
   }
   try {
      if (displaced) {
         displaced->Close();
      }
      if (!admitted) {
         stream->Close();
         return;
      }
   } catch (const Exception &e) {
      Service::Log(_logger, Service::kLogError, "Failed to close a connection to make room: %1", &e);
   }
   stream = tracked.GetPtr();
   Ref<System::Stream> accepted(stream);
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
