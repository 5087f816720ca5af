/*
 * Keeps versioned cluster data, one slot per kind, in local files or in the store behind the
 * Kelmark link, and exchanges newer versions with other hosts. A store is parked in its kind's
 * pending slot and written by a single queued worker, which uses the link when it is enabled and a
 * file otherwise. An announced version goes through VersionChange, which sends a request over the
 * master's connection or over a per-host link, and the reply comes back through ReadComplete to
 * the handler registered for the kind. _lock guards the pending stores, pending fetches, links and
 * handlers, and is released around disk writes and around calls to handlers, providers and store
 * completions. Init must run before messages can arrive here, and Start before announced versions
 * do.
 */
#include "zarv/vask/ravik/cluster/clusterPersistence.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "vask/vaskTypes.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/common/earlyInit.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

// Compressed data is stored behind its uncompressed length in this many bytes; plain data has no
// prefix. Reader and writer must agree on this, since the file itself does not say which form it
// has and ReadData is told by its caller.
constexpr uint32_t kLengthPrefix = 4;

// Lines of the store link go to the process's default logger.
template <class... A>
void LogDefault(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(Brask::Service::GetDefaultLogger(), level, format, args...);
}

std::string ErrorText(int error) { return Brask::SystemErrorText(error); }

// The process's persistence holds the two slots of the listener table; the agent never lets it go,
// a test's may go first and then empties them.
std::atomic<ClusterPersistence *> &FetchListenerOwner() {
   static std::atomic<ClusterPersistence *> owner{nullptr};
   return owner;
}

}  // namespace

// One requested write. It holds references to the data and the completion, so the worker can use
// both after it has released the lock and even after a newer store has taken the slot.
ClusterPersistence::StoreInfo::StoreInfo(uint32_t type_, const std::string &name_, int64_t version_,
                                         const Brask::Ref<RAVIKData> &data_, const StoreCallback &completion_)
    : type(type_), name(name_), version(version_), data(data_), completion(completion_) {}
ClusterPersistence::StoreInfo::~StoreInfo() = default;

// One outstanding request to one host for one kind. startTime is in monotonic microseconds, as
// NowMicros gives it. A null connection means the request went over the master's connection, and
// TakeFetchReply and Dump both rely on that.
ClusterPersistence::FetchInfo::FetchInfo(uint32_t type_, int64_t version_, uint64_t startTime_,
                                         const Brask::Ref<MsgConnection> &connection_, const std::string &ipAddr_,
                                         const std::string &hostId_)
    : type(type_),
      version(version_),
      startTime(startTime_),
      connection(connection_),
      ipAddr(ipAddr_),
      hostId(hostId_) {}

ClusterPersistence::FetchInfo::~FetchInfo() = default;

namespace {

// What a fetch link's callbacks reach the persistence through: they hold the cell, not the
// persistence, and find it gone once it went.
class FetchOwner : public Brask::ObjectImpl {
public:
   // The type is local to this file, so links hold the cell as a plain ObjectImpl and WithOwner
   // casts it back. The cell has a mutex of its own because callbacks must be able to lock it when
   // the persistence and its _lock no longer exist.
   explicit FetchOwner(ClusterPersistence *persistence_)
       : lock(Brask::MakeRef<ZarvMutex>("ClusterPersistenceOwnerLock", 3)), persistence(persistence_) {}
   Brask::Ref<ZarvMutex> lock;
   // Guarded by lock; null once the persistence goes.
   ClusterPersistence *persistence;
};

}  // namespace

// One connection to one host, shared by the fetches of all kinds from it. It refers to the owner
// cell instead of the persistence, so a callback that outlives the persistence still has something
// valid to look at.
ClusterPersistence::FetchLink::FetchLink(const std::string &hostId_, const Brask::Ref<Brask::ObjectImpl> &owner_)
    : hostId(hostId_), owner(owner_) {}
ClusterPersistence::FetchLink::~FetchLink() = default;

// _trust starts as an object of its own and is replaced by the election's in Start. The order of
// the summed line kinds is fixed by kFetchLine, kTimedOutLine and kNotConnectedLine, which index
// this list as 0, 1 and 2.
ClusterPersistence::ClusterPersistence(ClusterManagerServices *owner, const std::string &directory,
                                       Vask::KelmarkLink *link)
    : _owner(owner),
      _directory(directory),
      _link(link),
      _lock(Brask::MakeRef<ZarvMutex>("ClusterPersistenceLock", 4)),
      _trust(Brask::MakeRef<DatagramTrust>()),
      _fetchOwner(Brask::MakeRef<FetchOwner>(this)),
      _fetchLines(Brask::MakeRef<ZarvSummedLines>(
         ClusterLogger(),
         std::vector<ZarvSummedLines::Kind>{{kLogInfo, "fetches of newer versions were started"},
                                            {kLogError, "fetches of newer versions timed out"},
                                            {kLogWarning, "fetches of newer versions could not connect"}})) {}

// Teardown goes from the outside in: first the message listeners, then the link callbacks, then
// the links themselves. With that order no new callback can reach a link map that is already being
// emptied.
ClusterPersistence::~ClusterPersistence() {
   // A failed exchange overwrites its first argument with the current owner, so a local copy of
   // the pointer is needed.
   ClusterPersistence *self = this;
   // The listener slots are emptied only if this object was the last to run Init. If another one
   // took them over since, its listeners stay registered.
   if (FetchListenerOwner().compare_exchange_strong(self, nullptr)) {
      // 5 and 6 are the request and reply types that Init registers, named kFetchRequestMsg and
      // kFetchReplyMsg further down.
      MsgLib::RegisterMsgTypeListener(5, {});
      MsgLib::RegisterMsgTypeListener(6, {});
   }
   {
      // No callback of a link runs from here on.
      auto *cell = static_cast<FetchOwner *>(_fetchOwner.GetPtr());
      // WithOwner holds this same lock for the whole of a callback, so taking it here waits for
      // one that is still running. For that reason _lock must not be held at this point: the
      // callback may be waiting for it.
      ZarvMutexHold hold(cell->lock.GetPtr());
      cell->persistence = nullptr;
   }
   std::map<std::string, Brask::Ref<FetchLink>> links;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // The links are taken out under the lock and closed after it, so no connection is closed or
      // released while _lock is held.
      links.swap(_links);
   }
   for (auto &entry : links) {
      // The connection's callbacks hold the link: letting go of the connection ends the cycle.
      if (Brask::Ref<MsgConnection> connection = std::move(entry.second->connection)) {
         connection->CloseAsync();
      }
   }
   _fetchLines->Close();
}

