/*
 * Keeps this host's heartbeat file on one datastore and the list of its powered-on VMs beside it.
 * Heartbeat is the driver: called again and again, it queues at most one work item at a time,
 * CreateFile while no file is open and WriteCycle after that. The items do their disk I/O without
 * _lock and take it only to read or publish shared state, then end in IoDone. Closing and removing
 * wait in CloseOnLastIO until no item is left. IOError remembers the last failure, which makes
 * Heartbeat pause. CleanupStaleFiles stands apart and removes what other hosts left behind.
 */
#include "zarv/vask/ravik/cluster/hbDatastore.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <map>
#include <sstream>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "vask/vaskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

// Monotonic microseconds, the unit of the time fields and intervals compared here; the values say
// nothing about the time of day.
int64_t Now() { return Brask::System::GetClock().MonotonicMicros(); }

std::string ErrorText(int error) { return Brask::SystemErrorText(error); }

}  // namespace

// --- IOError ------------------------------------------------------------------------------------

IOError::IOError() : ioErrorLock(Brask::MakeRef<ZarvMutex>("ioErrorLock", 1)) {}

// Records the outcome of an item. EBUSY counts as success, since the datastore did answer. A
// failure with EIO at time 500 sets 5 and 500; the next success moves that pair to the last-error
// fields and clears the current one. Each further failure renews the time, and with it the pause
// in Heartbeat.
void IOError::Update(uint32_t error) {
   ZarvMutexHold hold(ioErrorLock.GetPtr());
   if (error != 0 && error != EBUSY) {
      ioError.store(error);
      ioFailTime.store(static_cast<uint64_t>(Now()));
   } else if (ioError.load() != 0) {
      // The pair must be saved before it is zeroed below.
      lastIOFailTime.store(ioFailTime.load());
      lastIOError.store(ioError.load());
      ioError.store(0);
      ioFailTime.store(0);
   }
}

HBDatastoreSettings HBDatastoreSettings::Read() {
   ClusterSettings cluster = GetClusterSettings();
   HBDatastoreSettings settings;
   settings.heartbeatWriteInterval = cluster.datastoreHeartbeatWriteInterval;
   settings.lockVerifyTime = cluster.datastoreLockVerifyTime;
   settings.powerOnListWriteInterval = cluster.powerOnListWriteInterval;
   settings.ioRetryTime = cluster.ioRetryTime;
   return settings;
}

// --- HBDatastore --------------------------------------------------------------------------------

HBDatastore::HBDatastore(ClusterManagerServices &manager, const std::string &hostId, const std::string &datastore,
                         const HBDatastoreSettings &settings)
    : _manager(manager),
      _settings(settings),
      _hostId(hostId),
      _datastore(datastore),
      _lock(Brask::MakeRef<ZarvMutex>("hbDatastoreLock", 3)) {}

HBDatastore::~HBDatastore() = default;

uint32_t HBDatastore::GetType() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _type;
}

// Only the first call sets the type and paths; a type of 0 means not set yet. Later calls merely
// enable again. No I/O starts here: the next Heartbeat finds no file and has one made.
void HBDatastore::Enable(uint32_t type, const std::string &devicePath, const std::string &path) {
   LogCluster(kLogVerbose, "HBDatastore::Enable: %1", path);
   ZarvMutexHold hold(_lock.GetPtr());
   if (_type == 0) {
      _type = type;
      _devicePath = devicePath;
      _path = path;
   }
   _enabled = 1;
}

// Stops the heartbeat and lets go of the file, now if nothing is running, else when the running
// item ends. During a WriteCycle _ioCount is 1, so CloseOnLastIO returns at once, and the item's
// IoDone calls it again at 0. A repeated call does nothing.
void HBDatastore::Disable(bool removeFiles) {
   LogCluster(kLogVerbose, "HBDatastore::Disable: %1 removeFiles %2", _datastore, removeFiles);
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_enabled) {
      return;
   }
   // Must be cleared before the item ends: IoDone keeps the file open as long as it sees an
   // enabled datastore without an error.
   _enabled = 0;
   _removeFiles = removeFiles && _file ? 1 : 0;
   CloseOnLastIO();
}

