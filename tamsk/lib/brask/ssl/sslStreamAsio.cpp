/*
 * Runs TLS over a connection taken from a plain generic stream. Construction moves the connection
 * into a TLS I/O object, which the inherited stream code then drives. Blocking and asynchronous
 * handshakes both go through StartHandshake and end in HandshakeCb; the blocking ones add a
 * waiter. A renegotiation ends in two steps instead: its request has gone out, and later a library
 * message callback sees the client's Finished message. Handshake steps borrow the read side's
 * state word and timer, and the stored renegotiation completion is guarded by the I/O object's
 * lock, not the stream's.
 */
#include "tamsk/lib/brask/ssl/sslStreamAsio.h"

#include <openssl/ssl.h>

#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "lib/misc/verify.h"
#include "lib/ssl/sslVerify.h"
#include "tamsk/lib/brask/asio/completionWaiter.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace Ssl {

namespace {

// A null inner also fails the cast and is reported as a type mismatch, with the type of nullptr as
// the actual one.
System::GenericStream *AsGeneric(System::Stream *inner) {
   auto *generic = dynamic_cast<System::GenericStream *>(inner);
   if (generic == nullptr) {
      ThrowTypeMismatchException(typeid(System::GenericStream), inner ? typeid(*inner) : typeid(nullptr));
   }
   return generic;
}

// The TLS layer over the inner stream's connection. The asio context only lends the library
// context to the new connection, which keeps its own reference inside the library.
Ref<System::SslStreamObject> WrapConnection(const std::shared_ptr<SSL_CTX> &context, System::GenericStream *inner) {
   // Null once the stream has given up its connection, so wrapping the same stream twice ends in
   // the exception below.
   Ref<System::StreamIoObject> io = inner->GetIoObject();
   if (!io) {
      throw InvalidStateException("Invalid state");
   }
   // The asio context releases one reference when it is destroyed. This extra one balances that;
   // without it the shared context would lose a reference it still counts on.
   SSL_CTX_up_ref(context.get());
   boost::asio::ssl::context lent(context.get());
   Ref<System::SslStreamObject> tls;
   io->CreateSslStreamObject(lent, &tls);
   return tls;
}

}  // namespace

SSLStreamAsio::SSLStreamAsio(const std::shared_ptr<SSL_CTX> &context, System::Stream *inner,
                             bool requestClientCertificate)
    : System::GenericStream(AsGeneric(inner)->GetWorkQueue(), AsGeneric(inner)->GetCompletionQueue()),
      _requestClientCertificate(requestClientCertificate) {
   System::GenericStream *generic = AsGeneric(inner);
   // This can throw, and it runs before the inner stream is touched, so after a failure the inner
   // stream still has its connection.
   _tls = WrapConnection(context, generic);
   SetIoObject(_tls.GetPtr());
   std::vector<boost::system::error_code> ends;
   {
      System::LockHolder<System::GenericStream> lock(*generic);
      generic->GetEndOfStreamErrors(&ends);
      // The inner stream no longer owns the connection: closing or dropping it leaves ours alone.
      generic->SetIoObject(nullptr);
   }
   // Added to the inner stream's own end codes, these make a peer that drops the transport without
   // a TLS close alert read as the end of the stream: Read returns 0 instead of throwing.
   for (const boost::system::error_code &code : System::GetTlsStreamTruncatedErrors()) {
      ends.push_back(code);
   }
   SetEndOfStreamErrors(ends.data(), static_cast<int32_t>(ends.size()));
}

SSLStreamAsio::~SSLStreamAsio() {
   _failureLineGate = nullptr;
   _renegotiated = nullptr;
   _peerBinding = nullptr;
}

// The lock pairs with TakePeerBinding, which replaces the record from a completion. The returned
// reference stays valid after a renegotiation has put another in its place.
Ref<SSLBindingInfoImpl> SSLStreamAsio::GetPeerBinding() {
   System::LockHolder<System::GenericStream> lock(*this);
   return _peerBinding;
}

void SSLStreamAsio::ClientHandshake(const std::string &peerName, const std::string &thumbprint) {
   if (peerName.empty() && thumbprint.empty()) {
      throw InvalidArgumentException("SSL client handshake: missing peerName or thumbprint");
   }
   SyncHandshake(System::kSslHandshakeClient, peerName, thumbprint);
}

