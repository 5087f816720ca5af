/*
 * Drives one placement manager through cluster states, VM hand-overs, configurations and other
 * notifications, and checks the result in its records, its "Placement" log lines and its state
 * dump. Most tests first become master and place VMs, since a slave's hand-over leaves no record,
 * and then put single records into the state the case needs. The helpers change records straight
 * in the repository under the manager's request lock, so a test can have a running attempt without
 * an engine starting one. Log checks search the lines captured so far, so a test that expects
 * silence clears the capture first.
 */
#include "zarv/vask/ravik/placement/placementManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/misc/featureState.h"
#include "testing/mocks/placement/mockPlacementEngine.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/placement/placementManagerTestSupport.h"

namespace PlacementTesting {
namespace {

using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using HostChangeTesting::ScopedRemotePlacement;
using Vask::Placement::AWAITING_RRC;
using Vask::Placement::BEING_PLACED;
using Vask::Placement::TO_BE_PLACED;
using Vask::Placement::VmState;

// Adds access to single records and to the dump on top of the shared fixture. The record helpers
// take the request lock themselves and release it on return, so the manager can be called freely
// between them.
class PlacementManagerTest : public PlacementFixture {
protected:
   // A missing record fails the test with the VM's name but does not stop it, so the returned
   // state means something only when that check passes.
   VmState StateOf(const std::string &vm) {
      VmState state = TO_BE_PLACED;
      PlacementType type = PlacementType::VmFailover;
      EXPECT_TRUE(Record(vm, state, type)) << vm;
      return state;
   }
   PlacementType TypeOf(const std::string &vm) {
      VmState state = TO_BE_PLACED;
      PlacementType type = PlacementType::VmFailover;
      EXPECT_TRUE(Record(vm, state, type)) << vm;
      return type;
   }
   // Forces a state without going through a pass. ASSERT_TRUE leaves only this helper when the
   // record is missing; the calling test runs on.
   void SetState(const std::string &vm, VmState state) {
      ZarvMutexHold hold(manager_->GetRequestLock());
      ASSERT_TRUE(manager_->GetRepository()->SetVmState(vm, state));
   }
   // Makes the record count as having a running attempt on the given host, which is what shields
   // it from being requeued in the tests below. The host is the one GetVmsBeingPlaced later
   // reports.
   void StartAttempt(const std::string &vm, const std::string &host = "host-5") {
      ZarvMutexHold hold(manager_->GetRequestLock());
      ASSERT_TRUE(manager_->GetRepository()->StartExecution(vm, host, "VmFailover"));
   }
   std::string Dump() {
      Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
      // The notification gets a second reference to the writer, and the local one stays so that
      // the text can be read once the handler has returned.
      Vask::Notifications::Notification<Vask::Notifications::DumpStateChange> n(
         new Vask::Notifications::DumpStateChange(Ref<Brask::Writer>(writer.GetPtr()), 0));
      manager_->Handle(&n);
      return writer->GetString();
   }
};

// The two numbers in the log line differ in meaning: the first counts the VMs handed over, the
// second the records that had to be made. Placing the same two VMs again therefore gives 2 and 0,
// and the repository still holds two records.
TEST_F(PlacementManagerTest, PlaceVmsRecordsOnlyOnTheMaster) {
   Become(kSlave);
   Place({{"vm-a", PlacementType::VmFailover}});
   EXPECT_TRUE(LoggedLine(kLogWarning, "Not a RAVIK master"));
   EXPECT_EQ(RecordCount(), 0u);

   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}, {"vm-b", PlacementType::VmFailover}});
   EXPECT_TRUE(LoggedLine(kLogInfo, "2 Vms added, 2 VmRecord created"));
   Place({{"vm-a", PlacementType::VmFailover}, {"vm-b", PlacementType::VmFailover}});
   EXPECT_TRUE(LoggedLine(kLogInfo, "2 Vms added, 0 VmRecord created"));
   EXPECT_EQ(RecordCount(), 2u);

   // An empty hand-over still counts, and still runs a pass.
   Place({});
   EXPECT_TRUE(LoggedLine(kLogInfo, "0 Vms added, 0 VmRecord created"));
}

