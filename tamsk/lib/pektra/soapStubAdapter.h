#pragma once

// Carries the calls of client stubs to one remote SOAP-over-HTTP endpoint. One adapter serves any
// number of stubs and concurrent calls; its lock is held only to create, send and register a
// request, never while a caller writes its envelope, waits or reads the answer.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tamsk/lib/brask/http/userAgent.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/requestContext.h"
#include "tamsk/lib/pektra/requestSigner.h"
#include "tamsk/lib/pektra/soapBinding.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// A user agent bound to the path of one service on its server; every user-agent operation goes to
// the wrapped agent, so wrapping a wrapped agent changes only the path.
class ServiceUserAgent : public Brask::Http::UserAgent, public Brask::ObjectImpl {
public:
   // agent must not be null.
   ServiceUserAgent(Brask::Http::UserAgent *agent, std::string path);

   void SendRequest(Brask::Http::ClientRequest *request, Brask::Ref<Brask::Http::ClientResponse> &out) override {
      _agent->SendRequest(request, out);
   }
   void SendRequestAsync(Brask::Http::ClientRequest *request, const Brask::Http::ResponseCompletion &done,
                         Brask::Ref<Brask::Http::PendingRequestItem> &out) override {
      _agent->SendRequestAsync(request, done, out);
   }
   void WaitForResponse(Brask::Http::PendingRequestItem *item, Brask::Ref<Brask::Http::ClientResponse> &out) override {
      _agent->WaitForResponse(item, out);
   }
   void WaitForResponse(Brask::Http::PendingRequestItem *item, int64_t timeoutMicros,
                        Brask::Ref<Brask::Http::ClientResponse> &out) override {
      _agent->WaitForResponse(item, timeoutMicros, out);
   }
   void CloseConnections() override { _agent->CloseConnections(); }
   Brask::Http::HttpConnectionPool *GetConnectionPool() override { return _agent->GetConnectionPool(); }
   Brask::Http::ConnectionSpec *GetConnectionSpec() override { return _agent->GetConnectionSpec(); }
   Brask::Http::CookieStore *GetCookieStore() override { return _agent->GetCookieStore(); }
   void GetBindingInfo(const std::type_info &type, Brask::Ref<Brask::System::BindingInfo> &local,
                       Brask::Ref<Brask::System::BindingInfo> &peer) override {
      _agent->GetBindingInfo(type, local, peer);
   }

   Brask::Http::UserAgent *GetAgent() const { return _agent.GetPtr(); }
   const std::string &GetPath() const { return _path; }

private:
   Brask::Ref<Brask::Http::UserAgent> _agent;
   std::string _path;
};

class SoapStubAdapter;

// Sees the result of every response that was read successfully.
class SoapResponseObserver : public virtual Brask::Object {
public:
   virtual void OnResponse(const ManagedMethod *method, Any *result, SoapStubAdapter *adapter) = 0;

protected:
   ~SoapResponseObserver() = default;
};

class SoapStubAdapter : public virtual StubAdapter {
public:
   // Closes the adapter: pending calls fail with error (null: "Operation was canceled"), later
   // ones with "Invalid state".
   virtual void ResetConnection(const Brask::Exception *error) = 0;
   virtual void Reset() = 0;
   // The binding information of the pooled connection to the endpoint; nothing after close.
   virtual void GetBindingInfo(const std::type_info &type, Brask::Ref<Brask::System::BindingInfo> &local,
                               Brask::Ref<Brask::System::BindingInfo> &peer) = 0;
   // Null after close.
   virtual void GetUserAgent(Brask::Ref<ServiceUserAgent> &out) = 0;
   virtual const Version *GetVersion() const = 0;

protected:
   ~SoapStubAdapter() = default;
};

class SoapStubAdapterImpl final : public SoapStubAdapter, public Brask::ObjectImpl {
public:
   // Timeouts in microseconds, -1 without limit (pingInterval -1: no keep-alive checks); the
   // factories resolve them.
   SoapStubAdapterImpl(ServiceUserAgent *agent, const Brask::Ref<Brask::Service::Logger> &parentLogger,
                       SoapResponseObserver *observer, int64_t blockingTimeoutMicros, int64_t pingIntervalMicros,
                       int64_t pingTimeoutMicros);
   ~SoapStubAdapterImpl() override;

   void InvokeMethod(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                     Brask::Ref<Any> &result) override {
      Invoke(moRef, method, args, context, false, result);
   }
   void InvokeMethodAsync(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                          Brask::Ref<Any> &result) override {
      Invoke(moRef, method, args, context, true, result);
   }
   std::string GetServerGuid() const override { return _serverGuid; }
   void ResetConnection(const Brask::Exception *error) override;
   void Reset() override { ResetConnection(nullptr); }
   void GetBindingInfo(const std::type_info &type, Brask::Ref<Brask::System::BindingInfo> &local,
                       Brask::Ref<Brask::System::BindingInfo> &peer) override;
   void GetUserAgent(Brask::Ref<ServiceUserAgent> &out) override;
   const Version *GetVersion() const override { return _version.GetPtr(); }

   // Before the adapter is shared; a null version is refused.
   void SetVersion(const Version *version);
   const std::string &GetServerName() const { return _serverName; }
   int64_t GetBlockingTimeout() const { return _blockingTimeout; }
   int64_t GetPingInterval() const { return _pingInterval; }
   int64_t GetPingTimeout() const { return _pingTimeout; }
   Brask::Service::Logger *GetLogger() const { return _logger.GetPtr(); }