bool HBDatastore::IsEnabled() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _enabled != 0;
}

// Enabled alone is not enough: until CreateFile has published the file, and again after a failed
// cycle took it away, there is no heartbeat.
bool HBDatastore::IsHeartbeating() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _enabled && _file;
}

// Needs _lock held, as Heartbeat does. The flag and the count are set before the item is queued,
// so the next Heartbeat already sees it. _ioInProgress marks a create or write item, while
// _ioCount also counts queued closes and removals. The captured reference keeps the object alive
// until the item has run.
void HBDatastore::QueueItem(void (HBDatastore::*item)()) {
   _ioInProgress = 1;
   ++_ioCount;
   Brask::Ref<HBDatastore> self(this);
   _manager.QueueIo(ioError.load() != 0, _datastore, [self, item] { (self.GetPtr()->*item)(); });
}

// Decides what one beat does: nothing, a write cycle, or a new file. The list version is stored
// even while disabled, so that a later cycle sees the latest one.
void HBDatastore::Heartbeat(uint64_t isolatedListVersion) {
   ZarvMutexHold hold(_lock.GetPtr());
   _isolatedListVersion = isolatedListVersion;
   if (!_enabled) {
      return;
   }
   int64_t now = Now();
   // After a failure at time t, beats before t + ioRetryTime do nothing. The exception is a file
   // that WriteCycle gave up because its lock was lost: it may be made again at once.
   if (now - static_cast<int64_t>(ioFailTime.load()) < _settings.ioRetryTime && !(_reopenAfterLostLock && !_file)) {
      return;
   }
   if (_file) {
      // A slow disk makes beats drop out here instead of piling up in the queue.
      if (_ioInProgress) {
         LogCluster(kLogVerbose, "Already heartbeating for %1", _datastore);
         return;
      }
      // The write cycles' fields are not written while no item runs, so they are read here.
      const bool isolatedListChanged = isolatedListVersion != 0 && isolatedListVersion != _lastPowerOnListVersion;
      // A changed isolated list goes ahead of the schedule: with version 7 given and 6 written
      // last, the cycle is queued although its time has not come. Version 0 stands for no isolated
      // list.
      if (now < _nextHeartbeatTime && !isolatedListChanged) {
         return;
      }
      QueueItem(&HBDatastore::WriteCycle);
      return;
   }
   // Without a file, what still runs may be a create, a close or a removal. Making a new file now
   // could let a pending removal delete it.
   if (_ioCount > 0) {
      LogCluster(kLogVerbose, "%1 ios in progress for %2 heartbeat", _ioCount, _datastore);
      return;
   }
   LogCluster(kLogVerbose, "Creating heartbeat file for %1", _datastore);
   // Once: a make that fails rests as any failure does.
   _reopenAfterLostLock = 0;
   QueueItem(&HBDatastore::CreateFile);
}

// Tries the existing file first and creates one only on ENOENT. Any other error, EBUSY among them,
// goes back as it is; CleanupStaleFiles relies on that to recognize a file in use.
int HBDatastore::OpenOrCreate(const std::string &path, Brask::Ref<ClusterFileIO::File> &file) {
   int error = ClusterFileIO::OpenFile(path, kOpenFlags, 0, file);
   if (error == ENOENT) {
      error = ClusterFileIO::OpenFile(path, kCreateFlags, 0666, file);
   }
   return error;
}

// Overwrites the first eight bytes with the current time, so the content differs from beat to beat
// while the file does not grow. Used for types other than kDunmar, where the file's lock is
// verified instead.
int HBDatastore::WriteHeartbeat(ClusterFileIO::File &file) {
   uint64_t now = static_cast<uint64_t>(Now());
   uint8_t bytes[8];
   for (int i = 0; i < 8; ++i) {
      // Low byte first whatever the host's byte order: 0x0102 is stored as 02 01 and six zeros.
      bytes[i] = static_cast<uint8_t>(now >> (8 * i));
   }
   int error = ClusterFileIO::Seek(file, 0, SEEK_SET);
   if (error != 0) {
      LogCluster(kLogError, "DS heartbeat seeks for file %1 failed: %2", _hbPath, ErrorText(error));
      return error;
   }
   error = ClusterFileIO::WriteAll(file, bytes, sizeof(bytes));
   if (error != 0) {
      LogCluster(kLogError, "DS heartbeat writes to file %1 failed: %2", _hbPath, ErrorText(error));
      return error;
   }
   ClusterFileIO::Fsync(file);
   return 0;
}

