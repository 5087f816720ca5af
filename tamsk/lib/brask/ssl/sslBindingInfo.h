#pragma once

// What the TLS layer knows about the far end of a connection once its certificate was judged.

#include <string>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/crypto/certificate.h"

namespace Brask {
namespace System {

class SSLBindingInfo : public virtual BindingInfo {
public:
   // The leaf's subject as one text line.
   virtual std::string GetSubjectName() const = 0;
   virtual Ref<Crypto::Certificate> GetPeerCertificate() const = 0;
   virtual std::string GetThumbprint() const = 0;
   // Chain, version and key usage were all good.
   virtual bool IsTrusted() const = 0;
   // Accepted by chain and host name (not by thumbprint alone).
   virtual bool IsVerified() const = 0;
   virtual std::string GetVerifyProblems() const = 0;

protected:
   virtual ~SSLBindingInfo() = default;
};

}  // namespace System

namespace Ssl {

// Default-constructed it carries no peer data (the local side of a connection).
class SSLBindingInfoImpl : public System::SSLBindingInfo, public ObjectImpl {
public:
   SSLBindingInfoImpl() = default;
   // The certificate is made from a copy of the DER bytes.
   SSLBindingInfoImpl(const std::string &subjectName, const unsigned char *der, uint32_t derLength,
                      const std::string &thumbprint);

   std::string ToString() const override;
   std::string GetSubjectName() const override { return _subjectName; }
   Ref<Crypto::Certificate> GetPeerCertificate() const override { return _peerCertificate; }
   std::string GetThumbprint() const override { return _thumbprint; }
   bool IsTrusted() const override { return _trusted; }
   bool IsVerified() const override { return _verified; }
   std::string GetVerifyProblems() const override { return _problems; }

   // Only the connection's handshake thread refreshes the verdict, before anyone else sees it.
   void SetVerdict(bool trusted, bool verified, const std::string &problems);

private:
   std::string _subjectName;
   Ref<Crypto::Certificate> _peerCertificate;
   std::string _thumbprint;
   bool _trusted = false;
   bool _verified = false;
   std::string _problems;
};

}  // namespace Ssl
}  // namespace Brask