// The directory and name are joined without a separator, so a directory that is set must end in
// one: "/tmp/a/" and "hosts" give "/tmp/a/hosts". An empty directory selects the configured
// location.
std::string ClusterPersistence::PathOf(const std::string &name) const {
   return _directory.empty() ? Vask::GetConfigFilePath(name) : _directory + name;
}

// An unknown kind gives an empty string and an error line. StoreDataAsync calls this for that line
// alone.
std::string ClusterPersistence::TypeToString(uint32_t kind) {
   switch (kind) {
   case kHostList:
      return "hostlist";
   case kClusterConfig:
      return "cluster-config";
   case kVmMetadata:
      return "vm-metadata";
   case kKvStore:
      return "kv-store";
   default:
      LogCluster(kLogError, "ClusterPersistence::TypeToString: Bad type %1", kind);
      return {};
   }
}

// Builds the byte form that ReadData and ReadFromKelmark parse when told the data is compressed.
// For example, 300 compressed bytes that expand to 1000 become 304 bytes: the value 1000 in the
// first four, then the 300. Plain data is returned unchanged.
std::string ClusterPersistence::ToStoredForm(const RAVIKData &data) {
   std::string out;
   if (data.compressed) {
      char prefix[kLengthPrefix];
      PutU32(prefix, data.uncompressedSize);
      out.append(prefix, kLengthPrefix);
   }
   out.append(reinterpret_cast<const char *>(data.data), data.size);
   return out;
}

// Both callbacks are replaced together under the lock, so a null one clears its side. A call
// already under way keeps using the copy it took, since ServeFetch and TakeFetchReply copy the
// callback before they run it.
void ClusterPersistence::SetHandlers(uint32_t kind, const DataHandler &handler, const DataProvider &provider) {
   if (kind >= kKindCount) {
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   _dataHandler[kind] = handler;
   _dataProvider[kind] = provider;
}

// --- Reads --------------------------------------------------------------------------------------

void ClusterPersistence::ReadData(const std::string &name, bool compressed, bool &ok, uint32_t &ioError,
                                  Brask::Ref<RAVIKData> &data) {
   // The three results are read together: ok means complete data, ok false with ioError 0 means
   // there was nothing usable, and a nonzero ioError is the errno of a failed call. After a short
   // or failed read data may still hold the partial bytes, so callers must look at ok first.
   std::string path = PathOf(name);
   ok = false;
   auto read = [&]() -> uint32_t {
      Brask::Ref<ClusterFileIO::File> file;
      int error = ClusterFileIO::OpenFile(path, O_RDONLY, 0, file);
      if (error != 0) {
         // No file yet (a first start) or one already open here is no data, not a failure.
         const bool noData = error == ENOENT || error == EBUSY;
         LogCluster(noData ? kLogInfo : kLogError, "Open of file %1 failed: %2", path, ErrorText(error));
         return noData ? 0 : static_cast<uint32_t>(error);
      }
      ClusterFileIO::StatRecord record{};
      error = ClusterFileIO::Fstat(*file, record);
      if (error != 0) {
         LogCluster(kLogError, "Stat of file %1 failed: %2", path, ErrorText(error));
         return static_cast<uint32_t>(error);
      }
      if (record.st_size == 0) {
         LogCluster(kLogInfo, "Empty persistent store file %1", path);
         return 0;
      }
      // The stored form's lengths are 32-bit; a larger file cannot be one.
      uint64_t size = static_cast<uint64_t>(record.st_size);
      // The clamp keeps the length within the signed 32-bit size that ReadAll is given. A file of
      // 3000000000 bytes is read up to 2147483647 and then refused by the size check below.
      uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(size, INT32_MAX));
      uint32_t uncompressed = 0;
      uint32_t count = 0;
      if (compressed) {
         uint8_t prefix[kLengthPrefix];
         error = ClusterFileIO::ReadAll(*file, prefix, kLengthPrefix, count);
         if (error != 0) {
            LogCluster(kLogError, "Read of file %1 failed: %2", path, ErrorText(error));
            return static_cast<uint32_t>(error);
         }
         // A file shorter than the prefix stops here, before the subtraction below, where a length
         // under four would wrap around to a huge unsigned value.
         if (count < kLengthPrefix) {
            LogCluster(kLogError, "Short Read of file %1", path);
            return 0;
         }
         uncompressed = GetU32(reinterpret_cast<const char *>(prefix));
         length -= kLengthPrefix;
      }
      // A compressed file made of just its prefix leaves a length of 0; one byte is allocated
      // then, and the result is an empty data object.
      std::unique_ptr<uint8_t[]> bytes(new uint8_t[length == 0 ? 1 : length]);
      error = ClusterFileIO::ReadAll(*file, bytes.get(), static_cast<int32_t>(length), count);
      data = Brask::Ref<RAVIKData>(new RAVIKData(bytes.get(), count, compressed, uncompressed));
      if (error != 0) {
         LogCluster(kLogError, "Read of file %1 failed: %2", path, ErrorText(error));
         return static_cast<uint32_t>(error);
      }
      // The first test catches a file that ended early, the second one that was clamped. A
      // compressed file of 10 bytes has length 6 after the prefix, so 6 bytes must arrive, and 10
      // is not above 6 + 4, so it passes.
      if (count < length || size > length + (compressed ? kLengthPrefix : 0)) {
         LogCluster(kLogError, "Short Read of file %1", path);
         return 0;
      }
      ok = true;
      return 0;
   };
   ioError = read();
   // The outcome is passed on even when it is 0, so that a good read is reported as well as a
   // failed one.
   Update(ioError);
}

