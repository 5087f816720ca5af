// What a migration is worth against what it costs over one balancing period, the acceptance of a
// move by cost-benefit and stars, the network-aware choice among candidates and the move log.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

using Brask::Service::kLogVerbose;

int64_t Sat(int64_t demand, int64_t capacity) { return std::min(demand, capacity); }

const char *ResourceLogName(uint32_t r) {
   static const char *const kNames[] = {"cpu", "mem", "sio", "reserv_iops", "disk"};
   return r < 5 ? kNames[r] : "invalid";
}

float DowntimeMsOf(const KaspResourceConsumerInfo &consumer) {
   if (const auto *vm = dynamic_cast<const KaspRebalVm *>(&consumer)) {
      return vm->GetDowntimeMs();
   }
   if (const auto *group = dynamic_cast<const KaspVmAffinGroupInfo *>(&consumer)) {
      return group->GetDowntimeMs();
   }
   return 0.0f;
}

// The figures of one move for one resource.
struct MoveFigures {
   const KaspRebalanceAlgorithm &algo;
   const KaspMove &move;
   uint32_t r;
   const KaspRebalHost *s;
   const KaspRebalHost *d;
   int64_t x;

   int64_t Demand(const KaspRebalHost *h) const { return h ? h->demand[r] : 0; }
   int64_t Capacity(const KaspRebalHost *h) const { return h ? h->capacity[r] : 0; }
   int64_t Low(const KaspRebalHost *h) const { return h ? h->figureBSum[r] : 0; }
   int64_t High(const KaspRebalHost *h) const { return h ? h->figureASum[r] : 0; }
   const KaspRebalVm *Vm() const { return dynamic_cast<const KaspRebalVm *>(move.consumer.GetPtr()); }

   // The share of the VM's memory that really leaves the source.
   double MemoryFactor() const {
      const KaspRebalVm *vm = Vm();
      if (r != kKaspMem || !vm || vm->m0 <= vm->m3) {
         return 1.0;
      }
      double active = vm->m0;
      double touched = vm->memFigure48;
      double shared = vm->m3;
      return std::min((active - touched) / (active - shared), 1.0);
   }

   int64_t Gain(int64_t S, int64_t D, float *ratio) const {
      int64_t cs = Capacity(s), cd = Capacity(d);
      int64_t g = Sat(static_cast<int64_t>(S - x * MemoryFactor()), cs) + Sat(D + x, cd) - Sat(S, cs) - Sat(D, cd);
      if (ratio) {
         float a = cs ? static_cast<float>(S) / static_cast<float>(cs) : 0.0f;
         float b = cd ? static_cast<float>(D + x) / static_cast<float>(cd) : 0.0f;
         *ratio = std::max(a, b);
      }
      return g;
   }
   int64_t Gain(float *ratio) const { return Gain(Demand(s), Demand(d), ratio); }
   int64_t GainDuring() const {
      return Gain(x + Low(s) - static_cast<int64_t>(move.consumer->GetFigureB(r)), High(d), nullptr);
   }

   int64_t Loss(const KaspRebalHost *h, int64_t onHost, bool isTarget) const {
      if (!h) {
         return 0;
      }
      int64_t o = 0;
      if (r == kKaspCpu) {
         o = static_cast<int64_t>(h->GetModelHost()->_cpuUnitMhz * 0.3);
      } else if (r == kKaspMem) {
         const KaspRebalVm *vm = Vm();
         if (isTarget && move.consumer->AsVmConsumer() && vm) {
            o = static_cast<int64_t>(vm->m0) + vm->memFigure48 - vm->m3;
         }
      } else {
         o = static_cast<int64_t>(x * 0.5);
      }
      int64_t cap = Capacity(h);
      return std::min(std::max<int64_t>(cap - o, 0), onHost) - std::min(onHost, cap);
   }
   int64_t Cost(int64_t S, int64_t D) const { return Loss(s, S, false) + Loss(d, D, true); }
   int64_t Cost() const { return Cost(Demand(s), Demand(d)); }
   int64_t Cost2() const { return std::min(Cost(High(s), High(d)), Cost()); }

