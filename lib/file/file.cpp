#include "lib/file/fileInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

namespace {

// Keeps errno as the failing call left it across clean-up.
struct ErrnoKeeper {
   int saved = errno;
   ~ErrnoKeeper() { errno = saved; }
};

char *Dup(const char *text, size_t len) {
   char *p = (char *)Util_SafeMalloc(len + 1);
   memcpy(p, text, len);
   p[len] = '\0';
   return p;
}

void SetOut(char **out, char *value) {
   if (out != nullptr) {
      *out = value;
   } else {
      free(value);
   }
}

}  // namespace

/* Paths and names. */

void File_SplitName(const char *path, char **volume, char **directory, char **base) {
   const char *slash = strrchr(path, '/');
   size_t dirLen = slash == nullptr ? 0 : (size_t)(slash - path) + 1;
   SetOut(volume, Util_SafeStrdup(""));
   SetOut(directory, Dup(path, dirLen));
   SetOut(base, Util_SafeStrdup(path + dirLen));
}

void File_GetPathName(const char *path, char **directory, char **base) {
   const char *slash = strrchr(path, '/');
   if (slash == nullptr) {
      SetOut(directory, Util_SafeStrdup(""));
      SetOut(base, Util_SafeStrdup(path));
      return;
   }
   size_t dirLen = (size_t)(slash - path);
   while (dirLen > 0 && path[dirLen - 1] == '/') {
      dirLen--;
   }
   SetOut(directory, Dup(path, dirLen));
   SetOut(base, Util_SafeStrdup(slash + 1));
}

char *File_StripSlashes(const char *path) {
   size_t len = strlen(path);
   if (len > 0 && path[len - 1] == '/') {
      size_t kept = len;
      while (kept > 0 && path[kept - 1] == '/') {
         kept--;
      }
      // A path of slashes only stays the root.
      return kept == 0 ? Util_SafeStrdup("/") : Dup(path, kept);
   }
   return Util_SafeStrdup(path);
}

char *File_PathJoin(const char *dirName, const char *baseName) {
   while (*baseName == '/') {
      baseName++;
   }
   size_t dirLen = strlen(dirName);
   while (dirLen > 0 && dirName[dirLen - 1] == '/') {
      dirLen--;
   }
   return Str_SafeAsprintf(nullptr, "%.*s/%s", (int)dirLen, dirName, baseName);
}

int File_IsFullPath(const char *path) { return path != nullptr && path[0] == '/'; }

char *File_Cwd(const char *drive) {
   if (drive != nullptr && *drive != '\0') {
      Log_Warning("FILE: %s: Drive letter %s on Linux?\n", "File_Cwd", drive);
   }
   size_t size = 1024;
   for (;;) {
      char *buf = (char *)Util_SafeMalloc(size);
      if (getcwd(buf, size) != nullptr) {
         char *utf8 = Unicode_AllocWithLength(buf, -1, STRING_ENCODING_DEFAULT);
         free(buf);
         return utf8;
      }
      int error = errno;
      free(buf);
      if (error == ERANGE) {
         size += 1024;
         continue;
      }
      Msg_Append(
         "@&!*@*@(msg.filePosix.getcwd)Unable to retrieve the current working directory: "
         "%s. Check if the directory has been deleted or unmounted.\n",
         Err_ErrnoText(error));
      Log_Warning("FILE: %s: getcwd() failed: %s\n", "File_Cwd", Err_ErrnoText(error));
      errno = error;
      return nullptr;
   }
}

static char *FileCollapseSlashes(const char *path) {
   size_t len = strlen(path);
   char *out = (char *)Util_SafeMalloc(len + 1);
   size_t o = 0;
   for (size_t i = 0; i < len; i++) {
      if (path[i] == '/' && o > 0 && out[o - 1] == '/') {
         continue;
      }
      out[o++] = path[i];
   }
   out[o] = '\0';
   return out;
}

