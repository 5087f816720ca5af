/*
 * Finds or makes a private directory for the current user's temporary files, and creates files and
 * directories under names not yet taken. File_MakeTemp splits a full-path tag or asks
 * File_GetSafeTmpDir for the directory, then goes through File_MakeTempEx to File_MakeTempEx2,
 * which tries names until one can be created. File_GetSafeTmpDir picks a base and tries a fixed
 * name, then existing suffixed ones, then new random suffixes, with FileAcceptSafeTmpDir deciding
 * on each. The chosen path is cached under a lock with the effective uid it was accepted for.
 * Returned paths belong to the caller.
 */
#include "lib/file/fileTemp.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/file/fileInt.h"
#include "lib/misc/utilPath.h"
#include "lib/user/preference.h"

namespace {

// Serves as the first part of the directory names and as the default file prefix.
// FileFindExistingSafeTmpDir searches by it, so directories made under another value would no
// longer be found.
const char kProduct[] = "velmor";

MXUserExclLock *gSafeTmpDirLockStorage;
char *gSafeTmpDir;  // guarded by the lock
// The effective uid that gSafeTmpDir was accepted for. A process that changes its effective uid
// must not go on using the former user's directory.
uid_t gSafeTmpDirUid;

// Created with 0700, or already there as a real directory of uid with exactly 0700 (the
// set-group-id bit aside): nobody else can read it or swap it for something of their own.
bool FileAcceptSafeTmpDir(const char *dir, uid_t uid) {
   if (Posix_Mkdir(dir, 0700) == 0) {
      return true;
   }
   if (errno != EEXIST) {
      return false;
   }
   struct stat st;
   // Lstat keeps a symbolic link from passing as the directory it points to. The mask 0xBFF is
   // 07777 without 02000, the set-group-id bit that a new directory can inherit from its parent:
   // 02700 passes, while 01700 and 0750 don't.
   return Posix_Lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0xBFF) == 0700;
}

bool FileIsGroupsMember(gid_t gid) {
   // 64 entries are a first guess. EINVAL means the list is longer, so the real count is asked for
   // and the call repeated, in a loop because the count may have grown in between.
   std::vector<gid_t> groups(64);
   for (;;) {
      int n = getgroups((int)groups.size(), groups.data());
      if (n >= 0) {
         for (int i = 0; i < n; i++) {
            if (groups[i] == gid) {
               return true;
            }
         }
         return false;
      }
      if (errno != EINVAL) {
         Log_Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
         return false;
      }
      int needed = getgroups(0, nullptr);
      if (needed <= 0 || (size_t)needed > 65536) {
         Log_Warning("FILE: %s: Couldn't realloc\n", "FileIsGroupsMember");
         return false;
      }
      groups.resize((size_t)needed);
   }
}

bool FileIsUsableBase(const char *dir) {
   struct stat st;
   if (Posix_Stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
   }
   uid_t euid = geteuid();
   // Root isn't held back by the permission bits, so being a directory is enough.
   if (euid == 0) {
      return true;
   }
   // Creating entries takes both write and search permission. The shifts bring the owner or group
   // bits down to the same two positions: 0750 >> 6 is 7, which contains both, while 0640 >> 6 is
   // 6, which lacks search.
   const mode_t wx = S_IWOTH | S_IXOTH;
   if (st.st_uid == euid && ((st.st_mode >> 6) & wx) == wx) {
      return true;
   }
   if (FileIsGroupsMember(st.st_gid) && ((st.st_mode >> 3) & wx) == wx) {
      return true;
   }
   return (st.st_mode & wx) == wx;
}

// The first usable base directory (new text), or null.
char *FileGetTmpDir(bool useConf) {
   std::vector<char *> candidates;
   if (useConf) {
      candidates.push_back(Preference_GetString(nullptr, "tmpDirectory"));
   }
   const char *env = Posix_Getenv("TMPDIR");
   candidates.push_back(env ? Util_SafeStrdup(env) : nullptr);
   candidates.push_back(Util_SafeStrdup("/tmp"));
   candidates.push_back(Util_SafeStrdup(P_tmpdir));
   candidates.push_back(Util_SafeStrdup("~"));
   candidates.push_back(File_Cwd(nullptr));
   candidates.push_back(Util_SafeStrdup("/"));

   char *found = nullptr;
   // Runs to the end even after a match, because every candidate is freed here. Only the expanded
   // text of the first usable one survives, and it passes to the caller.
   for (char *candidate : candidates) {
      if (found == nullptr && candidate != nullptr) {
         char *expanded = Util_ExpandString(candidate);
         if (expanded != nullptr && FileIsUsableBase(expanded)) {
            found = expanded;
         } else {
            free(expanded);
         }
      }
      free(candidate);
   }
   if (found == nullptr) {
      Log_Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
   }
   return found;
}

