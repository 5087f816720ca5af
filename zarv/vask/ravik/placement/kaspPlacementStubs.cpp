// Operations of the local engine whose bodies are not built yet: each throws, so a batch that
// reaches one is abandoned like any other failed batch. Each goes when its body lands.

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"

namespace Vask {
namespace Placement {

namespace {

[[noreturn]] void NotAvailable() { throw Brask::NotSupportedException("Placement operation not available yet"); }

}  // namespace

Brask::Ref<Vask::SimpleHostRecommendation> LocalKaspWrapperPlacementEngine::ConvertRecommendations(
   KaspSpi &, const Recommendations &, const TypeTable &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::HandleLodunFault(KaspFaultMap &, const KaspVmList &, KaspSpi &,
                                                       const TypeTable &, NotPlacedList &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::RestrictHostsForPass(const std::unordered_set<std::string> &,
                                                           const std::unordered_set<std::string> &, const KaspIdSet &,
                                                           const KaspIdSet &, const KaspHostTable &, bool, KaspVm &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::CollectVmsToPlace(KaspSpi &, const Batch &, bool, const VmIdSet &,
                                                        NotPlacedList &, TypeTable &, VmList &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::CheckVmFileAccess(const Batch &, std::unordered_map<std::string, bool> &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::ProcessRestartPriority(const TypeTable &, const VmIdSet &, VmList &,
                                                             NotPlacedList &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::ApplyReadiness(PriorityTiers &, NotPlacedList &) { NotAvailable(); }

void LocalKaspWrapperPlacementEngine::UpdateReadiness(const PriorityTiers &) { NotAvailable(); }

void LocalKaspWrapperPlacementEngine::AddReadinessEntry(int32_t, const std::string &) { NotAvailable(); }

void LocalKaspWrapperPlacementEngine::ComputeCompatibleHosts(const VmList &, const KaspHostTable &, bool,
                                                             CompatibleHostTable &) {
   NotAvailable();
}

bool LocalKaspWrapperPlacementEngine::PrepareSecondaryVmObject(const std::string &, const TypeTable &,
                                                               const KaspHostTable &, const Inventory::Vm &,
                                                               NotPlacedList &, CompatibleHostTable &,
                                                               Brask::Ref<Inventory::Vm> &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::AddToBePlacedVmsToSnapshot(KaspSpi &, const VmList &, const TypeTable &,
                                                                 const KaspHostTable &, uint64_t &, NotPlacedList &,
                                                                 KaspVmList &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::AddRulesToSnapshot(KaspDomainConfig &, const KaspHostTable &,
                                                         const KaspVmList &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::ApplyVmHostRule(KaspDomainConfig &, Tamsk::Cluster::RuleInfo &,
                                                      Pektra::DataArray<Tamsk::Cluster::GroupInfo> *,
                                                      const KaspHostTable &, const std::set<std::string> &,
                                                      const std::set<std::string> &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::ProcessRequests() { NotAvailable(); }

void LocalKaspWrapperPlacementEngine::RunBatch(const Batch &) { NotAvailable(); }

bool LocalKaspWrapperPlacementEngine::PlaceBatch(const Batch &, Recommendations &, NotPlacedList &, TypeTable &) {
   NotAvailable();
}

bool LocalKaspWrapperPlacementEngine::TakeSnapshot(KaspSpi &, uint64_t &, KaspHostTable &) { NotAvailable(); }

bool LocalKaspWrapperPlacementEngine::RunPlacementPasses(KaspSpi &, const KaspVmList &, const KaspHostTable &,
                                                         const TypeTable &, NotPlacedList &, Recommendations &) {
   NotAvailable();
}

void LocalKaspWrapperPlacementEngine::InvokeLodunAlgorithmForPlacement(KaspSpi &, const KaspVmList &,
                                                                       const TypeTable &, NotPlacedList &,
                                                                       Recommendations &) {
   NotAvailable();
}

}  // namespace Placement
}  // namespace Vask
