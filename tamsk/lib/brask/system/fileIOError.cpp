/*
 * Turns errno values and file I/O result codes into exceptions that carry the file name. Both
 * entry points switch on the code and share the small throwing helpers, so a missing file gives
 * the same exception type whichever way it was reported. Codes without a type of their own end in
 * a system exception or in the plain FileIOException.
 */
#include "tamsk/lib/brask/system/fileIOError.h"

#include <cerrno>

#include "lib/file/fileIO.h"
#include "tamsk/lib/brask/main/exception.h"

namespace Brask::System {

namespace {

[[noreturn]] void ThrowPermissionDenied(const std::string &name) {
   throw FileIOPermissionDeniedException(name, "Permission denied for file ");
}
[[noreturn]] void ThrowNotFound(const std::string &name) {
   throw FileIONotFoundException(name, "Could not find file ");
}
[[noreturn]] void ThrowAlreadyExists(const std::string &name) {
   throw FileIOAlreadyExistsException(name, "File already exists ");
}
[[noreturn]] void ThrowNoSpace(const std::string &name) { throw FileIONoSpaceException(name, "No space left "); }
[[noreturn]] void ThrowLockFailed(const std::string &name) {
   throw FileIOLockFailedException(name, "Failed to lock file ");
}

}  // namespace

void ThrowFileIOErrno(const std::string &fileName, int error) {
   // The cases need no break because the helpers are declared noreturn; one that could return
   // would run on into the next case.
   switch (error) {
   case EPERM:
   case EACCES:
      ThrowPermissionDenied(fileName);
   case ENOENT:
      ThrowNotFound(fileName);
   case EEXIST:
      ThrowAlreadyExists(fileName);
   case ENOSPC:
      ThrowNoSpace(fileName);
   case ENOLCK:
      ThrowLockFailed(fileName);
   default:
      ThrowSystemException(error);
   }
}

void ThrowFileIOResult(int result, const std::string &fileName) {
   switch (result) {
   case FILEIO_SUCCESS:
   case FILEIO_EOF:
      return;
   case FILEIO_ERROR:
      // The result code does not name the cause here, errno does, so nothing may change errno
      // between the failed call and this point.
      ThrowLastSystemError();
   case FILEIO_EXISTS:
      ThrowAlreadyExists(fileName);
   case FILEIO_LOCK_FAILED:
      ThrowLockFailed(fileName);
   case FILEIO_NOT_FOUND:
      ThrowNotFound(fileName);
   case FILEIO_NO_PERMISSION:
      ThrowPermissionDenied(fileName);
   case FILEIO_NO_SPACE:
      ThrowNoSpace(fileName);
   default:
      throw FileIOException(fileName, "Unkown file io error");
   }
}

}  // namespace Brask::System
