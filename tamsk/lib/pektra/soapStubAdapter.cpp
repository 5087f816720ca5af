/*
 * Sends method calls as SOAP envelopes over HTTP POST and turns the answers into results or
 * exceptions, either blocking in Invoke or through a callback with StartInvocation and
 * SoapScheduledItemImpl. Both ways share the request writing and the body readers, and enter the
 * sent request in the adapter's pending set. While calls are made, a timer and a GET on the
 * service path alternate to check that the server still answers; a failed check can close the
 * connections and terminate what is pending. The adapter's lock guards agents, pending set and
 * ping state, and resets move the set out under it.
 */
#include "tamsk/lib/pektra/soapStubAdapter.h"

#include <atomic>
#include <utility>
#include <vector>

#include "lib/misc/verify.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/http/httpCommon.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/system/tracing.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/brask/soap/invalidResponse.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/namespaceService.h"
#include "tamsk/lib/pektra/soapFaultReader.h"
#include "tamsk/lib/pektra/elementReaders.h"
#include "tamsk/lib/pektra/soapHeader.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

// The envelope's start tag declares the prefixes that the later pieces depend on: kBodyStart,
// kBodyEnd and kEnvelopeEnd use soapenv, and elements in the body can use xsd and xsi without
// declaring them again. A renamed prefix has to change in each place.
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
const uint64_t kServiceStateIdleTimeout = 900000000;
const int64_t kDefaultBlockingTimeout = 1800 * kMicrosPerSecond;

const int64_t kDefaultPingInterval = 30 * kMicrosPerSecond;
const int64_t kDefaultPingTimeout = 120 * kMicrosPerSecond;

std::atomic<uint32_t> adapterCount{0};

// Accepts a null span, which is what StartInvocationSpan returns without a tracer, so the failure
// paths can call it without a check of their own.
void MarkFailed(opentracing::Span *span, const Brask::Exception &error) {
   if (span) {
      Oprel::SetErrorTags(span, Oprel::MakeTypeTag(typeid(error).name(), std::string(error.GetMessage())));
   }
}

// "_" and the adapter's address with its top byte folded into the one below, so that the GUID
// tells adapters apart without showing a usable address.
std::string FakeServerGuid(const void *adapter) {
   uintptr_t address = reinterpret_cast<uintptr_t>(adapter);
   const int top = (sizeof address - 1) * 8;
   address ^= ((address >> top) & 0xff) << (top - 8);
   std::string text = Brask::FormatToString("%1", reinterpret_cast<const void *>(address));
   // Pointer text can come with or without a leading 0x; cutting it gives one form, an underscore
   // followed by the digits.
   return "_" + (text.rfind("0x", 0) == 0 ? text.substr(2) : text);
}

void WriteText(Brask::Writer &writer, const char *text, size_t length) {
   writer.Write(text, static_cast<int32_t>(length));
}

// Takes the length from the array type, so it works for the constants above but not for a char
// pointer. N counts the closing zero byte, and N - 1 keeps that byte out of the request.
template <size_t N>
void WriteText(Brask::Writer &writer, const char (&text)[N]) {
   WriteText(writer, text, N - 1);
}

// Any XML document, for the service state answer.
void ParseXml(Brask::Reader &body, Brask::Ref<Brask::Xml::Document> &out) {
   // Unlike ParseDocument, this lets parse errors out as they are and accepts a document without a
   // root; OnServiceStateResponse deals with both.
   Brask::Ref<Brask::Xml::XMLParserPool::ParserLease> lease;
   GetXmlParserPool()->Lease(lease);
   lease->GetParser()->Parse(body, true, out);
}

// Turns both kinds of unusable body into InvalidResponseException: text that doesn't parse,
// reported with the parser's line number, and a document without a root element. Callers can
// therefore use GetRootElement without a null check.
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

// The result of a 200 response; the reader's error is thrown as it comes.
void ReadResultBody(SoapBinding &binding, const ManagedMethod *method, Brask::Http::ClientResponse &response,
                    Brask::Ref<Any> &result) {
   Brask::Ref<Brask::Xml::Document> document;
   ParseDocument(response, document);
   const Brask::Xml::ElementNode *body = document->GetRootElement()->FindChildElement("Body");
   if (!body) {
      throw Brask::Soap::InvalidResponseException("Missing Body");
   }
   // The first element inside Body is the one the binding decodes as the method's response;
   // elements after it are not looked at.
   binding.DeserializeResponse(method, Brask::Xml::GetFirstChildElement(body), result);
}

// A 500 response: throws the fault document's fault as its own exception.
void ThrowFaultBody(Brask::Http::ClientResponse &response, const Version *version, const std::string &serverName,
                    const ManagedMethod *method, opentracing::Span *span) {
   // Declared outside the try block so that the fault is thrown after it. Errors in reading the
   // answer are marked on the span by the handler, while a fault that was read gets its own type
   // tag below and doesn't pass through that handler.
   Brask::Ref<MethodFault> read;
   try {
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
      ReadSoapFault(*fault, version, read, serverName, method->GetName());
   } catch (const Brask::Exception &e) {
      MarkFailed(span, e);
      throw;
   }
   // typeid on a reference to a polymorphic object gives the dynamic type, so the tag names the
   // concrete fault class and not MethodFault, the static type of read.
   const auto &actual = *read;
   Oprel::SetErrorTags(span, Oprel::MakeTypeTag(typeid(actual).name(), std::string(read->GetType()->GetName())));
   read->Throw();
}

void SetSpanTag(opentracing::Span *span, const char *key, const opentracing::Value &value) {
   Oprel::SetTag(span, key, std::strlen(key), value);
}

// The returned task's reference as the span's task tags.
void TagTask(opentracing::Span *span, const ManagedMethod *method, bool taskForm, Any *result) {
   if (!span || !taskForm || !method->IsTask()) {
      return;
   }
   // dynamic_cast gives null for a null result as well as for one that is no MoRef; both end in an
   // empty task text, not in an error.
   auto *task = dynamic_cast<MoRef *>(result);
   Oprel::SetTaskTags(span, task ? task->ToString() : std::string());
}

