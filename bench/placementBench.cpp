// Placing the VMs of one failed host with the simple placement engine and with the local balancing
// engine, against a first-fit over the same candidate hosts, in the same run: 64 hosts carrying 1000
// VMs (about 16 of them on the failed host), the worst case of 64 hosts carrying 8000 (125 to place)
// and an overfull one of 64 hosts carrying 16000 (250 to place), whose survivors' VMs reserve more
// CPU than the hosts have. Each case also reports how many VMs got a host, how many of them ask for
// no CPU reservation, and how evenly the survivors end up loaded, by one load measure for all three.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/benchSupport.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/placement/simplePlacementEngine.h"

namespace {

using Brask::Ref;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;
using Vask::Placement::LocalKaspWrapperPlacementEngine;
using Vask::Placement::PlacementDataSource;
using Vask::Placement::QuickStats;
using Vask::Placement::SimplePlacementEngine;

constexpr int64_t kMB = 1048576;
constexpr int kCores = 16;
constexpr int64_t kHz = 2400000000;
constexpr int64_t kHostMemMB = 262144;

// A cluster whose host 0 failed: the surviving hosts with the loads and reservations of the VMs
// they run, those VMs as the inventory holds them, and the failed host's VMs, each compatible with
// every survivor.
struct FailedHostCase {
   FailedHostCase(int hosts, int vms) {
      std::vector<int64_t> cpuLoad(hosts), memLoad(hosts), cpuReserved(hosts), memReserved(hosts);
      for (int i = 0; i < vms; ++i) {
         const int host = i % hosts;
         const int vcpus = 1 + i % 4;
         const uint32_t memMB = 1024u * (1 + i % 8);
         const int64_t cpuRes = i % 3 == 0 ? 500 : 0;
         const int64_t memRes = i % 5 == 0 ? 1024 : 0;
         Ref<Vm> vm(new Vm());
         vm->id = "/vmfs/volumes/ds-1/vm-" + std::to_string(i) + "/vm-" + std::to_string(i) + ".cfg";
         vm->numCpu = vcpus;
         vm->configuredMemoryMB = memMB;
         vm->cpuReservation = static_cast<uint64_t>(cpuRes);
         vm->memReservation = static_cast<uint64_t>(memRes);
         vm->memOverhead = 40 * kMB;
         known[vm->id] = vm;
         if (host == 0) {
            vm->powerState = Vm::kPoweredOff;
            toPlace.push_back(vm);
            types[vm->id] = "VmFailover";
         } else {
            vm->powerState = Vm::kPoweredOn;
            vm->hostMoIds[HostId(host)] = "vm-moid-" + std::to_string(i);
            running[HostId(host)].push_back(vm);
            cpuLoad[host] += vcpus * 150;
            memLoad[host] += memMB / 4;
            cpuReserved[host] += cpuRes;
            memReserved[host] += memRes;
         }
      }
      SimplePlacementEngine::HostSet survivors;
      for (int h = 1; h < hosts; ++h) {
         Ref<Host> host(new Host(HostId(h)));
         host->numCpuCores = kCores;
         host->cpuFrequencyHz = kHz;
         host->totalMemoryBytes = kHostMemMB * kMB;
         host->cpuLoadMHz = cpuLoad[h];
         host->memLoadMB = memLoad[h];
         host->unreservedCpu = kCores * (kHz / 1000000) - cpuReserved[h];
         host->unreservedMem = (kHostMemMB - memReserved[h]) * kMB;
         host->version = "7.0.3";
         host->inMaintenanceMode = false;
         survivors.insert(host->id);
         inventoryHosts[host->id] = host;
         this->hosts.push_back(host);
      }
      for (const Ref<Vm> &vm : toPlace) {
         compat[vm->id] = survivors;
      }
   }

   static std::string HostId(int h) { return "host-" + std::to_string(h) + ".example"; }

