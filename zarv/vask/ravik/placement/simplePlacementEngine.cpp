/*
 * Answers a placement request on the spot: its VMs go through up to three passes, the hosts found
 * become a recommendation, and VMs left without one become records carrying a fault. Place drives
 * this and sends the update out through the neighbours object, which also supplies the hosts,
 * histories and settings. One table of host figures lives through the passes of a request, so a VM
 * placed early weighs on later choices. Compatible hosts and candidate sets are keyed by a VM's
 * record id, while types, hosts to avoid, results and not-placed records use the requested id;
 * mixing the two makes lookups miss without an error.
 */
#include "zarv/vask/ravik/placement/simplePlacementEngine.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementService.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

constexpr int64_t kBytesPerMB = 1048576;
constexpr int64_t kHzPerMHz = 1000000;

// The record is made in a one-off array because the helper fills an array; its single entry is
// then moved over to the caller's list.
void AddNotPlaced(const std::string &vmId, const std::string &type, Pektra::MethodFault *fault,
                  SimplePlacementEngine::NotPlacedList &out) {
   Pektra::DataArray<NotPlacedVmInfo> made;
   MakeNotPlacedVmInfo(vmId, NotPlacedVmInfo::VmStatus::VmCannotPlace, type, fault, made);
   out.emplace_back(made.Get(0));
}

// The pointer refers into the map, so it holds only while that entry stays in place. Null means
// the VM has no type, which callers must check before dereferencing.
const std::string *TypeOf(const SimplePlacementEngine::TypeMap &types, const std::string &vmId) {
   auto it = types.find(vmId);
   return it == types.end() ? nullptr : &it->second;
}

void WarnNoType(const std::string &vmId) {
   LogPlacement(kLogWarning, "SPE: VM %1 doesn't have a placement type.Skipping placement for it.", vmId);
}

// The agent itself: the data source given by the placement service, the process-wide manager,
// inventory, cluster manager and placement service.
class AgentNeighbours : public SimplePlacementEngine::Neighbours, public Brask::ObjectImpl {
public:
   explicit AgentNeighbours(PlacementDataSource *dataSource) : _dataSource(dataSource) {}

   void GetHosts(std::vector<Ref<Inventory::Host>> &out) override {
      Inventory::InventoryManagerImpl::GetInstance()->GetHosts(out);
   }
   void GetFailoverHosts(SimplePlacementEngine::HostSet &out) override { _dataSource->GetFailoverHosts(out); }
   void GetNotPreferredHosts(const SimplePlacementEngine::HostSet &vmIds, const SimplePlacementEngine::TypeMap &types,
                             SimplePlacementEngine::AvoidMap &out) override {
      _dataSource->GetNotPreferredHosts(vmIds, types, out);
   }
   // Without a placement manager this is false, and the fault-domain pass is skipped.
   bool IsMultiFdEnabled() override {
      Ref<PlacementManager> manager = PlacementManager::GetInstance();
      return manager && manager->GetPolicySettings().enableMultiFdSupport != 0;
   }
   void GetVmFaultDomainHosts(const std::string &vmId, SimplePlacementEngine::HostSet &out) override {
      Inventory::InventoryManagerImpl::GetInstance()->GetVmFaultDomainHosts(vmId, out);
   }
   // The id stays empty when there is no cluster manager.
   std::string GetClusterHostId() override {
      std::string id;
      if (Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
         cluster->GetHostId(id);
      }
      return id;
   }
   std::string GetLocalHostId() override { return Inventory::InventoryManagerImpl::GetLocalHostId(); }
   // Falls back to the record's own id when no placement service exists, so the tables keyed by
   // requested id still get a key.
   std::string GetRequestedVmId(const Inventory::Vm &vm, const SimplePlacementEngine::TypeMap &types) override {
      Ref<PlacementService> service = PlacementService::GetInstance();
      return service ? service->GetRequestedVmId(vm, types) : vm.GetId();
   }
   // With no manager the answer is true, as if the flag had been set before, so Place does not go
   // on to clear histories.
   bool MarkSimpleEngineActive() override {
      Ref<PlacementManagerImpl> manager = PlacementManagerImpl::GetImplInstance();
      return !manager || manager->ExchangeSimpleEngineActive(true);
   }
   void ClearAllExecutionHistories() override {
      if (Ref<PlacementManagerImpl> manager = PlacementManagerImpl::GetImplInstance()) {
         manager->ClearAllExecutionHistories();
      }
   }
   // False also when there is no manager; pass 3 then logs an error and carries on.
   bool ClearExecutionHistory(const std::string &vmId) override {
      Ref<PlacementManagerImpl> manager = PlacementManagerImpl::GetImplInstance();
      return manager && manager->ClearExecutionHistory(vmId);
   }
   // Without a placement service the update is dropped, and the caller is not told.
   void PassToService(PlacementUpdate *update) override {
      if (Ref<PlacementService> service = PlacementService::GetInstance()) {
         service->ProcessPlacementUpdate(update);
      }
   }

private:
   Ref<PlacementDataSource> _dataSource;
};

}  // namespace

