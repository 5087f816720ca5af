#pragma once

// The cluster manager's services over two real work queues ("IoWorkQueue", "IoRetryWorkQueue") and
// the directories a test gives as datastores. A test sets the fault-domain id, the locally
// powered-on VMs and the host's product, and waits for the queued file work to end.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterAgentDirectory.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"
#include "zarv/common/vaskWorkQueue.h"

namespace ClusterMocks {

class FakeClusterManager : public Vask::Cluster::ClusterManagerServices, public Brask::ObjectImpl {
public:
   FakeClusterManager()
       : ioQueue(Brask::MakeRef<Vask::WorkQueue>("IoWorkQueue", 20)),
         ioRetryQueue(Brask::MakeRef<Vask::WorkQueue>("IoRetryWorkQueue", 5)) {
      ioQueue->Start(true);
      ioRetryQueue->Start(true);
   }

   // Every change the election reports, in order.
   struct ElectionChange {
      uint64_t electionId;
      uint32_t state;
      Brask::Ref<Vask::Cluster::ClusterMaster> master;
   };
   void ChangeElectionState(uint64_t electionId, uint32_t state,
                            const Brask::Ref<Vask::Cluster::ClusterMaster> &master) override {
      std::lock_guard<std::mutex> hold(lock);
      electionChanges.push_back({electionId, state, master});
   }
   void QueueSlaveStateChange(Vask::Cluster::ClusterSlave *, uint32_t) override {}
   void MarkSlaveUnreachable(Vask::Cluster::ClusterSlave *) override {}

   void QueueIo(bool retry, const std::string &, const IoWork &work) override {
      (retry ? retryItems : ioItems).fetch_add(1);
      {
         std::lock_guard<std::mutex> hold(lock);
         if (holding) {
            held.push_back(work);
            return;
         }
      }
      pending.fetch_add(1);
      (retry ? ioRetryQueue : ioQueue)->Enqueue([this, work] {
         work();
         pending.fetch_sub(1);
      });
   }
   std::string BuildAgentDirectoryPath(const std::string &datastorePath) override {
      return Vask::GetAgentDirectoryPath(datastorePath, GetFaultDomainId());
   }
   int GetAgentDirectory(const std::string &datastorePath, bool create, std::string &directory) override {
      return Vask::Cluster::EnsureAgentDirectory(datastorePath, BuildAgentDirectoryPath(datastorePath), create,
                                                 directory);
   }
   bool GetLocalPoweredOnVms(uint64_t version, bool &isolated, std::set<std::string> &paths,
                             uint64_t &newVersion) override {
      std::lock_guard<std::mutex> hold(lock);
      if (version == poweredOnVersion) {
         return false;
      }
      isolated = this->isolated;
      paths.insert(poweredOn.begin(), poweredOn.end());
      newVersion = poweredOnVersion;
      return true;
   }
   void CleanupHBDatastoresDone() override { cleanupsDone.fetch_add(1); }
   bool GetHostProduct(std::string &version, std::string &build) override {
      std::lock_guard<std::mutex> hold(lock);
      version = productVersion;
      build = productBuild;
      return hasProduct;
   }

   // --- What the election calls ---------------------------------------------------------------
   bool IsIsolated() override { return isolatedHost.load(); }
   bool IsIsolationPending() override { return isolationPending.load(); }
   void ClearIsolation() override { isolationClears.fetch_add(1); }
   // Succeeds unless connectFails is set; the handle has no connection behind it. A connect to
   // the silent master answers nothing: it waits out the connect time-out of the installed clock,
   // asking its watch every 100 ms, and fails.
   bool ConnectToMaster(const std::string &address, uint32_t tcpPort, uint64_t electionId,
                        const std::string &masterHostId, Brask::Ref<Vask::Cluster::ClusterMaster> &master,
                        const ConnectWatch &watch) override {
      {
         std::lock_guard<std::mutex> hold(lock);
         connects.push_back({address, tcpPort, electionId, masterHostId});
         if (connectThrows > 0) {
            --connectThrows;
            throw Brask::Exception("connect failed in a test");
         }
         if (connectFails) {
            return false;
         }
      }
      if (masterHostId == silentMaster) {
         const int64_t until = Brask::System::GetMonotonicMicros() + silentConnectTimeout;
         for (int64_t now = Brask::System::GetMonotonicMicros(); now < until && !silentConnectAbort.load();
              now = Brask::System::GetMonotonicMicros()) {
            const int64_t slice = std::min<int64_t>(now + 100000, until);
            if (watch) {
               if (!watch(slice)) {
                  break;
               }
            } else {
               Brask::System::ClockWait wait(slice);
               const int64_t left = wait.Left();
               if (left > 0) {
                  wait.Block(left);
               }
            }
         }
         silentConnectsEnded.fetch_add(1);
         return false;
      }
      master = Brask::MakeRef<Vask::Cluster::ClusterMaster>(Brask::Ref<MsgConnection>(), masterHostId);
      return true;
   }
   bool IsBadIP(const std::string &address, uint8_t &reason) override {
      std::lock_guard<std::mutex> hold(lock);
      auto it = badAddresses.find(address);
      if (it == badAddresses.end()) {
         return false;
      }
      reason = it->second;
      return true;
   }
   void MarkUnreachable(const std::string &address) override {
      std::lock_guard<std::mutex> hold(lock);
      unreachableMarks.push_back(address);
   }
   void ClearUnreachable(const std::string &address) override {
      std::lock_guard<std::mutex> hold(lock);
      unreachableClears.push_back(address);
   }
   int32_t GetAccessibleDatastoreCount() override { return accessibleDatastores.load(); }
   bool ConfigureFirewall(bool open, uint32_t, uint32_t) override {
      std::lock_guard<std::mutex> hold(lock);
      firewallCalls.push_back(open);
      return !firewallFails;
   }
   void LogEvent(Tamsk::Event::EventEx *) override { eventsLogged.fetch_add(1); }
   void LogEventAsync(const Brask::Ref<Tamsk::Event::EventEx> &event) override {
      std::lock_guard<std::mutex> hold(lock);
      events.push_back(event);
   }

