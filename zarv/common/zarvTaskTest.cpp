/*
 * Exercises task objects through their published info: each test makes a task, drives it by calls
 * such as SetState or Cancel, then reads a fresh info or counts how often a property path was
 * published. Refused calls are checked twice, once for the fault they raise and once for the info
 * they must leave unchanged. The fixture readies the type system and the task settings before each
 * test and empties the shared operation list after it. Tests that alter other process-wide or
 * per-thread state, such as the clock or the profiler's statistics, put it back themselves.
 */
#include "zarv/common/zarvTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvUtil.h"

namespace {

using Brask::Ref;
using State = Tamsk::TaskInfo::State;
using ZarvTesting::ScopedSetting;

class TaskTest : public ZarvTesting::AppTest {
protected:
   TaskTest() {
      Pektra::InitTypeSystem();
      ZarvTask::Init();
   }
   // The operation list is static and outlives a test. Tests expect exact sizes from it, such as
   // one recent task, so entries left behind would break the next one.
   ~TaskTest() override { ZarvLroList::ResetForTest(); }

   static Ref<ZarvTask> MakeTask(Pektra::MoRef *entity = nullptr, const std::string &descriptionId = "Test.run") {
      return Ref<ZarvTask>(new ZarvTask("", descriptionId, "", 0, entity, ""));
   }
   static Ref<Tamsk::TaskInfo> Info(ZarvTask &task) {
      Ref<Tamsk::TaskInfo> info;
      task.GetInfo(info);
      return info;
   }
   // Only the named fault counts as a match. A call that returns normally gives false, and an
   // exception of another type passes through and fails the test in the framework.
   template <class Fault, class F>
   static bool Throws(F f) {
      try {
         f();
      } catch (const typename Fault::Exception &) {
         return true;
      }
      return false;
   }
};

// Three tasks made in a row get the numbers 1 to 3, and the third shows that the reference's id is
// the key itself. Once an activation with a session is in scope, the key has another form: the
// session's key in brackets, then 32 hex digits, or 36 characters with dashes.
TEST_F(TaskTest, KeysCountFromOneAndSessionTasksCarryTheSession) {
   EXPECT_EQ(MakeTask()->GetKey(), "task-1");
   EXPECT_EQ(MakeTask()->GetKey(), "task-2");
   EXPECT_EQ(MakeTask()->GetMoRef()->GetId(), "task-3");

   Ref<Brask::Session> session;
   Brask::CreateSession("s-17", -1, session);
   Ref<Pektra::Activation> activation(
      new Pektra::Activation(nullptr, nullptr, Pektra::MethodArgs(), session.GetPtr(), nullptr, nullptr, nullptr));
   Pektra::ActivationScope scope(activation.GetPtr(), nullptr);
   std::string key = ZarvTask::MakeKey(1);
   EXPECT_TRUE(std::regex_match(key, std::regex("session\\[" + session->GetKey() + "\\][0-9a-fA-F-]{32,36}"))) << key;
}

// A queued task refuses progress and its info stays unset. While running, values are clamped to 0
// to 100 and the fraction is cut off, not rounded: 150 gives 100, -5 gives 0 and 99.9 gives 99.
TEST_F(TaskTest, ProgressIsAWholePercentOfARunningTask) {
   Ref<ZarvTask> task = MakeTask();
   EXPECT_TRUE(Throws<Tamsk::Fault::InvalidState>([&] { task->UpdateProgress(10.0f); }));
   EXPECT_FALSE(Info(*task)->progress.isSet);
   task->SetState(State::running, nullptr, nullptr);
   for (auto [given, published] : {std::pair<float, int32_t>{150, 100}, {-5, 0}, {99.9f, 99}}) {
      task->UpdateProgress(given);
      Ref<Tamsk::TaskInfo> info = Info(*task);
      ASSERT_TRUE(info->progress.isSet);
      EXPECT_EQ(info->progress.value, published) << given;
   }
   // One publication for each of the three accepted values; the refused 10 added none. A lower
   // value after a higher one is published too.
   EXPECT_EQ(task->CountPublished("info.progress"), 3u);
}

TEST_F(TaskTest, ProgressIsRepublishedOnlyAfter61Seconds) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   // Installed before the task is made, so that all the times the task takes come from the
   // simulated clock.
   Brask::System::ScopedClock useClock(clock);
   Ref<ZarvTask> task = MakeTask();
   task->SetState(State::running, nullptr, nullptr);
   task->UpdateProgress(5.0f);
   // At 60 seconds after the update a refresh publishes nothing, and one second later, at 61, it
   // does. The last refresh comes at the same instant and is silent, because the wait starts again
   // from the latest publication.
   clock.SetWall(clock.WallMicros() + 60 * 1000000LL);
   task->RefreshProgress();
   EXPECT_EQ(task->CountPublished("info.progress"), 1u);
   clock.SetWall(clock.WallMicros() + 1 * 1000000LL);
   task->RefreshProgress();
   EXPECT_EQ(task->CountPublished("info.progress"), 2u);
   task->RefreshProgress();
   EXPECT_EQ(task->CountPublished("info.progress"), 2u);
}