QuickStats QuickStats::Of(const Inventory::Host &host) {
   QuickStats stats;
   // The frequency is cut to whole MHz before it is multiplied, and in 64 bits: 8 cores at
   // 2,599,999,999 Hz give 8 * 2599 = 20792. A frequency under 1 MHz gives 0 and so takes the
   // substitute capacity.
   int64_t maxCpu = static_cast<int64_t>(host.numCpuCores) * (host.cpuFrequencyHz / kHzPerMHz);
   stats.maxCpuLoadMHz = maxCpu == 0 ? 100000 : static_cast<int32_t>(maxCpu);
   // With 8 cores and no frequency this is 100000 / 8 = 12500 MHz. With no cores the divisor
   // becomes 1, which avoids a division by zero.
   stats.vcpuMHzWithoutFrequency = stats.maxCpuLoadMHz / std::max<int64_t>(host.numCpuCores, 1);
   int64_t maxMem = host.totalMemoryBytes / kBytesPerMB;
   stats.maxMemLoadMB = maxMem == 0 ? 102400 : static_cast<int32_t>(maxMem);
   // The sum of two fractions, so memory and CPU weigh the same and a host full in both stands at
   // 2.0. For example 51200 of 102400 MB and 5000 of 20000 MHz give 0.5 + 0.25 = 0.75.
   stats.overallLoad = static_cast<double>(host.memLoadMB) / stats.maxMemLoadMB +
                       static_cast<double>(host.cpuLoadMHz) / stats.maxCpuLoadMHz;
   stats.unreservedCpuMHz = host.unreservedCpu;
   stats.unreservedMemBytes = host.unreservedMem;
   stats.cpuFrequencyHz = host.cpuFrequencyHz;
   return stats;
}

// Multiplies before dividing, so the fraction is lost once and not per CPU: 2 virtual CPUs at
// 2,400,000,000 Hz count for 4800 MHz.
int64_t QuickStats::VcpuLoadMHz(int64_t vcpus) const {
   // Below 1 MHz a virtual CPU would count for nothing, and every VM would go to the host examined
   // first.
   return cpuFrequencyHz >= kHzPerMHz ? vcpus * cpuFrequencyHz / kHzPerMHz : vcpus * vcpuMHzWithoutFrequency;
}

SimplePlacementEngine::SimplePlacementEngine(PlacementDataSource *dataSource)
    : _neighbours(new AgentNeighbours(dataSource)) {}

// Takes the neighbours from outside, so a run can work on other sources than the agent's
// process-wide objects.
SimplePlacementEngine::SimplePlacementEngine(const Ref<Neighbours> &neighbours) : _neighbours(neighbours) {}

SimplePlacementEngine::~SimplePlacementEngine() = default;

bool SimplePlacementEngine::ProcessRequest(PlacementRequestInfo *info) {
   NotPlacedList refused;
   // The list of VMs refused earlier may be null, which counts as empty. The records are gathered
   // in a list of their own, and the request info is left unchanged.
   if (info->notPlacedVms) {
      for (uint32_t i = 0; i < info->notPlacedVms->GetLength(); ++i) {
         refused.emplace_back(info->notPlacedVms->Get(i));
      }
   }
   Place(info->requestId, info->vms, info->placementTypes, info->compatibleHosts, refused);
   return true;
}

