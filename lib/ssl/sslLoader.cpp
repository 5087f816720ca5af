#define OPENSSL_SUPPRESS_DEPRECATED
#include "lib/ssl/sslLoader.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/log/log.h"
#include "lib/misc/hostinfo.h"
#include "lib/misc/id.h"
#include "lib/misc/libPanic.h"
#include "lib/misc/posix.h"
#include "lib/user/preference.h"

/* The slots, all null until SSL_Init binds them. */
extern "C" {
#define RAVIK_SSL_ENTRY(handle, slot, symbol) __attribute__((visibility("default"))) void *slot##Fn;
#define RAVIK_SSL_STANDIN(handle, slot, standin) __attribute__((visibility("default"))) void *slot##Fn;
#define RAVIK_SSL_GONE(handle, slot) __attribute__((visibility("default"))) void *slot##Fn;
#include "lib/ssl/sslFunctionTable.h"
#undef RAVIK_SSL_ENTRY
#undef RAVIK_SSL_STANDIN
#undef RAVIK_SSL_GONE
}

namespace {

/* The library names we search for; 3.0 keeps one soname for every 3.x release. */
constexpr const char *kCryptoLibrary = "libcrypto.so.3";
constexpr const char *kSslLibrary = "libssl.so.3";
/* We are built against the 3.0 interface; anything older lacks the functions the table binds. */
constexpr unsigned long kMinimumVersion = 0x30000000UL;

#if defined(__aarch64__)
constexpr const char *kArchPattern = "%s/lib/%s-i386/%s";
#else
constexpr const char *kArchPattern = "%s/lib/%s-x86-64/%s";
#endif

struct SearchPattern {
   const char *format;
   int nameCount; /* how many times the library file name follows the directory */
};

const SearchPattern kSearchPatterns[] = {
   {kArchPattern, 2},
   {"%s/lib/%s/%s", 2},
   {"%s/lib/%s", 1},
   {"%s/%s", 1},
};

/* Stand-ins for the entries that 3.0 dropped: the library locks and cleans up by itself. */
void SSLStandInNothing() {}
void *SSLStandInNoCallback() { return nullptr; }
void SSLStandInLock(int, int, const char *, int) {}
int SSLStandInNumLocks() { return 1; }
void SSLStandInSetCallback(void *) {}
void SSLStandInSetCtxCallback(SSL_CTX *, void *) {}

/* FIPS switching in 3.0 is a property of the default library context and needs the FIPS provider. */
int SSLFipsModeSet(int on) {
   if (on && OSSL_PROVIDER_load(nullptr, "fips") == nullptr) {
      return 0;
   }
   return EVP_default_properties_enable_fips(nullptr, on);
}
int SSLFipsMode() { return EVP_default_properties_is_fips_enabled(nullptr); }

std::atomic<bool> gInitialized{false};
bool gFipsRequested = false; /* guarded by StateLock() */
void *gCryptoHandle = nullptr;
void *gSslHandle = nullptr;
int (*gFipsModeSet)(int) = nullptr;
int (*gFipsMode)() = nullptr;

/* Guards initialisation and the FIPS flag. A ranked lock of the C base library, usable with
 * std::unique_lock. */
MXUserExclLock *gStateLockStorage = nullptr;

struct StateLockRef {
   MXUserExclLock *held;
   void lock() { MXUser_AcquireExclLock(held); }
   void unlock() { MXUser_ReleaseExclLock(held); }
};

StateLockRef &StateLock() {
   static StateLockRef ref{SSL_GetStateLock()};
   return ref;
}

std::string FormatPath(const char *format, const char *dir, const char *name, int nameCount) {
   char path[4096];
   if (nameCount == 2) {
      snprintf(path, sizeof path, format, dir, name, name);
   } else {
      snprintf(path, sizeof path, format, dir, name);
   }
   return path;
}

/* Looks name up in handle; a loader error stops the process. */
void *Resolve(void *handle, const char *name) {
   dlerror();
   void *address = dlsym(handle, name);
   const char *error = dlerror();
   if (error != nullptr) {
      LibPanic("DLSYM: Failed to resolve %s: %s\n", name, error);
   }
   return address;
}

void *Handle_CRYPTO() { return gCryptoHandle; }
void *Handle_SSL() { return gSslHandle; }

unsigned long LibraryVersion(void *cryptoHandle) {
   auto versionFn = reinterpret_cast<unsigned long (*)()>(Resolve(cryptoHandle, "OpenSSL_version_num"));
   return versionFn == nullptr ? 0 : versionFn();
}

bool SSLOpenLibrariesDerived(const char *path) {
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      Log_Warning("%s: Valid path not specified (%s).\n", "SSLOpenLibrariesDerived", path);
      return false;
   }
   int dirLen = static_cast<int>(slash - path);
   char crypto[4096], ssl[4096];
   snprintf(crypto, sizeof crypto, "%*.*s/%s", dirLen, dirLen, path, kCryptoLibrary);
   snprintf(ssl, sizeof ssl, "%*.*s/%s", dirLen, dirLen, path, kSslLibrary);
   if (SSLOpenLibraryPair(crypto, ssl, true, &gCryptoHandle, &gSslHandle)) {
      return true;
   }
   snprintf(crypto, sizeof crypto, "%*.*s/libdir/lib/%s/%s", dirLen, dirLen, path, kCryptoLibrary, kCryptoLibrary);
   snprintf(ssl, sizeof ssl, "%*.*s/libdir/lib/%s/%s", dirLen, dirLen, path, kSslLibrary, kSslLibrary);
   return SSLOpenLibraryPair(crypto, ssl, true, &gCryptoHandle, &gSslHandle);
}

