#pragma once

// A host list as the cluster manager holds it: the list, the blob of its serialised text that
// FetchHostList serves, and its hosts by id. Address resolution and the thumbprint set come with
// the host-list code.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"

namespace Vask {
class HostInfo;
class HostList;
}  // namespace Vask

namespace Vask {
namespace Cluster {

class RAVIKData;


// One host of a host list with its resolved addresses (resolution comes with the host-list code).
class ClusterHostInfo : public Brask::ObjectImpl {
public:
   explicit ClusterHostInfo(const Brask::Ref<Vask::HostInfo> &hostInfo_) : hostInfo(hostInfo_) {}

   Brask::Ref<Vask::HostInfo> hostInfo;
   // In the order of the host's ipAddress entries.
   std::vector<Brask::Ref<HostAddrInfo>> addresses;
};

class ClusterHostList : public Brask::ObjectImpl {
public:
   // list may be null: a list with no hosts, version 0 and no fault-domain id.
   static Brask::Ref<ClusterHostList> Create(const Brask::Ref<Vask::HostList> &list, const std::string &text);
   ~ClusterHostList() override;

   const Brask::Ref<Vask::HostList> &GetList() const noexcept { return _list; }
   const Brask::Ref<RAVIKData> &GetData() const noexcept { return _data; }
   int64_t GetVersion() const;
   const std::string &GetFaultDomainId() const;
   uint32_t GetHostCount() const noexcept { return static_cast<uint32_t>(_hosts.size()); }
   bool FindHost(const std::string &hostId, Brask::Ref<Vask::HostInfo> &info) const;
   bool HasHost(const std::string &hostId) const { return _hosts.count(hostId) != 0; }

private:
   ClusterHostList(const Brask::Ref<Vask::HostList> &list, const std::string &text);

   Brask::Ref<Vask::HostList> _list;
   Brask::Ref<RAVIKData> _data;
   std::map<std::string, Brask::Ref<Vask::HostInfo>> _hosts;
};

}  // namespace Cluster
}  // namespace Vask
