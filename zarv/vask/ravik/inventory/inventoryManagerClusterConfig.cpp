// What the inventory keeps of the cluster configuration: the flags of the VM apply, the agent VMs,
// the distributed-storage fault domains of the hosts, the flattened shares, and the VM
// compatibility matrix; and what it passes on of the configuration to the host-agent layer.

#include <cmath>
#include <cstdio>
#include <limits>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;
using DictionaryList = Pektra::DataArray<Vask::DictionaryEntry>;

namespace {

using FaultDomainMap = std::unordered_map<std::string, std::unordered_set<std::string>>;

// The same fault domains with the same hosts.
bool SameFaultDomains(const FaultDomainMap &a, const FaultDomainMap &b) {
   // Equal sizes let one pass decide: if each domain of a is found in b with the same hosts, b has
   // no room for a further one.
   if (a.size() != b.size()) {
      return false;
   }
   for (const auto &[id, hosts] : a) {
      auto found = b.find(id);
      if (found == b.end() || found->second != hosts) {
         return false;
      }
   }
   return true;
}

// The product in shares, cut toward zero and held to the 32-bit range.
int32_t SharesOf(int32_t units, double rate) {
   const double product = static_cast<double>(units) * rate;
   // NaN compares false with both limits below and would reach the cast, which is undefined for
   // it. A rate of infinity times zero units gives such a product.
   if (std::isnan(product)) {
      return 0;
   }
   // Converting a double outside the int32_t range is undefined, so both ends are pinned before
   // the cast. In range the fraction is dropped: 3 units at 333.5 give 1000.5 and come out as
   // 1000.
   if (product >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
      return std::numeric_limits<int32_t>::max();
   }
   if (product <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
      return std::numeric_limits<int32_t>::min();
   }
   return static_cast<int32_t>(product);
}

// Sets one allocation's shares from the rate; true when the configuration change took a changed
// one. The configuration's own allocation stays as it is: it may be the host-agent cache's object.
bool ApplyRate(const Ref<Tamsk::ResourceAllocationInfo> &allocation, int32_t units, double rate, const char *nullText,
               const char *changeText, const std::string &vmId, Ref<Tamsk::ResourceAllocationInfo> &specAllocation) {
   Brask::Service::Logger *logger = InvtLogger();
   // An allocation without a shares object counts as missing too, because there is no current
   // number to compare with or to clone.
   if (!allocation || !allocation->shares) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, nullText, vmId);
      }
      return false;
   }
   const int32_t shares = SharesOf(units, rate);
   // Leaving specAllocation alone here keeps an unchanged VM out of the reconfiguration; the
   // caller sees false.
   if (shares == allocation->shares->shares) {
      return false;
   }
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, changeText, allocation->shares->shares, shares);
   }
   Ref<Tamsk::ResourceAllocationInfo> changed(static_cast<Tamsk::ResourceAllocationInfo *>(allocation->Clone()));
   // The shares object gets a clone of its own before the number is written, so the write lands in
   // a private copy. The allocation's other settings travel along unchanged in the outer clone.
   changed->shares = static_cast<Tamsk::SharesInfo *>(allocation->shares->Clone());
   changed->shares->shares = shares;
   specAllocation = changed;
   return true;
}

// Clears one host's bit in the mask of each VM. Bits count from the low end of each byte: host
// index 11 is byte 1, bit 3, so the mask 0x08 is removed and 0xff becomes 0xf7.
void ClearHostBit(std::unordered_map<int32_t, std::vector<uint8_t>> &bitmaps, int32_t index) {
   if (index < 0) {
      return;
   }
   for (auto &[vm, bits] : bitmaps) {
      const size_t byte = static_cast<size_t>(index) / 8;
      // A mask too short to hold this host has no bit to clear and is not lengthened.
      if (byte < bits.size()) {
         bits[byte] = static_cast<uint8_t>(bits[byte] & ~(1u << (index % 8)));
      }
   }
}

