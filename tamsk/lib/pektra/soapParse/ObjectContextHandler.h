#pragma once

// The root handler for one serialized object: the document element is the object, read as an Any
// so that its xsi:type chooses the type read. Without a given version the version comes from the
// element's "versionId" attribute, else from its namespace.

#include <memory>
#include <string>

#include "tamsk/lib/pektra/soapParse/TypedContextHandler.h"

namespace Pektra {
namespace SoapParse {

class ObjectContextHandler final : public ContextHandler {
public:
   // version and type may be null (type then is "anyType"); the result place, the absent-fields
   // list and the default GUID stay the caller's.
   ObjectContextHandler(const Version *version, const Type *type, Brask::Ref<Any> *result,
                        MissingFieldList *absentFields, const MoRefDefaults *defaultServerGuid);
   ~ObjectContextHandler() override;

   bool WantsChildAttributes() override { return _version == nullptr; }
   bool OnChildAttribute(const char *qualifiedName, const char *uri, const char *localName, const char *value,
                         std::string &messages) override;
   ContextHandler *SelectContextHandler(const char *qualifiedName, const char *uri, const char *localName,
                                        std::string &messages) override;
   void AbortContext(std::string &messages) override;
   bool EndContext(std::string &messages) override;

   const Version *GetVersion() const noexcept { return _version; }

private:
   const Version *_version;
   const Type *_type;
   Brask::Ref<Any> *_result;
   MissingFieldList *_absentFields;
   std::unique_ptr<TypedContextHandler> _child;
   const MoRefDefaults *_defaultServerGuid;
};

}  // namespace SoapParse
}  // namespace Pektra
