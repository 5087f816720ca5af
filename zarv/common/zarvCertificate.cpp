#include "zarv/common/zarvCertificate.h"

#include <mutex>
#include <stdexcept>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvCrypt.h"
#include "zarv/common/processEntry.h"

namespace {

struct Identity {
   std::mutex mutex;
   Brask::Ref<ZarvDecrypterAsym> decrypter;  // under mutex
   Brask::Ref<ZarvEncrypterAsym> encrypter;  // under mutex
   std::string thumbprint;  // under mutex
};

Identity &State() {
   static auto *identity = new Identity;  // kept through exit, when other threads may still read
   return *identity;
}

void LogFailure(const std::string &text) {
   Brask::Service::Logger *logger = ZarvCommon::GetModuleLogger("zarvCertificate");
   if (logger->level >= Brask::Service::kLogError) {
      Brask::Service::Log(logger, Brask::Service::kLogError, "[ZarvdCertificate] Failed to read certificate: %1", text);
   }
   // The agent does not start without it: the same line for the operator, and its exit status.
   Vask::ReportStartupFailure(Vask::StartupStatus::kCertificate,
                              "[ZarvdCertificate] Failed to read certificate: " + text, true);
}

}  // namespace

namespace ZarvdCertificate {

bool Init() {
   Identity &identity = State();
   std::lock_guard<std::mutex> hold(identity.mutex);
   try {
      std::string keyPath = ZarvCommon::GetSslIdentityPath(".key");
      std::string certificatePath = ZarvCommon::GetSslIdentityPath(".crt");
      identity.decrypter = new ZarvDecrypterAsym(keyPath);
      identity.encrypter = new ZarvEncrypterAsym(certificatePath);
      // An unreadable file would leave an empty thumbprint, which the host connection would pin,
      // and keys that fail every operation.
      if (!identity.decrypter->HasKey()) {
         throw ZarvCryptException("no private key in " + keyPath);
      }
      if (!identity.encrypter->GetCert()->HasKey()) {
         throw ZarvCryptException("no certificate in " + certificatePath);
      }
      identity.thumbprint = ZarvCert::GetThumbprint(identity.encrypter->GetCert());
      return true;
   } catch (const ZarvCryptException &e) {
      LogFailure(e.GetMessage());
   } catch (const std::runtime_error &e) {
      LogFailure(e.what());
   }
   return false;
}

}  // namespace ZarvdCertificate

namespace ZarvCommon {

std::string GetCertificateThumbprint() {
   Identity &identity = State();
   std::lock_guard<std::mutex> hold(identity.mutex);
   return identity.thumbprint;
}

}  // namespace ZarvCommon
