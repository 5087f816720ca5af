/*
 * Connects a stream by resolving an address and trying the endpoints one after another until a
 * socket connects, which then becomes the stream's I/O object. Control runs from the resolve step
 * to the attempt step, which repeats after each failed endpoint, and ends in one finishing step
 * that reports to the caller. The stream lock guards the connect state and a cancel function that
 * is replaced at each stage, so that closing stops whatever is pending. A cancel reason, checked
 * between stages, ends the chain. The state only moves forward, so one object makes one connect.
 */
#include "tamsk/lib/brask/asio/genericStreamSocket.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/asio/completionWaiter.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {
namespace {

using ResolverRef = Ref<SocketAddressResolver>;
using SocketRef = Ref<StreamSocketObject>;

// What the completion gets when a close ended the connect. On POSIX systems it equals
// boost::asio::error::operation_aborted.
const boost::system::error_code kAborted(ECANCELED, boost::system::system_category());

Service::Logger *Verbose() {
   Service::Logger *io = GetIoLogger();
   return io->level >= Service::kLogVerbose ? io : nullptr;
}

// Null when the level is too low, so callers test the pointer and skip building the log arguments.
Service::Logger *Warnings() {
   Service::Logger *logger = Service::GetDefaultLogger();
   return logger->level >= Service::kLogWarning ? logger : nullptr;
}

}  // namespace

GenericClientSocket::GenericClientSocket() { GetStreamEnvironment().GetCurrentWorkQueue(_connectQueue); }

GenericClientSocket::GenericClientSocket(WorkQueue *queue) : GenericStream(queue) {
   // The given queue serves the transfers, but connect results run on the current thread's queue,
   // so this constructor needs a pool thread too.
   GetStreamEnvironment().GetCurrentWorkQueue(_connectQueue);
}

// Each pending connect step holds a reference to the stream, so destruction does not happen while
// a lookup or connect is waiting.
GenericClientSocket::~GenericClientSocket() = default;

const char *GenericClientSocket::ReasonText(int32_t reason) {
   switch (reason) {
   case kRunning:
      return "Operation is running";
   case kResolveCancelled:
      return "Operation has been cancelled";
   case kClosedManually:
      return "Socked was closed manually";
   default:
      Panic("NOT_REACHED %s:%d\n", "tamsk/lib/brask/asio/genericStreamSocket", 346);
   }
}

// A snapshot: another thread may move the state on as soon as the lock is released.
GenericClientSocket::ConnectState GenericClientSocket::GetConnectState() {
   LockHolder<GenericStream> lock(*this);
   return _connectState;
}

void GenericClientSocket::Bind(BindingInfo *binding) {
   {
      LockHolder<GenericStream> lock(*this);
      // The binding is read without the lock during the attempts, which works because it cannot
      // change once the state has left kIdle.
      if (_connectState != kIdle) {
         throw InvalidStateException("Invalid state");
      }
      _localBinding = binding;
   }
   if (Service::Logger *io = Verbose()) {
      Service::Log(io, Service::kLogVerbose, "Bind; %1", binding);
   }
}

void GenericClientSocket::StoreBufferSize(int32_t &field, int32_t size) {
   LockHolder<GenericStream> lock(*this);
   // The state is tested before the size, so a negative size on a connected socket reports the
   // invalid state.
   if (_connectState != kIdle) {
      throw InvalidStateException("Invalid state");
   }
   if (size < 0) {
      throw InvalidArgumentException("Buffer size must be non-negative");
   }
   field = size;
}

void GenericClientSocket::SetReceiveBufferSize(int32_t size) { StoreBufferSize(_recvBufferSize, size); }

void GenericClientSocket::SetSendBufferSize(int32_t size) { StoreBufferSize(_sendBufferSize, size); }

// Calls only the done passed in and leaves the stored callback alone, so a refused second connect
// does not disturb the one that is running.
void GenericClientSocket::PostRefusal(const ConnectDone &done, const Exception &refusal) {
   Ref<GenericClientSocket> self(this);
   GetStreamEnvironment().PostCompletion(refusal.Clone(), 0,
                                         [self, done](Exception *error, int32_t) { done(self.GetPtr(), error); });
}

