// The protected-VM list file of a datastore: a header block and one 1024-byte slot per VM, each
// slot with its own checksum so that a torn or damaged slot costs one VM and not the list. Only the
// holder of the datastore's lock opens it; the master keeps the list in memory and rebuilds it from
// the file after an acquire, and a slave that holds the file for the master sends it over.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

constexpr uint32_t kMaxCfgPathLength = 512;
constexpr uint32_t kMaxVmFdIdLength = 128;
constexpr uint32_t kFileOpenFlags = O_RDWR | O_CREAT | O_TRUNC | ClusterDatastore::kHostOpenFlag;

// The list is written under this name and renamed into place, so that no reader meets half a list.
std::string TemporaryListPath(const std::string &filePath) { return filePath + "_"; }

// The sum of the little-endian words of the bytes, the word at skipAt taken as 0.
uint32_t WordSum(const char *bytes, uint32_t length, uint32_t skipAt) {
   uint32_t sum = 0;
   for (uint32_t at = 0; at + 4 <= length; at += 4) {
      if (at != skipAt) {
         sum += GetU32(bytes + at);
      }
   }
   return sum;
}

constexpr uint32_t kHeaderChecksumAt = 16;
constexpr uint32_t kHeaderWords = 24;
constexpr uint32_t kSlotChecksumAt = 12;

int64_t Shown(uint8_t set, uint64_t value) { return set ? static_cast<int64_t>(value) : int64_t{-1}; }

}  // namespace

ProtectedListInfo::~ProtectedListInfo() = default;

// --- Byte images ----------------------------------------------------------------------------------

void ClusterDatastore::BuildProtectedListHeader(char *block, int64_t version, uint32_t count) {
   std::memset(block, 0, kListBlockSize);
   PutU32(block, kListMagic);
   PutU32(block + 4, kListFormat);
   PutU64(block + 8, static_cast<uint64_t>(version));
   PutU32(block + 20, count);
   PutU32(block + kHeaderChecksumAt, WordSum(block, kHeaderWords, kHeaderChecksumAt));
}

void ClusterDatastore::BuildProtectionRecord(char *record, const std::string &cfgPath, const VmProtectionState &state) {
   std::memset(record, 0, ProtectedListEntry::kLength);
   if (state.memSet) {
      record[0] = 1;
      PutU64(record + 8, state.mem);
   }
   if (state.cpuSet) {
      record[16] = 1;
      PutU64(record + 24, state.cpu);
   }
   if (state.overheadSet) {
      record[32] = 1;
      PutU64(record + 40, state.overhead);
   }
   const uint32_t pathLength = static_cast<uint32_t>(std::min<size_t>(cfgPath.size(), kMaxCfgPathLength));
   PutU32(record + 48, pathLength);
   std::memcpy(record + 52, cfgPath.data(), pathLength);
   if (state.vmFdIdSet) {
      // The record has room for 128 bytes of the id; a longer one keeps its first 128 so that the
      // slot stays readable.
      if (state.vmFdId.size() > kMaxVmFdIdLength) {
         LogCluster(kLogWarning, "Fault domain id of vm %1 is longer than %2 bytes - truncated", cfgPath,
                    kMaxVmFdIdLength);
      }
      const uint32_t idLength = static_cast<uint32_t>(std::min<size_t>(state.vmFdId.size(), kMaxVmFdIdLength));
      PutU32(record + 564, idLength);
      std::memcpy(record + 568, state.vmFdId.data(), idLength);
   }
}

void ClusterDatastore::BuildSlotRecord(char *block, const std::string *cfgPath, const VmProtectionState *state) {
   std::memset(block, 0, kListBlockSize);
   PutU32(block, kListMagic);
   PutU32(block + 4, kSlotChecksummed);
   if (cfgPath != nullptr && state != nullptr) {
      block[8] = 1;
      BuildProtectionRecord(block + kRecordOffset, *cfgPath, *state);
   }
   PutU32(block + kSlotChecksumAt, WordSum(block, kSlotChecksummed, kSlotChecksumAt));
}

// --- Creating the file ------------------------------------------------------------------------------

int ClusterDatastore::CreateProtectedListFile(const std::string &filePath) {
   return CreateProtectedListFile(filePath, std::vector<char>());
}