bool SimplePlacementEngine::SendPlacementRequest(PlacementRequest *) { return false; }

void SimplePlacementEngine::ProcessPlacementUpdate(PlacementUpdate *update) {
   LogPlacement(kLogVerbose, "Invoke the placement service to process the placement update from SPE");
   _neighbours->PassToService(update);
}

void SimplePlacementEngine::Place(int32_t requestId, const VmList &vms, const TypeMap &types,
                                  const CompatibilityMap &compat, const NotPlacedList &refused) {
   // Starts from the caller's refusals, so the update names those first and the ones the passes
   // add after them.
   NotPlacedList notPlaced = refused;
   TypeMap typesCopy = types;
   // Histories are wiped only on the change to this engine, when the flag was still unset. This
   // must come before the passes, which read the histories as hosts to avoid; a later request that
   // finds the flag set keeps them.
   if (!_neighbours->MarkSimpleEngineActive()) {
      _neighbours->ClearAllExecutionHistories();
   }
   ResultList results;
   // Stays null when the passes return false. The update goes out all the same, with the
   // not-placed records.
   Ref<SimpleHostRecommendation> recommendation;
   if (RunPlacementPasses(vms, typesCopy, compat, notPlaced, results)) {
      recommendation = BuildSimpleHostRecommendation(results, typesCopy);
   }
   // Set even when no VM was refused, so the update carries an empty array and not a null one.
   Ref<Pektra::DataArray<NotPlacedVmInfo>> notPlacedArray(new Pektra::DataArray<NotPlacedVmInfo>());
   for (const Ref<NotPlacedVmInfo> &info : notPlaced) {
      notPlacedArray->Append(info.GetPtr());
   }
   Ref<PlacementUpdate> update(new PlacementUpdate());
   update->requestId = requestId;
   update->requestStatus = Pektra::GetEnumType<PlacementUpdate::PlacementRequestStatus>()->GetValueName(
      static_cast<int32_t>(PlacementUpdate::PlacementRequestStatus::RequestCompleted));
   update->recommendation = recommendation;
   update->notPlacedVms = notPlacedArray;
   ProcessPlacementUpdate(update.GetPtr());
}

