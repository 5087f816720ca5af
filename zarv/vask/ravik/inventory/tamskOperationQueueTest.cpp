// The host operation queue on its own: call items whose reporters the test keeps and calls when it
// likes, and task items followed through a task-info publisher that the test feeds, on the
// simulated clock.

#include "zarv/vask/ravik/inventory/tamskOperationQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/taskInfo.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using ZarvTesting::Eventually;

Ref<ZarvTesting::FakeTaskPublisher> &Publisher() {
   static Ref<ZarvTesting::FakeTaskPublisher> publisher;
   return publisher;
}

// Bound to the test's publisher, as the agent's listener is bound to the connection's.
class TestListener : public TaskInfoListener {
public:
   TestListener() : TaskInfoListener(Publisher().GetPtr()) {}
};

using Queue = Vask::TamskOperationQueue<TestListener>;

Ref<Pektra::MoRef> TaskRef(const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::Task>(), id);
   return ref;
}

// What the callbacks of the items saw.
class Outcomes {
public:
   void Result(int item, Pektra::Any *value) {
      std::lock_guard<std::mutex> hold(_mutex);
      results.push_back(item);
      values.push_back(Ref<Pektra::Any>(value));
   }
   void Error(int item, Brask::Exception *error) {
      std::lock_guard<std::mutex> hold(_mutex);
      errors.push_back(item);
      errorTypes.push_back(error != nullptr ? typeid(*error).name() : "(none)");
      errorTexts.push_back(error != nullptr ? error->GetMessage() : "");
      if (auto *fault = dynamic_cast<Pektra::MethodFault::Exception *>(error)) {
         faultNames.push_back(fault->GetFault()->GetType()->GetName());
      }
   }
   size_t Count() {
      std::lock_guard<std::mutex> hold(_mutex);
      return results.size() + errors.size();
   }

   std::vector<int> results;
   std::vector<Ref<Pektra::Any>> values;
   std::vector<int> errors;
   std::vector<std::string> errorTypes;
   std::vector<std::string> errorTexts;
   std::vector<std::string> faultNames;

private:
   std::mutex _mutex;
};

// Call items that start by recording their number and reporters; the test reports for them.
class Started {
public:
   struct Entry {
      int item;
      Queue::ResultCallback result;
      Queue::ErrorCallback error;
   };

   Queue::CallFunction Call(int item) {
      return [this, item](Queue::ResultCallback &result, Queue::ErrorCallback &error) {
         std::lock_guard<std::mutex> hold(_mutex);
         _entries.push_back(Entry{item, result, error});
      };
   }
   size_t Count() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _entries.size();
   }
   std::vector<int> Items() {
      std::lock_guard<std::mutex> hold(_mutex);
      std::vector<int> items;
      for (const Entry &entry : _entries) {
         items.push_back(entry.item);
      }
      return items;
   }
   Entry Take(int item) {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = std::find_if(_entries.begin(), _entries.end(), [&](const Entry &e) { return e.item == item; });
      Entry entry = *found;
      found->result = nullptr;
      found->error = nullptr;
      return entry;
   }
   void Forget() {
      std::lock_guard<std::mutex> hold(_mutex);
      _entries.clear();
   }

private:
   std::mutex _mutex;
   std::vector<Entry> _entries;
};

class OperationQueueTest : public ZarvTesting::AppTest {
protected:
   OperationQueueTest() {
      Pektra::InitTypeSystem();
      ResetLroSettingsForTest();
      Publisher() = new ZarvTesting::FakeTaskPublisher();
      Publisher()->SetAdapter(adapter_.GetPtr());
   }
   ~OperationQueueTest() override {
      EXPECT_TRUE(Eventually([] { return ZarvLroList::GetWorkerCount() == 0; }));
      ZarvLroList::ResetForTest();
      ResetLroSettingsForTest();
      Publisher() = nullptr;
   }

   void Call(int item, Queue *queue = nullptr) {
      (queue != nullptr ? queue : queue_.GetPtr())
         ->EnqueueCall(
            started_.Call(item), [this, item](Pektra::Any *value) { outcomes_.Result(item, value); },
            [this, item](Brask::Exception *error) { outcomes_.Error(item, error); });
   }
   void Task(int item, Queue::StartFunction start, const std::string &name = "VmPowerOn") {
      queue_->EnqueueTask(
         std::move(start), name, [this, item](Pektra::Any *value) { outcomes_.Result(item, value); },
         [this, item](Brask::Exception *error) { outcomes_.Error(item, error); });
   }
   // A task item whose start reports the task at once.
   void Task(int item, const std::string &taskId) {
      Ref<Pektra::MoRef> task = TaskRef(taskId);
      Task(item, [task](Queue::TaskReporter &report, Queue::ErrorCallback &) { report(task.GetPtr()); });
   }

