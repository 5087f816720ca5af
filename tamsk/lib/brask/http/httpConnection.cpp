/*
 * Runs the server side of one HTTP connection as a chain of callbacks, one request at a time.
 * AsyncProcessRequest starts reading a head, HandleRequest answers an error itself or dispatches
 * to a handler chosen by path, and ResponseCompleted then closes the stream or starts the next
 * round. Between rounds the object carries the bytes read past the last request, the client's
 * capabilities and whether the peer is authenticated. The read callbacks hold a reference to the
 * connection, which keeps it alive while a read is outstanding.
 */
#include "tamsk/lib/brask/http/httpConnection.h"

#include "lib/unicode/codeset.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/system/tracing.h"

namespace Brask {
namespace Http {
namespace {

// Atomic because connections may be created and destroyed on different threads.
std::atomic<int64_t> gLiveConnections{0};

}  // namespace

// Finds the handler with the longest matching prefix by shortening the key from the right.
// "/a/b/?x=1" is tried as it stands, then as "/a/b/", "/a/b" and "/a". Next comes the empty
// string, which ends the search, so a handler under "/" does not catch "/a". Each round removes at
// least one character, so the loop ends; out is untouched when nothing matches.
bool FindRequestHandler(const std::string &key, const HandlerMap &handlers, Ref<RequestHandler> &out) {
   std::string s = key;
   while (!s.empty()) {
      auto found = handlers.find(s);
      if (found != handlers.end()) {
         out = found->second;
         return true;
      }
      // A trailing slash is dropped by itself so that "/a/" also finds a handler registered as
      // "/a". The size test leaves "/" to the cut below.
      if (s.size() > 1 && s.back() == '/') {
         s.pop_back();
         continue;
      }
      size_t cut = s.find_last_of("/?#");
      if (cut == std::string::npos) {
         return false;
      }
      s.resize(cut);
   }
   return false;
}

// A null logger is replaced by the default one, since LogStrangerAt reads the logger's level
// without a check. The handler map and the default handler may both be null; HandleRequest allows
// for that.
HttpConnection::HttpConnection(System::Stream *stream, HttpSvcConfig *settings, Service::Logger *logger,
                               std::shared_ptr<const HandlerMap> handlers, RequestHandler *defaultHandler)
    : _stream(stream),
      _settings(settings),
      _logger(logger ? logger : Service::GetDefaultLogger()),
      _defaultHandler(defaultHandler),
      _handlers(std::move(handlers)) {
   gLiveConnections++;
}

HttpConnection::~HttpConnection() { gLiveConnections--; }

int64_t HttpConnection::GetLiveCount() { return gLiveConnections.load(); }

template <class... A>
void HttpConnection::LogAt(int32_t level, const char *format, const A &...args) {
   Service::LogIfEnabled(_logger.GetPtr(), level, format, args...);
}

// For lines that a remote peer can provoke: NoteStrangerLine decides by kind and peer address
// whether the line is written. The level is tested first, so a line that would not be logged
// anyway is not noted.
template <class... A>
void HttpConnection::LogStrangerAt(StrangerLine kind, int32_t level, const char *format, const A &...args) {
   if (_logger->level >= level && NoteStrangerLine(kind, PeerAddress(_stream.GetPtr()))) {
      Service::Log(_logger.GetPtr(), level, format, args...);
   }
}

// Starts one round. Both the first request and later ones come through here, and authenticated
// selects the read timeout.
void HttpConnection::AsyncProcessRequest(bool authenticated) {
   Ref<RequestImpl> request(new RequestImpl());
   _request = request;
   Ref<ResponseImpl> response(new ResponseImpl(this));
   // The connection keeps just a weak link to the response; the callback below holds the strong
   // reference while the head is being read. IsAuthenticated must therefore cope with a response
   // that is gone.
   response->GetWeakLink(_response);
   // Bytes that arrived behind the previous request are handed to this one, then cleared so that
   // they are not fed to a later request as well.
   request->SetStream(_stream.GetPtr(), _pending);
   _pending.clear();
   response->SetStream(_stream.GetPtr());
   _authenticated = authenticated;
   // Set before the read starts, so the new limit covers it. A timeout here is a warning, while
   // one between requests is logged as trivia.
   _stream->SetReadTimeout(authenticated ? _settings->GetAuthenticatedReadTimeout() : _settings->GetReadTimeout(),
                           Service::kLogWarning, "Timed out reading HTTP request.");
   Ref<HttpConnection> self(this);
   request->AsyncReadHead([self, response](RequestImpl *r, Exception *error, bool requestRead) {
      self->HandleRequest(response.GetPtr(), r, error, requestRead);
   });
}

// Works out what the client can take from its version, Connection header and agent name. The
// result is built in a local and assigned whole, so nothing from the previous request lingers.
void HttpConnection::ComputeCapabilities(RequestImpl &request) {
   Header &head = request.GetHead();
   ClientCapabilities client;
   // HTTP/1.0 clients must ask for keep-alive, while later versions have it unless they send
   // "close".
   if (request.GetVersion() < kHttp11) {
      client.keepAlive = head.HasConnectionToken("keep-alive");
      client.understandsChunking = false;
   } else {
      client.keepAlive = !head.HasConnectionToken("close");
      client.understandsChunking = true;
   }
   std::string agent;
   if (!head.FindHeader("User-Agent", agent)) {
      agent = "No-User-Agent";
   }
   // A configured pattern replaces the built-in names rather than adding to them. Either way this
   // step can just take chunking away, so an HTTP/1.0 client does not gain it.
   if (const auto &pattern = _settings->GetNonChunkingAgents()) {
      if (pattern->MatchesWhole(agent)) {
         client.understandsChunking = false;
      }
   } else if (agent == "Velmor Brolt Client" || agent == "Velmor-client" || StartsWith(agent, "Velmor-client/3")) {
      client.understandsChunking = false;
   }
   if (const auto &pattern = _settings->GetAgentsNeedingContentLength()) {
      client.needsContentLength = pattern->MatchesWhole(agent);
   } else {
      client.needsContentLength = agent == "Velmor-client";
   }
   _client = client;
}

void HttpConnection::HandleRequest(ResponseImpl *response, RequestImpl *request, Exception *error, bool requestRead) {
   _request = nullptr;
   // Kept until ResponseCompleted, which needs the request to see whether its body was read and to
   // take over the bytes behind it.
   _answered = request;
   // Neither a request nor an error: there is nothing to answer.
   if (!requestRead && error == nullptr) {
      return;
   }
   try {
      // Comes before the error check because error answers go to this client too, and
      // ResponseCompleted reads keepAlive afterwards.
      ComputeCapabilities(*request);
      if (error != nullptr) {
         // Unsupported features get 501 and malformed text 400 with the parser's message. Other
         // errors get no answer here.
         if (dynamic_cast<NotSupportedException *>(error) != nullptr) {
            LogStrangerAt(StrangerLine::kRefusedRequest, Service::kLogWarning, "HTTP parser failed: %1", error);
            response->SendError(GetHttpStatus(501));
         } else if (dynamic_cast<MalformedHeaderException *>(error) != nullptr) {
            response->SendError(GetHttpStatus(400), error->GetMessage());
         } else if (dynamic_cast<CanceledException *>(error) == nullptr) {
            // A canceled read is one this side closed; whoever closed it says why.
            LogAt(Service::kLogVerbose, "Failed to read header on stream %1: %2", _stream.GetPtr(), error);
         }
         return;
      }
      std::string key = request->GetPath();
      if (!request->GetQuery().empty()) {
         key += "?" + request->GetQuery();
      }
      // Checked before the lookup, so handlers are matched against valid UTF-8 keys, query
      // included.
      if (!CodeSet_IsValidUTF8(key.data(), key.size())) {
         response->SendError(GetHttpStatus(400), "Invalid UTF-8");
         return;
      }
      // Set before the lookup, so they are already on the response when a handler runs or the 404
      // below is sent.
      for (const auto &header : _settings->GetSecurityHeaders()) {
         response->SetHeader(header.first, header.second);
      }
      Ref<RequestHandler> handler;
      if (!_handlers || !FindRequestHandler(key, *_handlers, handler)) {
         handler = _defaultHandler;
      }
      if (!handler) {
         response->SendError(GetHttpStatus(404));
         return;
      }
      Dispatch(handler.GetPtr(), request, response);
   } catch (const Exception &e) {
      if (dynamic_cast<const CanceledException *>(&e) == nullptr) {
         LogStrangerAt(StrangerLine::kUnreadRequest, Service::kLogError, "Ill-formed header on stream %1: %2",
                       _stream.GetPtr(), &e);
      }
   }
}

// Calls the handler method for the request's verb. CONNECT and unknown verbs fall through to the
// default case and get 501.
void HttpConnection::Dispatch(RequestHandler *handler, RequestImpl *request, ResponseImpl *response) {
   switch (request->GetMethod()) {
   case kMethodGet:
      handler->HandleGet(request, response);
      return;
   case kMethodHead:
      handler->HandleHead(request, response);
      return;
   case kMethodPost:
      handler->HandlePost(request, response);
      return;
   case kMethodPut:
      handler->HandlePut(request, response);
      return;
   case kMethodDelete:
      handler->HandleDelete(request, response);
      return;
   case kMethodOptions:
   case kMethodPatch: {
      bool options = request->GetMethod() == kMethodOptions;
      // OPTIONS and PATCH belong to the extended handler interface, which a handler may lack, so
      // support is found at run time.
      auto *ex = dynamic_cast<RequestHandlerEx *>(handler);
      if (ex == nullptr) {
         LogStrangerAt(StrangerLine::kRefusedRequest, Service::kLogWarning,
                       options ? "OPTIONS method not supported with this Request Handler."
                               : "PATCH method not supported with this Request Handler.");
         response->SendError(GetHttpStatus(501));
      } else if (options) {
         ex->HandleOptions(request, response);
      } else {
         ex->HandlePatch(request, response);
      }
      return;
   }
   default:
      LogStrangerAt(StrangerLine::kRefusedRequest, Service::kLogWarning, "Unknown method in HTTP parser");
      response->SendError(GetHttpStatus(501));
   }
}

// True once the connection was marked authenticated, or when the latest response is still alive
// and its session holds authentication data. ResponseCompleted passes the result to the next
// round, so it stays true for the rest of the connection.
bool HttpConnection::IsAuthenticated() {
   if (_authenticated) {
      return true;
   }
   Ref<ResponseImpl> response;
   if (!_response || !_response->GetAs(response)) {
      return false;
   }
   Session *session = response->GetSession();
   if (session == nullptr) {
      return false;
   }
   Ref<SessionAuthData> data;
   session->GetAuthData(data);
   return static_cast<bool>(data);
}

// A failing close is logged and swallowed, so callers can return normally after it.
void HttpConnection::CloseStream() {
   try {
      _stream->Close();
   } catch (const Exception &e) {
      LogStrangerAt(StrangerLine::kUnreadRequest, Service::kLogError,
                    "Connection lost while waiting for the next request on stream %1: %2", _stream.GetPtr(), &e);
   }
}

// Decides what follows a finished answer. The order of the checks matters: reasons to close come
// first, then bytes already received, and the idle wait is last.
void HttpConnection::ResponseCompleted(bool closeStream) {
   if (!_stream) {
      return;
   }
   // Moved to a local so that the finished request is released when this call returns, on the
   // closing paths as well.
   Ref<RequestImpl> answered = std::move(_answered);
   _answered = nullptr;
   if (closeStream) {
      LogAt(Service::kLogTrivia, "ResponseCompleted(true)");
      CloseStream();
      return;
   }
   LogAt(Service::kLogTrivia, "ResponseCompleted(false), request keep alive %1, closeStream %2", _client.keepAlive,
         !_client.keepAlive);
   // A body left unread would be taken for the next request's head.
   if (!_client.keepAlive || (answered && !answered->IsBodyComplete())) {
      CloseStream();
      return;
   }
   // The next request, queued already or still to come, does not keep the place from a newcomer
   // that waits for one.
   if (_mayContinue && !_mayContinue()) {
      LogAt(Service::kLogTrivia, "ResponseCompleted: the connection gives its place up");
      CloseStream();
      return;
   }
   // Its body is known to be complete by now, so what is left over starts with the next request.
   if (answered) {
      _pending = answered->TakePending();
   }
   if (!_pending.empty()) {
      // The next request has begun to arrive already; its head is scanned from what came.
      AsyncProcessRequest(IsAuthenticated());
      return;
   }
   // The active tracing span is taken off while the idle read is started and put back at the end,
   // also after a caught exception, so the wait does not begin under the finished request's span.
   opentracing::Span *span = Oprel::TakeActiveSpan();
   try {
      bool authenticated = IsAuthenticated();
      _stream->SetReadTimeout(authenticated ? _settings->GetAuthenticatedReadTimeout() : _settings->GetReadTimeout(),
                              Service::kLogTrivia, "Timed out reading between HTTP requests.");
      Ref<HttpConnection> self(this);
      // A read of zero bytes signals that something has arrived without consuming it;
      // AsyncProcessRequest then reads the head itself. The captured reference keeps the idle
      // connection alive.
      _stream->AsyncRead(nullptr, 0, [self](System::Stream *, Exception *error, int32_t) {
         if (error != nullptr) {
            // Cancellation means this side closed the stream, so it is not worth a line.
            if (dynamic_cast<CanceledException *>(error) != nullptr) {
               return;
            }
            self->LogStrangerAt(StrangerLine::kFailedBetweenRequests, Service::kLogInfo,
                                "HTTP Connection read failed while waiting for further requests %1: %2",
                                self->_stream.GetPtr(), error->GetMessage());
            return;
         }
         // Asked again on arrival, because the session may have changed while the connection was
         // idle.
         self->AsyncProcessRequest(self->IsAuthenticated());
      });
   } catch (const Exception &e) {
      LogStrangerAt(StrangerLine::kUnreadRequest, Service::kLogError,
                    "Connection lost while waiting for the next request on stream %1: %2", _stream.GetPtr(), &e);
   }
   Oprel::SetActiveSpan(span);
}

}  // namespace Http
}  // namespace Brask
