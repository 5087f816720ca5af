#pragma once

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace Xml {
namespace Security {

// Root of every failure of the signature code; never thrown itself.
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(XmlSecurityException, Exception)

BRASK_DECLARE_EXCEPTION_NO_DEFAULT(UnsupportedCanonicalizationException, XmlSecurityException)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(UnsupportedHashAlgorithmException, XmlSecurityException)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(UnsupportedSignAlgorithmException, XmlSecurityException)

BRASK_DECLARE_EXCEPTION_NO_DEFAULT(MissingReferentException, XmlSecurityException)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(DuplicateURIException, XmlSecurityException)

BRASK_DECLARE_EXCEPTION_NO_DEFAULT(SignatureGenerationException, XmlSecurityException)
BRASK_DECLARE_EXCEPTION_NO_DEFAULT(SignatureVerificationException, XmlSecurityException)

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