int ClusterDatastore::CreateProtectedListFile(const std::string &filePath, const std::vector<char> &slots) {
   const std::string temporary = TemporaryListPath(filePath);
   LogCluster(kLogVerbose, "Creating protected list file %1", filePath);
   Brask::Ref<ClusterFileIO::File> file;
   int error = ClusterFileIO::OpenFile(temporary, kFileOpenFlags, 0666, file);
   if (error != 0) {
      LogCluster(kLogError, "Creation of protected list file %1 failed: %2", temporary, Brask::SystemErrorText(error));
      return error;
   }
   const uint32_t count = static_cast<uint32_t>(slots.size() / kListBlockSize);
   error = WriteProtectedListHeader(*file, 0, count);
   if (error == 0 && !slots.empty()) {
      error = ClusterFileIO::WriteAll(*file, slots.data(), static_cast<int32_t>(slots.size()));
   }
   if (error != 0) {
      // The file is still put in place: the next read rejects it and the acquire makes a new one.
      LogCluster(kLogError, "Error writing header to file: %1", Brask::SystemErrorText(error));
   }
   error = file->Close();
   if (error != 0) {
      ClusterFileIO::Unlink(temporary);
      return error;
   }
   error = ClusterFileIO::Rename(temporary, filePath);
   if (error != 0) {
      LogCluster(kLogError, "Rename of file %1 to %2 failed: %3", temporary, filePath, Brask::SystemErrorText(error));
      ClusterFileIO::Unlink(temporary);
      return error;
   }
   return 0;
}

// The very create the list's first acquire makes: a mount that refuses it (read-only, cut, out of
// space) would refuse the list, and one that allows it holds the list as well as any other host's.
int ClusterDatastore::ProbeListCreate() {
   std::string directory;
   const int made = static_cast<int>(GetRavikPath(true, directory));
   if (made != 0) {
      return made;
   }
   // A name of this host's own: the list's temporary name may be another host's create under way
   // (two masters across a partition), which a trial must neither truncate nor remove.
   std::string owner = LocalHostId();
   for (char &c : owner) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
         c = '_';
      }
   }
   const std::string temporary = TemporaryListPath(directory + "/" + kListFileName) + "probe-" + owner;
   Brask::Ref<ClusterFileIO::File> file;
   int error = ClusterFileIO::OpenFile(temporary, kFileOpenFlags, 0666, file);
   if (error != 0) {
      return error;
   }
   error = file->Close();
   const int removed = ClusterFileIO::Unlink(temporary);
   return error != 0 ? error : removed;
}

namespace {

// A slot whose own checksum holds and whose record reads, as the list's reader would take it.
bool SlotHoldsVm(const char *slot) {
   ProtectedListEntry entry;
   return GetU32(slot) == ClusterDatastore::kListMagic && GetU32(slot + 4) == ClusterDatastore::kSlotChecksummed &&
          GetU32(slot + kSlotChecksumAt) == WordSum(slot, ClusterDatastore::kSlotChecksummed, kSlotChecksumAt) &&
          slot[8] != 0 && entry.Parse(slot + ClusterDatastore::kRecordOffset);
}

bool SlotIsFree(const char *slot) {
   char free[ClusterDatastore::kListBlockSize];
   ClusterDatastore::BuildSlotRecord(free, nullptr, nullptr);
   return std::memcmp(slot, free, ClusterDatastore::kSlotChecksummed) == 0;
}

std::string TimeSuffix() {
   const time_t seconds = static_cast<time_t>(Brask::System::GetClock().WallMicros() / 1000000);
   struct tm parts;
   gmtime_r(&seconds, &parts);
   char text[32];
   strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
   return text;
}

}  // namespace

