// The local component-protection policy over a real inventory, cluster configuration cache and
// component-protection operations manager: which storage state reaches the manager for a VM, the
// datastore changes and their events, VMs that are not desired protected, and the configuration
// switching the policy's work on and off.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zarv/vask/ravik/interfaces/vmMetadataUtils.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"
#include "zarv/vask/ravik/policies/localVmcpPolicy.h"
#include "zarv/vask/ravik/policies/localVmcpPolicyTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using namespace PolicyTesting;
using namespace Vask::Policies::VmOperations;
using Vask::Inventory::kDsTypeMarro;
using Vask::Inventory::kDsTypeNfs;
using Vask::Inventory::kDsTypePelvo;
using Vask::Notifications::DsStateChange;
using Vask::Notifications::HostAgentCnxChange;
using Vask::Notifications::VmStateChange;

// The path does not decide which datastore a VM uses. That comes from the ids passed to
// AddPoweredOnVm, so one test puts this VM on datastore-9 despite its ds-1 path.
const std::string kVm1 = "/dunmar/volumes/ds-1/vm-1/vm-1.cfg";
const std::string kVm2 = "/dunmar/volumes/ds-1/vm-2/vm-2.cfg";

class LocalVmcpPolicyTest : public VmcpPolicyFixture {
protected:
   // VMCP on; kVm1 and kVm2 watched on the accessible "datastore-1".
   Ref<Vask::Inventory::Datastore> TwoVmsOnOneDatastore() {
      StartVmcp();
      Ref<Vask::Inventory::Datastore> ds = AddDs("/dunmar/volumes/ds-1", "datastore-1", "");
      AddPoweredOnVm(kVm1, {"datastore-1"});
      AddPoweredOnVm(kVm2, {"datastore-1"});
      // Both VMs go through ProcessVm while the datastore is still healthy. This fills the
      // policy's datastore-to-VMs map, through which a later datastore change reaches them.
      policy_->ProcessVm(Power(0), Key(kVm1));
      policy_->ProcessVm(Power(0), Key(kVm2));
      return ds;
   }
};

// --- Storage state of one VM ---------------------------------------------------------------------

struct StorageCase {
   const char *name;
   // (inaccessible reason or "" for accessible, type) of each datastore the VM uses.
   std::vector<std::pair<std::string, uint32_t>> datastores;
   std::vector<uint32_t> requested;  // by ProcessVm, in ascending order
   uint32_t recorded;  // the manager's storage state afterwards
};

// All cases run in one policy, each with its own VM and datastores, so that no case sees the state
// of another. In "both", two states are requested for the VM and PermanentDeviceLoss is the one
// left in the manager's table.
TEST_F(LocalVmcpPolicyTest, AVmsStorageStateFollowsItsWorstDatastore) {
   const std::vector<StorageCase> cases = {
      {"healthy", {{"", kDsTypeNfs}, {"", kDsTypeNfs}}, {}, ComponentNone},
      {"apd start is healthy", {{"AllPathsDown_Start", kDsTypeNfs}}, {}, ComponentNone},
      {"apd timeout", {{"AllPathsDown_Timeout", kDsTypeNfs}, {"", kDsTypeNfs}}, {ApdTimeout}, ApdTimeout},
      {"pdl", {{"PermanentDeviceLoss", kDsTypeNfs}}, {PermanentDeviceLoss}, PermanentDeviceLoss},
      {"both",
       {{"PermanentDeviceLoss", kDsTypeNfs}, {"AllPathsDown_Timeout", kDsTypeNfs}},
       {ApdTimeout, PermanentDeviceLoss},
       PermanentDeviceLoss},
      {"virtual volumes never fail", {{"PermanentDeviceLoss", kDsTypeMarro}}, {}, ComponentNone},
      {"distributed storage is left to its own check", {{"PermanentDeviceLoss", kDsTypePelvo}}, {}, ComponentNone},
      {"an unknown reason is healthy", {{"Flaky", kDsTypeNfs}}, {}, ComponentNone},
   };
   StartVmcp();
   int n = 0;
   for (const StorageCase &c : cases) {
      SCOPED_TRACE(c.name);
      // The counter goes up before the datastore loop, so the first case uses vm-1 with
      // datastore-1-0 and datastore-1-1. The "Flaky" case is the eighth and gets datastore-8-0, a
      // name the log check after the loop spells out. Adding or removing a case before it changes
      // that name.
      std::string vm = "/dunmar/volumes/ds-1/vm-" + std::to_string(++n) + "/vm.cfg";
      std::vector<std::string> moIds;
      for (size_t i = 0; i < c.datastores.size(); ++i) {
         std::string moId = "datastore-" + std::to_string(n) + "-" + std::to_string(i);
         const auto &[reason, type] = c.datastores[i];
         AddDs("/dunmar/volumes/ds-" + moId, moId, reason, type);
         moIds.push_back(moId);
      }
      AddPoweredOnVm(vm, moIds);
      // Forgets the lines of the previous case. The "Flaky" error line is still there after the
      // loop only because its case runs last, so a new case belongs before it.
      capture_.Clear();
      policy_->ProcessVm(Power(0), Key(vm));
      EXPECT_EQ(Requested(vm), c.requested);
      EXPECT_EQ(StorageState(vm), c.recorded);
      // The VM is mapped to each datastore it uses, whether healthy, failed or of a type whose
      // failures are not requested here.
      EXPECT_EQ(DatastoresOf(vm), std::set<std::string>(moIds.begin(), moIds.end()));
   }
   EXPECT_TRUE(PolicyLogged(Brask::Service::kLogError,
                            "DS /dunmar/volumes/ds-datastore-8-0 is inaccessible with invalid "
                            "reason Flaky. Treat it as OK."));
}

