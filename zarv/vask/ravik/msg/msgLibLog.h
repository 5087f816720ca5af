#pragma once

// Lines of the message library go to its logger "Message", formatted only when they are written.

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace MsgLib {

template <class... A>
void LogMsg(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(GetLogger(), level, format, args...);
}

}  // namespace MsgLib
