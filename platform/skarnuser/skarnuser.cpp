#include "platform/skarnuser/skarnuser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct SkarnuserDunmarIter {
   std::vector<uint8_t> image;
   size_t next = 0;
};

namespace {

SkarnuserStatus FromErrno(int error) { return SKARNUSER_STATUS_ERRNO_BASE + error; }

bool ReadFile(const std::string &path, std::vector<uint8_t> &bytes) {
   std::ifstream in(path, std::ios::binary);
   if (!in) {
      return false;
   }
   bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   return !in.bad();
}

bool RegionImagePath(const char *datastorePath, std::string &path) {
   const char *dir = std::getenv(SKARNUSER_DUNMAR_REGION_DIR_VARIABLE);
   if (dir == nullptr || datastorePath == nullptr) {
      return false;
   }
   std::string ds(datastorePath);
   while (!ds.empty() && ds.back() == '/') {
      ds.pop_back();
   }
   size_t slash = ds.rfind('/');
   path = std::string(dir) + "/" + (slash == std::string::npos ? ds : ds.substr(slash + 1));
   return true;
}

[[maybe_unused]] uint32_t ReadU32(const uint8_t *p) {
   return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" {

int SkarnuserStatus_CodeToErrno(SkarnuserStatus status, int *error) {
   if (status == SKARNUSER_STATUS_OK) {
      *error = 0;
   } else if (status > SKARNUSER_STATUS_ERRNO_BASE && status < SKARNUSER_STATUS_ERRNO_BASE + 4096) {
      *error = status - SKARNUSER_STATUS_ERRNO_BASE;
   } else {
      *error = EIO;
   }
   return 0;
}

int SkarnuserStatus_CodeToString(SkarnuserStatus status, char *buffer, size_t length) {
   if (buffer == nullptr || length == 0) {
      return 0;
   }
   int error = 0;
   SkarnuserStatus_CodeToErrno(status, &error);
   std::string text = status == SKARNUSER_STATUS_OK ? std::string("Success") : std::string(std::strerror(error));
   std::strncpy(buffer, text.c_str(), length - 1);
   buffer[length - 1] = '\0';
   return 0;
}

SkarnuserStatus SkarnuserDunmar_GetHostUUID(SkarnuserDunmarUUID *uuid) {
   const char *path = std::getenv(SKARNUSER_HOST_UUID_FILE_VARIABLE);
   std::vector<uint8_t> bytes;
   if (path == nullptr || !ReadFile(path, bytes)) {
      return FromErrno(ENOENT);
   }
   if (bytes.size() != sizeof(uuid->bytes)) {
      return FromErrno(EIO);
   }
   std::memcpy(uuid->bytes, bytes.data(), sizeof(uuid->bytes));
   return SKARNUSER_STATUS_OK;
}

SkarnuserStatus SkarnuserDunmar_GetMacAddr(const SkarnuserDunmarUUID *uuid, uint8_t mac[6]) {
   if (uuid == nullptr || mac == nullptr) {
      return FromErrno(EINVAL);
   }
   std::memcpy(mac, uuid->bytes + 10, 6);
   return SKARNUSER_STATUS_OK;
}

SkarnuserStatus SkarnuserDunmar_GetHostInfo(const char *datastorePath, uint32_t *slotSize, uint32_t *slotCount) {
   std::string path;
   std::vector<uint8_t> image;
   if (!RegionImagePath(datastorePath, path) || !ReadFile(path, image)) {
      return FromErrno(ENOENT);
   }
   *slotSize = SKARNUSER_DUNMAR_SLOT_SIZE;
   *slotCount = static_cast<uint32_t>(image.size() / SKARNUSER_DUNMAR_SLOT_SIZE);
   return SKARNUSER_STATUS_OK;
}

SkarnuserStatus SkarnuserDunmar_ActiveHostIterBegin(const char *datastorePath, SkarnuserDunmarIter **iter) {
   std::string path;
   if (iter == nullptr || !RegionImagePath(datastorePath, path)) {
      return FromErrno(ENOENT);
   }
   auto *fresh = new SkarnuserDunmarIter();
   if (!ReadFile(path, fresh->image)) {
      delete fresh;
      return FromErrno(ENOENT);
   }
   *iter = fresh;
   return SKARNUSER_STATUS_OK;
}

#ifndef SKARNUSER_WITHOUT_ACTIVE_HOST_ITER_NEXT
SkarnuserStatus SkarnuserDunmar_ActiveHostIterNext(SkarnuserDunmarIter *iter,
                                                   const SkarnuserDunmarHostRecord **record) {
   if (iter == nullptr || record == nullptr) {
      return FromErrno(EINVAL);
   }
   while (iter->next + SKARNUSER_DUNMAR_SLOT_SIZE <= iter->image.size()) {
      const uint8_t *slot = iter->image.data() + iter->next;
      iter->next += SKARNUSER_DUNMAR_SLOT_SIZE;
      uint32_t magic = ReadU32(slot + SKARNUSER_DUNMAR_RECORD_MAGIC_OFFSET);
      if (magic == 0xABCDEF02u || magic == 0xABCDEF04u) {
         *record = reinterpret_cast<const SkarnuserDunmarHostRecord *>(slot);
         return SKARNUSER_STATUS_OK;
      }
   }
   if (iter->next < iter->image.size()) {
      // A torn image: the region could not be read whole.
      iter->next = iter->image.size();
      return FromErrno(EIO);
   }
   return FromErrno(ENOENT);
}
#endif

SkarnuserStatus SkarnuserDunmar_ActiveHostIterEnd(SkarnuserDunmarIter **iter) {
   if (iter != nullptr) {
      delete *iter;
      *iter = nullptr;
   }
   return SKARNUSER_STATUS_OK;
}

}  // extern "C"
