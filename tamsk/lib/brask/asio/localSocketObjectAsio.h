#pragma once

// The socket and acceptor I/O objects of UNIX-domain stream sockets. A socket reports the peer's
// user id (SO_PEERCRED) in its binding information, read anew on every request; an acceptor can
// open its socket file to everybody after listen and removes the file it is bound to when closed.

#include <cstdint>
#include <typeinfo>

#include <boost/asio/local/stream_protocol.hpp>

#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/streamSocketObjectImpl.h"

namespace Brask {
namespace System {

class LocalSocketObjectAsio : public StreamSocketObjectImpl<boost::asio::local::stream_protocol> {
public:
   explicit LocalSocketObjectAsio(boost::asio::io_context &io, const Endpoint &local = Endpoint(),
                                  const Endpoint &remote = Endpoint())
       : StreamSocketObjectImpl(io, boost::asio::local::stream_protocol(), local, remote) {}

   // Shuts both directions down with one call; a failed shutdown is logged and the close goes on.
   void Close() override;
   // A full listen backlog (EAGAIN) completes with ENOBUFS.
   void AsyncConnect(const WaitCompletion &done) override;
   // Both ends as LocalBindingInfoAsio (type NamedPipeBindingInfo); the peer end carries the user
   // id of the process at the other end, or none when the descriptor cannot tell.
   void GetBindingInfo(const std::type_info **type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) override;
   using StreamSocketObjectImpl::GetBindingInfo;

protected:
   ~LocalSocketObjectAsio() override = default;

private:
   uint32_t ReadPeerUid();
};

class LocalAcceptorObjectAsio : public SocketAcceptorObjectImpl<boost::asio::local::stream_protocol> {
public:
   LocalAcceptorObjectAsio(boost::asio::io_context &io, const Endpoint &endpoint, bool worldAccessible)
       : SocketAcceptorObjectImpl(io, endpoint), _worldAccessible(worldAccessible) {}

   // Then mode 0777 on the socket file when asked for; a failed change throws SystemException and
   // leaves the descriptor listening.
   void BindAndListen() override;
   // Removes the file the descriptor was bound to; a closed acceptor removes nothing.
   void Close() override;
   // The configured endpoint, also after a close.
   void GetBindingInfo(Ref<BindingInfo> *out) override;

protected:
   ~LocalAcceptorObjectAsio() override = default;

private:
   const bool _worldAccessible;
};

}  // namespace System
}  // namespace Brask