TEST_F(PlacementManagerTest, PlaceVmsChoosesThePassByRemoteMode) {
   Become(kMaster);
   {
      ScopedRemotePlacement off(false);
      Place({{"vm-a", PlacementType::VmFailover}});
      EXPECT_TRUE(LoggedLine(kLogVerbose, "Invoking the LocalKASP Placement Engine"));
      EXPECT_FALSE(manager_->IsRemoteMode());
      // Waits for the dumps this pass asked for before the block ends and the remote switch
      // changes under them.
      WaitForFailoverDumps();
   }
   ScopedRemotePlacement on(true);
   EXPECT_TRUE(manager_->IsRemoteMode());
   Place({{"vm-a", PlacementType::VmFailover}});
   EXPECT_TRUE(LoggedLine(kLogVerbose, "Invoking the RPE + SPE Placement Engine"));
   WaitForFailoverDumps();

   // The cluster may ask for the local engine even with the switch on; a configuration switches.
   Vask::ClusterOptions options;
   // The switch is still on at this point, so the final check shows that the cluster's option
   // outweighs it.
   options.enableLocalKaspPlacementEngine = 1;
   Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   config->teskConfig = new Tamsk::Cluster::TeskConfigInfo();
   Configure(config, options);
   EXPECT_FALSE(manager_->IsRemoteMode());
}

// Both records take the new type, but only vm-a, which has no attempt, goes back to the queue.
// vm-b keeps its state because its attempt is still running. The log prints the types as numbers,
// so VmFailover to FtRestartSecondary reads "0 => 1".
TEST_F(PlacementManagerTest, ANewTypeChangesTheRecordAndRequeuesItUnlessAnAttemptRuns) {
   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}, {"vm-b", PlacementType::VmFailover}});
   SetState("vm-a", AWAITING_RRC);
   StartAttempt("vm-b");
   SetState("vm-b", BEING_PLACED);

   Place({{"vm-a", PlacementType::FtRestartSecondary}, {"vm-b", PlacementType::FtRestartSecondary}});
   EXPECT_TRUE(LoggedLine(kLogVerbose, "vm-a has a type change 0 => 1"));
   EXPECT_EQ(TypeOf("vm-a"), PlacementType::FtRestartSecondary);
   EXPECT_EQ(StateOf("vm-a"), TO_BE_PLACED);
   EXPECT_EQ(TypeOf("vm-b"), PlacementType::FtRestartSecondary);
   EXPECT_EQ(StateOf("vm-b"), BEING_PLACED);
}

TEST_F(PlacementManagerTest, RemoveVmsTakesOnlyRecordsOfTheGivenType) {
   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}});

   // A record goes only if both the VM and the type match. Here the type differs, so the count is
   // 0 of 1 and the record stays.
   manager_->RemoveVms({{"vm-a", PlacementType::VmReservation}});
   EXPECT_TRUE(LoggedLine(kLogVerbose, "Removed 0 of 1 vms"));
   EXPECT_EQ(RecordCount(), 1u);

   // The "Removed 0 of 1 vms" line is still in the capture and would spoil the check that an empty
   // removal logs nothing.
   capture_.Clear();
   manager_->RemoveVms({});
   EXPECT_TRUE(Lines(kLogVerbose).empty());

   // One VM may drop several requests at once.
   manager_->RemoveVms({{"vm-a", PlacementType::VmReservation}, {"vm-a", PlacementType::VmFailover}});
   // The map takes two entries for the same VM. The reservation entry finds no match and the
   // failover entry does, hence 1 of 2.
   EXPECT_TRUE(LoggedLine(kLogVerbose, "Removed 1 of 2 vms"));
   EXPECT_EQ(RecordCount(), 0u);

   // A slave removes nothing and says nothing.
   Place({{"vm-b", PlacementType::VmFailover}});
   Become(kSlave);
   // Cleared after the placement and the state change, so that only lines from the removal itself
   // can fail the check below.
   capture_.Clear();
   manager_->RemoveVms({{"vm-b", PlacementType::VmFailover}});
   EXPECT_EQ(RecordCount(), 1u);
   EXPECT_TRUE(Lines(kLogVerbose).empty());
}