// The queued item that starts a heartbeat: it finds the agent's directory, removes the old
// power-on list, opens or makes the heartbeat file and publishes it. Each step runs only if the
// one before succeeded, and the first error ends up in Update.
void HBDatastore::CreateFile() {
   int result = 0;
   uint32_t type = GetType();
   _agentDir.clear();
   result = _manager.GetAgentDirectory(_datastore, true, _agentDir);
   if (result != 0) {
      LogCluster(kLogError, "Heartbeat can't verify datastore path for datastore %1", _datastore);
   } else {
      _powerOnPath = ClusterManagerServices::GetPowerOnListPath(_agentDir, _hostId);
      // A list from an earlier run must not stand beside a new heartbeat as if it were current.
      // That there is none, ENOENT, is the usual good case.
      result = ClusterFileIO::Unlink(_powerOnPath);
      if (result == ENOENT) {
         result = 0;
      } else if (result != 0) {
         LogCluster(kLogError, "Heartbeat failed to remove %1 with %2", _powerOnPath, ErrorText(result));
      }
   }
   if (result == 0) {
      // No list has been written beside the new file. With the last write at 0, the first
      // WriteCycle finds the list due once the clock exceeds the interval.
      _lastPowerOnListWrite = 0;
      _lastPowerOnListVersion = 0;
      _hbPath = ClusterManagerServices::GetHeartbeatFilePath(_agentDir, _hostId);
      LogCluster(kLogInfo, "Creating heartbeat file %1 @ %2", _hbPath, _datastore);
      Brask::Ref<ClusterFileIO::File> file;
      result = OpenOrCreate(_hbPath, file);
      if (result != 0) {
         LogCluster(kLogError, "Heartbeat failed to open/create file %1 on datastore %2 - will retry later", _hbPath,
                    _datastore);
      } else {
         int64_t next = 0;
         // For kDunmar the open file's lock is the sign of life, so nothing is written and the
         // first check comes one lockVerifyTime later.
         if (type == kDunmar) {
            next = Now() + _settings.lockVerifyTime;
         } else {
            result = WriteHeartbeat(*file);
            next = Now() + _settings.heartbeatWriteInterval;
         }
         ZarvMutexHold hold(_lock.GetPtr());
         // Published even if the first heartbeat write failed: IoDone then sees the recorded error
         // and has CloseOnLastIO close the file.
         _file = file;
         _nextHeartbeatTime = next;
      }
   }
   // Update goes before IoDone, which decides by ioError whether the file stays open.
   // _ioInProgress is cleared last, so until then a beat that sees the new file leaves it alone.
   Update(static_cast<uint32_t>(result));
   IoDone();
   ZarvMutexHold hold(_lock.GetPtr());
   _ioInProgress = 0;
}

