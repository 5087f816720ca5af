#include "lib/file/fileInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Open flags of the hypervisor kernel's own locks; only passed when running on that kernel.
static const int KERNEL_OPEN_LOCK_A = 0x200000;
static const int KERNEL_OPEN_LOCK_B = 0x8000000;
static const int KERNEL_OPEN_LOCK_MANDATORY = 0x10000000;
static const int KERNEL_OPEN_LOCK_C = 0x400000;

static const uint32_t FILEIO_LOCK_WAIT_MS = 3500;
static const size_t FILEIO_MAX_COUNT = 0x7FFFFFFF;

void FileIO_Invalidate(FileIODescriptor *fd) {
   memset(fd, 0, sizeof *fd);
   fd->posix = -1;
}

int FileIO_IsValid(const FileIODescriptor *fd) { return fd->posix != -1; }

FileIOResult FileIO_ErrnoToResult(int error) {
   switch (error) {
   case EFBIG:
      return FILEIO_FILE_TOO_LARGE;
   case ENAMETOOLONG:
      return FILEIO_NAME_TOO_LONG;
   case EDQUOT:
      return FILEIO_QUOTA_EXCEEDED;
   case ENOSPC:
      return FILEIO_NO_SPACE;
   case EACCES:
      return FILEIO_NO_PERMISSION;
   case EEXIST:
      return FILEIO_EXISTS;
   case ENOENT:
      return FILEIO_NOT_FOUND;
   default:
      return FILEIO_ERROR;
   }
}

uint32_t FileIO_ResolveLockBits(uint32_t access) {
   if (access & FILEIO_ACCESS_MANDATORY_REQUEST) {
      access &= ~FILEIO_ACCESS_MANDATORY_REQUEST;
      access |= FILEIO_ACCESS_MANDATORY_LOCK;
   }
   if (access & FILEIO_ACCESS_LOCKED) {
      access &= ~FILEIO_ACCESS_LOCKED;
      access |= Hostinfo_IsHypervisorKernel() ? FILEIO_ACCESS_MANDATORY_LOCK : FILEIO_ACCESS_ADVISORY_LOCK;
   }
   return access;
}

// Frees what a failed open holds and leaves the record invalid, keeping the caller's errno.
static void FileIOCleanupFailedOpen(FileIODescriptor *fd) {
   int saved = errno;
   if (fd->lockToken != nullptr) {
      FileIO_Unlock(fd);
   }
   free(fd->fileName);
   FileIO_Invalidate(fd);
   errno = saved;
}

FileIOResult FileIO_Open(FileIODescriptor *fd, const char *path, uint32_t access, FileIOOpenAction action) {
   return FileIOCreateRetry(fd, path, access, action, 0600, 0);
}

