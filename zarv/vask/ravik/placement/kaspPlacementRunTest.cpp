// The local engine's balancing run: the snapshot, the passes that relax the hosts a VM may use, the
// algorithm's failures, the batch loop and its answers, with the library's own initial placement
// where the result is the point.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspAction.h"
#include "zarv/vask/ravik/placement/kaspRunTestSupport.h"
#include "zarv/vask/ravik/placement/placementFileAccessTestSupport.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace {

using namespace KaspRunTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Set = std::set<std::string>;

template <class Fault>
bool IsA(const Ref<Pektra::MethodFault> &fault) {
   return dynamic_cast<Fault *>(fault.GetPtr()) != nullptr;
}

// Every VM of the run fails on every host with an insufficient-resources fault.
uint32_t FailAll(KaspRebalanceModule &module, const KaspRebalanceModule::Groups &groups, Engine::Recommendations &,
                 KaspFaultMap &faults) {
   for (const auto &group : groups) {
      const Ref<KaspVm> &vm = group->GetVms().front()->_vm;
      for (const auto &host : module.GetDomain()->_hosts) {
         faults.Add(kKaspReasonPowerOnVm, vm->GetId(), host.first,
                    KaspFaultEntry{Ref<Pektra::MethodFault>(new Tamsk::Fault::InsufficientResourcesFault()), {}});
      }
   }
   return 1;
}

class KaspPlacementRunTest : public KaspRunTest {};

// The library places each VM where it fits; what does not fit anywhere is reported with the fault
// of its last pass, and no host takes more than it has unreserved.
TEST_F(KaspPlacementRunTest, TheLibraryPlacesWhatFitsAndReportsTheRest) {
   AddLiveHost("host-1.example", 10000, 4096);
   AddLiveHost("host-2.example", 10000, 4096);
   const std::map<std::string, uint64_t> memory = {{"vm-1", 3000}, {"vm-2", 3000}, {"vm-3", 900}, {"vm-4", 9000}};
   for (const auto &[vm, mb] : memory) {
      KnowVm(vm, 1000, mb);
   }
   // vm-3 may only run on host-2.
   restartCompatible_["vm-3"] = {"host-2.example"};

   Place({"vm-1", "vm-2", "vm-3", "vm-4"});

   std::map<std::string, std::string> placed = Placed();
   EXPECT_EQ(placed.count("vm-1"), 1u);
   EXPECT_EQ(placed.count("vm-2"), 1u);
   EXPECT_NE(placed["vm-1"], placed["vm-2"]);
   EXPECT_EQ(placed["vm-3"], "host-2.example");
   ExpectWithinCapacity(placed);
   auto notPlaced = NotPlaced();
   ASSERT_EQ(notPlaced.count("vm-4"), 1u);
   EXPECT_EQ(notPlaced["vm-4"]->vmStatus, "VmCannotPlace");
   EXPECT_EQ(notPlaced["vm-4"]->placementType, "VmFailover");
   EXPECT_TRUE(IsA<Tamsk::Fault::InsufficientResourcesFault>(notPlaced["vm-4"]->fault));
   EXPECT_EQ(placed.count("vm-4"), 0u);
}

// Every VM of the request is in exactly one of the answer's lists: VMs the algorithm left neither
// placed nor faulted included.
void ExpectEachVmNamedOnce(const std::vector<std::string> &vms, const std::map<std::string, std::string> &placed,
                           const Ref<Vask::PlacementUpdate> &update) {
   std::map<std::string, int> named;
   for (const auto &entry : placed) {
      ++named[entry.first];
   }
   for (uint32_t i = 0; update->notPlacedVms && i < update->notPlacedVms->GetLength(); ++i) {
      EXPECT_EQ(update->notPlacedVms->Get(i)->vmStatus, "VmCannotPlace");
      ++named[update->notPlacedVms->Get(i)->vm];
   }
   for (const std::string &vm : vms) {
      EXPECT_EQ(named[vm], 1) << vm;
   }
   EXPECT_EQ(named.size(), vms.size());
}

