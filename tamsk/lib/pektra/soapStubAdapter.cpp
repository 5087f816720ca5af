#include "tamsk/lib/pektra/soapStubAdapter.h"

#include <atomic>
#include <vector>

#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/brask/soap/invalidResponse.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/namespaceService.h"
#include "tamsk/lib/pektra/soapFaultReader.h"
#include "tamsk/lib/pektra/soapHeader.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

const char kProlog[] =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
   "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
   " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
const char kBodyStart[] = "<soapenv:Body>\n";
const char kBodyEnd[] = "\n</soapenv:Body>\n";
const char kEnvelopeEnd[] = "</soapenv:Envelope>";

const int64_t kMicrosPerSecond = 1000000;
const int64_t kDefaultBlockingTimeout = 1800 * kMicrosPerSecond;

const int64_t kDefaultPingInterval = 30 * kMicrosPerSecond;
const int64_t kDefaultPingTimeout = 120 * kMicrosPerSecond;

std::atomic<uint32_t> adapterCount{0};

// "_" and the adapter's address with its top byte folded into the one below, so that the GUID
// tells adapters apart without showing a usable address.
std::string FakeServerGuid(const void *adapter) {
   uintptr_t address = reinterpret_cast<uintptr_t>(adapter);
   const int top = (sizeof address - 1) * 8;
   address ^= ((address >> top) & 0xff) << (top - 8);
   std::string text = Brask::FormatToString("%1", reinterpret_cast<const void *>(address));
   return "_" + (text.rfind("0x", 0) == 0 ? text.substr(2) : text);
}

void WriteText(Brask::Writer &writer, const char *text, size_t length) {
   writer.Write(text, static_cast<int32_t>(length));
}

template <size_t N>
void WriteText(Brask::Writer &writer, const char (&text)[N]) {
   WriteText(writer, text, N - 1);
}

void ParseDocument(Brask::Reader &body, Brask::Ref<Brask::Xml::Document> &out) {
   Brask::Ref<Brask::Xml::XMLParserPool::ParserLease> lease;
   GetXmlParserPool()->Lease(lease);
   try {
      lease->GetParser()->Parse(body, true, out);
   } catch (const Brask::Xml::XMLParseException &e) {
      throw Brask::Soap::InvalidResponseException(
         Brask::FormatToString("at line number %1, %2", e.GetLine(), e.GetMessage()));
   }
   if (!out || !out->GetRootElement()) {
      throw Brask::Soap::InvalidResponseException("Missing Body");
   }
}

}  // namespace

ServiceUserAgent::ServiceUserAgent(Brask::Http::UserAgent *agent, std::string path)
    : _agent(agent), _path(std::move(path)) {
   if (!agent) {
      throw Brask::InvalidArgumentException("agent");
   }
}

SoapStubAdapterImpl::SoapStubAdapterImpl(ServiceUserAgent *agent,
                                         const Brask::Ref<Brask::Service::Logger> &parentLogger,
                                         SoapResponseObserver *observer, int64_t blockingTimeoutMicros,
                                         int64_t pingIntervalMicros, int64_t pingTimeoutMicros)
    : _serverGuid(MoRef::UseFakeServerGuid() ? FakeServerGuid(this) : std::string()),
      _pingInterval(pingIntervalMicros),
      _pingTimeout(pingTimeoutMicros),
      _observer(observer),
      _blockingTimeout(blockingTimeoutMicros),
      _userAgent(agent) {
   if (!agent) {
      throw Brask::InvalidArgumentException("agent");
   }
   _serverName = agent->GetConnectionSpec()->ToString();
   std::string name = Brask::FormatToString("pektra.soapStub[%1]", adapterCount.fetch_add(1));
   _logger = parentLogger ? Brask::Service::CreateLogger(parentLogger, name) : Brask::Service::CreateLogger(name);
}

SoapStubAdapterImpl::~SoapStubAdapterImpl() {
   ResetConnection(nullptr);
}

void SoapStubAdapterImpl::SetVersion(const Version *version) {
   if (!version) {
      throw Brask::InvalidArgumentException("No version for PEKTL calls to " + _serverName);
   }
   _version = const_cast<Version *>(version);
   Brask::Service::Log(_logger.GetPtr(), Brask::Service::kLogVerbose, "Connected to host %1 using %2 (%3)",
                       _serverName, version->GetName(), version->GetVersionId());
}

