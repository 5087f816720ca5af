// The local engine's worker: batches of the queued requests, the snapshot of the cluster in the
// balancing model, and up to four runs of the initial-placement algorithm, each pass relaxing the
// hosts a VM may use.

#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/lodun/algo/kaspAction.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRecommendation.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace Vask {
namespace Placement {

using Brask::MakeRef;
using Brask::Ref;

using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;

namespace {

// Queued placement requests are drained in a loop and answered with updates through
// ReportPlacementUpdate. For a batch, RunBatch creates a balancing instance, PlaceBatch fills its
// domain and statistics and collects the VMs to place, and RunPlacementPasses calls the algorithm
// until a run leaves no VM unplaced or the passes run out. The steps share the instance in
// _balancingService, one counter of model VM ids, the table of placement types and the list of
// not-placed records. The order matters: hosts and VMs already holding room enter the model before
// the VMs to place, and rules come after both.
constexpr uint32_t kLiveSlaveState = 0;
const char kInvokeLodun[] = "KaspPE::InvokeLodunAlgorithmForPlacement";
constexpr uint32_t kMapVmModePlacement = 2;
// This is the one status that InvokeLodunAlgorithmForPlacement turns into a failed run; other
// values are not examined, and the faults and recommendations then tell the outcome.
constexpr uint32_t kMapVmFailed = 6;

// A not-placed record with a new Fault for each model VM that the batch asked for and whose name is
// not among those already named.
template <class Fault>
void RecordTypedVms(const LocalKaspWrapperPlacementEngine::KaspVmList &vms, KaspDomainConfig &domain,
                    const LocalKaspWrapperPlacementEngine::TypeTable &types,
                    const std::unordered_set<std::string> &named,
                    LocalKaspWrapperPlacementEngine::NotPlacedList &notPlaced) {
   // Model VMs that the batch did not ask for have no entry in types and are passed over. With
   // vm-1, vm-2 and vm-3 in types and vm-1 in named, records are appended for vm-2 and vm-3. An
   // empty named set records the whole batch.
   for (const Ref<KaspVm> &vm : vms) {
      const std::string name = LocalKaspWrapperPlacementEngine::GetReportedVmName(*vm, domain);
      auto type = types.find(name);
      if (type != types.end() && named.count(name) == 0) {
         Ref<Pektra::MethodFault> fault(new Fault());
         MakeNotPlacedVmInfo(name, Vask::NotPlacedVmInfo::VmStatus::VmCannotPlace, type->second, fault.GetPtr(),
                             notPlaced);
      }
   }
}

// The names that a run's answer gives already: the VMs its first recommendation places (the only
// one that becomes the batch's recommendation) and those it recorded as not placed.
std::unordered_set<std::string> NamedByRun(const LocalKaspWrapperPlacementEngine::Recommendations &recommendations,
                                           KaspDomainConfig &domain,
                                           const LocalKaspWrapperPlacementEngine::NotPlacedList &notPlaced) {
   std::unordered_set<std::string> named;
   // A VM placed only by a later recommendation stays out of the set, so the caller records it as
   // not placed, in line with what the batch will really be answered. An action of another type or
   // with an id unknown to the domain adds no name.
   if (!recommendations.empty()) {
      std::vector<Ref<KaspActionBase>> actions;
      recommendations.front()->CollectActionsOfType(kKaspActionInitPlace, actions);
      for (const Ref<KaspActionBase> &action : actions) {
         auto *place = dynamic_cast<KaspActionInitPlace *>(action.GetPtr());
         KaspVm *vm = place != nullptr ? domain.FindVm(place->_vmId) : nullptr;
         if (vm != nullptr) {
            named.insert(LocalKaspWrapperPlacementEngine::GetReportedVmName(*vm, domain));
         }
      }
   }
   // The cast is unchecked, so the list must hold nothing but NotPlacedVmInfo items.
   for (const Ref<Pektra::Any> &item : notPlaced.GetItems()) {
      named.insert(static_cast<Vask::NotPlacedVmInfo *>(item.GetPtr())->vm);
   }
   return named;
}

// Every request of a batch that could not be run is answered, so that its VMs are placed again.
void ReportBatchFailed(LocalKaspWrapperPlacementEngine &engine, const LocalKaspWrapperPlacementEngine::Batch &batch) {
   // The try block sits inside the loop so that a receiver failing on one request does not keep
   // the rest of the batch from being answered.
   for (const Ref<Vask::PlacementRequest> &request : batch) {
      Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
      update->requestId = request->requestId;
      update->requestStatus = "RequestFailed";
      try {
         engine.ReportPlacementUpdate(update.GetPtr());
      } catch (const std::exception &e) {
         LocalKaspWrapperPlacementEngine::Log(kLogVerbose, "Exception is caught, %1", e.what());
      }
   }
}

}  // namespace

uint32_t LocalKaspWrapperPlacementEngine::ModuleMapVm(KaspRebalanceModule &module,
                                                      const KaspRebalanceModule::Groups &groups, uint32_t mode,
                                                      Recommendations &recommendations, KaspFaultMap &faults) {
   return module.MapVm(groups, mode, recommendations, faults);
}

// The worker runs until it finds the queue empty. The empty check and the clearing of _processing
// happen under one hold of the lock: a sender taking the same lock either has its request seen
// here or finds the flag down and knows that a new worker is needed. The lock is not held while a
// batch runs.
void LocalKaspWrapperPlacementEngine::ProcessRequests() {
   for (;;) {
      Batch batch;
      {
         ZarvMutexHold hold(_requestLock.GetPtr());
         if (_pendingRequests.empty()) {
            _processing = false;
            return;
         }
         // The swap leaves an empty queue behind, so requests arriving during the run gather for
         // the next round. If request 10 is running when 11, 12 and 13 arrive, the next batch has
         // those three.
         batch.swap(_pendingRequests);
      }
      Log(kLogVerbose, "Process a batch of %1 requests", batch.size());
      try {
         try {
            RunBatch(batch);
         } catch (const std::exception &e) {
            Log(kLogVerbose, "Exception is caught, %1", e.what());
            // Without an answer the batch's VMs would stay being placed with no attempt that could
            // time out; a failed request lets the manager place them again.
            ReportBatchFailed(*this, batch);
         }
      } catch (...) {
         // Whatever is not a std::exception, or escapes from the failure report, ends this worker.
         // The flag has to drop first, or the engine would look busy with no worker left to take
         // requests.
         ZarvMutexHold hold(_requestLock.GetPtr());
         _processing = false;
         throw;
      }
   }
}

void LocalKaspWrapperPlacementEngine::RunBatch(const Batch &batch) {
   // Attempts the simple engine made must not count against hosts for the balancing run.
   Ref<PlacementManagerImpl> manager = PlacementManagerImpl::GetImplInstance();
   // The mark is taken away by each batch that finds a manager, while the histories are cleared
   // only if the exchange returns true.
   if (manager && manager->ExchangeSimpleEngineActive(false)) {
      manager->ClearAllExecutionHistories();
   }
   // The balancing instance lives for this batch only, however the batch ends.
   struct ReleaseInstance {
      // Holding the field by reference lets the destructor reset it on a normal return and on an
      // exception alike. The local spi declared below keeps its own reference until this function
      // is left.
      Ref<KaspSpi> &field;
      ~ReleaseInstance() { field = nullptr; }
   } release{_balancingService};
   // PlaceBatch reads the instance from _balancingService and dereferences it unchecked, so this
   // call has to come before it.
   Ref<KaspSpi> spi = CreateBalancingInstance();
   Recommendations recommendations;
   // The list exists even when nothing ends up in it, so the first update carries an empty list
   // rather than null if all VMs are placed. The recommendation, by contrast, stays null when
   // PlaceBatch returns false.
   Ref<NotPlacedList> notPlaced(new NotPlacedList());
   TypeTable types;
   Ref<Vask::SimpleHostRecommendation> recommendation;
   if (PlaceBatch(batch, recommendations, *notPlaced, types)) {
      recommendation = ConvertRecommendations(*spi, recommendations, types);
   }
   bool first = true;
   // The results cover the whole batch and travel with its first request. For requests 11, 12 and
   // 13, the update for 11 has the recommendation and the list, while 12 and 13 are completed with
   // both fields unset.
   for (const Ref<Vask::PlacementRequest> &request : batch) {
      Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
      update->requestId = request->requestId;
      update->requestStatus = "RequestCompleted";
      if (first) {
         update->recommendation = recommendation;
         update->notPlacedVms = notPlaced;
         first = false;
      }
      // Once the first update is handed over, execution may run the batch's VMs; answering any
      // request of the batch as failed now would release VMs that are being powered on, so a
      // receiver's failure ends only its own update.
      try {
         ReportPlacementUpdate(update.GetPtr());
      } catch (const std::exception &e) {
         Log(kLogError, "Exception is caught, %1", e.what());
      }
   }
}

// Returns true when there are recommendations worth converting. False is no error: the reasons are
// then in notPlaced, and the batch is still answered as completed.
bool LocalKaspWrapperPlacementEngine::PlaceBatch(const Batch &batch, Recommendations &recommendations,
                                                 NotPlacedList &notPlaced, TypeTable &types) {
   KaspSpi &spi = *_balancingService;
   VmIdSet cancelled;
   // Cancelling comes before the snapshot because TakeSnapshot asks the same manager which hosts
   // are reserved and adds those VMs to the model.
   if (_reservationManager) {
      _reservationManager->CheckReservationRequestList(batch, notPlaced);
      _reservationManager->CancelReservationsForPlacement(batch, cancelled);
   }
   // One counter numbers the running VMs, the held ones and then the VMs to place, which keeps
   // model ids distinct. With a single running VM, it gets 2000000 and the first VM to place
   // 2000001.
   uint64_t nextVmId = kFirstVmId;
   KaspHostTable hosts;
   const bool valid = TakeSnapshot(spi, nextVmId, hosts);
   Log(kLogVerbose, "Snapshot is %1 valid", valid ? "" : "NOT ");
   VmList toPlace;
   // An unusable snapshot does not end the function before this call, since the requested VMs
   // still need their not-placed records; the valid flag tells the collector which case it has.
   CollectVmsToPlace(spi, batch, valid, cancelled, notPlaced, types, toPlace);
   Log(kLogVerbose, "%1 Vms are to be powered on", toPlace.size());
   if (toPlace.empty()) {
      return false;
   }
   KaspVmList vms;
   AddToBePlacedVmsToSnapshot(spi, toPlace, types, hosts, nextVmId, notPlaced, vms);
   Log(kLogVerbose, "%1 vms added to domain config ", vms.size());
   if (vms.empty()) {
      return false;
   }
   // Rules are added last because they are expressed over the hosts and the VMs already in the
   // model.
   AddRulesToSnapshot(*spi.domain, hosts, vms);
   return RunPlacementPasses(spi, vms, hosts, types, notPlaced, recommendations);
}

// Fills hosts and spi.domain from the current inventory. It returns false if no host is usable,
// and in that case spi.domain has not been set here, so callers must not go on to use it.
bool LocalKaspWrapperPlacementEngine::TakeSnapshot(KaspSpi &spi, uint64_t &nextVmId, KaspHostTable &hosts) {
   hosts.clear();
   Log(kLogVerbose, "Start snapshotting.");
   InventoryHostTable inventoryHosts;
   VmsByHost vmsByHost;
   PlacementDataSource::AgentVms agentVms;
   _dataSource->GetAllState(inventoryHosts, vmsByHost, agentVms);

   Log(kLogVerbose, "Retrieve hosts.");
   KaspHostsById hostsById;
   uint64_t nextHostId = 0;
   for (const auto &[hostId, host] : inventoryHosts) {
      if (!host || host->state != kLiveSlaveState || host->inMaintenanceMode) {
         continue;
      }
      // A host can still be refused at this point, for instance one without unreserved memory. The
      // id advances only after a success, so model ids have no gaps: if the second of three hosts
      // is refused, the others get 0 and 1.
      Ref<KaspHost> model = CreateKaspHost(host.GetPtr(), nextHostId);
      if (!model) {
         Log(kLogVerbose, "Fail to retrieve KaspHost for %1.", hostId);
         continue;
      }
      hosts[hostId] = model;
      hostsById[nextHostId] = model;
      ++nextHostId;
   }
   if (hosts.empty()) {
      return false;
   }

   Log(kLogVerbose, "Retrieve RPs.");
   KaspGroupTable groups;
   BuildResourcePools(inventoryHosts, hosts, groups);
   KaspVmsByName byName;
   KaspVmsById byId;
   // Walking the accepted hosts rather than vmsByHost leaves out VMs on hosts that were skipped
   // above. The at() lookup cannot fail, as the keys of hosts were taken from inventoryHosts.
   for (const auto &entry : hosts) {
      auto vms = vmsByHost.find(entry.first);
      if (vms != vmsByHost.end()) {
         AddPoweredOnVms(vms->second, *inventoryHosts.at(entry.first), kRootPoolId, hosts, byName, byId, nextVmId);
      }
   }
   // VMs with a pending placement or a reserved host join the running ones in the same two maps,
   // so that the room they will need is not offered again. This must be finished before the domain
   // is built from byId.
   HeldVms pending;
   _dataSource->GetPendingPlacements(pending);
   AddHeldVms(true, pending, inventoryHosts, hosts, byName, byId, nextVmId);
   if (_reservationManager) {
      Vmcp::VmcpVmReservationManager::ReservedHosts reserved;
      _reservationManager->GetReservedHosts(reserved);
      AddHeldVms(false, HeldVms(reserved.begin(), reserved.end()), inventoryHosts, hosts, byName, byId, nextVmId);
   }

   // The domain and its statistics get the same timestamp.
   const uint64_t snapshotTime = KaspNowMicros();
   Ref<KaspDomainConfig> domain(new KaspDomainConfig(snapshotTime, hostsById, byId, groups, 3, 3));
   auto root = groups.find(kRootPoolId);
   if (root != groups.end()) {
      domain->_rootGroup = root->second;
   }
   spi.domain = domain;
   AddStatistics(hostsById, byId, snapshotTime, *spi.stats, *domain);
   return true;
}

bool LocalKaspWrapperPlacementEngine::RunPlacementPasses(KaspSpi &spi, const KaspVmList &vms,
                                                         const KaspHostTable &hosts, const TypeTable &types,
                                                         NotPlacedList &notPlaced, Recommendations &recommendations) {
   KaspDomainConfig &domain = *spi.domain;
   std::unordered_set<std::string> failoverHosts;
   _dataSource->GetFailoverHosts(failoverHosts);
   // These copies of the host sets predate any pass. Every restriction starts from them and not
   // from the VM's current sets, which is what allows a later pass to widen what an earlier one
   // narrowed: a VM held to host-1 in pass 1 can have host-1 and host-2 in pass 2.
   std::unordered_map<uint64_t, KaspIdSet> savedCompatible;
   std::unordered_map<uint64_t, KaspIdSet> savedPreferred;
   std::vector<std::string> names;
   PlacementDataSource::VmSet nameSet;
   for (const Ref<KaspVm> &vm : vms) {
      names.push_back(GetReportedVmName(*vm, domain));
      nameSet.insert(names.back());
      savedCompatible[vm->GetId()] = vm->_compatibleHosts;
      savedPreferred[vm->GetId()] = vm->_preferredHosts;
   }
   std::unordered_map<std::string, std::unordered_set<std::string>> avoid;
   _dataSource->GetNotPreferredHosts(nameSet, types, avoid);
   const std::unordered_set<std::string> none;
   auto avoidOf = [&](const std::string &name) -> const std::unordered_set<std::string> & {
      auto found = avoid.find(name);
      return found == avoid.end() ? none : found->second;
   };
   std::unordered_map<std::string, Ref<KaspVm>> byName;
   // An empty failover set restricts nothing. With hosts 1 and 2, no failover hosts and host-1 to
   // avoid, the VM starts with host-2, which is already the restriction of pass 2.
   for (size_t i = 0; i < vms.size(); ++i) {
      KaspVm &vm = *vms[i];
      RestrictHostsForPass(failoverHosts, avoidOf(names[i]), savedCompatible[vm.GetId()], savedPreferred[vm.GetId()],
                           hosts, false, vm);
      byName[names[i]] = vms[i];
   }
   // Restricts the VM of each record of the last pass with restrict(name, vm).
   Ref<NotPlacedList> passNotPlaced(new NotPlacedList());
   // VMs placed by the last pass keep their narrower hosts; only those with a record are changed.
   // If no pass has run yet the list is empty and nothing changes, so pass 2 as the first run
   // works with the restrictions set above.
   auto forEachUnplaced = [&](const auto &restrict) {
      for (const Ref<Pektra::Any> &item : passNotPlaced->GetItems()) {
         auto *record = static_cast<Vask::NotPlacedVmInfo *>(item.GetPtr());
         auto vm = byName.find(record->vm);
         if (vm != byName.end()) {
            restrict(record->vm, *vm->second);
         }
      }
   };
   // Each pass places the whole batch afresh, so the previous pass's recommendations are dropped,
   // not added to. The records are cleared here too, so hosts must be relaxed from them before the
   // next call.
   auto runPass = [&](const char *pass) {
      passNotPlaced->Clear();
      recommendations.clear();
      InvokeLodunAlgorithmForPlacement(spi, vms, types, *passNotPlaced, recommendations);
      if (passNotPlaced->GetLength() == 0) {
         Log(kLogVerbose, "All Vms are placed (%1) in pass %2", vms.size(), pass);
         return true;
      }
      return false;
   };

   // Without failover hosts this pass would offer the same hosts as pass 2, so it is left out.
   const bool passOne = !failoverHosts.empty();
   if (passOne) {
      Log(kLogVerbose, "Pass 1: respect host preference and %1 failover hosts", failoverHosts.size());
      if (runPass("1")) {
         return true;
      }
   }
   Ref<PlacementManager> manager = PlacementManager::GetInstance();
   if (manager && manager->GetPolicySettings().enableMultiFdSupport != 0) {
      // With pass 1 skipped there are no records yet, and forEachUnplaced would visit no VM.
      // Recording the whole batch gives it something to walk; the InvalidState faults are not
      // reported, because runPass clears the list before the algorithm runs.
      if (!passOne) {
         Log(kLogVerbose, "Pass 1.1: Populating notPlacedLastPass");
         RecordTypedVms<Tamsk::Fault::InvalidState>(vms, domain, types, {}, *passNotPlaced);
      }
      Log(kLogVerbose, "Pass 1.1: respect fault domain hosts");
      std::string localClusterId;
      if (Ref<Vask::Cluster::ClusterManager> cluster = Vask::Cluster::ClusterManager::Get()) {
         cluster->GetHostId(localClusterId);
      }
      Ref<Vask::Inventory::InventoryManagerImpl> inventory = Vask::Inventory::InventoryManagerImpl::GetInstance();
      forEachUnplaced([&](const std::string &name, KaspVm &vm) {
         std::unordered_set<std::string> domainHosts;
         if (inventory) {
            inventory->GetVmFaultDomainHosts(name, domainHosts);
         }
         std::unordered_set<std::string> use;
         for (const std::string &host : domainHosts) {
            Log(kLogTrivia, "PreferredFdHost for Pelvo fault domain : %1", host);
            // The cluster knows this host by a different id than the inventory, and the model's
            // hosts are keyed by inventory id. Untranslated, the local host would not be matched
            // to its model host.
            use.insert(host == localClusterId ? Vask::Inventory::InventoryManagerImpl::GetLocalHostId() : host);
         }
         // Hosts to avoid are not applied in this pass. A VM without known fault domain hosts
         // gives an empty set and is therefore not restricted by it.
         RestrictHostsForPass(use, none, savedCompatible[vm.GetId()], savedPreferred[vm.GetId()], hosts, false, vm);
      });
      if (runPass("1.1")) {
         return true;
      }
   }
   Log(kLogVerbose, "Pass 2: respect host preference but not failover hosts");
   // The failover or fault domain restriction is lifted and the hosts to avoid apply again, also
   // for VMs that pass 1.1 tried without them.
   forEachUnplaced([&](const std::string &name, KaspVm &vm) {
      RestrictHostsForPass(none, avoidOf(name), savedCompatible[vm.GetId()], savedPreferred[vm.GetId()], hosts, false,
                           vm);
   });
   if (runPass("2")) {
      return true;
   }
   Log(kLogVerbose, "Pass 3: use all compatible hosts");
   // The hosts to avoid are given up as well, so a VM that still fails here has been offered all
   // its compatible hosts.
   forEachUnplaced([&](const std::string &, KaspVm &vm) {
      RestrictHostsForPass(none, none, savedCompatible[vm.GetId()], savedPreferred[vm.GetId()], hosts, true, vm);
   });
   if (runPass("3")) {
      return true;
   }
   // Only the last pass's records are final; earlier ones led to another try. They are appended
   // because notPlaced may already hold records from the reservation check and from collecting the
   // VMs.
   for (const Ref<Pektra::Any> &item : passNotPlaced->GetItems()) {
      notPlaced.Append(static_cast<Vask::NotPlacedVmInfo *>(item.GetPtr()));
   }
   // A partial placement counts as a result: the VMs that were placed go ahead while the others
   // are reported.
   return !recommendations.empty();
}

void LocalKaspWrapperPlacementEngine::InvokeLodunAlgorithmForPlacement(KaspSpi &spi, const KaspVmList &vms,
                                                                       const TypeTable &types,
                                                                       NotPlacedList &passNotPlaced,
                                                                       Recommendations &recommendations) {
   KaspRebalanceModule &module = *spi.module;
   module.GetOptionsHolder()->GetOptions()->_boolOpts[KaspOptions::kPower].value = false;
   KaspRebalanceModule::Groups groups;
   // Each VM gets a group of its own, so three VMs make three groups.
   for (const Ref<KaspVm> &vm : vms) {
      Ref<KaspInitPlaceGroup> group = MakeRef<KaspInitPlaceGroup>();
      group->AddVm(vm);
      groups.push_back(group);
   }
   Log(kLogVerbose, "[%1] Calling mapVm to place %2 Vms", kInvokeLodun, vms.size());
   try {
      KaspFaultMap faults;
      const uint32_t status = mapVm(module, groups, kMapVmModePlacement, recommendations, faults);
      if (status == kMapVmFailed) {
         Log(kLogError, "[%1] Algo returns error", kInvokeLodun);
         // The throw leads into the handler below, so an error status and an exception from the
         // algorithm end the same way.
         Ref<Pektra::MethodFault> fault(new Tamsk::Fault::InvalidState());
         throw Pektra::MethodFault::Exception(fault.GetPtr());
      }
      // This has to come before NamedByRun reads passNotPlaced; otherwise a faulted VM would look
      // unmentioned and be recorded a second time.
      HandleLodunFault(faults, KaspVmList(vms), spi, types, passNotPlaced);
      // The algorithm may leave a VM neither placed nor faulted (in an overfull cluster it refuses
      // the VMs with reservations and says nothing of the others): such a VM is not placed all the
      // same, and the next pass must try it again rather than take the run for a full placement.
      RecordTypedVms<Tamsk::Fault::InsufficientResourcesFault>(
         vms, *spi.domain, types, NamedByRun(recommendations, *spi.domain, passNotPlaced), passNotPlaced);
   } catch (const std::exception &e) {
      // The failure stays within this pass: the VMs are recorded with InvalidState, so the next
      // pass tries them again and the batch is not answered as failed.
      Log(kLogError, "[%1] Algorithm throws exception %2", kInvokeLodun, e.what());
      // The algorithm may have added recommendations before it failed, and after the last pass a
      // leftover one would be taken for a result.
      recommendations.clear();
      // Records a half-finished fault handling made would otherwise stand twice.
      passNotPlaced.Clear();
      RecordTypedVms<Tamsk::Fault::InvalidState>(vms, *spi.domain, types, {}, passNotPlaced);
   }
}

}  // namespace Placement
}  // namespace Vask