void ClusterPersistence::ReadFromKelmark(uint32_t kind, bool compressed, bool &ok, Brask::Ref<RAVIKData> &data) {
   // A missing or disabled link, an unsupported kind and an empty record all leave ok false with
   // no error code, so the caller cannot tell them apart. Unlike ReadData, this path does not call
   // Update.
   ok = false;
   if (_link == nullptr || !_link->IsEnabled()) {
      return;
   }
   // Two buffers are needed because the host list arrives as characters and the others as bytes.
   // bytes only points into whichever one was filled, so both must stay in scope until the data
   // object has been built.
   std::unique_ptr<uint8_t[]> buffer;
   std::unique_ptr<char[]> text;
   const uint8_t *bytes = nullptr;
   uint32_t length = 0;
   if (kind == kClusterConfig) {
      _link->ReadClusterData(buffer, length);
      bytes = buffer.get();
   } else if (kind == kHostList) {
      _link->ReadHostList(text, length);
      bytes = reinterpret_cast<const uint8_t *>(text.get());
   } else if (kind == kVmMetadata) {
      _link->ReadVmMetadata(buffer, length);
      bytes = buffer.get();
   } else {
      LogDefault(kLogInfo, "Type=%1 is not supported.", TypeToString(kind));
      return;
   }
   if (length == 0 || bytes == nullptr) {
      LogDefault(kLogInfo, kind == kClusterConfig ? "KelmarkDB has empty CLUSTER_CONFIG."
                           : kind == kHostList    ? "KelmarkDB has empty HOSTLIST."
                                                  : "KelmarkDB has empty VM_METADATA.");
      return;
   }
   LogDefault(kLogVerbose, "Data of length:%1 is read from KelmarkDB for persistenceType=%2.", length,
              TypeToString(kind));
   if (compressed) {
      if (length < kLengthPrefix) {
         // Too short to hold the stored form's length: no data.
         return;
      }
      uint32_t uncompressed = GetU32(reinterpret_cast<const char *>(bytes));
      LogDefault(kLogVerbose, "Compressed blob of length=%1 has UnCompressedLength=%2.", length - kLengthPrefix,
                 uncompressed);
      // The prefix is taken off here, so the object has the same shape as one from ReadData. A
      // record of 304 bytes gives 300 bytes of data.
      data = Brask::Ref<RAVIKData>(new RAVIKData(bytes + kLengthPrefix, length - kLengthPrefix, true, uncompressed));
   } else {
      data = Brask::Ref<RAVIKData>(new RAVIKData(bytes, length, false, 0));
   }
   ok = true;
}

// --- Stores -------------------------------------------------------------------------------------

void ClusterPersistence::StoreDataAsync(uint32_t kind, const std::string &name, int64_t version,
                                        const Brask::Ref<RAVIKData> &data, const StoreCallback &done) {
   // A bad kind is logged and dropped, and its completion is not called.
   if (kind >= kKindCount) {
      TypeToString(kind);
      return;
   }
   // Declared before the lock is taken, so it is destroyed after the lock is released. The
   // displaced store, with its data and callback, is therefore let go outside the lock.
   Brask::Ref<StoreInfo> replaced;
   ZarvMutexHold hold(_lock.GetPtr());
   // The count is of occupied slots, not of calls. If version 5 is being written when 6 and then 7
   // arrive, the count stays 1, 6 is dropped without being written or completed, and 7 is written
   // next.
   if (!_pendingStore[kind]) {
      ++_storeCount;
   }
   replaced = Brask::Ref<StoreInfo>(new StoreInfo(kind, name, version, data, done));
   _pendingStore[kind].Swap(replaced);
   // At most one worker exists at a time, so writes do not overlap and two stores of one kind
   // cannot race for the same temporary file. The captured reference keeps this object alive until
   // the queued job has ended.
   if (!_storeDataThreadRunning) {
      _storeDataThreadRunning = true;
      Brask::Ref<ClusterPersistence> self(this);
      _owner->QueueIo(ioError.load() != 0, std::string(), [self] { self->StoreDataWorker(); });
   }
}

// Runs until no slot is occupied, including slots filled while it was writing. The lock is held
// whenever the slots or the count are looked at and released for the write itself.
void ClusterPersistence::StoreDataWorker() {
   ZarvMutexHold hold(_lock.GetPtr());
   while (_storeCount != 0) {
      for (uint32_t kind = 0; kind < kKindCount; ++kind) {
         // The slot keeps its reference during the write, and the worker has its own. A caller can
         // then replace the slot at any time without freeing the store being written.
         Brask::Ref<StoreInfo> store = _pendingStore[kind];
         if (!store) {
            continue;
         }
         _lock->Unlock();
         int result = 0;
         if (_link != nullptr && _link->IsEnabled()) {
            result = WriteKelmark(*store);
         } else {
            // Only the result of a local write goes to Update. A failure on the link is reported
            // through the completion alone.
            result = WriteLocal(*store);
            Update(static_cast<uint32_t>(result));
         }
         // The completion runs without the lock, so it may call StoreDataAsync again; the running
         // worker then picks up the new store.
         if (store->completion) {
            store->completion(kind, store->version, result);
         }
         _lock->Lock();
         // The slot is freed only if it still holds the store just written. If a newer one took
         // its place during the write, it stays counted and the outer loop comes round for it.
         if (_pendingStore[kind].GetPtr() == store.GetPtr()) {
            _pendingStore[kind] = Brask::Ref<StoreInfo>();
            --_storeCount;
         }
         // The last reference may go here; the store holds nothing that takes this lock.
         store = Brask::Ref<StoreInfo>();
      }
   }
   // Cleared under the same lock hold that saw the count at 0. A store added later therefore finds
   // no worker and queues one; clearing it in a separate hold could strand a store.
   _storeDataThreadRunning = false;
}

