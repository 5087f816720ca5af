// Which VMs of a batch enter the balancing model and how: duplicates, fault-tolerance secondaries,
// and the cluster's rules as host preferences and relations between VMs.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/placement/kaspRunTestSupport.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace {

using namespace KaspRunTesting;
using Brask::Service::kLogWarning;
using Set = std::set<std::string>;

Ref<Pektra::MoRef> Reference(const Pektra::Type *type, const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, type, id);
   return ref;
}

Pektra::DataArray<Pektra::MoRef> *VmRefs(Pektra::DataArray<Pektra::MoRef> *array, const std::vector<std::string> &ids) {
   for (const std::string &id : ids) {
      array->Append(Reference(Pektra::GetManagedType<Tamsk::VirtualMachine>(), id).GetPtr());
   }
   return array;
}

class KaspPlacementSelectionTest : public KaspRunTest {
protected:
   KaspPlacementSelectionTest() {
      for (const char *host : {"host-1.example", "host-2.example", "host-3.example"}) {
         AddLiveHost(host);
      }
      config_ = new Vask::ConfigInfoEx();
      // Keeps each run's model VMs' relations by name.
      answer_ = [this](KaspRebalanceModule &module, const auto &groups, auto &, auto &) -> uint32_t {
         KaspDomainConfig &domain = *module.GetDomain();
         for (const auto &[id, vm] : domain._vms) {
            for (uint64_t other : vm->_affineVMs) {
               affine_[vm->GetName()].insert(domain.FindVm(other)->GetName());
            }
            for (uint64_t other : vm->_incompatibleVMs) {
               incompatible_[vm->GetName()].insert(domain.FindVm(other)->GetName());
            }
         }
         (void)groups;
         return 0;
      };
   }

   void AddRule(Tamsk::Cluster::RuleInfo *rule, bool mandatory = false) {
      rule->enabled = true;
      rule->mandatory = mandatory;
      config_->GetRule()->Append(rule);
   }
   Tamsk::Cluster::VmHostRuleInfo *AddVmHostRule(const std::vector<std::string> &vms, const std::string &affineHosts,
                                                 const std::string &antiAffineHosts, bool mandatory = false) {
      auto *vmGroup = new Tamsk::Cluster::VmGroup();
      vmGroup->name = "vms-" + std::to_string(config_->GetGroup()->GetLength());
      VmRefs(vmGroup->GetVm(), vms);
      config_->GetGroup()->Append(vmGroup);
      auto *rule = new Tamsk::Cluster::VmHostRuleInfo();
      rule->vmGroupName = vmGroup->name;
      for (const auto &[name, hostId] : {std::pair{std::string("affine"), affineHosts},
                                         std::pair{std::string("anti"), antiAffineHosts}}) {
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

TEST_F(KaspPlacementSelectionTest, TheFirstEntryOfAVmWins) {
   KnowVm("vm-1");
   engine_->RunBatch({Request(1, {{"vm-1", "VmFailover"}}), Request(2, {{"vm-1", "VmReservation"}})});
   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible.count("vm-1"), 1u);
   EXPECT_TRUE(NotPlaced().empty());
   auto updates = Updates();
   ASSERT_EQ(updates.size(), 2u);
   EXPECT_EQ(updates[1]->requestStatus, "RequestCompleted");
}

// A secondary restart next to the secondary's own failover: the primary's entry is refused and the
// secondary is placed as any VM.
TEST_F(KaspPlacementSelectionTest, ASecondaryWithARequestOfItsOwnIsPlacedAsAnyVm) {
   Ref<Vm> primary = RunVm("vm-p", "host-1.example");
   primary->type = Vm::kFtPrimary;
   primary->ftState = Engine::kFtStateNeedSecondary;
   primary->ftPairCfg = std::string("vm-s");
   KnowVm("vm-s", 0, 0, Vm::kFtSecondary)->ftPairCfg = std::string("vm-p");

   engine_->RunBatch({Request(1, {{"vm-p", "FtRestartSecondary"}, {"vm-s", "VmFailover"}})});

   auto notPlaced = NotPlaced();
   ASSERT_EQ(notPlaced.count("vm-p"), 1u);
   EXPECT_EQ(notPlaced["vm-p"]->vmStatus, "InvalidRequest");
   EXPECT_EQ(notPlaced["vm-p"]->placementType, "FtRestartSecondary");
   EXPECT_NE(dynamic_cast<Tamsk::Fault::InvalidState *>(notPlaced["vm-p"]->fault.GetPtr()), nullptr);
   EXPECT_TRUE(LoggedPlacement(kLogWarning, "[KaspPE::PrepareSecondaryVmObject] Invalid FtRestartSecondary request "
                                            "for vm-p because its secondary has VmFailover request"));
   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible.count("vm-s"), 1u);
}

// The secondary built from its primary reports under the primary's name and never shares a host
// with it.
TEST_F(KaspPlacementSelectionTest, ASecondaryAvoidsItsPrimarysHosts) {
   Ref<Vm> primary = RunVm("vm-p", "host-1.example");
   primary->type = Vm::kFtPrimary;
   primary->ftState = Engine::kFtStateNeedSecondary;
   primary->ftPairCfg = std::string("vm-s");
   primary->hostMoIds["host-2.example"] = "moid-2";
   glimovCompatible_["vm-p"] = {"host-1.example", "host-2.example", "host-3.example"};

   engine_->RunBatch({Request(1, {{"vm-p", "FtRestartSecondary"}})});

   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible["vm-p"], (Set{"host-3.example"}));
   EXPECT_TRUE(LoggedPlacement(Brask::Service::kLogVerbose,
                               "[KaspPE::PrepareSecondaryVmObject] Use secondary Vm vm-s to create KaspVm to be placed"));
}