   bool Listening(const std::string &taskId) {
      Ref<TaskInfoChannel> channel = Publisher()->GetChannelForUpdate(TaskRef(taskId).GetPtr(), false);
      return channel && channel->GetWaiterCount() == 1;
   }
   void Publish(const std::string &taskId, Tamsk::TaskInfo *info) {
      ASSERT_TRUE(Eventually([&] { return Listening(taskId); })) << taskId;
      Publisher()->Publish(TaskRef(taskId).GetPtr(), info);
   }
   bool Settled(size_t n) {
      return Eventually([&] { return outcomes_.Count() >= n && queue_->GetRunningCount() == 0; });
   }
   // The errors by item: a place is given back before the callback runs, so the next item may
   // answer first.
   std::map<int, std::string> Errors() {
      std::map<int, std::string> errors;
      for (size_t i = 0; i < outcomes_.errors.size(); ++i) {
         errors[outcomes_.errors[i]] = outcomes_.errorTexts[i];
      }
      return errors;
   }
   int Overflows() {
      return InventoryTesting::CountInvt(capture_, kLogError,
                                         "[TamskOperationQueue::EnqueueInt] Queue overflow (max size is 131072)");
   }

   Brask::Service::LogCapture capture_{{"Invt", "zarvTaskInfo"}};
   Ref<ZarvTesting::FakeTaskAdapter> adapter_{new ZarvTesting::FakeTaskAdapter()};
   Ref<Queue> queue_{new Queue(32, 131072)};
   Started started_;
   Outcomes outcomes_;
};

TEST_F(OperationQueueTest, ThirtyTwoRunAndTheRestStartInAdmissionOrderAsPlacesFree) {
   for (int i = 0; i < 40; ++i) {
      Call(i);
   }
   ASSERT_TRUE(Eventually([&] { return started_.Count() == 32; }));
   ZarvTesting::Briefly();
   std::vector<int> first = started_.Items();
   EXPECT_EQ(std::set<int>(first.begin(), first.end()).size(), 32u);
   EXPECT_EQ(*std::max_element(first.begin(), first.end()), 31);
   EXPECT_EQ(queue_->GetRunningCount(), 32u);
   EXPECT_EQ(queue_->GetWaitingCount(), 8u);

   // Each completion, whatever the item and however it ends, starts the next waiting one.
   for (int next = 32; next < 40; ++next) {
      Started::Entry done = started_.Take(next - 32);
      if (next % 2 == 0) {
         Ref<Pektra::Any> value(new Pektra::Primitive<std::string>("done"));
         done.result(value.GetPtr());
      } else {
         Brask::NotFoundException error;
         done.error(&error);
      }
      ASSERT_TRUE(Eventually([&] { return started_.Count() == static_cast<size_t>(next + 1); }));
      EXPECT_EQ(started_.Items().back(), next);
   }
   EXPECT_EQ(queue_->GetWaitingCount(), 0u);
   EXPECT_EQ(outcomes_.results, (std::vector<int>{0, 2, 4, 6}));
   EXPECT_EQ(outcomes_.errors, (std::vector<int>{1, 3, 5, 7}));
   EXPECT_EQ(outcomes_.errorTexts[0], "Object not found");
   for (int i = 8; i < 40; ++i) {
      started_.Take(i).result(nullptr);
   }
   EXPECT_TRUE(Settled(40));
}

