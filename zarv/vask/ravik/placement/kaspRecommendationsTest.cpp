// The local engine's answer from one balancing run: the host recommendation, the not-placed records
// of the faults, and the host sets a pass gives a model VM.

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspAction.h"
#include "zarv/vask/ravik/placement/kaspRunTestSupport.h"

namespace {

using namespace KaspRunTesting;
using Brask::Service::kLogError;

// A domain of three model hosts and the model VMs a test adds, in the engine's own forms.
class KaspRecommendationsTest : public KaspRunTest {
protected:
   // The hosts get model ids 0, 1 and 2 in list order, and the id sets of the last test rely on
   // that. Both tables hold the same object, by name in table_ and by id in byId_.
   KaspRecommendationsTest() {
      uint64_t id = 0;
      for (const char *name : {"host-a.example", "host-b.example", "host-c.example"}) {
         AddLiveHost(name);
         // CreateKaspHost gives back an empty Ref for a host without spare memory or without a
         // version, and the id is read right after, so the hosts added here must have both.
         Ref<KaspHost> host = engine_->CreateKaspHost(hosts_[name].GetPtr(), id++);
         table_[name] = host;
         byId_[host->GetId()] = host;
      }
   }

   // Each call takes the next id and adds a new entry to vms_, so a repeated name gives a second
   // model VM and does not replace the first.
   Ref<KaspVm> AddModelVm(const std::string &name, uint32_t ftType = Vm::kNonFt) {
      Ref<Vm> vm = MakeVm(name, Vm::kPoweredOff, 0, 0, ftType);
      Ref<KaspVm> model = engine_->CreateKaspVm(Engine::kVmToPlace, *vm, "", nextVmId_++, table_,
                                                {"host-a.example", "host-b.example"}, Engine::kRootPoolId);
      vms_[model->GetId()] = model;
      return model;
   }
   // The domain is built on the first call from the tables as they stand then, and later calls
   // return the same instance, so the tests add their model VMs before they ask for it.
   KaspSpi &Instance() {
      if (!spi_) {
         spi_ = engine_->CreateBalancingInstance();
         spi_->domain = new KaspDomainConfig(0, byId_, vms_, {}, 3, 3);
      }
      return *spi_;
   }
   // The host must be a name in table_: for another name operator[] would add an empty Ref, and
   // GetId() would then be called through it.
   Ref<KaspActionBase> Place(const Ref<KaspVm> &vm, const std::string &host) {
      const uint64_t estimate[4] = {0, 0, 0, 0};
      return Ref<KaspActionBase>(
         new KaspActionInitPlace(vm->GetId(), table_[host]->GetId(), table_[host], false, estimate, 7));
   }
   // The Ref takes over the raw fault, so a test can pass a new expression directly. A test that
   // compares the fault later keeps its own Ref instead.
   static KaspFaultEntry Entry(Pektra::MethodFault *fault) {
      return KaspFaultEntry{Ref<Pektra::MethodFault>(fault), {}};
   }

