#pragma once

// The framework's SOAP request handler: routes requests to the body handler of their version by
// namespace key, version key or the namespace's default. Only the routing tables stand so far;
// the dispatch of a call to its served object comes with the managed-object server.

#include <map>
#include <mutex>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/soap/bodyHandler.h"
#include "tamsk/lib/brask/soap/soapSvcOnHttp.h"

namespace Pektra {

class PektraSoapRequestHandler : public Brask::Soap::SoapRequestHandler, public Brask::ObjectImpl {
public:
   explicit PektraSoapRequestHandler(Brask::Service::Logger *logger);

   // Under each key the handler answers true for; a key already taken raises
   // AlreadyExistsException with the key, and what was registered before stays.
   void AddBinding(Brask::Soap::BodyHandler *handler);
   void AddDefaultBinding(Brask::Soap::BodyHandler *handler);

   // Null when nothing is registered under the key.
   Brask::Soap::BodyHandler *FindByNamespace(const std::string &key) const;
   Brask::Soap::BodyHandler *FindByVersion(const std::string &key) const;
   Brask::Soap::BodyHandler *FindDefault(const std::string &key) const;

   // Until the managed-object server dispatches calls, every request is answered with a server
   // fault and the connection closes.
   void HandleRequest(Brask::Soap::SoapRequest *request, Brask::Soap::Reply *reply,
                      Brask::Session *session, std::string *context) override;

private:
   using Map = std::map<std::string, Brask::Ref<Brask::Soap::BodyHandler>>;
   static void Insert(Map &map, const std::string &key, Brask::Soap::BodyHandler *handler);
   Brask::Soap::BodyHandler *Find(const Map &map, const std::string &key) const;

   Brask::Ref<Brask::Service::Logger> _logger;
   mutable std::mutex _mutex;
   Map _byNamespace;
   Map _byVersion;
   Map _defaults;
};

}  // namespace Pektra
