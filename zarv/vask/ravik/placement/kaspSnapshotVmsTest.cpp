// The balancing instance's option set and the model VMs that the inventory's VMs become.

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/vask/ravik/placement/kaspSnapshotTestSupport.h"

namespace {

using namespace KaspSnapshotTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

// --- Options ---

class KaspSnapshotOptionsTest : public SnapshotTest {};

// Covers the fallback path: the log directory exists but kaspDump below it does not, so
// BuildKaspOptions has to create it before the IsDirectory check lets DumpSpace become 5.
TEST_F(KaspSnapshotOptionsTest, WithoutTheKeyTheDumpsGoBelowTheLogDirectory) {
   std::filesystem::path logs = scratch_ / "logs";
   std::filesystem::create_directories(logs);
   ZarvTesting::ScopedSetting logDirectory("log.directory", logs.string());
   // Drops the fixture's own dump setting. While a value is set for the key, GetStringOr returns
   // it and the log directory plays no part.
   dumpSetting_.reset();

   Ref<KaspOptions> options = engine_->BuildKaspOptions();

   EXPECT_EQ(options->GetDumpDirectory(), logs.string() + "/kaspDump");
   EXPECT_TRUE(std::filesystem::is_directory(logs / "kaspDump"));
   EXPECT_EQ(IntOption(*options, "DumpSpace"), 5);
}

// The path exists as a plain file, so no directory creation is attempted and only the IsDirectory
// check can notice the problem. DumpSpace must then be 0 rather than the usual 5.
TEST_F(KaspSnapshotOptionsTest, ADumpPathThatIsNoDirectoryTurnsDumpsOff) {
   std::filesystem::path file = scratch_ / "plain";
   std::ofstream(file) << "x";
   ZarvTesting::ScopedSetting key("ravik.kaspDumpDirectory", file.string());

   Ref<KaspOptions> options = engine_->BuildKaspOptions();

   EXPECT_TRUE(Logged(kLogWarning, "Failed to set kasp dump directory to " + file.string() + ". Disabling kasp dumps"));
   EXPECT_EQ(IntOption(*options, "DumpSpace"), 0);
}

// Checks both log lines because they are written on either side of the correction: the error shows
// the raw -3, the verbose line the 0 that is actually set.
TEST_F(KaspSnapshotOptionsTest, ANegativeAgentVmCountBecomesZero) {
   ON_CALL(*source_, GetRequiredAgentVmCount()).WillByDefault(testing::Return(-3));

   Ref<KaspOptions> options = engine_->BuildKaspOptions();

   EXPECT_TRUE(Logged(kLogError, "Invalid required number of AgentVm -3, use default value 0 instead"));
   EXPECT_TRUE(Logged(kLogVerbose, "Required number of AgentVm = 0"));
   EXPECT_EQ(IntOption(*options, "NumAgentVmsRequired"), 0);
}

// The cluster's value 4 is accepted and logged as a success, yet the option ends as -1, because
// the fixed limits are applied after the cluster's options. MaxFtVmsPerHost is -1 without the
// cluster naming it.
TEST_F(KaspSnapshotOptionsTest, FixedChoicesOverrideTheClustersFtLimit) {
   options_.placementOptions["MaxFtVcpusPerHost"] = "4";
   ON_CALL(*source_, GetRequiredAgentVmCount()).WillByDefault(testing::Return(2));

   Ref<KaspOptions> options = engine_->BuildKaspOptions();

   EXPECT_TRUE(Logged(kLogVerbose, "Setting LODUN option MaxFtVcpusPerHost = 4 - succeeded"));
   EXPECT_EQ(IntOption(*options, "MaxFtVcpusPerHost"), -1);
   EXPECT_EQ(IntOption(*options, "MaxFtVmsPerHost"), -1);
   EXPECT_EQ(IntOption(*options, "NumAgentVmsRequired"), 2);
   EXPECT_TRUE(BoolOption(*options, "CompressKaspdumpFiles"));
   // Nothing is configured for ravik.KaspdumpMapVm here, so this checks the false default given to
   // GetBool.
   EXPECT_FALSE(BoolOption(*options, "KaspdumpMapVm"));
}

TEST_F(KaspSnapshotOptionsTest, TheClustersDumpSpaceWinsOverTheDefault) {
   // One value below and one above the default of 5. The 0 matters in its own right: it shows that
   // a cluster can turn dumps off although the directory is usable.
   for (const char *value : {"0", "30"}) {
      SCOPED_TRACE(value);
      options_.placementOptions["DumpSpace"] = value;
      EXPECT_EQ(IntOption(*engine_->BuildKaspOptions(), "DumpSpace"), std::stoi(value));
   }
}

// Two options that are refused, one for its name and one for its value. They are applied in name
// order, so LimitVMsPerPirranHost fails first, and the line for NoSuchOption proves that the loop
// went on after a failure.
TEST_F(KaspSnapshotOptionsTest, ARefusedOptionIsLoggedAndSkipped) {
   options_.placementOptions["NoSuchOption"] = "1";
   options_.placementOptions["LimitVMsPerPirranHost"] = "not-a-number";

   engine_->BuildKaspOptions();

   EXPECT_TRUE(Logged(kLogWarning, "Setting LODUN option NoSuchOption = 1 - failed"));
   EXPECT_TRUE(Logged(kLogWarning, "Setting LODUN option LimitVMsPerPirranHost = not-a-number - failed"));
}

// Uses 30 because it differs from the default of 5: reading it back through the module shows that
// the set made by BuildKaspOptions, cluster options included, reached the instance.
TEST_F(KaspSnapshotOptionsTest, TheInstanceCarriesTheOptionSetAndIsKept) {
   options_.placementOptions["DumpSpace"] = "30";

   Ref<KaspSpi> spi = engine_->CreateBalancingInstance();

   ASSERT_TRUE(spi && spi->module && spi->domain && spi->stats);
   // Compares pointers, since the engine must keep the very instance it returned and the module
   // must point back to that same one.
   EXPECT_EQ(engine_->GetBalancingService().GetPtr(), spi.GetPtr());
   EXPECT_EQ(spi->module->spi, spi.GetPtr());
   EXPECT_EQ(IntOption(spi->module->GetOptions(), "DumpSpace"), 30);
}

// --- Model VMs ---

class KaspSnapshotVmTest : public SnapshotTest {
protected:
   // Must stay declared before table_. Members are initialised in declaration order, and table_ is
   // built from these hosts.
   std::vector<Ref<Host>> hosts_{MakeHost("host-1", 10000, 8192 * kMb), MakeHost("host-2", 10000, 8192 * kMb)};
   Engine::KaspHostTable table_ = ModelHosts(hosts_);
};

// Runs each kind through CreateKaspVm and checks that the size, limit, reservations and overhead
// fit together. The two powered-on kinds differ only in what they keep: the same sort of input
// gives zeros for one and the full figures for the other.
TEST_F(KaspSnapshotVmTest, SizesAndReservationsByKind) {
   struct Case {
      const char *name;
      uint32_t kind;
      uint64_t memRes;
      uint64_t cpuRes;
      uint64_t overheadBytes;
      int32_t memSize, memReservation, cpuReservation, overheadMb;
   };
   // In the last row the overhead is -1 stored as unsigned. Read as signed, -1 / 1048576 rounds to
   // 0; divided as unsigned it would be 17592186044415, which does not fit the MB field.
   const Case cases[] = {
      {"to place, no reservation", Engine::kVmToPlace, 0, 0, 0, 16, 0, 0, 0},
      {"to place, 2048 MB", Engine::kVmToPlace, 2048, 500, 3 * kMb, 2048, 2048, 500, 3},
      {"powered on keeps nothing", Engine::kVmPoweredOn, 2048, 500, 3 * kMb, 16, 0, 0, 0},
      {"reserved keeps its figures", Engine::kVmReserved, 1024, 300, 2 * kMb, 1024, 1024, 300, 2},
      {"overhead of -1 byte", Engine::kVmToPlace, 0, 0, static_cast<uint64_t>(-1), 16, 0, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Only a VM to place may be powered off here. The other kinds would get null from
      // CreateKaspVm and stop at the assertion below.
      Ref<Vm> vm = MakeVm("vm-42", c.kind == Engine::kVmToPlace ? Vm::kPoweredOff : Vm::kPoweredOn, c.cpuRes, c.memRes);
      vm->memOverhead = c.overheadBytes;
      Ref<KaspVm> made = engine_->CreateKaspVm(c.kind, *vm, c.kind == Engine::kVmToPlace ? "" : "host-2", 2000000,
                                               table_, {"host-1"}, Engine::kRootPoolId);
      ASSERT_TRUE(made);
      EXPECT_EQ(made->_memSizeMb, c.memSize);
      const KaspAlloc::Block &mem = made->_alloc.blocks[kKaspMem];
      EXPECT_EQ(mem.reservation, c.memReservation);
      EXPECT_TRUE(mem.limitSet);
      EXPECT_EQ(mem.limit, c.memSize);
      EXPECT_EQ(mem.overheadLimit, c.overheadMb);
      EXPECT_EQ(made->_alloc.blocks[kKaspCpu].reservation, c.cpuReservation);
      EXPECT_FALSE(made->_alloc.blocks[kKaspCpu].limitSet);
      EXPECT_EQ(made->_vmAlloc, made->_alloc);
      // The overhead is expected in overheadLimit and in the per-host map, while this field stays
      // 0 even in the rows with an overhead of 2 or 3 MB.
      EXPECT_EQ(made->_overheadMb, 0);
      EXPECT_EQ(made->_parentId, Engine::kRootPoolId);
      for (const char *host : {"host-1", "host-2"}) {
         // Both hosts need an entry although only host-1 was passed as compatible: the overhead
         // map follows the host table, not the compatible set.
         EXPECT_EQ(made->_predictedOverheadMap.at(host), static_cast<uint64_t>(c.overheadMb) * kMb);
      }
   }
}

// VMs made one after another may share their overhead entries, but a VM made from other hosts
// gets those hosts' keys, and a change to one VM's entries leaves the others' as they were.
TEST_F(KaspSnapshotVmTest, OverheadEntriesFollowTheirOwnHosts) {
   Ref<Vm> vm = MakeVm("vm-42", Vm::kPoweredOn);
   Ref<KaspVm> first = engine_->CreateKaspVm(Engine::kVmPoweredOn, *vm, "host-2", 2000000, table_, {}, 0);
   Ref<KaspVm> second = engine_->CreateKaspVm(Engine::kVmPoweredOn, *vm, "host-2", 2000001, table_, {}, 0);
   // The second table also has two hosts, and the overhead is 0 bytes for each VM here, so size
   // and bytes match the last entries made. Only the comparison of the keys can tell the tables
   // apart.
   std::vector<Ref<Host>> others{MakeHost("host-3", 10000, 8192 * kMb), MakeHost("host-4", 10000, 8192 * kMb)};
   Engine::KaspHostTable otherTable = ModelHosts(others);
   Ref<KaspVm> elsewhere = engine_->CreateKaspVm(Engine::kVmPoweredOn, *vm, "host-3", 2000002, otherTable, {}, 0);
   ASSERT_TRUE(first && second && elsewhere);
   auto keys = [](const KaspVm &made) {
      std::vector<std::string> out;
      for (const auto &[key, bytes] : made._predictedOverheadMap) {
         out.push_back(key);
      }
      return out;
   };
   EXPECT_EQ(keys(*second), (std::vector<std::string>{"host-1", "host-2"}));
   EXPECT_EQ(keys(*elsewhere), (std::vector<std::string>{"host-3", "host-4"}));
   // Changes one of two VMs that were made in a row with equal hosts and overhead, which is the
   // case where CreateKaspVm hands out the same entries. The second VM must still read 0.
   first->_predictedOverheadMap.Set("host-1", 7 * kMb);
   EXPECT_EQ(first->_predictedOverheadMap.at("host-1"), 7 * kMb);
   EXPECT_EQ(second->_predictedOverheadMap.at("host-1"), 0u);
   // Back on the first table after a VM from the other one, so the entries are made anew. The 7 MB
   // written into the first VM must not turn up in them.
   Ref<KaspVm> third = engine_->CreateKaspVm(Engine::kVmPoweredOn, *vm, "host-2", 2000003, table_, {}, 0);
   ASSERT_TRUE(third);
   EXPECT_EQ(third->_predictedOverheadMap.at("host-1"), 0u);
}

// Contrasts a VM to place with a running one. The first has no current host and takes its host
// sets from the argument; the second is tied to the host it runs on.
TEST_F(KaspSnapshotVmTest, HostSetsAndStateByKind) {
   Ref<Vm> off = MakeVm("vm-1");
   Ref<KaspVm> toPlace =
      engine_->CreateKaspVm(Engine::kVmToPlace, *off, "", 2000001, table_, {"host-2", "host-9"}, Engine::kRootPoolId);
   ASSERT_TRUE(toPlace);
   EXPECT_EQ(toPlace->_state, static_cast<uint32_t>(kKaspVmPoweringOn));
   EXPECT_EQ(toPlace->_isToPlace, 1);
   EXPECT_EQ(toPlace->_currentHostId, kKaspNoId);
   // Model id 2000001 on a table of two: the second host by host id.
   EXPECT_EQ(toPlace->_nominalHostId, 1u);
   // host-2 has model id 1 and host-9 is not in the table, so the second id becomes kKaspNoId. The
   // three sets start out equal.
   const KaspIdSet expected{1u, kKaspNoId};
   EXPECT_EQ(toPlace->_compatibleHosts, expected);
   EXPECT_EQ(toPlace->_compatibleHostsNoHardRules, expected);
   EXPECT_EQ(toPlace->_preferredHosts, expected);
   // numCompatHost is 2 because it counts the ids passed in, including the unknown host-9. The
   // space at the end belongs to the logged format and has to be matched.
   EXPECT_TRUE(Logged(kLogVerbose,
                      "kaspVm vmId=vm-1 kaspId=2000001 numCompatHost=2 onHost=1 vmState=5 type=3 "
                      "cpuRes=0 memRes=0 overhead=0 "));

   // host-2 is passed as compatible on purpose: the sets must still contain nothing but 0, the
   // model id of host-1 where the VM runs.
   Ref<Vm> on = MakeVm("vm-2", Vm::kPoweredOn);
   Ref<KaspVm> running =
      engine_->CreateKaspVm(Engine::kVmPoweredOn, *on, "host-1", 2000002, table_, {"host-2"}, Engine::kRootPoolId);
   ASSERT_TRUE(running);
   EXPECT_EQ(running->_state, static_cast<uint32_t>(kKaspVmPoweredOn));
   EXPECT_EQ(running->_isToPlace, 0);
   EXPECT_EQ(running->_currentHostId, 0u);
   EXPECT_EQ(running->_compatibleHosts, KaspIdSet{0u});
   EXPECT_EQ(running->_compatibleHostsNoHardRules, KaspIdSet{0u});
   EXPECT_EQ(running->_preferredHosts, KaspIdSet{0u});
}

// The reserved kind stands for those that need a powered-on VM. The result is null, with a verbose
// line as the only trace.
TEST_F(KaspSnapshotVmTest, AVmNeitherToPlaceNorPoweredOnGetsNoModel) {
   Ref<Vm> off = MakeVm("vm-3", Vm::kPoweredOff);
   EXPECT_FALSE(engine_->CreateKaspVm(Engine::kVmReserved, *off, "host-1", 2000000, table_, {}, Engine::kRootPoolId));
   EXPECT_TRUE(Logged(kLogVerbose, "VM vm-3 isn't ToPlace nor powered on"));
}

TEST_F(KaspSnapshotVmTest, FaultToleranceInformation) {
   struct Case {
      uint32_t type;
      Vask::TriBool cptFt;
      bool hasInfo, isPrimary, isRr, errorLine;
   };
   // The third row leaves the flag unset: the VM is still modelled, with _isRr true as for a flag
   // set to false, but an error is logged. The fourth row is also unset and must stay silent,
   // because the flag is not looked at for a VM without fault tolerance.
   const Case cases[] = {
      {Vm::kFtPrimary, Vask::TriBool(true), true, true, false, false},
      {Vm::kFtSecondary, Vask::TriBool(false), true, false, true, false},
      {Vm::kFtPrimary, Vask::TriBool(), true, true, true, true},
      {Vm::kNonFt, Vask::TriBool(), false, false, false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " cpt " << static_cast<int>(c.cptFt.Raw()));
      // Without clearing, the error line from the unset-flag row would still be found in the next
      // row, which expects none.
      capture_.Clear();
      Ref<Vm> vm = MakeVm("vm-ft", Vm::kPoweredOff, 0, 0, c.type);
      vm->isCptFt = c.cptFt;
      Ref<KaspVm> made = engine_->CreateKaspVm(Engine::kVmToPlace, *vm, "", 2000000, table_, {}, Engine::kRootPoolId);
      ASSERT_TRUE(made);
      ASSERT_EQ(static_cast<bool>(made->_ftInfo), c.hasInfo);
      if (c.hasInfo) {
         EXPECT_EQ(made->_ftInfo->_isPrimary, c.isPrimary);
         EXPECT_EQ(made->_ftInfo->_isRr, c.isRr);
         EXPECT_FALSE(made->_ftInfo->_forceDisabled);
      }
      EXPECT_EQ(Logged(kLogError, "Unable to determine if VM [vm-ft] is a CPT-FT VM or not."), c.errorLine);
   }
}

// Follows one set of three reservations through four VMs: powered off, running on a host with a
// known managed object id, running on a host without one, and powered on with no host given. Only
// the first two get a network model.
TEST_F(KaspSnapshotVmTest, VnicReservations) {
   auto reservation = [](const std::string &backing, int64_t amount, uint32_t switchType) {
      Ref<Vm::VnicReservation> r(new Vm::VnicReservation());
      r->_backingId = backing;
      r->_reservation = amount;
      r->_switchType = switchType;
      return r;
   };
   // The third entry reserves 0 and must be left out, which is why the checks below expect two
   // vNICs from three entries.
   auto vnics = std::make_shared<Vm::VnicReservationMap>();
   (*vnics)[4001] = reservation("dvs-uuid-1", 100, Vm::VnicReservation::kDvs);
   (*vnics)[4002] = reservation("opaque-7", 200, Vm::VnicReservation::kOmbrix);
   (*vnics)[4003] = reservation("dvs-uuid-2", 0, Vm::VnicReservation::kDvs);

   Ref<Vm> off = MakeVm("vm-net");
   off->vnicReservations = vnics;
   Ref<KaspVm> placed = engine_->CreateKaspVm(Engine::kVmToPlace, *off, "", 2000000, table_, {}, Engine::kRootPoolId);
   ASSERT_TRUE(placed && placed->_netVm);
   EXPECT_EQ(placed->_netVm->_name, "notValid");
   ASSERT_EQ(placed->_netVm->_vnics.size(), 2u);
   // Kept by descending reservation: the opaque network's card first.
   const KaspVnic &opaque = *placed->_netVm->_vnics[0];
   EXPECT_EQ(opaque._switchType, kKaspSwitchOmbrix);
   EXPECT_EQ(opaque._uuid, "Ombrix");
   EXPECT_EQ(opaque._resource._opaqueNetworkId, "opaque-7");
   const KaspVnic &dvs = *placed->_netVm->_vnics[1];
   EXPECT_EQ(dvs._switchType, kKaspSwitchDvs);
   EXPECT_EQ(dvs._uuid, "dvs-uuid-1");
   // For a DVS the backing id is the switch uuid and the opaque network id stays empty; the opaque
   // card above is the reverse, with its backing id in that field.
   EXPECT_TRUE(dvs._resource._opaqueNetworkId.empty());
   EXPECT_TRUE(Logged(kLogVerbose, "vm vm-net onHostMoId n/a has 2 vnics with a reservation"));

   Ref<Vm> on = MakeVm("vm-on", Vm::kPoweredOn);
   on->vnicReservations = vnics;
   // Only host-1 gets an entry. The same VM is used below with host-2 to reach the branch where
   // the id is not known.
   on->hostMoIds["host-1"] = "vm-17";
   Ref<KaspVm> running =
      engine_->CreateKaspVm(Engine::kVmPoweredOn, *on, "host-1", 2000001, table_, {}, Engine::kRootPoolId);
   ASSERT_TRUE(running && running->_netVm);
   EXPECT_EQ(running->_netVm->_name, "vm-17");

   Ref<KaspVm> unknownMoId =
      engine_->CreateKaspVm(Engine::kVmPoweredOn, *on, "host-2", 2000002, table_, {}, Engine::kRootPoolId);
   // Losing the network model must not lose the VM: it is still created, and only its vNIC
   // reservations are ignored.
   ASSERT_TRUE(unknownMoId);
   EXPECT_FALSE(unknownMoId->_netVm);
   EXPECT_TRUE(Logged(kLogError,
                      "Vm vm-on is on host host-2 but master does not know the moId. Must ignore vm nic reservation"));

   // Asking for a VM to place bypasses the power state check in CreateKaspVm, so a powered-on VM
   // without a host id gets as far as BuildVmNetwork, which declines with an info line.
   Ref<KaspVm> noHost = engine_->CreateKaspVm(Engine::kVmToPlace, *on, "", 2000003, table_, {}, Engine::kRootPoolId);
   ASSERT_TRUE(noHost);
   EXPECT_FALSE(noHost->_netVm);
   EXPECT_TRUE(Logged(kLogInfo, "Vm vm-on is powered on so skipping Kasp construction"));
}

TEST_F(KaspSnapshotVmTest, VmVmRulesRelateEveryOrderedPair) {
   Engine::KaspVmsById affine;
   Engine::KaspVmsById apart;
   // Sorts three VMs into two overlapping rules: 2000000 and 2000001 are affine, 2000001 and
   // 2000002 are kept apart. The VM in both shows that the two relations do not mix.
   for (uint64_t id : {2000000u, 2000001u, 2000002u}) {
      Ref<Vm> vm = MakeVm("vm-" + std::to_string(id));
      Ref<KaspVm> made = engine_->CreateKaspVm(Engine::kVmToPlace, *vm, "", id, table_, {}, Engine::kRootPoolId);
      (id == 2000002u ? apart : affine)[id] = made;
      if (id != 2000000u) {
         apart[id] = made;
      }
   }
   Engine::PopulateVmVmRules({{affine, true}, {apart, false}});

   // Each side must name the other but not itself, so every set checked here has exactly one
   // member.
   EXPECT_EQ(affine.at(2000000)->_affineVMs, KaspIdSet{2000001u});
   EXPECT_EQ(affine.at(2000001)->_affineVMs, KaspIdSet{2000000u});
   EXPECT_EQ(apart.at(2000001)->_incompatibleVMs, KaspIdSet{2000002u});
   EXPECT_EQ(apart.at(2000002)->_incompatibleVMs, KaspIdSet{2000001u});
   EXPECT_TRUE(apart.at(2000002)->_affineVMs.empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Populating 2 vm-vm rules"));
}

TEST_F(KaspSnapshotVmTest, APairedSecondaryReportsUnderItsPrimarysName) {
   Ref<Vm> primaryVm = MakeVm("vm-primary", Vm::kPoweredOn, 0, 0, Vm::kFtPrimary);
   Ref<Vm> secondaryVm = MakeVm("vm-secondary", Vm::kPoweredOff, 0, 0, Vm::kFtSecondary);
   Ref<KaspVm> primary =
      engine_->CreateKaspVm(Engine::kVmPoweredOn, *primaryVm, "host-1", 2000000, table_, {}, Engine::kRootPoolId);
   Ref<KaspVm> secondary =
      engine_->CreateKaspVm(Engine::kVmToPlace, *secondaryVm, "", 2000001, table_, {}, Engine::kRootPoolId);
   // The primary has to be in the domain under the id used below, since the name is found by
   // looking up the group's enabled VM there.
   Ref<KaspDomainConfig> domain(new KaspDomainConfig(0, {}, {{2000000, primary}, {2000001, secondary}}, {}, 3, 3));

   // The secondary's group is still empty, so it reports its own name. Once the primary's id is
   // the single enabled member, the primary's name is used instead; the primary itself keeps its
   // own name throughout.
   EXPECT_EQ(Engine::GetReportedVmName(*secondary, *domain), "vm-secondary");
   secondary->_ftInfo->_enabledVmsInGroup.insert(2000000);
   EXPECT_EQ(Engine::GetReportedVmName(*secondary, *domain), "vm-primary");
   EXPECT_EQ(Engine::GetReportedVmName(*primary, *domain), "vm-primary");
}

TEST_F(KaspSnapshotVmTest, ThisHostsClusterIdBecomesTheInventorysLocalId) {
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster(
      new testing::NiceMock<ClusterMocks::MockClusterManager>());
   ON_CALL(*cluster, GetHostId(testing::_)).WillByDefault([](std::string &out) { out = "host-1"; });
   Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster.GetPtr()));
   // The old entry must be gone afterwards, which shows that the output is replaced rather than
   // added to.
   std::set<std::string> out{"stale"};

   Engine::TranslateLocalHostIds({"host-1", "host-2"}, out);
   // Withdraws the mock before the check, so that the published manager does not outlive this test
   // and affect others that ask for it.
   Vask::Cluster::ClusterManager::PublishForTest({});

   EXPECT_EQ(out, (std::set<std::string>{Vask::Inventory::InventoryManagerImpl::GetLocalHostId(), "host-2"}));
}

// The VM group is found by its name but has the wrong type, so it gives null just as the unknown
// name and the null array do.
TEST_F(KaspSnapshotVmTest, OnlyAHostGroupIsFoundByName) {
   Ref<Pektra::DataArray<Tamsk::Cluster::GroupInfo>> groups(new Pektra::DataArray<Tamsk::Cluster::GroupInfo>());
   Ref<Tamsk::Cluster::VmGroup> vms(new Tamsk::Cluster::VmGroup());
   vms->name = "group-vms";
   Ref<Tamsk::Cluster::HostGroup> hosts(new Tamsk::Cluster::HostGroup());
   hosts->name = "group-hosts";
   groups->Append(vms.GetPtr());
   groups->Append(hosts.GetPtr());

   EXPECT_EQ(Engine::FindHostGroup(groups.GetPtr(), "group-hosts"), hosts.GetPtr());
   EXPECT_EQ(Engine::FindHostGroup(groups.GetPtr(), "group-vms"), nullptr);
   EXPECT_EQ(Engine::FindHostGroup(groups.GetPtr(), "group-none"), nullptr);
   EXPECT_EQ(Engine::FindHostGroup(nullptr, "group-hosts"), nullptr);
}

// --- Admission of a VM to place ---

class KaspSnapshotCheckVmTest : public KaspSnapshotVmTest {
protected:
   // Prepares a snapshot with two running VMs on host-1, one of them a fault-tolerant secondary.
   // They are put in the domain only; a test that needs one in the inventory as well has to add it
   // with Know.
   KaspSnapshotCheckVmTest() {
      spi_ = engine_->CreateBalancingInstance();
      Ref<Vm> running = MakeVm("vm-running", Vm::kPoweredOn);
      Ref<Vm> secondary = MakeVm("vm-secondary", Vm::kPoweredOn, 0, 0, Vm::kFtSecondary);
      for (const auto &[vm, id] : {std::pair{running, 2000000ull}, std::pair{secondary, 2000001ull}}) {
         spi_->domain->AddVm(
            engine_->CreateKaspVm(Engine::kVmPoweredOn, *vm, "host-1", id, table_, {}, Engine::kRootPoolId));
      }
   }

