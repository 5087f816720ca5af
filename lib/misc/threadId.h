#pragma once

/* The calling thread's identity as the C base library reports it. */

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel thread id; a child created by fork reads its own. */
pid_t Thread_GetKernelId(void);
/* At most 31 characters; an unnamed thread is "host-" and its kernel thread id. */
const char *Thread_CurName(void);
bool Thread_CounterRaised(void);

#ifdef __cplusplus
}
#endif