FileIOResult FileIOCreateRetry(FileIODescriptor *fd, const char *path, uint32_t access, FileIOOpenAction action,
                               int mode, uint32_t /* maxWaitMs: unused here */) {
   FileIO_Invalidate(fd);
   if (path == nullptr) {
      errno = EFAULT;
      return FILEIO_ERROR;
   }

   access = FileIO_ResolveLockBits(access);
   int kernelLock = 0;
   if (Hostinfo_IsHypervisorKernel()) {
      if (access & FILEIO_ACCESS_KERNEL_LOCK_B) {
         kernelLock = KERNEL_OPEN_LOCK_A;
      } else if (access & FILEIO_ACCESS_KERNEL_LOCK_A) {
         kernelLock = KERNEL_OPEN_LOCK_B;
      } else if (access & FILEIO_ACCESS_MANDATORY_LOCK) {
         kernelLock = KERNEL_OPEN_LOCK_MANDATORY;
      } else if (access & FILEIO_ACCESS_KERNEL_LOCK_C) {
         kernelLock = KERNEL_OPEN_LOCK_C;
      }
   }

   fd->fileName = Util_SafeStrdup(path);
   if (access & FILEIO_ACCESS_ADVISORY_LOCK) {
      FileIOResult r = FileIO_Lock(fd, access);
      if (r != FILEIO_SUCCESS) {
         FileIOCleanupFailedOpen(fd);
         return r;
      }
   }

   int flags;
   if ((access & (FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE)) == (FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE)) {
      flags = O_RDWR;
   } else if (access & FILEIO_ACCESS_WRITE) {
      flags = O_WRONLY;
   } else {
      flags = O_RDONLY;
   }
   if ((access & FILEIO_ACCESS_EXCLUSIVE_READ) && (access & FILEIO_ACCESS_EXCLUSIVE_WRITE)) {
      flags |= O_EXCL;
   }
   if (access & FILEIO_ACCESS_UNBUFFERED) flags |= O_DIRECT;
   if (access & FILEIO_ACCESS_NONBLOCK) flags |= O_NONBLOCK;
   if (access & FILEIO_ACCESS_APPEND) flags |= O_APPEND;
   if (access & FILEIO_ACCESS_NOFOLLOW) flags |= O_NOFOLLOW;
   if (access & FILEIO_ACCESS_SYNC) flags |= O_SYNC;
   if (access & FILEIO_ACCESS_CLOEXEC) flags |= O_CLOEXEC;
   switch (action) {
   case FILEIO_OPEN:
      break;
   case FILEIO_OPEN_TRUNCATE:
      flags |= O_TRUNC;
      break;
   case FILEIO_OPEN_CREATE:
      flags |= O_CREAT;
      break;
   case FILEIO_OPEN_CREATE_SAFE:
      flags |= O_CREAT | O_EXCL;
      break;
   case FILEIO_OPEN_CREATE_EMPTY:
      flags |= O_CREAT | O_TRUNC;
      break;
   }
   flags |= kernelLock;
   fd->flags = access;

   uid_t uid = (uid_t)-1;
   if (access & FILEIO_ACCESS_PRIVILEGED) {
      uid = Id_EnterRoot();
   }
   int posix = Posix_Open(path, flags, mode);
   if (access & FILEIO_ACCESS_PRIVILEGED) {
      int saved = errno;
      Id_LeaveRoot(uid);
      errno = saved;
   }

   if (posix == -1) {
      FileIOResult r = FileIO_ErrnoToResult(errno);
      if (r == FILEIO_ERROR) {
         Log_Info("FILE:open error on %s: %s\n", path, Err_ErrnoText(errno));
      }
      FileIOCleanupFailedOpen(fd);
      return r;
   }

   if ((access & FILEIO_ACCESS_DELETE_ON_OPEN) && Posix_Unlink(path) == -1) {
      int saved = errno;
      FileIOResult r = FileIO_ErrnoToResult(saved);
      if (r == FILEIO_ERROR) {
         Log_Info("FILE:unlink error on %s: %s\n", path, Err_ErrnoText(saved));
      }
      close(posix);
      errno = saved;
      FileIOCleanupFailedOpen(fd);
      return r;
   }

   fd->posix = posix;
   return FILEIO_SUCCESS;
}

FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t count, size_t *actual) {
   VERIFY(count <= FILEIO_MAX_COUNT);
   size_t done = 0;
   FileIOResult r = FILEIO_SUCCESS;
   while (done < count) {
      ssize_t n = read(fd->posix, (char *)buf + done, count - done);
      if (n == -1) {
         if (errno == EINTR) {
            continue;
         }
         r = FileIO_ErrnoToResult(errno);
         break;
      }
      if (n == 0) {
         r = FILEIO_EOF;
         break;
      }
      done += (size_t)n;
   }
   if (actual != nullptr) {
      *actual = done;
   }
   return r;
}

FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, size_t count, size_t *actual) {
   VERIFY(count <= FILEIO_MAX_COUNT);
   size_t done = 0;
   FileIOResult r = FILEIO_SUCCESS;
   while (done < count) {
      ssize_t n = write(fd->posix, (const char *)buf + done, count - done);
      if (n == -1) {
         if (errno == EINTR) {
            continue;
         }
         r = FileIO_ErrnoToResult(errno);
         break;
      }
      done += (size_t)n;
   }
   if (actual != nullptr) {
      *actual = done;
   }
   return r;
}

int64_t FileIO_Seek(const FileIODescriptor *fd, int64_t offset, FileIOSeekOrigin origin) {
   int whence = origin == FILEIO_SEEK_BEGIN ? SEEK_SET : origin == FILEIO_SEEK_CURRENT ? SEEK_CUR : SEEK_END;
   return lseek(fd->posix, offset, whence);
}

int FileIO_Truncate(FileIODescriptor *fd, uint64_t length) { return ftruncate(fd->posix, (off_t)length) == 0; }

FileIOResult FileIO_Sync(const FileIODescriptor *fd) { return fsync(fd->posix) == 0 ? FILEIO_SUCCESS : FILEIO_ERROR; }

int64_t FileIO_GetSize(const FileIODescriptor *fd) {
   struct stat st;
   return fstat(fd->posix, &st) == 0 ? (int64_t)st.st_size : -1;
}

static FileIOResult FileIOSizesFromStat(int rc, const struct stat &st, uint64_t *size, uint64_t *allocated) {
   if (rc != 0) {
      return FileIO_ErrnoToResult(errno);
   }
   if (size != nullptr) *size = (uint64_t)st.st_size;
   if (allocated != nullptr) *allocated = (uint64_t)st.st_blocks * 512;
   return FILEIO_SUCCESS;
}

