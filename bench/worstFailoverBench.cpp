// The worst failover road, the master's own host dying, in simulated seconds from the kill: to a
// new master, to the new master declaring the old master's host Dead, and to the placement request
// for that host's VMs, at the default timers, for N hosts on loopback and one simulated clock.
//
// The N elections run as the election benchmark runs them (each on a UDP port of its own with the
// cluster manager's fake). The host that is to win once the master is gone (every host has the
// same goodness, so the next greatest id) also has a real cluster manager in this process, with the
// process-wide inventory, the policy manager and a placement manager that only records what it is
// asked: its election's change to Master goes to that manager as the election hands it on; the
// survivors connect to it as slaves once their elections follow it, and answer its heartbeats.
// The old master's host is silent: no connection, and an address that nothing answers (ICMP
// sockets need root). Once the new master's inventory is master it holds the old master's
// protected, powered-on VMs on that host, as a master holds a slave's, so that the declaration
// reaches them through the inventory and the global policy. (A new master learns the old master's
// own VMs from the datastores' protected lists once it holds their locks; that road, which needs
// the datastores, is not run here.) A case runs RAVIK_WORST_RUNS times (default 5) and reports
// the share of runs that reached the placement request within 300 simulated seconds, with the
// median and worst of each time.
//
// The peers are the default timers' promise: 10 s of missed heartbeats plus the 15 s election of
// a new master (25 s); the new master adds the host it never heard from 10 s after it became
// master, pings it for 5 s, then declares it Dead at once without a heartbeat datastore (40 s),
// or once its heartbeat file has not changed for 15 s (datastore check interval 12 s plus
// completion time 3 s, 50 s); the global policy asks to place a VM whose power state became
// unknown 10 s later, at the first of its 3-second passes after that (50 s, 60 s).

#include <endian.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/cluster/electionGroup.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "testing/mocks/cluster/recordingInventoryFactory.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/policies/policyManager.h"

namespace {

using Brask::Ref;
using Vask::Cluster::ClusterElection;
using Vask::Cluster::ClusterManagerImpl;
using Vask::Inventory::InventoryManagerImpl;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kStep = 100000;
constexpr int64_t kLimit = 300 * kSecond;
constexpr int kVmsPerHost = 4;
// Documentation addresses: nothing answers the dead host's pings.
constexpr const char *kSilentAddress = "198.51.100.17";
constexpr uint32_t kSlaveMsgType = 0;
constexpr uint32_t kHeartbeatType = 3;
constexpr uint32_t kHeartbeatReplyType = 2;

ZarvTesting::WatchedClock &Clock() {
   static ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   return clock;
}

int64_t Now() { return Clock().MonotonicMicros(); }

int64_t Runs() {
   const char *text = std::getenv("RAVIK_WORST_RUNS");
   int64_t runs = text != nullptr ? std::atoll(text) : 0;
   return runs > 0 ? runs : 5;
}

// Waits, in real time, until the work posted to the queue before now has run.
bool Drain(Vask::WorkQueue *queue) {
   auto ran = std::make_shared<std::atomic<bool>>(false);
   queue->Enqueue([ran] { ran->store(true); });
   return ZarvTesting::Eventually([&] { return ran->load(); });
}

std::string VmPath(int k) {
   return "/dunmar/volumes/ds1/vm-" + std::to_string(k) + "/vm-" + std::to_string(k) + ".cfg";
}

// The shared placement mock; notes, per VM, the simulated time of the first request to place it
// for failover.
class RecordingPlacement : public testing::NiceMock<PlacementMocks::MockPlacementManager> {
public:
   RecordingPlacement() {
      ON_CALL(*this, PlaceVms).WillByDefault([this](const PlacementMap &vms) {
         std::lock_guard<std::mutex> hold(_lock);
         for (const auto &[vm, type] : vms) {
            if (type == Vask::PlacementType::VmFailover) {
               _asked.emplace(vm, Now());
            }
         }
      });
   }

   void Forget() {
      std::lock_guard<std::mutex> hold(_lock);
      _asked.clear();
   }
   // When the last of the VMs was first asked for, or -1 while one has not been.
   int64_t LastAsked(const std::vector<std::string> &vms) {
      std::lock_guard<std::mutex> hold(_lock);
      int64_t last = -1;
      for (const std::string &vm : vms) {
         auto found = _asked.find(vm);
         if (found == _asked.end()) {
            return -1;
         }
         last = std::max(last, found->second);
      }
      return last;
   }

private:
   std::mutex _lock;
   std::map<std::string, int64_t> _asked;
};

// The election runs in the group; the manager only hears its state changes.
class DormantElection : public ClusterElection {
public:
   void UpdateDatastoreCount() override {}
};

// The inventory's calls the road needs go to the process-wide inventory; the others are recorded
// only, for want of a host agent. Notes when the watched host is first reported Dead.
class MasterFactory : public ClusterMocks::RecordingInventoryFactory {
public:
   MasterFactory(const std::string &directory, const std::string &watched) : _directory(directory), _watched(watched) {}

