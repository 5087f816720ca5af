#pragma once

#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/file.h"
#include "tamsk/lib/brask/system/sharedLibrary.h"

namespace Brask::System {

class SharedLibraryPosix : public SharedLibrary, public ObjectImpl {
public:
   // An empty path stands for the running program, found through "/proc/self/exe";
   // SystemException "Readlink on /proc/self/exe failed" when that link cannot be read.
   explicit SharedLibraryPosix(const std::string &path);

   std::string GetPath() const override;
   void *Load() override;
   void Unload() override;
   void *GetEntryPoint(const std::string &name) override;

private:
   void *_handle = nullptr;
   // The library file, which names its absolute path; null when the program has no file to name
   // (the hypervisor kernel, a simulated host).
   Ref<File> _file;
   bool _isProgram;
};

}  // namespace Brask::System
