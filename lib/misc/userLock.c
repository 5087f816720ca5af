/*
 * Implements two kinds of named lock on top of a plain pthread mutex, adding re-entry by the
 * holder and data for diagnosis. Both kinds go through the same Acquire and Release, which take
 * the mutex only for the outermost acquisition and count the nested ones. A common header carries
 * the name, signature, rank and serial number, and a dump function that is called before the panic
 * when a held lock is destroyed. The signature seed and the serial counter are shared by the whole
 * process and changed only by atomic operations.
 */
#include "lib/misc/userLock.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdlib.h>
#include <time.h>

#include "lib/log/log.h"
#include "lib/misc/libPanic.h"
#include "lib/misc/utilMem.h"
#include "lib/string/str.h"

#define MXUSER_TYPE_REC 2u
#define MXUSER_TYPE_EXCL 4u

/* Must stay the first member of both lock structs, since the dump functions cast a header pointer
   back to the lock. The name is a heap string owned by the lock and freed with it. */
typedef struct MXUserHeader {
   char *name;
   uint32_t signature;
   uint32_t rank;
   void (*dumpFunc)(struct MXUserHeader *);
   uint64_t serialNumber;
} MXUserHeader;

struct MXUserRecLock {
   MXUserHeader header;
   pthread_mutex_t mutex;
   /* Nesting depth of the current holder, 0 when free. Only the holder changes it, but other
      threads read it without the mutex, hence the atomic accesses. */
   int32_t count;
   pthread_t owner;
   /* Set to 1 at creation; the destroy call that brings it to 0 frees the lock. */
   uint32_t refCount;
};

struct MXUserExclLock {
   MXUserHeader header;
   pthread_mutex_t mutex;
   int32_t count;
   pthread_t owner;
};

static const pthread_t kNoOwner = (pthread_t)-1;
/* Zero means that no seed has been chosen yet. */
static uint32_t processSeed;
static uint64_t serialCounter = 1;
static int inPanic;

/* Puts the kind in the top four bits and the seed in the lower 28: seed 0x6789ABCD with kind 4
   gives 0x4789ABCD. Locks of one kind therefore share one signature within a process. */
