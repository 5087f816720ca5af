/*
 * Runs single passes of KaspRebalanceAlgorithm on a small cluster and checks the recommendations,
 * faults and host contents they leave. A test adds VMs to the world, sets reservations, rules and
 * options, and then builds the algorithm, which has its own VM and host objects, reached through
 * FindVm and FindHost. Several tests then write to those objects or to the recommendation list to
 * reach a state directly. Two subclasses replace one virtual method each, so that the decision
 * around it can be checked without its real result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using KaspTesting::World;

// One recommendation with one migration; tests that need a larger one append to its actions.
Ref<KaspRecommendation> Migration(uint64_t vm, uint64_t from, uint64_t to) {
   auto rec = MakeRef<KaspRecommendation>(3, 10);
   rec->_actions.push_back(MakeRef<KaspActionGlimov>(vm, from, to));
   return rec;
}

// The consumer is the algorithm's own VM object, so the VM must have been added before the
// algorithm was built. Stars and cost-benefit keep their defaults unless the test sets them.
KaspMove MoveOf(KaspRebalanceAlgorithm &algo, uint64_t vmId, uint64_t host, uint32_t reason = 46) {
   KaspMove move;
   move.consumer = Ref<KaspResourceConsumerInfo>(algo.FindVm(vmId));
   move.targetHost = host;
   move.reason = reason;
   return move;
}

// The amount and its flag are set together. The tests call this before building the algorithm.
void SetCpuReservation(const Ref<KaspVm> &vm, int32_t mhz) {
   vm->_alloc.blocks[kKaspCpu].reservation = mhz;
   vm->_alloc.blocks[kKaspCpu].reservationSet = true;
}

// Three powered-on hosts 1..3.
struct Passes : ::testing::Test {
   // The test library makes a new fixture for each test, so VMs, options and recommendations do
   // not carry over from one to the next.
   Passes() {
      for (uint64_t h = 1; h <= 3; ++h) {
         world.AddHost(h);
      }
   }
   World world;
};

TEST_F(Passes, MovesAgainstTheList) {
   world.AddVm(10, kKaspRunning, 1);
   world.AddVm(11, kKaspRunning, 3);
   world.AddVm(12, kKaspRunning, 3);
   auto algo = world.Build();
   std::vector<size_t> involved;
   KaspMove move = MoveOf(*algo, 10, 3);
   // With nothing in the list a move of a real VM gives 1, while a consumer group without VMs
   // gives 0 below.
   EXPECT_EQ(algo->CheckMoveAgainstRecommendations({}, move, involved), 1u);
   KaspMove empty;
   empty.consumer = MakeRef<KaspVmAffinGroupInfo>();
   EXPECT_EQ(algo->CheckMoveAgainstRecommendations({}, empty, involved), 0u);

   // Moves VM 10 again and VM 11 off the target: r = 2 with one involved recommendation.
   auto both = Migration(10, 1, 2);
   // A second action in the same recommendation, so two related migrations still count as one
   // involved recommendation.
   both->_actions.push_back(MakeRef<KaspActionGlimov>(11, 3, 1));
   algo->recommendations = {both};
   EXPECT_EQ(algo->CheckMoveAgainstRecommendations(algo->recommendations, move, involved), 2u);
   EXPECT_FALSE(algo->HasConflict(move));  // not relocating
   // Relocating alone is not a conflict while one recommendation is involved. It becomes one when
   // the migration of VM 12 off host 3, the target, joins the list as a second.
   algo->FindVm(10)->relocating = true;
   EXPECT_FALSE(algo->HasConflict(move));
   algo->recommendations.push_back(Migration(12, 3, 2));
   EXPECT_TRUE(algo->HasConflict(move));
}

TEST_F(Passes, BlockingRecommendations) {
   world.AddVm(10, kKaspRunning, 1);
   world.AddVm(11, kKaspRunning, 2);
   auto algo = world.Build();
   auto hostRef = algo->FindHost(2)->_moRef;
   auto powerOff = MakeRef<KaspRecommendation>(3, 8);
   powerOff->_actions.push_back(MakeRef<KaspActionPower>(hostRef, false, false));
   auto leaving = Migration(11, 2, 3);
   // Both entries concern host 2: one powers it off, the other takes VM 11 away from it. A
   // migration to host 2 is expected to be blocked by both.
   algo->recommendations = {powerOff, leaving};

   auto arriving = Migration(10, 1, 2);
   KaspRebalanceAlgorithm::RecSet blocking;
   algo->CollectBlockingRecommendations(0, 2, *arriving, blocking);
   EXPECT_EQ(blocking.size(), 2u);

   auto powered = MakeRef<KaspRecommendation>(3, 10);
   auto powerOn = MakeRef<KaspActionPower>(hostRef, true, false);
   auto glimov = MakeRef<KaspActionGlimov>(10, 1, 2);
   // Ties the migration to the power-on of its target within the same recommendation. With that
   // power-on included, the listed power-off no longer blocks, and only the departure of VM 11
   // does.
   KaspActionBase::AddPrerequisite(glimov.GetPtr(), powerOn.GetPtr());
   powered->_actions = {powerOn, glimov};
   // Emptied so that results of the first call cannot count in the second.
   blocking.clear();
   algo->CollectBlockingRecommendations(0, 2, *powered, blocking);
   ASSERT_EQ(blocking.size(), 1u);
   EXPECT_EQ(blocking.begin()->GetPtr(), leaving.GetPtr());
}

TEST_F(Passes, FoldingAndMerging) {
   world.AddVm(10, kKaspRunning, 1);
   world.AddVm(11, kKaspRunning, 1);
   world.AddVm(12, kKaspRunning, 1);
   auto algo = world.Build();
   algo->recommendations = {Migration(11, 1, 2), Migration(12, 1, 3)};
   // This recommendation is not in the list, yet the fold must still leave a single one: the
   // migrations of VMs 11 and 12 plus the new move make three actions.
   auto missing = MakeRef<KaspRecommendation>(0, 27);
   KaspMove move = MoveOf(*algo, 10, 2, 5);
   move.stars = 5;
   algo->FoldIntoRecommendation(move, missing);
   ASSERT_EQ(algo->recommendations.size(), 1u);
   EXPECT_EQ(algo->recommendations[0]->_actions.size(), 3u);
   // Folding also carries out the move in the algorithm's own hosts, not only in the list.
   EXPECT_EQ(algo->FindHost(2)->vms.count(10), 1u);

   auto first = Migration(11, 1, 2);
   auto second = Migration(11, 1, 2);
   first->_actions.front()->_state = 2;
   second->_actions.front()->_state = 0;
   // The two recommendations hold three actions, of which the migration of VM 11 occurs twice, so
   // two remain. The kept one starts with state 2 and takes 0 from its later equal; the rating is
   // the first argument of the merge.
   second->_actions.push_back(MakeRef<KaspActionGlimov>(12, 1, 3));
   algo->recommendations = {first, second};
   algo->MergeAllRecommendations(4, 10);
   ASSERT_EQ(algo->recommendations.size(), 1u);
   ASSERT_EQ(algo->recommendations[0]->_actions.size(), 2u);
   EXPECT_EQ(algo->recommendations[0]->_actions.front()->_state, 0u);
   EXPECT_EQ(algo->recommendations[0]->_rating, 4);
}

// Placements are matched by their VM and other actions in list order; either way the first equal
// action in the merged order is the one kept, and a later equal one only passes on its state.
TEST_F(Passes, MergingKeepsTheFirstEqualActionOfEachKind) {
   world.AddVm(11, kKaspRunning, 1);
   world.AddVm(20, kKaspToPlace, kKaspNoId);
   world.AddVm(21, kKaspToPlace, kKaspNoId);
   auto algo = world.Build();
   const KaspActionInitPlace::Estimate none{};
   // The result is held as the base type so that placements and migrations fit in one list.
   auto place = [&](uint64_t vm, uint64_t host, uint32_t state) {
      auto action = MakeRef<KaspActionInitPlace>(vm, host, world.hosts[host], true, none, 0);
      action->_state = state;
      return Ref<KaspActionBase>(action.GetPtr());
   };
   auto migrate = [](uint32_t state) {
      auto action = MakeRef<KaspActionGlimov>(11, 1, 2);
      action->_state = state;
      return Ref<KaspActionBase>(action.GetPtr());
   };
   auto rec = [](std::vector<Ref<KaspActionBase>> actions) {
      auto r = MakeRef<KaspRecommendation>(3, 11);
      r->_actions.assign(actions.begin(), actions.end());
      return r;
   };
   // These four are kept in variables because the test later compares pointers; comparing contents
   // could not tell which of two equal actions survived.
   Ref<KaspActionBase> firstPlace = place(20, 1, 2);
   Ref<KaspActionBase> firstMove = migrate(2);
   Ref<KaspActionBase> otherVm = place(21, 2, 2);
   Ref<KaspActionBase> otherHost = place(20, 2, 2);
   // Seven actions go in. The second recommendation repeats firstMove and firstPlace, in the
   // opposite order, and the third repeats otherVm, so four stay. A placement of VM 20 on host 2
   // is not equal to the one on host 1 and is kept.
   algo->recommendations = {rec({firstPlace, firstMove}), rec({migrate(0), place(20, 1, 0), otherVm}),
                            rec({otherHost, place(21, 2, 2)})};
   algo->MergeAllRecommendations(5, 11);
   ASSERT_EQ(algo->recommendations.size(), 1u);
   const auto &actions = algo->recommendations[0]->_actions;
   std::vector<KaspActionBase *> kept;
   for (const auto &a : actions) {
      kept.push_back(a.GetPtr());
   }
   EXPECT_EQ(kept, (std::vector<KaspActionBase *>{firstPlace.GetPtr(), firstMove.GetPtr(), otherVm.GetPtr(),
                                                  otherHost.GetPtr()}));
   // Both took state 0 from their later equals; the equal of otherVm carried 2, so its state stays
   // 2.
   EXPECT_EQ(firstPlace->_state, 0u);
   EXPECT_EQ(firstMove->_state, 0u);
   EXPECT_EQ(otherVm->_state, 2u);
}

TEST_F(Passes, InitialPlacementsAndTheirEdges) {
   world.AddVm(10, kKaspRunning, 1);
   world.AddVm(20, kKaspToPlace, kKaspNoId);
   // This VM already has host 2 pending before the algorithm is built, unlike VM 20.
   world.AddVm(21, kKaspToPlace, kKaspNoId)->_pendingHostId = 2;
   auto algo = world.Build();
   // VM 10 leaves host 1, the host VM 20 is placed on next, so the placement is expected to have
   // this recommendation as a prerequisite.
   auto leave = Migration(10, 1, 3);
   algo->recommendations = {leave};
   auto place = MakeRef<KaspRecommendation>(5, 11);
   algo->AddInitialPlacement(*algo->FindVm(20), 1, true, place);
   ASSERT_EQ(place->_actions.size(), 1u);
   EXPECT_EQ(place->_prerequisites.count(leave), 1u);
   EXPECT_EQ(algo->HostOfRecommendation(*place, 20), 1u);
   // A VM the recommendation does not place gives kKaspNoId.
   EXPECT_EQ(algo->HostOfRecommendation(*place, 99), kKaspNoId);
   EXPECT_EQ(algo->FindHost(1)->vms.count(20), 1u);
   EXPECT_TRUE(algo->HasPendingArrival(algo->recommendations, 1));

   auto pending = MakeRef<KaspRecommendation>(5, 11);
   algo->AddInitialPlacement(*algo->FindVm(21), 2, false, pending);
   // For the VM already pending on that host no action is made, but its recommendation still joins
   // the list, which then holds the departure, the placement and this one.
   EXPECT_TRUE(pending->_actions.empty());
   EXPECT_EQ(algo->recommendations.size(), 3u);

   // The list keeps its edges through the dump.
   KaspRecommendationList::AssignIndices(algo->recommendations);
   KaspTesting::DumpFile file;
   for (const auto &rec : algo->recommendations) {
      rec->Dump(file.Get());
   }
   file.Rewind();
   std::vector<KaspRecommendation *> read;
   // The references own the objects; the vector of plain pointers beside it is only what the
   // linking call takes, so held must live as long as read is used.
   std::vector<Ref<KaspRecommendation>> held;
   for (size_t i = 0; i < algo->recommendations.size(); ++i) {
      held.push_back(Ref<KaspRecommendation>(new KaspRecommendation(0, 0)));
      ASSERT_TRUE(held.back()->Read(file.Get()));
      read.push_back(held.back().GetPtr());
   }
   // Linking waits until all records are read, because an edge joins two list entries and both
   // must exist. Only the placement, at position 1, has an edge, to the departure at position 0.
   KaspLinkByPositions(read, KaspRecommendation::AddPrerequisite);
   EXPECT_EQ(read[1]->_prerequisites.count(read[0]), 1u);
   EXPECT_TRUE(read[0]->_prerequisites.empty());
   EXPECT_TRUE(read[2]->_prerequisites.empty());
}

// ---------------------------------------------------------------------------------------------

struct FixedCostBenefit : KaspRebalanceAlgorithm {
   using KaspRebalanceAlgorithm::KaspRebalanceAlgorithm;
   // Stores the fixed figure in the move as well as returning it, as the real method does in the
   // test of a single move below.
   float CostBenefit(KaspMove &move) override { return move.costBenefit = value; }
   float value = 0.0f;
};

TEST_F(Passes, CostBenefitAcceptance) {
   world.AddVm(10, kKaspRunning, 1);
   // Called for its effect, since the next statement uses world.domain directly. The algorithm is
   // made by hand because it has to be the subclass.
   world.Domain();
   auto algo = MakeRef<FixedCostBenefit>(world.module.GetPtr(), world.domain.GetPtr(),
                                         MakeRef<ClusterConfigInternal>(world.options));
   algo->Initialize(false);
   // At this figure a move of two stars is refused, while one of three stars is accepted and
   // raised to four.
   algo->value = -0.35f;
   KaspMove two = MoveOf(*algo, 10, 2, 1);
   two.stars = 2;
   EXPECT_FALSE(algo->CostBenefitCheck(two));
   KaspMove three = MoveOf(*algo, 10, 2, 1);
   three.stars = 3;
   EXPECT_TRUE(algo->CostBenefitCheck(three));
   EXPECT_EQ(three.stars, 4);

   // With the option off, every move passes although the figure is still -0.35. Stars rise by
   // three up to four: 0 becomes 3, and 1, 2 and 4 end at 4.
   ASSERT_EQ(world.options->SetBoolOption("CostBenefit", "0"), 0);
   for (int32_t stars : {0, 1, 2, 4}) {
      KaspMove m = MoveOf(*algo, 10, 2, 1);
      m.stars = stars;
      EXPECT_TRUE(algo->CostBenefitCheck(m));
      EXPECT_EQ(m.stars, std::min(stars + 3, 4));
   }

   // Equal ratios share the weight evenly; otherwise the resource with the higher ratio gets 0.75
   // and the other 0.25. The third row mirrors the second to show that neither resource is
   // favoured.
   struct {
      float cpu, mem, wCpu, wMem;
   } weights[] = {{1.0f, 1.0f, 0.5f, 0.5f}, {1.2f, 0.5f, 0.75f, 0.25f}, {0.5f, 1.2f, 0.25f, 0.75f}};
   for (const auto &w : weights) {
      float ratio[2] = {w.cpu, w.mem};
      float out[2];
      algo->GetResourceWeights(ratio, out);
      EXPECT_FLOAT_EQ(out[0], w.wCpu);
      EXPECT_FLOAT_EQ(out[1], w.wMem);
   }
}

TEST_F(Passes, CostBenefitOfAMove) {
   auto model = world.AddVm(10, kKaspRunning, 1);
   SetCpuReservation(model, 4000);
   world.AddVm(11, kKaspRunning, 1);
   auto algo = world.Build();
   KaspMove move = MoveOf(*algo, 10, 2, 10);
   // Runs the real calculation. No exact figure is expected, only that it is finite and equal to
   // the one stored in the move.
   float cb = algo->CostBenefit(move);
   EXPECT_EQ(cb, move.costBenefit);
   EXPECT_TRUE(std::isfinite(cb));
   Ref<KaspRecommendation> rec = algo->MakeRecommendation(move);
   ASSERT_NE(rec, nullptr);
   ASSERT_EQ(rec->_actions.size(), 1u);
   EXPECT_TRUE(rec->Involves(kKaspInvolvesVm, 10));
}

// ---------------------------------------------------------------------------------------------

TEST_F(Passes, OverutilizedClusterEnforcesNothing) {
   // VM 10 runs on host 1 but prefers host 2, so it breaks a soft rule throughout the test; only
   // the cluster demand changes.
   auto vm = world.AddVm(10, kKaspRunning, 1);
   vm->_preferredHosts = {2};
   auto algo = world.Build();
   // One unit above the total capacity is enough to count as overutilized, which gives mode 3 and
   // leaves the soft rules off.
   algo->clusterDemand[3][kKaspCpu] = static_cast<int32_t>(algo->totalCapacity[kKaspCpu]) + 1;
   uint32_t mode = 0;
   algo->CorrectConstraints(mode, {});
   EXPECT_EQ(mode, 3u);
   EXPECT_FALSE(algo->FindVm(10)->softRulesEnforced);

   // The same algorithm is used again without rebuilding, so the pass must work out enforcement
   // anew: now mode 2, with the VM listed for correction.
   algo->clusterDemand[3][kKaspCpu] = 0;
   mode = 0;
   algo->CorrectConstraints(mode, {});
   EXPECT_EQ(mode, 2u);
   EXPECT_TRUE(algo->FindVm(10)->softRulesEnforced);
   EXPECT_EQ(algo->toCorrect.size(), 1u);
}

TEST_F(Passes, ExemptQuarantinedHostSwitchesSets) {
   auto vm = world.AddVm(10, kKaspRunning, 1);
   vm->_preferredHosts = {1, 2};
   vm->_compatibleHosts = {1, 2};
   // Host 1, where the VM runs, is quarantined, but the VM is made exempt there after the build.
   world.Domain()._inQuarantine = {1};
   world.spi->quarantine = true;
   auto algo = world.Build();
   KaspRebalVm *own = algo->FindVm(10);
   own->quarantineExempt = {1};
   uint32_t mode = 0;
   algo->CorrectConstraints(mode, {});
   // The exemption leaves nothing to correct and no fault. The VM is still switched to its set
   // without quarantined hosts, so its compatible hosts shrink from 1 and 2 to 2 alone.
   EXPECT_EQ(mode, 1u);
   EXPECT_TRUE(algo->toCorrect.empty());
   EXPECT_TRUE(algo->faults.GetReasons().empty());
   EXPECT_TRUE(own->useNonQuarantined);
   EXPECT_EQ(own->GetCompatibleHosts(), (KaspIdSet{2}));
}

TEST_F(Passes, ThresholdFiveFaultsEveryViolator) {
   // Two violators, because the pass must record a fault for each and not stop at the first.
   for (uint64_t id : {10, 11}) {
      world.AddVm(id, kKaspRunning, 1)->_preferredHosts = {2};
   }
   world.Domain()._migrationThreshold = 5;
   auto algo = world.Build();
   uint32_t mode = 0;
   algo->CorrectConstraints(mode, {});
   // The mode is the one used when soft rules are enforced, yet nothing is listed for correction:
   // at threshold 5 each violator gets a fault instead.
   EXPECT_EQ(mode, 2u);
   EXPECT_TRUE(algo->toCorrect.empty());
   // Faults are found by reason and VM, then by host; the single host entry is host 1, where the
   // VM runs. The cast checks the kind of fault, since the entry is held through a base type.
   const KaspFaultMap::HostMap *first = algo->faults.Find(19, 10);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->size(), 1u);
   EXPECT_NE(dynamic_cast<Tamsk::Fault::SoftRuleVioCorrectionDisallowed *>(first->at(1).fault.GetPtr()), nullptr);
   ASSERT_NE(algo->faults.Find(19, 11), nullptr);
}

TEST_F(Passes, MakeRoomMovesAnotherVmFirst) {
   // The two reservations, 10000 and 8000, are chosen so that host 1 has to give up VM 10 before
   // it can take VM 20.
   SetCpuReservation(world.AddVm(10, kKaspRunning, 1, 5), 10000);
   SetCpuReservation(world.AddVm(20, kKaspToPlace, kKaspNoId, 4), 8000);
   ASSERT_EQ(world.options->SetIntOption("MaxRecursionDepth", "0"), 0);
   auto disabled = world.Build();
   EXPECT_FALSE(disabled->MakeRoom(1, 11, *disabled->FindVm(20), {1, 2}, true, false, 0));

   // A second algorithm is built so that the run with depth 1 does not depend on what the refused
   // attempt did.
   ASSERT_EQ(world.options->SetIntOption("MaxRecursionDepth", "1"), 0);
   auto algo = world.Build();
   ASSERT_TRUE(algo->MakeRoom(1, 11, *algo->FindVm(20), {1, 2}, true, false, 0));
   EXPECT_EQ(algo->FindHost(1)->vms.count(20), 1u);
   EXPECT_EQ(algo->FindHost(1)->vms.count(10), 0u);
   EXPECT_EQ(algo->FindHost(2)->vms.count(10), 1u);
   // One recommendation, covering the VM that had to leave.
   ASSERT_EQ(algo->recommendations.size(), 1u);
   EXPECT_TRUE(algo->recommendations[0]->Involves(kKaspInvolvesVm, 10));
   EXPECT_FALSE(algo->inRecursion);
   // 10000 has gone with VM 10 and 8000 has come with VM 20, so the host's totals follow the
   // moves.
   EXPECT_EQ(algo->FindHost(1)->reserved[kKaspCpu], 8000);
}

// ---------------------------------------------------------------------------------------------

TEST_F(Passes, SearchBestHost) {
   world.AddVm(10, kKaspRunning, 1)->_numVcpus = 4;
   world.AddVm(20, kKaspToPlace, kKaspNoId);
   auto algo = world.Build();
   KaspMove best;
   KaspFaultMap faults;
   KaspRebalVm *vm = algo->FindVm(20);
   // No entitlement on any resource: the first host that passes, although host 1 is loaded.
   GetAllocationRecord(vm->allocation, 2).entitled = 0;
   GetAllocationRecord(vm->allocation, 8).entitled = 0;
   // Loads host 1 through its running VM, so that load would count against it if the search
   // compared hosts.
   GetAllocationRecord(algo->FindVm(10)->allocation, 2).entitled = 8000;
   // The entitlements were edited directly, so the host's totals and then the metrics are computed
   // again before the search.
   algo->FindHost(1)->RecomputeTotals();
   algo->ComputeMetrics();
   algo->SearchBestHost(11, *vm, {1, 2, 3}, best, faults);
   EXPECT_EQ(best.targetHost, 1u);

   // With demand, the two empty hosts are equally good and the lower id wins.
   GetAllocationRecord(vm->allocation, 2).entitled = 1000;
   // A fresh move, so that the previous result cannot compete with or pass for the new one.
   best = KaspMove();
   algo->SearchBestHost(11, *vm, {1, 2, 3}, best, faults);
   EXPECT_EQ(best.targetHost, 2u);
   EXPECT_TRUE(faults.GetReasons().empty());

   // Changed on the model VM after the build. With no compatible host the move keeps no consumer,
   // and a fault is filed under reason 11, the one passed in.
   vm->GetModelVm()->_compatibleHosts = {};
   best = KaspMove();
   algo->SearchBestHost(11, *vm, {1, 2}, best, faults);
   EXPECT_EQ(best.consumer, nullptr);
   EXPECT_NE(faults.Find(11, 20), nullptr);

   KaspRebalVm *pinned = algo->FindVm(10);
   // Here the VM itself is barred from balancing, so its fault is stored under kKaspNoId and not
   // under a particular host.
   pinned->GetModelVm()->_balancingMode = 0;
   KaspFaultMap pinnedFaults;
   best = KaspMove();
   algo->SearchBestHost(11, *pinned, {2, 3}, best, pinnedFaults);
   EXPECT_EQ(best.consumer, nullptr);
   KaspFaultEntry entry;
   ASSERT_TRUE(pinnedFaults.Get(11, 10, kKaspNoId, entry));
   EXPECT_NE(dynamic_cast<Tamsk::Fault::LodunDisabledOnVm *>(entry.fault.GetPtr()), nullptr);
}

// Records the stars each repair asks for and answers kKaspNoId, so no VM moves and the repair
// under test reports failure.
struct StarsRecorder : KaspRebalanceAlgorithm {
   using KaspRebalanceAlgorithm::KaspRebalanceAlgorithm;
   uint64_t MandatoryMove(uint32_t, int32_t stars, KaspRebalVm &, const KaspIdSet &, int32_t) override {
      asked.push_back(stars);
      return kKaspNoId;
   }
   std::vector<int32_t> asked;
};

TEST_F(Passes, RepairStarsFollowTheWorstRatio) {
   world.AddVm(10, kKaspRunning, 1);
   world.Domain();
   // With a capacity of 1000 the ratios are 1.25, 1.05 and 1.9, which ask for 2, 1 and 4 stars.
   // The last case repeats 1.25 at threshold 3, where no move is requested at all.
   struct {
      int32_t reserved;
      uint32_t threshold;
      std::vector<int32_t> asked;
   } cases[] = {{1250, 1, {2}}, {1050, 1, {1}}, {1900, 1, {4}}, {1250, 3, {}}};
   for (const auto &c : cases) {
      world.Domain()._migrationThreshold = c.threshold;
      auto algo = MakeRef<StarsRecorder>(world.module.GetPtr(), world.domain.GetPtr(),
                                         MakeRef<ClusterConfigInternal>(world.options));
      algo->Initialize(false);
      KaspRebalHost &host = *algo->FindHost(1);
      // Written after Initialize, which would otherwise leave the capacity and reservation that
      // follow from the world; the zero host reservation keeps the ratio to these two numbers.
      host.capacity[kKaspCpu] = 1000;
      host.reserved[kKaspCpu] = c.reserved;
      host.hostReservation[kKaspCpu] = 0;
      GetAllocationRecord(algo->FindVm(10)->allocation, 3).entitled = 1;
      EXPECT_FALSE(algo->FixOverReservedHost(host, {2, 3}, false, 0)) << c.reserved;
      EXPECT_EQ(algo->asked, c.asked) << c.reserved << " threshold " << c.threshold;
   }
}

TEST_F(Passes, PlaceNextToAffineVmsTakesTheirHosts) {
   world.AddVm(11, kKaspRunning, 2);
   auto placing = world.AddVm(10, kKaspToPlace, kKaspNoId);
   placing->AddAffineVm(11);
   SetCpuReservation(placing, 20000);  // fits no host
   auto algo = world.Build();
   KaspIdSet candidates{1, 2, 3};
   KaspFaultMap faults;
   int64_t result = algo->PlaceNextToAffineVms(*algo->FindVm(10), candidates, kKaspNoId, true, faults);
   // The host of VM 11 is a candidate but cannot hold the reservation. The result is -1, and host
   // 2 is taken out of the candidates, so a caller can go on with 1 and 3.
   EXPECT_EQ(result, -1);
   EXPECT_EQ(candidates, (KaspIdSet{1, 3}));
   EXPECT_TRUE(algo->recommendations.empty());

   // Now the affine VM's host is not among the candidates, so the rule cannot be met there: the
   // result is 1, with a rule violation recorded. The first key, 11, is a reason and only happens
   // to equal that VM's id.
   KaspIdSet elsewhere{1, 3};
   EXPECT_EQ(algo->PlaceNextToAffineVms(*algo->FindVm(10), elsewhere, kKaspNoId, true, faults), 1);
   KaspFaultEntry entry;
   ASSERT_TRUE(faults.Get(11, 10, kKaspNoId, entry));
   EXPECT_NE(dynamic_cast<Tamsk::Fault::RuleViolation *>(entry.fault.GetPtr()), nullptr);
}

TEST_F(Passes, AntiAffinityRepair) {
   // The rule is entered on VM 10 only, and that VM is the one checked before and after the
   // repair.
   world.AddVm(10, kKaspRunning, 1)->AddIncompatibleVm(11);
   world.AddVm(11, kKaspRunning, 1);
   auto algo = world.Build();
   KaspRebalHost &host = *algo->FindHost(1);
   EXPECT_TRUE(algo->ViolatesAntiAffinity(*algo->FindVm(10), 1));
   EXPECT_TRUE(algo->FixAntiAffinityOnHost(host, {1, 2, 3}, 0));
   EXPECT_FALSE(algo->ViolatesAntiAffinity(*algo->FindVm(10), 1));
   EXPECT_EQ(host.vms.count(10), 0u);
   // Moving one of the pair is enough, so a single recommendation is expected and VM 11 gets none.
   ASSERT_EQ(algo->recommendations.size(), 1u);
   EXPECT_EQ(algo->recommendations[0]->_reason, 5);
   EXPECT_EQ(algo->recommendations[0]->_rating, 5);
}

}  // namespace
