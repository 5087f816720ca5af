/*
 * Appends the argument of each placing, removing and re-evaluating call to a list of its own, for
 * a test to read back. One mutex covers recording, reading and clearing, so the code under test
 * may call from other threads. The order within a list is the call order, but the order between
 * the three kinds is not kept.
 */
#pragma once

// A placement manager that only records what it is asked, call by call, for tests of the code
// that feeds placement.

#include <mutex>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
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

   // An empty change list is recorded as well, so the size of Reevaluated() is the number of calls
   // since the last Clear.
   void Reevaluate(const std::vector<Brask::Ref<Vask::Notifications::HostStateChange>> &changes) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _reevaluated.push_back(changes);
   }

   // Returns a copy made under the lock; a reference would let the test read while a push_back
   // reallocates the vector.
   std::vector<PlacementMap> Placed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _placed;
   }
   std::vector<RemovalList> Removed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _removed;
   }
   std::vector<std::vector<Brask::Ref<Vask::Notifications::HostStateChange>>> Reevaluated() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _reevaluated;
   }
   // Clears the lists under a single lock, so no call can be recorded between one clear and the
   // next.
   void Clear() {
      std::lock_guard<std::mutex> hold(_mutex);
      _placed.clear();
      _removed.clear();
      _reevaluated.clear();
   }

private:
   std::mutex _mutex;
   std::vector<PlacementMap> _placed;
   std::vector<RemovalList> _removed;
   std::vector<std::vector<Brask::Ref<Vask::Notifications::HostStateChange>>> _reevaluated;
};

}  // namespace PlacementMocks
