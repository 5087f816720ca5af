#pragma once

// What a test or bench process needs before this host's agent connects to the host-management
// service double: the type system, TLS, and the agent's test identity, which the double's
// certificate is pinned to.

#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvCertificate.h"
#include "zarv/common/zarvTestSupport.h"

namespace Testing {
namespace HostService {

// False when the test certificates are missing or the identity cannot be installed.
inline bool PrepareAgentProcess() {
   Pektra::InitTypeSystem();
   SSL_Init(nullptr);
   Brask::InitSSL("");
   const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
   if (certs == nullptr) {
      return false;
   }
   ZarvTesting::InstallTlsIdentity(certs->rsaServerPem, certs->rsaServerKey);
   return ZarvdCertificate::Init();
}

}  // namespace HostService
}  // namespace Testing