// The power codes seen here are 0 for on, 1 for off and 2 for unknown. The datastore is failed
// from the start, so a watched VM shows PermanentDeviceLoss and an unwatched one ComponentNone.
TEST_F(LocalVmcpPolicyTest, PowerStatesDecideWhetherAVmIsWatched) {
   StartVmcp();
   AddDs("/dunmar/volumes/ds-9", "datastore-9", "PermanentDeviceLoss");
   AddPoweredOnVm(kVm1, {"datastore-9"});
   policy_->ProcessVm(Power(0), Key(kVm1));
   ASSERT_EQ(StorageState(kVm1), PermanentDeviceLoss);

   // Unknown: left as it is.
   policy_->ProcessVm(Power(2), Key(kVm1));
   EXPECT_EQ(StorageState(kVm1), PermanentDeviceLoss);
   EXPECT_EQ(DatastoresOf(kVm1).size(), 1u);
   // Powered off or unset: no longer watched, and gone from both maps.
   for (const Pektra::Optional<uint32_t> &power : {Power(1), Pektra::Optional<uint32_t>()}) {
      // Each pass starts the watch again and asserts that it took hold. Without this the unset
      // case would pass merely because the powered-off case had already cleaned up.
      policy_->ProcessVm(Power(0), Key(kVm1));
      ASSERT_EQ(StorageState(kVm1), PermanentDeviceLoss);
      policy_->ProcessVm(power, Key(kVm1));
      EXPECT_EQ(StorageState(kVm1), ComponentNone);
      EXPECT_TRUE(DatastoresOf(kVm1).empty());
      EXPECT_TRUE(UsersOf("datastore-9").empty());
   }

   // Without datastores in use: only the line.
   AddPoweredOnVm(kVm2, {});
   // AddPoweredOnVm stores an empty map here, not a null one, so this is the case of a known but
   // empty list of datastores.
   policy_->ProcessVm(Power(0), Key(kVm2));
   EXPECT_TRUE(PolicyLogged(kLogWarning, "VM " + kVm2 + " has no datastores in use"));
   EXPECT_TRUE(Requested(kVm2).empty());
}

// --- Datastore changes ---------------------------------------------------------------------------

