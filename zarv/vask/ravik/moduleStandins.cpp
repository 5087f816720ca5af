/*
 * Lets a start sequence pass over a module by reporting success, after naming the module in the
 * default log if that takes info messages.
 */
#include "zarv/vask/ravik/moduleStandins.h"

#include "tamsk/lib/brask/main/logger.h"

namespace Vask {
namespace Standins {

namespace {

using Brask::Service::GetDefaultLogger;
using Brask::Service::kLogInfo;

}  // namespace

bool Standin(const char *module) {
   Brask::Service::Logger *logger = GetDefaultLogger();
   if (logger->level >= kLogInfo) {
      Brask::Service::Log(logger, kLogInfo, "Module %1 is a stand-in", module);
   }
   return true;
}

}  // namespace Standins
}  // namespace Vask
