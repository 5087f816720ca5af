#pragma once

// Certificates made once per test process with the openssl command, for tests of peer
// verification and of TLS over loopback.

#include <string>

namespace RavikTest {

struct TestCertificates {
   std::string dir;
   std::string caPem;  // self-signed CA, "Test CA"
   std::string serverPem;  // v3, signed by the CA, names good.host and 127.0.0.1, server auth
   std::string serverKey;
   std::string clientOnlyPem;  // v3, signed by the CA, names good.host, client auth only
   std::string versionOnePem;  // v1, signed by the CA, subject good.host, no extensions
   std::string selfSignedPem;  // v3, self-signed, "self.host", valid for one day
   std::string rsaServerPem;  // as serverPem, with an RSA key (TLS contexts take RSA or DSA keys)
   std::string rsaServerKey;
   std::string rsaOtherKey;  // an RSA key that belongs to no certificate
};

// Makes the files on first use; fails the calling test (and returns null) if openssl fails.
const TestCertificates *GetTestCertificates();

// The "sha1"/"sha256" fingerprint that the openssl command prints for a PEM file.
std::string OpensslFingerprint(const std::string &pem, const char *digest);

}  // namespace RavikTest
