// The power-off files of one datastore: an agent that powers a VM off itself first leaves a file
// holding the cluster's fault-domain id in the VM's directory, so that whoever later decides on a
// restart can tell the agent's power-off from a user's. Creations and removals go through one
// worker per datastore; checks run as their own I/O items. No file I/O runs under the lock.

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/common/workItems.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

constexpr size_t kPowerOffFileReadLength = 512;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC;
constexpr int kCreateMode = 0600;

uint64_t Now() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros()); }

using OpList = std::list<Brask::Ref<ClusterDatastore::CreatePowerOffFileOp>>;

void CompleteAll(const OpList &ops, ClusterManager::PowerOffFileOpStatus status) {
   for (const auto &op : ops) {
      op->Complete(status);
   }
}

}  // namespace

void ClusterDatastore::CreatePowerOffFileOp::Complete(ClusterManager::PowerOffFileOpStatus status) {
   if (callback && completed.exchange(1) == 0) {
      callback(vmPath, status);
   }
}

int ClusterDatastore::GetPowerOffPath(const std::string &vmPath, std::string &out) {
   size_t slash = vmPath.rfind('/');
   if (slash == std::string::npos) {
      LogCluster(kLogError, "Could not determine directory for %1", vmPath);
      return -1;
   }
   out = vmPath.substr(0, slash + 1) + kPowerOffFileName;
   return 0;
}

void ClusterDatastore::CreatePowerOffFile(const std::string &vmPath, const PowerOffFileCallback &callback) {
   if (_type == kPelvo) {
      return;
   }
   LogCluster(kLogVerbose, "vmPath %1", vmPath);
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   auto pending = _createPowerOffFileMap.find(vmPath);
   if (pending != _createPowerOffFileMap.end()) {
      // An entry whose caller has had its answer (a time-out leaves it in the map) must not keep
      // the VM from being asked again; only a duplicate of an unanswered request is refused.
      if (pending->second->completed.load() == 0) {
         LogCluster(kLogError, "%1 already pending for power off file", vmPath);
         return;
      }
      _createPowerOffFileList.remove(pending->second);
      _createPowerOffFileMap.erase(pending);
   }
   LogCluster(kLogVerbose, "Adding %1 to power off file", vmPath);
   Brask::Ref<CreatePowerOffFileOp> op(new CreatePowerOffFileOp(vmPath, callback));
   _createPowerOffFileMap[vmPath] = op;
   _createPowerOffFileList.push_back(op);
   SchedulePowerOffFileThread();
}

void ClusterDatastore::SchedulePowerOffFileThread() {
   if (_type == kPelvo || _powerOffFileThreadRunning) {
      return;
   }
   _powerOffFileThreadRunning = 1;
   QueueOp(false, [](ClusterDatastore &ds) { ds.PowerOffFileThread(); });
}

void ClusterDatastore::PowerOffFileThread() {
   for (;;) {
      bool create = false;
      bool remove = false;
      {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         create = !_createPowerOffFileList.empty();
         remove = !_removePowerOffFileList.empty();
         if (!create && !remove) {
            _powerOffFileThreadRunning = 0;
            return;
         }
      }
      if (create) {
         CreatePowerOffFiles();
      }
      if (remove) {
         RemovePowerOffFiles();
      }
   }
}

