#pragma once

// The one object through which the rest of the agent sees the cluster: this host's role, the other
// agents, the replicated cluster data and the datastores. Reached through Get() once the cluster
// module has started.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

class MsgConnection;

namespace MsgLib {
class Msg;
}

namespace Vask {
class ConfigInfoEx;
class HostInfo;
class HostList;
class KvStore;
class VirtualMachineMetadata;
struct ClusterOptions;
}  // namespace Vask

namespace Vask {
namespace Cluster {

class ClusterHostInfo;
class ClusterMaster;
class ClusterSlave;

class ClusterManager : public virtual Brask::Object {
public:
   // A datastore's lock as the lock check and the lock changes report it.
   enum LockState : uint32_t {
      kLockNone = 0,
      kLockedByThisHost = 1,
      kLockedByOtherHost = 2,
      kUnlocked = 3,
      kLockError = 4,
   };

   // What the power-off file callbacks are told.
   enum PowerOffFileOpStatus : uint32_t {
      kPowerOffFileDone = 0,
      kNoPowerOffFile = 1,
      kPowerOffFileError = 2,
      kPowerOffFileTimeout = 3,
   };

   // The common base of the handles on other agents.
   class RemoteHost : public virtual Brask::Object {
   public:
      virtual void SendMsg(MsgLib::Msg *msg) = 0;
      virtual std::string GetHostId() = 0;
   };

   using HostMap = std::map<std::string, Brask::Ref<ClusterHostInfo>>;
   using SlaveMap = std::map<std::string, Brask::Ref<ClusterSlave>>;
   using LockStateCallback = std::function<void(const std::string &datastorePath, LockState state)>;
   using PowerOffFileCallback = std::function<void(const std::string &vmPath, PowerOffFileOpStatus status)>;
   using KeyWatcher = std::function<void(const std::string &key)>;

   virtual void Start() = 0;
   virtual void SetHostId(const std::string &hostId) = 0;
   virtual void GetHostId(std::string &hostId) = 0;
   virtual std::string GetFaultDomainId() = 0;
   virtual void GetHostList(Brask::Ref<Vask::HostList> &hostList) = 0;
   virtual void GetHostMap(HostMap &hosts) = 0;
   virtual uint64_t GetHostListVersion() = 0;
   virtual void SetHostList(Vask::HostList *hostList) = 0;
   virtual void GetMaster(Brask::Ref<ClusterMaster> &master) = 0;
   virtual void GetSlaves(SlaveMap &slaves) = 0;
   virtual void SetVmMetadata(Vask::VirtualMachineMetadata *metadata, bool update) = 0;
   virtual uint64_t GetVmMetadataVersion() = 0;
   virtual void SetClusterConfig(Vask::ConfigInfoEx *config) = 0;
   // The three writes are true once a slave has taken the new store over.
   virtual bool SetKvStore(Vask::KvStore *store, const std::string &deletedKey, bool update) = 0;
   virtual bool SetKey(const std::string &key, const std::string &value) = 0;
   virtual bool GetKey(const std::string &key, std::string &value) = 0;
   virtual bool DeleteKey(const std::string &key) = 0;
   virtual void WatchKey(const std::string &key, const KeyWatcher &callback, bool watch) = 0;
   virtual uint64_t GetClusterConfigVersion() = 0;
   virtual bool GetHostInfo(const std::string &hostId, Brask::Ref<Vask::HostInfo> &info) = 0;
   virtual void GetHeartbeatDatastoreCounts(uint32_t &total, uint32_t &active) = 0;
   virtual bool CheckIfDatastoreLocked(const std::string &datastorePath, const LockStateCallback &callback) = 0;
   virtual void GetIsolationAddresses(std::set<std::string> &addresses) = 0;
   virtual void UpdateIsolationAddresses(const Vask::ClusterOptions &options) = 0;
   virtual bool IsHeartbeatDatastore(const std::string &datastorePath) = 0;
   virtual bool CreatePowerOffFile(const std::string &vmPath, const PowerOffFileCallback &callback) = 0;
   virtual uint32_t CancelStatus(const std::string &vmPath) = 0;
   virtual bool CheckPowerOffFile(const std::string &vmPath, const PowerOffFileCallback &callback) = 0;
   virtual void RemovePowerOffFile(const std::string &vmPath) = 0;
   virtual bool IsPelvoEnabled() = 0;
   virtual bool IsIsolated() = 0;
   virtual bool HasRecentLockChange(const std::string &datastorePath) = 0;
   virtual bool AllSlavesLive() = 0;
   virtual bool HasPartitionedSlaves() = 0;
   virtual bool HasQuorum() = 0;
   virtual void EnableElection(bool enable) = 0;
   virtual void ForceMaster() = 0;
   virtual void SetElectionHold() = 0;
   virtual void GetLocalSkarnics(std::vector<std::string> &skarnics) = 0;

   // The module start: makes the single instance, initialises it, publishes it and subscribes it to
   // its five change types. Always true.
   static bool Create();
   // The published instance; empty before Create.
   static Brask::Ref<ClusterManager> Get();
   // What Create publishes; the rooms that use the cluster reach it through Get alone.
   static void Publish(const Brask::Ref<ClusterManager> &manager);
   // Tests only: publishes a manager of the test's own (empty: none).
   static void PublishForTest(const Brask::Ref<ClusterManager> &manager);
   // Throws InvalidArgument, with an error line that names the field, when a text of a host list
   // from the API (or the local host id, when given) holds a control character: those texts reach
   // the log, the state dump and the stored list file as they are, where a line break would make
   // a line of its own.
   static void CheckHostListTexts(const Vask::HostList &list, const std::string *hostId = nullptr);
};

// The slave's handle on its master.
class ClusterMaster : public ClusterManager::RemoteHost, public Brask::ObjectImpl {
public:
   ClusterMaster(const Brask::Ref<MsgConnection> &connection, const std::string &hostId);
   ~ClusterMaster() override;

   void SendMsg(MsgLib::Msg *msg) override;
   std::string GetHostId() override { return _hostId; }
   MsgConnection *GetConnection() const noexcept { return _connection.GetPtr(); }

private:
   Brask::Ref<MsgConnection> _connection;
   std::string _hostId;
};

}  // namespace Cluster
}  // namespace Vask
