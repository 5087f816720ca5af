#pragma once

// The object browser's per-request rendering context and the rendering functions every page
// shares: type display names, object name suffixes, data-object tables, value rows, array lists,
// data islands, and the common page head and end. Everything that reaches a page from a value, a
// name or a request is escaped here.

#include <functional>
#include <map>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

using DebugBrowseResolver = std::function<bool(const std::string &moid, Brask::Ref<ManagedObject> &out)>;
// Property name to fetched value (null allowed), in byte-wise key order.
using DebugBrowseValueMap = std::map<std::string, Brask::Ref<Any>>;

class DebugBrowseRenderer : public Brask::ObjectImpl {
public:
   DebugBrowseRenderer(bool pektlMode, bool displayObjectNames, const Version *version,
                       const DebugBrowseResolver &resolver, Brask::Service::Logger *logger, Brask::Session *session,
                       const std::string &servicePath)
       : pektlMode(pektlMode),
         displayObjectNames(displayObjectNames),
         version(version),
         resolver(resolver),
         logger(logger),
         session(session),
         servicePath(servicePath) {}

   const bool pektlMode;
   const bool displayObjectNames;
   const Version *const version;  // borrowed from the adapter, which outlives every request
   const DebugBrowseResolver resolver;
   const Brask::Ref<Brask::Service::Logger> logger;
   const Brask::Ref<Brask::Session> session;
   const std::string servicePath;
};

std::string GetMappedName(const DebugBrowseRenderer &renderer, const Type *type);
// " (" + the referenced object's name + ")", or empty; not escaped.
std::string GetNameStringFromMORef(const DebugBrowseRenderer &renderer, const MoRef *ref);
void RenderDataObjectFields(const DebugBrowseRenderer &renderer, const MoRef *parent, const DataObject *object,
                            const std::string &path, Brask::Writer &writer, bool link);
std::string RenderDataObjectTable(const DebugBrowseRenderer &renderer, const MoRef *parent, const DataObject *object,
                                  const std::string &path);

// One table row for a value of any kind. The row format takes %1 the type's display name, %2 the
// name and %3 the value text.
void RenderValueRow(const DebugBrowseRenderer &renderer, const std::string &name, const Type *type, const Any *value,
                    const MoRef *parent, const std::string &path, const std::string &rowFormat, Brask::Writer &writer,
                    bool link, bool secret);
void RenderArrayValue(const DebugBrowseRenderer &renderer, const std::string &name, const Type *elementType,
                      const Any *value, const MoRef *parent, const std::string &path, Brask::Writer &writer, bool link);
template <class T>
void RenderPrimitiveArray(const DebugBrowseRenderer &renderer, const Array<T> &values, Brask::Writer &writer);

// Hidden SOAP XML of the shown values (the second: the data object, or array of them, of a
// property-path page). Secret fields are left out of both.
void WriteObjectDataIsland(const Version *version, const DebugBrowseValueMap &values, Brask::Writer &writer);
void WriteDataObjectIsland(const Version *version, const Any *object, Brask::Writer &writer);
// A deep copy with every secret field unset (the value itself when it holds no data object).
void StripSecrets(const Any *value, Brask::Ref<Any> &out);

void WritePageHead(Brask::Writer &writer);
void WritePageEnd(Brask::Writer &writer);

// A JavaScript string literal's content: every byte that could end the string, the script or
// the attribute around it is written as a \x escape, "%" too, because a "javascript:" link is
// percent-decoded before its script runs.
std::string JavaScriptEscape(const std::string &text);

// The link of an object, with its name suffix.
std::string ObjectLink(const DebugBrowseRenderer &renderer, const MoRef *ref);
// The suffix "&amp;pektl=1" in pektl mode.
const char *PektlSuffix(const DebugBrowseRenderer &renderer);

}  // namespace Pektra
