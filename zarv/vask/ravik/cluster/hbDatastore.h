#pragma once

// This host's proof of life on its heartbeat datastores: per datastore a heartbeat file rewritten
// every few seconds (on the cluster file system the file is only kept open and its lock verified)
// and a power-on list of the VMs it runs, both in the cluster's agent directory there. The cluster
// manager ticks each object on its main loop; every file operation runs on its I/O work queues.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"

namespace Vask {
class HostList;
}

namespace Vask {
namespace Cluster {

class ClusterManagerServices;

// The last file error of an object that works on a datastore or a local file. The current pair
// decides the back-off and the queue; the last pair is for dumps.
class IOError {
public:
   IOError();
   // Records one operation's outcome; EBUSY (another holder) counts as success.
   void Update(uint32_t error);

   Brask::Ref<ZarvMutex> ioErrorLock;
   std::atomic<uint64_t> ioFailTime{0};
   std::atomic<uint32_t> ioError{0};
   std::atomic<uint64_t> lastIOFailTime{0};
   std::atomic<uint32_t> lastIOError{0};
};

// Spacings in monotonic microseconds; Read takes them from the cluster manager's settings.
struct HBDatastoreSettings {
   int64_t heartbeatWriteInterval = 5000000;  // ravik.datastoreHeartbeatWriteInterval
   int64_t lockVerifyTime = 30000000;  // ravik.datastoreLockVerifyTime
   int64_t powerOnListWriteInterval = 30000000;  // powerOnListWriteInterval
   int64_t ioRetryTime = 60000000;  // ravik.ioRetryTime

   static HBDatastoreSettings Read();
};

class HBDatastore : public IOError, public Brask::ObjectImpl {
public:
   // Datastore type of the cluster file system, whose heartbeat file is never written.
   static constexpr uint32_t kDunmar = 3;
   // Read-write and truncate, with the host file system's exclusive-open flag; and with create.
   static constexpr int kOpenFlags = 0x10000202;
   static constexpr int kCreateFlags = 0x10000242;

   // The manager outlives the object; the work items hold references to it.
   HBDatastore(ClusterManagerServices &manager, const std::string &hostId, const std::string &datastore,
               const HBDatastoreSettings &settings = HBDatastoreSettings::Read());
   ~HBDatastore() override;

   // The datastore became usable here; its type and device path are taken from the first call.
   void Enable(uint32_t type, const std::string &devicePath, const std::string &path);
   // removeFiles: remove both files once the last work item ended (when the heartbeat file is open).
   void Disable(bool removeFiles);
   // The main loop's tick: queues the file creation or a write cycle when one is due.
   // isolatedListVersion is the local power-on list's version while that list says this host is
   // isolated, else 0: such a list is written as soon as it changes, whatever the write interval.
   void Heartbeat(uint64_t isolatedListVersion = 0);
   bool IsHeartbeating();
   bool IsEnabled();
   // 0, 16 (EBUSY, silently) when another holder has the file open, or the failing call's errno.
   int WritePowerOnList(bool isolated, const std::set<std::string> &paths, uint64_t version);

   // The master's long task: removes the files of hosts that are no longer in the host list.
   static void CleanupStaleFiles(ClusterManagerServices &manager, Vask::HostList *hostList);

   const std::string &GetDatastore() const noexcept { return _datastore; }
   uint32_t GetType();

private:
   // Opens the file for writing, creating it only when it does not exist.
   static int OpenOrCreate(const std::string &path, Brask::Ref<ClusterFileIO::File> &file);
   // Removes the power-on list, then closes and removes the heartbeat file; 0, or the first
   // failure other than ENOENT.
   static int RemoveFiles(const Brask::Ref<ClusterFileIO::File> &file, const std::string &powerOnPath,
                          const std::string &hbPath);
   void QueueItem(void (HBDatastore::*item)());  // with _lock held
   void CreateFile();
   void WriteCycle();
   int WriteHeartbeat(ClusterFileIO::File &file);
   void IoDone();
   void CloseOnLastIO();  // with _lock held

   ClusterManagerServices &_manager;
   const HBDatastoreSettings _settings;
   const std::string _hostId;
   const std::string _datastore;

   Brask::Ref<ZarvMutex> _lock;
   // Guarded by _lock.
   uint32_t _type = 0;
   std::string _devicePath;
   std::string _path;
   uint8_t _ioInProgress = 0;
   uint8_t _enabled = 0;
   uint8_t _removeFiles = 0;
   // The last write failed because the file's lock was lost (the host was stopped past its lease,
   // say): the file is made again at the next tick, not after the I/O retry time.
   uint8_t _reopenAfterLostLock = 0;
   uint32_t _ioCount = 0;
   Brask::Ref<ClusterFileIO::File> _file;
   int64_t _nextHeartbeatTime = 0;
   uint64_t _isolatedListVersion = 0;

   // Written only by the creation and write-cycle items, of which one at most runs at a time.
   std::string _hbPath;
   std::string _powerOnPath;
   std::string _agentDir;
   uint8_t _lastIsolated = 0;
   int64_t _lastPowerOnListWrite = 0;
   uint64_t _lastPowerOnListVersion = 0;
};

}  // namespace Cluster
}  // namespace Vask