bool SimplePlacementEngine::RunPlacementPasses(const VmList &vms, const TypeMap &types, const CompatibilityMap &compat,
                                               NotPlacedList &notPlaced, ResultList &results) {
   // With no VMs to place, for instance when all were refused beforehand, the recommendation stays
   // null and just the refusals are reported.
   if (vms.empty()) {
      return false;
   }
   LogPlacement(kLogVerbose, "%1 Vms are to be powered on", vms.size());

   // Built once and handed to each pass by reference. Rebuilding it between passes would forget
   // the load of VMs already placed in this run.
   StatsTable stats;
   // The request's compatible hosts were chosen among the live ones when it was prepared, which may
   // be long ago (a request the management server never answered comes here after its wait). A host
   // that has lost its connection to the master since cannot be sent a VM: it is left out as a dead
   // one is.
   HostSet notLive;
   {
      std::vector<Ref<Inventory::Host>> hosts;
      _neighbours->GetHosts(hosts);
      for (const Ref<Inventory::Host> &host : hosts) {
         if (host->state != Cluster::kSlaveLive) {
            notLive.insert(host->GetId());
            continue;
         }
         // If an id turns up twice, the first host's figures stay and the second is neither stored
         // nor logged.
         auto [it, added] = stats.emplace(host->GetId(), QuickStats::Of(*host));
         if (added && PlacementLogger()->level >= kLogVerbose) {
            const QuickStats &s = it->second;
            LogPlacement(kLogVerbose,
                         "QuickStats for host %1, cpuLoadMHz=%2, memLoadMB=%3, overallLoad=%4, unreservedCpuMHz=%5, "
                         "unreservedMemBytes=%6, cpuFrequencyHz=%7 maxCpuLoadMHz=%8, maxMemLoadMB=%9",
                         host->GetId(), host->cpuLoadMHz, host->memLoadMB, s.overallLoad, s.unreservedCpuMHz,
                         s.unreservedMemBytes, s.cpuFrequencyHz, s.maxCpuLoadMHz, s.maxMemLoadMB);
         }
      }
   }

   HostSet failoverHosts;
   _neighbours->GetFailoverHosts(failoverHosts);

   // The requested id of each VM, in list order; the tables below are keyed by it.
   std::vector<std::string> requestedIds;
   HostSet requestedSet;
   for (const Ref<Inventory::Vm> &vm : vms) {
      requestedIds.push_back(_neighbours->GetRequestedVmId(*vm, types));
      requestedSet.insert(requestedIds.back());
   }
   AvoidMap avoid;
   _neighbours->GetNotPreferredHosts(requestedSet, types, avoid);
   // Returns a copy, and an empty set for a VM with no hosts to avoid.
   auto avoidOf = [&avoid](const std::string &requestedId) {
      auto it = avoid.find(requestedId);
      return it == avoid.end() ? HostSet() : it->second;
   };
   // A copy, because the request's map is const. Hosts unknown to the inventory are not in notLive
   // and stay in here; PlaceVmsByLoad skips those with a warning.
   CompatibilityMap liveCompat = compat;
   for (auto &entry : liveCompat) {
      for (const std::string &host : notLive) {
         entry.second.erase(host);
      }
   }
   // Static so that compatOf can return a reference to it for a VM without an entry.
   static const HostSet kNone;
   auto compatOf = [&liveCompat](const std::string &recordId) -> const HostSet & {
      auto it = liveCompat.find(recordId);
      return it == liveCompat.end() ? kNone : it->second;
   };

   CandidateTable candidates;
   std::unordered_map<std::string, Ref<Inventory::Vm>> vmTable;
   for (size_t i = 0; i < vms.size(); ++i) {
      // Without failover hosts there is no pass 1, and the later passes compute their own sets.
      if (!failoverHosts.empty()) {
         const std::string &recordId = vms[i]->GetId();
         // Failover hosts are known to be present here, so the set holds those that are compatible
         // and not to be avoided. It may be empty, which leaves the VM to the later passes.
         candidates[recordId] = ComputeCandidateHosts(failoverHosts, avoidOf(requestedIds[i]), compatOf(recordId));
      }
      // Leads from the requested id in a not-placed record back to the VM, which the later passes
      // need because those records carry no VM object.
      vmTable[requestedIds[i]] = vms[i];
   }

   NotPlacedList passNotPlaced;
   if (!failoverHosts.empty()) {
      LogPlacement(kLogVerbose, "Pass 1: respect host preference and %1 failover hosts", failoverHosts.size());
      PlaceVmsByLoad(vms, candidates, types, stats, passNotPlaced, results);
      if (passNotPlaced.empty()) {
         LogPlacement(kLogVerbose, "All VMs (%1) are processed in pass 1", vms.size());
         return true;
      }
   } else {
      // With no pass 1, every typed VM is entered as left over so that the next pass picks it up.
      // The fault is a placeholder: the list is cleared before the next placement, and a VM that
      // still fails gets a new record from there. A VM without a type is not entered and gets no
      // further pass.
      for (const std::string &requestedId : requestedIds) {
         if (const std::string *type = TypeOf(types, requestedId)) {
            AddNotPlaced(requestedId, *type, new Tamsk::Fault::InvalidState(), passNotPlaced);
         }
      }
   }

   // The VMs the last pass left, in order, with their tables for the next pass.
   auto takeLeftOver = [&](VmList &pass) {
      for (const Ref<NotPlacedVmInfo> &info : passNotPlaced) {
         auto it = vmTable.find(info->vm);
         if (it != vmTable.end()) {
            pass.push_back(it->second);
         }
      }
   };

   if (_neighbours->IsMultiFdEnabled()) {
      LogPlacement(kLogVerbose, "Pass 2: respect fault domain hosts");
      VmList pass;
      takeLeftOver(pass);
      const std::string clusterHostId = _neighbours->GetClusterHostId();
      for (const Ref<NotPlacedVmInfo> &info : passNotPlaced) {
         auto it = vmTable.find(info->vm);
         if (it == vmTable.end()) {
            continue;
         }
         HostSet fdHosts;
         _neighbours->GetVmFaultDomainHosts(info->vm, fdHosts);
         HostSet preferred;
         for (const std::string &host : fdHosts) {
            LogPlacement(kLogTrivia, "PreferredFdHost for Pelvo fault domain : %1", host);
            // The fault-domain list may name this host by its cluster id, while the load table is
            // keyed by the inventory's id. Without the translation the local host would drop out
            // when the set is matched against the compatible hosts.
            preferred.insert(host == clusterHostId ? _neighbours->GetLocalHostId() : host);
         }
         const std::string &recordId = it->second->GetId();
         // Replaces the set of pass 1. A VM with no fault-domain hosts gets an empty preference
         // here, and with it all its compatible hosts.
         candidates[recordId] = ComputeCandidateHosts(preferred, avoidOf(info->vm), compatOf(recordId));
      }
      // The records have served their purpose as the list of VMs to retry. Left in, they would
      // report VMs that this pass goes on to place.
      passNotPlaced.clear();
      PlaceVmsByLoad(pass, candidates, types, stats, passNotPlaced, results);
      if (passNotPlaced.empty()) {
         LogPlacement(kLogVerbose, "All Vms are placed (%1) in pass 2", vms.size());
         return true;
      }
   }

   LogPlacement(kLogVerbose, "Pass 3: use all compatible hosts - notPreferredHosts");
   VmList pass;
   takeLeftOver(pass);
   for (const Ref<NotPlacedVmInfo> &info : passNotPlaced) {
      auto it = vmTable.find(info->vm);
      if (it == vmTable.end()) {
         continue;
      }
      const std::string &recordId = it->second->GetId();
      const HostSet &compatible = compatOf(recordId);
      // The empty preference opens up all live compatible hosts; those to avoid are still taken
      // out.
      CandidateSet &set = candidates[recordId] = ComputeCandidateHosts(kNone, avoidOf(info->vm), compatible);
      // Example: compatible {A, B} and avoid {A, B} leave nothing. The set is not recomputed after
      // the history is cleared, so the VM is still reported as not placed in this answer. A VM
      // with no live compatible host keeps its history.
      if (set.empty() && !compatible.empty()) {
         // Every host the VM may use already failed it: start its history afresh so that the next
         // request may try them again.
         if (_neighbours->ClearExecutionHistory(info->vm)) {
            LogPlacement(kLogVerbose, "Cleared history for vm %1 as failover failed on all hosts", info->vm);
         } else {
            LogPlacement(kLogError, "Failed to clear execution history for vm %1", info->vm);
         }
      }
   }
   passNotPlaced.clear();
   PlaceVmsByLoad(pass, candidates, types, stats, passNotPlaced, results);
   if (passNotPlaced.empty()) {
      LogPlacement(kLogVerbose, "All Vms are placed (%1) in pass 3", vms.size());
   } else {
      // Just the last pass's records reach the caller, so a VM is reported with the fault it met
      // there and not with those of earlier passes.
      notPlaced.insert(notPlaced.end(), passNotPlaced.begin(), passNotPlaced.end());
   }
   return !results.empty();
}

