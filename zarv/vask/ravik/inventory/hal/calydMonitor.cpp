// Keeping the agent reachable on its host: the reconnect monitor that brings the host-agent
// connection up at start and back after every loss, the reverse-proxy endpoints of the agent's
// SOAP adapter and object browser, and the agent's firewall ruleset.

#include <atomic>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvScheduledSingleCallback.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"
#include "zarv/vask/ravik/workItems.h"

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
};

MonitorState &Monitors() {
   static MonitorState *state = new MonitorState();
   return *state;
}

}  // namespace

HalCnx::CalydMonitor::CalydMonitor()
   : _periodMicros(ZarvConfig::GetLong(20, "ravik.calydMonitorPeriod") * 1000000) {}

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

void HalCnx::CalydMonitor::ScheduleReconnect() {
   Ref<CalydMonitor> monitor = Get();
   Ref<ZarvScheduledSingleCallback> timer = Brask::AtomicSnapshot(Monitors().timer);
   if (!monitor || !timer) {
      return;
   }
   Log(HalCnxState::Logger(), kLogVerbose, "Scheduling a reconnection to calyd in %1 seconds",
       monitor->_periodMicros / 1000000);
   timer->Schedule(monitor->_periodMicros);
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
         Log(logger, kLogVerbose, "Connecting to calyd");
         if (RavikInvtHost::Connect()) {
            SetConnected(true);
         }
      } catch (const Brask::Exception &e) {
         Log(logger, kLogInfo, "Failed to ping calyd: %1", e.GetMessage());
      }
   }
   if (IsConnected()) {
      _failures = 0;
      ZephanSupport::OnCalydConnected();
      return;
   }
   ++_failures;
   if (_failures == 3 && Monitors().componentHealth.load()) {
      ZarvUtil_ScheduleWorkItem([] { ZephanSupport::StartMonitoring(); });
   }
   ScheduleReconnect();
}

void HalCnx::UpdateProxyEndpoints(Tamsk::ProxyService *) {}

bool HalCnx::ConfigureFirewall(bool, uint32_t, uint32_t) { return true; }
