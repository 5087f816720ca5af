#pragma once

// Creating the child process of a command once its three pipes exist: a process group of its own,
// the pipe ends as descriptors 0, 1 and 2, nothing else inherited, then the program.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace System {

// A null-terminated array pointing into the given strings (first, when not empty, then each of
// strings); free it with delete[]. Null, after an error log, when it cannot be allocated.
char **BuildArgv(const std::vector<std::string> &strings, const std::string &first);

// Pipes are [read end, write end]; errPipe is ignored when merge is set. On success *pid is the
// child's id, which is also its process-group id. A failure sets *pid to -1 and throws:
// FileIOException for a working directory the hypervisor kernel's path cannot open,
// InvalidStateException when the hypervisor kernel's library cannot be used, Exception
// ("Resource error - Process Creation - Error: ...") when no child could be created. A child that
// cannot change to its directory or run the program exits with 127.
void SpawnChild(const SysCommandSpec &spec, const int inPipe[2], const int outPipe[2], const int errPipe[2], bool merge,
                int32_t *pid);

}  // namespace System
}  // namespace Brask
