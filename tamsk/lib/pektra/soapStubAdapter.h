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

// A user agent bound to the path of one service on its server.
class ServiceUserAgent : public Brask::ObjectImpl {
public:
   ServiceUserAgent(Brask::Http::UserAgent *agent, std::string path) : _agent(agent), _path(std::move(path)) {}

   Brask::Http::UserAgent *GetAgent() const { return _agent.GetPtr(); }
   const std::string &GetPath() const { return _path; }

private:
   Brask::Ref<Brask::Http::UserAgent> _agent;
   std::string _path;
};

class SoapStubAdapter : public virtual StubAdapter {
public:
   // Closes the adapter: pending calls fail with error (null: "Operation was canceled"), later
   // ones with "Invalid state".
   virtual void ResetConnection(const Brask::Exception *error) = 0;
   virtual void Reset() = 0;
   // Null after close.
   virtual void GetUserAgent(Brask::Ref<ServiceUserAgent> &out) = 0;
   virtual const Version *GetVersion() const = 0;

protected:
   ~SoapStubAdapter() = default;
};

class SoapStubAdapterImpl final : public SoapStubAdapter, public Brask::ObjectImpl {
public:
   // blockingTimeout in microseconds, -1 without limit; below -1 is refused.
   SoapStubAdapterImpl(ServiceUserAgent *agent, const Brask::Ref<Brask::Service::Logger> &parentLogger,
                       int64_t blockingTimeoutMicros, std::string serverGuid);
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
   void GetUserAgent(Brask::Ref<ServiceUserAgent> &out) override;
   const Version *GetVersion() const override { return _version; }

   // Before the adapter is shared; a null version is refused.
   void SetVersion(const Version *version);
   const std::string &GetServerName() const { return _serverName; }
   int64_t GetBlockingTimeout() const { return _blockingTimeout; }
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
   const int64_t _blockingTimeout;
   std::string _serverName;
   Brask::Ref<RequestSigner> _signer{new RequestSigner()};
   Brask::Ref<Brask::Service::Logger> _logger;
   const Version *_version = nullptr;

   std::mutex _lock;
   Brask::Ref<ServiceUserAgent> _userAgent;
   std::map<Brask::Http::PendingRequestItem *, Pending> _pending;
   bool _activity = false;
};

// Three timeout settings under "pektra/soapStubAdapter/": what the caller gives, else the
// configured value, else the default; below -1 is refused from a caller and ignored with an error
// log from the configuration.
struct SoapStubAdapterTimeouts {
   std::optional<int64_t> blockingTimeoutMicros;
};

// Resolves the blocking time-out from the caller's value (below -1 refused with
// "negative SoapStubAdapter blockingTimeout"), the setting
// "pektra/soapStubAdapter/blockingTimeoutSeconds" or 1800 s.
int64_t ReadTimeoutSetting(const std::optional<int64_t> &explicitMicros, const char *key, const char *name,
                           int64_t defaultMicros);

void CreateSoapStubAdapter(ServiceUserAgent *agent, const Version *version,
                           const Brask::Ref<Brask::Service::Logger> &parentLogger,
                           const SoapStubAdapterTimeouts &timeouts, const std::string &serverGuid,
                           Brask::Ref<SoapStubAdapterImpl> &out);
// path: the service's, for example "/sdk/tamskService".
void CreateSoapStubAdapterForPath(Brask::Http::UserAgent *agent, const std::string &path, const Version *version,
                                  const Brask::Ref<Brask::Service::Logger> &parentLogger,
                                  const SoapStubAdapterTimeouts &timeouts, const std::string &serverGuid,
                                  Brask::Ref<SoapStubAdapterImpl> &out);

}  // namespace Pektra