// Writes a temporary file beside the target, flushes it and renames it over the target. A failure
// or a crash on the way leaves the previous file in place, because the target name is not touched
// before the new contents are complete. The result is 0 or an errno.
int ClusterPersistence::WriteLocal(const StoreInfo &store) {
   std::string path = PathOf(store.name);
   std::string temporary = path + "_";
   Brask::Ref<ClusterFileIO::File> file;
   // Truncation matters when an interrupted write left a longer temporary file behind, whose old
   // tail would otherwise follow the new data.
   int error = ClusterFileIO::OpenFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 01600, file);
   if (error != 0) {
      return error;
   }
   const RAVIKData &data = *store.data;
   if (data.compressed) {
      char prefix[kLengthPrefix];
      PutU32(prefix, data.uncompressedSize);
      error = ClusterFileIO::WriteAll(*file, prefix, kLengthPrefix);
   }
   if (error == 0) {
      error = ClusterFileIO::WriteAll(*file, data.data, static_cast<int32_t>(data.size));
   }
   if (error != 0) {
      LogCluster(kLogError, "Write to %1 failed: %2", temporary, ErrorText(error));
   } else {
      // The flush has to come before the rename. Without it a crash could leave the final name on
      // a file whose contents never reached the disk.
      error = ClusterFileIO::Fsync(*file);
      if (error != 0) {
         LogCluster(kLogError, "Fsync of %1 failed: %2", temporary, ErrorText(error));
      }
   }
   file->Close();
   if (error != 0) {
      LogCluster(kLogError, "Error writing data");
      return error;
   }
   error = ClusterFileIO::Rename(temporary, path);
   if (error != 0) {
      LogCluster(kLogInfo, "Rename %1 to %2 failed\n", temporary, path);
   }
   return error;
}

// The caller must have checked that the link exists and is enabled. The result is 0 or 1, not an
// errno, and the store's completion receives it as it is.
int ClusterPersistence::WriteKelmark(const StoreInfo &store) {
   const RAVIKData &data = *store.data;
   LogDefault(kLogVerbose, "Write to KelmarkDB for type=%1 Length=%2, UnCompressedLength=%3.", TypeToString(store.type),
              data.size, data.uncompressedSize);
   std::string buffer = data.compressed ? ToStoredForm(data) : std::string();
   const auto *bytes = reinterpret_cast<const uint8_t *>(buffer.data());
   uint32_t length = static_cast<uint32_t>(buffer.size());
   bool ok = false;
   switch (store.type) {
   case kClusterConfig:
      ok = _link->WriteClusterData(bytes, length);
      if (ok) {
         LogDefault(kLogVerbose, "Wrote blob of length=%1 to CLUSTER_CONFIG store.", length);
      }
      break;
   case kVmMetadata:
      ok = _link->WriteVmMetadata(bytes, length);
      if (ok) {
         LogDefault(kLogVerbose, "Wrote blob of length=%1 to VM_METADATA store.", length);
      }
      break;
   case kHostList:
      // The host list goes out as its own bytes with no length prefix, unlike the two kinds above.
      ok = _link->WriteHostList(std::string(reinterpret_cast<const char *>(data.data), data.size));
      if (ok) {
         LogDefault(kLogVerbose, "Wrote data of length=%1 to HOST_LIST store.", data.size);
      }
      break;
   default:
      // The store never keeps this kind; a failure here would take the host out of the election
      // after every update of it.
      LogDefault(kLogVerbose, "Skip writing to Kelmark for type=%1.", TypeToString(store.type));
      return 0;
   }
   return ok ? 0 : 1;
}

// --- Fetches from other agents ------------------------------------------------------------------

namespace {

constexpr uint32_t kFetchRequestMsg = 5;
constexpr uint32_t kFetchReplyMsg = 6;
// This is the length of the whole message with its header, so the body is allocated as this less
// the header size. ServeFetch compares it with the whole message length, whereas the reply is
// checked by its body length.
constexpr uint32_t kFetchRequestLength = 24;
// The reply's fixed body: kind, padding, requested version, version, n, uncompressed length.
constexpr uint32_t kFetchReplyBody = 32;
// These three are positions in the list given to _fetchLines in the constructor; reordering either
// one puts counts under the wrong text.
constexpr size_t kFetchLine = 0;
constexpr size_t kTimedOutLine = 1;
constexpr size_t kNotConnectedLine = 2;

// A monotonic clock is used so that setting the wall clock cannot expire a fetch early or keep it
// pending.
uint64_t NowMicros() { return static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros()); }

// Runs a link's callback on the persistence while it lives.
template <class F>
void WithOwner(const ClusterPersistence::FetchLink &link, const F &call) {
   // The owner's lock is held for the whole call, which keeps the persistence from going away in
   // the middle of it. The order of locks is the cell's first and _lock second, as the callbacks
   // take _lock inside the call.
   auto *cell = static_cast<FetchOwner *>(link.owner.GetPtr());
   ZarvMutexHold hold(cell->lock.GetPtr());
   if (cell->persistence != nullptr) {
      call(*cell->persistence);
   }
}

}  // namespace

// The listener captures a bare pointer, and the destructor's unregistering is what ends its use.
// The owner is recorded before the listeners are registered, so the destructor knows the slots are
// its own.
void ClusterPersistence::Init() {
   MsgLib::Listener listener = [this](MsgConnection *connection, MsgLib::Msg *msg) { ReadComplete(connection, msg); };
   FetchListenerOwner().store(this);
   MsgLib::RegisterMsgTypeListener(kFetchRequestMsg, listener);
   MsgLib::RegisterMsgTypeListener(kFetchReplyMsg, listener);
   ZarvMutexHold hold(_lock.GetPtr());
   // The time-out is read once here, so a later change of the setting does not affect this object.
   _fetchTimeoutSecs = static_cast<uint32_t>(GetClusterSettings().fetchPersistentDataTimeoutSecs);
}

