#pragma once

// The balancing module: what a placement run is handed (the service provider with the domain and
// its statistics, the option set) and the module-wide figures the algorithm asks for.

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/lodun/algo/kaspOptions.h"

class KaspDomainConfig;
class KaspSpi;
class KaspVm;
class KaspHost;

// The cluster configuration a module runs with: the batch's option set and nothing else.
class ClusterConfigInternal : public Brask::ObjectImpl {
public:
   explicit ClusterConfigInternal(const Brask::Ref<KaspOptions> &options) : _options(options) {}

   const Brask::Ref<KaspOptions> &GetOptions() const { return _options; }

private:
   Brask::Ref<KaspOptions> _options;
};

class KaspModule : public Brask::ObjectImpl {
public:
   explicit KaspModule(KaspSpi *serviceProvider);
   ~KaspModule() override;

   virtual int32_t GetVersion() const { return 0; }

   // Takes the new holder and the network-aware switch of its option set.
   void SetOptions(const Brask::Ref<ClusterConfigInternal> &holder);
   const KaspOptions &GetOptions() const { return *_options->GetOptions(); }
   KaspDomainConfig *GetDomain() const;

   KaspSpi *spi = nullptr;   // set by the placement engine, which keeps it
   std::vector<uint32_t> resources{0, 1};
   bool networkAware = true;
   bool recursionAllowed = true;
   uint64_t value64 = 0;

private:
   Brask::Ref<ClusterConfigInternal> _options;
};

class KaspResourceModule : public KaspModule {
public:
   using KaspModule::KaspModule;
};

class KaspRebalanceModule : public KaspResourceModule {
public:
   explicit KaspRebalanceModule(KaspSpi *serviceProvider = nullptr) : KaspResourceModule(serviceProvider) {}

   int32_t GetVersion() const override { return 1; }

   void GetRequiredFailoverCapacity(uint32_t out[2]) const;
   // The memory-overhead growth a VM may have over one balancing period, in MB.
   uint32_t GetMemOverheadGrowthMb(float rate) const;
   // The memory the VM needs on toHost, in MB.
   uint32_t GetMemoryNeedOnHost(const KaspVm &vm, const KaspHost *fromHost, const KaspHost *toHost,
                                int32_t growth) const;

   int32_t requiredFailoverCpu = 1;
   int32_t requiredFailoverMem = 1;
   bool strict = false;

private:
   int32_t PeriodSecs() const;
};