void SSLStreamAsio::ServerHandshake() { SyncHandshake(System::kSslHandshakeServer, "", ""); }

void SSLStreamAsio::AsyncClientHandshake(const std::string &peerName, const std::string &thumbprint,
                                         const HandshakeCompletion &done) {
   StartHandshake(System::kSslHandshakeClient, peerName, thumbprint, done);
}

void SSLStreamAsio::AsyncServerHandshake(const HandshakeCompletion &done) {
   StartHandshake(System::kSslHandshakeServer, "", "", done);
}

void SSLStreamAsio::SyncHandshake(uint32_t type, const std::string &peerName, const std::string &thumbprint) {
   // Shared with the callback because Wait can time out and leave this function first; a
   // completion arriving later still finds a live waiter.
   Ref<System::CompletionWaiter> waiter(new System::CompletionWaiter);
   StartHandshake(type, peerName, thumbprint, [waiter](Exception *error) { waiter->Complete(error); });
   // The stream's own timer runs with the same limit. If it ends the handshake first, the caller
   // gets the handshake's time-out exception; if this wait runs out first, the plain
   // TimeoutException.
   waiter->Wait(GetHandshakeTimeoutUs(), TimeoutException("Operation timed out"));
}

void SSLStreamAsio::BeginTimedStep(const char *description) {
   {
      System::LockHolder<System::GenericStream> lock(*this);
      // The state must say in progress before the timer is armed, so that a time-out finds a
      // running operation to end.
      ReadState().state.store(kOperationInProgress);
      ReadState().start = System::GetMonotonicMicros();
   }
   ArmTimeout(ReadState(), GetHandshakeTimeoutUs(), Service::kLogError, description);
}

uint32_t SSLStreamAsio::EndTimedStep() {
   uint32_t state;
   {
      System::LockHolder<System::GenericStream> lock(*this);
      // Reading and resetting in one exchange keeps a time-out recorded up to this moment: the
      // caller gets it in the returned value although the word is idle again.
      state = ReadState().state.exchange(kOperationIdle);
   }
   ArmTimeout(ReadState(), -1, Service::kLogTrivia, "");
   return state;
}

void SSLStreamAsio::StartHandshake(uint32_t type, const std::string &peerName, const std::string &thumbprint,
                                   const HandshakeCompletion &done) {
   Service::Logger *io = System::GetIoLogger();
   SSL *ssl = _tls->GetSsl();
   // Set before the handshake starts, because HandshakeError reads it when the completion runs. A
   // renegotiation leaves it alone, so its failures count as the server's.
   _serverHandshake.store(type == System::kSslHandshakeServer);
   if (type == System::kSslHandshakeServer) {
      Service::LogIfEnabled(io, Service::kLogVerbose, "SSL server handshake: (%1), requestClientCertificate (%2)",
                            _tls->ToString(), _requestClientCertificate);
      if (_requestClientCertificate) {
         // Requested and recorded, never enforced: the caller judges the binding.
         SetVerifyParams(ssl, "", "", SSL_VERIFY_ACTION_PROCEED);
      }
   } else if (type == System::kSslHandshakeClient) {
      Service::LogIfEnabled(io, Service::kLogVerbose,
                            "SSL client handshake: (%1), expectedServerName (%2), expectedServerThumbprint (%3), "
                            "unverifiedAction (fail)",
                            _tls->ToString(), peerName, thumbprint);
      SetVerifyParams(ssl, peerName, thumbprint, SSL_VERIFY_ACTION_FAIL);
   } else {
      NOT_REACHED();
   }
   Ref<SSLStreamAsio> self(this);
   // The timer starts before the operation does. The other way round, a quick completion could end
   // the step first and leave a timer armed for a handshake already over.
   BeginTimedStep("SSL Async Handshake Timeout");
   _tls->AsyncHandshake(type, System::GetStreamEnvironment().BindWaitHandler(
                                 GetCompletionQueue(), [self, done](const boost::system::error_code &error) {
                                    self->HandshakeCb(error, done);
                                 }));
}

