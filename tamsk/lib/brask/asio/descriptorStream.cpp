#include "tamsk/lib/brask/asio/descriptorStream.h"

#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

DescriptorStreamObjectAsio::DescriptorStreamObjectAsio(boost::asio::io_context &io, int32_t fd)
    : StreamIoObjectImpl(io) {
   LockHolder<DescriptorStreamObjectAsio> lock(*this);
   boost::system::error_code error;
   _stream.assign(fd, error);
   if (error) {
      throw boost::system::system_error(error, "assign");
   }
   if (Handle() != -1) {
      _stream.cancel(error);
      _cancelAvailable = !error;
   }
}

DescriptorStreamObjectAsio::~DescriptorStreamObjectAsio() = default;

void DescriptorStreamObjectAsio::AsyncWaitReadable(const WaitCompletion &done) {
   LockHolder<DescriptorStreamObjectAsio> lock(*this);
   _stream.async_wait(boost::asio::posix::descriptor_base::wait_read, done);
}

void DescriptorStreamObjectAsio::AsyncWaitWritable(const WaitCompletion &done) {
   LockHolder<DescriptorStreamObjectAsio> lock(*this);
   _stream.async_wait(boost::asio::posix::descriptor_base::wait_write, done);
}

void DescriptorStreamObjectAsio::CancelPending() {
   if (!_cancelAvailable) {
      throw NotSupportedException("Not Supported");
   }
   LockHolder<DescriptorStreamObjectAsio> lock(*this);
   if (Handle() != -1) {
      boost::system::error_code error;
      _stream.cancel(error);
   }
}

int32_t DescriptorStreamObjectAsio::ReleaseDescriptor() {
   LockHolder<DescriptorStreamObjectAsio> lock(*this);
   if (Handle() == -1) {
      return -1;
   }
   // Deregisters without closing; what was pending completes with the operation-aborted error.
   return _stream.release();
}

DescriptorStreamAsio::DescriptorStreamAsio(int32_t fd) { MakeDescriptorObject(fd); }

DescriptorStreamAsio::DescriptorStreamAsio(int32_t fd, WorkQueue *queue) : GenericStream(queue) {
   MakeDescriptorObject(fd);
}

DescriptorStreamAsio::DescriptorStreamAsio(int32_t fd, WorkQueue *queue, WorkQueue *completionQueue)
    : GenericStream(queue, completionQueue) {
   MakeDescriptorObject(fd);
}

void DescriptorStreamAsio::MakeDescriptorObject(int32_t fd) {
   boost::asio::io_context &io = GetStreamEnvironment().GetIoService();
   _descriptorObject = new DescriptorStreamObjectAsio(io, fd);
   SetIoObject(_descriptorObject.GetPtr());
}

DescriptorStreamAsio::~DescriptorStreamAsio() { _descriptorObject.Reset(); }

void DescriptorStreamAsio::CancelPending() { _descriptorObject->CancelPending(); }

int32_t DescriptorStreamAsio::ReleaseDescriptor() { return _descriptorObject->ReleaseDescriptor(); }

}  // namespace System
}  // namespace Brask