bool SSLOpenLibraries(const char *libdir) {
   /* Libraries the host process already loaded are used as they are, if they are new enough. */
   void *crypto = dlopen(kCryptoLibrary, RTLD_NOLOAD | RTLD_LAZY);
   void *ssl = dlopen(kSslLibrary, RTLD_NOLOAD | RTLD_LAZY);
   if (crypto != nullptr && ssl != nullptr) {
      dlerror();
      if (dlsym(crypto, "OpenSSL_version_num") != nullptr && dlerror() == nullptr) {
         unsigned long version = LibraryVersion(crypto);
         if (version < kMinimumVersion) {
            LibPanic("OpenSSL library is older than our library (%lX < %lX)\n", version,
                     static_cast<unsigned long>(OPENSSL_VERSION_NUMBER));
         }
         gCryptoHandle = crypto;
         gSslHandle = ssl;
         return true;
      }
   }
   if (crypto != nullptr) dlclose(crypto);
   if (ssl != nullptr) dlclose(ssl);

   /* A privileged process must not be steered to libraries beside a program it was tricked into
    * running, so only the configured directory and the system's own search path apply there. */
   if (!Id_IsPrivilegedProcess()) {
      char *module = Hostinfo_GetModuleOfAddress(reinterpret_cast<const void *>(&SSLOpenLibraries));
      bool found = module != nullptr && module[0] == '/' && SSLOpenLibrariesDerived(module);
      free(module);
      if (found) return true;
      char *program = Hostinfo_GetModulePath(1);
      found = program != nullptr && SSLOpenLibrariesDerived(program);
      free(program);
      if (found) return true;
   }

   if (libdir != nullptr) {
      for (const SearchPattern &pattern : kSearchPatterns) {
         std::string cryptoPath = FormatPath(pattern.format, libdir, kCryptoLibrary, pattern.nameCount);
         std::string sslPath = FormatPath(pattern.format, libdir, kSslLibrary, pattern.nameCount);
         if (SSLOpenLibraryPair(cryptoPath.c_str(), sslPath.c_str(), true, &gCryptoHandle, &gSslHandle)) {
            return true;
         }
      }
   }

   /* The distribution installs the library on the loader's own search path. */
   return SSLOpenLibraryPair(kCryptoLibrary, kSslLibrary, true, &gCryptoHandle, &gSslHandle);
}

