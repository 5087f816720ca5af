// The balancing library's instance for one batch with its option set, and the model VMs of the
// snapshot: VMs to place and VMs that run or hold capacity, with their fault-tolerance information,
// allocations, predicted overheads and network reservations.

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/file.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspVm.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/common/earlyInit.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPreparationSteps.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Inventory::Vm;

namespace {

// Inventory overheads arrive in bytes while the model's allocation holds MB. CreateKaspVm divides
// by this and later multiplies by it again, so the two conversions have to use the same unit.
constexpr int64_t kBytesPerMb = 1048576;
constexpr int32_t kDefaultMemSizeMb = 16;
// Stands in for the managed object id when the VM is not powered on. BuildVmNetwork passes it as
// the network model's name and also compares against it to log "n/a".
constexpr const char *kNoOnHostId = "notValid";

// Drops the result of SetOption, which is 0 on success. It is used for names and values chosen in
// BuildKaspOptions; options that come from the cluster go through a checked call there, because
// their names and values are not known here.
void SetOptionUnchecked(KaspOptions &options, const char *name, const std::string &value) {
   options.SetOption(name, value);
}

// Zero reservations, no limits, expandable, custom shares of 0: what a model VM starts with before
// its own allocation is known.
KaspResourceConfigSpec PlaceholderConfig() {
   KaspResourceConfigSpec config;
   for (KaspResourceAllocationSpec *a : {&config.cpuAllocation, &config.memoryAllocation}) {
      a->reservation = 0;
      a->expandableReservation = true;
      a->shares = KaspSharesSpec{0, kKaspSharesCustom};
   }
   return config;
}

// The network model of the VM's reserved vNICs; null when it has none to model.
Ref<KaspNetVm> BuildVmNetwork(const Vm &vm, const std::string &hostId) {
   // The reservation map is held through a pointer that can be null, so both null and empty count
   // as nothing to model. CreateKaspVm then leaves _netVm unset.
   if (!vm.vnicReservations || vm.vnicReservations->empty()) {
      return Ref<KaspNetVm>();
   }
   std::string onHostId = kNoOnHostId;
   // A powered-on VM needs the id it has on its own host. Without a host id, or without an entry
   // for that host in hostMoIds, no network model is made; the VM itself still gets its model,
   // just without vNIC reservations.
   if (vm.powerState == Vm::kPoweredOn) {
      if (hostId.empty()) {
         LogPlacement(kLogInfo, "Vm %1 is powered on so skipping Kasp construction", vm.id);
         return Ref<KaspNetVm>();
      }
      auto it = vm.hostMoIds.find(hostId);
      if (it == vm.hostMoIds.end()) {
         LogPlacement(kLogError,
                      "Vm %1 is on host %2 but master does not know the moId. Must ignore vm nic reservation", vm.id,
                      hostId);
         return Ref<KaspNetVm>();
      }
      onHostId = it->second;
   }
   Ref<KaspNetVm> net(new KaspNetVm(onHostId, false));
   int64_t added = 0;
   for (const auto &[key, reservation] : *vm.vnicReservations) {
      // Null entries and zero reservations add nothing, so they are skipped and not counted. With
      // reservations of 100, 200 and 0 the model gets two vNICs and the log line says 2.
      if (!reservation || reservation->_reservation == 0) {
         continue;
      }
      // The backing id takes a different argument for each switch type. For kOmbrix it is the last
      // one, the opaque network id, and the switch uuid is the fixed text "Ombrix"; any other type
      // is modelled as a DVS, with the backing id as the switch uuid and an empty opaque network
      // id.
      if (reservation->_switchType == Vm::VnicReservation::kOmbrix) {
         net->AddVnic(key, reservation->_reservation, kKaspSwitchOmbrix, {}, "Ombrix", reservation->_backingId);
      } else {
         net->AddVnic(key, reservation->_reservation, kKaspSwitchDvs, {}, reservation->_backingId, std::string());
      }
      ++added;
   }
   // Reached when the map had entries but none of them reserved anything. Returning null keeps the
   // meaning of a set _netVm simple: it has at least one vNIC.
   if (added == 0) {
      return Ref<KaspNetVm>();
   }
   LogPlacement(kLogVerbose, "vm %1 onHostMoId %2 has %3 vnics with a reservation", vm.id,
                onHostId == kNoOnHostId ? std::string("n/a") : onHostId, added);
   return net;
}

}  // namespace

