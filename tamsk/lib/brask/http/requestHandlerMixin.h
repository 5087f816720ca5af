#pragma once

// Ready answers for the methods a request handler does not serve: the body is drained, a warning is
// logged and 400 is sent, so the connection stays usable for the next request.

#include <string>

#include "tamsk/lib/brask/http/httpConnection.h"

namespace Brask {
namespace Http {

class RequestHandlerMixin : public virtual RequestHandler {
public:
   explicit RequestHandlerMixin(Service::Logger *logger) : _logger(logger) {}

   void HandleDelete(Request *request, Response *response) override {
      RespondNotSupported(request, response, "DELETE", _logger.GetPtr(), false);
   }
   void HandlePost(Request *request, Response *response) override {
      RespondNotSupported(request, response, "POST", _logger.GetPtr(), false);
   }
   void HandleHead(Request *request, Response *response) override {
      RespondNotSupported(request, response, "HEAD", _logger.GetPtr(), false);
   }
   void HandleGet(Request *request, Response *response) override {
      RespondNotSupported(request, response, "GET", _logger.GetPtr(), false);
   }
   void HandlePut(Request *request, Response *response) override {
      RespondNotSupported(request, response, "PUT", _logger.GetPtr(), false);
   }

   // Reads the body to its end in 1024-byte pieces unless it is done or the client waits for
   // "100-continue", then answers 400. Never throws for a failed body read.
   static void RespondNotSupported(Request *request, Response *response, const std::string &method,
                                   Service::Logger *logger, bool bodyDone);

protected:
   ~RequestHandlerMixin() = default;

   Ref<Service::Logger> _logger;
};

}  // namespace Http
}  // namespace Brask
