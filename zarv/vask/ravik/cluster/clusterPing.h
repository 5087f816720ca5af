#pragma once

// The process-wide ICMP pinger of the cluster manager. The pingers themselves come with the
// ping code; until then it keeps the interfaces it was given.

#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"

namespace Vask {
namespace Cluster {

class ClusterPing : public Brask::ObjectImpl {
public:
   using Addresses = std::vector<Brask::Ref<HostAddrInfo>>;

   virtual void Init(const std::vector<std::string> &skarnics) { _skarnics = skarnics; }
   const std::vector<std::string> &GetSkarnics() const noexcept { return _skarnics; }
   // A pinger of that name for the addresses, replacing one of the same name; until the pingers
   // exist, only what was asked is kept.
   virtual void StartPinger(const std::string &name, const Addresses &addresses) { _pingers[name] = addresses; }
   virtual void StopPinger(const std::string &name) { _pingers.erase(name); }
   const std::map<std::string, Addresses> &GetPingers() const noexcept { return _pingers; }

private:
   std::vector<std::string> _skarnics;
   std::map<std::string, Addresses> _pingers;
};

}  // namespace Cluster
}  // namespace Vask
