#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tamsk/lib/brask/system/authTokenHelper.h"

namespace Brask::System {

// Looks the entry up once. A lookup error is thrown as SystemException with its code (ERANGE when
// the entry's strings do not fit the buffer: there is no retry), a missing entry with ENOENT.
class AuthTokenHelperPosix : public AuthTokenHelper, public ObjectImpl {
public:
   explicit AuthTokenHelperPosix(const std::string &userName);
   explicit AuthTokenHelperPosix(uid_t uid);

   const struct passwd *GetPasswdEntry() const override { return &_entry; }

private:
   static size_t BufferSize();
   static void Check(int error, const struct passwd *found);

   size_t _size;
   std::unique_ptr<char[]> _buffer;
   struct passwd _entry {};
};

}  // namespace Brask::System