TEST_F(OperationQueueTest, AFullQueueRefusesAtOnceCallsNothingAndLogsOnce) {
   Call(0);
   ASSERT_TRUE(Eventually([&] { return started_.Count() == 1; }));
   Ref<Queue> narrow(new Queue(1, 131072));
   Call(1, narrow.GetPtr());
   ASSERT_TRUE(Eventually([&] { return started_.Count() == 2; }));
   for (int i = 0; i < 131072; ++i) {
      narrow->EnqueueCall(nullptr, nullptr, nullptr);
   }
   EXPECT_EQ(narrow->GetWaitingCount(), 131072u);
   EXPECT_EQ(Overflows(), 0);
   bool called = false;
   try {
      narrow->EnqueueCall([&](Queue::ResultCallback &, Queue::ErrorCallback &) { called = true; },
                          [&](Pektra::Any *) { called = true; }, [&](Brask::Exception *) { called = true; });
      FAIL() << "admitted";
   } catch (const Brask::FullException &e) {
      EXPECT_NE(dynamic_cast<const Queue::QueueFullException *>(&e), nullptr);
      EXPECT_EQ(e.GetMessage(), "Tamsk operation queue is full");
      std::unique_ptr<Brask::Exception> copy(e.Clone());
      EXPECT_NE(dynamic_cast<Queue::QueueFullException *>(copy.get()), nullptr);
   }
   EXPECT_EQ(Overflows(), 1);
   EXPECT_EQ(narrow->GetWaitingCount(), 131072u);
   EXPECT_EQ(narrow->GetRunningCount(), 1u);
   // The other queue is not touched by this one's limit.
   Call(2);
   ASSERT_TRUE(Eventually([&] { return started_.Count() == 3; }));
   EXPECT_FALSE(called);
   started_.Take(0).result(nullptr);
   started_.Take(2).result(nullptr);
   EXPECT_TRUE(Settled(2));
   // Left waiting behind a running item that never reports: dropping the last reference to that
   // item takes the queue and its waiting items with it, without a callback.
   started_.Forget();
   narrow = nullptr;
   EXPECT_EQ(outcomes_.Count(), 2u);
}

TEST_F(OperationQueueTest, DestroyingTheQueueDropsWaitingItemsWithoutCallingThem) {
   Ref<Queue> queue(new Queue(0, 8));
   auto alive = std::make_shared<int>(0);
   for (int i = 0; i < 3; ++i) {
      queue->EnqueueCall([alive](Queue::ResultCallback &, Queue::ErrorCallback &) {},
                         [this, alive](Pektra::Any *value) { outcomes_.Result(0, value); },
                         [this, alive](Brask::Exception *error) { outcomes_.Error(0, error); });
   }
   EXPECT_EQ(alive.use_count(), 10);
   queue = nullptr;
   EXPECT_EQ(alive.use_count(), 1);
   EXPECT_EQ(outcomes_.Count(), 0u);
}

TEST_F(OperationQueueTest, ImmediateFailuresEmptyCallbacksAndCallbacksThatEnqueue) {
   Ref<Queue> one(new Queue(1, 16));
   // A call that fails before it returns, and a start that fails before it reports a Task.
   one->EnqueueCall(
      [](Queue::ResultCallback &, Queue::ErrorCallback &error) {
         Brask::InvalidStateException failure;
         error(&failure);
         error(&failure);
      },
      [this](Pektra::Any *value) { outcomes_.Result(1, value); },
      [this](Brask::Exception *error) { outcomes_.Error(1, error); });
   one->EnqueueTask(
      [](Queue::TaskReporter &, Queue::ErrorCallback &error) {
         Brask::NotSupportedException failure;
         error(&failure);
      },
      "VmReset", [this](Pektra::Any *value) { outcomes_.Result(2, value); },
      [this](Brask::Exception *error) { outcomes_.Error(2, error); });
   // Nothing to call: the place is freed all the same.
   one->EnqueueCall([](Queue::ResultCallback &result, Queue::ErrorCallback &) { result(nullptr); }, nullptr, nullptr);
   // A callback that enqueues on its own queue, whose one place it has just given back.
   one->EnqueueCall([](Queue::ResultCallback &result, Queue::ErrorCallback &) { result(nullptr); },
                    [this, one](Pektra::Any *) {
                       outcomes_.Result(3, nullptr);
                       one->EnqueueCall([](Queue::ResultCallback &result, Queue::ErrorCallback &) { result(nullptr); },
                                        [this](Pektra::Any *value) { outcomes_.Result(4, value); }, nullptr);
                    },
                    nullptr);
   ASSERT_TRUE(Eventually([&] { return outcomes_.Count() == 4 && one->GetRunningCount() == 0; }));
   EXPECT_EQ(Errors(), (std::map<int, std::string>{{1, "Invalid state"}, {2, "Not Supported"}}));
   EXPECT_EQ(outcomes_.results, (std::vector<int>{3, 4}));
   EXPECT_EQ(one->GetWaitingCount(), 0u);
}