void GenericClientSocket::AsyncConnect(SocketAddressResolver *resolver, const ConnectDone &done,
                                       const ConfigureHook &configure) {
   {
      LockHolder<GenericStream> lock(*this);
      if (_connectState == kConnecting) {
         PostRefusal(done, InProgressException("Operation is already in progress"));
         return;
      }
      // Reached when connected or failed; neither state leads back to idle, so another attempt
      // needs a new object.
      if (_connectState != kIdle) {
         PostRefusal(done, InvalidStateException("Invalid state"));
         return;
      }
      _connectCb = done;
      _configureFn = configure;
      _connectState = kConnecting;
   }
   StartResolve(ResolverRef(resolver));
}

void GenericClientSocket::StartResolve(const ResolverRef &resolver) {
   Ref<GenericClientSocket> self(this);
   LockHolder<GenericStream> lock(*this);
   if (Service::Logger *io = Verbose()) {
      Service::Log(io, Service::kLogVerbose, "AsyncResolve; %1", resolver);
   }
   // Captures the plain pointer: a counted reference stored in the stream's own member would keep
   // the stream alive through itself.
   _cancelFn = [this, resolver] {
      // Set before the cancel, so that the lookup's callback finds the reason however soon it
      // runs.
      _cancelReason.store(kResolveCancelled);
      resolver->Cancel();
   };
   try {
      resolver->AsyncResolve(
         [self, resolver](const boost::system::error_code &error) { self->OnResolved(error, resolver); });
   } catch (const boost::system::system_error &e) {
      // The lookup could not start: its error reaches the completion as a later work item.
      boost::system::error_code error = e.code();
      GetStreamEnvironment().PostCompletion(
         nullptr, 0, [self, error](Exception *, int32_t) { self->FinishConnect(error, nullptr); });
   }
}

// The format receives three values in this order: the stream, the text of the cancel reason and
// the message of the error.
void GenericClientSocket::LogCancelled(const char *format, const boost::system::error_code &error) {
   if (Service::Logger *logger = Warnings()) {
      Service::Log(logger, Service::kLogWarning, format, this, ReasonText(_cancelReason.load()), error.message());
   }
}

void GenericClientSocket::OnResolved(const boost::system::error_code &error, const ResolverRef &resolver) {
   // Checked before the error, so that a lookup that failed because it was cancelled, or succeeded
   // just before, is reported as cancelled.
   if (_cancelReason.load() != kRunning) {
      LogCancelled("Resolve failed for %1: %2 (%3)", error);
      FinishConnect(kAborted, nullptr);
   } else if (error) {
      if (Service::Logger *logger = Warnings()) {
         Service::Log(logger, Service::kLogWarning, "Failed to resolve address; %1, e: %2(%3)", resolver, error.value(),
                      error.message());
      }
      FinishConnect(error, nullptr);
   } else {
      // The error passed on is a success here, which tells AttemptNext that no endpoint has been
      // tried yet.
      AttemptNext(resolver, error, nullptr);
   }
}

