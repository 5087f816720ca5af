// The hosts of a balancing snapshot with their spare capacity and network model, the one root
// resource pool, the VMs that run or already hold capacity, and the statistics the algorithm judges
// them by.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspGroup.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/lodun/algo/kaspObject.h"
#include "zarv/lodun/algo/kaspVm.h"
#include "zarv/lodun/algo/lodunStats.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

// Host memory comes from the inventory in bytes, while the model and the VM reservations count in
// MB. The 64-bit type keeps products with it from being computed in 32 bits.
constexpr int64_t kBytesPerMb = 1048576;
constexpr uint32_t kSubstituteCpuMhz = 1;
constexpr int32_t kMinCpuUnitMhz = 4000;
constexpr int32_t kModelCpuCount = 256;
constexpr uint32_t kFirstHostStatsValue = 300;
constexpr int32_t kHostValue8 = 60;

// The type is looked up by name in the type map, and Get hands the reference back through its
// first argument.
Ref<Pektra::MoRef> MakeMoRef(const char *typeName, const std::string &id) {
   Ref<Pektra::MoRef> out;
   Pektra::MoRef::Get(out, Pektra::GetTypeMap()->GetType(typeName), id);
   return out;
}

// An inventory reports negative unreserved CPU or memory when its VMs' reservations exceed what a
// host has (after failovers without admission control, or when a host loses capacity). For the
// model that host has nothing to spare, exactly as with zero; passed on as is, the figure would
// wrap into a huge capacity in the model's unsigned fields, or shrink the root pool's sums.
int64_t SpareAmount(int64_t unreserved) { return std::max<int64_t>(unreserved, 0); }

}  // namespace

// Gives an empty Ref for a null host, one without spare memory or one without a version, so
// callers must check the result. Missing CPU does not exclude a host; a substitute is used
// instead.
Ref<KaspHost> LocalKaspWrapperPlacementEngine::CreateKaspHost(const Inventory::Host *host, uint64_t kaspId) {
   if (host == nullptr) {
      LogPlacement(kLogError, "Host is null");
      return Ref<KaspHost>();
   }
   // The clamp comes before the test for zero, so an overcommitted host with negative unreserved
   // memory takes the same skip path as one with exactly 0.
   const int64_t spareMem = SpareAmount(host->unreservedMem);
   int64_t memMb = spareMem / kBytesPerMb;
   if (spareMem == 0) {
      LogPlacement(kLogVerbose, "Skip host %1 with 0 unreserved mem", host->id);
      return Ref<KaspHost>();
   }
   const int64_t spareCpu = SpareAmount(host->unreservedCpu);
   uint32_t cpu = static_cast<uint32_t>(spareCpu);
   if (spareCpu == 0) {
      LogPlacement(kLogWarning,
                   "Host %1 has 0 unreserved cpu, we will use %2 instead to satisfy LODUN algorithm requirement",
                   host->id, static_cast<int32_t>(kSubstituteCpuMhz));
      cpu = kSubstituteCpuMhz;
   }
   // The version is tested before ParseVersion reads it below.
   if (host->version.empty()) {
      LogPlacement(kLogWarning, "Host %1 has no version info so we don't try to place VMs on it", host->id);
      return Ref<KaspHost>();
   }
   // The unit is at least 4000 MHz: a host with 2500 MHz to spare gets 4000, one with 20000 keeps
   // 20000. The spare amount itself is passed on separately and is not raised.
   int32_t cpuUnit = std::max(kMinCpuUnitMhz, static_cast<int32_t>(cpu));
   int32_t mem = static_cast<int32_t>(memMb);
   // The CPU total is the unit times the CPU count, not the spare amount: even a host on the 1 MHz
   // substitute gets 4000 * 256 = 1024000 there.
   Ref<KaspHost> made(new KaspHost(MakeMoRef("tamsk.HostSystem", host->id), kaspId, host->id,
                                   Vask::ParseVersion(host->version), 1, kModelCpuCount, kModelCpuCount, cpuUnit, cpu,
                                   static_cast<uint32_t>(mem), cpuUnit * kModelCpuCount, mem, false, 1, true, false, 0,
                                   false));
   // The limits are optional in the inventory. An unset one is passed as 0, so that a leftover
   // value behind a false flag is not used.
   made->_hostPairB[0] = host->maxVCpuHasValue ? host->maxVCpu : 0;
   made->_hostPairB[1] = host->maxVmHasValue ? host->maxVm : 0;
   made->_hostValue8 = kHostValue8;
   BuildHostNetwork(*host, *made);
   LogPlacement(kLogVerbose,
                "Successfully retrieve host, hostId = %1, kaspId = %2, UnreservedMem = %3MB, UnreservedCpu = %4MHz",
                host->id, kaspId, static_cast<int64_t>(mem), static_cast<int64_t>(cpu));
   return made;
}