   Ref<ClusterElection> CreateElection(ClusterManagerImpl &) override {
      return Ref<ClusterElection>(new DormantElection());
   }
   Ref<Vask::Cluster::ClusterPersistence> CreatePersistence(ClusterManagerImpl &owner) override {
      return Ref<Vask::Cluster::ClusterPersistence>(new Vask::Cluster::ClusterPersistence(&owner, _directory, nullptr));
   }
   Vask::KelmarkLink *GetKelmarkLink() override { return nullptr; }
   void QueueClusterChange(uint32_t clusterState) override {
      RecordingInventoryFactory::QueueClusterChange(clusterState);
      InventoryManagerImpl::GetInstance()->QueueClusterChange(clusterState);
   }
   void UpdateSlaveState(const std::string &hostId, uint32_t slaveState) override {
      RecordingInventoryFactory::UpdateSlaveState(hostId, slaveState);
      if (hostId == _watched && slaveState == Vask::Cluster::kSlaveDead) {
         int64_t none = -1;
         deadAt.compare_exchange_strong(none, Now());
      }
      InventoryManagerImpl::GetInstance()->UpdateSlaveState(hostId, std::optional<uint32_t>(slaveState));
   }

   std::atomic<int64_t> deadAt{-1};

private:
   std::string _directory;
   std::string _watched;
};

// The real cluster manager; a heartbeat datastore always takes the slave on, and no heartbeat
// file ever changes (the host is gone).
class MasterManager : public ClusterManagerImpl {
public:
   using ClusterManagerImpl::ClusterManagerImpl;
   bool StartHBDatastoreChecking(const std::string &, Vask::Cluster::ClusterSlave *) override { return true; }
   void StopHBDatastoreChecking(const std::string &, Vask::Cluster::ClusterSlave *) override {}
};

// A survivor's connection to the new master: heartbeats are answered at the next step.
class SurvivorConnection : public ClusterMocks::NullMsgConnection {
public:
   void SendMsg(MsgLib::Msg *msg) override {
      if (msg->GetType() == kHeartbeatType) {
         pending.store(true);
      }
   }
   void GetPeerAddress(std::string &address, uint32_t &port) override {
      address = "127.0.0.1";
      port = 8182;
   }
   std::atomic<bool> pending{false};
};

Ref<MsgLib::Msg> SlaveMessage(const std::string &hostId) {
   const uint32_t length = static_cast<uint32_t>(hostId.size());
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(32 + length, kSlaveMsgType));
   char *body = msg->GetBody();
   std::memset(body, 0, 32);
   const uint32_t field = htole32(length);
   std::memcpy(body + 28, &field, 4);
   std::memcpy(body + 32, hostId.data(), length);
   return msg;
}

// The manager's host list: the survivors on loopback, the old master at a silent address, with a
// heartbeat datastore when asked.
Ref<Vask::Cluster::ClusterHostList> ManagerHostList(const std::vector<std::string> &ids, const std::string &dead,
                                                    bool withDatastore) {
   Ref<Vask::HostList> list(new Vask::HostList());
   list->version = 1;
   list->faultDomainId = "fd-1";
   for (const std::string &id : ids) {
      Ref<Vask::HostInfo> host(new Vask::HostInfo());
      host->hostId = id;
      host->hostName = id + ".example";
      host->sslThumbprint = "AA:" + id;
      host->GetIpAddress()->Append(id == dead ? kSilentAddress : "127.0.0.1");
      if (id == dead && withDatastore) {
         host->heartbeatDatastore = Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>({"ds1"}));
      }
      list->GetHost()->Append(host.GetPtr());
   }
   return Vask::Cluster::ClusterHostList::Create(list, "hosts");
}

// Once for the process: the runtime, the inventory with its update queue, the policy manager and
// the recording placement manager, all on the one simulated clock.
struct Road {
   Road() {
      Pektra::InitTypeSystem();
      RavikBench::AgentPool();
      Brask::System::SetClockForTest(&Clock());
      Vask::Notifications::StartNotificationsModule();
      inventory = InventoryManagerImpl::Init();
      inventory->GetUpdateQueue()->Start(true);
      placement = Ref<RecordingPlacement>(new RecordingPlacement());
      Vask::Placement::PlacementManager::Publish(Ref<Vask::Placement::PlacementManager>(placement.GetPtr()));
      Vask::Policies::PolicyManager::Create();
      policy = Vask::Policies::PolicyManager::Get();
      char pattern[] = "/tmp/worstFailoverBench.XXXXXX";
      if (::mkdtemp(pattern) == nullptr) {
         throw std::runtime_error(std::string("no directory for the cluster data: ") + std::strerror(errno));
      }
      Directory() = pattern;
      directory = Directory() + "/";
      // The road itself lives to the end, so its directory goes at the exit.
      std::atexit([] {
         std::error_code ignored;
         std::filesystem::remove_all(Directory(), ignored);
      });
   }
   static std::string &Directory() {
      static std::string path;
      return path;
   }

