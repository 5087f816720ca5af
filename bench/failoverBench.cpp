// 1,000 failed-over VMs restarted on this host: one recommendation of the master for its own host,
// from ExecuteRecommendations to the host-management double's 1,000th "PowerOnVM_Task", at
// failover action limits of 8, 32 and 128. The peer is a bare client on the same loopback TLS
// connection that sends the same calls for the same VMs (register, reconfigure, power on, each
// after the previous task has ended) with as many VMs in flight at once, and nothing else: no
// scheduler, no long-running operations, no inventory, no events.
//
// The agent runs on the system clock, as it does on a host: an action whose VM is not yet in the
// inventory when its registration ends sleeps the wait's whole poll interval, and the bench counts
// those sleeps (`inventoryWaitSleeps`) beside the time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "bench/hostServiceBenchSupport.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/execution/mockShareSource.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/execution/failoverAction.h"
#include "zarv/vask/ravik/execution/vmPlacementActionScheduler.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace {

using Brask::Ref;
using testing::_;

constexpr int kVms = 1000;
// The agent's own limit of threads for long-running operations.
constexpr uint32_t kLroThreadLimit = 128;
constexpr auto kRunLimit = std::chrono::minutes(15);

// Counts the double's answered "PowerOnVM_Task" calls from its call log and wakes whoever waits
// for a count.
class PowerOnCounter : public Brask::Service::LogWriter, public Brask::ObjectImpl {
public:
   void Write(int32_t, const char *data, int32_t length) override {
      std::string_view line(data, static_cast<size_t>(length));
      if (line.find(".PowerOnVM_Task on ") == std::string_view::npos || line.find("-> ok") == std::string_view::npos) {
         return;
      }
      std::lock_guard<std::mutex> hold(_mutex);
      ++_count;
      _changed.notify_all();
   }
   void Close() override {}
   Ref<Brask::Writer> GetWriter() override { return Ref<Brask::Writer>(); }
   bool IsEnabled(int32_t level) override { return level <= Brask::Service::kLogInfo; }
   void Lock() override { _writeLock.lock(); }
   void Unlock() override { _writeLock.unlock(); }

   void Reset() {
      std::lock_guard<std::mutex> hold(_mutex);
      _count = 0;
   }
   bool WaitFor(int64_t count) {
      std::unique_lock<std::mutex> hold(_mutex);
      return _changed.wait_for(hold, kRunLimit, [&] { return _count >= count; });
   }

private:
   std::recursive_mutex _writeLock;
   std::mutex _mutex;
   std::condition_variable _changed;
   int64_t _count = 0;
};

// The double with the files of 1,000 VMs on ds1 that it does not have registered, this host's agent
// connected to it with its VM monitor and inventory running, the execution manager of a master
// whose own host is "host-1", and the neighbours it asks (cluster, placement, shares) answering as
// on a healthy master. Made once.
class Host {
public:
   static Host *Get() {
      static Host *host = [] {
         auto *made = new Host();
         return made->Start() ? made : nullptr;
      }();
      return host;
   }

   std::string Command(const std::string &line) { return _service.Command(line); }
   std::string PathOf(int i) const { return _service.Datastore() + "/" + Name(i) + "/" + Name(i) + ".vmx"; }
   static std::string Name(int i) { return "vm-" + std::to_string(i); }
   std::vector<std::string> Paths() const {
      std::vector<std::string> paths;
      for (int i = 0; i < kVms; ++i) {
         paths.push_back(PathOf(i));
      }
      return paths;
   }

   PowerOnCounter &Counter() { return *_counter; }
   Vask::Execution::ExecutionManagerImpl &Manager() { return *_manager; }

   void SetFailoverLimit(int32_t limit) {
      Vask::ClusterOptions options;
      options.perHostConcurrentFailoversLimit = limit;
      Ref<Vask::Notifications::ClusterConfigChange> change(
         new Vask::Notifications::ClusterConfigChange(Brask::MakeRef<Vask::ConfigInfoEx>(), options));
      Vask::Notifications::Notification<Vask::Notifications::ClusterConfigChange> notification(change);
      Vask::Notifications::Notify(&notification);
   }

   // Every VM unregistered again, and gone from the inventory, for the next run.
   bool Unregister() {
      for (int i = 0; i < kVms; ++i) {
         Command("vm remove " + Name(i));
      }
      Ref<Vask::Inventory::InventoryManagerImpl> inventory = Vask::Inventory::InventoryManagerImpl::GetInstance();
      return ZarvTesting::Eventually([&] {
         for (int i = 0; i < kVms; ++i) {
            Ref<Vask::Inventory::Vm> record;
            if (inventory->GetLocalVm(PathOf(i), record)) {
               return false;
            }
         }
         return true;
      });
   }
   // Every VM's action has left the scheduler.
   bool ActionsEnded() {
      return ZarvTesting::Eventually([&] {
         for (int i = 0; i < kVms; ++i) {
            if (_manager->GetScheduler()->IsVmActionRunning(0, PathOf(i))) {
               return false;
            }
         }
         return true;
      });
   }
   size_t Failed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _failed.size();
   }

