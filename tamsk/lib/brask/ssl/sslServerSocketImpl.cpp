/*
 * Turns connections accepted by an inner listener into TLS streams, in a blocking and a
 * completion-driven form. Both forms wrap the accepted stream through the current context and hand
 * it out only after its server handshake has succeeded. In the asynchronous form one
 * reference-counted operation carries the owner and the completion from the accept callback to the
 * handshake callback.
 */
#include "tamsk/lib/brask/ssl/sslServerSocketImpl.h"

#include <utility>

#include "tamsk/lib/brask/ssl/sslStream.h"

namespace Brask {
namespace Ssl {

// One asynchronous accept, alive from AsyncAccept until its completion ran.
class SSLServerSocketImpl::AsyncOp : public ObjectImpl {
public:
   AsyncOp(SSLServerSocketImpl *owner, const AcceptCompletion &done) : _owner(owner), _done(done) {}

   void OnAccepted(Exception *error, System::Stream *stream) {
      if (error == nullptr && stream != nullptr) {
         Ref<SSLStream> tls;
         try {
            // The context is read after the connection has arrived, so one set while the accept
            // was pending already applies here. A throw from wrapping or from starting the
            // handshake becomes the completion's error.
            _owner->GetContext()->CreateStream(stream, tls);
            // The callback's references keep the operation and the TLS stream alive until the
            // handshake ends; nothing else here holds them.
            Ref<AsyncOp> self(this);
            tls->AsyncServerHandshake([self, tls](Exception *failure) { self->OnHandshake(failure, tls.GetPtr()); });
         } catch (const Exception &e) {
            Finish(&e, nullptr);
         }
         return;
      }
      Finish(error, nullptr);
   }

   void OnHandshake(Exception *error, SSLStream *tls) {
      if (error != nullptr) {
         Finish(error, nullptr);
      } else {
         Finish(nullptr, tls);
      }
   }

private:
   // Each operation completes once: the owner and the completion go with the call.
   void Finish(const Exception *error, System::Stream *stream) {
      Ref<SSLServerSocketImpl> owner = std::move(_owner);
      AcceptCompletion done = std::move(_done);
      _done = nullptr;
      if (owner && done) {
         done(owner.GetPtr(), const_cast<Exception *>(error), stream);
      }
   }

   Ref<SSLServerSocketImpl> _owner;
   AcceptCompletion _done;
};

SSLServerSocketImpl::SSLServerSocketImpl(System::ServerSocket *inner, SSLContext *context)
    : _inner(inner), _context(context) {}

void SSLServerSocketImpl::SetContext(SSLContext *context) {
   if (context == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   AtomicStore(_context, Ref<SSLContext>(context));
}

Ref<SSLContext> SSLServerSocketImpl::GetContext() const { return AtomicSnapshot(_context); }

void SSLServerSocketImpl::Accept(Ref<System::Stream> &out) {
   Ref<System::Stream> accepted;
   _inner->Accept(accepted);
   Ref<SSLStream> tls;
   GetContext()->CreateStream(accepted.GetPtr(), tls);
   accepted = nullptr;
   tls->ServerHandshake();
   // Assigned last: if the handshake throws, the caller's reference is unchanged.
   out = tls;
}

void SSLServerSocketImpl::AsyncAccept(const AcceptCompletion &done) {
   Ref<AsyncOp> op(new AsyncOp(this, done));
   _inner->AsyncAccept(
      [op](System::ServerSocket *, Exception *error, System::Stream *stream) { op->OnAccepted(error, stream); });
}

void SSLServerSocketImpl::Close() { _inner->Close(); }

}  // namespace Ssl
}  // namespace Brask
