#pragma once

// The TCP client socket: a stream that its user connects to a host name and port. Buffer sizes and
// a numeric local address may be set before the connect; an asynchronous connect may take a hook
// that sees the raw descriptor before connecting, and receives the client keep-alive settings.

#include <functional>
#include <string>

#include "tamsk/lib/brask/asio/genericStreamSocket.h"
#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/tcpNativeOptions.h"
#include "tamsk/lib/brask/main/functor.h"

namespace Brask {
namespace System {

class TCPClientSocket : public virtual Stream, public virtual TCPNativeOptions {
public:
   using ConnectCompletion = Functor<void, TCPClientSocket *, Exception *>;
   using PreConnectHook = std::function<int(int)>;

   // Returns when connected; keep-alive settings are not applied here.
   virtual void Connect(const std::string &host, int port) = 0;
   virtual void AsyncConnect(const std::string &host, int port, const ConnectCompletion &completion) = 0;
   // A negative result of preConnect fails the connect.
   virtual void AsyncConnect(const std::string &host, int port, const ConnectCompletion &completion,
                             const PreConnectHook &preConnect) = 0;
   // Before the connect only; negative sizes are refused.
   virtual void SetReceiveBufferSize(int bytes) = 0;
   virtual void SetSendBufferSize(int bytes) = 0;
   // A numeric IPv6 (with an optional "%zone") or IPv4 address, empty for any; no lookup is done.
   // A negative port is any port, others keep their low 16 bits.
   virtual void Bind(const std::string &host, int port) = 0;

protected:
   ~TCPClientSocket() = default;
};

class TCPClientSocketAsio : public TCPClientSocket, public TCPNativeOptionsImpl<GenericClientSocket> {
public:
   TCPClientSocketAsio();
   explicit TCPClientSocketAsio(WorkQueue *queue);
   ~TCPClientSocketAsio() override;

   void Connect(const std::string &host, int port) override;
   void AsyncConnect(const std::string &host, int port, const ConnectCompletion &completion) override;
   void AsyncConnect(const std::string &host, int port, const ConnectCompletion &completion,
                     const PreConnectHook &preConnect) override;
   void SetReceiveBufferSize(int bytes) override;
   void SetSendBufferSize(int bytes) override;
   void Bind(const std::string &host, int port) override;
};

}  // namespace System
}  // namespace Brask
