#pragma once

// POSIX calls that take and return UTF-8. Paths are converted to the current code set right before
// the call; a path that cannot be converted fails with EINVAL. errno is what the call left.

#include <dirent.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int Posix_Open(const char *pathName, int flags, ...);
FILE *Posix_Fopen(const char *pathName, const char *mode);
int Posix_Stat(const char *pathName, struct stat *statBuf);
int Posix_Lstat(const char *pathName, struct stat *statBuf);
int Posix_Rename(const char *fromPathName, const char *toPathName);
int Posix_Unlink(const char *pathName);
int Posix_Rmdir(const char *pathName);
int Posix_Access(const char *pathName, int mode);
int Posix_EuidAccess(const char *pathName, int mode);
int Posix_Mkdir(const char *pathName, mode_t mode);
DIR *Posix_OpenDir(const char *pathName);
int Posix_Statfs(const char *pathName, struct statfs *statfsBuf);
char *Posix_RealPath(const char *pathName);
char *Posix_ReadLink(const char *pathName);
// dlopen of a UTF-8 path (null passes through); errno is that of the load.
void *Posix_Dlopen(const char *pathName, int flags);

// The value stays valid until the variable has changed twice.
const char *Posix_Getenv(const char *name);

// The returned entry is shared by both calls and replaced by the next one.
struct passwd *Posix_Getpwnam(const char *name);
struct passwd *Posix_Getpwuid(uid_t uid);
int Posix_GetpwuidR(uid_t uid, struct passwd *pw, char *buf, size_t size, struct passwd **ppw);
void Posix_Endpwent(void);

#ifdef __cplusplus
}
#endif
