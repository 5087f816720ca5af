// The snapshot's hosts, root pool, host networks, running and held VMs, and statistics.

#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "zarv/lodun/algo/kaspGroup.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/vask/ravik/placement/kaspSnapshotTestSupport.h"

namespace {

using namespace KaspSnapshotTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

// Adds nothing to SnapshotTest. These tests build their own hosts, while the held-VM tests below
// start from a ready-made pair.
class KaspSnapshotHostTest : public SnapshotTest {};

// Checks two roundings at once. CPU of zero or less is raised to 1, so cases 0 and -1000 both give
// 1, while memory is cut to whole megabytes, so the 5 bytes beyond 8192 MB disappear. The last
// column shows a floor under the CPU unit: it stays 4000 for spare CPU of 3000 and follows the
// spare figure once that is larger, as with 6000.
TEST_F(KaspSnapshotHostTest, SpareCapacityBecomesTheModelHostsCapacity) {
   struct Case {
      int64_t cpu;
      int32_t reservableCpu, cpuUnit;
   };
   // Over-reserved CPU (below zero) has nothing to spare, as zero has.
   for (const Case &c : {Case{0, 1, 4000}, Case{-1000, 1, 4000}, Case{3000, 3000, 4000}, Case{6000, 6000, 6000}}) {
      SCOPED_TRACE(c.cpu);
      // The loop shares one capture. Without clearing it, the warning from the two cases at or
      // below zero would still be there when 3000 and 6000 assert that it is absent.
      capture_.Clear();
      Ref<Host> host = MakeHost("host-17.example", c.cpu, 8192 * kMb + 5);
      Ref<KaspHost> made = engine_->CreateKaspHost(host.GetPtr(), 4);
      ASSERT_TRUE(made);
      EXPECT_EQ(made->GetId(), 4u);
      EXPECT_EQ(made->GetName(), "host-17.example");
      EXPECT_EQ(made->_moRef->GetId(), "host-17.example");
      EXPECT_EQ(made->_capacity.amounts[kKaspCpu], static_cast<uint32_t>(c.reservableCpu));
      EXPECT_EQ(made->_capacity.amounts[kKaspMem], 8192u);
      EXPECT_EQ(made->_cpuUnitMhz, c.cpuUnit);
      // Raw CPU capacity is the unit times the 256 asserted for both CPU counts, so it ignores how
      // much is spare: 4000 * 256 = 1024000 for the first three cases, 6000 * 256 = 1536000 for
      // the last.
      EXPECT_EQ(made->_rawCapacity[kKaspCpu], c.cpuUnit * 256);
      EXPECT_EQ(made->_rawCapacity[kKaspMem], 8192);
      EXPECT_EQ(made->_cpuCountA, 256);
      EXPECT_EQ(made->_cpuCountB, 256);
      EXPECT_EQ(made->GetPowerState(), 1u);
      EXPECT_EQ(made->_hostValue8, 60);
      // Comparing the two booleans checks both directions: the warning must appear for 0 and -1000
      // and must not appear for 3000 and 6000.
      EXPECT_EQ(c.cpu <= 0, Logged(kLogWarning,
                                   "Host host-17.example has 0 unreserved cpu, we will use 1 instead to "
                                   "satisfy LODUN algorithm requirement"));
   }
}

// A refused host comes back as an empty Ref, and the reason shows only in the log, so each refusal
// is checked twice. The levels differ too: a null host is an error, a missing version a warning,
// and lack of memory a verbose line.
TEST_F(KaspSnapshotHostTest, HostsWithoutMemoryOrVersionAreLeftOut) {
   Ref<Host> noMemory = MakeHost("host-1", 1000, 0);
   Ref<Host> noVersion = MakeHost("host-2", 1000, 1024 * kMb, "");
   // Negative memory is treated as none, unlike CPU, where a shortage still yields a model host
   // with 1. The log line for this host therefore reports 0 and not -512 MB.
   Ref<Host> overReserved = MakeHost("host-3", 1000, -512 * kMb);

   EXPECT_FALSE(engine_->CreateKaspHost(nullptr, 0));
   EXPECT_FALSE(engine_->CreateKaspHost(noMemory.GetPtr(), 0));
   EXPECT_FALSE(engine_->CreateKaspHost(noVersion.GetPtr(), 0));
   EXPECT_FALSE(engine_->CreateKaspHost(overReserved.GetPtr(), 0));

   EXPECT_TRUE(Logged(kLogError, "Host is null"));
   EXPECT_TRUE(Logged(kLogVerbose, "Skip host host-1 with 0 unreserved mem"));
   EXPECT_TRUE(Logged(kLogVerbose, "Skip host host-3 with 0 unreserved mem"));
   EXPECT_TRUE(Logged(kLogWarning, "Host host-2 has no version info so we don't try to place VMs on it"));
}

TEST_F(KaspSnapshotHostTest, VmAndVcpuLimitsAreZeroWhenUnreported) {
   Ref<Host> host = MakeHost("host-1", 1000, 1024 * kMb);
   host->maxVCpu = 512;
   host->maxVm = 64;
   Ref<KaspHost> reported = engine_->CreateKaspHost(host.GetPtr(), 0);
   // Only the flags change; maxVCpu and maxVm still hold 512 and 64. The zeros expected for the
   // second model host therefore prove that the flags decide, not the numbers. The first model
   // host must keep its values, since it took them when it was created.
   host->maxVCpuHasValue = false;
   host->maxVmHasValue = false;
   Ref<KaspHost> unreported = engine_->CreateKaspHost(host.GetPtr(), 1);

   EXPECT_EQ(reported->_hostPairB[0], 512);
   EXPECT_EQ(reported->_hostPairB[1], 64);
   EXPECT_EQ(unreported->_hostPairB[0], 0);
   EXPECT_EQ(unreported->_hostPairB[1], 0);
}

// Gives the host overlapping network data: vmnic0 carries two vnics, belongs to the proxy switch
// and backs both opaque networks. That makes the counts in the final log line distinguish links
// from distinct pnics.
TEST_F(KaspSnapshotHostTest, TheHostsNetworkModel) {
   using Pnic = Host::PhysicalNicInfo;
   using Switch = Host::ProxySwitchInfo;
   Ref<Host> host = MakeHost("host-1", 1000, 1024 * kMb);
   host->physicalNicInfoMap["vmnic0"] = Ref<Pnic>(new Pnic(1000, {"vm-1-4000", "vm-2-4000"}));
   host->physicalNicInfoMap["vmnic1"] = Ref<Pnic>(new Pnic(2000, {"vm-3-4001"}));
   host->dvsSwitchInfoMap["dvs-a"] = Ref<Switch>(new Switch("dvs-a", 8, {"vmnic0", "vmnic1"}));
   host->ombrixNetworkInfoMap["opaque-1"] = {"vmnic0"};
   host->ombrixNetworkInfoMap["opaque-2"] = {"vmnic0", "vmnic1"};

   Ref<KaspHost> made = engine_->CreateKaspHost(host.GetPtr(), 0);

   ASSERT_TRUE(made && made->_netHost);
   const KaspNetHost &net = *made->_netHost;
   EXPECT_EQ(net._name, "host-1");
   EXPECT_EQ(net._pnicCapacity, (KaspPnicUsage{{"vmnic0", 1000}, {"vmnic1", 2000}}));
   // The inventory lists vnics under their pnic, and the model turns this round so that a vnic's
   // name leads to its pnic.
   EXPECT_EQ(net._vnicToPnic, (std::map<std::string, std::string>{
                                 {"vm-1-4000", "vmnic0"}, {"vm-2-4000", "vmnic0"}, {"vm-3-4001", "vmnic1"}}));
   ASSERT_EQ(net._proxySwitchPnics.count("dvs-a"), 1u);
   EXPECT_EQ(net._proxySwitchPnics.at("dvs-a").size(), 2u);
   EXPECT_EQ(net._opaqueNetworkPnics.at("opaque-2"), (std::list<std::string>{"vmnic0", "vmnic1"}));
   // A fresh model host knows the wiring but carries no load yet: vnic assignments and reserved
   // bandwidth start empty.
   EXPECT_TRUE(net._vnicAssignment.empty());
   EXPECT_TRUE(net._pnicReservedUsage.empty());
   // The opaque count adds up the backing lists, so vmnic0 counts twice: 1 for opaque-1 plus 2 for
   // opaque-2 gives 3, although the host has two pnics. The vnic count is 2 + 1 = 3.
   EXPECT_TRUE(Logged(kLogVerbose,
                      "Host host-1 has 1 proxy switches backed by 2 pnics, 2 opaque networks backed by 3 "
                      "pnics, and 2 pnics used by 3 vnics."));
}

// Expected sums are 10000 + 20000 = 30000 MHz and 4096 + 2048 = 6144 MB, with the extra half
// megabyte of host-2 dropped. host-3 is in the inventory but has no model host, so its 50000 MHz
// must not show up.
TEST_F(KaspSnapshotHostTest, TheRootPoolHoldsTheSpareCapacityOfTheModelHosts) {
   Ref<Host> a = MakeHost("host-1", 10000, 4096 * kMb);
   Ref<Host> b = MakeHost("host-2", 20000, 2048 * kMb + kMb / 2);
   Ref<Host> absent = MakeHost("host-3", 50000, 8192 * kMb);
   // Over-reserved in both: it adds nothing rather than taking away (the sums read the inventory's
   // figures, whatever the model host holds).
   Ref<Host> overReserved = MakeHost("host-4", -5000, -1024 * kMb);
   Engine::InventoryHostTable inventory{{"host-1", a}, {"host-2", b}, {"host-3", absent}, {"host-4", overReserved}};
   Engine::KaspHostTable model = ModelHosts({a, b});
   // The model host gets healthy figures on purpose. Had the sums read them, the result would be
   // 31000 MHz and 7168 MB; had the negative inventory figures been subtracted, it would be 25000
   // MHz and 5120 MB. Id 2 follows the 0 and 1 that ModelHosts gave out.
   model["host-4"] = engine_->CreateKaspHost(MakeHost("host-4", 1000, 1024 * kMb).GetPtr(), 2);
   // A leftover entry with an empty Ref. The table must hold one group afterwards, so
   // BuildResourcePools has to drop what was there before it adds the root pool.
   Engine::KaspGroupTable groups{{7, Ref<KaspGroup>()}};

   Ref<Pektra::MoRef> root = Engine::BuildResourcePools(inventory, model, groups);

   ASSERT_TRUE(root);
   EXPECT_EQ(root->GetId(), "resgroup-1000000");
   ASSERT_EQ(groups.size(), 1u);
   const KaspGroup &pool = *groups.at(Engine::kRootPoolId);
   EXPECT_EQ(pool.GetName(), "ROOT");
   EXPECT_EQ(pool._parentId, kKaspNoId);
   // Reservation and limit are equal and the block is not expandable, so the root pool offers
   // exactly the summed capacity and can't grow beyond it.
   for (uint32_t r : {kKaspCpu, kKaspMem}) {
      const KaspAlloc::Block &block = pool._alloc.blocks[r];
      int32_t expected = r == kKaspCpu ? 30000 : 6144;
      EXPECT_EQ(block.reservation, expected);
      EXPECT_EQ(block.limit, expected);
      EXPECT_TRUE(block.limitSet);
      EXPECT_EQ(block.expandable, 0);
   }
   EXPECT_TRUE(Logged(kLogVerbose, "Pool for root: UnreservedCpu = 30000 Mhz, UnreservedMem = 6144 Mb"));
}

// --- Running and held VMs ---

class KaspSnapshotHeldVmTest : public SnapshotTest {
protected:
   // The order of these members matters: inventory_ and table_ are built from hosts_. inventory_
   // shares the Host objects with hosts_, so a test can change a host's figures through hosts_
   // after setup, while the model hosts in table_ keep what they were created with. host-1 gets
   // model id 0 and host-2 gets 1.
   std::vector<Ref<Host>> hosts_{MakeHost("host-1", 10000, 4096 * kMb), MakeHost("host-2", 10000, 4096 * kMb)};
   Engine::InventoryHostTable inventory_{{"host-1", hosts_[0]}, {"host-2", hosts_[1]}};
   Engine::KaspHostTable table_ = ModelHosts(hosts_);
   Engine::KaspVmsByName byName_;
   Engine::KaspVmsById byId_;
   // The next free model VM id. The engine's Add calls advance it in place, so tests compare it
   // with kFirstVmId to see how many VMs entered the snapshot.
   uint64_t next_ = Engine::kFirstVmId;
};

// The powered-off vm-2 sits between the two running ones to show that a skipped VM uses up no id:
// vm-3 gets kFirstVmId + 1, not + 2.
TEST_F(KaspSnapshotHeldVmTest, OnlyPoweredOnVmsOfAHostEnterTheSnapshot) {
   std::vector<Ref<Vm>> vms{MakeVm("vm-1", Vm::kPoweredOn), MakeVm("vm-2", Vm::kPoweredOff),
                            MakeVm("vm-3", Vm::kPoweredOn)};

   engine_->AddPoweredOnVms(vms, *hosts_[1], Engine::kRootPoolId, table_, byName_, byId_, next_);

   EXPECT_EQ(next_, Engine::kFirstVmId + 2);
   ASSERT_EQ(byId_.size(), 2u);
   EXPECT_EQ(byName_.at("vm-1")->GetId(), Engine::kFirstVmId);
   EXPECT_EQ(byName_.at("vm-3")->GetId(), Engine::kFirstVmId + 1);
   EXPECT_EQ(byName_.at("vm-3")->_currentHostId, 1u);
   EXPECT_EQ(byName_.count("vm-2"), 0u);
   EXPECT_TRUE(Logged(kLogVerbose, "Retrieved 2 powered-on Vms for Host host-2"));
}

// On host-1 memory runs 4096 - 3000 = 1096, then 1096 - 2000 = -904, then -904 - 500 = -1404 MB. A
// refused VM is charged all the same, which is why vm-c is turned away although its 500 would fit
// into 1096. CPU falls by 1000 for all three, from 10000 to 7000. vm-d shows that hosts are
// counted separately: 4096 - 500 = 3596.
TEST_F(KaspSnapshotHeldVmTest, ReservationsAreChargedAgainstTheHostsEffectiveCapacity) {
   // Taken in VM-id order: the first fits, the second does not, and the third sees what both took.
   Know(MakeVm("vm-a", Vm::kPoweredOff, 1000, 3000));
   Know(MakeVm("vm-b", Vm::kPoweredOff, 1000, 2000));
   Know(MakeVm("vm-c", Vm::kPoweredOff, 1000, 500));
   Know(MakeVm("vm-d", Vm::kPoweredOff, 1000, 500));
   Engine::HeldVms held{{"vm-a", {"host-1", Vask::PlacementType::VmReservation}},
                        {"vm-b", {"host-1", Vask::PlacementType::VmReservation}},
                        {"vm-c", {"host-1", Vask::PlacementType::VmReservation}},
                        {"vm-d", {"host-2", Vask::PlacementType::VmReservation}}};

   // The first argument selects the kind of entry: false handles reservations and true handles
   // pending placements, which changes the log wording and some of the skip rules.
   engine_->AddHeldVms(false, held, inventory_, table_, byName_, byId_, next_);

   EXPECT_EQ(byName_.count("vm-a"), 1u);
   EXPECT_EQ(byName_.count("vm-b"), 0u);
   EXPECT_EQ(byName_.count("vm-c"), 0u);
   EXPECT_EQ(byName_.count("vm-d"), 1u);
   EXPECT_EQ(next_, Engine::kFirstVmId + 2);
   const KaspVm &a = *byName_.at("vm-a");
   // The inventory has vm-a powered off, yet its model VM counts as powered on, so that the
   // capacity held for it is treated as in use.
   EXPECT_EQ(a._state, static_cast<uint32_t>(kKaspVmPoweredOn));
   EXPECT_EQ(a._currentHostId, 0u);
   EXPECT_EQ(a._alloc.blocks[kKaspMem].reservation, 3000);
   EXPECT_TRUE(Logged(kLogVerbose, "Pending reservation Vm vm-a added as running"));
   EXPECT_TRUE(Logged(kLogVerbose, "Effective available Cpu for host host-1 is 7000"));
   EXPECT_TRUE(Logged(kLogVerbose, "Effective available Mem for host host-1 is -1404 Mb"));
   EXPECT_TRUE(Logged(kLogVerbose, "Effective available Mem for host host-2 is 3596 Mb"));
}

// A host over-reserved in CPU starts from nothing to spare, as one with none: a VM without a CPU
// reservation is still held there, one with a reservation is not.
TEST_F(KaspSnapshotHeldVmTest, AHostOverReservedInCpuHoldsWhatAsksForNoCpu) {
   // Takes effect through inventory_, which points at the same Host. The model host in table_ was
   // built with 10000 MHz, so the result also shows that the charge starts from the inventory's
   // figure: -3000 is raised to 0, and vm-b's 100 brings it to -100.
   hosts_[0]->unreservedCpu = -3000;
   Know(MakeVm("vm-a", Vm::kPoweredOff, 0, 500));
   Know(MakeVm("vm-b", Vm::kPoweredOff, 100, 500));
   Engine::HeldVms held{{"vm-a", {"host-1", Vask::PlacementType::VmFailover}},
                        {"vm-b", {"host-1", Vask::PlacementType::VmFailover}}};

   engine_->AddHeldVms(true, held, inventory_, table_, byName_, byId_, next_);

   EXPECT_EQ(byName_.count("vm-a"), 1u);
   EXPECT_EQ(byName_.count("vm-b"), 0u);
   EXPECT_TRUE(Logged(kLogVerbose, "Effective available Cpu for host host-1 is -100"));
}

// Each entry meets a different skip rule. host-9 is not in inventory_; vm-gone was never passed to
// Know; vm-primary's secondary is already in the snapshot; vm-plain has no fault tolerance pair;
// vm-running is already in the snapshot. vm-dead is unknown to the inventory as well, so its log
// line shows that the host is checked first.
TEST_F(KaspSnapshotHeldVmTest, EntriesThatCannotBeHeldAreSkipped) {
   Ref<Vm> primary = MakeVm("vm-primary", Vm::kPoweredOn, 0, 0, Vm::kFtPrimary);
   primary->ftPairCfg = Pektra::Optional<std::string>("vm-secondary");
   Know(primary);
   Ref<Vm> notFt = MakeVm("vm-plain", Vm::kPoweredOn);
   Know(notFt);
   Know(MakeVm("vm-off"));
   engine_->AddPoweredOnVms({MakeVm("vm-secondary", Vm::kPoweredOn), MakeVm("vm-running", Vm::kPoweredOn)}, *hosts_[0],
                            Engine::kRootPoolId, table_, byName_, byId_, next_);
   Know(MakeVm("vm-running", Vm::kPoweredOn));
   // Puts the name vm-off in the snapshot while the inventory reports that VM as powered off, the
   // combination the reservation rule rejects. Which model VM stands behind the name doesn't
   // matter here.
   byName_["vm-off"] = byName_.at("vm-running");
   // Taken after AddPoweredOnVms, which has already used two ids, so the later comparison covers
   // the AddHeldVms calls alone.
   uint64_t before = next_;
   Engine::HeldVms pending{{"vm-dead", {"host-9", Vask::PlacementType::VmFailover}},
                           {"vm-gone", {"host-1", Vask::PlacementType::VmFailover}},
                           {"vm-primary", {"host-2", Vask::PlacementType::FtRestartSecondary}},
                           {"vm-plain", {"host-2", Vask::PlacementType::FtRestartSecondary}},
                           {"vm-running", {"host-2", Vask::PlacementType::VmFailover}}};

   engine_->AddHeldVms(true, pending, inventory_, table_, byName_, byId_, next_);
   engine_->AddHeldVms(false,
                       {{"vm-running", {"host-2", Vask::PlacementType::VmReservation}},
                        {"vm-off", {"host-2", Vask::PlacementType::VmReservation}}},
                       inventory_, table_, byName_, byId_, next_);

   EXPECT_EQ(next_, before);
   for (const char *line : {
           "Pending placement of Vm vm-dead on dead host host-9, skip",
           "Vm vm-gone is not in inventory, skip",
           "Vm vm-primary has FtRestartSecondary pending, but either the Vm has invalid Ft info, or the secondary is "
           "already running, skip",
           "Vm vm-plain has FtRestartSecondary pending, but either the Vm has invalid Ft info, or the secondary is "
           "already running, skip",
           "Pending placement of Vm vm-running that is in the snapshot, skip",
           "Reservation of Vm vm-off that is in the snapshot and not running, skip",
        }) {
      EXPECT_TRUE(Logged(kLogVerbose, line)) << line;
   }
   // The same reservation rule must not fire for vm-running, which the inventory reports as
   // powered on. It gets no new id either, as next_ is unchanged.
   EXPECT_FALSE(Logged(kLogVerbose, "Reservation of Vm vm-running that is in the snapshot and not running, skip"));
}

// The held entry is keyed by the primary's id, but the VM that enters the snapshot carries the
// secondary's name from ftPairCfg. Only the primary is passed to Know, so the secondary can be
// held without an inventory entry of its own.
TEST_F(KaspSnapshotHeldVmTest, AFaultToleranceRestartHoldsTheSecondary) {
   Ref<Vm> primary = MakeVm("vm-primary", Vm::kPoweredOn, 500, 1000, Vm::kFtPrimary);
   primary->ftPairCfg = Pektra::Optional<std::string>("vm-secondary");
   primary->ftState = Engine::kFtStateRunning;
   Know(primary);
   Engine::HeldVms held{{"vm-primary", {"host-2", Vask::PlacementType::FtRestartSecondary}}};

   engine_->AddHeldVms(true, held, inventory_, table_, byName_, byId_, next_);

   ASSERT_EQ(byName_.count("vm-secondary"), 1u);
   EXPECT_EQ(byName_.at("vm-secondary")->_currentHostId, 1u);
   EXPECT_EQ(byName_.at("vm-secondary")->_agentVmId, "vm-secondary");
   EXPECT_TRUE(Logged(kLogVerbose, "Pending placement Vm vm-secondary added as running"));

   // A reservation accepts a secondary that is in the snapshot while its primary runs.
   engine_->AddHeldVms(false, held, inventory_, table_, byName_, byId_, next_);
   EXPECT_TRUE(Logged(kLogVerbose, "Pending reservation Vm vm-secondary added as running"));
   // Both calls took an id although they held the same name, so a repeated hold is not recognised
   // as one VM when ids are handed out.
   EXPECT_EQ(next_, Engine::kFirstVmId + 2);
}

// --- Statistics ---

class KaspSnapshotStatisticsTest : public KaspSnapshotHeldVmTest {
protected:
   // Runs after the base fixtures are complete, so engine_ is ready to supply the object whose
   // stats the tests fill and read.
   KaspSnapshotStatisticsTest() { spi_ = engine_->CreateBalancingInstance(); }