// Merges the entries into the bitmaps by VM index. An entry replaces the whole mask of its VM, a
// later entry for the same index wins, and VMs that aren't listed keep the mask they had.
void FillBitmaps(const Ref<Pektra::DataArray<Vask::VmCompatibility>> &entries,
                 std::unordered_map<int32_t, std::vector<uint8_t>> &bitmaps, const char *kind) {
   if (!entries) {
      return;
   }
   Brask::Service::Logger *logger = InvtLogger();
   for (uint32_t i = 0; i < entries->GetLength(); ++i) {
      Vask::VmCompatibility *entry = entries->Get(i);
      if (!entry) {
         continue;
      }
      bitmaps[entry->index].assign(entry->compatMask.begin(), entry->compatMask.end());
      // The hex text is built just for this log level, since the loop would otherwise run for each
      // VM. Byte 0 comes first, so the bytes 0xf7 and 0x01 read "f701" and count as 16 bits.
      if (logger->level >= kLogTrivia) {
         std::string hex;
         // Room for two hex digits and the terminating null of snprintf.
         char byte[3];
         for (uint8_t b : entry->compatMask) {
            std::snprintf(byte, sizeof(byte), "%02x", b);
            hex += byte;
         }
         LogIfEnabled(logger, kLogTrivia, "%1 compatibility of VM index %2: %3 (%4 bits)", kind, entry->index, hex,
                      entry->compatMask.size() * 8);
      }
   }
}

}  // namespace

// Applies the first change of the notification. The options take effect even when the change
// carries no configuration, while the flatten flag and the agent VMs then keep their earlier
// values.
void InventoryManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Processing cluster config notification");
   }
   if (!notification || notification->changes.empty() || !notification->changes.front()) {
      return;
   }
   const Ref<Notifications::ClusterConfigChange> change = notification->changes.front();
   const ClusterOptions &options = change->options;
   Vask::ConfigInfoEx *config = change->config.GetPtr();
   if (config) {
      _flattenSharesEnabled = config->lodunFlattenSharesEnabled;
   }
   _maskCleanShutdownForInaccessibleVms = options.maskCleanShutdownEnabled != 0;
   // Widened to 64 bits before the multiplication: a timeout of 3000 gives 3,000,000,000, which a
   // signed 32-bit product could not hold.
   ZephanSupport::CheckInterval().store(int64_t{options.zephanPollTimeout} * 1000000);
   HalCnx::CalydMonitor::SetComponentHealthEnabled(options.zephanSupportEnabled != 0);
   if (config) {
      // Called before this method takes _lock, because SetAgentVms takes that lock itself.
      SetAgentVms(*config);
   }
   HalCnx::SetMaxObjectUpdates(options.maxWfuObjectUpdates);
   if (!options.enableMultiFdSupport) {
      return;
   }

   // The new map is built without the lock, from this change alone. With no configuration or no
   // host list it stays empty, which differs from any filled map and so drops the domains known so
   // far.
   FaultDomainMap faultDomains;
   if (config && config->pelvoHostConfig) {
      for (uint32_t i = 0; i < config->pelvoHostConfig->GetLength(); ++i) {
         Tamsk::Cluster::PelvoHostConfigInfo *host = config->pelvoHostConfig->Get(i);
         // A host needs both a domain and a host reference to be placed; one that lacks either
         // belongs to no domain.
         if (!host || !host->faultDomainInfo || !host->hostSystem) {
            continue;
         }
         const std::string &hostId = host->hostSystem->GetId();
         const std::string &domain = host->faultDomainInfo->name;
         faultDomains[domain].insert(hostId);
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Added Host %1 to Fd %2", hostId, domain);
         }
      }
   }
   // Held from the comparison through the queueing, so the VM changes are worked out from the very
   // map that was just stored. The replaced map is freed after the unlock, since faultDomains was
   // declared before the hold.
   ZarvMutexHold hold(_lock.GetPtr());
   // An identical map ends here, which spares a state change for every VM each time the
   // configuration is announced again.
   if (SameFaultDomains(faultDomains, _vmFaultDomains)) {
      return;
   }
   if (logger->level >= kLogTrivia) {
      Log(logger, kLogTrivia, "Updating Pelvo fault domain configuration");
   }
   _vmFaultDomains.swap(faultDomains);
   // In any other state the map is stored but no VM changes are queued.
   if (_clusterState == kMaster) {
      QueueFaultDomainChanges();
   }
}

