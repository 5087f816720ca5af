#pragma once

// A listening socket that hands out TLS streams: each accepted connection is wrapped with the
// socket's current TLS context and has run its server handshake before the caller sees it. The
// context can be replaced while the socket listens; the next accepted connection uses the new one.

#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/ssl/sslContext.h"

namespace Brask {
namespace Ssl {

class SSLServerSocketImpl : public System::ServerSocket, public ObjectImpl {
public:
   SSLServerSocketImpl(System::ServerSocket *inner, SSLContext *context);

   // InvalidArgumentException "Invalid argument" for a null context. Handshakes already started
   // keep the context they began with.
   void SetContext(SSLContext *context);
   Ref<SSLContext> GetContext() const;

   // Handshake failures are thrown (synchronous) or handed to the completion with no stream.
   void Accept(Ref<System::Stream> &out) override;
   void AsyncAccept(const AcceptCompletion &done) override;
   void Close() override;

private:
   class AsyncOp;

   const Ref<System::ServerSocket> _inner;
   Ref<SSLContext> _context;  // read and replaced through its address stripe
};

}  // namespace Ssl
}  // namespace Brask
