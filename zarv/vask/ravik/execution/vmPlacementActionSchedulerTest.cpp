// The host's action scheduler over the real long-running-operation queues, with scripted actions
// and a placement manager that gives each VM its restart priority.

#include "zarv/vask/ravik/execution/vmPlacementActionScheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/execution/recordingExecutionManager.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/execution/commandAction.h"
#include "zarv/vask/ravik/execution/executionCommand.h"
#include "zarv/vask/ravik/execution/executionTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ExecutionTesting::ScriptedAction;
using ExecutionTesting::ScriptedCommand;
using testing::_;
using testing::ElementsAre;
using Vask::Execution::CommandAction;
using Vask::Execution::ExecutionCommand;
using Vask::Execution::VmPlacementActionScheduler;
using ZarvTesting::Eventually;

constexpr uint32_t kFailover = 0;
constexpr uint32_t kSecondary = 1;

class SchedulerTest : public ZarvTesting::AppTest {
protected:
   SchedulerTest() {
      Pektra::InitTypeSystem();
      ResetLroSettingsForTest();
      execution_.manager->SetScheduler(scheduler_);
      // Every VM is enabled, at the priority the test gave it (0 otherwise).
      ON_CALL(*placement_, GetRestartPriorityByKind(_, _, _, _))
         .WillByDefault([this](int32_t, const std::string &vm, bool &enabled, uint32_t &priority) {
            enabled = disabled_.count(vm) == 0;
            priority = priorities_.count(vm) != 0 ? priorities_[vm] : 0;
         });
      Vask::Placement::PlacementManager::Publish(placement_);
   }
   ~SchedulerTest() override {
      EXPECT_TRUE(Eventually([] { return ZarvLroList::GetWorkerCount() == 0; }));
      ZarvLroList::ResetForTest();
      ResetLroSettingsForTest();
      Vask::Placement::PlacementManager::Publish(nullptr);
      execution_.manager->SetScheduler(nullptr);
   }

   Ref<ScriptedAction> Action(const std::string &vm, uint32_t type = kFailover) {
      Ref<ScriptedAction> action(new ScriptedAction(type, vm));
      actions_[vm] = action;
      return action;
   }
   void Start(const std::vector<Ref<ScriptedAction>> &actions) {
      std::vector<Ref<CommandAction>> list(actions.begin(), actions.end());
      scheduler_->StartActions(Ref<ExecutionCommand>(new ScriptedCommand(list)));
   }
   // The action ends as an action does, through the execution manager.
   void Finish(const std::string &vm) { execution_.manager->CompleteAction(actions_.at(vm)); }
   std::vector<std::string> Running() {
      std::vector<std::string> running;
      for (const auto &[vm, action] : actions_) {
         if (scheduler_->IsVmActionRunning(kFailover, vm)) {
            running.push_back(vm);
         }
      }
      return running;
   }
   // A selected action also runs, once, in its own operation.
   bool RanOnce(const std::string &vm) {
      return Eventually([&] { return actions_.at(vm)->executed.load() == 1; });
   }
   std::vector<std::string> CompletedVms() {
      std::vector<std::string> vms;
      for (const auto &action : execution_.manager->Completed()) {
         vms.push_back(action->cfgPath);
      }
      return vms;
   }

   Brask::Service::LogCapture log_{{"Execution"}};
   Ref<ZarvMutex> lock_ = Brask::MakeRef<ZarvMutex>("RavikExecution", 6);
   Ref<VmPlacementActionScheduler> scheduler_ = Brask::MakeRef<VmPlacementActionScheduler>(lock_);
   ExecutionMocks::ScopedRecordingExecution execution_;
   Ref<testing::NiceMock<PlacementMocks::MockPlacementManager>> placement_ =
      Brask::MakeRef<testing::NiceMock<PlacementMocks::MockPlacementManager>>();
   std::map<std::string, uint32_t> priorities_;
   std::set<std::string> disabled_;
   std::map<std::string, Ref<ScriptedAction>> actions_;
};

