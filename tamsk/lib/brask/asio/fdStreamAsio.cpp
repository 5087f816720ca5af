#include "tamsk/lib/brask/asio/fdStreamAsio.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

std::string FdBindingInfoAsio::ToString() const { return FormatToString("<fd %1>", FormatArg(_fd)); }

FdIoObject::~FdIoObject() = default;

void FdIoObject::Assign(int32_t fd) {
   LockHolder<FdIoObject> lock(*this);
   boost::system::error_code error;
   _stream.assign(fd, error);
   if (error) {
      throw boost::system::system_error(error, "assign");
   }
}

void FdIoObject::GetBindingInfo(const std::type_info **type, Ref<BindingInfo> *local, Ref<BindingInfo> *peer) {
   Ref<BindingInfo> info(new FdBindingInfoAsio(GetNativeHandle()));
   *peer = info;
   *local = info;
   *type = &typeid(AnonPipeBindingInfo);
}

FdStreamAsio::FdStreamAsio(int32_t fd) {
   Ref<FdIoObject> io(new FdIoObject(GetStreamEnvironment().GetIoService()));
   io->Assign(fd);
   SetIoObject(io.GetPtr());
   const boost::system::error_code endOfFile = boost::asio::error::eof;
   SetEndOfStreamErrors(&endOfFile, 1);
}

FdStreamAsio::~FdStreamAsio() = default;

}  // namespace System
}  // namespace Brask