// The queued item for an open file: it writes the power-on list if that is due, then proves the
// lock or writes the heartbeat. Any failure gives up the file, so that a later beat starts again
// with CreateFile.
void HBDatastore::WriteCycle() {
   Brask::Ref<ClusterFileIO::File> file;
   uint32_t type = 0;
   bool isolatedList = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // Disable cannot take the file away during the cycle, because CloseOnLastIO waits for
      // _ioCount to reach 0.
      file = _file;
      type = _type;
      isolatedList = _isolatedListVersion != 0;
   }
   int result = 0;
   bool failed = false;
   std::string current = _manager.BuildAgentDirectoryPath(_datastore);
   // If the datastore's directory has moved, the open file is in the wrong place. This gives up
   // the file but leaves result at 0: no error is recorded, no pause follows, and the next beat
   // can make the file under the new path.
   if (current != _agentDir) {
      LogCluster(kLogInfo, "Ravik path for datastore %1 changed from %2 to %3", _datastore, _agentDir, current);
      failed = true;
   } else {
      int64_t now = Now();
      bool isolated = false;
      std::set<std::string> paths;
      uint64_t version = 0;
      // While this host is isolated (or was, at the last write) the master restarts its VMs from this
      // list: each power-off of the isolation response goes out at once, not one interval later
      // than the ones before it, and so does the end of the isolation.
      const bool due = now - _lastPowerOnListWrite > _settings.powerOnListWriteInterval || isolatedList ||
                       _lastIsolated != 0;
      if (due && _manager.GetLocalPoweredOnVms(_lastPowerOnListVersion, isolated, paths, version)) {
         result = WritePowerOnList(isolated, paths, version);
         // Version and time move on only after a successful write, so a list that did not get out
         // stays due for the next cycle.
         if (result == 0) {
            _lastIsolated = isolated ? 1 : 0;
            _lastPowerOnListVersion = version;
            _lastPowerOnListWrite = now;
         } else if (result == EBUSY) {
            // Another user has the list open at the moment. That is no fault of the datastore, so
            // the heartbeat goes on and the list is tried again next time.
            result = 0;
         } else {
            LogCluster(kLogVerbose, "Failed to write vm list file %1", _powerOnPath);
         }
      }
      // A failed list write skips the heartbeat too, and the whole cycle counts as failed.
      if (result == 0 && file) {
         if (type == kDunmar) {
            result = DunmarUtils::VerifyFileLock(*file, true);
            if (result == 0) {
               ZarvMutexHold hold(_lock.GetPtr());
               _nextHeartbeatTime = Now() + _settings.lockVerifyTime;
            } else {
               LogCluster(kLogError, "Lock verify for file %1 failed: %2", _hbPath, ErrorText(result));
            }
         } else {
            result = WriteHeartbeat(*file);
            ZarvMutexHold hold(_lock.GetPtr());
            _nextHeartbeatTime = Now() + _settings.heartbeatWriteInterval;
         }
      }
      Update(static_cast<uint32_t>(result));
      failed = result != 0;
      // On success the flag is cleared here. On failure it is cleared below, under the same lock
      // that takes _file away, so no beat can find an idle datastore with a file about to be
      // closed.
      if (!failed) {
         ZarvMutexHold hold(_lock.GetPtr());
         _ioInProgress = 0;
      }
   }
   if (failed) {
      Brask::Ref<ClusterFileIO::File> taken;
      {
         ZarvMutexHold hold(_lock.GetPtr());
         taken = std::move(_file);
         _removeFiles = 0;
         _ioInProgress = 0;
      }
      // A file whose lock is gone fails every call on it, the proof's too; a disk that failed once
      // answers the proof, and its I/O rests.
      const bool lockLost = taken && result != 0 && DunmarUtils::ProveFileLockByIo(*taken) != 0;
      // The proof above needs the file open, so closing comes after it. Both run without _lock,
      // because they may wait for the disk.
      if (taken) {
         taken->Close();
      }
      if (lockLost) {
         LogCluster(kLogInfo, "The lock of heartbeat file %1 is lost - making it again", _hbPath);
         ZarvMutexHold hold(_lock.GetPtr());
         // Lets the next beat pass the pause that Update has just started.
         _reopenAfterLostLock = 1;
      }
   }
   // Comes last on purpose. Until here _ioCount is at least 1, so a beat that finds no file cannot
   // queue CreateFile while the old one is still being proved and closed.
   IoDone();
}