// Turns the inventory's network maps into the model's form and attaches the result to kaspHost,
// which must therefore exist already. The counters serve the log line at the end.
void LocalKaspWrapperPlacementEngine::BuildHostNetwork(const Inventory::Host &host, KaspHost &kaspHost) {
   KaspPnicUsage capacity;
   std::map<std::string, std::string> vnicToPnic;
   int64_t vnics = 0;
   for (const auto &[pnic, info] : host.physicalNicInfoMap) {
      // Entered outside the inner loop, so a pnic that carries no vnic still counts with its
      // bandwidth.
      capacity[pnic] = info->availableBandwidthForVMTraffic;
      for (const std::string &vnic : info->placedVnics) {
         vnicToPnic[vnic] = pnic;
         ++vnics;
      }
   }
   std::map<std::string, std::list<std::string>> switches;
   int64_t switchPnics = 0;
   for (const auto &[key, info] : host.dvsSwitchInfoMap) {
      std::list<std::string> pnics(info->pnics.begin(), info->pnics.end());
      // Counted before the list is moved into the map, because the list must not be relied on
      // after that.
      switchPnics += static_cast<int64_t>(pnics.size());
      switches[key] = std::move(pnics);
   }
   std::map<std::string, std::list<std::string>> opaque;
   int64_t opaquePnics = 0;
   for (const auto &[network, pnics] : host.ombrixNetworkInfoMap) {
      opaque[network] = std::list<std::string>(pnics.begin(), pnics.end());
      opaquePnics += static_cast<int64_t>(pnics.size());
   }
   Ref<KaspNetHost> net(new KaspNetHost(host.id, capacity, vnicToPnic));
   // The switches are copied because the log line below still asks for their size. The opaque
   // networks are moved, so that line takes their number from the host's own map.
   net->_proxySwitchPnics = switches;
   net->_opaqueNetworkPnics = std::move(opaque);
   kaspHost._netHost = net;
   LogPlacement(
      kLogVerbose,
      "Host %1 has %2 proxy switches backed by %3 pnics, %4 opaque networks backed by %5 pnics, and %6 pnics used by "
      "%7 vnics.",
      host.id, static_cast<int64_t>(switches.size()), switchPnics,
      static_cast<int64_t>(host.ombrixNetworkInfoMap.size()), opaquePnics, static_cast<int64_t>(capacity.size()),
      vnics);
}

