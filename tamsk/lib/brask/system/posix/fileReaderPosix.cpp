#include "tamsk/lib/brask/system/posix/fileReaderPosix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask::System {

namespace {

[[noreturn]] void ThrowOpenError(int error, const std::string &path) {
   switch (error) {
   case EPERM:
   case EACCES:
      throw FileIOPermissionDeniedException(path, "Permission denied for file " + path);
   case ENOENT:
      throw FileIONotFoundException(path, "Could not find file " + path);
   case EEXIST:
      throw FileIOAlreadyExistsException(path, "File already exists " + path);
   case ENOSPC:
      throw FileIONoSpaceException(path, "No space left " + path);
   case ENOLCK:
      throw FileIOLockFailedException(path, "Failed to lock file " + path);
   default:
      throw SystemException(error);
   }
}

}  // namespace

FileReaderPosix::FileReaderPosix(const std::string &path) : _path(path) {
   int fd;
   do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      ThrowOpenError(errno, path);
   }
   _fd = fd;
}

FileReaderPosix::~FileReaderPosix() { Close(); }

int32_t FileReaderPosix::Read(char *buffer, int32_t capacity) {
   if (_fd < 0 || capacity <= 0) {
      return -1;
   }
   for (;;) {
      ssize_t n = ::read(_fd, buffer, static_cast<size_t>(capacity));
      if (n > 0) {
         return static_cast<int32_t>(n);
      }
      if (n == 0) {
         return -1;
      }
      if (errno != EINTR) {
         ThrowLastSystemError();
      }
   }
}

void FileReaderPosix::Close() {
   if (_fd >= 0) {
      ::close(_fd);
      _fd = -1;
   }
}

}  // namespace Brask::System