TEST_F(PlacementManagerTest, RestartPriorityByKind) {
   AddVm("vm-agent", "host-1");
   {
      // The agent VM table belongs to the inventory, so it is changed under the inventory's lock,
      // not the manager's.
      ZarvMutexHold hold(inventory_->GetLock());
      AgentVms()["vm-agent"] = "host-1";
   }
   // One call and its expected outputs. Kind 0 depends on the VM: 3 for a plain one, 7 for an
   // agent. Kind 1 gives 6, while kinds 2 and -1 write neither output.
   struct Case {
      int32_t kind;
      const char *vm;
      bool enabled;
      uint32_t priority;
   } cases[] = {
      {0, "vm-plain", true, 3},  // the cluster default "medium"
      {0, "vm-agent", true, 7},    {1, "vm-plain", true, 6}, {2, "vm-plain", false, 42},  // untouched
      {-1, "vm-agent", false, 42},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.kind) + " " + c.vm);
      bool enabled = false;
      // 42 is a marker that no valid case returns, so finding it afterwards proves the priority
      // was left alone.
      uint32_t priority = 42;
      manager_->GetRestartPriorityByKind(c.kind, c.vm, enabled, priority);
      EXPECT_EQ(enabled, c.enabled);
      EXPECT_EQ(priority, c.priority);
   }
}

TEST_F(PlacementManagerTest, EnginesAreNumberedInOrderAndKeepTheirRoles) {
   EXPECT_FALSE(manager_->GetDefaultEngine());
   EXPECT_FALSE(manager_->GetPreferredEngine());

   Ref<testing::NiceMock<PlacementMocks::MockPlacementEngine>> local(
      new testing::NiceMock<PlacementMocks::MockPlacementEngine>());
   Ref<testing::NiceMock<PlacementMocks::MockPlacementEngine>> other(
      new testing::NiceMock<PlacementMocks::MockPlacementEngine>());
   // Ids follow the order of registration from 0. Both engines claim to be preferred and the later
   // one wins, while the default role stays with the first because the second does not ask for it.
   EXPECT_EQ(manager_->RegisterEngine(Ref<Vask::Placement::PlacementEngine>(local.GetPtr()), true, true), 0);
   EXPECT_EQ(manager_->RegisterEngine(Ref<Vask::Placement::PlacementEngine>(other.GetPtr()), false, true), 1);
   EXPECT_TRUE(LoggedLine(kLogInfo, "Registered PE default = true, preferred = true, id = 0"));
   EXPECT_TRUE(LoggedLine(kLogInfo, "Registered PE default = false, preferred = true, id = 1"));

   EXPECT_EQ(local->GetId(), 0);
   EXPECT_EQ(other->GetId(), 1);
   EXPECT_EQ(manager_->GetDefaultEngine().GetPtr(), local.GetPtr());
   EXPECT_EQ(manager_->GetPreferredEngine().GetPtr(), other.GetPtr());
}

TEST_F(PlacementManagerTest, ClusterStateDrivesTheRecords) {
   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}});

   // Records made while master survive a change to slave, and go only at start-up.
   Become(kSlave);
   EXPECT_EQ(RecordCount(), 1u);
   Become(kStartup);
   EXPECT_EQ(RecordCount(), 0u);
   // Becoming master again does not bring back the records that start-up dropped.
   Become(kMaster);
   EXPECT_EQ(RecordCount(), 0u);
}