// Every survivor already carries more CPU reservations than it has: they count as hosts with no
// CPU to spare, so the VM that asks for a reservation is refused and the others run there.
TEST_F(KaspPlacementRunTest, AnOverfullClusterPlacesTheVmsWithoutReservations) {
   for (const char *host : {"host-1.example", "host-2.example"}) {
      AddLiveHost(host, -1000);
      RunVm(std::string("vm-run-") + host, host, 3000);
   }
   KnowVm("vm-1", 500);
   KnowVm("vm-2");
   KnowVm("vm-3");

   Place({"vm-1", "vm-2", "vm-3"});

   auto updates = Updates();
   ASSERT_EQ(updates.size(), 1u);
   EXPECT_EQ(updates[0]->requestStatus, "RequestCompleted");
   const std::map<std::string, std::string> placed = Placed();
   ExpectEachVmNamedOnce({"vm-1", "vm-2", "vm-3"}, placed, updates[0]);
   EXPECT_EQ(placed.count("vm-2"), 1u);
   EXPECT_EQ(placed.count("vm-3"), 1u);
   EXPECT_EQ(NotPlaced().count("vm-1"), 1u);
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Pool for root: UnreservedCpu = 0 Mhz, UnreservedMem = 32768 Mb"));
}

// A survivor over-reserved in memory is a host with no memory to spare: it is left out of the
// model and of the root pool, and the VMs go to the host that has room.
TEST_F(KaspPlacementRunTest, AHostOverReservedInMemoryIsLeftOut) {
   AddLiveHost("host-1.example", 20000, -2048);
   AddLiveHost("host-2.example", 10000, 4096);
   KnowVm("vm-1", 0, 1024);
   KnowVm("vm-2");

   Place({"vm-1", "vm-2"});

   const std::map<std::string, std::string> placed = Placed();
   EXPECT_EQ(placed, (std::map<std::string, std::string>{{"vm-1", "host-2.example"}, {"vm-2", "host-2.example"}}));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Skip host host-1.example with 0 unreserved mem"));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Pool for root: UnreservedCpu = 10000 Mhz, UnreservedMem = 4096 Mb"));
}

// A VM that a run neither places nor faults goes on to the next pass like any VM not placed, with
// its hosts relaxed; one that no pass names ends not placed for want of resources.
TEST_F(KaspPlacementRunTest, AVmTheAlgorithmSaysNothingOfIsTriedAgainByTheNextPass) {
   for (const char *host : {"host-1.example", "host-2.example"}) {
      AddLiveHost(host);
   }
   KnowVm("vm-1");
   KnowVm("vm-2");
   KnowVm("vm-3");
   failoverHosts_ = {"host-1.example"};
   // Pass 1 places vm-1 alone; from pass 2 on vm-2 is placed too; vm-3 is never mentioned.
   int run = 0;
   answer_ = [&run](KaspRebalanceModule &module, const KaspRebalanceModule::Groups &groups,
                    Engine::Recommendations &recommendations, KaspFaultMap &) {
      ++run;
      return PlaceOnFirstHost(module, groups, recommendations, [&run](const std::string &name) {
         return name == "vm-1" || (name == "vm-2" && run > 1);
      });
   };

   Place({"vm-1", "vm-2", "vm-3"});

   ASSERT_EQ(runs_.size(), 3u);
   EXPECT_FALSE(LoggedPlacement(kLogVerbose, "All Vms are placed (3) in pass 1"));
   EXPECT_EQ(runs_[0].compatible["vm-2"], (Set{"host-1.example"}));
   EXPECT_EQ(runs_[1].compatible["vm-2"], (Set{"host-1.example", "host-2.example"}));
   EXPECT_EQ(runs_[1].compatible["vm-3"], (Set{"host-1.example", "host-2.example"}));
   auto updates = Updates();
   ASSERT_EQ(updates.size(), 1u);
   const std::map<std::string, std::string> placed = Placed();
   EXPECT_EQ(placed.count("vm-1"), 1u);
   EXPECT_EQ(placed.count("vm-2"), 1u);
   ExpectEachVmNamedOnce({"vm-1", "vm-2", "vm-3"}, placed, updates[0]);
   auto notPlaced = NotPlaced();
   ASSERT_EQ(notPlaced.count("vm-3"), 1u);
   EXPECT_EQ(notPlaced["vm-3"]->placementType, "VmFailover");
   EXPECT_TRUE(IsA<Tamsk::Fault::InsufficientResourcesFault>(notPlaced["vm-3"]->fault));
}

