#pragma once

#include <string>

#include "tamsk/lib/brask/main/writer.h"

namespace Brask::System {

// Unbuffered reader of a named file, opened read-only at construction. An open that fails throws
// the FileIOException subclass that fits the error (not found, permission denied, ...), any other
// error SystemException; a failing read throws SystemException rather than look like the end.
class FileReaderPosix : public Reader, public ObjectImpl {
public:
   explicit FileReaderPosix(const std::string &path);
   ~FileReaderPosix() override;

   int32_t Read(char *buffer, int32_t capacity) override;
   void Close() override;

private:
   std::string _path;
   int _fd = -1;
};

}  // namespace Brask::System
