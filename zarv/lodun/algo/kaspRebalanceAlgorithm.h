/*
 * Declares the state a balancing run works on and the operations that score, apply and record
 * moves over it. The run is layered: KaspAlgoFields holds plain values, KaspAlgo adds the counted
 * wrappers and the scoring interface, and KaspRebalanceAlgorithm adds the correction, power,
 * placement and recommendation steps. A KaspMove carries consumer, target, reason and ratings
 * between these steps. Hosts and VMs are named by id and looked up in the maps, while
 * recommendations are named by their index in the run's list. Many steps are virtual, so a derived
 * algorithm can replace one and keep the rest.
 */
#pragma once

// The working state of one balancing run: the domain snapshot turned into host and VM wrappers,
// the pool tree with its entitlements, the goodness metric per resource, and the recommendations
// and faults the run has produced so far.

#include <cstdint>
#include <list>
#include <set>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zarv/lodun/algo/kaspAffinGroup.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspGoodnessMetric.h"
#include "zarv/lodun/algo/kaspRebalGroup.h"
#include "zarv/lodun/algo/kaspRebalHost.h"
#include "zarv/lodun/algo/kaspRecommendation.h"

class KaspDomainConfig;
class KaspRebalanceModule;
class ClusterConfigInternal;

// This is minus 2 to the 31st, which a float holds exactly, so it survives copying and can be
// tested with ==. It also orders below every goodness greater than itself, so a plain "better
// than" comparison replaces it.
constexpr float kKaspNotEvaluated = -2147483648.0f;
constexpr uint32_t kKaspReasonNotNamed = 46;

// A candidate move of the passes.
struct KaspMove {
   // Counted, so a move kept aside as the best one so far also keeps its consumer alive.
   Brask::Ref<KaspResourceConsumerInfo> consumer;
   uint64_t targetHost = kKaspNoId;
   uint32_t reason = kKaspReasonNotNamed;
   uint32_t secondReason = kKaspNoSecondReason;
   // The default differs from 0, which is a legitimate goodness; costBenefit below does start at
   // 0, so goodness is the field that tells whether a move has been scored.
   float goodness = kKaspNotEvaluated;
   int32_t stars = -1;
   float costBenefit = 0.0f;
   uint32_t word = 0;
};

struct KaspPlacementEstimate {
   uint64_t words[4] = {0, 0, 0, 0};
};

// Cluster-wide limits on vCPUs and memory overcommit, fed with the counted hosts and VMs.
struct KaspAdmissionState {
   int32_t cores = 0;
   int32_t maxPerCoreMhz = 0;
   int32_t cpuMhz = 0;
   int32_t memMb = 0;
   int32_t vmVcpus = 0;
   int32_t vmMemMb = 0;
   int32_t maxVcpusPct = -1;
   int32_t maxMemOvercommitPct = -1;

   // Assigning a fresh value clears the limits as well as the sums: both percentages go back to
   // -1. SetLimits therefore has to come after Init, and so do AddHost and AddVm.
   void Init() { *this = KaspAdmissionState(); }
   void SetLimits(const KaspOptions &options);
   void AddHost(const KaspHost &host);
   void AddVm(const KaspVm &vm);
   // The checks are const and can't count the consumer they look at. Of two consumers checked one
   // after the other, the second is measured against the same sums as the first unless AddVm is
   // called in between.
   bool CheckVcpus(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault) const;
   bool CheckMemoryOvercommit(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault) const;
   bool Check(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault) const;
};

struct KaspNetworkEntry {
   uint64_t hostId = kKaspNoId;
   float freeCpu = 0.0f;
   float freeMem = 0.0f;
   float freeNet0 = 0.0f;
   float freeNet1 = 0.0f;
   // Tells an entry that was never filled from a host that really has nothing free, since the four
   // shares are 0 in both cases.
   bool valid = false;
};

class KaspSnapshot : public Brask::ObjectImpl {
public:
   virtual int32_t GoodnessToStars(float goodness) const = 0;
   // The default answers four zero words whatever the consumer and host, so a snapshot that has no
   // estimates needs no override. GoodnessToStars, in contrast, is pure and has to be supplied.
   virtual KaspPlacementEstimate GetPlacementEstimate(const KaspResourceConsumerInfo &, uint64_t) const {
      return KaspPlacementEstimate();
   }
   virtual uint32_t GetPlacementCode(const KaspResourceConsumerInfo &) const { return 7; }
};