TEST_F(LocalVmcpPolicyTest, ADatastoreChangeReevaluatesItsVmsAndClearsOncePerInaccessiblePeriod) {
   Ref<Vask::Inventory::Datastore> ds = TwoVmsOnOneDatastore();

   // APD start: tracked as inaccessible, its VMs healthy.
   SetReason(ds, "AllPathsDown_Start");
   // Drops the lines written so far, so that Requested returns just what this delivery causes.
   capture_.Clear();
   Deliver(Inaccessible("/dunmar/volumes/ds-1", "datastore-1"));
   EXPECT_EQ(policy_->GetInaccessibleDatastores().count("datastore-1"), 1u);
   // A datastore change asks for ComponentOk even when the VM is healthy. The first ProcessVm of a
   // healthy VM asks for nothing, as the storage cases above expect.
   EXPECT_EQ(Requested(kVm1), (std::vector<uint32_t>{ComponentOk}));
   EXPECT_EQ(Requested(kVm2), (std::vector<uint32_t>{ComponentOk}));

   // The timeout: each VM gets it and its failure event.
   SetReason(ds, "AllPathsDown_Timeout");
   capture_.Clear();
   Deliver(Inaccessible("/dunmar/volumes/ds-1", "datastore-1"));
   EXPECT_EQ(StorageState(kVm1), ApdTimeout);
   EXPECT_EQ(StorageState(kVm2), ApdTimeout);
   // The list has one entry per VM and no VM id, so the order in which the VMs are visited does
   // not matter. It holds all events since the fixture was built, so it also shows that the APD
   // start posted none.
   EXPECT_EQ(EventTypes(), (std::vector<std::string>{"com.velmor.dovc.HA.VmcpStorageFailureDetectedForVm apdTimeout",
                                                     "com.velmor.dovc.HA.VmcpStorageFailureDetectedForVm apdTimeout"}));

   // Back: one cleared event, the set emptied, the VMs asked healthy again.
   SetReason(ds, "");
   Deliver(Accessible("/dunmar/volumes/ds-1", "datastore-1"));
   // The same change a second time. The one-element list below would fail if the repeat posted
   // another cleared event.
   Deliver(Accessible("/dunmar/volumes/ds-1", "datastore-1"));
   EXPECT_EQ(EventTypes(), (std::vector<std::string>{"com.velmor.dovc.HA.VmcpStorageFailureCleared"}));
   EXPECT_TRUE(policy_->GetInaccessibleDatastores().empty());
   // The manager does not fall back to ComponentNone here. A VM recorded as ApdTimeout that is
   // asked healthy again is recorded as ApdRecoveredAfterTimeout.
   EXPECT_EQ(StorageState(kVm1), ApdRecoveredAfterTimeout);
}

TEST_F(LocalVmcpPolicyTest, AnInaccessibleDatastoreWithoutARecordTimesItsVmsOut) {
   StartVmcp();
   Ref<Vask::Inventory::Datastore> ds = AddDs("/dunmar/volumes/ds-1", "datastore-1", "");
   AddPoweredOnVm(kVm1, {"datastore-1"});
   policy_->ProcessVm(Power(0), Key(kVm1));
   // Just the inventory record goes. The policy's maps, filled by ProcessVm above, still tie
   // datastore-1 to the VM, so the change below can find it.
   ForgetDatastore("/dunmar/volumes/ds-1");

   // The change carries the default reason AllPathsDown_Start, which counts as healthy when a
   // record exists. With no record to consult, the VM is timed out all the same.
   Deliver(Inaccessible("/dunmar/volumes/ds-1", "datastore-1"));
   EXPECT_EQ(StorageState(kVm1), ApdTimeout);

   // A virtual-volume path is never taken for a timeout.
   Deliver(Inaccessible("/dunmar/volumes/marro:ds-2", "datastore-1"));
   // The change reaches the VM through the id datastore-1, although its path names another
   // datastore. Being asked healthy after ApdTimeout leaves the recovered state.
   EXPECT_EQ(StorageState(kVm1), ApdRecoveredAfterTimeout);
}

