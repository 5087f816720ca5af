#pragma once

// An execution manager that keeps a copy of every recommendation it is handed, and the commands and
// ended actions it is given, for tests of the code that hands work to execution. Publish it in a
// test and withdraw it afterwards.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/execution/commandAction.h"
#include "zarv/vask/ravik/execution/executionCommand.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/execution/vmPlacementActionScheduler.h"

namespace ExecutionMocks {

class RecordingExecutionManager : public Vask::Execution::ExecutionManager, public Brask::ObjectImpl {
public:
   bool ExecuteRecommendations(const Brask::Ref<Vask::SimpleHostRecommendation> &recommendation) override {
      Brask::Ref<Vask::SimpleHostRecommendation> copy;
      if (recommendation) {
         copy = static_cast<Vask::SimpleHostRecommendation *>(recommendation->Clone());
      }
      std::lock_guard<std::mutex> hold(_mutex);
      _executed.push_back(copy);
      return true;
   }

   // Completed actions are kept in order; with a scheduler set, each also leaves it as the real
   // manager's completion does (a status-3 action never entered it).
   void CompleteAction(const Brask::Ref<Vask::Execution::CommandAction> &action) override {
      Brask::Ref<Vask::Execution::VmPlacementActionScheduler> scheduler;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         _completed.push_back(action);
         scheduler = _scheduler;
      }
      if (scheduler && action->status != Vask::Execution::CommandAction::kSameTypeExists) {
         scheduler->RemoveAction(action);
      }
   }
   void StartActions(const Brask::Ref<Vask::Execution::ExecutionCommand> &command) override {
      Brask::Ref<Vask::Execution::VmPlacementActionScheduler> scheduler;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         _started.push_back(command);
         scheduler = _scheduler;
      }
      if (scheduler) {
         scheduler->StartActions(command);
      }
   }
   void AnswerVmQuestion(const std::string &, const Brask::Ref<Tamsk::Vm::QuestionInfo> &) override {}
   // Monitored VMs are kept as the real manager keeps them.
   void MonitorVm(const std::string &calydVmId, bool monitor) override {
      std::lock_guard<std::mutex> hold(_mutex);
      if (monitor) {
         _monitored.insert(calydVmId);
      } else {
         _monitored.erase(calydVmId);
      }
   }
   bool IsVmMonitored(const std::string &calydVmId) override {
      std::lock_guard<std::mutex> hold(_mutex);
      return _monitored.count(calydVmId) != 0;
   }
   void SetScheduler(const Brask::Ref<Vask::Execution::VmPlacementActionScheduler> &scheduler) {
      std::lock_guard<std::mutex> hold(_mutex);
      _scheduler = scheduler;
   }
   std::vector<Brask::Ref<Vask::Execution::CommandAction>> Completed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _completed;
   }
   std::vector<Brask::Ref<Vask::Execution::ExecutionCommand>> Started() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _started;
   }

   std::vector<Brask::Ref<Vask::SimpleHostRecommendation>> Executed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _executed;
   }

private:
   std::mutex _mutex;
   std::vector<Brask::Ref<Vask::SimpleHostRecommendation>> _executed;
   std::vector<Brask::Ref<Vask::Execution::CommandAction>> _completed;
   std::vector<Brask::Ref<Vask::Execution::ExecutionCommand>> _started;
   Brask::Ref<Vask::Execution::VmPlacementActionScheduler> _scheduler;
   std::set<std::string> _monitored;
};

// Publishes a recording manager for one scope and withdraws it again.
class ScopedRecordingExecution {
public:
   ScopedRecordingExecution() : manager(new RecordingExecutionManager()) {
      Vask::Execution::ExecutionManager::Publish(manager);
   }
   ~ScopedRecordingExecution() { Vask::Execution::ExecutionManager::Publish(nullptr); }
   ScopedRecordingExecution(const ScopedRecordingExecution &) = delete;
   ScopedRecordingExecution &operator=(const ScopedRecordingExecution &) = delete;

   Brask::Ref<RecordingExecutionManager> manager;
};

}  // namespace ExecutionMocks
