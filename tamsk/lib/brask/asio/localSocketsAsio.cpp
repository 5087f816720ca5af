#include "tamsk/lib/brask/asio/localSocketsAsio.h"

#include "tamsk/lib/brask/asio/localAddressResolver.h"

namespace Brask {
namespace System {

LocalClientSocketAsio::LocalClientSocketAsio(const std::string &path) : _path(path) {}

LocalClientSocketAsio::LocalClientSocketAsio(const std::string &path, WorkQueue *queue)
    : GenericClientSocket(queue), _path(path) {}

LocalClientSocketAsio::~LocalClientSocketAsio() = default;

void LocalClientSocketAsio::Connect() {
   Ref<SocketAddressResolver> resolver(new LocalAddressResolver(_path, false));
   GenericClientSocket::Connect(resolver.GetPtr());
}

void LocalClientSocketAsio::AsyncConnect(const ConnectCompletion &completion) {
   Ref<SocketAddressResolver> resolver(new LocalAddressResolver(_path, false));
   Ref<LocalClientSocketAsio> self(this);
   GenericClientSocket::AsyncConnect(
      resolver.GetPtr(),
      [self, completion](GenericClientSocket *, Exception *error) { completion(self.GetPtr(), error); },
      ConfigureHook());
}

LocalServerSocketAsio::LocalServerSocketAsio(const std::string &path, bool worldAccessible) : _path(path) {
   Ref<SocketAddressResolver> resolver(new LocalAddressResolver(_path, worldAccessible));
   GenericServerSocket::BindAndListen(resolver.GetPtr());
}

LocalServerSocketAsio::~LocalServerSocketAsio() { GenericServerSocket::CloseForDestruction(); }

void LocalServerSocketAsio::Accept(Ref<Stream> &out) { GenericServerSocket::Accept(out); }

void LocalServerSocketAsio::AsyncAccept(const AcceptCompletion &completion) {
   GenericServerSocket::AsyncAcceptFor(this, completion);
}

void LocalServerSocketAsio::Close() { GenericServerSocket::Close(); }

}  // namespace System
}  // namespace Brask
