/*
 * Checks how statistics are seeded from a small domain, how they survive being written and read
 * back, and what the service provider does to its domain at its end. The domains have a single
 * host, number 0, so a VM on any other host counts as lost. Text is compared literally, which
 * makes a change to a label or a column show up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::MakeRef;

// The host id is taken as given, so a test can name a host the domain does not have.
Brask::Ref<KaspVm> Vm(uint64_t id, uint32_t state, uint64_t host, int32_t vcpus, int32_t memMb) {
   auto vm = MakeRef<KaspVm>(id, KaspTesting::Ref("VirtualMachine", "vm-" + std::to_string(id)),
                             "vm-" + std::to_string(id), nullptr, KaspResourceConfigSpec(), "vm-" + std::to_string(id),
                             state, host);
   vm->_numVcpus = vcpus;
   vm->_memSizeMb = memMb;
   return vm;
}

// Host 0 with cores of 2000 MHz.
Brask::Ref<KaspDomainConfig> Domain(std::map<uint64_t, Brask::Ref<KaspVm>> vms) {
   auto host = MakeRef<KaspHost>(KaspTesting::Ref("HostSystem", "host-0"), 0, "host-0.example", 0x70000, 1, 8, 8, 2000,
                                 16000, 65536, 16000, 65536, false, 1, true, false, 0, false);
   return MakeRef<KaspDomainConfig>(600000000, std::map<uint64_t, Brask::Ref<KaspHost>>{{0, host}}, vms,
                                    std::map<uint64_t, Brask::Ref<KaspGroup>>{}, 3, 3);
}

TEST(KaspDomainStatsTest, EmptyObjectWritesFiveEmptySections) {
   KaspDomainStats stats;
   EXPECT_EQ(KaspTesting::DumpText([&](FILE *f) { stats.Dump(f); }),
             "KaspDomainStats::_hostStats\t0\nKaspDomainStats::_vmStats\t0\nKaspDomainStats::_datastoreStats\t0\n"
             "KaspDomainStats::_rivkStats\t0\nKaspDomainStats::_vmCpuMemPercentiles\t0\n");
   EXPECT_TRUE(stats._locks[0] && stats._locks[1]);
}

TEST(KaspDomainStatsTest, UpdateFromDomain) {
   KaspInitLoggers();
   auto running = Vm(2000000, kKaspVmPoweredOn, 0, 2, 1024);
   // Four vCPUs, so a multiplied CPU figure would be 8000 and easy to tell from the expected 2000.
   auto recordReplay = Vm(2000001, kKaspVmPoweredOn, 0, 4, 512);
   recordReplay->_ftInfo = MakeRef<KaspVmFtInfo>();
   recordReplay->_ftInfo->_isRr = true;
   // Has no host, but its state keeps it from being treated as lost.
   auto placing = Vm(2000002, kKaspVmPoweringOn, kKaspNoId, 1, 256);
   // Host 5 is not in the domain, so the update has to remove this VM.
   auto lost = Vm(2000003, kKaspVmPoweredOn, 5, 1, 256);
   auto domain = Domain({{2000000, running}, {2000001, recordReplay}, {2000002, placing}, {2000003, lost}});
   KaspDomainStats stats;
   // Entries planted for the lost VM and for an unknown host 9 give Prune something to erase.
   stats.SetVmStats(2000003);
   stats.GetHostStats(9);
   KaspOptions options("");
   stats.UpdateFromDomain(*domain, options);

   ASSERT_NE(stats.FindVmStats(2000000), nullptr);
   const KaspObjectStats &entry = *stats.FindVmStats(2000000);
   EXPECT_EQ(entry.objectId, 2000000u);
   // 2000 MHz times 2 vCPUs.
   EXPECT_EQ(entry.vmStats.cpu[2], 4000);
   EXPECT_EQ(entry.vmStats.mem[0], 1024ll * 1048576);
   EXPECT_EQ(entry.derived.demandNow, 4000.0f);
   EXPECT_EQ(entry.derived.memAvg, 1024.0f);
   EXPECT_TRUE(running->_vmFlag14);
   EXPECT_EQ(stats.FindVmStats(2000001)->vmStats.cpu[2], 2000);  // CPU not multiplied
   EXPECT_EQ(stats.FindVmStats(2000002), nullptr);
   EXPECT_FALSE(placing->_vmFlag14);
   EXPECT_EQ(stats.FindVmStats(2000003), nullptr);
   // Gone from the domain as well, not just from the statistics.
   EXPECT_EQ(domain->FindVm(2000003), nullptr);
   EXPECT_EQ(stats.FindHostStats(9), nullptr);

   // A VM that already has statistics keeps them.
   stats.FindVmStats(2000000)->vmStats.cpu[2] = 123;
   // The entry's state is no longer 0, so a second update must not compute the figure again; 123
   // would turn back into 4000.
   stats.UpdateFromDomain(*domain, options);
   EXPECT_EQ(stats.FindVmStats(2000000)->vmStats.cpu[2], 123);
}

TEST(KaspDomainStatsTest, RoundTripAndFiveRowsWhateverAnnounced) {
   KaspDomainStats stats;
   stats.GetHostStats(3).cpuUserAvail = 12000;
   KaspObjectStats &vm = stats.SetVmStats(2000000);
   vm.vmStats.Init(4000, 1 << 30, 0);
   vm.derived.demandNow = 4000;
   auto ds = MakeRef<KaspDataStoreStats>();
   // Single values in different rows and columns let a misplaced field show in the text.
   ds->latR[4] = 2.5;
   ds->iopR[1] = 7;
   ds->_day = 3;
   ds->_valid = true;
   stats._datastoreStats[500] = ds;
   stats._rivkStats[600].wKbps[2] = 9;
   auto cpuMem = MakeRef<KaspVmCpuMemStats>();
   cpuMem->cpuActive[0] = 1.5f;
   cpuMem->_duration = 3600;
   stats._vmCpuMemPercentiles[2000000] = cpuMem;
   std::string text = KaspTesting::DumpText([&](FILE *f) { stats.Dump(f); });

   KaspTesting::DumpFile file(text);
   KaspDomainStats read;
   ASSERT_TRUE(read.Read(file.Get())) << text;
   // Writing the copy again covers all five sections at once, without comparing field by field.
   EXPECT_EQ(KaspTesting::DumpText([&](FILE *f) { read.Dump(f); }), text);
   EXPECT_EQ(read.FindVmStats(2000000)->objectId, 2000000u);

   // The header says 3 but five rows follow. A reader that trusted the count would meet row 3
   // where it expects the _valid line and fail.
   KaspTesting::DumpFile three(
      "KaspVmCpuMemStats\t3\n"
      "VM\tPercentile:0\t_memactive:1.0\t_cpuactive:2.0\n"
      "VM\tPercentile:1\t_memactive:1.0\t_cpuactive:2.0\n"
      "VM\tPercentile:2\t_memactive:1.0\t_cpuactive:2.0\n"
      "VM\tPercentile:3\t_memactive:1.0\t_cpuactive:2.0\n"
      "VM\tPercentile:4\t_memactive:4.0\t_cpuactive:8.0\n"
      "_valid:7\t_duration:60\n");
   KaspVmCpuMemStats rows;
   ASSERT_TRUE(rows.Read(three.Get()));
   EXPECT_EQ(rows.memActive[4], 4.0f);
   EXPECT_EQ(rows.cpuActive[4], 8.0f);
   // Written as 7: any number but 0 reads as true.
   EXPECT_TRUE(rows._valid);
   EXPECT_EQ(rows._duration, 60);
}

TEST(KaspDomainStatsTest, ServiceProviderWritesItsLineAndEmptiesTheDomain) {
   auto domain = Domain({{2000000, Vm(2000000, kKaspVmPoweredOn, 0, 1, 256)}});
   auto stats = MakeRef<KaspDomainStats>();
   {
      // No module is needed, as neither Dump nor the destructor uses it. The inner block ends the
      // object's life before the checks below.
      auto spi = MakeRef<KaspSpi>(nullptr, domain, stats);
      // The time starts at 0, so this gives the 42 in the expected line.
      spi->now = spi->GetNow() + 42;
      EXPECT_EQ(KaspTesting::DumpText([&](FILE *f) { spi->Dump(f); }), "KaspSpi\t300\t42\n");
      EXPECT_FALSE(spi->quarantine);
      EXPECT_TRUE(spi->pendingRecommendations.empty());
   }
   EXPECT_TRUE(domain->_vms.empty());
   // The provider has released its reference and only the test's own is left.
   EXPECT_EQ(stats->GetRefCount(), 1u);
}

}  // namespace