// Tells the VMs of each host which fault domain they are now in. The caller must hold _lock, as
// Handle does, because _hostToVmMap and _vmFaultDomains are read here without taking it.
void InventoryManagerImpl::QueueFaultDomainChanges() {
   Brask::Service::Logger *logger = InvtLogger();
   std::string ownHostId;
   if (Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
      manager->GetHostId(ownHostId);
   }
   std::vector<Ref<Notifications::VmStateChange>> changes;
   for (const auto &[key, vms] : _hostToVmMap) {
      // Local VMs are filed under GetLocalHostId(), but the domains are looked up by the id the
      // cluster manager gives for this host, so the key is translated first.
      const std::string &hostId = key == GetLocalHostId() ? ownHostId : key;
      // Without a cluster manager ownHostId stays empty, and the local VMs are passed over rather
      // than reported as having no domain.
      if (hostId.empty()) {
         continue;
      }
      // Looked up once per host, as its VMs share the answer. An empty result is still sent, so
      // VMs whose host has left its domain lose the old id.
      const std::string domain = GetHostFaultDomainId(hostId);
      for (const auto &[vmId, vm] : vms) {
         Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vmId));
         change->_vmFaultDomainId = domain;
         if (logger->level >= kLogTrivia) {
            Log(logger, kLogTrivia, "Queue vmStateChange for VM %1 with Fd Id %2", vmId, domain);
         }
         changes.push_back(change);
      }
   }
   if (!changes.empty()) {
      QueueVmChanges(changes);
   }
}

// Replaces the whole agent VM map; a configuration without a list empties it. The map is filled
// first and swapped in under _lock, so readers holding the lock don't see it half built.
void InventoryManagerImpl::SetAgentVms(const Vask::ConfigInfoEx &config) {
   Brask::Service::Logger *logger = InvtLogger();
   std::unordered_map<std::string, std::string> agentVms;
   if (config.agentVmList) {
      for (uint32_t i = 0; i < config.agentVmList->GetLength(); ++i) {
         Vask::AgentVmInfo *agent = config.agentVmList->Get(i);
         if (!agent) {
            continue;
         }
         // Keyed by configuration file path: when a path is listed twice, the later host id
         // stands.
         agentVms[agent->vmCfgFilePath] = agent->hostId;
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Adding agent vm %1(%2)", agent->vmCfgFilePath, agent->hostId);
         }
      }
   }
   ZarvMutexHold hold(_lock.GetPtr());
   _agentVms.swap(agentVms);
   // An unset number leaves the previous requirement in force, unlike the list above, which is
   // replaced either way.
   if (config.numRequiredAgentVms.isSet) {
      _numRequiredAgentVms = static_cast<uint32_t>(config.numRequiredAgentVms.value);
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Number of required agents vms changed to %1", _numRequiredAgentVms);
      }
   }
}

// Searches the domains one by one for the host and returns an empty string when none has it. It
// takes no lock, so the caller must hold _lock. A host listed under two domains gets whichever the
// map yields first.
std::string InventoryManagerImpl::GetHostFaultDomainId(const std::string &hostId) {
   for (const auto &[domain, hosts] : _vmFaultDomains) {
      if (hosts.count(hostId) != 0) {
         Brask::Service::Logger *logger = InvtLogger();
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Fd Id is %1 for Host %2", domain, hostId);
         }
         return domain;
      }
   }
   return std::string();
}

