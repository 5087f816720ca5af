/*
 * Drives reads and writes on one I/O object, with a separate state for each direction so that a
 * read and a write may overlap. Each operation claims its direction under the stream lock and
 * gives it back when it ends. Synchronous calls release the lock while they block; asynchronous
 * ones start under it, and their completion handlers take it again before finishing through the
 * base class. An armed timeout that has run down replaces the I/O error in synchronous calls.
 * Closing shuts the I/O object but keeps the reference to it, so later calls can tell a closed
 * stream from one that has no connection.
 */
#include "tamsk/lib/brask/asio/genericStream.h"

#include <algorithm>
#include <utility>

#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

GenericStream::GenericStream() { UseCurrentQueue(); }

GenericStream::GenericStream(WorkQueue *queue) { UseQueues(queue, nullptr); }

GenericStream::GenericStream(WorkQueue *queue, WorkQueue *completionQueue) { UseQueues(queue, completionQueue); }

GenericStream::GenericStream(StreamIoObject *io) : _ioObject(io) { UseCurrentQueue(); }

GenericStream::GenericStream(StreamIoObject *io, WorkQueue *queue) : _ioObject(io) { UseQueues(queue, nullptr); }

// A virtual call made in a destructor reaches this class's own version, so an override in a
// derived class does not take part here.
GenericStream::~GenericStream() { CloseUnlocked(); }

void GenericStream::UseCurrentQueue() {
   Ref<WorkQueue> queue;
   GetStreamEnvironment().GetCurrentWorkQueue(queue);
   UseQueues(queue.GetPtr(), nullptr);
}

// The null check comes before either member is set. A completion queue given by the caller wins
// over the one that belongs to the queue.
void GenericStream::UseQueues(WorkQueue *queue, WorkQueue *completionQueue) {
   if (queue == nullptr) {
      throw InvalidArgumentException("Invalid argument");
   }
   _workQueue = queue;
   if (completionQueue != nullptr) {
      _completionQueue = completionQueue;
   } else {
      queue->GetCompletionQueue(_completionQueue);
   }
}

std::string GenericStream::ToString() const { return _ioObject ? _ioObject->ToString() : "(null)"; }

void GenericStream::SetIoObject(StreamIoObject *io) { _ioObject = io; }

void GenericStream::SetEndOfStreamErrors(const boost::system::error_code *codes, int32_t count) {
   // A negative count gives an empty list instead of a reversed range: with -1 the range is codes
   // to codes + 0.
   _endOfStreamErrors.assign(codes, codes + std::max<int32_t>(count, 0));
}

void GenericStream::GetEndOfStreamErrors(std::vector<boost::system::error_code> *out) const {
   *out = _endOfStreamErrors;
}

bool GenericStream::IsEndOfStream(const boost::system::error_code &error) const {
   // Error codes compare by value and category, so the same number from another category is not an
   // end of stream.
   return std::find(_endOfStreamErrors.begin(), _endOfStreamErrors.end(), error) != _endOfStreamErrors.end();
}

// Refuses through out instead of throwing, because the asynchronous callers post the refusal while
// the synchronous ones throw it.
bool GenericStream::BeginOperation(OperationState &direction, std::unique_ptr<Exception> &out) {
   // A stream whose connection was handed on (the TLS stream takes it over) has nothing to drive.
   if (!_ioObject) {
      out.reset(new InvalidStateException("Invalid state"));
      return false;
   }
   // Tested before the busy check, so a closed stream reports a timeout even while its direction
   // is still marked as running.
   if (!_ioObject->IsOpen()) {
      out.reset(MakeTimeout(direction).Clone());
      return false;
   }
   if (direction.state.load() == kOperationInProgress) {
      out.reset(new InProgressException("Operation is already in progress"));
      return false;
   }
   direction.state.store(kOperationInProgress);
   direction.start = GetMonotonicMicros();
   return true;
}

Ref<StreamIoObject> GenericStream::BeginSynchronous(OperationState &direction) {
   LockHolder<GenericStream> lock(*this);
   std::unique_ptr<Exception> refusal;
   if (!BeginOperation(direction, refusal)) {
      refusal->Throw();
   }
   // The returned reference keeps the I/O object alive while the caller uses it without the lock,
   // even if SetIoObject replaces the member meanwhile.
   return _ioObject;
}

