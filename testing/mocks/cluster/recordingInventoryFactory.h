/*
 * Turns inventory calls into text lines, so a test compares strings instead of inventory state.
 * The overrides format their arguments and pass them to Record, which appends the line under a
 * lock and then hands it to onCall on the same thread. Tests read the list with Calls, or with
 * TakeCalls to check one phase at a time.
 */
#pragma once

// The cluster manager's factory with the inventory left out: every call the cluster manager makes
// into the inventory is recorded as one line ("clusterState 3", "slaveState h2 0", "lockState
// /ds1 1", ...) instead of reaching the process-wide inventory. Tests and test programs derive
// their factories from it; onCall sees each line as it is recorded.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"

namespace ClusterMocks {

class RecordingInventoryFactory : public Vask::Cluster::ClusterManagerFactory {
public:
   // The paths joined by ",".
   template <class Paths>
   static std::string Join(const Paths &paths) {
      std::string text;
      // The set sorts the paths and drops duplicates, so the text does not depend on the caller's
      // order: b, a, b gives "a,b". An empty list gives an empty text, and a line such as
      // "protected " then ends in a space that a comparison must include.
      for (const std::string &path : std::set<std::string>(paths.begin(), paths.end())) {
         text += (text.empty() ? "" : ",") + path;
      }
      return text;
   }

   void RescheduleBackup() override { Record("backup"); }
   void PushFtThumbprints(const std::set<std::string> &add, const std::set<std::string> &remove) override {
      Record("thumbprints add " + std::to_string(add.size()) + " remove " + std::to_string(remove.size()));
   }
   void QueueClusterChange(uint32_t clusterState) override { Record("clusterState " + std::to_string(clusterState)); }
   void UpdateSlaveState(const std::string &hostId, uint32_t slaveState) override {
      Record("slaveState " + hostId + " " + std::to_string(slaveState));
   }
   void QueueVmCompatMatrixChange(const Brask::Ref<Vask::VmCompatMatrix> &,
                                  const VmMetadataUtils::QuickDictionary &dictionary) override {
      Record("compatMatrix vms " + std::to_string(dictionary.vmNames.size()));
   }
   void QueueVmCompatMatrixUpdate(const Brask::Ref<Vask::VmCompatMatrix> &,
                                  const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedVms,
                                  const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedHosts,
                                  const VmMetadataUtils::QuickDictionary &dictionary) override {
      // A null array counts as 0, and removed VMs come before removed hosts: three names, one
      // removed VM and no host array give "compatMatrixUpdate vms 3 removed 1 0".
      Record("compatMatrixUpdate vms " + std::to_string(dictionary.vmNames.size()) + " removed " +
             std::to_string(removedVms ? removedVms->GetLength() : 0) + " " +
             std::to_string(removedHosts ? removedHosts->GetLength() : 0));
   }
   void QueueDesiredProtectionChanges(const std::set<std::string> &paths, bool desireProtected) override {
      Record(std::string("desired ") + (desireProtected ? "true " : "false ") + Join(paths));
   }
   void QueueProtectedVms(const std::set<std::string> &paths) override { Record("protected " + Join(paths)); }
   void QueueUnprotectedVms(const std::set<std::string> &paths) override { Record("unprotected " + Join(paths)); }
   void SetDatastoreLockState(const std::map<std::string, uint32_t> &states) override {
      // One line per datastore, in path order because the map is sorted; an empty map records
      // nothing. The lock is taken anew for each line, so another thread's line can fall in
      // between.
      for (const auto &[path, state] : states) {
         Record("lockState " + path + " " + std::to_string(state));
      }
   }
   void QueueInitialProtectedList(const std::string &datastorePath,
                                  const std::vector<Brask::Ref<Vask::Inventory::Vm>> &vms) override {
      std::vector<std::string> ids;
      for (const Brask::Ref<Vask::Inventory::Vm> &vm : vms) {
         ids.push_back(vm->GetId());
      }
      Record("initialList " + datastorePath + " " + Join(ids));
   }
   void NotifyDatastoreLock(const std::string &datastorePath) override { Record("notify " + datastorePath); }
   void QueuePartitionedHostChange(const Brask::Ref<Vask::Cluster::PartitionedHostStateChange> &change) override {
      Record("partitioned " + change->hostId + " " + std::to_string(change->version) + " " + Join(change->cfgPaths));
   }

   // No host agent: no product.
   bool GetHostProduct(std::string &, std::string &) override { return false; }

   std::vector<std::string> Calls() {
      std::lock_guard<std::mutex> hold(_lock);
      return _calls;
   }
   // The calls so far, which are then forgotten.
   std::vector<std::string> TakeCalls() {
      std::lock_guard<std::mutex> hold(_lock);
      std::vector<std::string> out;
      // Swapping under the lock reads and clears in one step, so a line recorded by another thread
      // lands in exactly one batch, this one or a later one.
      out.swap(_calls);
      return out;
   }

   // Set before the cluster manager runs.
   std::function<void(const std::string &)> onCall;

protected:
   void Record(const std::string &call) {
      {
         std::lock_guard<std::mutex> hold(_lock);
         _calls.push_back(call);
      }
      // Called after the lock is released: the mutex is not recursive, so an onCall that uses
      // Calls or TakeCalls would otherwise deadlock. Threads that record together may also run
      // onCall together, and not in list order.
      if (onCall) {
         onCall(call);
      }
   }

private:
   // Guards _calls only; onCall is read without it, so it must not change while other threads
   // record.
   std::mutex _lock;
   std::vector<std::string> _calls;
};

}  // namespace ClusterMocks
