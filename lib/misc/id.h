#pragma once

// Identity switching. The raw system calls change the identity of the calling thread only, so a
// thread that raises its rights does not raise them for the others.

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int Id_SetGid(gid_t gid);
int Id_SetThreadUids(uid_t realUid, uid_t effectiveUid, uid_t savedUid);
// Returns the previous effective uid, or (uid_t)-1 when it already was root.
uid_t Id_EnterRoot(void);
void Id_LeaveRoot(uid_t uid);
bool Id_IsPrivilegedProcess(void);

#ifdef __cplusplus
}
#endif
