/*
 * Reads the return value of a called method from a SOAP response by walking Envelope, Body, the
 * response element and returnval, with one handler for each level. Each handler creates and owns
 * the next when the expected element arrives, and its end check fails if that element never came.
 * The method in the shared places fixes both the expected element name and the expected type. The
 * value itself is built by a typed handler and reaches the caller's result place when the response
 * element ends.
 */
#include "tamsk/lib/pektra/soapParse/ResponseContextHandler.h"

#include <cstring>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {

namespace {

// A task method answers with the task's reference, typed as the version's task type.
const Type *ExpectedType(const ManagedMethod *method) {
   const DataField *result = method->GetResult();
   // A task method without a known task type falls through to its declared result type. Null is
   // left for a method that declares no result and has no task type.
   if (method->IsTask()) {
      if (const Type *task = method->GetTaskType()) {
         return task;
      }
   }
   return result ? result->GetType() : nullptr;
}

}  // namespace

// The root copies the places, while the handlers below keep references to that copy. They are
// owned through the root, so the copy outlives them.
ResponseContextHandler::ResponseContextHandler(const ResponsePlaces &places) : _places(places) {}

ResponseContextHandler::~ResponseContextHandler() = default;

ContextHandler *ResponseContextHandler::SelectContextHandler(const char *qualifiedName, const char *uri,
                                                             const char *localName, std::string &messages) {
   if (!IsSoapEnvelopeElement(uri, localName, "Envelope")) {
      AppendUnexpectedTag(messages, qualifiedName);
      return nullptr;
   }
   _envelope.reset(new ResponseSOAPEnvelopeContextHandler(_places));
   return _envelope.get();
}

bool ResponseContextHandler::EndContext(std::string &messages) {
   if (_envelope) {
      return true;
   }
   messages += "\nSOAP envelope not found";
   return false;
}

void ResponseContextHandler::AbortContext(std::string &messages) {
   // The method is dereferenced here without a check, so it must be set even for a response that
   // fails at its first element.
   Brask::FormatAppend(messages, "\nwhile parsing HTTP response for method %1\non object of type %2",
                       _places.method->GetName(), _places.method->GetDeclaringType()->GetName());
}

ResponseSOAPEnvelopeContextHandler::ResponseSOAPEnvelopeContextHandler(const ResponsePlaces &places)
    : _places(places) {}

ResponseSOAPEnvelopeContextHandler::~ResponseSOAPEnvelopeContextHandler() = default;

ContextHandler *ResponseSOAPEnvelopeContextHandler::SelectContextHandler(const char *qualifiedName, const char *uri,
                                                                         const char *localName, std::string &messages) {
   // Body is the sole child accepted, so a Header in a response is an unexpected tag.
   if (!IsSoapEnvelopeElement(uri, localName, "Body")) {
      AppendUnexpectedTag(messages, qualifiedName);
      return nullptr;
   }
   _body.reset(new ResponseSOAPBodyContextHandler(_places));
   return _body.get();
}

bool ResponseSOAPEnvelopeContextHandler::EndContext(std::string &messages) {
   if (_body) {
      return true;
   }
   messages += "\nSOAP body not found";
   return false;
}

void ResponseSOAPEnvelopeContextHandler::AbortContext(std::string &messages) {
   messages += "\nwhile parsing SOAP envelope";
}

ResponseSOAPBodyContextHandler::ResponseSOAPBodyContextHandler(const ResponsePlaces &places) : _places(places) {}

ResponseSOAPBodyContextHandler::~ResponseSOAPBodyContextHandler() = default;

ContextHandler *ResponseSOAPBodyContextHandler::SelectContextHandler(const char *qualifiedName, const char *,
                                                                     const char *localName, std::string &messages) {
   // A property's accessor is answered by FetchResponse whatever its own name is. Otherwise the
   // name is built from the wire name, so CloneVM_Task expects CloneVM_TaskResponse. The namespace
   // is ignored; only the local name is compared.
   std::string expected = _places.method->GetProperty() ? std::string("FetchResponse")
                                                        : _places.method->GetWsdlName() + "Response";
   if (expected != localName) {
      AppendUnexpectedTag(messages, qualifiedName);
      return nullptr;
   }
   _returnValue.reset(new ReturnValueContextHandler(_places));
   return _returnValue.get();
}

bool ResponseSOAPBodyContextHandler::EndContext(std::string &messages) {
   if (_returnValue) {
      return true;
   }
   Brask::FormatAppend(messages, "\nExpected tag %1Response not found", _places.method->GetWsdlName());
   return false;
}

void ResponseSOAPBodyContextHandler::AbortContext(std::string &messages) { messages += "\nwhile parsing SOAP body"; }

// What to expect is worked out once from the method, before any returnval is seen, so
// places.method must not be null.
ReturnValueContextHandler::ReturnValueContextHandler(const ResponsePlaces &places)
    : _places(places),
      _resultField(places.method->GetResult()),
      _fetch(places.method->GetProperty() != nullptr),
      _expectedType(ExpectedType(places.method)) {}

ContextHandler *ReturnValueContextHandler::SelectContextHandler(const char *qualifiedName, const char *,
                                                                const char *localName, std::string &messages) {
   if (std::strcmp(localName, "returnval") != 0) {
      AppendUnexpectedTag(messages, qualifiedName);
      return nullptr;
   }
   if (!_expectedType) {
      messages += "\nA return value was seen for a non-task method with a void result";
      return nullptr;
   }
   // Array results arrive as repeated returnval elements. Returning the same handler lets it
   // collect them, so three elements give an array of length 3. A property fetch gets its whole
   // value in one returnval, so a second one is refused there even for an array type.
   if (_child) {
      if (!_fetch && _expectedType->GetKind() == kKindArray) {
         return _child.get();
      }
      Brask::FormatAppend(messages, "\nArray result returned - expected one value of type %1",
                          _expectedType->GetName());
      return nullptr;
   }
   _child.reset(
      CreateContextHandler(_places.version, _expectedType, _fetch, _places.absentFields, _places.defaultServerGuid));
   // The null handler is also returned below, which makes the missing type support a parse
   // failure.
   if (!_child) {
      Brask::FormatAppend(messages, "\nNo handler found to parse return value of type %1, kind %2",
                          _expectedType->GetName(), _expectedType->GetKind());
   }
   return _child.get();
}

bool ReturnValueContextHandler::EndContext(std::string &messages) {
   // The result place is written here and nowhere else in these handlers, so it keeps its earlier
   // content if parsing fails inside returnval.
   if (_child) {
      _child->GetValue(*_places.result);
      return true;
   }
   // No returnval is fine for a void method or an optional result. A task method that declares no
   // result field still has an expected type and therefore must send its reference.
   if (!_expectedType || (_resultField && _resultField->IsOptional())) {
      return true;
   }
   Brask::FormatAppend(messages, "\nThe return value was empty but a non-optional %1 was expected.",
                       _expectedType->GetName());
   return false;
}

void ReturnValueContextHandler::AbortContext(std::string &messages) {
   // _expectedType has to be tested first, since the other branches dereference it.
   if (!_expectedType) {
      messages += "\nwhile parsing result of void function";
   } else if (_places.version) {
      Brask::FormatAppend(messages, "\nwhile parsing return value of type %1, version %2", _expectedType->GetName(),
                          _places.version);
   } else {
      Brask::FormatAppend(messages, "\nwhile parsing return value of type %1", _expectedType->GetName());
   }
}

}  // namespace SoapParse
}  // namespace Pektra
