// The task-info channel, publisher and listener on the process pool, with a simulated clock for
// the waiters' timeouts.

#include "zarv/common/taskInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using ZarvTesting::Eventually;

using ZarvCommon::kSecond;

using TestPublisher = ZarvTesting::FakeTaskPublisher;

// What one registered waiter was told.
struct Waiter {
   std::mutex mutex;
   Ref<Tamsk::TaskInfo> result;
   std::atomic<int> updates{0};
   std::atomic<int> faults{0};
   std::string faultType;
   std::string faultReason;
   std::string opId;

   TaskInfoChannel::UpdateCallback Update() {
      return [this] {
         std::lock_guard<std::mutex> hold(mutex);
         opId = Brask::Service::GetLogContext("opID");
         ++updates;
      };
   }
   TaskInfoChannel::FaultCallback Fault() {
      return [this](Pektra::MethodFault *fault) {
         std::lock_guard<std::mutex> hold(mutex);
         faultType = fault != nullptr ? fault->GetType()->GetName() : "(null)";
         if (auto *system = dynamic_cast<Pektra::Fault::SystemError *>(fault)) {
            faultReason = system->reason;
         }
         ++faults;
      };
   }
   bool Answered() { return updates.load() + faults.load() > 0; }
};

Ref<Pektra::MoRef> TaskRef(const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetType<Tamsk::Task>(), id);
   return ref;
}

Ref<Tamsk::TaskInfo> Info(Tamsk::TaskInfo::State state, int32_t progress = -1) {
   Ref<Tamsk::TaskInfo> info(new Tamsk::TaskInfo());
   info->key = "hostTask-1";
   info->state = state;
   if (progress >= 0) {
      info->progress = progress;
   }
   return info;
}

class TaskInfoTest : public ZarvTesting::AppTest {
protected:
   TaskInfoTest() { Pektra::InitTypeSystem(); }

   std::shared_ptr<TaskInfoListener> NewListener() { return std::make_shared<TaskInfoListener>(publisher_.GetPtr()); }

   void Listen(TaskInfoListener &listener, Waiter &waiter, int32_t timeoutMillis, bool incremental = true) {
      listener.Listen(task_.GetPtr(), timeoutMillis, incremental, channel_, waiter.result, waiter.Update(),
                      waiter.Fault());
   }
   // An update of the task as the publisher's update thread gives it.
   void Publish(Tamsk::TaskInfo::State state, int32_t progress = -1) {
      publisher_->Publish(task_.GetPtr(), Info(state, progress).GetPtr());
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Brask::Service::LogCapture capture_{{"zarvTaskInfo"}};
   Ref<TestPublisher> publisher_{new TestPublisher()};
   Ref<Pektra::MoRef> task_ = TaskRef("hostTask-1");
   Ref<TaskInfoChannel> channel_;
};

TEST_F(TaskInfoTest, AWaiterBehindIsAnsweredAtOnceAndAnUpToDateOneWaitsForTheNextUpdate) {
   auto listener = NewListener();
   Publish(Tamsk::TaskInfo::State::running, 10);
   Waiter behind;
   Listen(*listener, behind, 60 * 1000);
   ASSERT_TRUE(Eventually([&] { return behind.Answered(); }));
   EXPECT_EQ(behind.updates.load(), 1);
   ASSERT_TRUE(behind.result);
   EXPECT_EQ(behind.result->progress.value, 10);

   // Up to date with no timeout: registered without a timer until the next notification, whose
   // pass runs under the registering and the notifying operation's ids.
   Waiter current;
   std::string previous = Brask::Service::SetLogContext("opID", "a");
   Listen(*listener, current, 0);
   Brask::Service::SetLogContext("opID", "b");
   clock_.Advance(3600 * kSecond);
   ZarvTesting::Briefly();
   EXPECT_FALSE(current.Answered());
   EXPECT_EQ(channel_->GetWaiterCount(), 1u);
   Publish(Tamsk::TaskInfo::State::running, 20);
   Brask::Service::SetLogContext("opID", previous);
   ASSERT_TRUE(Eventually([&] { return current.Answered(); }));
   std::lock_guard<std::mutex> hold(current.mutex);
   EXPECT_EQ(current.opId, "a-b");
   EXPECT_EQ(current.result->progress.value, 20);
}

TEST_F(TaskInfoTest, TimeoutsFaultWithTimedoutAndALateOneDoesNothing) {
   auto listener = NewListener();
   Publish(Tamsk::TaskInfo::State::queued);
   Waiter first;
   Listen(*listener, first, 0);
   ASSERT_TRUE(Eventually([&] { return first.Answered(); }));

   Waiter waiting;
   Listen(*listener, waiting, 5000);
   clock_.Advance(5 * kSecond - 1);
   ZarvTesting::Briefly();
   EXPECT_FALSE(waiting.Answered());
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return waiting.Answered(); }));
   EXPECT_EQ(waiting.faultType, "tamsk.fault.Timedout");
   ASSERT_TRUE(waiting.result);
   EXPECT_EQ(waiting.result->state, Tamsk::TaskInfo::State::queued);
   EXPECT_EQ(ZarvTesting::Texts(capture_, kLogInfo, "zarvTaskInfo").back(),
             "Timed out waiting for task " + task_->ToString());

   // Answered by an update first: its timer is cancelled.
   Waiter notified;
   Listen(*listener, notified, 5000);
   Publish(Tamsk::TaskInfo::State::running);
   ASSERT_TRUE(Eventually([&] { return notified.Answered(); }));
   clock_.Advance(10 * kSecond);
   ZarvTesting::Briefly();
   EXPECT_EQ(notified.updates.load(), 1);
   EXPECT_EQ(notified.faults.load(), 0);
}

