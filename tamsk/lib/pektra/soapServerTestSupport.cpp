/*
 * Runs a SOAP service on a loopback socket for tests. Bind wraps a server object in a body handler
 * and adds it to the shared request handler; Start creates the socket, the HTTP service and the
 * SOAP service on top, and hands over the request handler before serving begins. Stop ends the
 * SOAP service and is also what the destructor calls.
 */
#include "tamsk/lib/pektra/soapServerTestSupport.h"

#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/pektra/soapAdapter.h"

namespace Pektra {

LoopbackSoapServer::LoopbackSoapServer(Brask::Ref<Brask::Service::Logger> logger,
                                       Brask::Ref<Brask::Service::Config> config)
    : _logger(std::move(logger)), _config(std::move(config)) {
   _handler = new PektraSoapRequestHandler(_logger.GetPtr(), _config.GetPtr());
}

LoopbackSoapServer::~LoopbackSoapServer() { Stop(); }

void LoopbackSoapServer::Bind(Brask::Object *server, const Version *version, Mode mode) {
   Brask::Ref<Brask::Soap::BodyHandler> body;
   CreateBodyHandler(_logger.GetPtr(), server, version, "guid-17", mode == kDisabled, body);
   _handler->AddBinding(body.GetPtr());
   // The handler is then registered twice, as a binding of its own and as a default binding.
   if (mode == kNamespaceDefault) {
      _handler->AddDefaultBinding(body.GetPtr());
   }
}

void LoopbackSoapServer::Start() {
   Brask::System::GetSystemFactory()->CreateTCPServerSocket(&_socket);
   _port = Brask::Http::Testing::ListenOnLoopback(_socket.GetPtr());
   _http = new Brask::Http::HttpSvcImpl(_socket.GetPtr(), _logger.GetPtr(), Brask::Http::GetDefaultSecurityHeaders(),
                                        _config.GetPtr());
   _soap =
      new Brask::Soap::SoapSvcOnHttpImpl(_logger.GetPtr(), _http.GetPtr(), "", _config.GetPtr(), _sessions.GetPtr());
   _soap->SetRequestHandler(_handler.GetPtr());
   _soap->Start();
}

void LoopbackSoapServer::Stop() {
   // The check makes Stop harmless before Start and on a second call.
   if (_soap) {
      _soap->Stop();
      _soap = nullptr;
   }
}

}  // namespace Pektra
