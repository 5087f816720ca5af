#pragma once

// The framework's handle on one path of the file system. It never opens the file: reading and
// writing go through the factory's readers and writers.

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace System {

class File : public virtual Object {
public:
   virtual bool Exists() = 0;
   // Unlinks the file; a directory is refused with InvalidArgumentException.
   virtual bool Delete() = 0;
   virtual std::string GetPath() = 0;
   // A new, empty, uniquely named file in the same directory whose name starts with this file's
   // name; it stays on disk. Failure throws the system exception for errno.
   virtual Ref<File> CreateTempFile() = 0;

protected:
   ~File() = default;
};

}  // namespace System
}  // namespace Brask
