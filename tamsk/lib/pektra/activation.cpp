#include "tamsk/lib/pektra/activation.h"

namespace Pektra {

namespace {
thread_local Activation *tCurrentActivation = nullptr;
}

Activation *GetCurrentActivation() { return tCurrentActivation; }

void SetCurrentActivation(Activation *activation) { tCurrentActivation = activation; }

}  // namespace Pektra
