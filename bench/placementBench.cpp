// Placing the VMs of one failed host with the simple placement engine, against a first-fit over the
// same candidate hosts, in the same run: 64 hosts carrying 1000 VMs (about 16 of them on the failed
// host) and the worst case of 64 hosts carrying 8000 (125 to place). Each case also reports how
// many VMs got a host and how evenly the survivors end up loaded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/benchSupport.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/simplePlacementEngine.h"

namespace {

using Brask::Ref;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;
using Vask::Placement::QuickStats;
using Vask::Placement::SimplePlacementEngine;

constexpr int64_t kMB = 1048576;
constexpr int kCores = 16;
constexpr int64_t kHz = 2400000000;
constexpr int64_t kHostMemMB = 262144;

// A cluster whose host 0 failed: the surviving hosts with the loads and reservations of the VMs
// they run, and the failed host's VMs, each compatible with every survivor.
struct FailedHostCase {
   FailedHostCase(int hosts, int vms) {
      std::vector<int64_t> cpuLoad(hosts), memLoad(hosts), cpuReserved(hosts), memReserved(hosts);
      for (int i = 0; i < vms; ++i) {
         const int host = i % hosts;
         const int vcpus = 1 + i % 4;
         const uint32_t memMB = 1024u * (1 + i % 8);
         const int64_t cpuRes = i % 3 == 0 ? 500 : 0;
         const int64_t memRes = i % 5 == 0 ? 1024 : 0;
         if (host == 0) {
            Ref<Vm> vm(new Vm());
            vm->id = "/vmfs/volumes/ds-1/vm-" + std::to_string(i) + "/vm-" + std::to_string(i) + ".cfg";
            vm->numCpu = vcpus;
            vm->configuredMemoryMB = memMB;
            vm->cpuReservation = static_cast<uint64_t>(cpuRes);
            vm->memReservation = static_cast<uint64_t>(memRes);
            vm->memOverhead = 40 * kMB;
            toPlace.push_back(vm);
            types[vm->id] = "VmFailover";
         } else {
            cpuLoad[host] += vcpus * 150;
            memLoad[host] += memMB / 4;
            cpuReserved[host] += cpuRes;
            memReserved[host] += memRes;
         }
      }
      SimplePlacementEngine::HostSet survivors;
      for (int h = 1; h < hosts; ++h) {
         Ref<Host> host(new Host("host-" + std::to_string(h) + ".example"));
         host->numCpuCores = kCores;
         host->cpuFrequencyHz = kHz;
         host->totalMemoryBytes = kHostMemMB * kMB;
         host->cpuLoadMHz = cpuLoad[h];
         host->memLoadMB = memLoad[h];
         host->unreservedCpu = kCores * (kHz / 1000000) - cpuReserved[h];
         host->unreservedMem = (kHostMemMB - memReserved[h]) * kMB;
         survivors.insert(host->id);
         this->hosts.push_back(host);
      }
      for (const Ref<Vm> &vm : toPlace) {
         compat[vm->id] = survivors;
      }
   }

   std::vector<Ref<Host>> hosts;
   SimplePlacementEngine::VmList toPlace;
   SimplePlacementEngine::TypeMap types;
   SimplePlacementEngine::CompatibilityMap compat;
};

FailedHostCase &Case(int hosts, int vms) {
   static std::map<int, std::unique_ptr<FailedHostCase>> cases;
   auto &slot = cases[vms];
   if (!slot) {
      RavikBench::AgentPool();
      Pektra::InitTypeSystem();
      Brask::Service::SetLoggerLevel("Placement", "error", false);
      slot = std::make_unique<FailedHostCase>(hosts, vms);
   }
   return *slot;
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
   std::string GetClusterHostId() override { return "host-0.example"; }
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

// The survivors' loads once the placed VMs are added, as the engine counts them.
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
   for (const auto &[vm, host] : placed) {
      load[host] += vms[vm]->numCpu.value * (kHz / 1000000) / maxCpu + vms[vm]->configuredMemoryMB / double(kHostMemMB);
   }
   double sum = 0, squares = 0, peak = 0;
   for (const auto &[host, l] : load) {
      sum += l;
      squares += l * l;
      peak = std::max(peak, l);
   }
   const double mean = sum / load.size();
   state.counters["toPlace"] = static_cast<double>(c.toPlace.size());
   state.counters["placed"] = static_cast<double>(placed.size());
   state.counters["maxLoad"] = peak;
   state.counters["sdLoad"] = std::sqrt(std::max(0.0, squares / load.size() - mean * mean));
}

void BM_SimpleEngine(benchmark::State &state) {
   FailedHostCase &c = Case(64, static_cast<int>(state.range(0)));
   Ref<BenchNeighbours> neighbours(new BenchNeighbours(c));
   Ref<SimplePlacementEngine> engine(new SimplePlacementEngine(Ref<SimplePlacementEngine::Neighbours>(neighbours.GetPtr())));
   for (auto _ : state) {
      engine->Place(1, c.toPlace, c.types, c.compat, {});
      benchmark::DoNotOptimize(neighbours->last.GetPtr());
   }
   std::vector<std::pair<std::string, std::string>> placed;
   const Vask::SimpleHostRecommendation &rec = *neighbours->last->recommendation;
   for (uint32_t i = 0; i < rec.vms->GetLength(); ++i) {
      placed.emplace_back(rec.vms->GetValues()[i], rec.hostIndex->GetValues()[rec.recommendedHosts->GetValues()[i]]);
   }
   Report(state, c, placed);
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

BENCHMARK(BM_SimpleEngine)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstFit)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