TEST_F(PlacementManagerTest, AConfigurationRequeuesVmsWaitingForResourcesOnTheMasterOnly) {
   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}});
   SetState("vm-a", AWAITING_RRC);

   Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   // A slave still stores the configuration and logs that it finished; only the requeuing is left
   // to the master.
   Become(kSlave);
   Configure(config);
   EXPECT_EQ(StateOf("vm-a"), AWAITING_RRC);
   EXPECT_EQ(manager_->GetClusterConfig().GetPtr(), config.GetPtr());
   EXPECT_TRUE(LoggedLine(kLogVerbose, "Finish processing new config"));

   Become(kMaster);
   // The same configuration object is handed over again, and it still requeues the VM: the manager
   // does not skip a configuration it already holds.
   Configure(config);
   EXPECT_EQ(StateOf("vm-a"), TO_BE_PLACED);
}

TEST_F(PlacementManagerTest, ACompatibilityChangeRequeuesVmsWithoutAnAttempt) {
   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}, {"vm-b", PlacementType::VmFailover}});
   SetState("vm-a", AWAITING_RRC);
   StartAttempt("vm-b");
   SetState("vm-b", BEING_PLACED);

   Vask::Notifications::Notification<Vask::Notifications::CompatListChange> n(
      new Vask::Notifications::CompatListChange());
   manager_->Handle(&n);
   EXPECT_EQ(StateOf("vm-a"), TO_BE_PLACED);
   EXPECT_EQ(StateOf("vm-b"), BEING_PLACED);
   EXPECT_TRUE(LoggedLine(Brask::Service::kLogTrivia, "Reset Vm vm-a to ToBePlaced"));
   // vm-b is missing from both numbers, because the total counts only VMs without a running
   // attempt.
   EXPECT_TRUE(LoggedLine(kLogVerbose, "Reset 1 VMs to ToBePlaced state out of 1 VMs without pending execution"));
}

TEST_F(PlacementManagerTest, TheVmsBeingPlacedAreThoseWithARunningAttempt) {
   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}, {"vm-b", PlacementType::VmFailover}});
   EXPECT_FALSE(manager_->SetExecutionHost("vm-a", "host-7"));  // no attempt yet
   StartAttempt("vm-a", "host-5");
   EXPECT_TRUE(manager_->SetExecutionHost("vm-a", "host-7"));
   EXPECT_FALSE(manager_->SetExecutionHost("vm-unknown", "host-7"));

   // Starts with a stale entry to show that the result replaces what the caller's map held. The
   // expected host is host-5, where the attempt started, although SetExecutionHost has since named
   // host-7.
   PlacementManagerImpl::ExecutingVms out{{"stale", {"host-9", PlacementType::VmReservation}}};
   manager_->GetVmsBeingPlaced(out);
   PlacementManagerImpl::ExecutingVms expected{{"vm-a", {"host-5", PlacementType::VmFailover}}};
   EXPECT_EQ(out, expected);
   EXPECT_TRUE(LoggedLine(kLogVerbose, "1 Vms are being placed"));
}

TEST_F(PlacementManagerTest, TheDumpIsTheMastersOnly) {
   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}});
   StartAttempt("vm-a", "host-5");
   // Taken from the manager's own settings, so the expected text does not depend on how the VM
   // defaults are serialized.
   const std::string defaults = ZarvCommon::SerializeObject(manager_->GetSettings()->_clusterVmDefaults.GetPtr());
   // Compares the whole text, so any change to the dump's layout or to a default setting shows up
   // here. Starting the attempt is enough for the record to read BeingPlaced with one attempt; no
   // state is set by hand.
   EXPECT_EQ(Dump(),
             "\nMODULE = PlacementManagerImpl\n"
             "\n PlacementPolicySettings \n"
             "\t _reevaluationIntervalSeconds = 60\n"
             "\t _executionTimeoutSeconds = 480\n"
             "\t _initialExpBackOffSeconds = 60\n"
             "\t _delayRecordRemovalSeconds = 65\n"
             "\t _isFailoverEnabled = true\n"
             "\t _isHostMonitoringEnabled = true\n"
             "\t _clusterVmDefaults = [ " +
                defaults +
                " ]\n"
                "\t _teskVmSettings = { \n"
                "\t }\n"
                "\t _failoverHosts = [ ]\n"
                "\n Record Repository \n"
                "\n Vms\n"
                "\t VmId = vm-a \n"
                "\t\t Type = VmFailover, Status = BeingPlaced, numAtt = 1\n"
                "\t\t Finish = 0, pHost = host-5, 3Host = , Fault = N/A\n"
                "\n Requests\n");

   Become(kSlave);
   EXPECT_EQ(Dump(), "");
}

