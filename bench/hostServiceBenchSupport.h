#pragma once

// The host-management service double for the benchmarks that run this host's agent against it: served
// in the bench's process over loopback TLS with the tests' certificates, one datastore "ds1" in a
// directory of its own and the user "ravik-admin"; the agent's host connection logs in to it as the
// management server points it there.

#include <memory>
#include <string>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/main/logger.h"
#include "testing/hostService/agentProcessSupport.h"
#include "testing/hostService/hostServiceDouble.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"

namespace RavikBench {

class BenchHostService {
public:
   // The process prepared for the agent and the double serving; false when either fails. Only
   // errors are logged.
   bool Start() {
      if (!Testing::HostService::PrepareAgentProcess()) {
         return false;
      }
      const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
      Brask::Service::GetDefaultLogger()->level = Brask::Service::kLogError;
      Testing::HostService::HostServiceOptions options;
      options.certPath = certs->rsaServerPem;
      options.keyPath = certs->rsaServerKey;
      options.port = 0;
      options.ticketDir = _dir.path();
      options.datastores = {{"ds1", Datastore()}};
      _service = std::make_unique<Testing::HostService::HostServiceDouble>(options);
      ZarvTesting::OnPool([&] { _service->Start(); });
      Command("user add ravik-admin secret-1");
      return true;
   }

   // The agent's one host connection, logged in and its update loop running.
   bool Connect() {
      static HalCnx *connection = new HalCnx();
      (void)connection;
      RavikInvtHost::Init();
      bool admin = false;
      return HalCnx::Authenticate("ravik-admin", "secret-1", static_cast<uint32_t>(_service->Port()), admin) &&
             RavikInvtHost::Connect();
   }

   // One line of the double's control language; its answer.
   std::string Command(const std::string &line) {
      std::string answer;
      ZarvTesting::OnPool([&] { answer = _service->Command(line); });
      return answer;
   }

   std::string Datastore() const { return _dir / "ds1"; }

private:
   TempDir _dir;
   std::unique_ptr<Testing::HostService::HostServiceDouble> _service;
};

}  // namespace RavikBench
