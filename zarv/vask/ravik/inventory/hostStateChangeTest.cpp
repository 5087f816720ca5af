// The host change record's text form, as slaves send it to the master.

#include "zarv/vask/ravik/inventory/hostStateChange.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"

namespace {

using Brask::Ref;
using HostChangeTesting::ScopedRemotePlacement;
using Vask::Inventory::Host;
using Vask::Notifications::HostStateChange;
using Vask::Notifications::NewHostStateChange;

std::string TextOf(const HostStateChange &change) {
   std::ostringstream text;
   change.Serialize(text);
   return text.str();
}

bool Read(HostStateChange &change, const std::string &text) {
   std::istringstream in(text);
   return change.Deserialize(in);
}

class HostStateChangeTextTest : public HostChangeTesting::ChangeTextTest {};

TEST_F(HostStateChangeTextTest, WritesTheFieldsInOrderAndTheLoadFieldsOnlyWithTheSwitch) {
   HostStateChange maintenance("host-1");
   maintenance.inMaintenanceMode = 1;
   HostStateChange limits("host-1");
   limits.version.SetValue("1.2.3");
   limits.maxVm.SetValue(1024);
   {
      ScopedRemotePlacement off(false);
      EXPECT_EQ(TextOf(maintenance), "0 0 0 0 0 0 0 0 0 0 0 0 1 1 0");
      EXPECT_EQ(TextOf(limits), "0 0 0 0 0 0 0 0 0 1 5 1.2.3 1 0 1024 0 0 0");
      HostStateChange nullVm;
      nullVm.maxVm.SetNull();
      EXPECT_EQ(TextOf(nullVm), "0 0 0 0 0 0 0 0 0 0 1 1 0 0 0");
   }
   ScopedRemotePlacement on(true);
   EXPECT_EQ(TextOf(maintenance), "0 0 0 0 0 0 0 0 0 0 0 0 1 1 0 0 0 0 0 0");
   HostStateChange load;
   load.cpuLoadMHz.SetValue(1500);
   load.numCpuCores.SetValue(16);
   EXPECT_EQ(TextOf(load), "0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1500 0 0 1 16 0");
}

TEST_F(HostStateChangeTextTest, ReadsBackEveryFieldOfTheText) {
   ScopedRemotePlacement on(true);
   HostStateChange change("host-1");
   change.removed = true;
   change.reservedMem.SetValue(-4096);
   change.reservedCpu.SetValue(2000);
   change.unreservedMem.SetValue(int64_t{1} << 40);
   change.unreservedCpu.SetValue(0);
   change.capacityIncreased = true;
   change.calydHttpPort.SetValue(8080);
   change.dvsSwitchInfoMap.isSet = true;
   change.dvsSwitchInfoMap.map["key with blank"] =
      Brask::MakeRef<Host::ProxySwitchInfo>("uuid-ü 1", 12, std::unordered_set<std::string>{"vmnic0", "vmnic 1"});
   change.dvsSwitchInfoMap.map["empty"] =
      Brask::MakeRef<Host::ProxySwitchInfo>("", 0, std::unordered_set<std::string>{});
   change.ombrixNetworkInfoMap.isSet = true;
   change.ombrixNetworkInfoMap.map["net-b"] = {"vmnic2", "vmnic1"};
   change.ombrixNetworkInfoMap.map["net-a"] = {};
   change.version.SetValue(std::string(2048, 'v'));
   change.maxVm.SetNull();
   change.maxVCpu.SetValue(128);
   change.inMaintenanceMode = 0;
   change.physicalNicInfoMap.isSet = true;
   change.physicalNicInfoMap.map["vmnic0"] =
      Brask::MakeRef<Host::PhysicalNicInfo>(10000, std::unordered_set<std::string>{"124000", "7 4001"});
   change.cpuLoadMHz.SetValue(1);
   change.memLoadMB.SetValue(2);
   change.cpuFrequencyHz.SetValue(2400000000);
   change.numCpuCores.SetValue(-3);
   change.totalMemoryBytes.SetValue(int64_t{1} << 36);

   Ref<HostStateChange> read;
   ASSERT_TRUE(NewHostStateChange(TextOf(change), read));
   EXPECT_EQ(read->hostId, "");
   EXPECT_TRUE(read->removed);
   EXPECT_EQ(read->reservedMem.value, -4096);
   EXPECT_EQ(read->reservedCpu.value, 2000);
   EXPECT_EQ(read->unreservedMem.value, int64_t{1} << 40);
   EXPECT_TRUE(read->unreservedCpu.isSet);
   EXPECT_TRUE(read->capacityIncreased);
   EXPECT_EQ(read->calydHttpPort.value, 8080);
   ASSERT_EQ(read->dvsSwitchInfoMap.map.size(), 2u);
   const Host::ProxySwitchInfo &sw = *read->dvsSwitchInfoMap.map.at("key with blank");
   EXPECT_EQ(sw.dvsUuid, "uuid-ü 1");
   EXPECT_EQ(sw.numPortsAvailable, 12);
   EXPECT_EQ(sw.pnics, (std::unordered_set<std::string>{"vmnic0", "vmnic 1"}));
   EXPECT_TRUE(read->dvsSwitchInfoMap.map.at("empty")->pnics.empty());
   EXPECT_EQ(read->ombrixNetworkInfoMap.map, change.ombrixNetworkInfoMap.map);
   EXPECT_EQ(read->version.value, std::string(2048, 'v'));
   EXPECT_TRUE(read->maxVm.set);
   EXPECT_FALSE(read->maxVm.notNull);
   EXPECT_EQ(read->maxVCpu.GetValue(), 128);
   EXPECT_THROW(read->maxVm.GetValue(), Brask::NotInitializedException);
   EXPECT_THROW(HostStateChange().maxVm.GetValue(), Brask::NotInitializedException);
   EXPECT_EQ(read->inMaintenanceMode, 0);
   ASSERT_EQ(read->physicalNicInfoMap.map.size(), 1u);
   EXPECT_EQ(read->physicalNicInfoMap.map.at("vmnic0")->availableBandwidthForVMTraffic, 10000);
   EXPECT_EQ(read->physicalNicInfoMap.map.at("vmnic0")->placedVnics,
             (std::unordered_set<std::string>{"124000", "7 4001"}));
   EXPECT_EQ(read->cpuLoadMHz.value, 1);
   EXPECT_EQ(read->memLoadMB.value, 2);
   EXPECT_EQ(read->cpuFrequencyHz.value, 2400000000);
   EXPECT_EQ(read->numCpuCores.value, -3);
   EXPECT_EQ(read->totalMemoryBytes.value, int64_t{1} << 36);
   // Not part of the text.
   EXPECT_FALSE(read->state.isSet);
   EXPECT_EQ(read->pelvoVmAccessibility, -1);
}

TEST_F(HostStateChangeTextTest, ReadersOfEitherSwitchTakeTextsOfTheOther) {
   HostStateChange change;
   change.inMaintenanceMode = 1;
   change.cpuLoadMHz.SetValue(700);
   std::string shortText;
   std::string longText;
   {
      ScopedRemotePlacement off(false);
      shortText = TextOf(change);
   }
   {
      ScopedRemotePlacement on(true);
      longText = TextOf(change);
      HostStateChange read;
      ASSERT_TRUE(Read(read, shortText));
      EXPECT_EQ(read.inMaintenanceMode, 1);
      EXPECT_FALSE(read.cpuLoadMHz.isSet);
   }
   ScopedRemotePlacement off(false);
   HostStateChange read;
   ASSERT_TRUE(Read(read, longText));
   EXPECT_EQ(read.inMaintenanceMode, 1);
   EXPECT_FALSE(read.cpuLoadMHz.isSet);
}

TEST_F(HostStateChangeTextTest, TextsThatDoNotReadFailWithTheFieldsMessage) {
   ScopedRemotePlacement off(false);
   const std::string tooLong = std::string("1 2049 ") + std::string(2049, 'x');
   struct Case {
      const char *name;
      std::string text;
      std::string message;
   };
   const Case cases[] = {
      {"empty text", "", "Invalid input stream: capacityIncreased"},
      {"letter in a number", "0 1 x 0 0 0 0 0 0 0 0 0 0 0 0", "Invalid input stream: capacityIncreased"},
      {"dvs count -1", "0 0 0 0 0 0 0 1 -1 0 0 0 0 0 0", "Error deserializing dvsSwitchInfoMap: data="},
      {"dvs pnic count -1", "0 0 0 0 0 0 0 1 1 1 k 1 u 3 -1 0 0 0 0 0 0", "Error deserializing dvsSwitchInfoMap"},
      {"ombrix count -1", "0 0 0 0 0 0 0 0 1 -1 0 0 0 0 0", "Error deserializing ombrixNetworkInfoMap: data="},
      {"pnic count -1", "0 0 0 0 0 0 0 0 0 0 0 0 0 1 -1", "Error deserializing physicalNicInfoMap: data="},
      {"vnic count -1", "0 0 0 0 0 0 0 0 0 0 0 0 0 1 1 6 vmnic0 5 -1", "Error deserializing physicalNicInfoMap"},
      {"version of 2049 bytes", "0 0 0 0 0 0 0 0 0 " + tooLong + " 0 0 0 0", "Error deserializing version: data="},
      {"malformed port before a map", "0 0 0 0 0 0 1 x 0 0 0 0 0 0 0", "Error deserializing dvsSwitchInfoMap"},
      {"text ends before the NIC map", "0 0 0 0 0 0 0 0 0 0 0 0 0", "Error deserializing physicalNicInfoMap"},
   };
   for (const Case &c : cases) {
      capture_.Clear();
      HostStateChange read;
      EXPECT_FALSE(Read(read, c.text)) << c.name;
      EXPECT_TRUE(Logged(c.message)) << c.name;
   }
   // The whole text is in the message.
   capture_.Clear();
   HostStateChange read;
   EXPECT_FALSE(Read(read, "0 0 0 0 0 0 0 0 1 -1 0 0 0 0 0"));
   EXPECT_TRUE(Logged("Error deserializing ombrixNetworkInfoMap: data=0 0 0 0 0 0 0 0 1 -1 0 0 0 0 0"));
}

TEST_F(HostStateChangeTextTest, ANicMapCutShortEndsWithoutFailing) {
   ScopedRemotePlacement off(false);
   HostStateChange read;
   ASSERT_TRUE(Read(read, "0 0 0 0 0 0 0 0 0 0 0 0 0 1 3 6 vmnic0 100 2 1 a"));
   ASSERT_EQ(read.physicalNicInfoMap.map.size(), 1u);
   EXPECT_EQ(read.physicalNicInfoMap.map.at("vmnic0")->placedVnics, (std::unordered_set<std::string>{"a"}));
}

TEST(PnicCapacityIncreasedTest, ANewNicMoreBandwidthOrALeavingVnicIsAnIncrease) {
   auto nic = [](int64_t bandwidth, std::unordered_set<std::string> vnics) {
      return Brask::MakeRef<Host::PhysicalNicInfo>(bandwidth, std::move(vnics));
   };
   Host host("host-1");
   host.physicalNicInfoMap["vmnic0"] = nic(1000, {"1a", "1b"});
   struct Case {
      const char *name;
      const char *device;
      int64_t bandwidth;
      std::unordered_set<std::string> vnics;
      bool increased;
   };
   const Case cases[] = {
      {"new NIC", "vmnic9", 0, {}, true},
      {"more bandwidth", "vmnic0", 1001, {"1a", "1b"}, true},
      {"a vNIC left", "vmnic0", 1000, {"1a"}, true},
      {"same", "vmnic0", 1000, {"1a", "1b"}, false},
      {"less bandwidth, one vNIC more", "vmnic0", 10, {"1a", "1b", "1c"}, false},
   };
   for (const Case &c : cases) {
      HostStateChange change("host-1");
      change.physicalNicInfoMap.isSet = true;
      change.physicalNicInfoMap.map[c.device] = nic(c.bandwidth, c.vnics);
      EXPECT_EQ(Vask::Notifications::PnicCapacityIncreased(change, host), c.increased) << c.name;
   }
}

}  // namespace
