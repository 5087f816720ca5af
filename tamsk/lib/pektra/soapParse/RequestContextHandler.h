#pragma once

// The handlers that turn a SOAP request into an invocation: header values, the method element's
// namespace (from which the dispatcher chooses the version), the method, the target object and
// one argument per declared parameter. Every output place belongs to the dispatcher.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tamsk/lib/pektra/requestContext.h"
#include "tamsk/lib/pektra/soapParse/StructuredContextHandlers.h"

namespace Pektra {
namespace SoapParse {

// The dispatcher's output places and its version selection, handed down the handler tree.
struct RequestPlaces {
   std::map<std::string, std::string> *headerValues;  // namespace URI -> "versionURI" text
   RequestContext *requestContext;
   bool *wsSecuritySeen;
   std::string *methodNamespace;
   // Run once the method namespace is known; sets *version, or records its own reason and
   // returns false.
   std::function<bool()> namespaceCallback;
   const Version **version;
   ManagedMethod **method;
   bool *synchronous;
   Brask::Ref<MoRef> *target;
   MethodArgs *arguments;
   const MoRefDefaults *defaultServerGuid;
};

class RequestSOAPEnvelopeContextHandler;
class RequestSOAPHeaderContextHandler;
class RequestSOAPHeaderChildContextHandler;
class RequestSOAPBodyContextHandler;
class RequestMethodContextHandler;

class RequestContextHandler final : public ContextHandler {
public:
   explicit RequestContextHandler(RequestPlaces places);
   ~RequestContextHandler() override;

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   std::unique_ptr<RequestSOAPEnvelopeContextHandler> _envelope;
   RequestPlaces _places;
};

class RequestSOAPEnvelopeContextHandler final : public ContextHandler {
public:
   explicit RequestSOAPEnvelopeContextHandler(const RequestPlaces &places);
   ~RequestSOAPEnvelopeContextHandler() override;

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   std::unique_ptr<RequestSOAPHeaderContextHandler> _header;
   std::unique_ptr<RequestSOAPBodyContextHandler> _body;
   const RequestPlaces &_places;
};

class RequestSOAPHeaderContextHandler final : public ContextHandler {
public:
   explicit RequestSOAPHeaderContextHandler(const RequestPlaces &places);
   ~RequestSOAPHeaderContextHandler() override;

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   const RequestPlaces &_places;
   std::unique_ptr<RequestSOAPHeaderChildContextHandler> _current;
};

// Walks everything below a header entry and notes any WS-Security element or attribute.
class WSSCheckerContextHandler final : public ContextHandler {
public:
   explicit WSSCheckerContextHandler(bool *wsSecuritySeen) : _wsSecuritySeen(wsSecuritySeen) {}

   bool WantsAttributes() override { return true; }
   bool OnAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                    std::string &messages) override;
   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   void AbortContext(std::string &) override {}

private:
   bool *_wsSecuritySeen;
   std::unique_ptr<WSSCheckerContextHandler> _child;
};

class RequestSOAPHeaderChildContextHandler final : public ContextHandler {
public:
   RequestSOAPHeaderChildContextHandler(const RequestPlaces &places, std::string uri, std::string localName);

   bool WantsXsiType() override { return true; }
   bool SetXsiType(const char *value, std::string &messages) override;
   bool WantsAttributes() override { return true; }
   bool OnAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                    std::string &messages) override;
   bool StartContext(std::string &messages) override;
   bool OnCharacters(const char *characters, int32_t length, std::string &messages) override;
   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   bool HasNonStringType() const { return _hasXsiType && !_xsiTypeIsString; }

   const RequestPlaces &_places;
   std::string _uri;
   std::string _localName;
   std::string _text;
   std::unique_ptr<WSSCheckerContextHandler> _checker;
   bool _hasXsiType = false;
   bool _xsiTypeIsString = false;
   bool _envelopeMustUnderstandGiven = false;
   bool _envelopeMustUnderstandIsOne = false;
   bool _mustUnderstandIsOne = false;
};

class RequestSOAPBodyContextHandler final : public ContextHandler {
public:
   explicit RequestSOAPBodyContextHandler(const RequestPlaces &places);
   ~RequestSOAPBodyContextHandler() override;

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   const RequestPlaces &_places;
   std::unique_ptr<RequestMethodContextHandler> _method;
};

class RequestMethodContextHandler final : public ContextHandler {
public:
   // For a managed property fetch the method slot is empty until the property is known.
   RequestMethodContextHandler(const Version *version, const RequestPlaces &places);

   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   bool EndContext(std::string &messages) override;
   void AbortContext(std::string &messages) override;

private:
   // The parameter at the index is complete: its value becomes the next argument.
   void CompleteParameter();
   // An absent parameter's argument: an empty array for an array type, else none.
   void AppendDefault(const DataField *parameter);

   const Version *_version;
   const RequestPlaces &_places;
   std::unique_ptr<TypedContextHandler> _this;
   std::unique_ptr<TypedContextHandler> _prop;
   std::unique_ptr<TypedContextHandler> _parameter;
   const std::vector<const DataField *> *_parameters = nullptr;
   size_t _index = 0;
   // The server has no use for fields a newer client version left out.
   MissingFieldList _absentFields;
};

}  // namespace SoapParse
}  // namespace Pektra
