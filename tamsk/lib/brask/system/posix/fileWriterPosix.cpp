#include "tamsk/lib/brask/system/posix/fileWriterPosix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/fileIOError.h"

namespace Brask::System {

FileWriterPosix::~FileWriterPosix() { Close(); }

namespace {

mode_t ParseMode(const std::string &modeText) {
   if (modeText.empty()) {
      return 0644;
   }
   std::istringstream in(modeText);
   unsigned value = 0;
   if (!(in >> std::oct >> value)) {
      throw InvalidArgumentException(
         FormatToString("Failed to parse log file mode '%1' (must contain only octal digits)", modeText));
   }
   return static_cast<mode_t>(value);
}

}  // namespace

void FileWriterPosix::Open(const std::string &path, const std::string &modeText, bool append) {
   OpenWithFlags(path, ParseMode(modeText), O_CREAT | (append ? O_APPEND : O_TRUNC));
}

void FileWriterPosix::Create(const std::string &path, const std::string &modeText) {
   OpenWithFlags(path, ParseMode(modeText), O_CREAT | O_EXCL | O_NOFOLLOW);
}

void FileWriterPosix::OpenWithFlags(const std::string &path, mode_t mode, int flags) {
   Close();
   _fileName = path;
   int fd;
   do {
      fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) {
      ThrowFileIOErrno(_fileName, errno);
   }
   _fd = fd;
}

void FileWriterPosix::Adopt(int fd, const std::string &path) {
   Close();
   _fileName = path;
   _fd = fd;
}

void WriteAllToDescriptor(int fd, const char *data, int32_t length, const std::string *fileName) {
   while (length > 0) {
      ssize_t n = ::write(fd, data, static_cast<size_t>(length));
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         if (fileName != nullptr) {
            ThrowFileIOErrno(*fileName, errno);
         }
         ThrowLastSystemError();
      }
      data += n;
      length -= static_cast<int32_t>(n);
   }
}

void FileWriterPosix::Write(const char *data, int32_t length) { WriteAllToDescriptor(_fd, data, length, &_fileName); }

void FileWriterPosix::Flush() {
   if (_fd == -1) {
      return;
   }
   int rc;
   do {
      rc = ::fsync(_fd);
   } while (rc != 0 && errno == EINTR);
   // Pipes and consoles cannot be synchronised; there is nothing to flush on them.
   if (rc != 0 && errno != EINVAL && errno != EROFS) {
      ThrowFileIOErrno(_fileName, errno);
   }
}

void FileWriterPosix::Close() {
   if (_fd != -1) {
      ::close(_fd);
      _fd = -1;
   }
}

}  // namespace Brask::System
