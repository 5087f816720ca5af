#include "tamsk/lib/brask/system/posix/consoleWriterPosix.h"

#include "tamsk/lib/brask/system/posix/fileWriterPosix.h"

namespace Brask::System {

void ConsoleWriterPosix::Write(const char *data, int32_t length) { WriteAllToDescriptor(_fd, data, length); }

}  // namespace Brask::System