int ClusterDatastore::ReplaceDamagedProtectedList(ClusterFileIO::File &file, const std::string &filePath) {
   // The header cannot say how many slots there are: every whole block after it is looked at, and
   // each that holds a VM keeps its index in the new list.
   ClusterFileIO::StatRecord record;
   int error = ClusterFileIO::Fstat(file, record);
   std::vector<char> slots;
   uint32_t kept = 0;
   uint32_t lost = 0;
   if (error == 0) {
      error = ClusterFileIO::Seek(file, kListBlockSize, SEEK_SET);
   }
   uint64_t blocks = error == 0 ? static_cast<uint64_t>(record.st_size) / kListBlockSize : 0;
   // A file on a shared datastore may be of any length, a sparse one too: what the salvage reads
   // and keeps in memory is bounded by what a list may hold, not by the file.
   const uint64_t maxSlots = _settings.maxProtectedListSlots;
   if (blocks > maxSlots + 1) {
      LogCluster(
         kLogWarning,
         "Protected list file %1 has %2 slots, more than the %3 a list may have: only the first %3 are looked at",
         filePath, blocks - 1, maxSlots);
      blocks = maxSlots + 1;
   }
   char block[kListBlockSize];
   size_t used = 0;
   for (uint64_t at = 1; error == 0 && at < blocks; ++at) {
      uint32_t read = 0;
      error = ClusterFileIO::ReadAll(file, block, kListBlockSize, read);
      if (error != 0 || read < kListBlockSize) {
         break;
      }
      slots.resize(slots.size() + kListBlockSize);
      char *slot = &slots[slots.size() - kListBlockSize];
      if (SlotHoldsVm(block)) {
         std::memcpy(slot, block, kListBlockSize);
         ++kept;
         used = slots.size();
      } else {
         BuildSlotRecord(slot, nullptr, nullptr);
         if (!SlotIsFree(block)) {
            ++lost;
         }
      }
   }
   file.Close();
   if (error != 0) {
      return error;
   }
   slots.resize(used);
   const std::string aside = filePath + "." + TimeSuffix();
   error = ClusterFileIO::Rename(filePath, aside);
   if (error != 0) {
      LogCluster(kLogError, "Rename of file %1 to %2 failed: %3", filePath, aside, Brask::SystemErrorText(error));
      return error;
   }
   LogCluster(kLogError, "Protected list file %1 kept as %2: %3 protected VMs carried into a new list, %4 slots lost",
              filePath, aside, kept, lost);
   return CreateProtectedListFile(filePath, slots);
}

// --- Writing --------------------------------------------------------------------------------------

int ClusterDatastore::WriteProtectedListHeader(ClusterFileIO::File &file, int64_t version, uint32_t count) {
   char block[kListBlockSize];
   BuildProtectedListHeader(block, version, count);
   int error = ClusterFileIO::Seek(file, 0, SEEK_SET);
   if (error != 0) {
      return error;
   }
   return ClusterFileIO::WriteAll(file, block, kListBlockSize);
}

int ClusterDatastore::UpdateHeaderVersion(int64_t version) {
   Brask::Ref<ProtectedListInfo> list;
   Brask::Ref<ClusterFileIO::File> file;
   int64_t target = 0;
   uint32_t count = 0;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      list = _protectedListInfo;
      if (!list || !list->file) {
         return 0;
      }
      // A pass of value updates may hand a version below the stored one; the header keeps the
      // higher, or an older management-server list would look newer than the file at the next
      // acquire. The count is rewritten whenever slots were added, since the reader stops at it.
      target = std::max(version, list->version);
      count = static_cast<uint32_t>(list->entries.size());
      if (target == list->version && count == list->headerCount) {
         return 0;
      }
      list->version = target;
      file = list->file;
   }
   int error = WriteProtectedListHeader(*file, target, count);
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (error != 0) {
      _releasePending = 1;
      LogCluster(kLogWarning, "Failed to write header for datastore %1 - releasing datastore", _path);
      return error;
   }
   list->headerCount = count;
   return 0;
}

int ClusterDatastore::WriteProtectedListSlot(ClusterFileIO::File &file, uint32_t index, const char *buffer,
                                             int32_t length) {
   // In 64 bits: slot 4194303 lies at 4 GiB, which 32 bits would wrap onto the header.
   const uint64_t offset = (static_cast<uint64_t>(index) + 1) * kListBlockSize;
   int error = ClusterFileIO::Seek(file, offset, SEEK_SET);
   if (error != 0) {
      LogCluster(kLogError, "Failed to seek to %1 on protectedList file @ %2: %3", offset, _path,
                 Brask::SystemErrorText(error));
      return error;
   }
   error = ClusterFileIO::WriteAll(file, buffer, length);
   if (error != 0) {
      LogCluster(kLogError, "Failed to write protectedList file for datastore %1: %2", _path,
                 Brask::SystemErrorText(error));
   }
   return error;
}

