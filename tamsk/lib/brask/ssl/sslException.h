#pragma once

// Failures of the TLS layer.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/crypto/certificate.h"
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

// A peer certificate that was not accepted, with everything the verification found.
class SSLVerifyException : public SSLException {
public:
   SSLVerifyException(const std::string &peerThumbprint, const std::string &expectedThumbprint,
                      const std::string &expectedPeerName, const Ref<Crypto::Certificate> &peerCertificate,
                      bool selfSigned, uint64_t problemMask, const std::string &problems);
   SSLVerifyException(const SSLVerifyException &) = default;
   Exception *Clone() const override { return new SSLVerifyException(*this); }
   [[noreturn]] void Throw() const override { throw SSLVerifyException(*this); }

   const std::string &GetPeerThumbprint() const noexcept { return _peerThumbprint; }
   const std::string &GetExpectedThumbprint() const noexcept { return _expectedThumbprint; }
   const std::string &GetExpectedPeerName() const noexcept { return _expectedPeerName; }
   const Ref<Crypto::Certificate> &GetPeerCertificate() const noexcept { return _peerCertificate; }
   bool IsSelfSigned() const noexcept { return _selfSigned; }
   uint64_t GetProblemMask() const noexcept { return _problemMask; }
   const std::string &GetProblems() const noexcept { return _problems; }

private:
   std::string _peerThumbprint;
   std::string _expectedThumbprint;
   std::string _expectedPeerName;
   Ref<Crypto::Certificate> _peerCertificate;
   bool _selfSigned;
   uint64_t _problemMask;
   std::string _problems;
};

// The library's text for a packed error code (256 bytes at most).
std::string GetErrorText(unsigned long code);

// Throws the framework form (FromErrorCode) of a library error code.
[[noreturn]] void ThrowLibraryError(unsigned long code);

}  // namespace Ssl
}  // namespace Brask