   Engine::KaspHostTable table_;
   Engine::KaspHostsById byId_;
   Engine::KaspVmsById vms_;
   uint64_t nextVmId_ = Engine::kFirstVmId;
   Ref<KaspSpi> spi_;
};

TEST_F(KaspRecommendationsTest, PlacementsBecomeOneRecommendationInActionOrder) {
   Ref<KaspVm> one = AddModelVm("vm-1");
   Ref<KaspVm> two = AddModelVm("vm-2");
   // The primary is created between vm-2 and vm-3, but the action for its pair is added last. The
   // result must end with vm-primary, so the order comes from the actions and not from the model
   // ids.
   Ref<KaspVm> primary = AddModelVm("vm-primary", Vm::kFtPrimary);
   Ref<KaspVm> three = AddModelVm("vm-3");
   Ref<KaspVm> secondary = AddModelVm("vm-secondary", Vm::kFtSecondary);
   // With the primary's id in its group, the secondary's placement is expected under the primary's
   // name, and that name also finds FtRestartSecondary in the type table.
   secondary->_ftInfo->_enabledVmsInGroup.insert(primary->GetId());
   Ref<KaspRecommendation> recommendation(new KaspRecommendation(0, 0));
   recommendation->AddActionUnique(Place(one, "host-a.example"));
   recommendation->AddActionUnique(Place(two, "host-a.example"));
   recommendation->AddActionUnique(Place(three, "host-b.example"));
   recommendation->AddActionUnique(Place(secondary, "host-b.example"));
   const Engine::TypeTable types = {
      {"vm-1", "VmFailover"}, {"vm-2", "VmReservation"}, {"vm-3", "VmFailover"}, {"vm-primary", "FtRestartSecondary"}};

   Ref<Vask::SimpleHostRecommendation> result = Engine::ConvertRecommendations(Instance(), {recommendation}, types);

   EXPECT_EQ(result->GetHostIndex()->GetValues(), (std::vector<std::string>{"host-a.example", "host-b.example"}));
   EXPECT_EQ(result->GetVms()->GetValues(), (std::vector<std::string>{"vm-1", "vm-2", "vm-3", "vm-primary"}));
   EXPECT_EQ(result->GetTypes()->GetValues(),
             (std::vector<std::string>{"VmFailover", "VmReservation", "VmFailover", "FtRestartSecondary"}));
   // Each number is a position in the host index, where a host appears once, in the order of first
   // use: 0 is host-a for vm-1 and vm-2, 1 is host-b for vm-3 and the secondary.
   EXPECT_EQ(result->GetRecommendedHosts()->GetValues(), (std::vector<int32_t>{0, 0, 1, 1}));
}

TEST_F(KaspRecommendationsTest, NoRecommendationGivesEmptyArrays) {
   Ref<Vask::SimpleHostRecommendation> result = Engine::ConvertRecommendations(Instance(), {}, {});
   // The arrays must exist even when empty, and ASSERT stops the test before the next check would
   // go through a null one.
   ASSERT_TRUE(result->hostIndex && result->vms && result->types && result->recommendedHosts);
   // Lengths cannot be negative, so a sum of 0 means that all four arrays are empty.
   EXPECT_EQ(result->hostIndex->GetLength() + result->vms->GetLength() + result->types->GetLength() +
                result->recommendedHosts->GetLength(),
             0u);
}

// Each VM's power-on faults decide its record: InvalidState only when every host said so, the host
// of the deciding entry (this host when the cluster does not know it), and a VM the batch did not
// type is left out without ending the others' records.
TEST_F(KaspRecommendationsTest, PowerOnFaultsBecomeNotPlacedRecords) {
   Ref<KaspVm> invalid = AddModelVm("vm-invalid");
   Ref<KaspVm> mixed = AddModelVm("vm-mixed");
   Ref<KaspVm> untyped = AddModelVm("vm-untyped");
   Ref<KaspVm> unknownHost = AddModelVm("vm-unknown-host");
   Ref<KaspVm> clean = AddModelVm("vm-clean");
   const uint64_t a = table_["host-a.example"]->GetId();
   const uint64_t b = table_["host-b.example"]->GetId();
   // These two faults stay in named Refs because the records are checked for the very same
   // objects, not just for equal types.
   Ref<Pektra::MethodFault> lastInvalid(new Tamsk::Fault::InvalidState());
   Ref<Pektra::MethodFault> memory(new Tamsk::Fault::InsufficientMemoryResourcesFault());
   KaspFaultMap faults;
   faults.Add(kKaspReasonPowerOnVm, invalid->GetId(), a, Entry(new Tamsk::Fault::InvalidState()));
   faults.Add(kKaspReasonPowerOnVm, invalid->GetId(), b, KaspFaultEntry{lastInvalid, {}});
   // One fault other than InvalidState is enough: host a's memory fault decides, although host b's
   // InvalidState is added after it. For vm-invalid both hosts said InvalidState, and there the
   // later entry, on host b, decides.
   faults.Add(kKaspReasonPowerOnVm, mixed->GetId(), a, KaspFaultEntry{memory, {}});
   faults.Add(kKaspReasonPowerOnVm, mixed->GetId(), b, Entry(new Tamsk::Fault::InvalidState()));
   // The untyped VM stands in the middle of the list, so the record expected for vm-unknown-host
   // after it shows that the loop went on.
   faults.Add(kKaspReasonPowerOnVm, untyped->GetId(), a, Entry(new Tamsk::Fault::InvalidState()));
   // No model host has id 77, so the record must name this host, host-own.example.
   faults.Add(kKaspReasonPowerOnVm, unknownHost->GetId(), 77, Entry(new Tamsk::Fault::InsufficientResourcesFault()));
   // This fault has another reason than power-on, so vm-clean gets no record even though it has a
   // type.
   faults.Add(kKaspReasonCheckResource, clean->GetId(), a, Entry(new Tamsk::Fault::InsufficientResourcesFault()));
   const Engine::TypeTable types = {{"vm-invalid", "VmFailover"},
                                    {"vm-mixed", "VmReservation"},
                                    {"vm-unknown-host", "VmFailover"},
                                    {"vm-clean", "VmFailover"}};
   Ref<Engine::NotPlacedList> notPlaced(new Engine::NotPlacedList());

   Engine::HandleLodunFault(faults, {invalid, mixed, untyped, unknownHost, clean}, Instance(), types, *notPlaced);

   // ASSERT, because the loop below reads three records by index.
   ASSERT_EQ(notPlaced->GetLength(), 3u);
   struct Expected {
      const char *vm;
      const char *type;
      bool invalidState;
      Pektra::MethodFault *eventFault;
      const char *host;
   };
   const Expected expected[] = {{"vm-invalid", "VmFailover", true, lastInvalid.GetPtr(), "host-b.example"},
                                {"vm-mixed", "VmReservation", false, memory.GetPtr(), "host-a.example"},
                                {"vm-unknown-host", "VmFailover", false, nullptr, "host-own.example"}};
   for (uint32_t i = 0; i < 3; ++i) {
      const Vask::NotPlacedVmInfo &info = *notPlaced->Get(i);
      SCOPED_TRACE(expected[i].vm);
      EXPECT_EQ(info.vm, expected[i].vm);
      EXPECT_EQ(info.vmStatus, "VmCannotPlace");
      EXPECT_EQ(info.placementType, expected[i].type);
      // Exactly one of the two casts must succeed, so a record with an unrelated fault fails too.
      EXPECT_EQ(dynamic_cast<Tamsk::Fault::InvalidState *>(info.fault.GetPtr()) != nullptr, expected[i].invalidState);
      EXPECT_EQ(dynamic_cast<Tamsk::Fault::InsufficientResourcesFault *>(info.fault.GetPtr()) != nullptr,
                !expected[i].invalidState);
      // A null expected fault means that the event fault is not compared, not that the record must
      // lack one.
      if (expected[i].eventFault != nullptr) {
         EXPECT_EQ(info.eventFault.GetPtr(), expected[i].eventFault);
      }
      EXPECT_EQ(info.host.value, expected[i].host);
   }
   EXPECT_TRUE(LoggedPlacement(kLogError, "[KaspPE::HandleLodunFault] VM " + std::to_string(invalid->GetId()) +
                                             " not placed due to invalid state"));
   // vm-mixed also has an InvalidState entry, but the log line is for VMs that got it from every
   // host.
   EXPECT_FALSE(LoggedPlacement(kLogError, "[KaspPE::HandleLodunFault] VM " + std::to_string(mixed->GetId()) +
                                              " not placed due to invalid state"));
}

// Saved hosts a (compatible, preferred), b (compatible, preferred), c (compatible only); host d is
// in the snapshot but not compatible.
TEST_F(KaspRecommendationsTest, APassNarrowsTheSavedHostSets) {
   AddLiveHost("host-d.example");
   // Id 3 is in table_ but in neither saved set, which makes host-d known and yet not compatible.
   table_["host-d.example"] = engine_->CreateKaspHost(hosts_["host-d.example"].GetPtr(), 3);
   using Names = std::unordered_set<std::string>;
   const KaspIdSet savedCompatible = {0, 1, 2};
   const KaspIdSet savedPreferred = {0, 1};
   struct Case {
      const char *name;
      Names use;
      Names avoid;
      bool useAll;
      KaspIdSet compatible;
      KaspIdSet preferred;
   };
   // Traced with a=0, b=1, c=2, d=3: avoiding b turns {0, 1, 2} into {0, 2} and the preferred {0,
   // 1} into {0}. Using a, c and the unknown x also leaves {0, 2} and {0}. Using just d leaves
   // both sets empty, since a pass narrows the saved sets and does not widen them.
   const Case cases[] = {
      {"use all restores, avoid ignored", {"host-a.example"}, {"host-b.example"}, true, {0, 1, 2}, {0, 1}},
      {"nothing to use keeps the rest", {}, {"host-b.example"}, false, {0, 2}, {0}},
      {"only usable compatible hosts", {"host-a.example", "host-c.example", "host-x.example"}, {}, false, {0, 2}, {0}},
      {"an incompatible host is not added", {"host-d.example"}, {}, false, {}, {}},
      {"avoid wins over use",
       {"host-a.example", "host-b.example"},
       {"host-b.example", "host-d.example"},
       false,
       {0},
       {0}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<KaspVm> vm = AddModelVm("vm-1");
      // The 9 is a marker that no host here has; it must survive the call, since a pass leaves
      // this set alone.
      vm->_compatibleHostsNoHardRules = {9};
      Engine::RestrictHostsForPass(c.use, c.avoid, savedCompatible, savedPreferred, table_, c.useAll, *vm);
      EXPECT_EQ(vm->_compatibleHosts, c.compatible);
      EXPECT_EQ(vm->_preferredHosts, c.preferred);
      EXPECT_EQ(vm->_compatibleHostsNoHardRules, (KaspIdSet{9}));
   }
}

}  // namespace
