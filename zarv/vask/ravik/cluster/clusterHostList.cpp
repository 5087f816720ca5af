#include "zarv/vask/ravik/cluster/clusterHostList.h"

#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace Vask {
namespace Cluster {

Brask::Ref<ClusterHostList> ClusterHostList::Create(const Brask::Ref<Vask::HostList> &list, const std::string &text) {
   return Brask::Ref<ClusterHostList>(new ClusterHostList(list, text));
}

ClusterHostList::ClusterHostList(const Brask::Ref<Vask::HostList> &list, const std::string &text)
    : _list(list ? list : Brask::Ref<Vask::HostList>(new Vask::HostList())), _data(new RAVIKData(text)) {
   if (_list->host) {
      for (const auto &item : _list->host->GetItems()) {
         auto *info = static_cast<Vask::HostInfo *>(item.GetPtr());
         _hosts[info->hostId] = Brask::Ref<Vask::HostInfo>(info);
      }
   }
}

ClusterHostList::~ClusterHostList() = default;

int64_t ClusterHostList::GetVersion() const { return _list->version; }

const std::string &ClusterHostList::GetFaultDomainId() const { return _list->faultDomainId; }

bool ClusterHostList::FindHost(const std::string &hostId, Brask::Ref<Vask::HostInfo> &info) const {
   auto it = _hosts.find(hostId);
   if (it == _hosts.end()) {
      return false;
   }
   info = it->second;
   return true;
}

}  // namespace Cluster
}  // namespace Vask
