/*
 * Runs placement requests through the service against a simulated cluster and checks which VMs
 * reach an engine, in which order, and with which refusals the rest are answered. Tests fill the
 * fixture's hosts, VMs and compatibility data, submit a request, and then read the recorded engine
 * inputs, answers and log lines. That shared state is changed under mutex_ and outlives a single
 * request, so table-driven tests reset or clear it between cases. A second fixture adds the check
 * of VM files, with answers scripted through a service double.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zarv/vask/ravik/placement/placementFileAccessTestSupport.h"
#include "zarv/vask/ravik/placement/placementServiceTestSupport.h"

namespace PlacementServiceTesting {
namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using Vask::Inventory::Vm;

using Entries = std::vector<std::pair<std::string, std::string>>;

class PlacementRequestPreparationTest : public ServiceFixture {
protected:
   // Empties the simulated cluster and the recorded results, so that table cases sharing one
   // fixture don't see each other's VMs. Readiness settings, the service and the captured log are
   // left alone: the first test checks log lines after its loop, and the readiness test sets up
   // its own state.
   void Reset() {
      std::lock_guard<std::mutex> hold(mutex_);
      hosts_.clear();
      vms_.clear();
      priorities_.clear();
      restartCompat_.clear();
      migrationCompat_.clear();
      handed_.clear();
      answers_.clear();
   }
   // A powered-on fault-tolerance primary that needs its secondary restarted.
   Ref<Vm> AddFtPrimary(const std::string &id, const std::string &pair, uint32_t ftState = 3,
                        uint32_t power = Vm::kPoweredOn) {
      // The primary gets restart priority 1, the lowest tier, so a test that sees it handed over
      // first knows that the placement type moved it up and not its priority.
      Ref<Vm> vm = AddInventoryVm(id, 1, power);
      // Locked after AddInventoryVm has returned: std::mutex is not recursive, so a helper that
      // takes mutex_ itself would hang if called with it held.
      std::lock_guard<std::mutex> hold(mutex_);
      vm->type = Vm::kFtPrimary;
      vm->ftState = ftState;
      vm->ftPairCfg = pair;
      return vm;
   }
   // The one request's outcome: the ids the engine would report, and the refusals.
   void Prepare(int32_t id, const Entries &entries, std::vector<std::string> &handed,
                std::vector<std::string> &notPlaced) {
      // Engine inputs pile up across calls. Comparing the count before and after tells "no engine
      // called" apart from the previous request's entry, which would otherwise be read as this
      // one's.
      const size_t before = HandedRequests().size();
      Run(Request(id, entries));
      handed.clear();
      if (HandedRequests().size() > before) {
         // These are requested ids, so a secondary restart shows up as vm-p although the record to
         // be placed is vm-s.
         handed = HandedRequests().back().requested;
      }
      // A fatal assertion returns from this function alone and needs a void return type, which is
      // why the results come back through parameters.
      ASSERT_FALSE(Answers().empty());
      notPlaced = Answers().back().notPlaced;
   }
};

// Covers the checks of CollectVmsToPlace, the secondary conflict found while fault-tolerance
// records are built, and the order of tiers. Expected refusals read as VM id, status, request type
// and fault.
TEST_F(PlacementRequestPreparationTest, EveryEntryIsCheckedAndRefusalsAreReportedPerVm) {
   struct Case {
      const char *what;
      std::function<void()> setup;
      Entries entries;
      std::vector<std::string> handed;  // empty: no engine called
      std::vector<std::string> notPlaced;
   };
   const std::vector<Case> cases = {
      {"a second entry for a VM is ignored silently",
       [&] {
          AddLiveHost("host-1");
          AddInventoryVm("vm-1");
       },
       {{"vm-1", "VmFailover"}, {"vm-1", "VmFailover"}},
       {"vm-1"},
       {}},
      {"no live host outside maintenance mode",
       [&] {
          // One host fails on its state and the other on maintenance mode, so both halves of the
          // live-host test are needed. vm-2 isn't in the inventory, yet gets the same refusal,
          // because hosts are tested before the VM is looked up.
          AddLiveHost("host-1", 2);
          AddLiveHost("host-2", 0, true);
          AddInventoryVm("vm-1");
       },
       {{"vm-1", "VmFailover"}, {"vm-2", "VmFailover"}},
       {},
       {"vm-1 VmCannotPlace VmFailover InvalidState", "vm-2 VmCannotPlace VmFailover InvalidState"}},
      {"a failover of a powered-on VM",
       [&] {
          AddLiveHost("host-1");
          // The refusal of one VM must not stop the others: vm-2 is still handed over.
          AddInventoryVm("vm-1", 3, Vm::kPoweredOn);
          AddInventoryVm("vm-2");
       },
       {{"vm-1", "VmFailover"}, {"vm-2", "VmFailover"}},
       {"vm-2"},
       {"vm-1 InvalidRequest VmFailover InvalidPowerState"}},
      {"a secondary restart for a powered-off primary",
       [&] {
          AddLiveHost("host-1");
          // State 3 passes the pair check, so the refusal comes from the power check that follows
          // it, hence InvalidPowerState rather than InvalidState.
          AddFtPrimary("vm-p", "vm-s", 3, Vm::kPoweredOff);
       },
       {{"vm-p", "FtRestartSecondary"}},
       {},
       {"vm-p InvalidRequest FtRestartSecondary InvalidPowerState"}},
      {"a secondary restart for a primary paired with itself",
       [&] {
          AddLiveHost("host-1");
          AddFtPrimary("vm-p", "vm-p");
       },
       {{"vm-p", "FtRestartSecondary"}},
       {},
       {"vm-p InvalidRequest FtRestartSecondary InvalidState"}},
      {"a secondary restart for a primary whose secondary runs",
       [&] {
          AddLiveHost("host-1");
          AddFtPrimary("vm-p", "vm-s", 5);
       },
       {{"vm-p", "FtRestartSecondary"}},
       {},
       {"vm-p InvalidRequest FtRestartSecondary InvalidState"}},
      {"restart disabled",
       [&] {
          AddLiveHost("host-1");
          // Priority 0 passes ValidateRequest, and a live host exists, so this VmCannotPlace comes
          // from the ordering step.
          AddInventoryVm("vm-1", 0);
       },
       {{"vm-1", "VmFailover"}},
       {},
       {"vm-1 VmCannotPlace VmFailover InvalidState"}},
      {"a secondary restart while the secondary has a request of its own",
       [&] {
          AddLiveHost("host-1");
          // Both VMs pass validation. The conflict is found when the secondary's record is built,
          // which refuses vm-p and leaves the secondary's own failover in place.
          AddFtPrimary("vm-p", "vm-s");
          AddInventoryVm("vm-s");
       },
       {{"vm-p", "FtRestartSecondary"}, {"vm-s", "VmFailover"}},
       {"vm-s"},
       {"vm-p InvalidRequest FtRestartSecondary InvalidState"}},
      {"fault-tolerance placements first, then priorities 5 down to 1",
       [&] {
          // vm-p is placed ahead of the rest as tier 6. Then come vm-b and vm-f with 5, in the
          // order they were requested, vm-e with 4, vm-c with 3, vm-d with 2 and vm-a with 1.
          AddLiveHost("host-1");
          AddInventoryVm("vm-a", 1);
          AddInventoryVm("vm-b", 5);
          AddInventoryVm("vm-c", 3);
          AddInventoryVm("vm-d", 2);
          AddInventoryVm("vm-e", 4);
          AddInventoryVm("vm-f", 5);
          AddFtPrimary("vm-p", "vm-s");
       },
       {{"vm-a", "VmFailover"},
        {"vm-b", "VmFailover"},
        {"vm-c", "VmFailover"},
        {"vm-d", "VmFailover"},
        {"vm-e", "VmFailover"},
        {"vm-p", "FtRestartSecondary"},
        {"vm-f", "VmFailover"}},
       {"vm-p", "vm-b", "vm-f", "vm-e", "vm-c", "vm-d", "vm-a"},
       {}},
   };
   int32_t id = 1;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Must precede the setup, which fills the very containers that are cleared here.
      Reset();
      c.setup();
      std::vector<std::string> handed;
      std::vector<std::string> notPlaced;
      Prepare(id++, c.entries, handed, notPlaced);
      EXPECT_EQ(handed, c.handed);
      EXPECT_EQ(notPlaced, c.notPlaced);
   }
   // Checked after the loop, which works because Reset keeps the captured log of all cases.
   EXPECT_TRUE(Logged(kLogWarning,
                      "Invalid FtRestartSecondary request for vm-p because its secondary has VmFailover "
                      "request"));
   for (const char *line : {"1 Vms have priority 6", "2 Vms have priority 5", "1 Vms have priority 1"}) {
      EXPECT_TRUE(Logged(kLogVerbose, line)) << line;
   }
}

TEST_F(PlacementRequestPreparationTest, ASecondaryIsPlacedAsACopyOfItsPrimaryAwayFromThePrimarysHosts) {
   for (const char *host : {"host-1", "host-2", "host-3"}) {
      AddLiveHost(host);
   }
   Ref<Vm> primary = AddFtPrimary("vm-p", "vm-s");
   Locked([&] {
      primary->hostMoIds["host-1"] = "7";
      // Each host tests one rule: host-1 holds the primary, host-9 isn't live, and host-3 is live
      // but not compatible. That leaves host-2.
      migrationCompat_["vm-p"] = {"host-1", "host-2", "host-9"};
      return 0;
   });
   Ref<Vask::Placement::PlacementRequestInfo> seen;
   EXPECT_CALL(*remote_, ProcessRequest(_)).WillOnce([&](Vask::Placement::PlacementRequestInfo *info) {
      // Holding a reference keeps the input readable after the call has ended. Returning false
      // declines the request, so the service answers it itself and the test needs no engine reply.
      seen = info;
      return false;
   });
   Run(Request(3, {{"vm-p", "FtRestartSecondary"}}));

   ASSERT_NE(seen, nullptr);
   ASSERT_EQ(seen->vms.size(), 1u);
   const Vm &secondary = *seen->vms[0];
   EXPECT_EQ(secondary.id, "vm-s");
   EXPECT_EQ(secondary.type, Vm::kFtSecondary);
   EXPECT_EQ(secondary.powerState, Vm::kPoweredOff);
   EXPECT_EQ(secondary.ftPairCfg.value, "vm-p");
   // The type stays filed under the requested vm-p while the record to be placed is vm-s.
   EXPECT_EQ(seen->placementTypes.at("vm-p"), "FtRestartSecondary");
   // Live migration targets of the pair that are live hosts, less where the primary runs.
   EXPECT_THAT(seen->compatibleHosts.at("vm-s"), UnorderedElementsAre("host-2"));
   EXPECT_TRUE(Logged(kLogVerbose,
                      "Use secondary Vm vm-s to create inventory VM to be placed. SecondaryVm CompatMap "
                      "is: host-2"));
   // Guards against building the secondary in place, which would switch off the primary's own
   // record.
   EXPECT_EQ(primary->powerState, Vm::kPoweredOn);
}

// Follows tier 5 from its release until it lets tier 3 go, once by becoming ready and once by
// running out of time. The later requests don't contain vm-5, so what holds tier 3 back is the
// readiness table kept from the first request.
TEST_F(PlacementRequestPreparationTest, ALowerTierWaitsUntilTheHigherOneWasReadyForItsDelayOrItsTimeoutPassed) {
   struct Case {
      const char *what;
      // What lets tier 5 go once it has been released.
      std::function<void()> letGo;
   };
   const Case cases[] = {
      {"ready for its post-ready delay",
       [&] {
          // Being ready isn't enough: vm-5 has a post-ready delay of 10 seconds, so a request made
          // straight away still hands nothing over. Advancing the clock by exactly 10 seconds
          // opens the tier.
          Locked([&] { return ready_.insert("vm-5").second; });
          std::vector<std::string> handed;
          std::vector<std::string> notPlaced;
          Prepare(20, {{"vm-3", "VmFailover"}}, handed, notPlaced);
          EXPECT_TRUE(handed.empty()) << "still within the post-ready delay";
          clock_.Advance(10 * kSecond);
       }},
      {"its readiness timeout passed", [&] { clock_.Advance(30 * kSecond); }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Reset();
      // A new service starts with an empty readiness table, which Reset doesn't touch. Its result
      // targets, data source and engines must then be set again, as the constructor installs the
      // process-wide targets.
      service_ = new PlacementServiceImpl(kDovcTimeout);
      service_->SetResultTargetsForTest(Ref<PlacementServiceImpl::ResultTargets>(targets_.GetPtr()));
      service_->SetDataSourceAndEngines(dataSource_.GetPtr(), Ref<Vask::Placement::PlacementEngine>(simple_.GetPtr()),
                                        Ref<Vask::Placement::PlacementEngine>(remote_.GetPtr()));
      Locked([&] {
         ordering_ = true;
         // The first case marks vm-5 as ready, which would defeat the timeout case if it were left
         // in place.
         ready_.clear();
         postDelay_["vm-5"] = 10;
         readinessTimeout_ = 30;
         return 0;
      });
      AddLiveHost("host-1");
      AddInventoryVm("vm-5", 5);
      AddInventoryVm("vm-3", 3);
      AddInventoryVm("vm-1", 1);
      AddFtPrimary("vm-p", "vm-s");

      std::vector<std::string> handed;
      std::vector<std::string> notPlaced;
      // Entries are listed lowest tier first, so the expected order can't come from the request.
      // The secondary restart is handed over together with tier 5 and doesn't make it wait.
      Prepare(10,
              {{"vm-1", "VmFailover"}, {"vm-3", "VmFailover"}, {"vm-5", "VmFailover"}, {"vm-p", "FtRestartSecondary"}},
              handed, notPlaced);
      EXPECT_THAT(handed, ElementsAre("vm-p", "vm-5"));
      EXPECT_THAT(notPlaced, ElementsAre("vm-3 WaitingForDependencies VmFailover InvalidState",
                                         "vm-1 WaitingForDependencies VmFailover InvalidState"));
      EXPECT_TRUE(Logged(kLogVerbose, "Priority tier 5 is not ready"));

      c.letGo();
      // The gate moves down one tier: vm-3 is released and enters the table, and now vm-1 waits
      // for it.
      Prepare(30, {{"vm-1", "VmFailover"}, {"vm-3", "VmFailover"}}, handed, notPlaced);
      EXPECT_THAT(handed, ElementsAre("vm-3"));
      EXPECT_THAT(notPlaced, ElementsAre("vm-1 WaitingForDependencies VmFailover InvalidState"));
      EXPECT_EQ(service_->GetReadinessTable().count("vm-3"), 1u);
   }
}

// Both VMs are ready when they are placed. Just vm-d, with its 5 second delay, still has something
// to wait for and gets an entry.
TEST_F(PlacementRequestPreparationTest, AReadyVmWithoutPostReadyDelayNeverEntersTheReadinessTable) {
   AddLiveHost("host-1");
   AddInventoryVm("vm-r", 4);
   AddInventoryVm("vm-d", 4);
   Locked([&] {
      ordering_ = true;
      ready_ = {"vm-r", "vm-d"};
      postDelay_["vm-d"] = 5;
      return 0;
   });
   Run(Request(1, {{"vm-r", "VmFailover"}, {"vm-d", "VmFailover"}}));
   EXPECT_EQ(service_->GetReadinessTable().count("vm-r"), 0u);
   EXPECT_EQ(service_->GetReadinessTable().count("vm-d"), 1u);
   EXPECT_THAT(HandedRequests().back().vms, ElementsAre("vm-r", "vm-d"));
}

// The file check goes to the host-management service double over the host-agent connection.
class PlacementFileAccessTest : public ServiceFixtureOn<FileAccessTesting::FileAccessTest> {
protected:
   void SetUp() override {
      FileAccessTest::SetUp();
      // A fatal assertion in the base SetUp ends that function only, so without this test the
      // setup would go on with a broken fixture.
      if (HasFatalFailure()) {
         return;
      }
      Locked([&] { return pelvo_ = true; });
      ASSERT_TRUE(Vask::Cluster::ClusterManager::Get()->IsPelvoEnabled());
      AddLiveHost("host-1");
      for (const char *vm : {kPelvoVm, kOtherPelvoVm, kNfsVm}) {
         AddInventoryVm(vm);
      }
      // Turns faults into strings of the form "id type [host]" for easy comparison; "[]" means
      // that the fault names no host. The lock is needed because requests are processed in a work
      // item and not on the test's thread.
      ON_CALL(*targets_, ProcessPlacementFaults(_)).WillByDefault([this](const auto &faults) {
         std::lock_guard<std::mutex> hold(mutex_);
         for (const auto &entry : faults) {
            faults_.push_back(entry.first + " " + entry.second->fault->GetType()->GetName() + " [" +
                              entry.second->host + "]");
         }
      });
   }

   std::vector<std::string> faults_;  // under mutex_
};

// An explicit "inaccessible" and an error for the file both refuse the VM, whereas a failed
// connection refuses none: without an answer, VMs are placed as if they were accessible.
TEST_F(PlacementFileAccessTest, VmsOnDistributedStorageThatTheHostCannotReachAreNotPlaced) {
   struct Case {
      const char *what;
      std::function<void()> setup;
      bool asked;
      std::vector<std::string> handed;
      std::vector<std::string> notPlaced;
      std::vector<std::string> faults;
      int level;
      std::string line;
   };
   const std::string pelvoFile = File(kPelvoVm);
   const std::vector<Case> cases = {
      {"not accessible",
       [&] { Command("vmfile " + pelvoFile + " inaccessible"); },
       true,
       {kOtherPelvoVm, kNfsVm},
       {std::string(kPelvoVm) + " VmInaccessible VmFailover CannotAccessVmConfig"},
       {std::string(kPelvoVm) + " tamsk.fault.CannotAccessVmComponent []"},
       kLogVerbose,
       std::string("VM ") + kPelvoVm + " is not currently accessible"},
      {"an error for the file",
       [&] { Command("vmfile " + pelvoFile + " InvalidState"); },
       true,
       {kOtherPelvoVm, kNfsVm},
       {std::string(kPelvoVm) + " VmInaccessible VmFailover CannotAccessVmConfig"},
       {std::string(kPelvoVm) + " tamsk.fault.CannotAccessVmComponent []"},
       kLogWarning,
       std::string("Fault checking Vm ") + kPelvoVm + " File Access: tamsk.fault.InvalidState, assume VM inaccessible"},
      {"no connection to the host-management service",
       [&] { Disconnect(); },
       false,
       {kPelvoVm, kOtherPelvoVm, kNfsVm},
       {},
       {},
       kLogError,
       "operation will be retried"},
      {"distributed storage off",
       [&] { Locked([&] { return pelvo_ = false; }); },
       false,
       {kPelvoVm, kOtherPelvoVm, kNfsVm},
       {},
       {},
       0,
       ""},
   };
   int32_t id = 1;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Only the log is cleared between cases. What a setup changes, such as the scripted answer
      // for the file, carries over to the next case, so their order matters.
      capture_.Clear();
      c.setup();
      Run(Request(id, {{kPelvoVm, "VmFailover"}, {kOtherPelvoVm, "VmFailover"}, {kNfsVm, "VmFailover"}}));
      ASSERT_FALSE(HandedRequests().empty());
      // Shows that the last recorded input belongs to this case and isn't left over from the one
      // before.
      EXPECT_EQ(HandedRequests().back().requestId, id);
      EXPECT_EQ(HandedRequests().back().vms, c.handed);
      EXPECT_EQ(Answers().back().notPlaced, c.notPlaced);
      // Reads and empties the list in one locked step, so the next case starts without old faults.
      EXPECT_EQ(Locked([&] { return std::exchange(faults_, {}); }), c.faults);
      EXPECT_EQ(Asked(), c.asked);
      // An empty line means that no log message is expected, and the level is then unused.
      if (!c.line.empty()) {
         EXPECT_TRUE(Logged(c.level, c.line)) << c.line;
      }
      ++id;
   }
}

}  // namespace
}  // namespace PlacementServiceTesting
