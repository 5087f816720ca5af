// The cluster manager's side of the files that tell what happened to VMs while hosts could not
// talk: a VM's power-off file (which the datastore object of the VM's datastore writes, checks and
// removes on its I/O queues) and the power-on lists of slaves partitioned from the master, which
// reach the inventory from the main loop.

#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

// The datastore object of the VM's datastore; none is logged with the caller's line.
Brask::Ref<ClusterDatastore> FindVmDatastore(ClusterManagerImpl &manager, const std::string &vmPath,
                                             const char *missingLine, int level = kLogError) {
   const std::string path = Vask::GetDatastorePath(vmPath);
   Brask::Ref<ClusterDatastore> datastore = manager.FindDatastore(path);
   if (!datastore) {
      LogCluster(level, missingLine, path);
   }
   return datastore;
}

}  // namespace

// --- Power-off files: without a datastore object nothing is done and no callback comes ------------

bool ClusterManagerImpl::CreatePowerOffFile(const std::string &vmPath, const PowerOffFileCallback &callback) {
   Brask::Ref<ClusterDatastore> datastore =
      FindVmDatastore(*this, vmPath, "CreatePowerOffFile: Couldn't find datastore %1");
   if (!datastore) {
      return false;
   }
   datastore->CreatePowerOffFile(vmPath, callback);
   return true;
}

uint32_t ClusterManagerImpl::CancelStatus(const std::string &vmPath) {
   Brask::Ref<ClusterDatastore> datastore = FindVmDatastore(*this, vmPath, "CancelStatus: Couldn't find datastore %1");
   if (!datastore) {
      return 1;
   }
   return datastore->CancelPowerOffFile(vmPath);
}

bool ClusterManagerImpl::CheckPowerOffFile(const std::string &vmPath, const PowerOffFileCallback &callback) {
   Brask::Ref<ClusterDatastore> datastore =
      FindVmDatastore(*this, vmPath, "Couldn't find datastore %1 so check is not done");
   if (!datastore) {
      return false;
   }
   datastore->CheckIfPowerOffFileExists(vmPath, callback);
   return true;
}

void ClusterManagerImpl::RemovePowerOffFile(const std::string &vmPath) {
   // A datastore the cluster does not know holds no power-off file of its own (none is created
   // there): every VM the agent finds running before the cluster is configured comes here.
   Brask::Ref<ClusterDatastore> datastore =
      FindVmDatastore(*this, vmPath, "Couldn't find datastore %1 so file not removed", kLogInfo);
   if (datastore) {
      datastore->RemovePowerOffFile(vmPath);
   }
}

// --- Power-on lists of partitioned slaves ----------------------------------------------------------

void ClusterManagerImpl::QueuePowerOnListChange(const Brask::Ref<SlavePowerOnListChange> &change) {
   ZarvMutexHold hold(_changeListLock.GetPtr());
   _powerOnListChanges.push_back(change);
}

// Only the main loop changes the slave map, so it is read here without the cluster lock.
void ClusterManagerImpl::ProcessSlavePowerOnListChanges() {
   std::list<Brask::Ref<SlavePowerOnListChange>> changes;
   {
      ZarvMutexHold hold(_changeListLock.GetPtr());
      if (_powerOnListChanges.empty()) {
         return;
      }
      changes.swap(_powerOnListChanges);
   }
   for (const Brask::Ref<SlavePowerOnListChange> &change : changes) {
      const std::string hostId = change->slave ? change->slave->GetHostId() : std::string();
      LogCluster(kLogVerbose, "ProcessSlavePowerOnListChanges host %1 listVersion=%2 isolated=%3 poweredOnVms=%4",
                 hostId, change->version, static_cast<uint32_t>(change->isolated), change->cfgPaths.size());
      auto admitted = _slaves.find(hostId);
      if (!change->slave || admitted == _slaves.end() || admitted->second.GetPtr() != change->slave.GetPtr()) {
         LogCluster(kLogVerbose, "ProcessSlavePowerOnListChanges: Slave %1 not found or doesn't match", hostId);
         continue;
      }
      const uint32_t state = change->slave->GetState();
      if (state != kSlavePartitioned && state != kSlaveUnreachable) {
         continue;
      }
      change->hostId = hostId;
      _factory->QueuePartitionedHostChange(Brask::Ref<PartitionedHostStateChange>(change.GetPtr()));
   }
}

}  // namespace Cluster
}  // namespace Vask
