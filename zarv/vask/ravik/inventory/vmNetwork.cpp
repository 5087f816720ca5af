// The network backings of a VM's virtual NICs: which distributed-switch port each card is connected
// to, and each card's bandwidth reservation with the kind of network behind it.

#include <memory>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;
using Inventory::InvtLogger;
using Notifications::VmStateChange;
using VnicReservation = Inventory::Vm::VnicReservation;
using PortBacking = Tamsk::Vm::Device::VirtualEthernetCard::DistributedVirtualPortBackingInfo;
using OpaqueBacking = Tamsk::Vm::Device::VirtualEthernetCard::OpaqueNetworkBackingInfo;

namespace {

// The backing id is the switch's UUID for a port-backed card and the opaque network's id for an
// opaque one; switchType tells a reader which of them it holds.
Ref<VnicReservation> Reservation(const std::string &backingId, int64_t reservation, uint32_t switchType) {
   Ref<VnicReservation> made(new VnicReservation());
   made->_backingId = backingId;
   made->_reservation = reservation;
   made->_switchType = switchType;
   return made;
}

// Whether the service says the port group is backed by the network virtualization product. A
// fault of the lookup counts as no.
bool IsOmbrixPortgroup(Tamsk::Dvs::HostDistributedVirtualSwitchManager *manager, const std::string &switchUuid,
                       const std::string &group) {
   Ref<Pektra::DataArray<Tamsk::Dvs::PortgroupConfigSpec>> specs;
   try {
      Ref<Pektra::Array<std::string>> keys(new Pektra::Array<std::string>());
      // One key is asked for, which is why only the first spec of the answer is read below.
      keys->Append(group);
      manager->RetrieveDVPortgroupConfigSpec(switchUuid, keys.GetPtr(), specs);
   } catch (const Pektra::MethodFault::Exception &e) {
      Brask::Service::Logger *logger = InvtLogger();
      if (logger->level >= kLogError) {
         const Pektra::MethodFault *fault = e.GetFault();
         // The fault's own message is preferred; the exception's text stands in when there is no
         // fault or its message is empty.
         Log(logger, kLogError, "Failed to retrieve port group config spec for %1 caught exception %2", switchUuid,
             fault != nullptr && !fault->msg.empty() ? fault->msg : std::string(e.what()));
      }
      // Answering no lets the caller go on with the remaining cards. Only method faults are
      // absorbed; other exceptions leave ReadNetworkBackings as well.
      return false;
   }
   if (!specs || specs->GetLength() == 0) {
      return false;
   }
   const Tamsk::Dvs::PortgroupConfigSpec *first = specs->Get(0);
   // Each level may be missing, and a missing one counts as no. The comparison is exact, so
   // "ombrix" would not match.
   return first != nullptr && first->config && first->config->backingType.isSet &&
          first->config->backingType.value == "Ombrix";
}

}  // namespace

// Adds to both maps without clearing them, so callers pass empty ones. Entries are keyed by the
// device key, and a later card with the same key replaces the earlier reservation.
void HalVmMonitor::ReadNetworkBackings(Pektra::DataArray<Tamsk::Vm::Device::VirtualDevice> *devices,
                                       const std::string &vmId, Inventory::Vm::DvsSwitchMap &ports,
                                       Inventory::Vm::VnicReservationMap &reservations) {
   Brask::Service::Logger *logger = InvtLogger();
   // Fetched once before the loop, so a missing manager is logged once per call however many cards
   // there are, even for a null device list.
   Ref<Tamsk::Dvs::HostDistributedVirtualSwitchManager> manager = HalCnx::GetDvsManager();
   if (!manager && logger->level >= kLogError) {
      Log(logger, kLogError, "Cannot find DvsManager on host");
   }
   for (uint32_t i = 0; devices != nullptr && i < devices->GetLength(); ++i) {
      // The cast gives null both for a null entry and for a device that is not a network card, so
      // one test skips both.
      auto *card = dynamic_cast<Tamsk::Vm::Device::VirtualEthernetCard *>(devices->Get(i));
      if (card == nullptr || !card->backing) {
         continue;
      }
      const int32_t key = card->key;
      // No allocation and an allocation without a reservation both count as 0; the card still gets
      // an entry.
      const int64_t reservation = card->resourceAllocation && card->resourceAllocation->reservation.isSet
                                     ? card->resourceAllocation->reservation.value
                                     : 0;
      if (auto *port = dynamic_cast<PortBacking *>(card->backing.GetPtr())) {
         const std::string switchUuid = port->port ? port->port->switchUuid : std::string();
         const std::string group = port->port && port->port->portgroupKey.isSet ? port->port->portgroupKey.value
                                                                                : std::string();
         // The order of the tests matters: without a manager or a port group no lookup is made,
         // and the card falls through to the plain switch case. Otherwise every such card costs
         // one call to the service.
         if (manager && !group.empty() && IsOmbrixPortgroup(manager.GetPtr(), switchUuid, group)) {
            if (logger->level >= kLogVerbose) {
               Log(logger, kLogVerbose,
                   "Got backing type as DVPortBacking for device %1 on vm %2 connected to Ombrix portgroup on switch "
                   "%3 ",
                   key, vmId, switchUuid);
            }
            // The card's network is tagged kJorvex although its port group is Ombrix-backed;
            // kOmbrix is kept for opaque backings. The continue keeps its port out of the ports
            // map.
            reservations[key] = Reservation(switchUuid, reservation, VnicReservation::kJorvex);
            continue;
         }
         reservations[key] = Reservation(switchUuid, reservation, VnicReservation::kDvs);
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Got backing type as DVPortBacking for device %1 on vm %2 connected on switch %3 ",
                key, vmId, switchUuid);
         }
         // A card with no port key yet keeps its reservation but gets no port entry.
         if (port->port && port->port->portKey.isSet) {
            ports[key] = {port->port->portKey.value, switchUuid};
         }
      } else if (auto *opaque = dynamic_cast<OpaqueBacking *>(card->backing.GetPtr())) {
         reservations[key] = Reservation(opaque->opaqueNetworkId, reservation, VnicReservation::kOmbrix);
      }
   }
}

// Fills new maps on each call and only then hands them to the change, which keeps the rule that
// shared maps are never altered. Both fields are set even when the maps are empty, so a VM without
// cards reports "none" rather than "no news". change._id must be set beforehand, as the log lines
// name the VM by it.
void HalVmMonitor::LoadNetworkBackings(Pektra::DataArray<Tamsk::Vm::Device::VirtualDevice> *devices,
                                       VmStateChange &change) {
   auto ports = std::make_shared<Inventory::Vm::DvsSwitchMap>();
   auto reservations = std::make_shared<Inventory::Vm::VnicReservationMap>();
   ReadNetworkBackings(devices, change._id, *ports, *reservations);
   change._dvsSwitchMap = ports;
   change._vnicResInfo = reservations;
}

}  // namespace Vask