// Pass 1 offers only the failover hosts, less each VM's hosts to avoid.
TEST_F(KaspPlacementRunTest, FailoverHostsComeFirstAndEveryPlacedVmEndsThePasses) {
   for (const char *host : {"host-1.example", "host-2.example", "host-3.example"}) {
      AddLiveHost(host);
   }
   KnowVm("vm-1", 500, 512);
   KnowVm("vm-2", 500, 512);
   failoverHosts_ = {"host-2.example", "host-3.example"};
   avoid_["vm-2"] = {"host-3.example"};
   answer_ = PlaceAllOnFirstHost;

   Place({"vm-1", "vm-2"});

   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible["vm-1"], (Set{"host-2.example", "host-3.example"}));
   EXPECT_EQ(runs_[0].compatible["vm-2"], (Set{"host-2.example"}));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Pass 1: respect host preference and 2 failover hosts"));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "All Vms are placed (2) in pass 1"));
   for (const char *other :
        {"Pass 1.1: Populating notPlacedLastPass", "Pass 1.1: respect fault domain hosts",
         "Pass 2: respect host preference but not failover hosts", "Pass 3: use all compatible hosts"}) {
      EXPECT_FALSE(LoggedPlacement(kLogVerbose, other)) << other;
   }
   EXPECT_EQ(Placed(), (std::map<std::string, std::string>{{"vm-1", "host-2.example"}, {"vm-2", "host-2.example"}}));
}

// Without failover hosts and with multiple fault domains every VM is first tried in its own fault
// domain; this host's cluster id reaches the model under the inventory's id for it.
TEST_F(KaspPlacementRunTest, WithoutFailoverHostsAVmIsTriedInItsFaultDomainFirst) {
   const std::string local = Vask::Inventory::InventoryManagerImpl::GetLocalHostId();
   AddLiveHost(local);
   AddLiveHost("host-2.example");
   AddLiveHost("host-3.example");
   KnowVm("vm-1", 500, 512);
   options_.enableMultiFdSupport = 1;
   PutInFaultDomain("vm-1", "fd-a", {kOwnHost, "host-2.example"});
   int run = 0;
   answer_ = [&run](auto &module, const auto &groups, auto &recommendations, auto &faults) {
      return ++run == 1 ? FailAll(module, groups, recommendations, faults)
                        : PlaceAllOnFirstHost(module, groups, recommendations, faults);
   };

   Place({"vm-1"});

   ASSERT_EQ(runs_.size(), 2u);
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Pass 1.1: Populating notPlacedLastPass"));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Pass 1.1: respect fault domain hosts"));
   EXPECT_EQ(runs_[0].compatible["vm-1"], (Set{local, "host-2.example"}));
   // Pass 2 gives the VM all its hosts back.
   EXPECT_EQ(runs_[1].compatible["vm-1"], (Set{local, "host-2.example", "host-3.example"}));
   EXPECT_FALSE(LoggedPlacement(kLogVerbose, "Pass 1: respect host preference and 0 failover hosts"));
   EXPECT_EQ(Placed().count("vm-1"), 1u);
}

TEST_F(KaspPlacementRunTest, WithoutFailoverHostsOrFaultDomainsTheFirstRunIsPassTwo) {
   AddLiveHost("host-1.example");
   AddLiveHost("host-2.example");
   KnowVm("vm-1", 500, 512);
   avoid_["vm-1"] = {"host-1.example"};
   answer_ = PlaceAllOnFirstHost;

   Place({"vm-1"});

   ASSERT_EQ(runs_.size(), 1u);
   EXPECT_EQ(runs_[0].compatible["vm-1"], (Set{"host-2.example"}));
   EXPECT_FALSE(LoggedPlacement(kLogVerbose, "Pass 1.1: Populating notPlacedLastPass"));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "All Vms are placed (1) in pass 2"));
}

// A failing or throwing algorithm ends only its pass: all four passes run and the VMs are reported
// unplaced with InvalidState, without a recommendation. The algorithm's failure: 0 status 6, 1 the
// project's exception, 2 a standard library exception.
class KaspFailingAlgorithmTest : public KaspRunTest, public testing::WithParamInterface<int> {};

