#pragma once

// Streams over a POSIX descriptor the process already has (a pipe end, a terminal, a socket made
// elsewhere). The descriptor stream made by the system factory can also cancel what is pending
// and hand its descriptor back without closing it.

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/streamIoObjectImpl.h"

namespace Brask {
namespace System {

class DescriptorStream : public virtual Stream {
public:
   // Every pending asynchronous operation completes with the operation-aborted error. Throws
   // NotSupportedException when the stream was made over no valid descriptor.
   virtual void CancelPending() = 0;
   // Detaches the descriptor without closing it and returns it (-1 when none is held). Later
   // operations fail as on a closed stream.
   virtual int32_t ReleaseDescriptor() = 0;

protected:
   ~DescriptorStream() = default;
};

// The descriptor is marked as possibly shared with another owner (asio's assign does so), so
// closing it does not tell the reactor it is gone for everyone.
class DescriptorStreamObjectAsio : public StreamIoObjectImpl<boost::asio::posix::stream_descriptor> {
public:
   // Throws boost::system::system_error "assign" when the reactor refuses fd; fd stays open then.
   DescriptorStreamObjectAsio(boost::asio::io_context &io, int32_t fd);
   ~DescriptorStreamObjectAsio() override;

   // The completion runs on an I/O thread without the object's lock and without holding the object.
   void AsyncWaitReadable(const WaitCompletion &done) override;
   void AsyncWaitWritable(const WaitCompletion &done) override;

   bool CanCancel() const { return _cancelAvailable; }
   // Lock taken here.
   void CancelPending();
   int32_t ReleaseDescriptor();

private:
   bool _cancelAvailable = false;
};

class DescriptorStreamAsio : public virtual DescriptorStream, public GenericStream {
public:
   // Off the pool: WrongThreadException "Wrong Thread"; a refused descriptor: system_error "assign".
   explicit DescriptorStreamAsio(int32_t fd);
   DescriptorStreamAsio(int32_t fd, WorkQueue *queue);
   DescriptorStreamAsio(int32_t fd, WorkQueue *queue, WorkQueue *completionQueue);
   ~DescriptorStreamAsio() override;

   void CancelPending() override;
   int32_t ReleaseDescriptor() override;

private:
   void MakeDescriptorObject(int32_t fd);

   Ref<DescriptorStreamObjectAsio> _descriptorObject;
};

}  // namespace System
}  // namespace Brask
