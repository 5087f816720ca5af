#pragma once

#include <string>

#include "tamsk/lib/brask/main/writer.h"

namespace Brask::System {

// Writes every byte, retrying after interruptions; SystemException on a write error.
void WriteAllToDescriptor(int fd, const char *data, int32_t length);

// Unbuffered writer to a named file: every Write goes straight to write(2).
class FileWriterPosix : public Writer, public ObjectImpl {
public:
   FileWriterPosix() = default;
   ~FileWriterPosix() override;

   // Mode text: octal digits, empty for 0644. Creates the file when missing.
   void Open(const std::string &path, const std::string &modeText, bool append);
   void Write(const char *data, int32_t length) override;
   void Close() override;

private:
   std::string _fileName;
   int _fd = -1;
};

}  // namespace Brask::System
