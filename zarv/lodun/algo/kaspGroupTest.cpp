/*
 * Builds small trees of pools and VMs and checks how KaspGroup repairs reservations, reports free
 * capacity, keeps its children and survives a dump. The repair tests call CheckAndFix on the root,
 * which has no cap of its own, and then look at the pool below it, the sums, the faults and the
 * log lines. The figures are CPU reservations; memory stays expandable and unreserved in the
 * pools, so that it adds no repairs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspGroup.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspTestSupport.h"
#include "zarv/lodun/algo/kaspVm.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;

// An argument left as nullopt stays unset in the spec, which lets a test tell an unset flag from
// an explicit false.
KaspResourceConfigSpec Config(std::optional<int64_t> cpuReservation, std::optional<bool> cpuExpandable,
                              std::optional<int64_t> cpuLimit = std::nullopt) {
   KaspResourceConfigSpec config;
   config.cpuAllocation.reservation = cpuReservation;
   config.cpuAllocation.expandableReservation = cpuExpandable;
   config.cpuAllocation.limit = cpuLimit;
   config.memoryAllocation.expandableReservation = true;
   return config;
}

// The parent's map takes a reference too, so a pool stays alive with its parent even if the caller
// drops the result.
Ref<KaspGroup> Group(uint64_t id, KaspGroup *parent, const KaspResourceConfigSpec &config) {
   auto group = MakeRef<KaspGroup>(id, Ref<Pektra::MoRef>(), "pool-" + std::to_string(id), parent, config);
   if (parent) {
      parent->AddChild(group.GetPtr());
   }
   return group;
}

// Needs a parent. Only a powered-on VM gets a host, id 0; one that is powering on has none, which
// makes it a candidate for being given up.
Ref<KaspVm> Vm(uint64_t id, KaspGroup *parent, int64_t cpuReservation, uint32_t state) {
   KaspResourceConfigSpec config;
   config.cpuAllocation.reservation = cpuReservation;
   auto vm = MakeRef<KaspVm>(id, Ref<Pektra::MoRef>(), "vm-" + std::to_string(id), parent, config,
                             "vm-" + std::to_string(id), state, state == kKaspVmPoweredOn ? 0 : kKaspNoId);
   parent->AddChild(vm.GetPtr());
   return vm;
}

class KaspGroupTest : public ::testing::Test {
protected:
   // The loggers are set up before a test body starts a capture on them; _root is already built by
   // then, fresh for each test.
   void SetUp() override { KaspInitLoggers(); }
   Ref<KaspGroup> _root = Group(1000000, nullptr, Config(0, true));
};

// Both VMs already run, so none can be given up. Their 1600 alone is over the cap of 1000, which
// leads past scaling to raising the pool's own reservation.
TEST_F(KaspGroupTest, NonExpandableGroupBelowItsVmsIsRaised) {
   auto pool = Group(1000001, _root.GetPtr(), Config(1000, false));
   Vm(2000001, pool.GetPtr(), 800, kKaspVmPoweredOn);
   Vm(2000002, pool.GetPtr(), 800, kKaspVmPoweredOn);
   Brask::Service::LogCapture capture({"kaspLogger"});
   KaspReservationSum sum;
   KaspFaultMap faults;
   _root->CheckAndFix(sum, faults);
   EXPECT_EQ(
      KaspTesting::KaspLogLines(capture),
      (std::vector<std::string>{
         "CheckAndFix: group min exceeded, group pool-1000001 rsc cpu, capacity 1000 (nonexp), children using 1600",
         "RepairRedGroup: group pool-1000001, rsc cpu, dropping all reservations",
         "RepairRedGroup: increase group min, group pool-1000001, rsc cpu, old min 1000, new min 1600",
      }));
   EXPECT_EQ(pool->_alloc.blocks[kKaspCpu].reservation, 1600);
   EXPECT_EQ(sum._effectiveMin[kKaspCpu], 1600);
   EXPECT_EQ(sum._vmMin[kKaspCpu], 1600);
   EXPECT_EQ(faults.CountExcept(kKaspReasonInvalid), 0u);
   // The root holds the pool's entry because usage is copied up level by level.
   EXPECT_EQ(_root->_usageById.at(1000001), std::make_pair(1600, 0));
}

TEST_F(KaspGroupTest, PoweringOnVmIsGivenUpWithAFault) {
   auto pool = Group(1000001, _root.GetPtr(), Config(1000, false));
   Vm(2000001, pool.GetPtr(), 800, kKaspVmPoweredOn);
   auto starting = Vm(2000002, pool.GetPtr(), 800, kKaspVmPoweringOn);
   KaspReservationSum sum;
   KaspFaultMap faults;
   _root->CheckAndFix(sum, faults);
   // The claim of 800 + 800 is over 1000, so the starting VM goes and 800 remains.
   EXPECT_EQ(starting->_state, kKaspVmCannotPlace);
   EXPECT_EQ(sum._effectiveMin[kKaspCpu], 1000);  // the group's own, non-expandable
   EXPECT_EQ(sum._vmMin[kKaspCpu], 800);
   KaspFaultEntry entry;
   ASSERT_TRUE(faults.Get(kKaspReasonPowerOnVm, 2000002, kKaspNoId, entry));
   auto *fault = dynamic_cast<Tamsk::Fault::InsufficientCpuResourcesFault *>(entry.fault.GetPtr());
   ASSERT_NE(fault, nullptr);
   // Free is the cap less what is still claimed after the removal: 1000 - 800.
   EXPECT_EQ(fault->unreserved, 200);
   EXPECT_EQ(fault->requested, 800);
   // The entry had reached 1600 before the VM's 800 was taken off.
   EXPECT_EQ(pool->_usageById.at(1000001).first, 800);
}

TEST_F(KaspGroupTest, LimitsAndExpandableGroups) {
   // A limit of exactly KaspUnlimited never makes a group red; an expandable group claims its children.
   auto pool = Group(1000001, _root.GetPtr(), Config(100, std::nullopt, KaspUnlimited));
   Vm(2000001, pool.GetPtr(), 500, kKaspVmPoweredOn);
   Brask::Service::LogCapture capture({"kaspLogger"});
   KaspReservationSum sum;
   KaspFaultMap faults;
   _root->CheckAndFix(sum, faults);
   EXPECT_TRUE(KaspTesting::KaspLogLines(capture).empty());
   EXPECT_EQ(sum._effectiveMin[kKaspCpu], 500);
   EXPECT_EQ(pool->GetReservation(kKaspCpu), 500);

   // Without candidates the answer is false at once, whatever the caps are.
   KaspReservationSum empty;
   int32_t cap[kKaspNumResources] = {1, 1, 0, 0, 0};
   EXPECT_FALSE(pool->RemovePoweringOnVms(cap, empty, faults));
}

TEST_F(KaspGroupTest, AvailableReservation) {
   auto root = Group(1, nullptr, Config(1000, false, 800));
   auto pool = Group(2, root.GetPtr(), Config(100, true));
   Vm(3, pool.GetPtr(), 50, kKaspVmPoweredOn);
   Vm(4, root.GetPtr(), 300, kKaspVmPoweredOn);
   // Root: min(1000, 800) - (100 + 300); the expandable pool adds its free 50 to that.
   EXPECT_EQ(root->GetAvailableReservation(kKaspCpu, false), 400);
   EXPECT_EQ(pool->GetAvailableReservation(kKaspCpu, false), 450);
   // The root now has 800 - (100 + 300 + 900) = -500; having no parent, it reports the shortfall
   // unclamped.
   Vm(5, root.GetPtr(), 900, kKaspVmPoweredOn);
   EXPECT_EQ(root->GetAvailableReservation(kKaspCpu, false), -500);
   auto fixed = Group(6, root.GetPtr(), Config(100, false));
   // A non-expandable pool answers from its own 100 and does not ask the root.
   EXPECT_EQ(fixed->GetAvailableReservation(kKaspCpu, false), 100);
   // Asked to include the parent anyway: its own 100 plus the overcommitted root's -600.
   EXPECT_EQ(fixed->GetAvailableReservation(kKaspCpu, true), -500);
}

TEST_F(KaspGroupTest, ChildrenAndFixMin) {
   auto pool = Group(1000001, _root.GetPtr(), Config(0, true));
   auto vm = Vm(2000001, pool.GetPtr(), 10, kKaspVmPoweredOn);
   // The twin shares the VM's id, so it collides with the VM in the pool's map but not in the
   // root's.
   auto twin = MakeRef<KaspVm>(2000001, Ref<Pektra::MoRef>(), "twin", nullptr, KaspResourceConfigSpec(), "twin", 1, 0);
   _root->AddChild(twin.GetPtr());
   pool->AddChild(twin.GetPtr());
   EXPECT_EQ(pool->_children.at(2000001), vm);  // the existing child stays
   EXPECT_EQ(twin->_parent, pool.GetPtr());
   EXPECT_TRUE(pool->RemoveChild(vm.GetPtr()));
   EXPECT_EQ(vm->_parentId, kKaspNoId);
   // The id is gone from the map after the first removal, so a second one finds nothing.
   EXPECT_FALSE(pool->RemoveChild(vm.GetPtr()));

   // The limit of 5 is set below the reservation of 10 by hand, to give FixMin something to lower.
   vm->_alloc.blocks[kKaspCpu].limitSet = true;
   vm->_alloc.blocks[kKaspCpu].limit = 5;
   Brask::Service::LogCapture capture({"kaspLogger"});
   vm->FixMin();
   EXPECT_EQ(vm->_alloc.blocks[kKaspCpu].reservation, 5);
   EXPECT_EQ(KaspTesting::KaspLogLines(capture),
             (std::vector<std::string>{"FixMin: set min of node vm-2000001 rsc cpu to its max, max 5, min 10"}));
}

TEST_F(KaspGroupTest, RecordRoundTrip) {
   auto pool = Group(1000001, _root.GetPtr(), Config(250, false));
   pool->_curAllocOnHost[7].flag = true;
   pool->_curAllocOnHost[7].alloc.InitDefaults();
   pool->_curAllocOnHost[3].alloc = KaspAlloc(Config(5, true), false, 9);
   std::string text = KaspTesting::DumpText([&](FILE *f) { pool->Dump(f); });
   // Host 3 comes out first although 7 was added first, as the map is ordered by id. rfind from
   // position 0 tests for a prefix.
   EXPECT_EQ(text.rfind("KaspGroup::_curAllocOnHost\t2\n3\t0\tKaspAlloc\n", 0), 0u);
   auto read = MakeRef<KaspGroup>(kKaspNoId, Ref<Pektra::MoRef>(), "", nullptr, KaspResourceConfigSpec());
   KaspTesting::DumpFile file(text);
   ASSERT_TRUE(read->Read(file.Get()));
   // Dumping what was read must give the same text again, which covers the fields without naming
   // each one.
   EXPECT_EQ(KaspTesting::DumpText([&](FILE *f) { read->Dump(f); }), text);
   EXPECT_EQ(read->_parentId, 1000000u);
   EXPECT_TRUE(read->_curAllocOnHost.at(7).flag);

   std::string bad = text;
   // Only the count line is replaced, so the refusal comes from the negative count.
   bad.replace(0, bad.find('\n'), "KaspGroup::_curAllocOnHost\t-3");
   KaspTesting::DumpFile badFile(bad);
   EXPECT_FALSE(read->Read(badFile.Get()));
}

}  // namespace
