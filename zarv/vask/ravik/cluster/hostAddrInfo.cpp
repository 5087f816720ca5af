/*
 * Turns a set of address texts into socket addresses without asking a name server, leaving out
 * each text that getaddrinfo cannot read as a number or that yields neither IPv4 nor IPv6.
 */
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"

#include <netdb.h>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/agentUtil.h"

using namespace Brask;
using namespace Brask::Service;

namespace Vask {
namespace Cluster {

HostAddrInfo::HostAddrInfo(const sockaddr *address, uint32_t length, const std::string &text)
    : _address(reinterpret_cast<const uint8_t *>(address), reinterpret_cast<const uint8_t *>(address) + length),
      _length(length),
      _text(text) {}

void HostAddrInfo::Resolve(const std::set<std::string> &addresses, std::vector<Ref<HostAddrInfo>> &out) {
   static Ref<Logger> logger = Vask::GetLogger("Cluster");
   out.clear();
   for (const std::string &address : addresses) {
      addrinfo hints{};
      hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_ADDRCONFIG;
      hints.ai_family = AF_UNSPEC;
      // With the socket type fixed, getaddrinfo does not list the same address once per type.
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo *results = nullptr;
      int code = getaddrinfo(address.c_str(), nullptr, &hints, &results);
      if (code != 0) {
         if (logger->level >= kLogError) {
            Log(logger, kLogError, "Getaddrinfo failed: %1. IP address %2 skipped", code, address);
         }
         continue;
      }
      for (addrinfo *r = results; r != nullptr; r = r->ai_next) {
         if (r->ai_family == AF_INET || r->ai_family == AF_INET6) {
            // The constructor copies the bytes, so the entry outlives freeaddrinfo below. The
            // first usable result ends the search, so a text gives at most one entry, and out can
            // be shorter than addresses.
            out.emplace_back(new HostAddrInfo(r->ai_addr, static_cast<uint32_t>(r->ai_addrlen), address));
            break;
         }
         if (logger->level >= kLogError) {
            Log(logger, kLogError, "Unexpected family %1 for %2. IP address skipped", r->ai_family, address);
         }
      }
      freeaddrinfo(results);
   }
}

}  // namespace Cluster
}  // namespace Vask
