/*
 * Packs cluster state into byte blobs and back, and keeps the held object, its blob and the
 * version told to the election in step. A start-up read goes from blob to text to object and ends
 * by advertising a version. An update checks version and fault domain, swaps in object and blob
 * together, advertises, then queues an asynchronous store whose outcome arrives in StoreDone.
 * Fetches pick the held blob under a lock and reply after releasing it. Where both locks are held,
 * _clusterLock is taken before _hostListLock, and new code must keep that order.
 */
#include "zarv/vask/ravik/cluster/ravikData.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "tamsk/lib/pektra/typeInfo.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

namespace Vask {
namespace Cluster {

// The blob owns a copy, so the caller may free bytes at once, as CompressData does with its
// scratch buffer. A zero size still allocates one byte, while size stays 0.
RAVIKData::RAVIKData(const uint8_t *bytes, uint32_t size_, bool compressed_, uint32_t uncompressedSize_)
    : data(new uint8_t[size_ == 0 ? 1 : size_]),
      size(size_),
      compressed(compressed_ ? 1 : 0),
      uncompressedSize(uncompressedSize_) {
   // bytes may be null for an empty blob, and memcpy must not get a null pointer even for zero
   // bytes.
   if (size_ != 0) {
      std::memcpy(data, bytes, size_);
   }
}

RAVIKData::RAVIKData(const std::string &text)
    : RAVIKData(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()), false, 0) {}

RAVIKData::~RAVIKData() { delete[] data; }

// --- The cluster manager's stored data, compression and versions ------------------------------
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

// Output is produced in steps of this size, so a damaged blob declaring a huge size costs no more
// memory than the text it really holds.
constexpr uint32_t kInflateStep = 64 * 1024;

// Deflate spends at least two bits on a match, and a match repeats at most 258 bytes, so no stream
// of n bytes inflates to more than 1032 n: a larger declared size is a lie the inflater need not
// work through.
constexpr uint64_t kMaxInflateRatio = 1032;

// The zlib code of inflating the whole blob into exactly its declared size.
int InflateExactly(const RAVIKData &data, std::string &text) {
   z_stream stream{};
   if (inflateInit(&stream) != Z_OK) {
      return Z_MEM_ERROR;
   }
   stream.next_in = data.data;
   stream.avail_in = data.size;
   std::vector<uint8_t> step(kInflateStep);
   int result = Z_OK;
   while (result == Z_OK) {
      stream.next_out = step.data();
      stream.avail_out = kInflateStep;
      result = inflate(&stream, Z_NO_FLUSH);
      size_t produced = kInflateStep - stream.avail_out;
      // Tested before appending, so text cannot outgrow the declared size. A blob declaring 10
      // bytes but holding 24 yields all 24 in the first round and ends here with Z_BUF_ERROR,
      // although inflate itself reported the end of the stream.
      if (text.size() + produced > data.uncompressedSize) {
         result = Z_BUF_ERROR;
         break;
      }
      text.append(reinterpret_cast<const char *>(step.data()), produced);
      // Z_OK with no input left and room in the output means inflate is waiting for bytes that do
      // not exist. A full step proves nothing, since more output may be pending, so the loop goes
      // round again. Mapping both cases to Z_DATA_ERROR leaves Z_BUF_ERROR to mean a wrong
      // declared size.
      if (result == Z_BUF_ERROR || (result == Z_OK && stream.avail_in == 0 && produced < kInflateStep)) {
         // The input ended before the stream did.
         result = Z_DATA_ERROR;
      } else if (result == Z_NEED_DICT) {
         result = Z_DATA_ERROR;
      }
   }
   inflateEnd(&stream);
   // Excess output was caught in the loop, so a difference here means the stream ended short of
   // its declared size.
   if (result == Z_STREAM_END) {
      result = text.size() == data.uncompressedSize ? Z_OK : Z_BUF_ERROR;
   }
   return result;
}

}  // namespace

