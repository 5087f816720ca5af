#include "zarv/lodun/algo/kaspModule.h"

#include <algorithm>

#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspVm.h"

KaspModule::KaspModule(KaspSpi *serviceProvider)
    : spi(serviceProvider),
      _options(Brask::MakeRef<ClusterConfigInternal>(Brask::MakeRef<KaspOptions>(std::string()))) {}

KaspModule::~KaspModule() = default;

void KaspModule::SetOptions(const Brask::Ref<ClusterConfigInternal> &holder) {
   _options = holder;
   networkAware = GetOptions().BoolOption(KaspOptions::kNetworkAwareLodun);
}

KaspDomainConfig *KaspModule::GetDomain() const { return spi ? spi->domain.GetPtr() : nullptr; }

void KaspRebalanceModule::GetRequiredFailoverCapacity(uint32_t out[2]) const {
   out[0] = static_cast<uint32_t>(requiredFailoverCpu);
   out[1] = static_cast<uint32_t>(requiredFailoverMem);
}

int32_t KaspRebalanceModule::PeriodSecs() const { return spi ? spi->periodSecs : 300; }

uint32_t KaspRebalanceModule::GetMemOverheadGrowthMb(float rate) const {
   const KaspOptions &options = GetOptions();
   int32_t interval = PeriodSecs();
   int32_t growth = options.IntOption(KaspOptions::kMemOverheadGrowth);
   int32_t cap = options.IntOption(KaspOptions::kMemOverheadGrowthCap);
   int32_t minimum = options.IntOption(KaspOptions::kMemOverheadGrowthMin);
   if (rate < 0.0f || cap == 0 || minimum == 0) {
      return static_cast<uint32_t>(interval * growth / 60);
   }
   double clamped = std::min<double>(rate, cap * 17.0666667);
   clamped = std::max(clamped, minimum * 17.0666667);
   return static_cast<uint32_t>(interval * clamped * 0.0009765625);
}

uint32_t KaspRebalanceModule::GetMemoryNeedOnHost(const KaspVm &vm, const KaspHost *fromHost, const KaspHost *toHost,
                                                  int32_t growth) const {
   int32_t overhead = static_cast<int32_t>(vm.GetOverheadMbOnHost(toHost));
   int32_t delta = static_cast<int32_t>(vm.GetOverheadDeltaOnHost(fromHost));
   if (growth < 1) {
      growth = PeriodSecs() * GetOptions().IntOption(KaspOptions::kMemOverheadGrowth) / 60;
   }
   int32_t extra = delta < 0 ? std::max(0, delta + growth) : std::max(delta, growth);
   int32_t need = overhead + extra;
   if (vm.HasOverheadOverride()) {
      return static_cast<uint32_t>(std::max(need, vm._vmAlloc.blocks[1].overheadLimit));
   }
   const KaspAlloc::Block &own = vm._alloc.blocks[1];
   return static_cast<uint32_t>(std::max(need, own.reservationSet ? own.reservation : 0));
}
