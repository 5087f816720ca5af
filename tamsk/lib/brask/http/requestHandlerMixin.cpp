#include "tamsk/lib/brask/http/requestHandlerMixin.h"

#include <array>
#include <memory>
#include <string>

#include "tamsk/lib/brask/http/strangerLines.h"

namespace Brask {
namespace Http {
namespace {

using DiscardBuffer = std::array<char, 1024>;

// One drain: its own buffer, and the references its reads keep.
void DrainBody(const Ref<Request> &request, const Ref<Response> &response, const std::string &method,
               const Ref<Service::Logger> &logger, const std::shared_ptr<DiscardBuffer> &buffer) {
   request->AsyncRead(buffer->data(), static_cast<int64_t>(buffer->size()),
                      [request, response, method, logger, buffer](Request *, Exception *error, int64_t count) {
                         if (error == nullptr && count > 0) {
                            DrainBody(request, response, method, logger, buffer);
                            return;
                         }
                         RequestHandlerMixin::RespondNotSupported(request.GetPtr(), response.GetPtr(), method,
                                                                  logger.GetPtr(), true);
                      });
}

}  // namespace

void RequestHandlerMixin::RespondNotSupported(Request *request, Response *response, const std::string &method,
                                              Service::Logger *logger, bool bodyDone) {
   if (!bodyDone && !request->ExpectsContinue()) {
      try {
         DrainBody(Ref<Request>(request), Ref<Response>(response), method, Ref<Service::Logger>(logger),
                   std::make_shared<DiscardBuffer>());
         return;
      } catch (const Exception &) {
         // A read that cannot even start ends the draining like a failed one.
      }
   }
   if (logger != nullptr && logger->level >= Service::kLogWarning) {
      if (NoteStrangerLine(StrangerLine::kRefusedRequest, PeerAddress(request))) {
         Service::Log(logger, Service::kLogWarning, "%1: HTTP method %2 not supported for URI %3. Request from %4.",
                      "UnimplementedRequestHandler", method, request->GetUri(), request->GetClientAddress());
      }
   }
   try {
      auto *impl = dynamic_cast<RequestImpl *>(request);
      if (impl != nullptr && impl->IsBodyComplete()) {
         // The body is consumed, so the connection can serve the next request.
         response->Reset();
         response->SetStatus(GetHttpStatus(400));
         response->SetContentType("text/plain", "utf-8");
         response->SetContentLength(0);
         response->Complete();
      } else {
         response->SendError(GetHttpStatus(400));
      }
   } catch (const Exception &) {
      // A handler that already began its answer keeps it; there is nobody to report to here.
   }
}

}  // namespace Http
}  // namespace Brask
