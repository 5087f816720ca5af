#include "tamsk/lib/brask/system/posix/consoleWriterPosix.h"

#include <unistd.h>

#include <cerrno>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask::System {

void ConsoleWriterPosix::Write(const char *data, int32_t length) {
   while (length > 0) {
      ssize_t n = ::write(_fd, data, static_cast<size_t>(length));
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         ThrowLastSystemError();
      }
      data += n;
      length -= static_cast<int32_t>(n);
   }
}

}  // namespace Brask::System
