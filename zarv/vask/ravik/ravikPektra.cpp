// The descriptions of the agent's endpoints behind the host's reverse proxy.

#include "zarv/vask/ravik/ravikPektra.h"

#include <cstdint>
#include <string>

#include "zarv/common/zarvConfig.h"

namespace {

Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> Endpoint(const char *serverNamespace, int64_t port,
                                                           const char *accessMode) {
   Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> spec(new Tamsk::ProxyService::LocalServiceSpec());
   spec->serverNamespace = std::string(serverNamespace);
   spec->accessMode = std::string(accessMode);
   spec->port = static_cast<int32_t>(port);
   return spec;
}

}  // namespace

void ZarvPektra::MakeSoapAdapterServiceSpec(Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> &out) {
   out = Endpoint("/ravik", ZarvConfig::GetLong(9089, "ravik.soapAdapterPort"),
                  ZarvConfig::GetBool(true, "ravik.useSsl") ? "httpsOnly" : "httpAndHttps");
}

void ZarvPektra::MakeDebugBrowserServiceSpec(Brask::Ref<Tamsk::ProxyService::LocalServiceSpec> &out) {
   out = Endpoint("/mobravik", ZarvConfig::GetLong(9090, "ravik.mobPort"), "httpsWithRedirect");
}