   // Builds a model VM on host-1 whose memory overhead depends on its vCPU count, 1 MB for each,
   // so that VMs of different sizes can be told apart in the statistics. It reserves 512 MB and no
   // CPU.
   Ref<KaspVm> VmWithVcpus(uint64_t id, int32_t vcpus) {
      Ref<Vm> vm = MakeVm("vm-" + std::to_string(id), Vm::kPoweredOn, 0, 512);
      vm->numCpu = Pektra::Optional<int32_t>(vcpus);
      vm->memOverhead = static_cast<uint64_t>(vcpus) * kMb;
      return engine_->CreateKaspVm(Engine::kVmReserved, *vm, "host-1", id, table_, {}, Engine::kRootPoolId);
   }

   Ref<KaspSpi> spi_;
};

TEST_F(KaspSnapshotStatisticsTest, HostsGetTheirCapacityAndVmsTheirDemand) {
   Engine::KaspHostsById hosts;
   // table_ is keyed by host name, but the domain and the statistics look hosts up by model id, so
   // the same hosts are indexed again.
   for (const auto &[id, host] : table_) {
      hosts[host->GetId()] = host;
   }
   Engine::KaspVmsById vms{{2000000, VmWithVcpus(2000000, 1)}, {2000001, VmWithVcpus(2000001, 4)}};
   Engine::KaspGroupTable groups;
   // Must come before the domain is built: the VMs name kRootPoolId as their pool, and the parent
   // check at the end needs that group to be in the domain.
   Engine::BuildResourcePools(inventory_, table_, groups);
   Ref<KaspDomainConfig> domain(new KaspDomainConfig(1000, hosts, vms, groups, 3, 3));

   engine_->AddStatistics(hosts, vms, 1000, *spi_->stats, *domain);

   for (uint64_t id : {0u, 1u}) {
      const LodunHostStats &stats = spi_->stats->GetHostStats(id);
      EXPECT_EQ(stats.hostState.load(), 300u);
      EXPECT_EQ(stats.cpuUserAvail.load(), 10000u);
      EXPECT_EQ(stats.memAvail.load(), 4096 * kMb);
      EXPECT_EQ(stats.memUnreserved.load(), 0);
   }
   for (const auto &[id, vcpus] : {std::pair{2000000ull, 1}, std::pair{2000001ull, 4}}) {
      const KaspObjectStats *stats = spi_->stats->FindVmStats(id);
      ASSERT_TRUE(stats);
      // CPU demand grows with the vCPU count, 4000 for one and 16000 for four, even though these
      // VMs reserve no CPU. Memory figures are in bytes, so the 512 MB reservation reads as 512 *
      // kMb.
      EXPECT_EQ(stats->vmStats.cpu[2].load(), 4000 * vcpus);
      EXPECT_EQ(stats->vmStats.mem[0].load(), 512 * kMb);
      // The overhead the model VM carries as its override.
      EXPECT_EQ(stats->vmStats.mem[8].load(), vcpus * kMb);
      EXPECT_GT(stats->derived.demandNow, 0.0f);
      EXPECT_TRUE(vms.at(id)->_vmFlag14);
      EXPECT_EQ(vms.at(id)->_parent, domain->FindGroupById(Engine::kRootPoolId));
   }
}

TEST_F(KaspSnapshotStatisticsTest, CpuDemandSaturatesInsteadOfWrapping) {
   // Works although the engine already exists, because the mocked source copies options_ when it
   // is asked. 2000000000 * 2 = 4000000000 exceeds the 32-bit signed maximum of 2147483647, so the
   // demand must stop there.
   options_.placementFakeVmCpuMhz = 2000000000;
   Engine::KaspVmsById vms{{2000000, VmWithVcpus(2000000, 2)}};
   Ref<KaspDomainConfig> domain(new KaspDomainConfig(1000, {}, vms, {}, 3, 3));

   engine_->AddStatistics({}, vms, 1000, *spi_->stats, *domain);

   EXPECT_EQ(spi_->stats->FindVmStats(2000000)->vmStats.cpu[2].load(), 2147483647);
   // The lower bound is clamped as well. It is written as a subtraction because 2147483648 does
   // not fit an int, so the minimum can't be spelled as a negated literal.
   EXPECT_EQ(Engine::CpuDemandMhz(-2000000000, 2), -2147483647 - 1);
   EXPECT_EQ(Engine::CpuDemandMhz(3000, 3), 9000);
}

}  // namespace
