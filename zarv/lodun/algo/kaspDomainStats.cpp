/*
 * Fills a run's statistics from the domain and carries them to and from a tab-separated text.
 * UpdateFromDomain seeds VMs that have no figures yet, removes VMs without a known host from the
 * domain, and ends with Prune so that statistics and domain agree. Dump and Read go through the
 * same five maps in the same order, each map as a count line followed by key and record. The
 * format strings of a writer and its reader must therefore change together. KaspSpi holds the
 * domain and the statistics by reference and empties the domain when it goes.
 */
#include "zarv/lodun/algo/kaspDomainStats.h"

#include <vector>

#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspOptions.h"

using KaspDump::Scan;

namespace {

// In this state a VM with no current host is looked up by its pending host instead.
constexpr uint32_t kVmRunningMovable = 4;
// UpdateFromDomain passes over VMs in this state: they get no statistics and are not removed,
// whatever their host.
constexpr uint32_t kVmStaysPut = 6;

// The last line of every percentile record; any non-zero number is valid.
void DumpValidity(const CadrimoStats &s, FILE *file) {
   fprintf(file, "_valid:%d\t_duration:%ld\n", s._valid ? 1 : 0, static_cast<long>(s._duration));
}

bool ReadValidity(CadrimoStats &s, FILE *file) {
   int32_t valid;
   int64_t duration;
   if (!Scan(file, "_valid:%d\t_duration:%ld\n", &valid, &duration)) {
      return false;
   }
   s._valid = valid != 0;
   s._duration = duration;
   return true;
}

// The first line announces a row count; five rows follow whatever it says.
bool ReadHeader(FILE *file, const char *format) {
   int32_t announced;
   return Scan(file, format, &announced);
}

// The result of make needs only a Read(FILE *), so it may be a reference to the map's value or a
// small reader object. The map is not cleared first: a key already present is read over. The entry
// is created before its record is read, so a failed record leaves a partly filled entry behind.
template <class Map, class Make>
bool ReadEntries(FILE *file, const char *label, Map &map, Make make) {
   size_t count;
   std::string format = std::string(label) + "\t%d\n";
   if (!KaspDump::ScanCount(file, format.c_str(), count)) {
      return false;
   }
   for (size_t i = 0; i < count; ++i) {
      uint64_t key;
      if (!Scan(file, "%lu\t", &key) || !make(map, key).Read(file)) {
         return false;
      }
   }
   return true;
}

// std::map iterates in key order, so equal contents give equal text.
template <class Map, class Write>
void DumpEntries(FILE *file, const char *label, const Map &map, Write write) {
   fprintf(file, "%s\t%zu\n", label, map.size());
   for (const auto &[key, value] : map) {
      fprintf(file, "%lu\t", static_cast<unsigned long>(key));
      write(value);
   }
}

// Puts a new object into an empty slot, because Read needs an object to fill; an object already
// there is reused.
template <class T>
T &CountedEntry(std::map<uint64_t, Brask::Ref<T>> &map, uint64_t key) {
   Brask::Ref<T> &slot = map[key];
   if (!slot) {
      slot = Brask::Ref<T>(new T());
   }
   return *slot;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Percentile records

void KaspVmCpuMemStats::Dump(FILE *file) const {
   fprintf(file, "KaspVmCpuMemStats\t%d\n", kKaspPercentileRows);
   for (int p = 0; p < kKaspPercentileRows; ++p) {
      fprintf(file, "VM\tPercentile:%d\t_memactive:%f\t_cpuactive:%f\n", p, memActive[p], cpuActive[p]);
   }
   DumpValidity(*this, file);
}

bool KaspVmCpuMemStats::Read(FILE *file) {
   if (!ReadHeader(file, "KaspVmCpuMemStats\t%d\n")) {
      return false;
   }
   for (int p = 0; p < kKaspPercentileRows; ++p) {
      // The row number in the text is not used; rows are stored in the order they come.
      int32_t row;
      // Scan gets doubles for %f while the fields are floats, so the values pass through locals.
      double mem, cpu;
      if (!Scan(file, "VM\tPercentile:%d\t_memactive:%f\t_cpuactive:%f\n", &row, &mem, &cpu)) {
         return false;
      }
      memActive[p] = static_cast<float>(mem);
      cpuActive[p] = static_cast<float>(cpu);
   }
   return ReadValidity(*this, file);
}

void KaspDataStoreStats::Dump(FILE *file) const {
   fprintf(file, "KaspDataStoreStats\t%d\n", kKaspPercentileRows);
   for (int p = 0; p < kKaspPercentileRows; ++p) {
      fprintf(file,
              "DS\tPercentile:%d\toioR:%lf\toioW:%lf\tlatR:%lf\tlatW:%lf\tiopR:%d\tiosW:%d\twR:%d\twW:%d\tvmLat:%lf\n",
              p, oioR[p], oioW[p], latR[p], latW[p], iopR[p], iosW[p], wR[p], wW[p], vmLat[p]);
   }
   fprintf(file, "_slope:%lf\tintercept:%lf\t_day:%d\n", _slope, intercept, _day);
   DumpValidity(*this, file);
}

// Scans straight into the arrays, so rows read before a failure stay changed.
bool KaspDataStoreStats::Read(FILE *file) {
   if (!ReadHeader(file, "KaspDataStoreStats\t%d\n")) {
      return false;
   }
   for (int p = 0; p < kKaspPercentileRows; ++p) {
      int32_t row;
      if (!Scan(
             file,
             "DS\tPercentile:%d\toioR:%lf\toioW:%lf\tlatR:%lf\tlatW:%lf\tiopR:%d\tiosW:%d\twR:%d\twW:%d\tvmLat:%lf\n",
             &row, &oioR[p], &oioW[p], &latR[p], &latW[p], &iopR[p], &iosW[p], &wR[p], &wW[p], &vmLat[p])) {
         return false;
      }
   }
   return Scan(file, "_slope:%lf\tintercept:%lf\t_day:%d\n", &_slope, &intercept, &_day) && ReadValidity(*this, file);
}

void KaspRivkStoreStats::Dump(FILE *file) const {
   fprintf(file, "KaspRivkStoreStats\t%d\n", kKaspPercentileRows);
   for (int p = 0; p < kKaspPercentileRows; ++p) {
      fprintf(file, "RIVK\tPercentile:%d\toioR:%f\toioW:%f\twR:%d\twW:%d\trKbps:%d\twKbps:%d\n", p, oioR[p], oioW[p],
              wR[p], wW[p], rKbps[p], wKbps[p]);
   }
   fprintf(file, "SpaceCommittedAverageRate:%lf\n", SpaceCommittedAverageRate);
   DumpValidity(*this, file);
}

bool KaspRivkStoreStats::Read(FILE *file) {
   if (!ReadHeader(file, "KaspRivkStoreStats\t%d\n")) {
      return false;
   }
   for (int p = 0; p < kKaspPercentileRows; ++p) {
      int32_t row;
      double r, w;
      if (!Scan(file, "RIVK\tPercentile:%d\toioR:%f\toioW:%f\twR:%d\twW:%d\trKbps:%d\twKbps:%d\n", &row, &r, &w, &wR[p],
                &wW[p], &rKbps[p], &wKbps[p])) {
         return false;
      }
      oioR[p] = static_cast<float>(r);
      oioW[p] = static_cast<float>(w);
   }
   return Scan(file, "SpaceCommittedAverageRate:%lf\n", &SpaceCommittedAverageRate) && ReadValidity(*this, file);
}

// ---------------------------------------------------------------------------------------------
// Domain statistics

KaspDomainStats::KaspDomainStats() {
   // Both locks exist once the constructor is done.
   for (auto &lock : _locks) {
      Brask::System::GetSystemFactory()->CreateMutex(&lock);
   }
}

LodunHostStats *KaspDomainStats::FindHostStats(uint64_t hostId) {
   auto it = _hostStats.find(hostId);
   return it == _hostStats.end() ? nullptr : &it->second;
}

KaspObjectStats *KaspDomainStats::FindVmStats(uint64_t vmId) {
   auto it = _vmStats.find(vmId);
   return it == _vmStats.end() ? nullptr : &it->second;
}

// try_emplace leaves an existing entry untouched, so only a new host starts with default figures.
LodunHostStats &KaspDomainStats::GetHostStats(uint64_t hostId) { return _hostStats.try_emplace(hostId).first->second; }

KaspObjectStats &KaspDomainStats::SetVmStats(uint64_t vmId) {
   KaspObjectStats &entry = _vmStats.try_emplace(vmId).first->second;
   entry.objectId = vmId;
   return entry;
}

// Only host and VM entries are pruned; datastore, rivk and percentile entries stay whatever the
// domain holds.
void KaspDomainStats::Prune(const KaspDomainConfig &domain) {
   std::erase_if(_hostStats, [&](const auto &entry) { return !domain.FindHost(entry.first); });
   std::erase_if(_vmStats, [&](const auto &entry) { return !domain.FindVm(entry.first); });
}

void KaspDomainStats::UpdateFromDomain(KaspDomainConfig &domain, const KaspOptions &options) {
   // Holds references, so each VM stays alive until its removal is finished.
   std::vector<Brask::Ref<KaspVm>> orphans;
   for (const auto &[id, vm] : domain._vms) {
      uint32_t state = vm->_state;
      // These VMs may have no host yet, and the host check below would otherwise remove them from
      // the domain.
      if (state == kKaspVmCannotPlace || state == kKaspVmPoweringOn || state == kVmStaysPut) {
         continue;
      }
      uint64_t hostId = vm->_currentHostId;
      if (hostId == kKaspNoId && state == kVmRunningMovable) {
         hostId = vm->_pendingHostId;
      }
      const KaspHost *host = domain.FindHost(hostId);
      if (!host) {
         // Removal waits until after the loop, as erasing from domain._vms here would invalidate
         // the iterator.
         orphans.push_back(vm);
         continue;
      }
      KaspObjectStats *entry = FindVmStats(id);
      if (!entry) {
         // A VM in another state keeps statistics it already has but gets no new entry, and its
         // _vmFlag14 is left alone.
         if (state != kKaspVmPoweredOn && state != kVmRunningMovable) {
            continue;
         }
         entry = &SetVmStats(id);
      }
      entry->objectId = id;
      // State 0 marks figures that were not filled yet. Figures from an earlier update are kept.
      if (entry->vmStats.state == 0) {
         bool notMultiplied = vm->_ftInfo && vm->_ftInfo->_isRr;
         // With 2000 MHz per core, a VM of 2 vCPUs gets 4000, while one with _isRr set gets 2000
         // however many vCPUs it has.
         int32_t cpu = notMultiplied ? host->_cpuUnitMhz : host->_cpuUnitMhz * vm->_numVcpus;
         // Widened before the multiplication: 2048 MB is 2^31 bytes, one more than an int32_t can
         // hold.
         int64_t memory = static_cast<int64_t>(vm->_memSizeMb) * 1048576;
         entry->vmStats.Init(cpu, memory, 0);
         LodunStats sample;
         // Rounds up to whole MB: exactly 1024 MB stays 1024, and one byte more gives 1025.
         float memMb = static_cast<float>((entry->vmStats.mem[0].load() + 0xFFFFF) >> 20);
         float cpuFigure = static_cast<float>(entry->vmStats.cpu[2].load());
         // One sample stands in for a history, so the derived figures start at the configured
         // size, such as a demandNow of 4000 and a memAvg of 1024.
         sample.AddSample(false, domain._snapshotTime, cpuFigure, cpuFigure, memMb);
         LodunDerivedVmStats::Compute(sample, options, entry->derived);
      }
      vm->_vmFlag14 = true;
   }
   for (const auto &vm : orphans) {
      domain.RemoveVm(vm.GetPtr());
   }
   // Must follow the removals, so that the statistics of the VMs just removed go too.
   Prune(domain);
}

void KaspDomainStats::Dump(FILE *file) const {
   DumpEntries(file, "KaspDomainStats::_hostStats", _hostStats, [&](const LodunHostStats &s) { s.Dump(file); });
   DumpEntries(file, "KaspDomainStats::_vmStats", _vmStats, [&](const KaspObjectStats &s) {
      fprintf(file, "KaspObjectStats:\t%lu\n", static_cast<unsigned long>(s.objectId));
      s.vmStats.Dump(file);
      s.derived.Dump(file);
   });
   DumpEntries(file, "KaspDomainStats::_datastoreStats", _datastoreStats,
               [&](const Brask::Ref<KaspDataStoreStats> &s) { s->Dump(file); });
   DumpEntries(file, "KaspDomainStats::_rivkStats", _rivkStats, [&](const KaspRivkStoreStats &s) { s.Dump(file); });
   DumpEntries(file, "KaspDomainStats::_vmCpuMemPercentiles", _vmCpuMemPercentiles,
               [&](const Brask::Ref<KaspVmCpuMemStats> &s) { s->Dump(file); });
}

namespace {

// Reads the object-statistics record of one VM entry.
struct ObjectStatsReader {
   // A KaspObjectStats has no Read of its own, so this wraps the entry for ReadEntries. The object
   // id is stored only after the whole record has matched.
   KaspObjectStats &entry;
   bool Read(FILE *file) {
      uint64_t objectId;
      if (!Scan(file, "KaspObjectStats:\t%lu\n", &objectId) || !entry.vmStats.Read(file) || !entry.derived.Read(file)) {
         return false;
      }
      entry.objectId = objectId;
      return true;
   }
};

}  // namespace

// The sections must come in the order Dump writes them. The first one that fails ends the chain,
// and the maps after it are not touched.
bool KaspDomainStats::Read(FILE *file) {
   return ReadEntries(file, "KaspDomainStats::_hostStats", _hostStats,
                      [](auto &map, uint64_t key) -> LodunHostStats & { return map.try_emplace(key).first->second; }) &&
          ReadEntries(file, "KaspDomainStats::_vmStats", _vmStats,
                      [](auto &map, uint64_t key) { return ObjectStatsReader{map.try_emplace(key).first->second}; }) &&
          ReadEntries(file, "KaspDomainStats::_datastoreStats", _datastoreStats,
                      [](auto &map, uint64_t key) -> KaspDataStoreStats & { return CountedEntry(map, key); }) &&
          ReadEntries(file, "KaspDomainStats::_rivkStats", _rivkStats,
                      [](auto &map, uint64_t key) -> KaspRivkStoreStats & { return map[key]; }) &&
          ReadEntries(file, "KaspDomainStats::_vmCpuMemPercentiles", _vmCpuMemPercentiles,
                      [](auto &map, uint64_t key) -> KaspVmCpuMemStats & { return CountedEntry(map, key); });
}

// ---------------------------------------------------------------------------------------------
// Service provider

uint64_t KaspNowMicros() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros()); }

KaspSpi::KaspSpi(const Brask::Ref<KaspRebalanceModule> &owner, const Brask::Ref<KaspDomainConfig> &domainConfig,
                 const Brask::Ref<KaspDomainStats> &domainStats)
    : domain(domainConfig), module(owner), stats(domainStats) {}

// The domain is emptied even when others still hold references to it; the statistics merely lose
// one reference.
KaspSpi::~KaspSpi() {
   if (domain) {
      domain->Clear();
   }
}

// Only the period and the time go into this line; the domain and the statistics have their own
// Dump.
void KaspSpi::Dump(FILE *file) const {
   fprintf(file, "KaspSpi\t%d\t%lu\n", periodSecs, static_cast<unsigned long>(now));
}

bool KaspSpi::Read(FILE *file) { return Scan(file, "KaspSpi\t%d\t%lu\n", &periodSecs, &now); }
