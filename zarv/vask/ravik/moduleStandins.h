#pragma once

// Module starts of modules that the agent does not have yet. Each logs that it stands in and lets
// the start go on, so that the program runs the whole start sequence; a module that lands replaces
// its entry in the module table and its stand-in here.

namespace Vask {
namespace Standins {

// Logs at info "Module %1 is a stand-in" and returns true.
bool Standin(const char *module);

// The part of the agent's service object that the start sequence needs: its dump machinery and the
// dump-request poll.
class ServiceStandin {
public:
   // The dump machinery with its dump log and the poll interval. True.
   static bool Init();
   // Runs the first dump-request poll, which then polls again every interval. True.
   static bool Register();
};

}  // namespace Standins
}  // namespace Vask
