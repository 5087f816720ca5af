#pragma once

// Module starts of modules that the agent does not have yet. Each logs that it stands in and lets
// the start go on, so that the program runs the whole start sequence; a module that lands replaces
// its entry in the module table and its stand-in here.

namespace Vask {
namespace Standins {

// Logs at info "Module %1 is a stand-in" and returns true.
bool Standin(const char *module);

}  // namespace Standins
}  // namespace Vask