// The bound sizes the scratch buffer for the worst case; compressed goes in as that capacity and
// is then used as the blob's length. data is assigned on success alone, and length is recorded
// because UncompressData demands an exact match.
bool ClusterManagerImpl::CompressData(const std::string &text, Brask::Ref<RAVIKData> &data) {
   uint32_t length = static_cast<uint32_t>(text.size());
   uint32_t bound = Vask::CompressBound(length);
   std::unique_ptr<uint8_t[]> buffer(new uint8_t[bound]);
   uint32_t compressed = bound;
   int result = Vask::Compress(buffer.get(), compressed, reinterpret_cast<const uint8_t *>(text.data()), length);
   if (result != 0) {
      LogCluster(kLogError, "failed to compress with error %1", result);
      return false;
   }
   LogCluster(kLogVerbose, "compressed from size %1 to size %2 (max %3)", length, compressed, bound);
   data = Brask::Ref<RAVIKData>(new RAVIKData(buffer.get(), compressed, true, length));
   return true;
}

bool ClusterManagerImpl::UncompressData(const RAVIKData &data, std::string &text) {
   text.clear();
   int result;
   // The constant is 64 bits wide, so the product cannot wrap. A 100-byte blob may declare up to
   // 103200 bytes; 103201 is refused without inflating. An empty blob declaring 0 passes here and
   // fails in InflateExactly as a stream cut short.
   if (data.uncompressedSize > kMaxInflateRatio * data.size) {
      LogCluster(kLogError, "Uncompressed size %1 is more than %2 compressed bytes can hold", data.uncompressedSize,
                 data.size);
      result = Z_BUF_ERROR;
   } else {
      result = InflateExactly(data, text);
   }
   if (result != Z_OK) {
      LogCluster(kLogError, "failed to uncompress with error %1", result);
      text.clear();
      return false;
   }
   LogCluster(kLogVerbose, "Uncompressed from size %1 to size %2", data.size, data.uncompressedSize);
   return true;
}

// found ends as 1 only if reading, inflating, deserializing and narrowing all worked. On failure
// object keeps its old value, but data may already have been replaced, so callers must go by
// found.
template <class T>
void ClusterManagerImpl::ReadPersistentData(const std::string &name, uint32_t kind, bool compressed, uint8_t &found,
                                            uint32_t &ioError, Brask::Ref<T> &object, Brask::Ref<RAVIKData> &data) {
   bool ok = false;
   Vask::KelmarkLink *link = _factory->GetKelmarkLink();
   if (link != nullptr && link->IsEnabled()) {
      // The Kelmark read reports no error code, so the caller's old value is cleared here.
      ioError = 0;
      _persistence->ReadFromKelmark(kind, compressed, ok, data);
   } else {
      _persistence->ReadData(name, compressed, ok, ioError, data);
   }
   found = ok ? 1 : 0;
   if (!ok) {
      LogCluster(kLogWarning, "Couldn't open %1", name);
      return;
   }
   std::string text;
   if (compressed) {
      if (!UncompressData(*data, text)) {
         LogCluster(kLogError, "failed to uncompress %1", name);
         found = 0;
         return;
      }
   } else {
      text.assign(reinterpret_cast<const char *>(data->data), data->size);
   }
   Brask::Ref<T> read;
   try {
      Brask::Ref<Pektra::Any> any = ZarvCommon::DeserializeObject(text, false);
      read = Brask::Ref<T>(Pektra::NarrowValue<T>(any.GetPtr()));
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Couldn't deserialize: %1", e.GetMessage());
      found = 0;
      return;
   }
   if (!read) {
      LogCluster(kLogError, "Couldn't deserialize");
      found = 0;
      return;
   }
   object = read;
   // An object from another fault domain is still handed to the caller but advertised as 0: a host
   // in domain "a" that reads version 5 of "b" holds 5 and tells the election 0.
   int64_t advertised = read->faultDomainId == GetFaultDomainId() ? read->version : 0;
   _election->SetPersistentVersion(kind, advertised);
}

