// Initial placement of VMs being powered on: the balancing module's MapVm, against a greedy
// first-fit and a least-loaded placement of the same VMs, from 1250 VMs on 64 hosts to 10000 on
// 512 by doublings, in the same run. Besides the time, each case reports the passes run, the VMs placed, the
// weighted imbalance (equal CPU and memory weights, as the algorithm uses while no host is over its
// capacity), the deviation and the maximum of the normalised host loads per resource, and whether
// some host was given more reservations than its capacity.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "bench/kaspBenchSupport.h"

namespace {

constexpr double kPerCoreMhz = 2400.0;

struct Outcome {
   std::map<uint64_t, uint64_t> hostOf;  // VM -> host
};

struct PlacementCase {
   PlacementCase(int hosts, int vms) : cluster(hosts, vms, false, true) {
      for (const auto &[id, vm] : cluster.domain->_vms) {
         auto group = Brask::MakeRef<KaspInitPlaceGroup>();
         group->AddVm(vm);
         groups.push_back(group);
      }
   }
   KaspBenchCluster cluster;
   KaspRebalanceModule::Groups groups;
};

PlacementCase &Case(int hosts, int vms) {
   static std::map<int, std::unique_ptr<PlacementCase>> cases;
   auto &slot = cases[hosts];
   if (!slot) {
      slot = std::make_unique<PlacementCase>(hosts, vms);
   }
   return *slot;
}

double Demand(const KaspVm &vm, int r) { return r == 0 ? vm._numVcpus * kPerCoreMhz : vm._memSizeMb; }

void Report(benchmark::State &state, const PlacementCase &c, const Outcome &outcome, int passes) {
   const auto &hosts = c.cluster.domain->_hosts;
   std::map<uint64_t, double> load[2];
   std::map<uint64_t, int64_t> reserved[2];
   for (const auto &[vmId, hostId] : outcome.hostOf) {
      const KaspVm &vm = *c.cluster.domain->_vms.at(vmId);
      for (int r = 0; r < 2; ++r) {
         load[r][hostId] += Demand(vm, r);
         reserved[r][hostId] += vm.GetEntitledMin(r);
      }
   }
   double deviation[2], peak[2];
   bool over = false;
   for (int r = 0; r < 2; ++r) {
      double sum = 0, squares = 0;
      peak[r] = 0;
      for (const auto &[id, host] : hosts) {
         double l = load[r][id] / host->_rawCapacity[r];
         sum += l;
         squares += l * l;
         peak[r] = std::max(peak[r], l);
         over = over || reserved[r][id] > static_cast<int64_t>(host->_capacity.amounts[r]);
      }
      double mean = sum / hosts.size();
      deviation[r] = std::sqrt(std::max(0.0, squares / hosts.size() - mean * mean));
   }
   state.counters["passes"] = passes;
   state.counters["placed"] = static_cast<double>(outcome.hostOf.size());
   state.counters["imbalance"] = 0.5 * deviation[0] + 0.5 * deviation[1];
   state.counters["sdCpu"] = deviation[0];
   state.counters["sdMem"] = deviation[1];
   state.counters["maxCpu"] = peak[0];
   state.counters["maxMem"] = peak[1];
   state.counters["overReserved"] = over ? 1 : 0;
}

void BM_MapVm(benchmark::State &state) {
   PlacementCase &c = Case(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   Outcome outcome;
   for (auto _ : state) {
      KaspRebalanceModule::Recommendations recommendations;
      KaspFaultMap faults;
      c.cluster.module->MapVm(c.groups, 2, recommendations, faults);
      outcome.hostOf.clear();
      std::vector<Brask::Ref<KaspActionBase>> placements;
      KaspRecommendationList::CollectActionsOfType(recommendations, kKaspActionInitPlace, placements);
      for (const auto &action : placements) {
         const auto &place = static_cast<const KaspActionInitPlace &>(*action);
         outcome.hostOf[place._vmId] = place._hostId;
      }
   }
   Report(state, c, outcome, c.cluster.module->passesRun);
}

// Each VM on the first host where its demand and its reservations still fit, or on the
// least-loaded host.
void Baseline(benchmark::State &state, bool firstFit) {
   PlacementCase &c = Case(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
   const auto &hosts = c.cluster.domain->_hosts;
   Outcome outcome;
   for (auto _ : state) {
      outcome.hostOf.clear();
      std::map<uint64_t, double> load[2];
      std::map<uint64_t, int64_t> reserved[2];
      for (const auto &[vmId, vm] : c.cluster.domain->_vms) {
         uint64_t chosen = kKaspNoId;
         double best = 0;
         for (const auto &[id, host] : hosts) {
            bool fits = true;
            double worst = 0;
            for (int r = 0; r < 2; ++r) {
               double after = (load[r][id] + Demand(*vm, r)) / host->_rawCapacity[r];
               worst = std::max(worst, after);
               fits = fits && reserved[r][id] + vm->GetEntitledMin(r) <= host->_capacity.amounts[r] &&
                      (!firstFit || after <= 1.0);
            }
            if (!fits) {
               continue;
            }
            if (firstFit) {
               chosen = id;
               break;
            }
            if (chosen == kKaspNoId || worst < best) {
               chosen = id;
               best = worst;
            }
         }
         if (chosen == kKaspNoId) {
            continue;
         }
         outcome.hostOf[vmId] = chosen;
         for (int r = 0; r < 2; ++r) {
            load[r][chosen] += Demand(*vm, r);
            reserved[r][chosen] += vm->GetEntitledMin(r);
         }
      }
   }
   Report(state, c, outcome, 1);
}

void BM_GreedyFirstFit(benchmark::State &state) { Baseline(state, true); }
void BM_LeastLoaded(benchmark::State &state) { Baseline(state, false); }

// The cluster doubles in hosts and VMs from one case to the next, so a plain VMs-times-hosts scan
// grows four times a step.
void Sizes(benchmark::internal::Benchmark *b) {
   for (int hosts = 64; hosts <= 512; hosts *= 2) {
      b->Args({hosts, hosts * 10000 / 512});
   }
   b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_MapVm)->Apply(Sizes);
BENCHMARK(BM_GreedyFirstFit)->Apply(Sizes);
BENCHMARK(BM_LeastLoaded)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
