#pragma once

// An execution manager that keeps a copy of every recommendation it is handed, for tests of the
// code that hands placements to execution. Publish it in a test and withdraw it afterwards.

#include <mutex>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/execution/executionManager.h"

namespace ExecutionMocks {

class RecordingExecutionManager : public Vask::Execution::ExecutionManager, public Brask::ObjectImpl {
public:
   void ExecuteRecommendations(Vask::SimpleHostRecommendation *recommendation) override {
      Brask::Ref<Vask::SimpleHostRecommendation> copy;
      if (recommendation != nullptr) {
         copy = static_cast<Vask::SimpleHostRecommendation *>(recommendation->Clone());
      }
      std::lock_guard<std::mutex> hold(_mutex);
      _executed.push_back(copy);
   }

   std::vector<Brask::Ref<Vask::SimpleHostRecommendation>> Executed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _executed;
   }

private:
   std::mutex _mutex;
   std::vector<Brask::Ref<Vask::SimpleHostRecommendation>> _executed;
};

// Publishes a recording manager for one scope and brings the stand-in back.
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