   std::vector<Ref<Host>> hosts;
   SimplePlacementEngine::VmList toPlace;
   SimplePlacementEngine::TypeMap types;
   SimplePlacementEngine::CompatibilityMap compat;
   // The inventory's view for the balancing engine: live survivors, the VMs running on them, every
   // VM by id.
   PlacementDataSource::Hosts inventoryHosts;
   PlacementDataSource::VmsByHost running;
   std::unordered_map<std::string, Ref<Vm>> known;
};

// The balancing engine's dump directory, out of the log directory and gone when the run ends.
struct ScratchDumpDirectory {
   ScratchDumpDirectory()
       : path(std::filesystem::temp_directory_path() / ("placementBench-" + std::to_string(::getpid()))) {
      Brask::Ref<Brask::Service::Config::View> root;
      Brask::Service::GetApp()->GetConfig()->GetRootView(root);
      root->SetString(ZarvConfig::KeyToPath("ravik.kaspDumpDirectory"), path.string());
   }
   ~ScratchDumpDirectory() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
   }
   std::filesystem::path path;
};

FailedHostCase &Case(int hosts, int vms) {
   static std::map<int, std::unique_ptr<FailedHostCase>> cases;
   auto &slot = cases[vms];
   if (!slot) {
      RavikBench::AgentPool();
      Pektra::InitTypeSystem();
      Brask::Service::SetLoggerLevel("Placement", "error", false);
      static ScratchDumpDirectory dumps;
      slot = std::make_unique<FailedHostCase>(hosts, vms);
   }
   return *slot;
}

// (VM, host) pairs of an update's recommendation.
std::vector<std::pair<std::string, std::string>> Placements(const Vask::SimpleHostRecommendation *rec) {
   std::vector<std::pair<std::string, std::string>> placed;
   if (rec == nullptr || !rec->vms) {
      return placed;
   }
   for (uint32_t i = 0; i < rec->vms->GetLength(); ++i) {
      placed.emplace_back(rec->vms->GetValues()[i], rec->hostIndex->GetValues()[rec->recommendedHosts->GetValues()[i]]);
   }
   return placed;
}

// The agent's neighbours of a master without failover hosts, fault domains or earlier attempts.
class BenchNeighbours : public SimplePlacementEngine::Neighbours, public Brask::ObjectImpl {
public:
   explicit BenchNeighbours(const FailedHostCase &c) : _case(c) {}
   void GetHosts(std::vector<Ref<Host>> &out) override { out = _case.hosts; }
   void GetFailoverHosts(SimplePlacementEngine::HostSet &) override {}
   void GetNotPreferredHosts(const SimplePlacementEngine::HostSet &, const SimplePlacementEngine::TypeMap &,
                             SimplePlacementEngine::AvoidMap &) override {}
   bool IsMultiFdEnabled() override { return false; }
   void GetVmFaultDomainHosts(const std::string &, SimplePlacementEngine::HostSet &) override {}
   std::string GetClusterHostId() override { return FailedHostCase::HostId(0); }
   std::string GetLocalHostId() override { return "__localhost__"; }
   std::string GetRequestedVmId(const Vm &vm, const SimplePlacementEngine::TypeMap &) override { return vm.id; }
   bool MarkSimpleEngineActive() override { return true; }
   void ClearAllExecutionHistories() override {}
   bool ClearExecutionHistory(const std::string &) override { return true; }
   void PassToService(Vask::PlacementUpdate *update) override { last = update; }

   Ref<Vask::PlacementUpdate> last;

private:
   const FailedHostCase &_case;
};

// The survivors' loads once the placed VMs are added, as the simple engine counts them, whichever
// engine placed them; and the most placed VMs one host got.
void Report(benchmark::State &state, const FailedHostCase &c,
            const std::vector<std::pair<std::string, std::string>> &placed) {
   std::unordered_map<std::string, double> load;
   for (const Ref<Host> &host : c.hosts) {
      load[host->id] = QuickStats::Of(*host).overallLoad;
   }
   std::unordered_map<std::string, const Vm *> vms;
   for (const Ref<Vm> &vm : c.toPlace) {
      vms[vm->id] = vm.GetPtr();
   }
   const double maxCpu = kCores * (kHz / 1000000);
   std::unordered_map<std::string, int> perHost;
   int crowded = 0;
   int placedWithoutCpu = 0;
   for (const auto &[vm, host] : placed) {
      placedWithoutCpu += vms[vm]->cpuReservation == 0 ? 1 : 0;
      load[host] += vms[vm]->numCpu.value * (kHz / 1000000) / maxCpu + vms[vm]->configuredMemoryMB / double(kHostMemMB);
      crowded = std::max(crowded, ++perHost[host]);
   }
   double sum = 0, squares = 0, peak = 0;
   for (const auto &[host, l] : load) {
      sum += l;
      squares += l * l;
      peak = std::max(peak, l);
   }
   const double mean = sum / load.size();
   const auto withoutCpu =
      std::count_if(c.toPlace.begin(), c.toPlace.end(), [](const Ref<Vm> &vm) { return vm->cpuReservation == 0; });
   state.counters["toPlace"] = static_cast<double>(c.toPlace.size());
   state.counters["placed"] = static_cast<double>(placed.size());
   state.counters["noCpuRes"] = static_cast<double>(withoutCpu);
   state.counters["placedNoCpuRes"] = placedWithoutCpu;
   state.counters["maxLoad"] = peak;
   state.counters["sdLoad"] = std::sqrt(std::max(0.0, squares / load.size() - mean * mean));
   state.counters["maxPerHost"] = crowded;
}

