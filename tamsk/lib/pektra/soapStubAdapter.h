#pragma once

// Carries the calls of client stubs to one remote SOAP-over-HTTP endpoint. One adapter serves any
// number of stubs and concurrent calls; its lock is held only to create, send and register a
// request, never while a caller writes its envelope, waits or reads the answer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <opentracing/propagation.h>
#include <opentracing/span.h>

#include "tamsk/lib/brask/http/userAgent.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/system/cancellableItem.h"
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
   void ResetConnection(const Brask::Exception *error) override = 0;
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

// A pending request that no HTTP request backs: it stands for a request that could not start, whose
// outcome is delivered otherwise.
class TerminatableItem final : public Brask::System::CancellableItem, public Brask::Http::PendingRequestItem {
public:
   TerminatableItem(Brask::Functor<bool> cancel, Brask::Functor<bool, Brask::Exception *> terminate)
       : CancellableItem(std::move(cancel)), _terminate(std::move(terminate)) {}
   bool CancelWithError(Brask::Exception *error) override { return _terminate(error); }

private:
   ~TerminatableItem() override = default;
   Brask::Functor<bool, Brask::Exception *> _terminate;
};

// Writes tracing headers into one client request.
class HttpHeadersWriter final : public opentracing::HTTPHeadersWriter {
public:
   explicit HttpHeadersWriter(Brask::Http::ClientRequest &request) : _request(request) {}
   opentracing::expected<void> Set(opentracing::string_view key, opentracing::string_view value) const override {
      _request.SetHeader(std::string(key), std::string(value));
      return {};
   }

private:
   Brask::Http::ClientRequest &_request;
};

class SoapStubAdapterImpl final : public SoapStubAdapter, public Brask::WeakLinkableImpl<Brask::ObjectImpl> {
public:
   // Every call whose request is in flight, and the keep-alive check's request and timers. A reset
   // swaps the adapter's set with an empty one and terminates what it took, outside the lock.
   class InvocationSet {
   public:
      InvocationSet(Brask::Ref<Brask::Service::Logger> logger, std::string serverName)
          : logger(std::move(logger)), serverName(std::move(serverName)) {}
      ~InvocationSet() { TerminateAll(nullptr); }
      InvocationSet(const InvocationSet &) = delete;
      InvocationSet &operator=(const InvocationSet &) = delete;

      // Each pending call fails with error (null: "Operation was canceled"), one warning each;
      // the service state request likewise; the timers are cancelled.
      void TerminateAll(const Brask::Exception *error);
      void Swap(InvocationSet &other) noexcept;

      struct Call {
         Brask::Ref<Brask::Http::PendingRequestItem> item;
         const ManagedMethod *method = nullptr;
         Brask::Ref<MoRef> moRef;
      };
      std::unordered_map<const Brask::Http::PendingRequestItem *, Call> calls;
      Brask::Ref<Brask::Http::PendingRequestItem> serviceStateRequest;
      Brask::Ref<Brask::System::ScheduledItem> serviceStateTimeout;
      Brask::Ref<Brask::System::ScheduledItem> pingTimer;
      Brask::Ref<Brask::Service::Logger> logger;
      std::string serverName;
   };

