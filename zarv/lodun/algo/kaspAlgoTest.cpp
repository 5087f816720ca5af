/*
 * Builds small model clusters and checks the balancing code's entitlements, admission limits,
 * goodness scores, affinity groups, moves and copies against numbers worked out by hand. Many
 * tests take one path: hosts, pools and VMs go into a World, Build turns them into an algorithm
 * object, and the test then reads that object or changes it. Values Build works from, such as a
 * VM's allocation or statistics, therefore have to be in place before it is called. The consumer
 * tests need no World and create VMs directly from a model VM and a setup shared through their
 * fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using KaspTesting::ModelHost;
using KaspTesting::ModelVm;
using KaspTesting::World;

// Caps CPU alone. Memory gets no limit and an expandable reservation.
KaspResourceConfigSpec CpuPool(int64_t limit) {
   KaspResourceConfigSpec config;
   config.cpuAllocation.limit = limit;
   config.memoryAllocation.expandableReservation = true;
   return config;
}

// Without customShares the shares stay unset, which KaspAlloc turns into the normal level, so two
// such VMs with one vCPU each weigh the same. A custom value is used as it stands.
KaspResourceConfigSpec CpuVm(std::optional<int64_t> reservation, std::optional<int32_t> customShares = std::nullopt) {
   KaspResourceConfigSpec config;
   config.cpuAllocation.reservation = reservation;
   if (customShares) {
      config.cpuAllocation.shares = KaspSharesSpec{*customShares, kKaspSharesCustom};
   }
   return config;
}

// A VM of the world placed under pool with its own CPU settings.
Ref<KaspVm> PooledVm(World &world, uint64_t id, KaspGroup *pool, const KaspResourceConfigSpec &config) {
   auto vm = world.AddVm(id, kKaspRunning, 1, 1, 1024, pool);
   // Replaces the allocation on the model VM, so it must run before Build, where the entitlements
   // that the test reads are worked out.
   vm->_alloc = KaspAlloc(config, false, UINT64_MAX);
   return vm;
}

// The VM must be known to the algorithm, because the result of FindVm is used without a check.
int32_t Entitled(KaspRebalanceAlgorithm &algo, uint64_t vmId, uint32_t kind) {
   return GetAllocationRecord(algo.FindVm(vmId)->allocation, kind).entitled;
}

// One pool with its VMs. The VM at index i gets the id 10 + i and should end up with expected[i]
// in the allocation record that kind selects, so both vectors need the same length.
struct EntitlementCase {
   const char *name;
   uint32_t kind;
   int64_t poolLimit;
   std::vector<KaspResourceConfigSpec> vms;
   std::vector<int32_t> expected;
};

TEST(KaspEntitlementTest, Distribution) {
   KaspInitLoggers();
   // In the row with 37, turns of 5 alternate between the VMs: after seven turns they hold 20 and
   // 15, and the last 2 go to the second, giving 17. In the row with 15, the first VM starts at
   // its reservation of 10, so the remaining 5 go to the VM still at 0. Reservations of 300 and
   // 300 exceed the pool's 500, yet each VM keeps its 300, whereas a single child reserving 800 is
   // cut to the pool's 500.
   EntitlementCase cases[] = {
      {"equal shares split the first allotment", 1, 1000, {CpuVm({}), CpuVm({})}, {500, 500}},
      {"shares 3000 and 1000", 1, 1000, {CpuVm({}, 3000), CpuVm({}, 1000)}, {750, 250}},
      {"a remainder of 37 in steps of 5, the last 2", 0, 37, {CpuVm({}), CpuVm({})}, {20, 17}},
      {"an entitlement of 0 is served first", 0, 15, {CpuVm(10), CpuVm({})}, {10, 5}},
      {"a single child takes the pool's entitlement", 0, 500, {CpuVm(800)}, {500}},
      {"reservations above the pool hand out nothing", 0, 500, {CpuVm(300), CpuVm(300)}, {300, 300}},
   };
   for (const EntitlementCase &c : cases) {
      SCOPED_TRACE(c.name);
      World world;
      world.AddHost(1);
      auto pool = world.AddPool(50, nullptr, CpuPool(c.poolLimit));
      for (size_t i = 0; i < c.vms.size(); ++i) {
         PooledVm(world, 10 + i, pool.GetPtr(), c.vms[i]);
      }
      auto algo = world.Build();
      for (size_t i = 0; i < c.expected.size(); ++i) {
         EXPECT_EQ(Entitled(*algo, 10 + i, c.kind), c.expected[i]) << "VM " << i;
      }
   }
}

// The step depends on the remainder and the kind. 10000 gives 50, a two-hundredth, for kinds 0 and
// 9, while 700 of kind 3 and 300 of kind 6 give a hundredth. The small remainders 37 and 100 give
// 5 and 2, more than those fractions would.
TEST(KaspEntitlementTest, StepsOfAPass) {
   struct {
      int64_t rem;
      uint32_t kind;
      int64_t step;
   } cases[] = {{37, 0, 5}, {10000, 0, 50}, {10000, 9, 50}, {700, 3, 7}, {300, 6, 3}, {100, 7, 2}};
   for (const auto &c : cases) {
      EXPECT_EQ(KaspEntitlementStep(c.rem, c.kind), c.step) << c.rem << " kind " << c.kind;
   }
}

// Uses up the cluster almost to its limits, then tries VMs that fit exactly or miss by one. Two
// hosts give 16 cores and 1000 MB; at 100 percent vCPUs and 50 percent memory overcommit the
// limits are 16 vCPUs and 1500 MB.
TEST(KaspEntitlementTest, AdmissionLimits) {
   KaspInitLoggers();
   KaspOptions options("");
   ASSERT_EQ(options.SetIntOption("MaxVcpusPerClusterPct", "100"), 0);
   ASSERT_EQ(options.SetIntOption("MaxClusterMemOvercommitPct", "50"), 0);
   KaspAdmissionState admission;
   admission.SetLimits(options);
   // One host object is enough, since adding it twice counts its capacity twice: 2 * 500 = 1000
   // MB. The capacity must be set before AddHost reads it.
   auto host = ModelHost(1);
   host->_capacity.amounts[kKaspMem] = 500;
   admission.AddHost(*host);
   admission.AddHost(*host);
   EXPECT_EQ(admission.cores, 16);
   EXPECT_EQ(admission.memMb, 1000);
   admission.AddVm(*ModelVm(9, kKaspRunning, 1, 15, 1000));

   KaspRebalVmSetup setup;
   setup.options = &options;
   KaspFaultEntry fault;
   // Exactly at both limits: 15 + 1 = 16 vCPUs and 1000 + 500 = 1500 MB. Check does not count the
   // VM as admitted, as the log line expected below still starts from 1000.
   EXPECT_TRUE(
      admission.Check(*MakeRef<KaspRebalVm>(ModelVm(10, kKaspToPlace, kKaspNoId, 1, 500), nullptr, setup), fault));
   // 15 + 2 = 17 vCPUs is one more than the limit.
   EXPECT_FALSE(
      admission.CheckVcpus(*MakeRef<KaspRebalVm>(ModelVm(11, kKaspToPlace, kKaspNoId, 2, 1), nullptr, setup), fault));
   // Stops the test on a wrong fault type, so that the static_cast below is valid.
   ASSERT_NE(dynamic_cast<Tamsk::Fault::NumVirtualCpusExceedsLimit *>(fault.fault.GetPtr()), nullptr);
   EXPECT_EQ(static_cast<Tamsk::Fault::NumVirtualCpusExceedsLimit *>(fault.fault.GetPtr())->maxSupportedVcpus, 16);

   // The capture has to exist before the call whose log line it should hold. This VM needs 1000 +
   // 501 = 1501 MB, one more than allowed, while its single vCPU still fits.
   Brask::Service::LogCapture capture({"kaspLogger"});
   EXPECT_FALSE(
      admission.Check(*MakeRef<KaspRebalVm>(ModelVm(12, kKaspToPlace, kKaspNoId, 1, 501), nullptr, setup), fault));
   EXPECT_NE(dynamic_cast<Tamsk::Fault::InsufficientResourcesFault *>(fault.fault.GetPtr()), nullptr);
   auto lines = KaspTesting::KaspLogLines(capture);
   EXPECT_NE(std::find(lines.begin(), lines.end(), "Check memory overcommit 1000 501 1500"), lines.end());
}

// ---------------------------------------------------------------------------------------------

TEST(KaspScoringTest, StarsAndThresholds) {
   World world;
   world.AddHost(1);
   world.AddHost(2);
   auto algo = world.Build();
   // A threshold belongs to the star it closes: the value itself gives 1 star and the next larger
   // float gives 2. NaN, for which every ordered comparison is false, gets 4 stars.
   float one = algo->GetStarThreshold(1);
   EXPECT_EQ(algo->GoodnessToStars(one), 1);
   EXPECT_EQ(algo->GoodnessToStars(std::nextafter(one, 1.0f)), 2);
   EXPECT_EQ(algo->GoodnessToStars(-1.0f), 0);
   EXPECT_EQ(algo->GoodnessToStars(1.0f), 4);
   EXPECT_EQ(algo->GoodnessToStars(std::numeric_limits<float>::quiet_NaN()), 4);

   World empty;
   auto none = empty.Build();
   // Without hosts the lowest threshold is 2 to the power of 31, so even a goodness of 1e9 earns
   // no star.
   EXPECT_FLOAT_EQ(none->GetStarThreshold(0), 2147483648.0f);
   EXPECT_EQ(none->GoodnessToStars(1e9f), 0);
}

TEST(KaspScoringTest, MinGoodness) {
   World world;
   for (uint64_t h = 1; h <= 8; ++h) {
      world.AddHost(h);
   }
   // The remainder spreads the 100 VMs over hosts 1 to 8, 13 on each of the first four and 12 on
   // the others.
   for (uint64_t v = 0; v < 100; ++v) {
      world.AddVm(100 + v, kKaspRunning, 1 + v % 8);
   }
   ASSERT_EQ(world.options->SetIntOption("MinGoodness", "10"), 0);
   auto algo = world.Build();
   algo->SetMinGoodness();
   EXPECT_FLOAT_EQ(algo->minGoodness, 0.005f);  // sqrt(8 / 2) / 400
   // A negative option still gives a positive minimum, here 0.02 for -20. SetMinGoodness is called
   // again so that the changed option is read.
   world.options->SetIntOption("MinGoodness", "-20");
   algo->SetMinGoodness();
   EXPECT_FLOAT_EQ(algo->minGoodness, 0.02f);
}

TEST(KaspScoringTest, EqualGainsNameTheFirstResource) {
   World world;
   world.AddHost(1);
   world.AddHost(2);
   world.AddVm(10, kKaspRunning, 1);
   world.AddVm(11, kKaspRunning, 1);
   auto algo = world.Build();
   KaspRebalVm *vm = algo->FindVm(10);
   // Each VM takes an eighth of a host's CPU and memory, so both gains are the same.
   for (uint64_t id : {10, 11}) {
      GetAllocationRecord(algo->FindVm(id)->allocation, 2).entitled = 2000;
      GetAllocationRecord(algo->FindVm(id)->allocation, 8).entitled = 4096;
   }
   // Order matters here: the entitlements were changed by hand after Build, so the host totals
   // must be summed again before the metrics and the highest load are derived from them.
   for (auto &[id, host] : algo->hosts) {
      host->RecomputeTotals();
   }
   algo->ComputeMetrics();
   algo->ComputeMaxNormalizedLoad();
   KaspMove move;
   move.consumer = Ref<KaspResourceConsumerInfo>(vm);
   move.targetHost = 2;
   // EvaluateCandidate returns the goodness and also stores it in the move, together with the
   // reason. CPU and memory gain equally, and reason 10 stands for the first of them.
   float g = algo->EvaluateCandidate(move);
   EXPECT_GT(g, 0.0f);
   EXPECT_EQ(move.reason, 10u);
   EXPECT_EQ(move.goodness, g);

   // Both VMs were on host 1, loading it to two eighths. After the move each host carries one, so
   // the highest CPU load is 0.125, and ApplyMove refreshes it without another call from here.
   algo->ApplyMove(*vm, algo->FindHost(2), nullptr);
   EXPECT_EQ(algo->FindHost(2)->vms.count(10), 1u);
   EXPECT_EQ(algo->FindHost(1)->vms.count(10), 0u);
   EXPECT_FLOAT_EQ(algo->maxNormalizedLoad[kKaspCpu], 0.125f);
}

// ---------------------------------------------------------------------------------------------

struct KaspConsumerTest : ::testing::Test {
   // The setup keeps a pointer to the fixture's own options, so both live equally long. Each test
   // gets a new fixture and thus fresh options.
   KaspConsumerTest() : options("") {
      KaspInitLoggers();
      setup.options = &options;
   }

   Ref<KaspRebalVm> Vm(uint64_t id, uint64_t host) {
      return MakeRef<KaspRebalVm>(ModelVm(id, kKaspRunning, host), nullptr, setup);
   }

   KaspOptions options;
   KaspRebalVmSetup setup;
};

TEST_F(KaspConsumerTest, GroupAnswers) {
   // An empty group has no id and no host and takes no time to migrate. It is not pinned, yet it
   // counts as staying put.
   auto empty = MakeRef<KaspVmAffinGroupInfo>();
   EXPECT_EQ(empty->GetHost(), kKaspNoId);
   EXPECT_EQ(empty->GetCurrentHost(), kKaspNoId);
   EXPECT_EQ(empty->GetId(), kKaspNoId);
   EXPECT_EQ(empty->GetMigrationSecs(), 0.0f);
   EXPECT_FALSE(empty->IsPinned());
   EXPECT_TRUE(empty->IsStayPut());
   EXPECT_EQ(empty->GetKind(), 1u);

   // The answer depends on the order of members. A first member without a host is passed over, so
   // the others decide on 7, but one that comes after members on host 7 leaves the group without a
   // current host, as do two different hosts.
   struct {
      std::vector<uint64_t> hosts;
      uint64_t current;
   } cases[] = {{{7, 7, kKaspNoId}, kKaspNoId}, {{kKaspNoId, 7, 7}, 7}, {{7, 8}, kKaspNoId}};
   for (const auto &c : cases) {
      auto group = MakeRef<KaspVmAffinGroupInfo>();
      for (size_t i = 0; i < c.hosts.size(); ++i) {
         group->AddMember(Vm(10 + i, c.hosts[i]));
      }
      EXPECT_EQ(group->GetCurrentHost(), c.current);
   }

   auto group = MakeRef<KaspVmAffinGroupInfo>();
   auto a = Vm(10, 7);
   auto b = Vm(11, 7);
   // Two vCPUs for a and one for b make 3. The group takes its id and name from its first member.
   a->GetModelVm()->_numVcpus = 2;
   group->AddMember(a);
   group->AddMember(b);
   EXPECT_EQ(group->GetVcpuCount(), 3);
   EXPECT_EQ(group->GetId(), 10u);
   EXPECT_EQ(group->GetName(), "vm-10");
   EXPECT_EQ(group->GetMigrationSecs(), a->GetMigrationSecs() + b->GetMigrationSecs());
   // Migration times are normally added up, but one member with -1 makes the whole group -1
   // instead of lowering the sum.
   b->migrationSecs = -1;
   EXPECT_EQ(group->GetMigrationSecs(), -1.0f);
   // Balancing mode 0 pins b, and a single pinned member pins the group.
   b->GetModelVm()->_balancingMode = 0;
   EXPECT_TRUE(group->IsPinned());
}

TEST_F(KaspConsumerTest, MembersJoinAndLeave) {
   auto group = MakeRef<KaspAffinGroupInfo>();
   auto a = Vm(10, 1);
   auto b = Vm(11, 1);
   a->GetModelVm()->_compatibleHosts = {1, 2};
   a->GetModelVm()->_migrationConflicts = {30};
   a->affineVms = {11, 12};
   b->GetModelVm()->AddIncompatibleVm(40);
   group->AddMember(a);
   EXPECT_EQ(group->compatibleHosts, (KaspIdSet{1, 2}));
   EXPECT_EQ(group->GetAffineVms(), (KaspIdSet{11, 12}));
   // b names no compatible hosts, and that places no restriction: the group keeps {1, 2} instead
   // of ending up with an empty intersection.
   group->AddMember(b);
   EXPECT_EQ(group->compatibleHosts, (KaspIdSet{1, 2}));
   EXPECT_EQ(group->incompatibleVms, (KaspIdSet{40}));
   // Leaving takes back what a member brought: 40 goes with b, and the compatible hosts go with a.
   // The migration conflicts are the exception, as 30 stays even when the group is empty.
   group->RemoveMember(b, true);
   EXPECT_TRUE(group->incompatibleVms.empty());
   group->RemoveMember(a, true);
   EXPECT_TRUE(group->compatibleHosts.empty());
   EXPECT_TRUE(group->memberIds.empty());
   EXPECT_EQ(group->migrationConflicts, (KaspIdSet{30}));
}

// Covers when a VM gets no group, a new one, or that of an affine VM. The last argument acts as a
// host id: a runs on host 1 and its affine VM b on host 2.
TEST_F(KaspConsumerTest, FindOrCreateFor) {
   std::map<uint64_t, Ref<KaspRebalVm>> vms;
   auto a = Vm(10, 1);
   auto b = Vm(11, 2);
   vms[10] = a;
   vms[11] = b;
   a->affineVms = {11};
   EXPECT_EQ(FindOrCreateFor(*a, vms, 2), nullptr);  // no group of its own

   // A VM that is alone in its group has nobody to part from, so no other group is needed.
   auto single = MakeRef<KaspVmAffinGroupInfo>();
   a->MoveToGroup(single.GetPtr());
   EXPECT_EQ(FindOrCreateFor(*a, vms, 1), nullptr);

   // Joining pair takes a out of single. With VM 12 beside it, a now shares a group, and since its
   // affine VM b is not on host 1, a new empty group is returned.
   auto pair = MakeRef<KaspVmAffinGroupInfo>();
   a->MoveToGroup(pair.GetPtr());
   pair->AddMember(Vm(12, 1));
   EXPECT_TRUE(single->members.empty());
   auto created = FindOrCreateFor(*a, vms, 1);
   ASSERT_NE(created, nullptr);
   EXPECT_NE(dynamic_cast<KaspVmAffinGroupInfo *>(created.GetPtr()), nullptr);
   EXPECT_TRUE(created->members.empty());

   // b is on host 2 and has a group, so that very group is returned instead of a new one.
   auto other = MakeRef<KaspVmAffinGroupInfo>();
   b->MoveToGroup(other.GetPtr());
   EXPECT_EQ(FindOrCreateFor(*a, vms, 2).GetPtr(), other.GetPtr());
}

TEST_F(KaspConsumerTest, OrderAndPlacementCheck) {
   float weights[5] = {1, 1, 1, 1, 1};
   KaspConsumerOrder order(weights, {0, 1});
   auto a = Vm(10, 1);
   auto b = Vm(11, 1);
   // With equal allocations the lower id comes first, and the reverse is false, so the order stays
   // strict. Once b has the larger entitlement it moves ahead of a despite its id.
   EXPECT_TRUE(order(a, b));
   EXPECT_FALSE(order(b, a));
   GetAllocationRecord(b->allocation, 3).entitled = 1;
   EXPECT_TRUE(order(b, a));

   KaspRebalHostSetup hostSetup;
   hostSetup.options = &options;
   auto host = MakeRef<KaspRebalHost>(ModelHost(1), hostSetup);
   host->AddVm(Vm(20, 1), true, true);
   auto group = MakeRef<KaspVmAffinGroupInfo>();
   group->AddMember(a);
   // The conflict is set on the group and not on a, and the fault argument gives no VM id for the
   // group's side, just 20 for the VM on the host.
   group->incompatibleVms = {20};
   KaspFaultEntry fault;
   EXPECT_FALSE(group->CheckPlacement(*host, fault));
   auto *argument = dynamic_cast<RuleInfoArgument *>(fault.argument.GetPtr());
   ASSERT_NE(argument, nullptr);
   EXPECT_EQ(argument->vmId, kKaspNoId);
   EXPECT_EQ(argument->otherVmId, 20u);
}

TEST_F(KaspConsumerTest, NonSpareGroupsAreFiltered) {
   auto pinned = MakeRef<KaspVmAffinGroupInfo>();
   auto p = Vm(10, 1);
   p->GetModelVm()->_balancingMode = 0;
   pinned->AddMember(p);
   auto elsewhere = MakeRef<KaspVmAffinGroupInfo>();
   elsewhere->AddMember(Vm(20, 2));
   KaspAffinSetInfo::GroupSet groups{pinned, elsewhere};
   KaspAffinSetInfo set(groups);
   EXPECT_EQ(set.GetKind(), 2u);
   EXPECT_EQ(set.members.size(), 2u);
   EXPECT_EQ(set.GetHost(), kKaspNoId);
   Brask::Service::LogCapture capture({"kaspLogger"});
   // Only the pinned group on host 1 is dropped, and its member id goes with it. The remaining
   // group is on host 2, so the set, which had no common host before, now answers 2. The result
   // tells whether anything was removed, which is why the second call returns false.
   EXPECT_TRUE(FilterNonSpareGroups(set, 1));
   EXPECT_EQ(set.groups.size(), 1u);
   EXPECT_EQ(set.memberIds, (KaspIdSet{20}));
   EXPECT_EQ(set.GetHost(), 2u);
   auto lines = KaspTesting::KaspLogLines(capture);
   EXPECT_NE(std::find(lines.begin(), lines.end(), "Filtered a non-spare AffinityGroup vm-10 from hostId 1"),
             lines.end());
   EXPECT_FALSE(FilterNonSpareGroups(set, 1));
}

// ---------------------------------------------------------------------------------------------

TEST(KaspRebalanceAlgorithmTest, DomainWithoutHosts) {
   World world;
   world.AddVm(10, kKaspToPlace, kKaspNoId);
   auto algo = world.Build();
   // The average is 0 and not a division by zero when there are no hosts, and the VM waiting for
   // placement is still counted.
   EXPECT_TRUE(algo->hosts.empty());
   EXPECT_EQ(algo->avgVmsPerHost, 0.0f);
   EXPECT_EQ(algo->avgMigrationCpuOverhead, 1);
   EXPECT_EQ(algo->vmCount, 1);
}

TEST(KaspRebalanceAlgorithmTest, MovesPerHost) {
   KaspInitLoggers();
   // A negative option counts by its size, so -3 allows 3 moves. A migration time of 10 seconds
   // allows 60, and the larger number wins: 60 over 8, but 80 over 60.
   struct {
      const char *option;
      double migrationSecs;
      int32_t expected;
   } cases[] = {{"-3", -1.0, 3}, {"0", -1.0, 0}, {"8", 10.0, 60}, {"80", 10.0, 80}};
   for (const auto &c : cases) {
      World world;
      world.AddHost(1);
      world.AddVm(10, kKaspRunning, 1)->glimovTimes[2] = c.migrationSecs;
      ASSERT_EQ(world.options->SetIntOption("MaxMovesPerHost", c.option), 0);
      // With a default time of 0, the rows with -1 have no migration time to work from and rest on
      // the option alone.
      ASSERT_EQ(world.options->SetIntOption("DefaultMigrationTime", "0"), 0);
      EXPECT_EQ(world.Build()->maxMovesPerHost, c.expected) << c.option;
   }
}

TEST(KaspRebalanceAlgorithmTest, StablePercentile) {
   KaspInitLoggers();
   // The stable times are 50, 40, 30, 20 and 10 seconds. Thresholds 3 and 5 select the smallest,
   // and threshold 1 the second smallest.
   struct {
      uint32_t threshold;
      float expected;
   } cases[] = {{5, 10.0f}, {1, 20.0f}, {3, 10.0f}};
   for (const auto &c : cases) {
      World world;
      world.AddHost(1);
      for (uint64_t i = 0; i < 5; ++i) {
         world.AddVm(10 + i, kKaspRunning, 1);
         world.stats->SetVmStats(10 + i).derived.cpuStableSecs = 50.0f - 10.0f * i;
      }
      world.Domain()._migrationThreshold = c.threshold;
      EXPECT_EQ(world.Build()->stablePercentile[kKaspCpu], c.expected) << c.threshold;
   }
}

TEST(KaspRebalanceAlgorithmTest, ReadRecommendationMovesTheSameVms) {
   World world;
   world.AddHost(1);
   world.AddHost(2);
   world.AddVm(10, kKaspRunning, 1);
   world.AddVm(11, kKaspRunning, 1);
   world.AddVm(12, kKaspRunning, 1);
   auto algo = world.Build();

   auto rec = MakeRef<KaspRecommendation>(3, 10);
   rec->_actions.push_back(MakeRef<KaspActionGlimov>(10, 1, 2));
   rec->_actions.push_back(MakeRef<KaspActionGlimov>(11, 1, 2));
   // The recommendation goes through its text form, so the moves applied below come from what Read
   // restored. The file must be rewound first, or Read would start at its end.
   KaspTesting::DumpFile file;
   rec->Dump(file.Get());
   file.Rewind();
   Ref<KaspRecommendation> read(new KaspRecommendation(0, 0));
   ASSERT_TRUE(read->Read(file.Get())) << file.Text();

   EXPECT_TRUE(algo->ApplyActions(*read));
   EXPECT_EQ(algo->FindHost(2)->vms.size(), 2u);
   EXPECT_EQ(algo->FindHost(2)->vms.count(10), 1u);
   EXPECT_EQ(algo->FindHost(2)->vms.count(11), 1u);
   EXPECT_EQ(algo->FindHost(1)->vms.count(12), 1u);
   EXPECT_EQ(algo->FindVm(10)->state, kKaspHasTarget);
   EXPECT_EQ(algo->FindVm(10)->targetHostId, 2u);

   // The first number of a pair counts moves away from a host, the second moves to it. Each VM
   // adds one to the total, and ApplyActions has added nothing, or it would exceed 2.
   algo->CountMoves(*read, 1);
   EXPECT_EQ(algo->movesPerHost[1].first, 2);
   EXPECT_EQ(algo->movesPerHost[2].second, 2);
   EXPECT_EQ(algo->totalMoves, 2);

   // An action for a VM the algorithm does not know makes ApplyActions fail.
   auto unknown = MakeRef<KaspRecommendation>(3, 10);
   unknown->_actions.push_back(MakeRef<KaspActionGlimov>(99, 1, 2));
   EXPECT_FALSE(algo->ApplyActions(*unknown));
}

TEST(KaspRebalanceAlgorithmTest, CloneChangesAlone) {
   World world;
   world.AddHost(1);
   world.AddHost(2);
   auto pool = world.AddPool(50, nullptr, CpuPool(8000));
   // The two VMs name each other as affine, so Build puts them into one affinity group, which the
   // clone must then copy.
   world.AddVm(10, kKaspRunning, 1, 1, 1024, pool.GetPtr())->AddAffineVm(11);
   world.AddVm(11, kKaspRunning, 1, 1, 1024, pool.GetPtr())->AddAffineVm(10);
   auto algo = world.Build();
   auto first = MakeRef<KaspRecommendation>(3, 10);
   auto second = MakeRef<KaspRecommendation>(3, 10);
   KaspRecommendation::AddPrerequisite(second.GetPtr(), first.GetPtr());
   algo->recommendations = {first, second};
   ASSERT_NE(algo->FindVm(10)->GetAffinGroup(), nullptr);

   // A clone must refer to its own objects throughout. A host, group or prerequisite still
   // pointing into the original would let a move in one change the other.
   auto clone = algo->Clone();
   KaspRebalVm *vm = clone->FindVm(10);
   ASSERT_NE(vm, algo->FindVm(10));
   EXPECT_EQ(clone->FindHost(1)->vms.at(10).GetPtr(), vm);
   EXPECT_NE(vm->GetAffinGroup(), algo->FindVm(10)->GetAffinGroup());
   EXPECT_EQ(vm->GetAffinGroup()->members.size(), 2u);
   EXPECT_EQ(static_cast<KaspRebalGroup *>(vm->group), clone->groups.at(50).GetPtr());
   EXPECT_NE(clone->groups.at(50).GetPtr(), algo->groups.at(50).GetPtr());
   ASSERT_EQ(clone->recommendations.size(), 2u);
   EXPECT_NE(clone->recommendations[1].GetPtr(), second.GetPtr());
   EXPECT_EQ(clone->recommendations[1]->_prerequisites.count(clone->recommendations[0]), 1u);

   // The move is made in the clone alone. In the original, VM 10 stays on host 1 without a target.
   clone->MoveVm(*vm, *clone->FindHost(1), *clone->FindHost(2));
   EXPECT_EQ(clone->FindHost(2)->vms.count(10), 1u);
   EXPECT_EQ(algo->FindHost(1)->vms.count(10), 1u);
   EXPECT_EQ(algo->FindHost(2)->vms.count(10), 0u);
   EXPECT_FALSE(algo->FindVm(10)->hasTarget);
   EXPECT_EQ(algo->metric[0]->GetValue(), 0.0f);
}

TEST(KaspModuleTest, GrowthAndMemoryNeed) {
   World world;
   world.Domain();
   // A negative argument selects 20 MB. The values 0 and 1e6 give 10 and 100.
   EXPECT_EQ(world.module->GetMemOverheadGrowthMb(-1.0f), 20u);
   EXPECT_EQ(world.module->GetMemOverheadGrowthMb(0.0f), 10u);
   EXPECT_EQ(world.module->GetMemOverheadGrowthMb(1e6f), 100u);
   uint32_t required[2];
   world.module->GetRequiredFailoverCapacity(required);
   EXPECT_EQ(required[0], 1u);
   EXPECT_EQ(world.module->GetDomain(), world.domain.GetPtr());

   auto vm = ModelVm(10, kKaspRunning, 1);
   vm->_overheadMb = 100;
   auto host = ModelHost(1);
   // A given growth is added to the overhead: 100 + 5 = 105. With 0 the growth of 20 applies
   // instead, giving 120.
   EXPECT_EQ(world.module->GetMemoryNeedOnHost(*vm, host.GetPtr(), host.GetPtr(), 5), 105u);
   EXPECT_EQ(world.module->GetMemoryNeedOnHost(*vm, host.GetPtr(), host.GetPtr(), 0), 120u);
   // The value and its flag are separate fields and are set together. The reservation of 200 is
   // not added to the 105 but replaces it as the larger need.
   vm->_alloc.blocks[kKaspMem].reservation = 200;
   vm->_alloc.blocks[kKaspMem].reservationSet = true;
   EXPECT_EQ(world.module->GetMemoryNeedOnHost(*vm, host.GetPtr(), host.GetPtr(), 5), 200u);

   world.options->SetBoolOption("NetworkAwareLodun", "0");
   // The changed option reaches the module through SetOptions.
   world.module->SetOptions(MakeRef<ClusterConfigInternal>(world.options));
   EXPECT_FALSE(world.module->networkAware);
}

}  // namespace
