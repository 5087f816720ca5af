#pragma once

// The TCP server socket: listens on every address its host name resolves to ("localhost": loopback
// only) and hands out accepted connections as streams with the TCP options and the server
// keep-alive settings applied.

#include <sys/socket.h>

#include <string>

#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"

namespace Brask {
namespace System {

class TCPServerSocket : public virtual ServerSocket {
public:
   // Once; "Already initialized" afterwards.
   virtual void BindAndListen(const std::string &host, int port) = 0;
   // Before BindAndListen: the listeners share their endpoints with other server sockets of this
   // user (SO_REUSEPORT). The first binds alone, so that a port another socket holds is refused as
   // before; a joining one (join) shares the endpoints of such a first one.
   virtual void SetSharedPort(bool join) = 0;
   // The IPv6 listener when there are both; empties out when not bound.
   virtual void GetBindingInfo(Ref<TCPBindingInfo> &out) = 0;
   // On every listener; "TCP server socket not bound" before BindAndListen.
   virtual void SetReceiveBufferSize(int bytes) = 0;
   virtual void SetSendBufferSize(int bytes) = 0;
   // The raw result of the last listener, 0 without any; never throws.
   virtual int SetSockOpt(int level, int name, const void *value, socklen_t length) = 0;

protected:
   ~TCPServerSocket() = default;
};

class TCPServerSocketAsio : public TCPServerSocket, public GenericServerSocket {
public:
   TCPServerSocketAsio() = default;
   // Closes first: outstanding accepts end, their connections are closed.
   ~TCPServerSocketAsio() override;

   void Accept(Ref<Stream> &out) override;
   void AsyncAccept(const AcceptCompletion &completion) override;
   void Close() override;
   void BindAndListen(const std::string &host, int port) override;
   void SetSharedPort(bool join) override { GenericServerSocket::SetSharedPort(join); }
   void GetBindingInfo(Ref<TCPBindingInfo> &out) override;
   void SetReceiveBufferSize(int bytes) override;
   void SetSendBufferSize(int bytes) override;
   int SetSockOpt(int level, int name, const void *value, socklen_t length) override;

   void CreateStream(StreamSocketObject *socket, WorkQueue *queue, Ref<Stream> &out) override;
};

}  // namespace System
}  // namespace Brask