void SSLLoadSharedLibraries() {
#define RAVIK_SSL_ENTRY(handle, slot, symbol) \
   __atomic_store_n(&slot##Fn, Resolve(Handle_##handle(), #symbol), __ATOMIC_RELEASE);
#define RAVIK_SSL_STANDIN(handle, slot, standin) \
   __atomic_store_n(&slot##Fn, reinterpret_cast<void *>(&standin), __ATOMIC_RELEASE);
#define RAVIK_SSL_GONE(handle, slot)
#include "lib/ssl/sslFunctionTable.h"
#undef RAVIK_SSL_ENTRY
#undef RAVIK_SSL_STANDIN
#undef RAVIK_SSL_GONE
   gFipsModeSet = &SSLFipsModeSet;
   gFipsMode = &SSLFipsMode;
}

}  // namespace

extern "C" bool SSLOpenLibraryPair(const char *cryptoPath, const char *sslPath, bool checkVersion, void **cryptoHandle,
                                   void **sslHandle) {
   void *crypto = Posix_Dlopen(cryptoPath, RTLD_LAZY | RTLD_GLOBAL);
   if (crypto == nullptr) {
      return false;
   }
   void *ssl = Posix_Dlopen(sslPath, RTLD_LAZY | RTLD_GLOBAL);
   if (ssl == nullptr) {
      dlclose(crypto);
      return false;
   }
   if (checkVersion && LibraryVersion(crypto) < kMinimumVersion) {
      dlclose(ssl);
      dlclose(crypto);
      return false;
   }
   *cryptoHandle = crypto;
   *sslHandle = ssl;
   return true;
}

extern "C" void SSL_Init(const char *libdir) {
   if (gInitialized.load(std::memory_order_acquire)) {
      return;
   }
   Preference_Init();
   std::unique_lock<StateLockRef> guard(StateLock());
   if (gInitialized.load(std::memory_order_acquire)) {
      return;
   }
   std::string dir = libdir != nullptr ? libdir : SSL_DEFAULT_LIBDIR;
   if (!SSLOpenLibraries(dir.c_str())) {
      guard.unlock();
      LibPanic("%s: Failed to load OpenSSL libraries. libdir is %s\n", "SSLLoadSharedLibraries", dir.c_str());
   }
   SSLLoadSharedLibraries();

   /* The library's own exit handler would free its state under the pool threads that still make
    * TLS calls while the process exits, and drop what those threads hold. Only the first
    * initialisation decides it. */
   OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
   OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

   if (gFipsRequested) {
      if (gFipsModeSet == nullptr) {
         guard.unlock();
         LibPanic("SSL Error: FIPS APIs are not available.\n");
      }
      if (gFipsMode() == 0 && gFipsModeSet(1) != 1) {
         SSLPrintErrors(LOG_LEVEL_INFO);
         guard.unlock();
         LibPanic("SSL Error: Failed to enable FIPS mode.\n");
      }
   }

   OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
   RAND_status();
   if (RAND_get_rand_method() != RAND_OpenSSL()) {
      Log_Info("lib/ssl: OpenSSL using FIPS_drbg for RAND\n");
   } else {
      Log_Info("lib/ssl: OpenSSL using RAND_OpenSSL for RAND\n");
   }

   /* No lock array and no locking, thread-id or add-lock callbacks: 3.0 locks by itself and those
    * entries are no-ops now. */

   ENGINE_register_all_ciphers();
   ENGINE_register_all_digests();
   ERR_clear_error();

   gInitialized.store(true, std::memory_order_release);
}

extern "C" MXUserExclLock *SSL_GetStateLock(void) {
   return MXUser_CreateSingletonExclLock(&gStateLockStorage, "sslStateLock", 0xF0007085);
}

extern "C" bool SSL_IsInitialized(void) { return gInitialized.load(std::memory_order_acquire); }

extern "C" void SSL_SetFIPSMode(void) {
   std::unique_lock<StateLockRef> guard(StateLock());
   if (gFipsRequested) {
      return;
   }
   if (gInitialized.load(std::memory_order_acquire)) {
      if (gFipsModeSet == nullptr) {
         guard.unlock();
         LibPanic("SSL Error: FIPS_mode_set is missing.\n");
      }
      if (gFipsModeSet(1) != 1) {
         unsigned long error = ERR_peek_error();
         SSLPrintErrors(LOG_LEVEL_INFO);
         guard.unlock();
         LibPanic("SSL Error: FIPS_mode_set failed %lx.\n", error);
      }
   }
   gFipsRequested = true;
}

extern "C" bool SSL_IsFIPSMode(void) {
   return gInitialized.load(std::memory_order_acquire) && gFipsMode != nullptr && gFipsMode() == 1;
}

extern "C" void SSLPrintErrors(int level) {
   unsigned long error;
   while ((error = ERR_get_error()) != 0) {
      char text[256];
      ERR_error_string_n(error, text, sizeof text);
      if (level == LOG_LEVEL_WARNING) {
         Log_Warning("SSL Error: %s\n", text);
      } else {
         Log_Info("SSL Error: %s\n", text);
      }
   }
}