// Rebuilds the group table with one root pool whose size is the sum of what the model's hosts can
// spare, and returns the root's reference. Earlier contents of groups are dropped.
Ref<Pektra::MoRef> LocalKaspWrapperPlacementEngine::BuildResourcePools(const InventoryHostTable &inventoryHosts,
                                                                       const KaspHostTable &hosts,
                                                                       KaspGroupTable &groups) {
   groups.clear();
   Ref<Pektra::MoRef> rootRef = MakeMoRef("tamsk.ResourcePool", "resgroup-" + std::to_string(kRootPoolId));
   // The root starts with an empty configuration and gets its real allocation at the end, once the
   // sums are known.
   Ref<KaspGroup> root(new KaspGroup(kRootPoolId, rootRef, "ROOT", nullptr, KaspResourceConfigSpec()));
   groups[kRootPoolId] = root;

   int64_t cpu = 0;
   int64_t memBytes = 0;
   // The loop runs over the model's hosts and takes the amounts from the inventory, so an
   // inventory host that is not in the model adds nothing to the pool.
   for (const auto &[hostId, kaspHost] : hosts) {
      auto it = inventoryHosts.find(hostId);
      if (it == inventoryHosts.end() || !it->second) {
         continue;
      }
      // Clamped per host: 3000 and -1000 MHz give 3000, not 2000, so one overcommitted host does
      // not eat up what another has.
      cpu += SpareAmount(it->second->unreservedCpu);
      memBytes += SpareAmount(it->second->unreservedMem);
   }
   // The bytes are summed first and divided once: two hosts with 1.5 MB each give 3 MB, where
   // rounding each one down would give 2.
   int64_t memMb = memBytes / kBytesPerMb;
   KaspResourceConfigSpec config;
   // Reservation and limit are equal and the reservation cannot expand, which fixes the pool at
   // the sum of the hosts.
   config.cpuAllocation.reservation = cpu;
   config.cpuAllocation.limit = cpu;
   config.cpuAllocation.expandableReservation = false;
   config.memoryAllocation.reservation = memMb;
   config.memoryAllocation.limit = memMb;
   config.memoryAllocation.expandableReservation = false;
   root->_alloc = KaspAlloc(config, false, kKaspNoId);
   LogPlacement(kLogVerbose, "Pool for root: UnreservedCpu = %1 Mhz, UnreservedMem = %2 Mb", cpu, memMb);
   return rootRef;
}

// Enters the host's running VMs in both tables. AddHeldVms looks in byName to see which VMs the
// snapshot already has, so it can skip just those entered before it runs.
void LocalKaspWrapperPlacementEngine::AddPoweredOnVms(const std::vector<Ref<Inventory::Vm>> &vms,
                                                      const Inventory::Host &host, uint64_t parentPoolId,
                                                      const KaspHostTable &hosts, KaspVmsByName &byName,
                                                      KaspVmsById &byId, uint64_t &nextVmId) {
   int64_t added = 0;
   for (const Ref<Inventory::Vm> &vm : vms) {
      if (!vm || vm->powerState != Inventory::Vm::kPoweredOn) {
         continue;
      }
      Ref<KaspVm> made = CreateKaspVm(kVmPoweredOn, *vm, host.id, nextVmId, hosts, {}, parentPoolId);
      // The id is advanced after a success, so a VM that cannot be modelled leaves no gap in the
      // ids.
      if (!made) {
         continue;
      }
      byName[vm->id] = made;
      byId[made->GetId()] = made;
      ++nextVmId;
      ++added;
   }
   LogPlacement(kLogVerbose, "Retrieved %1 powered-on Vms for Host %2", added, host.id);
}

