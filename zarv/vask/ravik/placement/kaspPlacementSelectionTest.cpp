// Which VMs of a batch enter the balancing model and how: duplicates, file access on distributed
// storage, restart-priority order and readiness tiers, fault-tolerance secondaries, and the
// cluster's rules as host preferences and relations between VMs.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/placement/kaspRunTestSupport.h"
#include "zarv/vask/ravik/placement/placementFileAccessTestSupport.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace {

using namespace KaspRunTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using testing::_;
using testing::ElementsAre;
using Set = std::set<std::string>;

// "vm-3 WaitingForDependencies VmFailover InvalidState"
std::string Describe(const Vask::NotPlacedVmInfo &info) {
   // A record without a fault shows "-". Otherwise the type name is cut after its last dot, so
   // "tamsk.fault.InvalidState" becomes "InvalidState"; with no dot, rfind gives npos, npos + 1
   // wraps to 0 and the whole name stays.
   std::string fault = info.fault ? info.fault->GetType()->GetName() : std::string("-");
   return info.vm + " " + info.vmStatus + " " + info.placementType + " " + fault.substr(fault.rfind('.') + 1);
}

// Keeps the order of the update's records, so callers can compare with ElementsAre. An update
// whose notPlacedVms is unset gives an empty vector, the same result as a list with no records.
std::vector<std::string> Describe(const Vask::PlacementUpdate &update) {
   std::vector<std::string> out;
   for (uint32_t i = 0; update.notPlacedVms && i < update.notPlacedVms->GetLength(); ++i) {
      out.push_back(Describe(*update.notPlacedVms->Get(i)));
   }
   return out;
}

// MoRef::Get hands the reference back through its first argument, so this wrapper makes it usable
// inside an expression.
Ref<Pektra::MoRef> Reference(const Pektra::Type *type, const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, type, id);
   return ref;
}

// Appends to the caller's array, after whatever it already holds, and returns that same array;
// ownership does not change.
Pektra::DataArray<Pektra::MoRef> *VmRefs(Pektra::DataArray<Pektra::MoRef> *array, const std::vector<std::string> &ids) {
   for (const std::string &id : ids) {
      array->Append(Reference(Pektra::GetManagedType<Tamsk::VirtualMachine>(), id).GetPtr());
   }
   return array;
}

// Gives the tests a cluster of three hosts and an initially empty rule configuration. The answer_
// hook copies the relations out of the model while a run is in progress, so tests can compare VM
// names instead of model ids.
class KaspPlacementSelectionTest : public KaspRunTest {
protected:
   KaspPlacementSelectionTest() {
      for (const char *host : {"host-1.example", "host-2.example", "host-3.example"}) {
         AddLiveHost(host);
      }
      config_ = new Vask::ConfigInfoEx();
      // Keeps each run's model VMs' relations by name, and places every VM that has a host.
      answer_ = [this](KaspRebalanceModule &module, const auto &groups, auto &recommendations,
                       auto &faults) -> uint32_t {
         // The relation sets hold numeric ids that mean something only inside this domain, so they
         // are turned into names here. FindVm's result is used unchecked: a relation to a VM
         // outside the domain would crash the test. Both maps keep growing over several runs,
         // since nothing clears them.
         KaspDomainConfig &domain = *module.GetDomain();
         for (const auto &[id, vm] : domain._vms) {
            for (uint64_t other : vm->_affineVMs) {
               affine_[vm->GetName()].insert(domain.FindVm(other)->GetName());
            }
            for (uint64_t other : vm->_incompatibleVMs) {
               incompatible_[vm->GetName()].insert(domain.FindVm(other)->GetName());
            }
         }
         return PlaceAllOnFirstHost(module, groups, recommendations, faults);
      };
   }