TEST_F(TaskTest, StatesMoveTheTaskAndStampTheTimesOnce) {
   Ref<ZarvTask> task = MakeTask();
   Ref<Tamsk::TaskInfo> queued = Info(*task);
   EXPECT_EQ(queued->state, State::queued);
   EXPECT_EQ(queued->key, task->GetKey());
   EXPECT_EQ(queued->task.GetPtr(), task->GetMoRef());
   EXPECT_FALSE(queued->startTime.isSet);
   ASSERT_TRUE(queued->reason);

   task->SetState(State::running, nullptr, nullptr);
   // Setting the same state again is allowed, but the start time keeps its first stamp, hence the
   // single publication.
   task->SetState(State::running, nullptr, nullptr);
   EXPECT_EQ(task->CountPublished("info.startTime"), 1u);
   EXPECT_TRUE(Info(*task)->startTime.isSet);
   std::vector<Ref<Pektra::MoRef>> recent;
   ZarvLroList::GetRecentTasks(recent);
   EXPECT_THAT(recent, testing::Contains(Ref<Pektra::MoRef>(task->GetMoRef())));

   // Back to queued: in the queued set, still listed.
   task->SetState(State::queued, nullptr, nullptr);
   recent.clear();
   ZarvLroList::GetRecentTasks(recent);
   // Going back to queued must not list the task a second time.
   EXPECT_EQ(recent.size(), 1u);

   // An error needs its fault, and nothing changes without one.
   EXPECT_TRUE(Throws<Pektra::Fault::InvalidArgument>([&] { task->SetState(State::error, nullptr, nullptr); }));
   EXPECT_EQ(task->GetState(), ZarvTask::kQueued);
   // Two settings of running and one of queued make three; the refused error published nothing.
   EXPECT_EQ(task->CountPublished("info.state"), 3u);
   Ref<Pektra::Any> early(Pektra::Box(std::string("early")));
   // A result is refused together with a state that is not final.
   EXPECT_TRUE(Throws<Tamsk::Fault::InvalidState>([&] { task->SetState(State::running, early.GetPtr(), nullptr); }));

   Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
   task->SetState(State::error, nullptr, fault.GetPtr());
   Ref<Tamsk::TaskInfo> failed = Info(*task);
   EXPECT_EQ(failed->error.GetPtr(), fault.GetPtr());
   EXPECT_FALSE(failed->result);
   EXPECT_FALSE(failed->progress.isSet);
   EXPECT_TRUE(failed->completeTime.isSet);
   EXPECT_EQ(ZarvLroList::CopyCompletedTasks().size(), 1u);
   // Final: no way out.
   EXPECT_TRUE(Throws<Tamsk::Fault::InvalidState>([&] { task->SetState(State::running, nullptr, nullptr); }));

   // A queued task may go straight to success. The result is published as the very object passed
   // in, and the error stays empty.
   Ref<ZarvTask> succeeded = MakeTask();
   Ref<Pektra::Any> value(Pektra::Box(std::string("done")));
   succeeded->SetState(State::success, value.GetPtr(), nullptr);
   EXPECT_EQ(Info(*succeeded)->result.GetPtr(), value.GetPtr());
   EXPECT_FALSE(Info(*succeeded)->error);
}