// The copyable scalars of a run; the counted containers are copied by Assign.
struct KaspAlgoFields {
   // A member-wise copy of this struct takes along any field added here. A Ref placed here would
   // then be shared between a run and its clone instead of duplicated, which is why the wrappers
   // live in KaspAlgo.
   std::vector<uint32_t> resources;
   // The arrays of five in this struct have the same length as metric in KaspAlgo, so a further
   // resource means widening all of them together, along with the loops over them.
   float maxNormalizedLoad[5] = {};
   float minGoodness = 0.0f;
   bool missingHostStats = false;
   bool inRecursion = false;
   int32_t vmCount = 0;
   int64_t totalCapacity[5] = {};
   int32_t poweredOnCapacity[5] = {};
   int32_t clusterDemand[4][5] = {};
   float stablePercentile[5] = {};
   KaspAdmissionState admission;
   // Using operator[] on an id not seen yet inserts {0, 0}, so counting needs no set-up. An entry
   // of {2, 1} reads as two moves leaving the host and one arriving.
   std::map<uint64_t, std::pair<int32_t, int32_t>> movesPerHost;  // out, in
   int32_t totalMoves = 0;
   // Starts at -1, which no count of moves can equal, so a limit not worked out yet differs from a
   // limit of 0.
   int32_t maxMovesPerHost = -1;
   float avgVmsPerHost = 0.0f;
   float avgMigrationSecs = 0.0f;
   int32_t avgMemDelta = 0;
   int32_t avgMigrationCpuOverhead = 0;
   std::vector<KaspNetworkEntry> networkTable;
   float networkSums[3] = {};
   bool lastRecursionLevel = false;
   // The one flag here that starts out true; a run that must not recurse has to clear it
   // explicitly.
   bool recursionAllowed = true;
   bool placing = false;
   bool checkPairwiseImbalance = false;
   bool domainFlag = false;
   bool fixingSpares = false;
   KaspFaultMap faults;
};

// With the plain fields in a base of their own, they can be copied in one assignment through
// KaspAlgoFields, leaving the reference-counted object base alone.
class KaspAlgo : public KaspSnapshot, public KaspAlgoFields {
public:
   using VmMap = std::map<uint64_t, Brask::Ref<KaspRebalVm>>;
   using HostMap = std::map<uint64_t, Brask::Ref<KaspRebalHost>>;

   KaspAlgo(KaspRebalanceModule *module, KaspDomainConfig *domain);
   ~KaspAlgo() override;

   const KaspOptions &GetOptions() const;

   // Scoring.
   void CreateMetrics();
   void ComputeMetrics();
   void SetMinGoodness();
   float GetStarThreshold(int32_t stars) const;
   int32_t GoodnessToStars(float goodness) const override;
   // The source is a pointer and the target a reference, so the signature lets only the source be
   // absent, as for a consumer that is on no host yet.
   KaspMetricMove MakeMetricMove(const KaspRebalHost *source, const KaspRebalHost &target,
                                 const KaspResourceConsumerInfo &consumer, uint32_t resource) const;
   float GetMoveGain(const KaspMove &move, uint32_t resource, float &sourceBefore, float &targetAfter) const;
   float GetGroupMoveGain(const KaspMove &move, uint32_t resource, float &sourceBefore, float &targetAfter) const;
   virtual float EvaluateCandidate(KaspMove &move) const;
   // This default and the next belong together: the 0 here means "no base", not "a base of zero".
   // An override has to make HasBaseGoodness answer true as well, or callers that ask it first
   // will ignore the value.
   virtual float GetBaseGoodness(const float *) const { return 0.0f; }
   virtual bool HasBaseGoodness() const { return false; }
   float GetWeightedImbalance() const;
   // The 5 in the parameter is not enforced: the array decays to a pointer, so the caller must
   // pass a full five entries, one for each metric slot.
   void UpdatePeaks(const KaspMetricMove moves[5]);
   virtual void ApplyMove(KaspResourceConsumerInfo &consumer, KaspRebalHost *target, KaspRecommendation *rec);
   void MoveVm(KaspRebalVm &vm, KaspRebalHost &source, KaspRebalHost &target);
   void AssignToHost(KaspResourceConsumerInfo &consumer, uint64_t hostId);
   void CollectHosts(uint32_t state, KaspIdSet &out) const;
   void CollectBalancedHosts(uint32_t state, KaspIdSet &out) const;
   void CollectActiveHosts(KaspIdSet &out) const;
   uint32_t SumCapacity(uint32_t state, uint32_t resource) const;

