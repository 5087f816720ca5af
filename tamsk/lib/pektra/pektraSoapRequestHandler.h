#pragma once

// The framework's SOAP request handler: keeps the version handlers that the SOAP adapter
// registers (by namespace URI, by version URI, and the namespaces' defaults), reads the limits of
// incoming documents once, and gives every request to a request dispatcher together with the
// version selector.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/soap/bodyHandler.h"
#include "tamsk/lib/brask/soap/soapSvcOnHttp.h"
#include "tamsk/lib/pektra/requestDispatcher.h"

namespace Pektra {

struct SoapRequestLimits {
   int64_t maxDocSize = 20000000;
   int32_t maxElements = 500000;
   int32_t maxDepth = 100;
   // 0 or less: no separate limit for sessions that are not authenticated. A login needs a few
   // KB; anyone who can reach the port may send what is allowed here.
   int64_t maxUnauthenticatedDocSize = 65536;
   // The longest run of bytes the parser may hold without finishing a token (a start tag with its
   // attributes, a comment): the parser scans a token again with every piece that does not end
   // it, so one long token costs time growing with the square of its length. 0 or less: none.
   int64_t maxTokenSize = 1048576;
   int64_t clockTolerance = 600;
};

class PektraSoapRequestHandler : public Brask::Soap::SoapRequestHandler, public Brask::ObjectImpl {
public:
   // The limits come from the configuration (the application's when null).
   explicit PektraSoapRequestHandler(Brask::Service::Logger *logger, Brask::Service::Config *config = nullptr);

   // Under each key the handler answers true for; a key already taken raises
   // AlreadyExistsException with the key, and what was registered before stays.
   void AddBinding(Brask::Soap::BodyHandler *handler);
   void AddDefaultBinding(Brask::Soap::BodyHandler *handler);

   // Null when nothing is registered under the key.
   Brask::Soap::BodyHandler *FindByNamespace(const std::string &key) const;
   Brask::Soap::BodyHandler *FindByVersion(const std::string &key) const;
   Brask::Soap::BodyHandler *FindDefault(const std::string &key) const;
   const SoapRequestLimits &GetLimits() const { return _limits; }

   void HandleRequest(Brask::Soap::SoapRequest *request, Brask::Soap::Reply *reply, Brask::Session *session,
                      std::string *context) override;

   // The version selector: a header version URI is taken literally; else the SOAP action (its
   // surrounding quotes removed), which may name a composite version or fall back to the
   // namespace's default; without either the method element's namespace decides. A version refused
   // is said of the client's address (from).
   bool SelectEnvelopeHandler(const std::optional<std::string> &headerVersionUri, const std::string &bodyNamespace,
                              Brask::Soap::SoapRequest *request, Brask::Ref<EnvelopeHandlerImpl> &handler,
                              std::string &error, HttpFault &fault, std::string &appliedVersion,
                              const std::string &from = std::string());

private:
   using Map = std::map<std::string, Brask::Ref<Brask::Soap::BodyHandler>>;
   static void Insert(Map &map, const std::string &key, Brask::Soap::BodyHandler *handler);
   Brask::Soap::BodyHandler *Find(const Map &map, const std::string &key) const;
   void ReadLimits(Brask::Service::Config *config);

   Brask::Ref<Brask::Service::Logger> _logger;
   SoapRequestLimits _limits;
   mutable std::mutex _mutex;
   Map _byNamespace;
   Map _byVersion;
   Map _defaults;
};

}  // namespace Pektra
