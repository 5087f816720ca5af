/*
 * Gives the agent its host identity and the counters of active hosts through a library opened at
 * run time, and proves file locks with plain I/O. LoadLibrary fills process-wide function slots
 * and then raises one loaded flag; until it is up, the identity calls, ActiveHostIter and
 * VerifyFileLock return ENOENT. In simulator mode the flag goes up with the slots null: identity
 * calls still give ENOENT, while ActiveHostIter reads the heartbeat region from the device itself.
 * Both ways of listing hosts go through Take and FillChanged, so the same rules choose a record
 * and call it changed.
 */
#include "zarv/vask/ravik/cluster/dunmarUtils.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/misc/err.h"
#include "lib/misc/hostinfo.h"
#include "platform/skarnuser/skarnuser.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

using GetHostUUIDFn = SkarnuserStatus (*)(SkarnuserDunmarUUID *);
using GetMacAddrFn = SkarnuserStatus (*)(const SkarnuserDunmarUUID *, uint8_t *);
using GetHostInfoFn = SkarnuserStatus (*)(const char *, uint32_t *, uint32_t *);
using IterBeginFn = SkarnuserStatus (*)(const char *, SkarnuserDunmarIter **);
using IterNextFn = SkarnuserStatus (*)(SkarnuserDunmarIter *, const SkarnuserDunmarHostRecord **);
using IterEndFn = SkarnuserStatus (*)(SkarnuserDunmarIter **);

// The enum below indexes both this table and g_functions, so names, enumerators and kFunctionCount
// must change together: LoadLibrary stores the address of name i in slot i.
const char *const kFunctionNames[] = {
   "SkarnuserDunmar_GetHostUUID",         "SkarnuserDunmar_GetMacAddr",         "SkarnuserDunmar_GetHostInfo",
   "SkarnuserDunmar_ActiveHostIterBegin", "SkarnuserDunmar_ActiveHostIterNext", "SkarnuserDunmar_ActiveHostIterEnd",
};
constexpr int kFunctionCount = 6;
enum { kGetHostUUID, kGetMacAddr, kGetHostInfo, kIterBegin, kIterNext, kIterEnd };

// Written by the loader before the loaded flag is published (release), read after it (acquire).
std::atomic<void *> g_functions[kFunctionCount];
std::atomic<void *> g_handle{nullptr};
std::atomic<bool> g_loaded{false};

std::mutex g_instanceLock;
Brask::Ref<DunmarUtils> g_instance;

// Gives null for an empty slot, which the loaded flag alone does not rule out, because simulator
// mode raises it without filling the slots. Fn has to be the type that belongs to the slot; the
// cast checks nothing.
template <class Fn>
Fn Function(int slot) {
   return reinterpret_cast<Fn>(g_functions[slot].load(std::memory_order_acquire));
}

bool Loaded() { return g_loaded.load(std::memory_order_acquire); }

// A library status as an errno, logged with the function's name.
int StatusToErrno(const char *function, SkarnuserStatus status) {
   char text[100] = {};
   SkarnuserStatus_CodeToString(status, text, sizeof(text));
   LogCluster(kLogWarning, "%1 returned error %2", function, text);
   // ENOENT stands as the answer if the conversion leaves error unset.
   int error = ENOENT;
   SkarnuserStatus_CodeToErrno(status, &error);
   return error;
}

std::string ErrorText(int error) {
   char buffer[100];
   return Err_ErrnoTextInto(error, buffer, sizeof(buffer));
}

