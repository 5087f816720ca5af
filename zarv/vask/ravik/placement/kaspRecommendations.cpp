// The local engine's answer from a balancing run: the initial placements of its recommendation as
// one host recommendation, the VMs it could not power on as not-placed records, and the narrowing
// of a model VM's host sets for one pass.

#include <typeinfo>
#include <unordered_map>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspRecommendation.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "zarv/vask/ravik/placement/placementManager.h"

namespace Vask {
namespace Placement {

using Brask::Ref;

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

namespace {

const char kHandleLodunFault[] = "KaspPE::HandleLodunFault";

}  // namespace

// Fills three parallel arrays, one position per placement, plus a list of distinct hosts that
// recommendedHosts indexes. Placing A on H1, B on H2 and C on H1 gives hostIndex {H1, H2} and
// recommendedHosts {0, 1, 0}. Only the first recommendation is read; with none, the result is an
// empty object, not null.
Ref<Vask::SimpleHostRecommendation> LocalKaspWrapperPlacementEngine::ConvertRecommendations(
   KaspSpi &spi, const Recommendations &recommendations, const TypeTable &types) {
   Ref<Vask::SimpleHostRecommendation> result(new Vask::SimpleHostRecommendation());
   // These references point into the result's own arrays, so filling them fills the result.
   std::vector<std::string> &hostIndex = result->GetHostIndex()->GetValues();
   std::vector<std::string> &vms = result->GetVms()->GetValues();
   std::vector<std::string> &vmTypes = result->GetTypes()->GetValues();
   std::vector<int32_t> &recommendedHosts = result->GetRecommendedHosts()->GetValues();
   if (recommendations.empty()) {
      return result;
   }
   std::vector<Ref<KaspActionBase>> actions;
   recommendations.front()->CollectActionsOfType(kKaspActionInitPlace, actions);
   KaspDomainConfig &domain = *spi.domain;
   std::unordered_map<uint64_t, int32_t> hostPositions;
   for (const Ref<KaspActionBase> &action : actions) {
      auto *place = dynamic_cast<KaspActionInitPlace *>(action.GetPtr());
      if (place == nullptr) {
         // typeid of a dereferenced polymorphic object names its dynamic type, so the exception
         // tells which action was really found.
         const auto &actual = *action;
         Brask::ThrowTypeMismatchException(typeid(KaspActionInitPlace), typeid(actual));
      }
      KaspHost *host = domain.FindHost(place->_hostId);
      KaspVm *vm = domain.FindVm(place->_vmId);
      if (host == nullptr || vm == nullptr) {
         // A placement on something the snapshot does not hold cannot be executed; the batch is
         // answered as failed rather than with a half-read recommendation.
         throw Brask::Exception("Recommendation names a host or VM that is not in the snapshot");
      }
      // A secondary goes by its primary's name, and types is keyed by the names the batch used, so
      // the lookup needs the reported name and not the model's.
      const std::string name = GetReportedVmName(*vm, domain);
      auto type = types.find(name);
      if (type == types.end()) {
         throw Brask::Exception("Recommendation names VM " + name + " that the batch did not ask for");
      }
      auto position = hostPositions.find(place->_hostId);
      if (position == hostPositions.end()) {
         // The list's size before the push is the index the new host is about to get, so emplace
         // must come before push_back.
         position = hostPositions.emplace(place->_hostId, static_cast<int32_t>(hostIndex.size())).first;
         hostIndex.push_back(host->GetName());
      }
      vms.push_back(name);
      vmTypes.push_back(type->second);
      recommendedHosts.push_back(position->second);
   }
   return result;
}

// Writes at most one not-placed record for each VM in vms that has a power-on fault. VMs without
// one are skipped, and if there are no reasons at all nothing is logged or recorded.
void LocalKaspWrapperPlacementEngine::HandleLodunFault(const KaspFaultMap &faults, const KaspVmList &vms, KaspSpi &spi,
                                                       const TypeTable &types, NotPlacedList &notPlaced) {
   if (faults.GetReasons().empty()) {
      return;
   }
   KaspDomainConfig &domain = *spi.domain;
   faults.Log(domain, kLogVerbose);
   Ref<Vask::Cluster::ClusterManager> cluster = Vask::Cluster::ClusterManager::Get();
   std::string localHostId;
   if (cluster) {
      cluster->GetHostId(localHostId);
   }
   for (const Ref<KaspVm> &vm : vms) {
      const KaspFaultMap::HostMap *hosts = faults.Find(kKaspReasonPowerOnVm, vm->GetId());
      if (hosts == nullptr || hosts->empty()) {
         continue;
      }
      Ref<Pektra::MethodFault> fault;
      Ref<Pektra::MethodFault> eventFault;
      std::string hostName;
      // The loop stops at the first host whose fault is not InvalidState, so the event fault and
      // host name come from that host. If H1 reports InvalidState and H2 something else, the
      // record gets InsufficientResourcesFault with H2's fault and name. If all report
      // InvalidState, the last host visited supplies both.
      for (const auto &[hostId, entry] : *hosts) {
         KaspHost *host = domain.FindHost(hostId);
         hostName = host != nullptr ? host->GetName() : std::string(kKaspNotFoundObject);
         Ref<Vask::HostInfo> info;
         // A host the cluster manager does not know is replaced by the local host's id. Without a
         // cluster manager that id was never filled in, so the name ends up empty.
         if (!cluster || !cluster->GetHostInfo(hostName, info)) {
            hostName = localHostId;
         }
         eventFault = entry.fault;
         if (dynamic_cast<Tamsk::Fault::InvalidState *>(entry.fault.GetPtr()) == nullptr) {
            fault = new Tamsk::Fault::InsufficientResourcesFault();
            break;
         }
      }
      if (!fault) {
         Log(kLogError, "[%1] VM %2 not placed due to invalid state", kHandleLodunFault, vm->GetId());
         fault = new Tamsk::Fault::InvalidState();
      }
      const std::string name = GetReportedVmName(*vm, domain);
      auto type = types.find(name);
      if (type == types.end()) {
         // Only this VM lacks what its record needs; the others of the batch are still reported.
         continue;
      }
      AddNotPlacedVmInfo(name, Vask::NotPlacedVmInfo::VmStatus::VmCannotPlace, type->second, fault.GetPtr(),
                         eventFault.GetPtr(), hostName, notPlaced);
   }
}

// Rebuilds the VM's host sets from the saved ones, so passes do not add up. With compatible {1, 2,
// 3}, preferred {1, 2}, use {2, 3} and avoid {3}, both sets end as {2}. The saved sets must be
// copies, not the VM's own, because those are cleared first.
void LocalKaspWrapperPlacementEngine::RestrictHostsForPass(const std::unordered_set<std::string> &use,
                                                           const std::unordered_set<std::string> &avoid,
                                                           const KaspIdSet &savedCompatible,
                                                           const KaspIdSet &savedPreferred, const KaspHostTable &hosts,
                                                           bool useAll, KaspVm &vm) {
   vm._compatibleHosts.clear();
   vm._preferredHosts.clear();
   // An empty use list means no restriction, but avoid still applies to it; useAll restores the
   // saved sets and ignores avoid as well.
   if (useAll || use.empty()) {
      vm._compatibleHosts = savedCompatible;
      vm._preferredHosts = savedPreferred;
      if (useAll) {
         return;
      }
   } else {
      for (const std::string &hostId : use) {
         const uint64_t id = GetKaspHostId(hostId, hosts);
         // Hosts in use are intersected with the saved sets, so a pass can narrow the choice but
         // never add a host. Unknown host names are ignored.
         if (id != kKaspNoId && savedCompatible.count(id) != 0) {
            vm._compatibleHosts.insert(id);
            if (savedPreferred.count(id) != 0) {
               vm._preferredHosts.insert(id);
            }
         }
      }
   }
   // Runs last, so a host named in both lists is avoided. Both sets may end up empty.
   for (const std::string &hostId : avoid) {
      const uint64_t id = GetKaspHostId(hostId, hosts);
      if (id != kKaspNoId && savedCompatible.count(id) != 0) {
         vm._compatibleHosts.erase(id);
         vm._preferredHosts.erase(id);
      }
   }
}

}  // namespace Placement
}  // namespace Vask
