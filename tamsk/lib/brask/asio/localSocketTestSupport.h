#pragma once

// For UNIX-domain socket tests: a fresh directory for socket files and looks at the files in it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace Brask {
namespace System {
namespace Testing {

// Removed with what is left in it.
class SocketDir {
public:
   SocketDir() {
      char pattern[] = "/tmp/lsockXXXXXX";
      const char *made = ::mkdtemp(pattern);
      EXPECT_NE(made, nullptr);
      _dir = made != nullptr ? made : "";
   }
   ~SocketDir() {
      std::error_code ignored;
      if (!_dir.empty()) {
         std::filesystem::remove_all(_dir, ignored);
      }
   }
   const std::string &Dir() const { return _dir; }
   // A path of exactly length bytes inside the directory.
   std::string PathOfLength(size_t length) const {
      std::string path = _dir + "/";
      return path + std::string(length - path.size(), 's');
   }

private:
   std::string _dir;
};

inline bool Exists(const std::string &path) {
   struct stat info {};
   return ::lstat(path.c_str(), &info) == 0;
}

inline mode_t Mode(const std::string &path) {
   struct stat info {};
   EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
   return info.st_mode & 07777;
}

}  // namespace Testing
}  // namespace System
}  // namespace Brask
