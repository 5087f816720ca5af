#pragma once

// The faults with which the actions end when a call fails with something that is no fault of the
// API: a SystemError carrying the failure's text.

#include <string>

#include "tamsk/lib/brask/main/ref.h"

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {
namespace Execution {

Brask::Ref<Pektra::MethodFault> SystemErrorWithReason(const std::string &reason);
// Inside a catch block: the fault of the exception being handled, a fault of the API as itself and
// anything else as a SystemError with its text.
Brask::Ref<Pektra::MethodFault> FaultOfCurrentException();

}  // namespace Execution
}  // namespace Vask