// Builds an empty domain with its module and statistics, keeps the instance in _balancingService
// and returns the same instance. Model VMs are added to the domain afterwards.
Ref<KaspSpi> LocalKaspWrapperPlacementEngine::CreateBalancingInstance() {
   Ref<KaspRebalanceModule> module(new KaspRebalanceModule(nullptr));
   Ref<KaspDomainConfig> domain(new KaspDomainConfig(0, {}, {}, {}, 0, 0));
   Ref<KaspDomainStats> stats(new KaspDomainStats());
   Ref<KaspSpi> spi(new KaspSpi(module, domain, stats));
   _balancingService = spi;
   // The module and the instance refer to each other, so the module is constructed with null and
   // gets its pointer here, once the instance exists.
   module->spi = spi.GetPtr();
   Ref<KaspOptions> options = BuildKaspOptions();
   module->SetOptions(Ref<ClusterConfigInternal>(new ClusterConfigInternal(options)));
   return spi;
}

// Applies options in layers where the later value wins: defaults first, then the cluster's own
// options, then the two fault-tolerance limits that the cluster may not change. Moving a call from
// one layer to another changes who decides that option.
Ref<KaspOptions> LocalKaspWrapperPlacementEngine::BuildKaspOptions() {
   std::string dumpDirectory =
      ZarvConfig::GetStringOr(Vask::GetLogDirectory() + "/kaspDump", "ravik.kaspDumpDirectory");
   Ref<Brask::System::File> directory;
   Brask::System::GetSystemFactory()->CreateFile(dumpDirectory, &directory);
   // The outcome of creating the directory is not examined here. The IsDirectory test below
   // decides, and it covers a failed creation as well as a path that already exists as a plain
   // file.
   if (!directory->Exists()) {
      directory->CreateDirectory(true);
   }
   Ref<KaspOptions> options(new KaspOptions(dumpDirectory));
   bool usable = directory->IsDirectory();
   if (!usable) {
      LogPlacement(kLogWarning, "Failed to set kasp dump directory to %1. Disabling kasp dumps", dumpDirectory);
      SetOptionUnchecked(*options, "DumpSpace", "0");
   }

   // A negative count is logged with its original value before it is replaced, so -3 gives an
   // error line naming -3 and then a verbose line with 0.
   int32_t agentVms = _dataSource->GetRequiredAgentVmCount();
   if (agentVms < 0) {
      LogPlacement(kLogError, "Invalid required number of AgentVm %1, use default value 0 instead", agentVms);
      agentVms = 0;
   }
   SetOptionUnchecked(*options, "NumAgentVmsRequired", std::to_string(agentVms));
   LogPlacement(kLogVerbose, "Required number of AgentVm = %1", agentVms);

   if (usable) {
      SetOptionUnchecked(*options, "DumpSpace", "5");
   }
   SetOptionUnchecked(*options, "CompressKaspdumpFiles", "1");
   SetOptionUnchecked(*options, "KaspdumpMapVm", ZarvConfig::GetBool(false, "ravik.KaspdumpMapVm") ? "1" : "0");

   Vask::ClusterOptions cluster;
   _dataSource->GetClusterOptions(cluster);
   // By name, so that a run's log reads the same every time.
   std::map<std::string, std::string> balancing(cluster.placementOptions.begin(), cluster.placementOptions.end());
   for (const auto &[name, value] : balancing) {
      // A refused option is only a warning and the loop goes on, so one unknown name or malformed
      // value does not cost the cluster its remaining options.
      bool ok = options->SetOption(name, value) == 0;
      LogPlacement(ok ? kLogVerbose : kLogWarning, "Setting LODUN option %1 = %2 - %3", name, value,
                   ok ? "succeeded" : "failed");
   }
   // These come after the cluster's options so that they win. If the cluster sets
   // MaxFtVcpusPerHost to 4, the log reports that it succeeded and the final value is still -1.
   SetOptionUnchecked(*options, "MaxFtVmsPerHost", "-1");
   SetOptionUnchecked(*options, "MaxFtVcpusPerHost", "-1");
   return options;
}