   Ref<InventoryManagerImpl> inventory;
   Ref<RecordingPlacement> placement;
   Ref<Vask::Policies::PolicyManager> policy;
   std::string directory;
};

Road &TheRoad() {
   static Road *road = new Road();  // lives to the end: its queues and timers may still run
   return *road;
}

struct Times {
   double master = -1;
   double dead = -1;
   double placed = -1;
   int64_t unsettled = 0;
};

// One run: cold start, the master killed, then the road to the placement request.
Times RunOnce(int64_t n, bool withDatastore, int64_t run) {
   Road &road = TheRoad();
   road.placement->Forget();
   std::vector<std::string> ids;
   for (int64_t i = 0; i < n; ++i) {
      ids.push_back("host-" + std::to_string(100 + i));
   }
   const size_t oldMaster = ids.size() - 1;
   const size_t newMaster = ids.size() - 2;
   const std::string deadId = ids[oldMaster];

   ClusterTesting::ElectionGroup group(Clock(), ids, ids);
   for (size_t i = 0; i < group.size(); ++i) {
      ClusterTesting::ElectionGroup::Qualify(group[i], 4);
   }

   Ref<MasterFactory> factory(new MasterFactory(road.directory + "run-" + std::to_string(run) + "-", deadId));
   Ref<MasterManager> manager(new MasterManager(factory));
   manager->Init();
   manager->SetHostId(ids[newMaster]);
   manager->ReplaceHostList(ManagerHostList(ids, deadId, withDatastore));
   manager->GetMembershipQueue()->Start(true);
   Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(manager.GetPtr()));
   std::thread loop([manager] { manager->MainLoop(); });

   // The main loop, and everything else of the process, has nothing left to do at this time.
   auto loopIdle = [&] { return Clock().WaitIdle(); };
   // A step that did not settle may have let the clock run ahead of some work: its times would be
   // late, so such steps are counted and reported.
   int64_t unsettled = 0;
   auto quiet = [&] {
      bool settled = group.Settle();
      settled = loopIdle() && settled;
      settled = Drain(road.inventory->GetUpdateQueue()) && settled;
      settled = Drain(road.policy->GetWorkQueue().GetPtr()) && settled;
      settled = Drain(road.policy->GetWorkQueue().GetPtr()) && settled;
      unsettled += settled ? 0 : 1;
   };

   std::vector<Ref<SurvivorConnection>> survivors(ids.size());
   std::vector<std::string> deadVms;
   for (int k = 0; k < kVmsPerHost; ++k) {
      deadVms.push_back(VmPath(k));
   }
   bool masterForwarded = false;
   bool vmsAdded = false;
   int64_t killedAt = -1;
   Times times;

   // What the new master's neighbours do at each step.
   auto neighbours = [&] {
      if (killedAt < 0) {
         return;
      }
      if (!masterForwarded && group.StateOf(newMaster) == ClusterElection::kMaster) {
         times.master = double(Now() - killedAt) / kSecond;
         manager->ChangeElectionState(group[newMaster].election->GetElectionId(), ClusterElection::kMaster,
                                      Ref<Vask::Cluster::ClusterMaster>());
         masterForwarded = true;
      }
      if (masterForwarded && !vmsAdded && road.inventory->CurrentClusterState() == InventoryManagerImpl::kMaster) {
         std::vector<Ref<Vask::Inventory::Vm>> vms;
         for (int k = 0; k < kVmsPerHost; ++k) {
            Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
            vm->id = deadVms[k];
            vm->moId = "vm-" + std::to_string(k);
            vm->type = Vask::Inventory::Vm::kNonFt;
            vm->powerState = Vask::Inventory::Vm::kPoweredOn;
            vm->actualProtected = true;
            vm->desiredProtected = true;
            vm->hostMoIds[deadId] = vm->moId;
            vms.push_back(vm);
         }
         road.inventory->AddVmsToHost(vms, deadId);
         vmsAdded = true;
      }
      for (size_t i = 0; i < ids.size(); ++i) {
         if (!masterForwarded || i == oldMaster || i == newMaster) {
            continue;
         }
         if (!survivors[i] && group.StateOf(i) == ClusterElection::kSlave) {
            survivors[i] = Ref<SurvivorConnection>(new SurvivorConnection());
            manager->ReadComplete(survivors[i].GetPtr(), SlaveMessage(ids[i]).GetPtr());
         }
         if (survivors[i] && survivors[i]->pending.exchange(false)) {
            Ref<MsgLib::Msg> reply(new MsgLib::Msg(0, kHeartbeatReplyType));
            manager->ReadComplete(survivors[i].GetPtr(), reply.GetPtr());
         }
      }
   };

   group.StartAll();
   quiet();
   int64_t passed = 0;
   for (; passed < 120 * kSecond && !group.Converged(); passed += kStep) {
      group.Heartbeat();
      quiet();
      Clock().Advance(kStep);
      quiet();
   }
   if (group.Converged() && group.MasterIndex() == oldMaster) {
      group.Stop(oldMaster);
      killedAt = Now();
      for (passed = 0; passed < kLimit; passed += kStep) {
         if (road.placement->LastAsked(deadVms) >= 0) {
            break;
         }
         group.Heartbeat();
         neighbours();
         quiet();
         Clock().Advance(kStep);
         quiet();
      }
      if (factory->deadAt.load() >= 0) {
         times.dead = double(factory->deadAt.load() - killedAt) / kSecond;
      }
      int64_t asked = road.placement->LastAsked(deadVms);
      if (asked >= 0) {
         times.placed = double(asked - killedAt) / kSecond;
      }
   }
   times.unsettled = unsettled;
   if (unsettled != 0) {
      std::cerr << "run " << run << " of " << n << " hosts: " << unsettled << " steps did not settle\n";
   }
   if (times.placed < 0) {
      std::cerr << "run " << run << " of " << n << " hosts: master " << times.master << " s, dead " << times.dead
                << " s, no placement request; manager's inventory calls:\n";
      for (const std::string &call : factory->Calls()) {
         std::cerr << "   " << call << "\n";
      }
   }

   // The manager leaves mastership, so that its slaves and their pingers go, and stops.
   if (masterForwarded) {
      manager->ChangeElectionState(group[newMaster].election->GetElectionId(), ClusterElection::kStartup,
                                   Ref<Vask::Cluster::ClusterMaster>());
      quiet();
   }
   manager->StopMainLoopForTest();
   loop.join();
   group.Stop();
   Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>());
   // As in the agent, the manager outlives what its queues and pingers may still run.
   static auto *kept = new std::vector<Ref<MasterManager>>();
   kept->push_back(manager);
   return times;
}

