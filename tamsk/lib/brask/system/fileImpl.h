#pragma once

#include <string>

#include "tamsk/lib/brask/system/file.h"

namespace Brask {
namespace System {

class FileImpl : public File, public ObjectImpl {
public:
   // A relative path is taken against the working directory of the moment.
   explicit FileImpl(const std::string &path);

   bool Exists() override;
   bool Delete() override;
   std::string GetPath() override { return _path; }
   Ref<File> CreateTempFile() override;

private:
   std::string _path;
};

}  // namespace System
}  // namespace Brask