private:
   bool Start() {
      if (!_service.Start()) {
         return false;
      }
      // The pool grows by the threads the long-running operations may use, as the agent's start-up
      // grows it: each action holds one while its steps call the host.
      ZarvLRO::InitSettings();
      LroThreadLimitsSpec spec;
      uint32_t minThreads = 4;
      uint32_t maxThreads = 0;
      ZarvLRO::ComputeThreadLimits(kLroThreadLimit, spec, minThreads, maxThreads);
      Brask::System::ThreadPool *pool = Brask::Service::GetApp()->GetThreadPool();
      Brask::System::ThreadLimits limits;
      pool->GetThreadLimits(limits);
      limits.TaskMin += static_cast<int32_t>(minThreads);
      limits.TaskMax += static_cast<int32_t>(maxThreads);
      pool->SetThreadLimits(limits);
      ZarvLRO::InitTaskLimits(spec, false);

      // The files stay behind, as a failed host leaves its VMs on shared storage.
      for (int i = 0; i < kVms; ++i) {
         Command("vm add " + Name(i));
         Command("vm remove " + Name(i));
      }
      _counter = Brask::MakeRef<PowerOnCounter>();
      Brask::Service::GetDefaultLogger()->GetOutput()->AddWriter("powerOnCounter",
                                                                 Ref<Brask::Service::LogWriter>(_counter.GetPtr()));
      Brask::Service::SetLoggerLevel("HostServiceDouble", "info", false);

      Vask::Notifications::StartNotificationsModule();
      Ref<Vask::Inventory::InventoryManagerImpl> inventory = Vask::Inventory::InventoryManagerImpl::Init();
      inventory->GetUpdateQueue()->Start(true);
      Vask::HalVmMonitor::GetInstance().Clear();
      HalHost::Set(Ref<HalHost>(new HalHost()));
      if (!_service.Connect()) {
         return false;
      }
      _vm = new HalVm();
      HalVm::Set(_vm);
      HalCnx::RegisterListener(_vm.GetPtr());

      // The host lives as long as the process.
      testing::Mock::AllowLeak(_cluster.GetPtr());
      testing::Mock::AllowLeak(_placement.GetPtr());
      testing::Mock::AllowLeak(_shares.GetPtr());
      ON_CALL(*_cluster, GetHostId(_)).WillByDefault([](std::string &id) { id = "host-1"; });
      Vask::Cluster::ClusterManager::PublishForTest(_cluster);
      ON_CALL(*_placement, GetRestartPriorityByKind(_, _, _, _))
         .WillByDefault([](int32_t, const std::string &, bool &enabled, uint32_t &priority) {
            enabled = true;
            priority = 0;
         });
      ON_CALL(*_placement, SetExecutionHost(_, _)).WillByDefault(testing::Return(true));
      ON_CALL(*_placement, ProcessExecutionUpdates(_, _, _, _))
         .WillByDefault([this](Vask::PlacementType, const std::string &,
                               const Vask::Placement::PlacementManager::FailedVms &failed, const std::string &) {
            std::lock_guard<std::mutex> hold(_mutex);
            _failed.insert(failed.begin(), failed.end());
         });
      Vask::Placement::PlacementManager::Publish(_placement);
      Vask::Execution::ShareSource::Publish(_shares);

      _manager = new Vask::Execution::ExecutionManagerImpl();
      Vask::Execution::ExecutionManager::Publish(_manager);
      _manager->Start();
      Ref<Vask::Notifications::ClusterStateChange> master(new Vask::Notifications::ClusterStateChange(3));
      Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> notification(master);
      Vask::Notifications::Notify(&notification);
      return true;
   }

   RavikBench::BenchHostService _service;
   Ref<PowerOnCounter> _counter;
   Ref<HalVm> _vm;
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> _cluster =
      Brask::MakeRef<testing::NiceMock<ClusterMocks::MockClusterManager>>();
   Ref<testing::NiceMock<PlacementMocks::MockPlacementManager>> _placement =
      Brask::MakeRef<testing::NiceMock<PlacementMocks::MockPlacementManager>>();
   Ref<testing::NiceMock<ExecutionMocks::MockShareSource>> _shares{
      new testing::NiceMock<ExecutionMocks::MockShareSource>()};
   Ref<Vask::Execution::ExecutionManagerImpl> _manager;
   std::mutex _mutex;
   std::map<std::string, std::string> _failed;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The master's recommendation of every VM to its own host.
