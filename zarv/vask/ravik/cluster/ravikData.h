#pragma once

// The byte image of one replicated kind as it is stored and sent: the SOAP XML text of the object,
// zlib-compressed for every kind but the host list.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"

namespace Vask {
namespace Cluster {

class RAVIKData : public Brask::ObjectImpl {
public:
   // Copies size bytes.
   RAVIKData(const uint8_t *bytes, uint32_t size, bool compressed, uint32_t uncompressedSize);
   // An uncompressed copy of the text.
   explicit RAVIKData(const std::string &text);
   ~RAVIKData() override;
   RAVIKData(const RAVIKData &) = delete;
   RAVIKData &operator=(const RAVIKData &) = delete;

   uint8_t *data;
   uint32_t size;
   uint8_t compressed;
   uint32_t uncompressedSize;
};

}  // namespace Cluster
}  // namespace Vask