// Turns one inventory VM into a model VM. The kind decides what is kept: a VM to place and one
// that holds a reservation bring their CPU, memory and overhead figures, while a powered-on one
// gets zeros. The result is null for a VM that is neither to place nor powered on, so callers have
// to check it.
Ref<KaspVm> LocalKaspWrapperPlacementEngine::CreateKaspVm(uint32_t kind, const Vm &vm, const std::string &hostId,
                                                          uint64_t kaspId, const KaspHostTable &hosts,
                                                          const std::unordered_set<std::string> &compatibleHosts,
                                                          uint64_t parentPoolId) {
   bool toPlace = kind == kVmToPlace;
   if (!toPlace && vm.powerState != Vm::kPoweredOn) {
      LogPlacement(kLogVerbose, "VM %1 isn't ToPlace nor powered on", vm.id);
      return Ref<KaspVm>();
   }
   int32_t cpuRes = 0;
   int32_t memRes = 0;
   int32_t overheadMb = 0;
   if (kind != kVmPoweredOn) {
      cpuRes = static_cast<int32_t>(vm.cpuReservation);
      memRes = static_cast<int32_t>(vm.memReservation);
      // The overhead is a signed figure at its source; dividing it as such rounds toward zero.
      overheadMb = static_cast<int32_t>(static_cast<int64_t>(vm.memOverhead) / kBytesPerMb);
   }

   // A running VM's nominal host is the one it is on, or kKaspNoId if the table lacks it. VMs to
   // place are spread over the table by model id: with three hosts, id 2000000 leaves remainder 2
   // and takes the third entry. An empty table is tested first because the modulo would divide by
   // zero.
   uint64_t nominalHost = kKaspNoId;
   if (!toPlace) {
      nominalHost = GetKaspHostId(hostId, hosts);
   } else if (!hosts.empty()) {
      auto it = hosts.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(kaspId % hosts.size()));
      nominalHost = it->second->GetId();
   }

   Ref<Pektra::MoRef> moRef;
   Pektra::MoRef::Get(moRef, Pektra::GetTypeMap()->GetType("tamsk.VirtualMachine"), vm.id);
   // The inventory id also serves as the model VM's name, which is what lets CheckVmToPlace find
   // it with FindVmByName. For a VM to place the current host stays kKaspNoId; its spread-out host
   // goes into _nominalHostId only. The placeholder allocation is replaced further down.
   Ref<KaspVm> made(new KaspVm(kaspId, moRef, vm.id, nullptr, PlaceholderConfig(), vm.id,
                               toPlace ? kKaspVmPoweringOn : kKaspVmPoweredOn, toPlace ? kKaspNoId : nominalHost));
   made->_parentId = parentPoolId;
   made->_isToPlace = toPlace ? 1 : 0;
   made->glimovTimes[0] = -1.0;
   made->glimovTimes[1] = 0.0;
   made->glimovTimes[2] = -1.0;
   made->_nominalHostId = nominalHost;

   made->_numVcpus = vm.numCpu.isSet ? vm.numCpu.value : 1;
   // The memory size follows the reservation when there is one and is otherwise 16 MB. It also
   // becomes the memory limit below, so a positive reservation equals its limit: 2048 MB reserved
   // gives size 2048 and limit 2048.
   int32_t memSize = kind != kVmPoweredOn && memRes > 0 ? memRes : kDefaultMemSizeMb;
   made->SetMemorySize(memSize);

   if (vm.type == Vm::kFtPrimary || vm.type == Vm::kFtSecondary) {
      Ref<KaspVmFtInfo> ft(new KaspVmFtInfo());
      ft->_isPrimary = vm.type == Vm::kFtPrimary;
      ft->_forceDisabled = false;
      // An unset flag counts as not CPT, so the VM is modelled with _isRr true and an error is
      // logged. Only a flag that is set and true makes _isRr false.
      ft->_isRr = !vm.isCptFt.IsTrue();
      if (!vm.isCptFt.IsSet()) {
         LogPlacement(kLogError, "Unable to determine if VM [%1] is a CPT-FT VM or not.", vm.id);
      }
      made->_ftInfo = ft;
   }

   KaspResourceConfigSpec config;
   config.cpuAllocation.reservation = cpuRes;
   config.cpuAllocation.expandableReservation = false;
   config.memoryAllocation.reservation = memRes;
   config.memoryAllocation.limit = memSize;
   config.memoryAllocation.expandableReservation = false;
   config.memoryAllocation.overheadLimit = overheadMb;
   made->_alloc = KaspAlloc(config, false, kKaspNoId);
   made->_vmAlloc = made->_alloc;
   // Every model VM gets the same overhead for every host; building those entries anew for each of
   // thousands of VMs cost more than the rest of the snapshot, so VMs with the same hosts and
   // overhead share the entries of the last one made.
   const uint64_t overheadBytes = static_cast<uint64_t>(static_cast<int64_t>(overheadMb) * kBytesPerMb);
   OverheadTemplate &last = _lastOverheads;
   // Comparing the sizes first keeps keys[position] in range during the walk. The key expression
   // in the walk must stay the same as the one that fills keys below, or the comparison no longer
   // tells whether the entries fit these hosts.
   bool same = last.bytes == overheadBytes && last.keys.size() == hosts.size();
   size_t position = 0;
   for (auto it = hosts.begin(); same && it != hosts.end(); ++it, ++position) {
      same = last.keys[position] == (it->second->_moRef ? it->second->_moRef->GetId() : it->first);
   }
   if (!same) {
      last.keys.clear();
      last.bytes = overheadBytes;
      last.overheads = KaspPredictedOverheadMap();
      for (const auto &[id, host] : hosts) {
         last.keys.push_back(host->_moRef ? host->_moRef->GetId() : id);
         last.overheads.Set(last.keys.back(), overheadBytes);
      }
   }
   made->_predictedOverheadMap = last.overheads;

   if (Ref<KaspNetVm> net = BuildVmNetwork(vm, hostId)) {
      made->_netVm = net;
   }

   if (toPlace) {
      for (const std::string &compatible : compatibleHosts) {
         // A host id that the table does not know becomes kKaspNoId, and since these are sets,
         // several unknown ids end up as one entry. The logged numCompatHost counts the ids passed
         // in, not the entries that result.
         uint64_t id = GetKaspHostId(compatible, hosts);
         made->_compatibleHosts.insert(id);
         made->_compatibleHostsNoHardRules.insert(id);
         made->_preferredHosts.insert(id);
      }
      // Testing the level first avoids building this long string for each VM when the line would
      // not be logged.
      if (PlacementLogger()->level >= kLogVerbose) {
         std::string line = "vmId=" + vm.id + " kaspId=" + std::to_string(kaspId) +
                            " numCompatHost=" + std::to_string(compatibleHosts.size()) +
                            " onHost=" + std::to_string(nominalHost) + " vmState=" + std::to_string(made->_state) +
                            " type=" + std::to_string(vm.type) + " cpuRes=" + std::to_string(cpuRes) +
                            " memRes=" + std::to_string(memRes) + " overhead=" + std::to_string(overheadMb);
         LogPlacement(kLogVerbose, "kaspVm %1 ", line);
      }
   } else {
      // A VM that already runs is compatible with its own host alone; the compatibleHosts argument
      // is not consulted for it.
      made->_compatibleHosts.insert(nominalHost);
      made->_compatibleHostsNoHardRules.insert(nominalHost);
      made->_preferredHosts.insert(nominalHost);
   }
   return made;
}

