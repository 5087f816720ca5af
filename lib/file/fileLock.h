// Shared and exclusive possession of a file by name, through a lock directory beside it that other
// processes and other hosts on a shared file system take part in.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct MsgList;
typedef struct FileLockToken FileLockToken;

#define FILELOCK_WAIT_FOREVER 0xFFFFFFFFu

// Null with *error set on failure; a time-out is EAGAIN.
FileLockToken *FileLock_Lock(const char *filePath, int readOnly, uint32_t maxWaitMs, int *error, struct MsgList **msgs);
// The token is released in every case.
int FileLock_Unlock(FileLockToken *token, int *error, struct MsgList **msgs);

#ifdef __cplusplus
}
#endif