TEST_F(OperationQueueTest, ATaskItemCompletesOnceWithWhicheverOutcomeComesFirst) {
   // The error first: the Task reported after it is not followed at all.
   Ref<Pektra::MoRef> late = TaskRef("task-late");
   Task(1, [late](Queue::TaskReporter &report, Queue::ErrorCallback &error) {
      Brask::InvalidStateException failure;
      error(&failure);
      report(late.GetPtr());
   });
   ASSERT_TRUE(Settled(1));
   EXPECT_EQ(outcomes_.errors, std::vector<int>{1});
   EXPECT_FALSE(Publisher()->GetChannelForUpdate(late.GetPtr(), false));

   // The Task first, then an error while it runs: the error completes the item, the Task's
   // success later changes nothing.
   Ref<Pektra::MoRef> early = TaskRef("task-early");
   std::shared_ptr<Queue::ErrorCallback> keptError = std::make_shared<Queue::ErrorCallback>();
   Task(2, [early, keptError](Queue::TaskReporter &report, Queue::ErrorCallback &error) {
      // Kept before the report: the test calls it as soon as the report has it listening.
      *keptError = error;
      report(early.GetPtr());
   });
   ASSERT_TRUE(Eventually([&] { return Listening("task-early"); }));
   Brask::TimeoutException failure;
   (*keptError)(&failure);
   EXPECT_EQ(queue_->GetRunningCount(), 0u);
   Publish("task-early", ZarvTesting::MakeTaskInfo(2).GetPtr());
   // The tracking ends: it stops listening, then its success runs as the operation's last step.
   ASSERT_TRUE(Eventually([&] { return !Publisher()->GetChannelForUpdate(early.GetPtr(), false); }));
   ASSERT_TRUE(Eventually([] {
      return ZarvLroList::GetWorkerCount() == 0 && ZarvLroList::QueuedCount(LroQueueKind::LongRunning).load() == 0;
   }));
   EXPECT_EQ(outcomes_.errors, (std::vector<int>{1, 2}));
   EXPECT_TRUE(outcomes_.results.empty());
}

TEST_F(OperationQueueTest, TheTasksEndIsTheItemsOutcome) {
   Task(1, "task-ok");
   Publish("task-ok", ZarvTesting::MakeTaskInfo(1, 40).GetPtr());
   Ref<Tamsk::TaskInfo> succeeded = ZarvTesting::MakeTaskInfo(2);
   succeeded->result = new Pektra::Primitive<std::string>("[ds1] vm-42/shot.png");
   Publish("task-ok", succeeded.GetPtr());
   Task(2, "task-failed");
   Ref<Tamsk::TaskInfo> failed = ZarvTesting::MakeTaskInfo(3);
   failed->error = new Tamsk::Fault::InvalidPowerState();
   Publish("task-failed", failed.GetPtr());
   ASSERT_TRUE(Settled(2));
   EXPECT_EQ(outcomes_.results, std::vector<int>{1});
   auto *info = dynamic_cast<Tamsk::TaskInfo *>(outcomes_.values[0].GetPtr());
   ASSERT_NE(info, nullptr);
   EXPECT_EQ(info->state, Tamsk::TaskInfo::State::success);
   auto *path = dynamic_cast<Pektra::Primitive<std::string> *>(info->result.GetPtr());
   ASSERT_NE(path, nullptr);
   EXPECT_EQ(path->GetValue(), "[ds1] vm-42/shot.png");
   EXPECT_EQ(outcomes_.errors, std::vector<int>{2});
   EXPECT_EQ(outcomes_.faultNames, std::vector<std::string>{"tamsk.fault.InvalidPowerState"});

   // A publisher that cannot start leaves nobody to hear of the Task: the item fails.
   Publisher() = new ZarvTesting::FakeTaskPublisher();
   Publisher()->startResult = false;
   Task(3, "task-unheard");
   ASSERT_TRUE(Settled(3));
   EXPECT_EQ(outcomes_.faultNames.back(), "pektl.fault.HostCommunication");
}

