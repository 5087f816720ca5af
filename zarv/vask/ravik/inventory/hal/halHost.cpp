#include "zarv/vask/ravik/inventory/hal/halHost.h"

#include <mutex>

#include "zarv/vask/ravik/inventory/hal/halCnx.h"

namespace {

std::mutex stateMutex;
Brask::Ref<HalHost> processHost;

}  // namespace

HalHost::HalHost() = default;

HalHost::~HalHost() = default;

void HalHost::GetCapability(Brask::Ref<Tamsk::Host::Capability> &out) {
   std::lock_guard<std::mutex> hold(stateMutex);
   out = capability;
}

void HalHost::SetCapability(Tamsk::Host::Capability *value) {
   Brask::Ref<Tamsk::Host::Capability> replaced(value);
   std::lock_guard<std::mutex> hold(stateMutex);
   capability.Swap(replaced);
}

Brask::Ref<Tamsk::HostSystem> HalHost::GetHostSystem() {
   Brask::Ref<Tamsk::HostSystem> host = HalCnx::GetHost();
   if (!host) {
      HalCnx::ThrowHostCommunication();
   }
   return host;
}

int64_t HalHost::QueryMemoryOverheadEx(Tamsk::Vm::ConfigInfo *vmConfigInfo) {
   Brask::Ref<Tamsk::HostSystem> host = GetHostSystem();
   int64_t result = 0;
   host->QueryMemoryOverheadEx(vmConfigInfo, result);
   return result;
}

Brask::Ref<HalHost> HalHost::Get() {
   std::lock_guard<std::mutex> hold(stateMutex);
   return processHost;
}

void HalHost::Set(const Brask::Ref<HalHost> &host) {
   Brask::Ref<HalHost> released;
   std::lock_guard<std::mutex> hold(stateMutex);
   released = processHost;
   processHost = host;
}