// Tries one endpoint and returns; the next call comes from the connect result or from a posted
// item. error is the failure carried from earlier endpoints and previous the socket that failed,
// closed before anything else happens.
void GenericClientSocket::AttemptNext(const ResolverRef &resolver, const boost::system::error_code &error,
                                      const SocketRef &previous) {
   if (previous) {
      if (Service::Logger *io = Verbose()) {
         Service::Log(io, Service::kLogVerbose, "Close; %1", previous);
      }
      previous->Close();
   }
   if (_cancelReason.load() != kRunning) {
      LogCancelled("Resolve failed for %1: %2 (%3)", error);
      FinishConnect(kAborted, nullptr);
      return;
   }
   SocketRef socket;
   bool found;
   try {
      found = resolver->GetNextSocket(_localBinding.GetPtr(), socket);
   } catch (const boost::system::system_error &e) {
      if (Service::Logger *logger = Warnings()) {
         Service::Log(logger, Service::kLogWarning, "Failed to create socket; e: %1(%2)", e.code().value(),
                      e.code().message());
      }
      FinishConnect(e.code(), nullptr);
      return;
   } catch (const Exception &e) {
      // The exception goes in as the failure, which FinishConnect prefers to an error carried from
      // an earlier endpoint.
      FinishConnect(error, nullptr, &e);
      return;
   }
   if (!found) {
      // The endpoints are used up. If two were tried and both failed to connect, error is that of
      // the second, and the caller gets it.
      if (error) {
         FinishConnect(error, nullptr);
      } else {
         // Nothing was tried at all: a success here would leave the stream without a connection.
         InvalidArgumentException none(FormatToString("No endpoints found; %1", resolver));
         FinishConnect(error, nullptr, &none);
      }
      return;
   }
   try {
      socket->Open();
      if (Service::Logger *io = Verbose()) {
         Service::Log(io, Service::kLogVerbose, "Opened; %1", socket);
      }
      // A negative value means no size was set, since the setters refuse one; 0 is passed to the
      // socket. For TCP the receive size has to be set before connecting, because the window scale
      // is agreed in the handshake.
      if (_recvBufferSize >= 0) {
         socket->SetReceiveBufferSize(_recvBufferSize);
      }
      if (_sendBufferSize >= 0) {
         socket->SetSendBufferSize(_sendBufferSize);
      }
   } catch (const boost::system::system_error &e) {
      if (Service::Logger *logger = Warnings()) {
         Service::Log(logger, Service::kLogWarning, "Failed to open socket; %1, e: %2(%3)", socket, e.code().value(),
                      e.code().message());
      }
      Ref<GenericClientSocket> self(this);
      // An earlier failure outlives one from opening: if the first endpoint refused the connection
      // and the second cannot be opened, the refusal is carried on. A later failed connect
      // replaces it with its own error.
      boost::system::error_code carried = error ? error : e.code();
      // Posted instead of called directly, so a long list of endpoints that cannot be opened does
      // not deepen the stack.
      GetStreamEnvironment().PostCompletion(nullptr, 0, [self, resolver, carried, socket](Exception *, int32_t) {
         self->AttemptNext(resolver, carried, socket);
      });
      return;
   }
   if (_configureFn && _configureFn(socket->GetNativeHandle()) < 0) {
      // Saved at once, because the logging calls could change errno. A failing hook ends the whole
      // connect, with no further endpoint tried.
      int saved = errno;
      Service::Logger *logger = Service::GetDefaultLogger();
      if (logger->level >= Service::kLogError) {
         Service::Log(logger, Service::kLogError, "Failed to set socket option. e: %1", saved);
      }
      FinishConnect(boost::system::error_code(-1, boost::system::system_category()), nullptr);
      return;
   }
   if (Service::Logger *io = Verbose()) {
      Service::Log(io, Service::kLogVerbose, "AsyncConnect; %1, %2", socket, resolver);
   }
   {
      LockHolder<GenericStream> lock(*this);
      // Closing runs under the same lock, so it either came earlier and is seen here, or comes
      // later and finds the new cancel function, which closes this socket. Checking outside the
      // lock would leave a gap in which a close is missed.
      if (_cancelReason.load() == kRunning) {
         _cancelFn = [this, socket] {
            _cancelReason.store(kClosedManually);
            socket->Close();
         };
         Ref<GenericClientSocket> self(this);
         WaitCompletion handler = [self, resolver, socket](const boost::system::error_code &result) {
            self->OnConnected(result, resolver, socket);
         };
         socket->AsyncConnect(GetStreamEnvironment().BindWaitHandler(_connectQueue.GetPtr(), handler));
         return;
      }
   }
   // Reached only when a close came first. The lock is released by now, as FinishConnect takes it
   // itself and then calls the user's callback.
   LogCancelled("Cancel resolution for %1: %2 (%3)", error);
   FinishConnect(kAborted, nullptr);
}

