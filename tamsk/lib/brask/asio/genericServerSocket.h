#pragma once

// The protocol-independent half of every listening socket: it listens on every endpoint its resolver
// yields, serves one accept request at a time (arming the idle acceptors only when a request finds
// nothing queued), queues connections that arrive while no request waits, and turns each accepted
// socket object into a stream.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/asio/socketAddressResolver.h"
#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

// Why a listening socket could not be made, as an operator reads it: an endpoint in use is the
// system's text of that error (the exception's own text only describes the socket), any other
// failure the exception's text, or its type when it has none.
std::string ListenFailureReason(const Exception &e);
enum class PortProtocol { kTcp, kUdp };
// Who holds the port on this host, as the system's socket table tells (only the sockets of the
// caller's network namespace are seen): "user nobody (uid 65534), process 4242 (nc)" for a TCP
// listener or any UDP socket bound to the port, with every process that has it open; for TCP the
// connections that closed lately when only they are left (TIME_WAIT); empty when the table shows
// nothing on the port. The caller's own sockets among ownSockets (descriptors) are left out: one
// of another family may share the port without holding it.
std::string PortHolder(uint32_t port, PortProtocol protocol = PortProtocol::kTcp,
                       const std::vector<int> &ownSockets = {});
// Ends the connections of the TCP port that closed lately and wait out their TIME_WAIT (the
// caller's network namespace; needs CAP_NET_ADMIN): a listener that did not share its port
// (SO_REUSEADDR) leaves them so that no other may take the port for a minute. The count ended.
size_t EndClosedConnections(uint32_t port);

class ServerSocket : public virtual Object {
public:
   // The exception is null on success and valid only during the call.
   using AcceptCompletion = Functor<void, ServerSocket *, Exception *, Stream *>;

   // Waits for the next connection; throws what the accept failed with.
   virtual void Accept(Ref<Stream> &out) = 0;
   // done runs once, never inside this call, as a work item of the pool.
   virtual void AsyncAccept(const AcceptCompletion &done) = 0;
   virtual void Close() = 0;

protected:
   ~ServerSocket() = default;
};

class GenericServerSocket : public WeakLinkableImpl<LockableObjectImpl> {
public:
   using AcceptDone = std::function<void(GenericServerSocket *, Exception *, Stream *)>;

   // On a pool thread: accepted streams use the calling thread's current work queue.
   GenericServerSocket();
   ~GenericServerSocket() override;

   // Resolves synchronously and listens on every endpoint; "Already initialized" when bound. An
   // endpoint in use throws ResourceInUseException; endpoints the host cannot serve are skipped.
   void BindAndListen(SocketAddressResolver *resolver);
   // Before BindAndListen: the listeners share their endpoints with other server sockets of this
   // user (SO_REUSEPORT). The first binds alone, so that a port another socket holds is refused as
   // before, and lets later ones share it; a joining one (join) shares the endpoints of such a
   // first one.
   enum class SharedPort { kNo, kFirst, kJoin };
   void SetSharedPort(bool join) { _sharedPort.store(join ? SharedPort::kJoin : SharedPort::kFirst); }
   // A second request while one waits gets "Operation is already in progress", one after Close
   // "Invalid state"; a failed accept delivers its error with a stream over the unconnected socket.
   void AsyncAccept(const AcceptDone &done);
   void Accept(Ref<Stream> &out);
   // For the protocol servers: accepts on behalf of server, which completion receives in place of
   // this object and which lives until completion has run.
   void AsyncAcceptFor(ServerSocket *server, const ServerSocket::AcceptCompletion &completion);
   // Cancels the waiting request, closes the queued connections and every acceptor.
   void Close();

   // The binding of the acceptor with the highest priority; out untouched without acceptors.
   void GetBindingInfo(Ref<BindingInfo> &out);
   // "TCP server socket not bound" without acceptors.
   void SetReceiveBufferSize(int32_t size);
   void SetSendBufferSize(int32_t size);
   // The result of the last acceptor (0 without any); never throws.
   int32_t SetSockOpt(int32_t level, int32_t name, const void *value, uint32_t length);

   // "<server " and each acceptor's text followed by ", ", then ">".
   std::string ToString() const override;

   // Turns an accepted socket object into a stream on queue; the TCP server makes its own kind.
   virtual void CreateStream(StreamSocketObject *socket, WorkQueue *queue, Ref<Stream> &out);

   class Acceptor;

protected:
   // For destructors of derived classes: as Close, but a waiting request is cancelled with a null
   // socket, because no reference to a socket being destroyed may be handed out.
   void CloseForDestruction() { CloseInternal(true); }

private:
   // An accept result kept for a later request. A stream that could not be made leaves its
   // failure here instead of an error code.
   struct Completed {
      boost::system::error_code error;
      Ref<Stream> stream;
      std::shared_ptr<Exception> failure;
   };

   friend class Acceptor;
   void AcceptCb(const boost::system::error_code &error, StreamSocketObject *socket, Acceptor *acceptor);
   void CompleteAccept(Completed result);
   void Deliver(const AcceptDone &done, const Completed &result);
   void PostRefusal(const AcceptDone &done, const Exception &refusal);
   void CloseInternal(bool destroying);
   void SetBufferSize(int32_t size, bool receive);
   std::vector<Ref<Acceptor>> SnapshotAcceptors() const;

   std::vector<Ref<Acceptor>> _acceptors;
   AcceptDone _pendingAccept;
   std::deque<Completed> _completedAccepts;
   Ref<WorkQueue> _workQueue;
   std::atomic<bool> _closed{false};
   std::atomic<SharedPort> _sharedPort{SharedPort::kNo};
};

}  // namespace System
}  // namespace Brask