// Timers and queued work run on the caller's pool, else the application's; null without either.
Brask::System::ThreadPool *CallerPool() {
   Brask::System::ThreadPool *pool = Brask::System::ThreadPool::GetCurrent();
   if (!pool && Brask::Service::IsAppInitialized()) {
      pool = Brask::Service::GetApp()->GetThreadPool();
   }
   return pool;
}

// For work that has to go to a pool: throws instead of returning null, so callers can enqueue on
// the result directly.
Brask::System::ThreadPool *CallerPoolChecked() {
   Brask::System::ThreadPool *pool = CallerPool();
   if (!pool) {
      throw Brask::WrongThreadException("Wrong Thread");
   }
   return pool;
}

// Makes span the thread's active span for one scope and restores the previous one.
class ActiveSpanScope {
public:
   // A null span clears the active one for the scope, as RegisterInvocation does for the
   // keep-alive traffic. Scopes must end on the same thread and in reverse order of their start,
   // or a wrong span is restored; use them as local variables.
   explicit ActiveSpanScope(opentracing::Span *span) : _previous(Oprel::GetActiveSpan()) { Oprel::SetActiveSpan(span); }
   ~ActiveSpanScope() { Oprel::SetActiveSpan(_previous); }
   ActiveSpanScope(const ActiveSpanScope &) = delete;
   ActiveSpanScope &operator=(const ActiveSpanScope &) = delete;

private:
   opentracing::Span *_previous;
};

}  // namespace

ServiceUserAgent::ServiceUserAgent(Brask::Http::UserAgent *agent, std::string path)
    : _agent(agent), _path(std::move(path)) {
   if (!agent) {
      throw Brask::InvalidArgumentException("agent");
   }
}

// ---- the invocation set ----

void SoapStubAdapterImpl::InvocationSet::TerminateAll(const Brask::Exception *error) {
   // One clone serves all items below and lives until the end of this method; with a null error
   // each item is cancelled with null.
   std::unique_ptr<Brask::Exception> copy(error ? error->Clone() : nullptr);
   // Cancelling can lead to OnInvocationComplete, which erases from the adapter's own pending set.
   // Resets therefore swap the calls into a separate set first, so that such a completion can't
   // change the map this loop walks.
   for (auto &entry : calls) {
      const Call &call = entry.second;
      Brask::Service::Log(logger.GetPtr(), Brask::Service::kLogWarning,
                          "Terminating invocation: server=%1, moref=%2, method=%3", serverName,
                          call.moRef ? call.moRef->ToString() : std::string(),
                          call.method ? call.method->GetName() : std::string());
      call.item->CancelWithError(copy.get());
   }
   calls.clear();
   if (serviceStateRequest) {
      // Taken out of the set before it is cancelled, like the timers below, so that code reached
      // through the cancel finds the field already empty.
      Brask::Ref<Brask::Http::PendingRequestItem> request = std::move(serviceStateRequest);
      serviceStateRequest = nullptr;
      request->CancelWithError(copy.get());
   }
   for (Brask::Ref<Brask::System::ScheduledItem> *timer : {&serviceStateTimeout, &pingTimer}) {
      if (*timer) {
         Brask::Ref<Brask::System::ScheduledItem> taken = std::move(*timer);
         *timer = nullptr;
         taken->Cancel();
      }
   }
}

// Exchanges what is pending but not logger and serverName, so both sets should belong to the same
// adapter if the log lines of TerminateAll are to name the right server.
void SoapStubAdapterImpl::InvocationSet::Swap(InvocationSet &other) noexcept {
   calls.swap(other.calls);
   serviceStateRequest.Swap(other.serviceStateRequest);
   serviceStateTimeout.Swap(other.serviceStateTimeout);
   pingTimer.Swap(other.pingTimer);
}

// ---- construction ----

SoapStubAdapterImpl::SoapStubAdapterImpl(ServiceUserAgent *agent,
                                         const Brask::Ref<Brask::Service::Logger> &parentLogger,
                                         SoapResponseObserver *observer, int64_t blockingTimeoutMicros,
                                         int64_t pingIntervalMicros, int64_t pingTimeoutMicros)
    : _serverGuid(MoRef::UseFakeServerGuid() ? FakeServerGuid(this) : std::string()),
      _pingInterval(pingIntervalMicros),
      _pingTimeout(pingTimeoutMicros),
      _observer(observer),
      _blockingTimeout(blockingTimeoutMicros),
      _userAgent(agent),
      _pingState(pingIntervalMicros == -1 ? kPingsOff : kNoInstanceId) {
   // The initializers just store the agent; its first use is below this check. They have also
   // settled the ping state: an interval of -1 means kPingsOff, and RegisterInvocation then starts
   // no timer for this adapter.
   if (!agent) {
      throw Brask::InvalidArgumentException("agent");
   }
   _serverName = agent->GetConnectionSpec()->ToString();
   // fetch_add returns the value before the increment, so the first adapter of the process logs as
   // pektra.soapStub[0] and the next as pektra.soapStub[1], even if two threads build them at
   // once.
   std::string name = Brask::FormatToString("pektra.soapStub[%1]", adapterCount.fetch_add(1));
   _logger = parentLogger ? Brask::Service::CreateLogger(parentLogger, name) : Brask::Service::CreateLogger(name);
   _pending.reset(new InvocationSet(_logger, _serverName));
}

SoapStubAdapterImpl::~SoapStubAdapterImpl() {
   // What is left is terminated and its timers cancelled, the pending service state request
   // while the agent that sent it is still there.
   _pending.reset();
   _serviceStateAgent = nullptr;
}

