#pragma once

// Little-endian fields of the datastore files and the agents' messages, read and written at any
// byte offset.

#include <endian.h>

#include <cstdint>
#include <cstring>

namespace Vask {
namespace Cluster {

inline void PutU32(char *at, uint32_t value) {
   uint32_t le = htole32(value);
   std::memcpy(at, &le, sizeof(le));
}
inline void PutU64(char *at, uint64_t value) {
   uint64_t le = htole64(value);
   std::memcpy(at, &le, sizeof(le));
}
inline uint32_t GetU32(const char *at) {
   uint32_t le = 0;
   std::memcpy(&le, at, sizeof(le));
   return le32toh(le);
}
inline uint64_t GetU64(const char *at) {
   uint64_t le = 0;
   std::memcpy(&le, at, sizeof(le));
   return le64toh(le);
}

}  // namespace Cluster
}  // namespace Vask