   // Sets enabled and mandatory on the rule before appending it to config_. Rules start as soft
   // ones unless the caller passes true.
   void AddRule(Tamsk::Cluster::RuleInfo *rule, bool mandatory = false) {
      rule->enabled = true;
      rule->mandatory = mandatory;
      config_->GetRule()->Append(rule);
   }
   // Builds a VM group, up to one host group for each side, and a rule that refers to them by
   // name. An empty host id means that side has no group, and its name in the rule stays unset.
   // The returned rule is the object in config_, so a test can look at it again after a batch.
   Tamsk::Cluster::VmHostRuleInfo *AddVmHostRule(const std::vector<std::string> &vms, const std::string &affineHosts,
                                                 const std::string &antiAffineHosts, bool mandatory = false) {
      auto *vmGroup = new Tamsk::Cluster::VmGroup();
      // The group count makes the names unique, because each call appends at least the VM group. A
      // first call with both sides set creates vms-0, vms-0-affine and vms-0-anti; the next call
      // then starts at vms-3.
      vmGroup->name = "vms-" + std::to_string(config_->GetGroup()->GetLength());
      VmRefs(vmGroup->GetVm(), vms);
      config_->GetGroup()->Append(vmGroup);
      auto *rule = new Tamsk::Cluster::VmHostRuleInfo();
      rule->vmGroupName = vmGroup->name;
      // Both sides go through one loop; the first member of the pair serves as the name suffix and
      // also selects which rule field receives the group's name.
      for (const auto &[name, hostId] :
           {std::pair{std::string("affine"), affineHosts}, std::pair{std::string("anti"), antiAffineHosts}}) {
         if (hostId.empty()) {
            continue;
         }
         auto *hostGroup = new Tamsk::Cluster::HostGroup();
         hostGroup->name = vmGroup->name + "-" + name;
         hostGroup->GetHost()->Append(Reference(Pektra::GetManagedType<Tamsk::HostSystem>(), hostId).GetPtr());
         config_->GetGroup()->Append(hostGroup);
         (name == "affine" ? rule->affineHostGroupName : rule->antiAffineHostGroupName) = hostGroup->name;
      }
      AddRule(rule, mandatory);
      return rule;
   }

   std::map<std::string, Set> affine_;
   std::map<std::string, Set> incompatible_;
};

// Two requests of one batch name the same VM with different types. The placement has to carry
// VmFailover from request 1, while request 2 must still get an update of its own that reports
// completion.
TEST_F(KaspPlacementSelectionTest, TheFirstEntryOfAVmWins) {
   KnowVm("vm-1");
   answer_ = nullptr;  // the library's own run, so that the VM is placed with its type
   engine_->RunBatch({Request(1, {{"vm-1", "VmFailover"}}), Request(2, {{"vm-1", "VmReservation"}})});
   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible.count("vm-1"), 1u);
   EXPECT_TRUE(NotPlaced().empty());
   auto updates = Updates();
   ASSERT_EQ(updates.size(), 2u);
   ASSERT_TRUE(updates[0]->recommendation);
   EXPECT_EQ(updates[0]->recommendation->GetTypes()->GetValues(), std::vector<std::string>{"VmFailover"});
   EXPECT_EQ(updates[1]->requestStatus, "RequestCompleted");
}

// A secondary restart next to the secondary's own failover: the primary's entry is refused and the
// secondary is placed as any VM.
TEST_F(KaspPlacementSelectionTest, ASecondaryWithARequestOfItsOwnIsPlacedAsAnyVm) {
   // The pair is linked from both ends through ftPairCfg: vm-p names vm-s and vm-s names vm-p.
   // With kFtStateNeedSecondary set, the thing wrong with the primary's entry is the competing
   // VmFailover for vm-s.
   Ref<Vm> primary = RunVm("vm-p", "host-1.example");
   primary->type = Vm::kFtPrimary;
   primary->ftState = Engine::kFtStateNeedSecondary;
   primary->ftPairCfg = std::string("vm-s");
   KnowVm("vm-s", 0, 0, Vm::kFtSecondary)->ftPairCfg = std::string("vm-p");

   engine_->RunBatch({Request(1, {{"vm-p", "FtRestartSecondary"}, {"vm-s", "VmFailover"}})});

   auto notPlaced = NotPlaced();
   ASSERT_EQ(notPlaced.count("vm-p"), 1u);
   // The status is InvalidRequest and not VmCannotPlace: the entry is turned down because of what
   // the batch asks for, before any host is considered.
   EXPECT_EQ(notPlaced["vm-p"]->vmStatus, "InvalidRequest");
   EXPECT_EQ(notPlaced["vm-p"]->placementType, "FtRestartSecondary");
   EXPECT_NE(dynamic_cast<Tamsk::Fault::InvalidState *>(notPlaced["vm-p"]->fault.GetPtr()), nullptr);
   EXPECT_TRUE(LoggedPlacement(kLogWarning,
                               "[KaspPE::PrepareSecondaryVmObject] Invalid FtRestartSecondary request "
                               "for vm-p because its secondary has VmFailover request"));
   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible.count("vm-s"), 1u);
}