TEST_P(KaspFailingAlgorithmTest, EndsOnlyItsPass) {
   const int failure = GetParam();
   const bool throws = failure != 0;
   AddLiveHost("host-1.example");
   KnowVm("vm-1");
   KnowVm("vm-2");
   failoverHosts_ = {"host-1.example"};
   options_.enableMultiFdSupport = 1;
   answer_ = [failure](auto &, const auto &, auto &recommendations, auto &) -> uint32_t {
      recommendations.push_back(Ref<KaspRecommendation>(new KaspRecommendation(0, 0)));
      if (failure == 1) {
         throw Brask::Exception("no capacity today");
      }
      if (failure == 2) {
         throw std::length_error("no capacity today");
      }
      return 6;
   };

   Place({"vm-1", "vm-2"});

   EXPECT_EQ(runs_.size(), 4u);
   const std::string prefix = "[KaspPE::InvokeLodunAlgorithmForPlacement] ";
   EXPECT_EQ(CountLines(kLogError, prefix + "Algo returns error"), throws ? 0 : 4);
   EXPECT_EQ(CountLines(kLogError, prefix + "Algorithm throws exception no capacity today"), throws ? 4 : 0);
   auto updates = Updates();
   ASSERT_EQ(updates.size(), 1u);
   EXPECT_EQ(updates[0]->requestStatus, "RequestCompleted");
   EXPECT_FALSE(updates[0]->recommendation);
   auto notPlaced = NotPlaced();
   ASSERT_EQ(notPlaced.size(), 2u);
   for (const auto &[vm, info] : notPlaced) {
      EXPECT_EQ(info->vmStatus, "VmCannotPlace") << vm;
      EXPECT_TRUE(IsA<Tamsk::Fault::InvalidState>(info->fault)) << vm;
   }
}

INSTANTIATE_TEST_SUITE_P(StatusAndThrow, KaspFailingAlgorithmTest, testing::Values(0, 1, 2));

TEST_F(KaspPlacementRunTest, ASnapshotWithoutUsableHostsRunsNothing) {
   AddLiveHost("host-1.example")->inMaintenanceMode = true;
   AddLiveHost("host-2.example")->state = 2;
   AddLiveHost("host-3.example", 1000, 0);
   KnowVm("vm-1");

   Place({"vm-1"});

   EXPECT_TRUE(runs_.empty());
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Snapshot is NOT  valid"));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Fail to retrieve KaspHost for host-3.example."));
   auto notPlaced = NotPlaced();
   ASSERT_EQ(notPlaced.count("vm-1"), 1u);
   EXPECT_EQ(notPlaced["vm-1"]->vmStatus, "VmCannotPlace");
   EXPECT_TRUE(IsA<Tamsk::Fault::InvalidState>(notPlaced["vm-1"]->fault));
   EXPECT_FALSE(Updates()[0]->recommendation);
}

TEST_F(KaspPlacementRunTest, ModelIdsOfASnapshot) {
   AddLiveHost("host-1.example");
   AddLiveHost("host-2.example");
   RunVm("vm-running", "host-1.example", 100, 256);
   KnowVm("vm-1");
   std::map<std::string, uint64_t> ids;
   std::set<uint64_t> hostIds;
   std::set<uint64_t> groupIds;
   answer_ = [&](KaspRebalanceModule &module, const auto &, auto &, auto &) -> uint32_t {
      const KaspDomainConfig &domain = *module.GetDomain();
      for (const auto &[id, vm] : domain._vms) {
         ids[vm->GetName()] = id;
      }
      for (const auto &entry : domain._hosts) {
         hostIds.insert(entry.first);
      }
      for (const auto &entry : domain._groups) {
         groupIds.insert(entry.first);
      }
      return 0;
   };

   Place({"vm-1"});

   EXPECT_EQ(hostIds, (std::set<uint64_t>{0, 1}));
   EXPECT_EQ(groupIds, (std::set<uint64_t>{1000000}));
   EXPECT_EQ(ids, (std::map<std::string, uint64_t>{{"vm-running", 2000000}, {"vm-1", 2000001}}));
}

