#pragma once

// What the program's entry point needs of the agent: its identity, its signal handling and its
// exit. The normal path and SIGTERM end the process through the quick exit: the log outputs and the
// C streams are flushed, nothing is stopped, no destructor runs and the PID file stays.

#include <atomic>
#include <cstdint>
#include <string>

namespace Vask {

const char *ProductName();
const char *VersionText();
const char *BuildNumber();
// "<product> <version> build-<number>" and a newline.
std::string VersionBanner();

// Set to 1 by SIGUSR2; the service's dump poller clears it.
extern std::atomic<uint8_t> gDumpRequested;

void OnDumpSignal(int signal);
// Only wakes the terminate thread: the exit flushes locks-taking outputs, which the interrupted
// thread may be holding.
void OnTerminateSignal(int signal);
// SIGUSR2 first, then SIGTERM; a failure goes to syslog and start-up goes on. Starts the thread that
// ends the process with status 0 once SIGTERM came.
void InstallSignalHandlers();

}  // namespace Vask

// Ends the process through the quick exit with that status.
[[noreturn]] void Ravik_Exit(int32_t status);
