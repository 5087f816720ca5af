/*
 * Tests the VM record on its own (defaults, host ids, copying and the order of its datastore keys)
 * and the static memory overhead calculation. The overhead tests install a HalVm proxy with no
 * host proxy, feed its cache a configuration and call CalcVmStaticMemOverhead. Captured log lines
 * then tell which path was taken: no configuration, the initial value, or a question to the host.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"

namespace {

using Brask::Ref;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Inventory::Vm;

// The maps start null instead of empty, which keeps "not known" apart from "none".
// componentHealthStatus is the exception and is there from the start.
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
   // Each row gives whether the local state is set, its value and the ids expected of three hosts.
   // Only a set state other than powered on drops the local host, hence 3, 3, 2, 2.
   struct Case {
      bool set;
      uint32_t state;
      size_t ids;
   } cases[] = {{false, 0, 3}, {true, Vm::kPoweredOn, 3}, {true, Vm::kPoweredOff, 2}, {true, Vm::kPowerUnknown, 2}};
   for (const Case &c : cases) {
      // Resetting makes the first row truly unset; its state of 0 is never assigned.
      vm->localPowerState.Reset();
      if (c.set) {
         vm->localPowerState = c.state;
      }
      vm->GetHostIds(hosts);
      EXPECT_EQ(hosts.size(), c.ids) << c.set << " " << c.state;
      EXPECT_EQ(hosts.count("host-17"), 1u);
   }
   // The last row left the state at unknown. A copy that lost it would list 3 hosts, and one that
   // lost the host map none, so 2 proves that both were copied.
   Ref<Vm> copy = vm->Copy();
   copy->GetHostIds(hosts);
   EXPECT_EQ(hosts.size(), 2u) << "the copy keeps the hosts and the local power state";
}

// The map is keyed by shared pointers but must sort by the text they point to, not by address. The
// keys go in as abc, ab, null and come out in the reverse order.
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
   // Two separate objects with the same text are equal, so identity plays no part.
   Vask::StringKey a("x");
   Vask::StringKey b("x");
   EXPECT_TRUE(a.Equals(b));
   EXPECT_FALSE(a.Equals(Vask::StringKey("y")));
}

// The static memory overhead of a VM from the VM proxy's cached configuration; this process has
// no host proxy, so a question to the host ends at its missing capability.
class StaticMemOverheadTest : public ZarvTesting::AppTest {
protected:
   // The members are initialised before this body runs, so halVm_ exists when it is installed.
   // Clearing the host proxy makes a question to the host end at a known log line.
   StaticMemOverheadTest() {
      Pektra::InitTypeSystem();
      HalVm::Set(halVm_);
      HalHost::Set(Ref<HalHost>());
   }
   // The proxy is process-wide, so it is removed here to keep this test's cache out of later
   // tests.
   ~StaticMemOverheadTest() override { HalVm::Set(Ref<HalVm>()); }

   // The VM of MoId 12 enters the proxy's cache with this configuration.
   void Cache(const Pektra::Optional<int64_t> &initialOverhead) {
      Ref<Tamsk::Vm::ConfigInfo> config(new Tamsk::Vm::ConfigInfo());
      config->name = "vm-42";
      config->hardware = new Tamsk::Vm::VirtualHardware();
      // An unset argument leaves the overhead unset in a configuration that does exist, which is
      // the case that leads to asking the host.
      config->initialOverhead = initialOverhead;
      Ref<Pektra::Core::Change> change(new Pektra::Core::Change());
      change->name = Pektra::PropertyPath("config");
      change->op = Pektra::Core::PropertyChangeOp::assign;
      change->val = config.GetPtr();
      Ref<Pektra::Core::ObjectUpdate> update(new Pektra::Core::ObjectUpdate());
      // The object enters with its whole config property assigned, so this one update is enough
      // for the cache to answer for MoId 12.
      update->kind = Pektra::Core::ObjectUpdateKind::enter;
      Pektra::MoRef::Get(update->obj, Pektra::GetManagedType<Tamsk::VirtualMachine>(), "12");
      update->changeSet = new Pektra::DataArray<Pektra::Core::Change>();
      update->changeSet->Append(change.GetPtr());
      Ref<Pektra::ObjectUpdateArray> batch(new Pektra::ObjectUpdateArray());
      batch->Append(update.GetPtr());
      halVm_->GetCache()->ApplyUpdateSet(batch);
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, monitorLogger_); }
   // Compares the complete list of verbose Hal lines, so it is true only when that line appears
   // exactly once and alone.
   bool AskedTheHost() {
      return ZarvTesting::Texts(capture_, Brask::Service::kLogVerbose, "Hal") ==
             std::vector<std::string>{"Unable to get host capability"};
   }

   Ref<HalVm> halVm_{new HalVm()};
   // The module logger is the default one until the logging start made the module loggers.
   const std::string monitorLogger_ = ZarvCommon::GetModuleLogger("vmMonitor")->GetName();
   // Must stay declared after monitorLogger_: members are initialised in declaration order, and
   // the capture needs the logger's name.
   Brask::Service::LogCapture capture_{{monitorLogger_, "Hal"}};
};

// Nothing is cached, so the calculation stops before GetStaticMemOverhead. The log names the VM by
// its MoId 12, not by the configuration path.
TEST_F(StaticMemOverheadTest, WithoutAConfigurationTheOverheadStaysAbsent) {
   std::optional<int64_t> overhead;
   Vask::Inventory::CalcVmStaticMemOverhead("/vm-42.cfg", "12", overhead);
   EXPECT_FALSE(overhead);
   EXPECT_EQ(Lines(Brask::Service::kLogVerbose),
             (std::vector<std::string>{
                "CalcVmStaticMemOverhead for vm id 12",
                "Can not calculate the static memory overhead for vm 12 because the vm config is missing."}));
   EXPECT_FALSE(AskedTheHost());
}

// The configuration's own 123456 is returned by the first branch of GetStaticMemOverhead, before
// the proxy is asked for anything.
TEST_F(StaticMemOverheadTest, AnInitialReservationIsTakenWithoutAskingTheHost) {
   Cache(int64_t{123456});
   std::optional<int64_t> overhead;
   Vask::Inventory::CalcVmStaticMemOverhead("/vm-42.cfg", "12", overhead);
   EXPECT_EQ(overhead, std::optional<int64_t>(123456));
   EXPECT_FALSE(AskedTheHost());
   EXPECT_EQ(Lines(Brask::Service::kLogVerbose), std::vector<std::string>{"CalcVmStaticMemOverhead for vm id 12"});

   // Another MoId has no configuration.
   overhead.reset();
   Vask::Inventory::CalcVmStaticMemOverhead("/vm-43.cfg", "13", overhead);
   EXPECT_FALSE(overhead);
}

TEST_F(StaticMemOverheadTest, OtherwiseTheHostIsAskedAndAnUnknownAnswerStaysAbsent) {
   Cache(Pektra::Optional<int64_t>());
   std::optional<int64_t> overhead;
   Vask::Inventory::CalcVmStaticMemOverhead("/vm-42.cfg", "12", overhead);
   EXPECT_FALSE(overhead);
   EXPECT_TRUE(AskedTheHost());
   // No error line means that the query returned without throwing. A thrown exception would have
   // set the overhead to 0 instead of leaving it absent.
   EXPECT_TRUE(Lines(Brask::Service::kLogError).empty());
}

}  // namespace