// Each of the first four changes starts as a valid one and is spoiled in one respect: its host,
// its accessibility data, its id or its change type. They go in as one batch, and a single check
// on the inaccessible set covers them all.
TEST_F(LocalVmcpPolicyTest, ChangesThatAreNotThisHostsOrCarryNothingAreIgnored) {
   StartVmcp();
   AddDs("/dunmar/volumes/ds-1", "datastore-1", "AllPathsDown_Timeout");
   Ref<DsStateChange> remote = Inaccessible("/dunmar/volumes/ds-1", "datastore-1");
   remote->hostId = "host-17.example";
   Ref<DsStateChange> bare = Inaccessible("/dunmar/volumes/ds-1", "datastore-1");
   // The change says nothing about accessibility: the flag is neither 0 nor 1, and the reason is a
   // default TriState, unlike the Null() that Accessible sends.
   bare->_accessible = -1;
   bare->inaccessibleReason = Vask::TriState<std::string>();
   Ref<DsStateChange> noMoId = Inaccessible("/dunmar/volumes/ds-1", "datastore-1");
   noMoId->calydMoId.reset();
   Ref<DsStateChange> locked = Inaccessible("/dunmar/volumes/ds-1", "datastore-1");
   locked->changeType = DsStateChange::LOCKED;
   policy_->ProcessDsStateChanges({remote, bare, noMoId, locked});
   EXPECT_TRUE(policy_->GetInaccessibleDatastores().empty());

   // A datastore no VM uses: only the line.
   Deliver(Inaccessible("/dunmar/volumes/ds-1", "datastore-1"));
   // An unspoiled change from the same builder gets as far as looking for the datastore's VMs, so
   // the four above were dropped for the fields altered in them.
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Datastore datastore-1 has no affected VMs"));
}

TEST_F(LocalVmcpPolicyTest, AVmThatLeftTheInventoryIsDroppedAfterTheWalk) {
   Ref<Vask::Inventory::Datastore> ds = TwoVmsOnOneDatastore();
   // The VM leaves the inventory but stays in the policy's maps, so the datastore change still
   // comes across it.
   ForgetVm(kVm1);
   SetReason(ds, "PermanentDeviceLoss");
   Deliver(Inaccessible("/dunmar/volumes/ds-1", "datastore-1"));
   EXPECT_TRUE(PolicyLogged(kLogWarning, "VM " + kVm1 + " is no longer in the inventory. Disable VMCP monitoring"));
   // The missing VM must not cut the walk short: the other VM on the datastore is still evaluated.
   EXPECT_EQ(StorageState(kVm2), PermanentDeviceLoss);
   EXPECT_EQ(UsersOf("datastore-1"), (std::set<std::string>{kVm2}));
}

// --- Settings and events -------------------------------------------------------------------------

// g++ 12 at -O2 (the tsan build) takes the std::optional<std::string> settings of these braced
// cases for uninitialised strings once their copies are inlined; each is initialised, set or empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(LocalVmcpPolicyTest, SettingsWithoutAReactionPostTheNotTerminatedEventInstead) {
   // One request is made per case. The events are compared in the order they were posted, and
   // recorded is the manager's state after the request.
   struct Case {
      const char *name;
      Ref<VmComponentProtectionSettings> settings;
      ComponentState state;
      std::vector<std::string> events;
      uint32_t recorded;
   };
   // The first case is the only one that keeps its state: ApdTimeout stays recorded without any
   // event when the response is "disabled" and the last setting is "reset". The other three record
   // ComponentNone and post the terminateNotEnabled event, and with "warning" the failure event
   // comes before it.
   const std::vector<Case> cases = {
      {"apd disabled, reset on clear", Vmcp("disabled", "restartAggressive", 180, "reset"), ApdTimeout, {}, ApdTimeout},
      {"apd warning only",
       Vmcp("warning", "restartAggressive", 180, "none"),
       ApdTimeout,
       {"com.velmor.dovc.HA.VmcpStorageFailureDetectedForVm apdTimeout",
        "com.velmor.dovc.HA.VmcpNotTerminateVmWithInaccessibleDatastore terminateNotEnabled"},
       ComponentNone},
      {"pdl warning only",
       Vmcp("restartConservative", "warning"),
       PermanentDeviceLoss,
       {"com.velmor.dovc.HA.VmcpStorageFailureDetectedForVm pdl",
        "com.velmor.dovc.HA.VmcpNotTerminateVmWithInaccessibleDatastore terminateNotEnabled"},
       ComponentNone},
      {"pdl disabled",
       Vmcp("restartConservative", "disabled"),
       PermanentDeviceLoss,
       {"com.velmor.dovc.HA.VmcpNotTerminateVmWithInaccessibleDatastore terminateNotEnabled"},
       ComponentNone},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The first pass enables the policy. Later passes find it enabled and just update it with
      // new settings for the same VM.
      StartVmcp({VmEntry{kVm1, VmSettings(c.settings)}});
      // Throws away whatever starting or updating posted, so that the list below belongs to the
      // request alone.
      TakeEvents();
      // Calls the request directly, so neither the VM nor a datastore needs an inventory record.
      policy_->RequestComponentMonitoring(kVm1, StorageComponent, c.state);
      EXPECT_EQ(EventTypes(), c.events);
      EXPECT_EQ(StorageState(kVm1), c.recorded);
      // The cases share one VM and one manager. Without this reset the ApdTimeout left by the
      // first case would still be recorded when the next one starts.
      vmcp_->MonitorComponent(kVm1, StorageComponent, ComponentNone);
   }
}