void GenericStream::Write(const char *buf, int32_t len) {
   // Zero is refused here, whereas AsyncWrite takes it as a wait until the stream is writable.
   if (len < 1) {
      throw InvalidArgumentException("Write buffer length must be positive");
   }
   Ref<StreamIoObject> io = BeginSynchronous(_writeState);
   boost::system::error_code error;
   try {
      io->Write(boost::asio::const_buffer(buf, static_cast<size_t>(len)));
   } catch (const boost::system::system_error &e) {
      // Kept instead of let through, because the direction must be set idle before anything is
      // thrown; otherwise the next write would be refused as in progress.
      error = e.code();
   }
   LockHolder<GenericStream> lock(*this);
   _writeState.state.store(kOperationIdle);
   if (_writeState.ticks != 0 && _writeState.remaining.load() == 0) {
      throw MakeTimeout(_writeState);
   }
   if (error) {
      ThrowErrorCode(error);
   }
   // A successful write gives the next one the full time again: with 30 ticks armed and 4
   // remaining, the count goes back to 30.
   _writeState.remaining.store(_writeState.ticks);
}

int32_t GenericStream::Read(char *buf, int32_t len) {
   if (len < 0) {
      throw InvalidArgumentException("Read buffer size must be non-negative");
   }
   Ref<StreamIoObject> io = BeginSynchronous(_readState);
   boost::system::error_code error;
   int32_t count = 0;
   try {
      count = io->Read(boost::asio::mutable_buffer(buf, static_cast<size_t>(len)));
   } catch (const boost::system::system_error &e) {
      error = e.code();
   }
   LockHolder<GenericStream> lock(*this);
   _readState.state.store(kOperationIdle);
   // An end-of-stream code skips both throws. The count is still 0 then, since the read threw
   // before assigning it, and the caller sees a normal return of 0.
   if (error && !IsEndOfStream(error)) {
      // With ticks at 0 no timeout is armed and remaining means nothing, so both values are
      // tested.
      if (_readState.ticks != 0 && _readState.remaining.load() == 0) {
         throw MakeTimeout(_readState);
      }
      ThrowErrorCode(error);
   }
   _readState.remaining.store(_readState.ticks);
   return count;
}

void GenericStream::PostWriteFailure(const WriteCompletion &done, Exception *exception) {
   // Keeps the stream alive until the posted item has run. Only the done passed in is called, so a
   // refused second write leaves the stored completion of the running one alone.
   Ref<GenericStream> self(this);
   GetStreamEnvironment().PostCompletion(exception, 0,
                                         [self, done](Exception *error, int32_t) { done(self.GetPtr(), error); });
}

void GenericStream::PostReadFailure(const ReadCompletion &done, Exception *exception) {
   Ref<GenericStream> self(this);
   GetStreamEnvironment().PostCompletion(exception, 0,
                                         [self, done](Exception *error, int32_t) { done(self.GetPtr(), error, 0); });
}

// The direction is recognised by its address, so it must be one of the stream's two state members
// and not a copy. The boost buffers only point at the caller's memory, which must stay valid until
// the completion runs.
void GenericStream::StartTransfer(OperationState &direction, char *buf, int32_t len) {
   const bool write = &direction == &_writeState;
   Ref<GenericStream> self(this);
   auto complete = write ? &GenericStream::OnWriteComplete : &GenericStream::OnReadComplete;
   try {
      StreamEnvironment &environment = GetStreamEnvironment();
      if (len == 0) {
         WaitCompletion ready = environment.BindWaitHandler(
            _completionQueue.GetPtr(),
            [self, complete](const boost::system::error_code &error) { ((*self).*complete)(error, 0); });
         // Only the missing wait is caught here; any other exception reaches the outer handler,
         // which frees the direction.
         try {
            write ? _ioObject->AsyncWaitWritable(ready) : _ioObject->AsyncWaitReadable(ready);
            return;
         } catch (const NotSupportedException &) {
            // Then a zero-length transfer stands in for the wait.
         }
      }
      IoCompletion transferred = environment.BindIoHandler(
         _completionQueue.GetPtr(),
         [self, complete](const boost::system::error_code &error, size_t count) { ((*self).*complete)(error, count); });
      if (write) {
         _ioObject->AsyncWrite(boost::asio::const_buffer(buf, static_cast<size_t>(len)), transferred);
      } else {
         _ioObject->AsyncRead(boost::asio::mutable_buffer(buf, static_cast<size_t>(len)), transferred);
      }
   } catch (...) {
      // Nothing was started: the direction is free for the next attempt.
      direction.state.store(kOperationIdle);
      throw;
   }
}

