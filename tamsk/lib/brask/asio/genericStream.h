#pragma once

// The one implementation of the stream interface: it drives one I/O object, allows one read and one
// write at a time, enforces the armed timeouts through the ticker, and delivers every asynchronous
// completion as a work item of its completion queue, never inside the starting call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/asio/streamBase.h"
#include "tamsk/lib/brask/asio/streamIoObject.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

class GenericStream : public StreamBase {
public:
   // Without a queue the calling pool thread's current queue is taken (WrongThreadException off
   // the pool); completions run on the queue's completion queue unless one is given.
   GenericStream();
   explicit GenericStream(WorkQueue *queue);
   GenericStream(WorkQueue *queue, WorkQueue *completionQueue);
   explicit GenericStream(StreamIoObject *io);
   GenericStream(StreamIoObject *io, WorkQueue *queue);
   ~GenericStream() override;

   // The I/O object's text, "(null)" without one.
   std::string ToString() const override;

   void Write(const char *buf, int32_t len) override;
   void AsyncWrite(const char *buf, int32_t len, const WriteCompletion &done) override;
   int32_t Read(char *buf, int32_t len) override;
   void AsyncRead(char *buf, int32_t len, const ReadCompletion &done) override;
   void Close() override;
   bool GetBindingInfo(const std::type_info &type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) override;
   void CloseUnlocked() override;

   // Not locked: for construction, and for the TLS stream that takes a connection over (with the
   // stream lock held).
   void SetIoObject(StreamIoObject *io);
   Ref<StreamIoObject> GetIoObject() const { return _ioObject; }

   // Codes that end a read without an error: Read returns 0, an asynchronous read completes with
   // the count it got.
   void SetEndOfStreamErrors(const boost::system::error_code *codes, int32_t count);
   void GetEndOfStreamErrors(std::vector<boost::system::error_code> *out) const;

   WorkQueue *GetWorkQueue() const { return _workQueue.GetPtr(); }
   WorkQueue *GetCompletionQueue() const { return _completionQueue.GetPtr(); }

protected:
   // Lock held. False with the refusal in out: a closed stream reports a timeout, a busy direction
   // InProgressException.
   bool BeginOperation(OperationState &direction, std::unique_ptr<Exception> &out);

private:
   void UseQueues(WorkQueue *queue, WorkQueue *completionQueue);
   void UseCurrentQueue();
   bool IsEndOfStream(const boost::system::error_code &error) const;
   // Begins the direction under the lock or throws the refusal; the I/O object to drive unlocked.
   Ref<StreamIoObject> BeginSynchronous(OperationState &direction);
   // Lock held, direction begun: starts the transfer, or a readiness wait for zero bytes where the
   // I/O object has one. The buffer is only written to by reads.
   void StartTransfer(OperationState &direction, char *buf, int32_t len);
   void OnWriteComplete(const boost::system::error_code &error, size_t count);
   void OnReadComplete(const boost::system::error_code &error, size_t count);
   // Delivers a refusal to done as a posted work item; the direction's state is not touched.
   void PostWriteFailure(const WriteCompletion &done, Exception *exception);
   void PostReadFailure(const ReadCompletion &done, Exception *exception);

   Ref<StreamIoObject> _ioObject;
   std::vector<boost::system::error_code> _endOfStreamErrors;
   Ref<WorkQueue> _workQueue;
   Ref<WorkQueue> _completionQueue;
};

}  // namespace System
}  // namespace Brask