// Connects the election's version announcements to VersionChange. The election's trust is taken
// over first, so what fetches learn about ports goes into the same object the election uses. The
// callback passes the local version third, while VersionChange takes it last.
void ClusterPersistence::Start(ClusterElection *election) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _trust = election->GetDatagramTrust();
   }
   // The election lives as long as the process, and so does this object.
   election->SetVersionChangeCallback(
      [this](uint32_t kind, int64_t version, int64_t have, const std::string &hostId, const std::string &address,
             uint32_t port) { VersionChange(kind, version, hostId, address, port, have); });
}

// The kind is at offset 0 and the version at offset 8. The body is zeroed first, so the four bytes
// between them do not carry leftover memory to the peer.
Brask::Ref<MsgLib::Msg> ClusterPersistence::BuildFetchRequest(uint32_t kind, int64_t version) {
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(kFetchRequestLength - sizeof(MsgLib::MsgHdr), kFetchRequestMsg));
   char *body = msg->GetBody();
   std::memset(body, 0, kFetchRequestLength - sizeof(MsgLib::MsgHdr));
   PutU32(body + 0, kind);
   PutU64(body + 8, static_cast<uint64_t>(version));
   return msg;
}

// Null data gives a reply of just the fixed body, with both lengths 0. The requested version is
// echoed because the asking side uses it to match the reply to its fetch. With 100 bytes of data
// the body is 132 bytes long.
void ClusterPersistence::BuildFetchReply(uint32_t kind, int64_t requested, int64_t version, const RAVIKData *data,
                                         Brask::Ref<MsgLib::Msg> &out) {
   uint32_t n = data != nullptr ? data->size : 0;
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(kFetchReplyBody + n, kFetchReplyMsg));
   char *body = msg->GetBody();
   std::memset(body, 0, kFetchReplyBody);
   PutU32(body + 0, kind);
   PutU64(body + 8, static_cast<uint64_t>(requested));
   PutU64(body + 16, static_cast<uint64_t>(version));
   PutU32(body + 24, n);
   // A nonzero value also tells the receiver that the data is compressed, so plain data must send
   // 0 here.
   PutU32(body + 28, data != nullptr && data->compressed ? data->uncompressedSize : 0);
   if (n != 0) {
      std::memcpy(body + kFetchReplyBody, data->data, n);
   }
   out = msg;
}

// An empty host id returns the first pending fetch of the kind in the map's order. The reference
// stays valid after the fetch is removed, but its presence says nothing about whether the fetch is
// still pending.
Brask::Ref<ClusterPersistence::FetchInfo> ClusterPersistence::GetPendingFetch(uint32_t kind,
                                                                              const std::string &hostId) {
   if (kind >= kKindCount) {
      return {};
   }
   ZarvMutexHold hold(_lock.GetPtr());
   const auto &pending = _pendingFetch[kind];
   auto found = hostId.empty() ? pending.begin() : pending.find(hostId);
   return found != pending.end() ? found->second : Brask::Ref<FetchInfo>();
}

size_t ClusterPersistence::GetFetchLinkCount() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _links.size();
}

Brask::Ref<DatagramTrust> ClusterPersistence::GetDatagramTrust() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _trust;
}