TEST_F(TaskInfoTest, ADisconnectedChannelFaultsEveryWaiterWithSystemErrorUnlessOneIsBehind) {
   auto listener = NewListener();
   Waiter a;
   Waiter b;
   Ref<TaskInfoChannel> channel = publisher_->GetChannel(task_.GetPtr(), listener->GetGeneration());
   channel_ = channel;
   Listen(*listener, a, 60 * 1000);
   Listen(*listener, b, 0);
   publisher_->RemoveChannel(task_.GetPtr());
   ASSERT_TRUE(Eventually([&] { return a.Answered() && b.Answered(); }));
   for (Waiter *w : {&a, &b}) {
      EXPECT_EQ(w->faultType, "pektl.fault.SystemError");
      EXPECT_EQ(w->faultReason, "System Error");
   }
   EXPECT_FALSE(channel->IsConnected());

   // Kept, the disconnected channel answers every later wait with its fault at once.
   Waiter again;
   Listen(*listener, again, 60 * 1000);
   ASSERT_TRUE(Eventually([&] { return again.Answered(); }));
   EXPECT_EQ(again.faultType, "pektl.fault.SystemError");
   // A waiter that is behind is given the info instead.
   channel->SetTaskInfo(Info(Tamsk::TaskInfo::State::error).GetPtr());
   channel->NotifyWaiters();
   Waiter behind;
   auto other = NewListener();
   other->Listen(task_.GetPtr(), 60 * 1000, true, channel, behind.result, behind.Update(), behind.Fault());
   ASSERT_TRUE(Eventually([&] { return behind.Answered(); }));
   EXPECT_EQ(behind.updates.load(), 1);
   EXPECT_NE(channel->GetCompleted(), 0u);
}

TEST_F(TaskInfoTest, AnIncrementalWaiterIsUpdatedInPlaceAndGivenACopyAtSuccess) {
   auto listener = NewListener();
   Publish(Tamsk::TaskInfo::State::running, 10);
   Waiter waiter;
   Listen(*listener, waiter, 0);
   ASSERT_TRUE(Eventually([&] { return waiter.updates.load() == 1; }));
   Tamsk::TaskInfo *held = waiter.result.GetPtr();
   held->name = std::string("kept by the caller");

   Publish(Tamsk::TaskInfo::State::running, 50);
   Listen(*listener, waiter, 0);
   ASSERT_TRUE(Eventually([&] { return waiter.updates.load() == 2; }));
   EXPECT_EQ(waiter.result.GetPtr(), held);
   EXPECT_EQ(held->progress.value, 50);
   EXPECT_TRUE(held->name.isSet);

   Publish(Tamsk::TaskInfo::State::success);
   Listen(*listener, waiter, 0);
   ASSERT_TRUE(Eventually([&] { return waiter.updates.load() == 3; }));
   EXPECT_NE(waiter.result.GetPtr(), held);
   EXPECT_EQ(waiter.result->state, Tamsk::TaskInfo::State::success);
   EXPECT_FALSE(waiter.result->progress.isSet);
   EXPECT_FALSE(waiter.result->name.isSet);
}

