#pragma once

/* The host's cluster file system as the agent's cluster code relies on it, over a Linux file system.
 * Every call behaves as its POSIX namesake (result and errno), with two additions of the host's
 * file system:
 *  - an open whose flags hold HOSTFS_O_EXCLUSIVE_LOCK drops that flag, opens, then takes the file's
 *    exclusive lock without waiting; a file that another open already holds so is closed again and
 *    the open fails with EBUSY. The lock is a lease of the HOST, not of the opening process: within
 *    a host it lasts while the descriptor is open in a live process (closing it, or the end of the
 *    process, frees it), a stopped process included; towards the other hosts it lasts while the
 *    holder's host renews it (HostFs_RenewLeases). A lapse is judged by monotonic clocks, each
 *    host by its own, never by comparing two hosts' clocks: another host's open takes the lock
 *    (the file's data is kept) once the record has not changed for HOSTFS_LEASE_SECONDS of that
 *    host's clock since it or its host's renewer (which watches the records beside the host's
 *    own) saw it change (a first look counts as a change); the holder's host
 *    judges its own lease by its clock since its last renewal, and a holder that can see neither
 *    its record nor whether the path still names its file (its host lost the storage for new
 *    opens) by its clock since its open where none was renewed. From the moment another host may
 *    take the lock (the holder's own lease past its time, or a taker's claim in the record, which
 *    comes before it copies the file), every I/O call on the old holder's descriptor fails with
 *    EIO, as the host reports a lost lock: a call is answered as done only when the lock stood
 *    after it was made. A host is the mount namespace the process runs in (each harness host has
 *    its own). The lease is a small record beside the file (".NAME.hostfs-lease") naming the
 *    holder, with its renewals counted in it; the host's exclusive opens are listed under
 *    "/run/hostfs/HOST/" for its renewer. The record changes hands by a rename from its name,
 *    which one process alone can do: a close or a renewal removes only its own record, and of two
 *    hosts taking one lapsed lock at once one gets it and the other EBUSY. The renewer removes the
 *    record of a process that ended only while no live process holds the file's lock: a taker that
 *    ended at its claim leaves the claim to lapse as any, to its own host's opens too. A lock that
 *    no record names (a process locked the file outside the leases) is taken as a lapsed lease
 *    once a host has seen it so for HOSTFS_LEASE_SECONDS of its clock.
 *  - a test can make calls on a path fail with a chosen errno (HostFs_InjectError): EIO on the I/O
 *    calls of a path's descriptors is how the host reports a lost lock.
 * The signatures below are ours. */

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTFS_O_EXCLUSIVE_LOCK 0x10000000

/* A lease not renewed for this long is free to another host; a host renews its leases every
 * HOSTFS_RENEW_SECONDS, so that three renewals in a row can be late or lost before it lapses. */
#define HOSTFS_LEASE_SECONDS 12
#define HOSTFS_RENEW_SECONDS 3

int HostFs_Open(const char *path, int flags, mode_t mode);
int HostFs_Close(int fd);
ssize_t HostFs_Read(int fd, void *buffer, size_t length);
ssize_t HostFs_Write(int fd, const void *buffer, size_t length);
off64_t HostFs_Lseek(int fd, off64_t offset, int whence);
int HostFs_Fsync(int fd);
int HostFs_Fstat(int fd, struct stat64 *record);
int HostFs_Stat(const char *path, struct stat64 *record);
int HostFs_Mkdir(const char *path, mode_t mode);
int HostFs_Unlink(const char *path);
int HostFs_Rename(const char *oldPath, const char *newPath);

/* The host's side of its leases, what its kernel does: renews every exclusive lock of this host that
 * a live process holds open, and frees those of processes that have ended. A process of the host
 * other than the holders (the host-management service) calls it every HOSTFS_RENEW_SECONDS, so
 * that a stopped holder keeps its locks and a stopped host loses them. Storage that hangs holds up
 * the renewals on it alone: each runs on a thread of its own, and the call waits for them at most
 * a second. Returns how many locks it renewed. */
int HostFs_RenewLeases(void);

/* For tests: from now on this process acts as the named host (NULL: the host it runs in), its
 * exclusive opens listed under registryDir (NULL: "/run/hostfs/HOST"). Descriptors opened before
 * keep the host they were opened as. */
void HostFs_SetTestHost(const char *host, const char *registryDir);
/* For tests: the named host's monotonic and wall clocks read these (microseconds) instead of the
 * system's; 0 and 0 give the host the system's again, a NULL host gives every host the system's.
 * Leases read only the monotonic clock. */
void HostFs_SetTestClock(const char *host, int64_t monotonicMicros, int64_t wallMicros);

/* For tests: called at the steps where a lease changes hands, so that a test can act as another
 * host right there: "take" (an open has judged another host's lock lapsed), "claimed" (its claim is
 * in the record, the file not copied yet), "copied" (the copy is not in the file's place yet),
 * "drop" (a close has read its record, not removed it yet), "renew" (a renewal has read its
 * record, not written or removed it yet). NULL: none. */
typedef void (*HostFs_StepHook)(const char *step, void *context);
void HostFs_SetTestStepHook(HostFs_StepHook hook, void *context);

/* The calls an injected error applies to. */
enum {
   HOSTFS_CALL_OPEN = 1 << 0,
   HOSTFS_CALL_READ = 1 << 1,
   HOSTFS_CALL_WRITE = 1 << 2,
   HOSTFS_CALL_SEEK = 1 << 3,
   HOSTFS_CALL_FSYNC = 1 << 4,
   HOSTFS_CALL_FSTAT = 1 << 5,
   HOSTFS_CALL_STAT = 1 << 6,
   HOSTFS_CALL_MKDIR = 1 << 7,
   HOSTFS_CALL_UNLINK = 1 << 8,
   HOSTFS_CALL_RENAME = 1 << 9,
   /* Every call on a descriptor but close. */
   HOSTFS_CALL_IO = HOSTFS_CALL_READ | HOSTFS_CALL_WRITE | HOSTFS_CALL_SEEK | HOSTFS_CALL_FSYNC | HOSTFS_CALL_FSTAT,
};

/* For tests: the next count calls of the kinds in calls on the path (a path call naming it, either
 * path of a rename, or a call on a descriptor opened with that exact path string, whether open now
 * or later) fail with error without reaching the system; count < 0 until cleared. A new rule for a
 * path replaces its old one; error 0 removes it. */
void HostFs_InjectError(const char *path, unsigned calls, int error, int count);
/* The same, but the first skip calls the rule matches pass before it starts failing. */
void HostFs_InjectErrorAfter(const char *path, unsigned calls, int error, int count, int skip);
/* Clears every rule and every count. */
void HostFs_ClearErrors(void);

/* For tests: from now on (on != 0, from zero again) or no longer (on == 0), the calls made on the
 * path as a rule would see them are counted, failing ones included; HostFs_CallCount tells how
 * many calls of the kinds in calls there were. */
void HostFs_CountCalls(const char *path, int on);
int HostFs_CallCount(const char *path, unsigned calls);

/* For tests: while a path is held, writes on descriptors opened with that exact path string wait
 * until it is released (hold 0); HostFs_HeldWrites tells how many wait now. */
void HostFs_HoldWrites(const char *path, int hold);
int HostFs_HeldWrites(const char *path);

#ifdef __cplusplus
}
#endif
