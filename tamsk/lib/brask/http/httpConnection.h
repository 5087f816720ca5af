#pragma once

// One accepted connection of the HTTP service: reads a request head, works out what the client can
// handle, chooses the handler by path and calls it by method; when the response has completed it
// waits for the next request on the same stream or closes it. Requests are strictly sequential;
// bytes of a following request that came early are handed to it.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/http/httpSvcConfig.h"
#include "tamsk/lib/brask/http/request.h"
#include "tamsk/lib/brask/http/response.h"
#include "tamsk/lib/brask/http/strangerLines.h"

namespace Brask {
namespace Http {

class RequestHandler : public virtual Object {
public:
   virtual void HandleDelete(Request *request, Response *response) = 0;
   virtual void HandlePost(Request *request, Response *response) = 0;
   virtual void HandleHead(Request *request, Response *response) = 0;
   virtual void HandleGet(Request *request, Response *response) = 0;
   virtual void HandlePut(Request *request, Response *response) = 0;

protected:
   ~RequestHandler() = default;
};

// A handler that also serves OPTIONS and PATCH; without it both are refused with 501.
class RequestHandlerEx : public virtual RequestHandler {
public:
   virtual void HandleOptions(Request *request, Response *response) = 0;
   virtual void HandlePatch(Request *request, Response *response) = 0;

protected:
   ~RequestHandlerEx() = default;
};

using HandlerMap = std::map<std::string, Ref<RequestHandler>>;

// The handler of the longest prefix of the key that is registered, cutting at "/", "?" and "#" (a
// trailing "/" goes first); false when none is.
bool FindRequestHandler(const std::string &key, const HandlerMap &handlers, Ref<RequestHandler> &out);

class HttpConnection : public ObjectImpl {
public:
   HttpConnection(System::Stream *stream, HttpSvcConfig *settings, Service::Logger *logger,
                  std::shared_ptr<const HandlerMap> handlers, RequestHandler *defaultHandler);
   ~HttpConnection() override;

   // Starts reading the next request.
   void AsyncProcessRequest(bool authenticated);
   // Asked once an answer has ended and the connection would go on to its next request: false
   // when it is to close instead (its place is wanted).
   void SetMayContinue(std::function<bool()> mayContinue) { _mayContinue = std::move(mayContinue); }
   // From the response: it has ended; closeStream when the stream must not be reused.
   void ResponseCompleted(bool closeStream);
   void GetClientCapabilities(ClientCapabilities &out) const { out = _client; }
   Ref<HttpSvcConfig> GetConfig() const { return _settings; }

   // Connections of the process that still exist (each ends on its own once its client is gone).
   static int64_t GetLiveCount();

private:
   void HandleRequest(ResponseImpl *response, RequestImpl *request, Exception *error, bool requestRead);
   void Dispatch(RequestHandler *handler, RequestImpl *request, ResponseImpl *response);
   void ComputeCapabilities(RequestImpl &request);
   bool IsAuthenticated();
   void CloseStream();
   template <class... A>
   void LogAt(int32_t level, const char *format, const A &...args);
   // A line the client can cause once per request: summed with the others of its kind.
   template <class... A>
   void LogStrangerAt(StrangerLine kind, int32_t level, const char *format, const A &...args);

   Ref<RequestImpl> _request;
   Ref<WeakLink> _response;
   Ref<System::Stream> _stream;
   bool _authenticated = false;
   Ref<HttpSvcConfig> _settings;
   Ref<Service::Logger> _logger;
   ClientCapabilities _client;
   Ref<RequestHandler> _defaultHandler;
   std::shared_ptr<const HandlerMap> _handlers;
   // The request whose response is running: tells whether its body was consumed and holds what
   // arrived of the next request.
   Ref<RequestImpl> _answered;
   std::string _pending;
   std::function<bool()> _mayContinue;
};

}  // namespace Http
}  // namespace Brask
