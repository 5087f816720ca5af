#pragma once

// Actions and commands whose course a test of the execution code decides.

#include <atomic>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/execution/commandAction.h"
#include "zarv/vask/ravik/execution/executionCommand.h"

namespace ExecutionTesting {

// Counts its runs and ends only when the test says so: succeeded, unless failed, and retried after
// the failover delay as often as the test allows.
class ScriptedAction : public Vask::Execution::CommandAction {
public:
   ScriptedAction(uint32_t type, const std::string &cfgPath, const std::string &opId = std::string())
       : CommandAction(type, cfgPath, opId.empty() ? "op-" + cfgPath : opId) {}
   void Execute() override { executed.fetch_add(1); }
   bool IsSucceeded() override { return succeeded; }
   std::string ToString() override { return "scripted " + cfgPath; }
   bool Retry(const Vask::Execution::ExecutionRetrySettings &settings, uint32_t &delaySeconds) override {
      if (retries == 0) {
         return false;
      }
      --retries;
      delaySeconds = settings.failoverRetryDelaySecs;
      ClearFault();
      return true;
   }
   void Fail() {
      succeeded = false;
      fault = Brask::MakeRef<Tamsk::Fault::InvalidState>();
      status = kFailed;
   }

   std::atomic<int> executed{0};
   bool succeeded = true;
   int retries = 0;
};

// A command that hands out the actions it was made with.
class ScriptedCommand : public Vask::Execution::ExecutionCommand {
public:
   explicit ScriptedCommand(std::vector<Brask::Ref<Vask::Execution::CommandAction>> actions)
       : ExecutionCommand(std::string("cmd")), _actions(std::move(actions)) {}
   void Serialize(std::string &out) override { out.clear(); }
   bool Deserialize(std::istream &) override { return true; }
   void GetActions(std::vector<Brask::Ref<Vask::Execution::CommandAction>> &out) override {
      out.insert(out.end(), _actions.begin(), _actions.end());
   }
   void GetVms(std::vector<std::string> &out) override {
      for (const auto &action : _actions) {
         out.push_back(action->cfgPath);
      }
   }
   uint32_t GetType() override { return 0; }
   void SetFault(const Brask::Ref<Pektra::MethodFault> &) override {}

private:
   std::vector<Brask::Ref<Vask::Execution::CommandAction>> _actions;
};

}  // namespace ExecutionTesting