// --- Protection and connection -------------------------------------------------------------------
#pragma GCC diagnostic pop

TEST_F(LocalVmcpPolicyTest, AVmNotDesiredProtectedIsTrackedOnceACompatibilityChangeProtectsIt) {
   // Passing false to AddPoweredOnVm leaves the VM out of the dictionary, and that absence is what
   // makes it not desired protected.
   StartVmcp();
   AddDs("/dunmar/volumes/ds-1", "datastore-1", "PermanentDeviceLoss");
   AddPoweredOnVm(kVm1, {"datastore-1"}, false);
   AddPoweredOnVm(kVm2, {"datastore-1"}, false);
   policy_->ProcessVm(Power(0), Key(kVm1));
   policy_->ProcessVm(Power(0), Key(kVm2));
   EXPECT_EQ(policy_->GetUnprotectedVms().size(), 2u);
   EXPECT_TRUE(DatastoresOf(kVm1).empty());
   EXPECT_EQ(StorageState(kVm1), ComponentNone);

   // This writes only the dictionary. The policy takes it up when ProcessCompatListChange runs.
   SetDesiredProtected({kVm1});
   policy_->ProcessCompatListChange();
   EXPECT_EQ(StorageState(kVm1), PermanentDeviceLoss);
   EXPECT_EQ(DatastoresOf(kVm1), (std::set<std::string>{"datastore-1"}));
   // Still not protected: back in the set.
   EXPECT_EQ(policy_->GetUnprotectedVms(), (std::unordered_set<std::string>{kVm2}));
   // SetDesiredProtected adds or overwrites entries and removes none, so kVm1 keeps index 0 and
   // kVm2 gets 1.
   SetDesiredProtected({kVm1, kVm2});
   policy_->ProcessCompatListChange();
   EXPECT_TRUE(policy_->GetUnprotectedVms().empty());
   EXPECT_EQ(StorageState(kVm2), PermanentDeviceLoss);
}

TEST_F(LocalVmcpPolicyTest, EachHostAgentLossStopsEveryVmOnceAndSkipsVmChangesUntilReconnected) {
   StartVmcp();
   AddDs("/dunmar/volumes/ds-1", "datastore-1", "PermanentDeviceLoss");
   AddPoweredOnVm(kVm1, {"datastore-1"});
   const std::string lost = "Lost connection to the host agent. Stop VMCP monitoring for all VMs.";
   // Two rounds show that the line is written once per loss, not once per policy: the count goes
   // from 0 to 1 in the first and from 1 to 2 in the second.
   for (int loss = 1; loss <= 2; ++loss) {
      Cnx(HostAgentCnxChange::kConnected);
      // Connecting must not count as a loss. In the first round it even repeats the connected
      // state that StartVmcp has already set.
      EXPECT_EQ(PolicyCount(kLogInfo, lost), loss - 1);
      policy_->ProcessVm(Power(0), Key(kVm1));
      ASSERT_EQ(StorageState(kVm1), PermanentDeviceLoss);
      Cnx(HostAgentCnxChange::kDisconnected);
      EXPECT_EQ(StorageState(kVm1), ComponentNone);
      EXPECT_EQ(PolicyCount(kLogInfo, lost), loss);
   }
   Ref<VmStateChange> change(new VmStateChange());
   change->_id = kVm1;
   change->_pwrState = 0u;
   policy_->ProcessVmStateChanges({change});
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Disconnected from calyd. Skip processing changes."));
   EXPECT_EQ(StorageState(kVm1), ComponentNone);
   // Connected: the change is handled; one of another host is not.
   Cnx(HostAgentCnxChange::kConnected);
   // The very same change object is sent again, so the connection is the one thing that makes the
   // result differ.
   policy_->ProcessVmStateChanges({change});
   EXPECT_EQ(StorageState(kVm1), PermanentDeviceLoss);
   Ref<VmStateChange> unregistered(new VmStateChange());
   unregistered->_id = "/dunmar/volumes/ds-1/vm-9/vm-9.cfg";
   unregistered->_host = "host-17.example";
   policy_->ProcessVmStateChanges({unregistered});
   ForgetVm(kVm1);
   // The change still says powered on, but with the VM gone from the inventory its watch ends and
   // its map entry is removed.
   policy_->ProcessVmStateChanges({change});
   EXPECT_EQ(StorageState(kVm1), ComponentNone);
   EXPECT_TRUE(DatastoresOf(kVm1).empty());
}