void BM_AgentFailover(benchmark::State &state) {
   Host *host = Host::Get();
   if (host == nullptr) {
      state.SkipWithError("the service double did not start or the agent did not connect");
      return;
   }
   const auto limit = static_cast<int32_t>(state.range(0));
   host->SetFailoverLimit(limit);
   int64_t sleeps = 0;
   for (auto _ : state) {
      host->Counter().Reset();
      const int64_t sleptBefore = Vask::Execution::FailoverAction::InventoryWaitSleeps();
      std::vector<std::string> vms = host->Paths();
      Ref<Vask::SimpleHostRecommendation> recommendation(new Vask::SimpleHostRecommendation());
      recommendation->vms = new Pektra::Array<std::string>(vms);
      recommendation->types = new Pektra::Array<std::string>(std::vector<std::string>(vms.size(), "VmFailover"));
      recommendation->hostIndex = new Pektra::Array<std::string>(std::vector<std::string>{"host-1"});
      recommendation->recommendedHosts = new Pektra::Array<int32_t>(std::vector<int32_t>(vms.size(), 0));
      const auto start = std::chrono::steady_clock::now();
      if (!host->Manager().ExecuteRecommendations(recommendation)) {
         state.SkipWithError("the recommendation was refused");
         break;
      }
      if (!host->Counter().WaitFor(kVms)) {
         state.SkipWithError("not every VM was powered on");
         break;
      }
      state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
      sleeps += Vask::Execution::FailoverAction::InventoryWaitSleeps() - sleptBefore;
      if (!host->ActionsEnded() || !host->Unregister()) {
         state.SkipWithError("the actions did not end or the VMs did not leave");
         break;
      }
   }
   state.counters["inventoryWaitSleeps"] = static_cast<double>(sleeps) / static_cast<double>(state.iterations());
   state.counters["failedVms"] = static_cast<double>(host->Failed());
   state.counters["vmsPerSecond"] = benchmark::Counter(
      static_cast<double>(kVms) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AgentFailover)->Arg(8)->Arg(32)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A task's end, read from its info as a plain client polls it; the task's result, or null when it failed.
Ref<Pektra::Any> WaitForTask(Pektra::MoRef *task) {
   Ref<Pektra::StubAdapter> adapter;
   if (task == nullptr || !HalCnx::GetStubAdapter(adapter)) {
      return Ref<Pektra::Any>();
   }
   Ref<Tamsk::ServiceInstanceContent> content = HalCnx::GetServiceContent();
   for (;;) {
      Ref<Pektra::Any> value = HalCnx::ReadProperty(adapter.GetPtr(), content.GetPtr(), task, "info");
      auto *info = dynamic_cast<Tamsk::TaskInfo *>(value.GetPtr());
      if (info == nullptr || info->state == Tamsk::TaskInfo::State::error) {
         return Ref<Pektra::Any>();
      }
      if (info->state == Tamsk::TaskInfo::State::success) {
         return info->result ? info->result : Ref<Pektra::Any>(task);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
}

// One VM the way the action calls the host, without anything around the calls.
bool RestartBare(const std::string &path) {
   Ref<Pektra::MoRef> task;
   HalHost::Get()->RegisterVm(path, Pektra::Optional<std::string>(), nullptr, task);
   Ref<Pektra::Any> registered = WaitForTask(task.GetPtr());
   auto *vm = dynamic_cast<Pektra::MoRef *>(registered.GetPtr());
   if (vm == nullptr) {
      return false;
   }
   const std::string moId = vm->GetId();
   Ref<Tamsk::Vm::ConfigSpec> spec(new Tamsk::Vm::ConfigSpec());
   spec->locationId = std::string();
   HalVm::Get()->Reconfigure(moId, spec.GetPtr(), task);
   if (!WaitForTask(task.GetPtr())) {
      return false;
   }
   HalVm::Get()->PowerOn(moId, task);
   return static_cast<bool>(task);
}

void BM_BareClient(benchmark::State &state) {
   Host *host = Host::Get();
   if (host == nullptr) {
      state.SkipWithError("the service double did not start or the agent did not connect");
      return;
   }
   const int inFlight = static_cast<int>(state.range(0));
   std::atomic<int> failed{0};
   for (auto _ : state) {
      host->Counter().Reset();
      std::vector<std::string> vms = host->Paths();
      std::atomic<size_t> next{0};
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> clients;
      for (int c = 0; c < inFlight; ++c) {
         clients.emplace_back([&] {
            // The host connection's calls run on threads the process pool knows.
            Brask::System::ThreadPool *pool = Brask::Service::GetApp()->GetThreadPool();
            pool->EnlistThread();
            for (size_t i = next++; i < vms.size(); i = next++) {
               try {
                  if (!RestartBare(vms[i])) {
                     ++failed;
                  }
               } catch (const std::exception &) {
                  ++failed;
               }
            }
            pool->DelistThread();
         });
      }
      for (std::thread &client : clients) {
         client.join();
      }
      if (failed.load() != 0 || !host->Counter().WaitFor(kVms)) {
         state.SkipWithError("not every VM was powered on");
         break;
      }
      state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
      if (!host->Unregister()) {
         state.SkipWithError("the VMs did not leave");
         break;
      }
   }
   state.counters["failedVms"] = failed.load();
   state.counters["vmsPerSecond"] = benchmark::Counter(
      static_cast<double>(kVms) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareClient)->Arg(8)->Arg(32)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
