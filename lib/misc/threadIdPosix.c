/*
 * Caches the calling thread's kernel id and default name in thread-local storage, so no locking is
 * needed; the id is fetched again when the process id has changed, as it has in a forked child.
 */
#define _GNU_SOURCE /* gettid */

#include "lib/misc/threadId.h"

#include <unistd.h>

#include "lib/string/str.h"

#define THREAD_NAME_SIZE 32

static __thread pid_t cachedPid;
static __thread pid_t cachedTid;
static __thread char threadName[THREAD_NAME_SIZE];
static __thread int threadCounter;

pid_t Thread_GetKernelId(void) {
   pid_t pid = getpid();
   if (cachedPid != pid) {
      cachedTid = gettid();
      cachedPid = pid;
   }
   return cachedTid;
}

const char *Thread_CurName(void) {
   if (threadName[0] == '\0') {
      Str_Snprintf(threadName, sizeof threadName, "host-%lu", (unsigned long)Thread_GetKernelId());
   }
   return threadName;
}

bool Thread_CounterRaised(void) { return threadCounter > 0; }