   int64_t Downtime(bool useHigh) const {
      int64_t v, S, D;
      if (useHigh) {
         v = std::min<int64_t>(move.consumer->GetFigureA(r), Capacity(s));
         S = High(s);
         D = High(d);
      } else {
         v = std::min<int64_t>(move.consumer->GetUsageFigure(r == kKaspMem), x);
         S = Demand(s);
         D = Demand(d);
      }
      return std::max(-(Capacity(s) + Capacity(d)), Cost(S - (r == kKaspCpu ? v : 0), D) - v);
   }
};

}  // namespace

float KaspRebalanceAlgorithm::ResourceCostBenefit(const KaspMove &move, uint32_t r, int64_t M, int64_t Dn,
                                                  float &ratio) const {
   const KaspRebalHost *s = FindHost(move.consumer->GetHost());
   const KaspRebalHost *d = FindHost(move.targetHost);
   MoveFigures f{*this, move, r, s, d, move.consumer->GetEntitlement(r == kKaspMem)};
   const KaspOptions &options = GetOptions();
   double P = (module->spi ? module->spi->periodSecs : 300) * 1000.0;
   double g = static_cast<double>(f.Gain(&ratio));
   double gm = static_cast<double>(f.GainDuring());
   float stable = s ? s->minStable[r] : 0.0f;
   // The target's duration counts only when it is shorter than a known one of the source.
   if (d && d->minStable[r] > 0.0f && stable > 0.0f && d->minStable[r] < stable) {
      stable = d->minStable[r];
   }
   double S = static_cast<double>(static_cast<int64_t>(1000.0f * stable));
   double value;
   if (M < 0) {
      double Sm = std::min(S, P);
      value = ((P - Sm) * std::min(gm, g) + g * Sm) / P;
   } else {
      double c = static_cast<double>(f.Cost());
      double c2 = static_cast<double>(f.Cost2());
      bool counts = options.IntOption(KaspOptions::kIgnoreDownTimeLessThan) * 1000 <= Dn &&
                    options.BoolOption(KaspOptions::kUseDownTime);
      double D = 0, d0 = 0, d1 = 0;
      if (counts) {
         D = static_cast<double>(Dn);
         if (Dn >= 1) {
            d0 = static_cast<double>(f.Downtime(false));
            d1 = static_cast<double>(f.Downtime(true));
         }
      }
      double m = static_cast<double>(M);
      double T = std::max({P, m, S});
      double m1 = m - D;
      double total;
      if (T == m) {
         if (S < m1) {
            total = D * d1 + (m1 - S) * c2 + S * c;
         } else {
            double e = S - m1;
            total = e * d0 + (D - e) * d1 + m1 * c;
         }
      } else if (T == S) {
         total = (S - m) * g + m1 * c + D * d0;
      } else if (S < m1) {
         total = D * d1 + (P - m) * std::min(gm, g) + (m1 - S) * c2 + S * c;
      } else if (S > m) {
         total = (S - m) * g + (P - S) * std::min(gm, g) + m1 * c + D * d0;
      } else {
         total = (m - S) * d1 + (D + S - m) * d0 + (P - m) * std::min(gm, g) + m1 * c;
      }
      value = total / T;
   }
   int64_t capacity = f.Capacity(s) + f.Capacity(d);
   return capacity > 0 ? static_cast<float>(value / static_cast<double>(capacity)) : 0.0f;
}

float KaspRebalanceAlgorithm::CostBenefit(KaspMove &move) {
   int64_t M = static_cast<int64_t>(move.consumer->GetMigrationSecs() * 1000.0);
   int64_t Dn = move.consumer->AsVmConsumer() ? static_cast<int64_t>(DowntimeMsOf(*move.consumer)) : 0;
   float ratio[2];
   float cbCpu = ResourceCostBenefit(move, kKaspCpu, M, Dn, ratio[0]);
   float cbMem = ResourceCostBenefit(move, kKaspMem, M, Dn, ratio[1]);
   float weights[2];
   GetResourceWeights(ratio, weights);
   move.costBenefit = std::fma(cbCpu, weights[0], cbMem * weights[1]);
   return move.costBenefit;
}

bool KaspRebalanceAlgorithm::CostBenefitCheck(KaspMove &move) {
   const KaspOptions &options = GetOptions();
   int32_t score = 0;
   if (options.BoolOption(KaspOptions::kCostBenefit)) {
      score = std::max(static_cast<int32_t>(CostBenefit(move) * 10), -4);
   }
   if (score + move.stars < 0) {
      LogMove(move, KaspReasonName(static_cast<int32_t>(move.reason)), "admission", false, "rejected by cost benefit");
      return false;
   }
   move.stars = std::min(move.stars + options.IntOption(KaspOptions::kMinStarsForMandMoves), 4);
   return true;
}