   // Answers the stored count and not vms.size(), so code that changes the map has to keep vmCount
   // in step if the two are meant to agree.
   virtual int32_t GetVmCount() const { return vmCount; }
   virtual void GetResourceWeights(const float ratio[2], float weights[2]) const;
   virtual void ComputeMaxNormalizedLoad();

   // The lookup is const but hands out a modifiable wrapper, because constness of the map does not
   // reach through a Ref. The pointer carries no count: take a Ref to keep the wrapper past its
   // removal from the map.
   KaspRebalHost *FindHost(uint64_t id) const;
   KaspRebalVm *FindVm(uint64_t id) const;

   // Raw pointers without a count, so holding the algorithm does not keep the module or the domain
   // alive.
   KaspRebalanceModule *module;
   KaspDomainConfig *domain;
   // An ordered map, so passes over the VMs run in ascending id order and don't depend on the
   // order of insertion. Equal inputs thus get visited alike from run to run.
   VmMap vms;
   HostMap hosts;
   Brask::Ref<KaspGoodnessMetric> metric[5];
   // The methods below name entries by index into this list. An index taken before an erase is
   // stale afterwards for every entry behind the erased one.
   KaspRecommendationList::List recommendations;
   std::map<uint64_t, Brask::Ref<KaspRebalGroup>> groups;
   Brask::Ref<KaspRebalGroup> rootGroup;
   // The affinity groups of the run; VMs point at them without a count.
   std::vector<Brask::Ref<KaspAffinGroupInfo>> affinGroups;

protected:
   // Enters or leaves the capacity states, keeping the powered-on sums and the metrics right.
   void SetHostState(KaspRebalHost &host, uint32_t state);
};

class KaspRebalanceAlgorithm : public KaspAlgo {
public:
   KaspRebalanceAlgorithm(KaspRebalanceModule *module, KaspDomainConfig *domain,
                          const Brask::Ref<ClusterConfigInternal> &options);
   ~KaspRebalanceAlgorithm() override;

   void Initialize(bool isRecursive);
   void BuildNetworkTable();

   // Entitlements and set-up.
   void DistributeEntitlements(uint32_t kind);
   Brask::Ref<KaspRebalGroup> BuildGroupTree(const Brask::Ref<KaspGroup> &modelGroup);
   void AttachVmsToHosts();
   void SetMarkedForSet(const KaspIdSet &vmIds, uint8_t flag);
   void RecomputeAllocatedTotals();
   // Answers a plain reference, either to the argument or to its group, and passes no ownership;
   // the caller has to keep the underlying object alive.
   static KaspResourceConsumerInfo &ConsumerOrGroup(KaspResourceConsumerInfo &consumer, bool useGroup);
   virtual void BuildVmAffinityGroups();

   // Recommendations.
   using RecSet = std::set<Brask::Ref<KaspRecommendation>, KaspRecommendation::BySequence>;
   using List = KaspRecommendationList::List;
   virtual void ApplyRecommendation(KaspMove &move);
   // The index rec ended at; the list size when nothing was added.
   virtual size_t AddRecommendation(KaspMove &move, const Brask::Ref<KaspRecommendation> &rec);
   // The signed delta lets one method both book moves and take them back. A recommendation counted
   // with 1 has to be counted again with -1 when it is dropped, or its hosts go on using up their
   // share of maxMovesPerHost.
   void CountMoves(const KaspRecommendation &rec, int32_t delta);
   virtual bool ApplyActions(const KaspRecommendation &rec);
   void MakeMigrationActions(const KaspResourceConsumerInfo &consumer, uint64_t targetHostId,
                             std::vector<Brask::Ref<KaspActionBase>> &out) const;
   virtual void MakeNoCompatibleHostFault(bool notRuleCaused, const std::string &vmName,
                                          Brask::Ref<Pektra::MethodFault> &out) const;
   static void AppendRecommendations(uint32_t actionType, KaspRecommendation &into, const KaspRecommendation &from,
                                     bool copy);
   static void CopyRecommendationList(const List &from, List &to);

