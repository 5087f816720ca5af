#pragma once

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"

namespace Brask::System {

// Random-access handle on one file through the C library's file I/O: its open actions (0 open, 1
// open and truncate, 2 open or create, 3 create new, 4 open or create and truncate), access bits
// and result codes are passed through unchanged.
class FileHandle : public virtual Object {
public:
   virtual void Open(int action, int access) = 0;
   // True when closing FAILED; the handle is closed either way.
   virtual bool Close() = 0;
   virtual bool IsOpen() = 0;
   // Reads until length bytes or the end of the file; a short count means the end was reached.
   virtual int64_t Read(void *buffer, uint64_t length) = 0;
   virtual int64_t Write(const void *buffer, uint64_t length) = 0;
   virtual bool Sync() = 0;
   // Origin 0 start, 1 current position, 2 end; answers the new position from the start.
   virtual int64_t Seek(int64_t offset, int origin) = 0;
   virtual int64_t GetSize() = 0;
   virtual bool Truncate(int64_t length) = 0;

protected:
   virtual ~FileHandle() = default;
};

}  // namespace Brask::System
