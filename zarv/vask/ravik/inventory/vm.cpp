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

}  // namespace Inventory
}  // namespace Vask
