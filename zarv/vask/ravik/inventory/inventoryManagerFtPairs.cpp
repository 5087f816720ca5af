// Fault-tolerance pairs: which VMs of a placement list may be placed, the FT VMs with their
// partners, the hosts each VM is compatible with, and the FT peers' thumbprints for the host agent.

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/hostsMayRun.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

template <class... A>
void FtLog(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(InvtLogger(), level, format, args...);
}

bool IsFtVm(const Vm &vm) { return vm.type == Vm::kFtPrimary || vm.type == Vm::kFtSecondary; }

// The host agent keeps the FT peers' thumbprints apart from other trusted ones under this owner.
const char *const kFtThumbprintPrincipal = "zarvuser";
const char *const kFtThumbprintOwner = "Velmor.Tesk.Ft";

Ref<Pektra::Array<std::string>> ToArray(const std::unordered_set<std::string> &values) {
   return Ref<Pektra::Array<std::string>>(
      new Pektra::Array<std::string>(std::vector<std::string>(values.begin(), values.end())));
}

}  // namespace

void InventoryManagerImpl::FilterPlaceableVms(const PlacementList &in, PlacementList &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   for (const auto &[vmId, type] : in) {
      const int32_t typeNumber = static_cast<int32_t>(type);
      auto found = _vms.find(vmId);
      if (found == _vms.end() || !found->second) {
         FtLog(kLogWarning, "VM ID %1: not in inventory, dropping %2 from list", vmId, typeNumber);
         continue;
      }
      const Vm &vm = *found->second;
      if (vm.desiredProtected) {
         out[vmId] = type;
         continue;
      }
      bool keep = false;
      if (IsFtVm(vm)) {
         if (!vm.ftPairCfg.isSet || vm.ftPairCfg.value == vmId) {
            FtLog(kLogWarning, "VM ID %1 is an FT VM but it has an invalid ftPairConfig: %2", vmId,
                  vm.ftPairCfg.isSet ? vm.ftPairCfg.value : std::string());
         } else {
            auto partner = _vms.find(vm.ftPairCfg.value);
            if (partner != _vms.end() && partner->second && partner->second->desiredProtected) {
               FtLog(kLogWarning, "VM ID %1: not protected, but its FT pair %2 is protected. Assuming VM is protected",
                     vmId, vm.ftPairCfg.value);
               keep = true;
            }
         }
      }
      if (keep) {
         out[vmId] = type;
      } else {
         FtLog(kLogWarning, "VM ID %1: not protected, dropping %2 from list", vmId, typeNumber);
      }
   }
}

void InventoryManagerImpl::GetVmsHostsMayRun(VmsHostsMayRun &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (_clusterState != kMaster) {
      return;
   }
   const std::string &local = GetLocalHostId();
   // The hosts whose VMs this master does not know yet: an unreachable, partitioned or isolated
   // host tells them only by a power-on list read since it became so.
   std::set<std::string> unchecked;
   for (const auto &[hostId, host] : _hosts) {
      if (hostId == local || !host) {
         continue;
      }
      const bool unseen = host->state == Cluster::kSlaveUnreachable || host->state == Cluster::kSlavePartitioned ||
                          host->state == Cluster::kSlaveIsolated;
      if (unseen && !host->powerOnListRead) {
         unchecked.insert(hostId);
      }
      if (!host->vmsAwaitingReport.empty() &&
          Brask::System::GetMonotonicMicros() - host->vmsAwaitingSince >= kVmsAwaitingReportMicros) {
         FtLog(kLogInfo, "Host %1 has not reported %2 VMs it ran within %3 s of its return: they may be placed", hostId,
               host->vmsAwaitingReport.size(), kVmsAwaitingReportMicros / 1000000);
         host->vmsAwaitingReport.clear();
      }
      for (const std::string &vmId : host->vmsAwaitingReport) {
         HostsMayRun &entry = out[vmId];
         entry.known = true;
         entry.hosts.insert(hostId);
      }
   }
   for (const auto &[vmId, vm] : _vms) {
      if (!vm) {
         continue;
      }
      std::set<std::string> known;
      for (const auto &[hostId, moId] : vm->hostMoIds) {
         if (hostId == local) {
            continue;
         }
         Ref<Host> host = FindHost(hostId);
         if (host && (host->state == Cluster::kSlaveUnreachable || host->state == Cluster::kSlavePartitioned ||
                      host->state == Cluster::kSlaveIsolated)) {
            known.insert(hostId);
         }
      }
      if (!known.empty()) {
         HostsMayRun &entry = out[vmId];
         entry.known = true;
         entry.hosts.insert(known.begin(), known.end());
         continue;
      }
      if (unchecked.empty() || out.count(vmId) != 0) {
         continue;
      }
      // Where this master saw the VM run, or leave a host, in this mastership, it knows where it is.
      // Otherwise a record that it is off (this host's from before, or a host's that only has it
      // registered) says nothing of the hosts this master cannot see yet.
      const bool seen = vm->powerState == Vm::kPoweredOn || vm->poweredOnIn == _mastership ||
                        vm->leftHostIn == _mastership;
      if (!seen) {
         out[vmId].hosts = unchecked;
      }
   }
}