void SoapStubAdapterImpl::GetBindingInfo(const std::type_info &type, Brask::Ref<Brask::System::BindingInfo> &local,
                                         Brask::Ref<Brask::System::BindingInfo> &peer) {
   std::lock_guard<std::mutex> lock(_lock);
   if (_userAgent) {
      _userAgent->GetBindingInfo(type, local, peer);
   }
}

void SoapStubAdapterImpl::GetUserAgent(Brask::Ref<ServiceUserAgent> &out) {
   std::lock_guard<std::mutex> lock(_lock);
   out = _userAgent;
}

void SoapStubAdapterImpl::CreateRequest(const std::string &path, Brask::Ref<Brask::Http::ClientRequest> &out) {
   Brask::Http::CreateClientRequest(Brask::Http::kMethodPost, path, out);
   out->SetHeader("Content-Type", "text/xml; charset=utf-8");
}

void SoapStubAdapterImpl::WriteRequest(SoapBinding &binding, const MoRef *moRef, const ManagedMethod *method,
                                       const Version *version, const MethodArgs &args, RequestContext *context,
                                       bool taskForm, RequestSigner *signer, Brask::Http::ClientRequest &request) {
   const std::string &wireVersion = version->GetVersionId();
   request.SetHeader("SOAPAction", wireVersion.empty()
                                      ? std::string("\"\"")
                                      : "\"urn:" + Version::GetWireNamespace(version) + "/" + wireVersion + "\"");
   AuthnInfo authn;
   if (context) {
      authn = context->CopyAuthnInfo();
   }
   std::string buffered;
   Brask::ScratchStringWriter buffer(buffered);
   Brask::Writer &out = authn.signingKey ? static_cast<Brask::Writer &>(buffer) : request;
   WriteText(out, kProlog);
   if (context) {
      WriteSoapHeader(context, version, out);
   }
   WriteText(out, kBodyStart);
   binding.SerializeRequest(method, moRef, args, taskForm, out);
   WriteText(out, kBodyEnd);
   WriteText(out, kEnvelopeEnd);
   if (authn.signingKey) {
      signer->Sign(buffered, authn.signingKey, request);
   }
}

void SoapStubAdapterImpl::RegisterInvocation(Brask::Http::PendingRequestItem *item, const ManagedMethod *method,
                                             MoRef *moRef) {
   _pending.emplace(item, Pending{Brask::Ref<Brask::Http::PendingRequestItem>(item), method,
                                  Brask::Ref<MoRef>(moRef)});
}

void SoapStubAdapterImpl::OnInvocationComplete(Brask::Http::PendingRequestItem *item) {
   Pending taken;
   std::lock_guard<std::mutex> lock(_lock);
   if (!_userAgent) {
      return;
   }
   auto it = _pending.find(item);
   if (it != _pending.end()) {
      taken = std::move(it->second);
      _pending.erase(it);
      _activity = true;
   }
}

void SoapStubAdapterImpl::Invoke(MoRef *moRef, const ManagedMethod *method, MethodArgs &args,
                                 RequestContext *context, bool taskForm, Brask::Ref<Any> &result) {
   if (!_version) {
      throw Brask::InvalidArgumentException("No version for PEKTL calls to " + _serverName);
   }
   SoapBinding binding(_version.GetPtr(), _logger, _serverName, _serverGuid);
   Brask::Ref<Brask::Http::ClientRequest> request;
   {
      std::lock_guard<std::mutex> lock(_lock);
      if (!_userAgent) {
         throw Brask::InvalidStateException();
      }
      CreateRequest(_userAgent->GetPath(), request);
   }
   WriteRequest(binding, moRef, method, _version.GetPtr(), args, context, taskForm, _signer.GetPtr(), *request);

   Brask::Ref<Brask::Http::PendingRequestItem> item;
   Brask::Ref<ServiceUserAgent> agent;
   {
      std::lock_guard<std::mutex> lock(_lock);
      if (!_userAgent) {
         throw Brask::InvalidStateException();
      }
      agent = _userAgent;
      Brask::Ref<SoapStubAdapterImpl> self(this);
      agent->SendRequestAsync(
         request.GetPtr(),
         [self](Brask::Exception *, Brask::Http::ClientResponse *, Brask::Http::PendingRequestItem *done) {
            self->OnInvocationComplete(done);
         },
         item);
      RegisterInvocation(item.GetPtr(), method, moRef);
   }

   Brask::Ref<Brask::Http::ClientResponse> response;
   agent->WaitForResponse(item.GetPtr(), _blockingTimeout, response);
   const Brask::Http::HttpStatus &status = response->GetStatus();
   if (status.code == 200) {
      ReadResult(binding, method, *response, result);
      return;
   }
   if (status.code == 500) {
      ThrowFault(method, *response);
   }
   throw Brask::Http::HttpException("HTTP error response: " + status.reason, status.code, status.reason);
}

