#include "zarv/vask/ravik/inventory/inventoryVm.h"

#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

Brask::Ref<Vm> Vm::Copy() const {
   Brask::Ref<Vm> copy(new Vm());
   copy->id = id;
   copy->type = type;
   copy->powerState = powerState;
   copy->actualProtected = actualProtected;
   copy->desiredProtected = desiredProtected;
   copy->memReservation = memReservation;
   copy->memOverhead = memOverhead;
   copy->cpuReservation = cpuReservation;
   copy->faultDomainId = faultDomainId;
   copy->hasFaultDomainId = hasFaultDomainId;
   copy->moId = moId;
   copy->ftPairCfg = ftPairCfg;
   copy->numCpu = numCpu;
   copy->hostMoIds = hostMoIds;
   copy->configuredMemoryMB = configuredMemoryMB;
   copy->cleanPowerOff = cleanPowerOff;
   copy->isCptFt = isCptFt;
   copy->onlineStandby = onlineStandby;
   copy->guestKernelCrashed = guestKernelCrashed;
   copy->localPowerState = localPowerState;
   copy->ftState = ftState;
   copy->toolsStatus = toolsStatus;
   copy->guestHeartbeatStatus = guestHeartbeatStatus;
   copy->appHeartbeatStatus = appHeartbeatStatus;
   copy->appState = appState;
   copy->connectionState = connectionState;
   copy->dvsSwitchMap = dvsSwitchMap;
   copy->vnicReservations = vnicReservations;
   copy->datastoresInUse = datastoresInUse;
   copy->componentHealthStatus = componentHealthStatus;
   return copy;
}

void Vm::GetHostIds(std::unordered_set<std::string> &out) const {
   out.clear();
   const std::string &local = InventoryManagerImpl::GetLocalHostId();
   const bool notRunningHere = localPowerState.isSet && localPowerState.value != kPoweredOn;
   for (const auto &[hostId, hostMoId] : hostMoIds) {
      if (!(notRunningHere && hostId == local)) {
         out.insert(hostId);
      }
   }
}

bool Vm::InitZephanConnection() {
   if (zephanSupport) {
      return false;
   }
   zephanSupport = new ZephanSupport(this);
   return zephanSupport->Connect();
}

void Vm::ResetZephanConnection() { zephanSupport = nullptr; }

namespace {

template <size_t N>
const char *TextOf(const char *const (&texts)[N], uint32_t code, const char *outside) {
   return code < N ? texts[code] : outside;
}

}  // namespace

const char *PowerStateText(uint32_t state) {
   static const char *const kTexts[] = {"powered on", "powered off", "unknown"};
   return TextOf(kTexts, state, "");
}

const char *VmTypeText(uint32_t type) {
   static const char *const kTexts[] = {"ft primary", "ft secondary", "ft unknown", "non ft"};
   return TextOf(kTexts, type, "");
}

const char *ConnectionStateText(uint32_t state) {
   static const char *const kTexts[] = {"connected", "disconnected", "orphaned", "inaccessible", "invalid"};
   return TextOf(kTexts, state, "");
}

const char *SwitchTypeText(uint32_t switchType) {
   static const char *const kTexts[] = {"Jorvex", "DVS", "Ombrix"};
   return TextOf(kTexts, switchType, "unknown");
}

}  // namespace Inventory
}  // namespace Vask