// The secondary built from its primary reports under the primary's name and never shares a host
// with it.
TEST_F(KaspPlacementSelectionTest, ASecondaryAvoidsItsPrimarysHosts) {
   // Of the three hosts the compatibility table admits, host-1 drops out because the primary runs
   // there and host-2 because hostMoIds lists it, which leaves host-3.
   Ref<Vm> primary = RunVm("vm-p", "host-1.example");
   primary->type = Vm::kFtPrimary;
   primary->ftState = Engine::kFtStateNeedSecondary;
   primary->ftPairCfg = std::string("vm-s");
   primary->hostMoIds["host-2.example"] = "moid-2";
   // Compatibility is entered under the primary's name, and the run is looked up under that name
   // below too, although the VM being placed is vm-s.
   glimovCompatible_["vm-p"] = {"host-1.example", "host-2.example", "host-3.example"};

   engine_->RunBatch({Request(1, {{"vm-p", "FtRestartSecondary"}})});

   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible["vm-p"], (Set{"host-3.example"}));
   EXPECT_TRUE(
      LoggedPlacement(Brask::Service::kLogVerbose,
                      "[KaspPE::PrepareSecondaryVmObject] Use secondary Vm vm-s to create KaspVm to be placed"));
}

// An entry that cannot enter the model is refused with a record, never dropped: its VM would stay
// being placed with nothing that answers for it. A reserved secondary needs its primary in the
// snapshot (it reports under the primary's name); a reserve failover needs component protection.
TEST_F(KaspPlacementSelectionTest, EntriesThatCannotEnterTheModelAreRecorded) {
   // The refusal of FtReserveFailover depends on there being no reservation manager. The instance
   // is process-wide, so a test that installs one and leaves it behind would make this assertion
   // fail.
   ASSERT_FALSE(Vask::Vmcp::VmcpVmReservationManagerImpl::GetInstance());
   // KnowVm instead of RunVm is the point here: vm-p is known to the tests' tables but does not
   // run on a host, so the snapshot holds no primary under whose name the secondary could report.
   // vm-q does run, so its refusal has a different cause.
   Ref<Vm> primary = KnowVm("vm-p", 0, 0, Vm::kFtPrimary);
   primary->ftPairCfg = std::string("vm-s");
   RunVm("vm-q", "host-1.example")->type = Vm::kFtPrimary;
   vms_["vm-q"]->ftPairCfg = std::string("vm-t");
   KnowVm("vm-1");
   answer_ = nullptr;

   engine_->RunBatch(
      {Request(1, {{"vm-p", "FtReserveSecondary"}, {"vm-q", "FtReserveFailover"}, {"vm-1", "VmFailover"}})});

   auto notPlaced = NotPlaced();
   ASSERT_EQ(notPlaced.count("vm-p"), 1u);
   EXPECT_EQ(Describe(*notPlaced["vm-p"]), "vm-p VmCannotPlace FtReserveSecondary InvalidState");
   EXPECT_TRUE(
      LoggedPlacement(kLogError, "[KaspPE::AddToBePlacedVmsToSnapshot] Cannot create KaspVm for Vm vm-p, skipped"));
   ASSERT_EQ(notPlaced.count("vm-q"), 1u);
   EXPECT_EQ(Describe(*notPlaced["vm-q"]), "vm-q VmCannotPlace FtReserveFailover InvalidState");
   ASSERT_EQ(runs_.size(), 1u);
   // Neither name of the refused pair may show up in the model, since a placed secondary would be
   // listed under vm-p. The ordinary vm-1 of the same request must still be placed, so one bad
   // entry does not spoil the batch.
   EXPECT_EQ(runs_[0].compatible.count("vm-s"), 0u);
   EXPECT_EQ(runs_[0].compatible.count("vm-p"), 0u);
   EXPECT_EQ(runs_[0].compatible.count("vm-1"), 1u);
   EXPECT_EQ(Placed().count("vm-1"), 1u);
}

