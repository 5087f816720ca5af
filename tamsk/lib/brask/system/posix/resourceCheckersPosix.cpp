#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/resourceChecker.h"

namespace Brask {
namespace System {

namespace {

// Soft and hard limit both become n; failures are logged and otherwise ignored.
void SetLimit(int resource, int32_t n, Service::Logger *logger, bool newline) {
   rlimit limit;
   limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(static_cast<int64_t>(n));
   const std::string end = newline ? "\n" : "";
   if (setrlimit(resource, &limit) != 0) {
      const int err = errno;
      if (logger->level >= Service::kLogError) {
         Service::Log(logger, Service::kLogError, ("Failed to set system limit to %1, reason: %2" + end).c_str(),
                      std::to_string(n), std::strerror(err));
      }
   } else if (logger->level >= Service::kLogInfo) {
      Service::Log(logger, Service::kLogInfo, ("Set system limit to %1" + end).c_str(), std::to_string(n));
   }
}

std::string Hex(unsigned long v) {
   char buf[32];
   std::snprintf(buf, sizeof buf, "%lx", v);
   return buf;
}

// Sum of the readable mappings, in KiB.
int64_t ReadMaps(const std::string &path) {
   std::ifstream in(path);
   if (!in) {
      if (Service::GetDefaultLogger()->level >= Service::kLogError) {
         Service::Log(Service::GetDefaultLogger(), Service::kLogError,
                      "Memory size calculation failed - cannot open %1", path);
      }
      return -1;
   }
   unsigned long total = 0;
   unsigned long start = 0;
   while (in >> std::hex >> start) {
      char c = 0;
      in.get(c);
      if (c != '-') {
         if (Service::GetDefaultLogger()->level >= Service::kLogWarning) {
            Service::Log(Service::GetDefaultLogger(), Service::kLogWarning,
                         "Memory size calculation questionable: unexpected character %1 "
                         "after range start address %2",
                         std::string(1, c), Hex(start));
         }
      } else {
         unsigned long end = 0;
         if (!(in >> std::hex >> end)) {
            if (Service::GetDefaultLogger()->level >= Service::kLogWarning) {
               Service::Log(Service::GetDefaultLogger(), Service::kLogWarning,
                            "Memory size calculation questionable: Failed to read end for "
                            "range starting with %1",
                            Hex(start));
            }
            break;
         }
         char perm = 0;
         in >> perm;
         if (perm == 'r') {
            total += end - start;
         }
      }
      in.ignore(4096, '\n');
   }
   if (total == 0 && Service::GetDefaultLogger()->level >= Service::kLogError) {
      Service::Log(Service::GetDefaultLogger(), Service::kLogError,
                   "Memory size calculation questionable: 0 memory usage reported");
   }
   return static_cast<int64_t>(total / 1024);
}

// The kernel's "VmSize:" value in kB; 0 when there is none.
int64_t ReadStatus(const std::string &path) {
   FILE *f = std::fopen(path.c_str(), "r");
   if (!f) {
      return -1;
   }
   char line[4096];
   long value = 0;
   while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmSize: %ld", &value) == 1) {
         std::fclose(f);
         return value;
      }
   }
   std::fclose(f);
   return 0;
}

}  // namespace

MemoryChecker::MemoryChecker(std::string sourcePath)
    : ResourceChecker("Memory checker"), _source(std::move(sourcePath)) {}

std::string MemoryChecker::DefaultSource() {
#if defined(__aarch64__)
   return "/proc/self/status";
#else
   return "/proc/self/maps";
#endif
}

int64_t MemoryChecker::ReadValue() {
   // The status file names its value; the maps file is summed.
   if (_source.size() >= 6 && _source.compare(_source.size() - 6, 6, "status") == 0) {
      return ReadStatus(_source);
   }
   return ReadMaps(_source);
}

int64_t MemoryChecker::GetCurrentValue() {
   const int64_t value = ReadValue();
   if (value == -1) {
      Log(Service::kLogError, "Unable to retrieve memory usage.Stopping memory checker.");
      // Called from Check, which holds the checker lock: taking it again would deadlock.
      StopLocked();
   }
   return value;
}

void MemoryChecker::SetSystemLimit(int32_t limit) { SetLimit(RLIMIT_AS, limit, _logger.GetPtr(), true); }

HandleChecker::HandleChecker() : ResourceChecker("Handle checker") {}

void HandleChecker::SetSystemLimit(int32_t limit) { SetLimit(RLIMIT_NOFILE, limit, _logger.GetPtr(), false); }

}  // namespace System
}  // namespace Brask