int ClusterDatastore::WriteProtectedRecord(const std::string &cfgPath, const VmProtectionState &state, uint32_t index) {
   Brask::Ref<ClusterFileIO::File> file;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (_protectedListInfo) {
         file = _protectedListInfo->file;
      }
   }
   if (!file) {
      return EBADF;
   }
   char block[kListBlockSize];
   BuildSlotRecord(block, &cfgPath, &state);
   int error = WriteProtectedListSlot(*file, index, block, kListBlockSize);
   if (error == 0) {
      LogCluster(kLogVerbose, "VM %1 protected; index %2 mem=%3 cpu=%4 overhead=%5 vmFdId=%6", cfgPath, index,
                 Shown(state.memSet, state.mem), Shown(state.cpuSet, state.cpu),
                 Shown(state.overheadSet, state.overhead), state.vmFdIdSet ? state.vmFdId : std::string());
   }
   return error;
}

int ClusterDatastore::ClearProtectedRecord(ClusterFileIO::File &file, uint32_t index) {
   char block[kListBlockSize];
   BuildSlotRecord(block, nullptr, nullptr);
   return WriteProtectedListSlot(file, index, block, kListBlockSize);
}

// --- Reading --------------------------------------------------------------------------------------

void ClusterDatastore::ReadProtectedList(ProtectedListInfo &list, int32_t &verdict, int &error) {
   verdict = 3;
   error = 0;
   ClusterFileIO::File &file = *list.file;
   ClusterFileIO::StatRecord record;
   error = ClusterFileIO::Fstat(file, record);
   if (error != 0) {
      LogCluster(kLogError, "protected list file %1 stat failed with %2", list.path, Brask::SystemErrorText(error));
      return;
   }
   std::vector<char> block(kListBlockSize);
   uint32_t read = 0;
   error = ClusterFileIO::ReadAll(file, block.data(), kListBlockSize, read);
   if (error != 0) {
      LogCluster(kLogError, "Error reading header from protected list file %1", list.path);
      return;
   }
   if (read < kListBlockSize) {
      LogCluster(kLogError, "Short read of header from protected list file %1", list.path);
      return;
   }
   const char *header = block.data();
   if (GetU32(header + kHeaderChecksumAt) != WordSum(header, kHeaderWords, kHeaderChecksumAt)) {
      LogCluster(kLogError, "Check sum mismatch for protected list file header for file %1", list.path);
      verdict = 1;
      return;
   }
   if (GetU32(header) != kListMagic) {
      LogCluster(kLogError, "Bad magic number in protected list file %1", list.path);
      verdict = 1;
      return;
   }
   const uint32_t format = GetU32(header + 4);
   if (format != kListFormat) {
      LogCluster(kLogError, "Bad version number (%1 != %2) in protected list file %3", format, kListFormat, list.path);
      verdict = 2;
      return;
   }
   const uint32_t count = GetU32(header + 20);
   if (count > _settings.maxProtectedListSlots) {
      LogCluster(kLogError, "Protected list file %1 counts %2 slots, more than the %3 a list may have", list.path,
                 count, _settings.maxProtectedListSlots);
      verdict = 1;
      return;
   }
   const uint64_t length = static_cast<uint64_t>(record.st_size);
   const uint64_t expected = (static_cast<uint64_t>(count) + 1) * kListBlockSize;
   if (length < expected || length % kListBlockSize != 0) {
      LogCluster(kLogError, "protected list file has wrong size: actual=%1, expected=%2)", length, expected);
      verdict = 1;
      return;
   }
   const int64_t version = static_cast<int64_t>(GetU64(header + 8));
   LogCluster(kLogVerbose, "Read list format from %1 version %2, dovc version %3", list.path, format, version);
   list.version = version;
   list.headerCount = count;
   list.entries.resize(count);

   for (uint32_t index = 0; index < count; ++index) {
      error = ClusterFileIO::ReadAll(file, block.data(), kListBlockSize, read);
      if (error != 0) {
         LogCluster(kLogError, "Error reading entry %1 for protected list file %2: %3", index, list.path,
                    Brask::SystemErrorText(error));
         verdict = 3;
         return;
      }
      if (read < kListBlockSize) {
         LogCluster(kLogError, "Short read from protected list file %1", list.path);
         verdict = 3;
         return;
      }
      const char *slot = block.data();
      const bool recordValid = slot[8] != 0;
      bool bad = true;
      if (GetU32(slot) != kListMagic) {
         LogCluster(kLogError, "Bad magic number in protected list entry %1", index);
      } else if (GetU32(slot + 4) != kSlotChecksummed) {
         LogCluster(kLogError, "protected list entry %1 is of wrong size (%2 != %3)", index, GetU32(slot + 4),
                    kSlotChecksummed);
      } else if (GetU32(slot + kSlotChecksumAt) != WordSum(slot, kSlotChecksummed, kSlotChecksumAt)) {
         LogCluster(kLogError, "Corrupted protected list entry %1 - checksum mismatch", index);
      } else if (!recordValid) {
         // A freed slot, waiting for the next protect: the list is whole.
         LogCluster(kLogVerbose, "recordValid false for index %1", index);
         continue;
      } else if (ProtectedListEntry::CfgPathLength(slot + kRecordOffset) > kMaxCfgPathLength) {
         LogCluster(kLogError, "Invalid path length in protected list record");
      } else if (ClusterManagerImpl::AddProtectedListEntry(list, static_cast<int32_t>(index), slot + kRecordOffset)) {
         bad = false;
      }
      // A record whose fault-domain id length does not fit falls through to here as well: the
      // manager's reader refuses it, so it is no VM of the list.
      if (!bad) {
         continue;
      }
      if (!recordValid) {
         LogCluster(kLogError, "recordValid false for index %1", index);
      }
      LogCluster(kLogError, "badEntry true for index %1", index);
      error = ClearProtectedRecord(file, index);
      if (error != 0) {
         verdict = 3;
         return;
      }
   }
   verdict = 0;
}

