#pragma once

// A byte stream wrapped in TLS: after its handshake it reads, writes, times out and closes like
// any other stream.

#include <string>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/functor.h"

namespace Brask {
namespace Ssl {

// The exception pointer is null on success and valid only during the call (Clone keeps it).
using HandshakeCompletion = Functor<void, Exception *>;
// Asked as a client handshake fails whether the stream writes its line of it: false leaves it to
// the caller's count.
using FailureLineGate = System::LineGate;

class SSLStream : public virtual System::Stream {
public:
   // The server must present a certificate with this thumbprint, or one valid for peerName.
   // InvalidArgumentException "SSL client handshake: missing peerName or thumbprint" when both
   // are empty, before any traffic.
   virtual void ClientHandshake(const std::string &peerName, const std::string &thumbprint) = 0;
   virtual void ServerHandshake() = 0;
   // The asynchronous client form does not check its arguments: with both empty the peer
   // verification fails and the completion gets the verification exception.
   virtual void AsyncClientHandshake(const std::string &peerName, const std::string &thumbprint,
                                     const HandshakeCompletion &done) = 0;
   virtual void AsyncServerHandshake(const HandshakeCompletion &done) = 0;
   // Server side, after the first handshake: asks the client for its certificate, naming the
   // authorities of caFile when it is not empty. ready runs when the request has gone out,
   // handshakeDone when the client's Finished message of the new handshake has arrived.
   virtual void AsyncRenegotiate(const std::string &caFile, const HandshakeCompletion &ready,
                                 const HandshakeCompletion &handshakeDone) = 0;
   // A failed client handshake is said at error unless the gate, set before the handshake starts,
   // answers false: a caller whose peers anyone can name, so that they fail as often as anyone
   // likes, sums those lines up with its own.
   virtual void SetClientFailureLineGate(const FailureLineGate &gate) = 0;

protected:
   ~SSLStream() = default;
};

}  // namespace Ssl
}  // namespace Brask
