#pragma once

// Turns the error codes of the I/O layer into framework exceptions, for the streams, the sockets and
// the TLS layer alike.

#include <memory>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace System {

// Null for a zero code. 125 (operation aborted, any category) gives CanceledException "Operation was
// canceled"; a TLS library code Ssl::SSLException with the library's text and the socket hint; the
// invalid-argument condition (22) InvalidArgumentException; {-1, system} the loopback internal
// error; anything else SystemException with the category's text and the socket hint.
void ErrorCodeToException(const boost::system::error_code &error, std::shared_ptr<Exception> &out);
// The same for the code a caught system error holds.
void SystemErrorToException(const boost::system::system_error &error, std::shared_ptr<Exception> &out);
// Converts a non-zero code and throws the result (with its dynamic type).
[[noreturn]] void ThrowErrorCode(const boost::system::error_code &error);
[[noreturn]] void ThrowSystemError(const boost::system::system_error &error);

// The peer closed the transport without a TLS close notification. The library reports this as
// the short-read code 0x140000DB (library 20, reason 219) in older releases and as "unexpected eof
// while reading" (reason 294) or the asio stream's stream_truncated in current ones; all of them end
// the stream the same way and convert with the same hint.
bool IsTlsStreamTruncated(const boost::system::error_code &error);
// Every form of it, for a stream's list of errors that end the stream.
std::vector<boost::system::error_code> GetTlsStreamTruncatedErrors();

// The logger "IO" of the stream and socket layer: a child of the default logger that starts quiet.
Service::Logger *GetIoLogger();

}  // namespace System
}  // namespace Brask
