#pragma once

// The TCP socket and acceptor I/O objects. Nagle's algorithm is off on every socket they open; a
// listener reuses its address and an IPv6 listener takes IPv6 connections only.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "tamsk/lib/brask/asio/streamSocketObjectImpl.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"

namespace Brask {
namespace System {

class TCPSocketObjectAsio : public StreamSocketObjectImpl<boost::asio::ip::tcp> {
public:
   using StreamSocketObjectImpl::StreamSocketObjectImpl;

   void Open() override;
   // Shuts down sending, then receiving; a failed shutdown is logged and the close goes on.
   void Close() override;
   // Both ends as TCPBindingInfoAsio (type TCPBindingInfo), refreshed from the descriptor first.
   void GetBindingInfo(const std::type_info **type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) override;
   using StreamSocketObjectImpl::GetBindingInfo;

protected:
   ~TCPSocketObjectAsio() override = default;
};

class TCPAcceptorObjectAsio : public SocketAcceptorObjectImpl<boost::asio::ip::tcp> {
public:
   using SocketAcceptorObjectImpl::SocketAcceptorObjectImpl;

   void Open() override;
   // The configured endpoint, also after a close; for port 0 the bound one while open.
   void GetBindingInfo(Ref<BindingInfo> *out) override;

protected:
   ~TCPAcceptorObjectAsio() override = default;
};

}  // namespace System
}  // namespace Brask
