#pragma once

// The agent's TLS identity loaded a second time, for its own cryptography: an encrypter over the
// certificate, a decrypter over the private key, and the certificate's SHA-1 thumbprint that the
// host connection pins.

#include <string>

namespace ZarvdCertificate {

// Loads the identity files (ZarvCommon::GetSslIdentityPath); a file that cannot be read is logged
// ("[ZarvdCertificate] Failed to read certificate: %1") and gives false: the agent does not start
// without its identity.
bool Init();

}  // namespace ZarvdCertificate

namespace ZarvCommon {

// The thumbprint that the last successful ZarvdCertificate::Init took; empty before.
std::string GetCertificateThumbprint();

}  // namespace ZarvCommon
