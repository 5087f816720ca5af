// A slave's VM changes replayed into a master through its reader: the master's records must end as
// if it had applied the changes itself, whatever repeats and orders the wire brings.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/slaveUpdatesTestSupport.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogVerbose;
using Vask::Inventory::Vm;
using Vask::Notifications::VmStateChange;

const std::string kLocal = InventoryManagerImpl::GetLocalHostId();

// One local change on the slave: a power state, and for a power-off whether it was clean.
struct Step {
   uint32_t power;
   int clean;  // -1: no flag
   bool dvsMap;
};
const Step kOn{Vm::kPoweredOn, -1, false};
const Step kCleanOff{Vm::kPoweredOff, 1, false};
const Step kUncleanOff{Vm::kPoweredOff, 0, false};
const Step kOnWithMap{Vm::kPoweredOn, -1, true};

Ref<VmStateChange> Make(const std::string &vmId, const Step &step, const std::string &host = "") {
   Ref<VmStateChange> change(new VmStateChange(vmId));
   change->_moId = "moid-" + vmId;
   change->_pwrState = step.power;
   change->_host = host;
   if (step.clean >= 0) {
      change->_cleanPwrOff.SetValue(step.clean == 1);
   }
   if (step.dvsMap) {
      change->_dvsSwitchMap =
          std::make_shared<const Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{4000, {"switch-1", "port-1"}}});
   }
   return change;
}

class VmReplayTest : public SlaveUpdatesTest {
protected:
   VmReplayTest() { Listen(); }
   ~VmReplayTest() override {
      Drain();
      Vask::Notifications::RemoveListener<VmStateChange>(announced_.GetPtr());
   }

   void Listen() {
      if (announced_) {
         Vask::Notifications::RemoveListener<VmStateChange>(announced_.GetPtr());
      }
      announced_ = new AnnouncementLog<VmStateChange>(toMaster_.GetPtr());
      Vask::Notifications::AddListener<VmStateChange>(announced_.GetPtr());
   }

   // A new process-wide inventory in the role, knowing the hosts, with its protected VMs entered
   // as the master's own protection would.
   void Fresh(uint32_t state, const std::vector<std::string> &protectedVms) {
      Drain();
      inventory_ = InventoryManagerImpl::Init();
      StartWithoutHostAgent();
      SetClusterState(state);
      Neighbours().canHostAccessVmHomeDatastore = [](const std::string &, const std::string &, bool) {
         return true;
      };
      for (const std::string &host : {kLocal, std::string("host-8"), std::string("host-9")}) {
         AddHost(host);
      }
      for (const std::string &vmId : protectedVms) {
         Ref<VmStateChange> protect(new VmStateChange(vmId));
         protect->_protected.Set(true);
         protect->_desireProtected.Set(true);
         inventory_->QueueVmChanges({protect});
      }
      Drain();
      Listen();
   }

   // The frames a slave sends for its local steps, one batch each.
   std::vector<std::string> Record(const std::string &vmId, const std::vector<Step> &steps, bool isProtected) {
      Fresh(InventoryManagerImpl::kSlave, isProtected ? std::vector<std::string>{vmId} : std::vector<std::string>{});
      const size_t before = Sent().size();
      for (const Step &step : steps) {
         inventory_->QueueVmChanges({Make(vmId, step)});
      }
      Drain();
      std::vector<std::string> frames = Sent();
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(before));
      // Each announced change left before its announcement, and only announced ones left.
      const std::vector<size_t> sentBefore = announced_->SentBefore();
      EXPECT_EQ(sentBefore.size(), steps.size()) << "one announcement per batch";
      EXPECT_EQ(announced_->Changes().size(), frames.size());
      size_t previous = before;
      for (size_t sent : sentBefore) {
         EXPECT_LE(sent - previous, 1u);
         previous = sent;
      }
      EXPECT_EQ(previous, before + frames.size());
      return frames;
   }

   // Through the real reader, from the connection of the named slave.
   void Replay(const std::vector<std::string> &frames, const std::string &peer = "host-9") {
      fromSlave_->SetPeerId(peer);
      for (const std::string &frame : frames) {
         DeliverFrame(frame);
      }
      Drain();
   }

   // The master's view of a VM: its power state and hosts, or "none".
   std::string View(const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      auto found = Vms().find(vmId);
      if (found == Vms().end()) {
         return "none";
      }
      const Ref<Vm> &vm = found->second;
      std::vector<std::string> hosts;
      for (const auto &entry : vm->hostMoIds) {
         hosts.push_back(entry.first);
         EXPECT_EQ(HostToVmMap()[entry.first].count(vmId), 1u) << entry.first;
      }
      std::sort(hosts.begin(), hosts.end());
      std::ostringstream out;
      out << "power=" << vm->powerState;
      for (const std::string &host : hosts) {
         out << " " << host;
      }
      return out.str();
   }

   Ref<AnnouncementLog<VmStateChange>> announced_;
};

