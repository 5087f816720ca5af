#pragma once

/* The calling thread's kernel id and default name. */

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

pid_t Thread_GetKernelId(void);
/* The thread's name, "host-" and its kernel id until something names it; points into thread storage. */
const char *Thread_CurName(void);
bool Thread_CounterRaised(void);

#ifdef __cplusplus
}
#endif