static uint32_t MXUserSignature(uint32_t kind) {
   uint32_t seed = __atomic_load_n(&processSeed, __ATOMIC_ACQUIRE);
   if (seed == 0) {
      uint32_t mine = (uint32_t)time(NULL);
      if (mine == 0) {
         mine = 1;
      }
      uint32_t expected = 0;
      /* If two threads choose a seed at once, the loser gets the winner's value through expected,
         so all signatures use the same seed. */
      seed = __atomic_compare_exchange_n(&processSeed, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
                ? mine
                : expected;
   }
   return (seed & 0x0FFFFFFFu) | kind << 28;
}

static uint64_t MXUserAllocSerialNumber(void) {
   uint64_t value = __atomic_fetch_add(&serialCounter, 1, __ATOMIC_RELAXED);
   /* Counting starts at 1, so a zero can only appear after the 64-bit counter has wrapped. */
   if (value == 0) {
      LibPanic("%s: too many locks!\n", "MXUserAllocSerialNumber");
   }
   return value;
}

static void MXUserDumpRecLock(MXUserHeader *header) {
   MXUserRecLock *lock = (MXUserRecLock *)header;
   Log_Warning("%s: Recursive lock @ %p\n", "MXUserDumpRecLock", (void *)lock);
   Log_Warning("\tsignature 0x%X\n", header->signature);
   Log_Warning("\tname %s\n", header->name);
   Log_Warning("\trank 0x%X\n", header->rank);
   Log_Warning("\tserial number %lu\n", (unsigned long)header->serialNumber);
   Log_Warning("\treference count %u\n", __atomic_load_n(&lock->refCount, __ATOMIC_RELAXED));
   Log_Warning("\tlock count %d\n", __atomic_load_n(&lock->count, __ATOMIC_RELAXED));
   Log_Warning("\taddress of owner data %p\n", (void *)&lock->owner);
}

static void MXUserDumpExclLock(MXUserHeader *header) {
   MXUserExclLock *lock = (MXUserExclLock *)header;
   Log_Warning("%s: Exclusive lock @ %p\n", "MXUserDumpExclLock", (void *)lock);
   Log_Warning("\tsignature 0x%X\n", header->signature);
   Log_Warning("\tname %s\n", header->name);
   Log_Warning("\trank 0x%X\n", header->rank);
   Log_Warning("\tserial number %lu\n", (unsigned long)header->serialNumber);
   Log_Warning("\tlock count %d\n", __atomic_load_n(&lock->count, __ATOMIC_RELAXED));
   Log_Warning("\taddress of owner data %p\n", (void *)&lock->owner);
}

/* Dumps first, because LibPanic ends the call. The format must hold exactly one %s, which receives
   the operation name. */
__attribute__((noreturn)) static void MXUserDumpAndPanic(MXUserHeader *header, const char *fmt, const char *operation) {
   header->dumpFunc(header);
   char *message = Str_SafeAsprintf(NULL, fmt, operation);
   LibPanic("%s", message);
}

static void MXUserInitHeader(MXUserHeader *header, const char *name, const char *unnamedFmt, void *caller,
                             uint32_t kind, uint32_t rank, void (*dump)(MXUserHeader *)) {
   /* The name is copied, so the caller keeps ownership of its own string. The format for unnamed
      locks takes the caller address as its only argument. */
   header->name = name != NULL ? Util_SafeStrdup(name) : Str_SafeAsprintf(NULL, unnamedFmt, caller);
   header->signature = MXUserSignature(kind);
   header->rank = rank;
   header->dumpFunc = dump;
   header->serialNumber = MXUserAllocSerialNumber();
}

static MXUserRecLock *CreateRecLock(const char *name, uint32_t rank, void *caller) {
   MXUserRecLock *lock = Util_SafeCalloc(1, sizeof *lock);
   if (pthread_mutex_init(&lock->mutex, NULL) != 0) {
      LibPanic("%s: native lock initialization routine failed\n", "MXUser_CreateRecLock");
   }
   lock->count = 0;
   lock->owner = kNoOwner;
   lock->refCount = 1;
   MXUserInitHeader(&lock->header, name, "R-%p", caller, MXUSER_TYPE_REC, rank, MXUserDumpRecLock);
   return lock;
}

static MXUserExclLock *CreateExclLock(const char *name, uint32_t rank, void *caller) {
   MXUserExclLock *lock = Util_SafeCalloc(1, sizeof *lock);
   if (pthread_mutex_init(&lock->mutex, NULL) != 0) {
      LibPanic("%s: native lock initialization routine failed\n", "MXUser_CreateExclLock");
   }
   lock->count = 0;
   lock->owner = kNoOwner;
   MXUserInitHeader(&lock->header, name, "X-%p", caller, MXUSER_TYPE_EXCL, rank, MXUserDumpExclLock);
   return lock;
}

MXUserRecLock *MXUser_CreateRecLock(const char *name, uint32_t rank) {
   /* The return address is taken here, in the public function, so it points into the code that
      asked for the lock. Taken inside CreateRecLock it would point into this file. */
   return CreateRecLock(name, rank, __builtin_return_address(0));
}

MXUserExclLock *MXUser_CreateExclLock(const char *name, uint32_t rank) {
   return CreateExclLock(name, rank, __builtin_return_address(0));
}

/* The owner test before locking reads without the mutex: only the owner can see itself there. */
static bool HeldByCaller(int32_t *count, pthread_t *owner) {
   return __atomic_load_n(count, __ATOMIC_RELAXED) > 0 &&
          pthread_equal(__atomic_load_n(owner, __ATOMIC_RELAXED), pthread_self());
}

static void Acquire(pthread_mutex_t *mutex, int32_t *count, pthread_t *owner) {
   /* A nested acquisition must not reach the mutex: it is a default one, and locking it twice from
      one thread would hang. Two acquisitions take the count to 1 and then 2, with a single mutex
      lock. */
   if (HeldByCaller(count, owner)) {
      __atomic_store_n(count, *count + 1, __ATOMIC_RELAXED);
      return;
   }
   pthread_mutex_lock(mutex);
   int32_t now = *count + 1;
   __atomic_store_n(count, now, __ATOMIC_RELAXED);
   if (now == 1) {
      __atomic_store_n(owner, pthread_self(), __ATOMIC_RELAXED);
   }
}

/* The caller must hold the lock, because the count is changed under the protection of the mutex it
   already has. From a count of 2, the first call leaves 1 and the mutex locked; the second reaches
   0 and unlocks. */
static void Release(pthread_mutex_t *mutex, int32_t *count, pthread_t *owner) {
   int32_t now = *count - 1;
   __atomic_store_n(count, now, __ATOMIC_RELAXED);
   if (now == 0) {
      /* The owner is cleared before the unlock. Afterwards another thread may already have stored
         itself there, and a late clear would wipe that out. */
      __atomic_store_n(owner, kNoOwner, __ATOMIC_RELAXED);
      pthread_mutex_unlock(mutex);
   }
}

void MXUser_AcquireRecLock(MXUserRecLock *lock) { Acquire(&lock->mutex, &lock->count, &lock->owner); }

void MXUser_ReleaseRecLock(MXUserRecLock *lock) { Release(&lock->mutex, &lock->count, &lock->owner); }

void MXUser_AcquireExclLock(MXUserExclLock *lock) { Acquire(&lock->mutex, &lock->count, &lock->owner); }

void MXUser_ReleaseExclLock(MXUserExclLock *lock) { Release(&lock->mutex, &lock->count, &lock->owner); }

void MXUser_DestroyRecLock(MXUserRecLock *lock) {
   if (lock == NULL) {
      return;
   }
   /* The reference is dropped before the test for a held lock, so the dump of a recursive lock
      destroyed while held shows a reference count of 0. */
   if (__atomic_sub_fetch(&lock->refCount, 1, __ATOMIC_ACQ_REL) != 0) {
      return;
   }
   if (__atomic_load_n(&lock->count, __ATOMIC_RELAXED) > 0) {
      MXUserDumpAndPanic(&lock->header, "%s: Destroy of an acquired recursive lock\n", "MXUserCondDestroyRecLock");
   }
   pthread_mutex_destroy(&lock->mutex);
   free(lock->header.name);
   free(lock);
}

void MXUser_DestroyExclLock(MXUserExclLock *lock) {
   if (lock == NULL) {
      return;
   }
   if (__atomic_load_n(&lock->count, __ATOMIC_RELAXED) > 0) {
      MXUserDumpAndPanic(&lock->header, "%s: Destroy of an acquired exclusive lock\n", "MXUser_DestroyExclLock");
   }
   pthread_mutex_destroy(&lock->mutex);
   free(lock->header.name);
   free(lock);
}

MXUserRecLock *MXUser_CreateSingletonRecLock(MXUserRecLock **storage, const char *name, uint32_t rank) {
   /* The acquire load pairs with the release in the exchange below, so a thread that sees the
      pointer also sees the finished lock behind it. */
   MXUserRecLock *lock = __atomic_load_n(storage, __ATOMIC_ACQUIRE);
   if (lock != NULL) {
      return lock;
   }
   MXUserRecLock *mine = CreateRecLock(name, rank, __builtin_return_address(0));
   MXUserRecLock *expected = NULL;
   /* The lock is complete before it is published. When another thread was faster, the exchange
      puts that thread's lock in expected; the caller's own, which nobody else has seen, is
      destroyed and the winner returned. */
   if (__atomic_compare_exchange_n(storage, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return mine;
   }
   MXUser_DestroyRecLock(mine);
   return expected;
}

/* Works as the recursive variant does: racing callers may each build a lock, but only one reaches
   *storage and all of them return it. */
MXUserExclLock *MXUser_CreateSingletonExclLock(MXUserExclLock **storage, const char *name, uint32_t rank) {
   MXUserExclLock *lock = __atomic_load_n(storage, __ATOMIC_ACQUIRE);
   if (lock != NULL) {
      return lock;
   }
   MXUserExclLock *mine = CreateExclLock(name, rank, __builtin_return_address(0));
   MXUserExclLock *expected = NULL;
   if (__atomic_compare_exchange_n(storage, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return mine;
   }
   MXUser_DestroyExclLock(mine);
   return expected;
}

void MXUser_SetInPanic(void) { __atomic_store_n(&inPanic, 1, __ATOMIC_RELAXED); }