// Writes the whole list anew: version, isolation flag and number of VMs on a line each, then the
// paths in sorted order. Version 7 with two VMs on an isolated host starts "7\n1\n2\n".
int HBDatastore::WritePowerOnList(bool isolated, const std::set<std::string> &paths, uint64_t version) {
   LogCluster(kLogVerbose, "Writing power-on-list @ %1 with %2 vms isolated=%3", _powerOnPath, paths.size(), isolated);
   Brask::Ref<ClusterFileIO::File> file;
   int error = ClusterFileIO::OpenFile(_powerOnPath, kOpenFlags, 0, file);
   // Returned without an error line, since WriteCycle treats it as "try again next cycle".
   if (error == EBUSY) {
      return error;
   }
   if (error == ENOENT) {
      error = ClusterFileIO::OpenFile(_powerOnPath, kCreateFlags, 0666, file);
      if (error != 0) {
         LogCluster(kLogError, "Creation of power-on-list file %1 failed: %2", _powerOnPath, ErrorText(error));
         return error;
      }
   } else if (error != 0) {
      LogCluster(kLogError, "Open of power-on-list file %1 failed: %2", _powerOnPath, ErrorText(error));
      return error;
   }
   std::ostringstream text;
   text << version << "\n" << (isolated ? 1 : 0) << "\n" << paths.size() << "\n";
   for (const std::string &path : paths) {
      Vask::WriteString(path, text);
      text << "\n";
   }
   std::string bytes = text.str();
   error = ClusterFileIO::WriteAll(*file, bytes.data(), static_cast<int32_t>(bytes.size()));
   if (error != 0) {
      LogCluster(kLogError, "Write to power-on-list file %1 failed: %2", _powerOnPath, ErrorText(error));
      file->Close();
      return error;
   }
   // The caller notes the version as written once this returns 0, so a failed sync must be
   // reported for the list to be written again.
   error = ClusterFileIO::Fsync(*file);
   if (error != 0) {
      LogCluster(kLogError, "Sync of power-on-list file %1 failed: %2", _powerOnPath, ErrorText(error));
      file->Close();
      return error;
   }
   file->Close();
   return 0;
}

// The last step of CreateFile and WriteCycle, called without _lock since it takes it. An enabled
// datastore without an error keeps its file for the next beat; otherwise the last item to finish
// starts the closing.
void HBDatastore::IoDone() {
   ZarvMutexHold hold(_lock.GetPtr());
   --_ioCount;
   if (_enabled && ioError.load() == 0) {
      return;
   }
   CloseOnLastIO();
}

// Needs _lock held. Moves _file out and queues its closing or removal, so a second call finds
// nothing to do. Those items lower _ioCount themselves instead of going through IoDone; until they
// have, Heartbeat makes no new file.
void HBDatastore::CloseOnLastIO() {
   if (_ioCount > 0) {
      return;
   }
   Brask::Ref<HBDatastore> self(this);
   if (_removeFiles) {
      _removeFiles = 0;
      Brask::Ref<ClusterFileIO::File> file = std::move(_file);
      // The paths are copied under the lock, so the queued removal does not read the members while
      // it runs without it.
      std::string powerOnPath = _powerOnPath;
      std::string hbPath = _hbPath;
      ++_ioCount;
      _manager.QueueIo(ioError.load() != 0, _datastore, [self, file, powerOnPath, hbPath] {
         RemoveFiles(file, powerOnPath, hbPath);
         ZarvMutexHold hold(self->_lock.GetPtr());
         --self->_ioCount;
      });
   } else if (_file) {
      Brask::Ref<ClusterFileIO::File> file = std::move(_file);
      ++_ioCount;
      _manager.QueueIo(ioError.load() != 0, _datastore, [self, file] {
         file->Close();
         ZarvMutexHold hold(self->_lock.GetPtr());
         --self->_ioCount;
      });
   }
}

// Removes the list first, while the heartbeat file is still open, and the heartbeat file last. If
// the list cannot be removed, the heartbeat file stays and its name lets a later cleanup find the
// host again. A missing file counts as removed. The given file is closed on every path.
int HBDatastore::RemoveFiles(const Brask::Ref<ClusterFileIO::File> &file, const std::string &powerOnPath,
                             const std::string &hbPath) {
   if (!powerOnPath.empty()) {
      LogCluster(kLogVerbose, "Removing powerOn list file %1", powerOnPath);
      int error = ClusterFileIO::Unlink(powerOnPath);
      if (error != 0 && error != ENOENT) {
         LogCluster(kLogError, "Failed to remove powerOn list file %1 with error %2 - will retry later", powerOnPath,
                    ErrorText(error));
         if (file) {
            file->Close();
         }
         return error;
      }
   }
   if (file) {
      file->Close();
   }
   LogCluster(kLogVerbose, "Removing heartbeat file %1", hbPath);
   int error = ClusterFileIO::Unlink(hbPath);
   if (error != 0 && error != ENOENT) {
      LogCluster(kLogError, "Failed to remove heartbeat file %1 with error %2 - will retry later", hbPath,
                 ErrorText(error));
      return error;
   }
   return 0;
}

