#include "tamsk/lib/pektra/activation.h"

#include "tamsk/lib/brask/main/conversions.h"

namespace Pektra {

namespace {
thread_local Activation *tCurrentActivation = nullptr;
}

Activation *GetCurrentActivation() { return tCurrentActivation; }

void SetCurrentActivation(Activation *activation) { tCurrentActivation = activation; }

std::string FormatSession(Brask::Session *session) {
   return "session[" + (session != nullptr ? session->GetKey() : std::string()) + "]" + Brask::GenerateUuid();
}

}  // namespace Pektra
