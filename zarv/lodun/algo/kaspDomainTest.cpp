/*
 * Runs the capacity check and the upkeep of a domain on small clusters whose sums can be done by
 * hand. Most check cases use the fixture's two hosts, 2000 MHz and 4000 MB together, and vary the
 * VMs' reservations and states to reach a fit, an overcommit, or a fit after VMs are given up. Log
 * lines are captured and compared as text. The other tests cover adding, linking and removing VMs,
 * the overhead update, and what Dump writes before and after Clear.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;

// cpu and mem are the capacity that the check adds up over the hosts; the other figures are the
// same for each host.
Ref<KaspHost> Host(uint64_t id, uint32_t cpu, uint32_t mem) {
   return MakeRef<KaspHost>(KaspTesting::Ref("HostSystem", "host-" + std::to_string(id)), id,
                            "host-" + std::to_string(id), 0x70000, 1, 256, 256, 4000, cpu, mem, 1024000, 131072, false,
                            1, true, false, 0, false);
}

// cpu and mem become reservations, the amounts that the check compares with capacity, and not the
// VM's size.
Ref<KaspVm> Vm(uint64_t id, int64_t cpu, int64_t mem, uint32_t state, uint64_t host) {
   KaspResourceConfigSpec config;
   config.cpuAllocation.reservation = cpu;
   config.memoryAllocation.reservation = mem;
   return MakeRef<KaspVm>(id, Ref<Pektra::MoRef>(), "vm-" + std::to_string(id), nullptr, config,
                          "vm-" + std::to_string(id), state, host);
}

class KaspDomainTest : public ::testing::Test {
protected:
   // The loggers are set up before each test because the check writes to kaspLogger, which several
   // tests capture.
   void SetUp() override { KaspInitLoggers(); }

   // Hosts 0 and 1 of 1000 MHz and 2000 MB each, VMs under the root pool.
   Ref<KaspDomainConfig> Domain(const std::vector<Ref<KaspVm>> &vms) {
      KaspResourceConfigSpec rootConfig;
      rootConfig.cpuAllocation.expandableReservation = true;
      rootConfig.memoryAllocation.expandableReservation = true;
      auto root = MakeRef<KaspGroup>(1000000, Ref<Pektra::MoRef>(), "ROOT", nullptr, rootConfig);
      std::map<uint64_t, Ref<KaspVm>> byId;
      for (const auto &vm : vms) {
         byId[vm->GetId()] = vm;
         // Has to be set before FindGroup below, which looks up the group by this id.
         vm->_parentId = 1000000;
      }
      // The root is passed under key 0 although its id is 1000000; linking by _parentId finds it
      // all the same.
      auto domain = MakeRef<KaspDomainConfig>(
         1234, std::map<uint64_t, Ref<KaspHost>>{{0, Host(0, 1000, 2000)}, {1, Host(1, 1000, 2000)}}, byId,
         std::map<uint64_t, Ref<KaspGroup>>{{0, root}}, 3, 3);
      // Set apart from the group map. Without it CheckDomain would look at the capacity alone, as
      // in the next test.
      domain->_rootGroup = root;
      for (const auto &vm : vms) {
         domain->FindGroup(vm.GetPtr());
      }
      return domain;
   }
};

TEST_F(KaspDomainTest, NoRootChecksOnlyTheCapacity) {
   KaspFaultMap faults;
   auto domain = MakeRef<KaspDomainConfig>(0, std::map<uint64_t, Ref<KaspHost>>{{0, Host(0, 10, 10)}},
                                           std::map<uint64_t, Ref<KaspVm>>{}, std::map<uint64_t, Ref<KaspGroup>>{}, 3,
                                           3);
   EXPECT_EQ(domain->CheckDomain(false, faults), kKaspCheckOk);
   // No CPU at all is enough for kKaspCheckNoCapacity, even with memory left.
   auto empty = MakeRef<KaspDomainConfig>(0, std::map<uint64_t, Ref<KaspHost>>{{0, Host(0, 0, 10)}},
                                          std::map<uint64_t, Ref<KaspVm>>{}, std::map<uint64_t, Ref<KaspGroup>>{}, 3,
                                          3);
   EXPECT_EQ(empty->CheckDomain(false, faults), kKaspCheckNoCapacity);
}

TEST_F(KaspDomainTest, ExactFitPassesSilently) {
   // CPU adds up to 1500 + 500 = 2000 and memory to 3000 + 1000 = 4000, exactly what both hosts
   // have. The first VM is larger than either host, so the check works on the sum and not per
   // host.
   auto domain = Domain({Vm(2000000, 1500, 3000, kKaspVmPoweredOn, 0), Vm(2000001, 500, 1000, kKaspVmPoweredOn, 1)});
   Brask::Service::LogCapture capture({"kaspLogger"});
   KaspFaultMap faults;
   EXPECT_EQ(domain->CheckDomain(true, faults), kKaspCheckOk);
   EXPECT_TRUE(KaspTesting::KaspLogLines(capture).empty());
   // The check leaves the sum of the VMs' reservations on the root.
   EXPECT_EQ(domain->_rootGroup->_alloc.blocks[kKaspCpu].reservation, 2000);
   // The per-id usage does not outlive the check.
   EXPECT_TRUE(domain->_rootGroup->_usageById.empty());
}

TEST_F(KaspDomainTest, OvercommitWithoutPoweringOnVms) {
   // CPU needs 3000 of 2000 while memory just fits at 4000, so the first log line names cpu. Both
   // VMs are powered on and none is spare, so there is nothing to give up.
   auto domain = Domain({Vm(2000000, 1500, 3000, kKaspVmPoweredOn, 0), Vm(2000001, 1500, 1000, kKaspVmPoweredOn, 1)});
   Brask::Service::LogCapture capture({"kaspLogger"});
   KaspFaultMap faults;
   EXPECT_EQ(domain->CheckDomain(false, faults), kKaspCheckOvercommitted);
   auto lines = KaspTesting::KaspLogLines(capture);
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ(lines.front(), "CheckCapacity: group min sum exceeds capacity, rsc cpu, reservations 3000, capacity 2000");
   EXPECT_EQ(lines.back(), "CheckCapacity: powered on VMs exceed capacity");
}

TEST_F(KaspDomainTest, PoweringOnAndSpareVmsMakeRoom) {
   auto starting = Vm(2000002, 1500, 100, kKaspVmPoweringOn, kKaspNoId);
   auto domain = Domain({Vm(2000000, 1500, 100, kKaspVmPoweredOn, 0), starting});
   KaspFaultMap faults;
   // Together the VMs reserve 3000 MHz of 2000. Giving up the one that is powering on leaves 1500,
   // which fits.
   EXPECT_EQ(domain->CheckDomain(false, faults), kKaspCheckOk);
   // The VM is marked and gets a fault under its id, so a caller can tell why it was not placed.
   EXPECT_EQ(starting->_state, kKaspVmCannotPlace);
   EXPECT_TRUE(faults.Find(kKaspReasonPowerOnVm, 2000002));

   auto spare = Vm(2000003, 1500, 100, kKaspVmPoweredOn, 1);
   auto crowded = Domain({Vm(2000000, 1500, 100, kKaspVmPoweredOn, 0), spare});
   // Being in _spareVms is what lets the check remove a VM that is powered on; the same sum of
   // 3000 then falls to 1500.
   crowded->_spareVms.push_back(spare);
   Brask::Service::LogCapture capture({"kaspLogger"});
   EXPECT_EQ(crowded->CheckDomain(false, faults), kKaspCheckOk);
   auto lines = KaspTesting::KaspLogLines(capture);
   EXPECT_NE(std::find(lines.begin(), lines.end(), "CheckCapacity: removing spare VM vm-2000003"), lines.end());
   // The removed VM has to leave the id map, the name index and the spare list alike.
   EXPECT_EQ(crowded->FindVm(2000003), nullptr);
   EXPECT_EQ(crowded->FindVmByName("vm-2000003"), nullptr);
   EXPECT_TRUE(crowded->_spareVms.empty());
}

TEST_F(KaspDomainTest, AddRemoveAndFind) {
   auto domain = Domain({});
   // Host 42 does not exist, so AddVm must clear the host id rather than keep one that leads
   // nowhere.
   auto lost = Vm(2000005, 0, 0, kKaspVmPoweredOn, 42);
   domain->AddVm(lost);
   EXPECT_EQ(lost->_currentHostId, kKaspNoId);
   auto placed = Vm(2000006, 0, 0, kKaspVmPoweredOn, 1);
   domain->AddVm(placed);
   EXPECT_EQ(placed->_currentHostId, 1u);
   EXPECT_EQ(domain->FindVmByName("vm-2000006"), placed.GetPtr());

   // AddVm is given no parent here; the link to the root comes from setting the id and calling
   // FindGroup.
   placed->_parentId = 1000000;
   domain->FindGroup(placed.GetPtr());
   EXPECT_EQ(placed->_parent, domain->_rootGroup.GetPtr());
   auto orphan = Vm(2000007, 0, 0, kKaspVmPoweredOn, 1);
   orphan->_parentId = 77;
   domain->FindGroup(orphan.GetPtr());
   EXPECT_EQ(orphan->_parent, nullptr);
   EXPECT_EQ(orphan->_parentId, 77u);

   // The local reference keeps the VM alive, so its fields can still be read after the removal.
   domain->RemoveVm(placed.GetPtr());
   EXPECT_EQ(domain->FindVm(2000006), nullptr);
   EXPECT_EQ(placed->_parentId, kKaspNoId);
   EXPECT_TRUE(domain->_rootGroup->_children.empty());
   // Not in the VM map: only the name entry goes.
   domain->_vmsByName["vm-2000007"] = orphan;
   domain->RemoveVm(orphan.GetPtr());
   EXPECT_EQ(domain->FindVmByName("vm-2000007"), nullptr);
}

TEST_F(KaspDomainTest, OverheadUpdates) {
   auto host = Vm(2000000, 0, 0, kKaspVmPoweringOn, 0);
   // Predictions are stored in bytes and _overheadMb in MB, so this becomes 5. The VM has host 0,
   // whose entry is the one used.
   host->_predictedOverheadMap.Set("host-0", 5 * 1048576);
   // Has entries for both hosts but no value in either: the old 7 gives way to 100.
   auto noValue = Vm(2000001, 0, 0, kKaspVmPoweringOn, kKaspNoId);
   noValue->_overheadMb = 7;
   noValue->_predictedOverheadMap.Set("host-0", KaspPredictedOverheadMap::kNoValue);
   noValue->_predictedOverheadMap.Set("host-1", KaspPredictedOverheadMap::kNoValue);
   // With no entries at all the old overhead of 7 stays, unlike the case above.
   auto emptyMap = Vm(2000002, 0, 0, kKaspVmPoweringOn, kKaspNoId);
   emptyMap->_overheadMb = 7;
   // Without a host the smallest prediction counts: 3 out of 9 and 3.
   auto smallest = Vm(2000003, 0, 0, kKaspVmPoweringOn, kKaspNoId);
   smallest->_predictedOverheadMap.Set("host-0", 9 * 1048576);
   smallest->_predictedOverheadMap.Set("host-1", 3 * 1048576);
   // Already running with an overhead of 50 MB above its limit of 40 MB; the update drops the
   // limit.
   auto running = Vm(2000004, 0, 0, kKaspVmPoweredOn, 0);
   running->_overheadMb = 50;
   running->_vmAlloc.blocks[kKaspMem].overheadLimitSet = true;
   running->_vmAlloc.blocks[kKaspMem].overheadLimit = 40;
   auto domain = Domain({host, noValue, emptyMap, smallest, running});
   domain->UpdateVmOverheads();
   EXPECT_EQ(host->_overheadMb, 5);
   EXPECT_EQ(noValue->_overheadMb, 100);
   EXPECT_EQ(emptyMap->_overheadMb, 7);
   EXPECT_EQ(smallest->_overheadMb, 3);
   EXPECT_FALSE(running->_vmAlloc.blocks[kKaspMem].overheadLimitSet);
}

TEST_F(KaspDomainTest, DumpOfAnEmptyDomainAndClear) {
   auto domain = MakeRef<KaspDomainConfig>(99, std::map<uint64_t, Ref<KaspHost>>{}, std::map<uint64_t, Ref<KaspVm>>{},
                                           std::map<uint64_t, Ref<KaspGroup>>{}, 3, 3);
   // An empty section still writes its line with a count of 0, and the id sets add a tab after the
   // count.
   EXPECT_EQ(KaspTesting::DumpText([&](FILE *f) { domain->Dump(f); }),
             "KaspDomainConfig\t3\t3\t18446744073709551615\t99\n"
             "KaspDomainConfig::_hosts\t0\nKaspDomainConfig::_vms\t0\nKaspDomainConfig::_groups\t0\n"
             "KaspDomainConfig::_datastores\t0\nKaspDomainConfig::_storageProfiles\t0\n"
             "KaspDomainConfig::_expandDiskIdMap\t0\nKaspDomainConfig::PendingActions\t0\n"
             "KaspDomainConfig::_inQuarantine\t0\t\nKaspDomainConfig::_enteringQuarantine\t0\t\n"
             "KaspDomainConfig::_exitingQuarantine\t0\t\nKaspDomainConfig::_enteringMaintenanceMode\t0\t\n"
             "KaspDomainConfig::_allQuarantinedExceptMaint\t0\t\n"
             "KaspDomainConfig::_isInfraUpdateHaEnabled\t0\nKaspDomainConfig::_isInfraUpdateHaAuto\t0\n"
             "KaspDomainConfig::_proactiveLodunEnabled\t0\nKaspDomainConfig::_isSlotsForPctAdmPolicy\t0\n"
             "KaspDomainConfig::_isXlb\t0\n");

   auto full = Domain({Vm(2000000, 1, 1, kKaspVmPoweredOn, 0)});
   full->_inQuarantine = {1};
   // A null profile must be written as 0 and not followed.
   full->_storageProfiles[""] = nullptr;
   // Hosts and VMs go, while the quarantine set and the profile entry are expected to remain in
   // the text.
   full->Clear();
   std::string text = KaspTesting::DumpText([&](FILE *f) { full->Dump(f); });
   EXPECT_NE(text.find("KaspDomainConfig::_hosts\t0\nKaspDomainConfig::_vms\t0\n"), std::string::npos);
   EXPECT_NE(text.find("KaspDomainConfig::profile\tEMPTY_STRING\t0\n"), std::string::npos);
   EXPECT_NE(text.find("KaspDomainConfig::_inQuarantine\t1\t1\t\n"), std::string::npos);
}

}  // namespace