void BM_SimpleEngine(benchmark::State &state) {
   FailedHostCase &c = Case(64, static_cast<int>(state.range(0)));
   Ref<BenchNeighbours> neighbours(new BenchNeighbours(c));
   Ref<SimplePlacementEngine> engine(
      new SimplePlacementEngine(Ref<SimplePlacementEngine::Neighbours>(neighbours.GetPtr())));
   for (auto _ : state) {
      engine->Place(1, c.toPlace, c.types, c.compat, {});
      benchmark::DoNotOptimize(neighbours->last.GetPtr());
   }
   Report(state, c, Placements(neighbours->last->recommendation.GetPtr()));
}

// Each VM on the first candidate with the unreserved CPU and memory for it, from the same host
// figures and the same candidate order.
void BM_FirstFit(benchmark::State &state) {
   FailedHostCase &c = Case(64, static_cast<int>(state.range(0)));
   std::vector<std::pair<std::string, std::string>> placed;
   for (auto _ : state) {
      placed.clear();
      SimplePlacementEngine::StatsTable stats;
      for (const Ref<Host> &host : c.hosts) {
         stats.emplace(host->id, QuickStats::Of(*host));
      }
      for (const Ref<Vm> &vm : c.toPlace) {
         SimplePlacementEngine::CandidateSet candidates =
            SimplePlacementEngine::ComputeCandidateHosts({}, {}, c.compat.at(vm->id));
         const int64_t cpu = static_cast<int64_t>(vm->cpuReservation);
         const int64_t mem = static_cast<int64_t>(vm->memReservation) * kMB;
         for (const std::string &host : candidates) {
            QuickStats &s = stats.at(host);
            if (s.unreservedCpuMHz >= cpu && s.unreservedMemBytes >= mem) {
               s.unreservedCpuMHz -= cpu;
               s.unreservedMemBytes -= mem + static_cast<int64_t>(vm->memOverhead);
               placed.emplace_back(vm->id, host);
               break;
            }
         }
      }
      benchmark::DoNotOptimize(placed.data());
   }
   Report(state, c, placed);
}

// The inventory and settings as the placement manager's data source would answer for this
// cluster: every VM restarts at medium priority without readiness ordering, no failover hosts, no
// running executions and no earlier attempts.
class BenchDataSource : public PlacementDataSource {
public:
   explicit BenchDataSource(const FailedHostCase &c) : _case(c) {}

