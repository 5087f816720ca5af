#pragma once

// What all TLS connections of one role share: protocol, cipher and curve settings, the agent's
// certificate chain and private key, the trusted certificates and the trust-store locations.
// Built once from a key store, then only read; it makes the TLS streams and server sockets.

#include <string>

#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockable.h"

namespace Brask {
namespace System {
class Stream;
class ServerSocket;
}  // namespace System

namespace Ssl {

class SSLStream;

class SSLContext : public virtual System::LockableObject {
public:
   // Wraps an established stream in TLS; no handshake happens yet.
   virtual void CreateStream(System::Stream *inner, Ref<SSLStream> &out) = 0;
   // A listening socket that hands out TLS streams made with this context.
   virtual void CreateServerSocket(System::ServerSocket *inner, Ref<System::ServerSocket> &out) = 0;
   // Makes a TLS server socket use this context for the connections it accepts from now on.
   virtual void SetServerSocketContext(System::ServerSocket *serverSocket) = 0;
   virtual int32_t GetKind() = 0;
   virtual Crypto::KeyStore *GetKeyStore() = 0;
   // Loads trusted certificates from a file and/or a hashed directory (either may be empty).
   virtual void SetVerifyLocations(const std::string &caFile, const std::string &caPath) = 0;
   // Checks revocation lists for the leaf and the whole chain.
   virtual void EnableCrlCheck() = 0;

protected:
   virtual ~SSLContext() = default;
};

// Applies the "brask/ssl" settings and the identity of the key store; out is set only when all of
// it succeeded. Identity and location failures throw SSLException; a library context that cannot
// be made throws the TLS-category system error of operation "context".
void CreateSSLContext(Crypto::KeyStore *keyStore, bool requestClientCertificate, Ref<SSLContext> &out);

}  // namespace Ssl
}  // namespace Brask