struct Figures {
   double median = -1;
   double worst = -1;
};

Figures Of(std::vector<double> values) {
   Figures figures;
   if (values.empty()) {
      return figures;
   }
   std::sort(values.begin(), values.end());
   figures.median = values[values.size() / 2];
   figures.worst = values.back();
   return figures;
}

void BM_MasterHostDies(benchmark::State &state) {
   const int64_t n = state.range(0);
   const bool withDatastore = state.range(1) != 0;
   TheRoad();
   const int64_t runs = Runs();
   std::vector<double> masters;
   std::vector<double> deads;
   std::vector<double> placed;
   int64_t unsettled = 0;
   for (auto _ : state) {
      for (int64_t run = 0; run < runs; ++run) {
         Times times = RunOnce(n, withDatastore, run);
         unsettled += times.unsettled;
         if (times.master >= 0) {
            masters.push_back(times.master);
         }
         if (times.dead >= 0) {
            deads.push_back(times.dead);
         }
         if (times.placed >= 0) {
            placed.push_back(times.placed);
         }
      }
   }
   state.counters["runs"] = double(runs);
   state.counters["placedShare"] = double(placed.size()) / double(runs);
   state.counters["unsettledSteps"] = double(unsettled);
   Figures master = Of(masters);
   Figures dead = Of(deads);
   Figures place = Of(placed);
   state.counters["masterMedian_s"] = master.median;
   state.counters["masterWorst_s"] = master.worst;
   state.counters["deadMedian_s"] = dead.median;
   state.counters["deadWorst_s"] = dead.worst;
   state.counters["placedMedian_s"] = place.median;
   state.counters["placedWorst_s"] = place.worst;
   state.counters["nominalMaster_s"] = 25;
   state.counters["nominalDead_s"] = withDatastore ? 50 : 40;
   state.counters["nominalPlaced_s"] = withDatastore ? 60 : 50;
   if (place.median < 0) {
      state.SkipWithError("no run reached the placement request");
   }
}

// Hosts, and whether the old master's host has a heartbeat datastore.
BENCHMARK(BM_MasterHostDies)
   ->Args({3, 0})
   ->Args({3, 1})
   ->Args({8, 0})
   ->Args({8, 1})
   ->Args({32, 0})
   ->Args({32, 1})
   ->Args({64, 0})
   ->Args({64, 1})
   ->Iterations(1)
   ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
