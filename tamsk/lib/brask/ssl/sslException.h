#pragma once

// Failures of the TLS layer.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace Ssl {

// Message "SSL Exception: " + the error text.
class SSLException : public Exception {
public:
   explicit SSLException(const std::string &errorText);
   SSLException(const SSLException &) = default;
   Exception *Clone() const override { return new SSLException(*this); }
   [[noreturn]] void Throw() const override { throw SSLException(*this); }

   // The library's text for a packed error code, with the socket hint for that code appended to
   // the message.
   static SSLException FromErrorCode(unsigned long code);
   // Message "SSL Exception: " + errorText + suffix.
   static SSLException WithSuffix(const std::string &errorText, const std::string &suffix);

   const std::string &GetErrorText() const noexcept { return _errorText; }

protected:
   SSLException(const std::string &errorText, const std::string &message);

private:
   std::string _errorText;
};

class SSLHandshakeTimeoutException : public SSLException {
public:
   using SSLException::SSLException;
   SSLHandshakeTimeoutException(const SSLHandshakeTimeoutException &) = default;
   Exception *Clone() const override { return new SSLHandshakeTimeoutException(*this); }
   [[noreturn]] void Throw() const override { throw SSLHandshakeTimeoutException(*this); }
};

// The library's text for a packed error code (256 bytes at most).
std::string GetErrorText(unsigned long code);

}  // namespace Ssl
}  // namespace Brask
