#pragma once

// The handlers that read a called method's return value from a SOAP response (status 200; a
// fault response is read elsewhere, so a "Fault" here is an unexpected tag).

#include <memory>
#include <string>

#include "tamsk/lib/pektra/soapParse/TypedContextHandler.h"

namespace Pektra {
namespace SoapParse {

// The reader's places, handed down the handler tree.
struct ResponsePlaces {
   const Version *version;
   const ManagedMethod *method;  // for a property fetch, the property's accessor
   Brask::Ref<Any> *result;
   MissingFieldList *absentFields;
   const MoRefDefaults *defaultServerGuid;
};

class ResponseSOAPEnvelopeContextHandler;
class ResponseSOAPBodyContextHandler;
class ReturnValueContextHandler;

class ResponseContextHandler final : public ContextHandler {
public:
   explicit ResponseContextHandler(const ResponsePlaces &places);
   ~ResponseContextHandler() override;

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   ResponsePlaces _places;
   std::unique_ptr<ResponseSOAPEnvelopeContextHandler> _envelope;
};

class ResponseSOAPEnvelopeContextHandler final : public ContextHandler {
public:
   explicit ResponseSOAPEnvelopeContextHandler(const ResponsePlaces &places);
   ~ResponseSOAPEnvelopeContextHandler() override;

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   const ResponsePlaces &_places;
   std::unique_ptr<ResponseSOAPBodyContextHandler> _body;
};

class ResponseSOAPBodyContextHandler final : public ContextHandler {
public:
   explicit ResponseSOAPBodyContextHandler(const ResponsePlaces &places);
   ~ResponseSOAPBodyContextHandler() override;

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   const ResponsePlaces &_places;
   std::unique_ptr<ReturnValueContextHandler> _returnValue;
};

class ReturnValueContextHandler final : public ContextHandler {
public:
   explicit ReturnValueContextHandler(const ResponsePlaces &places);

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   const ResponsePlaces &_places;
   const DataField *_resultField;
   bool _fetch;
   const Type *_expectedType;  // none for a method without result that is no task method
   std::unique_ptr<TypedContextHandler> _child;
};

}  // namespace SoapParse
}  // namespace Pektra