TEST_F(PlacementManagerTest, TheModuleStartPublishesAManagerThatHearsTheCluster) {
   ScopedRemotePlacement off(false);
   // Creates a manager of its own, apart from the fixture's, and makes it the published instance.
   ASSERT_TRUE(Vask::Placement::PlacementManager::Init());
   Ref<PlacementManagerImpl> published = PlacementManagerImpl::GetImplInstance();
   ASSERT_TRUE(published);
   EXPECT_FALSE(published->GetPlacementService());

   // Subscribed: a configuration announced to everyone reaches it.
   Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   // Goes through the announcement instead of calling Handle, so the check passes only if start-up
   // subscribed the manager. The configuration must have arrived by the time the call returns.
   Vask::Notifications::Announce<Vask::Notifications::ClusterConfigChange>(
      new Vask::Notifications::ClusterConfigChange(config, Vask::ClusterOptions()));
   EXPECT_EQ(published->GetClusterConfig().GetPtr(), config.GetPtr());

   // The published manager outlives this test unless it is shut down and the published reference
   // emptied, and later tests would then share it.
   published->Shutdown();
   Vask::Placement::PlacementManager::Publish({});
}

TEST(AddNotPlacedVmInfoTest, FillsTheRecordAndTheHostOnlyWhenGiven) {
   Ref<Pektra::MethodFault> fault(new Tamsk::Fault::NoCompatibleHost());
   Ref<Pektra::MethodFault> eventFault(new Tamsk::Fault::InsufficientResourcesFault());
   Pektra::DataArray<Vask::NotPlacedVmInfo> out;
   // This form takes a separate event fault and a host. The shorter one below uses its single
   // fault for both fields and leaves the host unset.
   Vask::Placement::AddNotPlacedVmInfo("vm-1", Vask::NotPlacedVmInfo::VmStatus::VmCannotPlace, "VmFailover",
                                       fault.GetPtr(), eventFault.GetPtr(), "host-3", out);
   Vask::Placement::MakeNotPlacedVmInfo("vm-2", Vask::NotPlacedVmInfo::VmStatus::WaitingForDependencies,
                                        "FtRestartSecondary", fault.GetPtr(), out);
   // Stops the test on a wrong length, because the entries are dereferenced right after.
   ASSERT_EQ(out.GetLength(), 2u);
   const Vask::NotPlacedVmInfo *first = out.Get(0);
   EXPECT_EQ(first->vm, "vm-1");
   EXPECT_EQ(first->vmStatus, "VmCannotPlace");
   EXPECT_EQ(first->placementType, "VmFailover");
   EXPECT_EQ(first->fault.GetPtr(), fault.GetPtr());
   EXPECT_EQ(first->eventFault.GetPtr(), eventFault.GetPtr());
   EXPECT_TRUE(first->host.isSet);
   EXPECT_EQ(first->host.value, "host-3");
   const Vask::NotPlacedVmInfo *second = out.Get(1);
   EXPECT_EQ(second->vmStatus, "WaitingForDependencies");
   EXPECT_EQ(second->eventFault.GetPtr(), fault.GetPtr());
   EXPECT_FALSE(second->host.isSet);
}

}  // namespace
}  // namespace PlacementTesting