// True means the object was taken and its store queued, not that it was written. force admits an
// update while the host list's fault domain is unset, and admits version 0; it does not override
// the other version and domain checks.
template <class T>
bool ClusterManagerImpl::UpdatePersistentData(const std::string &name, uint32_t kind, T *object,
                                              const Brask::Ref<RAVIKData> &data, bool force, Brask::Ref<T> &current,
                                              Brask::Ref<RAVIKData> &currentData) {
   {
      // Released before _clusterLock is taken, because holding it across that step would reverse
      // the lock order and could deadlock. The domain may change in between, so it is read again
      // below.
      ZarvMutexHold hold(_hostListLock.GetPtr());
      if (_hostList->GetFaultDomainId().empty() && !force) {
         LogCluster(kLogInfo, "ignoring update because faultDomainId is unset");
         return false;
      }
   }
   // The replaced object and blob are released after both locks.
   Brask::Ref<T> previous;
   // Locals are destroyed in reverse order, so these must stay declared above the lock holds.
   Brask::Ref<RAVIKData> previousData;
   ZarvMutexHold clusterHold(_clusterLock.GetPtr());
   int64_t currentVersion = current ? current->version : 0;
   LogCluster(kLogVerbose, "name %1 version (%2 ?> %3) force %4", name, object->version, currentVersion, force);
   // With 5 held, 6 is taken, 5 and 4 are refused even with force, and 0 is taken only with force,
   // which empties the kind. Nothing held counts as 0.
   if (object->version <= currentVersion && !(force && object->version == 0)) {
      LogCluster(kLogVerbose, "New version %1 not higher than %2.", object->version, currentVersion);
      return false;
   }
   ZarvMutexHold hostListHold(_hostListLock.GetPtr());
   if (object->version != 0 && object->faultDomainId != _hostList->GetFaultDomainId()) {
      LogCluster(kLogWarning, "Fault domain id '%1' != host list fault domain id '%2' - not persisting object.",
                 object->faultDomainId, _hostList->GetFaultDomainId());
      return false;
   }
   previous = std::move(current);
   previousData = std::move(currentData);
   current = Brask::Ref<T>(object);
   currentData = data;
   _election->SetPersistentVersion(kind, object->version);
   // The callback's own reference keeps the manager alive until the store completes, which may be
   // after this call has returned.
   Brask::Ref<ClusterManagerImpl> self(this);
   _persistence->StoreDataAsync(kind, name, object->version, data,
                                [self](uint32_t k, int64_t v, int32_t e) { self->StoreDone(k, v, e); });
   return true;
}

// current and currentData must stay references: they are read under _clusterLock, whereas copies
// would be made before it is held. A requester is answered either way; version 0 with a null blob
// means the version is not held.
template <class T>
void ClusterManagerImpl::Fetch(uint32_t kind, int64_t requested, const FetchReply &reply, MsgLib::Msg *request,
                               const Brask::Ref<T> &current, const Brask::Ref<RAVIKData> &currentData) {
   Brask::Ref<RAVIKData> data;
   int64_t version = 0;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      int64_t currentVersion = current ? current->version : 0;
      if (currentVersion >= requested) {
         data = currentData;
         version = currentVersion;
      } else {
         LogCluster(kLogVerbose, "We don't have the requested version (%1 > %2)", requested, currentVersion);
      }
   }
   // Called without the lock, so a slow reply does not hold up updates. The local Ref keeps the
   // blob alive if an update replaces it meanwhile.
   reply(kind, requested, version, data, request);
}

void ClusterManagerImpl::FetchHostList(uint32_t kind, int64_t requested, const FetchReply &reply,
                                       MsgLib::Msg *request) {
   LogCluster(kLogInfo, "ClusterManagerImpl::FetchHostList");
   Brask::Ref<RAVIKData> data;
   int64_t version = 0;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      int64_t currentVersion = _hostList->GetVersion();
      if (currentVersion >= requested) {
         data = _hostList->GetData();
         version = currentVersion;
      } else {
         LogCluster(kLogVerbose, "FetchHostList: We don't have the requested version (%1 > %2)", requested,
                    currentVersion);
      }
   }
   reply(kind, requested, version, data, request);
}

void ClusterManagerImpl::FetchClusterConfig(uint32_t kind, int64_t requested, const FetchReply &reply,
                                            MsgLib::Msg *request) {
   Fetch(kind, requested, reply, request, _clusterConfig, _clusterConfigData);
}

void ClusterManagerImpl::FetchVmMetadata(uint32_t kind, int64_t requested, const FetchReply &reply,
                                         MsgLib::Msg *request) {
   Fetch(kind, requested, reply, request, _vmMetadata, _vmMetadataData);
}

