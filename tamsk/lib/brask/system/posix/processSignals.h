#pragma once

#include <sys/resource.h>

namespace Brask {
namespace System {

// Run once by the program's entry point before anything else starts: crash signals (SIGSEGV,
// SIGFPE, SIGILL, SIGBUS) write a crash report and abort, SIGPIPE is ignored, the core-file size
// becomes unlimited, and an uncaught exception is handled like a crash without signal details.
// Failures go to the system log; start-up goes on.
void InstallProcessSignalHandlers();

// The core-file limit in force before InstallProcessSignalHandlers raised it.
const struct rlimit &GetSavedCoreLimit();

}  // namespace System
}  // namespace Brask
