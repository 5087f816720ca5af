/*
 * Turns a received host list into lookup tables and answers questions about hosts and sender
 * addresses from them. The constructor does all the work in two passes: the first resolves each
 * host's addresses and keeps the hosts that have at least one, the second writes the resolved
 * addresses back as text for matching senders. The const methods then only read those tables or
 * the list itself.
 */
#include "zarv/vask/ravik/cluster/clusterHostList.h"

#include <netdb.h>
#include <sys/socket.h>

#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

// Numeric only, so building a list never waits for a name server; with AI_ADDRCONFIG a family
// resolves only where this host has it configured.
void Resolve(const std::string &address, std::vector<Brask::Ref<HostAddrInfo>> &out) {
   addrinfo hints{};
   hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_ADDRCONFIG;
   hints.ai_family = AF_UNSPEC;
   // Naming one socket type keeps getaddrinfo from returning the same address once for each type.
   hints.ai_socktype = SOCK_DGRAM;
   addrinfo *results = nullptr;
   int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &results);
   if (rc != 0) {
      // On failure there is no result list to free, and out keeps what earlier addresses of the
      // host added to it.
      LogCluster(kLogError, "getaddrinfo failed: %1", rc);
      return;
   }
   for (addrinfo *result = results; result != nullptr; result = result->ai_next) {
      if (result->ai_family != AF_INET && result->ai_family != AF_INET6) {
         LogCluster(kLogError, "Unexpected family %1 for %2", result->ai_family, address);
         continue;
      }
      out.push_back(Brask::Ref<HostAddrInfo>(
         new HostAddrInfo(result->ai_addr, static_cast<uint32_t>(result->ai_addrlen), address)));
      // One address text gives at most one entry. Leaving by break, not by return, lets the whole
      // result list be freed below.
      break;
   }
   ::freeaddrinfo(results);
}

// The address's numeric text without its zone: a sender's zone is its interface's, which a
// listed address need not name.
std::string Unzoned(const std::string &address) { return address.substr(0, address.find('%')); }

}  // namespace

ClusterHostInfo::ClusterHostInfo(const Brask::Ref<Vask::HostInfo> &hostInfo_) : hostInfo(hostInfo_) {}
ClusterHostInfo::~ClusterHostInfo() = default;

Brask::Ref<ClusterHostList> ClusterHostList::Create(const Brask::Ref<Vask::HostList> &list, const std::string &text) {
   return Brask::Ref<ClusterHostList>(new ClusterHostList(list, text));
}

// A null list is replaced by an empty one, so _list is never null and the other methods use it
// unchecked. The text is wrapped even when there are no hosts.
ClusterHostList::ClusterHostList(const Brask::Ref<Vask::HostList> &list, const std::string &text)
    : _list(list ? list : Brask::Ref<Vask::HostList>(new Vask::HostList())), _data(new RAVIKData(text)) {
   if (!_list->host) {
      return;
   }
   for (const auto &item : _list->host->GetItems()) {
      Brask::Ref<Vask::HostInfo> host(static_cast<Vask::HostInfo *>(item.GetPtr()));
      if (!host) {
         continue;
      }
      // A peer presenting no certificate must never match an entry.
      if (!host->sslThumbprint.empty()) {
         // This comes before the address lookup, so a host that is skipped further down for want
         // of an address still has its certificate recognised.
         _thumbprints.insert(host->sslThumbprint);
      }
      Brask::Ref<ClusterHostInfo> info(new ClusterHostInfo(host));
      if (host->ipAddress) {
         for (const std::string &address : host->ipAddress->GetValues()) {
            Resolve(address, info->addresses);
         }
      }
      // One address that resolved is enough to keep the host; those that failed are simply missing
      // from its list.
      if (info->addresses.empty()) {
         LogCluster(kLogWarning, "Skipping host %1 - couldn't lookup ip addresses", host->hostId);
         continue;
      }
      LogCluster(kLogVerbose, "Adding host %1", host->hostId);
      // If an id occurs twice, the later entry replaces the earlier one.
      _hosts[host->hostId] = info;
   }
   // Runs over the finished map and not inside the loop above, so the addresses of an entry
   // replaced by a later duplicate are not accepted as senders.
   for (const auto &[id, info] : _hosts) {
      for (const auto &address : info->addresses) {
         char text[NI_MAXHOST];
         if (::getnameinfo(address->GetAddress(), address->GetLength(), text, sizeof text, nullptr, 0,
                           NI_NUMERICHOST) == 0) {
            // The set holds the system's own spelling, not the one in the list, because lookups
            // compare strings: an entry written "FE80::0:1" is stored as "fe80::1". An address
            // that cannot be written as text is left out, while its host stays.
            _addresses.insert(Unzoned(text));
         }
      }
   }
}

ClusterHostList::~ClusterHostList() = default;

int64_t ClusterHostList::GetVersion() const { return _list->version; }

const std::string &ClusterHostList::GetFaultDomainId() const { return _list->faultDomainId; }

bool ClusterHostList::HasAddress(const std::string &address) const {
   // Asked of every datagram a flood brings: most carry no zone, and need no copy.
   return address.find('%') == std::string::npos ? _addresses.count(address) != 0
                                                 : _addresses.count(Unzoned(address)) != 0;
}

bool ClusterHostList::FindHost(const std::string &hostId, Brask::Ref<ClusterHostInfo> &info) const {
   auto it = _hosts.find(hostId);
   if (it == _hosts.end()) {
      return false;
   }
   info = it->second;
   return true;
}

void ClusterHostList::Dump(std::ostream &out, const std::string &prefix) const {
   std::string p1 = prefix + "   ";
   out << prefix << "ClusterHostList:\n";
   out << p1 << "Version=" << _list->version << " FaultDomainId=" << _list->faultDomainId << "\n";
   // The map is unordered, so the hosts may appear in another order than in the list.
   for (const auto &[id, info] : _hosts) {
      out << p1 << "hostId=" << info->hostInfo->hostId << " hostName=" << info->hostInfo->hostName << " @";
      for (const auto &address : info->addresses) {
         out << " " << address->GetText();
      }
      out << "\n";
   }
}

}  // namespace Cluster
}  // namespace Vask
