#pragma once

// The agent's managed-object layer as the host's reverse proxy sees it: the descriptions of the
// agent's two local endpoints, its SOAP adapter and its object browser.

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

namespace ZarvPektra {

// "/ravik" on the SOAP adapter's port ("ravik.soapAdapterPort", 9089), "httpsOnly" while
// "ravik.useSsl" (default true) holds, "httpAndHttps" otherwise.
void MakeSoapAdapterServiceSpec(Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> &out);
// "/mobravik" on the object browser's port ("ravik.mobPort", 9090), "httpsWithRedirect".
void MakeDebugBrowserServiceSpec(Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> &out);

}  // namespace ZarvPektra