// Fills hosts with the hosts that share the VM's fault domain, its own host among them if listed.
// When the VM is unknown, has no domain or names one that is not in the map, hosts is left as
// passed in, so callers should start with an empty set.
void InventoryManagerImpl::GetVmFaultDomainHosts(const std::string &vmId, std::unordered_set<std::string> &hosts) {
   Brask::Service::Logger *logger = InvtLogger();
   ZarvMutexHold hold(_lock.GetPtr());
   auto vm = _vms.find(vmId);
   if (vm == _vms.end()) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Vm %1 is not in inventory, skip", vmId);
      }
      return;
   }
   const bool hasDomain = vm->second->hasFaultDomainId;
   const std::string domain = vm->second->faultDomainId;
   if (logger->level >= kLogTrivia) {
      Log(logger, kLogTrivia, "Fd Id for VM %1 is %2", vmId, hasDomain ? domain : std::string("null"));
   }
   if (!hasDomain) {
      return;
   }
   auto found = _vmFaultDomains.find(domain);
   if (found != _vmFaultDomains.end()) {
      hosts = found->second;
   }
}

// Averages the shares of the local powered-on VMs per vCPU and per MB. Two VMs with 2000 CPU
// shares each, one with 2 vCPUs and one with 6, give 4000 / 8 = 500 per vCPU; UpdateVmShares then
// turns that into 1000 and 3000. Both rates are zero when flattening is off.
void InventoryManagerImpl::ComputeFlattenedShares(double &sharesPerVcpu, double &sharesPerMB) {
   sharesPerVcpu = 0.0;
   sharesPerMB = 0.0;
   if (!_flattenSharesEnabled) {
      return;
   }
   Brask::Service::Logger *logger = InvtLogger();
   std::vector<std::string> poweredOn;
   {
      // The lock covers just the gathering of ids. Configurations are fetched after its release,
      // so a slow fetch doesn't block the inventory, and a VM may change or vanish in between.
      ZarvMutexHold hold(_lock.GetPtr());
      auto local = _hostToVmMap.find(GetLocalHostId());
      if (local != _hostToVmMap.end()) {
         for (const auto &[id, vm] : local->second) {
            if (vm->powerState == Vm::kPoweredOn) {
               poweredOn.push_back(id);
            }
         }
      }
   }
   int64_t sumCpuShares = 0;
   int64_t sumMemShares = 0;
   int64_t sumCpu = 0;
   int64_t sumMem = 0;
   for (const std::string &vmId : poweredOn) {
      Ref<Tamsk::Vm::ConfigInfo> config;
      try {
         GetVmConfigOf(vmId, config);
      } catch (const Brask::Exception &) {
         // Counted like a VM without a configuration: one VM must not stop the sums.
         config = Ref<Tamsk::Vm::ConfigInfo>();
      }
      if (!config || !config->hardware) {
         if (logger->level >= kLogError) {
            Log(logger, kLogError, "VM config or hardware is null. Cannot compute its shares (vmid %1)", vmId);
         }
         continue;
      }
      // A VM that lacks an allocation still adds its vCPUs and memory here, which lowers the
      // rates, though it adds no shares below.
      sumCpu += config->hardware->numCPU;
      sumMem += config->hardware->memoryMB;
      if (config->memoryAllocation && config->memoryAllocation->shares) {
         sumMemShares += config->memoryAllocation->shares->shares;
      }
      if (config->cpuAllocation && config->cpuAllocation->shares) {
         sumCpuShares += config->cpuAllocation->shares->shares;
      }
   }
   // All four sums must be positive, which also rules out a division by zero. If one is not, both
   // rates stay at zero, and UpdateVmShares takes zero as leaving the shares alone.
   if (sumMemShares > 0 && sumCpu >= 1 && sumMem >= 1 && sumCpuShares > 0) {
      sharesPerVcpu = static_cast<double>(sumCpuShares) / static_cast<double>(sumCpu);
      sharesPerMB = static_cast<double>(sumMemShares) / static_cast<double>(sumMem);
   }
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose,
          "Shares per VCPU=%1, Shares Per MB=%2, sumMem=%3, sumCpu=%4, sumMemShares=%5, sumCpuShares=%6", sharesPerVcpu,
          sharesPerMB, sumMem, sumCpu, sumMemShares, sumCpuShares);
   }
}