SimplePlacementEngine::CandidateSet SimplePlacementEngine::ComputeCandidateHosts(const HostSet &preferred,
                                                                                 const HostSet &avoid,
                                                                                 const HostSet &compatible) {
   CandidateSet candidates;
   // A preference that matches no compatible host gives an empty set and does not fall back to all
   // of them: preferred {A} with compatible {B, C} yields nothing, while no preference yields {B,
   // C}.
   if (!preferred.empty()) {
      for (const std::string &host : preferred) {
         if (compatible.count(host) != 0) {
            candidates.insert(host);
         }
      }
   } else {
      candidates.insert(compatible.begin(), compatible.end());
   }
   for (const std::string &host : avoid) {
      candidates.erase(host);
   }
   return candidates;
}

// Greedy and in list order: a VM once placed is not moved for the sake of a later one. VMs it
// cannot place are added to notPlaced if they have a type, and merely logged if not.
void SimplePlacementEngine::PlaceVmsByLoad(const VmList &vms, const CandidateTable &candidates, const TypeMap &types,
                                           StatsTable &stats, NotPlacedList &notPlaced, ResultList &results) {
   const size_t recordsBefore = notPlaced.size();
   try {
      for (const Ref<Inventory::Vm> &vm : vms) {
         const std::string requestedId = _neighbours->GetRequestedVmId(*vm, types);
         LogPlacement(kLogVerbose, "SPE: Processing placement for VM %1", requestedId);
         static const CandidateSet kNoCandidates;
         auto found = candidates.find(vm->GetId());
         const CandidateSet &hosts = found == candidates.end() ? kNoCandidates : found->second;
         LogPlacement(kLogInfo, "SPE: VM %1 has %2 compatible hosts", requestedId, hosts.size());
         const std::string *type = TypeOf(types, requestedId);
         if (hosts.empty()) {
            if (type == nullptr) {
               WarnNoType(requestedId);
            } else {
               AddNotPlaced(requestedId, *type, new Tamsk::Fault::InsufficientResourcesFault(), notPlaced);
            }
            continue;
         }

         const int64_t cpuRes = static_cast<int64_t>(vm->cpuReservation);
         // Reservations come in MB and the host's figure in bytes: 512 MB becomes 536870912.
         const int64_t memResBytes = static_cast<int64_t>(vm->memReservation) * kBytesPerMB;
         // These point into the stats table and the candidate set; neither gains or loses entries
         // during the loop, so they stay valid.
         QuickStats *bestFit = nullptr;
         QuickStats *bestOther = nullptr;
         const std::string *bestFitHost = nullptr;
         const std::string *bestOtherHost = nullptr;
         double bestFitLoad = std::numeric_limits<double>::max();
         double bestOtherLoad = std::numeric_limits<double>::max();
         for (const std::string &host : hosts) {
            auto it = stats.find(host);
            if (it == stats.end()) {
               LogPlacement(kLogWarning,
                            "SPE: VM %1 has host %2 in it's compat map which isnot known to the Inventory Manager.",
                            requestedId, host);
               continue;
            }
            QuickStats &s = it->second;
            // Both resources must suffice. Earlier placements can push a host's figures below 0,
            // and then it fails even for a VM that reserves nothing.
            const bool fits = s.unreservedCpuMHz >= cpuRes && s.unreservedMemBytes >= memResBytes;
            // With A at 0.5 and C at 0.4 fitting and B at 0.3 not, A and then C become the best
            // fit and B the best other; C wins although B is less loaded.
            if (fits && s.overallLoad < bestFitLoad) {
               bestFit = &s;
               bestFitHost = &host;
               bestFitLoad = s.overallLoad;
            } else if (s.overallLoad < bestOtherLoad) {
               bestOther = &s;
               bestOtherHost = &host;
               bestOtherLoad = s.overallLoad;
            }
         }
         // A host short of the reservations is still used when none fits, so a shortage alone does
         // not leave a VM unplaced.
         QuickStats *chosen = bestFit != nullptr ? bestFit : bestOther;
         const std::string *chosenHost = bestFit != nullptr ? bestFitHost : bestOtherHost;
         // Reached when none of the candidates has an entry in the stats table.
         if (chosen == nullptr) {
            if (type == nullptr) {
               WarnNoType(requestedId);
            } else {
               AddNotPlaced(requestedId, *type, new Tamsk::Fault::InsufficientResourcesFault(), notPlaced);
               LogPlacement(kLogWarning,
                            "No SPE recommendation is generated for VM %1 as the compatible hosts for the VM are not "
                            "part of the hostlist that Inventory Manager knows.",
                            requestedId);
            }
            continue;
         }

         // Changes the shared table entry, which is how the next VM, in this pass or a later one,
         // sees the host as fuller.
         chosen->unreservedCpuMHz -= cpuRes;
         chosen->unreservedMemBytes -= memResBytes + static_cast<int64_t>(vm->memOverhead);
         // A VM of unknown size counts as one virtual CPU.
         const int64_t vcpus = vm->numCpu.isSet ? vm->numCpu.value : 1;
         // On a host of 8 cores at 2500 MHz with 102400 MB, a VM of 2 virtual CPUs and 10240 MB
         // adds 5000 / 20000 + 10240 / 102400 = 0.35 in these two steps. The configured size
         // counts here, not the reservation.
         chosen->overallLoad += static_cast<double>(chosen->VcpuLoadMHz(vcpus)) / chosen->maxCpuLoadMHz;
         chosen->overallLoad += static_cast<double>(vm->configuredMemoryMB) / chosen->maxMemLoadMB;
         LogPlacement(kLogInfo, "SPE recommendation for VM %1 is host %2 (Modified overallLoad for the host is %3)",
                      requestedId, *chosenHost, chosen->overallLoad);
         results.emplace_back(requestedId, *chosenHost);
      }
   } catch (const Brask::Exception &e) {
      LogPlacement(kLogError, "SPE algorithm throws exception %1", e.what());
      // Half a pass is no answer: every VM of the pass goes back as not placed, once, and so does
      // every VM whose host an earlier pass had found, since its result goes as well. Each of them is
      // then named by the answer, and a later pass tries them again.
      notPlaced.resize(recordsBefore);
      ResultList dropped;
      // Empties the caller's results while keeping the old ones at hand for the records below.
      dropped.swap(results);
      std::unordered_set<std::string> named;
      auto notPlacedAgain = [&](const std::string &requestedId) {
         const std::string *type = TypeOf(types, requestedId);
         // A VM placed earlier in the same pass is in both lists, so the set keeps it from being
         // recorded twice. If v1 came from pass 1, v2 was just placed and v3 threw, the records
         // are v2, v3 and v1.
         if (named.insert(requestedId).second && type != nullptr) {
            AddNotPlaced(requestedId, *type, new Tamsk::Fault::InvalidState(), notPlaced);
         }
      };
      for (const Ref<Inventory::Vm> &vm : vms) {
         notPlacedAgain(_neighbours->GetRequestedVmId(*vm, types));
      }
      for (const auto &result : dropped) {
         notPlacedAgain(result.first);
      }
   }
}