// Answers kKaspNoId both for a host missing from the table and for an entry without a model host,
// so callers get no separate error.
uint64_t LocalKaspWrapperPlacementEngine::GetKaspHostId(const std::string &hostId, const KaspHostTable &hosts) {
   auto it = hosts.find(hostId);
   return it == hosts.end() || !it->second ? kKaspNoId : it->second->GetId();
}

// Records each relation on both sides by visiting ordered pairs: a rule with three VMs makes six
// calls. The VMs are changed in place, and each entry of a rule must point to a model VM.
void LocalKaspWrapperPlacementEngine::PopulateVmVmRules(const VmVmRules &rules) {
   if (!rules.empty()) {
      LogPlacement(kLogVerbose, "Populating %1 vm-vm rules", static_cast<uint64_t>(rules.size()));
   }
   for (const auto &[vms, affine] : rules) {
      for (const auto &[idA, a] : vms) {
         for (const auto &[idB, b] : vms) {
            // Without this skip a VM in a separation rule would be recorded as incompatible with
            // itself.
            if (idA == idB) {
               continue;
            }
            if (affine) {
               a->AddAffineVm(idB);
            } else {
               a->AddIncompatibleVm(idB);
            }
         }
      }
   }
}

// Decides whether a VM may be placed, given the current snapshot. On refusal it returns false with
// a fault set. The vm argument is filled as soon as the inventory lookup succeeds, so it can be
// set even when the answer is false.
bool LocalKaspWrapperPlacementEngine::CheckVmToPlace(KaspSpi &instance, const std::string &vmId,
                                                     const std::string &placementType, Ref<Pektra::MethodFault> &fault,
                                                     Ref<Vm> &vm) {
   KaspDomainConfig *domain = instance.domain.GetPtr();
   KaspVm *inDomain = domain ? domain->FindVmByName(vmId) : nullptr;
   bool isAgentVm = false;
   if (!_dataSource->GetVm(vmId, vm, isAgentVm) || !vm) {
      LogPlacement(kLogVerbose, "Vm %1 is not in inventory.", vmId);
      fault = new Pektra::Fault::ManagedObjectNotFound();
      return false;
   }
   KaspVm *partnerInDomain = nullptr;
   if (vm->ftPairCfg.isSet) {
      Ref<Vm> partner;
      bool partnerIsAgentVm = false;
      _dataSource->GetVm(vm->ftPairCfg.value, partner, partnerIsAgentVm);
      partnerInDomain = domain ? domain->FindVmByName(vm->ftPairCfg.value) : nullptr;
   }

   // Only a failover is refused for being in the snapshot already. Other placement types, such as
   // VmReservation, may name a VM that the domain contains.
   if (placementType == "VmFailover" && inDomain != nullptr) {
      LogPlacement(kLogVerbose,
                   "Vm %1 to be failed over but is already in snapshot or has a pending execution - won't place.",
                   vmId);
      fault = new Tamsk::Fault::InvalidPowerState();
      return false;
   }
   if (placementType == "FtRestartSecondary") {
      if (!CanRestartFtSecondary(*vm, fault)) {
         return false;
      }
      if (inDomain == nullptr) {
         LogPlacement(kLogVerbose, "Vm %1 is to restart secondary but it is not included in snapshot.", vmId);
         fault = new Tamsk::Fault::InvalidPowerState();
         return false;
      }
      // The removal comes after each possible refusal, so a refused request leaves the domain
      // unchanged. It takes out the old secondary's model so that the secondary about to be placed
      // is not counted next to it.
      if (partnerInDomain != nullptr) {
         LogPlacement(kLogVerbose,
                      "Vm %1 is to restart secondary but the secondary is already powered on in snapshot, remove it",
                      vmId);
         domain->RemoveVm(partnerInDomain);
      }
   }
   return true;
}

