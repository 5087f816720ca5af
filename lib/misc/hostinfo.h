#pragma once

/* Facts about the host and the running process. */

#ifdef __cplusplus
extern "C" {
#endif

/* New UTF-8 path of the running program (the target of /proc/self/exe), or null. Privilege 0 reads
 * with root rights, 1 as the current user. The caller frees it. */
char *Hostinfo_GetModulePath(unsigned int privilege);
/* New UTF-8 path of the loaded file that contains addr, or null. The caller frees it. */
char *Hostinfo_GetModuleOfAddress(const void *addr);

#ifdef __cplusplus
}
#endif
