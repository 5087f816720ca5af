#include "zarv/vask/ravik/earlyInit.h"

namespace Vask {

bool InitLoggingHook() { return true; }

void LogEventHook(int32_t, const char *) {}

}  // namespace Vask
