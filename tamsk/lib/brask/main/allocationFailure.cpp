// What the process does when memory runs out: one thread logs the kernel's view of this
// process's memory and panics; every other failing thread waits for the end.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace Service {

namespace {

std::atomic<uint32_t> gFailures{0};
std::atomic<uint64_t> gHandlingThread{0};
char gDumpBuffer[4096];
const char kMessage[] = "Unable to allocate memory";

void LogError(const char *format, const char *text) {
   Logger *log = GetDefaultLogger();
   if (log->level >= kLogError) {
      Log(log, kLogError, format, text);
   }
}

}  // namespace

bool DumpFileToLog(const char *path) {
   int fd = ::open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   LogError("Dumping %1", path);
   for (;;) {
      ssize_t n = ::read(fd, gDumpBuffer, sizeof gDumpBuffer - 1);
      if (n == 0) {
         ::close(fd);
         return true;
      }
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         LogError("Read failed: %1", std::strerror(errno));
         ::close(fd);
         return false;
      }
      gDumpBuffer[n] = '\0';
      LogError("%1", gDumpBuffer);
   }
}

// Only this process's own files: other processes' maps are none of its business.
void DumpMemoryState() {
   DumpFileToLog("/proc/meminfo");
   DumpFileToLog("/proc/self/limits");
   DumpFileToLog("/proc/self/maps");
   DumpFileToLog("/proc/self/smaps");
}

void OnAllocationFailure() {
   uint64_t self = System::GetCurrentThreadId();
   if (gFailures.fetch_add(1) != 0) {
      if (gHandlingThread.load() == self) {
         System::Abort();
      }
      for (;;) {
         ::usleep(999999);
      }
   }
   gHandlingThread = self;
   LogError("%1", kMessage);
   DumpMemoryState();
   System::PanicAbort(kMessage);
}

}  // namespace Service
}  // namespace Brask