   // The recommendation list and its conflict checks.
   void CollectInvolving(size_t first, size_t end, uint64_t hostId, bool alsoPower, RecSet &out) const;
   // The result is a set ordered by sequence number, so a blocker met through two different hosts
   // appears once. A copied recommendation bears its original's number and counts as the same
   // entry.
   void CollectBlockingRecommendations(size_t first, size_t end, const KaspRecommendation &rec, RecSet &out) const;
   size_t AddMoveRecommendation(KaspMove &move, const Brask::Ref<KaspRecommendation> &rec);
   void FoldIntoRecommendation(KaspMove &move, const Brask::Ref<KaspRecommendation> &bookmark);
   // Unlinks the recommendation at index from the graph and the list; the index of the next one.
   size_t EraseRecommendation(size_t index);
   void EraseEquivalent(const KaspRecommendation &bookmark);
   void MergeAllRecommendations(int32_t rating, int32_t reason);
   uint32_t CheckMoveAgainstRecommendations(const List &list, const KaspMove &move,
                                            std::vector<size_t> &involved) const;
   bool HasConflict(const KaspMove &move) const;
   bool HasPendingArrival(const List &list, uint64_t hostId) const;
   bool CanAddMove(KaspResourceConsumerInfo &consumer, uint32_t reason, uint64_t hostId);
   bool PassesPlacementChecks(KaspResourceConsumerInfo &consumer, uint32_t reason, uint64_t hostId);
   uint64_t HostOfRecommendation(const KaspRecommendation &rec, uint64_t vmId) const;
   void AddInitialPlacement(KaspResourceConsumerInfo &consumer, uint64_t hostId, bool apply,
                            const Brask::Ref<KaspRecommendation> &rec);
   // What power actions name a host by: the hash of its reference; -1 for an unknown host.
   uint64_t PowerIdOf(uint64_t hostId) const;

   // Move evaluation.
   virtual float CostBenefit(KaspMove &move);
   // Both durations are in milliseconds, while avgMigrationSecs is in seconds: an average of 12.5
   // has to come in here as 12500.
   float ResourceCostBenefit(const KaspMove &move, uint32_t resource, int64_t migrationMs, int64_t downtimeMs,
                             float &ratio) const;
   virtual bool CostBenefitCheck(KaspMove &move);
   // Candidates best first; the best and possibly the stay entry go to out. Answers their count.
   int32_t BestMove(const KaspRebalVm &vm, const std::vector<KaspMove> &candidates, uint64_t currentHostId,
                    KaspMove out[2]);
   void TakeNetworkShares(uint64_t hostId, const KaspRebalVm &vm);
   virtual Brask::Ref<KaspRecommendation> MakeRecommendation(KaspMove &move);
   void LogMove(const KaspMove &move, const std::string &tag, const char *what, bool isRecommended,
                const char *extra) const;

   // Constraint corrections.
   void CorrectConstraints(uint32_t &mode, const KaspIdSet &softViolators);
   bool FindSoftViolators(KaspIdSet &soft, KaspIdSet &quarantine) const;
   bool DropSoftRulesIfOverutilized(KaspIdSet &soft, KaspIdSet &quarantine) const;
   // The parameter hides the member of the same name. The parameter lists bare VM ids, while the
   // member holds pairs of id and reason and is reachable here only through this->toCorrect.
   // CorrectQuarantine below has the same trap.
   void CorrectSoftRules(bool alsoQuarantine, const KaspIdSet &set, std::vector<uint64_t> &toCorrect);
   void CorrectQuarantine(const KaspIdSet &set, std::vector<uint64_t> &toCorrect);
   void EnforceSoftRuleHost(KaspRebalVm &vm, uint64_t hostId);
   void EnforceNonQuarantinedHost(KaspRebalVm &vm, uint64_t hostId);
   void UpdateGroupHostSet(KaspRebalVm &vm);
   bool FixHostAdmissionViosSpares();
   void PowerOnHostsOfPinnedVms();
   virtual bool CheckConflicts(const KaspMove &move);
   // The depth is passed by value here and in the other repair and placement methods, so a nested
   // attempt can't change its caller's depth; a caller has to pass the increased number on itself.
   virtual bool MakeRoom(uint64_t hostId, uint32_t reason, KaspResourceConsumerInfo &consumer,
                         const KaspIdSet &candidates, bool applyDirectly, bool fixing, int32_t depth);