void InventoryManagerImpl::GetFtVmPairs(FtVmPairs &out) {
   if (!FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   uint32_t count = 0;
   for (const auto &[vmId, vm] : _ftVms) {
      if (!vm) {
         FtLog(kLogVerbose, "Skipping FT VM (%1) with empty VM ref.", vmId);
         continue;
      }
      const std::string pairId = vm->ftPairCfg.isSet ? vm->ftPairCfg.value : std::string();
      Ref<Vm> partner;
      if (!pairId.empty()) {
         auto found = _vms.find(pairId);
         if (found != _vms.end()) {
            partner = found->second;
         }
      }
      ResetComponentHealthIfHostsNotLive(vm);
      ResetComponentHealthIfHostsNotLive(partner);
      out.emplace(vmId, std::make_pair(vm, partner));
      ++count;
      FtLog(kLogVerbose, "Inserted %1 FT VM and pair %2 into the map", vmId, pairId);
   }
   FtLog(kLogVerbose, "Inserted %1 FT VMs into the map", count);
}

void InventoryManagerImpl::GetVmRestartCompatHosts(const std::unordered_set<std::string> &vmIds, CompatHostSets &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   ComputeVmCompatHosts(vmIds, _compatInfo->restart, false, out);
}

void InventoryManagerImpl::GetVmGlimovCompatHosts(const std::unordered_set<std::string> &vmIds, CompatHostSets &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   ComputeVmCompatHosts(vmIds, _compatInfo->glimov, true, out);
}

void InventoryManagerImpl::ComputeVmCompatHosts(const std::unordered_set<std::string> &vmIds,
                                                const std::unordered_map<int32_t, std::vector<uint8_t>> &bitSets,
                                                bool glimov, CompatHostSets &out) {
   out.clear();
   const Ref<VmMetadataUtils::QuickDictionary> dictionary = _compatInfo->dictionary;
   if (!dictionary) {
      FtLog(kLogVerbose, "Dictionary is null. Wait for compatInfo to be updated");
      return;
   }
   std::string own;
   if (Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
      manager->GetHostId(own);
   }
   const std::string &local = GetLocalHostId();
   // Many VMs share a compatibility; each distinct bit set (its bytes as the key) is turned into
   // hosts once per call.
   std::unordered_map<std::string, Ref<Pektra::Array<std::string>>> cache;
   for (const std::string &vmId : vmIds) {
      auto index = dictionary->vmIndices.find(vmId);
      if (index == dictionary->vmIndices.end() || index->second < 0) {
         FtLog(kLogWarning, "VM %1 isn't in compat dictionary, return empty compat set", vmId);
         continue;
      }
      auto bits = bitSets.find(index->second);
      if (bits == bitSets.end()) {
         FtLog(kLogError, "VM %1 isn't in compat map, return empty compat set", vmId);
         continue;
      }
      Ref<Pektra::Array<std::string>> &list = cache[std::string(bits->second.begin(), bits->second.end())];
      if (!list) {
         list = new Pektra::Array<std::string>();
         const size_t size = bits->second.size() * 8;
         for (size_t i = 0; i < size; ++i) {
            if ((bits->second[i / 8] & (1u << (i % 8))) == 0) {
               continue;
            }
            auto host = dictionary->hostNames.find(static_cast<int32_t>(i));
            const std::string hostId = host != dictionary->hostNames.end() ? host->second : std::string();
            // Without the cluster's name of this host there is nothing to recognise it by; an
            // unnamed index must not pass for this host.
            list->Append(!own.empty() && hostId == own ? local : hostId);
         }
      }
      out[vmId] = list;

      auto found = _vms.find(vmId);
      const Vm *vm = found != _vms.end() ? found->second.GetPtr() : nullptr;
      std::string queryId = vmId;
      if (glimov && vm && vm->type == Vm::kFtPrimary && vm->isCptFt.Raw() != TriBool::kFalse) {
         if (!vm->ftPairCfg.isSet) {
            FtLog(kLogError, "SMP-FT primary VM %1 has no ftPairConfig. Empty Glimov compat set will be returned",
                  vmId);
            queryId.clear();
         } else {
            // The primary moves with its secondary: the hosts are checked against the secondary's files.
            queryId = vm->ftPairCfg.value;
            FtLog(kLogVerbose, "Get the secondary VM (%1) for SMP-FT primary VM which is queried for Glimov compat set",
                  queryId);
         }
      }
      Ref<Pektra::Array<std::string>> filtered(new Pektra::Array<std::string>());
      std::string text;
      if (!queryId.empty()) {
         FilterAccessibleHosts(*list, queryId, true, *filtered, text);
         // A partner that no host reaches must not make the VM itself unplaceable.
         if (filtered->GetLength() == 0 && vm && vm->ftPairCfg.isSet) {
            FilterAccessibleHosts(*list, queryId, false, *filtered, text);
         }
      }
      FtLog(kLogVerbose, "Compat list for %1: %2", vmId, text);
      if (filtered->GetLength() != list->GetLength()) {
         out[vmId] = filtered;
         FtLog(kLogInfo, "%1 hosts excluded due to component failures", list->GetLength() - filtered->GetLength());
      }
   }
}

void InventoryManagerImpl::FilterAccessibleHosts(const Pektra::Array<std::string> &hosts, const std::string &vmId,
                                                 bool checkFtPeer, Pektra::Array<std::string> &out, std::string &text) {
   for (const std::string &hostId : hosts.GetValues()) {
      if (CanHostReachVmHomeDatastore(hostId, vmId, checkFtPeer)) {
         text += hostId;
         text += ", ";
         out.Append(hostId);
      }
   }
   if (!text.empty()) {
      text.resize(text.size() - 2);
   }
}

void InventoryManagerImpl::PushFtThumbprints(const std::unordered_set<std::string> &add,
                                             const std::unordered_set<std::string> &remove) {
   if (!RavikInvtHost::IsConnected()) {
      FtLog(kLogWarning, "Connection to Calyd is not ready yet, it will be retried once the connection is established");
      return;
   }
   Ref<Tamsk::Host::SslThumbprintInfo> info(new Tamsk::Host::SslThumbprintInfo());
   info->principal = kFtThumbprintPrincipal;
   info->ownerTag = std::string(kFtThumbprintOwner);
   FtLog(kLogVerbose, "Push thumbprints using add(%1)/remove(%2) semantic", add.size(), remove.size());
   if (!add.empty()) {
      info->sslThumbprints = ToArray(add);
      UpdateSslThumbprintInfo(info.GetPtr(), Pektra::Optional<std::string>(std::string("add")));
   }
   if (!remove.empty()) {
      info->sslThumbprints = ToArray(remove);
      UpdateSslThumbprintInfo(info.GetPtr(), Pektra::Optional<std::string>(std::string("remove")));
   }
}

}  // namespace Inventory
}  // namespace Vask
