// Keeping the agent reachable on its host: the reconnect monitor that brings the host-agent
// connection up at start and back after every loss, the reverse-proxy endpoints of the agent's
// SOAP adapter and object browser, and the agent's firewall ruleset.

#include <atomic>
#include <mutex>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvScheduledSingleCallback.h"
#include "zarv/vask/ravik/interfaces/agentEndpoints.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/inventory/hal/halPropertyRead.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"
#include "zarv/common/workItems.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

namespace {

struct MonitorState {
   Ref<HalCnx::CalydMonitor> monitor;
   Ref<ZarvScheduledSingleCallback> timer;
   std::atomic<bool> componentHealth{false};
   // Set by tests only; empty, the support itself is called.
   std::mutex callsMutex;
   std::function<void()> startMonitoring;
   std::function<void()> connected;
};

MonitorState &Monitors() {
   static MonitorState *state = new MonitorState();
   return *state;
}

// A test's replacement of one of the component-health support's calls, or the support's own.
void CallComponentHealth(std::function<void()> MonitorState::*replacement, void (*own)()) {
   MonitorState &state = Monitors();
   std::function<void()> call;
   {
      std::lock_guard<std::mutex> hold(state.callsMutex);
      call = state.*replacement;
   }
   if (call) {
      call();
   } else {
      own();
   }
}

}  // namespace

// At 0 a lost connection would be tried again without pause.
HalCnx::CalydMonitor::CalydMonitor()
    : _periodMicros(ZarvConfig::GetLongWithin(20, "ravik.calydMonitorPeriod", 1, 3600, "seconds") * 1000000) {}

void HalCnx::CalydMonitor::Init() {
   MonitorState &state = Monitors();
   Brask::AtomicStore(state.monitor, Ref<CalydMonitor>(new CalydMonitor()));
   Ref<ZarvScheduledSingleCallback> timer(new ZarvScheduledSingleCallback([] { OnTimer(); }));
   Ref<ZarvScheduledSingleCallback> old = Brask::AtomicSnapshot(state.timer);
   Brask::AtomicStore(state.timer, timer);
   if (old) {
      old->Cancel();
   }
}

Ref<HalCnx::CalydMonitor> HalCnx::CalydMonitor::Get() { return Brask::AtomicSnapshot(Monitors().monitor); }

bool HalCnx::CalydMonitor::Start() {
   Ref<CalydMonitor> monitor = Get();
   if (monitor) {
      monitor->Check();
   }
   return true;
}

void HalCnx::CalydMonitor::OnTimer() {
   Ref<CalydMonitor> monitor = Get();
   if (monitor) {
      monitor->Check();
   }
}

void HalCnx::CalydMonitor::SetComponentHealthEnabled(bool enabled) { Monitors().componentHealth.store(enabled); }

void HalCnx::CalydMonitor::SetComponentHealthCalls(std::function<void()> startMonitoring,
                                                   std::function<void()> connected) {
   MonitorState &state = Monitors();
   std::lock_guard<std::mutex> hold(state.callsMutex);
   state.startMonitoring = std::move(startMonitoring);
   state.connected = std::move(connected);
}

void HalCnx::CalydMonitor::ScheduleReconnect() {
   Ref<CalydMonitor> monitor = Get();
   Ref<ZarvScheduledSingleCallback> timer = Brask::AtomicSnapshot(Monitors().timer);
   if (!monitor || !timer) {
      return;
   }
   // Armed before the line: whoever reads it may move the clock on at once, and a timer armed
   // after that move would be due a whole period later.
   timer->Schedule(monitor->_periodMicros);
   LogIfEnabled(HalCnxState::Logger(), kLogVerbose, "Scheduling a reconnection to calyd in %1 seconds",
                monitor->_periodMicros / 1000000);
}

