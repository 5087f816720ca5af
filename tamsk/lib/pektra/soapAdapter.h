#pragma once

// Makes the versions of chosen API packages reachable over HTTP: one SOAP service, the
// framework's request handler, and one body handler per served version, registered under the
// version's namespace keys.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/soap/bodyHandler.h"
#include "tamsk/lib/brask/soap/soapSvcOnHttp.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/pektra/pektraSoapRequestHandler.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Brask {
namespace System {
class ServerSocket;
}
}  // namespace Brask

namespace Pektra {

class SoapAdapter : public virtual Brask::Object {
public:
   virtual void RegisterPackage(uint8_t packageIndex) = 0;
   // Mode 0: a handler with flag true; 2: also the default of its namespace; anything else: 1.
   virtual void RegisterVersion(const Version *version, int32_t mode, Brask::Service::Logger *parent) = 0;
   virtual void AddBodyHandler(Brask::Soap::BodyHandler *handler) = 0;
   virtual void AddDefaultBodyHandler(Brask::Soap::BodyHandler *handler) = 0;
   virtual void Start() = 0;
   virtual void Stop() = 0;

protected:
   ~SoapAdapter() = default;
};

class SoapAdapterImpl : public SoapAdapter, public Brask::ObjectImpl {
public:
   SoapAdapterImpl(Brask::Service::Logger *logger, std::string serverGuid, AdapterServer *server,
                   const Brask::Ref<Brask::Soap::SoapSvc> &service);

   void RegisterPackage(uint8_t packageIndex) override;
   void RegisterVersion(const Version *version, int32_t mode, Brask::Service::Logger *parent) override;
   void AddBodyHandler(Brask::Soap::BodyHandler *handler) override;
   void AddDefaultBodyHandler(Brask::Soap::BodyHandler *handler) override;
   void Start() override;
   void Stop() override;

   PektraSoapRequestHandler *GetRequestHandler() const { return _requestHandler.GetPtr(); }

private:
   Brask::Ref<Brask::Service::Logger> _logger;
   std::string _serverGuid;
   Brask::Ref<AdapterServer> _adapterServer;
   Brask::Ref<Brask::Soap::SoapSvc> _soapService;
   Brask::Ref<PektraSoapRequestHandler> _requestHandler;
};

class EnvelopeHandlerImpl : public virtual Brask::Soap::BodyHandler, public Brask::ObjectImpl {
public:
   // A null version raises InvalidArgumentException "EnvelopeHandlerImpl: _version == null".
   EnvelopeHandlerImpl(const Version *version, Brask::Object *owner, Brask::Service::Logger *logger,
                       std::string serverGuid, bool flag);

   // "urn:" and the wire namespace; true without a version id, else when the version is its
   // namespace's default.
   bool GetNamespaceKey(std::string &key) const override;
   // The namespace key, "/" and the version id; false (and the bare namespace key) without one.
   bool GetVersionKey(std::string &key) const override;
   bool GetHandlerFlag() const override { return _flag; }

   Brask::Object *GetOwner() const { return _owner.GetPtr(); }
   Brask::Service::Logger *GetLogger() const { return _logger.GetPtr(); }
   const Version *GetVersion() const { return _version.GetPtr(); }
   const std::string &GetServerGuid() const { return _serverGuid; }

private:
   Brask::Ref<Brask::Object> _owner;
   Brask::Ref<Brask::Service::Logger> _logger;
   Brask::Ref<Version> _version;
   std::string _serverGuid;
   bool _flag;
};

// The handler's logger is "SOAP-%1" below parent, numbered from 1 across the process.
void CreateBodyHandler(Brask::Service::Logger *parent, Brask::Object *owner, const Version *version,
                       const std::string &serverGuid, bool flag, Brask::Ref<Brask::Soap::BodyHandler> &out);

// With a WSDL root (a missing directory raises the SOAP service's not-found exception)...
void CreateSoapAdapter(Brask::Service::Logger *logger, const std::string &serverGuid, AdapterServer *server,
                       Brask::System::ServerSocket *setting, const std::string &wsdlRoot, Brask::Ref<SoapAdapter> &out);
// ...and without one; the server GUID is then empty.
void CreateSoapAdapter(Brask::Service::Logger *logger, AdapterServer *server, Brask::System::ServerSocket *setting,
                       Brask::Ref<SoapAdapter> &out);

}  // namespace Pektra