// A rule keeps its other VMs when one of them is FT; a rule of running VMs only adds nothing.
TEST_F(KaspPlacementSelectionTest, VmVmRulesLeaveOutFtVmsAndNeedAVmToPlace) {
   KnowVm("vm-1");
   KnowVm("vm-2");
   RunVm("vm-ft", "host-1.example")->type = Vm::kFtPrimary;
   RunVm("vm-run-1", "host-1.example");
   RunVm("vm-run-2", "host-2.example");
   auto *affinity = new Tamsk::Cluster::AffinityRuleSpec();
   VmRefs(affinity->GetVm(), {"vm-1", "vm-2", "vm-ft"});
   AddRule(affinity);
   auto *anti = new Tamsk::Cluster::AntiAffinityRuleSpec();
   VmRefs(anti->GetVm(), {"vm-run-1", "vm-run-2"});
   AddRule(anti);

   Place({"vm-1", "vm-2"});

   EXPECT_TRUE(LoggedPlacement(kLogWarning, "Dropping vm-vm rule for FT vm vm-ft"));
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
   options_.respectVmVmAffinityRules = 0;

   Place({"vm-1", "vm-2"});

   EXPECT_TRUE(affine_.empty());
   EXPECT_EQ(incompatible_, (std::map<std::string, Set>{{"vm-1", {"vm-2"}}, {"vm-2", {"vm-1"}}}));
}

// Soft VM-host rules narrow the preferred hosts through the host groups their options admit;
// mandatory ones are not applied here. The options of one batch leave the manager's rules intact.
TEST_F(KaspPlacementSelectionTest, SoftVmHostRulesNarrowThePreferredHosts) {
   for (const char *vm : {"vm-soft", "vm-hard"}) {
      KnowVm(vm);
   }
   Tamsk::Cluster::VmHostRuleInfo *soft = AddVmHostRule({"vm-soft"}, "host-1.example", "host-2.example");
   AddVmHostRule({"vm-hard"}, "host-1.example", "", true);
   options_.respectVmHostSoftAffinityRules = 0;

   Place({"vm-soft", "vm-hard"});

   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].preferred["vm-soft"], (Set{"host-1.example", "host-3.example"}));
   EXPECT_EQ(runs_[0].preferred["vm-hard"], (Set{"host-1.example", "host-2.example", "host-3.example"}));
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
   KaspReservationSelectionTest() {
      for (const char *host : {"host-1.example", "host-2.example", "host-3.example"}) {
         AddLiveHost(host);
      }
      Vask::Vmcp::Init();
   }
   ~KaspReservationSelectionTest() override { Vask::Vmcp::VmcpVmReservationManagerImpl::SetInstance(nullptr); }

   // The VM in the inventory and in the test's tables, running on the host.
   Ref<Vm> Running(const std::string &id, const std::string &hostId, uint32_t type = Vm::kNonFt,
                   const std::string &pair = "") {
      Ref<Vm> vm = RunVm(id, hostId);
      vm->type = type;
      Ref<Vm> known = AddVm(id, hostId);
      ZarvMutexHold hold(inventory_->GetLock());
      known->powerState = Vm::kPoweredOn;
      known->type = type;
      known->hostMoIds[hostId] = "moid-" + id;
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
   Ref<Engine> engine(new Engine(source_));
   Wire(*engine);
   std::map<std::string, uint32_t> states;
   answer_ = [&states](KaspRebalanceModule &module, const auto &, auto &, auto &) -> uint32_t {
      for (const auto &[id, vm] : module.GetDomain()->_vms) {
         states[vm->GetName()] = vm->_state;
      }
      return 0;
   };

   engine->RunBatch({Request(1, {{"vm-r", "VmReservation"}, {"vm-p", "FtReserveFailover"}})});

   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible["vm-p"], (Set{"host-1.example", "host-3.example"}));
   EXPECT_EQ(runs_[0].compatible.count("vm-r"), 1u);
   // The running VMs move aside under new names; the copies to place take theirs.
   EXPECT_EQ(states["vm-r"], 5u);
   EXPECT_EQ(states["vm-p"], 5u);
   EXPECT_EQ(states["vm-r-1"], 1u);
   EXPECT_EQ(reserved->powerState, Vm::kPoweredOn);
   EXPECT_TRUE(NotPlaced().empty());
}

}  // namespace
