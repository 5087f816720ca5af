#include "zarv/vask/ravik/inventory/inventoryVm.h"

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
   return copy;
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
