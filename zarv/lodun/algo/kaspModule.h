#pragma once

// The balancing module: what a placement run is handed (the service provider with the domain and
// its statistics, the option set) and the module-wide figures the algorithm asks for.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/lodun/algo/kaspIdSet.h"
#include "zarv/lodun/algo/kaspOptions.h"

class KaspDomainConfig;
class KaspDomainStats;
class KaspFaultMap;
class KaspInitPlaceGroup;
class KaspRebalanceAlgorithm;
class KaspRecommendation;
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
   // The option set and the network-aware switch.
   virtual void Dump(FILE *file) const;
   // False when the record does not match; a new option set read from the stream is attached.
   virtual bool Read(FILE *file);

   // Takes the new holder and the network-aware switch of its option set.
   void SetOptions(const Brask::Ref<ClusterConfigInternal> &holder);
   const KaspOptions &GetOptions() const { return *_options->GetOptions(); }
   const Brask::Ref<ClusterConfigInternal> &GetOptionsHolder() const { return _options; }
   KaspDomainConfig *GetDomain() const;

   KaspSpi *spi = nullptr;  // set by the placement engine, which keeps it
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

   using Groups = std::vector<Brask::Ref<KaspInitPlaceGroup>>;
   using Recommendations = std::vector<Brask::Ref<KaspRecommendation>>;

   int32_t GetVersion() const override { return 1; }
   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;

   // Places the groups' VMs for power-on: recommendations with a host for each placed VM, and the
   // faults of those that cannot be placed. 0 placed, 1 nothing placed, 6 or 7 the domain check.
   uint32_t MapVm(const Groups &groups, uint32_t mode, Recommendations &recommendations, KaspFaultMap &faults);
   // 0 for no recommendation, the placements of a single one, 1 for several.
   static int32_t CountPlacedVms(const Recommendations &list);
   // Marks the VMs whose pools cannot admit them not placeable, with a fault each.
   int32_t AdmissionControl(const Groups &groups, KaspFaultMap &faults, bool &anyAdmitted);

   // The head of a dump file of the kind; its path, or empty when no dump is written.
   std::string OpenDump(uint32_t kind, KaspDomainConfig &domain, KaspDomainStats &stats);
   static void DumpMapVmInput(const std::string &path, const Groups &groups, uint32_t mode);
   static void DumpResults(const std::string &path, uint32_t result, const Recommendations &recommendations);

   void GetRequiredFailoverCapacity(uint32_t out[2]) const;
   // The memory-overhead growth a VM may have over one balancing period, in MB.
   uint32_t GetMemOverheadGrowthMb(float rate) const;
   // The memory the VM needs on toHost, in MB.
   uint32_t GetMemoryNeedOnHost(const KaspVm &vm, const KaspHost *fromHost, const KaspHost *toHost,
                                int32_t growth) const;

   int32_t passesRun = 0;  // of the last MapVm, for the benchmarks
   int32_t requiredFailoverCpu = 1;
   int32_t requiredFailoverMem = 1;
   bool strict = false;

private:
   int32_t PeriodSecs() const;
   uint32_t RunMapVm(const Groups &groups, uint32_t mode, Recommendations &recommendations, KaspFaultMap &faults);
   uint32_t MapVmPasses(const Groups &groups, uint32_t mode, Recommendations &recommendations, KaspFaultMap &faults);
   uint32_t MapVmPass(const Groups &groups, uint32_t mode, uint8_t &correctionMode, KaspIdSet &softViolators,
                      Recommendations &recommendations, KaspFaultMap &faults);
   uint32_t CheckDomain(KaspFaultMap &faults);
};

// Opens the dump for appending; none, with the error logged, when that fails.
FILE *KaspDumpAppendOpen(const std::string &path, const char *what);
// Closes the dump; a dump that fails to close is deleted, so no truncated dump stays behind.
void KaspDumpClose(const std::string &path, FILE *file);