   static void CreateRequest(const std::string &path, Brask::Ref<Brask::Http::ClientRequest> &out);
   // The SOAPAction header, the envelope, and the signature when the context carries a signing key.
   static void WriteRequest(SoapBinding &binding, const MoRef *moRef, const ManagedMethod *method,
                            const Version *version, const MethodArgs &args, RequestContext *context, bool taskForm,
                            RequestSigner *signer, Brask::Http::ClientRequest &request);

private:
   struct Pending {
      Brask::Ref<Brask::Http::PendingRequestItem> item;
      const ManagedMethod *method;
      Brask::Ref<MoRef> moRef;
   };

   void Invoke(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context, bool taskForm,
               Brask::Ref<Any> &result);
   void ReadResult(SoapBinding &binding, const ManagedMethod *method, Brask::Http::ClientResponse &response,
                   Brask::Ref<Any> &result);
   [[noreturn]] void ThrowFault(const ManagedMethod *method, Brask::Http::ClientResponse &response);
   void RegisterInvocation(Brask::Http::PendingRequestItem *item, const ManagedMethod *method, MoRef *moRef);
   void OnInvocationComplete(Brask::Http::PendingRequestItem *item);

   const std::string _serverGuid;
   const int64_t _pingInterval;
   const int64_t _pingTimeout;
   const Brask::Ref<SoapResponseObserver> _observer;
   const int64_t _blockingTimeout;
   std::string _serverName;
   Brask::Ref<RequestSigner> _signer{new RequestSigner()};
   Brask::Ref<Brask::Service::Logger> _logger;
   Brask::Ref<Version> _version;

   std::mutex _lock;
   Brask::Ref<ServiceUserAgent> _userAgent;
   std::map<Brask::Http::PendingRequestItem *, Pending> _pending;
   bool _activity = false;
};

// Explicit timeouts of a factory, in microseconds; an absent one comes from the configuration.
struct SoapStubAdapterTimeouts {
   std::optional<int64_t> blockingTimeoutMicros;
   std::optional<int64_t> pingIntervalMicros;
   std::optional<int64_t> pingTimeoutMicros;
};

// The outcome of version negotiation with one endpoint, and the input of
// CreateSoapStubAdapterFromSpec.
struct SoapStubAdapterConnectionSpec {
   enum State : uint32_t {
      kNotAvailable = 0,
      kNegotiated = 1,
      kFailed = 2,
      // The negotiated version went to an adapter; a spec hands it to one adapter only.
      kTaken = 3,
   };
   Brask::Ref<ServiceUserAgent> userAgent;
   Brask::Ref<Brask::Service::Logger> logger;
   Brask::Ref<Version> version;
   uint32_t state = kNotAvailable;
   // The package whose versions are negotiated.
   uint8_t packageIndex = 0;
};

// One timeout: the caller's value (-1 or more, else InvalidArgumentException "negative
// SoapStubAdapter " + name), else the configured seconds under key (0 and -1 kept as they are,
// below -1 logged and ignored), else defaultMicros.
int64_t ReadTimeoutSetting(const std::optional<int64_t> &explicitMicros, const char *key, const char *name,
                           int64_t defaultMicros);

// The factories resolve the timeouts, build the adapter and set its version; a null version fails
// with "No version for PEKTL calls to " and the server's name.
void CreateSoapStubAdapter(ServiceUserAgent *agent, const Version *version,
                           const Brask::Ref<Brask::Service::Logger> &parentLogger, SoapResponseObserver *observer,
                           const SoapStubAdapterTimeouts &timeouts, Brask::Ref<SoapStubAdapterImpl> &out);
// path: the service's, for example "/sdk/tamskService".
void CreateSoapStubAdapterForPath(Brask::Http::UserAgent *agent, const std::string &path, const Version *version,
                                  const Brask::Ref<Brask::Service::Logger> &parentLogger,
                                  SoapResponseObserver *observer, const SoapStubAdapterTimeouts &timeouts,
                                  Brask::Ref<SoapStubAdapterImpl> &out);
// The spec's version only when it was negotiated (the spec then records it as taken).
void CreateSoapStubAdapterFromSpec(SoapStubAdapterConnectionSpec &spec, SoapResponseObserver *observer,
                                   const SoapStubAdapterTimeouts &timeouts, Brask::Ref<SoapStubAdapterImpl> &out);
void CreateSoapStubAdapterFromSpec(SoapStubAdapterConnectionSpec &spec, Brask::Ref<SoapStubAdapterImpl> &out);
// What version negotiation connects through.
void CreateSoapStubAdapterForVersion(ServiceUserAgent *agent, const Version *version,
                                     const Brask::Ref<Brask::Service::Logger> &logger, SoapResponseObserver *observer,
                                     const SoapStubAdapterTimeouts &timeouts, Brask::Ref<SoapStubAdapter> &out);

// Asks the endpoint behind agent for the common versions of the package, synchronously. state:
// kNotAvailable when negotiation is switched off or the remote has none, kNegotiated with the
// version, kFailed when it failed; a rejected certificate (Brask::Ssl::SSLVerifyException) is
// thrown on.
void TryNegotiateVersion(uint8_t packageIndex, ServiceUserAgent *agent,
                         const Brask::Ref<Brask::Service::Logger> &logger, Brask::Ref<Version> &version,
                         uint32_t &state);
SoapStubAdapterConnectionSpec NegotiateConnectionSpec(uint8_t packageIndex, ServiceUserAgent *agent,
                                                      const Brask::Ref<Brask::Service::Logger> &logger);

}  // namespace Pektra
