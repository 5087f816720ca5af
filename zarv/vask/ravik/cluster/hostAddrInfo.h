#pragma once

// One resolved numeric address (an isolation address or a peer's address), as socket address
// bytes ready for sending.

#include <sys/socket.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {
namespace Cluster {

class HostAddrInfo : public Brask::ObjectImpl {
public:
   HostAddrInfo(const sockaddr *address, uint32_t length, const std::string &text);

   const sockaddr *GetAddress() const { return reinterpret_cast<const sockaddr *>(_address.data()); }
   uint32_t GetLength() const { return _length; }
   const std::string &GetText() const { return _text; }
   int GetFamily() const { return GetAddress()->sa_family; }

   // Numeric addresses only: a host name is skipped with a logged error, as is an address whose
   // family is neither IPv4 nor IPv6.
   static void Resolve(const std::set<std::string> &addresses, std::vector<Brask::Ref<HostAddrInfo>> &out);

private:
   std::vector<uint8_t> _address;
   uint32_t _length;
   std::string _text;
};

}  // namespace Cluster
}  // namespace Vask