// Adds VMs that hold capacity on a host without running there yet, as if they ran. Each entry maps
// a VM id to its host and placement type. The VM from GetVm is changed below (id, power state,
// host), so the data source must hand out an object that may be altered; the test's mock returns a
// copy.
void LocalKaspWrapperPlacementEngine::AddHeldVms(bool isPending, const HeldVms &entries,
                                                 const InventoryHostTable &inventoryHosts, const KaspHostTable &hosts,
                                                 KaspVmsByName &byName, KaspVmsById &byId, uint64_t &nextVmId) {
   const char *label = isPending ? "placement" : "reservation";
   uint32_t kind = isPending ? kVmPending : kVmReserved;
   // Later entries of a host see what earlier ones took, so the order is fixed: by VM id.
   std::vector<std::pair<std::string, HeldVms::mapped_type>> ordered(entries.begin(), entries.end());
   std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
   // What is left on each host, CPU in MHz and memory in MB. A host gets its figures when its
   // first entry reaches the capacity check.
   std::map<std::string, int64_t> effectiveCpu;
   std::map<std::string, int64_t> effectiveMem;

   for (const auto &[entryVmId, held] : ordered) {
      const std::string &hostId = held.first;
      if (hosts.find(hostId) == hosts.end()) {
         LogPlacement(kLogVerbose, "Pending %1 of Vm %2 on dead host %3, skip", label, entryVmId, hostId);
         continue;
      }
      Ref<Inventory::Vm> vm;
      bool isAgentVm = false;
      if (!_dataSource->GetVm(entryVmId, vm, isAgentVm) || !vm) {
         LogPlacement(kLogVerbose, "Vm %1 is not in inventory, skip", entryVmId);
         continue;
      }
      // Such an entry is filed under the primary's id but stands for the secondary, so the VM must
      // be a primary with its pair set.
      if (held.second == Vask::PlacementType::FtRestartSecondary) {
         bool valid = vm->type == Inventory::Vm::kFtPrimary && vm->ftPairCfg.isSet;
         if (valid && byName.count(vm->ftPairCfg.value) != 0) {
            // When the secondary is already in the snapshot, a pending placement is dropped, and a
            // reservation is kept just while the primary's ftState is kFtStateRunning.
            valid = !isPending && vm->ftState == kFtStateRunning;
         }
         if (!valid) {
            LogPlacement(
               kLogVerbose,
               "Vm %1 has FtRestartSecondary %2, but either the Vm has invalid Ft info, or the secondary is already "
               "running, skip",
               entryVmId, isPending ? "pending" : "reserved");
            continue;
         }
         // From here on the object stands for the secondary: it enters the tables under the
         // secondary's id, with the reservations read from the primary.
         vm->id = vm->ftPairCfg.value;
      } else if (byName.count(vm->id) != 0) {
         // Each VM already in the snapshot is skipped here, or its capacity would count twice. The
         // branches just choose the log line; a reservation of a running VM passes without one.
         if (isPending) {
            LogPlacement(kLogVerbose, "Pending placement of Vm %1 that is in the snapshot, skip", vm->id);
         } else if (vm->powerState != Inventory::Vm::kPoweredOn) {
            LogPlacement(kLogVerbose, "Reservation of Vm %1 that is in the snapshot and not running, skip", vm->id);
         }
         continue;
      }

      const Inventory::Host *inventoryHost = nullptr;
      if (auto it = inventoryHosts.find(hostId); it != inventoryHosts.end()) {
         inventoryHost = it->second.GetPtr();
      }
      auto cpuIt = effectiveCpu.find(hostId);
      if (cpuIt == effectiveCpu.end()) {
         // A host without an inventory record starts at 0, so an entry that reserves anything
         // there fails the check below. Both maps are filled together, which is why the lookup of
         // effectiveMem below finds its value.
         cpuIt = effectiveCpu.emplace(hostId, inventoryHost ? SpareAmount(inventoryHost->unreservedCpu) : 0).first;
         effectiveMem.emplace(hostId, inventoryHost ? SpareAmount(inventoryHost->unreservedMem) / kBytesPerMb : 0);
      }
      int64_t &cpu = cpuIt->second;
      int64_t &mem = effectiveMem[hostId];
      cpu -= static_cast<int64_t>(vm->cpuReservation);
      // The reservation is in MB but the overhead is in bytes, so just the overhead is divided:
      // 1024 MB and 104857600 bytes take 1124 MB.
      mem -= static_cast<int64_t>(vm->memReservation) + static_cast<int64_t>(vm->memOverhead) / kBytesPerMb;
      // With 1000 MHz to spare, a first VM of 600 leaves 400 and is added; a second of 500 brings
      // the figure to -100 and is left out. Exactly 0 still fits.
      if (cpu < 0 || mem < 0) {
         continue;
      }

      // The inventory does not show the VM as running on this host, so the power state and the
      // host entry are set before CreateKaspVm reads the object.
      vm->powerState = Inventory::Vm::kPoweredOn;
      vm->hostMoIds[hostId] = std::string();
      Ref<KaspVm> made = CreateKaspVm(kind, *vm, hostId, nextVmId, hosts, {}, kRootPoolId);
      if (!made) {
         continue;
      }
      // Entering the name also guards against duplicates: a later entry for the same VM finds it
      // in byName.
      byName[vm->id] = made;
      byId[made->GetId()] = made;
      ++nextVmId;
      LogPlacement(kLogVerbose, "Pending %1 Vm %2 added as running", label, vm->id);
   }

   // Lists the hosts that reached the capacity check; a negative figure means that the entries
   // asked for more than the host could spare.
   for (const auto &[hostId, cpu] : effectiveCpu) {
      LogPlacement(kLogVerbose, "Effective available Cpu for host %1 is %2", hostId, cpu);
      LogPlacement(kLogVerbose, "Effective available Mem for host %1 is %2 Mb", hostId, effectiveMem[hostId]);
   }
}

