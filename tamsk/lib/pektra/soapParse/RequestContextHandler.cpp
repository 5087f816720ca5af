/*
 * Turns the elements of a SOAP request into header values, a target object and a list of
 * positional arguments. Each handler checks the element it is offered, creates the handler for the
 * next level and keeps ownership of it; results go straight into the dispatcher's places instead
 * of being passed back up. The root owns the one RequestPlaces copy and the levels below hold
 * references to it, so the root must outlive them. Header entries also raise the WS-Security flag,
 * which is set here but never cleared. The method slot decides between an ordinary call and a
 * property fetch when the method handler is constructed.
 */
#include "tamsk/lib/pektra/soapParse/RequestContextHandler.h"

#include <cstring>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/formatter.h"

namespace Pektra {
namespace SoapParse {

// --- The request -----------------------------------------------------------------------------

RequestContextHandler::RequestContextHandler(RequestPlaces places) : _places(std::move(places)) {}

// Defaulted here because the header only forward-declares the envelope class before this one, and
// the unique_ptr needs the complete type to delete it. The same holds for the envelope and header
// handlers' destructors below.
RequestContextHandler::~RequestContextHandler() = default;

ContextHandler *RequestContextHandler::SelectContextHandler(const char *qualifiedName, const char *uri,
                                                            const char *localName, std::string &messages) {
   if (!IsSoapEnvelopeElement(uri, localName, "Envelope")) {
      AppendUnexpectedTag(messages, qualifiedName);
      return nullptr;
   }
   _envelope.reset(new RequestSOAPEnvelopeContextHandler(_places));
   return _envelope.get();
}

bool RequestContextHandler::EndContext(std::string &messages) {
   if (_envelope) {
      return true;
   }
   messages += "\nSOAP envelope not found";
   return false;
}

void RequestContextHandler::AbortContext(std::string &messages) {
   // Read at the time of the failure, since the slot may be filled while the request is being
   // parsed.
   const ManagedMethod *method = *_places.method;
   if (!method) {
      messages += "\nwhile parsing HTTP request before method was determined";
      return;
   }
   Brask::FormatAppend(messages, "\nwhile parsing HTTP request for method %1\non object of type %2", method->GetName(),
                       method->GetDeclaringType()->GetName());
}

// --- Envelope ---------------------------------------------------------------------------------

RequestSOAPEnvelopeContextHandler::RequestSOAPEnvelopeContextHandler(const RequestPlaces &places) : _places(places) {}

RequestSOAPEnvelopeContextHandler::~RequestSOAPEnvelopeContextHandler() = default;

ContextHandler *RequestSOAPEnvelopeContextHandler::SelectContextHandler(const char *qualifiedName, const char *uri,
                                                                        const char *localName, std::string &messages) {
   // A header is optional, but at most one is accepted and it must come before the body.
   if (IsSoapEnvelopeElement(uri, localName, "Header")) {
      if (_header) {
         messages += "\nmultiple SOAP header tags found";
         return nullptr;
      }
      if (_body) {
         messages += "SOAP header should be before SOAP body";
         return nullptr;
      }
      _header.reset(new RequestSOAPHeaderContextHandler(_places));
      return _header.get();
   }
   if (IsSoapEnvelopeElement(uri, localName, "Body")) {
      if (_body) {
         messages += "\nmultiple SOAP body tags found";
         return nullptr;
      }
      _body.reset(new RequestSOAPBodyContextHandler(_places));
      return _body.get();
   }
   AppendUnexpectedTag(messages, qualifiedName);
   return nullptr;
}

bool RequestSOAPEnvelopeContextHandler::EndContext(std::string &messages) {
   if (_body) {
      return true;
   }
   messages += "\nSOAP body not found";
   return false;
}

void RequestSOAPEnvelopeContextHandler::AbortContext(std::string &messages) {
   messages += "\nwhile parsing SOAP envelope";
}

// --- Header -----------------------------------------------------------------------------------

RequestSOAPHeaderContextHandler::RequestSOAPHeaderContextHandler(const RequestPlaces &places) : _places(places) {}

RequestSOAPHeaderContextHandler::~RequestSOAPHeaderContextHandler() = default;

ContextHandler *RequestSOAPHeaderContextHandler::SelectContextHandler(const char *, const char *uri,
                                                                      const char *localName, std::string &) {
   if (IsWsSecurityNamespace(uri)) {
      *_places.wsSecuritySeen = true;
   }
   // Replacing the handler destroys the one for the previous header entry, which is finished by
   // then because sibling elements don't overlap.
   _current.reset(new RequestSOAPHeaderChildContextHandler(_places, uri, localName));
   return _current.get();
}

void RequestSOAPHeaderContextHandler::AbortContext(std::string &messages) { messages += "\nwhile parsing SOAP header"; }

// An element's own namespace is checked by whoever selects its handler, and its attributes are
// checked here. Both are needed, as a WS-Security attribute may sit on an element from another
// namespace.
bool WSSCheckerContextHandler::OnAttribute(const char *, const char *uri, const char *, const char *, std::string &) {
   if (IsWsSecurityNamespace(uri)) {
      *_wsSecuritySeen = true;
   }
   return true;
}

ContextHandler *WSSCheckerContextHandler::SelectContextHandler(const char *, const char *uri, const char *,
                                                               std::string &) {
   if (IsWsSecurityNamespace(uri)) {
      *_wsSecuritySeen = true;
   }
   // One child serves all siblings in turn because it keeps no state per element. The chain of
   // checkers thus grows with the nesting depth, not with the number of elements.
   if (!_child) {
      _child.reset(new WSSCheckerContextHandler(_wsSecuritySeen));
   }
   return _child.get();
}

RequestSOAPHeaderChildContextHandler::RequestSOAPHeaderChildContextHandler(const RequestPlaces &places, std::string uri,
                                                                           std::string localName)
    : _places(places), _uri(std::move(uri)), _localName(std::move(localName)) {}

bool RequestSOAPHeaderChildContextHandler::SetXsiType(const char *value, std::string &) {
   _hasXsiType = true;
   // "string" and "xsd:string" count as string, "xsd:int" and "mystring" do not. The prefix is not
   // resolved to a namespace.
   _xsiTypeIsString = std::strcmp(value, "string") == 0 || Brask::EndsWith(value, ":string");
   return true;
}

bool RequestSOAPHeaderChildContextHandler::OnAttribute(const char *, const char *uri, const char *localName,
                                                       const char *value, std::string &) {
   if (IsWsSecurityNamespace(uri)) {
      *_places.wsSecuritySeen = true;
   }
   if (std::strcmp(localName, "mustUnderstand") == 0) {
      bool one = std::strcmp(value, "1") == 0;
      // The two forms are kept apart so that StartContext can prefer the envelope's one whatever
      // the attribute order. Any mustUnderstand from another namespace, or from none, lands in the
      // second flag.
      if (std::strcmp(uri, kSoapEnvelopeNamespace) == 0) {
         _envelopeMustUnderstandGiven = true;
         _envelopeMustUnderstandIsOne = one;
      } else {
         _mustUnderstandIsOne = one;
      }
   }
   return true;
}

// Relies on the xsi type and all attributes having been delivered before. With an envelope
// mustUnderstand of "0" and a plain one of "1", the envelope's wins and a non-string type is let
// through, unless the entry is versionURI.
bool RequestSOAPHeaderChildContextHandler::StartContext(std::string &messages) {
   if (_envelopeMustUnderstandGiven) {
      _mustUnderstandIsOne = _envelopeMustUnderstandIsOne;
   }
   if (!HasNonStringType()) {
      return true;
   }
   if (_mustUnderstandIsOne) {
      messages += "xsi type, if present for tag with mustUnderstand=1, must be \"string\"";
      return false;
   }
   if (_localName == "versionURI") {
      messages += "xsi type, if present for <versionURI> tag, must be \"string\"";
      return false;
   }
   return true;
}

bool RequestSOAPHeaderChildContextHandler::OnCharacters(const char *characters, int32_t length, std::string &) {
   // Text may arrive in several pieces that are not null-terminated, so each is appended by its
   // length. Entries with a non-string type are skipped here and in EndContext.
   if (!HasNonStringType()) {
      _text.append(characters, static_cast<size_t>(length));
   }
   return true;
}

ContextHandler *RequestSOAPHeaderChildContextHandler::SelectContextHandler(const char *qualifiedName, const char *uri,
                                                                           const char *, std::string &messages) {
   // Only an explicit string type forbids child elements. An entry without a type may have them;
   // they are searched for WS-Security, and their text does not enter _text.
   if (_hasXsiType && _xsiTypeIsString) {
      AppendUnexpectedTag(messages, qualifiedName);
      return nullptr;
   }
   if (IsWsSecurityNamespace(uri)) {
      *_places.wsSecuritySeen = true;
   }
   if (!_checker) {
      _checker.reset(new WSSCheckerContextHandler(_places.wsSecuritySeen));
   }
   return _checker.get();
}

bool RequestSOAPHeaderChildContextHandler::EndContext(std::string &) {
   if (HasNonStringType()) {
      return true;
   }
   if (_localName == "versionURI") {
      // emplace keeps the first value, so a second versionURI entry with the same namespace URI
      // changes nothing. The entry also goes on to the request context below.
      _places.headerValues->emplace(_uri, _text);
   }
   // The Security entry is kept out of the request context, and a null context means that nobody
   // wants the values.
   if (_localName != "Security" && _places.requestContext) {
      _places.requestContext->SetValue(_localName, Box(_text));
   }
   return true;
}

void RequestSOAPHeaderChildContextHandler::AbortContext(std::string &messages) {
   Brask::FormatAppend(messages,
                       _hasXsiType && _xsiTypeIsString
                          ? "\nwhile parsing string child of SOAP header with local name \"%1\""
                          : "\nwhile parsing child of SOAP header with local name \"%1\"",
                       _localName);
}

// --- Method element ---------------------------------------------------------------------------

RequestMethodContextHandler::RequestMethodContextHandler(const Version *version, const RequestPlaces &places)
    : _version(version), _places(places) {
   // _parameters stays null for a property fetch, and the other methods use that to tell the two
   // cases apart. It is not set later, even when EndContext fills the method slot.
   if (*_places.method) {
      _parameters = &(*_places.method)->GetParameters();
   }
}

// Needs an open _parameter. Pushing the value and advancing _index go together: each parameter
// before _index has exactly one argument, which keeps arguments aligned with the declaration.
void RequestMethodContextHandler::CompleteParameter() {
   Brask::Ref<Any> value;
   _parameter->GetValue(value);
   _places.arguments->push_back(value);
   _parameter.reset();
   ++_index;
}

// Leaves _index to the caller's loop, which advances it after each call. A non-array parameter
// gets a null reference as its placeholder.
void RequestMethodContextHandler::AppendDefault(const DataField *parameter) {
   Brask::Ref<Any> value;
   const Type *type = parameter->GetType();
   if (type->GetKind() == kKindArray) {
      static_cast<const ArrayType *>(type)->CreateInstance(value);
   }
   _places.arguments->push_back(value);
}

// Expects _this first, then the parameters in declared order. Take an optional a, an array b and a
// single c with the tags b, b, c: the first b gives a its default and opens b at index 1, the
// second b gets the same handler again, and c completes b and opens c at index 2. EndContext then
// completes c.
ContextHandler *RequestMethodContextHandler::SelectContextHandler(const char *qualifiedName, const char *,
                                                                  const char *localName, std::string &messages) {
   if (std::strcmp(localName, "_this") == 0) {
      if (_this) {
         messages += "\nmultiple <_this> tags seen";
         return nullptr;
      }
      _this.reset(
         new MoRefContextHandler(_version, GetManagedObjectType(), false, &_absentFields, _places.defaultServerGuid));
      return _this.get();
   }
   if (!_this) {
      Brask::FormatAppend(messages, "\nGot <%1> tag when expecting <_this> tag", localName);
      return nullptr;
   }
   if (!_parameters) {
      if (std::strcmp(localName, "prop") != 0) {
         AppendUnexpectedTag(messages, qualifiedName);
         return nullptr;
      }
      if (_prop) {
         messages += "\nUnexpected multiple occurrances of property tag";
         return nullptr;
      }
      _prop.reset(new StringContextHandler(_version, GetType<std::string>(), false, &_absentFields));
      return _prop.get();
   }
   const std::vector<const DataField *> &parameters = *_parameters;
   // Reached by a method without parameters. After a last parameter, _index still points at the
   // open one, and a surplus tag is caught in the loop below instead.
   if (_index >= parameters.size()) {
      Brask::FormatAppend(messages, "\nTag %1 seen with no more properties expected.", qualifiedName);
      return nullptr;
   }
   if (_parameter) {
      const DataField *open = parameters[_index];
      if (open->GetName() == localName) {
         if (open->IsArray()) {
            // The array handler stays open across repeated tags; its value becomes an argument
            // only when another tag or the end of the method element arrives.
            return _parameter.get();
         }
         Brask::FormatAppend(messages, "\nSingle field %1 provided multiple times", open->GetName());
         return nullptr;
      }
      CompleteParameter();
   }
   // The search only moves forward, so a tag for an earlier parameter is never matched. It ends as
   // an unexpected tag or at the next required parameter that is missing.
   for (;; ++_index) {
      if (_index >= parameters.size()) {
         AppendUnexpectedTag(messages, qualifiedName);
         return nullptr;
      }
      const DataField *p = parameters[_index];
      // A parameter the version doesn't know can't be matched by name and gets its default even if
      // it is required, so the later arguments keep their positions.
      bool visible = p->IsCompatible(_version);
      if (visible && p->GetName() == localName) {
         break;
      }
      if (visible && !p->IsOptional()) {
         Brask::FormatAppend(messages, "\nRequired parameter %1 is missing", p->GetName());
         return nullptr;
      }
      AppendDefault(p);
   }
   const DataField *p = parameters[_index];
   const Type *type = p->GetType();
   _parameter.reset(CreateContextHandler(_version, type, false, &_absentFields, _places.defaultServerGuid));
   if (!_parameter) {
      Brask::FormatAppend(messages, "\nNo handler found to parse parameter %1 of type %2, kind %3", p->GetName(),
                          type->GetName(), type->GetKind());
      return nullptr;
   }
   return _parameter.get();
}

bool RequestMethodContextHandler::EndContext(std::string &messages) {
   if (!_this) {
      messages += "\nExpected <_this> tag not found";
      return false;
   }
   Brask::Ref<Any> target;
   // Stored before the property branch, which reads the target back to find the property on its
   // type.
   _this->GetValue(target);
   *_places.target = dynamic_cast<MoRef *>(target.GetPtr());
   if (!_parameters) {
      if (!_prop) {
         messages += "\nExpected <prop> tag not found";
         return false;
      }
      Brask::Ref<Any> text;
      _prop->GetValue(text);
      // The name is a reference into the value held by text, so text has to live until the last
      // message is built.
      const std::string &name = static_cast<Primitive<std::string> *>(text.GetPtr())->GetValue();
      // A null target or one of another type leaves property null as well, so these cases share
      // the "Unable to locate property" message.
      const MoRef *ref = _places.target->GetPtr();
      auto *type = ref ? dynamic_cast<const ManagedObjectType *>(ref->GetObjectType()) : nullptr;
      const ManagedProperty *property = type ? type->FindProperty(name) : nullptr;
      if (!property) {
         Brask::FormatAppend(messages, "\nUnable to locate property \"%1\"", name);
         return false;
      }
      ManagedMethod *accessor = property->GetGetter();
      if (!accessor) {
         Brask::FormatAppend(messages, "\nUnable to find accessor for property \"%1\"", name);
         return false;
      }
      *_places.method = accessor;
      // The accessor is stored before this check, so AbortContext names the method if it runs
      // after this failure. A property fetch adds no arguments.
      if (!accessor->IsCompatible(_version)) {
         Brask::FormatAppend(messages, "\nAccessor for property \"%1\" is not visible for version", name);
         return false;
      }
      return true;
   }
   // No further tag arrives to close the last parameter, so it is completed here before the rest
   // get their defaults.
   if (_parameter) {
      CompleteParameter();
   }
   bool complete = true;
   // With three parameters and _index at 1, the last two are handled here: each gets a default
   // unless it is visible and required, which ends the loop with a failure.
   for (; _index < _parameters->size(); ++_index) {
      const DataField *p = (*_parameters)[_index];
      if (p->IsCompatible(_version) && !p->IsOptional()) {
         Brask::FormatAppend(messages, "\nRequired parameter %1 is missing", p->GetName());
         complete = false;
         break;
      }
      AppendDefault(p);
   }
   return complete;
}

void RequestMethodContextHandler::AbortContext(std::string &messages) {
   const ManagedMethod *method = *_places.method;
   if (!method) {
      messages += "\nwhile parsing call information for managed property fetch";
      return;
   }
   Brask::FormatAppend(messages, "\nwhile parsing call information for method %1", method->GetWsdlName());
}

}  // namespace SoapParse
}  // namespace Pektra