   std::atomic<bool> thumbprintRejected{false};

   struct Connect {
      std::string address;
      uint32_t tcpPort;
      uint64_t electionId;
      std::string hostId;
   };
   template <class T>
   std::vector<T> Copy(const std::vector<T> &items) {
      std::lock_guard<std::mutex> hold(lock);
      return items;
   }
   void SetBadAddress(const std::string &address, uint8_t reason) {
      std::lock_guard<std::mutex> hold(lock);
      badAddresses[address] = reason;
   }
   void SetConnectFails(bool fails) {
      std::lock_guard<std::mutex> hold(lock);
      connectFails = fails;
   }
   void SetConnectThrows(int times) {
      std::lock_guard<std::mutex> hold(lock);
      connectThrows = times;
   }
   void SetFirewallFails(bool fails) {
      std::lock_guard<std::mutex> hold(lock);
      firewallFails = fails;
   }
   std::atomic<bool> isolatedHost{false};
   std::atomic<bool> isolationPending{false};
   // Set before the election starts.
   std::string silentMaster;
   int64_t silentConnectTimeout = 90 * 1000000LL;
   std::atomic<int> silentConnectsEnded{0};
   // Ends a silent connect that has no watch, so that a test can stop its election.
   std::atomic<bool> silentConnectAbort{false};
   std::atomic<int> isolationClears{0};
   std::atomic<int32_t> accessibleDatastores{0};
   std::atomic<int> eventsLogged{0};
   std::vector<ElectionChange> electionChanges;
   std::vector<Connect> connects;
   std::vector<std::string> unreachableMarks;
   std::vector<std::string> unreachableClears;
   std::vector<bool> firewallCalls;
   std::vector<Brask::Ref<Tamsk::Event::EventEx>> events;
   // --- End of what the election calls ---------------------------------------------------------

   // What the master's slave objects use: the pinger a test sets (none by default), replies that
   // go nowhere, the default options, and no datastore that checks a slave's heartbeat.
   Brask::Ref<Vask::Cluster::ClusterPing> GetPing() override { return ping; }
   Vask::Cluster::HostPinger::Callback GetPingReplyCallback() override {
      return [](Vask::Cluster::HostPinger *, const std::string &, const std::string &, uint64_t) {};
   }
   Vask::Cluster::SlaveLivenessSettings GetSlaveLivenessSettings() override { return {}; }
   bool StartHBDatastoreChecking(const std::string &, Vask::Cluster::ClusterSlave *) override { return false; }
   void StopHBDatastoreChecking(const std::string &, Vask::Cluster::ClusterSlave *) override {}
   void ReleaseSlaveProxies(Vask::Cluster::ClusterSlave *) override {}

   // --- Peer trust: the answer a test sets, and how often it was asked -----------------------
   bool VerifyThumbprint(MsgConnection *connection) override {
      verifyCalls.fetch_add(1);
      {
         std::lock_guard<std::mutex> hold(lock);
         if (untrusted && untrusted(connection)) {
            return false;
         }
      }
      return trustPeers.load() && !thumbprintRejected.load();
   }
   // The connections whose certificate the test says is outside the host list, whatever the rest.
   void SetUntrusted(const std::function<bool(MsgConnection *)> &which) {
      std::lock_guard<std::mutex> hold(lock);
      untrusted = which;
   }
   std::function<bool(MsgConnection *)> untrusted;
   std::atomic<bool> trustPeers{true};
   std::atomic<int> verifyCalls{0};
   // --- End of peer trust -----------------------------------------------------------------------

