/*
 * Runs KaspRebalanceModule::MapVm and the algorithm steps around it on small clusters that World
 * builds in memory. A test adds hosts, pools and VMs, wraps the VMs to be placed in groups, and
 * typically calls Domain() before the module runs, so that the run sees what was added. Results
 * come back through a list of recommendations and a fault map keyed by reason, VM and host, while
 * the VMs' own states change as well. Later tests cover standby hosts, the dump files and
 * generated clusters whose placements are pinned by a digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using KaspTesting::World;
using Groups = KaspRebalanceModule::Groups;

// Sets the value and its flag together in the VM's live _alloc, so it can be called after AddVm.
// The pool's figures follow without another call: the admission test reads -200 unreserved right
// after two such changes.
void SetCpuReservation(const Ref<KaspVm> &vm, int32_t mhz) {
   vm->_alloc.blocks[kKaspCpu].reservation = mhz;
   vm->_alloc.blocks[kKaspCpu].reservationSet = true;
}

// GetVms() on the result gives KaspInitPlaceVm entries, not the KaspVm objects passed in. Tests
// therefore read the placement action from the group and the state from the VM.
Ref<KaspInitPlaceGroup> GroupOf(std::vector<Ref<KaspVm>> vms) {
   auto group = MakeRef<KaspInitPlaceGroup>();
   for (const auto &vm : vms) {
      group->AddVm(vm);
   }
   return group;
}

// Looks through the VM's entries under the power-on reason for a fault of this type or one derived
// from it. Find gives null for a VM with no entries, hence the test before the search, and an
// entry with a null fault does not match because dynamic_cast of null is null.
template <class Fault>
bool HasFault(const KaspFaultMap &faults, uint64_t vmId) {
   const KaspFaultMap::HostMap *hosts = faults.Find(kKaspReasonPowerOnVm, vmId);
   return hosts && std::any_of(hosts->begin(), hosts->end(), [](const auto &entry) {
             return dynamic_cast<Fault *>(entry.second.fault.GetPtr()) != nullptr;
          });
}

// Compares whole lines, not parts of them, so text must be exactly what KaspLogLines returns for
// the message.
size_t Count(const std::vector<std::string> &lines, const std::string &text) {
   return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// gtest builds a new fixture object for each test, so the cluster and the outputs start fresh
// every time.
struct MapVmTest : ::testing::Test {
   // Calls Domain() first so that hosts and VMs added since an earlier run are included, and
   // empties both outputs so that a test may run more than once. In the tests that check the
   // result, it is 0 when at least one VM was placed and 1 when none was.
   uint32_t Run(const Groups &groups, uint32_t mode = 2) {
      world.Domain();
      recommendations.clear();
      faults = KaspFaultMap();
      return world.module->MapVm(groups, mode, recommendations, faults);
   }
   // Picks out only the initial placements, so power-on actions in the same list do not change the
   // counts.
   std::vector<Ref<KaspActionBase>> Placements() const {
      std::vector<Ref<KaspActionBase>> out;
      KaspRecommendationList::CollectActionsOfType(recommendations, kKaspActionInitPlace, out);
      return out;
   }

   World world;
   KaspRebalanceModule::Recommendations recommendations;
   KaspFaultMap faults;
};

TEST_F(MapVmTest, PlacesEveryVmThatFits) {
   for (uint64_t h = 1; h <= 3; ++h) {
      world.AddHost(h);
   }
   Groups groups;
   for (uint64_t id = 10; id < 14; ++id) {
      // One VM to a group, so that no VM depends on another being placed.
      groups.push_back(GroupOf({world.AddVm(id, kKaspToPlace, kKaspNoId, 2, 2048)}));
   }
   EXPECT_EQ(Run(groups), 0u);
   EXPECT_EQ(KaspRebalanceModule::CountPlacedVms(recommendations), 4);
   EXPECT_EQ(Placements().size(), 4u);
   // The action must also hang on the group's own entry, not just appear in the recommendation
   // list.
   for (const auto &group : groups) {
      ASSERT_NE(group->GetVms().front()->_action, nullptr);
      EXPECT_NE(group->GetVms().front()->_action->GetDestinationHost(), kKaspNoId);
   }
   EXPECT_TRUE(faults.GetReasons().empty());
   // Placing a VM moves its state from to-place to powering-on. The world holds only the four new
   // VMs here, so the loop needs no filter.
   for (const auto &[id, vm] : world.vms) {
      EXPECT_EQ(vm->_state, kKaspVmPoweringOn);
   }
}

// Two of the three VMs could be placed, but one without a host takes the whole group down with it:
// no placement remains in the list.
TEST_F(MapVmTest, AGroupFailsAsAWhole) {
   world.AddHost(1);
   world.AddHost(2);
   auto a = world.AddVm(10, kKaspToPlace, kKaspNoId);
   auto b = world.AddVm(11, kKaspToPlace, kKaspNoId);
   auto c = world.AddVm(12, kKaspToPlace, kKaspNoId);
   c->_compatibleHosts = {};  // no host at all for the third
   EXPECT_EQ(Run({GroupOf({a, b, c})}), 1u);
   EXPECT_TRUE(Placements().empty());
   // The members that did have a host get the atomic group fault, which tells them apart from the
   // one that caused the failure.
   EXPECT_TRUE(HasFault<Tamsk::Fault::UnableToPlaceAtomicVmGroup>(faults, 10));
   EXPECT_TRUE(HasFault<Tamsk::Fault::UnableToPlaceAtomicVmGroup>(faults, 11));
   // One entry only, so VM 10 does not also collect a fault for each of the two hosts.
   EXPECT_EQ(faults.Find(kKaspReasonPowerOnVm, 10)->size(), 1u);
   // Only the presence of a fault is checked for the VM that caused the failure; its type is left
   // open.
   EXPECT_NE(faults.Find(kKaspReasonPowerOnVm, 12), nullptr);
}

TEST_F(MapVmTest, OrderViolationFailsEveryVm) {
   world.AddHost(1);
   auto a = world.AddVm(10, kKaspToPlace, kKaspNoId);
   auto b = world.AddVm(11, kKaspToPlace, kKaspNoId);
   auto group = GroupOf({a, b});
   // Makes the second member a prerequisite of the first, so the order in the group contradicts
   // the dependency.
   KaspInitPlaceVm::AddPrerequisite(group->GetVms()[0].GetPtr(), group->GetVms()[1].GetPtr());
   // A group with no dependencies and nothing wrong of its own. It still gets the fault, because
   // the order is checked for the call as a whole and one violation refuses all groups.
   auto other = GroupOf({world.AddVm(12, kKaspToPlace, kKaspNoId)});
   // Has to exist before the run, since the lines are read back from this object afterwards.
   Brask::Service::LogCapture capture({"kaspLogger"});
   EXPECT_EQ(Run({group, other}), 1u);
   for (uint64_t id : {10, 11, 12}) {
      EXPECT_TRUE(HasFault<Tamsk::Fault::LodunPlacementRequiresVmsInTopologicalOrder>(faults, id)) << id;
   }
   // One line for the call, although three VMs in two groups receive the fault.
   EXPECT_EQ(Count(KaspTesting::KaspLogLines(capture), "CheckTopologicalOrder on KaspInitPlaceVm failed"), 1u);
}

TEST_F(MapVmTest, AnEqualPassKeepsTheEarlierResult) {
   world.AddHost(1);
   world.AddHost(2);
   // VM 20 runs on host 2 but prefers host 1, which is what makes MapVm try again.
   world.AddVm(20, kKaspRunning, 2)->_preferredHosts = {1};  // a soft-rule violator: a second pass
   auto placing = world.AddVm(10, kKaspToPlace, kKaspNoId);
   auto unplaceable = world.AddVm(11, kKaspToPlace, kKaspNoId);
   unplaceable->_compatibleHosts = {};
   Brask::Service::LogCapture capture({"kaspLogger"});
   // The result is 0 although VM 11 finds no host: one placed VM is enough.
   EXPECT_EQ(Run({GroupOf({placing}), GroupOf({unplaceable})}), 0u);
   // Each pass logs the group states twice.
   EXPECT_EQ(Count(KaspTesting::KaspLogLines(capture), "------- Dump All Groups ------"), 4u);
   ASSERT_EQ(recommendations.size(), 1u);
   // Made after the run to read the current sequence number. Suppose the passes drew 5 and 6 and
   // the probe draws 7: the first pass's result gives 5 + 1 < 7, while the second's would give 6 +
   // 1 < 7 and fail.
   auto probe = MakeRef<KaspRecommendation>(0, 0);
   EXPECT_LT(recommendations[0]->_sequence + 1, probe->_sequence);  // not the second pass's
   EXPECT_NE(faults.Find(kKaspReasonPowerOnVm, 11), nullptr);
}

// The count is not simply the number of placement actions. The same recommendation with two
// actions gives 2 when it stands alone and 1 when an empty recommendation comes before it, so
// callers must not treat the value as a plain sum over the list.
TEST_F(MapVmTest, PlacedCount) {
   auto one = MakeRef<KaspRecommendation>(5, 11);
   one->_actions.push_back(MakeRef<KaspActionInitPlace>());
   one->_actions.push_back(MakeRef<KaspActionInitPlace>());
   EXPECT_EQ(KaspRebalanceModule::CountPlacedVms({}), 0);
   EXPECT_EQ(KaspRebalanceModule::CountPlacedVms({one}), 2);
   EXPECT_EQ(KaspRebalanceModule::CountPlacedVms({MakeRef<KaspRecommendation>(5, 11), one}), 1);
}

TEST_F(MapVmTest, PowerOffMakesModeTwoActAsOne) {
   for (bool power : {true, false}) {
      SCOPED_TRACE(power);
      // A world of its own for each round, because a run changes VM states and the option must not
      // carry over.
      World w;
      w.AddHost(1, kKaspHostPoweredOff);
      auto vm = w.AddVm(10, kKaspToPlace, kKaspNoId);
      // The only host is powered off, so VM 10 can be placed only if the run may also propose a
      // power-on.
      vm->_compatibleHosts = {1};
      ASSERT_EQ(w.options->SetBoolOption("Power", power ? "1" : "0"), 0);
      w.Domain();
      KaspRebalanceModule::Recommendations recs;
      KaspFaultMap out;
      uint32_t result = w.module->MapVm({GroupOf({vm})}, 2, recs, out);
      std::vector<Ref<KaspActionBase>> powerOns;
      KaspRecommendationList::CollectActionsOfType(recs, kKaspActionPower, powerOns);
      // With the option on, mode 2 places the VM and adds one power action. With it off, the same
      // mode proposes no power-on, and so nothing is placed.
      EXPECT_EQ(result, power ? 0u : 1u);
      EXPECT_EQ(powerOns.size(), power ? 1u : 0u);
   }
}

// A VM that already has a pending host is refused with InvalidState, but the other group is still
// placed. This differs from an order violation, which refuses the whole call.
TEST_F(MapVmTest, AMemberWithAHostIsInvalid) {
   world.AddHost(1);
   auto pending = world.AddVm(10, kKaspToPlace, kKaspNoId);
   pending->_pendingHostId = 1;
   auto plain = world.AddVm(11, kKaspToPlace, kKaspNoId);
   Run({GroupOf({pending}), GroupOf({plain})});
   EXPECT_TRUE(HasFault<Tamsk::Fault::InvalidState>(faults, 10));
   EXPECT_EQ(Placements().size(), 1u);
}

TEST_F(MapVmTest, AdmissionAgainstThePool) {
   world.AddHost(1);
   KaspResourceConfigSpec config;
   config.cpuAllocation.reservation = 900;
   // The pool cannot borrow from its parent, so its own 900 is all that its VMs can reserve.
   config.cpuAllocation.expandableReservation = false;
   auto pool = world.AddPool(50, nullptr, config);
   auto a = world.AddVm(10, kKaspToPlace, kKaspNoId, 1, 1024, pool.GetPtr());
   auto b = world.AddVm(11, kKaspToPlace, kKaspNoId, 1, 1024, pool.GetPtr());
   SetCpuReservation(a, 600);
   SetCpuReservation(b, 500);
   // With a pending host set, both VMs pass by the pool check below, even though the pool is
   // overdrawn.
   a->_pendingHostId = b->_pendingHostId = 1;
   // 900 - 600 - 500 = -200. Asserted so that the rest of the test really starts from an overdrawn
   // pool.
   ASSERT_EQ(pool->GetUnreserved(kKaspCpu, false), -200);
   Brask::Service::LogCapture capture({"kaspLogger"});
   // Starts as true so that the false expected below must have been written by AdmissionControl.
   bool anyAdmitted = true;
   KaspFaultMap admissionFaults;
   world.Domain();
   world.module->AdmissionControl({GroupOf({a, b})}, admissionFaults, anyAdmitted);
   EXPECT_FALSE(anyAdmitted);  // both have a pending host
   // The VMs move to powering-on and no fault is recorded, yet neither counts as admitted.
   EXPECT_EQ(a->_state, kKaspVmPoweringOn);
   EXPECT_EQ(b->_state, kKaspVmPoweringOn);
   EXPECT_TRUE(admissionFaults.GetReasons().empty());

   // With no VM admitted, MapVm gives up with result 1 and logs the reason once.
   EXPECT_EQ(Run({GroupOf({a, b})}), 1u);
   EXPECT_EQ(Count(KaspTesting::KaspLogLines(capture), "MapVm: All VMs failed admission control"), 1u);

   // This VM has no pending host, so the pool check applies to it. Its 1000 is more than the
   // pool's whole 900, so it ends as cannot-place with a CPU fault.
   auto large = world.AddVm(12, kKaspToPlace, kKaspNoId, 1, 1024, pool.GetPtr());
   SetCpuReservation(large, 1000);
   // A separate map, so the fault found below can only come from this call.
   KaspFaultMap more;
   world.module->AdmissionControl({GroupOf({large})}, more, anyAdmitted);
   EXPECT_EQ(large->_state, kKaspVmCannotPlace);
   EXPECT_TRUE(HasFault<Tamsk::Fault::InsufficientCpuResourcesFault>(more, 12));
}

// ---------------------------------------------------------------------------------------------

struct PowerTest : ::testing::Test {
   World world;
};

TEST_F(PowerTest, StandbyProposals) {
   world.AddHost(1);
   auto big = world.AddHost(2, kKaspHostPoweredOff);
   // Twice the 16000 of the other hosts, to show that the larger host is passed over when a
   // smaller one is enough.
   big->_rawCapacity[kKaspCpu] = 32000;
   world.AddHost(3, kKaspHostPoweredOff);
   auto never = world.AddHost(4, kKaspHostPoweredOff);
   // With this flag at 0 the host is still marked standby, but it is never proposed for power-on.
   never->_powerFlag = 0;
   world.Domain();
   world.module->requiredFailoverCpu = 16000 + 8000;  // one more host covers it
   auto algo = world.Build();
   // Needed before ProposePowerOns: it turns powered-off hosts into standby hosts, which are the
   // ones that can be proposed. The one running host gives 16000 of the 24000 required, so
   // failover capacity is still lacking.
   algo->MarkIdleHostsStandby(nullptr);
   EXPECT_EQ(algo->FindHost(2)->state, kKaspHostStandby);
   EXPECT_FALSE(algo->HasFailoverCapacity());
   bool attempted = false;
   EXPECT_TRUE(algo->ProposePowerOns(11, false, attempted));
   EXPECT_TRUE(attempted);
   EXPECT_EQ(algo->FindHost(3)->state, kKaspHostPowerOnProposed);  // the smaller one
   EXPECT_EQ(algo->FindHost(2)->state, kKaspHostStandby);
   EXPECT_EQ(algo->FindHost(4)->state, kKaspHostStandby);
   ASSERT_EQ(algo->recommendations.size(), 1u);
   // The recommendation carries reason 7, not the 11 passed in. The 11 is the key for faults, as
   // the lookup in the second half of the test shows.
   EXPECT_EQ(algo->recommendations[0]->_reason, 7);

   World none;
   none.AddHost(1);
   // The only spare host is ruled out by its flag, so the 4000 missing from 20000 cannot be
   // covered.
   none.AddHost(2, kKaspHostPoweredOff)->_powerFlag = 0;
   none.Domain();
   none.module->requiredFailoverCpu = 20000;
   auto short_ = none.Build();
   short_->MarkIdleHostsStandby(nullptr);
   EXPECT_FALSE(short_->ProposePowerOns(11, false, attempted));
   EXPECT_FALSE(attempted);
   // Called again to show that a repeated failure does not add a second entry.
   EXPECT_FALSE(short_->ProposePowerOns(11, false, attempted));
   // The fault concerns the cluster, not one VM or host, so kKaspNoId stands in both places of the
   // key.
   const KaspFaultMap::HostMap *standby = short_->faults.Find(11, kKaspNoId);
   ASSERT_NE(standby, nullptr);
   EXPECT_EQ(standby->size(), 1u);
   EXPECT_NE(dynamic_cast<Tamsk::Fault::InsufficientStandbyCpuResource *>(standby->at(kKaspNoId).fault.GetPtr()),
             nullptr);
   EXPECT_TRUE(short_->recommendations.empty());
}

TEST_F(PowerTest, NoHostsAndMandatoryMoves) {
   World empty;
   // A VM but no host at all, so the set of active hosts stays empty and ChooseHost has nothing to
   // pick from.
   empty.AddVm(10, kKaspToPlace, kKaspNoId);
   auto algo = empty.Build();
   KaspIdSet active;
   algo->CollectActiveHosts(active);
   EXPECT_EQ(algo->ChooseHost(11, *algo->FindVm(10), active, true, true, 0), kKaspNoId);
   KaspFaultEntry entry;
   // The fault is stored under the reason passed to ChooseHost, the VM, and no host.
   ASSERT_TRUE(algo->faults.Get(11, 10, kKaspNoId, entry));
   EXPECT_NE(dynamic_cast<Tamsk::Fault::NoActiveHostInCluster *>(entry.fault.GetPtr()), nullptr);

   struct Rejecting : KaspRebalanceAlgorithm {
      using KaspRebalanceAlgorithm::KaspRebalanceAlgorithm;
      // Makes every move look like a loss. The value is both stored in the move and returned, so
      // callers see the same figure whichever they use.
      float CostBenefit(KaspMove &move) override { return move.costBenefit = -10.0f; }
   };
   world.AddHost(1);
   world.AddHost(2);
   world.AddVm(20, kKaspRunning, 1);
   world.Domain();
   // Builds a new algorithm for each rating, so the recommendation count starts at zero. With 2
   // stars the bad cost-benefit blocks the move; with 5 it is made anyway. VM 20 is on host 1, so
   // host 2 is the only real target.
   for (int32_t stars : {2, 5}) {
      auto rejecting = MakeRef<Rejecting>(world.module.GetPtr(), world.domain.GetPtr(),
                                          MakeRef<ClusterConfigInternal>(world.options));
      // The object is made directly so that the override takes part, which means Initialize has to
      // be called by hand before use.
      rejecting->Initialize(false);
      uint64_t host = rejecting->MandatoryMove(1, stars, *rejecting->FindVm(20), {1, 2}, 0);
      EXPECT_EQ(host, stars == 5 ? 2u : kKaspNoId) << stars;
      EXPECT_EQ(rejecting->recommendations.size(), stars == 5 ? 1u : 0u);
   }
}

// ---------------------------------------------------------------------------------------------

struct DumpTest : ::testing::Test {
   DumpTest() {
      // A writable array, because mkdtemp replaces the X characters in place.
      char pattern[] = "/tmp/kaspDumpTest.XXXXXX";
      directory = mkdtemp(pattern);
      world.options = MakeRef<KaspOptions>(directory);
      // The options object has just been replaced, so the module must be given the new one. Later
      // changes through world.options then reach the module too.
      world.module->SetOptions(MakeRef<ClusterConfigInternal>(world.options));
      world.AddHost(1);
   }
   // Takes the snapshot and fixes its time, which makes the dump file's name predictable: 1234567
   // / 1000 = 1234, padded to ten digits as 0000001234.
   KaspDomainConfig &Snapshot() {
      world.Domain()._snapshotTime = 1234567;
      return *world.domain;
   }
   // Runs after a failed assertion as well, so no directory is left behind.
   ~DumpTest() override { std::filesystem::remove_all(directory); }

   std::vector<std::string> Files() const {
      std::vector<std::string> names;
      for (const auto &entry : std::filesystem::directory_iterator(directory)) {
         names.push_back(entry.path().filename().string());
      }
      // Directory iteration has no defined order, so the names are sorted to make comparisons
      // stable.
      std::sort(names.begin(), names.end());
      return names;
   }

   std::string directory;
   World world;
};

TEST_F(DumpTest, NothingUnlessAsked) {
   EXPECT_EQ(world.module->OpenDump(2, Snapshot(), *world.stats), "");
   ASSERT_EQ(world.options->SetBoolOption("KaspdumpMapVm", "1"), 0);
   // A DumpSpace of 0 prevents the dump even when it is switched on, and no file may be created.
   ASSERT_EQ(world.options->SetIntOption("DumpSpace", "0"), 0);
   EXPECT_EQ(world.module->OpenDump(2, *world.domain, *world.stats), "");
   EXPECT_TRUE(Files().empty());
}

TEST_F(DumpTest, APlacementRunWritesItsDump) {
   ASSERT_EQ(world.options->SetBoolOption("KaspdumpMapVm", "1"), 0);
   auto vm = world.AddVm(10, kKaspToPlace, kKaspNoId);
   Snapshot();
   KaspRebalanceModule::Recommendations recs;
   KaspFaultMap faults;
   EXPECT_EQ(world.module->MapVm({GroupOf({vm})}, 2, recs, faults), 0u);
   ASSERT_EQ(Files(), std::vector<std::string>{"0000001234-mapVm.dump"});
   std::ifstream in(directory + "/0000001234-mapVm.dump");
   std::stringstream text;
   text << in.rdbuf();
   std::string dump = text.str();
   size_t at = 0;
   // Each search starts where the previous marker was found, so this checks the order of the
   // sections as well as their presence. What lies between them is not checked.
   for (const char *marker : {"VERSION\t247 1\n", "KaspRebalanceModule\t1\t1\t0\n", "KaspModule\t1\n", "KaspSpi\t",
                              "KaspDomainStats::_hostStats", "InputMapVm\t1\t2\t1\n", "Results\t0\t1\n"}) {
      size_t found = dump.find(marker, at);
      ASSERT_NE(found, std::string::npos) << marker;
      at = found;
   }

   // A second run of the same second keeps the first dump.
   std::string again = world.module->OpenDump(2, *world.domain, *world.stats);
   EXPECT_EQ(again, directory + "/0000001234-mapVm.dump.1");
}

TEST_F(DumpTest, ModuleRoundTrip) {
   // The two numbers differ, as do the two switches, so a reader that mixes up neighbouring fields
   // fails.
   world.module->requiredFailoverCpu = 7;
   world.module->requiredFailoverMem = 9;
   world.module->strict = true;
   world.module->networkAware = false;
   ASSERT_EQ(world.options->SetIntOption("MaxMovesPerHost", "3"), 0);
   KaspTesting::DumpFile file;
   world.module->Dump(file.Get());
   // Dump leaves the position at the end of the file, and Read starts from the current position.
   file.Rewind();
   // Made without options, so the limit checked at the end must come from the text.
   auto read = MakeRef<KaspRebalanceModule>(nullptr);
   ASSERT_TRUE(read->Read(file.Get())) << file.Text();
   EXPECT_EQ(read->requiredFailoverCpu, 7);
   EXPECT_EQ(read->requiredFailoverMem, 9);
   EXPECT_TRUE(read->strict);
   EXPECT_FALSE(read->networkAware);
   EXPECT_EQ(read->GetOptions().IntOption(KaspOptions::kMaxMovesPerHost), 3);
}

// The placements and faults of a run as text, in the order the run gives them, so that a change
// of the code that places VMs differently (or in another order) shows as a different digest.
std::string PlacementText(const KaspRebalanceModule::Recommendations &recommendations, const KaspFaultMap &faults) {
   std::ostringstream out;
   std::vector<Ref<KaspActionBase>> placements;
   KaspRecommendationList::CollectActionsOfType(recommendations, kKaspActionInitPlace, placements);
   for (const auto &action : placements) {
      const auto &place = static_cast<const KaspActionInitPlace &>(*action);
      out << place._vmId << '>' << place._hostId << '\n';
   }
   for (const auto &[reason, byVm] : faults.GetReasons()) {
      for (const auto &[vm, byHost] : byVm) {
         for (const auto &[host, entry] : byHost) {
            // The dynamic type's name goes into the text, so renaming a fault class or moving it
            // to another namespace changes the digest even if no placement does. The form of the
            // name also depends on the compiler. A missing fault is written as "-".
            out << "fault " << reason << ' ' << vm << ' ' << host << ' '
                << (entry.fault ? typeid(*entry.fault).name() : "-") << '\n';
         }
      }
   }
   return out.str();
}

// The 64-bit FNV-1a hash: XOR with the byte first, then multiply. The loop takes unsigned char so
// that bytes above 127 are not sign-extended, and the product is meant to wrap at 64 bits.
uint64_t Fnv1a(const std::string &text) {
   uint64_t hash = 14695981039346656037ull;
   for (unsigned char c : text) {
      hash = (hash ^ c) * 1099511628211ull;
   }
   return hash;
}

// Clusters whose placements were recorded once and must never change: hosts partly loaded by
// running VMs (some hosts in standby), a pool tree where a non-expandable pool admits only some of
// its VMs, groups of several VMs that are placed or rolled back together, VMs limited to a few
// hosts; and a large cluster of single-VM groups.
struct GoldenCase {
   const char *name;
   int hosts;
   int running;
   int toPlace;
   int groupSize;
   bool rootReserves;  // the root pool reserves the cluster's capacity, as the engine's snapshot does
   // Checked apart from the digest, so a failure shows whether the number of placements changed or
   // only their details.
   size_t placed;
   uint64_t digest;
};

class MapVmGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(MapVmGoldenTest, PlacementsStayAsRecorded) {
   const GoldenCase &c = GetParam();
   World world;
   if (c.rootReserves) {
      KaspResourceConfigSpec all;
      all.cpuAllocation.reservation = int64_t{16000} * c.hosts;
      all.memoryAllocation.reservation = int64_t{32768} * c.hosts;
      // Replaces the world's default root before any pool or VM is added.
      world.root =
         MakeRef<KaspGroup>(kKaspNoId, KaspTesting::Ref("ResourcePool", "resgroup-root"), "root-pool", nullptr, all);
   }
   for (int h = 1; h <= c.hosts; ++h) {
      // Every seventh host gets state 0 instead of 1: host 7 in the small clusters, 18 hosts in
      // the one with 128.
      world.AddHost(static_cast<uint64_t>(h), h % 7 == 0 ? 0 : 1);
   }
   KaspResourceConfigSpec tight;
   tight.cpuAllocation.reservation = 6000;
   tight.cpuAllocation.expandableReservation = false;
   tight.memoryAllocation.reservation = 40000;
   tight.memoryAllocation.expandableReservation = false;
   // Pool ids lie far above the VM ids, which reach 3500 in the largest case, so the two ranges
   // cannot meet.
   KaspGroup *small = world.AddPool(900001, nullptr, tight).GetPtr();
   KaspResourceConfigSpec open;
   open.cpuAllocation.expandableReservation = true;
   open.memoryAllocation.expandableReservation = true;
   open.cpuAllocation.shares = KaspSharesSpec{4000, kKaspSharesCustom};
   KaspGroup *wide = world.AddPool(900002, nullptr, open).GetPtr();
   uint64_t id = 1;
   for (int v = 0; v < c.running; ++v, ++id) {
      // Spreads the VMs in steps of 5, which reaches every host because 5 shares no factor with 8,
      // 12 or 128. With 8 hosts the order is 1, 6, 3, 8, 5, 2, 7, 4, and the next check moves 7 on
      // to 8.
      uint64_t host = 1 + static_cast<uint64_t>((v * 5) % c.hosts);
      if (host % 7 == 0) {
         ++host;
      }
      // Needed only when the last host is itself a multiple of 7: with 14 hosts, 14 would become
      // 15 and wrap to 1.
      if (host > static_cast<uint64_t>(c.hosts)) {
         host = 1;
      }
      auto vm = world.AddVm(id, kKaspRunning, host, 1 + v % 3, 1024 * (1 + v % 4), v % 2 ? wide : nullptr);
      if (v % 4 == 0) {
         SetCpuReservation(vm, 300 + 100 * (v % 5));
      }
   }
   Groups groups;
   // The outer loop has no step of its own; the inner one advances v. 60 VMs in groups of 3 give
   // 20 groups, and the last group is shorter if the numbers do not divide evenly.
   for (int v = 0; v < c.toPlace;) {
      std::vector<Ref<KaspVm>> members;
      for (int m = 0; m < c.groupSize && v < c.toPlace; ++m, ++v, ++id) {
         // The test for 5 comes first, so a VM such as v = 15 goes to the small pool and not the
         // wide one.
         KaspGroup *parent = v % 5 == 0 ? small : (v % 3 == 0 ? wide : nullptr);
         auto vm = world.AddVm(id, kKaspToPlace, kKaspNoId, 1 + v % 4, 512 * (1 + v % 8), parent);
         if (v % 3 == 0) {
            // v is a multiple of 3 here, so v % 6 is 0 or 3 and the reservation is either 200 or
            // 800.
            SetCpuReservation(vm, 200 * (1 + v % 6));
         }
         if (v % 11 == 0) {
            vm->_compatibleHosts = {1, 2, 3};
            // Both sets are narrowed, so the limit to three hosts holds with and without hard
            // rules.
            vm->_compatibleHostsNoHardRules = {1, 2, 3};
            vm->_preferredHosts = {2};
         }
         members.push_back(vm);
      }
      groups.push_back(GroupOf(members));
   }
   world.Domain();
   KaspRebalanceModule::Recommendations recommendations;
   KaspFaultMap faults;
   world.module->MapVm(groups, 2, recommendations, faults);
   const std::string text = PlacementText(recommendations, faults);
   std::vector<Ref<KaspActionBase>> placements;
   KaspRecommendationList::CollectActionsOfType(recommendations, kKaspActionInitPlace, placements);
   EXPECT_EQ(placements.size(), c.placed) << c.name;
   // Prints the start of the text on a mismatch, since the hash alone would not show which
   // placement changed.
   EXPECT_EQ(Fnv1a(text), c.digest) << c.name << ":\n" << text.substr(0, 4000);
}

// The first two cases differ only in rootReserves: 12 of the 60 VMs are placed without it and all
// 60 with it. The name becomes part of the test's name, so it must be unique and plain letters or
// digits.
INSTANTIATE_TEST_SUITE_P(Clusters, MapVmGoldenTest,
                         ::testing::Values(GoldenCase{"pools", 8, 20, 60, 3, false, 12, 7483804186194812814ull},
                                           GoldenCase{"reserved", 8, 20, 60, 3, true, 60, 3525380415312835097ull},
                                           GoldenCase{"singles", 12, 40, 90, 1, false, 66, 17015182061620221674ull},
                                           GoldenCase{"large", 128, 1000, 2500, 1, true, 290, 204132360055540867ull}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
