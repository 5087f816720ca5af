#pragma once

// The agent's modules in the order the start sequence creates and starts them. The program runs
// the agent's own table; tests run tables whose starts are probes.

#include <functional>
#include <string>
#include <vector>

namespace Vask {

// One module start: makes the module's objects, loggers, locks and queues and subscribes its
// listeners; opens no connection. False ends the start.
struct ModuleStart {
   std::string name;
   std::function<bool()> start;
};

// One step of the second half of the start, which opens connections and listeners.
struct StartStep {
   std::string name;
   std::function<bool()> start;
   // A step whose result is not examined ends the start only by throwing Vask::StartupFailure,
   // as any step may.
   bool checked = true;
   // Logged at error when a checked step fails; null for none.
   const char *failureMessage = nullptr;
};

struct ModuleTable {
   // Created before the long-running operations are set up; the first false stops the group.
   std::vector<ModuleStart> firstGroup;
   // Created after them; the first false ends the start.
   std::vector<ModuleStart> secondGroup;
   std::vector<StartStep> startSteps;
   // Stops the SOAP layer after the main-thread loop.
   std::function<void()> stopLayer;
};

// The agent's own table.
const ModuleTable &AgentModules();

}  // namespace Vask
