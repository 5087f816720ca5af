#pragma once

// The TLS stream: it takes over the connection of an established generic stream, runs the
// handshake with the peer checks of the verification records, and then reads, writes, times out
// and closes as the generic stream does, over a TLS I/O object.

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/sslStreamObject.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslStream.h"

namespace Brask {
namespace Ssl {

class SSLStreamAsio : public SSLStream, public System::GenericStream {
public:
   // inner must be a generic stream (TypeMismatchException otherwise); it gives up its connection
   // and keeps nothing to drive.
   SSLStreamAsio(const std::shared_ptr<SSL_CTX> &context, System::Stream *inner, bool requestClientCertificate);
   ~SSLStreamAsio() override;

   void ClientHandshake(const std::string &peerName, const std::string &thumbprint) override;
   void ServerHandshake() override;
   void AsyncClientHandshake(const std::string &peerName, const std::string &thumbprint,
                             const HandshakeCompletion &done) override;
   void AsyncServerHandshake(const HandshakeCompletion &done) override;
   void AsyncRenegotiate(const std::string &caFile, const HandshakeCompletion &ready,
                         const HandshakeCompletion &handshakeDone) override;
   void SetClientFailureLineGate(const FailureLineGate &gate) override;

   // Also gives up a renegotiation still waiting for the client, whose completion holds the stream.
   void Close() override;

   // The peer's binding of the last successful handshake, null before one (or when a server did
   // not ask for the client's certificate).
   Ref<SSLBindingInfoImpl> GetPeerBinding();

private:
   using Slot = std::function<void(const boost::system::error_code &)>;

   void StartHandshake(uint32_t type, const std::string &peerName, const std::string &thumbprint,
                       const HandshakeCompletion &done);
   void SyncHandshake(uint32_t type, const std::string &peerName, const std::string &thumbprint);
   void BeginTimedStep(const char *description);
   // The state word before it was reset; the timeout is disarmed.
   uint32_t EndTimedStep();
   void TakePeerBinding();
   // The renegotiation completion and the message callback it waits on; the caller destroys it unlocked.
   Slot DropRenegotiation();
   void HandshakeCb(const boost::system::error_code &error, const HandshakeCompletion &done);
   void RenegotiateReadyCb(const boost::system::error_code &error, const HandshakeCompletion &ready);
   void RenegotiateHandshakeCb(const boost::system::error_code &error, const HandshakeCompletion &handshakeDone);
   std::shared_ptr<Exception> HandshakeError(const char *where, const boost::system::error_code &error, bool timedOut);
   bool SayClientFailure();
   static void MessageCallback(int writeP, int version, int contentType, const void *buf, size_t len, SSL *ssl,
                               void *arg);

   bool _requestClientCertificate;
   // Whether the last handshake started was the server's: whoever serves the connection reports a
   // failed one (anyone may start a handshake and drop it).
   std::atomic<bool> _serverHandshake{false};
   Ref<System::SslStreamObject> _tls;
   Ref<SSLBindingInfoImpl> _peerBinding;
   Slot _renegotiated;
   FailureLineGate _failureLineGate;  // under the stream lock
};

}  // namespace Ssl
}  // namespace Brask