   // Makes a powered-on primary and adds it to the inventory, but not to the domain. A null pair
   // leaves ftPairCfg unset, which is a different case from naming a wrong partner.
   Ref<Vm> Primary(const std::string &id, uint32_t ftState, const char *pair) {
      Ref<Vm> vm = MakeVm(id, Vm::kPoweredOn, 0, 0, Vm::kFtPrimary);
      vm->ftState = ftState;
      if (pair != nullptr) {
         vm->ftPairCfg = Pektra::Optional<std::string>(pair);
      }
      Know(vm);
      return vm;
   }

   Ref<KaspSpi> spi_;
};

// Each row stops at a different check in CheckVmToPlace or in the restart check it calls, and must
// yield that check's fault type and log line.
TEST_F(KaspSnapshotCheckVmTest, RefusalsCarryTheirFaults) {
   Know(MakeVm("vm-running", Vm::kPoweredOn));
   // This one passes the state and pair checks but has no model in the domain, so it is refused
   // with InvalidPowerState. Its partner is in the snapshot, and that alone is not enough.
   Primary("vm-primary", Engine::kFtStateNeedSecondary, "vm-secondary");
   Primary("vm-enabled", 2, "vm-secondary");
   Primary("vm-self", Engine::kFtStateNeedSecondary, "vm-self");
   Primary("vm-unpaired", Engine::kFtStateNeedSecondary, nullptr);
   struct Case {
      const char *vm;
      const char *type;
      const Pektra::Type *fault;
      const char *line;
   };
   const Case cases[] = {
      {"vm-gone", "VmFailover", Pektra::GetType<Pektra::Fault::ManagedObjectNotFound>(),
       "Vm vm-gone is not in inventory."},
      {"vm-running", "VmFailover", Pektra::GetType<Tamsk::Fault::InvalidPowerState>(),
       "Vm vm-running to be failed over but is already in snapshot or has a pending execution - won't place."},
      {"vm-enabled", "FtRestartSecondary", Pektra::GetType<Tamsk::Fault::InvalidState>(),
       "Vm vm-enabled is to restart secondary but it is not a needSecondary primary: ftState = 2"},
      {"vm-self", "FtRestartSecondary", Pektra::GetType<Tamsk::Fault::InvalidState>(),
       "Vm vm-self is to restart secondary but its pair config vm-self is not correct"},
      {"vm-unpaired", "FtRestartSecondary", Pektra::GetType<Tamsk::Fault::InvalidState>(),
       "Vm vm-unpaired is to restart secondary but its pair config <unset> is not correct"},
      {"vm-primary", "FtRestartSecondary", Pektra::GetType<Tamsk::Fault::InvalidPowerState>(),
       "Vm vm-primary is to restart secondary but it is not included in snapshot."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.vm);
      // Declared inside the loop so that a fault left by one row cannot satisfy the assertion for
      // the next. The log is not cleared between rows, but each expected line names its own VM.
      Ref<Pektra::MethodFault> fault;
      Ref<Vm> vm;
      EXPECT_FALSE(engine_->CheckVmToPlace(*spi_, c.vm, c.type, fault, vm));
      ASSERT_TRUE(fault);
      EXPECT_EQ(fault->GetType(), c.fault);
      EXPECT_TRUE(Logged(kLogVerbose, c.line));
   }
}

// The accepted counterpart to the vm-primary row above: with the primary in the domain as well,
// the restart is allowed and the running secondary's model is taken out.
TEST_F(KaspSnapshotCheckVmTest, ASecondaryRestartDropsTheRunningSecondaryFromTheSnapshot) {
   Ref<Vm> primary = Primary("vm-primary", Engine::kFtStateNeedSecondary, "vm-secondary");
   // Uses model id 2000002 because the fixture has already given 2000000 and 2000001 to its two
   // VMs.
   spi_->domain->AddVm(
      engine_->CreateKaspVm(Engine::kVmPoweredOn, *primary, "host-2", 2000002, table_, {}, Engine::kRootPoolId));
   Ref<Pektra::MethodFault> fault;
   Ref<Vm> vm;

   EXPECT_TRUE(engine_->CheckVmToPlace(*spi_, "vm-primary", "FtRestartSecondary", fault, vm));

   EXPECT_FALSE(fault);
   ASSERT_TRUE(vm);
   EXPECT_EQ(vm->id, "vm-primary");
   // Looks the secondary up by name and by id, since the domain offers both ways and neither may
   // still return the removed VM.
   EXPECT_EQ(spi_->domain->FindVmByName("vm-secondary"), nullptr);
   EXPECT_EQ(spi_->domain->FindVm(2000001), nullptr);
   EXPECT_TRUE(Logged(kLogVerbose,
                      "Vm vm-primary is to restart secondary but the secondary is already powered on in snapshot, "
                      "remove it"));
}

// vm-running is in the snapshot, the very condition that refuses a failover, yet a VmReservation
// passes. vm-new shows that a failover passes when the VM is known to the inventory and absent
// from the snapshot.
TEST_F(KaspSnapshotCheckVmTest, OtherPlacementsPass) {
   Know(MakeVm("vm-new"));
   Know(MakeVm("vm-running", Vm::kPoweredOn));
   for (const auto &[id, type] : {std::pair{"vm-new", "VmFailover"}, std::pair{"vm-running", "VmReservation"}}) {
      Ref<Pektra::MethodFault> fault;
      Ref<Vm> vm;
      EXPECT_TRUE(engine_->CheckVmToPlace(*spi_, id, type, fault, vm)) << id;
      EXPECT_TRUE(vm) << id;
   }
}

}  // namespace
