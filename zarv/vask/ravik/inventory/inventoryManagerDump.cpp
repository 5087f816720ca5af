// The inventory's section of the agent's state dump: its flags, hosts, VMs, datastores and maps,
// then the datastore monitor's and the VM monitor's state. The user's dump shows everything; the
// dumps the agent writes by itself around failovers, isolation and partitions leave out the big
// maps and the values still at their defaults, so that they stay readable in a busy log.

#include <string>

#include "lib/misc/featureState.h"
#include "lib/misc/verify.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

using Brask::Format;
using Notifications::DumpStateChange;

namespace {

// Stands for an optional value that has not been set, to tell it from a real false, 0 or empty
// text.
const char kUnset[] = "<unset>";

// Writes the text as it is, without Format, so a percent sign inside an id is not taken for a
// placeholder.
void Write(Brask::Writer &writer, const std::string &text) {
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

// Each name followed by one space.
template <class Names>
std::string SpaceSeparated(const Names &names) {
   // The last name keeps its space too: "vmnic1" and "vmnic2" give "vmnic1 vmnic2 ". No names give
   // an empty text.
   std::string text;
   for (const std::string &name : names) {
      text += name;
      text += ' ';
   }
   return text;
}

std::string BoolOrUnset(const TriBool &value) {
   // Asked first, because IsTrue() alone cannot tell an unset value from false.
   if (!value.IsSet()) {
      return kUnset;
   }
   return value.IsTrue() ? "true" : "false";
}

// Reads the host's maps without locking; Handle holds the inventory's lock around the call.
void DumpHost(Brask::Writer &writer, const Host &host) {
   Format(writer,
          "\t%1 state=%2 reservedMem=%3 reservedCpu=%4 unreservedMem=%5 unreservedCpu=%6 inMaintenanceMode=%7 \n",
          host.id, Cluster::SlaveStateToString(host.state), host.reservedMem, host.reservedCpu, host.unreservedMem,
          host.unreservedCpu, host.inMaintenanceMode);
   if (FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      Format(writer, "\t\tcpuLoadMHz=%1 memLoadMB=%2 cpuFrequencyHz=%3 numCpuCores=%4 totalMemoryBytes=%5 \n",
             host.cpuLoadMHz, host.memLoadMB, host.cpuFrequencyHz, static_cast<int32_t>(host.numCpuCores),
             host.totalMemoryBytes);
   }
   for (const auto &[key, proxySwitch] : host.dvsSwitchInfoMap) {
      // The map may hold a key with no object behind it; such an entry is passed over.
      if (!proxySwitch) {
         continue;
      }
      Format(writer, "\t\tproxySwitch: key %1 uuid %2 ports %3\n", key, proxySwitch->dvsUuid,
             proxySwitch->numPortsAvailable);
      Format(writer, "\t\t\tproxySwitchPnics %1 -> %2\n", key, SpaceSeparated(proxySwitch->pnics));
   }
   for (const auto &[networkId, pnics] : host.ombrixNetworkInfoMap) {
      Format(writer, "\t\topaqueNetwork: id %1\n", networkId);
      Format(writer, "\t\t\topaqueSwitchPnics %1 -> %2\n", networkId, SpaceSeparated(pnics));
   }
   for (const auto &[name, pnic] : host.physicalNicInfoMap) {
      if (!pnic) {
         continue;
      }
      // Taken once for the count and for the choice below: a NIC that carries no vnics gets no
      // "vnics" line.
      const uint64_t vnics = pnic->placedVnics.size();
      Format(writer, "\t\tpnic %1 availBandwidth %2 numVnicsUsing %3 \n", name, pnic->availableBandwidthForVMTraffic,
             vnics);
      if (vnics != 0) {
         Format(writer, "\t\t\tvnics: %1\n", SpaceSeparated(pnic->placedVnics));
      }
   }
}

// The reservation and FT lines are built from the pieces to show: the short dump shows only the
// values that say something.
void DumpVm(Brask::Writer &writer, const Vm &vm, bool full) {
   Format(writer, "\t%1\n", vm.id);
   Format(writer, "\t\ttype=%1 moId=%2, actual/desired protected=%3/%4\n", vm.type, vm.moId, vm.actualProtected,
          vm.desiredProtected);
   // The line is put together first and written in one go. A VM without host entries still gets
   // it, as "host(s)=" with nothing behind it.
   std::string hosts = "\t\thost(s)=";
   for (const auto &[hostId, moId] : vm.hostMoIds) {
      hosts += Brask::FormatToString("ID %1 MoID on host %2", hostId, moId);
   }
   hosts += "\n";
   Write(writer, hosts);
   Format(writer, "\t\tpowerState=%1, cleanPowerOff=%2\n", PowerStateText(vm.powerState),
          BoolOrUnset(vm.cleanPowerOff));
   // This value and the connection state appear only when set, in the full dump too; the clean
   // power-off above is printed as unset instead.
   if (vm.localPowerState.isSet) {
      Format(writer, "\t\tlocal power state=%1\n", PowerStateText(vm.localPowerState.value));
   }
   if (vm.connectionState.isSet) {
      Format(writer, "\t\tconnectionState=%1\n", ConnectionStateText(vm.connectionState.value));
   }

   // The placeholders are numbered, so a piece left out does not shift the others. With only a CPU
   // reservation of 500, the format is "cpuRes=%2 ", all three values are still passed, and the
   // line reads "cpuRes=500 ".
   std::string reservations = "\t\t";
   if (full || vm.memReservation != 0) {
      reservations += "memRes=%1 ";
   }
   if (full || vm.cpuReservation != 0) {
      reservations += "cpuRes=%2 ";
   }
   if (full || vm.memOverhead != 0) {
      reservations += "memOvrd=%3 ";
   }
   reservations += "\n";
   // Two tabs and the newline make 3 characters, so a longer text has at least one piece.
   // Otherwise the whole line is left out.
   if (reservations.size() > 3) {
      Format(writer, reservations.c_str(), static_cast<int64_t>(vm.memReservation),
             static_cast<int64_t>(vm.cpuReservation), static_cast<int64_t>(vm.memOverhead));
   }

   std::string ft = "\t\t";
   if (full || vm.ftState != 0) {
      ft += "ftState=%1 ";
   }
   if (full || vm.ftPairCfg.isSet) {
      ft += "ftPair=%2 ";
   }
   // The test is whether the value is set, not whether it is true: a known false appears in the
   // short dump as well.
   if (full || vm.isCptFt.IsSet()) {
      ft += "isCptFt=%3 ";
   }
   ft += "\n";
   if (ft.size() > 3) {
      // Worked out even when the pair's piece was left out, since all three arguments are passed
      // whichever placeholders remain.
      const std::string pair = vm.ftPairCfg.isSet ? vm.ftPairCfg.value : std::string(kUnset);
      Format(writer, ft.c_str(), vm.ftState, pair, BoolOrUnset(vm.isCptFt));
   }

   // The map is held by pointer, and both a null pointer and an empty map mean no section.
   if (vm.dvsSwitchMap && !vm.dvsSwitchMap->empty()) {
      Format(writer, "\t\tDvs proxy switches needed by vm (%1):\n", static_cast<uint64_t>(vm.dvsSwitchMap->size()));
      // Only the pair in the value is printed; the cast keeps the compiler quiet about the unused
      // key.
      for (const auto &[key, value] : *vm.dvsSwitchMap) {
         (void)key;
         Format(writer, "\t\t%1 -> %2\n", value.first, value.second);
      }
   }
   if (vm.vnicReservations && !vm.vnicReservations->empty()) {
      Format(writer, "\t\t vnic reservation information(#res %1):\n",
             static_cast<uint64_t>(vm.vnicReservations->size()));
      for (const auto &[vnicId, reservation] : *vm.vnicReservations) {
         // Skipped here but included in the count of the heading, so the heading may show more
         // than the lines that follow.
         if (!reservation) {
            continue;
         }
         Format(writer, "\t\t vnicId %1 reservation %2 backingId %3 switchType %4\n", vnicId, reservation->_reservation,
                reservation->_backingId, SwitchTypeText(reservation->_switchType));
      }
   }
   // Unlike the reservations, the CPU count has its line in either dump, unset or not.
   if (vm.numCpu.isSet) {
      Format(writer, "\t\tnumCpu = %1\n", vm.numCpu.value);
   } else {
      Format(writer, "\t\tnumCpu = %1\n", kUnset);
   }
   if (FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      Format(writer, "\t\tconfiguredMemoryMB = %1\n", vm.configuredMemoryMB);
   }
   if (vm.hasFaultDomainId) {
      Format(writer, "\t VmFaultDomainId = %1\n", vm.faultDomainId);
   }
}

}  // namespace

// Writes the sections in a fixed order straight to the request's writer. A notification without a
// change, or whose first change is null or has no writer, is ignored.
void InventoryManagerImpl::Handle(const Notifications::Notification<DumpStateChange> *notification) {
   if (notification == nullptr || notification->changes.empty() || !notification->changes.front() ||
       !notification->changes.front()->writer) {
      return;
   }
   // Only the first request counts: one announcement is one dump.
   const DumpStateChange &request = *notification->changes.front();
   Brask::Writer &writer = *request.writer;
   // Any reason other than the user's gives the short dump.
   const bool full = request.reason == DumpStateChange::kUser;
   // Held to the end of the method, so that the hosts, VMs, datastores and maps all show the same
   // moment. The writer is therefore used under the lock, and so are the two monitors at the end.
   ZarvMutexHold hold(_lock.GetPtr());

   Write(writer, "\nMODULE=InventoryManager\n");
   // Printed as a bare number, so a master's dump reads "Cluster state: 3".
   Format(writer, "Cluster state: %1\n", _clusterState.load());
   Format(writer, "Flatten shares enabled: %1\n", _flattenSharesEnabled.load());
   Format(writer, "Masking cleanShutdown for inaccessible VMs enabled: %1\n",
          _maskCleanShutdownForInaccessibleVms.load());
   const char *connection = nullptr;
   // Only 0 and 1 are known states. Someone who adds a third has to give it a text here, or a dump
   // will end in NOT_REACHED.
   switch (_hostAgentCnxState) {
   case 0:
      connection = "NotConnected";
      break;
   case 1:
      connection = "Connected";
      break;
   default:
      NOT_REACHED();
   }
   Format(writer, "Host agent connection state: %1\n", connection);
   Format(writer, "Pending changes in update queue: %1\n", _updateQueue->GetQueueSize());

   Format(writer, "\nHosts (%1):\n", static_cast<uint64_t>(_hosts.size()));
   // Null entries are skipped, though the heading has counted them; the VM and datastore sections
   // do the same.
   for (const auto &[id, host] : _hosts) {
      if (host) {
         DumpHost(writer, *host);
      }
   }

   Format(writer, "\nVMs (%1):\n", static_cast<uint64_t>(_vms.size()));
   for (const auto &[id, vm] : _vms) {
      if (vm) {
         DumpVm(writer, *vm, full);
      }
   }

   // Lists ids alone, as an FT VM that is also in _vms has its details above.
   if (FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      Format(writer, "\nFT VMs (%1):\n", static_cast<uint64_t>(_ftVms.size()));
      for (const auto &[id, vm] : _ftVms) {
         Format(writer, "\t%1\n", id);
      }
   }

   Format(writer, "\nAgent VMs (%1):\n", static_cast<uint64_t>(_agentVms.size()));
   for (const auto &[id, name] : _agentVms) {
      Format(writer, "\t%1(%2)\n", id, name);
   }
   Format(writer, "\nNumber of required agent VMs: %1\n", _numRequiredAgentVms);

   Format(writer, "\nDatastores (%1):\n", static_cast<uint64_t>(_datastores.size()));
   for (const auto &[id, ds] : _datastores) {
      if (!ds) {
         continue;
      }
      Format(writer, "\t%1\n", ds->id);
      Format(writer, "\t\tmoId=%1 masterOwned=%2\n", ds->hostMoId, ds->locked);
      Format(writer, "\t\thosts=%1\n", SpaceSeparated(ds->hosts));
      Format(writer, "\t\taccessible hosts=%1\n", SpaceSeparated(ds->accessibleHosts));
   }

   // The two maps repeat, host by host, relations the sections above mostly show already, and they
   // grow with hosts times entries; so they are kept for the full dump.
   if (full) {
      Format(writer, "\nHost-to-vm map (%1):\n", static_cast<uint64_t>(_hostToVmMap.size()));
      for (const auto &[hostId, vms] : _hostToVmMap) {
         Format(writer, "\t%1 (%2 vms):\n", hostId, static_cast<uint64_t>(vms.size()));
         for (const auto &[vmId, vm] : vms) {
            Format(writer, "\t\t%1\n", vmId);
         }
      }
      Format(writer, "\nHost-to-datastore map (%1):\n", static_cast<uint64_t>(_hostToDsMap.size()));
      for (const auto &[hostId, datastores] : _hostToDsMap) {
         Format(writer, "\t%1 (%2 datastores):\n", hostId, static_cast<uint64_t>(datastores.size()));
         for (const auto &[dsId, ds] : datastores) {
            Format(writer, "\t\t%1\n", dsId);
         }
      }
   }

   {
      // Taken inside _lock and released at the end of this block. Code that needs both locks has
      // to take them in this order, or two threads could each wait for the other.
      ZarvMutexHold disabledHold(_disabledDsLock.GetPtr());
      Format(writer, "\nDisabledDatastore map (%1):\n", static_cast<uint64_t>(_disabledDatastores.size()));
      for (const auto &[id, entry] : _disabledDatastores) {
         Format(writer, "\t%1\n", id);
      }
   }

   // Only the keys are printed, so a mark whose cleanup item is null is listed like any other.
   Format(writer, "\nset of storage-Glimoving VMs (%1):\n", static_cast<uint64_t>(_sGlimovMarks.size()));
   for (const auto &[vmId, cleanup] : _sGlimovMarks) {
      Format(writer, "\t%1 \n", vmId);
   }

   Format(writer, "\nRetryCreatePowerOffFile set (%1):\n", static_cast<uint64_t>(_retryCreatePowerOffVms.size()));
   for (const std::string &vmId : _retryCreatePowerOffVms) {
      Format(writer, "\t%1\n", vmId);
   }

   // The monitors get the whole request, writer and reason, and choose for themselves what a short
   // dump leaves out.
   HalDsMonitor::GetInstance().Dump(request);
   HalVmMonitor::GetInstance().Dump(request);
}

}  // namespace Inventory
}  // namespace Vask