void HalCnx::CalydMonitor::Check() {
   if (_stop) {
      return;
   }
   Brask::Service::Logger *logger = HalCnxState::Logger();
   Ref<Pektra::StubAdapter> adapter;
   if (CreateStubAdapter(nullptr, adapter)) {
      try {
         Ref<Tamsk::ServiceInstance> instance;
         GetStubOnAdapter<Tamsk::ServiceInstance>("ServiceInstance", adapter.GetPtr(), instance);
         Ref<Tamsk::ServiceInstanceContent> ignored;
         instance->RetrieveServiceContent(ignored);
         LogIfEnabled(logger, kLogVerbose, "Connecting to calyd");
         if (RavikInvtHost::Connect()) {
            SetConnected(true);
         }
      } catch (const Brask::Exception &e) {
         Log(logger, kLogInfo, "Failed to ping calyd: %1", e.GetMessage());
      }
   }
   if (IsConnected()) {
      _failures = 0;
      CallComponentHealth(&MonitorState::connected, [] { ZephanSupport::OnCalydConnected(); });
      return;
   }
   ++_failures;
   if (_failures == 3 && Monitors().componentHealth.load()) {
      ZarvUtil_ScheduleWorkItem(
         [] { CallComponentHealth(&MonitorState::startMonitoring, [] { ZephanSupport::StartMonitoring(); }); });
   }
   ScheduleReconnect();
}

void HalCnx::UpdateProxyEndpoints(Tamsk::ProxyService *proxy) {
   Ref<Vask::AgentEndpoints> agent = Vask::AgentEndpoints::GetInstance();
   if (!agent) {
      return;
   }
   Ref<Pektra::DataArray<Tamsk::ProxyService::ServiceSpec>> endpoints;
   Hal::ReadProperty(proxy->_GetMoRef(), "endpointList", endpoints);
   Ref<Tamsk::ProxyService::LocalServiceSpec> soap;
   Ref<Tamsk::ProxyService::LocalServiceSpec> browser;
   agent->MakeSoapAdapterServiceSpec(soap);
   agent->MakeDebugBrowserServiceSpec(browser);
   struct Wanted {
      Tamsk::ProxyService::LocalServiceSpec *spec;
      bool present;
   };
   Wanted wanted[] = {{soap.GetPtr(), false}, {browser.GetPtr(), false}};
   for (uint32_t i = 0; endpoints && i < endpoints->GetLength(); ++i) {
      Ref<Tamsk::ProxyService::ServiceSpec> endpoint(endpoints->Get(i));
      if (!endpoint) {
         continue;
      }
      for (Wanted &w : wanted) {
         if (endpoint->serverNamespace != w.spec->serverNamespace) {
            continue;
         }
         w.present = true;
         if (endpoint->GetType() == w.spec->GetType() && endpoint->_IsEqual(w.spec, false)) {
            continue;
         }
         LogIfEnabled(HalCnxState::Logger(), kLogVerbose, "Updating proxy endpoint for %1", endpoint->serverNamespace);
         proxy->RemoveEndpoint(endpoint.GetPtr());
         proxy->AddEndpoint(w.spec);
      }
   }
   for (Wanted &w : wanted) {
      if (!w.present) {
         proxy->AddEndpoint(w.spec);
      }
   }
}