   enum PingState : int32_t { kNoInstanceId = 0, kWatching = 1, kPingsOff = 2 };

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
   void InvokeMethodWithCallback(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                                 const InvocationCallback &callback,
                                 Brask::Ref<Brask::System::ScheduledItem> &pending) override {
      StartInvocation(moRef, method, args, context, callback, false, pending);
   }
   void InvokeMethodAsyncWithCallback(MoRef *moRef, const ManagedMethod *method, MethodArgs &args,
                                      RequestContext *context, const InvocationCallback &callback,
                                      Brask::Ref<Brask::System::ScheduledItem> &pending) override {
      StartInvocation(moRef, method, args, context, callback, true, pending);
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
   int32_t GetPingState();
   std::string GetInstanceId();
   // Quiet: no check cycle with work to watch.
   bool IsIdle();

   static void CreateRequest(const std::string &path, Brask::Ref<Brask::Http::ClientRequest> &out);
   // The SOAPAction header, the envelope, and the signature when the context carries a signing key.
   static void WriteRequest(SoapBinding &binding, const MoRef *moRef, const ManagedMethod *method,
                            const Version *version, const MethodArgs &args, RequestContext *context, bool taskForm,
                            RequestSigner *signer, Brask::Http::ClientRequest &request);
   // A client span of the call when a tracer is installed, else null.
   static std::unique_ptr<opentracing::Span> StartInvocationSpan(const MoRef *moRef, const ManagedMethod *method,
                                                                 const std::string &serverName);

private:
   friend class SoapScheduledItemImpl;

   void Invoke(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context, bool taskForm,
               Brask::Ref<Any> &result);
   void StartInvocation(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                        const InvocationCallback &callback, bool taskForm,
                        Brask::Ref<Brask::System::ScheduledItem> &pending);
   // Locked.
   void RegisterInvocation(Brask::Http::PendingRequestItem *item, const ManagedMethod *method, MoRef *moRef);
   void OnInvocationComplete(Brask::Http::PendingRequestItem *item);

   // The keep-alive check; the first three expect the lock held.
   void SendServiceStateRequest();
   void SchedulePing();
   void ResetLocked(InvocationSet &taken);
   void OnPingTimer(Brask::System::ScheduledItem *item);
   void OnServiceStateResponse(Brask::Exception *error, Brask::Http::ClientResponse *response,
                               Brask::Http::PendingRequestItem *item);
   void OnServiceStateFailed(const Brask::Exception &error, Brask::Http::PendingRequestItem *item);
   void OnServiceStateBadStatus(const Brask::Http::HttpStatus &status, Brask::Http::PendingRequestItem *item);
   void OnServiceStateTimeout(Brask::System::ScheduledItem *item);
   Brask::Ref<Brask::WeakLink> WeakSelf();
   // Locked: whether item is the request in flight, which it then clears with its timer.
   bool TakeServiceStateRequest(Brask::Http::PendingRequestItem *item);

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
   std::unique_ptr<InvocationSet> _pending;
   std::string _instanceId;
   Brask::Ref<Brask::Http::UserAgent> _serviceStateAgent;
   int32_t _pingState;
   bool _idle = true;
   bool _activity = false;
};

// One asynchronous invocation: sent under the adapter's lock, completed on a pool thread, where
// the response is read and the caller's callback runs once. It reaches its adapter only through a
// weak link, so it may outlive it.
class SoapScheduledItemImpl final : public Brask::System::ScheduledItemMixin, public Brask::ObjectImpl {
public:
   SoapScheduledItemImpl(MoRef *moRef, const ManagedMethod *method, InvocationCallback callback,
                         ServiceUserAgent *agent, const Version *version, SoapResponseObserver *observer,
                         Brask::Ref<Brask::WeakLink> adapter, std::unique_ptr<opentracing::Span> span,
                         Brask::Ref<Brask::Service::Logger> logger, std::string serverGuid, bool taskForm);

   // A failure to build or send the request reaches the callback, never the caller.
   void Start(const std::string &path, const MethodArgs &args, RequestContext *context);
   // Terminates the request in flight ("Operation was canceled"); false when none is.
   bool Cancel() override;

private:
   ~SoapScheduledItemImpl() override;

   void OnRequestComplete(Brask::Exception *error, Brask::Http::ClientResponse *response,
                          Brask::Http::PendingRequestItem *item);
   void Complete(Brask::Exception *error, Brask::Http::ClientResponse *response, Brask::Http::PendingRequestItem *item);
   void ReadResponse(Brask::Http::ClientResponse &response, SoapStubAdapterImpl *adapter, Brask::Ref<Any> &result);

   Brask::Ref<MoRef> _moRef;
   const ManagedMethod *_method;
   std::mutex _lock;
   InvocationCallback _callback;
   Brask::Ref<ServiceUserAgent> _userAgent;
   const Version *_version;
   Brask::Ref<Brask::Http::PendingRequestItem> _pendingItem;
   Brask::Ref<SoapResponseObserver> _observer;
   Brask::Ref<Brask::WeakLink> _adapter;
   std::unique_ptr<opentracing::Span> _span;
   Brask::Ref<Brask::Service::Logger> _logger;
   std::string _serverGuid;
   std::string _serverName;
   bool _taskForm;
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
      // The negotiated version went to an adapter; a connection record hands it to one adapter only.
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
// The same over the given configuration (may be null), logging on logger.
int64_t ReadTimeoutSetting(const std::optional<int64_t> &explicitMicros, const char *key, const char *name,
                           int64_t defaultMicros, Brask::Service::Config::View *root, Brask::Service::Logger *logger);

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
// The record's version only when it was negotiated (the record then marks it as taken).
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
// The timeouts are those of the adapters the negotiation talks through.
void TryNegotiateVersion(uint8_t packageIndex, ServiceUserAgent *agent,
                         const Brask::Ref<Brask::Service::Logger> &logger, Brask::Ref<Version> &version,
                         uint32_t &state, const SoapStubAdapterTimeouts &timeouts = {});
SoapStubAdapterConnectionSpec NegotiateConnectionSpec(uint8_t packageIndex, ServiceUserAgent *agent,
                                                      const Brask::Ref<Brask::Service::Logger> &logger,
                                                      const SoapStubAdapterTimeouts &timeouts = {});

}  // namespace Pektra
