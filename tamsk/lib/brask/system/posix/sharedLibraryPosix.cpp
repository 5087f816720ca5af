/*
 * Ties one dlopen handle to the file it is loaded from. The constructor settles that file, Load
 * opens it and keeps the handle, GetEntryPoint looks names up through the handle, and Unload gives
 * it back and clears it, so Load comes before the other two.
 */
#include "lib/misc/hostinfo.h"
#include "tamsk/lib/brask/system/posix/sharedLibraryPosix.h"

#include <dlfcn.h>
#include <unistd.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {

namespace {

bool OnHypervisorKernel() { return Hostinfo_IsHypervisorKernel(); }
bool OnSimulatedHost() { return Hostinfo_IsSimulatedHost(); }

std::string LoaderError() {
   const char *text = dlerror();
   return text != nullptr ? text : "";
}

}  // namespace

SharedLibraryPosix::SharedLibraryPosix(const std::string &path) : _isProgram(path.empty()) {
   if (!_isProgram) {
      GetSystemFactory()->CreateFile(path, &_file);
      return;
   }
   if (OnHypervisorKernel() || OnSimulatedHost()) {
      return;
   }
   char target[4096];
   // readlink adds no terminating null, so the string below is built from the returned length.
   ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
   if (n < 0) {
      throw SystemException(0, "Readlink on /proc/self/exe failed");
   }
   GetSystemFactory()->CreateFile(std::string(target, static_cast<size_t>(n)), &_file);
}

// On a simulated host no file was set for the program, so its path is empty there.
std::string SharedLibraryPosix::GetPath() const {
   if (_isProgram && OnHypervisorKernel()) {
      return "exe";
   }
   return _file ? _file->GetPath() : std::string();
}

void *SharedLibraryPosix::Load() {
   // Drops any older loader message, so the text in the exception belongs to this dlopen.
   dlerror();
   // A null name asks dlopen for the main program itself.
   void *handle = dlopen(_isProgram ? nullptr : GetPath().c_str(), RTLD_NOW | RTLD_GLOBAL);
   if (handle == nullptr) {
      throw SystemException(0, FormatToString("Failed to load %1: %2", GetPath(), LoaderError()));
   }
   _handle = handle;
   return handle;
}

void SharedLibraryPosix::Unload() {
   // Nothing loaded is refused like a failing dlclose, which must never be handed a null handle.
   if (_handle == nullptr || dlclose(_handle) != 0) {
      throw SystemException(0, "dlclose failed");
   }
   _handle = nullptr;
}

void *SharedLibraryPosix::GetEntryPoint(const std::string &name) {
   void *address = dlsym(_handle, name.c_str());
   if (address == nullptr) {
      throw NotFoundException("GetEntryPoint: entryPointName = " + name);
   }
   return address;
}

}  // namespace Brask::System