FileIOResult FileIO_GetAllocSize(const FileIODescriptor *fd, uint64_t *size, uint64_t *allocated) {
   struct stat st;
   int rc = fstat(fd->posix, &st);
   return FileIOSizesFromStat(rc, st, size, allocated);
}

FileIOResult FileIO_GetAllocSizeByPath(const char *path, uint64_t *size, uint64_t *allocated) {
   struct stat st;
   int rc = Posix_Stat(path, &st);
   return FileIOSizesFromStat(rc, st, size, allocated);
}

FileIOResult FileIO_Close(FileIODescriptor *fd) {
   int rc = close(fd->posix);
   int saved = errno;
   FileIO_Unlock(fd);
   free(fd->fileName);
   FileIO_Invalidate(fd);
   errno = saved;
   return rc == 0 ? FILEIO_SUCCESS : FILEIO_ERROR;
}

FileIOResult FileIO_CloseAndUnlink(FileIODescriptor *fd) {
   char *path = Util_SafeStrdup(fd->fileName);
   FileIOResult r = FileIO_Close(fd);
   int saved = errno;
   if (File_UnlinkIfExists(path) != 0 && r == FILEIO_SUCCESS) {
      r = FILEIO_ERROR;
      saved = errno;
   }
   free(path);
   errno = saved;
   return r;
}

FileIOResult FileIO_Lock(FileIODescriptor *fd, uint32_t access) {
   access = FileIO_ResolveLockBits(access);
   if (access & FILEIO_ACCESS_MANDATORY_LOCK) {
      return FILEIO_LOCK_FAILED;  // only the open itself can take a mandatory lock
   }
   if (!(access & FILEIO_ACCESS_ADVISORY_LOCK)) {
      return FILEIO_SUCCESS;
   }
   int error = 0;
   fd->lockToken = FileLock_Lock(fd->fileName, !(access & FILEIO_ACCESS_WRITE), FILEIO_LOCK_WAIT_MS, &error, nullptr);
   if (fd->lockToken != nullptr) {
      return FILEIO_SUCCESS;
   }
   Log_Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->fileName, Err_ErrnoText(error));
   errno = error;
   switch (error) {
   case EROFS:
      return FILEIO_LOCK_FAILED;
   case ENOENT:
      return FILEIO_NOT_FOUND;
   case EACCES:
      return FILEIO_NO_PERMISSION;
   case ENAMETOOLONG:
      return FILEIO_NAME_TOO_LONG;
   default:
      return FILEIO_ERROR;
   }
}

FileIOResult FileIO_Unlock(FileIODescriptor *fd) {
   if (fd->lockToken == nullptr) {
      return FILEIO_SUCCESS;
   }
   FileIOResult r = FILEIO_SUCCESS;
   int error = 0;
   if (!FileLock_Unlock(fd->lockToken, &error, nullptr)) {
      Log_Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd->fileName, Err_ErrnoText(error));
      r = FILEIO_ERROR;
   }
   fd->lockToken = nullptr;
   return r;
}

const char *FileIO_MsgError(FileIOResult result) {
   switch (result) {
   case FILEIO_SUCCESS:
      return "@&!*@*@(msg.fileio.success)Success";
   case FILEIO_CANCELLED:
      return "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user";
   case FILEIO_ERROR:
      return "@&!*@*@(msg.fileio.generic)Error";
   case FILEIO_EXISTS:
      return "@&!*@*@(msg.fileio.exists)The file already exists";
   case FILEIO_LOCK_FAILED:
      return "@&!*@*@(msg.fileio.lock)Failed to lock the file";
   case FILEIO_EOF:
      return "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file";
   case FILEIO_NOT_FOUND:
      return "@&!*@*@(msg.fileio.notfound)Could not find the file";
   case FILEIO_NO_PERMISSION:
      return "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file";
   case FILEIO_NAME_TOO_LONG:
      return "@&!*@*@(msg.fileio.namelong)The file name is too long";
   case FILEIO_FILE_TOO_LARGE:
      return "@&!*@*@(msg.fileio.fBig)The file is too large";
   case FILEIO_NO_SPACE:
      return "@&!*@*@(msg.fileio.noSpc)There is no space left on the device";
   case FILEIO_QUOTA_EXCEEDED:
      return "@&!*@*@(msg.fileio.dQuot)There is no space left on the device";
   case FILEIO_RESULT_END:
      NOT_IMPLEMENTED();
   }
   Log_Warning("%s: bad code %d\n", "FileIO_MsgError", (int)result);
   return "@&!*@*@(msg.fileio.unknown)Unknown error";
}