namespace {

struct Shares {
   float values[4] = {0, 0, 0, 0};
};

Shares ShareVector(const KaspRebalanceAlgorithm &algo, const KaspRebalVm &vm) {
   Shares out;
   out.values[0] = static_cast<float>(vm.GetEntitlement(false)) / algo.networkSums[0];
   out.values[1] = static_cast<float>(vm.GetEntitlement(true)) / algo.networkSums[1];
   float net0 = static_cast<float>(std::max<int64_t>(vm.GetModelVm()->GetNetworkReservation(), vm.GetNet(0)));
   if (!algo.FindVm(vm.GetId()) || net0 == 0.0f) {
      out.values[2] = out.values[3] = 1.0f;
   } else {
      out.values[2] = net0 / algo.networkSums[2];
      out.values[3] = static_cast<float>(vm.GetNet(1)) / algo.networkSums[2];
   }
   return out;
}

// The table is built from the hosts in ascending id order, one entry a host; a scan of it for every
// candidate would make each placement cost the square of the hosts. When its ids do ascend, a
// binary search finds the same (only) entry.
bool AscendingById(const std::vector<KaspNetworkEntry> &table) {
   return std::adjacent_find(table.begin(), table.end(), [](const KaspNetworkEntry &a, const KaspNetworkEntry &b) {
             return a.hostId >= b.hostId;
          }) == table.end();
}

const KaspNetworkEntry *EntryOf(const std::vector<KaspNetworkEntry> &table, bool ascending, uint64_t hostId) {
   if (ascending) {
      auto it = std::lower_bound(table.begin(), table.end(), hostId,
                                 [](const KaspNetworkEntry &e, uint64_t id) { return e.hostId < id; });
      return it != table.end() && it->hostId == hostId ? &*it : nullptr;
   }
   for (const KaspNetworkEntry &e : table) {
      if (e.hostId == hostId) {
         return &e;
      }
   }
   return nullptr;
}

}  // namespace

int32_t KaspRebalanceAlgorithm::BestMove(const KaspRebalVm &vm, const std::vector<KaspMove> &candidates,
                                         uint64_t currentHostId, KaspMove out[2]) {
   Shares share = ShareVector(*this, vm);
   struct Fit {
      float v[4];
      float Sum() const { return v[0] + v[1] + v[2] + v[3]; }
      float Net() const { return v[2] + v[3]; }
   };
   const KaspMove *best = nullptr;
   const KaspMove *stay = nullptr;
   Fit bestFit{}, stayFit{};
   const bool ascending = AscendingById(networkTable);
   for (const KaspMove &c : candidates) {
      const KaspNetworkEntry *e = EntryOf(networkTable, ascending, c.targetHost);
      if (!e) {
         continue;
      }
      Fit fit{{e->freeCpu * share.values[0], e->freeMem * share.values[1], e->freeNet0 * share.values[2],
               e->freeNet1 * share.values[3]}};
      if (c.targetHost == currentHostId) {
         stay = &c;
         stayFit = fit;
      }
      if (!best) {
         best = &c;
         bestFit = fit;
         continue;
      }
      const KaspNetworkEntry *be = EntryOf(networkTable, ascending, best->targetHost);
      bool plain = be->freeCpu == 0.0f || e->freeCpu == 0.0f || be->freeMem == 0.0f || e->freeMem == 0.0f ||
                   (bestFit.Net() == 0.0f && fit.Net() == 0.0f);
      bool wins;
      if (plain) {
         wins = c.goodness > best->goodness;
      } else if (c.stars < best->stars) {
         wins = false;
      } else {
         wins = bestFit.Sum() <= fit.Sum();
      }
      if (wins) {
         best = &c;
         bestFit = fit;
      }
   }
   if (!best) {
      return 0;
   }
   LogMove(*best, "Best", "move", false, nullptr);
   out[0] = *best;
   if (!stay || bestFit.Net() > stayFit.Net() || best->targetHost == currentHostId) {
      return 1;
   }
   out[1] = *stay;
   return 2;
}

