#include "zarv/vask/ravik/cluster/clusterPersistence.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/msgConnection.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/earlyInit.h"
#include "zarv/vask/ravik/kelmarkLink.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

constexpr uint32_t kLengthPrefix = 4;

// Lines of the store link go to the process's default logger.
template <class... A>
void LogDefault(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::Logger *logger = Brask::Service::GetDefaultLogger();
   if (logger->level >= level) {
      Brask::Service::Log(logger, level, format, args...);
   }
}

uint32_t ReadU32(const uint8_t *p) {
   return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(std::string &out, uint32_t value) {
   for (int shift = 0; shift < 32; shift += 8) {
      out.push_back(static_cast<char>((value >> shift) & 0xff));
   }
}

std::string ErrorText(int error) { return Brask::SystemErrorText(error); }

}  // namespace

ClusterPersistence::StoreInfo::StoreInfo(uint32_t type_, const std::string &name_, int64_t version_,
                                         const Brask::Ref<RAVIKData> &data_, const StoreCallback &completion_)
    : type(type_), name(name_), version(version_), data(data_), completion(completion_) {}
ClusterPersistence::StoreInfo::~StoreInfo() = default;

ClusterPersistence::FetchInfo::FetchInfo(uint32_t type_, int64_t version_, uint64_t startTime_,
                                         const Brask::Ref<MsgConnection> &connection_, const std::string &ipAddr_)
    : type(type_), version(version_), startTime(startTime_), connection(connection_), ipAddr(ipAddr_) {}

ClusterPersistence::FetchInfo::~FetchInfo() {
   if (connection) {
      connection->CloseAsync();
   }
}

ClusterPersistence::ClusterPersistence(ClusterManagerServices *owner, const std::string &directory,
                                       Vask::KelmarkLink *link)
    : _owner(owner), _directory(directory), _link(link),
      _lock(Brask::MakeRef<ZarvMutex>("ClusterPersistenceLock", 4)) {}

ClusterPersistence::~ClusterPersistence() = default;

std::string ClusterPersistence::PathOf(const std::string &name) const {
   return _directory.empty() ? Vask::GetConfigFilePath(name) : _directory + name;
}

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

std::string ClusterPersistence::ToStoredForm(const RAVIKData &data) {
   std::string out;
   if (data.compressed) {
      PutU32(out, data.uncompressedSize);
   }
   out.append(reinterpret_cast<const char *>(data.data), data.size);
   return out;
}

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
   std::string path = PathOf(name);
   ok = false;
   auto read = [&]() -> uint32_t {
      Brask::Ref<ClusterFileIO::File> file;
      int error = ClusterFileIO::OpenFile(path, O_RDONLY, 0, file);
      if (error != 0) {
         LogCluster(kLogError, "Open of file %1 failed: %2", path, ErrorText(error));
         return error == ENOENT || error == EBUSY ? 0 : static_cast<uint32_t>(error);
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
         if (count < kLengthPrefix) {
            LogCluster(kLogError, "Short Read of file %1", path);
            return 0;
         }
         uncompressed = ReadU32(prefix);
         length -= kLengthPrefix;
      }
      std::unique_ptr<uint8_t[]> bytes(new uint8_t[length == 0 ? 1 : length]);
      error = ClusterFileIO::ReadAll(*file, bytes.get(), static_cast<int32_t>(length), count);
      data = Brask::Ref<RAVIKData>(new RAVIKData(bytes.get(), count, compressed, uncompressed));
      if (error != 0) {
         LogCluster(kLogError, "Read of file %1 failed: %2", path, ErrorText(error));
         return static_cast<uint32_t>(error);
      }
      if (count < length || size > length + (compressed ? kLengthPrefix : 0)) {
         LogCluster(kLogError, "Short Read of file %1", path);
         return 0;
      }
      ok = true;
      return 0;
   };
   ioError = read();
   Update(ioError);
}

void ClusterPersistence::ReadFromKelmark(uint32_t kind, bool compressed, bool &ok, Brask::Ref<RAVIKData> &data) {
   ok = false;
   if (_link == nullptr || !_link->IsEnabled()) {
      return;
   }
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
      uint32_t uncompressed = ReadU32(bytes);
      LogDefault(kLogVerbose, "Compressed blob of length=%1 has UnCompressedLength=%2.", length - kLengthPrefix,
                 uncompressed);
      data = Brask::Ref<RAVIKData>(new RAVIKData(bytes + kLengthPrefix, length - kLengthPrefix, true, uncompressed));
   } else {
      data = Brask::Ref<RAVIKData>(new RAVIKData(bytes, length, false, 0));
   }
   ok = true;
}