char *FileGetUserIdentifier(uid_t uid) {
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   // sysconf returns -1 when the system sets no limit, so a size is needed to fall back on.
   if (size <= 0) {
      size = 16384;
   }
   std::vector<char> buffer((size_t)size);
   struct passwd pw;
   struct passwd *found = nullptr;
   if (Posix_GetpwuidR(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
      // pw_name points into buffer, which goes away on return, hence the copy.
      return Util_SafeStrdup(found->pw_name);
   }
   Log_Warning("%s: Unable to retrieve the user name associated with UID %u.\n", "FileGetUserName", (unsigned)uid);
   Log_Warning("%s: Failed to get user name, using UID.\n", "FileGetUserIdentifier");
   return Str_SafeAsprintf(nullptr, "uid_%u", (unsigned)uid);
}

// An acceptable "velmor-<user>-..." directory already in base, or null.
char *FileFindExistingSafeTmpDir(const char *base, const char *user, uid_t uid) {
   // The closing dash keeps user "ann" from matching "velmor-anna-5". A user called "ann-b" can
   // still own a matching "velmor-ann-b-5", which the uid check then turns down.
   char *prefix = Str_SafeAsprintf(nullptr, "%s-%s-", kProduct, user);
   size_t prefixLength = strlen(prefix);
   char **names = nullptr;
   int count = File_ListDirectory(base, &names);
   char *result = nullptr;
   for (int i = 0; i < count; i++) {
      if (result == nullptr && strncmp(names[i], prefix, prefixLength) == 0) {
         char *path = Str_SafeAsprintf(nullptr, "%s%s%s", base, "/", names[i]);
         // The directory test comes first because FileAcceptSafeTmpDir would create a path that
         // had vanished since the listing.
         if (File_IsDirectory(path) && FileAcceptSafeTmpDir(path, uid)) {
            result = path;
         } else {
            free(path);
         }
      }
      free(names[i]);
   }
   free(names);
   free(prefix);
   return result;
}

char *FileCreateSafeTmpDir(const char *base, const char *user, uid_t uid) {
   char *path = nullptr;
   for (int attempt = 0; attempt < 251; attempt++) {
      path = Str_SafeAsprintf(nullptr, "%s%s%s-%s-%u", base, "/", kProduct, user, FileSimpleRandom());
      if (FileAcceptSafeTmpDir(path, uid)) {
         return path;
      }
      // The path of the last attempt, number 250, is kept for the warning below. Earlier ones are
      // freed before the next is built.
      if (attempt < 250) {
         free(path);
         path = nullptr;
      }
   }
   Log_Warning(
      "%s: Failed to create a safe temporary directory, path \"%s\". The maximum number of "
      "attempts was exceeded.\n",
      "FileCreateSafeTmpDir", path);
   free(path);
   return nullptr;
}

char *FileMakeTempName(uint32_t number, void *data) {
   return Str_SafeAsprintf(nullptr, "%s%u", (const char *)data, number);
}

}  // namespace

