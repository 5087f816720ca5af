// A slave's VM changes replayed into a master through its reader: the master's records must end as
// if it had applied the changes itself, whatever repeats and orders the wire brings. A slave's
// report on joining, the master's own verdicts on the slave (its state, its removal, its power-on
// lists read while it is partitioned) and the slave's later frames meet there too.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/inventory/hostChangesTestSupport.h"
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
      Neighbours().canHostAccessVmHomeDatastore = [](const std::string &, const std::string &, bool) { return true; };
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

   // The frames a slave sends on becoming one, from a real change of its role: its datastores,
   // then its VMs (each powered on here), then its hosts.
   std::vector<std::string> RecordJoin(const std::vector<std::string> &vmIds, const std::vector<std::string> &paths) {
      Fresh(InventoryManagerImpl::kStartup, {});
      for (const std::string &vmId : vmIds) {
         inventory_->QueueVmChanges({Make(vmId, kOn)});
      }
      for (size_t i = 0; i < paths.size(); ++i) {
         AddDatastore(paths[i], "ds-" + std::to_string(i), {kLocal});
      }
      Drain();
      const size_t before = Sent().size();
      inventory_->QueueClusterChange(InventoryManagerImpl::kSlave);
      Drain();
      std::vector<std::string> frames = Sent();
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(before));
      return frames;
   }
   // The master's verdict on a slave, as its cluster manager reports it.
   void Verdict(const std::string &hostId, const std::optional<uint32_t> &state) {
      inventory_->UpdateSlaveState(hostId, state);
      Drain();
   }
   // A power-on list the master read for a partitioned slave.
   void PowerOnList(const std::string &hostId, uint64_t version, bool isolated, std::unordered_set<std::string> vmIds) {
      Ref<Vask::Cluster::PartitionedHostStateChange> change(new Vask::Cluster::PartitionedHostStateChange());
      change->hostId = hostId;
      change->version = version;
      change->isolated = isolated ? 1 : 0;
      change->cfgPaths = std::move(vmIds);
      inventory_->QueuePartitionedHostChange(change);
      Drain();
   }
   bool Healthy(const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      return Vms().at(vmId)->componentHealthStatus;
   }
   bool HostSees(const std::string &hostId, const std::string &path) {
      ZarvMutexHold hold(inventory_->GetLock());
      auto host = HostToDsMap().find(hostId);
      return host != HostToDsMap().end() && host->second.count(path) > 0;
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
      {"on, clean off, unclean off, on again, protected",
       {kOn, kCleanOff, kUncleanOff, kOn},
       true,
       "power=0 host-9",
       0},
      // The slave sends the unclean flag alone, of a VM the master has dropped: announced each time.
      {"on, clean off, unclean off, on again, unprotected",
       {kOn, kCleanOff, kUncleanOff, kOn},
       false,
       "power=0 host-9",
       1},
      {"on with a switch map", {kOnWithMap}, false, "power=0 host-9", 1},
   };
   for (const ReplayCase &c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> frames = Record("vm-1", c.steps, c.isProtected);
      const std::vector<std::string> protectedVms = c.isProtected ? std::vector<std::string>{"vm-1"}
                                                                  : std::vector<std::string>{};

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

// A slave joins, dies, comes back and leaves: the master's records follow each step.
TEST_F(VmReplayTest, ASlavesJoinReportThenTheMastersVerdictsOnIt) {
   const std::vector<std::string> join = RecordJoin({"vm-p", "vm-u"}, {"/ds/nine"});
   std::vector<uint32_t> types;
   for (const std::string &frame : join) {
      types.push_back(MsgOf(frame)->GetType());
   }
   EXPECT_EQ(types, (std::vector<uint32_t>{10, 7, 7, 11}));

   Fresh(InventoryManagerImpl::kMaster, {"vm-p"});
   Ref<Announcements> hosts(new Announcements());
   hosts->Listen();
   Replay(join);
   EXPECT_EQ(View("vm-p"), "power=0 host-9");
   EXPECT_EQ(View("vm-u"), "power=0 host-9");
   EXPECT_TRUE(HostSees("host-9", "/ds/nine"));
   EXPECT_FALSE(HostSees(kLocal, "/ds/nine"));

   Verdict("host-9", Vask::Cluster::kSlaveDead);
   EXPECT_EQ(View("vm-p"), "power=2");
   EXPECT_FALSE(Healthy("vm-p"));
   EXPECT_EQ(View("vm-u"), "none");
   EXPECT_TRUE(Logged(kLogVerbose, "Get 2 VMs on host host-9 in 2 state"));

   // The same verdict again changes nothing and tells no one.
   hosts->Clear();
   Verdict("host-9", Vask::Cluster::kSlaveDead);
   EXPECT_TRUE(hosts->Entries().empty());

   // The slave's next frames apply as any VM change would: it runs the VM again.
   Verdict("host-9", Vask::Cluster::kSlaveLive);
   Replay({Frame(7, TextOf(*Make("vm-p", kOn))), Frame(7, TextOf(*Make("vm-u", kOn)))});
   EXPECT_EQ(View("vm-p"), "power=0 host-9");
   EXPECT_EQ(View("vm-u"), "power=0 host-9");

   // Gone from the cluster: its unprotected VM with it, its protected one in unknown state.
   Verdict("host-9", std::nullopt);
   EXPECT_EQ(View("vm-p"), "power=2");
   EXPECT_EQ(View("vm-u"), "none");
   EXPECT_FALSE(HostSees("host-9", "/ds/nine"));
   EXPECT_FALSE(inventory_->GetHost("host-9"));
   hosts->Stop();
}

// A partitioned slave's power-on lists, read by the master, against the VMs it reported.
TEST_F(VmReplayTest, APartitionedSlavesPowerOnListsEndItsUnlistedVms) {
   const std::vector<std::string> join = RecordJoin({"vm-p", "vm-u", "vm-q"}, {});
   Fresh(InventoryManagerImpl::kMaster, {"vm-p", "vm-q"});
   Replay(join);
   Verdict("host-9", Vask::Cluster::kSlavePartitioned);
   EXPECT_FALSE(Healthy("vm-p"));
   EXPECT_EQ(View("vm-p"), "power=0 host-9");

   // vm-q and vm-u are no longer on its list: the protected one may have failed, the other is gone.
   PowerOnList("host-9", 1, false, {"vm-p"});
   EXPECT_EQ(View("vm-p"), "power=0 host-9");
   EXPECT_EQ(View("vm-q"), "power=2");
   EXPECT_EQ(View("vm-u"), "none");
   EXPECT_EQ(inventory_->GetHost("host-9")->state, static_cast<uint32_t>(Vask::Cluster::kSlavePartitioned));

   // An old list again is ignored; a newer one says the slave is isolated and runs vm-q after all.
   PowerOnList("host-9", 1, true, {});
   EXPECT_EQ(View("vm-p"), "power=0 host-9");
   PowerOnList("host-9", 2, true, {"vm-p", "vm-q"});
   EXPECT_EQ(inventory_->GetHost("host-9")->state, static_cast<uint32_t>(Vask::Cluster::kSlaveIsolated));
   EXPECT_EQ(View("vm-q"), "power=0 host-9");

   // Back in touch, its VMs are unknown until it reports them: vm-p on, vm-q off cleanly.
   Verdict("host-9", Vask::Cluster::kSlaveLive);
   EXPECT_EQ(View("vm-p"), "power=2");
   EXPECT_EQ(View("vm-q"), "power=2");
   Replay({Frame(7, TextOf(*Make("vm-p", kOn))), Frame(7, TextOf(*Make("vm-q", kCleanOff)))});
   EXPECT_EQ(View("vm-p"), "power=0 host-9");
   EXPECT_EQ(View("vm-q"), "power=2");
}

}  // namespace
}  // namespace InventoryTesting
