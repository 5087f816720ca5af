// Pieces of the lock-directory protocol that tests reach directly.
#pragma once

#include <stdint.h>

// True when the member (number, name) takes its turn before the other.
bool FileLockMemberPrecedes(uint32_t number, const char *name, uint32_t otherNumber, const char *otherName);
// The execution ID of a live process, or null when it does not exist; the caller frees it.
char *FileLockGetExecutionIDOf(int pid);
char *FileLockGetExecutionID(void);
const char *FileLockGetMachineID(void);
bool FileLockValidExecutionID(const char *executionID);
// The range of one back-off sleep after elapsedMs of waiting.
void FileLockSleepRange(uint64_t elapsedMs, uint32_t *minMs, uint32_t *maxMs);
