/*
 * Handles the Body of a SOAP request: the first child element names the method, and its namespace
 * decides the version in which that name is looked up. The namespace must be stored before the
 * callback runs, and the callback must set the version before the lookup. The chosen method's
 * handler then reads the content, and ending the Body without one is an error.
 */
#include <cstring>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/pektra/soapParse/RequestContextHandler.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {

RequestSOAPBodyContextHandler::RequestSOAPBodyContextHandler(const RequestPlaces &places) : _places(places) {}

RequestSOAPBodyContextHandler::~RequestSOAPBodyContextHandler() = default;

ContextHandler *RequestSOAPBodyContextHandler::SelectContextHandler(const char *, const char *uri,
                                                                    const char *localName, std::string &messages) {
   // _method is set only after a name has been accepted, so it also marks that the Body already
   // has its one request.
   if (_method) {
      messages += "\nmultiple request method tags found";
      return nullptr;
   }
   *_places.methodNamespace = uri;
   // The callback is the only judge of the namespace; it records its own reason.
   if (!_places.namespaceCallback()) {
      return nullptr;
   }
   const Version *version = *_places.version;
   if (!version) {
      Panic("VERIFY %s:%d\n", "tamsk/lib/pektra/soapParse/RequestSOAPBodyContextHandler", __LINE__);
   }
   // Fetch bypasses the lookup and leaves the method place untouched here, because the method
   // depends on the property named inside.
   if (std::strcmp(localName, "Fetch") == 0) {
      *_places.synchronous = true;
      _method.reset(new RequestMethodContextHandler(version, _places));
      return _method.get();
   }
   ManagedMethod *method = nullptr;
   try {
      try {
         method = version->FindMethod(localName);
      } catch (const Brask::NotFoundException &) {
         // Versions with this flag also know a task method by its name without "_Task".
         if (!version->HasFlagBit1()) {
            throw;
         }
         // Rename is retried as Rename_Task, for example. The synchronous flag below still follows
         // the name as sent, so this form counts as synchronous. A match that is no task rethrows
         // the first exception.
         method = version->FindMethod(std::string(localName) + "_Task");
         if (!method->IsTask()) {
            throw;
         }
      }
   } catch (...) {
      Brask::FormatAppend(messages, "Unable to resolve WSDL method name %1 in %2 (%3)", localName,
                          Version::GetWireNamespace(version), version->GetName());
      return nullptr;
   }
   *_places.method = method;
   if (!method->IsCompatible(version)) {
      Brask::FormatAppend(messages, "Method \"%1\"%2\"%3\".", localName, " is not defined in version ",
                          version->GetName());
      return nullptr;
   }
   *_places.synchronous = !Brask::EndsWith(localName, "_Task");
   _method.reset(new RequestMethodContextHandler(version, _places));
   return _method.get();
}

bool RequestSOAPBodyContextHandler::EndContext(std::string &messages) {
   if (_method) {
      return true;
   }
   messages += "\nrequest method tag not found";
   return false;
}

void RequestSOAPBodyContextHandler::AbortContext(std::string &messages) { messages += "\nwhile parsing SOAP body"; }

}  // namespace SoapParse
}  // namespace Pektra
