#pragma once

// One change of a host of the cluster. The host monitor, the statistics provider and the inventory
// build them; the inventory applies them to its Host records on its update queue, announces those
// that changed something and, on a slave, sends them to the master as cluster message 11, whose
// payload is the text form below.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/triState.h"

namespace Vask {
namespace Notifications {

class HostStateChange : public Change {
public:
   // A value and its set flag: an unset field carries no news.
   template <class T>
   struct Optional {
      bool isSet = false;
      T value{};

      void SetValue(const T &newValue) {
         isSet = true;
         value = newValue;
      }
   };
   // The same for a whole map, which replaces the Host's map when set.
   template <class Map>
   struct OptionalMap {
      bool isSet = false;
      Map map;
   };

   static constexpr uint32_t kType = 11;

   explicit HostStateChange(const std::string &hostId_ = std::string()) : hostId(hostId_) {}

   // The text form; the record's host id, state and Pelvo flag are not part of it.
   void Serialize(std::ostream &out) const override;
   // Reads the rest of the stream. False, with an error line, for a text that does not read; what
   // was read stays.
   bool Deserialize(std::istream &in) override;
   uint32_t GetType() const override { return kType; }
   // On the inventory's update queue under the inventory lock; true when the inventory changed.
   // May set capacityIncreased, and clears a Pelvo flag that only the master acts on.
   bool Apply() override;

   std::string hostId;
   // The host left the cluster.
   bool removed = false;
   // A Vask::Cluster::SlaveState.
   Optional<int32_t> state;
   Optional<int64_t> reservedMem;
   Optional<int64_t> reservedCpu;
   Optional<int64_t> unreservedMem;
   Optional<int64_t> unreservedCpu;
   Optional<int64_t> cpuLoadMHz;
   Optional<int64_t> memLoadMB;
   // Set by Apply when the host gained capacity; it travels to the master.
   bool capacityIncreased = false;
   Optional<int32_t> calydHttpPort;
   OptionalMap<Inventory::Host::DvsSwitchInfoMap> dvsSwitchInfoMap;
   OptionalMap<Inventory::Host::OmbrixNetworkInfoMap> ombrixNetworkInfoMap;
   Optional<std::string> version;
   TriState<int32_t> maxVCpu;
   TriState<int32_t> maxVm;
   Optional<int64_t> cpuFrequencyHz;
   Optional<int16_t> numCpuCores;
   Optional<int64_t> totalMemoryBytes;
   // -1 unset, 0 false, 1 true.
   int8_t inMaintenanceMode = -1;
   // -1 unset; 1: the host's Pelvo membership list or access generation changed.
   int8_t pelvoVmAccessibility = -1;
   OptionalMap<Inventory::Host::PhysicalNicInfoMap> physicalNicInfoMap;
};

// Whether the record's physical NICs give the host more room than it has: a new NIC, more bandwidth
// for VM traffic, or a placed virtual NIC that left.
bool PnicCapacityIncreased(const HostStateChange &change, const Inventory::Host &host);

// A record with an empty host id read from text, stored into out (released first); the result of
// its Deserialize.
bool NewHostStateChange(const std::string &text, Brask::Ref<HostStateChange> &out);

}  // namespace Notifications
}  // namespace Vask
