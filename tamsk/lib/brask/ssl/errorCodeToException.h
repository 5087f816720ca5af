#pragma once

// Turns the error codes of the I/O layer into framework exceptions, for the streams, the sockets and
// the TLS layer alike.

#include <memory>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace System {

// Null for a zero code. 125 (operation aborted, any category) gives CanceledException "Operation was
// canceled"; the invalid-argument condition InvalidArgumentException; {-1, system} the loopback
// internal error; anything else SystemException with the category's text and the socket hint.
void ErrorCodeToException(const boost::system::error_code &error, std::shared_ptr<Exception> &out);
// The same for the code a caught system error holds.
void SystemErrorToException(const boost::system::system_error &error, std::shared_ptr<Exception> &out);
// Converts a non-zero code and throws the result (with its dynamic type).
[[noreturn]] void ThrowErrorCode(const boost::system::error_code &error);
[[noreturn]] void ThrowSystemError(const boost::system::system_error &error);

// The logger "IO" of the stream and socket layer: a child of the default logger that starts quiet.
Service::Logger *GetIoLogger();

}  // namespace System
}  // namespace Brask
