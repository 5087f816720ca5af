#include "lib/misc/id.h"

#include <sys/auxv.h>
#include <unistd.h>

extern "C" bool Id_IsPrivilegedProcess(void) {
   uid_t ruid, euid, suid;
   gid_t rgid, egid, sgid;
   if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
      return true;
   }
   if (ruid != euid || ruid != suid || rgid != egid || rgid != sgid) {
      return true;
   }
   return getauxval(AT_SECURE) != 0;
}