TEST_F(SchedulerTest, ALimitOfTwoStartsTwoAndEachCompletionTheNextInOrder) {
   scheduler_->SetMaxConcurrency(kFailover, 2);
   Start({Action("vm-1"), Action("vm-2"), Action("vm-3"), Action("vm-4"), Action("vm-5")});
   EXPECT_THAT(Running(), ElementsAre("vm-1", "vm-2"));
   EXPECT_TRUE(RanOnce("vm-1"));
   EXPECT_TRUE(RanOnce("vm-2"));
   Finish("vm-2");
   EXPECT_THAT(Running(), ElementsAre("vm-1", "vm-3"));
   Finish("vm-1");
   EXPECT_THAT(Running(), ElementsAre("vm-3", "vm-4"));
   Finish("vm-3");
   EXPECT_THAT(Running(), ElementsAre("vm-4", "vm-5"));
   Finish("vm-4");
   Finish("vm-5");
   EXPECT_TRUE(Running().empty());
   for (const char *vm : {"vm-3", "vm-4", "vm-5"}) {
      EXPECT_TRUE(RanOnce(vm)) << vm;
   }
   EXPECT_EQ(actions_["vm-1"]->executed.load(), 1);
}

TEST_F(SchedulerTest, WaitingActionsHoldBackWhatComesBehindThem) {
   // A secondary start behind a failover that has no room waits, though its own type has room.
   scheduler_->SetMaxConcurrency(kFailover, 1);
   scheduler_->SetMaxConcurrency(kSecondary, 1);
   Start({Action("vm-1"), Action("vm-2"), Action("vm-3", kSecondary)});
   EXPECT_THAT(Running(), ElementsAre("vm-1"));
   Finish("vm-1");
   EXPECT_THAT(Running(), ElementsAre("vm-2", "vm-3"));
}

TEST_F(SchedulerTest, ALowerPriorityWaitsUntilEveryHigherBucketIsEmpty) {
   scheduler_->SetMaxConcurrency(kFailover, 1);
   priorities_ = {{"high-1", 5}, {"high-2", 5}, {"low", 1}};
   Start({Action("low"), Action("high-1"), Action("high-2")});
   EXPECT_THAT(Running(), ElementsAre("high-1"));
   scheduler_->SetMaxConcurrency(kFailover, 32);
   // Room for all, but the higher bucket still has work.
   EXPECT_THAT(Running(), ElementsAre("high-1", "high-2"));
   Finish("high-1");
   EXPECT_THAT(Running(), ElementsAre("high-2"));
   Finish("high-2");
   EXPECT_THAT(Running(), ElementsAre("low"));
}

TEST_F(SchedulerTest, ActionsTheSchedulerRefusesAreCompletedWithTheirReason) {
   scheduler_->SetMaxConcurrency(kFailover, 1);
   disabled_ = {"vm-off"};
   Start({Action("vm-1"), Action("vm-2")});
   struct Case {
      const char *name;
      std::string vm;
      uint32_t type;
      uint32_t status;
   };
   const Case cases[] = {
      {"second failover of a running VM", "vm-1", kFailover, 3},
      {"second failover of a pending VM", "vm-2", kFailover, 3},
      {"secondary beside a failover", "vm-1", kSecondary, 4},
      {"disabled VM", "vm-off", kFailover, 2},
   };
   for (const Case &c : cases) {
      log_.Clear();
      size_t before = execution_.manager->Completed().size();
      Ref<ScriptedAction> refused(new ScriptedAction(c.type, c.vm));
      Start({refused});
      EXPECT_EQ(refused->status, c.status) << c.name;
      ASSERT_TRUE(refused->fault) << c.name;
      EXPECT_EQ(refused->fault->GetType(), Pektra::GetType<Tamsk::Fault::InvalidState>()) << c.name;
      std::vector<Ref<CommandAction>> completed = execution_.manager->Completed();
      ASSERT_EQ(completed.size(), before + 1) << c.name;
      EXPECT_EQ(completed.back(), Ref<CommandAction>(refused)) << c.name;
      EXPECT_EQ(refused->executed.load(), 0) << c.name;
   }
   EXPECT_THAT(ZarvTesting::Texts(log_, kLogWarning, "Execution"),
               ElementsAre("VM vm-off is disabled in local configuration, fail VmFailover action"));
   // The VMs' own actions go on as before.
   EXPECT_THAT(Running(), ElementsAre("vm-1"));
   Finish("vm-1");
   EXPECT_THAT(Running(), ElementsAre("vm-2"));
}

