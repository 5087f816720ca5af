#pragma once

// What the program's entry point needs of the agent: its identity, its signal handling, the exit
// statuses of a start-up that cannot go on, and its exit. The normal path, SIGTERM and SIGINT end
// the process through the quick exit: the log outputs and the C streams are flushed, nothing is
// stopped and no destructor runs; a signal removes the PID file first.

#include <atomic>
#include <cstdint>
#include <stdexcept>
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
// SIGUSR2 first, then SIGTERM and SIGINT; a failure goes to syslog and start-up goes on. Starts the
// thread that, once SIGTERM or SIGINT came, logs "Shutting down on SIGTERM" (or SIGINT) as the
// log's last line, removes the PID file this process wrote and ends the process with status 0.
void InstallSignalHandlers();

// Exit statuses of a start-up that cannot go on, one per kind of fault the operator mends; any
// other failed start ends with 255.
enum class StartupStatus : int32_t {
   kAlreadyRunning = 3,
   kConfigurationFile = 4,
   kLogDirectory = 5,
   kCertificate = 6,
   kResultFilter = 7,
   kPortInUse = 8,
   kPidFile = 9,
};
// The usage's lines that explain every exit status of a start.
const char *ExitStatusUsage();
// Why the start cannot go on, in one line that names the file or setting and the reason: written
// to standard error, and logged at error unless the caller has logged it already. The first status
// reported is the one the process ends with.
void ReportStartupFailure(StartupStatus status, const std::string &line, bool logged = false);
// The status of the first failure reported, else the given one.
int32_t StartupFailureStatus(int32_t otherwise);
// "Cannot <what> <path>: <the system's text of the error>".
std::string CannotLine(const char *what, const std::string &path, int error);
// 0 when the path names a file this process can open for reading, else the error number. A
// directory opens for reading too, and its reader fails later with less to say: it is EISDIR.
int ReadableFileError(const std::string &path);
// "Cannot listen on the <what> port <port> (<setting>): <reason>".
std::string CannotListenLine(const char *what, const char *setting, uint32_t port, const std::string &reason);

// Thrown by a start step that finds the process cannot go on, whether or not its result is
// examined: the service main reports the line (standard error and the log) and the process ends
// with the status.
class StartupFailure : public std::runtime_error {
public:
   StartupFailure(StartupStatus status, const std::string &line) : std::runtime_error(line), _status(status) {}
   StartupStatus Status() const noexcept { return _status; }

private:
   StartupStatus _status;
};

}  // namespace Vask

// Ends the process through the quick exit with that status.
[[noreturn]] void Ravik_Exit(int32_t status);
// The same, with a last line logged at info after every other thread's logging has been stopped.
[[noreturn]] void Ravik_Exit(int32_t status, const char *lastLine);

// "/var/run/velmor/velmor-ravik.PID"
extern const char kRavikPidFilePath[];

// Writes this process's id to the PID file, through the locked descriptor when the lock is held;
// a failure is logged at warning.
void Ravik_WritePidFile();

// Deletes the PID file if it exists; a failure is ignored.
void Ravik_RemovePidFile();

// One agent per host: the PID file is locked exclusively before the service touches any log or
// state file, and the lock is held for the life of the process. A PID file whose lock nobody
// holds (left by a process that is gone) is taken over.
enum class PidFileLock {
   kHeld,  // this process holds the lock and the file holds its process id
   kHeldByOther,  // another process holds it; nothing was changed
   kUnavailable,  // the file cannot be opened or locked: the service must not start
};
// Locks the PID file at the path, making its directory (0755) when it is missing; with
// kHeldByOther, holder is the process id the file names (empty when it names none yet); with
// kUnavailable, error is why.
PidFileLock Ravik_LockPidFile(const char *path, std::string &holder, int &error);
// Removes the PID file only when this process locked or wrote it: the signal exits use it, and
// a process that never became the agent leaves another agent's file alone.
void Ravik_RemoveOwnPidFile();