// A rule keeps its other VMs when one of them is FT; a rule of running VMs only adds nothing.
TEST_F(KaspPlacementSelectionTest, VmVmRulesLeaveOutFtVmsAndNeedAVmToPlace) {
   KnowVm("vm-1");
   KnowVm("vm-2");
   RunVm("vm-ft", "host-1.example")->type = Vm::kFtPrimary;
   RunVm("vm-run-1", "host-1.example");
   RunVm("vm-run-2", "host-2.example");
   // The affinity rule mixes two VMs to place with an FT VM. Dropping vm-ft leaves two members,
   // which is still enough for a relation between vm-1 and vm-2.
   auto *affinity = new Tamsk::Cluster::AffinityRuleSpec();
   VmRefs(affinity->GetVm(), {"vm-1", "vm-2", "vm-ft"});
   AddRule(affinity);
   // Both members of this rule already run and neither is in the batch, so the rule has nothing to
   // decide and incompatible_ has to stay empty.
   auto *anti = new Tamsk::Cluster::AntiAffinityRuleSpec();
   VmRefs(anti->GetVm(), {"vm-run-1", "vm-run-2"});
   AddRule(anti);

   Place({"vm-1", "vm-2"});

   EXPECT_TRUE(LoggedPlacement(kLogWarning, "Dropping vm-vm rule for FT vm vm-ft"));
   // A relation is held on both VMs, so one pair gives two entries. Comparing the whole map also
   // proves that vm-ft appears neither as a key nor as a member.
   EXPECT_EQ(affine_, (std::map<std::string, Set>{{"vm-1", {"vm-2"}}, {"vm-2", {"vm-1"}}}));
   EXPECT_TRUE(incompatible_.empty());
}

TEST_F(KaspPlacementSelectionTest, VmVmOptionsSwitchTheirRulesOff) {
   KnowVm("vm-1");
   KnowVm("vm-2");
   auto *affinity = new Tamsk::Cluster::AffinityRuleSpec();
   VmRefs(affinity->GetVm(), {"vm-1", "vm-2"});
   AddRule(affinity);
   auto *anti = new Tamsk::Cluster::AntiAffinityRuleSpec();
   VmRefs(anti->GetVm(), {"vm-1", "vm-2"});
   AddRule(anti);
   // Both rules cover the same pair, and just the affinity option is cleared. The anti-affinity
   // relation must survive, which shows that each kind of rule is governed separately.
   options_.respectVmVmAffinityRules = 0;

   Place({"vm-1", "vm-2"});

   EXPECT_TRUE(affine_.empty());
   EXPECT_EQ(incompatible_, (std::map<std::string, Set>{{"vm-1", {"vm-2"}}, {"vm-2", {"vm-1"}}}));
}

// Soft VM-host rules narrow the preferred hosts through the host groups their options admit;
// mandatory ones are not applied here. The options of one batch leave the manager's rules intact.
TEST_F(KaspPlacementSelectionTest, SoftVmHostRulesNarrowThePreferredHosts) {
   // Two VMs with nearly the same rule, one soft and one mandatory, make the difference visible
   // within a single run.
   for (const char *vm : {"vm-soft", "vm-hard"}) {
      KnowVm(vm);
   }
   Tamsk::Cluster::VmHostRuleInfo *soft = AddVmHostRule({"vm-soft"}, "host-1.example", "host-2.example");
   AddVmHostRule({"vm-hard"}, "host-1.example", "", true);
   // With soft affinity off, the soft rule still applies its anti-affine group: host-2 is removed
   // from the three hosts, and host-1 and host-3 remain preferred. The mandatory rule leaves all
   // three for vm-hard.
   options_.respectVmHostSoftAffinityRules = 0;

   Place({"vm-soft", "vm-hard"});

   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].preferred["vm-soft"], (Set{"host-1.example", "host-3.example"}));
   EXPECT_EQ(runs_[0].preferred["vm-hard"], (Set{"host-1.example", "host-2.example", "host-3.example"}));
   // The affine group was ignored for this batch through the options, but its name must still be
   // set in the rule. If the batch had cleared it in the shared configuration, the second run
   // below could not narrow to host-1.
   EXPECT_TRUE(soft->affineHostGroupName.isSet);

   options_.respectVmHostSoftAffinityRules = 1;
   Place({"vm-soft", "vm-hard"});

   ASSERT_EQ(runs_.size(), 2u);
   EXPECT_EQ(runs_[1].preferred["vm-soft"], (Set{"host-1.example"}));
}

}  // namespace

