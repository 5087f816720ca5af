#pragma once

// What the collector's source files share among themselves.

#include <cstdint>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/public/pektra/activation.h"

namespace Pektra {
namespace PropertyCollectorInt {

// The "PropertyCollector" logger.
Brask::Service::Logger *CollectorLogger();
// An integer setting of the collector; false (value unchanged) when it is not configured.
bool ReadSetting(const char *key, int32_t &value);
// Pektra::Fault::InvalidArgument naming the property.
[[noreturn]] void ThrowInvalidArgument(const char *property);
// The calling thread's activation; WrongThreadException "Wrong Thread" without one.
Activation *CurrentActivationChecked();

}  // namespace PropertyCollectorInt
}  // namespace Pektra
