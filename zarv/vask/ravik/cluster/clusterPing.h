#pragma once

// The process-wide ICMP pinger of the cluster manager. The pingers themselves come with the
// ping code; until then it keeps the interfaces it was given.

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"

namespace Vask {
namespace Cluster {

class ClusterPing : public Brask::ObjectImpl {
public:
   virtual void Init(const std::vector<std::string> &skarnics) { _skarnics = skarnics; }
   const std::vector<std::string> &GetSkarnics() const noexcept { return _skarnics; }

private:
   std::vector<std::string> _skarnics;
};

}  // namespace Cluster
}  // namespace Vask
