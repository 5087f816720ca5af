#pragma once

// SOAP over HTTP: one request handler, installed as the default handler of an HTTP service, that
// hands every POST to the SOAP request handler with the caller's session, answers GETs of a path
// ending in "/service" with the instance document and serves WSDL files for the other GETs.

#include <cstdint>
#include <memory>
#include <string>

#include "tamsk/lib/brask/http/httpSession.h"
#include "tamsk/lib/brask/http/httpSvc.h"
#include "tamsk/lib/brask/http/requestHandlerMixin.h"
#include "tamsk/lib/brask/soap/httpReply.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace Soap {

class SoapRequest;
using SoapReadCompletion = Functor<void, SoapRequest *, Exception *, int64_t>;

// The request as the SOAP layer sees it.
class SoapRequest : public virtual Reader {
public:
   int32_t Read(char *buffer, int32_t length) override = 0;
   void Close() override = 0;
   virtual std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() = 0;
   // Each copies the value only when the request had it.
   virtual bool GetSoapAction(std::string *out) = 0;
   virtual bool GetUserAgent(std::string *out) = 0;
   virtual bool GetClientCookie(std::string *out) = 0;
   virtual void AsyncRead(char *buffer, int64_t length, const SoapReadCompletion &done) = 0;

protected:
   ~SoapRequest() override = default;
};

class SoapRequestImpl : public SoapRequest, public ObjectImpl {
public:
   struct Value {
      std::string text;
      bool present = false;
   };

   SoapRequestImpl(Service::Logger *logger, Http::Request *request, Value soapAction, Value userAgent,
                   Value clientCookie);

   int32_t Read(char *buffer, int32_t length) override { return _request->Read(buffer, length); }
   void Close() override { _request->Close(); }
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() override { return _request->ExtractSpanContext(); }
   bool GetSoapAction(std::string *out) override { return Copy(_soapAction, out); }
   bool GetUserAgent(std::string *out) override { return Copy(_userAgent, out); }
   bool GetClientCookie(std::string *out) override { return Copy(_clientCookie, out); }
   void AsyncRead(char *buffer, int64_t length, const SoapReadCompletion &done) override;

private:
   static bool Copy(const Value &value, std::string *out);

   Ref<Service::Logger> _logger;
   Ref<Http::Request> _request;
   Value _soapAction;
   Value _userAgent;
   Value _clientCookie;
   SoapReadCompletion _done;
};

// What the managed-object server implements: it answers through the reply, possibly after this
// call has returned (it keeps its own references to the request and the reply).
class SoapRequestHandler : public virtual Object {
public:
   virtual void HandleRequest(SoapRequest *request, Reply *reply, Session *session, std::string *context) = 0;

protected:
   ~SoapRequestHandler() = default;
};

class SoapSvc : public virtual Object {
public:
   virtual void SetRequestHandler(SoapRequestHandler *handler) = 0;
   // Applies the "brask/soap" session settings, then starts the HTTP service.
   virtual void Start() = 0;
   // Stops the HTTP service; the SOAP service cannot start again.
   virtual void Stop() = 0;

protected:
   ~SoapSvc() = default;
};

class SoapSvcOnHttpImpl : public SoapSvc, public ObjectImpl {
public:
   class RequestHandlerImpl : public System::LockableObjectImpl, public Http::RequestHandlerMixin {
   public:
      // The settings come from the configuration (the application's when null); the sessions from
      // the map (the process-wide one when null).
      RequestHandlerImpl(Service::Logger *logger, const std::string &wsdlRoot, Service::Config *config,
                         Http::HttpSessionMap *sessions);

      void HandlePost(Http::Request *request, Http::Response *response) override;
      void HandleGet(Http::Request *request, Http::Response *response) override;
      void SetSoapRequestHandler(SoapRequestHandler *handler) { _soapHandler = handler; }
      const std::string &GetServiceStateDocument() const { return _serviceState; }

   private:
      bool AnswerServiceState(Http::Request *request, Http::Response *response);
      int Resolve(Http::Request *request, Http::Response *response, Ref<Session> &session);
      // The file of the root a GET names, or empty when it names none the root may serve.
      std::string ResolveFile(const std::string &uri) const;

      Ref<Service::Logger> _handlerLogger;
      std::string _wsdlRoot;
      bool _chunkedResponses = true;
      std::string _serviceState;
      Ref<SoapRequestHandler> _soapHandler;
      Ref<Http::HttpSessionMap> _sessions;
   };

   SoapSvcOnHttpImpl(Service::Logger *logger, Http::HttpSvc *service, const std::string &wsdlRoot,
                     Service::Config *config = nullptr, Http::HttpSessionMap *sessions = nullptr);

   void SetRequestHandler(SoapRequestHandler *handler) override;
   void Start() override;
   void Stop() override;

private:
   Ref<Http::HttpSvc> _service;
   Ref<RequestHandlerImpl> _handler;
   Ref<Service::Config> _config;
   Ref<Http::HttpSessionMap> _sessions;
};

void CreateSoapSvcOnHttp(Service::Logger *logger, Http::HttpSvc *service, Ref<SoapSvc> &out);
// NotFoundException "CreateSoapSvcOnHttp: wsdlRoot = <root>" when the root is no directory.
void CreateSoapSvcOnHttp(Service::Logger *logger, Http::HttpSvc *service, const std::string &wsdlRoot,
                         Ref<SoapSvc> &out);

}  // namespace Soap
}  // namespace Brask
