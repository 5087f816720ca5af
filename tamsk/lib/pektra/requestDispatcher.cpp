#include "tamsk/lib/pektra/requestDispatcher.h"

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/http/strangerLines.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/system/tracing.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/pektra/soapBinding.h"
#include "tamsk/lib/pektra/soapParse/ExpatDriver.h"
#include "tamsk/lib/pektra/soapParse/RequestContextHandler.h"

namespace Pektra {

namespace {

Brask::Ref<MethodFault> InternalError(const std::string &text) {
   Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
   fault->reason = "Internal error";
   fault->msg = text;
   return Brask::Ref<MethodFault>(fault.GetPtr());
}

}  // namespace

RequestDispatcher::RequestDispatcher(Brask::Soap::SoapRequest *request, Brask::Soap::Reply *reply,
                                     Brask::Session *session, Brask::Service::Logger *logger, int64_t maxBodySize,
                                     int32_t maxDepth, int32_t maxElements, int64_t maxTokenSize,
                                     int64_t clockTolerance, std::string text)
    : _request(request),
      _reply(reply),
      _session(session),
      _logger(logger),
      _maxBodySize(maxBodySize),
      _parser(
         new SoapParse::ExpatDriver(kReadSize, static_cast<uint32_t>(maxDepth), static_cast<uint32_t>(maxElements))),
      _rawRequest(std::make_shared<std::string>()),
      _clockTolerance(clockTolerance),
      _text(std::move(text)) {
   if (Oprel::Tracer::GetActive() != nullptr) {
      CreateRequestContext(request->ExtractSpanContext(), _requestContext);
   } else {
      CreateRequestContext(_requestContext);
   }
   _parser->SetMaxTokenSize(maxTokenSize);
   std::string value;
   if (request->GetUserAgent(&value)) {
      _requestContext->SetUserAgent(value);
   }
   value.clear();
   if (request->GetClientCookie(&value)) {
      _requestContext->SetClientCookie(value);
   }
}

RequestDispatcher::~RequestDispatcher() {
   // The parse handlers point into this object's fields; they go before the fields do.
   _parser.reset();
   _parseHandler.reset();
}

void RequestDispatcher::Start(EnvelopeSelector selector) {
   Brask::Ref<RequestDispatcher> self(this);
   _selector = std::move(selector);
   _notTaskName = false;
   _hasWsSecurityHeader = false;
   _methodNamespaceSet = false;
   _bytesRead = 0;
   SoapParse::RequestPlaces places{&_headerVersionUris,
                                   _requestContext.GetPtr(),
                                   &_hasWsSecurityHeader,
                                   &_methodNamespace,
                                   [this] { return OnMethod(); },
                                   &_version,
                                   &_method,
                                   &_notTaskName,
                                   &_target,
                                   &_arguments,
                                   &_moRefDefaults};
   _parseHandler.reset(new SoapParse::RequestContextHandler(std::move(places)));
   _parser->PushRootHandler(_parseHandler.get());
   ReadNextPart();
}

void RequestDispatcher::ReadNextPart() {
   _readBuffer = static_cast<char *>(_parser->GetBuffer());
   Brask::Ref<RequestDispatcher> self(this);
   _request->AsyncRead(_readBuffer, kReadSize,
                       [self](Brask::Soap::SoapRequest *, Brask::Exception *error, int64_t bytes) {
                          self->OnReadComplete(error, bytes);
                       });
}

void RequestDispatcher::OnReadComplete(Brask::Exception *exception, int64_t bytes) {
   Brask::Ref<RequestDispatcher> self(this);
   if (exception) {
      _errorText = "Unexpected error reading SOAP request: " + std::string(exception->what());
      // A canceled read is a connection this side closed (to make room, or at a time-out that says
      // so itself): there is no one to answer, and a line for each would flood the log.
      if (dynamic_cast<Brask::CanceledException *>(exception) != nullptr && !_activationResponse) {
         _parser->Abort(_errorText);
         return;
      }
      _parser->Abort(_errorText);
      ReportError();
      return;
   }
   if (bytes <= 0) {
      if (!_parser->Parse(0, true, _errorText)) {
         ReportError();
         return;
      }
      _parser.reset();
      Brask::System::ThreadPool *pool = Brask::System::ThreadPool::GetCurrent();
      if (!pool && Brask::Service::IsAppInitialized()) {
         pool = Brask::Service::GetApp()->GetThreadPool();
      }
      if (pool) {
         pool->EnqueueLongTask([self] { self->Dispatch(); });
      } else {
         Dispatch();
      }
      return;
   }
   _bytesRead += bytes;
   if (_maxBodySize > 0 && _bytesRead > _maxBodySize) {
      _errorText = "length of HTTP request body exceeds configured maximum " + std::to_string(_maxBodySize);
      ReportError();
      return;
   }
   std::string piece(_readBuffer, static_cast<size_t>(bytes));
   if (!_parser->Parse(static_cast<int32_t>(bytes), false, _errorText)) {
      ReportError();
      return;
   }
   // Raw bytes are kept past the method element only for requests that may need a signature
   // check.
   if (_hasWsSecurityHeader || !_methodNamespaceSet) {
      _rawRequest->append(piece);
   }
   ReadNextPart();
}

bool RequestDispatcher::OnMethod() {
   _methodNamespaceSet = true;
   std::optional<std::string> headerVersionUri;
   auto found = _headerVersionUris.find(_methodNamespace);
   if (found != _headerVersionUris.end()) {
      headerVersionUri = found->second;
   }
   if (!_selector) {
      PEKTRA_NOT_REACHED();
   }
   EnvelopeSelector selector = std::move(_selector);
   _selector = nullptr;
   std::string applied;
   if (!selector(headerVersionUri, _methodNamespace, _request.GetPtr(), _envelopeHandler, _errorText, _httpFault,
                 applied)) {
      return false;
   }
   if (!applied.empty()) {
      _reply->SetAppliedSoapAction(applied);
   }
   _version = _envelopeHandler->GetVersion();
   _moRefDefaults.isSet = 1;
   _moRefDefaults.guid = _envelopeHandler->GetServerGuid();
   _activationResponse = new SoapActivationResponseImpl(_version, _reply.GetPtr(), _logger.GetPtr(), _session.GetPtr(),
                                                        _requestContext.GetPtr(), _envelopeHandler->GetServerGuid());
   if (!_hasWsSecurityHeader) {
      _rawRequest->clear();
   }
   return true;
}

void RequestDispatcher::Dispatch() {
   _request = nullptr;
   _activationResponse->SetMethod(_method, _notTaskName);
   Brask::Ref<Activation> activation(new Activation(_target.GetPtr(), _method, _arguments, _session.GetPtr(),
                                                    _requestContext.GetPtr(), _activationResponse.GetPtr(), _version,
                                                    _rawRequest, _clockTolerance));
   try {
      auto *server = dynamic_cast<AdapterServer *>(_envelopeHandler->GetOwner());
      if (!server) {
         throw Brask::InvalidStateException("no adapter server");
      }
      if (_method->IsTask() && _notTaskName) {
         server->InvokeSync(activation.GetPtr());
      } else {
         server->Dispatch(activation.GetPtr());
      }
   } catch (const MethodFault::Exception &e) {
      SendFault(e.GetFault());
   } catch (const Brask::Exception &e) {
      SendFault(InternalError(e.what()).GetPtr());
   } catch (const std::exception &e) {
      // Left unanswered, the client would wait for ever.
      Brask::Service::Log(_logger, Brask::Service::kLogError, "Unexpected exception dispatching %1: %2",
                          _method->GetName(), std::string(e.what()));
      SendFault(InternalError(e.what()).GetPtr());
   }
}

void RequestDispatcher::ReportError() {
   // Anyone can send a request that cannot be read, before logging in: summed with its kind.
   if (Brask::Http::NoteStrangerLine(Brask::Http::StrangerLine::kRefusedSoapRequest,
                                     Brask::Http::PeerAddress(_session.GetPtr()))) {
      Brask::Service::Log(_logger, Brask::Service::kLogError, "%1", _errorText);
   }
   if (_activationResponse) {
      Brask::Ref<Fault::InvalidRequest> fault(new Fault::InvalidRequest());
      fault->msg = _errorText;
      _activationResponse->SetRequestError(fault.GetPtr());
      return;
   }
   _reply->WriteFault(
      _httpFault == kHttpVersionMismatch ? Brask::Soap::kVersionMismatchFault : Brask::Soap::kClientFault, _errorText,
      "", nullptr);
}

void RequestDispatcher::SendFault(const MethodFault *fault) { _activationResponse->SetFault(fault); }

}  // namespace Pektra
