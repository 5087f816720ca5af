#pragma once

#include <string>

namespace Brask::System {

// Turns an errno value into the typed file-I/O exception for fileName (permission denied, not
// found, already exists, no space, lock failed); any other value becomes SystemException.
[[noreturn]] void ThrowFileIOErrno(const std::string &fileName, int error);

// Turns a result code of the C library's file I/O into an exception for fileName. Success and end
// of file return; the generic error throws SystemException for the current errno.
void ThrowFileIOResult(int result, const std::string &fileName);

}  // namespace Brask::System
