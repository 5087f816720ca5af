/*
 * Provides two gmock classes for the two sides of the cluster manager: one implements the
 * interface offered to the agent, the other the services its own parts call back on. Neither
 * delegates, so a call without an action gets gmock's default: zero, false, an empty string or a
 * default-constructed object. Output parameters then keep what the caller put in them, and
 * callbacks are not run. IsIsolated, GetMaster, GetHostInfo and GetFaultDomainId exist on both
 * classes, and the mocks share no state, so a test that uses both must script them alike.
 */
#pragma once

// The cluster manager as the rest of the agent sees it.

#include <gmock/gmock.h>

#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"

namespace ClusterMocks {

// Each method is marked override, so a signature changed in ClusterManager but not here fails to
// compile. Expectations are verified when the mock is destroyed; a reference that outlives the
// test puts that check off.
class MockClusterManager : public Vask::Cluster::ClusterManager, public Brask::ObjectImpl {
public:
   using ClusterMaster = Vask::Cluster::ClusterMaster;

   MOCK_METHOD(void, Start, (), (override));
   MOCK_METHOD(void, SetHostId, (const std::string &), (override));
   // Answers through its argument, so a test sets it with SetArgReferee<0>, while GetLocalHostId
   // of the services mock returns its string and takes Return.
   MOCK_METHOD(void, GetHostId, (std::string &), (override));
   MOCK_METHOD(std::string, GetFaultDomainId, (), (override));
   MOCK_METHOD(void, GetHostList, (Brask::Ref<Vask::HostList> &), (override));
   MOCK_METHOD(void, GetHostMap, (HostMap &), (override));
   MOCK_METHOD(uint64_t, GetHostListVersion, (), (override));
   MOCK_METHOD(void, SetHostList, (Vask::HostList *), (override));
   MOCK_METHOD(void, GetMaster, (Brask::Ref<ClusterMaster> &), (override));
   MOCK_METHOD(void, GetSlaves, (SlaveMap &), (override));
   MOCK_METHOD(void, SetVmMetadata, (Vask::VirtualMachineMetadata *, bool), (override));
   MOCK_METHOD(uint64_t, GetVmMetadataVersion, (), (override));
   MOCK_METHOD(void, SetClusterConfig, (Vask::ConfigInfoEx *), (override));
   MOCK_METHOD(bool, SetKvStore, (Vask::KvStore *, const std::string &, bool), (override));
   MOCK_METHOD(bool, SetKey, (const std::string &, const std::string &), (override));
   MOCK_METHOD(bool, GetKey, (const std::string &, std::string &), (override));
   MOCK_METHOD(bool, DeleteKey, (const std::string &), (override));
   MOCK_METHOD(void, WatchKey, (const std::string &, const KeyWatcher &, bool), (override));
   MOCK_METHOD(uint64_t, GetClusterConfigVersion, (), (override));
   MOCK_METHOD(bool, GetHostInfo, (const std::string &, Brask::Ref<Vask::HostInfo> &), (override));
   MOCK_METHOD(void, GetHeartbeatDatastoreCounts, (uint32_t &, uint32_t &), (override));
   // The result and the callback are separate answers: with no action the method returns false and
   // the callback stays silent. A test that goes on to the lock state needs an action that also
   // calls the callback or saves it for later.
   MOCK_METHOD(bool, CheckIfDatastoreLocked, (const std::string &, const LockStateCallback &), (override));
   MOCK_METHOD(void, GetIsolationAddresses, (std::set<std::string> &), (override));
   MOCK_METHOD(void, UpdateIsolationAddresses, (const Vask::ClusterOptions &), (override));
   MOCK_METHOD(bool, IsHeartbeatDatastore, (const std::string &), (override));
   MOCK_METHOD(bool, CreatePowerOffFile, (const std::string &, const PowerOffFileCallback &), (override));
   MOCK_METHOD(uint32_t, CancelStatus, (const std::string &), (override));
   MOCK_METHOD(bool, CheckPowerOffFile, (const std::string &, const PowerOffFileCallback &), (override));
   MOCK_METHOD(void, RemovePowerOffFile, (const std::string &), (override));
   MOCK_METHOD(bool, IsPelvoEnabled, (), (override));
   MOCK_METHOD(bool, IsIsolated, (), (override));
   MOCK_METHOD(bool, HasRecentLockChange, (const std::string &), (override));
   // False without an action, as is HasQuorum, so the bare mock describes a cluster whose slaves
   // are not all live and that has no quorum. Tests of the normal case must set both.
   MOCK_METHOD(bool, AllSlavesLive, (), (override));
   MOCK_METHOD(bool, HasPartitionedSlaves, (), (override));
   MOCK_METHOD(bool, HasQuorum, (), (override));
   MOCK_METHOD(void, EnableElection, (bool), (override));
   MOCK_METHOD(void, ForceMaster, (), (override));
   MOCK_METHOD(void, SetElectionHold, (), (override));
   MOCK_METHOD(void, GetLocalSkarnics, (std::vector<std::string> &), (override));
};

// What the election, the slaves and the datastore objects call on the cluster manager.
class MockClusterManagerServices : public Vask::Cluster::ClusterManagerServices, public Brask::ObjectImpl {
public:
   MOCK_METHOD(void, ChangeElectionState, (uint64_t, uint32_t, const Brask::Ref<Vask::Cluster::ClusterMaster> &),
               (override));
   MOCK_METHOD(void, QueueSlaveStateChange, (Vask::Cluster::ClusterSlave *, uint32_t), (override));
   MOCK_METHOD(void, MarkSlaveUnreachable, (Vask::Cluster::ClusterSlave *), (override));
   // The work is dropped unless an action runs it. Running it inside the action puts it on the
   // caller's thread, where it would deadlock if the caller holds a plain mutex that the work also
   // takes; saving it lets the test run it afterwards.
   MOCK_METHOD(void, QueueIo, (bool, const std::string &, const IoWork &), (override));
   MOCK_METHOD(std::string, BuildAgentDirectoryPath, (const std::string &), (override));
   MOCK_METHOD(int, GetAgentDirectory, (const std::string &, bool, std::string &), (override));
   // With the default false, the flag, the set and the last number keep the caller's values, so a
   // test of the success path must write all three and return true.
   MOCK_METHOD(bool, GetLocalPoweredOnVms, (uint64_t, bool &, std::set<std::string> &, uint64_t &), (override));
   MOCK_METHOD(void, CleanupHBDatastoresDone, (), (override));
   MOCK_METHOD(bool, GetHostProduct, (std::string &, std::string &), (override));
   // What the master's slave objects use.
   MOCK_METHOD(Brask::Ref<Vask::Cluster::ClusterPing>, GetPing, (), (override));
   MOCK_METHOD(Vask::Cluster::HostPinger::Callback, GetPingReplyCallback, (), (override));
   MOCK_METHOD(Vask::Cluster::SlaveLivenessSettings, GetSlaveLivenessSettings, (), (override));
   MOCK_METHOD(bool, StartHBDatastoreChecking, (const std::string &, Vask::Cluster::ClusterSlave *), (override));
   MOCK_METHOD(void, StopHBDatastoreChecking, (const std::string &, Vask::Cluster::ClusterSlave *), (override));
   MOCK_METHOD(void, ReleaseSlaveProxies, (Vask::Cluster::ClusterSlave *), (override));
   // What the election calls.
   MOCK_METHOD(bool, IsIsolated, (), (override));
   MOCK_METHOD(bool, IsIsolationPending, (), (override));
   MOCK_METHOD(void, ClearIsolation, (), (override));
   // An action for a successful connection does two things: it fills the master reference,
   // argument 4 counted from 0, and returns true. The default leaves the reference alone and does
   // not call the watch.
   MOCK_METHOD(bool, ConnectToMaster,
               (const std::string &, uint32_t, uint64_t, const std::string &,
                Brask::Ref<Vask::Cluster::ClusterMaster> &, const ConnectWatch &),
               (override));
   MOCK_METHOD(bool, IsBadIP, (const std::string &, uint8_t &), (override));
   MOCK_METHOD(void, MarkUnreachable, (const std::string &), (override));
   MOCK_METHOD(void, ClearUnreachable, (const std::string &), (override));
   MOCK_METHOD(int32_t, GetAccessibleDatastoreCount, (), (override));
   MOCK_METHOD(bool, ConfigureFirewall, (bool, uint32_t, uint32_t), (override));
   MOCK_METHOD(void, LogEvent, (Tamsk::Event::EventEx *), (override));
   MOCK_METHOD(void, LogEventAsync, (const Brask::Ref<Tamsk::Event::EventEx> &), (override));
   MOCK_METHOD(bool, VerifyThumbprint, (MsgConnection *), (override));
   // What the datastore objects use.
   MOCK_METHOD(void, ReportDatastoreLockChange,
               (Vask::Cluster::ClusterDatastore *, uint32_t, const std::set<std::string> &,
                const std::set<std::string> &),
               (override));
   MOCK_METHOD(void, DatastoreUnlockedLocally, (const std::string &), (override));
   MOCK_METHOD(void, SendFailedAcquire, (MsgConnection *, const std::string &, uint32_t, uint32_t), (override));
   MOCK_METHOD(bool, IsUnlockPending, (const std::string &), (override));
   // A string stream cannot be copied, so SaveArg does not work on the last argument; an action
   // has to take its str() during the call.
   MOCK_METHOD(void, SendChangeProtectReply, (MsgConnection *, bool, int32_t, uint32_t, std::ostringstream &),
               (override));
   MOCK_METHOD(std::string, GetLocalHostId, (), (override));
   MOCK_METHOD(void, QueuePowerOnListChange, (const Brask::Ref<Vask::Cluster::SlavePowerOnListChange> &), (override));
   MOCK_METHOD(std::string, GetFaultDomainId, (), (override));
   // What the persistence's fetch calls.
   MOCK_METHOD(void, GetMaster, (Brask::Ref<Vask::Cluster::ClusterMaster> &), (override));
   MOCK_METHOD(bool, GetHostInfo, (const std::string &, Brask::Ref<Vask::HostInfo> &), (override));
   // What the protected lists ask of the inventory.
   MOCK_METHOD(bool, GetInventoryVm, (const std::string &, Vask::Inventory::Vm &), (override));
   MOCK_METHOD(bool, GetInventoryDatastoreMoId, (const std::string &, std::string &), (override));
   MOCK_METHOD(std::string, DsPathToFilePath, (const std::string &, bool), (override));
   // An empty reference unless an action returns one. HalMocks::FakeVmMetadataManager derives from
   // this type and can be returned to keep the metadata in memory.
   MOCK_METHOD(Brask::Ref<HalVmMetadataManager>, GetVmMetadataManager, (), (override));
};

}  // namespace ClusterMocks
