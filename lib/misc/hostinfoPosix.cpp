#include "lib/misc/hostinfo.h"

#include <dlfcn.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/log/log.h"
#include "lib/misc/err.h"
#include "lib/misc/id.h"
#include "lib/misc/posix.h"
#include "lib/misc/utilMem.h"
#include "lib/unicode/codeset.h"
#include "lib/unicode/unicode.h"

namespace {

// 0 = not yet known, 1 = no, 2 = yes.
std::atomic<int> gHypervisorKernel{0};
// -1 = not yet known, 0 = no, 1 = yes.
std::atomic<int> gSimulatedHost{-1};

}  // namespace

bool Hostinfo_IsHypervisorKernel(void) {
   int known = gHypervisorKernel.load(std::memory_order_relaxed);
   if (known == 0) {
      struct utsname u;
      known = uname(&u) == 0 && strcmp(u.sysname, "Skarnel") == 0 ? 2 : 1;
      gHypervisorKernel.store(known, std::memory_order_relaxed);
   }
   return known == 2;
}

bool Hostinfo_IsSimulatedHost(void) {
   int known = gSimulatedHost.load(std::memory_order_relaxed);
   if (known < 0) {
      known = access(HOSTINFO_SIMULATED_HOST_MARKER, F_OK) == 0 ? 1 : 0;
      gSimulatedHost.store(known, std::memory_order_relaxed);
   }
   return known == 1;
}

uint64_t Hostinfo_MonotonicNanos(void) {
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

char *Hostinfo_GetModulePath(uint32_t privilege) {
   if (privilege != 0 && privilege != 1) {
      Log_Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
      return nullptr;
   }
   uid_t saved = privilege == 0 ? Id_EnterRoot() : static_cast<uid_t>(-1);
   char *path = Posix_ReadLink("/proc/self/exe");
   int error = errno;
   if (privilege == 0) {
      Id_LeaveRoot(saved);
   }
   if (path == nullptr) {
      Log_Warning("HOSTINFO: %s: readlink failed: %s\n", "Hostinfo_GetModulePath", Err_ErrnoText(error));
   }
   return path;
}

char *Hostinfo_GetModuleOfAddress(const void *address) {
   Dl_info info;
   if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
      return nullptr;
   }
   return Unicode_AllocWithLength(info.dli_fname, -1, STRING_ENCODING_DEFAULT);
}

int Hostinfo_ProcessExists(pid_t pid) {
   if (kill(pid, 0) == 0 || errno == EPERM) {
      return 1;
   }
   return errno == ESRCH ? 0 : 2;
}

char *Hostinfo_GetFullHostName(void) {
   struct utsname u;
   if (uname(&u) != 0 || u.nodename[0] == '\0') {
      return nullptr;
   }
   const char *name = u.nodename;
   struct hostent entry;
   struct hostent *result = nullptr;
   char work[1024];
   int herr = 0;
   if (gethostbyname_r(u.nodename, &entry, work, sizeof work, &result, &herr) == 0 && result != nullptr &&
       result->h_name != nullptr) {
      name = result->h_name;
   }
   if (!CodeSet_IsValidUTF8String(name)) {
      return nullptr;
   }
   return Util_SafeStrdup(name);
}

namespace {

// 0 when no interface has an address; -1 for an unexpected failure, with errno.
int ObtainHardwareID(uint64_t *hardwareId) {
   for (unsigned i = 0; i < 8; i++) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) {
         return -1;
      }
      struct ifreq ifr;
      memset(&ifr, 0, sizeof ifr);
      snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth%u", i);
      int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
      int error = errno;
      close(fd);
      if (rc == 0) {
         uint64_t value = 0;
         memcpy(&value, ifr.ifr_hwaddr.sa_data, 6);
         *hardwareId = value;
         return 0;
      }
      if (error != ENODEV) {
         Log_Warning("%s unexpected failure: %d.\n", "ObtainHardwareID", error);
         errno = error;
         return -1;
      }
   }
   *hardwareId = 0;
   return 0;
}

std::atomic<uint32_t> gHostNameHash{0};
std::atomic<uint64_t> gHardwareId{0};
std::atomic<bool> gMachineIdKnown{false};

}  // namespace

void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID) {
   if (!gMachineIdKnown.load(std::memory_order_acquire)) {
      uint32_t hash = 0;
      char *name = Hostinfo_GetFullHostName();
      if (name == nullptr) {
         Log_Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
      } else {
         hash = 5381;
         for (const unsigned char *p = reinterpret_cast<unsigned char *>(name); *p != '\0'; p++) {
            hash = hash * 33 + *p;
         }
         free(name);
      }
      uint64_t hardware = 0;
      if (ObtainHardwareID(&hardware) != 0) {
         Log_Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
                     Err_ErrnoText(errno));
         hardware = 0;
      }
      // Racing threads compute the same values, so the first to publish wins and the rest agree.
      uint32_t noHash = 0;
      gHostNameHash.compare_exchange_strong(noHash, hash);
      uint64_t noHardware = 0;
      gHardwareId.compare_exchange_strong(noHardware, hardware);
      gMachineIdKnown.store(true, std::memory_order_release);
   }
   *hostNameHash = gHostNameHash.load(std::memory_order_relaxed);
   *hostHardwareID = gHardwareId.load(std::memory_order_relaxed);
}
