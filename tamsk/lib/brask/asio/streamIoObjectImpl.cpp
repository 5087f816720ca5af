#include "tamsk/lib/brask/asio/streamIoObjectImpl.h"

#include <cstring>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace System {

bool SameBindingType(const std::type_info &a, const std::type_info &b) noexcept {
   if (a.name() == b.name()) {
      return true;
   }
   return b.name()[0] != '*' && std::strcmp(a.name(), b.name()) == 0;
}

namespace IoObjectText {

std::string Describe(const void *self, int32_t handle, const Ref<BindingInfo> &local, const Ref<BindingInfo> &peer) {
   std::string localText = local ? local->ToString() : std::string();
   std::string peerText = peer ? peer->ToString() : std::string();
   const char *separator = !localText.empty() && !peerText.empty() ? ", " : "";
   const char *closed = handle == -1 ? " FD Closed" : "";
   return FormatToString("<io_obj p:0x%1, h:%2, %3%4%5%6>", FormatArg(self), FormatArg(handle), FormatArg(localText),
                         FormatArg(separator), FormatArg(peerText), FormatArg(closed));
}

void LogCloseFailure(const std::string &description, const boost::system::error_code &error) {
   Service::Logger *logger = Service::GetDefaultLogger();
   if (logger->level >= Service::kLogWarning) {
      Service::Log(logger, Service::kLogWarning,
                   "[StreamIoObjectImpl::Close] Error while closing %1: error code %2:'%3'", description, error.value(),
                   error.message());
   }
}

}  // namespace IoObjectText
}  // namespace System
}  // namespace Brask
