/*
 * Reads one serialized object from XML into the caller's result place. A version is settled first,
 * then a typed child handler reads the content. When no version was given, OnChildAttribute has to
 * see the element's attributes before SelectContextHandler runs, because the namespace is only the
 * fallback. EndContext then copies the child's value out, so a failure before that point leaves
 * the result place untouched by this handler.
 */
#include "tamsk/lib/pektra/soapParse/ObjectContextHandler.h"

#include <cstring>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {

namespace {

// Callers step over the prefix with uri + 4, which stays inside the string only after this has
// returned true.
bool IsUrn(const char *uri, std::string &messages) {
   if (std::strncmp(uri, "urn:", 4) == 0) {
      return true;
   }
   Brask::FormatAppend(messages, "\nnamespace \"%1\" for Version is expected to start with urn:", uri);
   return false;
}

}  // namespace

ObjectContextHandler::ObjectContextHandler(const Version *version, const Type *type, Brask::Ref<Any> *result,
                                           MissingFieldList *absentFields, const MoRefDefaults *defaultServerGuid)
    : _version(version),
      _type(type ? type : GetAnyType()),
      _result(result),
      _absentFields(absentFields),
      _defaultServerGuid(defaultServerGuid ? defaultServerGuid : &defaultMoRefDefaults) {}

ObjectContextHandler::~ObjectContextHandler() = default;

bool ObjectContextHandler::OnChildAttribute(const char *, const char *uri, const char *localName, const char *value,
                                            std::string &messages) {
   if (std::strcmp(localName, "versionId") != 0) {
      return true;
   }
   if (!IsUrn(uri, messages)) {
      return false;
   }
   // For "urn:tamsk25" and "6.0" the lookup gets "tamsk25" and "6.0".
   const Version *version = FindVersion(uri + 4, value);
   if (!version) {
      Brask::FormatAppend(messages, "\nCannot find version for %1/%2", uri, value);
      return false;
   }
   // From here on WantsChildAttributes returns false and SelectContextHandler skips the namespace,
   // even one that would fail the urn: check.
   _version = version;
   return true;
}

ContextHandler *ObjectContextHandler::SelectContextHandler(const char *, const char *uri, const char *,
                                                           std::string &messages) {
   if (!_version) {
      if (!IsUrn(uri, messages)) {
         return nullptr;
      }
      _version = FindVersionByUri(uri + 4);
      if (!_version) {
         Brask::FormatAppend(messages, "\nCannot find version for \"%1\"", uri);
         return nullptr;
      }
   }
   _child.reset(CreateContextHandler(_version, _type, true, _absentFields, _defaultServerGuid));
   if (!_child) {
      Brask::FormatAppend(messages, "\nNo handler found to parse serialized object of type %1, kind %2",
                          _type->GetName(), _type->GetKind());
   }
   return _child.get();
}

void ObjectContextHandler::AbortContext(std::string &messages) {
   Brask::FormatAppend(messages, "\nwhile parsing serialized object of type %1", _type->GetName());
}

bool ObjectContextHandler::EndContext(std::string &messages) {
   // The child is missing when no document element came, or when no handler could be made for its
   // type.
   if (!_child) {
      messages += "\n<object> tag not found";
      return false;
   }
   _child->GetValue(*_result);
   return true;
}

}  // namespace SoapParse
}  // namespace Pektra
