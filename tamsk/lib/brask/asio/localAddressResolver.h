#pragma once

// The resolver of UNIX-domain sockets: no lookup, one endpoint (its path) per resolution, handed
// out either as a socket or as an acceptor. A path above 107 bytes fails when the object is made,
// not when it is resolved.

#include <string>

#include <boost/asio/io_context.hpp>

#include "tamsk/lib/brask/asio/socketAddressResolver.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace System {

class LocalAddressResolver : public SocketAddressResolver, public LockableObjectImpl {
public:
   // On a pool thread (the I/O service of its pool); elsewhere WrongThreadException.
   LocalAddressResolver(const std::string &path, bool worldAccessible);

   void Resolve() override;
   // One completion may be pending at a time: a second call before the first has run replaces the
   // first, and the one posted run calls only the latest.
   void AsyncResolve(const ResolveCompletion &completion) override;
   // The local binding is ignored: a UNIX-domain client is never bound.
   bool GetNextSocket(BindingInfo *localBinding, Ref<StreamSocketObject> &out) override;
   bool GetNextAcceptor(Ref<SocketAcceptorObject> &out, SocketFactory &socketFactory, int &priority) override;
   // Nothing to abandon: the posted completion still reports success.
   void Cancel() override {}
   // "<resolver p:0x%1, '%2'>".
   std::string ToString() const override;

protected:
   ~LocalAddressResolver() override = default;

private:
   void CompleteResolve();

   boost::asio::io_context &_ioService;
   const std::string _path;
   const bool _worldAccessible;
   ResolveCompletion _pendingResolve;
   bool _endpointTaken = false;
};

}  // namespace System
}  // namespace Brask