// Turns an announcement into at most one request. It is dropped when the host is not in the host
// list, when an equal or newer fetch is still in time, or when the trust does not allow another
// ask. Otherwise the request goes through the master if the announcing host is the master, and
// over that host's own link if not.
void ClusterPersistence::VersionChange(uint32_t kind, int64_t version, const std::string &hostId,
                                       const std::string &address, uint32_t tcpPort, int64_t have) {
   LogCluster(kLogVerbose, "Version[%1] %2 from %3,%4", kind, version, hostId, address);
   if (kind >= kKindCount) {
      return;
   }
   Brask::Ref<ClusterMaster> master;
   _owner->GetMaster(master);
   // The master's connection is of use only when the master itself made the announcement; for any
   // other host the pointer is cleared, and that selects the direct link below.
   if (master && master->GetHostId() != hostId) {
      master = Brask::Ref<ClusterMaster>();
   }
   Brask::Ref<Vask::HostInfo> host;
   if (!_owner->GetHostInfo(hostId, host) || !host) {
      LogCluster(kLogInfo, "Host %1 not in host list - aborting fetch for %2", hostId, kind);
      return;
   }
   // Anyone may announce any version in a member's name, as often as they like: the member is
   // asked for the version after the local one, so that its answer brings the newest it holds
   // whatever was announced, and it is asked for a kind once a fetch time-out at most.
   const int64_t asking = have == kAskAnnounced ? version : have + 1;
   // A replaced fetch is released after the lock.
   Brask::Ref<FetchInfo> replaced;
   ZarvMutexHold hold(_lock.GetPtr());
   uint64_t now = NowMicros();
   const uint64_t timeout = uint64_t(_fetchTimeoutSecs) * 1000000;
   auto &pendingOfKind = _pendingFetch[kind];
   auto waiting = pendingOfKind.find(hostId);
   Brask::Ref<FetchInfo> pending = waiting != pendingOfKind.end() ? waiting->second : Brask::Ref<FetchInfo>();
   // With local version 7 and an announced 12 the host is asked for 8, and later announcements are
   // dropped while that fetch is in time. Once the local version is 9 the ask becomes 10, which is
   // above 8, so the old fetch no longer blocks it.
   if (pending && now - pending->startTime < timeout && pending->version >= asking) {
      LogCluster(kLogVerbose, "Already fetching newer version %1 > %2 from %3", pending->version, version, hostId);
      return;
   }
   if (!_trust->MayAsk(kind, hostId, static_cast<int64_t>(now), static_cast<int64_t>(timeout))) {
      LogCluster(kLogVerbose, "Version[%1] of %2 was asked for less than %3 seconds ago", kind, hostId,
                 _fetchTimeoutSecs);
      return;
   }
   // A fetch found at this point is either still in time but for an older version, and is quietly
   // replaced, or past its time-out, and is logged and its link dropped.
   if (pending) {
      if (now - pending->startTime < timeout) {
         replaced = std::move(waiting->second);
         pendingOfKind.erase(hostId);
      } else {
         if (_fetchLines->Note(kTimedOutLine, address)) {
            LogCluster(kLogError, "Fetch timeout of %1 seconds from host %2,%3 for version [%4] %5", _fetchTimeoutSecs,
                       hostId, address, kind, version);
         }
         // Only this kind's fetch is erased here. DropLink then removes the fetches of other kinds
         // waiting on the same connection, which would otherwise wait for a reply that cannot
         // come. A fetch through the master has no connection of its own, so no link is dropped
         // for it.
         pendingOfKind.erase(hostId);
         // A peer silent for a whole time-out: its link goes with what waits on it, and the next
         // ask connects anew. A port where nothing ever answered on the link is an unanswered
         // try, as a refused connect is: whatever took the handshake there is not the agent.
         if (Brask::Ref<FetchLink> silent = pending->connection ? LinkOf(pending->connection.GetPtr())
                                                                : Brask::Ref<FetchLink>()) {
            if (!silent->answered) {
               _trust->Unanswered(silent->hostId, silent->port, static_cast<int64_t>(now));
            }
            DropLink(silent);
         }
      }
   }
   if (_fetchLines->Note(kFetchLine, address)) {
      LogCluster(kLogInfo, "Fetching version[%1] %2 from %3,%4", kind, asking, hostId, address);
   }
   if (master) {
      Brask::Ref<FetchInfo> fetch(new FetchInfo(kind, asking, now, Brask::Ref<MsgConnection>(), address, hostId));
      // Recorded before sending, so the reply finds its fetch, and a failed send can remove it
      // again.
      pendingOfKind[hostId] = fetch;
      SendFetchRequest(fetch, master.GetPtr(), nullptr);
      return;
   }
   Brask::Ref<FetchLink> link;
   auto open = _links.find(hostId);
   // An existing link is used even if it is still connecting; the fetch then waits for
   // FetchConnected.
   if (open != _links.end() && open->second->connection) {
      link = open->second;
   } else {
      // The port the host answered at, whatever its datagrams name; only a host that answered
      // nowhere yet is fetched from where they name, and not again at a port that went unanswered
      // until its retry is due.
      const uint32_t port = _trust->PortFor(hostId, static_cast<int64_t>(now), tcpPort);
      if (port == 0) {
         LogCluster(kLogVerbose, "No cluster port of %1 to fetch from now: each named one waits after going unanswered",
                    hostId);
         return;
      }
      LogCluster(kLogVerbose, "Attempting AsyncConnect to fetch version from %1 @ %2:%3", hostId, address, port);
      try {
         link = new FetchLink(hostId, _fetchOwner);
         // The port is kept with the link so that a later answer or failure is credited to the
         // port actually tried, even if the host's datagrams name another by then.
         link->port = port;
         Brask::Ref<FetchLink> called = link;
         MsgLib::CreateConnection(
            hostId, host->sslThumbprint, address, port,
            [called](MsgConnection *c, bool connected) {
               WithOwner(*called, [&](ClusterPersistence &p) { p.FetchConnected(c, connected); });
            },
            [called](MsgConnection *c) {
               WithOwner(*called, [&](ClusterPersistence &p) { p.FetchConnectionClosed(c); });
            },
            link->connection);
         // _lock has been held since before the connect began, so a result arriving on another
         // thread cannot look for the link until it is in the map. If the connect throws, neither
         // link nor fetch is recorded.
         _links[hostId] = link;
      } catch (const Brask::Exception &e) {
         LogCluster(kLogError, "AsyncConnect failed %1", e.GetMessage());
         return;
      }
   }
   Brask::Ref<FetchInfo> fetch(new FetchInfo(kind, asking, now, link->connection, address, hostId));
   pendingOfKind[hostId] = fetch;
   // While the handshake is still running nothing is sent here. FetchConnected sends every fetch
   // that has gathered on the link by then.
   if (link->connected) {
      SendFetchRequest(fetch, nullptr, link.GetPtr());
   }
}

// Called with _lock held, since a failed send changes the pending fetches and links. Either master
// or link is given: with a master the fetch's connection is null, and without one the link must be
// the owner of that connection.
void ClusterPersistence::SendFetchRequest(const Brask::Ref<FetchInfo> &fetch, ClusterMaster *master, FetchLink *link) {
   try {
      Brask::Ref<MsgLib::Msg> msg = BuildFetchRequest(fetch->type, fetch->version);
      if (master != nullptr) {
         master->SendMsg(msg.GetPtr());
      } else {
         // No read time-out: an idle link is no fault, and one that is kept costs nothing. A
         // fetch that goes unanswered for a time-out ends the link here (VersionChange).
         fetch->connection->SendMsg(msg.GetPtr());
         // Reading is started once per connection, with its first request; later fetches on the
         // link share the same read.
         if (!link->reading) {
            link->reading = true;
            fetch->connection->StartRead();
         }
      }
   } catch (const Brask::Exception &e) {
      LogCluster(kLogInfo, "VersionChange: Error sending to %1: %2", fetch->ipAddr, e.GetMessage());
      RemoveFetch(fetch);
      if (link != nullptr) {
         DropLink(Brask::Ref<FetchLink>(link));
      }
   }
}

// Compares the object as well as the host, so a fetch that has meanwhile been replaced does not
// take its successor with it. Needs _lock held.
void ClusterPersistence::RemoveFetch(const Brask::Ref<FetchInfo> &fetch) {
   if (fetch->type >= kKindCount) {
      return;
   }
   auto &pending = _pendingFetch[fetch->type];
   auto found = pending.find(fetch->hostId);
   if (found != pending.end() && found->second.GetPtr() == fetch.GetPtr()) {
      pending.erase(found);
   }
}

// Links are keyed by host, but callbacks bring a connection, so the map is searched by pointer. An
// empty result means the link was already dropped, and callers take that as a late event to
// ignore. Needs _lock held.
Brask::Ref<ClusterPersistence::FetchLink> ClusterPersistence::LinkOf(MsgConnection *connection) {
   for (const auto &entry : _links) {
      if (entry.second->connection.GetPtr() == connection) {
         return entry.second;
      }
   }
   return {};
}

