#include "tamsk/lib/brask/ssl/sslException.h"

#include <openssl/err.h>

namespace Brask {
namespace Ssl {

SSLException::SSLException(const std::string &errorText) : SSLException(errorText, "SSL Exception: " + errorText) {}

SSLException::SSLException(const std::string &errorText, const std::string &message)
    : Exception(message), _errorText(errorText) {}

SSLException SSLException::FromErrorCode(unsigned long code) {
   std::string text = Ssl::GetErrorText(code);
   return SSLException(text, "SSL Exception: " + text + GetSocketErrorHint(static_cast<int32_t>(code)));
}

SSLException SSLException::WithSuffix(const std::string &errorText, const std::string &suffix) {
   return SSLException(errorText, "SSL Exception: " + errorText + suffix);
}

std::string GetErrorText(unsigned long code) {
   char buffer[256];
   ERR_error_string_n(code, buffer, sizeof buffer);
   return buffer;
}

}  // namespace Ssl
}  // namespace Brask
