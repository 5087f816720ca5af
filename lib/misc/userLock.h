#pragma once

/*
 * Named user-level locks of the C base library. Every lock has a name, a rank and a serial number
 * for diagnosis; the rank documents the expected order and is never checked. Both kinds may be
 * re-acquired by the thread that holds them. Destroying a held lock dumps it and panics.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MXUserRecLock MXUserRecLock;
typedef struct MXUserExclLock MXUserExclLock;

/* A null name becomes "R-%p" (or "X-%p") of the creator's return address. */
MXUserRecLock *MXUser_CreateRecLock(const char *name, uint32_t rank);
MXUserExclLock *MXUser_CreateExclLock(const char *name, uint32_t rank);
/* The lock stored at *storage, created and installed by compare-and-swap on first use. */
MXUserRecLock *MXUser_CreateSingletonRecLock(MXUserRecLock **storage, const char *name, uint32_t rank);
MXUserExclLock *MXUser_CreateSingletonExclLock(MXUserExclLock **storage, const char *name, uint32_t rank);

void MXUser_AcquireRecLock(MXUserRecLock *lock);
void MXUser_ReleaseRecLock(MXUserRecLock *lock);
void MXUser_AcquireExclLock(MXUserExclLock *lock);
void MXUser_ReleaseExclLock(MXUserExclLock *lock);

/* Null is accepted. A recursive lock is destroyed when its last reference goes. */
void MXUser_DestroyRecLock(MXUserRecLock *lock);
void MXUser_DestroyExclLock(MXUserExclLock *lock);

/* Called by Panic first thing. */
void MXUser_SetInPanic(void);

#ifdef __cplusplus
}
#endif
