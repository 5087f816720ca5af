#pragma once

// A placement manager that only records what it is asked, call by call, for tests of the code
// that feeds placement.

#include <mutex>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "zarv/vask/ravik/placement/placementManager.h"

namespace PlacementMocks {

class RecordingPlacementManager : public Vask::Placement::PlacementManager, public Brask::ObjectImpl {
public:
   void PlaceVms(const PlacementMap &vms) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _placed.push_back(vms);
   }
   void RemoveVms(const RemovalList &vms) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _removed.push_back(vms);
   }

   std::vector<PlacementMap> Placed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _placed;
   }
   std::vector<RemovalList> Removed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _removed;
   }
   void Clear() {
      std::lock_guard<std::mutex> hold(_mutex);
      _placed.clear();
      _removed.clear();
   }

private:
   std::mutex _mutex;
   std::vector<PlacementMap> _placed;
   std::vector<RemovalList> _removed;
};

}  // namespace PlacementMocks