// Builds the value byte by byte, lowest first, so neither the alignment of p nor the CPU's byte
// order matters. The bytes 0D D0 01 C0 give 0xC001D00D.
uint32_t ReadU32(const uint8_t *p) {
   return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t ReadU64(const uint8_t *p) { return uint64_t(ReadU32(p)) | uint64_t(ReadU32(p + 4)) << 32; }

// The record kept per MAC text while a list of active hosts is walked.
struct Seen {
   uint32_t time;
   uint64_t counter;
};
using SeenMap = std::map<std::string, Seen>;

// Keeps one record per MAC of a known host: the later time wins, and at equal times the higher
// counter. With time 5, counter 90 stored, a record of time 6, counter 2 replaces it although its
// counter is lower, while time 5, counter 80 does not. Keys of knownHosts must have the form
// MacText writes, or the host is dropped here.
void Take(const uint8_t *record, const DunmarUtils::CounterMap &knownHosts, SeenMap &seen) {
   const uint8_t *uuid = record + SKARNUSER_DUNMAR_RECORD_UUID_OFFSET;
   std::string mac = DunmarUtils::MacText(uuid + 10);
   if (knownHosts.count(mac) == 0) {
      return;
   }
   Seen candidate{ReadU32(uuid), ReadU64(record + SKARNUSER_DUNMAR_RECORD_COUNTER_OFFSET)};
   auto it = seen.find(mac);
   if (it == seen.end()) {
      seen.emplace(mac, candidate);
   } else if (candidate.time > it->second.time ||
              (candidate.time == it->second.time && candidate.counter > it->second.counter)) {
      it->second = candidate;
   }
}

// Reports a counter that differs in either direction, since a record with a later time may carry a
// lower counter. Known 90 and seen 2 puts 2 in changed; known 90 and seen 90 adds nothing. Entries
// already in changed are not cleared.
void FillChanged(const SeenMap &seen, const DunmarUtils::CounterMap &knownHosts, DunmarUtils::CounterMap &changed) {
   for (const auto &[mac, record] : seen) {
      auto known = knownHosts.find(mac);
      if (known != knownHosts.end() && known->second != record.counter) {
         changed[mac] = record.counter;
      }
   }
}

constexpr uint32_t kHeaderOffset = 0x100000;
constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kHeaderMagic = 0xC001D00D;
constexpr uint32_t kDataOffsetField = 122;
constexpr uint32_t kRegionOffset = 0x300000;
constexpr uint32_t kRegionSize = 0x100000;
constexpr uint32_t kSlotCount = 2048;
// Added to a slot's magic with 32-bit wraparound. ScanRegion accepts the sums 0 and 2, so the
// magics 0xABCDEF02 and 0xABCDEF04 pass and 0xABCDEF03 does not.
constexpr uint32_t kSlotMagicBias = 0x543210FE;

struct FreeDeleter {
   void operator()(uint8_t *p) const { std::free(p); }
};

}  // namespace

void DunmarUtils::Init() {
   // Declared before the lock guard so that it is destroyed after it: the swap leaves the previous
   // instance here, and its reference is dropped with the lock already released.
   Brask::Ref<DunmarUtils> fresh(new DunmarUtils());
   std::lock_guard<std::mutex> hold(g_instanceLock);
   g_instance.Swap(fresh);
}

Brask::Ref<DunmarUtils> DunmarUtils::Get() {
   std::lock_guard<std::mutex> hold(g_instanceLock);
   return g_instance;
}

bool DunmarUtils::IsLoaded() { return Loaded(); }