void SoapStubAdapterImpl::ReadResult(SoapBinding &binding, const ManagedMethod *method,
                                     Brask::Http::ClientResponse &response, Brask::Ref<Any> &result) {
   try {
      Brask::Ref<Brask::Xml::Document> document;
      ParseDocument(response, document);
      const Brask::Xml::ElementNode *body = document->GetRootElement()->FindChildElement("Body");
      if (!body) {
         throw Brask::Soap::InvalidResponseException("Missing Body");
      }
      binding.DeserializeResponse(method, Brask::Xml::GetFirstChildElement(body), result);
   } catch (const Brask::Exception &e) {
      Brask::Service::Log(_logger.GetPtr(), Brask::Service::kLogError, "Error deserializating SOAP response body: %1",
                          e.GetMessage());
      throw Brask::Soap::InvalidResponseException(e.GetMessage());
   }
}

void SoapStubAdapterImpl::ThrowFault(const ManagedMethod *method, Brask::Http::ClientResponse &response) {
   Brask::Ref<Brask::Xml::Document> document;
   ParseDocument(response, document);
   const Brask::Xml::ElementNode *body = document->GetRootElement()->FindChildElement("Body");
   if (!body) {
      throw Brask::Soap::InvalidResponseException("Missing Body");
   }
   const Brask::Xml::ElementNode *fault = body->FindChildElement("Fault");
   if (!fault) {
      throw Brask::Soap::InvalidResponseException("Missing Fault");
   }
   Brask::Ref<MethodFault> read;
   ReadSoapFault(*fault, _version.GetPtr(), read, _serverName, method->GetName());
   read->Throw();
}

void SoapStubAdapterImpl::ResetConnection(const Brask::Exception *error) {
   std::map<Brask::Http::PendingRequestItem *, Pending> pending;
   Brask::Ref<ServiceUserAgent> agent;
   {
      std::lock_guard<std::mutex> lock(_lock);
      agent.Swap(_userAgent);
      pending.swap(_pending);
   }
   // The waiters wake with the error once the lock is free for their completions.
   std::unique_ptr<Brask::Exception> copy(error ? error->Clone() : nullptr);
   for (auto &entry : pending) {
      entry.second.item->CancelWithError(copy.get());
   }
}

int64_t ReadTimeoutSetting(const std::optional<int64_t> &explicitMicros, const char *key, const char *name,
                           int64_t defaultMicros) {
   if (explicitMicros) {
      if (*explicitMicros < -1) {
         throw Brask::InvalidArgumentException(std::string("negative SoapStubAdapter ") + name);
      }
      return *explicitMicros;
   }
   if (!Brask::Service::IsAppInitialized()) {
      return defaultMicros;
   }
   Brask::Service::App *app = Brask::Service::GetApp();
   Brask::Ref<Brask::Service::Config::View> root;
   int64_t seconds = 0;
   if (!app->GetConfig() || !app->GetConfig()->GetRootView(root) || !root || !root->GetLong(key, seconds)) {
      return defaultMicros;
   }
   if (seconds < -1) {
      Brask::Service::Log(app->GetLogger(), Brask::Service::kLogError,
                          "%1 out of range: %2, ignoring and using default:%3", key, seconds,
                          defaultMicros / kMicrosPerSecond);
      return defaultMicros;
   }
   return seconds == -1 ? -1 : seconds * kMicrosPerSecond;
}

void CreateSoapStubAdapter(ServiceUserAgent *agent, const Version *version,
                           const Brask::Ref<Brask::Service::Logger> &parentLogger, SoapResponseObserver *observer,
                           const SoapStubAdapterTimeouts &timeouts, Brask::Ref<SoapStubAdapterImpl> &out) {
   int64_t blocking = ReadTimeoutSetting(timeouts.blockingTimeoutMicros,
                                         "pektra/soapStubAdapter/blockingTimeoutSeconds", "blockingTimeout",
                                         kDefaultBlockingTimeout);
   int64_t pingInterval = ReadTimeoutSetting(timeouts.pingIntervalMicros, "pektra/soapStubAdapter/pingIntervalSeconds",
                                             "pingInterval", kDefaultPingInterval);
   int64_t pingTimeout = ReadTimeoutSetting(timeouts.pingTimeoutMicros, "pektra/soapStubAdapter/pingTimeoutSeconds",
                                            "pingTimeout", kDefaultPingTimeout);
   Brask::Ref<SoapStubAdapterImpl> adapter(
      new SoapStubAdapterImpl(agent, parentLogger, observer, blocking, pingInterval, pingTimeout));
   adapter->SetVersion(version);
   out = std::move(adapter);
}

