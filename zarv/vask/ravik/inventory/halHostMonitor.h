#pragma once

// Turns the property updates of the local host and its root resource pool into host change records
// for the local host, posted to the inventory's update queue. The host proxy and the pool's proxy
// hand it every batch on the update loop's thread, one batch at a time, so its one field (the
// host's last network configuration, through which physical-NIC keys become device names) needs no
// lock.

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/halMonitor.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"

namespace Vask {

class HalHostMonitor : public Singleton<HalHostMonitor>, public HalMonitor {
public:
   // Posts at most one record for the batch.
   void Notify(ObjectUpdateArray updates) override;
   // The record of the batch, null when it carries nothing the inventory keeps.
   Brask::Ref<Notifications::HostStateChange> MakeChange(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates);

   void HandleProxySwitch(const Tamsk::Host::HostProxySwitch *proxySwitch,
                          Brask::Ref<Inventory::Host::ProxySwitchInfo> &out);
   // Appends the device names of the NICs that carry the opaque network.
   void HandleOpaqueNetwork(const Tamsk::Host::OpaqueNetworkInfo *network, std::vector<std::string> &out);

   // Tests only: forgets the cached network configuration.
   void ResetForTest() { cachedNetworkInfo = nullptr; }

private:
   friend class Singleton<HalHostMonitor>;
   HalHostMonitor() = default;

   // The last "config.network" value seen; replaced by every later one, also a null one.
   Brask::Ref<Tamsk::Host::NetworkInfo> cachedNetworkInfo;
};

}  // namespace Vask
