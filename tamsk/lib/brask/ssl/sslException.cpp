/*
 * Composes the texts of the TLS exceptions. The constructors and factories lead to the protected
 * two-argument constructor, which keeps the bare error text apart from the full message, so a
 * handler can read either one.
 */
#include "tamsk/lib/brask/ssl/sslException.h"

#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace Ssl {

SSLException::SSLException(const std::string &errorText) : SSLException(errorText, "SSL Exception: " + errorText) {}

SSLException::SSLException(const std::string &errorText, const std::string &message)
    : Exception(message), _errorText(errorText) {}

SSLException SSLException::FromErrorCode(unsigned long code) {
   // The qualifier is needed: inside the class the plain name finds the member GetErrorText, which
   // takes no argument.
   std::string text = Ssl::GetErrorText(code);
   // The socket hint goes into the message only; the stored error text stays the library's own.
   return SSLException(text, "SSL Exception: " + text + GetSocketErrorHint(static_cast<int32_t>(code)));
}

SSLException SSLException::WithSuffix(const std::string &errorText, const std::string &suffix) {
   return SSLException(errorText, "SSL Exception: " + errorText + suffix);
}

// The whole report is passed on as the error text, so GetErrorText returns it without the "SSL
// Exception: " prefix.
SSLVerifyException::SSLVerifyException(const std::string &peerThumbprint, const std::string &expectedThumbprint,
                                       const std::string &expectedPeerName,
                                       const Ref<Crypto::Certificate> &peerCertificate, bool selfSigned,
                                       uint64_t problemMask, const std::string &problems)
    : SSLException(FormatToString("Verification parameters:\nPeerThumbprint: %1\nExpectedThumbprint: %2\n"
                                  "ExpectedPeerName: %3\n%4",
                                  peerThumbprint, expectedThumbprint, expectedPeerName, problems)),
      _peerThumbprint(peerThumbprint),
      _expectedThumbprint(expectedThumbprint),
      _expectedPeerName(expectedPeerName),
      _peerCertificate(peerCertificate),
      _selfSigned(selfSigned),
      _problemMask(problemMask),
      _problems(problems) {}

std::string GetErrorText(unsigned long code) { return Crypto::GetErrorString(code); }

void ThrowLibraryError(unsigned long code) { throw SSLException::FromErrorCode(code); }

}  // namespace Ssl
}  // namespace Brask