void ClusterManagerImpl::FetchKvStore(uint32_t kind, int64_t requested, const FetchReply &reply, MsgLib::Msg *request) {
   Fetch(kind, requested, reply, request, _kvStore, _kvStoreData);
}

// One flag serves all kinds, so a successful store of one kind also clears the failure left by
// another.
void ClusterManagerImpl::StoreDone(uint32_t kind, int64_t version, int32_t ioError) {
   std::string name = ClusterPersistence::TypeToString(kind);
   if (ioError == 0) {
      LogCluster(kLogInfo, "StoreDone Wrote %1 version %2", name, version);
      _election->ClearUninitializedReason(ClusterElection::kReasonLocalStore);
      if (kind == ClusterPersistence::kHostList) {
         _factory->RescheduleBackup();
      }
   } else {
      LogCluster(kLogError, "Failed writing %1 version %2 ioError %3 - Going to uninitialized", name, version, ioError);
      _election->SetUninitializedReason(ClusterElection::kReasonLocalStore);
   }
}

// The high 32 bits are an epoch and the low 32 a counter. A new mastership turns {3, 9} into {4,
// 10}, which outranks anything from epoch 3; the next version is {4, 11}. The store itself is not
// changed here, so the caller must write the result back before asking again.
uint64_t ClusterManagerImpl::NextKvStoreVersion() {
   uint64_t current = static_cast<uint64_t>(_kvStore ? _kvStore->version : 0);
   uint32_t high = static_cast<uint32_t>(current >> 32);
   uint64_t result;
   if (_election->IsNewMastership()) {
      _kvEpoch = high + 1;
      // Consuming the flag makes the epoch rise once per mastership instead of with each version.
      _election->SetNewMastership(false);
      uint32_t counter = static_cast<uint32_t>(current) + 1;
      result = uint64_t(_kvEpoch) << 32 | counter;
   } else {
      result = current + 1;
      if (_kvEpoch != high) {
         LogCluster(kLogError, "Election Id mismatch (%1 != %2)", _kvEpoch, high);
      }
   }
   LogCluster(kLogVerbose, "New version %1 {%2, %3}", result, _kvEpoch, static_cast<uint32_t>(result));
   return result;
}

// The template bodies live in this source file, so a type used from elsewhere must be instantiated
// here or linking fails. Fetch is instantiated by its calls above.
template void ClusterManagerImpl::ReadPersistentData<Vask::ConfigInfoEx>(const std::string &, uint32_t, bool, uint8_t &,
                                                                         uint32_t &, Brask::Ref<Vask::ConfigInfoEx> &,
                                                                         Brask::Ref<RAVIKData> &);
template void ClusterManagerImpl::ReadPersistentData<Vask::VirtualMachineMetadata>(
   const std::string &, uint32_t, bool, uint8_t &, uint32_t &, Brask::Ref<Vask::VirtualMachineMetadata> &,
   Brask::Ref<RAVIKData> &);
template void ClusterManagerImpl::ReadPersistentData<Vask::KvStore>(const std::string &, uint32_t, bool, uint8_t &,
                                                                    uint32_t &, Brask::Ref<Vask::KvStore> &,
                                                                    Brask::Ref<RAVIKData> &);
template bool ClusterManagerImpl::UpdatePersistentData<Vask::ConfigInfoEx>(const std::string &, uint32_t,
                                                                           Vask::ConfigInfoEx *,
                                                                           const Brask::Ref<RAVIKData> &, bool,
                                                                           Brask::Ref<Vask::ConfigInfoEx> &,
                                                                           Brask::Ref<RAVIKData> &);
template bool ClusterManagerImpl::UpdatePersistentData<Vask::VirtualMachineMetadata>(
   const std::string &, uint32_t, Vask::VirtualMachineMetadata *, const Brask::Ref<RAVIKData> &, bool,
   Brask::Ref<Vask::VirtualMachineMetadata> &, Brask::Ref<RAVIKData> &);
template bool ClusterManagerImpl::UpdatePersistentData<Vask::KvStore>(const std::string &, uint32_t, Vask::KvStore *,
                                                                      const Brask::Ref<RAVIKData> &, bool,
                                                                      Brask::Ref<Vask::KvStore> &,
                                                                      Brask::Ref<RAVIKData> &);

}  // namespace Cluster
}  // namespace Vask
