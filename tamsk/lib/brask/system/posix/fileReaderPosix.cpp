#include "tamsk/lib/brask/system/posix/fileReaderPosix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tamsk/lib/brask/system/fileIOError.h"

namespace Brask::System {

FileReaderPosix::~FileReaderPosix() {
   if (_fd != -1) {
      ::close(_fd);
   }
}

void FileReaderPosix::Open(const std::string &path) {
   if (_fd != -1) {
      ::close(_fd);
      _fd = -1;
   }
   _fileName = path;
   int fd;
   do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      ThrowFileIOErrno(_fileName, errno);
   }
   _fd = fd;
}

int32_t FileReaderPosix::Read(char *buffer, int32_t length) {
   ssize_t n = ::read(_fd, buffer, length > 0 ? static_cast<size_t>(length) : 0);
   if (n > 0) {
      return static_cast<int32_t>(n);
   }
   if (n == 0) {
      return -1;
   }
   if (errno == EINTR) {
      return 0;
   }
   ThrowFileIOErrno(_fileName, errno);
}

void FileReaderPosix::Close() {
   if (_fd != -1) {
      ::close(_fd);
      _fd = -1;
   }
}

}  // namespace Brask::System
