// Host and root-pool property updates turned into host change records.

#include "zarv/vask/ravik/inventory/halHostMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using Brask::Ref;
using HostChangeTesting::ScopedRemotePlacement;
using Pektra::Core::ObjectUpdate;
using Vask::HalHostMonitor;
using Vask::Notifications::HostStateChange;

using Updates = Pektra::DataArray<ObjectUpdate>;

// The change keeps its own reference to the value, so a caller may pass GetPtr() of a temporary
// Ref, as the tests do. A null value stands for a property that is reported without a value.
Ref<Pektra::Core::Change> PropertyChange(const std::string &name, Pektra::Any *value) {
   Ref<Pektra::Core::Change> change(new Pektra::Core::Change());
   change->name = Pektra::PropertyPath(name);
   change->val = value;
   return change;
}

// One object update per inner list.
Ref<Updates> Batch(const std::vector<std::vector<Ref<Pektra::Core::Change>>> &objects) {
   // Just the change sets are filled in. The object updates name no object and keep their default
   // kind, so the cases rest on paths and values alone. An empty outer list gives an empty array,
   // not a null one.
   Ref<Updates> updates(new Updates());
   for (const auto &changes : objects) {
      Ref<ObjectUpdate> update(new ObjectUpdate());
      for (const auto &change : changes) {
         update->GetChangeSet()->Append(change.GetPtr());
      }
      updates->Append(update.GetPtr());
   }
   return updates;
}

Ref<Tamsk::Host::PhysicalNic> Nic(const std::string &key, const std::string &device) {
   Ref<Tamsk::Host::PhysicalNic> nic(new Tamsk::Host::PhysicalNic());
   nic->key = key;
   nic->device = device;
   return nic;
}

// key-1 is vmnic1, key-2 vmnic2, and opaque switch "os" serves zone "z" over both.
Ref<Tamsk::Host::NetworkInfo> Network(const std::string &firstDevice = "vmnic1") {
   // The parts form a chain for the lookup: network net-1 names zone z, switch os owns zone z, and
   // that switch lists NIC keys which the NIC array turns into device names.
   Ref<Tamsk::Host::NetworkInfo> info(new Tamsk::Host::NetworkInfo());
   info->GetPnic()->Append(Nic("key-1", firstDevice).GetPtr());
   info->GetPnic()->Append(Nic("key-2", "vmnic2").GetPtr());
   Ref<Tamsk::Host::OpaqueSwitch> opaqueSwitch(new Tamsk::Host::OpaqueSwitch());
   opaqueSwitch->key = "os";
   Ref<Tamsk::Host::OpaqueSwitch::PhysicalNicZone> zone(new Tamsk::Host::OpaqueSwitch::PhysicalNicZone());
   zone->key = "z";
   opaqueSwitch->GetPnicZone()->Append(zone.GetPtr());
   // The keys stand in the reverse order of the NIC array, so the expected list {vmnic2, vmnic1}
   // shows that device names follow the switch's own key order.
   opaqueSwitch->pnic = new Pektra::Array<std::string>(std::vector<std::string>{"key-2", "key-1"});
   info->GetOpaqueSwitch()->Append(opaqueSwitch.GetPtr());
   Ref<Tamsk::Host::OpaqueNetworkInfo> network(new Tamsk::Host::OpaqueNetworkInfo());
   network->opaqueNetworkId = "net-1";
   network->opaqueNetworkType = "kind";
   network->pnicZone = new Pektra::Array<std::string>(std::vector<std::string>{"z"});
   info->GetOpaqueNetwork()->Append(network.GetPtr());
   return info;
}

// The key sw-1 and the dvsUuid uuid-1 differ on purpose, so a test can tell which of them indexes
// the result map and which one the log message names.
Ref<Pektra::DataArray<Tamsk::Host::HostProxySwitch>> Switches(std::vector<std::string> pnicKeys) {
   Ref<Tamsk::Host::HostProxySwitch> proxySwitch(new Tamsk::Host::HostProxySwitch());
   proxySwitch->dvsUuid = "uuid-1";
   proxySwitch->key = "sw-1";
   proxySwitch->numPortsAvailable = 7;
   proxySwitch->pnic = new Pektra::Array<std::string>(std::move(pnicKeys));
   Ref<Pektra::DataArray<Tamsk::Host::HostProxySwitch>> switches(new Pektra::DataArray<Tamsk::Host::HostProxySwitch>());
   switches->Append(proxySwitch.GetPtr());
   return switches;
}