TEST_F(TaskInfoTest, PartialUpdatesChangeOneFieldAndCompletionIsStampedOnce) {
   Ref<TaskInfoChannel> channel(new TaskInfoChannel(task_.GetPtr()));
   Ref<Pektra::Any> progress(new Pektra::Primitive<int32_t>(30));
   channel->ApplyPartialUpdate("progress", progress.GetPtr());
   EXPECT_EQ(ZarvTesting::Texts(capture_, kLogInfo, "zarvTaskInfo").back(),
             "Ignoring partial update received for " + task_->ToString());

   channel->SetTaskInfo(Info(Tamsk::TaskInfo::State::running).GetPtr());
   channel->ApplyPartialUpdate("progress", progress.GetPtr());
   channel->ApplyPartialUpdate("no.such.field", progress.GetPtr());
   EXPECT_EQ(channel->GetCompleted(), 0u);
   Ref<Pektra::Any> success(new Pektra::Primitive<Tamsk::TaskInfo::State>(Tamsk::TaskInfo::State::success));
   channel->ApplyPartialUpdate("state", success.GetPtr());
   const uint64_t completed = channel->GetCompleted();
   EXPECT_EQ(completed, static_cast<uint64_t>(clock_.MonotonicMicros()));
   clock_.Advance(kSecond);
   channel->SetTaskInfo(Info(Tamsk::TaskInfo::State::error).GetPtr());
   EXPECT_EQ(channel->GetCompleted(), completed);
}

TEST_F(TaskInfoTest, ConcurrentFirstListenersShareOneGenerationAndOneStart) {
   constexpr int kThreads = 6;
   std::atomic<int> arrived{0};
   publisher_->duringStart = [&](ZarvMutex *lock) {
      // Lets the others queue up behind the activation, as a slow start that lets go of the lock
      // would; whether each is already waiting or arrives after it, it must get the same answer.
      lock->Unlock();
      Eventually([&] { return arrived.load() == kThreads; });
      ZarvTesting::Briefly();
      lock->Lock();
   };
   std::vector<uint32_t> generations(kThreads);
   std::vector<std::thread> threads;
   for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
         ++arrived;
         generations[i] = publisher_->IncListeners();
      });
   }
   for (auto &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(publisher_->starts.load(), 1);
   for (uint32_t generation : generations) {
      EXPECT_EQ(generation, 0u);
   }
   for (uint32_t generation : generations) {
      publisher_->DecListeners(generation);
   }
   EXPECT_EQ(publisher_->stops.load(), 1);
   EXPECT_EQ(publisher_->GetGeneration(), 1u);
}

TEST_F(TaskInfoTest, APublisherThatCannotDeliverRefusesListenersAndUpdates) {
   publisher_->startResult = false;
   auto listener = NewListener();
   EXPECT_EQ(listener->GetGeneration(), TaskInfoPublisher::kNoGeneration);
   Waiter waiter;
   Listen(*listener, waiter, 1000);
   // Told on the caller's thread, before Listen returns.
   EXPECT_EQ(waiter.faults.load(), 1);
   EXPECT_EQ(waiter.faultType, "pektl.fault.HostCommunication");
   EXPECT_THROW(publisher_->GetChannelForUpdate(task_.GetPtr(), true), Pektra::Fault::HostNotReachable::Exception);
   EXPECT_FALSE(publisher_->GetChannelForUpdate(task_.GetPtr(), false));
}

TEST_F(TaskInfoTest, AThrowingCallbackDoesNotCostTheNextWaiterItsAnswer) {
   auto listener = NewListener();
   Ref<TaskInfoChannel> channel = publisher_->GetChannel(task_.GetPtr(), listener->GetGeneration());
   Ref<Tamsk::TaskInfo> first;
   auto seen = std::make_shared<int64_t>(0);
   channel->GetTaskInfo(
      seen, 0, false, first, [] { throw std::runtime_error("vm-42 went away"); }, [](auto *) {});
   Waiter second;
   channel->GetTaskInfo(std::make_shared<int64_t>(0), 0, false, second.result, second.Update(), second.Fault());
   channel->SetTaskInfo(Info(Tamsk::TaskInfo::State::running).GetPtr());
   channel->NotifyWaiters();
   ASSERT_TRUE(Eventually([&] { return second.Answered(); }));
   EXPECT_EQ(*seen, 1);
   EXPECT_EQ(ZarvTesting::Texts(capture_, kLogError, "zarvTaskInfo").back(),
             "Callback for task " + task_->ToString() + " failed: vm-42 went away");
}

