#pragma once

// Between the generic client and server sockets and a protocol's addressing: a resolver turns its
// address into new, unopened socket and acceptor I/O objects, one per resolved endpoint. The
// generic socket that owns a resolver calls it from one flow at a time.

#include <functional>

#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/asio/streamSocketObject.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace System {

using ResolveCompletion = std::function<void(const boost::system::error_code &)>;
using SocketFactory = std::function<void(Ref<StreamSocketObject> &)>;

class SocketAddressResolver : public virtual Object {
public:
   // Synchronous; throws boost::system::system_error.
   virtual void Resolve() = 0;
   // Calls completion once, never inside this call, on a pool thread.
   virtual void AsyncResolve(const ResolveCompletion &completion) = 0;
   // The next endpoint as a socket to connect with (bound to localBinding when the protocol has
   // one); false when none is left.
   virtual bool GetNextSocket(BindingInfo *localBinding, Ref<StreamSocketObject> &out) = 0;
   // The next endpoint as an acceptor to listen on, with the factory of the sockets its accepts
   // fill and its priority (the highest names the server's binding); false when none is left.
   virtual bool GetNextAcceptor(Ref<SocketAcceptorObject> &out, SocketFactory &socketFactory, int &priority) = 0;
   // May hasten a pending asynchronous resolution; its completion still runs once.
   virtual void Cancel() = 0;

protected:
   ~SocketAddressResolver() = default;
};

}  // namespace System
}  // namespace Brask
