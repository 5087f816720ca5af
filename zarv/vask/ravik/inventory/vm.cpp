#include "zarv/vask/ravik/inventory/inventoryVm.h"

#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

Brask::Ref<Vm> Vm::Copy() const {
   Brask::Ref<Vm> copy(new Vm());
   CopyTo(*copy);
   return copy;
}

void Vm::CopyTo(Vm &target) const {
   target.id = id;
   target.type = type;
   target.powerState = powerState;
   target.actualProtected = actualProtected;
   target.desiredProtected = desiredProtected;
   target.memReservation = memReservation;
   target.memOverhead = memOverhead;
   target.cpuReservation = cpuReservation;
   target.faultDomainId = faultDomainId;
   target.hasFaultDomainId = hasFaultDomainId;
   target.moId = moId;
   target.ftPairCfg = ftPairCfg;
   target.numCpu = numCpu;
   target.hostMoIds = hostMoIds;
   target.configuredMemoryMB = configuredMemoryMB;
   target.cleanPowerOff = cleanPowerOff;
   target.isCptFt = isCptFt;
   target.onlineStandby = onlineStandby;
   target.guestKernelCrashed = guestKernelCrashed;
   target.localPowerState = localPowerState;
   target.ftState = ftState;
   target.toolsStatus = toolsStatus;
   target.guestHeartbeatStatus = guestHeartbeatStatus;
   target.appHeartbeatStatus = appHeartbeatStatus;
   target.appState = appState;
   target.connectionState = connectionState;
   target.dvsSwitchMap = dvsSwitchMap;
   target.vnicReservations = vnicReservations;
   target.datastoresInUse = datastoresInUse;
   target.componentHealthStatus = componentHealthStatus;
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
