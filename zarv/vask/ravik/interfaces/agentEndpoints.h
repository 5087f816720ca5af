#pragma once

// The agent's two endpoints behind the host's reverse proxy, the SOAP adapter and the object
// browser, as the proxy's service specs. The agent's SOAP layer publishes them when it starts; each
// connection to the host agent points the proxy at them, and leaves the proxy's list alone while
// none are published.

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

namespace Vask {

class AgentEndpoints : public virtual Brask::Object {
public:
   virtual void MakeSoapAdapterServiceSpec(Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> &out) = 0;
   virtual void MakeDebugBrowserServiceSpec(Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> &out) = 0;

   // The published instance, or empty.
   static Brask::Ref<AgentEndpoints> GetInstance();
   // Publishes an instance (tests publish their doubles); null withdraws it.
   static void Publish(const Brask::Ref<AgentEndpoints> &endpoints);
};

}  // namespace Vask