namespace {

using namespace KaspRunTesting;
using Set = std::set<std::string>;

// Reservations place a private powered-off copy of a running VM beside the running one; a reserve
// failover of an FT primary keeps away from its partner's hosts.
class KaspReservationSelectionTest : public KaspRunTest {
protected:
   // Init comes after the hosts are added and is paired with the destructor, which takes the
   // manager down again.
   KaspReservationSelectionTest() {
      for (const char *host : {"host-1.example", "host-2.example", "host-3.example"}) {
         AddLiveHost(host);
      }
      Vask::Vmcp::Init();
   }
   // The manager is a process-wide instance and would outlive the fixture;
   // EntriesThatCannotEnterTheModelAreRecorded asserts that none is set.
   ~KaspReservationSelectionTest() override { Vask::Vmcp::VmcpVmReservationManagerImpl::SetInstance(nullptr); }

   // The VM in the inventory and in the test's tables, running on the host.
   Ref<Vm> Running(const std::string &id, const std::string &hostId, uint32_t type = Vm::kNonFt,
                   const std::string &pair = "") {
      // The VM exists twice: vm in the test's tables and known in the inventory. Type, host and
      // pair are written to both so that the two views agree. The test's object is the one
      // returned.
      Ref<Vm> vm = RunVm(id, hostId);
      vm->type = type;
      Ref<Vm> known = AddVm(id, hostId);
      // The inventory's object is changed under the inventory lock, which is held until the method
      // returns.
      ZarvMutexHold hold(inventory_->GetLock());
      known->powerState = Vm::kPoweredOn;
      known->type = type;
      known->hostMoIds[hostId] = "moid-" + id;
      // An empty pair leaves ftPairCfg untouched on both objects, so a non-FT VM does not get an
      // empty partner name.
      if (!pair.empty()) {
         vm->ftPairCfg = pair;
         known->ftPairCfg = pair;
      }
      return vm;
   }
};

TEST_F(KaspReservationSelectionTest, ReservationsPlaceAPoweredOffCopy) {
   Ref<Vm> reserved = Running("vm-r", "host-1.example");
   Running("vm-p", "host-1.example", Vm::kFtPrimary, "vm-s");
   Running("vm-s", "host-2.example", Vm::kFtSecondary, "vm-p");
   // This test drives its own engine, connected through Wire, and not the fixture's engine_. It is
   // created after the VMs are in place and the reservation manager has been initialised.
   Ref<Engine> engine(new Engine(source_));
   Wire(*engine);
   std::map<std::string, uint32_t> states;
   // The states have to be read during the run, from the module's domain. The lambda holds a
   // reference to the local map, so answer_ must not be called once the test body has ended.
   answer_ = [&states](KaspRebalanceModule &module, const auto &groups, auto &recommendations,
                       auto &faults) -> uint32_t {
      for (const auto &[id, vm] : module.GetDomain()->_vms) {
         states[vm->GetName()] = vm->_state;
      }
      return PlaceAllOnFirstHost(module, groups, recommendations, faults);
   };

   engine->RunBatch({Request(1, {{"vm-r", "VmReservation"}, {"vm-p", "FtReserveFailover"}})});

   ASSERT_EQ(runs_.size(), 1u);
   // vm-p runs on host-1 and its partner vm-s on host-2. Only the partner's host is taken away: a
   // reserve failover may land on the primary's own host, unlike a restarted secondary.
   EXPECT_EQ(runs_[0].compatible["vm-p"], (Set{"host-1.example", "host-3.example"}));
   EXPECT_EQ(runs_[0].compatible.count("vm-r"), 1u);
   // The running VMs move aside under new names; the copies to place take theirs.
   EXPECT_EQ(states["vm-r"], 5u);
   EXPECT_EQ(states["vm-p"], 5u);
   // The running VM is found under its old name with "-1" added, and its state differs from that
   // of the copy, which now answers to vm-r.
   EXPECT_EQ(states["vm-r-1"], 1u);
   // The reservation works on a copy, so the original object must still be powered on after the
   // batch.
   EXPECT_EQ(reserved->powerState, Vm::kPoweredOn);
   EXPECT_TRUE(NotPlaced().empty());
}

}  // namespace

