#pragma once

// A stream over an inherited descriptor, such as a child process's pipe end: it owns the
// descriptor, ends a read at end of file, and describes itself as an anonymous pipe end.

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "tamsk/lib/brask/asio/bindingInfo.h"
#include "tamsk/lib/brask/asio/genericStream.h"
#include "tamsk/lib/brask/asio/streamIoObjectImpl.h"

namespace Brask {
namespace System {

// The descriptor as it was when the information was made.
class FdBindingInfoAsio : public AnonPipeBindingInfo, public ObjectImpl {
public:
   explicit FdBindingInfoAsio(int32_t fd) : _fd(fd) {}
   int32_t GetDescriptor() const override { return _fd; }
   // "<fd %1>".
   std::string ToString() const override;

private:
   int32_t _fd;
};

// Answers no readiness waits, so zero-length asynchronous operations become zero-length transfers.
class FdIoObject : public StreamIoObjectImpl<boost::asio::posix::stream_descriptor> {
public:
   explicit FdIoObject(boost::asio::io_context &io) : StreamIoObjectImpl(io) {}
   ~FdIoObject() override;

   // Throws boost::system::system_error "assign" when the reactor refuses fd.
   void Assign(int32_t fd);

   using StreamIoObjectImpl::GetBindingInfo;
   // One FdBindingInfoAsio as both ends.
   void GetBindingInfo(const std::type_info **type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) override;
};

class FdStreamAsio : public GenericStream {
public:
   // Off the pool: WrongThreadException "Wrong Thread". A descriptor the reactor refuses: system_error
   // "assign", and fd is not closed.
   explicit FdStreamAsio(int32_t fd);
   ~FdStreamAsio() override;
};

}  // namespace System
}  // namespace Brask