void ClusterDatastore::CreatePowerOffFiles() {
   ZarvMutex *lock = _datastoreLock.GetPtr();
   lock->Lock();
   while (!_createPowerOffFileList.empty()) {
      Brask::Ref<CreatePowerOffFileOp> op = _createPowerOffFileList.front();
      op->inProgress = 1;
      op->startTime = Now();
      LogCluster(kLogVerbose, "Creating power off file for %1", op->vmPath);
      lock->Unlock();

      int error = 0;
      std::string filePath;
      Brask::Ref<ClusterFileIO::File> file;
      if (GetPowerOffPath(op->vmPath, filePath) != 0) {
         LogCluster(kLogError, "Error getting power off path for %1", op->vmPath);
         error = EINVAL;
      } else if ((error = ClusterFileIO::OpenFile(filePath, kCreateFlags, kCreateMode, file)) != 0) {
         LogCluster(kLogError, "Error creating power off file at %1 error %2", filePath, Brask::SystemErrorText(error));
      } else {
         const std::string faultDomainId = _manager.GetFaultDomainId();
         if (faultDomainId.size() > kPowerOffFileReadLength) {
            LogCluster(kLogWarning, "Fault domain id is too long: %1 - only first %2 bytes will be read in",
                       faultDomainId, kPowerOffFileReadLength);
         }
         error = ClusterFileIO::WriteAll(*file, faultDomainId.data(), static_cast<int32_t>(faultDomainId.size()));
         if (error == 0) {
            error = ClusterFileIO::Fsync(*file);
         }
         if (error != 0) {
            LogCluster(kLogError, "Error writing to power off file %1: %2", filePath, Brask::SystemErrorText(error));
         }
      }

      if (error != 0) {
         if (file) {
            file->Close();
         }
         OpList failed;
         {
            ZarvMutexHold failHold(_datastoreLock.GetPtr());
            LogCluster(kLogVerbose, "Failing %1 pending power offs because of error %2", _createPowerOffFileList.size(),
                       Brask::SystemErrorText(error));
            failed.swap(_createPowerOffFileList);
            _createPowerOffFileMap.clear();
         }
         CompleteAll(failed, ClusterManager::kPowerOffFileError);
         return;
      }

      LogCluster(kLogVerbose, "Created power off file at %1", filePath);
      op->Complete(ClusterManager::kPowerOffFileDone);
      file->Close();
      lock->Lock();
      if (!_createPowerOffFileList.empty() && _createPowerOffFileList.front() == op) {
         _createPowerOffFileList.pop_front();
         auto entry = _createPowerOffFileMap.find(op->vmPath);
         // A newer request for the VM may have taken the entry meanwhile.
         if (entry != _createPowerOffFileMap.end() && entry->second == op) {
            _createPowerOffFileMap.erase(entry);
         }
      } else {
         LogCluster(kLogVerbose,
                    "Don't remove vm %1 from _createPowerOffFileList as it's different from the first element",
                    op->vmPath);
      }
   }
   lock->Unlock();
}

void ClusterDatastore::CheckPowerOffFileTimeout() {
   if (_type == kPelvo || _createPowerOffFileList.empty() || _settings.powerOffFileCreateTimeout <= 0) {
      return;
   }
   const Brask::Ref<CreatePowerOffFileOp> &front = _createPowerOffFileList.front();
   if (!front->inProgress || Now() - front->startTime <= static_cast<uint64_t>(_settings.powerOffFileCreateTimeout)) {
      return;
   }
   LogCluster(kLogVerbose, "Power-off file creation timeout for %1", front->vmPath);
   OpList timedOut;
   timedOut.swap(_createPowerOffFileList);
   ZarvUtil_ScheduleWorkItem("PowerOffFileTimeout", [timedOut] {
      for (const auto &op : timedOut) {
         LogCluster(kLogWarning, "Timeout of power-off file creation for %1", op->vmPath);
         op->Complete(ClusterManager::kPowerOffFileTimeout);
      }
   });
}

uint32_t ClusterDatastore::CancelPowerOffFile(const std::string &vmPath) {
   if (_type == kPelvo) {
      return 0;
   }
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   LogCluster(kLogVerbose, "Cancelling power off file creation for %1", vmPath);
   auto pending = _createPowerOffFileMap.find(vmPath);
   if (pending == _createPowerOffFileMap.end()) {
      LogCluster(kLogVerbose, "%1 not found for power off file", vmPath);
      return 1;
   }
   if (pending->second->inProgress) {
      LogCluster(kLogVerbose, "%1 in progress for power off file", vmPath);
      return 2;
   }
   LogCluster(kLogVerbose, "%1 canceled for power off file", vmPath);
   _createPowerOffFileList.remove(pending->second);
   _createPowerOffFileMap.erase(pending);
   return 0;
}

void ClusterDatastore::CheckIfPowerOffFileExists(const std::string &vmPath, const PowerOffFileCallback &callback) {
   if (_type == kPelvo) {
      // A Pelvo datastore keeps no power-off file: answering at once keeps a failover that waits
      // for the check from hanging.
      if (callback) {
         callback(vmPath, ClusterManager::kNoPowerOffFile);
      }
      return;
   }
   QueueOp(false, [vmPath, callback](ClusterDatastore &ds) { ds.CheckPowerOffFileOp(vmPath, callback); });
}