void GenericStream::AsyncWrite(const char *buf, int32_t len, const WriteCompletion &done) {
   if (len < 0) {
      PostWriteFailure(done, new InvalidArgumentException("Write buffer length must be positive"));
      return;
   }
   // Declared before the lock holder and so released after it: if this is the last reference, the
   // stream is not destroyed while its lock is held.
   Ref<GenericStream> self(this);
   LockHolder<GenericStream> lock(*this);
   std::unique_ptr<Exception> refusal;
   if (!BeginOperation(_writeState, refusal)) {
      PostWriteFailure(done, refusal->Clone());
      return;
   }
   // If the start throws, the exception leaves this call and done is neither stored nor posted;
   // only refusals travel through done.
   StartTransfer(_writeState, const_cast<char *>(buf), len);
   // Stored after the start: the completion needs the stream lock, so it cannot overtake this.
   _writeCompletion = done;
}

void GenericStream::AsyncRead(char *buf, int32_t len, const ReadCompletion &done) {
   if (len < 0) {
      PostReadFailure(done, new InvalidArgumentException("Read buffer size must be non-negative"));
      return;
   }
   Ref<GenericStream> self(this);
   LockHolder<GenericStream> lock(*this);
   std::unique_ptr<Exception> refusal;
   if (!BeginOperation(_readState, refusal)) {
      PostReadFailure(done, refusal->Clone());
      return;
   }
   // As in AsyncWrite, the lock is still held when the completion is stored on the next line.
   StartTransfer(_readState, buf, len);
   _readCompletion = done;
}

void GenericStream::OnWriteComplete(const boost::system::error_code &error, size_t) {
   std::shared_ptr<Exception> exception;
   ErrorCodeToException(error, exception);
   LockHolder<GenericStream> lock(*this);
   CompleteWrite(exception.get());
}

void GenericStream::OnReadComplete(const boost::system::error_code &error, size_t count) {
   std::shared_ptr<Exception> exception;
   // An end of stream leaves the exception null, so 10 bytes that arrive together with such a code
   // are delivered as a plain read of 10.
   if (!IsEndOfStream(error)) {
      ErrorCodeToException(error, exception);
   }
   LockHolder<GenericStream> lock(*this);
   // The count cannot exceed the int32_t length the read was started with, so the cast loses
   // nothing.
   CompleteRead(static_cast<int32_t>(count), exception.get());
}

void GenericStream::Close() {
   LockHolder<GenericStream> lock(*this);
   CloseUnlocked();
}

// Needs the stream lock, except in the destructor. The direction states stay as they are: a
// running transfer gives its direction back when it ends.
void GenericStream::CloseUnlocked() {
   Service::Logger *io = GetIoLogger();
   if (io->level >= Service::kLogVerbose) {
      Service::Log(io, Service::kLogVerbose, "Close; %1", _ioObject);
   }
   // The object is null once a connection has been handed on, and a second close finds it no
   // longer open; both do nothing.
   if (_ioObject && _ioObject->IsOpen()) {
      _ioObject->Close();
   }
}

bool GenericStream::GetBindingInfo(const std::type_info &type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) {
   // Cleared before the check, so a caller that catches the exception does not go on with old
   // bindings.
   local->Reset();
   peer->Reset();
   if (!_ioObject) {
      throw InvalidStateException("Invalid state");
   }
   return _ioObject->GetBindingInfo(type, local, peer);
}

}  // namespace System
}  // namespace Brask
