#pragma once

// UNIX-domain client and server sockets: the generic sockets over one socket path. A server exists
// only bound and listening, and removes its socket file when it is closed or let go; a client
// connects to the path on each Connect with a resolver of its own.

#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/asio/genericStreamSocket.h"
#include "tamsk/lib/brask/asio/stream.h"

namespace Brask {
namespace System {

class NamedPipeServer : public virtual ServerSocket {
protected:
   ~NamedPipeServer() = default;
};

class NamedPipeClientStream : public virtual Stream {
public:
   // The exception is null on success and valid only during the call.
   using ConnectCompletion = std::function<void(NamedPipeClientStream *, Exception *)>;

   // Returns when connected; throws what the connect failed with.
   virtual void Connect() = 0;
   // completion runs once, never inside this call.
   virtual void AsyncConnect(const ConnectCompletion &completion) = 0;

protected:
   ~NamedPipeClientStream() = default;
};

class LocalClientSocketAsio : public NamedPipeClientStream, public GenericClientSocket {
public:
   // On a pool thread: completions run on the calling thread's current work queue, or on queue.
   explicit LocalClientSocketAsio(const std::string &path);
   LocalClientSocketAsio(const std::string &path, WorkQueue *queue);
   ~LocalClientSocketAsio() override;

   // Both on a pool thread (the resolver takes its pool's I/O service).
   void Connect() override;
   void AsyncConnect(const ConnectCompletion &completion) override;

   const std::string &GetPath() const { return _path; }

private:
   const std::string _path;
};

class LocalServerSocketAsio : public NamedPipeServer, public GenericServerSocket {
public:
   // On a pool thread. Binds and listens on path; with worldAccessible the socket file gets mode
   // 0777. A file already at the path fails with ResourceInUseException and is left alone.
   LocalServerSocketAsio(const std::string &path, bool worldAccessible);
   // Closes first, which removes the socket file.
   ~LocalServerSocketAsio() override;

   void Accept(Ref<Stream> &out) override;
   void AsyncAccept(const AcceptCompletion &completion) override;
   void Close() override;

   const std::string &GetPath() const { return _path; }

private:
   const std::string _path;
};

}  // namespace System
}  // namespace Brask
