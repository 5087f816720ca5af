/*
 * Adds host names, ports and keep-alive to the generic client socket. Both kinds of connect make a
 * TCPAddressResolver in its active role and leave the work to the base class, while Bind turns a
 * numeric address into binding information.
 */
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"

#include <cerrno>

#include <boost/asio/ip/address.hpp>

#include "tamsk/lib/brask/asio/tcpAddressResolver.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"

namespace Brask {
namespace System {

TCPClientSocketAsio::TCPClientSocketAsio() = default;

TCPClientSocketAsio::TCPClientSocketAsio(WorkQueue *queue) : TCPNativeOptionsImpl<GenericClientSocket>(queue) {}

TCPClientSocketAsio::~TCPClientSocketAsio() = default;

void TCPClientSocketAsio::Connect(const std::string &host, int port) {
   Ref<SocketAddressResolver> resolver(new TCPAddressResolver(host, port, false));
   GenericClientSocket::Connect(resolver.GetPtr());
}

void TCPClientSocketAsio::AsyncConnect(const std::string &host, int port, const ConnectCompletion &completion) {
   AsyncConnect(host, port, completion, PreConnectHook());
}

void TCPClientSocketAsio::AsyncConnect(const std::string &host, int port, const ConnectCompletion &completion,
                                       const PreConnectHook &preConnect) {
   Ref<SocketAddressResolver> resolver(new TCPAddressResolver(host, port, false));
   Ref<TCPClientSocketAsio> self(this);
   // The captured self keeps the socket alive until the completion has run. Keep-alive is applied
   // only after a successful connect and before the caller's completion, so the caller gets a
   // socket that is already set up.
   GenericClientSocket::AsyncConnect(
      resolver.GetPtr(),
      [self, completion](GenericClientSocket *, Exception *error) {
         if (error == nullptr) {
            ApplyKeepAliveSettings(self.GetPtr(), GetClientKeepAliveSettings(), "client");
         }
         completion(self.GetPtr(), error);
      },
      preConnect);
}

// The base class must be named here, or the function would call itself without end.
void TCPClientSocketAsio::SetReceiveBufferSize(int bytes) { GenericClientSocket::SetReceiveBufferSize(bytes); }

void TCPClientSocketAsio::SetSendBufferSize(int bytes) { GenericClientSocket::SetSendBufferSize(bytes); }

void TCPClientSocketAsio::Bind(const std::string &host, int port) {
   namespace ip = boost::asio::ip;
   ip::address address = ip::address_v4::any();
   if (!host.empty()) {
      boost::system::error_code error;
      // IPv6 is tried first. If that fails, the IPv4 parse overwrites error, so the check after it
      // judges only the second attempt; a host name fails both and gives EINVAL.
      ip::address_v6 v6 = ip::make_address_v6(host, error);
      if (!error) {
         address = v6;
      } else {
         ip::address_v4 v4 = ip::make_address_v4(host, error);
         if (error) {
            ThrowErrorCode(boost::system::error_code(EINVAL, boost::system::system_category()));
         }
         address = v4;
      }
   }
   // Port -5 becomes 0, and 65616 becomes 80, its low 16 bits.
   auto portNumber = static_cast<unsigned short>(port < 0 ? 0 : port & 0xffff);
   Ref<BindingInfo> binding(new TCPBindingInfoAsio(ip::tcp::endpoint(address, portNumber)));
   GenericClientSocket::Bind(binding.GetPtr());
}

}  // namespace System
}  // namespace Brask