namespace {

using namespace KaspRunTesting;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using testing::_;
using testing::ElementsAre;

// The engine's restart-priority order and readiness tiers, on its own readiness table.
class KaspRestartOrderTest : public KaspRunTest {
protected:
   // Replaces the source's answers with the fixture's tables. The lambdas read those tables at
   // call time, so a test may change them after construction, even between two batches.
   KaspRestartOrderTest() {
      AddLiveHost("host-1.example");
      ON_CALL(*source_, GetRestartPriorities(_, _, _)).WillByDefault([this](const auto &ids, auto &enabled, auto &out) {
         for (const std::string &id : ids) {
            // A VM absent from the table gets priority 3. Priority 0 is the one value that reports
            // restart as disabled, which is how vm-off is refused.
            const uint32_t priority = priorities_.count(id) != 0 ? priorities_.at(id) : 3;
            out[id] = priority;
            enabled[id] = priority != 0;
         }
      });
      ON_CALL(*source_, IsVmReady(_)).WillByDefault([this](const std::string &id) { return ready_.count(id) != 0; });
      ON_CALL(*source_, GetReadinessTimeout(_)).WillByDefault(testing::Return(600));
   }
   ~KaspRestartOrderTest() override { Vask::Vmcp::VmcpVmReservationManagerImpl::SetInstance(nullptr); }

