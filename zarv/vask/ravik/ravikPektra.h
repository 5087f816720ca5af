#pragma once

// The agent's managed-object layer: its adapter server and property collector, the SOAP adapter
// on "ravik.soapAdapterPort" (9089) that serves the agent's API in every version, the debugging
// object browser on "ravik.mobPort" (9090) while "ravik.enableDebugBrowse" is set, and the
// descriptions of both endpoints as the host's reverse proxy sees them. Both ports listen on the
// loop-back host only.

#include <cstdint>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

class RavikAdapterServer;

namespace ZarvPektra {

// Start step 3: the adapter server, installed as the framework's, the property collector
// "propertyCollector", and the Blocker queue for a filter's "destroy". False after a failure
// ("Failed to init PEKTRA layer: %1").
bool InitLayer();
// End of start step 5: the two ports (a value that does not parse gives the default). True.
bool ReadPorts();
// Start step 8: the access checker, the SOAP adapter with the API's versions, the collector
// served, then the browser when enabled (its failure is logged and never fails the start). False
// when the SOAP adapter cannot be started ("Failed to start PEKTRA layer: %1").
bool StartLayer();
// The shutdown: the browser and every SOAP adapter stop, the adapter server is uninstalled.
void StopLayer();

// "/ravik" on the SOAP adapter's port, "httpsOnly" while "ravik.useSsl" (default true) holds,
// "httpAndHttps" otherwise.
void MakeSoapAdapterServiceSpec(Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> &out);
// "/mobravik" on the object browser's port, "httpsWithRedirect".
void MakeDebugBrowserServiceSpec(Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> &out);

// The ports read (the defaults before ReadPorts).
int32_t GetSoapAdapterPort();
int32_t GetDebugBrowserPort();
// The layer's adapter server; null before InitLayer and after StopLayer.
Brask::Ref<RavikAdapterServer> GetRavikAdapterServer();
// Whether the object browser is serving.
bool IsDebugBrowserStarted();

}  // namespace ZarvPektra