// Requests that arrive while a batch runs form the next batch of the same worker; its first
// request carries the results.
TEST_F(KaspPlacementRunTest, RequestsQueuedDuringARunFormTheNextBatch) {
   AddLiveHost("host-1.example");
   for (const char *vm : {"vm-0", "vm-1", "vm-2", "vm-3"}) {
      KnowVm(vm);
   }
   std::mutex gate;
   std::condition_variable changed;
   bool running = false;
   bool release = false;
   answer_ = [&](auto &module, const auto &groups, auto &recommendations, auto &faults) {
      {
         std::unique_lock<std::mutex> hold(gate);
         if (!running) {
            running = true;
            changed.notify_all();
            changed.wait(hold, [&] { return release; });
         }
      }
      return PlaceAllOnFirstHost(module, groups, recommendations, faults);
   };

   engine_->SendPlacementRequest(Request(10, {{"vm-0", "VmFailover"}}).GetPtr());
   {
      std::unique_lock<std::mutex> hold(gate);
      ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return running; }));
   }
   for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(engine_->SendPlacementRequest(Request(10 + i, {{"vm-" + std::to_string(i), "VmFailover"}}).GetPtr()));
   }
   {
      std::lock_guard<std::mutex> hold(gate);
      release = true;
   }
   changed.notify_all();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Updates().size() == 4 && !engine_->IsProcessing(); }));

   EXPECT_EQ(CountLines(kLogVerbose, "PE is processing in another thread"), 3);
   EXPECT_EQ(CountLines(kLogVerbose, "Process a batch of 1 requests"), 1);
   EXPECT_EQ(CountLines(kLogVerbose, "Process a batch of 3 requests"), 1);
   auto updates = Updates();
   std::vector<int32_t> ids;
   for (const auto &update : updates) {
      ids.push_back(update->requestId);
      EXPECT_EQ(update->requestStatus, "RequestCompleted");
   }
   EXPECT_EQ(ids, (std::vector<int32_t>{10, 11, 12, 13}));
   ASSERT_TRUE(updates[1]->recommendation);
   EXPECT_EQ(updates[1]->recommendation->GetVms()->GetValues(), (std::vector<std::string>{"vm-1", "vm-2", "vm-3"}));
   EXPECT_TRUE(updates[1]->notPlacedVms);
   for (size_t i : {2u, 3u}) {
      EXPECT_FALSE(updates[i]->recommendation) << i;
      EXPECT_FALSE(updates[i]->notPlacedVms) << i;
   }
   EXPECT_FALSE(engine_->GetBalancingService());
}

// A batch that fails outside the algorithm is answered, so that its VMs are placed again, and the
// worker goes on with the next batch.
TEST_F(KaspPlacementRunTest, ABatchThatThrowsIsAnsweredAsFailed) {
   AddLiveHost("host-1.example");
   KnowVm("vm-1");
   std::atomic<int> calls{0};
   ON_CALL(*source_, GetAllState(testing::_, testing::_, testing::_)).WillByDefault([&](auto &hosts, auto &, auto &) {
      const int call = calls.fetch_add(1);
      if (call == 0) {
         throw Brask::Exception("inventory gone");
      }
      if (call == 1) {
         throw std::out_of_range("inventory out of range");
      }
      hosts = hosts_;
   });

   for (int32_t id = 1; id <= 3; ++id) {
      engine_->SendPlacementRequest(Request(id, {{"vm-1", "VmFailover"}}).GetPtr());
      ASSERT_TRUE(ZarvTesting::Eventually(
         [&] { return Updates().size() == static_cast<size_t>(id) && !engine_->IsProcessing(); }));
   }

   auto updates = Updates();
   for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(updates[i]->requestId, i + 1);
      EXPECT_EQ(updates[i]->requestStatus, i < 2 ? "RequestFailed" : "RequestCompleted") << i;
   }
   EXPECT_FALSE(updates[0]->recommendation);
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Exception is caught, inventory gone"));
   EXPECT_TRUE(LoggedPlacement(kLogVerbose, "Exception is caught, inventory out of range"));
   EXPECT_FALSE(engine_->GetBalancingService());
}

// Once the batch's results are handed over they may be executing: a receiver that fails on one
// update costs only that update, and no request of the batch is answered as failed.
TEST_F(KaspPlacementRunTest, AReceiverThatFailsOnAnUpdateNeverTurnsTheBatchIntoAFailure) {
   AddLiveHost("host-1.example");
   KnowVm("vm-1");
   KnowVm("vm-2");
   std::vector<std::string> answers;
   engine_->SetResultCallback([&answers](int, Vask::PlacementUpdate *update) -> bool {
      answers.push_back(std::to_string(update->requestId) + " " + update->requestStatus);
      if (update->requestId == 1) {
         throw Brask::Exception("receiver failed");
      }
      return true;
   });

   engine_->RunBatch({Request(1, {{"vm-1", "VmFailover"}}), Request(2, {{"vm-2", "VmFailover"}})});

   EXPECT_THAT(answers, testing::ElementsAre("1 RequestCompleted", "2 RequestCompleted"));
   EXPECT_TRUE(LoggedPlacement(Brask::Service::kLogError, "Exception is caught, receiver failed"));
}

}  // namespace