void ClusterDatastore::CheckPowerOffFileOp(const std::string &vmPath, const PowerOffFileCallback &callback) {
   auto answer = [&](ClusterManager::PowerOffFileOpStatus status) {
      if (callback) {
         callback(vmPath, status);
      }
   };
   LogCluster(kLogVerbose, "Checking power off file for %1", vmPath);
   std::string filePath;
   if (GetPowerOffPath(vmPath, filePath) != 0) {
      LogCluster(kLogError, "Error getting power off path for %1", vmPath);
      answer(ClusterManager::kPowerOffFileError);
      return;
   }
   Brask::Ref<ClusterFileIO::File> file;
   int error = ClusterFileIO::OpenFile(filePath, O_RDONLY, 0, file);
   if (error == ENOENT) {
      LogCluster(kLogVerbose, "Power off file %1 not found", filePath);
      answer(ClusterManager::kNoPowerOffFile);
      return;
   }
   if (error != 0) {
      LogCluster(kLogError, "Error opening power off file at %1 error %2", filePath, Brask::SystemErrorText(error));
      answer(ClusterManager::kPowerOffFileError);
      return;
   }
   std::vector<char> buffer(kPowerOffFileReadLength);
   uint32_t count = 0;
   error = ClusterFileIO::ReadAll(*file, buffer.data(), static_cast<int32_t>(buffer.size()), count);
   file->Close();
   if (error != 0) {
      LogCluster(kLogError, "Failed to read power off file %1: %2", filePath, Brask::SystemErrorText(error));
      answer(ClusterManager::kPowerOffFileError);
      return;
   }
   const std::string read(buffer.data(), count);
   if (read == _manager.GetFaultDomainId()) {
      LogCluster(kLogVerbose, "Power off file %1 exists", filePath);
      answer(ClusterManager::kPowerOffFileDone);
   } else {
      LogCluster(kLogInfo, "Found stale power off file for %1 with faultDomainId=%2 - treating as not found", filePath,
                 read);
      answer(ClusterManager::kNoPowerOffFile);
   }
}

void ClusterDatastore::RemovePowerOffFile(const std::string &vmPath) {
   if (_type == kPelvo) {
      return;
   }
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (!_accessibleLocally) {
      LogCluster(kLogWarning, "Can't remove power off file for %1 because datastore is not accessible", vmPath);
      return;
   }
   _removePowerOffFileList.push_back(vmPath);
   SchedulePowerOffFileThread();
}

void ClusterDatastore::RemovePowerOffFiles() {
   std::list<std::string> aborted;
   ZarvMutex *lock = _datastoreLock.GetPtr();
   lock->Lock();
   while (!_removePowerOffFileList.empty()) {
      const std::string vmPath = _removePowerOffFileList.front();
      lock->Unlock();
      bool ok = RemoveOnePowerOffFile(vmPath);
      lock->Lock();
      _removePowerOffFileList.pop_front();
      if (!ok) {
         aborted.swap(_removePowerOffFileList);
         break;
      }
   }
   lock->Unlock();
   for (const auto &vmPath : aborted) {
      LogCluster(kLogWarning, "Aborting remove of power off %1", vmPath);
   }
}

bool ClusterDatastore::RemoveOnePowerOffFile(const std::string &vmPath) {
   std::string filePath;
   int error = GetPowerOffPath(vmPath, filePath) != 0 ? EINVAL : ClusterFileIO::Unlink(filePath);
   if (error == 0) {
      LogCluster(kLogVerbose, "Removed power off file %1", filePath);
      return true;
   }
   if (error == ENOENT) {
      return true;
   }
   LogCluster(kLogWarning, "Removal of %1 failed with error %2", filePath, Brask::SystemErrorText(error));
   return false;
}

size_t ClusterDatastore::PendingPowerOffFileCount() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _createPowerOffFileList.size() + _createPowerOffFileMap.size();
}

}  // namespace Cluster
}  // namespace Vask
