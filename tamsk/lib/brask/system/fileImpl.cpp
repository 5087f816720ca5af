#include "tamsk/lib/brask/system/fileImpl.h"

#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "lib/file/file.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace System {

namespace {

std::string TakeCString(char *text) {
   std::string result = text != nullptr ? text : "";
   free(text);
   return result;
}

}  // namespace

FileImpl::FileImpl(const std::string &path) : _path(path) {
   if (!File_IsFullPath(path.c_str())) {
      std::string cwd = TakeCString(File_Cwd(nullptr));
      if (!cwd.empty()) {
         _path = cwd + "/" + path;
      }
   }
}

bool FileImpl::Exists() { return File_Exists(_path.c_str()); }

bool FileImpl::Delete() {
   if (File_IsDirectory(_path.c_str())) {
      throw InvalidArgumentException();
   }
   return File_Unlink(_path.c_str()) == 0;
}

Ref<File> FileImpl::CreateTempFile() {
   std::string pattern = _path + "XXXXXX";
   std::vector<char> name(pattern.begin(), pattern.end());
   name.push_back('\0');
   int fd = mkstemp(name.data());
   if (fd < 0) {
      ThrowLastSystemError();
   }
   close(fd);
   Ref<File> made;
   GetSystemFactory()->CreateFile(name.data(), &made);
   return made;
}

}  // namespace System
}  // namespace Brask
