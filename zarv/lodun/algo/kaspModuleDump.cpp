// The module's own record and the dump file of a placement run: version, module, service provider,
// domain and statistics, then the run's input and its results.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRecommendation.h"

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogWarning;

const char *const kDumpKindNames[] = {"proposeResActions", "proposeNonResActions",  "mapVm",
                                      "sioProposeActions", "sioProposeEvacuations", "sioMapVm"};

// A new file at path, or, when a dump of the same second is there already, at path.1, path.2 ...
// (the trim's "*.dump*" pattern still counts them); none when no name can be created.
FILE *CreateExclusive(std::string &path) {
   std::string candidate = path;
   for (int n = 1; n <= 1000; ++n) {
      int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
         FILE *file = fdopen(fd, "wb");
         if (!file) {
            close(fd);
            unlink(candidate.c_str());
            return nullptr;
         }
         path = candidate;
         return file;
      }
      if (errno != EEXIST) {
         return nullptr;
      }
      candidate = path + "." + std::to_string(n);
   }
   return nullptr;
}

}  // namespace

void KaspModule::Dump(FILE *file) const {
   GetOptions().Dump(file);
   fprintf(file, "KaspModule\t%d\n", networkAware ? 1 : 0);
}

bool KaspModule::Read(FILE *file) {
   auto options = Brask::MakeRef<KaspOptions>(GetOptions().GetDumpDirectory());
   if (!options->Read(file)) {
      return false;
   }
   SetOptions(Brask::MakeRef<ClusterConfigInternal>(options));
   int32_t flag = 0;
   if (!KaspDump::Scan(file, "KaspModule\t%d\n", &flag)) {
      return false;
   }
   networkAware = flag != 0;
   return true;
}

void KaspRebalanceModule::Dump(FILE *file) const {
   fprintf(file, "KaspRebalanceModule\t%d\t%d\t%d\n", requiredFailoverCpu, requiredFailoverMem, strict ? 1 : 0);
   KaspModule::Dump(file);
}

bool KaspRebalanceModule::Read(FILE *file) {
   int32_t cpu = 0, mem = 0, strictFlag = 0;
   if (!KaspDump::Scan(file, "KaspRebalanceModule\t%d\t%d\t%d\n", &cpu, &mem, &strictFlag)) {
      return false;
   }
   requiredFailoverCpu = cpu;
   requiredFailoverMem = mem;
   strict = strictFlag != 0;
   return KaspModule::Read(file);
}

FILE *KaspDumpAppendOpen(const std::string &path, const char *what) {
   FILE *file = fopen(path.c_str(), "ab");
   if (!file) {
      Brask::Service::Log(KaspLogger(), kLogError, "Cannot dump to %1 for %2", path, what);
   }
   return file;
}

void KaspDumpClose(const std::string &path, FILE *file) {
   if (fclose(file) == 0) {
      return;
   }
   int error = errno;
   Brask::Service::Log(KaspLogger(), kLogWarning, "Closing the dump failed for %1 with error %2. Deleting the file",
                       path, std::string(strerror(error)));
   if (access(path.c_str(), F_OK) == 0) {
      unlink(path.c_str());
   }
}

std::string KaspRebalanceModule::OpenDump(uint32_t kind, KaspDomainConfig &domain, KaspDomainStats &stats) {
   const KaspOptions &options = GetOptions();
   if (kind >= sizeof kDumpKindNames / sizeof kDumpKindNames[0] || options.IntOption(KaspOptions::kDumpSpace) == 0 ||
       (kind == 2 && !options.BoolOption(KaspOptions::kKaspdumpMapVm)) ||
       (kind == 0 && !options.BoolOption(KaspOptions::kKaspdumpResActions))) {
      return std::string();
   }
   std::string path;
   options.GetDumpFileName(domain._snapshotTime, kDumpKindNames[kind], path);
   FILE *file = CreateExclusive(path);
   if (!file) {
      Brask::Service::Log(KaspLogger(), kLogError, "Cannot dump domain %1", path);
      return std::string();
   }
   fprintf(file, "VERSION\t%d %d\n", 247, GetVersion());
   Dump(file);
   if (spi) {
      spi->now = spi->GetNow();
      spi->Dump(file);
   }
   domain.Dump(file);
   stats.Dump(file);
   KaspDumpClose(path, file);
   Brask::Service::Log(KaspLogger(), kLogInfo, "Kaspdump written: %1", path);
   return path;
}

void KaspRebalanceModule::DumpMapVmInput(const std::string &path, const Groups &groups, uint32_t mode) {
   FILE *file = KaspDumpAppendOpen(path, "MapVm input");
   if (!file) {
      return;
   }
   fprintf(file, "InputMapVm\t1\t%d\t", static_cast<int32_t>(mode));
   fprintf(file, "%zu\n", groups.size());
   for (const auto &group : groups) {
      group->Dump(file);
   }
   KaspDumpClose(path, file);
}

void KaspRebalanceModule::DumpResults(const std::string &path, uint32_t result,
                                      const Recommendations &recommendations) {
   FILE *file = KaspDumpAppendOpen(path, "recommendations");
   if (!file) {
      return;
   }
   fprintf(file, "Results\t%d\t", static_cast<int32_t>(result));
   KaspRecommendationList::AssignIndices(recommendations);
   fprintf(file, "%zu\n", recommendations.size());
   for (const auto &rec : recommendations) {
      rec->Dump(file);
   }
   KaspDumpClose(path, file);
}
