#pragma once

#include <memory>
#include <string>

#include "lib/file/fileIO.h"
#include "tamsk/lib/brask/system/fileHandle.h"

namespace Brask::System {

class FileHandleImpl : public ObjectImpl, public FileHandle {
public:
   explicit FileHandleImpl(const std::string &fileName);
   // Closes a descriptor its user left open, so that none leaks with the last reference.
   ~FileHandleImpl() override;

   void Open(int action, int access) override;
   bool Close() override;
   bool IsOpen() override;
   int64_t Read(void *buffer, uint64_t length) override;
   int64_t Write(const void *buffer, uint64_t length) override;
   bool Sync() override;
   int64_t Seek(int64_t offset, int origin) override;
   int64_t GetSize() override;
   bool Truncate(int64_t length) override;

private:
   std::unique_ptr<FileIODescriptor> _descriptor;
   std::string _fileName;
};

}  // namespace Brask::System
