/*
 * Narrows the generic server socket to TCP: host and port become a TCP address resolver, and the
 * generic binding information is cast to its TCP form. Most calls pass straight to
 * GenericServerSocket. CreateStream supplies the TCP stream type for a connected socket, with its
 * end-of-stream error and the server keep-alive settings in place before the caller sees it.
 */
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"

#include <boost/asio/error.hpp>

#include "tamsk/lib/brask/asio/tcpAddressResolver.h"
#include "tamsk/lib/brask/asio/tcpNativeOptions.h"

namespace Brask {
namespace System {

// Closing here, not in the base destructor, matters because virtual calls made there would no
// longer reach this class's CreateStream.
TCPServerSocketAsio::~TCPServerSocketAsio() { GenericServerSocket::CloseForDestruction(); }

void TCPServerSocketAsio::Accept(Ref<Stream> &out) { GenericServerSocket::Accept(out); }

void TCPServerSocketAsio::AsyncAccept(const AcceptCompletion &completion) {
   GenericServerSocket::AsyncAcceptFor(this, completion);
}

void TCPServerSocketAsio::Close() { GenericServerSocket::Close(); }

void TCPServerSocketAsio::BindAndListen(const std::string &host, int port) {
   Ref<SocketAddressResolver> resolver(new TCPAddressResolver(host, port, true));
   GenericServerSocket::BindAndListen(resolver.GetPtr());
}

void TCPServerSocketAsio::GetBindingInfo(Ref<TCPBindingInfo> &out) {
   Ref<BindingInfo> binding;
   GenericServerSocket::GetBindingInfo(binding);
   if (!binding) {
      out.Reset();
      return;
   }
   // Empty after the cast means a binding exists but is not a TCP one; that is an exception,
   // unlike the unbound case above.
   Ref<TCPBindingInfo> tcp = DynamicCast<TCPBindingInfo>(binding);
   if (!tcp) {
      // typeid of a plain reference: through the Ref's operator it would be a call inside typeid.
      const auto &actual = *binding;
      ThrowTypeMismatchException(typeid(TCPBindingInfo), typeid(actual));
   }
   out = tcp;
}

void TCPServerSocketAsio::SetReceiveBufferSize(int bytes) { GenericServerSocket::SetReceiveBufferSize(bytes); }

void TCPServerSocketAsio::SetSendBufferSize(int bytes) { GenericServerSocket::SetSendBufferSize(bytes); }

int TCPServerSocketAsio::SetSockOpt(int level, int name, const void *value, socklen_t length) {
   return GenericServerSocket::SetSockOpt(level, name, value, length);
}

void TCPServerSocketAsio::CreateStream(StreamSocketObject *socket, WorkQueue *queue, Ref<Stream> &out) {
   Ref<TCPNativeOptionsImpl<GenericStream>> stream(new TCPNativeOptionsImpl<GenericStream>(socket, queue));
   const boost::system::error_code endOfFile = boost::asio::error::eof;
   stream->SetEndOfStreamErrors(&endOfFile, 1);
   // Failures in here are logged and not thrown, so the stream is handed out even when an option
   // is refused.
   ApplyKeepAliveSettings(stream.GetPtr(), GetServerKeepAliveSettings(), "server");
   out = stream;
}

}  // namespace System
}  // namespace Brask