// --- Configuration -------------------------------------------------------------------------------

TEST_F(LocalVmcpPolicyTest, TheConfigurationSwitchesMonitoringAndStillHandsOnAnUnchangedProvider) {
   // Not enabled: nothing.
   Apply(Config(Ha()));
   // The applied configuration already has component protection on. What is lacking is Enable, so
   // the update ends with the log line and the manager gets no provider.
   policy_->UpdateClusterConfig();
   EXPECT_TRUE(PolicyLogged(kLogInfo, "VMCP is disabled. Skip."));
   EXPECT_EQ(ManagerProvider(), nullptr);

   EnableAndDrain();
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Initializing VMCP ..."));
   EXPECT_NE(ManagerProvider(), nullptr);
   // Compares addresses: the manager must hold the very object that VmcpProvider returns, not an
   // equal one.
   EXPECT_EQ(ManagerProvider(), VmcpProvider().GetPtr());

   capture_.Clear();
   Apply(Config(Ha()));
   policy_->UpdateClusterConfig();
   // VmcpProvider is read again after the second Apply, so this would fail if the manager held on
   // to a provider that had since been replaced. The two checks below show that the handover
   // neither restarts nor stops monitoring.
   EXPECT_EQ(ManagerProvider(), VmcpProvider().GetPtr());
   EXPECT_FALSE(PolicyLogged(kLogInfo, "Initializing VMCP ..."));
   EXPECT_FALSE(PolicyLogged(kLogInfo, "Stopped monitoring all VMs' components"));

   Ref<TeskConfigInfo> off = Ha();
   off->vmComponentProtecting = std::string("disabled");
   Apply(Config(off));
   // The policy itself stays enabled. The configuration alone makes this update stop the
   // monitoring.
   policy_->UpdateClusterConfig();
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Stopped monitoring all VMs' components"));

   // Disabled: the provider is dropped, the next enable starts again.
   capture_.Clear();
   // The configuration is on again before Disable, so the second start below depends on Disable
   // and Enable alone.
   Apply(Config(Ha()));
   policy_->Disable();
   DrainPolicies();
   EXPECT_FALSE(policy_->IsPolicyEnabled());
   EnableAndDrain();
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Initializing VMCP ..."));
}

TEST_F(LocalVmcpPolicyTest, TheDumpWritesTheFlagsAndTheBasesOnlyForTheUser) {
   StartVmcp();
   for (uint32_t reason :
        {Vask::Notifications::DumpStateChange::kUser, Vask::Notifications::DumpStateChange::kIsolation}) {
      // With an indent of 4 the object line starts after four spaces and its fields after eight,
      // which the searched texts spell out.
      std::string text = DumpText(reason, 4);
      EXPECT_NE(text.find("    LocalVmcpPolicy = object\n"), std::string::npos) << text;
      EXPECT_NE(text.find("        _isPolicyEnabled = true\n"), std::string::npos) << text;
      bool full = reason == Vask::Notifications::DumpStateChange::kUser;
      // Comparing with full checks both directions: the base class must appear for kUser and must
      // be absent for kIsolation.
      EXPECT_EQ(text.find("        base class = QueueingListener<HostAgentCnxChange>\n") != std::string::npos, full);
      EXPECT_EQ(text.find("        base class = Policy\n") != std::string::npos, full);
      EXPECT_EQ(text.find("QueueingListener<CompatListChange>") != std::string::npos, false);
   }
}

}  // namespace
