// Whether a VM's storage components are healthy as the host running it sees them: set after each
// VM change and reset before FT pairing, both only with the remote-placement switch on.

#include <unordered_set>

#include "lib/misc/featureState.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

// Walks the VM's hosts until one is live (state 0) and takes that host's answer on reaching the
// home datastore. Hosts that FindHost does not know are passed over, and a host in another state
// sets a provisional false. With host-2 in state 2 and host-3 in state 0, the result is host-3's
// answer in either order. If the VM has no host, or none that is known, the old value stays.
void InventoryManagerImpl::UpdateComponentHealthStatus(Vm &vm) {
   if (!FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      return;
   }
   Brask::Service::Logger *logger = InvtLogger();
   std::unordered_set<std::string> hosts;
   vm.GetHostIds(hosts);
   if (logger->level >= kLogTrivia) {
      Log(logger, kLogTrivia, "Got vmHosts of size %1 for VM (%2)", hosts.size(), vm.id);
   }
   for (const std::string &hostId : hosts) {
      Ref<Host> host = FindHost(hostId);
      if (logger->level >= kLogTrivia) {
         Log(logger, kLogTrivia, "Got VM's (%1) 1st running host as %2 (%3)", vm.id, hostId, host);
      }
      if (!host) {
         continue;
      }
      if (logger->level >= kLogTrivia) {
         Log(logger, kLogTrivia, "Picking hostId %1 for VM %2 (dropping rest)", hostId, vm.id);
      }
      if (host->state != 0) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "hostId %1 (state : %2); Set component health status of VM %3 to false", hostId,
                host->state, vm.id);
         }
         // Not final: a live host found later in the loop overwrites this value.
         vm.componentHealthStatus = false;
         continue;
      }
      vm.componentHealthStatus = CanHostReachVmHomeDatastore(hostId, vm.id, false);
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Healthstatus of VM %1 on live hostId %2 : %3", vm.id, hostId,
             vm.componentHealthStatus);
      }
      // The set has no defined order, so with several live hosts whichever comes first decides and
      // the rest are not asked.
      return;
   }
}

// Can only lower the status: no path here writes true or asks about the datastore. One dead or
// unknown host is enough for false, even when another host of the VM is live.
void InventoryManagerImpl::ResetComponentHealthIfHostsNotLive(const Ref<Vm> &vm) {
   if (!FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      return;
   }
   Brask::Service::Logger *logger = InvtLogger();
   if (!vm) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "VM is NULL, returning");
      }
      return;
   }
   std::unordered_set<std::string> hosts;
   vm->GetHostIds(hosts);
   // No host at all means unhealthy here, while UpdateComponentHealthStatus leaves the value alone
   // in that case.
   if (hosts.empty()) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "VM (%1) is NOT on any host. Set component health to false", vm->id);
      }
      vm->componentHealthStatus = false;
      return;
   }
   // Counts hosts, not changes of value: one host in state 2 and one unknown host give 2, even if
   // the status was false before.
   uint32_t reset = 0;
   for (const std::string &hostId : hosts) {
      Ref<Host> host = FindHost(hostId);
      if (!host) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose,
                "No valid host for hostId %1 (VM:%2). Set component health status to false (unhealthy).", hostId,
                vm->id);
         }
         vm->componentHealthStatus = false;
         ++reset;
      } else if (host->state != 0) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose,
                "VM (%1) is associated with host %2 in state %3. Setting its component health status to false "
                "(unhealthy)",
                vm->id, hostId, host->state);
         }
         vm->componentHealthStatus = false;
         ++reset;
      } else if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "VM (%1) on live host (%2). Leaving health status as is.", vm->id, hostId);
      }
   }
   if (reset > 0 && logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Num hosts VM (%1) was running on where health status was reset: %2", vm->id, reset);
   }
}

}  // namespace Inventory
}  // namespace Vask