char *File_FullPath(const char *path) {
   char *full;
   if (path == nullptr || *path == '\0') {
      return File_Cwd(nullptr);
   }
   if (File_IsFullPath(path)) {
      full = Util_SafeStrdup(path);
   } else {
      char *cwd = File_Cwd(nullptr);
      if (cwd == nullptr) {
         return nullptr;
      }
      full = Str_SafeAsprintf(nullptr, "%s/%s", cwd, path);
      free(cwd);
   }

   char *real = Posix_RealPath(full);
   if (real != nullptr) {
      free(full);
      return real;
   }

   // Below a missing directory: resolve the nearest existing ancestor, keep the rest as written.
   char *ancestor = nullptr;
   File_GetPathName(full, &ancestor, nullptr);
   struct stat st;
   while (*ancestor != '\0' && Posix_Stat(ancestor, &st) != 0) {
      char *parent = nullptr;
      File_GetPathName(ancestor, &parent, nullptr);
      free(ancestor);
      ancestor = parent;
   }
   if (*ancestor == '\0') {
      free(ancestor);
      ancestor = Util_SafeStrdup(File_IsFullPath(full) ? "/" : ".");
   }
   char *result;
   char *realAncestor = Posix_RealPath(ancestor);
   if (realAncestor != nullptr) {
      size_t skip = strlen(ancestor);
      result = File_PathJoin(realAncestor, full + (skip <= strlen(full) ? skip : strlen(full)));
      free(realAncestor);
   } else {
      result = FileCollapseSlashes(full);
   }
   free(ancestor);
   free(full);
   return result;
}

char *File_ReplaceBaseName(const char *path, const char *newName, const char *newExtension) {
   if (path == nullptr || (newName == nullptr && newExtension == nullptr)) {
      Log_Warning("invalid use of function\n");
      return nullptr;
   }
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(path, &dir, &base);
   char *result;
   if (newName != nullptr) {
      bool alone = File_IsFullPath(newName) || *dir == '\0' || strcmp(dir, ".") == 0;
      const char *d = alone ? "" : dir;
      const char *sep = alone ? "" : "/";
      result = newExtension != nullptr ? Str_SafeAsprintf(nullptr, "%s%s%s.%s", d, sep, newName, newExtension)
                                       : Str_SafeAsprintf(nullptr, "%s%s%s", d, sep, newName);
   } else {
      char *dot = strrchr(base, '.');
      if (dot != nullptr) {
         *dot = '\0';
      }
      char *stem = Str_SafeAsprintf(nullptr, "%s.%s", base, newExtension);
      result = *dir == '\0' && !File_IsFullPath(path) ? Util_SafeStrdup(stem) : File_PathJoin(*dir ? dir : "/", stem);
      free(stem);
   }
   free(dir);
   free(base);
   return result;
}

/* Attributes and tests. */

int FileAttributes(const char *path, FileData *data) {
   struct stat st;
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   if (Posix_Stat(path, &st) != 0) {
      return errno;
   }
   if (data != nullptr) {
      data->fileAccessTime = (uint64_t)st.st_atime;
      data->fileCreationTime = (uint64_t)st.st_ctime;
      data->fileModificationTime = (uint64_t)st.st_mtime;
      data->fileSize = (uint64_t)st.st_size;
      switch (st.st_mode & S_IFMT) {
      case S_IFREG:
         data->fileType = FILE_TYPE_REGULAR;
         break;
      case S_IFDIR:
         data->fileType = FILE_TYPE_DIRECTORY;
         break;
      case S_IFBLK:
         data->fileType = FILE_TYPE_BLOCKDEVICE;
         break;
      case S_IFCHR:
         data->fileType = FILE_TYPE_CHARDEVICE;
         break;
      case S_IFLNK:
         data->fileType = FILE_TYPE_SYMLINK;
         break;
      default:
         data->fileType = FILE_TYPE_UNCERTAIN;
         break;
      }
      data->fileMode = (int)st.st_mode;
      data->fileOwner = (int)st.st_uid;
      data->fileGroup = (int)st.st_gid;
   }
   return 0;
}

int FileAccess(const char *path, int mode) {
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   int m = 0;
   if (mode & FILEACCESS_READ) m |= R_OK;
   if (mode & FILEACCESS_WRITE) m |= W_OK;
   if (mode & FILEACCESS_EXEC) m |= X_OK;
   if (mode & FILEACCESS_EXISTS) m |= F_OK;
   return Posix_Access(path, m) == 0 ? 0 : errno;
}

