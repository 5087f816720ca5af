/*
 * Checks the update rule and the reset rule for a VM's component health against hosts in chosen
 * states. MakeVm builds the VM and puts its hosts into the fixture's inventory; the tests then
 * call the rules under the inventory lock and compare the flag on the VM and the log lines. A hook
 * stands in for the datastore query, gives a live host's answer and records which hosts were
 * asked. A table covers the mixes of host states, and a second test covers the messages, the null
 * VM and the VM without hosts.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using namespace InventoryTesting;
using Brask::Service::kLogVerbose;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;

class ComponentHealthTest : public InventoryTest {
protected:
   // Hosts by id with their states; a state below 0 leaves the host out of the inventory.
   Ref<Vm> MakeVm(const std::map<std::string, int> &hosts, std::optional<uint32_t> localPowerState, bool status) {
      // Held until the return, as FindHost and AddHosts work on the shared inventory. The tests
      // take the lock again only after MakeVm is done.
      ZarvMutexHold hold(inventory_->GetLock());
      Ref<Vm> vm(new Vm());
      vm->id = "/mnt/a/vm-42/vm-42.cfg";
      vm->componentHealthStatus = status;
      if (localPowerState) {
         vm->localPowerState = *localPowerState;
      }
      for (const auto &[hostId, state] : hosts) {
         // Entered before the state is looked at, so the VM still names a host that the inventory
         // does not know.
         vm->hostMoIds[hostId] = "vm-7";
         if (state < 0) {
            continue;
         }
         // The inventory lasts through the whole table, so host-2 from an earlier case is found
         // again here and just gets the new state.
         Ref<Host> host = inventory_->FindHost(hostId);
         if (!host) {
            host = new Host(hostId);
            inventory_->AddHosts({host});
         }
         host->state = static_cast<uint32_t>(state);
      }
      return vm;
   }
};

// Both rules over the VM's hosts and their states; the home-datastore answer of a live host is
// the seam's.
TEST_F(ComponentHealthTest, RulesOverHostStates) {
   const std::string local = InventoryManagerImpl::GetLocalHostId();
   // The flag starts as before ahead of each of the two rules; afterRule is expected from the
   // update and afterReset from the reset.
   struct Case {
      const char *name;
      bool remotePlacement;
      std::map<std::string, int> hosts;
      std::optional<uint32_t> localPowerState;
      bool reachable;
      bool before;
      bool afterRule;
      bool afterReset;
      int resetCount;  // 0: no count line
   };
   // The VM powered off on the local host expects what a VM without hosts gets: the update keeps
   // true, and the reset gives false without a count line.
   const std::vector<Case> cases = {
      {"switch off", false, {{"host-2", 2}}, std::nullopt, false, true, true, true, 0},
      {"local only, powered off here", true, {{local, 0}}, Vm::kPoweredOff, true, true, true, false, 0},
      {"all hosts unknown", true, {{"host-8", -1}, {"host-9", -1}}, std::nullopt, true, true, true, false, 2},
      {"dead host", true, {{"host-2", 2}}, std::nullopt, true, true, false, false, 1},
      {"live host that cannot reach the datastore", true, {{"host-2", 0}}, std::nullopt, false, true, false, true, 0},
      {"live host that reaches it", true, {{"host-2", 0}}, std::nullopt, true, false, true, false, 0},
      {"dead and live host: the live one decides",
       true,
       {{"host-2", 2}, {"host-3", 0}},
       std::nullopt,
       true,
       true,
       true,
       false,
       1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      HostChangeTesting::ScopedRemotePlacement placement(c.remotePlacement);
      std::vector<std::string> asked;
      Neighbours().canHostAccessVmHomeDatastore = [&](const std::string &hostId, const std::string &, bool peer) {
         EXPECT_FALSE(peer);
         asked.push_back(hostId);
         return c.reachable;
      };
      Ref<Vm> vm = MakeVm(c.hosts, c.localPowerState, c.before);
      {
         ZarvMutexHold hold(inventory_->GetLock());
         inventory_->UpdateComponentHealthStatus(*vm);
      }
      EXPECT_EQ(vm->componentHealthStatus, c.afterRule);
      EXPECT_LE(asked.size(), 1u) << "the first live host decides";

      // Back to the starting value, so the reset is judged alone and not on what the update left
      // behind.
      vm->componentHealthStatus = c.before;
      // The VM id is the same in each case, so a count line left from an earlier case could
      // otherwise be counted again.
      capture_.Clear();
      {
         ZarvMutexHold hold(inventory_->GetLock());
         inventory_->ResetComponentHealthIfHostsNotLive(vm);
      }
      EXPECT_EQ(vm->componentHealthStatus, c.afterReset);
      const std::string countLine =
         "Num hosts VM (" + vm->id + ") was running on where health status was reset: " + std::to_string(c.resetCount);
      EXPECT_EQ(Count(kLogVerbose, countLine), c.resetCount > 0 ? 1 : 0);
   }
}

TEST_F(ComponentHealthTest, ResetLogsWhatItMet) {
   HostChangeTesting::ScopedRemotePlacement placement(true);
   Ref<Vm> vm = MakeVm({{"host-2", 2}, {"host-9", -1}}, std::nullopt, true);
   {
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->ResetComponentHealthIfHostsNotLive(vm);
      inventory_->ResetComponentHealthIfHostsNotLive(Ref<Vm>());
      // Neither host is live, so the loop ends without a datastore query and this test needs no
      // hook for one.
      inventory_->UpdateComponentHealthStatus(*vm);
   }
   const std::string id = vm->id;
   EXPECT_TRUE(Logged(kLogVerbose, "VM (" + id +
                                      ") is associated with host host-2 in state 2. Setting its component health "
                                      "status to false (unhealthy)"));
   EXPECT_TRUE(Logged(kLogVerbose, "No valid host for hostId host-9 (VM:" + id +
                                      "). Set component health status to false (unhealthy)."));
   EXPECT_TRUE(Logged(kLogVerbose, "VM is NULL, returning"));
   EXPECT_TRUE(Logged(kLogVerbose, "hostId host-2 (state : 2); Set component health status of VM " + id + " to false"));

   // MakeVm gives each VM the same id, so the id kept above also fits the message about this one.
   Ref<Vm> nowhere = MakeVm({}, std::nullopt, true);
   {
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->ResetComponentHealthIfHostsNotLive(nowhere);
   }
   EXPECT_FALSE(nowhere->componentHealthStatus);
   EXPECT_TRUE(Logged(kLogVerbose, "VM (" + id + ") is NOT on any host. Set component health to false"));
}

}  // namespace
