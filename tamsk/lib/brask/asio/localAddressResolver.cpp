#include "tamsk/lib/brask/asio/localAddressResolver.h"

#include <utility>

#include "tamsk/lib/brask/asio/localSocketObjectAsio.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

using Endpoint = boost::asio::local::stream_protocol::endpoint;

LocalAddressResolver::LocalAddressResolver(const std::string &path, bool worldAccessible)
    : _ioService(GetStreamEnvironment().GetIoService()), _path(path), _worldAccessible(worldAccessible) {}

void LocalAddressResolver::Resolve() { _endpointTaken = false; }

void LocalAddressResolver::AsyncResolve(const ResolveCompletion &completion) {
   LockHolder<LocalAddressResolver> lock(*this);
   _pendingResolve = completion;
   // The work item keeps the resolver alive until the completion has run.
   Ref<LocalAddressResolver> self(this);
   GetStreamEnvironment().PostCompletion(
      nullptr, 0, Functor<void, Exception *, int32_t>([self](Exception *, int32_t) { self->CompleteResolve(); }));
}

void LocalAddressResolver::CompleteResolve() {
   ResolveCompletion completion;
   {
      LockHolder<LocalAddressResolver> lock(*this);
      _endpointTaken = false;
      completion = std::move(_pendingResolve);
      _pendingResolve = nullptr;
   }
   if (!completion) {
      return;  // an earlier post already delivered the completion that replaced this one
   }
   boost::system::error_code success;
   completion(success);
}

bool LocalAddressResolver::GetNextSocket(BindingInfo *, Ref<StreamSocketObject> &out) {
   if (_endpointTaken) {
      return false;
   }
   const Endpoint remote(_path);  // throws ENAMETOOLONG above 107 bytes
   out = Ref<StreamSocketObject>(new LocalSocketObjectAsio(_ioService, Endpoint(), remote));
   _endpointTaken = true;
   return true;
}

bool LocalAddressResolver::GetNextAcceptor(Ref<SocketAcceptorObject> &out, SocketFactory &socketFactory,
                                           int &priority) {
   if (_endpointTaken) {
      return false;
   }
   const Endpoint endpoint(_path);
   out = Ref<SocketAcceptorObject>(new LocalAcceptorObjectAsio(_ioService, endpoint, _worldAccessible));
   boost::asio::io_context *io = &_ioService;
   socketFactory = [io](Ref<StreamSocketObject> &socket) {
      socket = Ref<StreamSocketObject>(new LocalSocketObjectAsio(*io));
   };
   priority = 1;
   _endpointTaken = true;
   return true;
}

std::string LocalAddressResolver::ToString() const {
   return FormatToString("<resolver p:0x%1, '%2'>", FormatArg(static_cast<const void *>(this)), FormatArg(_path));
}

}  // namespace System
}  // namespace Brask