// --- Stores -------------------------------------------------------------------------------------

void ClusterPersistence::StoreDataAsync(uint32_t kind, const std::string &name, int64_t version,
                                        const Brask::Ref<RAVIKData> &data, const StoreCallback &done) {
   if (kind >= kKindCount) {
      TypeToString(kind);
      return;
   }
   Brask::Ref<StoreInfo> replaced;
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_pendingStore[kind]) {
      ++_storeCount;
   }
   replaced = Brask::Ref<StoreInfo>(new StoreInfo(kind, name, version, data, done));
   _pendingStore[kind].Swap(replaced);
   if (!_storeDataThreadRunning) {
      _storeDataThreadRunning = true;
      Brask::Ref<ClusterPersistence> self(this);
      _owner->QueueIo(ioError.load() != 0, std::string(), [self] { self->StoreDataWorker(); });
   }
}

void ClusterPersistence::StoreDataWorker() {
   ZarvMutexHold hold(_lock.GetPtr());
   while (_storeCount != 0) {
      for (uint32_t kind = 0; kind < kKindCount; ++kind) {
         Brask::Ref<StoreInfo> store = _pendingStore[kind];
         if (!store) {
            continue;
         }
         _lock->Unlock();
         int result = 0;
         if (_link != nullptr && _link->IsEnabled()) {
            result = WriteKelmark(*store);
         } else {
            result = WriteLocal(*store);
            Update(static_cast<uint32_t>(result));
         }
         if (store->completion) {
            store->completion(kind, store->version, result);
         }
         _lock->Lock();
         if (_pendingStore[kind].GetPtr() == store.GetPtr()) {
            _pendingStore[kind] = Brask::Ref<StoreInfo>();
            --_storeCount;
         }
         // The last reference may go here; the store holds nothing that takes this lock.
         store = Brask::Ref<StoreInfo>();
      }
   }
   _storeDataThreadRunning = false;
}

int ClusterPersistence::WriteLocal(const StoreInfo &store) {
   std::string path = PathOf(store.name);
   std::string temporary = path + "_";
   Brask::Ref<ClusterFileIO::File> file;
   int error = ClusterFileIO::OpenFile(temporary, O_WRONLY | O_CREAT | O_TRUNC, 01600, file);
   if (error != 0) {
      return error;
   }
   const RAVIKData &data = *store.data;
   if (data.compressed) {
      std::string prefix;
      PutU32(prefix, data.uncompressedSize);
      error = ClusterFileIO::WriteAll(*file, prefix.data(), kLengthPrefix);
   }
   if (error == 0) {
      error = ClusterFileIO::WriteAll(*file, data.data, static_cast<int32_t>(data.size));
   }
   if (error != 0) {
      LogCluster(kLogError, "Write to %1 failed: %2", temporary, ErrorText(error));
   } else {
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

int ClusterPersistence::WriteKelmark(const StoreInfo &store) {
   const RAVIKData &data = *store.data;
   LogDefault(kLogVerbose, "Write to KelmarkDB for type=%1 Length=%2, UnCompressedLength=%3.",
              TypeToString(store.type), data.size, data.uncompressedSize);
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

// --- Dump ---------------------------------------------------------------------------------------

void ClusterPersistence::Dump(std::ostream &out, const std::string &prefix) {
   std::string p1 = prefix + "   ";
   std::string p2 = p1 + "   ";
   uint64_t now = static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros());
   ZarvMutexHold hold(_lock.GetPtr());
   out << prefix << "ClusterPersistence:\n";
   out << p1 << "storeDataThreadRunning=" << (_storeDataThreadRunning ? "true" : "false")
       << " storeCount=" << _storeCount << "\n";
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
      if (const FetchInfo *fetch = _pendingFetch[kind].GetPtr()) {
         out << p2 << "type=" << TypeToString(kind) << " version=" << fetch->version
             << " elapsedTime=" << (now - fetch->startTime) << " ipAddr=" << fetch->ipAddr
             << " fromMaster=" << (fetch->connection ? "false" : "true");
      }
   }
}

}  // namespace Cluster
}  // namespace Vask
