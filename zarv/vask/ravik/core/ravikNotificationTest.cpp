#include "zarv/vask/public/ravikNotification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "zarv/common/zarvTestSupport.h"

namespace {

using namespace Brask;
using namespace Vask::Notifications;
using ZarvTesting::Eventually;

class TestChange : public Change {
public:
   explicit TestChange(std::string n) : name(std::move(n)) {}
   std::string name;
};

// Records which listeners saw which batches, across threads.
class Calls {
public:
   void Add(const std::string &who, size_t batchSize) {
      std::lock_guard<std::mutex> hold(_mutex);
      _calls.push_back(who + ":" + std::to_string(batchSize));
   }
   std::vector<std::string> Take() {
      std::lock_guard<std::mutex> hold(_mutex);
      return std::exchange(_calls, {});
   }

private:
   std::mutex _mutex;
   std::vector<std::string> _calls;
};

class Recorder : public NotificationHandler<TestChange>, public ObjectImpl {
public:
   Recorder(Calls &calls, std::string name) : _calls(calls), _name(std::move(name)) {}
   void Handle(const Notification<TestChange> *notification) override {
      _calls.Add(_name, notification->changes.size());
      if (throwFramework.exchange(false)) {
         throw InvalidStateException("listener failed");
      }
      if (throwStandard.exchange(false)) {
         throw std::runtime_error("plain failure");
      }
      if (removeSelf) {
         RemoveListener<TestChange>(this);
      }
   }
   std::atomic<bool> throwFramework{false};
   std::atomic<bool> throwStandard{false};
   bool removeSelf = false;

private:
   Calls &_calls;
   std::string _name;
};

class Queued : public QueueingListener<TestChange>, public ObjectImpl {
public:
   Queued(const Ref<Vask::WorkQueue> &queue, Calls &calls) : QueueingListener(queue), _calls(calls) {}
   void ProcessChanges(const std::vector<Ref<TestChange>> &batch) override {
      _calls.Add(batch.empty() ? "queued" : "queued-" + batch[0]->name, batch.size());
   }

private:
   Calls &_calls;
};

class NotificationTest : public ZarvTesting::AppTest {
protected:
   NotificationTest() {
      StartNotificationsModule();
      CreateListLock<TestChange>();
   }
   ~NotificationTest() override {
      for (const Ref<NotificationHandler<TestChange>> &listener : registered_) {
         RemoveListener<TestChange>(listener.GetPtr());
      }
   }
   template <class L, class... A>
   Ref<L> Add(A &&...args) {
      auto listener = MakeRef<L>(std::forward<A>(args)...);
      EXPECT_TRUE(AddListener<TestChange>(listener.GetPtr()));
      registered_.emplace_back(listener.GetPtr());
      return listener;
   }
   static void Announce(const char *name) {
      auto notification = MakeRef<Notification<TestChange>>(MakeRef<TestChange>(name));
      Notify<TestChange>(notification.GetPtr());
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Default"); }

   Service::LogCapture capture_;
   Calls calls_;
   std::vector<Ref<NotificationHandler<TestChange>>> registered_;
};

TEST_F(NotificationTest, ListenersJoinOnceAndLeaveOnce) {
   Ref<Recorder> a = Add<Recorder>(calls_, "a");
   EXPECT_FALSE(AddListener<TestChange>(a.GetPtr()));
   Ref<Recorder> b = Add<Recorder>(calls_, "b");
   EXPECT_TRUE(RemoveListener<TestChange>(a.GetPtr()));
   EXPECT_FALSE(RemoveListener<TestChange>(a.GetPtr()));
   EXPECT_EQ(Lines(Service::kLogVerbose),
             (std::vector<std::string>{
                "Adding listener of type (anonymous namespace)::TestChange: (anonymous namespace)::Recorder "
                "(listeners = 1)",
                "Adding listener of type (anonymous namespace)::TestChange: (anonymous namespace)::Recorder "
                "(listeners = 2)",
                "Removing listener of type (anonymous namespace)::TestChange: (anonymous namespace)::Recorder "
                "(listeners = 1)",
             }));
   // An empty batch is delivered like any other.
   auto empty = MakeRef<Notification<TestChange>>(static_cast<TestChange *>(nullptr));
   Notify<TestChange>(empty.GetPtr());
   EXPECT_EQ(calls_.Take(), std::vector<std::string>{"b:0"});
}

TEST_F(NotificationTest, AFrameworkExceptionEndsOnlyThatDispatch) {
   Add<Recorder>(calls_, "first");
   Ref<Recorder> second = Add<Recorder>(calls_, "second");
   Add<Recorder>(calls_, "third");
   second->throwFramework = true;
   Announce("vm-1");
   EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"first:1", "second:1"}));
   std::vector<std::string> errors = Lines(Service::kLogError);
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("Listener (anonymous namespace)::Recorder threw exception: ", 0), 0u) << errors[0];
   EXPECT_NE(errors[0].find("listener failed"), std::string::npos) << errors[0];
   Announce("vm-2");
   EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"first:1", "second:1", "third:1"}));

   second->throwStandard = true;
   EXPECT_THROW(Announce("vm-3"), std::runtime_error);
   EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"first:1", "second:1"}));
}