TEST_F(OperationQueueTest, ATaskThatNeverEndsOrWhoseConnectionIsGoneFailsAfterTheTaskTimeout) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   ZarvTesting::ScopedSetting timeout("task.timeout", "30");
   ZarvLRO::InitSettings();
   Ref<Tamsk::TaskInfo> running = ZarvTesting::MakeTaskInfo(1, 10);
   adapter_->SetInfo(running.GetPtr());
   // The task is seen running, then three silent polling intervals of 10 s use up the 30 s, with
   // a poll of the host at each when connected.
   struct Case {
      const char *task;
      bool connected;
      int waits;
   } const cases[] = {{"task-stuck", true, 3}, {"task-orphaned", false, 3}};
   size_t n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.task);
      Publisher()->SetAdapter(c.connected ? adapter_.GetPtr() : nullptr);
      int polls = adapter_->polls.load();
      Task(static_cast<int>(n), c.task);
      const std::string line = "Timed out waiting for task " + TaskRef(c.task)->ToString();
      auto timeouts = [&] {
         std::vector<std::string> all = ZarvTesting::Texts(capture_, kLogInfo, "zarvTaskInfo");
         return static_cast<int>(std::count(all.begin(), all.end(), line));
      };
      Publish(c.task, running.GetPtr());
      const std::string updated = "Task " + TaskRef(c.task)->ToString() + " updated";
      ASSERT_TRUE(Eventually([&] {
         std::vector<std::string> all = ZarvTesting::Texts(capture_, Brask::Service::kLogVerbose, "zarvTaskInfo");
         return std::any_of(all.begin(), all.end(), [&](const std::string &t) { return t.rfind(updated, 0) == 0; }) &&
                Listening(c.task);
      }));
      for (int wait = 0; wait < c.waits; ++wait) {
         ASSERT_TRUE(Eventually([&] { return timeouts() == wait && Listening(c.task); })) << wait;
         EXPECT_EQ(outcomes_.Count(), n);
         clock.Advance(10 * 1000 * 1000);
      }
      ASSERT_TRUE(Settled(++n));
      EXPECT_EQ(outcomes_.faultNames.back(), "tamsk.fault.Timedout");
      EXPECT_EQ(adapter_->polls.load() - polls, c.connected ? c.waits : 0);
   }
   EXPECT_TRUE(outcomes_.results.empty());

   // A connection that ends the channel with a fault ends the item at once.
   Publisher()->SetAdapter(adapter_.GetPtr());
   Task(9, "task-dropped");
   ASSERT_TRUE(Eventually([&] { return Listening("task-dropped"); }));
   Ref<Pektra::Fault::HostNotReachable> lost(new Pektra::Fault::HostNotReachable());
   Publisher()->GetChannelForUpdate(TaskRef("task-dropped").GetPtr(), false)->SetDisconnected(lost.GetPtr());
   ASSERT_TRUE(Settled(3));
   EXPECT_EQ(outcomes_.faultNames.back(), "pektl.fault.HostNotReachable");
}

TEST_F(OperationQueueTest, AWorkFunctionThatThrowsAfterReportingCompletesThroughTheErrorCallback) {
   Ref<Queue> one(new Queue(1, 4));
   // Not a Task: the reporter's type check throws inside the start function.
   Ref<Pektra::MoRef> vm;
   Pektra::MoRef::Get(vm, Pektra::GetManagedType<Tamsk::VirtualMachine>(), "vm-42");
   one->EnqueueTask([vm](Queue::TaskReporter &report, Queue::ErrorCallback &) { report(vm.GetPtr()); }, "VmPowerOn",
                    [this](Pektra::Any *value) { outcomes_.Result(1, value); },
                    [this](Brask::Exception *error) { outcomes_.Error(1, error); });
   // A start function that throws without reporting anything.
   one->EnqueueTask([](Queue::TaskReporter &, Queue::ErrorCallback &) { throw Brask::InvalidArgumentException(); },
                    "VmReconfigure", nullptr, [this](Brask::Exception *error) { outcomes_.Error(2, error); });
   // Its place is free again: the next item runs.
   Call(3, one.GetPtr());
   ASSERT_TRUE(Eventually([&] { return started_.Count() == 1; }));
   started_.Take(3).result(nullptr);
   ASSERT_TRUE(Eventually([&] { return outcomes_.Count() == 3 && one->GetRunningCount() == 0; }));
   EXPECT_EQ(Errors(), (std::map<int, std::string>{{1, "MoRef is not of type Tamsk::Task"}, {2, "Invalid argument"}}));
   size_t mismatch = outcomes_.errors[0] == 1 ? 0 : 1;
   EXPECT_EQ(outcomes_.errorTypes[mismatch], typeid(Brask::TypeMismatchException).name());
   EXPECT_EQ(outcomes_.results, std::vector<int>{3});
}

TEST_F(OperationQueueTest, ATaskItemIsALongRunningOperationNamedAfterItsOperation) {
   Ref<Queue::AsyncTaskWorkItem> item(new Queue::AsyncTaskWorkItem(nullptr, "VmPowerOn", nullptr, nullptr));
   EXPECT_EQ(item->GetDescription(), "TamskOperationQ: VmPowerOn");
   EXPECT_EQ(item->GetQueueKind(), LroQueueKind::LongRunning);
   EXPECT_EQ(item->GetTask(), nullptr);
   EXPECT_FALSE(item->GetOpId().empty());
   EXPECT_FALSE(item->IsDone());
}

}  // namespace
