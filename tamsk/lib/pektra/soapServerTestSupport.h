#pragma once

// The project's own SOAP server on a loopback port, for tests that talk to it over HTTP: the
// request handler with one body handler per bound version, the HTTP service and the SOAP service.

#include <string>

#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/pektra/pektraSoapRequestHandler.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

class LoopbackSoapServer {
public:
   LoopbackSoapServer(Brask::Ref<Brask::Service::Logger> logger, Brask::Ref<Brask::Service::Config> config);
   // Stops the server when it runs.
   ~LoopbackSoapServer();
   LoopbackSoapServer(const LoopbackSoapServer &) = delete;
   LoopbackSoapServer &operator=(const LoopbackSoapServer &) = delete;

   enum Mode { kDisabled = 0, kEnabled = 1, kNamespaceDefault = 2 };
   // Before Start: the version's calls go to server; its MoRefs carry the GUID "guid-17".
   void Bind(Brask::Object *server, const Version *version, Mode mode);
   // Listens on an ephemeral loopback port and serves.
   void Start();
   void Stop();

   int Port() const { return _port; }
   PektraSoapRequestHandler *Handler() const { return _handler.GetPtr(); }

private:
   Brask::Ref<Brask::Service::Logger> _logger;
   Brask::Ref<Brask::Service::Config> _config;
   Brask::Ref<Brask::Http::HttpSessionMap> _sessions{new Brask::Http::HttpSessionMap(nullptr, nullptr)};
   Brask::Ref<PektraSoapRequestHandler> _handler;
   int _port = 0;
   Brask::Ref<Brask::System::TCPServerSocket> _socket;
   Brask::Ref<Brask::Http::HttpSvcImpl> _http;
   Brask::Ref<Brask::Soap::SoapSvcOnHttpImpl> _soap;
};

}  // namespace Pektra