// Gives the algorithm figures without measured load: hosts count with their full model capacity,
// and each VM with a demand worked out from its size and the cluster options.
void LocalKaspWrapperPlacementEngine::AddStatistics(const KaspHostsById &hosts, const KaspVmsById &vms,
                                                    uint64_t snapshotTime, KaspDomainStats &stats,
                                                    KaspDomainConfig &domain) {
   for (const auto &[id, host] : hosts) {
      LodunHostStats &record = stats.GetHostStats(id);
      record.hostState = kFirstHostStatsValue;
      record.cpuUserAvail = host->_capacity.amounts[kKaspCpu];
      // The cast comes before the product because bytes soon outgrow 32 bits: 4096 MB is already
      // 4294967296.
      record.memAvail = static_cast<int64_t>(host->_capacity.amounts[kKaspMem]) * kBytesPerMb;
      record.memUnreserved = 0;
      record.net0 = 0;
      record.net1 = 0;
   }

   Vask::ClusterOptions options;
   _dataSource->GetClusterOptions(options);
   // Declared outside the branch because kaspOptions may point into it until the VM loop ends.
   Ref<KaspOptions> fallback;
   const KaspOptions *kaspOptions = nullptr;
   if (_balancingService && _balancingService->module && _balancingService->module->GetOptionsHolder()) {
      kaspOptions = &_balancingService->module->GetOptions();
   } else {
      fallback = Ref<KaspOptions>(new KaspOptions(std::string()));
      kaspOptions = fallback.GetPtr();
   }

   for (const auto &[id, vm] : vms) {
      int32_t demand = CpuDemandMhz(options.placementFakeVmCpuMhz, vm->_numVcpus);
      int64_t memory = static_cast<int64_t>(vm->_memSizeMb) * kBytesPerMb;
      // An override replaces the VM's own overhead. Both figures are in MB and become bytes in the
      // Init call.
      int64_t overheadMb = vm->HasOverheadOverride() ? vm->_vmAlloc.blocks[kKaspMem].overheadLimit : vm->_overheadMb;
      KaspObjectStats &entry = stats.SetVmStats(id);
      entry.vmStats.Init(demand, memory, overheadMb * kBytesPerMb);
      LodunStats sample;
      // The sample is cleared and then given one reading, with the same demand for both CPU
      // figures. The derived statistics are computed from it, so Compute has to come after
      // AddSample.
      sample.Clear();
      sample.AddSample(false, snapshotTime, static_cast<float>(demand), static_cast<float>(demand),
                       static_cast<float>(vm->_memSizeMb));
      LodunDerivedVmStats::Compute(sample, *kaspOptions, entry.derived);
      vm->_vmFlag14 = true;
      domain.FindGroup(vm.GetPtr());
   }
}

// The product is taken in 64 bits and then clamped: 500 MHz for 4 CPUs gives 2000, while 1000000
// for 4000 would be 4000000000 and ends at 2147483647 instead of wrapping to a negative demand.
int32_t LocalKaspWrapperPlacementEngine::CpuDemandMhz(int32_t mhzPerVcpu, int32_t vcpus) {
   int64_t product = static_cast<int64_t>(mhzPerVcpu) * static_cast<int64_t>(vcpus);
   return static_cast<int32_t>(
      std::clamp<int64_t>(product, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace Placement
}  // namespace Vask
