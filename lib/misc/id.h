#pragma once

/* The process's identity. */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when the process runs with a changed identity: real, effective and saved user ids (or group
 * ids) differ, the loader's secure-execution flag is set, or the ids cannot be read. */
bool Id_IsPrivilegedProcess(void);

#ifdef __cplusplus
}
#endif
