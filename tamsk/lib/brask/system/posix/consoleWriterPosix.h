#pragma once

#include "tamsk/lib/brask/main/writer.h"

namespace Brask::System {

// Unbuffered writer to a standard stream descriptor (standard output or standard error); Close
// leaves the descriptor open.
class ConsoleWriterPosix : public Writer, public ObjectImpl {
public:
   explicit ConsoleWriterPosix(int fd = 1) : _fd(fd) {}
   void Write(const char *data, int32_t length) override;
   void Close() override {}

private:
   int _fd;
};

}  // namespace Brask::System