   // Best-host search, affinity joining and host repair.
   void SearchBestHost(uint32_t reason, KaspResourceConsumerInfo &consumer, const KaspIdSet &hostIds, KaspMove &best,
                       KaspFaultMap &faults);
   void RecordGroupFaults(uint32_t reason, const KaspResourceConsumerInfo &consumer, KaspFaultMap &faults) const;
   void RecordPowerOnFault(const KaspRebalVm &vm, const KaspFaultMap &from, KaspFaultMap &to) const;
   void TryAffinityMove(KaspResourceConsumerInfo &consumer, uint64_t hostId, KaspMove &best, KaspFaultMap &faults);
   Brask::Ref<KaspAffinSetInfo> RebuildAffinitySet(const KaspResourceConsumerInfo &consumer) const;
   using SetList = std::vector<Brask::Ref<KaspAffinSetInfo>>;
   void CollectAffinitySetsOfVm(const KaspRebalVm &vm, SetList &sets, KaspIdSet &seenIds) const;
   bool PlaceAffinitySet(KaspAffinSetInfo &set, bool flag, const KaspIdSet &candidates, int32_t depth, bool &madeRoom);
   // The tried set is passed by reference and so outlives a single call; handing the same set to
   // the next call lets it know which attempts were already made.
   bool TryAffinitySets(const SetList &sets, bool flag, const KaspIdSet &candidates, int32_t depth, KaspIdSet &tried,
                        bool &madeRoom);
   bool JoinAffinityGroups(KaspRebalHost *host, const KaspIdSet &candidates, int32_t depth);
   bool ViolatesAntiAffinity(const KaspRebalVm &vm, uint64_t hostId) const;
   bool FixAntiAffinityOnHost(KaspRebalHost &host, const KaspIdSet &candidates, int32_t depth);
   bool FixOverReservedHost(KaspRebalHost &host, const KaspIdSet &candidates, bool severe, int32_t depth);
   void EvacuateHost(KaspRebalHost &host, const KaspIdSet &candidates, int32_t depth);
   // Signed, unlike the other placement methods that answer a host id as uint64_t, so a negative
   // answer is possible and has to be ruled out before the value is used as an id.
   int64_t PlaceNextToAffineVms(KaspRebalVm &vm, KaspIdSet &candidates, uint64_t currentHostId, bool apply,
                                KaspFaultMap &faults);

   // Power proposals and failover capacity.
   bool HasFailoverCapacity() const;
   void GetFailoverShortfall(int64_t shortfall[2]) const;
   bool WouldCoverShortfall(uint64_t hostId, uint32_t state);
   // The pointers put in out are uncounted and refer to wrappers that the hosts map owns, so they
   // are good only while those entries stay in the map.
   bool CollectStandbyHosts(KaspIdSet &ids, std::vector<KaspRebalHost *> &out) const;
   bool CanStandbyCoverShortfall();
   // Success and attempted are reported apart, so a caller can tell a try that failed from a case
   // where nothing was tried.
   bool ProposePowerOns(uint32_t reason, bool oneRecommendation, bool &attempted);
   bool FixFailoverCapacity(bool strict, uint32_t reason);
   // A pointer where the other collectors take a reference, which leaves room for a caller that
   // wants the marking without the list.
   void MarkIdleHostsStandby(KaspIdSet *out);
   Brask::Ref<KaspActionPower> MakePowerOnAction(uint64_t hostId);
   Brask::Ref<KaspRecommendation> MakePowerRecommendation(uint64_t hostId, bool powerOn, int32_t stars);
   Brask::Ref<KaspRecommendation> SetHostStateAndRecommend(KaspRebalHost &host, uint32_t state, int32_t stars);
   void RecordStandbyFault(uint32_t reason);
   void RecordFailoverFault(uint32_t reason, uint64_t vmId);
   void RecordFailoverFaults(uint32_t reason, const std::vector<Brask::Ref<KaspInitPlaceGroup>> &groups);

