#pragma once

#include <string>

#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask::System {

// Unbuffered reader of a named file: every Read is one read(2). Callers that share one reader
// serialise through its lock; no operation takes it itself.
class FileReaderPosix : public Reader, public LockableObjectImpl {
public:
   FileReaderPosix() = default;
   ~FileReaderPosix() override;

   // Opens path read-only (closing a file still open first). Failures throw the typed file-I/O
   // exceptions (not found, permission denied, ...) with the path, others SystemException.
   void Open(const std::string &path);
   // The count read; -1 at the end of the input; 0 when the read was interrupted (call again).
   int32_t Read(char *buffer, int32_t length) override;
   void Close() override;

protected:
   explicit FileReaderPosix(int fd) : _fd(fd) {}

   std::string _fileName;
   int _fd = -1;
};

// Reader of standard input. Close only forgets the descriptor; destroying a reader that was never
// closed closes descriptor 0.
class ConsoleReaderPosix : public FileReaderPosix {
public:
   ConsoleReaderPosix() : FileReaderPosix(0) {}
   void Close() override { _fd = -1; }
};

}  // namespace Brask::System