void SSLStreamAsio::TakePeerBinding() {
   Ref<SSLBindingInfoImpl> peer = TakeBindingInfo(_tls->GetSsl());
   // The local record stays empty; it gives the I/O object a non-null local side, while the peer
   // side is null if no certificate was asked for.
   Ref<SSLBindingInfoImpl> local(new SSLBindingInfoImpl);
   {
      System::LockHolder<System::GenericStream> lock(*this);
      _peerBinding = peer;
   }
   _tls->SetSslBindingInfo(local.GetPtr(), peer.GetPtr());
}

void SSLStreamAsio::HandshakeCb(const boost::system::error_code &error, const HandshakeCompletion &done) {
   const uint32_t state = EndTimedStep();
   if (!error) {
      // Done before the completion is called, so GetPeerBinding already answers for this handshake
      // inside it.
      TakePeerBinding();
   }
   std::shared_ptr<Exception> result = HandshakeError("HandshakeCb", error, state == kOperationTimedOut);
   if (done) {
      done(result.get());
   }
}

std::shared_ptr<Exception> SSLStreamAsio::HandshakeError(const char *where, const boost::system::error_code &error,
                                                         bool timedOut) {
   if (!error) {
      return nullptr;
   }
   // A recorded verification failure says more than the error code the library returns for it, so
   // it wins, even over a time-out.
   std::shared_ptr<Exception> result = TakeVerifyError(_tls->GetSsl());
   if (!result) {
      System::ErrorCodeToException(error, result);
      if (timedOut) {
         // A timed-out handshake otherwise shows only the error its forced end produced. The
         // message is kept and the type changed, so callers can tell the case apart.
         result = std::make_shared<SSLHandshakeTimeoutException>(result->GetMessage());
      }
   }
   // A server's failed handshakes are its callers' to report (summed up where strangers can make
   // thousands of them a second); a client's are the caller's own connection failing, unless the
   // caller closed it on purpose (a pool letting go of a connection it no longer needs): the
   // handshake is then canceled, or, when the close came before it started, finds its descriptor
   // gone. Only this side closes its descriptor; a time-out closes it too and is a failure.
   const bool closedHere = !timedOut && (dynamic_cast<CanceledException *>(result.get()) != nullptr || !_tls->IsOpen());
   // The gate is asked last because it may count the lines it holds back: it hears only of client
   // failures that would otherwise be logged.
   if (!_serverHandshake.load() && !closedHere && SayClientFailure()) {
      Service::Log(System::GetIoLogger(), Service::kLogError, "%1; %2; error: %3", where, _tls->ToString(),
                   result->GetMessage());
   }
   return result;
}

void SSLStreamAsio::SetClientFailureLineGate(const FailureLineGate &gate) {
   System::LockHolder<System::GenericStream> lock(*this);
   _failureLineGate = gate;
}

bool SSLStreamAsio::SayClientFailure() {
   FailureLineGate gate;
   {
      System::LockHolder<System::GenericStream> lock(*this);
      // Copied under the lock and called outside it, so the gate may take locks of its own or set
      // another gate. With no gate set the line is written.
      gate = _failureLineGate;
   }
   return !gate || gate();
}

void SSLStreamAsio::AsyncRenegotiate(const std::string &caFile, const HandshakeCompletion &ready,
                                     const HandshakeCompletion &handshakeDone) {
   SSL *ssl = _tls->GetSsl();
   if (!caFile.empty()) {
      // A file that does not load leaves the connection's list as it was.
      if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(caFile.c_str())) {
         // The connection takes ownership of the list, so it is not freed here.
         SSL_set_client_CA_list(ssl, names);
      }
   }
   Ref<SSLStreamAsio> self(this);
   System::StreamEnvironment &environment = System::GetStreamEnvironment();
   // Until the client's Finished message arrives (or the stream is closed) this holds the stream.
   Slot renegotiated =
      environment.BindWaitHandler(GetCompletionQueue(), [self, handshakeDone](const boost::system::error_code &error) {
         self->RenegotiateHandshakeCb(error, handshakeDone);
      });
   // This timer covers only the sending of the request, since RenegotiateReadyCb ends it; the wait
   // for the client's answer is not limited by it.
   BeginTimedStep("SSL Async Renegotiate Handshake Timeout");
   SetVerifyParams(ssl, "", "", SSL_VERIFY_ACTION_PROCEED);
   {
      // The callback runs inside the library's steps, which run under the I/O object's lock.
      System::LockHolder<System::SslStreamObject> lock(*_tls);
      // The stream now holds a slot that holds the stream. MessageCallback or DropRenegotiation
      // breaks this cycle. The library gets the member's address, which stays valid because the
      // waiting slot keeps the stream alive.
      _renegotiated = std::move(renegotiated);
      SSL_set_msg_callback(ssl, &SSLStreamAsio::MessageCallback);
      SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, &_renegotiated);
   }
   _tls->AsyncHandshake(
      System::kSslHandshakeRenegotiate,
      environment.BindWaitHandler(GetCompletionQueue(), [self, ready](const boost::system::error_code &error) {
         self->RenegotiateReadyCb(error, ready);
      }));
}