   // Host choice for a VM.
   uint64_t ChooseHost(uint32_t reason, KaspRebalVm &vm, const KaspIdSet &candidates, bool applyDirectly,
                       bool tryStandby, int32_t depth);
   uint64_t TryProposedHosts(uint32_t reason, KaspRebalVm &vm, const KaspIdSet &candidates, KaspFaultMap &faults);
   uint64_t TryStandbyHosts(uint32_t reason, KaspRebalVm &vm, const KaspIdSet &candidates);
   uint64_t PlaceWithAffinity(KaspRebalVm &vm, bool tryAll);
   virtual uint64_t PlaceVmWithAdmission(KaspRebalVm &vm, uint64_t hostId, bool apply, KaspFaultMap &faults);
   virtual void AddPlacement(KaspRebalVm &vm, uint64_t hostId, int32_t stars, bool apply);
   virtual uint64_t PlaceOnBestHost(KaspRebalVm &vm, const KaspIdSet &candidates, uint64_t currentHostId, bool apply,
                                    KaspFaultMap &faults);
   virtual uint64_t MandatoryMove(uint32_t reason, int32_t stars, KaspRebalVm &vm, const KaspIdSet &candidates,
                                  int32_t depth);
   uint64_t ReturnHostFromRecommendations(KaspRebalVm &vm, size_t first);

   // VMs the soft-rule and quarantine corrections hand to the placement passes, with their reason.
   std::vector<std::pair<uint64_t, uint32_t>> toCorrect;

   // A new algorithm holding a deep copy of this one's state.
   virtual Brask::Ref<KaspRebalanceAlgorithm> Clone() const;
   // Virtual so that a derived class can add its own fields to a clone. An override has to call
   // AssignState too, or the base part of the clone is left as the empty constructor made it.
   virtual void Assign(const KaspRebalanceAlgorithm &other) { AssignState(other); }
   // Copies every field of other: wrappers, trees and recommendations deep.
   void AssignState(const KaspRebalanceAlgorithm &other);

   // Counted, so unlike the module and the domain the options stay alive for as long as the
   // algorithm does.
   Brask::Ref<ClusterConfigInternal> optionsHolder;

private:
   // An empty algorithm for Clone to fill.
   KaspRebalanceAlgorithm(KaspRebalanceModule *module, KaspDomainConfig *domain,
                          const Brask::Ref<ClusterConfigInternal> &options, bool empty);
   // The same five vectors go through this method and the next, so they have to be filled here
   // before SetStablePercentiles reads them.
   void InitVmDemandAndAverages(std::vector<float> stable[5]);
   void SetStablePercentiles(std::vector<float> stable[5]);
   void SetMaxMovesPerHost();

   // Entitlement passes.
   void BuildRecords(KaspRebalGroup &group, uint32_t kind);
   void SetGroupRecord(KaspRebalGroup &group, uint32_t kind);
   void SetVmRecord(KaspRebalVm &vm, uint32_t kind);
   void Aggregate(KaspRebalGroup &group, uint32_t kind);
   void SetRootRecord(uint32_t kind);
   // The step comes from KaspEntitlementStep: a remainder of 1200 gives 12, one of 9000 gives 50,
   // and one of 300 gives 5 for CPU kinds but 3 for memory kinds. The lower bound keeps the step
   // above zero once rem / 100 falls to 0, so a pass still makes progress. It also means that a
   // step can exceed what is left: 3 remaining still gives 5 for CPU.
   void Distribute(KaspRebalGroup &group, uint32_t kind);
};

// The step a distribution pass hands out from a remainder: rem / 100 within [5, 50] for CPU kinds
// and [2, 50] for memory kinds.
int64_t KaspEntitlementStep(int64_t rem, uint32_t kind);

// The allocation block of a tree node, or none.
KaspAllocation *KaspAllocationOf(KaspNode &node);