// A secondary is reported under its primary's name, but only if its group lists exactly one
// enabled VM and the domain contains it. With none, with several, or with an id the domain lacks,
// the VM's own name is returned.
std::string LocalKaspWrapperPlacementEngine::GetReportedVmName(const KaspVm &vm, const KaspDomainConfig &domain) {
   if (vm._ftInfo && !vm._ftInfo->_isPrimary && vm._ftInfo->_enabledVmsInGroup.size() == 1) {
      if (KaspVm *primary = domain.FindVm(*vm._ftInfo->_enabledVmsInGroup.begin())) {
         return primary->GetName();
      }
   }
   return vm.GetName();
}

Tamsk::Cluster::HostGroup *LocalKaspWrapperPlacementEngine::FindHostGroup(
   Pektra::DataArray<Tamsk::Cluster::GroupInfo> *groups, const std::string &name) {
   if (groups == nullptr) {
      return nullptr;
   }
   // The cast does the filtering: a group with the right name but another type gives null, just
   // like a name that matches nothing.
   return dynamic_cast<Tamsk::Cluster::HostGroup *>(Vask::FindByName(name, groups));
}

// Replaces this host's cluster id with the inventory's local id and passes other ids through.
// Earlier content of out is discarded, and repeated ids collapse because out is a set.
void LocalKaspWrapperPlacementEngine::TranslateLocalHostIds(const std::vector<std::string> &ids,
                                                            std::set<std::string> &out) {
   out.clear();
   std::string clusterHostId;
   if (Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
      manager->GetHostId(clusterHostId);
   }
   for (const std::string &id : ids) {
      // The emptiness test matters when no cluster manager is published or it gives no id. Without
      // it, an empty string in ids would equal the empty clusterHostId and be taken for this host.
      out.insert(!clusterHostId.empty() && id == clusterHostId ? Inventory::InventoryManagerImpl::GetLocalHostId()
                                                               : id);
   }
}

}  // namespace Placement
}  // namespace Vask
