#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/resourceChecker.h"

namespace Brask {
namespace System {

namespace {

// Before main, so that no thread has an arena of its own yet.
[[maybe_unused]] const bool kAllocatorBounded = (BoundAllocatorArenas(), true);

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

// Sum of the readable mappings of the maps file's text, in KiB.
int64_t SumMaps(const std::string &content) {
   std::istringstream in(content);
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

// The kernel's "VmSize:" value of the status file's text, in kB; 0 when there is none.
int64_t FindVmSize(const std::string &content) {
   std::istringstream in(content);
   std::string line;
   long value = 0;
   while (std::getline(in, line)) {
      if (std::sscanf(line.c_str(), "VmSize: %ld", &value) == 1) {
         return value;
      }
   }
   return 0;
}

bool IsStatusFile(const std::string &path) {
   return path.size() >= 6 && path.compare(path.size() - 6, 6, "status") == 0;
}

}  // namespace

void BoundAllocatorArenas() {
   // The memory figure sums the readable mappings. Left alone, the allocator gives threads that
   // allocate at once arenas of their own (up to eight per core), and an arena's heap keeps the
   // pages it once grew to mapped readable however much is freed in it, so a burst of work over
   // many threads (handshakes of strangers, say) raises the figure for good. With the one main
   // arena, whose top goes back to the system as it empties, the figure follows what is in use.
   mallopt(M_ARENA_MAX, 1);
   // Fixed, not adjusted to the largest block freed so far: one big block freed once would
   // otherwise raise how much free top the heap keeps to tens of megabytes. Fixing it also fixes
   // the size above which blocks get mappings of their own (until the program sets its own).
   mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

MemoryChecker::MemoryChecker(std::string sourcePath)
    : ResourceChecker("Memory checker"), _source(std::move(sourcePath)) {}

MemoryChecker::~MemoryChecker() {
   if (_fd >= 0) {
      ::close(_fd);
   }
}

std::string MemoryChecker::DefaultSource() {
#if defined(__aarch64__)
   return "/proc/self/status";
#else
   return "/proc/self/maps";
#endif
}

bool MemoryChecker::ReadSource(std::string &content, int &error) {
   if (_fd < 0) {
      _fd = ::open(_source.c_str(), O_RDONLY | O_CLOEXEC);
      if (_fd < 0) {
         error = errno;
         if (!IsStatusFile(_source) && Service::GetDefaultLogger()->level >= Service::kLogError) {
            Service::Log(Service::GetDefaultLogger(), Service::kLogError,
                         "Memory size calculation failed - cannot open %1", _source);
         }
         return false;
      }
   } else if (::lseek(_fd, 0, SEEK_SET) != 0) {
      error = errno;
      ::close(_fd);
      _fd = -1;
      return false;
   }
   char buffer[16384];
   for (;;) {
      const ssize_t n = ::read(_fd, buffer, sizeof buffer);
      if (n == 0) {
         return true;
      }
      if (n < 0) {
         error = errno;
         if (error == EINTR) {
            continue;
         }
         return false;
      }
      content.append(buffer, static_cast<size_t>(n));
   }
}

int64_t MemoryChecker::GetCurrentValue() {
   std::string content;
   int error = 0;
   if (ReadSource(content, error)) {
      // The status file names its value; the maps file is summed.
      return IsStatusFile(_source) ? FindVmSize(content) : SumMaps(content);
   }
   if (error != ENOENT && error != ENOTDIR) {
      // Short of descriptors or memory for a moment (a flood of connections, say): stopping now
      // would leave the process unwatched for good, just when it may need it most.
      Log(Service::kLogWarning, FormatToString("Unable to retrieve memory usage (%1); trying again at the next check.",
                                               std::strerror(error)));
      return -1;
   }
   Log(Service::kLogError, "Unable to retrieve memory usage.Stopping memory checker.");
   // Called from Check, which holds the checker lock: taking it again would deadlock.
   StopLocked();
   return -1;
}

void MemoryChecker::SetSystemLimit(int32_t limit) { SetLimit(RLIMIT_AS, limit, _logger.GetPtr(), true); }

HandleChecker::HandleChecker() : ResourceChecker("Handle checker") {}

void HandleChecker::SetSystemLimit(int32_t limit) { SetLimit(RLIMIT_NOFILE, limit, _logger.GetPtr(), false); }

}  // namespace System
}  // namespace Brask