   // --- What the datastore objects use: every call recorded ---------------------------------
   struct LockChange {
      std::string path;
      uint32_t state;
      std::set<std::string> protectedVms;
      std::set<std::string> protectingVms;
   };
   struct FailedAcquire {
      MsgConnection *master;
      std::string path;
      uint32_t status;
      uint32_t error;
   };
   void ReportDatastoreLockChange(Vask::Cluster::ClusterDatastore *datastore, uint32_t state,
                                  const std::set<std::string> &protectedVms,
                                  const std::set<std::string> &protectingVms) override {
      std::lock_guard<std::mutex> hold(lock);
      lockChanges.push_back({DatastorePath(datastore), state, protectedVms, protectingVms});
   }
   void DatastoreUnlockedLocally(const std::string &path) override {
      std::lock_guard<std::mutex> hold(lock);
      unlockedLocally.push_back(path);
   }
   void SendFailedAcquire(MsgConnection *master, const std::string &path, uint32_t status, uint32_t error) override {
      std::lock_guard<std::mutex> hold(lock);
      failedAcquires.push_back({master, path, status, error});
   }
   bool IsUnlockPending(const std::string &) override { return unlockPending.load(); }
   void SendChangeProtectReply(MsgConnection *master, bool success, int32_t error, uint32_t second,
                               std::ostringstream &stream) override {
      std::lock_guard<std::mutex> hold(lock);
      changeProtectReplies.push_back({master, success, error, second, stream.str()});
   }
   struct ChangeProtectReply {
      MsgConnection *master;
      bool success;
      int32_t error;
      uint32_t second;
      std::string text;
   };
   std::vector<ChangeProtectReply> changeProtectReplies;
   std::string GetLocalHostId() override {
      std::lock_guard<std::mutex> hold(lock);
      return localHostId;
   }
   void SetLocalHostId(const std::string &id) {
      std::lock_guard<std::mutex> hold(lock);
      localHostId = id;
   }
   void QueuePowerOnListChange(const Brask::Ref<Vask::Cluster::SlavePowerOnListChange> &change) override {
      std::lock_guard<std::mutex> hold(lock);
      powerOnListChanges.push_back(change);
   }
   std::vector<Brask::Ref<Vask::Cluster::SlavePowerOnListChange>> powerOnListChanges;
   static std::string DatastorePath(Vask::Cluster::ClusterDatastore *datastore) {
      return datastore != nullptr ? datastore->GetPath() : std::string();
   }
   std::vector<LockChange> lockChanges;
   std::vector<std::string> unlockedLocally;
   std::vector<FailedAcquire> failedAcquires;
   std::atomic<bool> unlockPending{false};
   // --- End of what the datastore objects use -------------------------------------------------

   // --- What the persistence's fetch calls: the master handle and host records a test sets ---
   void GetMaster(Brask::Ref<Vask::Cluster::ClusterMaster> &out) override {
      std::lock_guard<std::mutex> hold(lock);
      if (master) {
         out = master;
      }
   }
   bool GetHostInfo(const std::string &hostId, Brask::Ref<Vask::HostInfo> &info) override {
      std::lock_guard<std::mutex> hold(lock);
      auto found = hosts.find(hostId);
      if (found == hosts.end()) {
         return false;
      }
      info = found->second;
      return true;
   }
   void SetMaster(const Brask::Ref<Vask::Cluster::ClusterMaster> &handle) {
      std::lock_guard<std::mutex> hold(lock);
      master = handle;
   }
   void SetHost(const std::string &hostId, const Brask::Ref<Vask::HostInfo> &info) {
      std::lock_guard<std::mutex> hold(lock);
      hosts[hostId] = info;
   }
   // --- End of what the persistence's fetch calls ---

   // --- What the protected lists ask of the inventory: the VMs a test scripts ---
   bool GetInventoryVm(const std::string &cfgPath, Vask::Inventory::Vm &vm) override {
      std::lock_guard<std::mutex> hold(lock);
      inventoryLookups.push_back(cfgPath);
      auto found = inventoryVms.find(cfgPath);
      if (found == inventoryVms.end()) {
         return false;
      }
      vm.id = cfgPath;
      vm.memReservation = found->second.memReservation;
      vm.cpuReservation = found->second.cpuReservation;
      vm.memOverhead = found->second.memOverhead;
      vm.faultDomainId = found->second.faultDomainId;
      vm.hasFaultDomainId = found->second.hasFaultDomainId;
      return true;
   }
   void SetInventoryVm(const std::string &cfgPath, uint64_t mem, uint64_t cpu, uint64_t overhead,
                       const std::string *faultDomainId = nullptr) {
      std::lock_guard<std::mutex> hold(lock);
      Vask::Inventory::Vm &vm = inventoryVms[cfgPath];
      vm.memReservation = mem;
      vm.cpuReservation = cpu;
      vm.memOverhead = overhead;
      vm.hasFaultDomainId = faultDomainId != nullptr;
      vm.faultDomainId = faultDomainId != nullptr ? *faultDomainId : std::string();
   }
   std::vector<std::string> inventoryLookups;
   // --- End of what the protected lists ask of the inventory ---