// --- The slave's reply with the list ----------------------------------------------------------------

int ClusterDatastore::SendProtectedListToMaster() {
   ProtectedListInfo &list = *_protectedListInfo;
   LogCluster(kLogVerbose, "Sending protected list to master");
   LogCluster(kLogVerbose, "pathToIndex.size() is %1, vector.size() is %2", list.pathToIndex.size(),
              list.entries.size());
   uint64_t count = list.entries.size();
   // The master's framing takes no message over the frame limit: a list too long for it goes
   // without its free slots at the end (the master then knows fewer slots, which only free ones
   // lie past), and one whose protected VMs alone do not fit is not sent at all.
   const uint64_t fits =
      (MsgLib::kMaxMsgLength - AcquireDatastoreReply::kHeaderLength) / AcquireDatastoreReply::kSlotLength;
   while (count > fits && !list.entries[count - 1]) {
      --count;
   }
   if (count > fits) {
      LogCluster(kLogError, "Protected list of datastore %1 has %2 slots in use, more than the %3 a message carries",
                 _path, count, fits);
      return 1;
   }
   AcquireDatastoreReply reply;
   reply.status = kAcquired;
   reply.version = static_cast<uint64_t>(list.version);
   reply.path = _path;
   Brask::Ref<MsgLib::Msg> fixed = reply.Build();
   const uint32_t length =
      AcquireDatastoreReply::kHeaderLength + AcquireDatastoreReply::kSlotLength * static_cast<uint32_t>(count);
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(length - sizeof(MsgLib::MsgHdr), kAcquireDatastoreReply));
   char *buffer = msg->GetBuffer();
   std::memset(msg->GetBody(), 0, msg->GetBodyLength());
   std::memcpy(msg->GetBody(), fixed->GetBody(), fixed->GetBodyLength());
   PutU32(buffer + 540, static_cast<uint32_t>(count));
   for (const auto &[cfgPath, index] : list.pathToIndex) {
      if (index < 0 || static_cast<uint64_t>(index) >= count || !list.entries[static_cast<size_t>(index)]) {
         continue;
      }
      BuildProtectionRecord(buffer + AcquireDatastoreReply::kHeaderLength +
                               static_cast<size_t>(index) * AcquireDatastoreReply::kSlotLength,
                            cfgPath, *list.entries[static_cast<size_t>(index)]);
   }
   try {
      _master->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      LogCluster(kLogVerbose, "Failed sending protectedList to master %1: %2", _master->GetPeerId(), e.GetMessage());
      return 1;
   }
   return 0;
}

}  // namespace Cluster
}  // namespace Vask
