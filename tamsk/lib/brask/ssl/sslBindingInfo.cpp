#include "tamsk/lib/brask/ssl/sslBindingInfo.h"

#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace Ssl {

SSLBindingInfoImpl::SSLBindingInfoImpl(const std::string &subjectName, const unsigned char *der, uint32_t derLength,
                                       const std::string &thumbprint)
    : _subjectName(subjectName), _thumbprint(thumbprint) {
   Crypto::CreateCertificate(der, derLength, _peerCertificate);
}

std::string SSLBindingInfoImpl::ToString() const {
   return FormatToString("<SSL '%1', trusted: %2>", _subjectName, _trusted);
}

void SSLBindingInfoImpl::SetVerdict(bool trusted, bool verified, const std::string &problems) {
   _trusted = trusted;
   _verified = verified;
   _problems = problems;
}

}  // namespace Ssl
}  // namespace Brask
