#pragma once

// The start of the fault-tolerance secondary of a primary that runs here, on the host the master
// chose: the host service is asked to start it through the target host's management addresses in
// turn while a connection to one fails, the outcome is posted as an event, and a refused start or
// a start that found a task in progress is retried later.

#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/execution/commandAction.h"

namespace Pektra {
class MethodFault;
template <class T>
class Array;
}  // namespace Pektra

namespace Vask {
namespace Execution {

class StartSecondaryAction : public CommandAction {
public:
   StartSecondaryAction(const std::string &cfgPath, const std::string &opId, const std::string &secondaryHost,
                        uint32_t secondaryHostPort);
   ~StartSecondaryAction() override;

   void Execute() override;
   bool IsSucceeded() override;
   std::string ToString() override;
   bool Retry(const ExecutionRetrySettings &settings, uint32_t &delaySeconds) override;

   bool successful = false;
   std::string secondaryCfgPath;
   const std::string secondaryHost;
   std::string sslThumbprint;
   const uint32_t secondaryHostPort;
   Brask::Ref<Pektra::Array<std::string>> hostAddresses;
   uint32_t nextAddress = 0;

private:
   void StartSecondaryAndTrack();
   void StartSecondaryCompletionCallback();
   // True when the action ended; false when it went on through the next address.
   bool HandleFault(Pektra::MethodFault *fault);
   void PostOutcome(const char *eventTypeId, const char *severity, Pektra::MethodFault *fault);
   // CommandAction::RunPiece with this action's end and fault handling.
   bool RunStep(const std::function<void()> &piece);
};

}  // namespace Execution
}  // namespace Vask