namespace {

const std::string &RavikRuleset() {
   static const std::string *key = new std::string("ravik");
   return *key;
}
const std::string &FtRuleset() {
   static const std::string *key = new std::string("faultTolerance");
   return *key;
}

// Whether the ruleset lets the agent's cluster traffic through both ways: tcp on the TCP port and
// udp on the UDP port, each with an inbound and an outbound rule.
bool CarriesClusterRules(const Tamsk::Host::FirewallInfo::Ruleset &ruleset, uint32_t tcpPort, uint32_t udpPort) {
   using Direction = Tamsk::Host::FirewallInfo::Ruleset::Rule::Direction;
   struct Wanted {
      const char *protocol;
      uint32_t port;
      Direction direction;
   } const wanted[] = {{"tcp", tcpPort, Direction::inbound},
                       {"tcp", tcpPort, Direction::outbound},
                       {"udp", udpPort, Direction::inbound},
                       {"udp", udpPort, Direction::outbound}};
   for (const Wanted &want : wanted) {
      bool present = false;
      for (uint32_t i = 0; !present && ruleset.rule && i < ruleset.rule->GetLength(); ++i) {
         const Tamsk::Host::FirewallInfo::Ruleset::Rule *rule = ruleset.rule->Get(i);
         present = rule != nullptr && rule->protocol == want.protocol && rule->direction == want.direction &&
                   rule->port >= 0 && static_cast<uint32_t>(rule->port) == want.port;
      }
      if (!present) {
         return false;
      }
   }
   return true;
}

}  // namespace

bool HalCnx::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) {
   Brask::Service::Logger *logger = HalCnxState::Logger();
   Ref<Tamsk::Host::FirewallSystem> firewall = GetFirewallSystem();
   if (!firewall) {
      LogIfEnabled(logger, kLogVerbose, "No firewall system");
      return true;
   }
   LogIfEnabled(logger, kLogVerbose, "Configuring firewall to %1 tcp(%2) and udp(%3)", open ? "open" : "close", tcpPort,
                udpPort);
   Ref<Tamsk::Host::FirewallInfo> info;
   try {
      Ref<Pektra::StubAdapter> adapter;
      GetStubAdapter(adapter);
      Ref<Pektra::Any> value =
         ReadProperty(adapter.GetPtr(), GetServiceContent().GetPtr(), firewall->_GetMoRef(), "firewallInfo");
      info = dynamic_cast<Tamsk::Host::FirewallInfo *>(value.GetPtr());
   } catch (const Brask::Exception &e) {
      Log(logger, kLogError, "Failed to get firewall info: %1", e.GetMessage());
      return false;
   }
   bool found = false;
   for (uint32_t i = 0; info && info->ruleset && i < info->ruleset->GetLength(); ++i) {
      Tamsk::Host::FirewallInfo::Ruleset *ruleset = info->ruleset->Get(i);
      if (ruleset == nullptr) {
         continue;
      }
      const std::string &key = ruleset->key;
      try {
         if (key == FtRuleset()) {
            if (ruleset->enabled == open) {
               continue;
            }
            if (!open) {
               LogIfEnabled(logger, kLogVerbose, "Skip disabling FT firewall ruleset");
            } else {
               LogIfEnabled(logger, kLogVerbose, "Enabling %1 firewall ruleset", key);
               firewall->EnableRuleset(key);
            }
         } else if (key == RavikRuleset()) {
            // Without the agent's ports it is left alone and counts as missing: the firewall is
            // refreshed and the ruleset enabled after the walk.
            if (open && !CarriesClusterRules(*ruleset, tcpPort, udpPort)) {
               continue;
            }
            found = true;
            if (ruleset->enabled == open) {
               LogIfEnabled(logger, kLogVerbose, "Firewall already configured for %1", key);
            } else {
               LogIfEnabled(logger, kLogVerbose, "%1 %2 firewall ruleset", open ? "Enabling" : "Disabling", key);
               if (open) {
                  firewall->EnableRuleset(key);
               } else {
                  firewall->DisableRuleset(key);
               }
            }
         }
      } catch (const Brask::Exception &e) {
         Log(logger, kLogError, "Error configuring firewall ruleset %1: %2", key, e.GetMessage());
         return false;
      }
   }
   if (open && !found) {
      try {
         firewall->RefreshFirewall();
         firewall->EnableRuleset(RavikRuleset());
      } catch (const Brask::Exception &e) {
         Log(logger, kLogError, "Error enabling firewall ruleset: %1", e.GetMessage());
         return false;
      }
   }
   return true;
}