// This net-1 names no zone, unlike the one inside Network(), so the device names expected for it
// have to come through the cached configuration.
Ref<Pektra::DataArray<Tamsk::Host::OpaqueNetworkInfo>> OpaqueNetworks() {
   Ref<Tamsk::Host::OpaqueNetworkInfo> network(new Tamsk::Host::OpaqueNetworkInfo());
   network->opaqueNetworkId = "net-1";
   network->opaqueNetworkType = "kind";
   Ref<Pektra::DataArray<Tamsk::Host::OpaqueNetworkInfo>> networks(
      new Pektra::DataArray<Tamsk::Host::OpaqueNetworkInfo>());
   networks->Append(network.GetPtr());
   return networks;
}

// T is spelled out at each call because the box has to carry the exact property type: a plain 12
// would deduce int instead of int16_t, and a string literal would deduce a character array.
template <class T>
Ref<Pektra::Any> Box(const T &value) {
   return Ref<Pektra::Any>(new Pektra::Primitive<T>(value));
}

class HalHostMonitorTest : public InventoryTesting::InventoryTest {
protected:
   // The monitor is one object for the whole process, so a configuration cached by one test would
   // still resolve NIC keys in the next. Clearing it before and after each test keeps the tests
   // independent of their order.
   HalHostMonitorTest() { monitor_.ResetForTest(); }
   ~HalHostMonitorTest() override { monitor_.ResetForTest(); }

   // Calls the conversion directly, so the record can be checked without passing through the
   // inventory's queue. The caller's Ref, even a temporary one, keeps the batch alive for the
   // call.
   Ref<HostStateChange> Make(const Ref<Updates> &updates) { return monitor_.MakeChange(updates.GetPtr()); }

   HalHostMonitor &monitor_ = HalHostMonitor::GetInstance();
};

