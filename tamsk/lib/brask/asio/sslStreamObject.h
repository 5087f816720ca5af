#pragma once

// The TLS form of an I/O object: TLS over the byte channel of another I/O object (or over another
// TLS layer, once), sharing that object's lock.

#include <cstdint>

#include "tamsk/lib/brask/asio/streamIoObject.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"

typedef struct ssl_st SSL;

namespace Brask {
namespace System {

// Handshake kinds of AsyncHandshake; any other value is a server handshake.
enum : uint32_t {
   kSslHandshakeClient = 0,
   kSslHandshakeServer = 1,
   kSslHandshakeRenegotiate = 2,
};

class SslStreamObject : public virtual StreamIoObject {
public:
   // No time limit of its own: the caller arms the stream's timeout around it.
   virtual void AsyncHandshake(uint32_t kind, const WaitCompletion &done) = 0;
   // This layer's own connection handle (a second layer has one of its own).
   virtual SSL *GetSsl() = 0;
   // Replaces both TLS bindings; either may be null.
   virtual void SetSslBindingInfo(BindingInfo *local, BindingInfo *peer) = 0;

protected:
   ~SslStreamObject() = default;
};

}  // namespace System
}  // namespace Brask