namespace {

using namespace KaspRunTesting;

// A batch after a run of the simple engine takes its mark away, so that the next simple run starts
// from fresh histories too.
TEST_F(KaspPlacementRunTest, ABatchClearsTheSimpleEnginesMark) {
   Ref<Vask::Placement::PlacementManagerImpl> manager = Brask::MakeRef<Vask::Placement::PlacementManagerImpl>();
   manager->ExchangeSimpleEngineActive(true);
   Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(manager.GetPtr()));
   AddLiveHost("host-1.example");

   Place({});

   EXPECT_FALSE(manager->IsSimpleEngineActive());
   Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(manager_.GetPtr()));
   manager->Shutdown();
   Vask::Vmcp::VmcpVmReservationManagerImpl::SetInstance(nullptr);
}

}  // namespace

namespace {

using namespace KaspRunTesting;
using Set = std::set<std::string>;

// What the library's own placement makes of the cluster's wishes: each case places vm-1 and vm-2
// (1000 MHz and 1 GB each) on three roomy hosts, unless it changes them, and checks where they
// went; whatever the case, no host takes more than it has unreserved.
struct Wish {
   const char *name;
   std::function<void(KaspRunTest &)> arrange;
   std::function<void(const std::map<std::string, std::string> &)> check;
   // VM -> "status fault" of the VMs the case leaves unplaced; every other VM is placed.
   std::map<std::string, std::string> unplaced = {};
};

void PrintTo(const Wish &wish, std::ostream *out) { *out << wish.name; }

Pektra::DataArray<Pektra::MoRef> *WithVms(Pektra::DataArray<Pektra::MoRef> *array,
                                          const std::vector<std::string> &ids = {"vm-1", "vm-2"}) {
   for (const std::string &id : ids) {
      Ref<Pektra::MoRef> ref;
      Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::VirtualMachine>(), id);
      array->Append(ref.GetPtr());
   }
   return array;
}

std::string ShortName(const Pektra::MethodFault *fault) {
   if (fault == nullptr) {
      return "-";
   }
   const std::string name = fault->GetType()->GetName();
   return name.substr(name.rfind('.') + 1);
}

class KaspWishTest : public KaspRunTest, public testing::WithParamInterface<Wish> {
public:
   // Gives the test's fixture members to a case.
   template <class F>
   static std::function<void(KaspRunTest &)> On(F f) {
      return [f](KaspRunTest &test) { f(static_cast<KaspWishTest &>(test)); };
   }
   using KaspRunTest::AddLiveHost;
   using KaspRunTest::PutInFaultDomain;
   Vask::ClusterOptions &Options() { return options_; }
   Ref<Vask::ConfigInfoEx> &Config() { return config_; }
   std::unordered_set<std::string> &FailoverHosts() { return failoverHosts_; }
   std::unordered_map<std::string, std::unordered_set<std::string>> &Avoid() { return avoid_; }
   std::map<std::string, std::vector<std::string>> &RestartCompatible() { return restartCompatible_; }

   // A rule between vm-1 and vm-2.
   template <class Rule>
   void AddVmVmRule() {
      auto *rule = new Rule();
      rule->enabled = true;
      WithVms(rule->GetVm());
      config_->GetRule()->Append(rule);
   }
   // A VM-host rule of vm-1 towards one host, as a group of each.
   void AddVmHostRule(const std::string &host, bool affine, bool mandatory) {
      auto *vms = new Tamsk::Cluster::VmGroup();
      vms->name = "vms-of-rule";
      WithVms(vms->GetVm(), {"vm-1"});
      config_->GetGroup()->Append(vms);
      auto *hosts = new Tamsk::Cluster::HostGroup();
      hosts->name = "hosts-of-rule";
      hosts->GetHost()->Append(PlacementHostRef(host).GetPtr());
      config_->GetGroup()->Append(hosts);
      auto *rule = new Tamsk::Cluster::VmHostRuleInfo();
      rule->enabled = true;
      rule->mandatory = mandatory;
      rule->vmGroupName = vms->name;
      (affine ? rule->affineHostGroupName : rule->antiAffineHostGroupName) = hosts->name;
      config_->GetRule()->Append(rule);
   }

private:
   static Ref<Pektra::MoRef> PlacementHostRef(const std::string &id) {
      Ref<Pektra::MoRef> ref;
      Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::HostSystem>(), id);
      return ref;
   }
};