   // Restart priority by VM id, where 0 disables restart.
   std::map<std::string, uint32_t> priorities_;
   // Ids that IsVmReady reports as ready; any other VM counts as not ready.
   std::set<std::string> ready_;
};

// FT placements first, then 5 down to 1; VMs whose reservation the batch cancelled go last in their
// tier by id, unless their own entry is a reservation; a restart-disabled VM is refused.
TEST_F(KaspRestartOrderTest, TiersGoHighestFirstWithCancelledReservationsLast) {
   Vask::Vmcp::Init();
   Ref<Engine> engine(new Engine(source_));
   // vm-ft is left out on purpose: the source would report the default 3 for it, so its place at
   // the front can only come from its FtRestartSecondary type.
   priorities_ = {{"vm-a", 1}, {"vm-b", 5}, {"vm-c", 3}, {"vm-off", 0}, {"vm-y", 5}, {"vm-z", 5}, {"vm-r", 5}};
   Engine::TypeTable types;
   Engine::VmList vms;
   // The input order matters. vm-z stands before vm-y, so their final order proves a sort by id,
   // and vm-b stands before vm-r, which keeps that order in the result.
   for (const char *id : {"vm-z", "vm-a", "vm-y", "vm-b", "vm-off", "vm-c", "vm-r", "vm-ft"}) {
      vms.push_back(MakeVm(id));
      types[id] = "VmFailover";
   }
   types["vm-r"] = "VmReservation";
   types["vm-ft"] = "FtRestartSecondary";
   Ref<Engine::NotPlacedList> notPlaced(new Engine::NotPlacedList());

   // Reorders vms in place and takes the refused VM out, moving it to notPlaced. The braces hold
   // the ids whose reservation was cancelled.
   engine->ProcessRestartPriority(types, {"vm-z", "vm-y", "vm-r"}, vms, *notPlaced);

   std::vector<std::string> order;
   for (const Ref<Vm> &vm : vms) {
      order.push_back(vm->id);
   }
   // Tier 6 holds vm-ft. Tier 5 holds vm-b and vm-r, then the cancelled vm-y and vm-z; vm-r is
   // cancelled too but asks for a reservation itself, so it is not moved back. Tier 3 holds vm-c
   // and tier 1 vm-a. That matches the logged counts of 1, 4 and 1.
   EXPECT_THAT(order, ElementsAre("vm-ft", "vm-b", "vm-r", "vm-y", "vm-z", "vm-c", "vm-a"));
   ASSERT_EQ(notPlaced->GetLength(), 1u);
   EXPECT_EQ(Describe(*notPlaced->Get(0)), "vm-off VmCannotPlace VmFailover InvalidState");
   for (const char *line : {"[KaspPE::ProcessRestartPriority] Vm vm-off is restart disabled",
                            "[KaspPE::ProcessRestartPriority] 1 Vms have priority 6",
                            "[KaspPE::ProcessRestartPriority] 4 Vms have priority 5",
                            "[KaspPE::ProcessRestartPriority] 1 Vms have priority 1"}) {
      EXPECT_TRUE(LoggedPlacement(kLogVerbose, line)) << line;
   }
   // The same text with its method prefix was found just above, so this check shows that the line
   // is logged with the prefix and not a second time without it.
   EXPECT_FALSE(LoggedPlacement(kLogVerbose, "Vm vm-off is restart disabled"));
}

// A lower tier waits while a higher VM is not ready, and a released VM waits for a dependency that
// awaits its readiness; a later batch lets both go once that VM is ready. The engine's table carries
// the wait from one batch to the next.
TEST_F(KaspRestartOrderTest, LowerTiersAndDependantsWaitAcrossBatchesUntilTheHigherVmIsReady) {
   ON_CALL(*source_, IsReadinessOrderingEnabled()).WillByDefault(testing::Return(true));
   ON_CALL(*source_, GetVmDependencies("vm-dep", _))
      .WillByDefault([](const std::string &, std::vector<std::string> &out) { out = {"vm-hi"}; });
   // vm-hi and vm-dep share tier 5, so the tier order alone would not hold vm-dep back; its
   // dependency on vm-hi is what does. vm-lo in tier 2 is held by the tier order.
   priorities_ = {{"vm-hi", 5}, {"vm-dep", 5}, {"vm-lo", 2}};
   // vm-dep already counts as ready, which leaves vm-hi as the one VM that can keep tier 5 from
   // being ready.
   ready_ = {"vm-dep"};
   for (const char *vm : {"vm-hi", "vm-dep", "vm-lo"}) {
      KnowVm(vm);
   }

   // The entries come in the reverse of the expected order, so the result cannot come from the
   // order of the request.
   engine_->RunBatch({Request(1, {{"vm-lo", "VmFailover"}, {"vm-dep", "VmFailover"}, {"vm-hi", "VmFailover"}})});

   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible.count("vm-hi"), 1u);
   EXPECT_EQ(runs_[0].compatible.count("vm-dep"), 0u);
   EXPECT_EQ(runs_[0].compatible.count("vm-lo"), 0u);
   ASSERT_EQ(Updates().size(), 1u);
   EXPECT_THAT(Describe(*Updates()[0]), ElementsAre("vm-dep WaitingForDependencies VmFailover InvalidState",
                                                    "vm-lo WaitingForDependencies VmFailover InvalidState"));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Priority tier 5 is not ready"));
   ASSERT_EQ(engine_->GetReadinessTable().count("vm-hi"), 1u);
   EXPECT_NE(engine_->GetReadinessTable().at("vm-hi").startTime, 0);

   ready_.insert("vm-hi");
   // vm-hi is not part of this batch. What the engine knows about it has to come from the
   // readiness table of the first batch, which is why the same engine_ must be used for both.
   engine_->RunBatch({Request(2, {{"vm-lo", "VmFailover"}, {"vm-dep", "VmFailover"}})});

   ASSERT_EQ(runs_.size(), 2u);
   EXPECT_EQ(runs_[1].compatible.count("vm-dep"), 1u);
   EXPECT_EQ(runs_[1].compatible.count("vm-lo"), 1u);
   ASSERT_EQ(Updates().size(), 2u);
   EXPECT_TRUE(Describe(*Updates()[1]).empty());
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Priority tier 5 is ready"));
   EXPECT_EQ(engine_->GetReadinessTable().count("vm-hi"), 0u);
   for (const std::string &line : Lines(kLogTrivia)) {
      EXPECT_EQ(line.find("Readiness Info for vm"), std::string::npos) << line;
   }
}