// Removes the link and each fetch waiting on it, then closes the connection. Needs _lock held, and
// may be called again for the same link, as the second call finds no connection and returns.
void ClusterPersistence::DropLink(const Brask::Ref<FetchLink> &link) {
   auto entry = _links.find(link->hostId);
   // The host may have a newer link under the same key by now, and that one must stay.
   if (entry != _links.end() && entry->second == link) {
      _links.erase(entry);
   }
   // Moving the connection out breaks the ownership cycle between link and callbacks, and makes
   // LinkOf find nothing when the close is reported later.
   Brask::Ref<MsgConnection> connection = std::move(link->connection);
   if (!connection) {
      return;
   }
   for (uint32_t kind = 0; kind < kKindCount; ++kind) {
      auto found = _pendingFetch[kind].find(link->hostId);
      // Fetches through the master are left alone, since their connection is null and does not
      // match.
      if (found != _pendingFetch[kind].end() && found->second->connection == connection) {
         _pendingFetch[kind].erase(found);
      }
   }
   connection->CloseAsync();
}

// Runs inside WithOwner, so this object exists for the whole call. On success it sends what was
// queued during the handshake; on failure it drops the link and its fetches, and a later
// announcement has to start again.
void ClusterPersistence::FetchConnected(MsgConnection *connection, bool connected) {
   ZarvMutexHold hold(_lock.GetPtr());
   Brask::Ref<FetchLink> link = LinkOf(connection);
   if (!link) {
      return;
   }
   if (!connected) {
      // Nothing answered at that port: that says nothing of the host, whose port may have been
      // named by anyone. At the port it answered at, the host may have moved: it is sought among
      // the ports its datagrams name (the trust says so of the others).
      if (link->port == _trust->ProvenPort(link->hostId) &&
          _fetchLines->Note(kNotConnectedLine, link->hostId + ":" + std::to_string(link->port))) {
         LogCluster(kLogWarning,
                    "Couldn't connect to host %1 at cluster port %2, where it answered, to fetch its newer versions",
                    link->hostId, link->port);
      }
      // This must come before DropLink is free to let a new attempt start, so that the next choice
      // of port already takes this failure into account.
      _trust->Unanswered(link->hostId, link->port, static_cast<int64_t>(NowMicros()));
      DropLink(link);
      return;
   }
   // The handshake proves no port: every TLS service of the host shows the host's certificate.
   // The agent's reply does (TakeFetchReply).
   link->connected = true;
   // Several kinds may have been announced while connecting, and each has its own request. A
   // failed send drops the link and empties its connection, which the loop condition checks before
   // going on.
   for (uint32_t kind = 0; kind < kKindCount && link->connection; ++kind) {
      auto found = _pendingFetch[kind].find(link->hostId);
      Brask::Ref<FetchInfo> fetch = found != _pendingFetch[kind].end() ? found->second : Brask::Ref<FetchInfo>();
      if (fetch && fetch->connection.GetPtr() == connection) {
         SendFetchRequest(fetch, nullptr, link.GetPtr());
      }
   }
}

void ClusterPersistence::FetchConnectionClosed(MsgConnection *connection) {
   ZarvMutexHold hold(_lock.GetPtr());
   // After a DropLink of our own the link is no longer found, so this acts only on closes that
   // came from elsewhere.
   if (Brask::Ref<FetchLink> link = LinkOf(connection)) {
      DropLink(link);
   }
}

void ClusterPersistence::ReadComplete(MsgConnection *connection, MsgLib::Msg *msg) {
   switch (msg->GetType()) {
   case kFetchRequestMsg:
      ServeFetch(connection, msg);
      return;
   case kFetchReplyMsg:
      TakeFetchReply(connection, msg);
      return;
   default:
      LogCluster(kLogError, "ClusterPersistence::ReadComplete: Unexpected message of type %1", msg->GetType());
   }
}

// Answers another host's request for a kind. A malformed request or a kind without a provider
// closes the connection, while a provider with nothing to give still leads to a reply, so that the
// peer's fetch ends.
void ClusterPersistence::ServeFetch(MsgConnection *connection, MsgLib::Msg *msg) {
   if (msg->GetLength() != kFetchRequestLength) {
      LogCluster(kLogVerbose, "Bad size for RAVIK_FETCH_PERSISTENT_DATA_MSG");
      connection->CloseAsync();
      return;
   }
   uint32_t kind = GetU32(msg->GetBody() + 0);
   int64_t requested = static_cast<int64_t>(GetU64(msg->GetBody() + 8));
   if (kind >= kKindCount) {
      LogCluster(kLogVerbose, "Bad persistent type %1 for RAVIK_FETCH_PERSISTENT_DATA_MSG", kind);
      connection->CloseAsync();
      return;
   }
   DataProvider provider;
   {
      // The provider is copied and then called without the lock, so it may use this object, and a
      // slow one does not hold up stores and fetches.
      ZarvMutexHold hold(_lock.GetPtr());
      provider = _dataProvider[kind];
   }
   if (!provider) {
      connection->CloseAsync();
      return;
   }
   Brask::Ref<MsgLib::Msg> reply;
   // The callback writes into a local variable by reference, so the provider must call it before
   // returning and may not keep it for later.
   provider(
      kind, requested,
      [&reply](uint32_t k, int64_t r, int64_t v, const Brask::Ref<RAVIKData> &data, MsgLib::Msg *) {
         BuildFetchReply(k, r, v, data.GetPtr(), reply);
      },
      msg);
   // Version 0 is the answer for nothing to offer: TakeFetchReply skips the handler for it but
   // still ends the fetch.
   if (!reply) {
      BuildFetchReply(kind, requested, 0, nullptr, reply);
   }
   try {
      connection->SendMsg(reply.GetPtr());
   } catch (const Brask::Exception &) {
      connection->CloseAsync();
   }
}

