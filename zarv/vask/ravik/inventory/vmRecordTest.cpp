#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"

namespace {

using Vask::Inventory::InventoryManagerImpl;
using Vask::Inventory::Vm;
using Brask::Ref;

TEST(VmRecordTest, ANewRecordKnowsNothing) {
   Vm vm;
   EXPECT_EQ(vm.type, Vm::kFtUnknown);
   EXPECT_EQ(vm.powerState, Vm::kPowerUnknown);
   EXPECT_FALSE(vm.numCpu.isSet || vm.ftPairCfg.isSet || vm.localPowerState.isSet || vm.connectionState.isSet);
   EXPECT_FALSE(vm.cleanPowerOff.IsSet() || vm.isCptFt.IsSet() || vm.onlineStandby.IsSet() ||
                vm.guestKernelCrashed.IsSet());
   EXPECT_TRUE(vm.componentHealthStatus);
   EXPECT_FALSE(vm.dvsSwitchMap || vm.vnicReservations || vm.datastoresInUse);
}

TEST(VmRecordTest, TheLocalHostCountsUnlessTheVmIsKnownNotToRunThere) {
   Ref<Vm> vm(new Vm());
   std::unordered_set<std::string> hosts{"stale"};
   vm->GetHostIds(hosts);
   EXPECT_TRUE(hosts.empty()) << "emptied first";
   vm->hostMoIds = {{InventoryManagerImpl::GetLocalHostId(), "12"}, {"host-17", "7"}, {"host-18", "9"}};
   struct Case {
      bool set;
      uint32_t state;
      size_t ids;
   } cases[] = {{false, 0, 3}, {true, Vm::kPoweredOn, 3}, {true, Vm::kPoweredOff, 2}, {true, Vm::kPowerUnknown, 2}};
   for (const Case &c : cases) {
      vm->localPowerState.Reset();
      if (c.set) {
         vm->localPowerState = c.state;
      }
      vm->GetHostIds(hosts);
      EXPECT_EQ(hosts.size(), c.ids) << c.set << " " << c.state;
      EXPECT_EQ(hosts.count("host-17"), 1u);
   }
   Ref<Vm> copy = vm->Copy();
   copy->GetHostIds(hosts);
   EXPECT_EQ(hosts.size(), 2u) << "the copy keeps the hosts and the local power state";
}

TEST(VmRecordTest, StringKeysOrderByTextWithNullFirst) {
   Vm::DatastoresInUse inUse;
   inUse[std::make_shared<Vask::StringKey>("abc")] = false;
   inUse[std::make_shared<Vask::StringKey>("ab")] = true;
   inUse[nullptr] = false;
   std::vector<std::string> order;
   for (const auto &[key, swapOnly] : inUse) {
      order.push_back(key ? key->GetString() : "(null)");
   }
   EXPECT_EQ(order, (std::vector<std::string>{"(null)", "ab", "abc"}));
   Vask::StringKey a("x");
   Vask::StringKey b("x");
   EXPECT_TRUE(a.Equals(b));
   EXPECT_FALSE(a.Equals(Vask::StringKey("y")));
}

}  // namespace