// The engine's file check: the host answers over the host-agent connection, the faults reach the
// published placement manager.
class KaspFileAccessTest : public KaspRunTestOn<FileAccessTesting::FileAccessTest> {
protected:
   void SetUp() override {
      // The base must set up first, because the mocks and VMs below build on it. A fatal assertion
      // in it returns only from the base's SetUp, so the failure is checked here before going on.
      FileAccessTest::SetUp();
      if (HasFatalFailure()) {
         return;
      }
      // Reads pelvo_ on each call, which lets a single case switch the storage off after setup.
      ON_CALL(*cluster_, IsPelvoEnabled()).WillByDefault([this] { return pelvo_; });
      // Flattens each fault to "vm type [host]", so a fault that names no host ends in "[]".
      ON_CALL(*manager_, ProcessPlacementFaults(_)).WillByDefault([this](const auto &faults) {
         for (const auto &[vm, fault] : faults) {
            faults_.push_back(vm + " " + fault->fault->GetType()->GetName() + " [" + fault->host + "]");
         }
      });
      for (const char *id : {kPelvoVm, kOtherPelvoVm, kNfsVm}) {
         KnowVm(id);
      }
   }

   // Looks for the text anywhere in a line, so a case can give a fragment without the prefix or
   // the variable parts of the message.
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Placement")) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   bool pelvo_ = true;
   std::vector<std::string> faults_;
};

TEST_F(KaspFileAccessTest, VmsOnDistributedStorageThatTheHostCannotReachAreNotPlaced) {
   struct Case {
      const char *what;
      std::function<void()> setup;
      // Whether the host is expected to have been asked about the files in this case.
      bool asked;
      std::vector<std::string> placed;
      std::vector<std::string> notPlaced;
      std::vector<std::string> faults;
      int level;
      // A fragment expected in the log at the given level; an empty string skips the log check.
      std::string line;
   };
   const std::string pelvo(kPelvoVm);
   // The cases run in this order against one fixture and what they change stays changed: the last
   // one turns pelvo_ off for good, so a case that needs the check must come before it. The last
   // case also marks a file as inaccessible, to show that the VM is placed simply because nobody
   // looks.
   const std::vector<Case> cases = {
      {"not accessible",
       [&] { Command("vmfile " + File(kPelvoVm) + " inaccessible"); },
       true,
       {kOtherPelvoVm, kNfsVm},
       {pelvo + " VmInaccessible VmFailover CannotAccessVmConfig"},
       {pelvo + " tamsk.fault.CannotAccessVmComponent []"},
       kLogVerbose,
       "VM " + pelvo + " is not currently accessible"},
      {"a failing call leaves the VMs accessible",
       [&] { Disconnect(); },
       false,
       {kPelvoVm, kOtherPelvoVm, kNfsVm},
       {},
       {},
       kLogError,
       "operation will be retried"},
      {"distributed storage off: no check",
       [&] {
          Command("vmfile " + File(kPelvoVm) + " inaccessible");
          pelvo_ = false;
       },
       false,
       {kPelvoVm, kOtherPelvoVm, kNfsVm},
       {},
       {},
       0,
       ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Drops the log lines of the previous case, which could otherwise satisfy this case's log
      // check.
      capture_.Clear();
      c.setup();
      Ref<KaspSpi> spi = engine_->CreateBalancingInstance();
      Ref<Engine::NotPlacedList> notPlaced(new Engine::NotPlacedList());
      Engine::TypeTable types;
      Engine::VmList vms;
      // The first entry of a VM wins, also for the file check.
      engine_->CollectVmsToPlace(*spi,
                                 {Request(0, {{kPelvoVm, "VmFailover"}, {kOtherPelvoVm, "VmFailover"}}),
                                  Request(0, {{kNfsVm, "VmFailover"}, {kPelvoVm, "VmReservation"}})},
                                 true, {}, *notPlaced, types, vms);

      std::vector<std::string> placed;
      for (const Ref<Vm> &vm : vms) {
         placed.push_back(vm->id);
      }
      std::vector<std::string> refused;
      for (uint32_t i = 0; i < notPlaced->GetLength(); ++i) {
         refused.push_back(Describe(*notPlaced->Get(i)));
      }
      EXPECT_EQ(placed, c.placed);
      EXPECT_EQ(refused, c.notPlaced);
      // Reads the collected faults and empties the list in one step, so the next case starts
      // without them.
      EXPECT_EQ(std::exchange(faults_, {}), c.faults);
      EXPECT_EQ(Asked(), c.asked);
      if (!c.line.empty()) {
         EXPECT_TRUE(Logged(c.level, c.line)) << c.line;
      }
   }
}

}  // namespace
