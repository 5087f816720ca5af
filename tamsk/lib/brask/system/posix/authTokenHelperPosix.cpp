#include "tamsk/lib/brask/system/posix/authTokenHelperPosix.h"

#include <unistd.h>

#include <cerrno>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask::System {

size_t AuthTokenHelperPosix::BufferSize() {
   long size = sysconf(_SC_GETPW_R_SIZE_MAX);
   return size == -1 ? 8192 : static_cast<size_t>(size);
}

void AuthTokenHelperPosix::Check(int error, const struct passwd *found) {
   if (error != 0) {
      throw SystemException(error);
   }
   if (found == nullptr) {
      throw SystemException(ENOENT);
   }
}

AuthTokenHelperPosix::AuthTokenHelperPosix(const std::string &userName)
    : _size(BufferSize()), _buffer(new char[_size]) {
   struct passwd *found = nullptr;
   int error = getpwnam_r(userName.c_str(), &_entry, _buffer.get(), _size, &found);
   Check(error, found);
}

AuthTokenHelperPosix::AuthTokenHelperPosix(uid_t uid) : _size(BufferSize()), _buffer(new char[_size]) {
   struct passwd *found = nullptr;
   int error = getpwuid_r(uid, &_entry, _buffer.get(), _size, &found);
   Check(error, found);
}

void CreateAuthToken(const std::string &userName, Ref<AuthTokenHelper> *out) {
   try {
      Ref<AuthTokenHelper> made(new AuthTokenHelperPosix(userName));
      *out = std::move(made);
   } catch (const Exception &) {
      *out = nullptr;
   }
}

}  // namespace Brask::System