struct ReplayCase {
   const char *name;
   std::vector<Step> steps;
   bool isProtected;
   const char *view;  // the master's view at the end
   size_t reannounced;  // repeats announced again when every frame comes twice
};

// On, clean off, unclean off and on again: replayed, replayed twice, and applied directly.
TEST_F(VmReplayTest, ASlavesSequenceEndsAsAppliedDirectlyAndRepeatsChangeNothing) {
   const std::vector<ReplayCase> cases = {
      {"on", {kOn}, false, "power=0 host-9", 0},
      {"on, clean off, unprotected", {kOn, kCleanOff}, false, "none", 0},
      {"on, clean off, protected", {kOn, kCleanOff}, true, "power=2", 0},
      // An unclean off of a VM in unknown power state is announced again.
      {"on, unclean off, protected", {kOn, kUncleanOff}, true, "power=2", 1},
      {"on, unclean off, unprotected", {kOn, kUncleanOff}, false, "none", 0},
      {"on, clean off, on again, protected", {kOn, kCleanOff, kOn}, true, "power=0 host-9", 0},
      {"on, unclean off, on again, unprotected", {kOn, kUncleanOff, kOn}, false, "power=0 host-9", 0},
      {"on, clean off, unclean off, on again, protected", {kOn, kCleanOff, kUncleanOff, kOn}, true,
       "power=0 host-9", 0},
      // The slave sends the unclean flag alone, of a VM the master has dropped: announced each time.
      {"on, clean off, unclean off, on again, unprotected", {kOn, kCleanOff, kUncleanOff, kOn}, false,
       "power=0 host-9", 1},
      {"on with a switch map", {kOnWithMap}, false, "power=0 host-9", 1},
   };
   for (const ReplayCase &c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> frames = Record("vm-1", c.steps, c.isProtected);
      const std::vector<std::string> protectedVms =
          c.isProtected ? std::vector<std::string>{"vm-1"} : std::vector<std::string>{};

      Fresh(InventoryManagerImpl::kMaster, protectedVms);
      const size_t sentBefore = Sent().size();
      Replay(frames);
      EXPECT_EQ(View("vm-1"), c.view);
      EXPECT_EQ(announced_->Changes().size(), frames.size());
      EXPECT_EQ(Sent().size(), sentBefore) << "a master sends nothing";

      // Every frame comes twice in a row.
      Fresh(InventoryManagerImpl::kMaster, protectedVms);
      for (const std::string &frame : frames) {
         Replay({frame, frame});
      }
      EXPECT_EQ(View("vm-1"), c.view) << "every frame twice";
      EXPECT_EQ(announced_->Changes().size(), frames.size() + c.reannounced);

      // The same changes applied by the master itself, as from host-9.
      Fresh(InventoryManagerImpl::kMaster, protectedVms);
      for (const Step &step : c.steps) {
         inventory_->QueueVmChanges({Make("vm-1", step, "host-9")});
      }
      Drain();
      EXPECT_EQ(View("vm-1"), c.view) << "applied directly";
   }
}

// Two slaves' reports in either order: the VM ends on at host-8 once host-8 reports it on,
// and a late unclean power-off from host-9 is ignored.
TEST_F(VmReplayTest, TwoSlavesInterleavedEndWithTheVmOnWhereItRuns) {
   const std::string unknownAt9 = Frame(7, TextOf(*Make("vm-1", Step{Vm::kPowerUnknown, -1, false})));
   // The reader puts the sender in: the same bytes serve both slaves.
   const std::string on = Frame(7, TextOf(*Make("vm-1", kOn)));
   const std::string uncleanAt9 = Frame(7, TextOf(*Make("vm-1", kUncleanOff)));
   struct Delivery {
      const char *peer;
      std::string frame;
   };
   const std::vector<std::vector<Delivery>> orders = {
      {{"host-9", on}, {"host-9", unknownAt9}, {"host-8", on}, {"host-9", uncleanAt9}},
      {{"host-9", on}, {"host-8", on}, {"host-9", unknownAt9}, {"host-9", uncleanAt9}},
      {{"host-8", on}, {"host-9", on}, {"host-9", unknownAt9}, {"host-9", uncleanAt9}},
   };
   for (size_t i = 0; i < orders.size(); ++i) {
      SCOPED_TRACE(i);
      Fresh(InventoryManagerImpl::kMaster, {"vm-1"});
      capture_.Clear();
      for (const Delivery &delivery : orders[i]) {
         Replay({delivery.frame}, delivery.peer);
      }
      EXPECT_EQ(View("vm-1"), "power=0 host-8");
      EXPECT_TRUE(Logged(kLogVerbose, "Ignoring unclean power off change for vm vm-1: powerOnCount=1"));
   }
}

}  // namespace
}  // namespace InventoryTesting
