#pragma once

// Module starts of modules that the agent does not have yet. Each logs that it stands in and lets
// the start go on, so that the program runs the whole start sequence; a module that lands replaces
// its entry in the module table and its stand-in here.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

namespace Vask {
namespace Standins {

// Logs at info "Module %1 is a stand-in" and returns true.
bool Standin(const char *module);

// The state dumps of the agent's service object: the dump-request poll and the state dump into
// the log.
class ServiceStandin {
public:
   // Reads "ravik.dumpRequestPollInterval" (seconds, default 10; 0 is taken as 10), for the service
   // object's initialisation. True.
   static bool Init();
   // Runs the first dump-request poll, which then polls again every interval; the service object
   // starts it once it is served. True.
   static bool Register();
   // One poll: a set dump-request flag is cleared and gives one dump; then the next poll is
   // scheduled.
   static void PollDumpRequest();
   // Writes one dump with the reason User to the log: the frame lines and, between them, what every
   // listener of the dump request writes.
   static void DumpDebugInfo(uint32_t reason = 0);
   // A dump with the reason (a DumpStateChange reason) written soon on the process pool, off the
   // asking thread.
   static void ScheduleDumpPoll(uint32_t reason);
   // How many dumps ScheduleDumpPoll asked for are not written yet: a dump reads process-wide
   // state, so whoever tears that state down waits for none to be left.
   static uint32_t DumpsPending();
   static uint32_t GetPollIntervalSecs();
};

}  // namespace Standins
}  // namespace Vask