extern "C" {

char *File_GetSafeTmpDir(bool useConf) {
   MXUserExclLock *lock = MXUser_CreateSingletonExclLock(&gSafeTmpDirLockStorage, "getSafeTmpDirLock", 0xF0007086);
   MXUser_AcquireExclLock(lock);
   uid_t uid = geteuid();
   char *result = nullptr;
   // The cached path is checked again on each call, since the directory may have been removed or
   // altered meanwhile. If it is just missing, the check creates it anew. On this path useConf
   // plays no part.
   if (gSafeTmpDir != nullptr && gSafeTmpDirUid == uid && FileAcceptSafeTmpDir(gSafeTmpDir, uid)) {
      result = Util_SafeStrdup(gSafeTmpDir);
      MXUser_ReleaseExclLock(lock);
      return result;
   }

   char *base = FileGetTmpDir(useConf);
   if (base != nullptr) {
      char *user = FileGetUserIdentifier(uid);
      char *dir = Str_SafeAsprintf(nullptr, "%s%s%s-%s", base, "/", kProduct, user);
      // The fixed name, such as /tmp/velmor-ann, may be occupied by something unacceptable. An
      // existing suffixed directory is then preferred to a new one, so that repeated runs don't
      // each leave another behind.
      if (!FileAcceptSafeTmpDir(dir, uid)) {
         free(dir);
         dir = FileFindExistingSafeTmpDir(base, user, uid);
         if (dir == nullptr) {
            dir = FileCreateSafeTmpDir(base, user, uid);
         }
      }
      if (dir != nullptr) {
         free(gSafeTmpDir);
         gSafeTmpDir = dir;
         gSafeTmpDirUid = uid;
         // The caller gets its own copy, because the cached text may be freed by a later call or a
         // reset.
         result = Util_SafeStrdup(dir);
      }
      free(user);
      free(base);
   }
   MXUser_ReleaseExclLock(lock);
   return result;
}

// Forgets the cached path but leaves the directory on disk. The uid needs no reset, as it is
// looked at only when a path is present.
void FileResetSafeTmpDirCache(void) {
   MXUserExclLock *lock = MXUser_CreateSingletonExclLock(&gSafeTmpDirLockStorage, "getSafeTmpDirLock", 0xF0007086);
   MXUser_AcquireExclLock(lock);
   free(gSafeTmpDir);
   gSafeTmpDir = nullptr;
   MXUser_ReleaseExclLock(lock);
}

int File_MakeTempEx2(const char *directory, bool isFile, File_MakeTempCreateNameFunc createName, void *data,
                     char **path) {
   if (directory == nullptr || createName == nullptr) {
      errno = EFAULT;
      return -1;
   }
   const char *kind = isFile ? "file" : "directory";
   uint32_t n = 0;
   char *candidate = nullptr;
   for (uint32_t attempt = 0; attempt < 0x3FFFFFFF; attempt++) {
      // Files take odd numbers and directories even ones, so the two never race for a name.
      n = (n + ((FileSimpleRandom() >> 8) & 0xFF)) & ~1u;
      // Since n is kept even, a draw of 7 from n = 0 gives 6: a directory is named with 6, a file
      // with 7.
      char *name = createName(isFile ? n | 1 : n, data);
      free(candidate);
      candidate = File_PathJoin(directory, name);
      free(name);
      // O_EXCL and mkdir both fail with EEXIST if the name is taken, so checking and creating are
      // one step and no other process can slip in between.
      int result = isFile ? Posix_Open(candidate, O_CREAT | O_EXCL | O_RDWR, 0600) : Posix_Mkdir(candidate, 0700);
      if (result != -1) {
         if (path != nullptr) {
            *path = candidate;
         } else {
            free(candidate);
         }
         // A file yields its open descriptor, which the caller must close. A directory yields 0.
         return isFile ? result : 0;
      }
      if (errno != EEXIST) {
         // Saved because logging and freeing may change errno, which the caller reads to learn the
         // cause.
         int error = errno;
         Log_Info("FILE: Failed to create temporary %s \"%s\", errno: %d.\n", kind, candidate, error);
         free(candidate);
         errno = error;
         return -1;
      }
   }
   Log_Warning("FILE: Failed to create temporary %s \"%s\": The name space is full.\n", kind, candidate);
   free(candidate);
   errno = EAGAIN;
   return -1;
}

int File_MakeTempEx(const char *directory, const char *prefix, char **path) {
   VERIFY(prefix != nullptr);
   return File_MakeTempEx2(directory, true, FileMakeTempName, (void *)prefix, path);
}

int File_MakeTemp(const char *tag, char **path) {
   char *directory = nullptr;
   char *prefix = nullptr;
   if (tag != nullptr && File_IsFullPath(tag)) {
      // A full path supplies both the directory and the start of the name; the private directory
      // isn't consulted then.
      File_GetPathName(tag, &directory, &prefix);
   } else {
      directory = File_GetSafeTmpDir(true);
      if (directory == nullptr) {
         errno = ENOENT;
         return -1;
      }
      prefix = Util_SafeStrdup(tag != nullptr ? tag : kProduct);
   }
   int result = File_MakeTempEx(directory, prefix, path);
   int error = errno;
   free(directory);
   free(prefix);
   errno = error;
   return result;
}

}  // extern "C"
