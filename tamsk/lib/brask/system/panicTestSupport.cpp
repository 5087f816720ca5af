// Death tests match the panic record on the dying process's own output, so test programs log panics
// in the process itself.

#include "tamsk/lib/brask/system/panic.h"

namespace {

[[maybe_unused]] const bool g_panicsLogInProcess = [] {
   Brask::System::SetPanicLogsInProcess(true);
   return true;
}();

}  // namespace
