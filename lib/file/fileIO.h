// Open files behind one descriptor record and one set of result codes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares a C interface in which one descriptor record carries an open file from call to call,
// together with its access bits, name and lock token. FileIO_Open or FileIOCreateRetry fills the
// record, the read, write, seek and size calls work on it, and FileIO_Close or
// FileIO_CloseAndUnlink ends its use. Outcomes come back as FileIOResult codes while errno keeps
// the finer cause, so a caller that needs the cause must read errno before its next call.
struct FileLockToken;

typedef enum FileIOResult {
   FILEIO_SUCCESS = 0,
   FILEIO_CANCELLED = 1,
   FILEIO_ERROR = 2,  // any other error; errno tells which
   FILEIO_EXISTS = 3,
   FILEIO_LOCK_FAILED = 4,
   FILEIO_EOF = 5,  // end of file before the requested count
   FILEIO_NOT_FOUND = 6,
   FILEIO_NO_PERMISSION = 7,
   FILEIO_NAME_TOO_LONG = 8,
   FILEIO_FILE_TOO_LARGE = 9,
   FILEIO_NO_SPACE = 10,
   FILEIO_QUOTA_EXCEEDED = 11,
   // Marks the end of the codes and is no outcome itself. FileIO_MsgError aborts on it, whereas a
   // number past it, such as 13, gets the unknown-error text.
   FILEIO_RESULT_END = 12,
} FileIOResult;

// Access bits.
enum {
   FILEIO_ACCESS_READ = 0x1,
   FILEIO_ACCESS_WRITE = 0x2,
   FILEIO_ACCESS_SYNC = 0x4,
   FILEIO_ACCESS_DELETE_ON_OPEN = 0x8,
   FILEIO_ACCESS_UNBUFFERED = 0x10,
   FILEIO_ACCESS_LOCKED = 0x20,
   FILEIO_ACCESS_NONBLOCK = 0x80,
   FILEIO_ACCESS_PRIVILEGED = 0x100,
   FILEIO_ACCESS_EXCLUSIVE_READ = 0x200,
   FILEIO_ACCESS_EXCLUSIVE_WRITE = 0x400,
   FILEIO_ACCESS_MANDATORY_REQUEST = 0x2000,
   FILEIO_ACCESS_KERNEL_LOCK_A = 0x4000,
   FILEIO_ACCESS_KERNEL_LOCK_B = 0x8000,
   FILEIO_ACCESS_APPEND = 0x20000,
   FILEIO_ACCESS_NOFOLLOW = 0x40000,
   FILEIO_ACCESS_ADVISORY_LOCK = 0x100000,
   FILEIO_ACCESS_MANDATORY_LOCK = 0x200000,
   FILEIO_ACCESS_KERNEL_LOCK_C = 0x400000,
   FILEIO_ACCESS_CLOEXEC = 0x800000,
};

// Open actions.
typedef enum FileIOOpenAction {
   FILEIO_OPEN = 0,
   FILEIO_OPEN_TRUNCATE = 1,
   FILEIO_OPEN_CREATE = 2,
   FILEIO_OPEN_CREATE_SAFE = 3,  // fails when the file exists
   FILEIO_OPEN_CREATE_EMPTY = 4,
} FileIOOpenAction;

typedef enum FileIOSeekOrigin {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
} FileIOSeekOrigin;

typedef struct FileIODescriptor {
   int posix;  // -1 when invalid
   uint32_t flags;  // access bits after lock-bit resolution
   char *fileName;
   struct FileLockToken *lockToken;
} FileIODescriptor;

void FileIO_Invalidate(FileIODescriptor *fd);
int FileIO_IsValid(const FileIODescriptor *fd);
FileIOResult FileIO_ErrnoToResult(int error);
// Turns requested lock bits into the kind of lock to take. An open that asks for
// FILEIO_ACCESS_LOCKED can thus end with FILEIO_ACCESS_ADVISORY_LOCK set and the request bit
// cleared in the descriptor's flags.
uint32_t FileIO_ResolveLockBits(uint32_t access);

FileIOResult FileIO_Open(FileIODescriptor *fd, const char *path, uint32_t access, FileIOOpenAction action);
FileIOResult FileIOCreateRetry(FileIODescriptor *fd, const char *path, uint32_t access, FileIOOpenAction action,
                               int mode, uint32_t maxWaitMs);
FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t count, size_t *actual);
FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, size_t count, size_t *actual);
// The result is the new position counted from the start of the file.
int64_t FileIO_Seek(const FileIODescriptor *fd, int64_t offset, FileIOSeekOrigin origin);
int FileIO_Truncate(FileIODescriptor *fd, uint64_t length);
FileIOResult FileIO_Sync(const FileIODescriptor *fd);
// Gives -1 on failure with the cause in errno, so compare before casting to an unsigned type.
int64_t FileIO_GetSize(const FileIODescriptor *fd);
FileIOResult FileIO_GetAllocSize(const FileIODescriptor *fd, uint64_t *size, uint64_t *allocated);
FileIOResult FileIO_GetAllocSizeByPath(const char *path, uint64_t *size, uint64_t *allocated);
FileIOResult FileIO_Close(FileIODescriptor *fd);
FileIOResult FileIO_CloseAndUnlink(FileIODescriptor *fd);
FileIOResult FileIO_Lock(FileIODescriptor *fd, uint32_t access);
FileIOResult FileIO_Unlock(FileIODescriptor *fd);
const char *FileIO_MsgError(FileIOResult result);

#ifdef __cplusplus
}
#endif