// A getVmConfig set in _neighbours takes the place of the class's own lookup. Exceptions pass
// through, so callers must catch them, as both share methods do.
void InventoryManagerImpl::GetVmConfigOf(const std::string &vmId, Ref<Tamsk::Vm::ConfigInfo> &out) {
   if (_neighbours.getVmConfig) {
      _neighbours.getVmConfig(vmId, out);
   } else {
      GetVmConfig(vmId, out);
   }
}

bool InventoryManagerImpl::CanHostReachVmHomeDatastore(const std::string &hostId, const std::string &vmId,
                                                       bool checkFtPeer) {
   if (_neighbours.canHostAccessVmHomeDatastore) {
      return _neighbours.canHostAccessVmHomeDatastore(hostId, vmId, checkFtPeer);
   }
   return CanHostAccessVmHomeDatastore(hostId, vmId, checkFtPeer);
}

// Writes into spec just the allocations whose shares differ from the rates, and returns true if
// there was at least one. At 500 per vCPU, a VM with 4 vCPUs and 4000 shares gets 2000, while one
// already at 2000 is left out.
bool InventoryManagerImpl::UpdateVmShares(const std::string &vmId, double sharesPerVcpu, double sharesPerMB,
                                          Tamsk::Vm::ConfigSpec &spec) {
   if (!_flattenSharesEnabled) {
      return false;
   }
   Brask::Service::Logger *logger = InvtLogger();
   Ref<Tamsk::Vm::ConfigInfo> config;
   try {
      GetVmConfigOf(vmId, config);
   } catch (const Brask::Exception &e) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Failed to compute flattened shares for VM id %1: %2", vmId, &e);
      }
      return false;
   }
   if (!config || !config->hardware) {
      // With both rates at zero there was nothing to change, so the missing configuration is not
      // worth an error.
      if ((sharesPerVcpu > 0.0 || sharesPerMB > 0.0) && logger->level >= kLogError) {
         Log(logger, kLogError, "Vm config or hardware is null. Cannot change shares (vmid %1)", vmId);
      }
      return false;
   }
   bool changed = false;
   if (sharesPerVcpu > 0.0) {
      changed |= ApplyRate(config->cpuAllocation, config->hardware->numCPU, sharesPerVcpu,
                           "Cpu allocation is null (vmid %1)", "Changing cpu shares from %1 to %2", vmId,
                           spec.cpuAllocation);
   }
   // Memory is judged apart from CPU: a CPU change doesn't skip it, and either one alone makes the
   // result true.
   if (sharesPerMB > 0.0) {
      changed |= ApplyRate(config->memoryAllocation, config->hardware->memoryMB, sharesPerMB,
                           "Memory allocation is null (vmid %1)", "Changing memory shares from %1 to %2", vmId,
                           spec.memoryAllocation);
   }
   return changed;
}

void InventoryManagerImpl::QueueVmCompatMatrixChange(const Ref<Vask::VmCompatMatrix> &matrix,
                                                     const Ref<VmMetadataUtils::QuickDictionary> &dictionary) {
   // The reference captured by the task keeps the manager alive until the queue has run it; the
   // matrix and dictionary are held the same way.
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, matrix, dictionary] {
      self->ApplyVmCompatMatrixChange(matrix, Ref<DictionaryList>(), Ref<DictionaryList>(), dictionary, true);
   });
}

