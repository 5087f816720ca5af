/*
 * Holds the base behaviour of the SOAP parse handlers, the choice of a concrete handler for a
 * type, and the name checks they share. By default a handler wants no attributes and no xsi:type,
 * refuses child elements, and accepts its start, text and end without doing anything. A handler
 * that answers true to a "Wants" question must also override the method that then receives the
 * data, or the process panics. Problems in the input are appended to a message string and
 * signalled by a null result.
 */
#include "tamsk/lib/pektra/soapParse/ContextHandler.h"

#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/pektra/soapParse/StructuredContextHandlers.h"
#include "tamsk/lib/pektra/soapParse/TypedContextHandler.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

// One shared, value-initialized object; ReadSoapFault passes its address to the deserializer.
const MoRefDefaults defaultMoRefDefaults{};

namespace SoapParse {

const char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";
const char kSoapEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char kWsSecurityPrefix[] = "http://docs.oasis-open.org/wss";

bool IsWsSecurityNamespace(const char *uri) {
   // The length leaves out the terminating zero, so this is a prefix match: URIs that go on with
   // "/2004/01/..." and with "/oasis-wss-..." both count.
   return std::strncmp(uri, kWsSecurityPrefix, sizeof kWsSecurityPrefix - 1) == 0;
}

bool IsSoapEnvelopeElement(const char *uri, const char *localName, const char *name) {
   // Both the local name and the namespace must match exactly; the prefix used in the document
   // plays no part.
   return std::strcmp(localName, name) == 0 && std::strcmp(uri, kSoapEnvelopeNamespace) == 0;
}

namespace {
// The defaults that a handler reaches only when it answers true without the matching override.
[[noreturn]] void NotImplemented(int line) {
   Panic("NOT_IMPLEMENTED %s:%d\n", "tamsk/lib/pektra/soapParse/ContextHandler", line);
}
}  // namespace

bool ContextHandler::WantsXsiType() { return false; }

bool ContextHandler::SetXsiType(const char *, std::string &) { NotImplemented(__LINE__); }

bool ContextHandler::WantsChildAttributes() { return false; }

bool ContextHandler::OnChildAttribute(const char *, const char *, const char *, const char *, std::string &) {
   NotImplemented(__LINE__);
}

// Suits handlers for plain values: a child element adds a message and gets no handler.
ContextHandler *ContextHandler::SelectContextHandler(const char *qualifiedName, const char *, const char *,
                                                     std::string &messages) {
   AppendUnexpectedTag(messages, qualifiedName);
   return nullptr;
}

bool ContextHandler::WantsAttributes() { return false; }

bool ContextHandler::OnAttribute(const char *, const char *, const char *, const char *, std::string &) {
   NotImplemented(__LINE__);
}

bool ContextHandler::StartContext(std::string &) { return true; }

// Text is dropped unless a handler overrides this, so whitespace between child elements does no
// harm.
bool ContextHandler::OnCharacters(const char *, int32_t, std::string &) { return true; }

bool ContextHandler::EndContext(std::string &) { return true; }

void AppendUnexpectedTag(std::string &messages, const char *qualifiedName) {
   // The leading newline lets several problems be appended to the same string, one per line.
   Brask::FormatAppend(messages, "\nUnexpected element tag \"%1\" seen", qualifiedName);
}

const char *LocalPart(const char *name) {
   // "xsd:string" gives "string", and a name without a colon is returned whole. The result points
   // into the argument and is valid only as long as that is.
   const char *colon = std::strrchr(name, ':');
   return colon ? colon + 1 : name;
}

// Nothing here keeps the new handler, so it is left to the caller, who must also expect null for a
// kind with no handler.
TypedContextHandler *CreateContextHandler(const Version *version, const Type *type, bool forceAny,
                                          MissingFieldList *absentFields, const MoRefDefaults *defaultServerGuid) {
   // The declared type is passed on whole, even when it is an array, and the array flag stays
   // false.
   if (forceAny) {
      return new AnyContextHandler(version, type, false, absentFields, defaultServerGuid);
   }
   bool isArray = false;
   uint32_t kind = type->GetKind();
   // Unwraps one level: an array of int gives an IntContextHandler with the array flag set. For an
   // array of arrays the kind is still an array afterwards, which has no case below and gives
   // null.
   if (kind == kKindArray) {
      type = static_cast<const ArrayType *>(type)->GetItemType();
      kind = type->GetKind();
      isArray = true;
   }
   // The server default goes only to the handlers for any, data objects, faults and managed
   // objects; the others have no parameter for it.
   switch (kind) {
   case kKindAny:
      return new AnyContextHandler(version, type, isArray, absentFields, defaultServerGuid);
   case kKindBool:
      return new BoolContextHandler(version, type, isArray, absentFields);
   case kKindByte:
      return new ByteContextHandler(version, type, isArray, absentFields);
   case kKindShort:
      return new ShortContextHandler(version, type, isArray, absentFields);
   case kKindInt:
      return new IntContextHandler(version, type, isArray, absentFields);
   case kKindLong:
      return new LongContextHandler(version, type, isArray, absentFields);
   case kKindFloat:
      return new FloatContextHandler(version, type, isArray, absentFields);
   case kKindDouble:
      return new DoubleContextHandler(version, type, isArray, absentFields);
   case kKindString:
      return new StringContextHandler(version, type, isArray, absentFields);
   case kKindDateTime:
      return new DateTimeContextHandler(version, type, isArray, absentFields);
   case kKindUri:
      return new UriContextHandler(version, type, isArray, absentFields);
   case kKindBinary:
      return new BinaryContextHandler(version, type, isArray, absentFields);
   case kKindTypeName:
      return new TypeNameContextHandler(version, type, isArray, absentFields);
   case kKindMethodName:
      return new MethodNameContextHandler(version, type, isArray, absentFields);
   case kKindPropertyPath:
      return new PropertyPathContextHandler(version, type, isArray, absentFields);
   case kKindEnum:
      return new EnumContextHandler(version, type, isArray, absentFields);
   case kKindDataObject:
      return new DataObjectContextHandler(version, type, isArray, absentFields, defaultServerGuid);
   case kKindFault:
      return new FaultContextHandler(version, type, isArray, absentFields, defaultServerGuid);
   case kKindManagedObject:
      return new MoRefContextHandler(version, type, isArray, absentFields, defaultServerGuid);
   default:
      return nullptr;
   }
}

const Type *FindDynamicType(const Version *version, const char *wsdlName, std::string &messages) {
   // These two names are settled before the version is consulted, so they resolve even when it is
   // null.
   if (std::strcmp(wsdlName, "LocalizedMethodFault") == 0) {
      return GetMethodFaultType();
   }
   if (std::strcmp(wsdlName, "anyURI") == 0) {
      return GetType<Uri>();
   }
   try {
      if (!version) {
         // Caught just below, so a null version ends in the same message and null result as an
         // unknown name.
         throw Brask::NotFoundException("Object not found");
      }
      return version->FindType(wsdlName);
   } catch (const Brask::NotFoundException &) {
      // Only a failed lookup becomes a message; other exceptions pass through to the caller.
      Brask::FormatAppend(messages, "\nUnable to find specified dynamic type \"%1\"", wsdlName);
      return nullptr;
   }
}

}  // namespace SoapParse
}  // namespace Pektra