// --- Stale-file cleanup -----------------------------------------------------------------------

namespace {

const std::string kHbSuffix = "-hb";
const std::string kPowerOnSuffix = "-poweron";

// "host-7-hb" with "-hb" gives "host-7". A name that is nothing but the suffix is refused, as it
// would give an empty host id. On false hostId is left as it was.
bool StripSuffix(const std::string &name, const std::string &suffix, std::string &hostId) {
   if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
   }
   hostId = name.substr(0, name.size() - suffix.size());
   return true;
}

}  // namespace

// Removes the files of hosts that, by the given list, do not use a datastore for heartbeats. Only
// datastores named by some listed host are visited. An empty or null list removes nothing.
void HBDatastore::CleanupStaleFiles(ClusterManagerServices &manager, Vask::HostList *hostList) {
   std::map<std::string, std::set<std::string>> hostsByDatastore;
   if (hostList != nullptr && hostList->host) {
      for (const auto &item : hostList->host->GetItems()) {
         auto *host = static_cast<Vask::HostInfo *>(item.GetPtr());
         if (host == nullptr || !host->heartbeatDatastore) {
            continue;
         }
         for (const std::string &datastore : host->heartbeatDatastore->GetValues()) {
            // The hosts are kept per datastore: a host that is still listed but no longer uses
            // this datastore counts as stale here.
            hostsByDatastore[datastore].insert(host->hostId);
         }
      }
   }
   for (const auto &[datastore, hosts] : hostsByDatastore) {
      std::string directory;
      int error = manager.GetAgentDirectory(datastore, false, directory);
      if (error != 0) {
         LogCluster(kLogVerbose, "Access of %1 failed with error %2 - will retry later",
                    manager.BuildAgentDirectoryPath(datastore), ErrorText(error));
         continue;
      }
      LogCluster(kLogVerbose, "Opening %1 for cleanup", directory);
      DIR *listing = ::opendir(directory.c_str());
      if (listing == nullptr) {
         LogCluster(kLogError, "Failed to open %1 with error %2", directory, ErrorText(errno));
         continue;
      }
      // The names are gathered first and the files removed after closedir, so the directory does
      // not change while it is being read. The set holds a host once even if both its files are
      // there.
      std::set<std::string> stale;
      while (struct dirent *entry = ::readdir(listing)) {
         std::string name = entry->d_name;
         std::string hostId;
         if ((StripSuffix(name, kHbSuffix, hostId) || StripSuffix(name, kPowerOnSuffix, hostId)) &&
             hosts.count(hostId) == 0 && stale.insert(hostId).second) {
            LogCluster(kLogVerbose, "host %1 not in host list", hostId);
         }
      }
      ::closedir(listing);
      for (const std::string &hostId : stale) {
         std::string hbPath = ClusterManagerServices::GetHeartbeatFilePath(directory, hostId);
         Brask::Ref<ClusterFileIO::File> file;
         // Opening tells whether the file is still in use. If only a power-on list was left, this
         // makes the heartbeat file briefly, and RemoveFiles deletes both.
         error = OpenOrCreate(hbPath, file);
         if (error != 0) {
            LogCluster(kLogVerbose, "Open of %1 failed with error %2", hbPath, ErrorText(error));
            // A busy file belongs to a host that is still running, so it is skipped and the next
            // host tried. Any other error gives up on this datastore, while the outer loop goes on
            // to the next one.
            if (error == EBUSY) {
               continue;
            }
            break;
         }
         error = RemoveFiles(file, ClusterManagerServices::GetPowerOnListPath(directory, hostId), hbPath);
         if (error != 0 && error != ENOENT && error != EBUSY) {
            break;
         }
      }
   }
   // Reached however many datastores failed, and with a null list too, so the manager hears of the
   // end of each run.
   manager.CleanupHBDatastoresDone();
}

}  // namespace Cluster
}  // namespace Vask
