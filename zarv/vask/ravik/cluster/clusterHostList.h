#pragma once

// One version of the cluster's host list as the cluster manager holds it: the list, the blob of its
// serialised text that is stored and served to peers, each host's numeric addresses resolved into
// socket addresses, and every host's certificate thumbprint for the peer check. Built once and
// then only read, so lookups take no lock; a new version is a new object.

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {
class HostInfo;
class HostList;
}  // namespace Vask

namespace Vask {
namespace Cluster {

class HostAddrInfo;
class RAVIKData;

class ClusterHostInfo : public Brask::ObjectImpl {
public:
   explicit ClusterHostInfo(const Brask::Ref<Vask::HostInfo> &hostInfo);
   ~ClusterHostInfo() override;

   Brask::Ref<Vask::HostInfo> hostInfo;
   // In the order of the host's ipAddress entries.
   std::vector<Brask::Ref<HostAddrInfo>> addresses;
};

class ClusterHostList : public Brask::ObjectImpl {
public:
   using HostMap = std::unordered_map<std::string, Brask::Ref<ClusterHostInfo>>;

   // list may be null: a list with no hosts, version 0 and no fault-domain id. Hosts without a
   // usable numeric address are logged and left out of the hosts, never a failure.
   static Brask::Ref<ClusterHostList> Create(const Brask::Ref<Vask::HostList> &list, const std::string &text);
   ~ClusterHostList() override;

   const Brask::Ref<Vask::HostList> &GetList() const noexcept { return _list; }
   const Brask::Ref<RAVIKData> &GetData() const noexcept { return _data; }
   const HostMap &GetHosts() const noexcept { return _hosts; }
   // Of every host of the list, those left out of the hosts too; never the empty thumbprint.
   const std::unordered_set<std::string> &GetThumbprints() const noexcept { return _thumbprints; }
   int64_t GetVersion() const;
   const std::string &GetFaultDomainId() const;
   uint32_t GetHostCount() const noexcept { return static_cast<uint32_t>(_hosts.size()); }
   bool HasHost(const std::string &hostId) const { return _hosts.count(hostId) != 0; }
   // Whether the numeric address (as a received datagram's sender is written, any "%zone" aside)
   // is an address of one of the hosts.
   bool HasAddress(const std::string &address) const;
   // info is set only when found.
   bool FindHost(const std::string &hostId, Brask::Ref<ClusterHostInfo> &info) const;
   void Dump(std::ostream &out, const std::string &prefix) const;

private:
   ClusterHostList(const Brask::Ref<Vask::HostList> &list, const std::string &text);

   Brask::Ref<Vask::HostList> _list;
   Brask::Ref<RAVIKData> _data;
   HostMap _hosts;
   std::unordered_set<std::string> _thumbprints;
   std::unordered_set<std::string> _addresses;
};

}  // namespace Cluster
}  // namespace Vask