   // --- What the Pelvo protection metadata asks: the datastore ids a test sets, the datastore
   // monitor's own conversion of VM ids, and the in-memory metadata (null: there is none) ---
   bool GetInventoryDatastoreMoId(const std::string &datastorePath, std::string &moId) override {
      std::lock_guard<std::mutex> hold(lock);
      auto found = datastoreMoIds.find(datastorePath);
      if (found == datastoreMoIds.end()) {
         return false;
      }
      moId = found->second;
      return true;
   }
   std::string DsPathToFilePath(const std::string &dsPath, bool warn) override {
      return Vask::HalDsMonitor::GetInstance().DsPathToFilePath(dsPath, warn);
   }
   Brask::Ref<HalVmMetadataManager> GetVmMetadataManager() override {
      std::lock_guard<std::mutex> hold(lock);
      return vmMetadata;
   }
   void SetDatastoreMoId(const std::string &datastorePath, const std::string &moId) {
      std::lock_guard<std::mutex> hold(lock);
      datastoreMoIds[datastorePath] = moId;
   }
   void SetVmMetadata(const Brask::Ref<HalVmMetadataManager> &metadata) {
      std::lock_guard<std::mutex> hold(lock);
      vmMetadata = metadata;
   }
   // --- End of what the Pelvo protection metadata asks ---

   // Test controls.
   void SetFaultDomainId(const std::string &id) {
      std::lock_guard<std::mutex> hold(lock);
      faultDomainId = id;
   }
   std::string GetFaultDomainId() override {
      std::lock_guard<std::mutex> hold(lock);
      return faultDomainId;
   }
   void SetPoweredOn(uint64_t version, const std::set<std::string> &paths, bool isolatedFlag = false) {
      std::lock_guard<std::mutex> hold(lock);
      poweredOnVersion = version;
      poweredOn = paths;
      isolated = isolatedFlag;
   }
   void SetProduct(const std::string &version, const std::string &build) {
      std::lock_guard<std::mutex> hold(lock);
      productVersion = version;
      productBuild = build;
      hasProduct = true;
   }
   // While holding, queued items wait until the test runs them (in order, on its own thread).
   void Hold(bool on) {
      std::lock_guard<std::mutex> hold(lock);
      holding = on;
   }
   // Runs the held items, and those they queue, until none is left; the number run.
   int RunHeld() {
      int run = 0;
      for (;;) {
         IoWork work;
         {
            std::lock_guard<std::mutex> hold(lock);
            if (held.empty()) {
               return run;
            }
            work = held.front();
            held.erase(held.begin());
         }
         work();
         ++run;
      }
   }
   size_t HeldCount() {
      std::lock_guard<std::mutex> hold(lock);
      return held.size();
   }
   // Waits, up to a generous deadline, until every queued file item has run.
   bool WaitIdle() {
      return ZarvTesting::Eventually([this] { return pending.load() == 0; });
   }

   Brask::Ref<Vask::WorkQueue> ioQueue;
   Brask::Ref<Vask::WorkQueue> ioRetryQueue;
   std::atomic<int> ioItems{0};
   std::atomic<int> retryItems{0};
   std::atomic<int> pending{0};
   std::atomic<int> cleanupsDone{0};
   Brask::Ref<Vask::Cluster::ClusterPing> ping;

private:
   std::mutex lock;
   std::string faultDomainId = "fd-1";
   std::string localHostId = "host-1";
   uint64_t poweredOnVersion = 0;
   std::set<std::string> poweredOn;
   bool isolated = false;
   bool hasProduct = false;
   bool holding = false;
   bool connectFails = false;
   int connectThrows = 0;
   bool firewallFails = false;
   std::map<std::string, uint8_t> badAddresses;
   Brask::Ref<Vask::Cluster::ClusterMaster> master;
   std::map<std::string, Brask::Ref<Vask::HostInfo>> hosts;
   std::map<std::string, Vask::Inventory::Vm> inventoryVms;
   std::map<std::string, std::string> datastoreMoIds;
   Brask::Ref<HalVmMetadataManager> vmMetadata;
   std::vector<IoWork> held;
   std::string productVersion;
   std::string productBuild;
};

}  // namespace ClusterMocks
