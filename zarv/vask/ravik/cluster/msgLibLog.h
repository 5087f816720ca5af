#pragma once

// Lines of the message library go to its logger "Message", formatted only when they are written.

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/cluster/msgLib.h"

namespace MsgLib {

template <class... A>
void LogMsg(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::Logger *logger = GetLogger();
   if (logger != nullptr && logger->level >= level) {
      Brask::Service::Log(logger, level, format, args...);
   }
}

}  // namespace MsgLib