TEST_F(HalHostMonitorTest, TheNetworkOfABatchResolvesItsSwitchesAndOpaqueNetworks) {
   // The configuration comes last in the batch and in another object update, yet is used.
   Ref<HostStateChange> change = Make(Batch({
      {PropertyChange("config.network.proxySwitch", Switches({"key-1", "key-2"}).GetPtr()),
       PropertyChange("Config.Network.OpaqueNetwork", OpaqueNetworks().GetPtr())},
      {PropertyChange("config.network", Network().GetPtr())},
   }));
   ASSERT_TRUE(change);
   EXPECT_EQ(change->hostId, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   ASSERT_TRUE(change->dvsSwitchInfoMap.isSet);
   // The map is indexed by the switch's key, not by its dvsUuid. A missing entry makes at() throw,
   // so it fails the test rather than adding an empty entry.
   const auto &info = *change->dvsSwitchInfoMap.map.at("sw-1");
   EXPECT_EQ(info.dvsUuid, "uuid-1");
   EXPECT_EQ(info.numPortsAvailable, 7);
   EXPECT_EQ(info.pnics, (std::unordered_set<std::string>{"vmnic1", "vmnic2"}));
   ASSERT_TRUE(change->ombrixNetworkInfoMap.isSet);
   // This list is ordered, unlike the set of a switch's NICs above: net-1 leads to zone z, zone z
   // to switch os, and its keys key-2 and key-1 become vmnic2 and vmnic1.
   EXPECT_EQ(change->ombrixNetworkInfoMap.map.at("net-1"), (std::vector<std::string>{"vmnic2", "vmnic1"}));

   // Alone, a configuration is cached and posts nothing; the next batch uses it.
   EXPECT_FALSE(Make(Batch({{PropertyChange("config.network", Network("vmnic9").GetPtr())}})));
   change = Make(Batch({{PropertyChange("config.network.proxySwitch", Switches({"key-1"}).GetPtr())}}));
   // key-1 was vmnic1 in the first batch. The result vmnic9 shows that the later configuration
   // took the place of the cached one.
   EXPECT_EQ(change->dvsSwitchInfoMap.map.at("sw-1")->pnics, (std::unordered_set<std::string>{"vmnic9"}));
   // A key that names no NIC is skipped.
   change = Make(Batch({{PropertyChange("config.network.proxySwitch", Switches({"key-7", "key-2"}).GetPtr())}}));
   EXPECT_EQ(change->dvsSwitchInfoMap.map.at("sw-1")->pnics, (std::unordered_set<std::string>{"vmnic2"}));
   // Without a value: set and empty.
   change = Make(Batch({{PropertyChange("config.network.opaqueNetwork", nullptr)}}));
   // A set but empty map says that the host now has no opaque networks. An unset map would say
   // that the batch did not mention them.
   EXPECT_TRUE(change->ombrixNetworkInfoMap.isSet);
   EXPECT_TRUE(change->ombrixNetworkInfoMap.map.empty());
}

TEST_F(HalHostMonitorTest, WithoutACachedNetworkTheNicsStayEmpty) {
   Ref<HostStateChange> change = Make(Batch({{
      PropertyChange("config.network.proxySwitch", Switches({"key-1"}).GetPtr()),
      PropertyChange("config.network.opaqueNetwork", OpaqueNetworks().GetPtr()),
   }}));
   // Missing NIC data does not hold back the record: the switch and the network keep their
   // entries, and just their device lists are empty.
   ASSERT_TRUE(change);
   EXPECT_TRUE(change->dvsSwitchInfoMap.map.at("sw-1")->pnics.empty());
   EXPECT_TRUE(change->ombrixNetworkInfoMap.map.at("net-1").empty());
   EXPECT_TRUE(Logged(Brask::Service::kLogError,
                      "[HalHostMonitor::HandleProxySwitch] cannot process update for switch uuid-1 since have no "
                      "cached copy of NetworkInfo. Ignore pnic update."));
   EXPECT_TRUE(Logged(Brask::Service::kLogError,
                      "[HalHostMonitor::HandleOpaqueNetwork] Since NetworkInfo is not cached for ombrix opaque "
                      "network net-1, ignore pnic update."));
   // A null configuration replaces the cached one.
   Make(Batch({{PropertyChange("config.network", Network().GetPtr())}}));
   // The null has to reach the cache. If it were skipped, key-1 in the next batch would still
   // resolve to vmnic1.
   Make(Batch({{PropertyChange("config.network", nullptr)}}));
   change = Make(Batch({{PropertyChange("config.network.proxySwitch", Switches({"key-1"}).GetPtr())}}));
   EXPECT_TRUE(change->dvsSwitchInfoMap.map.at("sw-1")->pnics.empty());
}

TEST_F(HalHostMonitorTest, ValuelessChangesAndTheSwitchedRows) {
   Ref<HostStateChange> change = Make(Batch({{
      PropertyChange("runtime.inMaintenanceMode", nullptr),
      PropertyChange("capability.maxHostRunningVms", nullptr),
      PropertyChange("capability.maxHostSupportedVcpus", Box<int32_t>(96).GetPtr()),
      PropertyChange("summary.config.product.version", Box<std::string>("7.0.3").GetPtr()),
      PropertyChange("summary.runtime.memory.reservationUsedForVm", Box<int64_t>(2048).GetPtr()),
      PropertyChange("summary.runtime.cpu.unreservedForVm", nullptr),
      PropertyChange("runtime.pelvoRuntimeInfo.accessGenNo", nullptr),
      PropertyChange("config.network.proxySwitch[\"sw-1\"].numPortsAvailable", Box<int32_t>(1).GetPtr()),
   }}));
   ASSERT_TRUE(change);
   // Maintenance mode has a third state: -1 when no value is reported, next to the 1 for true that
   // is checked further down.
   EXPECT_EQ(change->inMaintenanceMode, -1);
   // A limit reported without a value is set but not notNull, which tells it apart from a limit
   // that the batch left out.
   EXPECT_TRUE(change->maxVm.set);
   EXPECT_FALSE(change->maxVm.notNull);
   EXPECT_EQ(change->maxVCpu.value, 96);
   EXPECT_EQ(change->version.value, "7.0.3");
   EXPECT_EQ(change->reservedMem.value, 2048);
   // For this property a missing value leaves the field unset, in contrast to maxVm above.
   EXPECT_FALSE(change->unreservedCpu.isSet);
   EXPECT_EQ(change->pelvoVmAccessibility, 1);
   // The partial update inside the switch array changed nothing.
   EXPECT_FALSE(change->dvsSwitchInfoMap.isSet);

   EXPECT_EQ(Make(Batch({{PropertyChange("runtime.inMaintenanceMode", Box<bool>(true).GetPtr())}}))->inMaintenanceMode,
             1);
   EXPECT_FALSE(Make(Batch({{PropertyChange("name", Box<std::string>("x").GetPtr())}})));
   EXPECT_FALSE(Make(Batch({})));
   {
      // The hardware properties count just while remote placement is on. The inner block ends the
      // off setting before the on setting begins, so the two do not overlap.
      ScopedRemotePlacement off(false);
      EXPECT_FALSE(Make(Batch({{PropertyChange("hardware.cpuInfo.hz", nullptr)}})));
   }
   ScopedRemotePlacement on(true);
   change = Make(Batch({{PropertyChange("hardware.cpuInfo.hz", nullptr)}}));
   // The path alone is enough to produce a record here, even though the missing value leaves the
   // frequency unset.
   ASSERT_TRUE(change);
   EXPECT_FALSE(change->cpuFrequencyHz.isSet);
   change = Make(Batch({{PropertyChange("hardware.cpuInfo.numCpuCores", Box<int16_t>(12).GetPtr()),
                         PropertyChange("hardware.memorySize", Box<int64_t>(int64_t{1} << 36).GetPtr())}}));
   EXPECT_EQ(change->numCpuCores.value, 12);
   // 1 << 36 is 68,719,476,736 bytes, or 64 GiB. The shift starts from an int64_t because the
   // result does not fit in 32 bits, and a value cut to 32 bits would come out as 0.
   EXPECT_EQ(change->totalMemoryBytes.value, int64_t{1} << 36);
}

TEST_F(HalHostMonitorTest, PhysicalNicResourcesBecomeBandwidthAndPlacedVnics) {
   using Resource = Tamsk::Host::RuntimeInfo::PnicNetworkResourceInfo;
   using Placed = Tamsk::Host::RuntimeInfo::PlacedVirtualNicIdentifier;
   auto resource = [](const std::string &device, Pektra::Optional<int64_t> bandwidth, std::vector<std::string> vms) {
      Ref<Resource> entry(new Resource());
      entry->pnicDevice = device;
      entry->availableBandwidthForVMTraffic = bandwidth;
      for (const std::string &vm : vms) {
         Ref<Placed> placed(new Placed());
         Pektra::MoRef::Get(placed->vm, Pektra::GetType<Tamsk::VirtualMachine>(), vm);
         placed->vnicKey = "4000";
         entry->GetPlacedVirtualNics()->Append(placed.GetPtr());
      }
      return entry;
   };
   Ref<Pektra::DataArray<Resource>> entries(new Pektra::DataArray<Resource>());
   entries->Append(resource("vmnic0", int64_t{100}, {"5"}).GetPtr());
   entries->Append(resource("vmnic0", Pektra::Optional<int64_t>(), {"12"}).GetPtr());
   entries->Append(resource("vmnic1", int64_t{300}, {}).GetPtr());
   Ref<HostStateChange> change = Make(Batch(
      {{PropertyChange("runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo", entries.GetPtr())}}));
   ASSERT_TRUE(change);
   // Three entries for two devices give two map entries, since the map is indexed by device name.
   ASSERT_EQ(change->physicalNicInfoMap.map.size(), 2u);
   // The later entry of a device wins; an unset bandwidth is 0.
   const auto &nic = *change->physicalNicInfoMap.map.at("vmnic0");
   EXPECT_EQ(nic.availableBandwidthForVMTraffic, 0);
   // 124000 is the VM id 12 followed directly by the vNIC key 4000. The 54000 of the first vmnic0
   // entry is gone, and so is its bandwidth of 100: entries of one device are replaced, not
   // merged.
   EXPECT_EQ(nic.placedVnics, (std::unordered_set<std::string>{"124000"}));
   EXPECT_EQ(change->physicalNicInfoMap.map.at("vmnic1")->availableBandwidthForVMTraffic, 300);
}

TEST_F(HalHostMonitorTest, NotifyPostsTheRecordToTheInventory) {
   monitor_.Notify(Batch({{PropertyChange("runtime.inMaintenanceMode", Box<bool>(false).GetPtr())}}));
   // Notify just queues the record, so the queue has to be worked off before the host is read
   // back.
   Drain();
   Ref<Vask::Inventory::Host> host = inventory_->GetHost(Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   ASSERT_TRUE(host);
   EXPECT_FALSE(host->inMaintenanceMode);
}

}  // namespace
