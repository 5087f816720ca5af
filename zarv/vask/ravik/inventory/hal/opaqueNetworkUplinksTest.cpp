#include "zarv/vask/ravik/inventory/hal/opaqueNetworkUplinks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace {

using Tamsk::Host::NetworkInfo;
using Tamsk::Host::OpaqueNetworkInfo;
using Tamsk::Host::OpaqueSwitch;
using Tamsk::Host::PhysicalNic;
using ::testing::ElementsAre;
using Uplinks = Pektra::DataArray<PhysicalNic>;

Brask::Ref<OpaqueNetworkInfo> Network(const std::string &id, const std::string &type,
                                      const std::vector<std::string> &zones) {
   Brask::Ref<OpaqueNetworkInfo> network(new OpaqueNetworkInfo());
   network->opaqueNetworkId = id;
   network->opaqueNetworkName = "name-" + id;
   network->opaqueNetworkType = type;
   network->GetPnicZone()->GetValues() = zones;
   return network;
}

OpaqueSwitch *Switch(const std::vector<std::string> &zones, const std::vector<std::string> &nics) {
   auto *opaqueSwitch = new OpaqueSwitch();
   opaqueSwitch->key = "switch-" + std::to_string(zones.size()) + "-" + std::to_string(nics.size());
   for (const std::string &zone : zones) {
      auto *entry = new OpaqueSwitch::PhysicalNicZone();
      entry->key = zone;
      opaqueSwitch->GetPnicZone()->Append(entry);
   }
   opaqueSwitch->GetPnic()->GetValues() = nics;
   return opaqueSwitch;
}

// A host with adapters vmnic0 (key "pnic-0") and vmnic1 ("pnic-1"), the network "net-1" of type
// "overlay" in the zones "z1" and "z2", and the given switches.
Brask::Ref<NetworkInfo> Host(std::initializer_list<OpaqueSwitch *> switches) {
   Brask::Ref<NetworkInfo> info(new NetworkInfo());
   for (int i = 0; i < 2; ++i) {
      auto *nic = new PhysicalNic();
      nic->key = "pnic-" + std::to_string(i);
      nic->device = "vmnic" + std::to_string(i);
      info->GetPnic()->Append(nic);
   }
   info->GetOpaqueNetwork()->Append(Network("net-0", "overlay", {"z9"}).GetPtr());
   info->GetOpaqueNetwork()->Append(Network("net-1", "overlay", {"z1", "z2"}).GetPtr());
   for (OpaqueSwitch *opaqueSwitch : switches) {
      info->GetOpaqueSwitch()->Append(opaqueSwitch);
   }
   return info;
}

std::vector<std::string> Devices(const Uplinks &uplinks) {
   std::vector<std::string> devices;
   for (uint32_t i = 0; i < uplinks.GetLength(); ++i) {
      devices.push_back(uplinks.Get(i) != nullptr ? uplinks.Get(i)->device : "(null)");
   }
   return devices;
}

TEST(OpaqueNetworkUplinks, TheFirstSwitchThatServesEveryZoneOfTheNetwork) {
   Brask::Ref<NetworkInfo> info = Host(
      {Switch({"z1"}, {"pnic-0"}), Switch({"z2", "z9", "z1"}, {"pnic-1", "pnic-0"}), Switch({"z1", "z2"}, {"pnic-0"})});
   Brask::Ref<Uplinks> uplinks;
   FindOpaqueNetworkUplinks(info.GetPtr(), Network("net-1", "overlay", {}).GetPtr(), uplinks);
   ASSERT_TRUE(uplinks);
   EXPECT_THAT(Devices(*uplinks), ElementsAre("vmnic1", "vmnic0"));

   // An array held before is emptied and refilled.
   FindOpaqueNetworkUplinks(info.GetPtr(), Network("net-1", "overlay", {}).GetPtr(), uplinks);
   EXPECT_THAT(Devices(*uplinks), ElementsAre("vmnic1", "vmnic0"));
}

TEST(OpaqueNetworkUplinks, NoServingSwitchLeavesTheResultAsItWas) {
   struct Case {
      const char *what;
      Brask::Ref<NetworkInfo> info;
      Brask::Ref<OpaqueNetworkInfo> network;
   } cases[] = {
      {"a switch covering one of the two zones", Host({Switch({"z1"}, {"pnic-0"})}), Network("net-1", "overlay", {})},
      {"a serving switch without adapters", Host({Switch({"z1", "z2"}, {})}), Network("net-1", "overlay", {})},
      {"another type", Host({Switch({"z1", "z2"}, {"pnic-0"})}), Network("net-1", "vlan", {})},
      {"an unknown network", Host({Switch({"z1", "z2"}, {"pnic-0"})}), Network("net-2", "overlay", {})},
      {"no switches", Host({}), Network("net-1", "overlay", {})},
   };
   for (const Case &c : cases) {
      Brask::Ref<Uplinks> none;
      FindOpaqueNetworkUplinks(c.info.GetPtr(), c.network.GetPtr(), none);
      EXPECT_FALSE(none) << c.what;
      Brask::Ref<Uplinks> kept(new Uplinks());
      kept->Append(new PhysicalNic());
      FindOpaqueNetworkUplinks(c.info.GetPtr(), c.network.GetPtr(), kept);
      EXPECT_EQ(kept->GetLength(), 1u) << c.what;
   }
   // A network without zones is served by no switch.
   Brask::Ref<NetworkInfo> info = Host({Switch({"z9"}, {"pnic-0"})});
   info->opaqueNetwork->Get(0)->GetPnicZone()->GetValues().clear();
   Brask::Ref<Uplinks> none;
   FindOpaqueNetworkUplinks(info.GetPtr(), Network("net-0", "overlay", {}).GetPtr(), none);
   EXPECT_FALSE(none);
}

TEST(OpaqueNetworkUplinks, AReferenceThatNamesNoAdapterGivesANullEntry) {
   Brask::Ref<NetworkInfo> info = Host({Switch({"z1", "z2"}, {"pnic-0", "pnic-7", "pnic-1"})});
   Brask::Service::LogCapture capture;
   Brask::Ref<Uplinks> uplinks;
   FindOpaqueNetworkUplinks(info.GetPtr(), Network("net-1", "overlay", {}).GetPtr(), uplinks);
   ASSERT_TRUE(uplinks);
   EXPECT_THAT(Devices(*uplinks), ElementsAre("vmnic0", "(null)", "vmnic1"));
   bool reported = false;
   for (const auto &record : capture.Records()) {
      reported |= record.level == Brask::Service::kLogPanic && record.text.find("Link resolution scope:\n") == 0;
   }
   EXPECT_TRUE(reported);
}

}  // namespace
