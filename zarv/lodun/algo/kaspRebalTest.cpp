/*
 * Builds small model hosts and VMs in memory, wraps them in KaspRebalHost and KaspRebalVm, and
 * checks the decisions and figures the wrappers give back. A host is filled through AddVm, which
 * moves its totals, and then questioned through CanHost, CheckReservations or IsAdmissible, which
 * are const and leave those totals alone. A refusal arrives in a KaspFaultEntry, so the tests look
 * at the fault's type and its numbers as well as at the false result. Wrappers keep a reference to
 * their model, and several tests change the model after wrapping to show that the next check sees
 * it. Options must be set before a wrapper is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspRebalHost.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;

// Models and wrappers count memory in MB, while statistics and faults count in bytes. An overhead
// of 80 MB is therefore expected in a fault as 80 x 1048576 = 83886080.
constexpr int64_t kMiB = 1048576;

using KaspTesting::ModelHost;
using KaspTesting::ModelVm;

// GoogleTest builds a new fixture for each test, so options set in one test do not reach the next;
// within a test they stay set until overwritten. The setups carry the address of the options
// member, which outlives the wrappers held in a test body's locals.
struct Fixture : ::testing::Test {
   Fixture() : options("") { KaspInitLoggers(); }

   // The 2000 MHz per core is the base of the CPU figures expected below: a VM with 2 vCPUs has a
   // ceiling of 4000. Without stats the demand figures come from the VM's size and state alone.
   Ref<KaspRebalVm> Vm(const Ref<KaspVm> &model, const KaspObjectStats *stats = nullptr) {
      KaspRebalVmSetup setup;
      setup.options = &options;
      setup.perCoreMhz = 2000;
      return MakeRef<KaspRebalVm>(model, stats, setup);
   }

   // The limits in capacityState are derived during construction from the options and avgVms. A
   // test that wants a limit from an option has to set it before this call.
   Ref<KaspRebalHost> Host(const Ref<KaspHost> &model, float avgVms = 4.0f) {
      KaspRebalHostSetup setup;
      setup.options = &options;
      setup.avgVmsPerHost = avgVms;
      return MakeRef<KaspRebalHost>(model, setup);
   }

   KaspOptions options;
};

// The dynamic_cast yields null for an empty entry or another fault type, and both give false. It
// also accepts classes derived from Fault. Use it with ASSERT_TRUE before a static_cast to the
// same type, so that the test stops before reading fields of a wrong object.
template <class Fault>
bool Is(const KaspFaultEntry &entry) {
   return dynamic_cast<Fault *>(entry.fault.GetPtr()) != nullptr;
}

using KaspRebalHostTest = Fixture;

// The first failing check decides, so each step breaks one condition and restores it, or uses a
// new VM, before the next. A condition left broken would hide the later faults. The one fault
// entry is reused, and each refusal has to replace what the previous one left.
TEST_F(KaspRebalHostTest, CapacityChecksInOrder) {
   auto model = ModelHost(1);
   auto host = Host(model);
   KaspFaultEntry fault;

   auto fits = Vm(ModelVm(10, kKaspToPlace, kKaspNoId, 2));
   EXPECT_TRUE(host->CanHost(*fits, fault));

   // Only state 1 passes check 1, although a proposed host's capacity counts.
   host->state = kKaspHostPowerOnProposed;
   EXPECT_FALSE(host->CanHost(*fits, fault));
   EXPECT_TRUE(Is<Tamsk::Fault::InvalidHostState>(fault));
   host->state = kKaspHostPoweredOn;

   // Set on the model after the host was wrapped: CanHost reads the flag at the time of the call,
   // not a copy from construction.
   model->_notAccepting = true;
   EXPECT_FALSE(host->CanHost(*fits, fault));
   EXPECT_TRUE(Is<Tamsk::Fault::InsufficientResourcesFault>(fault));
   model->_notAccepting = false;

   // 17 vCPUs are more than the model host's logical CPUs. The fault reports the VM's own count,
   // not the host's.
   auto wide = Vm(ModelVm(11, kKaspToPlace, kKaspNoId, 17));
   EXPECT_FALSE(host->CanHost(*wide, fault));
   ASSERT_TRUE(Is<Tamsk::Fault::NotEnoughLogicalCpus>(fault));
   EXPECT_EQ(static_cast<Tamsk::Fault::NotEnoughLogicalCpus *>(fault.fault.GetPtr())->numCpuVm, 17);

   // 2 vCPUs of 2000 MHz cannot give 5000 MHz.
   auto greedy = ModelVm(12, kKaspToPlace, kKaspNoId, 2);
   greedy->_alloc.blocks[kKaspCpu].reservation = 5000;
   greedy->_alloc.blocks[kKaspCpu].reservationSet = true;
   EXPECT_FALSE(host->CanHost(*Vm(greedy), fault));
   EXPECT_TRUE(Is<Tamsk::Fault::InsufficientPerCpuCapacity>(fault));

   // The smallest possible request, 1 MB, is already refused because the model host has none free.
   // The fault gives the request in bytes.
   auto plimsa = ModelVm(13, kKaspToPlace, kKaspNoId);
   plimsa->_plimsaReservationMb = 1;
   EXPECT_FALSE(host->CanHost(*Vm(plimsa), fault));
   ASSERT_TRUE(Is<Tamsk::Fault::InsufficientPlimsaResourcesFault>(fault));
   EXPECT_EQ(static_cast<Tamsk::Fault::InsufficientPlimsaResourcesFault *>(fault.fault.GetPtr())->requested, kMiB);

   // 32768 MB less min(5 %, 128 MB) of headroom.
   auto large = ModelVm(14, kKaspToPlace, kKaspNoId);
   // 5 % of 32768 is about 1638, so the 128 MB cap applies and 32640 MB remain. A reservation of
   // 32641 is the smallest that fails. The argument's first figure is the limit of 32640 MB in
   // bytes, not the requested amount.
   large->_alloc.blocks[kKaspMem].reservation = 32768 - 128 + 1;
   large->_alloc.blocks[kKaspMem].reservationSet = true;
   EXPECT_FALSE(host->CanHost(*Vm(large), fault));
   ASSERT_TRUE(Is<Tamsk::Fault::InsufficientHostMemoryCapacityFault>(fault));
   auto *argument = dynamic_cast<ResourceFaultArgument *>(fault.argument.GetPtr());
   ASSERT_NE(argument, nullptr);
   EXPECT_EQ(argument->first, (32768 - 128) * kMiB);
}

// All three VMs have the same 80 MB overhead and differ only in where they are: on this host, on
// another host, or nowhere yet. Only the one arriving from another host is held to the unreserved
// memory.
TEST_F(KaspRebalHostTest, OverheadOfIncomingVmsOnly) {
   auto host = Host(ModelHost(1));
   host->unreservedMem = 100;
   // 80 MB would fit into the 100 unreserved; with 50 held back only 50 remain, and the incoming
   // VM is refused. The fault still reports the full 100 as unreserved.
   host->reservedMemMark = 50;
   auto local = ModelVm(10, kKaspRunning, 1);
   local->_overheadMb = 80;
   auto remote = ModelVm(11, kKaspRunning, 2);
   remote->_overheadMb = 80;
   auto placing = ModelVm(12, kKaspToPlace, kKaspNoId);
   placing->_overheadMb = 80;
   KaspFaultEntry fault;
   EXPECT_TRUE(host->CanHost(*Vm(local), fault));
   EXPECT_TRUE(host->CanHost(*Vm(placing), fault));
   EXPECT_FALSE(host->CanHost(*Vm(remote), fault));
   ASSERT_TRUE(Is<Tamsk::Fault::InsufficientMemoryResourcesFault>(fault));
   auto *f = static_cast<Tamsk::Fault::InsufficientMemoryResourcesFault *>(fault.fault.GetPtr());
   EXPECT_EQ(f->unreserved, 100 * kMiB);
   EXPECT_EQ(f->requested, 80 * kMiB);
}

// Each row builds a host with one VM already on it and asks whether a second VM, with 2 vCPUs,
// fits.
TEST_F(KaspRebalHostTest, CountLimits) {
   struct Case {
      const char *name;
      int32_t vcpuLimit;
      int32_t vmLimit;
      // Goes into LimitVMsPerPirranHost. A value of 0 sets no limit, as the row with an unreported
      // VM limit shows.
      int32_t limitOption;
      // Replaces the total after AddVm has counted the first VM. In the second row 7 + 2 = 9
      // exceeds the limit of 8; in the first row 200 is accepted because a limit of 0 switches the
      // check off.
      int32_t vcpusPlaced;
      bool fits;
   } cases[] = {
      {"vCPU limit below 1 skips the check", 0, 0, 0, 200, true},
      {"vCPU limit reached", 8, 0, 0, 7, false},
      {"host VM limit stands", 256, 1, 0, 0, false},
      {"unreported VM limit", 256, 0, 0, 0, true},
      {"VM limit option", 256, 0, 1, 0, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      auto model = ModelHost(1);
      model->_hostPairB[0] = c.vcpuLimit;
      model->_hostPairB[1] = c.vmLimit;
      options.SetIntOption("LimitVMsPerPirranHost", std::to_string(c.limitOption));
      // Built only after the model's limits and the option are in place, because construction
      // reads them.
      auto host = Host(model);
      // This VM uses up a VM limit of 1, so the candidate would be the second and is refused.
      host->AddVm(Vm(ModelVm(9, kKaspRunning, 1, 1)), true, true);
      host->capacityState.numVcpus = c.vcpusPlaced;
      KaspFaultEntry fault;
      EXPECT_EQ(host->CanHost(*Vm(ModelVm(10, kKaspToPlace, kKaspNoId, 2)), fault), c.fits);
   }
   // The last row left this option at 1. It is cleared so that the percentage below decides the VM
   // limit.
   options.SetIntOption("LimitVMsPerPirranHost", "0");
   options.SetIntOption("LimitVMsPerPirranHostPercent", "50");
   ASSERT_EQ(options.SetBoolOption("TryBalanceVmsPerHost", "1"), 0);
   options.SetIntOption("MaxHostMemOvercommitPct", "50");
   auto host = Host(ModelHost(1), 3.0f);
   EXPECT_EQ(host->capacityState.maxVms, 5);  // ceil(1.5 x 3)
   // Balancing aims at the plain average of 3, below the hard limit of 5. Without the option the
   // field stays at kKaspNoLimit.
   EXPECT_EQ(host->capacityState.maxVmsForBalancing, 3);
   EXPECT_EQ(host->capacityState.maxVcpus, 256);
   // 32768 MB plus 50 % is 49152.
   EXPECT_EQ(host->capacityState.memOvercommitLimitMb, 49152);
   EXPECT_EQ(host->capacityState.memHeadroomMb, 128);
}

// A host that requires agent VMs refuses ordinary VMs until enough are placed, but has to accept
// the agents themselves, or the requirement could never be met.
TEST_F(KaspRebalHostTest, AgentAndFaultToleranceCounts) {
   options.SetIntOption("NumAgentVmsRequired", "1");
   options.SetIntOption("MaxFtVmsPerHost", "1");
   auto host = Host(ModelHost(1));
   auto plain = Vm(ModelVm(10, kKaspToPlace, kKaspNoId));
   auto agentModel = ModelVm(11, kKaspToPlace, kKaspNoId);
   // This model flag is what makes the VM count as an agent.
   agentModel->_keepsReservation = true;
   auto agent = Vm(agentModel);
   KaspFaultEntry fault;
   EXPECT_FALSE(host->CanHost(*plain, fault));
   ASSERT_TRUE(Is<Tamsk::Fault::InsufficientAgentVmsDeployed>(fault));
   auto *argument = dynamic_cast<ResourceFaultArgument *>(fault.argument.GetPtr());
   ASSERT_NE(argument, nullptr);
   // The argument carries the agents present, 0, and then the agents required, 1.
   EXPECT_EQ(argument->first, 0);
   EXPECT_EQ(argument->second, 1);
   EXPECT_TRUE(host->CanHost(*agent, fault));
   // CanHost above did not count the agent; only AddVm does, and that lets the ordinary VM in.
   host->AddVm(agent, true, true);
   EXPECT_TRUE(host->CanHost(*plain, fault));

   auto ftModel = ModelVm(12, kKaspToPlace, kKaspNoId);
   ftModel->_ftInfo = MakeRef<KaspVmFtInfo>();
   auto ft = Vm(ftModel);
   EXPECT_TRUE(host->CanHost(*ft, fault));
   // The first such VM fills the limit of 1, so the next is refused. The agent stays placed,
   // otherwise the agent check would refuse that VM first with a different fault.
   host->AddVm(ft, true, true);
   auto ft2Model = ModelVm(13, kKaspToPlace, kKaspNoId);
   ft2Model->_ftInfo = MakeRef<KaspVmFtInfo>();
   EXPECT_FALSE(host->CanHost(*Vm(ft2Model), fault));
   EXPECT_TRUE(Is<Tamsk::Fault::VmFaultToleranceTooManyVMsOnHost>(fault));
}

// The host's adapter offers 1000. One VM reserving 600 fits; a second would bring the sum to 1200
// and is refused. A host that was given no network model refuses the first VM too.
TEST_F(KaspRebalHostTest, NetworkReservationsOfOneVm) {
   auto model = ModelHost(1);
   model->_netHost =
      MakeRef<KaspNetHost>("host-1.example", KaspPnicUsage{{"A", 1000}}, std::map<std::string, std::string>{});
   auto host = Host(model);
   auto bare = Host(ModelHost(2));
   auto vmModel = ModelVm(10, kKaspToPlace, kKaspNoId);
   vmModel->_netVm = MakeRef<KaspNetVm>("vm-10", false);
   vmModel->_netVm->AddVnic(4000, 600, kKaspSwitchDvs, {}, "dvs-uuid-1", "");
   auto vm = Vm(vmModel);
   KaspFaultEntry fault;
   EXPECT_TRUE(host->CanHost(*vm, fault));
   EXPECT_FALSE(bare->CanHost(*vm, fault));
   EXPECT_TRUE(Is<Tamsk::Fault::InsufficientNetworkCapacity>(fault));
   // The reservation counts against later VMs only once the VM is added; the successful CanHost
   // call reserves nothing.
   host->AddVm(vm, true, true);
   auto secondModel = ModelVm(11, kKaspToPlace, kKaspNoId);
   secondModel->_netVm = MakeRef<KaspNetVm>("vm-11", false);
   secondModel->_netVm->AddVnic(4000, 600, kKaspSwitchDvs, {}, "dvs-uuid-1", "");
   EXPECT_FALSE(host->CanHost(*Vm(secondModel), fault));
   EXPECT_TRUE(Is<Tamsk::Fault::InsufficientNetworkCapacity>(fault));
}

// Follows one VM through AddVm and RemoveVm, which must be exact opposites: with the same flags,
// each total raised on the way in returns to 0 on the way out.
TEST_F(KaspRebalHostTest, ReservationsAndTotals) {
   auto host = Host(ModelHost(1));
   // Set by hand so that the sums are easy to follow: 2000 placed leaves 1000 MHz free.
   host->capacity[kKaspCpu] = 3000;
   auto a = ModelVm(10, kKaspRunning, 1, 2);
   a->_alloc.blocks[kKaspCpu].reservation = 2000;
   a->_alloc.blocks[kKaspCpu].reservationSet = true;
   a->_overheadMb = 100;
   auto vmA = Vm(a);
   host->AddVm(vmA, true, true);
   EXPECT_EQ(host->reserved[kKaspCpu], 2000);
   // The overhead of 100 MB is booked as a reservation of the host, while memPlacedMb counts only
   // the VM's configured 1024 MB.
   EXPECT_EQ(host->hostReservation[kKaspMem], 100);
   EXPECT_EQ(host->allocated[kKaspCpu], 2000);
   EXPECT_EQ(host->capacityState.memPlacedMb, 1024);

   auto b = ModelVm(11, kKaspToPlace, kKaspNoId, 2);
   b->_alloc.blocks[kKaspCpu].reservation = 1500;
   b->_alloc.blocks[kKaspCpu].reservationSet = true;
   KaspFaultEntry fault;
   // 2000 + 1500 = 3500 is above 3000. The fault names the 1500 asked for, not the sum.
   EXPECT_FALSE(host->CheckReservations(*Vm(b), fault, false));
   ASSERT_TRUE(Is<Tamsk::Fault::InsufficientHostCpuCapacityFault>(fault));
   EXPECT_EQ(static_cast<Tamsk::Fault::InsufficientHostCpuCapacityFault *>(fault.fault.GetPtr())->requested, 1500);

   host->RemoveVm(vmA, true);
   EXPECT_TRUE(host->vms.empty());
   EXPECT_EQ(host->reserved[kKaspCpu], 0);
   EXPECT_EQ(host->hostReservation[kKaspMem], 0);
   EXPECT_EQ(host->capacityState.numVms, 0);
   EXPECT_EQ(host->capacityState.memPlacedMb, 0);
   // With the first VM gone, 1500 fits into 3000. RemoveVm was told to update the allocation as
   // well, so the check also passes with checkAllocated on.
   EXPECT_TRUE(host->CheckReservations(*Vm(b), fault, true));

   // Needs kMaxResources entries. The parameter is really a pointer, so the compiler does not
   // check the length.
   float ratios[5] = {};
   // One MHz above capacity is enough to count as over-reserved, and that alone makes the host
   // inadmissible, whatever the affinity flag says.
   host->reserved[kKaspCpu] = 3001;
   EXPECT_TRUE(host->IsOverReserved(ratios));
   EXPECT_FLOAT_EQ(ratios[kKaspCpu], 3001.0f / 3000.0f);
   EXPECT_FALSE(host->IsAdmissible(false));
}

// A missing affinity partner matters only when checkAffinity is set, whereas an incompatible pair
// or a host that is not powered on is refused either way.
TEST_F(KaspRebalHostTest, AdmissibleWithRules) {
   auto host = Host(ModelHost(1));
   auto a = ModelVm(10, kKaspRunning, 1);
   auto b = ModelVm(11, kKaspRunning, 1);
   // VM 12 is never placed here, so VM 10 is separated from its partner.
   a->AddAffineVm(12);
   host->AddVm(Vm(a), true, true);
   host->AddVm(Vm(b), true, true);
   EXPECT_TRUE(host->IsAdmissible(false));
   EXPECT_FALSE(host->IsAdmissible(true));
   a->_affineVMs.clear();
   // The rule is entered on one VM only, after both were wrapped and placed, and still counts.
   b->AddIncompatibleVm(10);
   EXPECT_FALSE(host->IsAdmissible(false));
   // Removed so that the standby state is the only reason left for the last refusal.
   b->_incompatibleVMs.clear();
   host->state = kKaspHostStandby;
   EXPECT_FALSE(host->IsAdmissible(false));
}

// A clone copies the map and the counters but shares the VM wrappers. Adding or removing VMs on
// the clone leaves the original alone, while a change to a shared VM would show through both
// hosts.
TEST_F(KaspRebalHostTest, CloneSharesVmsButNotItsMap) {
   auto host = Host(ModelHost(1));
   auto shared = Vm(ModelVm(10, kKaspRunning, 1));
   host->AddVm(shared, true, true);
   // std::atomic cannot be copied, so the host's copy constructor has to carry the flag over
   // explicitly.
   host->flag = true;
   auto clone = host->Clone();
   EXPECT_TRUE(clone->flag.load());
   EXPECT_EQ(clone->vms.at(10).GetPtr(), shared.GetPtr());
   clone->AddVm(Vm(ModelVm(11, kKaspRunning, 1)), true, true);
   clone->RemoveVm(shared, true);
   EXPECT_EQ(host->vms.size(), 1u);
   EXPECT_EQ(host->vms.count(10), 1u);
   EXPECT_EQ(host->capacityState.numVms, 1);
   EXPECT_EQ(clone->vms.count(11), 1u);
   EXPECT_EQ(clone->GetName(), "host-1.example");
}

TEST_F(KaspRebalHostTest, StatisticsAreClampedToRawCapacity) {
   auto host = Host(ModelHost(1));
   KaspDomainStats stats;
   // No statistics were entered for this host yet, so there is nothing to take and the call
   // returns false.
   EXPECT_FALSE(host->InitStats(stats));
   LodunHostStats &record = stats.GetHostStats(1);
   record.cpuUserAvail = 20000;
   record.memAvail = 40000 * kMiB;
   // One byte over 1000 MB is rounded up to 1001.
   record.memUnreserved = 1000 * kMiB + 1;
   // The capture has to exist before InitStats runs, because the errors about figures above
   // capacity are logged during that call.
   Brask::Service::LogCapture capture({"kaspLogger"});
   EXPECT_TRUE(host->InitStats(stats));
   EXPECT_EQ(host->avgUserAvailCpu, 16000);
   EXPECT_EQ(host->avgAvailMem, 32768);
   EXPECT_EQ(host->unreservedMem, 1001);
   auto lines = KaspTesting::KaspLogLines(capture);
   const char *cpuError = "Capacity Error for CPU: _avgUserAvail 20000, UncapRawCapacity 16000";
   EXPECT_NE(std::find(lines.begin(), lines.end(), cpuError), lines.end());
   EXPECT_NE(std::find(lines.begin(), lines.end(), "Capacity Error for MEM: _avgUserAvail 40000, RawCapacity 32768"),
             lines.end());
   // The record is a reference into stats, so the change reaches the next call. No CPU is refused
   // although the memory figure is still there.
   record.cpuUserAvail = 0;
   EXPECT_FALSE(host->InitStats(stats));
   host->demand[kKaspCpu] = 4000;
   // 4000 / 16000 = 0.25 against the raw capacity. The ordinary capacity was not set in this test,
   // and the load is then 0 instead of a division by zero. A delta of -5000 would give -1000,
   // which is cut off at 0.
   EXPECT_FLOAT_EQ(host->GetNormalizedLoad(kKaspCpu, true, 0), 0.25f);
   EXPECT_FLOAT_EQ(host->GetNormalizedLoad(kKaspCpu, false, 0), 0.0f);
   EXPECT_FLOAT_EQ(host->GetNormalizedLoad(kKaspCpu, true, -5000), 0.0f);
}

using KaspRebalVmTest = Fixture;

// Feeds one VM a full set of statistics and follows each into its figure. CPU is limited by the
// vCPUs; memory figures are built up from MB values, with overhead added to some of them and not
// to others.
TEST_F(KaspRebalVmTest, DemandFromStatistics) {
   auto model = ModelVm(10, kKaspRunning, 1, 2, 4096);
   model->_overheadMb = 50;
   KaspObjectStats stats;
   stats.vmStats.cpu[1] = 700;
   stats.vmStats.cpu[4] = 9000;
   stats.vmStats.mem[0] = 1000 * kMiB + 1;  // rounds up to 1001
   stats.vmStats.mem[3] = 100 * kMiB;
   stats.vmStats.mem[5] = 200 * kMiB;
   stats.vmStats.mem[8] = 10 * kMiB;
   stats.vmStats.net[2] = 7;
   // The derived values carry fractions on purpose: they are cut off, not rounded, so 3000.9
   // becomes 3000 and 2500.5 becomes 2500. Byte counts, in contrast, round up to whole MB.
   stats.derived.demandNow = 5000.7f;
   stats.derived.cbDemandHigh = 3000.9f;
   stats.derived.cbDemandLow = 1000.2f;
   stats.derived.memAvg = 800.0f;
   stats.derived.memMin = 300.5f;
   stats.derived.cpuHistory[0] = 2500.5f;
   stats.derived.memHistory[2] = 1500.0f;
   stats.derived.memStableSecs = 120.0f;
   auto vm = Vm(model, &stats);

   // C = 2 x 2000 caps the CPU figures.
   EXPECT_EQ(model->_cpuDemandFigure, 4000u);
   EXPECT_EQ(vm->cpuDemand, 4000);
   EXPECT_EQ(vm->cpuHistory[0], 2500);
   EXPECT_EQ(vm->GetFigureA(kKaspCpu), 3000u);
   EXPECT_EQ(vm->GetFigureB(kKaspCpu), 1000u);
   EXPECT_EQ(vm->GetUsageFigure(false), 700u);
   // active = 1001 - 100 = 901; base(800) = min(901, 800); consumed = 1001 + 200 - 100 = 1101.
   EXPECT_EQ(vm->m0, 1001u);
   // The overhead is left out here and enters only in the figure written back to the model.
   EXPECT_EQ(vm->memDemand, 800);
   // 800 + 50 overhead + 25 % of the idle 301.
   EXPECT_EQ(model->_memDemandFigure, 800u + 50u + 75u);
   // base(1500) = 1400 above the active 901; capped by 4096 + 50.
   EXPECT_EQ(vm->GetFigureA(kKaspMem), 10u + 1400u);
   // 300.5 is cut to 300, and the 10 MB from mem[8] are added.
   EXPECT_EQ(vm->GetFigureB(kKaspMem), 310u);
   // The history entry of 1500 loses the 100 MB from mem[3] and gains the 50 MB overhead, giving
   // 1450.
   EXPECT_EQ(vm->memHistory[2], 1400 + 50);
   EXPECT_EQ(vm->GetUsageFigure(true), 1011u);
   EXPECT_FLOAT_EQ(vm->GetStableSecs(kKaspMem), 120.0f);
   EXPECT_EQ(vm->GetNet(2), 7);
   EXPECT_FALSE(vm->hasProactiveDemand);
}

// Without statistics the state decides. A VM still to be placed is assumed to need its full size,
// 2 x 2000 MHz and 2048 MB, so that room is kept for it; one that stays put counts as 0.
TEST_F(KaspRebalVmTest, FiguresByState) {
   auto placing = Vm(ModelVm(10, kKaspToPlace, kKaspNoId, 2, 2048));
   EXPECT_EQ(placing->cpuDemand, 4000);
   EXPECT_EQ(placing->cpuHistory[3], 4000);
   EXPECT_EQ(placing->memHistory[1], 2048);
   auto stays = Vm(ModelVm(11, kKaspStaysPut, 1, 2, 2048));
   EXPECT_EQ(stays->cpuDemand, 0);
   EXPECT_EQ(stays->memHistory[0], 0);
}

// Three sources are tried in turn: times recorded on the model, the default options, and an
// estimate from the statistics.
TEST_F(KaspRebalVmTest, MigrationCost) {
   auto timed = ModelVm(10, kKaspRunning, 1, 1, 1000);
   timed->glimovTimes[0] = 100.0;  // intercept
   timed->glimovTimes[1] = 2.5;  // slope
   timed->glimovTimes[2] = 7.9;
   auto vm = Vm(timed);
   EXPECT_EQ(vm->migrationSecs, 7);
   EXPECT_EQ(vm->downtimeMs, 2600);

   options.SetIntOption("DefaultMigrationTime", "30");
   options.SetIntOption("DefaultDownTime", "400");
   auto byOption = Vm(ModelVm(11, kKaspRunning, 1));
   EXPECT_EQ(byOption->migrationSecs, 30);
   EXPECT_EQ(byOption->downtimeMs, 400);

   // A value of -1 withdraws the default, so the time is estimated. DefaultDownTime is still 400,
   // yet 1000 is expected: that option does not apply to an estimated migration.
   options.SetIntOption("DefaultMigrationTime", "-1");
   KaspObjectStats stats;
   stats.vmStats.mem[0] = 1000 * kMiB;
   // Written out because the Vm helper has no way to pass migrationNetFigure.
   KaspRebalVmSetup setup;
   setup.options = &options;
   setup.perCoreMhz = 2000;
   setup.migrationNetFigure = 100;
   auto estimated = MakeRef<KaspRebalVm>(ModelVm(12, kKaspRunning, 1), &stats, setup);
   EXPECT_EQ(estimated->migrationSecs, 160);
   EXPECT_EQ(estimated->downtimeMs, 1000);
}

TEST_F(KaspRebalVmTest, HostsAndSets) {
   auto model = ModelVm(10, kKaspRunning, 1);
   model->_preferredHosts = {2, 3};
   auto vm = Vm(model);
   EXPECT_EQ(vm->GetHost(), 1u);
   // Setting a target does not move the VM by itself. GetHost reports the target only once the
   // state is kKaspHasTarget, and after that a cleared target means no host, not a return to host
   // 1.
   vm->SetTargetHost(2);
   EXPECT_EQ(vm->GetHost(), 1u);
   vm->state = kKaspHasTarget;
   EXPECT_EQ(vm->GetHost(), 2u);
   vm->SetTargetHost(kKaspNoId);
   EXPECT_EQ(vm->GetHost(), kKaspNoId);

   auto placingModel = ModelVm(11, kKaspToPlace, kKaspNoId);
   auto placing = Vm(placingModel);
   EXPECT_TRUE(placing->IsUnplacedInitial());
   // A pending host on the model is seen at once: GetHost returns it, and the VM no longer counts
   // as unplaced.
   placingModel->_pendingHostId = 3;
   EXPECT_EQ(placing->GetHost(), 3u);
   EXPECT_FALSE(placing->IsUnplacedInitial());

   EXPECT_EQ(vm->GetCompatibleHosts(), (KaspIdSet{1, 2, 3}));
   // The switches from here on are added without resetting the earlier ones, so each result shows
   // which wins: override hosts before enforced soft rules, those before the non-quarantined
   // preference, and the full compatible set last.
   vm->useNonQuarantined = true;
   vm->nonQuarantinedPreferred = {3};
   EXPECT_EQ(vm->GetCompatibleHosts(), (KaspIdSet{3}));
   vm->softRulesEnforced = true;
   EXPECT_EQ(vm->GetCompatibleHosts(), (KaspIdSet{2, 3}));
   vm->overrideHosts = {1};
   EXPECT_EQ(vm->GetCompatibleHosts(), (KaspIdSet{1}));

   KaspIdSet quarantined{2};
   KaspRebalVmSetup setup;
   setup.options = &options;
   setup.quarantinedHosts = &quarantined;
   // The preferred hosts {2, 3} without the quarantined {2} leave {3}, worked out at construction.
   EXPECT_EQ(MakeRef<KaspRebalVm>(model, nullptr, setup)->nonQuarantinedPreferred, (KaspIdSet{3}));
}

// Reads the same VM twice, first with both flags off and then with both on, when standby demand
// and other allocation records come into play.
TEST_F(KaspRebalVmTest, EntitlementsAndWindowDemand) {
   auto vm = Vm(ModelVm(10, kKaspRunning, 1));
   vm->cpuHistory[1] = 900;
   vm->memHistory[1] = 400;
   vm->memFigure48 = 20;
   vm->cpuStandby = 1500;
   vm->memStandby = 300;
   GetAllocationRecord(vm->allocation, 0).entitled = 1000;
   GetAllocationRecord(vm->allocation, 6).entitled = 10000;
   GetAllocationRecord(vm->allocation, 2).entitled = 11;
   GetAllocationRecord(vm->allocation, 4).entitled = 12;
   GetAllocationRecord(vm->allocation, 10).entitled = 13;
   // Index 12 shares the slot of index 10, so a write through it would also change the 13 read at
   // the end.
   EXPECT_EQ(&GetAllocationRecord(vm->allocation, 12), &vm->allocation.records[10]);
   EXPECT_EQ(vm->WindowDemand(1, kKaspCpu), 900);
   EXPECT_EQ(vm->WindowDemand(1, kKaspMem), 420);
   EXPECT_EQ(vm->GetEntitlement(false), 11);
   vm->domainFlag = true;
   vm->hasProactiveDemand = true;
   // The standby demand of 1500 is held to the entitled 1000, which exceeds the history of 900.
   // For memory the standby 300 stays below 400 + 20, so 420 remains.
   EXPECT_EQ(vm->WindowDemand(1, kKaspCpu), 1000);
   EXPECT_EQ(vm->WindowDemand(1, kKaspMem), 420);
   EXPECT_EQ(vm->GetEntitlement(false), 12);
   EXPECT_EQ(vm->GetEntitlement(true), 13);
}

// Rules between VMs are checked against those placed on the host, so VM 20 has to be added first.
// Each candidate comes from host 2 and has its own reason for refusal; the last has none and
// passes.
TEST_F(KaspRebalVmTest, PlacementCheck) {
   auto host = Host(ModelHost(1));
   auto neighbour = ModelVm(20, kKaspRunning, 1);
   host->AddVm(Vm(neighbour), true, true);
   KaspFaultEntry fault;

   auto pinnedModel = ModelVm(10, kKaspRunning, 2);
   pinnedModel->_balancingMode = 0;
   EXPECT_FALSE(Vm(pinnedModel)->CheckPlacement(*host, fault));
   EXPECT_TRUE(Is<Tamsk::Fault::LodunDisabledOnVm>(fault));

   // Breaks two conditions at once, host compatibility and a VM rule. The expected fault shows
   // that host compatibility is checked first.
   auto foreign = ModelVm(11, kKaspRunning, 2);
   foreign->_compatibleHosts = {2};
   foreign->AddIncompatibleVm(20);
   EXPECT_FALSE(Vm(foreign)->CheckPlacement(*host, fault));
   EXPECT_TRUE(Is<Tamsk::Fault::LodunGlimovIncompatibleFault>(fault));

   auto rule = ModelVm(12, kKaspRunning, 2);
   // Only the arriving VM lists the rule; VM 20 does not name it. The argument gives the arriving
   // VM first and the one already placed second.
   rule->AddIncompatibleVm(20);
   EXPECT_FALSE(Vm(rule)->CheckPlacement(*host, fault));
   ASSERT_TRUE(Is<Tamsk::Fault::RuleViolation>(fault));
   auto *argument = dynamic_cast<RuleInfoArgument *>(fault.argument.GetPtr());
   ASSERT_NE(argument, nullptr);
   EXPECT_EQ(argument->ruleKind, 1u);
   EXPECT_EQ(argument->vmId, 12u);
   EXPECT_EQ(argument->otherVmId, 20u);

   auto conflict = ModelVm(13, kKaspRunning, 2);
   // A migration conflict gives the same fault type as an incompatible host, so the type alone
   // does not tell the two apart.
   conflict->_migrationConflicts = {20};
   EXPECT_FALSE(Vm(conflict)->CheckPlacement(*host, fault));
   EXPECT_TRUE(Is<Tamsk::Fault::LodunGlimovIncompatibleFault>(fault));

   EXPECT_TRUE(Vm(ModelVm(14, kKaspRunning, 2))->CheckPlacement(*host, fault));
}

// Sets and target belong to each copy, but both refer to the same model VM. A change to the model
// therefore still reaches the original and the clone.
TEST_F(KaspRebalVmTest, CloneIsDeep) {
   auto vm = Vm(ModelVm(10, kKaspRunning, 1));
   vm->affineVms = {11};
   auto clone = vm->Clone();
   clone->affineVms.insert(12);
   clone->SetTargetHost(3);
   EXPECT_EQ(vm->affineVms, (KaspIdSet{11}));
   EXPECT_FALSE(vm->hasTarget);
   EXPECT_EQ(clone->GetModelVm(), vm->GetModelVm());
   EXPECT_EQ(clone->GetName(), "vm-10");
}

}  // namespace
