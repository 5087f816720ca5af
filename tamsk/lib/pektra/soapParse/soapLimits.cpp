/*
 * Turns configuration into two numeric limits. The overload without arguments finds the
 * application's configuration and passes it to the other, which picks one section and takes both
 * values from it.
 */
#include "tamsk/lib/pektra/soapParse/soapLimits.h"

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/service.h"

namespace Pektra {
namespace SoapParse {

SoapRequestLimits ReadSoapRequestLimits(Brask::Service::Config &config) {
   SoapRequestLimits limits;
   Brask::Ref<Brask::Service::Config::View> view;
   if (config.GetView("pektra/soapRequest", view)) {
      view->GetInt("maxDepth", limits.maxDepth);
      view->GetInt("maxElements", limits.maxElements);
   } else if (config.GetView("brask/xml/doc", view)) {
      // The sections never mix: once the first exists, a key it lacks keeps the default, even
      // where this section sets it.
      view->GetInt("maxDepth", limits.maxDepth);
      view->GetInt("maxNodes", limits.maxElements);
   }
   return limits;
}

SoapRequestLimits ReadSoapRequestLimits() {
   if (!Brask::Service::IsAppInitialized()) {
      return SoapRequestLimits();
   }
   Brask::Service::Config *config = Brask::Service::GetApp()->GetConfig();
   return config ? ReadSoapRequestLimits(*config) : SoapRequestLimits();
}

}  // namespace SoapParse
}  // namespace Pektra