std::string DunmarUtils::MacText(const uint8_t *mac) {
   // Six pairs of hex digits and five colons make 17 characters, plus the terminating null.
   char text[18];
   std::snprintf(text, sizeof(text), "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
   return text;
}

// Does nothing once loaded. Each failure returns with the flag still down, so a later call tries
// again from the start.
void DunmarUtils::LoadLibrary(ClusterManagerServices &services, const std::string &path, bool simulator) {
   LogCluster(kLogVerbose, "Calyd is connected");
   if (Loaded()) {
      return;
   }
   std::string version;
   std::string build;
   if (!services.GetHostProduct(version, build)) {
      LogCluster(kLogError, "Product is NULL");
      return;
   }
   LogCluster(kLogVerbose, "Host Version %1 Build %2", version, build);
   if (simulator) {
      LogCluster(kLogInfo, "Pirran simulator: No verify lock ioctl");
   } else {
      LogCluster(kLogVerbose, "Looking up %1 functions\n", kFunctionCount);
      void *handle = ::dlopen(path.c_str(), RTLD_NOW);
      if (handle == nullptr) {
         const char *why = ::dlerror();
         // The library comes with the hypervisor kernel. On any other system (a test bed) it is
         // absent by nature and the agent goes on without the host identity and the lock check;
         // a file that is there and does not load is a broken installation wherever it lies.
         const bool broken = Hostinfo_IsHypervisorKernel() || ::access(path.c_str(), F_OK) == 0;
         LogCluster(broken ? kLogError : kLogInfo, "Failed to open %1 with error %2", path, why != nullptr ? why : "");
         return;
      }
      // Addresses are gathered locally and published only when every name has resolved, so a
      // failure that closes the library leaves no slot pointing into it.
      void *resolved[kFunctionCount] = {};
      for (int i = 0; i < kFunctionCount; ++i) {
         ::dlerror();
         resolved[i] = ::dlsym(handle, kFunctionNames[i]);
         if (resolved[i] == nullptr) {
            const char *why = ::dlerror();
            LogCluster(kLogError, "Failed to resolve symbol %1 with error %2", kFunctionNames[i],
                       why != nullptr ? why : "");
            ::dlclose(handle);
            return;
         }
      }
      LogCluster(kLogVerbose, "Looked up all functions successfully");
      for (int i = 0; i < kFunctionCount; ++i) {
         g_functions[i].store(resolved[i], std::memory_order_release);
      }
      g_handle.store(handle);
   }
   // Raised after the slots and the handle are stored, so a thread that sees the flag also sees
   // them. The identity lookup below tests this flag and must follow it; its result is only
   // logged, and its failure does not undo the load.
   g_loaded.store(true, std::memory_order_release);
   HostUUID uuid;
   std::string mac;
   if (GetHostUUID(uuid) == 0 && GetMacAddr(uuid, mac) == 0) {
      LogCluster(kLogInfo, "Mac addr in UUID for localhost %1", mac);
   }
}

// Lowers the flag and empties the slots before closing the library, so new calls turn back first.
// Nothing here waits for a call already inside the library, so the caller must ensure there is
// none. A later LoadLibrary starts afresh.
void DunmarUtils::UnloadForTest() {
   g_loaded.store(false);
   for (auto &slot : g_functions) {
      slot.store(nullptr);
   }
   if (void *handle = g_handle.exchange(nullptr)) {
      ::dlclose(handle);
   }
}

int DunmarUtils::GetHostUUID(HostUUID &uuid) {
   auto fn = Loaded() ? Function<GetHostUUIDFn>(kGetHostUUID) : nullptr;
   if (fn == nullptr) {
      return ENOENT;
   }
   SkarnuserDunmarUUID out{};
   SkarnuserStatus status = fn(&out);
   if (status != SKARNUSER_STATUS_OK) {
      return StatusToErrno(kFunctionNames[kGetHostUUID], status);
   }
   std::memcpy(uuid.bytes, out.bytes, sizeof(uuid.bytes));
   return 0;
}

int DunmarUtils::GetMacAddr(const HostUUID &uuid, std::string &mac) {
   auto fn = Loaded() ? Function<GetMacAddrFn>(kGetMacAddr) : nullptr;
   if (fn == nullptr) {
      return ENOENT;
   }
   SkarnuserDunmarUUID in{};
   std::memcpy(in.bytes, uuid.bytes, sizeof(in.bytes));
   uint8_t bytes[6] = {};
   SkarnuserStatus status = fn(&in, bytes);
   if (status != SKARNUSER_STATUS_OK) {
      return StatusToErrno(kFunctionNames[kGetMacAddr], status);
   }
   mac = MacText(bytes);
   return 0;
}

void DunmarUtils::DumpHostUUID(const HostUUID &uuid, std::ostream &out, const std::string &prefix) {
   // The two bytes are joined lowest first: 0x34 0x12 prints as 4660.
   uint16_t random = static_cast<uint16_t>(uuid.bytes[8] | uuid.bytes[9] << 8);
   out << prefix << "HostUUID: timestamp " << ReadU32(uuid.bytes) << "." << ReadU32(uuid.bytes + 4) << " rand "
       << random << " mac " << MacText(uuid.bytes + 10) << "\n";
}

// Needs only the flag and no library function, so it works in simulator mode too. The second
// argument has no effect.
int DunmarUtils::VerifyFileLock(ClusterFileIO::File &file, bool) {
   if (!Loaded()) {
      return ENOENT;
   }
   return ProveFileLockByIo(file);
}

// Reads the first byte, writes the same value back and syncs, so that the file's content stays as
// it was while the storage has to accept a write. The first error skips the remaining steps and is
// returned.
int DunmarUtils::ProveFileLockByIo(ClusterFileIO::File &file) {
   uint8_t byte = 0;
   uint32_t count = 0;
   int error = ClusterFileIO::Seek(file, 0, SEEK_SET);
   if (error == 0) {
      error = ClusterFileIO::ReadAll(file, &byte, 1, count);
   }
   if (error == 0) {
      // The read moved the position to 1. Without this seek the byte would land on the second one,
      // turning "AB" into "AA".
      error = ClusterFileIO::Seek(file, 0, SEEK_SET);
   }
   // An empty file has no byte to give back; writing one would grow a file that must stay empty.
   if (error == 0 && count == 1) {
      error = ClusterFileIO::WriteAll(file, &byte, 1);
   }
   if (error == 0) {
      error = ClusterFileIO::Fsync(file);
   }
   if (error != 0) {
      LogCluster(kLogWarning, "VerifyFileLock returned error %1", error);
   }
   return error;
}

int DunmarUtils::ActiveHostIter(const std::string &datastorePath, const std::string &devicePath,
                                const CounterMap &knownHosts, CounterMap &changed) {
   if (!Loaded()) {
      return ENOENT;
   }
   auto begin = Function<IterBeginFn>(kIterBegin);
   auto next = Function<IterNextFn>(kIterNext);
   auto end = Function<IterEndFn>(kIterEnd);
   if (begin == nullptr || next == nullptr || end == nullptr) {
      return ReadHeartbeatRegion(devicePath, knownHosts, changed);
   }
   SkarnuserDunmarIter *iter = nullptr;
   SkarnuserStatus status = begin(datastorePath.c_str(), &iter);
   if (status != SKARNUSER_STATUS_OK) {
      return StatusToErrno(kFunctionNames[kIterBegin], status);
   }
   SeenMap seen;
   const SkarnuserDunmarHostRecord *record = nullptr;
   while ((status = next(iter, &record)) == SKARNUSER_STATUS_OK) {
      Take(record->bytes, knownHosts, seen);
   }
   // The walk ends with a status other than OK even when it succeeds. One that converts to ENOENT
   // means the list is exhausted; another is logged and returned.
   int error = ENOENT;
   SkarnuserStatus_CodeToErrno(status, &error);
   if (error == ENOENT) {
      error = 0;
   } else {
      error = StatusToErrno(kFunctionNames[kIterNext], status);
   }
   end(&iter);
   // A walk that broke off reports no changes at all, not the part it had gathered.
   if (error == 0) {
      FillChanged(seen, knownHosts, changed);
   }
   return error;
}

void DunmarUtils::ScanRegion(const uint8_t *region, size_t length, const CounterMap &knownHosts, CounterMap &changed) {
   SeenMap seen;
   // Counts whole slots only, so a region read short is scanned as far as it goes and a cut-off
   // last slot is ignored.
   size_t slots = std::min<size_t>(kSlotCount, length / SKARNUSER_DUNMAR_SLOT_SIZE);
   for (size_t i = 0; i < slots; ++i) {
      const uint8_t *slot = region + i * SKARNUSER_DUNMAR_SLOT_SIZE;
      uint32_t biased = ReadU32(slot + SKARNUSER_DUNMAR_RECORD_MAGIC_OFFSET) + kSlotMagicBias;
      if (biased == 0 || biased == 2) {
         Take(slot, knownHosts, seen);
      }
   }
   FillChanged(seen, knownHosts, changed);
}

int DunmarUtils::ReadHeartbeatRegion(const std::string &devicePath, const CounterMap &knownHosts, CounterMap &changed) {
   // aligned_alloc needs a size that is a multiple of the alignment; 0x100000 is 2048 times 512.
   std::unique_ptr<uint8_t, FreeDeleter> buffer(static_cast<uint8_t *>(std::aligned_alloc(512, kRegionSize)));
   if (!buffer) {
      LogCluster(kLogError, "Failed to allocate aligned memory");
      return 0;
   }
   Brask::Ref<ClusterFileIO::File> device;
   int error = ClusterFileIO::OpenFile(devicePath, O_RDONLY, 0, device);
   if (error != 0) {
      LogCluster(kLogError, "Open(%1) failed: %2", devicePath, ErrorText(error));
      return error;
   }
   const std::string &name = device->GetPath();
   // Left uninitialised, so the checks below must keep their order: the magic is looked at only
   // after a read that succeeded and filled all 512 bytes.
   uint8_t header[kHeaderSize];
   uint32_t count = 0;
   error = ClusterFileIO::Seek(*device, kHeaderOffset, SEEK_SET);
   if (error != 0) {
      LogCluster(kLogError, "Failed to seek to logical volume header for %1: %2", name, ErrorText(error));
   } else if ((error = ClusterFileIO::ReadAll(*device, header, kHeaderSize, count)) != 0) {
      LogCluster(kLogError, "Failed to read logical volume header for %1: %2", name, ErrorText(error));
   } else if (count < kHeaderSize) {
      LogCluster(kLogError, "Short read for %1", name);
      error = EIO;
   } else if (ReadU32(header) != kHeaderMagic) {
      LogCluster(kLogError, "Bad magic number in logical volume header for %1", name);
      error = EIO;
   }
   if (error != 0) {
      // An unreadable volume is an error, never an empty list: silent slaves would look dead.
      LogCluster(kLogError, "Failed to compute volume data offset for %1", devicePath);
      device->Close();
      return error;
   }
   // The header field is relative to the start of the device, as is the seek: a field of 0x1000000
   // puts the region at 0x1300000.
   uint32_t regionOffset = ReadU32(header + kDataOffsetField) + kRegionOffset;
   error = ClusterFileIO::Seek(*device, regionOffset, SEEK_SET);
   if (error != 0) {
      LogCluster(kLogError, "Failed to seek to heartbeat region for %1: %2", name, ErrorText(error));
      device->Close();
      return error;
   }
   error = ClusterFileIO::ReadAll(*device, buffer.get(), kRegionSize, count);
   if (error != 0) {
      LogCluster(kLogError, "Failed to read heartbeat region for %1: %2", name, ErrorText(error));
      device->Close();
      return error;
   }
   device->Close();
   // Passes the bytes actually read, not kRegionSize, because the rest of the buffer was never
   // filled.
   ScanRegion(buffer.get(), count, knownHosts, changed);
   return 0;
}

}  // namespace Cluster
}  // namespace Vask
