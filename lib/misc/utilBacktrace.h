#pragma once

/* Capturing the call stack and a compact, printable record of it. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Up to maximum return addresses of the calling thread, the caller's frame first, skipping the
 * first skip frames; the array is null-terminated when it is not full. */
void Util_Backtrace(int skip, size_t maximum, uintptr_t *addresses, size_t *count);
/* The same through the compiler runtime's unwinder; frames count from 1 with this function's own. */
void Util_BacktraceUnwind(int skip, size_t maximum, uintptr_t *addresses, size_t *count);
/* The dynamic loader's view of an address; false when it lies in no loaded module. */
bool Util_AddressInfo(const void *address, const char **fileName, uintptr_t *loadAddress, const char **symbolName,
                      uintptr_t *symbolAddress);
/* "[context]", the base64 record of the frames, "[/context]". False without writing when the
 * buffer is smaller than 1024 bytes. */
bool Util_BacktraceContext(size_t frameCount, const uintptr_t *addresses, char *buffer, size_t size, const char *label);

/* A printf-like line sink that takes its data first. */
typedef void (*Util_LineFunction)(void *data, const char *format, ...);
/* Writes "Backtrace:" (bugNr 0) or "Backtrace for bugNr=%d", then the frames of the calling thread
 * twice: raw ("Backtrace[...]") and with their symbols ("SymBacktrace[...]"). Allocates nothing, so a
 * crash handler may call it. */
void Util_BacktraceToLines(int bugNr, Util_LineFunction lineFunction, void *data);

#ifdef __cplusplus
}
#endif
