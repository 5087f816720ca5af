/*
 * Hands the name straight to the logging library's own factory.
 */
#include "zarv/vask/ravik/agentUtil.h"

namespace Vask {

Brask::Ref<Brask::Service::Logger> GetLogger(const std::string &name) { return Brask::Service::CreateLogger(name); }

}  // namespace Vask
