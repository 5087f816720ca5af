#include "lib/misc/posix.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "lib/misc/hashTable.h"
#include "lib/misc/utilMem.h"
#include "lib/unicode/unicode.h"

namespace {

// A path converted to the current code set for one system call; errno is kept across the free.
class NativePath {
public:
   explicit NativePath(const char *utf8)
       : native_(utf8 ? static_cast<char *>(Unicode_GetAllocBytes(utf8, STRING_ENCODING_DEFAULT)) : nullptr),
         ok_(utf8 == nullptr || native_ != nullptr) {
      if (!ok_) errno = EINVAL;
   }
   ~NativePath() {
      int saved = errno;
      free(native_);
      errno = saved;
   }
   NativePath(const NativePath &) = delete;
   NativePath &operator=(const NativePath &) = delete;

   bool ok() const { return ok_; }
   const char *get() const { return native_; }

private:
   char *native_;
   bool ok_;
};

char *ToUtf8(const char *native) {
   int saved = errno;
   char *utf8 = Unicode_AllocWithLength(native, -1, STRING_ENCODING_DEFAULT);
   errno = saved;
   return utf8;
}

}  // namespace

int Posix_Open(const char *pathName, int flags, ...) {
   mode_t mode = 0;
   if (flags & O_CREAT) {
      va_list args;
      va_start(args, flags);
      mode = static_cast<mode_t>(va_arg(args, int));
      va_end(args);
   }
   NativePath path(pathName);
   return path.ok() ? open(path.get(), flags, mode) : -1;
}

FILE *Posix_Fopen(const char *pathName, const char *mode) {
   NativePath path(pathName);
   return path.ok() ? fopen(path.get(), mode) : nullptr;
}

int Posix_Stat(const char *pathName, struct stat *statBuf) {
   NativePath path(pathName);
   return path.ok() ? stat(path.get(), statBuf) : -1;
}

int Posix_Lstat(const char *pathName, struct stat *statBuf) {
   NativePath path(pathName);
   return path.ok() ? lstat(path.get(), statBuf) : -1;
}

int Posix_Rename(const char *fromPathName, const char *toPathName) {
   NativePath from(fromPathName);
   if (!from.ok()) return -1;
   NativePath to(toPathName);
   return to.ok() ? rename(from.get(), to.get()) : -1;
}

int Posix_Unlink(const char *pathName) {
   NativePath path(pathName);
   return path.ok() ? unlink(path.get()) : -1;
}

int Posix_Rmdir(const char *pathName) {
   NativePath path(pathName);
   return path.ok() ? rmdir(path.get()) : -1;
}

int Posix_Access(const char *pathName, int mode) {
   NativePath path(pathName);
   return path.ok() ? access(path.get(), mode) : -1;
}

int Posix_EuidAccess(const char *pathName, int mode) {
   NativePath path(pathName);
   return path.ok() ? euidaccess(path.get(), mode) : -1;
}

int Posix_Mkdir(const char *pathName, mode_t mode) {
   NativePath path(pathName);
   return path.ok() ? mkdir(path.get(), mode) : -1;
}

DIR *Posix_OpenDir(const char *pathName) {
   NativePath path(pathName);
   return path.ok() ? opendir(path.get()) : nullptr;
}

int Posix_Statfs(const char *pathName, struct statfs *statfsBuf) {
   NativePath path(pathName);
   return path.ok() ? statfs(path.get(), statfsBuf) : -1;
}

char *Posix_RealPath(const char *pathName) {
   NativePath path(pathName);
   if (!path.ok()) return nullptr;
   char resolved[4096];
   if (realpath(path.get(), resolved) == nullptr) {
      return nullptr;
   }
   return ToUtf8(resolved);
}

char *Posix_ReadLink(const char *pathName) {
   NativePath path(pathName);
   if (!path.ok()) return nullptr;
   size_t size = 2048;
   for (;;) {
      char *buf = static_cast<char *>(Util_SafeMalloc(size));
      ssize_t len = readlink(path.get(), buf, size);
      if (len < 0) {
         int saved = errno;
         free(buf);
         errno = saved;
         return nullptr;
      }
      if (static_cast<size_t>(len) < size) {
         buf[len] = '\0';
         char *result = ToUtf8(buf);
         free(buf);
         return result;
      }
      // The link text may have been cut: try again with more room.
      free(buf);
      size += 1024;
   }
}

void *Posix_Dlopen(const char *pathName, int flags) {
   NativePath path(pathName);
   return path.ok() ? dlopen(path.get(), flags) : nullptr;
}