// An operation that only notes that it was cancelled.
class CancelledLro : public ZarvLRO {
public:
   CancelledLro()
       : ZarvLRO("", true, "Cancelled", "", ScheduleKey("internal", "zarv"), 2, false, nullptr,
                 LroQueueKind::ShortRunning) {}
   // Does nothing, since the test only attaches the operation to a task and never queues it.
   void Run() override {}
   void OnCancel() override { ++cancels; }
   int cancels = 0;
};

TEST_F(TaskTest, CancelMarksTheTaskAndReachesTheOperation) {
   Ref<ZarvTask> task = MakeTask();
   Ref<CancelledLro> lro(new CancelledLro());
   task->SetLro(lro.GetPtr());
   // The task is already finished when it is cancelled: the flag is still set and published once,
   // and the attached operation is still told.
   task->SetState(State::success, nullptr, nullptr);
   task->Cancel();
   EXPECT_TRUE(Info(*task)->cancelled);
   EXPECT_EQ(lro->cancels, 1);
   EXPECT_EQ(task->CountPublished("info.cancelled"), 1u);
   task->ClearLro();

   Ref<ZarvTask> fixed = MakeTask();
   // With cancelling switched off the request is refused before the flag changes.
   fixed->SetCancelableQuiet(false);
   EXPECT_TRUE(Throws<Pektra::Fault::NotSupported>([&] { fixed->Cancel(); }));
   EXPECT_FALSE(Info(*fixed)->cancelled);
   // Once cancelled, an operation that asks to fail then does.
   Ref<ZarvTask> asked = MakeTask();
   asked->Cancel();
   EXPECT_TRUE(Throws<Pektra::Fault::RequestCanceled>([&] { asked->SetCancelable(false, true); }));
}

// An empty key means no description, so the info then holds null instead of an empty message. The
// clearing is published like any other change, which makes two publications.
TEST_F(TaskTest, ADescriptionWithoutKeyClearsIt) {
   Ref<ZarvTask> task = MakeTask();
   Ref<Pektra::LocalizableMessage> message(new Pektra::LocalizableMessage());
   message->key = "task.step";
   task->UpdateDescription(message.GetPtr());
   EXPECT_EQ(Info(*task)->description.GetPtr(), message.GetPtr());
   Ref<Pektra::LocalizableMessage> empty(new Pektra::LocalizableMessage());
   task->UpdateDescription(empty.GetPtr());
   EXPECT_FALSE(Info(*task)->description);
   EXPECT_EQ(task->CountPublished("info.description"), 2u);
}

// A sample needs both an entity and a method that its type knows. Dropping either one, as the
// second and third cases do, completes the task without a sample.
TEST_F(TaskTest, CompletionRecordsOneSampleOfTheEntitysMethod) {
   Ref<Pektra::MoRef> vm;
   Pektra::MoRef::Get(vm, Pektra::GetManagedType<Tamsk::VirtualMachine>(), "vm-42");
   struct Case {
      Pektra::MoRef *entity;
      const char *descriptionId;
      size_t samples;
   };
   const Case cases[] = {
      {vm.GetPtr(), "VirtualMachine.powerOnVM", 1},
      {vm.GetPtr(), "VirtualMachine.noSuchMethod", 0},
      {nullptr, "VirtualMachine.powerOnVM", 0},
   };
   for (const Case &c : cases) {
      // The builder belongs to the thread and keeps adding up, so it is emptied before each case
      // to let the count stand for that case alone.
      ZarvProfiler::GetThreadStatsBuilder().Reset();
      Ref<ZarvTask> task = MakeTask(c.entity, c.descriptionId);
      EXPECT_EQ(task->GetEntity(), c.entity);
      task->SetState(State::success, nullptr, nullptr);
      const auto &accumulators = ZarvProfiler::GetThreadStatsBuilder().GetAccumulators();
      EXPECT_EQ(accumulators.size(), c.samples) << c.descriptionId;
      if (c.samples == 1) {
         EXPECT_EQ(accumulators.begin()->first,
                   "/ActivationStats/Task/Actv='tamsk.VirtualMachine.powerOnVM'/TotalTime");
      }
   }
   ZarvProfiler::GetThreadStatsBuilder().Reset();
}

