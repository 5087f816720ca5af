#pragma once

// The service main: marks the process with its PID file, creates every module in a fixed order,
// starts the ones that talk to the outside world, then lends the main thread to the process pool
// until the pool shuts down.

#include <cstdint>
#include <string>

#include "zarv/vask/ravik/ravikModules.h"

// "/var/run/velmor/velmor-ravik.PID"
extern const char kRavikPidFilePath[];

// 0 after an orderly end of the main-thread loop, -1 when the start failed or an exception was
// caught. The PID file is removed on every return.
int32_t Ravik_Main();
// The same over the given module table.
int32_t Ravik_Main(const Vask::ModuleTable &modules);

// The second half of the start: connections and listeners.
bool RavikModulesStart(const std::vector<Vask::StartStep> &steps);

// Removes the PID file; then with alreadyStopped ends the process with status 1 ("Shutting down
// now"), otherwise shuts the process pool down and returns ("Initiating shutting down").
void Ravik_Shutdown(bool alreadyStopped);

// Deletes the PID file if it exists; a failure is ignored.
void Ravik_RemovePidFile();

// One agent per host: the PID file is locked exclusively before the service touches any log or
// state file, and the lock is held for the life of the process. A PID file whose lock nobody
// holds (left by a process that is gone) is taken over.
enum class PidFileLock {
   kHeld,          // this process holds the lock and the file holds its process id
   kHeldByOther,   // another process holds it; nothing was changed
   kUnavailable,   // the file cannot be opened or locked; the service goes on without it
};
// Locks the PID file at the path; with kHeldByOther, holder is the process id the file names
// (empty when it names none yet).
PidFileLock Ravik_LockPidFile(const char *path, std::string &holder);
// Removes the PID file only when this process locked or wrote it: the signal exits use it, and
// a process that never became the agent leaves another agent's file alone.
void Ravik_RemoveOwnPidFile();
