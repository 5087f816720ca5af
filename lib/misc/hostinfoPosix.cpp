#include "lib/misc/hostinfo.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"

// TODO: privilege 0 should read with effective root rights (Id_EnterRoot/Id_LeaveRoot) and names
// should pass the code-set conversion once those exist; this machine's paths are already UTF-8.
extern "C" char *Hostinfo_GetModulePath(unsigned int privilege) {
   if (privilege != 0 && privilege != 1) {
      Log_Warning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
      return nullptr;
   }
   char path[PATH_MAX];
   ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
   if (len < 0) {
      Log_Warning("HOSTINFO: %s: readlink failed: %s\n", "Hostinfo_GetModulePath", strerror(errno));
      return nullptr;
   }
   path[len] = '\0';
   return strdup(path);
}

extern "C" char *Hostinfo_GetModuleOfAddress(const void *addr) {
   Dl_info info;
   if (dladdr(addr, &info) == 0 || info.dli_fname == nullptr) {
      return nullptr;
   }
   return strdup(info.dli_fname);
}
