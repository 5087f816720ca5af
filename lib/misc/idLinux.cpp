#include "lib/misc/id.h"

#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/misc/libPanic.h"

int Id_SetGid(gid_t gid) { return static_cast<int>(syscall(SYS_setgid, gid)); }

int Id_SetThreadUids(uid_t realUid, uid_t effectiveUid, uid_t savedUid) {
   return static_cast<int>(syscall(SYS_setresuid, realUid, effectiveUid, savedUid));
}

uid_t Id_EnterRoot(void) {
   uid_t euid = geteuid();
   if (euid == 0) {
      return static_cast<uid_t>(-1);
   }
   if (euid == static_cast<uid_t>(-1)) {
      LibPanic("VERIFY %s:%d\n", __FILE__, __LINE__);
   }
   Id_SetThreadUids(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
   return euid;
}

void Id_LeaveRoot(uid_t uid) {
   if (uid != static_cast<uid_t>(-1) && uid != geteuid()) {
      Id_SetThreadUids(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1));
   }
}

bool Id_IsPrivilegedProcess(void) {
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