// Must come before the first call, since Invoke and StartInvocation use the version without a
// check. It is stored without taking the lock; CreateSoapStubAdapter does this before it hands the
// adapter out.
void SoapStubAdapterImpl::SetVersion(const Version *version) {
   if (!version) {
      throw Brask::InvalidArgumentException("No version for PEKTL calls to " + _serverName);
   }
   _version = const_cast<Version *>(version);
   Brask::Service::LogIfEnabled(_logger.GetPtr(), Brask::Service::kLogVerbose, "Connected to host %1 using %2 (%3)",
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
   // Yields null once ResetConnection has given the agent up.
   out = _userAgent;
}

int32_t SoapStubAdapterImpl::GetPingState() {
   std::lock_guard<std::mutex> lock(_lock);
   return _pingState;
}

bool SoapStubAdapterImpl::IsIdle() {
   std::lock_guard<std::mutex> lock(_lock);
   return _idle;
}

std::string SoapStubAdapterImpl::GetInstanceId() {
   std::lock_guard<std::mutex> lock(_lock);
   return _instanceId;
}

// ---- requests ----

void SoapStubAdapterImpl::CreateRequest(const std::string &path, Brask::Ref<Brask::Http::ClientRequest> &out) {
   Brask::Http::CreateClientRequest(Brask::Http::kMethodPost, path, out);
   out->SetHeader("Content-Type", "text/xml; charset=utf-8");
   // The trace headers come from the thread's active span, so the invocation's span has to be
   // active before this runs; Invoke and StartInvocation see to that with ActiveSpanScope. Without
   // an active span the request goes out with no trace headers.
   if (opentracing::Span *span = Oprel::GetActiveSpan()) {
      HttpHeadersWriter writer(*out);
      span->tracer().Inject(span->context(), writer);
   }
}

void SoapStubAdapterImpl::WriteRequest(SoapBinding &binding, const MoRef *moRef, const ManagedMethod *method,
                                       const Version *version, const MethodArgs &args, RequestContext *context,
                                       bool taskForm, RequestSigner *signer, Brask::Http::ClientRequest &request) {
   const std::string &wireVersion = version->GetVersionId();
   // The header's value includes its quotes. A wire namespace of tamsk25 and a version id of 9.9
   // give "urn:tamsk25/9.9", and an empty version id gives just a pair of quotes.
   request.SetHeader("SOAPAction", wireVersion.empty()
                                      ? std::string("\"\"")
                                      : "\"urn:" + Version::GetWireNamespace(version) + "/" + wireVersion + "\"");
   AuthnInfo authn;
   if (context) {
      authn = context->CopyAuthnInfo();
   }
   std::string buffered;
   Brask::ScratchStringWriter buffer(buffered);
   // Signing needs the complete envelope text, so with a signing key everything is collected in
   // buffered and passed to the signer at the end. Without a key the envelope is written straight
   // into the request, and signer is not used.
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

std::unique_ptr<opentracing::Span> SoapStubAdapterImpl::StartInvocationSpan(const MoRef *moRef,
                                                                            const ManagedMethod *method,
                                                                            const std::string &serverName) {
   // Without a tracer there is no span. Callers then keep the thread's current span active and
   // pass a null pointer to the tagging helpers.
   opentracing::Tracer *tracer = Oprel::Tracer::GetActive();
   if (!tracer) {
      return nullptr;
   }
   opentracing::Span *parent = Oprel::GetActiveSpan();
   // A span that is active on the calling thread becomes the parent; otherwise the new span starts
   // without one.
   std::unique_ptr<opentracing::Span> span =
      parent ? Oprel::StartSpan(tracer, method->GetQualifiedName(), {opentracing::ChildOf(&parent->context())})
             : Oprel::StartSpan(tracer, method->GetQualifiedName());
   if (span) {
      Oprel::SetEntityTag(span.get(), moRef ? moRef->GetId() : std::string());
      SetSpanTag(span.get(), "http.method", "POST");
      SetSpanTag(span.get(), "peer.address", serverName);
      SetSpanTag(span.get(), "span.kind", "client");
   }
   return span;
}

// ---- synchronous calls ----

void SoapStubAdapterImpl::RegisterInvocation(Brask::Http::PendingRequestItem *item, const ManagedMethod *method,
                                             MoRef *moRef) {
   // The caller must hold the adapter's lock. The entry is keyed by the item's address, and the
   // reference stored with it keeps that address from being reused while the entry exists.
   _pending->calls.emplace(
      item, InvocationSet::Call{Brask::Ref<Brask::Http::PendingRequestItem>(item), method, Brask::Ref<MoRef>(moRef)});
   if (_pingState == kPingsOff || _pending->serviceStateRequest) {
      return;
   }
   // Keep-alive traffic is no part of the call's trace.
   ActiveSpanScope untraced(nullptr);
   if (_pending->pingTimer) {
      // OnPingTimer sets _idle when it found nothing to check, and leaves no timer behind. The
      // first call after that just schedules a new timer, _idle still being true; a second call
      // that finds this timer pending cancels it and checks the server at once. When not idle, the
      // running timer is enough.
      if (_idle) {
         Brask::Ref<Brask::System::ScheduledItem> timer = std::move(_pending->pingTimer);
         _pending->pingTimer = nullptr;
         timer->Cancel();
         _idle = false;
         SendServiceStateRequest();
      }
      return;
   }
   SchedulePing();
}

// Called when a request has ended, whatever its outcome. A call that a reset has already moved to
// another set is not found here, and that is no error.
void SoapStubAdapterImpl::OnInvocationComplete(Brask::Http::PendingRequestItem *item) {
   InvocationSet::Call taken;
   std::lock_guard<std::mutex> lock(_lock);
   if (!_userAgent) {
      return;
   }
   auto it = _pending->calls.find(item);
   if (it != _pending->calls.end()) {
      // Released after the lock, with the lock guard's end.
      taken = std::move(it->second);
      _pending->calls.erase(it);
      if (_pingState != kPingsOff) {
         // Remembers traffic that ended between two timer runs, so that OnPingTimer checks the
         // server even if no call is pending at that moment.
         _activity = true;
      }
   }
}

void SoapStubAdapterImpl::Invoke(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                                 bool taskForm, Brask::Ref<Any> &result) {
   std::unique_ptr<opentracing::Span> span = StartInvocationSpan(moRef, method, _serverName);
   // Makes the new span active so that CreateRequest can write its headers. Without a new span the
   // current one is set again, which changes nothing.
   ActiveSpanScope active(span ? span.get() : Oprel::GetActiveSpan());
   SoapBinding binding(_version.GetPtr(), _logger, _serverName, _serverGuid);
   Brask::Ref<Brask::Http::ClientRequest> request;
   try {
      {
         // The lock covers just the look at the agent. Serializing the arguments below happens
         // without it, so a large request doesn't hold up other calls; the agent has to be checked
         // again before sending, since ResetConnection may have run in between.
         std::lock_guard<std::mutex> lock(_lock);
         if (!_userAgent) {
            throw Brask::InvalidStateException();
         }
         CreateRequest(_userAgent->GetPath(), request);
         SetSpanTag(span.get(), "http.url", _userAgent->GetPath());
      }
      WriteRequest(binding, moRef, method, _version.GetPtr(), args, context, taskForm, _signer.GetPtr(), *request);
   } catch (const Brask::Exception &e) {
      MarkFailed(span.get(), e);
      throw;
   }

   Brask::Ref<Brask::Http::PendingRequestItem> item;
   Brask::Ref<ServiceUserAgent> agent;
   {
      std::lock_guard<std::mutex> lock(_lock);
      if (!_userAgent) {
         Brask::InvalidStateException closed;
         MarkFailed(span.get(), closed);
         throw closed;
      }
      // The local reference keeps the agent alive for WaitForResponse, which runs without the lock
      // while ResetConnection may clear the member.
      agent = _userAgent;
      Brask::Ref<SoapStubAdapterImpl> self(this);
      // Sending and registering stay in one locked section. A completion on another thread then
      // waits in OnInvocationComplete until the entry exists; otherwise it could find nothing to
      // erase, and the finished call would remain in the set.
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
   SetSpanTag(span.get(), "http.status_code", status.code);
   if (status.code == 200) {
      // Whatever goes wrong in reading a 200 answer reaches the caller as InvalidResponseException
      // with the original message. The asynchronous path reports the same case as a SystemError
      // fault.
      try {
         ReadResultBody(binding, method, *response, result);
      } catch (const Brask::Exception &e) {
         Brask::Service::Log(_logger.GetPtr(), Brask::Service::kLogError,
                             "Error deserializating SOAP response body: %1", e.GetMessage());
         Brask::Soap::InvalidResponseException invalid(e.GetMessage());
         MarkFailed(span.get(), invalid);
         throw invalid;
      }
      // The observer sees the decoded result before the caller does, and on the caller's thread.
      if (_observer) {
         _observer->OnResponse(method, result.GetPtr(), this);
      }
      TagTask(span.get(), method, taskForm, result.GetPtr());
      return;
   }
   // A 500 carries a SOAP fault, which is thrown as its own exception. Other codes, 404 for
   // instance, end in the HttpException below without a look at the body.
   if (status.code == 500) {
      ThrowFaultBody(*response, _version.GetPtr(), _serverName, method, span.get());
   }
   Brask::Http::HttpException error("HTTP error response: " + status.reason, status.code, status.reason);
   MarkFailed(span.get(), error);
   throw error;
}

// ---- asynchronous calls ----

void SoapStubAdapterImpl::StartInvocation(MoRef *moRef, const ManagedMethod *method, MethodArgs &args,
                                          RequestContext *context, const InvocationCallback &callback, bool taskForm,
                                          Brask::Ref<Brask::System::ScheduledItem> &pending) {
   // Held until the invocation has started, because Start calls RegisterInvocation, which relies
   // on this lock and doesn't take it.
   std::lock_guard<std::mutex> lock(_lock);
   std::unique_ptr<opentracing::Span> span = StartInvocationSpan(moRef, method, _serverName);
   ActiveSpanScope active(span ? span.get() : Oprel::GetActiveSpan());
   if (!_userAgent) {
      Brask::InvalidStateException closed;
      MarkFailed(span.get(), closed);
      throw closed;
   }
   // The invocation gets a weak link to the adapter, so a pending call doesn't keep an adapter
   // alive that its users have dropped.
   Brask::Ref<SoapScheduledItemImpl> invocation(
      new SoapScheduledItemImpl(moRef, method, callback, _userAgent.GetPtr(), _version.GetPtr(), _observer.GetPtr(),
                                WeakSelf(), std::move(span), _logger, _serverGuid, taskForm));
   invocation->Start(_userAgent->GetPath(), args, context);
   pending = invocation.GetPtr();
}

SoapScheduledItemImpl::SoapScheduledItemImpl(MoRef *moRef, const ManagedMethod *method, InvocationCallback callback,
                                             ServiceUserAgent *agent, const Version *version,
                                             SoapResponseObserver *observer, Brask::Ref<Brask::WeakLink> adapter,
                                             std::unique_ptr<opentracing::Span> span,
                                             Brask::Ref<Brask::Service::Logger> logger, std::string serverGuid,
                                             bool taskForm)
    : _moRef(moRef),
      _method(method),
      _callback(std::move(callback)),
      _userAgent(agent),
      _version(version),
      _observer(observer),
      _adapter(std::move(adapter)),
      _span(std::move(span)),
      _logger(std::move(logger)),
      _serverGuid(std::move(serverGuid)),
      _taskForm(taskForm) {}

SoapScheduledItemImpl::~SoapScheduledItemImpl() = default;

void SoapScheduledItemImpl::Start(const std::string &path, const MethodArgs &args, RequestContext *context) {
   // Errors in building or sending the request don't reach the caller as exceptions: they go to
   // the callback from a pool thread, like a failed answer. The exception is a thread without any
   // pool, where CallerPoolChecked throws WrongThreadException out of the handler below.
   Brask::Ref<SoapScheduledItemImpl> self(this);
   try {
      Brask::Ref<Brask::Http::ClientRequest> request;
      SoapStubAdapterImpl::CreateRequest(path, request);
      SetSpanTag(_span.get(), "http.url", path);
      _serverName = _userAgent->GetConnectionSpec()->ToString();
      SoapBinding binding(_version, _logger, _serverName, "");
      Brask::Ref<RequestSigner> signer(new RequestSigner());
      SoapStubAdapterImpl::WriteRequest(binding, _moRef.GetPtr(), _method, _version, args, context, _taskForm,
                                        signer.GetPtr(), *request);
      // Complete takes this lock too, so an answer that arrives on another thread waits until
      // _pendingItem is set and the call is registered. The order is the adapter's lock first,
      // then this one.
      std::lock_guard<std::mutex> lock(_lock);
      _userAgent->SendRequestAsync(
         request.GetPtr(),
         [self](Brask::Exception *error, Brask::Http::ClientResponse *response, Brask::Http::PendingRequestItem *item) {
            self->OnRequestComplete(error, response, item);
         },
         _pendingItem);
      Brask::Ref<SoapStubAdapterImpl> adapter;
      // The adapter's lock is held by the caller, which started this invocation.
      if (_adapter->GetAs(adapter)) {
         adapter->RegisterInvocation(_pendingItem.GetPtr(), _method, _moRef.GetPtr());
      }
   } catch (const Brask::Exception &e) {
      // The caught exception ends with this handler, while the task runs later, so the task needs
      // a clone. A shared_ptr keeps the lambda copyable, which a unique_ptr would not.
      std::shared_ptr<Brask::Exception> copy(e.Clone());
      CallerPoolChecked()->EnqueueLongTask([self, copy] { self->OnRequestComplete(copy.get(), nullptr, nullptr); });
   }
}

void SoapScheduledItemImpl::OnRequestComplete(Brask::Exception *error, Brask::Http::ClientResponse *response,
                                              Brask::Http::PendingRequestItem *item) {
   Brask::Ref<SoapScheduledItemImpl> self(this);
   // The arguments are plain pointers that the task may outlive, so the error is cloned and the
   // response and item are held by reference count until Complete has run.
   std::shared_ptr<Brask::Exception> copy(error ? error->Clone() : nullptr);
   Brask::Ref<Brask::Http::ClientResponse> answer(response);
   Brask::Ref<Brask::Http::PendingRequestItem> done(item);
   auto complete = [self, copy, answer, done] { self->Complete(copy.get(), answer.GetPtr(), done.GetPtr()); };
   // Responses are read on a pool thread, never on the HTTP client's.
   if (Brask::System::ThreadPool *pool = CallerPool()) {
      pool->EnqueueLongTask(complete);
   } else {
      complete();
   }
}

void SoapScheduledItemImpl::Complete(Brask::Exception *error, Brask::Http::ClientResponse *response,
                                     Brask::Http::PendingRequestItem *item) {
   InvocationCallback callback;
   Brask::Ref<Brask::Http::PendingRequestItem> pendingItem;
   Brask::Ref<SoapStubAdapterImpl> adapter;
   std::unique_ptr<Brask::Exception> outcome;
   Brask::Ref<Any> result;
   {
      std::lock_guard<std::mutex> lock(_lock);
      // Both members are moved out under the lock. Cancel finds no item from here on, and the
      // callback can't run a second time.
      pendingItem = std::move(_pendingItem);
      _pendingItem = nullptr;
      callback = std::move(_callback);
      _callback = nullptr;
      _adapter->GetAs(adapter);
      if (error) {
         outcome.reset(error->Clone());
         MarkFailed(_span.get(), *error);
      } else {
         // Nothing thrown while reading may escape, since there is no caller to catch it: it
         // becomes the outcome that the callback receives.
         try {
            ReadResponse(*response, adapter.GetPtr(), result);
         } catch (const Brask::Exception &e) {
            outcome.reset(e.Clone());
         }
      }
   }
   // Done after this item's lock is released, because StartInvocation takes the two locks the
   // other way round and nesting them here could deadlock. When Start failed, item is null and the
   // stored one, if any, is used.
   if (adapter) {
      adapter->OnInvocationComplete(item ? item : pendingItem.GetPtr());
   }
   // The references are dropped and the span is finished before the callback, so its running time
   // isn't counted in the span and this method doesn't hold the adapter during it.
   pendingItem = nullptr;
   adapter = nullptr;
   if (_span) {
      _span->Finish();
      _span.reset();
   }
   if (callback) {
      // On failure the callback gets the error and a null result, on success a null error and the
      // result.
      callback(this, outcome.get(), outcome ? nullptr : result.GetPtr());
   }
}

void SoapScheduledItemImpl::ReadResponse(Brask::Http::ClientResponse &response, SoapStubAdapterImpl *adapter,
                                         Brask::Ref<Any> &result) {
   const Brask::Http::HttpStatus &status = response.GetStatus();
   SetSpanTag(_span.get(), "http.status_code", status.code);
   if (status.code == 200) {
      SoapBinding binding(_version, _logger, _serverName, _serverGuid);
      try {
         ReadResultBody(binding, _method, response, result);
      } catch (const Brask::Exception &e) {
         Brask::Service::Log(_logger.GetPtr(), Brask::Service::kLogError, "%1", e.GetMessage());
         MarkFailed(_span.get(), e);
         // The details go to the log and the span; the callback sees a SystemError with a fixed
         // reason.
         Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
         fault->reason = "Invalid response";
         fault->Throw();
      }
      if (_observer) {
         // The observer is given the adapter, so with an observer a call whose adapter is gone
         // counts as cancelled even though its answer was read. Without an observer the result is
         // still delivered.
         if (!adapter) {
            throw Brask::CanceledException();
         }
         _observer->OnResponse(_method, result.GetPtr(), adapter);
      }
      TagTask(_span.get(), _method, _taskForm, result.GetPtr());
      return;
   }
   if (status.code == 500) {
      ThrowFaultBody(response, _version, _serverName, _method, _span.get());
   }
   // Statuses other than 200 and 500 end here: a 503 gives "Invalid response code: 503" and the
   // reason. Invoke reports the same case as HttpException.
   Brask::Soap::InvalidResponseException invalid(
      Brask::FormatToString("Invalid response code: %1 %2", status.code, status.reason));
   MarkFailed(_span.get(), invalid);
   throw invalid;
}

bool SoapScheduledItemImpl::Cancel() {
   // Copied under the lock but cancelled outside it, because the cancellation may complete the
   // call and Complete takes the same lock. Once Complete has taken the item, there is nothing
   // left to cancel and the result is false.
   Brask::Ref<Brask::Http::PendingRequestItem> item;
   {
      std::lock_guard<std::mutex> lock(_lock);
      item = _pendingItem;
   }
   return item ? item->CancelWithError(nullptr) : false;
}

// ---- the keep-alive check ----

void SoapStubAdapterImpl::SendServiceStateRequest() {
   // The caller must hold the adapter's lock, and no service state request may be pending.
   Brask::System::ThreadPool *pool = CallerPool();
   if (!pool) {
      // Nowhere to run the timeout or the answer's failure; the next call from a pool thread checks.
      return;
   }
   // The request and its answer reach the adapter only weakly: the adapter holds the request, so
   // a strong hold the other way round would keep an adapter that its users released alive for as
   // long as a silent service keeps the request; its end terminates the request instead.
   Brask::Ref<Brask::WeakLink> link = WeakSelf();
   try {
      // Created on first use and kept for later checks. With connections of its own, the check
      // doesn't wait for one that a long call occupies.
      if (!_serviceStateAgent) {
         Brask::Ref<Brask::Http::HttpConnectionPool> connections(
            new Brask::Http::HttpConnectionPoolImpl(1, kServiceStateIdleTimeout, 1, nullptr));
         // The session cookie goes out, but nothing this request receives changes the session.
         Brask::Ref<Brask::Http::CookieStore> cookies(
            new Brask::Http::CookieStoreReadOnlyProxy(_userAgent->GetCookieStore()));
         Brask::Http::CreateUserAgent(_userAgent->GetConnectionSpec(), cookies.GetPtr(), connections.GetPtr(),
                                      _serviceStateAgent);
      }
      std::string path = _userAgent->GetPath();
      // Avoids a doubled slash: /api and /api/ both give /api/service, and an empty path gives
      // /service.
      path += !path.empty() && path.back() == '/' ? "service" : "/service";
      Brask::Ref<Brask::Http::ClientRequest> request;
      Brask::Http::CreateClientRequest(Brask::Http::kMethodGet, path, request);
      // Cleared before sending, so calls that finish while the check is under way count for the
      // next timer run.
      _activity = false;
      _serviceStateAgent->SendRequestAsync(
         request.GetPtr(),
         [link](Brask::Exception *error, Brask::Http::ClientResponse *response, Brask::Http::PendingRequestItem *item) {
            Brask::Ref<SoapStubAdapterImpl> adapter;
            if (link->GetAs(adapter)) {
               adapter->OnServiceStateResponse(error, response, item);
            }
         },
         _pending->serviceStateRequest);
   } catch (const Brask::Exception &e) {
      Brask::Service::Log(_logger.GetPtr(), Brask::Service::kLogError, "service state request failed to start: %1", &e);
      Brask::Ref<Brask::Http::PendingRequestItem> standIn(
         new TerminatableItem([] { return false; }, [](Brask::Exception *) { return false; }));
      _pending->serviceStateRequest = standIn;
      std::shared_ptr<Brask::Exception> copy(e.Clone());
      // Reported from the pool, because this method runs under the lock that OnServiceStateFailed
      // is going to take.
      pool->EnqueueLongTask([link, copy, standIn] {
         Brask::Ref<SoapStubAdapterImpl> adapter;
         if (link->GetAs(adapter)) {
            adapter->OnServiceStateResponse(copy.get(), nullptr, standIn.GetPtr());
         }
      });
      return;
   }
   // With -1 no timer watches the request, and the check stays pending until an answer, an error
   // or a reset ends it.
   if (_pingTimeout != -1) {
      pool->GetLongTaskQueue()->Schedule(
         [link](Brask::System::ScheduledItem *timer) {
            Brask::Ref<SoapStubAdapterImpl> adapter;
            if (link->GetAs(adapter)) {
               adapter->OnServiceStateTimeout(timer);
            }
         },
         _pingTimeout, _pending->serviceStateTimeout);
   }
}

Brask::Ref<Brask::WeakLink> SoapStubAdapterImpl::WeakSelf() {
   Brask::Ref<Brask::WeakLink> link;
   GetWeakLink(link);
   return link;
}

void SoapStubAdapterImpl::SchedulePing() {
   // Needs the adapter's lock, since it writes the pending set's timer. On a thread without a pool
   // no timer is set, and a later RegisterInvocation tries again.
   Brask::System::ThreadPool *pool = CallerPool();
   if (!pool) {
      return;
   }
   // Timers hold the adapter weakly: an adapter dropped by its users goes at once, not when its
   // timer has run out.
   pool->GetLongTaskQueue()->Schedule(
      [link = WeakSelf()](Brask::System::ScheduledItem *timer) {
         Brask::Ref<SoapStubAdapterImpl> adapter;
         if (link->GetAs(adapter)) {
            adapter->OnPingTimer(timer);
         }
      },
      _pingInterval, _pending->pingTimer);
}

void SoapStubAdapterImpl::OnPingTimer(Brask::System::ScheduledItem *item) {
   std::lock_guard<std::mutex> lock(_lock);
   // A timer that was cancelled or replaced can still fire while its callback is waiting for the
   // lock. Comparing it with the current timer filters such late runs out.
   if (!item || item != _pending->pingTimer.GetPtr()) {
      return;
   }
   _pending->pingTimer = nullptr;
   _idle = false;
   // A check is due if calls are pending or one has completed since the last check. The next timer
   // is then set by OnServiceStateResponse, after a good answer.
   if (!_pending->calls.empty() || _activity) {
      _activity = false;
      SendServiceStateRequest();
      return;
   }
   // Nothing happened during a whole interval, so checking stops and no new timer is set; the next
   // call starts it again through RegisterInvocation.
   _idle = true;
   if (_serviceStateAgent) {
      _serviceStateAgent->CloseConnections();
   }
}

bool SoapStubAdapterImpl::TakeServiceStateRequest(Brask::Http::PendingRequestItem *item) {
   // The caller must hold the lock. Answer, failure and timeout can race for the same request; the
   // first to clear it from the pending set wins, and a later one finds no match and does nothing.
   if (!item || item != _pending->serviceStateRequest.GetPtr()) {
      return false;
   }
   // A matching answer with checks off would mean a request survived the switch-off.
   VERIFY(_pingState != kPingsOff);
   _pending->serviceStateRequest = nullptr;
   if (_pending->serviceStateTimeout) {
      Brask::Ref<Brask::System::ScheduledItem> timer = std::move(_pending->serviceStateTimeout);
      _pending->serviceStateTimeout = nullptr;
      timer->Cancel();
   }
   return true;
}

void SoapStubAdapterImpl::OnServiceStateResponse(Brask::Exception *error, Brask::Http::ClientResponse *response,
                                                 Brask::Http::PendingRequestItem *item) {
   if (error) {
      OnServiceStateFailed(*error, item);
      return;
   }
   const Brask::Http::HttpStatus &status = response->GetStatus();
   if (status.code != 200) {
      OnServiceStateBadStatus(status, item);
      return;
   }
   std::string instanceId;
   try {
      Brask::Ref<Brask::Xml::Document> document;
      ParseXml(*response, document);
      const Brask::Xml::ElementNode *root = document ? document->GetRootElement() : nullptr;
      // The id is expected in an instanceId element directly below a root named service. With
      // another root, or without that element, instanceId stays empty and the answer counts as
      // failed, although the status was 200.
      if (root && root->GetName() == "service") {
         if (const Brask::Xml::ElementNode *id = root->FindChildElement("instanceId")) {
            instanceId = GetElementText(*id);
         }
      }
   } catch (const Brask::Exception &e) {
      OnServiceStateFailed(e, item);
      return;
   }
   if (instanceId.empty()) {
      OnServiceStateFailed(Brask::Exception("empty instanceId in service state document"), item);
      return;
   }
   std::lock_guard<std::mutex> lock(_lock);
   if (!TakeServiceStateRequest(item)) {
      return;
   }
   // The first id proves that the server supports the check, and from then on a bad status resets
   // the connection instead of switching the checks off. A different id later on is stored and has
   // no effect on pending calls.
   if (_pingState == kNoInstanceId) {
      _instanceId = instanceId;
      _pingState = kWatching;
   } else if (_instanceId != instanceId) {
      _instanceId = instanceId;
   }
   SchedulePing();
}

void SoapStubAdapterImpl::OnServiceStateFailed(const Brask::Exception &error, Brask::Http::PendingRequestItem *item) {
   // Declared outside the locked block so that it is destroyed after the lock is released: ending
   // the calls it has taken over can lead back into OnInvocationComplete, which locks again. The
   // bad status and timeout handlers follow the same pattern.
   InvocationSet taken(_logger, _serverName);
   {
      std::lock_guard<std::mutex> lock(_lock);
      if (!TakeServiceStateRequest(item)) {
         return;
      }
      Brask::Service::Log(_logger.GetPtr(), Brask::Service::kLogError,
                          "Resetting stub adapter for server %1 : service state request failed: %2", _serverName,
                          &error);
      ResetLocked(taken);
   }
}

void SoapStubAdapterImpl::OnServiceStateBadStatus(const Brask::Http::HttpStatus &status,
                                                  Brask::Http::PendingRequestItem *item) {
   InvocationSet taken(_logger, _serverName);
   Brask::Ref<Brask::Http::UserAgent> closed;
   {
      std::lock_guard<std::mutex> lock(_lock);
      if (!TakeServiceStateRequest(item)) {
         return;
      }
      // What a bad status means depends on the past. Once an id was received, the server is known
      // to offer the check, so the failure counts as a broken connection. Before that, the server
      // may simply not offer it, and pending calls are left alone while the checks end for this
      // adapter.
      if (_pingState == kWatching) {
         Brask::Service::Log(_logger.GetPtr(), Brask::Service::kLogError,
                             "Resetting stub adapter for server %1 : service state request failed: %2", _serverName,
                             Brask::Http::FormatHttpStatus(status));
         ResetLocked(taken);
      } else {
         // 404 and 501 are the usual answers of a server without this path, so they are logged at
         // verbose level and other codes as errors.
         const bool expected = status.code == 404 || status.code == 501;
         Brask::Service::Log(_logger.GetPtr(), expected ? Brask::Service::kLogVerbose : Brask::Service::kLogError,
                             "initial service state request failed, disabling pings. error=%1",
                             Brask::Http::FormatHttpStatus(status));
         _pingState = kPingsOff;
         closed = std::move(_serviceStateAgent);
         _serviceStateAgent = nullptr;
      }
   }
   if (closed) {
      closed->CloseConnections();
   }
}

void SoapStubAdapterImpl::OnServiceStateTimeout(Brask::System::ScheduledItem *item) {
   InvocationSet taken(_logger, _serverName);
   {
      std::lock_guard<std::mutex> lock(_lock);
      // If the answer came first, TakeServiceStateRequest has cleared this field and the timer no
      // longer matches. In the other order, ResetLocked moves the request out of the set, so a
      // late answer is the one to be ignored.
      if (!item || item != _pending->serviceStateTimeout.GetPtr()) {
         return;
      }
      Brask::Service::Log(_logger.GetPtr(), Brask::Service::kLogError,
                          "Resetting stub adapter for server %1 : service state request timed out after %2 seconds",
                          _serverName, _pingTimeout / kMicrosPerSecond);
      ResetLocked(taken);
   }
}

void SoapStubAdapterImpl::ResetLocked(InvocationSet &taken) {
   // The caller holds the lock and passes an empty set that outlives it. After the swap the
   // adapter has no pending work but keeps its agent, so new calls can still be made unless the
   // caller is ResetConnection.
   if (_userAgent) {
      _userAgent->CloseConnections();
   }
   if (_serviceStateAgent) {
      _serviceStateAgent->CloseConnections();
   }
   _pending->Swap(taken);
   // With the timer gone and _idle set, the first call after a reset schedules a timer and a
   // second one checks the server at once.
   _idle = true;
}

// Closes the adapter for good: without an agent, later calls fail with InvalidStateException and a
// second reset returns early. The pending calls end with the given error, which may be null.
void SoapStubAdapterImpl::ResetConnection(const Brask::Exception *error) {
   InvocationSet taken(_logger, _serverName);
   Brask::Ref<ServiceUserAgent> agent;
   Brask::Ref<Brask::Http::UserAgent> stateAgent;
   {
      std::lock_guard<std::mutex> lock(_lock);
      if (!_userAgent) {
         return;
      }
      Brask::Service::LogIfEnabled(_logger.GetPtr(), Brask::Service::kLogVerbose,
                                   "Resetting stub adapter for server %1 : Closed", _serverName);
      ResetLocked(taken);
      // Both agents move into locals, so they live until the requests sent through them are
      // terminated below, and are released without the lock.
      agent = std::move(_userAgent);
      _userAgent = nullptr;
      stateAgent = std::move(_serviceStateAgent);
      _serviceStateAgent = nullptr;
      _pingState = kPingsOff;
      _instanceId.clear();
   }
   // The terminated calls' completions take the lock again.
   taken.TerminateAll(error);
}

int64_t ReadTimeoutSetting(const std::optional<int64_t> &explicitMicros, const char *key, const char *name,
                           int64_t defaultMicros, Brask::Service::Config::View *root, Brask::Service::Logger *logger) {
   // An explicit value is in microseconds and is returned unchanged, and one below -1 throws. A
   // configured value is in seconds, and one below -1 is logged and replaced by the default.
   if (explicitMicros) {
      if (*explicitMicros < -1) {
         throw Brask::InvalidArgumentException(std::string("negative SoapStubAdapter ") + name);
      }
      return *explicitMicros;
   }
   int64_t seconds = 0;
   if (!root || !root->GetLong(key, seconds)) {
      return defaultMicros;
   }
   if (seconds < -1) {
      Brask::Service::Log(logger, Brask::Service::kLogError, "%1 out of range: %2, ignoring and using default:%3", key,
                          seconds, defaultMicros / kMicrosPerSecond);
      return defaultMicros;
   }
   // Just positive values are scaled: 45 becomes 45000000, while 0 and -1 keep their special
   // meaning and pass through.
   return seconds > 0 ? seconds * kMicrosPerSecond : seconds;
}

int64_t ReadTimeoutSetting(const std::optional<int64_t> &explicitMicros, const char *key, const char *name,
                           int64_t defaultMicros) {
   // Without an initialized application both stay null, and the other overload then returns the
   // default before it would use the logger.
   Brask::Ref<Brask::Service::Config::View> root;
   Brask::Service::Logger *logger = nullptr;
   if (Brask::Service::IsAppInitialized()) {
      Brask::Service::App *app = Brask::Service::GetApp();
      logger = app->GetLogger();
      if (app->GetConfig()) {
         app->GetConfig()->GetRootView(root);
      }
   }
   return ReadTimeoutSetting(explicitMicros, key, name, defaultMicros, root.GetPtr(), logger);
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
   // Throws for a null version. out is assigned afterwards, so on failure the caller's reference
   // is unchanged.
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
   // In any other state version stays null, and creating the adapter fails with the exception from
   // SetVersion. This includes a spec that has been used already, so a negotiated spec yields one
   // adapter.
   if (spec.state == SoapStubAdapterConnectionSpec::kNegotiated) {
      version = spec.version;
   }
   CreateSoapStubAdapter(spec.userAgent.GetPtr(), version.GetPtr(), spec.logger, observer, timeouts, out);
   // Marked as taken after the adapter exists; if its creation throws, the spec remains negotiated
   // and can be tried again.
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
                         uint32_t &state, const SoapStubAdapterTimeouts &timeouts) {
   // The results are reset first, so that with negotiation disabled, or when an exception leaves
   // this function, the caller doesn't see values from an earlier attempt.
   version = nullptr;
   state = SoapStubAdapterConnectionSpec::kNotAvailable;
   if (!GetFssEnabled()) {
      return;
   }
   // Holds the agent for as long as the connection function exists, since each adapter it builds
   // talks through it.
   Brask::Ref<ServiceUserAgent> through(agent);
   // Each negotiation talks through an adapter of its own, released with the negotiation.
   NegotiationConnection connection = [through, logger, timeouts](const Version *v, Brask::Ref<StubAdapter> &out) {
      Brask::Ref<SoapStubAdapter> adapter;
      CreateSoapStubAdapterForVersion(through.GetPtr(), v, logger, nullptr, timeouts, adapter);
      out = adapter.GetPtr();
   };
   try {
      NegotiatedVersion negotiated = SelectCommonVersions(packageIndex, connection, logger.GetPtr());
      version = negotiated.version;
      state = negotiated.status;
   } catch (const Brask::NotSupportedVersionException &) {
      Brask::Service::LogIfEnabled(logger.GetPtr(), Brask::Service::kLogVerbose,
                                   "The remote at %1 does not support version negotiation",
                                   agent->GetConnectionSpec()->GetName());
      version = nullptr;
      state = SoapStubAdapterConnectionSpec::kNotAvailable;
   } catch (const Brask::Ssl::SSLVerifyException &) {
      throw;
   } catch (const Brask::Exception &e) {
      Brask::Service::LogIfEnabled(logger.GetPtr(), Brask::Service::kLogVerbose,
                                   "Version negotiation with %1 failed: %2", agent->GetConnectionSpec()->GetName(), &e);
      version = nullptr;
      state = SoapStubAdapterConnectionSpec::kFailed;
   }
}

SoapStubAdapterConnectionSpec NegotiateConnectionSpec(uint8_t packageIndex, ServiceUserAgent *agent,
                                                      const Brask::Ref<Brask::Service::Logger> &logger,
                                                      const SoapStubAdapterTimeouts &timeouts) {
   // The spec is returned whatever state the negotiation ended in, so check state before use:
   // CreateSoapStubAdapterFromSpec accepts just kNegotiated. Its two overloads read the agent,
   // logger and version from here.
   SoapStubAdapterConnectionSpec spec;
   spec.userAgent = agent;
   spec.logger = logger;
   spec.packageIndex = packageIndex;
   TryNegotiateVersion(packageIndex, agent, logger, spec.version, spec.state, timeouts);
   return spec;
}

}  // namespace Pektra