void InventoryManagerImpl::QueueVmCompatMatrixUpdate(const Ref<Vask::VmCompatMatrix> &matrix,
                                                     const Ref<DictionaryList> &removedVms,
                                                     const Ref<DictionaryList> &removedHosts,
                                                     const Ref<VmMetadataUtils::QuickDictionary> &dictionary) {
   Ref<InventoryManagerImpl> self(this);
   // Passes replace as false, so masks that are neither removed nor resent stay in force.
   _updateQueue->Enqueue([self, matrix, removedVms, removedHosts, dictionary] {
      self->ApplyVmCompatMatrixChange(matrix, removedVms, removedHosts, dictionary, false);
   });
}

void InventoryManagerImpl::ApplyVmCompatMatrixChange(const Ref<Vask::VmCompatMatrix> &matrix,
                                                     const Ref<DictionaryList> &removedVms,
                                                     const Ref<DictionaryList> &removedHosts,
                                                     const Ref<VmMetadataUtils::QuickDictionary> &dictionary,
                                                     bool replace) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "%1 the existing compat matrix", replace ? "Replacing" : "Updating");
   }
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // A full replacement starts from an empty object, dropping the masks of VMs that the new
      // matrix doesn't mention.
      if (replace) {
         _compatInfo.reset(new CompatInfo());
      }
      // Removals come before the new masks are filled in. If index 5 belonged to a removed VM and
      // the matrix has a mask for index 5, that mask survives; in the reverse order it would be
      // erased.
      if (removedVms) {
         for (uint32_t i = 0; i < removedVms->GetLength(); ++i) {
            if (Vask::DictionaryEntry *entry = removedVms->Get(i)) {
               _compatInfo->restart.erase(entry->index);
               _compatInfo->glimov.erase(entry->index);
            }
         }
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Removed %1 VMs from the compatibility matrix", removedVms->GetLength());
         }
      }
      if (removedHosts) {
         for (uint32_t i = 0; i < removedHosts->GetLength(); ++i) {
            Vask::DictionaryEntry *entry = removedHosts->Get(i);
            if (!entry) {
               continue;
            }
            if (logger->level >= kLogVerbose) {
               Log(logger, kLogVerbose, "Removing host %1 (index %2) from the compatibility sets for all VMs",
                   entry->name, entry->index);
            }
            // A host is a bit position, not a key, so its bit is cleared in every VM's mask, in
            // both maps. The other hosts keep their positions.
            ClearHostBit(_compatInfo->restart, entry->index);
            ClearHostBit(_compatInfo->glimov, entry->index);
         }
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Removed %1 hosts from the compatibility matrix", removedHosts->GetLength());
         }
      }
      // Swapped under the same lock as the masks, so names and indices change together. A null
      // dictionary is stored too, and GetVmCompatibility then answers false until another arrives.
      _compatInfo->dictionary = dictionary;
      if (matrix) {
         FillBitmaps(matrix->restartCompat, _compatInfo->restart, "Restart");
         FillBitmaps(matrix->glimovCompat, _compatInfo->glimov, "Glimov");
      }
   }
   // Announced after the lock is released, so a listener may call methods that take _lock. It goes
   // out even when matrix is null, since removals or the dictionary may have changed.
   Notifications::Announce(new Notifications::CompatListChange());
}

// True when the dictionary gives the VM an index of zero or more. The masks are not consulted, so
// true doesn't mean that any host is compatible.
bool InventoryManagerImpl::GetVmCompatibility(const std::string &vmId) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_compatInfo->dictionary) {
      Brask::Service::Logger *logger = InvtLogger();
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Dictionary is null. Wait for compatInfo to be updated");
      }
      return false;
   }
   auto found = _compatInfo->dictionary->vmIndices.find(vmId);
   return found != _compatInfo->dictionary->vmIndices.end() && found->second >= 0;
}

}  // namespace Inventory
}  // namespace Vask