void CreateSoapStubAdapterForPath(Brask::Http::UserAgent *agent, const std::string &path, const Version *version,
                                  const Brask::Ref<Brask::Service::Logger> &parentLogger,
                                  SoapResponseObserver *observer, const SoapStubAdapterTimeouts &timeouts,
                                  Brask::Ref<SoapStubAdapterImpl> &out) {
   Brask::Ref<ServiceUserAgent> bound(new ServiceUserAgent(agent, path));
   CreateSoapStubAdapter(bound.GetPtr(), version, parentLogger, observer, timeouts, out);
}

void CreateSoapStubAdapterFromSpec(SoapStubAdapterConnectionSpec &spec, SoapResponseObserver *observer,
                                   const SoapStubAdapterTimeouts &timeouts, Brask::Ref<SoapStubAdapterImpl> &out) {
   Brask::Ref<Version> version;
   if (spec.state == SoapStubAdapterConnectionSpec::kNegotiated) {
      version = spec.version;
   }
   CreateSoapStubAdapter(spec.userAgent.GetPtr(), version.GetPtr(), spec.logger, observer, timeouts, out);
   if (version) {
      spec.state = SoapStubAdapterConnectionSpec::kTaken;
   }
}

void CreateSoapStubAdapterFromSpec(SoapStubAdapterConnectionSpec &spec, Brask::Ref<SoapStubAdapterImpl> &out) {
   CreateSoapStubAdapterFromSpec(spec, nullptr, {}, out);
}

void CreateSoapStubAdapterForVersion(ServiceUserAgent *agent, const Version *version,
                                     const Brask::Ref<Brask::Service::Logger> &logger, SoapResponseObserver *observer,
                                     const SoapStubAdapterTimeouts &timeouts, Brask::Ref<SoapStubAdapter> &out) {
   Brask::Ref<SoapStubAdapterImpl> adapter;
   CreateSoapStubAdapter(agent, version, logger, observer, timeouts, adapter);
   out = adapter.GetPtr();
}

void TryNegotiateVersion(uint8_t packageIndex, ServiceUserAgent *agent,
                         const Brask::Ref<Brask::Service::Logger> &logger, Brask::Ref<Version> &version,
                         uint32_t &state) {
   version = nullptr;
   state = SoapStubAdapterConnectionSpec::kNotAvailable;
   if (!GetFssEnabled()) {
      return;
   }
   Brask::Ref<ServiceUserAgent> through(agent);
   // Each negotiation talks through an adapter of its own, released with the negotiation.
   NegotiationConnection connection = [through, logger](const Version *v, Brask::Ref<StubAdapter> &out) {
      Brask::Ref<SoapStubAdapter> adapter;
      CreateSoapStubAdapterForVersion(through.GetPtr(), v, logger, nullptr, {}, adapter);
      out = adapter.GetPtr();
   };
   try {
      NegotiatedVersion negotiated = SelectCommonVersions(packageIndex, connection, logger.GetPtr());
      version = negotiated.version;
      state = negotiated.status;
   } catch (const Brask::NotSupportedVersionException &) {
      Brask::Service::Log(logger.GetPtr(), Brask::Service::kLogVerbose,
                          "The remote at %1 does not support version negotiation",
                          agent->GetConnectionSpec()->GetName());
      version = nullptr;
      state = SoapStubAdapterConnectionSpec::kNotAvailable;
   } catch (const Brask::Ssl::SSLVerifyException &) {
      throw;
   } catch (const Brask::Exception &e) {
      Brask::Service::Log(logger.GetPtr(), Brask::Service::kLogVerbose, "Version negotiation with %1 failed: %2",
                          agent->GetConnectionSpec()->GetName(), &e);
      version = nullptr;
      state = SoapStubAdapterConnectionSpec::kFailed;
   }
}

SoapStubAdapterConnectionSpec NegotiateConnectionSpec(uint8_t packageIndex, ServiceUserAgent *agent,
                                                      const Brask::Ref<Brask::Service::Logger> &logger) {
   SoapStubAdapterConnectionSpec spec;
   spec.userAgent = agent;
   spec.logger = logger;
   spec.packageIndex = packageIndex;
   TryNegotiateVersion(packageIndex, agent, logger, spec.version, spec.state);
   return spec;
}

}  // namespace Pektra