TEST_P(KaspWishTest, TheLibraryHonoursIt) {
   for (const char *host : {"host-1.example", "host-2.example", "host-3.example"}) {
      AddLiveHost(host, 20000, 16384);
   }
   KnowVm("vm-1", 1000, 1024);
   KnowVm("vm-2", 1000, 1024);
   config_ = new Vask::ConfigInfoEx();
   GetParam().arrange(*this);

   Place({"vm-1", "vm-2"});

   std::map<std::string, std::string> unplaced;
   for (const auto &[vm, info] : NotPlaced()) {
      unplaced[vm] = info->vmStatus + " " + ShortName(info->fault.GetPtr());
   }
   EXPECT_EQ(unplaced, GetParam().unplaced);
   std::map<std::string, std::string> placed = Placed();
   ASSERT_EQ(placed.size() + GetParam().unplaced.size(), 2u);
   ExpectWithinCapacity(placed);
   GetParam().check(placed);
}

INSTANTIATE_TEST_SUITE_P(
   Wishes, KaspWishTest,
   testing::Values(
      Wish{"AntiAffinity", KaspWishTest::On([](KaspWishTest &t) {
              t.AddVmVmRule<Tamsk::Cluster::AntiAffinityRuleSpec>();
              // Both would fit on the only failover host; the rule sends one elsewhere.
              t.FailoverHosts() = {"host-1.example"};
           }),
           [](const auto &placed) { EXPECT_NE(placed.at("vm-1"), placed.at("vm-2")); }},
      Wish{"Affinity", KaspWishTest::On([](KaspWishTest &t) { t.AddVmVmRule<Tamsk::Cluster::AffinityRuleSpec>(); }),
           [](const auto &placed) { EXPECT_EQ(placed.at("vm-1"), placed.at("vm-2")); }},
      Wish{"FailoverHostsFirst", KaspWishTest::On([](KaspWishTest &t) { t.FailoverHosts() = {"host-3.example"}; }),
           [](const auto &placed) {
              EXPECT_EQ(placed.at("vm-1"), "host-3.example");
              EXPECT_EQ(placed.at("vm-2"), "host-3.example");
           }},
      Wish{"HostsToAvoid", KaspWishTest::On([](KaspWishTest &t) {
              t.Avoid()["vm-1"] = {"host-1.example", "host-2.example"};
              t.Avoid()["vm-2"] = {"host-3.example", "host-2.example"};
           }),
           [](const auto &placed) {
              EXPECT_EQ(placed.at("vm-1"), "host-3.example");
              EXPECT_EQ(placed.at("vm-2"), "host-1.example");
           }},
      Wish{"IncompatibleHosts", KaspWishTest::On([](KaspWishTest &t) {
              t.RestartCompatible()["vm-1"] = {"host-2.example"};
              t.RestartCompatible()["vm-2"] = {"host-2.example", "host-3.example"};
              // Failover hosts the VMs cannot use do not change that.
              t.FailoverHosts() = {"host-1.example"};
           }),
           [](const auto &placed) {
              EXPECT_EQ(placed.at("vm-1"), "host-2.example");
              EXPECT_NE(placed.at("vm-2"), "host-1.example");
           }},
      // The library spreads two VMs over equal hosts unless a rule it is given binds them.
      Wish{"AffinityOptionOff", KaspWishTest::On([](KaspWishTest &t) {
              t.AddVmVmRule<Tamsk::Cluster::AffinityRuleSpec>();
              t.Options().respectVmVmAffinityRules = 0;
           }),
           [](const auto &placed) { EXPECT_NE(placed.at("vm-1"), placed.at("vm-2")); }},
      Wish{"AntiAffinityOptionOff", KaspWishTest::On([](KaspWishTest &t) {
              t.AddVmVmRule<Tamsk::Cluster::AntiAffinityRuleSpec>();
              t.Options().respectVmVmAntiAffinityRules = 0;
              t.FailoverHosts() = {"host-1.example"};
           }),
           [](const auto &placed) {
              EXPECT_EQ(placed.at("vm-1"), "host-1.example");
              EXPECT_EQ(placed.at("vm-2"), "host-1.example");
           }},
      Wish{"SoftVmHostRule", KaspWishTest::On([](KaspWishTest &t) { t.AddVmHostRule("host-3.example", true, false); }),
           [](const auto &placed) { EXPECT_EQ(placed.at("vm-1"), "host-3.example"); }},
      Wish{"MandatoryVmHostRuleIgnored",
           KaspWishTest::On([](KaspWishTest &t) { t.AddVmHostRule("host-3.example", true, true); }),
           [](const auto &placed) { EXPECT_NE(placed.at("vm-1"), "host-3.example"); }},
      // Pass 1 offers only the failover hosts; each has room for one VM: host-1 by memory, host-2 by CPU.
      Wish{"Reservations", KaspWishTest::On([](KaspWishTest &t) {
              t.AddLiveHost("host-1.example", 20000, 1536);
              t.AddLiveHost("host-2.example", 1500, 16384);
              t.FailoverHosts() = {"host-1.example", "host-2.example"};
           }),
           [](const auto &placed) {
              EXPECT_EQ((Set{placed.at("vm-1"), placed.at("vm-2")}), (Set{"host-1.example", "host-2.example"}));
           }},
      // Without failover hosts each VM is tried in its fault domain first; this host's cluster id
      // stands for the inventory's local host.
      Wish{"FaultDomains", KaspWishTest::On([](KaspWishTest &t) {
              t.AddLiveHost(Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
              t.Options().enableMultiFdSupport = 1;
              t.PutInFaultDomain("vm-1", "fd-a", {"host-2.example"});
              t.PutInFaultDomain("vm-2", "fd-b", {kOwnHost});
           }),
           [](const auto &placed) {
              EXPECT_EQ(placed.at("vm-1"), "host-2.example");
              EXPECT_EQ(placed.at("vm-2"), Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
           }},
      // A fault domain with room for one VM: the other finds a host in the next pass.
      Wish{"FaultDomainWithoutRoom", KaspWishTest::On([](KaspWishTest &t) {
              t.AddLiveHost("host-1.example", 20000, 1536);
              t.Options().enableMultiFdSupport = 1;
              t.PutInFaultDomain("vm-1", "fd-a", {"host-1.example"});
              t.PutInFaultDomain("vm-2", "fd-a", {"host-1.example"});
           }),
           [](const auto &placed) {
              EXPECT_EQ((placed.at("vm-1") == "host-1.example") + (placed.at("vm-2") == "host-1.example"), 1);
           }}),
   [](const testing::TestParamInfo<Wish> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

using namespace KaspRunTesting;

// The host is asked through its host agent which VM files on distributed storage it reaches: a VM
// whose files it cannot reach is reported inaccessible, its fault goes to the placement manager,
// and the library places the others of the batch.
class KaspFileAccessRunTest : public KaspRunTestOn<FileAccessTesting::FileAccessTest> {
protected:
   void SetUp() override {
      FileAccessTest::SetUp();
      ON_CALL(*cluster_, IsPelvoEnabled()).WillByDefault(testing::Return(true));
   }
};

TEST_F(KaspFileAccessRunTest, AnInaccessibleVmIsReportedAndTheOthersPlaced) {
   AddLiveHost("host-1.example", 20000, 2048);
   AddLiveHost("host-2.example", 20000, 2048);
   for (const char *vm : {kPelvoVm, kOtherPelvoVm, kNfsVm}) {
      KnowVm(vm, 1000, 1024);
   }
   Command("vmfile " + File(kPelvoVm) + " inaccessible");
   std::vector<std::string> faulted;
   EXPECT_CALL(*manager_, ProcessPlacementFaults(testing::_)).WillOnce([&](const auto &faults) {
      for (const auto &entry : faults) {
         faulted.push_back(entry.first);
      }
   });

   Place({kPelvoVm, kOtherPelvoVm, kNfsVm});

   EXPECT_TRUE(Asked());
   EXPECT_EQ(faulted, std::vector<std::string>{kPelvoVm});
   auto notPlaced = NotPlaced();
   ASSERT_EQ(notPlaced.size(), 1u);
   ASSERT_EQ(notPlaced.count(kPelvoVm), 1u);
   EXPECT_EQ(notPlaced[kPelvoVm]->vmStatus, "VmInaccessible");
   EXPECT_EQ(notPlaced[kPelvoVm]->placementType, "VmFailover");
   EXPECT_TRUE(IsA<Tamsk::Fault::CannotAccessVmConfig>(notPlaced[kPelvoVm]->fault));
   std::map<std::string, std::string> placed = Placed();
   EXPECT_EQ(placed.count(kOtherPelvoVm), 1u);
   EXPECT_EQ(placed.count(kNfsVm), 1u);
   EXPECT_EQ(placed.count(kPelvoVm), 0u);
   ExpectWithinCapacity(placed);
}

}  // namespace
