#pragma once

#include <string>

#include "tamsk/lib/brask/main/object.h"

namespace Brask::System {

// A shared object loaded with the dynamic loader, or the running program itself. Destroying the
// object does not unload the library.
class SharedLibrary : public virtual Object {
public:
   virtual std::string GetPath() const = 0;
   // Opens it with immediate binding and global symbols; SystemException "Failed to load %1: %2"
   // (path, loader text) when that fails. Returns the loader handle.
   virtual void *Load() = 0;
   // SystemException "dlclose failed" when the loader refuses; the library then stays loaded.
   virtual void Unload() = 0;
   // NotFoundException "GetEntryPoint: entryPointName = <name>" when the symbol is missing.
   virtual void *GetEntryPoint(const std::string &name) = 0;

protected:
   virtual ~SharedLibrary() = default;
};

}  // namespace Brask::System
