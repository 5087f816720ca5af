#include "tamsk/lib/brask/ssl/errorCodeToException.h"

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace Brask {
namespace System {
namespace {

const boost::system::error_code kLoopbackBlocked(-1, boost::system::system_category());

}  // namespace

Service::Logger *GetIoLogger() {
   // Made on first use rather than at load time: the logger registry may not be constructed yet
   // while other translation units initialise.
   static const Ref<Service::Logger> logger = Service::CreateLogger("IO", Service::kLogQuiet);
   return logger.GetPtr();
}

void ErrorCodeToException(const boost::system::error_code &error, std::shared_ptr<Exception> &out) {
   if (!error) {
      out.reset();
   } else if (error.value() == ECANCELED) {
      out = std::make_shared<CanceledException>();
   } else if (error == boost::system::errc::invalid_argument) {
      out = std::make_shared<InvalidArgumentException>();
   } else if (error == kLoopbackBlocked) {
      out = std::make_shared<InternalErrorException>(
         "Internal error caused (probably) by a firewall blocking access to the loopback interface: "
         "unsupported scenario.");
   } else {
      out = std::make_shared<SystemException>(error.value(), error.message());
   }
}

void SystemErrorToException(const boost::system::system_error &error, std::shared_ptr<Exception> &out) {
   ErrorCodeToException(error.code(), out);
}

void ThrowErrorCode(const boost::system::error_code &error) {
   std::shared_ptr<Exception> exception;
   ErrorCodeToException(error, exception);
   if (!exception) {
      throw InvalidArgumentException("Invalid argument");
   }
   exception->Throw();
   __builtin_unreachable();
}

void ThrowSystemError(const boost::system::system_error &error) { ThrowErrorCode(error.code()); }

}  // namespace System
}  // namespace Brask