void SSLStreamAsio::MessageCallback(int writeP, int, int contentType, const void *buf, size_t len, SSL *ssl,
                                    void *arg) {
   constexpr int kHandshakeRecord = 22;
   constexpr unsigned char kFinished = 20;
   // Passes only a received handshake message whose first byte, its type, is 20. A client's
   // Certificate message has content type 22 but type 11 and is skipped; a ChangeCipherSpec record
   // has content type 20 and already fails the contentType test.
   if (writeP != 0 || contentType != kHandshakeRecord || len < 1 ||
       static_cast<const unsigned char *>(buf)[0] != kFinished) {
      return;
   }
   // Unhooked before the completion runs, so the Finished message of a later handshake cannot
   // reach this slot.
   SSL_set_msg_callback(ssl, nullptr);
   SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, nullptr);
   auto *slot = static_cast<Slot *>(arg);
   Slot renegotiated = std::move(*slot);
   *slot = nullptr;
   if (renegotiated) {
      renegotiated(boost::system::error_code());
   }
}

SSLStreamAsio::Slot SSLStreamAsio::DropRenegotiation() {
   SSL *ssl = _tls->GetSsl();  // takes the I/O object's lock itself
   // The message callback runs under this same lock, so it either has taken the slot already or
   // finds itself unhooked; the two cannot both get it.
   System::LockHolder<System::SslStreamObject> lock(*_tls);
   SSL_set_msg_callback(ssl, nullptr);
   SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, nullptr);
   Slot dropped = std::move(_renegotiated);
   _renegotiated = nullptr;
   // Returned rather than destroyed here: the slot may hold the last reference to the stream,
   // whose I/O object is still locked at this point.
   return dropped;
}

void SSLStreamAsio::Close() {
   // The slot is dropped without being called, so handshakeDone does not run for a renegotiation
   // given up by closing. It is kept until the base Close has returned.
   Slot dropped = DropRenegotiation();
   System::GenericStream::Close();
}

void SSLStreamAsio::RenegotiateReadyCb(const boost::system::error_code &error, const HandshakeCompletion &ready) {
   // Success here means only that the request was sent, so no peer binding is taken yet.
   const uint32_t state = EndTimedStep();
   if (error) {
      // No Finished message will come for this renegotiation.
      Slot dropped = DropRenegotiation();
   }
   if (ready) {
      std::shared_ptr<Exception> result = HandshakeError("RenegotiateReadyCb", error, state == kOperationTimedOut);
      ready(result.get());
   }
}

void SSLStreamAsio::RenegotiateHandshakeCb(const boost::system::error_code &error,
                                           const HandshakeCompletion &handshakeDone) {
   // Only read, not reset: the new handshake runs inside ordinary reads, which use this same word.
   uint32_t state = ReadState().state.load();
   if (!error) {
      // Replaces the first handshake's record before handshakeDone is called, so the completion
      // sees the certificate the client has just presented.
      TakePeerBinding();
   }
   if (handshakeDone) {
      std::shared_ptr<Exception> result = HandshakeError("RenegotiateHandshakeCb", error, state == kOperationTimedOut);
      handshakeDone(result.get());
   }
}

}  // namespace Ssl
}  // namespace Brask
