#pragma once

// Carries one SOAP request from its acceptance to the hand-over of the call to the served object:
// reads the body in pieces into the streaming request parser, has the version selector choose the
// handler when the parser reaches the method element, then builds the activation on a pool worker
// and hands it to the handler's adapter server. Failures before the hand-over are answered with a
// SOAP fault. Nothing holds the dispatcher but its pending callbacks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/soap/soapSvcOnHttp.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/pektra/missingFieldList.h"
#include "tamsk/lib/public/pektra/activation.h"

namespace Pektra {

class EnvelopeHandlerImpl;
class SoapActivationResponseImpl;
namespace SoapParse {
class ExpatDriver;
class RequestContextHandler;
}  // namespace SoapParse

// The kind of fault a request that fails before its dispatch gets.
enum HttpFault : int32_t { kHttpClientFault = 0, kHttpVersionMismatch = 1 };

// Chooses the handler of a request (header version URI, method namespace, request, handler out,
// error text out, fault kind out, applied default version URI out); false fails the request.
using EnvelopeSelector =
   std::function<bool(const std::optional<std::string> &headerVersionUri, const std::string &bodyNamespace,
                      Brask::Soap::SoapRequest *request, Brask::Ref<EnvelopeHandlerImpl> &handler, std::string &error,
                      HttpFault &fault, std::string &appliedVersion)>;

class RequestDispatcher : public Brask::System::LockableObjectImpl {
public:
   static constexpr int32_t kReadSize = 8172;

   RequestDispatcher(Brask::Soap::SoapRequest *request, Brask::Soap::Reply *reply, Brask::Session *session,
                     Brask::Service::Logger *logger, int64_t maxBodySize, int32_t maxDepth, int32_t maxElements,
                     int64_t maxTokenSize, int64_t clockTolerance, std::string text);
   ~RequestDispatcher() override;

   // Returns once the first read is issued.
   void Start(EnvelopeSelector selector);

private:
   void ReadNextPart();
   void OnReadComplete(Brask::Exception *exception, int64_t bytes);
   // The parser reached the method element; false stops the parse.
   bool OnMethod();
   void Dispatch();
   void ReportError();
   void SendFault(const MethodFault *fault);

   Brask::Ref<Brask::Soap::SoapRequest> _request;
   Brask::Ref<Brask::Soap::Reply> _reply;
   Brask::Ref<Brask::Session> _session;
   Brask::Ref<Brask::Service::Logger> _logger;
   int64_t _maxBodySize;
   std::unique_ptr<SoapParse::ExpatDriver> _parser;
   std::map<std::string, std::string> _headerVersionUris;
   Brask::Ref<RequestContext> _requestContext;
   bool _hasWsSecurityHeader = false;
   std::string _methodNamespace;
   bool _methodNamespaceSet = false;
   Brask::Ref<EnvelopeHandlerImpl> _envelopeHandler;
   const Version *_version = nullptr;
   Brask::Ref<SoapActivationResponseImpl> _activationResponse;
   ManagedMethod *_method = nullptr;
   bool _notTaskName = true;
   Brask::Ref<MoRef> _target;
   MethodArgs _arguments;
   int64_t _bytesRead = 0;
   char *_readBuffer = nullptr;
   EnvelopeSelector _selector;
   std::string _errorText;
   HttpFault _httpFault = kHttpClientFault;
   std::shared_ptr<std::string> _rawRequest;
   int64_t _clockTolerance;
   std::unique_ptr<SoapParse::RequestContextHandler> _parseHandler;
   MoRefDefaults _moRefDefaults;
   std::string _text;
};

}  // namespace Pektra
