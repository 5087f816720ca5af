// The cluster manager's calls into the inventory: what its main loop and its datastores tell the
// process-wide inventory. Tests give factories that record these calls instead
// (testing/mocks/cluster/recordingInventoryFactory.h).

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Cluster {

namespace {

using Vask::Inventory::InventoryManagerImpl;

// Forwards the cluster manager's calls to the one InventoryManagerImpl, which is fetched again for
// each call, so the factory holds no inventory state of its own. Most methods pass their arguments
// straight through. The two compatibility matrix calls first copy the caller's dictionary, because
// the inventory works on it after the call has returned. GetHostProduct goes the other way and
// reads the host agent's version and build out of the inventory.
Brask::Ref<InventoryManagerImpl> Inventory() { return InventoryManagerImpl::GetInstance(); }

// The inventory keeps the dictionary past the call, on its update queue.
Brask::Ref<VmMetadataUtils::QuickDictionary> KeptCopy(const VmMetadataUtils::QuickDictionary &dictionary) {
   // Starts from a null dictionary and is filled member by member, so a member added to
   // QuickDictionary reaches the inventory only if it is copied here too.
   Brask::Ref<VmMetadataUtils::QuickDictionary> copy(new VmMetadataUtils::QuickDictionary(nullptr));
   copy->hostNames = dictionary.hostNames;
   copy->vmNames = dictionary.vmNames;
   copy->vmIndices = dictionary.vmIndices;
   return copy;
}

}  // namespace

void ClusterManagerFactory::RescheduleBackup() { Inventory()->RescheduleBackup(); }

void ClusterManagerFactory::QueueClusterChange(uint32_t clusterState) { Inventory()->QueueClusterChange(clusterState); }

void ClusterManagerFactory::UpdateSlaveState(const std::string &hostId, uint32_t slaveState) {
   // The state is wrapped so that it counts as present whatever its value, 0 included.
   Inventory()->UpdateSlaveState(hostId, std::optional<uint32_t>(slaveState));
}

void ClusterManagerFactory::QueueVmCompatMatrixChange(const Brask::Ref<Vask::VmCompatMatrix> &matrix,
                                                      const VmMetadataUtils::QuickDictionary &dictionary) {
   // The copy is complete before anything is queued, so the caller may change or drop its
   // dictionary once this returns. The matrix is handed on as the same counted object, not copied
   // here, so a later change by the caller would be seen through it.
   Inventory()->QueueVmCompatMatrixChange(matrix, KeptCopy(dictionary));
}

void ClusterManagerFactory::QueueVmCompatMatrixUpdate(
   const Brask::Ref<Vask::VmCompatMatrix> &matrix,
   const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedVms,
   const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedHosts,
   const VmMetadataUtils::QuickDictionary &dictionary) {
   // The lists of removed VMs and hosts are passed as shared references like the matrix; only the
   // dictionary is copied.
   Inventory()->QueueVmCompatMatrixUpdate(matrix, removedVms, removedHosts, KeptCopy(dictionary));
}

// One flag holds for the whole set, so paths to be protected and paths to be unprotected need
// separate calls.
void ClusterManagerFactory::QueueDesiredProtectionChanges(const std::set<std::string> &paths, bool desireProtected) {
   Inventory()->QueueDesiredProtectionChanges(paths, desireProtected);
}

void ClusterManagerFactory::QueueProtectedVms(const std::set<std::string> &paths) {
   Inventory()->QueueProtectedVms(paths);
}

void ClusterManagerFactory::QueueUnprotectedVms(const std::set<std::string> &paths) {
   Inventory()->QueueUnprotectedVms(paths);
}

void ClusterManagerFactory::SetDatastoreLockState(const std::map<std::string, uint32_t> &states) {
   Inventory()->SetDatastoreLockState(states);
}

// The vector's elements are counted references, so the inventory is given the caller's own Vm
// objects.
void ClusterManagerFactory::QueueInitialProtectedList(const std::string &datastorePath,
                                                      const std::vector<Brask::Ref<Vask::Inventory::Vm>> &vms) {
   Inventory()->QueueInitialProtectedList(datastorePath, vms);
}

void ClusterManagerFactory::NotifyDatastoreLock(const std::string &datastorePath) {
   Inventory()->NotifyDatastoreLock(datastorePath);
}

// Returns false and leaves both strings as they were when the inventory has no about information,
// so a caller must check the result before using them.
bool ClusterManagerFactory::GetHostProduct(std::string &version, std::string &build) {
   Brask::Ref<Tamsk::AboutInfo> about;
   Inventory()->GetHostAgentAboutInfo(about);
   if (!about) {
      return false;
   }
   version = about->version;
   build = about->build;
   return true;
}

// The inventory applies partitioned hosts' power-on lists with its other host changes.
void ClusterManagerFactory::QueuePartitionedHostChange(const Brask::Ref<PartitionedHostStateChange> &change) {
   Inventory()->QueuePartitionedHostChange(change);
}

}  // namespace Cluster
}  // namespace Vask