// Checks a reply's shape, then that it came from the peer that was asked, and only then passes the
// data on. Rejected replies are logged and leave the pending fetch as it was, so it can still be
// answered or time out.
void ClusterPersistence::TakeFetchReply(MsgConnection *connection, MsgLib::Msg *msg) {
   uint32_t bodyLength = msg->GetBodyLength();
   if (bodyLength < kFetchReplyBody) {
      LogCluster(kLogError, "Short RAVIKMsgHostListReply");
      return;
   }
   const char *body = msg->GetBody();
   uint32_t kind = GetU32(body + 0);
   int64_t requested = static_cast<int64_t>(GetU64(body + 8));
   int64_t version = static_cast<int64_t>(GetU64(body + 16));
   uint32_t n = GetU32(body + 24);
   uint32_t uncompressed = GetU32(body + 28);
   // The sum is made in 64 bits so that a huge length does not wrap: 4294967295 gives 4294967327,
   // not 31. The match must be exact, so the data handed on lies wholly within the body.
   if (static_cast<uint64_t>(n) + kFetchReplyBody != bodyLength) {
      LogCluster(kLogError, "RAVIK_FETCH_PERSISTENT_DATA_REPLY: Expected length %1 got %2", bodyLength,
                 static_cast<uint64_t>(n) + kFetchReplyBody);
      return;
   }
   if (kind >= kKindCount) {
      LogCluster(kLogError, "RAVIK_FETCH_PERSISTENT_DATA_REPLY: Bad type %1", kind);
      return;
   }
   // Only the peer asked may answer: a fetch over the master's connection waits there, any other on
   // the connection opened for it.
   Brask::Ref<ClusterMaster> master;
   _owner->GetMaster(master);
   bool asked = false;
   std::string from;
   if (connection != nullptr) {
      ZarvMutexHold hold(_lock.GetPtr());
      // The sender is identified by the connection the reply arrived on, not by anything in the
      // message. A connection that is neither a known link nor the master's leaves the host id
      // empty, and the reply is dropped.
      Brask::Ref<FetchLink> link = LinkOf(connection);
      if (link) {
         from = link->hostId;
      } else if (master && master->GetConnection() == connection) {
         from = master->GetHostId();
      }
      auto found = _pendingFetch[kind].find(from);
      if (!from.empty() && found != _pendingFetch[kind].end()) {
         const Brask::Ref<FetchInfo> &pending = found->second;
         // A fetch made through the master before that host lost its role is not accepted once the
         // master's connection is a different one.
         asked = pending->connection ? pending->connection.GetPtr() == connection
                                     : master && master->GetConnection() == connection;
      }
      // Reported once per link, and only for a reply that matches a pending fetch. VersionChange
      // reads this flag when a fetch times out, to decide whether the port counts as unanswered.
      if (asked && link && !link->answered) {
         // The host's agent answered the cluster protocol at that port.
         link->answered = true;
         _trust->Answered(link->hostId, link->port);
      }
   }
   if (!asked) {
      std::string address;
      uint32_t port = 0;
      if (connection != nullptr) {
         connection->GetPeerAddress(address, port);
      }
      LogCluster(kLogError,
                 "RAVIK_FETCH_PERSISTENT_DATA_REPLY for type %1 from %2 (%3) without a fetch of it - dropped", kind,
                 connection != nullptr ? connection->GetPeerId() : std::string(), address);
      return;
   }
   if (version != 0) {
      DataHandler handler;
      {
         // As with the provider, the handler is copied and run without the lock, so it may store
         // the new data through this object.
         ZarvMutexHold hold(_lock.GetPtr());
         handler = _dataHandler[kind];
      }
      if (handler) {
         // The bytes point into the message itself, just after the fixed body. A nonzero
         // uncompressed length is what marks them as compressed.
         handler(kind, version, reinterpret_cast<const uint8_t *>(body + kFetchReplyBody), n, uncompressed != 0,
                 uncompressed);
      }
   }
   Brask::Ref<FetchInfo> done;
   ZarvMutexHold hold(_lock.GetPtr());
   // The fetch is looked up again because the lock was free while the handler ran. If version 8
   // was asked for and the fetch was meanwhile replaced by one for 10, the echoed 8 does not match
   // and the newer fetch keeps waiting.
   auto found = _pendingFetch[kind].find(from);
   if (found != _pendingFetch[kind].end() && found->second->version == requested) {
      done = std::move(found->second);
      _pendingFetch[kind].erase(found);
   }
}

// --- Dump ---------------------------------------------------------------------------------------

void ClusterPersistence::Dump(std::ostream &out, const std::string &prefix) {
   // Writes a snapshot under the lock, so counts and lists agree with each other. Each level is
   // indented three spaces more than the prefix given.
   std::string p1 = prefix + "   ";
   std::string p2 = p1 + "   ";
   uint64_t now = static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros());
   ZarvMutexHold hold(_lock.GetPtr());
   out << prefix << "ClusterPersistence:\n";
   out << p1 << "storeDataThreadRunning=" << (_storeDataThreadRunning ? "true" : "false")
       << " storeCount=" << _storeCount << "\n";
   // An occupied slot implies a running or queued worker, so nothing is missed by listing the
   // slots only then.
   if (_storeDataThreadRunning) {
      out << p1 << "Pending stores:\n";
      for (uint32_t kind = 0; kind < kKindCount; ++kind) {
         if (_pendingStore[kind]) {
            out << p2 << "type=" << TypeToString(kind) << " name=" << _pendingStore[kind]->name << "\n";
         }
      }
   }
   out << p1 << "Pending fetches:\n";
   for (uint32_t kind = 0; kind < kKindCount; ++kind) {
      for (const auto &entry : _pendingFetch[kind]) {
         // The elapsed time is printed in microseconds, and a fetch without a connection of its
         // own is shown as coming from the master.
         const FetchInfo *fetch = entry.second.GetPtr();
         out << p2 << "type=" << TypeToString(kind) << " version=" << fetch->version
             << " elapsedTime=" << (now - fetch->startTime) << " ipAddr=" << fetch->ipAddr
             << " fromMaster=" << (fetch->connection ? "false" : "true") << "\n";
      }
   }
}

}  // namespace Cluster
}  // namespace Vask