namespace {

struct EnvEntry {
   std::atomic<char *> value;
   std::atomic<char *> previous;
};

HashTable *gEnvCache = nullptr;

}  // namespace

const char *Posix_Getenv(const char *name) {
   const char *raw = getenv(name);
   if (raw == nullptr) {
      return nullptr;
   }
   char *value = ToUtf8(raw);
   if (value == nullptr) {
      return nullptr;
   }
   HashTable *cache =
      HashTable_AllocShared(&gEnvCache, 128, HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
   for (;;) {
      void *found = nullptr;
      if (!HashTable_Lookup(cache, name, &found)) {
         EnvEntry *entry = new EnvEntry{{value}, {nullptr}};
         if (HashTable_Insert(cache, name, entry)) {
            return value;
         }
         // Another thread inserted first: look again.
         delete entry;
         continue;
      }
      EnvEntry *entry = static_cast<EnvEntry *>(found);
      char *current = entry->value.load(std::memory_order_acquire);
      if (current != nullptr && strcmp(current, value) == 0) {
         free(value);
         return current;
      }
      if (entry->value.compare_exchange_strong(current, value, std::memory_order_acq_rel)) {
         // Callers may still hold the value just replaced; only the one before it is released.
         free(entry->previous.exchange(current, std::memory_order_acq_rel));
         return value;
      }
   }
}

namespace {

struct passwd gPasswd;

char *ConvertField(const char *native, bool *ok) {
   if (native == nullptr) {
      return nullptr;
   }
   char *utf8 = ToUtf8(native);
   if (utf8 == nullptr) {
      *ok = false;
   }
   return utf8;
}

struct passwd *CopyPasswd(struct passwd *pw) {
   if (pw == nullptr) {
      return nullptr;
   }
   bool ok = true;
   char *name = ConvertField(pw->pw_name, &ok);
   char *password = ConvertField(pw->pw_passwd, &ok);
   char *gecos = ConvertField(pw->pw_gecos, &ok);
   char *dir = ConvertField(pw->pw_dir, &ok);
   char *shell = ConvertField(pw->pw_shell, &ok);
   if (!ok) {
      free(name);
      free(password);
      free(gecos);
      free(dir);
      free(shell);
      errno = ENOMEM;
      return nullptr;
   }
   free(gPasswd.pw_name);
   free(gPasswd.pw_passwd);
   free(gPasswd.pw_gecos);
   free(gPasswd.pw_dir);
   free(gPasswd.pw_shell);
   gPasswd = *pw;
   gPasswd.pw_name = name;
   gPasswd.pw_passwd = password;
   gPasswd.pw_gecos = gecos;
   gPasswd.pw_dir = dir;
   gPasswd.pw_shell = shell;
   return &gPasswd;
}

}  // namespace

struct passwd *Posix_Getpwnam(const char *name) {
   NativePath nativeName(name);
   if (!nativeName.ok()) return nullptr;
   return CopyPasswd(getpwnam(nativeName.get()));
}

struct passwd *Posix_Getpwuid(uid_t uid) {
   return CopyPasswd(getpwuid(uid));
}

int Posix_GetpwuidR(uid_t uid, struct passwd *pw, char *buf, size_t size, struct passwd **ppw) {
   int rc = getpwuid_r(uid, pw, buf, size, ppw);
   if (rc != 0 || *ppw == nullptr) {
      return rc;
   }
   char **fields[] = {&pw->pw_name, &pw->pw_passwd, &pw->pw_gecos, &pw->pw_dir, &pw->pw_shell};
   char *converted[5] = {};
   bool ok = true;
   size_t needed = 0;
   for (int i = 0; i < 5; i++) {
      converted[i] = ConvertField(*fields[i], &ok);
      if (converted[i] != nullptr) needed += strlen(converted[i]) + 1;
   }
   rc = !ok ? ENOMEM : needed > size ? ERANGE : 0;
   if (rc == 0) {
      // The originals live in buf, so everything is converted before any of it is overwritten.
      size_t pos = 0;
      for (int i = 0; i < 5; i++) {
         if (converted[i] == nullptr) {
            *fields[i] = nullptr;
            continue;
         }
         size_t len = strlen(converted[i]) + 1;
         memcpy(buf + pos, converted[i], len);
         *fields[i] = buf + pos;
         pos += len;
      }
   } else {
      *ppw = nullptr;
   }
   for (char *c : converted) free(c);
   return rc;
}

void Posix_Endpwent(void) { endpwent(); }
