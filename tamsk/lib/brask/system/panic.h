#pragma once

// The last steps of a process that does not shut down in order, and where its core files go.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Brask {
namespace System {

// Logs "Panic:" with the message and a backtrace of the calling thread, from a short-lived child
// process that has 15 seconds to do so, and aborts the process at once. Never returns.
[[noreturn]] void PanicAbort(const char *message);
// When on, a panic logs in the process itself before aborting, as on the hypervisor kernel, instead
// of from a child that may outlive it. Test programs turn it on so that a death test sees the whole
// panic record on the dying process's own output.
void SetPanicLogsInProcess(bool on);
// The logging part of a panic, on the default logger at level panic.
void LogPanic(const char *message);

// Runs the pre-exit hooks, flushes every standard I/O stream and ends the process with the status:
// no destructors of static objects, no exit handlers.
[[noreturn]] void QuickExit(int32_t status);
// Runs the pre-exit hooks, then abort(); the log outputs are not flushed.
[[noreturn]] void Abort();

// Optional hooks of the thread-pool layer, run by QuickExit and Abort: the function first, then
// the callable. Install them before other threads can end the process.
using PreExitFunction = void (*)();
void SetPreExitHooks(PreExitFunction function, std::function<void()> callable);

// Program name (cut to 31 bytes) and dump directory (cut to 4096 bytes) for core and crash files.
void SetCrashInfo(const std::string &programName, const std::string &dumpDirectory);
const char *GetCrashProgramName();
const char *GetCrashDumpDirectory();
// The last step before a crash or panic aborts: the kernel writes a core file relative to the
// working directory, so the process moves into the dump directory; where it cannot, it writes no
// core file rather than one in the directory its caller happened to start it in. Safe in a
// signal handler.
void EnterCoreDumpDirectory();

// Writes a core file of the running process under "<dump directory>/core.<program name>" with the
// core-dump tool, without stopping the process. A call while another dump runs returns at once; a
// tool that cannot be started or waited for is logged and the process goes on.
void DumpCore();
// The tool's command line for a process: tool, "-o", the core file prefix, the process id.
std::vector<std::string> GetCoreDumpCommand(uint32_t pid);
// "/usr/bin/gcore" unless replaced (tests use a stand-in tool).
void SetCoreDumpTool(const std::string &path);

}  // namespace System
}  // namespace Brask
