#pragma once

#include <sys/types.h>

#include <string>

#include "tamsk/lib/brask/main/writer.h"

namespace Brask::System {

// Writes every byte, retrying after interruptions. A write error throws SystemException, or, when
// a file name is given, the typed file-I/O exception for that file.
void WriteAllToDescriptor(int fd, const char *data, int32_t length, const std::string *fileName = nullptr);

// Unbuffered writer to a named file: every Write goes straight to write(2). File failures throw
// the typed file-I/O exceptions with the file's name.
class FileWriterPosix : public Writer, public ObjectImpl {
public:
   FileWriterPosix() = default;
   ~FileWriterPosix() override;

   // Mode text: octal digits, empty for 0644. Creates the file when missing. A writer that is
   // still open closes its first file before it opens the next.
   void Open(const std::string &path, const std::string &modeText, bool append);
   // As Open, but the file must not exist yet: an existing name, a link included (even one that
   // leads nowhere), throws FileIOAlreadyExistsException, and nothing of it is touched.
   void Create(const std::string &path, const std::string &modeText);
   // Takes over a descriptor the caller opened for writing; `path` names it in errors.
   void Adopt(int fd, const std::string &path);
   void Write(const char *data, int32_t length) override;
   void Flush() override;
   void Close() override;

private:
   void OpenWithFlags(const std::string &path, mode_t mode, int flags);

   std::string _fileName;
   int _fd = -1;
};

}  // namespace Brask::System
