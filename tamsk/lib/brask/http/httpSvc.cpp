#include "tamsk/lib/brask/http/httpSvc.h"

#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/main/panic.h"

namespace Brask {
namespace Http {
namespace {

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
}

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
      Service::Log(_logger, Service::kLogError, "Failed to read request; stream: %1, error: %2", stream.GetPtr(),
                   error);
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