   void GetAllState(Hosts &hosts, VmsByHost &vmsByHost, AgentVms &) override {
      hosts = _case.inventoryHosts;
      vmsByHost = _case.running;
   }
   bool GetVm(const std::string &vmId, Ref<Vm> &vm, bool &) override {
      auto found = _case.known.find(vmId);
      if (found == _case.known.end()) {
         return false;
      }
      vm = found->second->Copy();
      return true;
   }
   int32_t GetRequiredAgentVmCount() override { return 0; }
   void GetCompatibleHosts(const VmSet &vmIds, bool, CompatHostSets &out) override {
      for (const std::string &id : vmIds) {
         Ref<Pektra::Array<std::string>> hosts(new Pektra::Array<std::string>());
         auto compatible = _case.compat.find(id);
         if (compatible != _case.compat.end()) {
            hosts->GetValues().assign(compatible->second.begin(), compatible->second.end());
         }
         out[id] = hosts;
      }
   }
   void GetRestartPriority(const std::string &, bool &restartEnabled, uint32_t &priority) override {
      restartEnabled = true;
      priority = kPriority;
   }
   uint32_t GetFtRestartPriority(const std::string &, uint32_t) override { return kFtRestartPriority; }
   void GetRestartPriorities(const VmSet &vmIds, std::unordered_map<std::string, bool> &restartEnabled,
                             std::unordered_map<std::string, uint32_t> &priorities) override {
      for (const std::string &id : vmIds) {
         restartEnabled[id] = true;
         priorities[id] = kPriority;
      }
   }
   uint32_t GetReadinessCondition(const std::string &) override { return 0; }
   bool IsVmReady(const std::string &) override { return true; }
   uint32_t GetReadinessTimeout(const std::string &) override { return 0; }
   uint32_t GetReadinessPostDelay(const std::string &) override { return 0; }
   void GetVmDependencies(const std::string &, std::vector<std::string> &) override {}
   void SetReadinessOrderingEnabled(bool) override {}
   bool IsReadinessOrderingEnabled() override { return false; }
   void GetFailoverHosts(HostSet &) override {}
   void GetPendingPlacements(ExecutingVms &) override {}
   void GetNotPreferredHosts(const VmSet &, const std::unordered_map<std::string, std::string> &,
                             std::unordered_map<std::string, HostSet> &) override {}
   void SetCallback(const Brask::Functor<void> &) override {}
   void GetClusterOptions(Vask::ClusterOptions &) override {}

private:
   static constexpr uint32_t kPriority = Vask::Placement::PlacementPolicySettings::kPriorityMedium;
   const FailedHostCase &_case;
};

// The whole batch of the failed host's VMs through the local engine on this thread: snapshot, the
// selection, the passes of the module's own initial placement and the conversion of its answer,
// reported through the result callback. "passes" counts the algorithm's runs of the last batch and
// "mapVmMs" their time per batch, so the rest of the time is the engine's own.
void BM_BalancingEngine(benchmark::State &state) {
   FailedHostCase &c = Case(64, static_cast<int>(state.range(0)));
   Ref<LocalKaspWrapperPlacementEngine> engine(
      new LocalKaspWrapperPlacementEngine(Ref<PlacementDataSource>(new BenchDataSource(c))));
   Ref<Vask::PlacementUpdate> last;
   engine->SetResultCallback([&last](int, Vask::PlacementUpdate *update) {
      last = update;
      return true;
   });
   int passes = 0;
   std::chrono::steady_clock::duration inMapVm{};
   engine->mapVm = [&](KaspRebalanceModule &module, const KaspRebalanceModule::Groups &groups, uint32_t mode,
                       LocalKaspWrapperPlacementEngine::Recommendations &recommendations, KaspFaultMap &faults) {
      ++passes;
      const auto start = std::chrono::steady_clock::now();
      const uint32_t status =
         LocalKaspWrapperPlacementEngine::ModuleMapVm(module, groups, mode, recommendations, faults);
      inMapVm += std::chrono::steady_clock::now() - start;
      return status;
   };
   Ref<Vask::PlacementRequest> request(new Vask::PlacementRequest());
   request->requestId = 1;
   for (const Ref<Vm> &vm : c.toPlace) {
      Ref<Vask::PlacementRequestEntry> entry(new Vask::PlacementRequestEntry());
      entry->vmCfgPath = vm->id;
      entry->type = c.types.at(vm->id);
      request->GetEntries()->Append(entry.GetPtr());
   }
   const LocalKaspWrapperPlacementEngine::Batch batch{request};
   int64_t batches = 0;
   for (auto _ : state) {
      last = nullptr;
      passes = 0;
      engine->RunBatch(batch);
      benchmark::DoNotOptimize(last.GetPtr());
      ++batches;
   }
   if (!last || last->requestStatus != "RequestCompleted") {
      state.SkipWithError("the batch was not answered as completed");
      return;
   }
   Report(state, c, Placements(last->recommendation.GetPtr()));
   state.counters["passes"] = passes;
   state.counters["notPlaced"] = last->notPlacedVms ? static_cast<double>(last->notPlacedVms->GetLength()) : 0.0;
   state.counters["mapVmMs"] =
      std::chrono::duration<double, std::milli>(inMapVm).count() / static_cast<double>(std::max<int64_t>(batches, 1));
}

BENCHMARK(BM_SimpleEngine)->Arg(1000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BalancingEngine)->Arg(1000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstFit)->Arg(1000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
