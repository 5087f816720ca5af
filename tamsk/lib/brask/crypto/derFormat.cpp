/*
 * Stops the process on any DER read or write; the 44 in Read's message is fixed text that a death
 * test matches.
 */
#include "tamsk/lib/brask/crypto/certificateReadWrite.h"
#include "tamsk/lib/brask/main/panic.h"

namespace Brask {
namespace Crypto {

void CertificateReadWriteDERFileImpl::Read(const std::string &, const std::string &, Ref<Certificate> &) {
   Panic("NOT_IMPLEMENTED %s:%d\n", "derformat", 44);
}

void CertificateReadWriteDERFileImpl::Write(const std::string &, const std::string &, Certificate *) {
   Panic("NOT_IMPLEMENTED %s:%d\n", "derformat", 52);
}

}  // namespace Crypto
}  // namespace Brask
