/*
 * Builds an acceptor's description and the warning for its failed close, outside the templates so
 * that one compiled copy serves each protocol.
 */
#include "tamsk/lib/brask/asio/streamSocketObjectImpl.h"

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace System {
namespace SocketText {

std::string DescribeAcceptor(const void *self, int32_t handle, const Ref<BindingInfo> &binding) {
   // The binding is null when the acceptor's GetBindingInfo threw NotSupportedException, which its
   // ToString catches.
   const std::string text = binding ? binding->ToString() : std::string("(null)");
   return FormatToString("<acceptor p:0x%1, h:%2, %3>", FormatArg(self), FormatArg(handle), FormatArg(text));
}

void LogAcceptorCloseFailure(const std::string &description, const boost::system::error_code &error) {
   Service::Logger *logger = Service::GetDefaultLogger();
   // Checked first so that error.message() is not built for a warning nobody will see.
   if (logger->level >= Service::kLogWarning) {
      Service::Log(logger, Service::kLogWarning,
                   "[SocketAcceptorObjectImpl::Close] Error while closing %1: error code %2:'%3'", description,
                   error.value(), error.message());
   }
}

}  // namespace SocketText
}  // namespace System
}  // namespace Brask