void GenericClientSocket::OnConnected(const boost::system::error_code &error, const ResolverRef &resolver,
                                      const SocketRef &socket) {
   if (error) {
      Service::Logger *logger = Warnings();
      // The gate is asked only when warnings are logged, so a gate that counts its calls is not
      // used up by lines nobody would see.
      if (logger != nullptr && SayConnectFailure()) {
         Service::Log(logger, Service::kLogWarning, "Failed to connect socket; %1, e: %2(%3)", socket, error.value(),
                      error.message());
      }
      // The failed socket goes along so that it is closed before the next endpoint is tried, and
      // its error becomes the one carried on.
      AttemptNext(resolver, error, socket);
   } else {
      FinishConnect(error, socket);
   }
}

void GenericClientSocket::SetConnectFailureLineGate(const LineGate &gate) {
   LockHolder<GenericStream> lock(*this);
   _connectFailureLineGate = gate;
}

bool GenericClientSocket::SayConnectFailure() {
   LineGate gate;
   {
      LockHolder<GenericStream> lock(*this);
      // Copied under the lock and called outside it, so the gate may use the stream. Without a
      // gate every failure is logged.
      gate = _connectFailureLineGate;
   }
   return !gate || gate();
}

bool SetConnectFailureLineGate(Stream *stream, const LineGate &gate) {
   // The cast gives null for a null stream as well as for another kind of stream, and both return
   // false.
   auto *client = dynamic_cast<GenericClientSocket *>(stream);
   if (client == nullptr) {
      return false;
   }
   client->SetConnectFailureLineGate(gate);
   return true;
}

// Every connect that was started ends here. A given failure takes precedence over the error code,
// and a null socket marks the connect as failed.
void GenericClientSocket::FinishConnect(const boost::system::error_code &error, SocketRef socket,
                                        const Exception *failure) {
   if ((error || failure) && socket) {
      if (Service::Logger *io = Verbose()) {
         Service::Log(io, Service::kLogVerbose, "Close; %1", socket);
      }
      socket->Close();
      socket.Reset();
   }
   std::shared_ptr<Exception> exception;
   if (failure != nullptr) {
      exception.reset(failure->Clone());
   } else if (error) {
      ErrorCodeToException(error, exception);
   }
   ConnectDone done;
   {
      LockHolder<GenericStream> lock(*this);
      // The lookup and the attempts are over, so from now on closing goes straight to the I/O
      // object through the base class.
      _cancelFn = [this] { GenericStream::CloseUnlocked(); };
      done = std::move(_connectCb);
      // A moved-from function object is not guaranteed to be empty, so it is cleared explicitly;
      // this also releases what the callback captured.
      _connectCb = nullptr;
      if (socket) {
         // Set under the same lock as the state, so whoever sees kConnected also finds the I/O
         // object. Until then reads and writes are refused with an invalid state.
         SetIoObject(socket.GetPtr());
         const boost::system::error_code endOfFile = boost::asio::error::eof;
         // When the peer ends the connection, a read then returns 0 instead of throwing.
         SetEndOfStreamErrors(&endOfFile, 1);
         _connectState = kConnected;
      } else {
         _connectState = kFailed;
      }
   }
   if (done) {
      // Called without the lock, so the callback may start a transfer or close the stream. The
      // exception is destroyed when this method returns, so the pointer must not be kept.
      done(this, exception.get());
   }
}

// Needs the stream lock, which also guards the replacement of the cancel function. During a
// connect the state turns to failed at once, while the callback still comes later through
// FinishConnect.
void GenericClientSocket::CloseUnlocked() {
   _cancelFn();
   _connectState = kFailed;
}

void GenericClientSocket::Connect(SocketAddressResolver *resolver) {
   // Counted and shared with the callback, so the waiter exists for as long as either side uses
   // it. Refusals reach it the same way, as posted completions, so the wait ends for them too.
   Ref<CompletionWaiter> waiter(new CompletionWaiter());
   AsyncConnect(
      resolver, [waiter](GenericClientSocket *, Exception *error) { waiter->Complete(error); }, nullptr);
   waiter->Wait();
}

}  // namespace System
}  // namespace Brask