TEST_F(TaskInfoTest, AVersionSeenOnAReplacedChannelDoesNotHoldTheNewOneBack) {
   auto listener = NewListener();
   for (int progress : {10, 20, 30}) {
      Publish(Tamsk::TaskInfo::State::running, progress);
   }
   Waiter seen;
   Listen(*listener, seen, 0);
   ASSERT_TRUE(Eventually([&] { return seen.Answered(); }));
   // The same listener does not get the same update twice.
   Waiter again;
   Listen(*listener, again, 0);
   ZarvTesting::Briefly();
   EXPECT_FALSE(again.Answered());
   listener->StopListening();
   ASSERT_TRUE(Eventually([&] { return again.Answered(); }));

   // A new channel of the task starts at version 0; its first update reaches the listener.
   channel_ = nullptr;
   Waiter fresh;
   Listen(*listener, fresh, 0);
   ASSERT_NE(channel_, nullptr);
   EXPECT_EQ(channel_->GetVersion(), 0);
   Publish(Tamsk::TaskInfo::State::running, 40);
   ASSERT_TRUE(Eventually([&] { return fresh.Answered(); }));
   EXPECT_EQ(fresh.updates.load(), 1);
}

TEST_F(TaskInfoTest, RemovedChannelsLeaveTheUnclaimedListAndAnOldGenerationRegistersAgain) {
   auto keeper = NewListener();
   Ref<TaskInfoChannel> parked = publisher_->GetChannelForUpdate(task_.GetPtr(), true);
   EXPECT_EQ(publisher_->GetUnclaimedCount(), 1u);
   publisher_->RemoveChannel(task_.GetPtr());
   EXPECT_EQ(publisher_->GetUnclaimedCount(), 0u);
   EXPECT_FALSE(parked->IsConnected());

   // Claimed by a listener, a channel leaves the unclaimed list.
   publisher_->GetChannelForUpdate(task_.GetPtr(), true);
   EXPECT_TRUE(publisher_->GetChannel(task_.GetPtr(), keeper->GetGeneration()));
   EXPECT_EQ(publisher_->GetUnclaimedCount(), 0u);

   // The last listener of a generation leaving ends it; one that still holds it registers again.
   auto stale = NewListener();
   const uint32_t old = stale->GetGeneration();
   publisher_->DecListeners(old);
   publisher_->DecListeners(old);
   EXPECT_EQ(publisher_->stops.load(), 1);
   Waiter waiter;
   Ref<TaskInfoChannel> channel;
   stale->Listen(task_.GetPtr(), 0, true, channel, waiter.result, waiter.Update(), waiter.Fault());
   ASSERT_TRUE(channel);
   EXPECT_TRUE(channel->IsConnected());
   EXPECT_EQ(stale->GetGeneration(), old + 1);
   EXPECT_EQ(publisher_->starts.load(), 2);
   stale->StopListening();
   ASSERT_TRUE(Eventually([&] { return waiter.Answered(); }));
}

TEST(TaskInfoFilterTest, TheTaskFilterWatchesTheInfoOfEveryRecentTask) {
   Pektra::InitTypeSystem();
   Ref<Pektra::MoRef> manager;
   Pektra::MoRef::Get(manager, Pektra::GetType<Tamsk::TaskManager>(), "TaskManager");
   Ref<Pektra::Core::FilterSpec> filter = TaskInfoPublisher::BuildTaskFilterSpec(manager.GetPtr());
   ASSERT_EQ(filter->propSet->GetLength(), 1u);
   EXPECT_EQ(filter->propSet->Get(0)->type.text, "tamsk.Task");
   ASSERT_EQ(filter->propSet->Get(0)->pathSet->GetLength(), 1u);
   EXPECT_EQ(filter->propSet->Get(0)->pathSet->GetValues()[0].text, "info");
   EXPECT_FALSE(filter->propSet->Get(0)->all.isSet);
   ASSERT_EQ(filter->objectSet->GetLength(), 1u);
   Pektra::Core::ObjectSpec *object = filter->objectSet->Get(0);
   EXPECT_EQ(object->obj.GetPtr(), manager.GetPtr());
   EXPECT_TRUE(object->skip.value);
   ASSERT_EQ(object->selectSet->GetLength(), 1u);
   auto *traversal = dynamic_cast<Pektra::Core::TraversalSpec *>(object->selectSet->Get(0));
   ASSERT_NE(traversal, nullptr);
   EXPECT_EQ(traversal->name.value, "traverseTasks");
   EXPECT_EQ(traversal->type.text, "tamsk.TaskManager");
   EXPECT_EQ(traversal->path.text, "recentTask");
   EXPECT_TRUE(traversal->skip.isSet);
   EXPECT_FALSE(traversal->skip.value);
   EXPECT_FALSE(traversal->selectSet);
}

}  // namespace
