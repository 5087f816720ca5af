#pragma once

// The handlers of the SOAP reading side: the parse driver hands every element of a document to
// the handler on top of its stack, and each handler creates (and owns) the handlers of its child
// elements. Handlers never throw a document failure: they append the reason to the caller's
// message string and return false or null.

#include <cstdint>
#include <string>

#include "tamsk/lib/pektra/missingFieldList.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {
class Version;

namespace SoapParse {

// The namespaces the reading side compares against.
extern const char kXsiNamespace[];
extern const char kSoapEnvelopeNamespace[];
// Every OASIS Web Services Security namespace begins with these 30 characters.
extern const char kWsSecurityPrefix[];
bool IsWsSecurityNamespace(const char *uri);
// The element name in the SOAP envelope namespace.
bool IsSoapEnvelopeElement(const char *uri, const char *localName, const char *name);

class ContextHandler {
public:
   virtual ~ContextHandler() = default;

   virtual bool WantsXsiType();
   // value: the attribute as written, prefix included.
   virtual bool SetXsiType(const char *value, std::string &messages);
   virtual bool WantsChildAttributes();
   virtual bool OnChildAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                                 std::string &messages);
   // The handler that reads the child element, or null when the child is refused.
   virtual ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                                std::string &messages);
   virtual bool WantsAttributes();
   virtual bool OnAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                            std::string &messages);
   virtual bool StartContext(std::string &messages);
   // One run of the element's text; a text node may arrive in any number of runs.
   virtual bool OnCharacters(const char *characters, int32_t length, std::string &messages);
   // Appends this handler's context lines while a failed document unwinds.
   virtual void AbortContext(std::string &messages) = 0;
   virtual bool EndContext(std::string &messages);
};

// "\nUnexpected element tag \"%1\" seen".
void AppendUnexpectedTag(std::string &messages, const char *qualifiedName);

// The text after the last ':' of a prefixed name (the whole text when it has none).
const char *LocalPart(const char *name);

class TypedContextHandler;

// A new handler for one value of type (for an array type: its element handler in array mode), or
// null when no handler reads that kind.
TypedContextHandler *CreateContextHandler(const Version *version, const Type *type, bool forceAny,
                                          MissingFieldList *absentFields, const MoRefDefaults *defaultServerGuid);

// The type an xsi:type value (without its prefix) names, or null with the reason appended.
const Type *FindDynamicType(const Version *version, const char *wsdlName, std::string &messages);

}  // namespace SoapParse
}  // namespace Pektra