void KaspRebalanceAlgorithm::TakeNetworkShares(uint64_t hostId, const KaspRebalVm &vm) {
   for (KaspNetworkEntry &e : networkTable) {
      if (e.hostId != hostId) {
         continue;
      }
      Shares share = ShareVector(*this, vm);
      float net0 = share.values[2] == 1.0f ? 0.0f : share.values[2];
      float net1 = share.values[2] == 1.0f ? 0.0f : share.values[3];
      e.freeCpu = std::max(e.freeCpu - share.values[0], 0.0f);
      e.freeMem = std::max(e.freeMem - share.values[1], 0.0f);
      e.freeNet0 = std::max(e.freeNet0 - net0, 0.0f);
      e.freeNet1 = std::max(e.freeNet1 - net1, 0.0f);
      return;
   }
}

Brask::Ref<KaspRecommendation> KaspRebalanceAlgorithm::MakeRecommendation(KaspMove &move) {
   Brask::Ref<KaspActionPower> power = MakePowerOnAction(move.targetHost);
   std::vector<Brask::Ref<KaspActionBase>> actions;
   MakeMigrationActions(*move.consumer, move.targetHost, actions);
   const KaspRebalHost *target = FindHost(move.targetHost);
   for (KaspRebalVm *vm : move.consumer->MemberVms()) {
      if (target && vm->IsUnplacedInitial()) {
         uint32_t mode = vm->GetBalancingMode();
         KaspPlacementEstimate estimate = GetPlacementEstimate(*vm, move.targetHost);
         actions.push_back(Brask::MakeRef<KaspActionInitPlace>(vm->GetId(), move.targetHost, target->GetModelHost(),
                                                               mode == 0 || mode == 2 || mode == 3, estimate.words,
                                                               GetPlacementCode(*vm)));
      }
   }
   if (actions.empty() && !power) {
      return nullptr;
   }
   auto rec = Brask::MakeRef<KaspRecommendation>(move.stars, static_cast<int32_t>(move.reason));
   rec->_secondReason = static_cast<int32_t>(move.secondReason);
   if (power) {
      rec->_actions.push_back(power);
   }
   for (const auto &action : actions) {
      if (power) {
         KaspActionBase::AddPrerequisite(action.GetPtr(), power.GetPtr());
      }
      rec->_actions.push_back(action);
   }
   return rec;
}

void KaspRebalanceAlgorithm::LogMove(const KaspMove &move, const std::string &tag, const char *what, bool isRecommended,
                                     const char *extra) const {
   Brask::Service::Logger *logger = KaspLogger();
   if (logger->level < kLogVerbose) {
      return;
   }
   const KaspResourceConsumerInfo &consumer = *move.consumer;
   const KaspRebalHost *source = FindHost(consumer.GetCurrentHost());
   const KaspRebalHost *target = FindHost(move.targetHost);
   std::string sourceName = source ? source->GetName() : std::string("nowhere");
   std::string targetName = target ? target->GetName() : std::to_string(static_cast<int64_t>(move.targetHost));
   Brask::Service::LogIfEnabled(logger, kLogVerbose, "%1 move: %2-%3, move %4 from %5 to %6", tag, what,
                                isRecommended ? "rec" : "norec", consumer.GetName(), sourceName, targetName);
   if (target) {
      for (uint32_t r : resources) {
         KaspMetricMove m = MakeMetricMove(FindHost(consumer.GetHost()), *target, consumer, r);
         Brask::Service::LogIfEnabled(logger, kLogVerbose, "%1: %2 %3 %4 %5 %6", ResourceLogName(r), m.sourceBefore,
                                      m.sourceAfter, m.targetBefore, m.targetAfter, metric[r]->GetMoveGain(m));
      }
   }
   char goodness[32];
   char costBenefit[32];
   snprintf(goodness, sizeof goodness, "%.4f", move.goodness);
   snprintf(costBenefit, sizeof costBenefit, "%.4f", move.costBenefit);
   Brask::Service::LogIfEnabled(logger, kLogVerbose, "balanceImprove: %1, costBenefit: %2,stars: %3, reason: %4 %5",
                                goodness, costBenefit, move.stars, KaspReasonName(static_cast<int32_t>(move.reason)),
                                extra ? extra : "");
}