// Each host is stored once and VMs refer to it by position: (v1, B), (v2, A), (v3, B) give
// hostIndex [B, A] and recommendedHosts [0, 1, 0].
Ref<SimpleHostRecommendation> SimplePlacementEngine::BuildSimpleHostRecommendation(const ResultList &results,
                                                                                   const TypeMap &types) {
   Ref<SimpleHostRecommendation> rec(new SimpleHostRecommendation());
   rec->hostIndex = new Pektra::Array<std::string>();
   rec->vms = new Pektra::Array<std::string>();
   rec->types = new Pektra::Array<std::string>();
   rec->recommendedHosts = new Pektra::Array<int32_t>();
   std::unordered_map<std::string, int32_t> positions;
   for (const auto &[vm, host] : results) {
      const std::string *type = TypeOf(types, vm);
      if (type == nullptr) {
         // Without a type the execution would not know what to do with the VM.
         WarnNoType(vm);
         continue;
      }
      // The size is taken before the insertion, so a new host gets the next free position, which
      // is where the append below puts it. A known host keeps its old one.
      auto [it, added] = positions.emplace(host, static_cast<int32_t>(positions.size()));
      if (added) {
         rec->hostIndex->Append(host);
      }
      // These three appends belong together: entry i of each array describes the same VM, so a
      // skipped VM must be skipped in all of them.
      rec->vms->Append(vm);
      rec->types->Append(*type);
      rec->recommendedHosts->Append(it->second);
   }
   return rec;
}

}  // namespace Placement
}  // namespace Vask