TEST_F(SchedulerTest, ALimitSetAfterActionsArrivedStartsThem) {
   Start({Action("vm-1"), Action("vm-2"), Action("vm-3")});
   EXPECT_TRUE(Running().empty());
   // No limit for the type yet: a VM's action waits and is no running one.
   EXPECT_FALSE(scheduler_->IsVmActionRunning(kFailover, "vm-1"));
   scheduler_->SetMaxConcurrency(kFailover, 32);
   EXPECT_THAT(Running(), ElementsAre("vm-1", "vm-2", "vm-3"));
   for (const char *vm : {"vm-1", "vm-2", "vm-3"}) {
      EXPECT_TRUE(RanOnce(vm)) << vm;
   }
}

TEST_F(SchedulerTest, AnActionTheQueueRefusesFailsAndGivesItsVmBack) {
   // No workers, and a long-running queue of limit 1, which holds two operations.
   ZarvTesting::ScopedSetting threads("task.maxThreads", "0");
   ZarvTesting::ScopedSetting limit("task.limit.long", "1");
   ZarvLRO::InitTaskLimits(LroThreadLimitsSpec{0, 0}, false);
   scheduler_->SetMaxConcurrency(kFailover, 3);
   Start({Action("vm-1"), Action("vm-2"), Action("vm-3")});
   ASSERT_THAT(CompletedVms(), ElementsAre("vm-3"));
   Ref<ScriptedAction> failed = actions_["vm-3"];
   EXPECT_EQ(failed->status, 1u);
   auto *fault = dynamic_cast<Pektra::Fault::SystemError *>(failed->fault.GetPtr());
   ASSERT_NE(fault, nullptr);
   EXPECT_EQ(fault->reason, "Too many outstanding operations");
   EXPECT_THAT(Running(), ElementsAre("vm-1", "vm-2"));

   // Its slot and its VM are free: a new action of the VM is taken, not refused as a duplicate.
   Ref<ScriptedAction> again = Action("vm-3");
   Start({again});
   ASSERT_THAT(CompletedVms(), ElementsAre("vm-3", "vm-3"));
   EXPECT_EQ(again->status, 1u);
   EXPECT_THAT(Running(), ElementsAre("vm-1", "vm-2"));
}

TEST_F(SchedulerTest, ARetriedActionComesBackWithItsPriority) {
   scheduler_->SetMaxConcurrency(kFailover, 1);
   priorities_ = {{"vm-1", 3}};
   Start({Action("vm-1"), Action("vm-2")});
   Finish("vm-1");
   EXPECT_THAT(Running(), ElementsAre("vm-2"));
   scheduler_->RetryAction(actions_["vm-1"]);
   // Higher priority, but the slot is taken: it waits, and runs next.
   EXPECT_THAT(Running(), ElementsAre("vm-2"));
   Finish("vm-2");
   EXPECT_THAT(Running(), ElementsAre("vm-1"));
   EXPECT_TRUE(Eventually([&] { return actions_["vm-1"]->executed.load() == 2; }));
}

TEST_F(SchedulerTest, TheDumpListsVmsAndBuckets) {
   scheduler_->SetMaxConcurrency(kFailover, 1);
   priorities_ = {{"vm-1", 2}, {"vm-2", 2}, {"vm-3", 0}};
   Start({Action("vm-1"), Action("vm-2"), Action("vm-3")});
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   scheduler_->Dump(*writer);
   std::vector<std::string> lines;
   std::istringstream in(writer->GetString());
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   ASSERT_EQ(lines.size(), 13u);
   EXPECT_EQ(lines[0], "\t 3 Vms are being scheduled");
   EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
               testing::UnorderedElementsAre("\t\t vm-1, opId = op-vm-1", "\t\t vm-2, opId = op-vm-2",
                                             "\t\t vm-3, opId = op-vm-3"));
   EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.end()),
               ElementsAre("\t Priority Bucket 0", "\t\t 0 Running Actions", "\t\t 1 Pending Actions",
                           "\t\t\t scripted vm-3", "\t Priority Bucket 2", "\t\t 1 Running Actions",
                           "\t\t\t scripted vm-1", "\t\t 1 Pending Actions", "\t\t\t scripted vm-2"));
}

}  // namespace
