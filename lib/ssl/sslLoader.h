#pragma once

/*
 * Run-time binding of the TLS/crypto library.
 *
 * The program never links libssl or libcrypto. SSL_Init finds and opens the two shared objects and
 * fills a table of function pointers by name; the library's usual function names are defined by us
 * (sslWrappers.cpp) and forward through that table, so the program, asio's TLS layer and the tests
 * call the library as if it were linked, and a call made before SSL_Init stops the process with a
 * clear message instead of crashing.
 */

#include <stdbool.h>

#include "lib/misc/userLock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where SSL_Init looks when it is given no directory. */
#define SSL_DEFAULT_LIBDIR "/usr/lib/velmor"

/*
 * Loads the libraries, fills the table and initialises the library, once per process (later calls
 * return at once, whatever directory they name). Does not return on failure.
 */
void SSL_Init(const char *libdir);
bool SSL_IsInitialized(void);

/* Requests FIPS mode; switches it on at once when the library is already initialised. */
void SSL_SetFIPSMode(void);
bool SSL_IsFIPSMode(void);

/* The loader's state lock ("sslStateLock"), made on first use; exposed for diagnosis and tests. */
MXUserExclLock *SSL_GetStateLock(void);

/*
 * Drains the calling thread's library error queue into the C log: at warning level when level is
 * the log's warning level (115), at info level otherwise.
 */
void SSLPrintErrors(int level);

/*
 * Opens one crypto/ssl pair (crypto first). With checkVersion the pair is kept only when the
 * library is 3.0 or later; otherwise both are closed. Exposed so that the search can be tested.
 */
bool SSLOpenLibraryPair(const char *cryptoPath, const char *sslPath, bool checkVersion, void **cryptoHandle,
                        void **sslHandle);

/* The table: one pointer-sized slot "<name>Fn" per entry of sslFunctionTable.h. */
#define RAVIK_SSL_ENTRY(handle, slot, symbol) extern void *slot##Fn;
#define RAVIK_SSL_STANDIN(handle, slot, standin) extern void *slot##Fn;
#define RAVIK_SSL_GONE(handle, slot) extern void *slot##Fn;
#include "lib/ssl/sslFunctionTable.h"
#undef RAVIK_SSL_ENTRY
#undef RAVIK_SSL_STANDIN
#undef RAVIK_SSL_GONE

#ifdef __cplusplus
}
#endif
