#pragma once

// The level check that every module's log call makes first: a record its logger leaves out costs
// one comparison, and none of its arguments is formatted.

#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace Service {

template <class... A>
void LogIfEnabled(Logger *logger, int32_t level, const char *format, const A &...args) noexcept {
   if (logger != nullptr && logger->level >= level) {
      Log(logger, level, format, args...);
   }
}

template <class L, class... A>
void LogIfEnabled(const Ref<L> &logger, int32_t level, const char *format, const A &...args) noexcept {
   LogIfEnabled(static_cast<Logger *>(logger.GetPtr()), level, format, args...);
}

}  // namespace Service
}  // namespace Brask