TEST_F(TaskTest, DistributedBacktracesTagTheFault) {
   for (bool enabled : {false, true}) {
      ScopedSetting setting("distributedBacktrace.enabled", enabled ? "true" : "false");
      // The setting has to be in place before this call, which makes the tasks pick it up. The
      // fixture calls it again for the next test, after the scoped setting is gone.
      ZarvTask::Init();
      Ref<ZarvTask> task = MakeTask();
      Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
      task->SetFault(fault.GetPtr(), nullptr, "op-17");
      Pektra::DataArray<Pektra::LocalizableMessage> *messages = Info(*task)->error->GetFaultMessage();
      ASSERT_EQ(messages->GetLength(), enabled ? 1u : 0u);
      if (enabled) {
         EXPECT_EQ(messages->Get(0)->key, "backtrace");
         EXPECT_EQ(messages->Get(0)->arg->Get(0)->key, "opId");
      }
   }
}

TEST_F(TaskTest, ExtensibleMembersAreNotSupported) {
   Ref<ZarvTask> task = MakeTask();
   Ref<Pektra::Any> out;
   EXPECT_TRUE(Throws<Pektra::Fault::NotSupported>([&] { task->GetAvailableField(out); }));
   EXPECT_TRUE(Throws<Pektra::Fault::NotSupported>([&] { task->GetValue(out); }));
   EXPECT_TRUE(Throws<Pektra::Fault::NotSupported>([&] { task->SetCustomValue("k", "v"); }));
   EXPECT_EQ(Trelli::Data::VoidValue::Create()->ToString(), "NULL");
}

// The counter is atomic so that a notification may arrive on any thread.
class CountingListener : public Pektra::ChangeListener, public Brask::ObjectImpl {
public:
   void NotifyChange(Pektra::MoRef *, bool) override { ++calls; }
   std::atomic<int> calls{0};
};

TEST_F(TaskTest, AWatcherOfInfoSeesEachAnnouncedChange) {
   Ref<ZarvTask> task = MakeTask();
   Ref<CountingListener> listener(new CountingListener());
   Pektra::PropertyPathSet watched{"info"};
   task->AddChangeListener(listener.GetPtr(), &watched);
   ZarvPektra::SetWebServiceStartedForTest(true);
   // Taken after the listener is added and the service flag is set, so that notifications caused
   // by those steps don't count. The checks ask only for an increase, because one change may
   // notify more than once.
   int before = listener->calls;
   task->SetState(State::running, nullptr, nullptr);
   int afterState = listener->calls;
   EXPECT_GT(afterState, before);
   task->UpdateProgress(40.0f);
   EXPECT_GT(listener->calls.load(), afterState);
   int afterProgress = listener->calls;
   task->SetCancelableQuiet(false);
   EXPECT_GT(listener->calls.load(), afterProgress);
   // The flag is not part of the task, so it would stay set for later tests.
   ZarvPektra::SetWebServiceStartedForTest(false);
   // The object lock is named after the type and the key, and may be taken again by its holder.
   EXPECT_EQ(task->GetMutex().GetName(), "ZarvMoMutexed(tamsk.Task)#" + task->GetKey());
   ZarvMoMutexedHold outer(*task);
   ZarvMoMutexedHold inner(*task);
   EXPECT_TRUE(task->GetMutex().IsLockedByCurrentThread());
}

}  // namespace