int File_Exists(const char *path) { return FileAccess(path, FILEACCESS_EXISTS) == 0; }

int File_IsDirectory(const char *path) {
   FileData data;
   return FileAttributes(path, &data) == 0 && data.fileType == FILE_TYPE_DIRECTORY;
}

int File_IsSymLink(const char *path) {
   struct stat st;
   return path != nullptr && Posix_Lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int64_t File_GetSize(const char *path) {
   FileData data;
   return path != nullptr && FileAttributes(path, &data) == 0 ? (int64_t)data.fileSize : -1;
}

int64_t File_GetModTime(const char *path) {
   FileData data;
   return path != nullptr && FileAttributes(path, &data) == 0 ? (int64_t)data.fileModificationTime : -1;
}

// statfs of the file system holding the path; a missing path is replaced by its parent unless
// ascending is forbidden.
static int FileStatfs(const char *path, bool ascend, struct statfs *sfs) {
   char *full = File_FullPath(path);
   if (full == nullptr) {
      return -1;
   }
   int rc;
   while ((rc = Posix_Statfs(full, sfs)) != 0 && errno == ENOENT && ascend && strcmp(full, "/") != 0) {
      char *parent = nullptr;
      char *base = nullptr;
      File_GetPathName(full, &parent, &base);
      if (*base == '\0' && *parent != '\0') {
         char *grand = nullptr;
         File_GetPathName(parent, &grand, nullptr);
         free(parent);
         parent = grand;
      }
      free(base);
      free(full);
      full = *parent == '\0' ? Util_SafeStrdup("/") : Util_SafeStrdup(parent);
      free(parent);
   }
   free(full);
   return rc;
}

uint64_t File_GetFreeSpace(const char *path, int doNotAscend) {
   struct statfs sfs;
   if (FileStatfs(path, !doNotAscend, &sfs) != 0) {
      Log_Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpace", path);
      return (uint64_t)-1;
   }
   return (uint64_t)sfs.f_bavail * (uint64_t)sfs.f_bsize;
}

uint64_t File_GetCapacity(const char *path) {
   struct statfs sfs;
   if (FileStatfs(path, true, &sfs) != 0) {
      Log_Warning("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
      return (uint64_t)-1;
   }
   return (uint64_t)sfs.f_blocks * (uint64_t)sfs.f_bsize;
}

/* Creation and deletion. */

int FileCreateDirectory(const char *path, int mode) {
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   return Posix_Mkdir(path, (mode_t)mode) == 0 ? 0 : errno;
}

// 0 when created, EEXIST when a directory was already there, else the error.
static int FileMakeOneDirectory(const char *path, int mode) {
   int err = FileCreateDirectory(path, mode);
   if (err == EEXIST && !File_IsDirectory(path)) {
      err = ENOTDIR;
   }
   return err;
}

int File_CreateDirectoryEx(const char *path, int mode) {
   int err = FileMakeOneDirectory(path, mode);
   if (err == 0 || err == EEXIST) {
      return true;
   }
   errno = err;
   return false;
}

int File_CreateDirectory(const char *path) { return File_CreateDirectoryEx(path, 0777); }

int File_CreateDirectoryHierarchyEx(const char *path, int mode, char **topmostCreated) {
   if (topmostCreated != nullptr) {
      *topmostCreated = nullptr;
   }
   if (path == nullptr || *path == '\0') {
      return true;
   }
   size_t len = strlen(path);
   size_t p = 0;  // end of the (always empty) volume prefix
   for (;;) {
      const char *next = p + 1 <= len ? strchr(path + p + 1, '/') : nullptr;
      size_t end = next == nullptr ? len : (size_t)(next - path);
      char *candidate = Dup(path, end);
      int err = FileMakeOneDirectory(candidate, mode);
      if (err == 0) {
         if (topmostCreated != nullptr && *topmostCreated == nullptr) {
            *topmostCreated = Util_SafeStrdup(candidate);
         }
      } else if (err != EEXIST) {
         Log_Info("FILE: %s: Failure on '%s'. Error = %d\n", "File_CreateDirectoryHierarchyEx", candidate, err);
         free(candidate);
         errno = err;
         return false;
      }
      free(candidate);
      if (next == nullptr) {
         return true;
      }
      p = end;
   }
}

int File_CreateDirectoryHierarchy(const char *path, char **topmostCreated) {
   return File_CreateDirectoryHierarchyEx(path, 0777, topmostCreated);
}

int FileDeletion(const char *path) {
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   // unlink never follows a symbolic link: the link goes, whatever it points to stays.
   return Posix_Unlink(path) == 0 ? 0 : errno;
}

int File_Unlink(const char *path) {
   int err = FileDeletion(path);
   if (err != 0) {
      errno = err;
      return -1;
   }
   return 0;
}

int File_UnlinkIfExists(const char *path) {
   int err = FileDeletion(path);
   if (err != 0 && err != ENOENT) {
      errno = err;
      return -1;
   }
   return 0;
}

int FileRemoveDirectory(const char *path) {
   if (path == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   return Posix_Rmdir(path) == 0 ? 0 : errno;
}

int File_DeleteEmptyDirectory(const char *path) {
   int err = FileRemoveDirectory(path);
   if (err != 0) {
      errno = err;
      return false;
   }
   return true;
}

int FileRename(const char *from, const char *to) {
   if (from == nullptr || to == nullptr) {
      errno = EFAULT;
      return EFAULT;
   }
   return Posix_Rename(from, to) == 0 ? 0 : errno;
}

static int FileDeleteDirectoryTree(const char *path) {
   int err = FileAccess(path, FILEACCESS_EXISTS);
   if (err == ENOENT || err == ENOTDIR) {
      return true;
   }
   char **names = nullptr;
   int count = File_ListDirectory(path, &names);
   if (count < 0) {
      return false;
   }
   int lastError = 0;
   for (int i = 0; i < count; i++) {
      char *child = File_PathJoin(path, names[i]);
      struct stat st;
      if (Posix_Lstat(child, &st) != 0) {
         lastError = errno;
         Log_Info("FILE: %s: Lstat of '%s' failed, errno = %d\n", "FileDeleteDirectoryTree", child, lastError);
      } else if (S_ISDIR(st.st_mode)) {
         if (!FileDeleteDirectoryTree(child)) {
            lastError = errno != 0 ? errno : EIO;
         }
      } else {
         int e = FileDeletion(child);
         if (e != 0) {
            lastError = e;
         }
      }
      free(child);
      free(names[i]);
   }
   free(names);
   if (lastError == 0) {
      lastError = FileRemoveDirectory(path);
   }
   errno = lastError;
   return lastError == 0;
}

int File_DeleteDirectoryTree(const char *path) { return FileDeleteDirectoryTree(path); }

/* Listing. */

struct WalkDirContextImpl {
   char *dirName;
   DIR *dir;
   HashTable *seen;  // names returned so far; keys point into names
   char **names;
   size_t count;
   size_t capacity;
};

// Three U+FFFD: the stand-in for a name that is not valid in the current encoding.
static const char FILE_UNCONVERTIBLE_NAME[] = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";

WalkDirContext File_WalkDirectoryStart(const char *path) {
   if (path == nullptr) {
      errno = EFAULT;
      return nullptr;
   }
   DIR *dir = Posix_OpenDir(path);
   if (dir == nullptr) {
      return nullptr;
   }
   WalkDirContext walk = (WalkDirContext)Util_SafeCalloc(1, sizeof *walk);
   walk->dirName = Util_SafeStrdup(path);
   walk->dir = dir;
   walk->seen = HashTable_Alloc(256, HASH_STRING_KEY, nullptr);
   return walk;
}

int File_WalkDirectoryNext(WalkDirContext walk, char **name) {
   for (;;) {
      errno = 0;
      struct dirent *entry = readdir(walk->dir);
      if (entry == nullptr) {
         return false;  // errno 0 at the end, set on a read error
      }
      const char *raw = entry->d_name;
      if (strcmp(raw, ".") == 0 || strcmp(raw, "..") == 0) {
         continue;
      }
      char *utf8;
      if (Unicode_IsBufferValid(raw, -1, STRING_ENCODING_DEFAULT) &&
          (utf8 = Unicode_AllocWithLength(raw, -1, STRING_ENCODING_DEFAULT)) != nullptr) {
      } else {
         char *shown = Unicode_EscapeBuffer(raw, -1, STRING_ENCODING_DEFAULT);
         Log_Warning("%s: file '%s' in directory '%s' cannot be converted to UTF8\n", "File_WalkDirectoryNext", shown,
                     walk->dirName);
         free(shown);
         utf8 = Util_SafeStrdup(FILE_UNCONVERTIBLE_NAME);
      }
      if (HashTable_Lookup(walk->seen, utf8, nullptr)) {
         free(utf8);
         continue;
      }
      if (walk->count == walk->capacity) {
         walk->capacity = walk->capacity == 0 ? 16 : walk->capacity * 2;
         walk->names = (char **)realloc(walk->names, walk->capacity * sizeof *walk->names);
         VERIFY(walk->names != nullptr);
      }
      walk->names[walk->count++] = utf8;
      HashTable_Insert(walk->seen, utf8, nullptr);
      if (name != nullptr) {
         *name = Util_SafeStrdup(utf8);
      }
      errno = 0;
      return true;
   }
}

void File_WalkDirectoryEnd(WalkDirContext walk) {
   if (walk == nullptr) {
      return;
   }
   ErrnoKeeper keep;
   closedir(walk->dir);
   HashTable_Free(walk->seen);
   for (size_t i = 0; i < walk->count; i++) {
      free(walk->names[i]);
   }
   free(walk->names);
   free(walk->dirName);
   free(walk);
}

namespace {
struct ListCollector {
   char **names;
   int next;
};

int CollectName(const void *key, void *, void *clientData) {
   ListCollector *c = (ListCollector *)clientData;
   c->names[c->next++] = Util_SafeStrdup((const char *)key);
   return 0;
}
}  // namespace

int File_ListDirectory(const char *path, char ***names) {
   WalkDirContext walk = File_WalkDirectoryStart(path);
   if (walk == nullptr) {
      return -1;
   }
   while (File_WalkDirectoryNext(walk, nullptr)) {
   }
   if (errno != 0) {
      File_WalkDirectoryEnd(walk);
      return -1;
   }
   int count = (int)walk->count;
   if (names != nullptr) {
      ListCollector c = {(char **)Util_SafeCalloc(count > 0 ? count : 1, sizeof(char *)), 0};
      HashTable_ForEach(walk->seen, CollectName, &c);
      *names = c.names;
   }
   File_WalkDirectoryEnd(walk);
   errno = 0;
   return count;
}

/* Copying, moving, replacing. */

static int FileCopyData(FileIODescriptor *src, FileIODescriptor *dst) {
   char buf[8192];
   for (;;) {
      size_t got = 0;
      FileIOResult r = FileIO_Read(src, buf, sizeof buf, &got);
      if (r != FILEIO_SUCCESS && r != FILEIO_EOF) {
         Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n", FileIO_MsgError(r));
         return false;
      }
      if (got > 0) {
         FileIOResult w = FileIO_Write(dst, buf, got, nullptr);
         if (w != FILEIO_SUCCESS) {
            Msg_Append("@&!*@*@(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n", FileIO_MsgError(w));
            return false;
         }
      }
      if (r == FILEIO_EOF) {
         return true;
      }
   }
}

int File_Copy(const char *source, const char *destination, int overwrite) {
   FileIODescriptor src;
   FileIOResult r = FileIO_Open(&src, source, FILEIO_ACCESS_READ, FILEIO_OPEN);
   if (r != FILEIO_SUCCESS) {
      Msg_Append(
         "@&!*@*@(msg.File.Copy.open.failure)Unable to open the '%s' file for read "
         "access: %s.\n\n",
         source, FileIO_MsgError(r));
      return false;
   }
   FileIODescriptor dst;
   r = FileIOCreateRetry(&dst, destination, FILEIO_ACCESS_WRITE,
                         overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE, 0600, 0);
   bool ok;
   if (r != FILEIO_SUCCESS) {
      Msg_Append(
         "@&!*@*@(msg.File.CopyFromFdToName.create.failure)Unable to create a new '%s' "
         "file: %s.\n\n",
         destination, FileIO_MsgError(r));
      ok = false;
   } else {
      ok = FileCopyData(&src, &dst);
      int saved = errno;
      if (FileIO_Close(&dst) != FILEIO_SUCCESS) {
         saved = errno;
         Msg_Append(
            "@&!*@*@(msg.File.CopyFromFdToName.close.failure)Unable to close the '%s' "
            "file: %s.\n\n",
            destination, Err_ErrnoText(saved));
         ok = false;
      }
      if (!ok) {
         File_UnlinkIfExists(destination);
      }
      errno = saved;
   }
   int saved = errno;
   if (FileIO_Close(&src) != FILEIO_SUCCESS) {
      saved = errno;
      Msg_Append("@&!*@*@(msg.File.Copy.close.failure)Unable to close the '%s' file: %s.\n\n", source,
                 Err_ErrnoText(saved));
      ok = false;
   }
   errno = saved;
   return ok;
}

int File_Move(const char *source, const char *destination, int *renamed) {
   bool didRename = FileRename(source, destination) == 0;
   bool ok = didRename;
   if (!didRename && File_Copy(source, destination, true)) {
      ok = File_Unlink(source) == 0;
   }
   if (renamed != nullptr) {
      *renamed = didRename;
   }
   if (ok) {
      errno = 0;
   }
   return ok;
}

int File_Replace(const char *oldName, const char *newName) {
   if (newName == nullptr || oldName == nullptr) {
      errno = EFAULT;
      return false;
   }
   char *oldLocal = (char *)Unicode_GetAllocBytes(oldName, STRING_ENCODING_DEFAULT);
   char *newLocal = (char *)Unicode_GetAllocBytes(newName, STRING_ENCODING_DEFAULT);
   int ok = false;
   int err = 0;
   struct stat st;
   if (oldLocal == nullptr || newLocal == nullptr) {
      Msg_Append(
         "@&!*@*@(msg.filePosix.replaceConversionFailed)Failed to convert file path "
         "\"%s\" to current encoding\n",
         oldLocal == nullptr ? oldName : newName);
      err = EINVAL;
   } else if (stat(oldLocal, &st) == 0 && chmod(newLocal, st.st_mode) == -1) {
      err = errno;
      Msg_Append(
         "@&!*@*@(msg.filePosix.replaceChmodFailed)Failed to duplicate file permissions "
         "from \"%s\" to \"%s\": %s\n",
         oldName, newName, Err_ErrnoText(err));
   } else if (rename(newLocal, oldLocal) == -1) {
      err = errno;
      Msg_Append(
         "@&!*@*@(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to \"%s\": "
         "%s\n",
         newName, oldName, Err_ErrnoText(err));
   } else {
      ok = true;
   }
   free(oldLocal);
   free(newLocal);
   errno = err;
   return ok;
}

/* The simple random source and the sleeper. */

uint32_t FileSimpleRandom(void) {
   static MXUserExclLock *lockStorage;
   static RandomTt800State *state;
   MXUserExclLock *lock = MXUser_CreateSingletonExclLock(&lockStorage, "fileSimpleRandomLock", 0xFF000000);
   MXUser_AcquireExclLock(lock);
   if (state == nullptr) {
      state = Random_Tt800Create((uint32_t)getpid());
   }
   uint32_t value = Random_Tt800Next(state);
   MXUser_ReleaseExclLock(lock);
   return value;
}

uint32_t FileSleeper(uint32_t minMs, uint32_t maxMs) {
   uint32_t ms = minMs;
   if (minMs != maxMs) {
      float fraction = (float)FileSimpleRandom() / 4294967296.0f;
      ms = minMs + (uint32_t)(fraction * (float)(maxMs - minMs));
   }
   uint64_t deadline = Hostinfo_MonotonicNanos() + (uint64_t)ms * 1000000;
   for (;;) {
      uint64_t now = Hostinfo_MonotonicNanos();
      if (now >= deadline) {
         break;
      }
      uint64_t remainingUs = (deadline - now + 999) / 1000;
      struct timespec ts = {(time_t)(remainingUs / 1000000), (long)(remainingUs % 1000000) * 1000};
      nanosleep(&ts, nullptr);
   }
   return ms;
}
