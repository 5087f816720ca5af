#include "tamsk/lib/pektra/soapAdapter.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/http/httpSvcConfig.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/namespaceService.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

namespace {

std::atomic<uint32_t> gBodyHandlerCounter{1};

std::string NamespaceKey(const Version *version) { return "urn:" + Version::GetWireNamespace(version); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Body handlers

EnvelopeHandlerImpl::EnvelopeHandlerImpl(const Version *version, Brask::Object *owner, Brask::Service::Logger *logger,
                                         std::string serverGuid, bool flag)
    : _owner(owner),
      _logger(logger),
      _version(const_cast<Version *>(version)),
      _serverGuid(std::move(serverGuid)),
      _flag(flag) {
   if (!version) {
      throw Brask::InvalidArgumentException("EnvelopeHandlerImpl: _version == null");
   }
}

bool EnvelopeHandlerImpl::GetNamespaceKey(std::string &key) const {
   key = NamespaceKey(_version.GetPtr());
   return _version->GetVersionId().empty() || _version->IsNamespaceDefault();
}

bool EnvelopeHandlerImpl::GetVersionKey(std::string &key) const {
   key = NamespaceKey(_version.GetPtr());
   if (_version->GetVersionId().empty()) {
      return false;
   }
   key = Brask::FormatToString("%1/%2", key, _version->GetVersionId());
   return true;
}

void CreateBodyHandler(Brask::Service::Logger *parent, Brask::Object *owner, const Version *version,
                       const std::string &serverGuid, bool flag, Brask::Ref<Brask::Soap::BodyHandler> &out) {
   uint32_t number = gBodyHandlerCounter.fetch_add(1);
   Brask::Ref<Brask::Service::Logger> logger(
      new Brask::Service::Logger(Brask::Ref<Brask::Service::Logger>(parent), Brask::FormatToString("SOAP-%1", number)));
   Brask::Ref<EnvelopeHandlerImpl> handler(new EnvelopeHandlerImpl(version, owner, logger.GetPtr(), serverGuid, flag));
   if (logger->level >= Brask::Service::kLogInfo) {
      Brask::Service::Log(logger, Brask::Service::kLogInfo, "Created SOAP body handler for %1 (%2)", version->GetKey(),
                          version->GetName());
   }
   out = handler.GetPtr();
}

// ---------------------------------------------------------------------------------------------
// The adapter

SoapAdapterImpl::SoapAdapterImpl(Brask::Service::Logger *logger, std::string serverGuid, AdapterServer *server,
                                 const Brask::Ref<Brask::Soap::SoapSvc> &service)
    : _logger(logger),
      _serverGuid(std::move(serverGuid)),
      _adapterServer(server),
      _soapService(service),
      _requestHandler(new PektraSoapRequestHandler(logger)) {
   if (!GetFssEnabled()) {
      return;
   }
   // The namespace service belongs to the map and to the first adapter's server; every adapter
   // serves the negotiation package.
   static std::once_flag serviceCreated;
   std::call_once(serviceCreated, [this] {
      Brask::Ref<Infra::PektlNsImpl> service = GetVersionMap()->CreateNamespaceService();
      _adapterServer->RegisterObject(service.GetPtr());
   });
   uint8_t negotiation = GetVersionMap()->GetNegotiationPackageIndex();
   if (negotiation != 255) {
      RegisterPackage(negotiation);
   }
}

void SoapAdapterImpl::RegisterPackage(uint8_t packageIndex) {
   PackageEntry *entry = GetVersionMap()->GetPackage(packageIndex);
   // The map stores a package's versions oldest first, so the current one has the higher index.
   int64_t first = std::min(entry->currentIndex, entry->oldestIndex);
   int64_t last = std::max(entry->currentIndex, entry->oldestIndex);
   for (int64_t i = first; i <= last; ++i) {
      int32_t mode = 1;
      if ((entry->namespaceFlags & 0x1) && i == entry->defaultIndex) {
         mode = 2;
      }
      RegisterVersion(entry->publicVersions[i], mode, _logger.GetPtr());
      RegisterVersion(entry->internalVersions[i], mode, _logger.GetPtr());
   }
   if (entry->extraIndex != -1) {
      RegisterVersion(entry->publicVersions[entry->extraIndex], 1, _logger.GetPtr());
      RegisterVersion(entry->internalVersions[entry->extraIndex], 1, _logger.GetPtr());
   }
}

void SoapAdapterImpl::RegisterVersion(const Version *version, int32_t mode, Brask::Service::Logger *parent) {
   Brask::Ref<Brask::Soap::BodyHandler> handler;
   CreateBodyHandler(parent, _adapterServer.GetPtr(), version, _serverGuid, mode == 0, handler);
   _requestHandler->AddBinding(handler.GetPtr());
   if (mode == 2) {
      _requestHandler->AddDefaultBinding(handler.GetPtr());
   }
}

void SoapAdapterImpl::AddBodyHandler(Brask::Soap::BodyHandler *handler) {
   if (auto *envelope = dynamic_cast<EnvelopeHandlerImpl *>(handler)) {
      _requestHandler->AddBinding(envelope);
   }
}

void SoapAdapterImpl::AddDefaultBodyHandler(Brask::Soap::BodyHandler *handler) {
   if (auto *envelope = dynamic_cast<EnvelopeHandlerImpl *>(handler)) {
      _requestHandler->AddDefaultBinding(envelope);
   }
}

void SoapAdapterImpl::Start() {
   _soapService->SetRequestHandler(_requestHandler.GetPtr());
   _soapService->Start();
}

void SoapAdapterImpl::Stop() {
   _soapService->Stop();
   _adapterServer = nullptr;
   _logger = nullptr;
   _soapService = nullptr;
}

void CreateSoapAdapter(Brask::Service::Logger *logger, const std::string &serverGuid, AdapterServer *server,
                       Brask::System::ServerSocket *setting, const std::string &wsdlRoot,
                       Brask::Ref<SoapAdapter> &out) {
   Brask::Ref<Brask::Http::HttpSvc> http;
   Brask::Http::CreateHttpSvc(setting, logger, Brask::Http::GetDefaultSecurityHeaders(), http);
   Brask::Ref<Brask::Soap::SoapSvc> soap;
   Brask::Soap::CreateSoapSvcOnHttp(logger, http.GetPtr(), wsdlRoot, soap);
   out = new SoapAdapterImpl(logger, serverGuid, server, soap);
}

void CreateSoapAdapter(Brask::Service::Logger *logger, AdapterServer *server, Brask::System::ServerSocket *setting,
                       Brask::Ref<SoapAdapter> &out) {
   Brask::Ref<Brask::Http::HttpSvc> http;
   Brask::Http::CreateHttpSvc(setting, logger, Brask::Http::GetDefaultSecurityHeaders(), http);
   Brask::Ref<Brask::Soap::SoapSvc> soap;
   Brask::Soap::CreateSoapSvcOnHttp(logger, http.GetPtr(), soap);
   out = new SoapAdapterImpl(logger, std::string(), server, soap);
}

}  // namespace Pektra
