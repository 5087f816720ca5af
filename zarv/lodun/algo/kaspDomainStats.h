#pragma once

// The statistics a balancing run keeps per object of its domain, and the service-provider object
// that ties a module to its domain and statistics.

#include <cstdint>
#include <cstdio>
#include <map>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "zarv/lodun/algo/kaspRecommendation.h"
#include "zarv/lodun/algo/lodunStats.h"

class KaspDomainConfig;
class KaspOptions;
class KaspRebalanceModule;

constexpr int kKaspPercentileRows = 5;

struct CadrimoStats {
   int64_t _duration = 0;
   bool _valid = false;
};

class KaspVmCpuMemStats : public CadrimoStats, public Brask::ObjectImpl {
public:
   void Dump(FILE *file) const;
   // Five rows whatever the first line announces.
   bool Read(FILE *file);

   float cpuActive[kKaspPercentileRows] = {};
   float memActive[kKaspPercentileRows] = {};
};

class KaspDataStoreStats : public CadrimoStats, public Brask::ObjectImpl {
public:
   void Dump(FILE *file) const;
   bool Read(FILE *file);

   double oioR[kKaspPercentileRows] = {};
   double oioW[kKaspPercentileRows] = {};
   double latR[kKaspPercentileRows] = {};
   double latW[kKaspPercentileRows] = {};
   double vmLat[kKaspPercentileRows] = {};
   int32_t iopR[kKaspPercentileRows] = {};
   int32_t iosW[kKaspPercentileRows] = {};
   int32_t wR[kKaspPercentileRows] = {};
   int32_t wW[kKaspPercentileRows] = {};
   double _slope = 0.0;
   double intercept = 0.0;
   int32_t _day = 0;
};

struct KaspRivkStoreStats : CadrimoStats {
   void Dump(FILE *file) const;
   bool Read(FILE *file);

   float oioR[kKaspPercentileRows] = {};
   float oioW[kKaspPercentileRows] = {};
   int32_t wR[kKaspPercentileRows] = {};
   int32_t wW[kKaspPercentileRows] = {};
   int32_t rKbps[kKaspPercentileRows] = {};
   int32_t wKbps[kKaspPercentileRows] = {};
   double SpaceCommittedAverageRate = 0.0;
};

struct KaspObjectStats {
   uint64_t objectId = UINT64_MAX;
   LodunVmStats vmStats;
   LodunDerivedVmStats derived;
};

class KaspDomainStats : public Brask::ObjectImpl {
public:
   KaspDomainStats();

   virtual void Dump(FILE *file) const;
   // False when the text does not match; entries read before stay.
   virtual bool Read(FILE *file);

   // Gives every placed VM statistics from its configuration when it has none, drops VMs whose
   // host is not in the domain, then prunes.
   void UpdateFromDomain(KaspDomainConfig &domain, const KaspOptions &options);
   LodunHostStats *FindHostStats(uint64_t hostId);
   KaspObjectStats *FindVmStats(uint64_t vmId);
   LodunHostStats &GetHostStats(uint64_t hostId);
   KaspObjectStats &SetVmStats(uint64_t vmId);
   // Entries of hosts and VMs the domain no longer has go.
   void Prune(const KaspDomainConfig &domain);

   std::map<uint64_t, LodunHostStats> _hostStats;
   std::map<uint64_t, KaspObjectStats> _vmStats;
   std::map<uint64_t, Brask::Ref<KaspDataStoreStats>> _datastoreStats;
   std::map<uint64_t, KaspRivkStoreStats> _rivkStats;
   std::map<uint64_t, Brask::Ref<KaspVmCpuMemStats>> _vmCpuMemPercentiles;

   // Reserved: kept for the dump's owners, read by nothing here.
   bool _summaryFlags[9] = {};
   int32_t _summaryValues[5] = {};
   int32_t _summaryBlock[5][5] = {};
   int32_t _summaryTail[2] = {};
   uint64_t _words[2] = {0, 0};

   Brask::Ref<Brask::System::LockableObject> _locks[2];
};

// The current monotonic time in microseconds: the snapshot time of a placement.
uint64_t KaspNowMicros();

class KaspSpi : public Brask::ObjectImpl {
public:
   // The module keeps a plain pointer back to this object.
   KaspSpi(const Brask::Ref<KaspRebalanceModule> &module, const Brask::Ref<KaspDomainConfig> &domain,
           const Brask::Ref<KaspDomainStats> &stats);
   ~KaspSpi() override;

   virtual uint64_t GetNow() const { return now; }
   void Dump(FILE *file) const;
   bool Read(FILE *file);

   Brask::Ref<KaspDomainConfig> domain;
   Brask::Ref<KaspRebalanceModule> module;
   std::map<uint64_t, Brask::Ref<Brask::Object>> firstIds;
   std::map<uint64_t, Brask::Ref<Brask::Object>> secondIds;
   int32_t periodSecs = 300;
   uint64_t now = 0;
   Brask::Ref<KaspDomainStats> stats;
   bool quarantine = false;
   KaspRecommendationList::List pendingRecommendations;  // of earlier runs
};