TEST_F(NotificationTest, AListenerMayRemoveItselfWhileHandling) {
   Add<Recorder>(calls_, "stays");
   Ref<Recorder> leaving = Add<Recorder>(calls_, "leaving");
   leaving->removeSelf = true;
   Announce("vm-1");
   Announce("vm-2");
   EXPECT_EQ(calls_.Take(), (std::vector<std::string>{"stays:1", "leaving:1", "stays:1"}));
   EXPECT_EQ(Lines(Service::kLogVerbose).back(),
             "Removing listener of type (anonymous namespace)::TestChange: (anonymous namespace)::Recorder "
             "(listeners = 1)");
}

TEST_F(NotificationTest, QueuedWorkOfAnEarlierIncarnationIsDropped) {
   auto queue = MakeRef<Vask::WorkQueue>("listenerQueue", 1);
   Ref<Queued> listener = Add<Queued>(queue, calls_);
   Announce("vm-1");
   Announce("vm-2");
   EXPECT_TRUE(RemoveListener<TestChange>(listener.GetPtr()));
   EXPECT_TRUE(AddListener<TestChange>(listener.GetPtr()));
   queue->Start(true);
   const std::string stale =
      "{change_t=(anonymous namespace)::TestChange} Received stale notification. Its incarnation is 1, current "
      "incarnation is 3";
   ASSERT_TRUE(Eventually([&] { return Lines(Service::kLogInfo).size() == 2; }));
   EXPECT_EQ(Lines(Service::kLogInfo), (std::vector<std::string>{stale, stale}));
   EXPECT_TRUE(calls_.Take().empty());
   // Work queued by the current incarnation is processed.
   Announce("vm-3");
   std::vector<std::string> processed;
   ASSERT_TRUE(Eventually([&] {
      for (std::string &call : calls_.Take()) {
         processed.push_back(call);
      }
      return !processed.empty();
   }));
   EXPECT_EQ(processed, std::vector<std::string>{"queued-vm-3:1"});
}

TEST_F(NotificationTest, AQueuedItemKeepsADroppedListenerAlive) {
   auto queue = MakeRef<Vask::WorkQueue>("droppedListenerQueue", 1);
   auto listener = MakeRef<Queued>(queue, calls_);
   ASSERT_TRUE(AddListener<TestChange>(listener.GetPtr()));
   Announce("vm-1");
   ASSERT_TRUE(RemoveListener<TestChange>(listener.GetPtr()));
   listener = nullptr;  // the queued item holds the only reference now
   queue->Start(true);
   EXPECT_TRUE(Eventually([&] { return Lines(Service::kLogInfo).size() == 1; }));
   EXPECT_TRUE(calls_.Take().empty());
}

TEST(NotificationModuleTest, StartLogsOnItsOwnLogger) {
   ZarvTesting::Settings();
   Service::LogCapture capture({"Notifications"});
   EXPECT_TRUE(StartNotificationsModule());
   EXPECT_EQ(ZarvTesting::Texts(capture, Service::kLogVerbose, "Notifications"),
             std::vector<std::string>{"Setting up the notifications subsystem"});
}

}  // namespace
