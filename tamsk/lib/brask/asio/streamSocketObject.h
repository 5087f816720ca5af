#pragma once

// The I/O objects of a connection-oriented socket protocol: a socket (opened with an optional local
// binding, connected or filled by an accept) and an acceptor (a listening socket). Failures are
// boost::system::system_error at the failed step ("open", "bind", "listen", "set_option"); handlers
// get error codes on an I/O thread with no lock held.

#include <sys/socket.h>

#include <cstdint>

#include "tamsk/lib/brask/asio/streamIoObject.h"

namespace Brask {
namespace System {

class StreamSocketObject : public virtual StreamIoObject {
public:
   virtual void Open() = 0;
   // SO_RCVBUF / SO_SNDBUF as given; callers refuse negative sizes.
   virtual void SetReceiveBufferSize(int32_t size) = 0;
   virtual void SetSendBufferSize(int32_t size) = 0;
   // Opens the socket first when it is closed.
   virtual void AsyncConnect(const WaitCompletion &done) = 0;

protected:
   ~StreamSocketObject() = default;
};

class SocketAcceptorObject : public virtual LockableObject {
public:
   virtual void Open() = 0;
   // Never throws; a failed close is logged.
   virtual void Close() = 0;
   // Backlog 128.
   virtual void BindAndListen() = 0;
   // Before BindAndListen: once bound, and before it listens, the descriptor lets later sockets of
   // this user share its endpoint (SO_REUSEPORT). It binds alone, so an endpoint that another
   // socket holds is still refused.
   virtual void ShareAfterBind() = 0;
   virtual void SetReceiveBufferSize(int32_t size) = 0;
   virtual void SetSendBufferSize(int32_t size) = 0;
   // peer: a closed socket object of this acceptor's protocol, filled with the next connection.
   virtual void AsyncAccept(StreamSocketObject *peer, const WaitCompletion &done) = 0;
   virtual void GetBindingInfo(Ref<BindingInfo> *out) = 0;
   // A plain setsockopt on the listening descriptor: its result, errno set; no lock, no throw.
   virtual int SetSockOpt(int level, int name, const void *value, socklen_t length) = 0;

protected:
   ~SocketAcceptorObject() = default;
};

}  // namespace System
}  // namespace Brask
