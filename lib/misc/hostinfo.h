#pragma once

// Facts about the host and the running process.

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTINFO_SIMULATED_HOST_MARKER "/etc/velmor/calyd/mockupPirranHost.txt"

bool Hostinfo_IsHypervisorKernel(void);
bool Hostinfo_IsSimulatedHost(void);
uint64_t Hostinfo_MonotonicNanos(void);

// Privilege 0 reads with effective root rights, 1 as the current user. New UTF-8 path or null.
char *Hostinfo_GetModulePath(uint32_t privilege);
char *Hostinfo_GetModuleOfAddress(const void *address);

// 1 when the process exists (or refuses signals for lack of permission), 0 when it does not, 2 on any
// other error.
int Hostinfo_ProcessExists(pid_t pid);
char *Hostinfo_GetFullHostName(void);

// A hash of the host name and the hardware address of the first of eth0 to eth7 (0 when none).
void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID);

#ifdef __cplusplus
}
#endif
