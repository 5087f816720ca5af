/*
 * Exercises a worker pool with IO threads, priority-ranked fair and serial queues, timers, worker
 * limits that grow at run time and workers that retire when idle. Tests in the first group mostly
 * build a pool from settings and read back the derived limits and the warnings; the later ones run
 * items and observe them through promises, atomics and captured log records. Thread start and exit
 * happen on the pool's own threads, so the tests poll for them with a bounded wait instead of
 * asserting at once. Retirement tests install a simulated clock before making the pool and then
 * advance time by hand. Items capture test locals by reference, so a test waits for its items to
 * finish before those locals go out of scope.
 */
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"

#include <dirent.h>
#include <sys/prctl.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadPoolFairTestSupport.h"
#include "tamsk/lib/brask/system/threadPoolWorkBinder.h"

namespace Brask {
namespace System {
namespace {

using Service::kLogError;
using Service::kLogInfo;
using Service::kLogPanic;
using Service::kLogWarning;
using Testing::PoolTest;

// Asks the kernel for the calling thread's name, so it must run on the thread being examined.
// Linux limits the name to 16 bytes with its terminator; the zeroed 17-byte buffer stays
// terminated in any case.
std::string CurrentThreadName() {
   char name[17] = {};
   prctl(PR_GET_NAME, name, 0, 0, 0);
   return name;
}

// Lists the names of this process's threads by reading comm for each entry of /proc/self/task.
// Being a set, it merges threads of the same name, so count() tells whether a name exists and not
// how many threads carry it.
std::set<std::string> ProcessThreadNames() {
   std::set<std::string> names;
   DIR *dir = opendir("/proc/self/task");
   while (dirent *entry = readdir(dir)) {
      // Skips "." and ".."; the remaining entries are thread ids.
      if (entry->d_name[0] == '.') {
         continue;
      }
      // A thread may end between the directory read and this open. The stream then fails and an
      // empty name goes into the set, which does no harm to a lookup of a non-empty name.
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
   }
   closedir(dir);
   return names;
}

// With completion left empty, the pool picks the completion queue from the priority, or refuses
// the spec when the priority is too urgent for a default.
WorkQueueSpec Spec(const std::string &name, uint32_t priority, const std::string &completion = "") {
   WorkQueueSpec spec;
   spec.name = name;
   spec.priority = priority;
   spec.completionQueueName = completion;
   return spec;
}

// Polls pred until it holds, for at most 30 seconds, and returns false on timeout. The limit is
// measured on the real steady clock, so it still works while a test holds simulated time still.
// pred is called many times and on the test's thread, so it should be cheap and read only state
// that may be shared.
template <class Pred>
bool WaitUntil(Pred pred) {
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

// --- Settings and bounds: no thread is started for these.

using ThreadPoolFairConfigTest = PoolTest;

// The worker bounds follow from the task limits as tasks + tasks / 9 + 2 in whole numbers, with 9
// the default reservation ratio: 2 tasks give 2 + 0 + 2 = 4 workers, 10 tasks give 10 + 1 + 2 =
// 13.
TEST_F(ThreadPoolFairConfigTest, DefaultsGiveTwoIoThreadsAndFourToThirteenWorkers) {
   Ref<ThreadPoolFair> pool = MakePool({}, false);
   EXPECT_EQ(pool->GetIoThreadCount(), 2u);
   EXPECT_EQ(pool->GetMinWorkers(), 4);
   EXPECT_EQ(pool->GetMaxWorkers(), 13);
   EXPECT_EQ(pool->GetStackSizeKb(), 256);
   EXPECT_EQ(pool->GetThreadNamePrefix(), "");
   ThreadLimits limits;
   pool->GetThreadLimits(limits);
   EXPECT_EQ(limits.TaskMin, 2);
   EXPECT_EQ(limits.TaskMax, 10);
   EXPECT_EQ(limits.IoMin, 2);
   EXPECT_EQ(limits.IoMax, 2);
}

// Worker counts set directly skip the step from tasks to workers, so the reported task limits have
// to be worked out backwards: 13 workers stand for 10 tasks, 24 for 20.
TEST_F(ThreadPoolFairConfigTest, WorkerCountsGivenDirectlyYieldTaskLimits) {
   ThreadPoolFairSettings settings;
   settings.minThreads = 13;
   settings.maxThreads = 24;
   Ref<ThreadPoolFair> pool = MakePool(settings, false);
   ThreadLimits limits;
   pool->GetThreadLimits(limits);
   EXPECT_EQ(pool->GetMinWorkers(), 13);
   EXPECT_EQ(limits.TaskMin, 10);  // (13 - 2) * 10 / 11
   EXPECT_EQ(pool->GetMaxWorkers(), 24);
   EXPECT_EQ(limits.TaskMax, 20);  // (24 - 2) * 10 / 11
}

// Only the minimum is set, so it is compared with the default maximum of 13. The pool is still
// made and keeps 20 as its minimum; neither bound is moved to fit the other.
TEST_F(ThreadPoolFairConfigTest, MinimumAboveMaximumIsOnlyWarnedAbout) {
   Service::LogCapture capture({"ThreadPool"});
   ThreadPoolFairSettings settings;
   settings.minThreads = 20;
   Ref<ThreadPoolFair> pool = MakePool(settings, false);
   EXPECT_TRUE(capture.Has(kLogWarning, "Initial min threads (20) is greater than max threads (13)"));
   EXPECT_EQ(pool->GetMinWorkers(), 20);
}

// Zero selects the default of 256 without a warning, while other values are forced into the range
// 32 to 2048. Negative values count as too small and do not mean "default".
TEST_F(ThreadPoolFairConfigTest, StackSizeIsClampedWithAWarning) {
   struct Case {
      int64_t configured;
      int64_t expected;
      const char *warning;
   } cases[] = {
      {0, 256, nullptr},
      {128, 128, nullptr},
      {4096, 2048, "Stack size value 4096 bigger than maxStackSize 2048, Set to max"},
      {16, 32, "Stack size value 16 smallerr than minStackSize 32, Set to min"},
      {-5, 32, "Stack size value -5 smallerr than minStackSize 32, Set to min"},
   };
   for (const Case &c : cases) {
      // A fresh capture per case keeps a warning from one configured size from satisfying the
      // check for the next.
      Service::LogCapture capture({"ThreadPool"});
      ThreadPoolFairSettings settings;
      settings.threadStackSizeKb = c.configured;
      Ref<ThreadPoolFair> pool = MakePool(settings, false);
      EXPECT_EQ(pool->GetStackSizeKb(), c.expected) << c.configured;
      bool warned = false;
      // For the cases without a warning it is not enough that one particular text is missing, so
      // any warning that starts with "Stack size value" counts.
      for (const auto &r : capture.Records()) {
         warned |= r.level == kLogWarning && r.text.find("Stack size value") == 0;
      }
      if (c.warning) {
         EXPECT_TRUE(capture.Has(kLogWarning, c.warning)) << c.configured;
      } else {
         EXPECT_FALSE(warned) << c.configured;
      }
   }
}

// Values arrive as strings and are parsed key by key. A key that is not set, here maxThreads,
// stays an empty optional, which lets the pool tell "not given" from a number. Booleans are
// accepted in upper case too.
TEST_F(ThreadPoolFairConfigTest, SettingsAreReadFromTheView) {
   Ref<Service::Config> config;
   Service::CreateScratchConfig(config);
   Ref<Service::Config::View> view;
   config->GetRootView(view);
   view->SetString("ioThreads", "3");
   view->SetString("reservationRatio", "4");
   view->SetString("minThreads", "7");
   view->SetString("TaskMax", "20");
   view->SetString("threadNamePrefix", "ha");
   view->SetString("ThreadStackSizeKb", "512");
   view->SetString("catchWorkItemExceptions", "TRUE");
   view->SetString("initSingleThreaded", "false");
   ThreadPoolFairSettings s = ThreadPoolFairSettings::Read(*view);
   EXPECT_EQ(s.ioThreads, 3);
   EXPECT_EQ(s.reservationRatio, 4);
   EXPECT_EQ(s.minThreads, 7);
   EXPECT_FALSE(s.maxThreads.has_value());
   EXPECT_EQ(s.taskMax, 20);
   EXPECT_EQ(s.threadNamePrefix, "ha");
   EXPECT_EQ(s.threadStackSizeKb, 512);
   EXPECT_TRUE(s.catchWorkItemExceptions);
   EXPECT_FALSE(s.initSingleThreaded);

   // Booleans take true or false and nothing looser: "yes" is a format error, not a false value.
   view->SetString("initSingleThreaded", "yes");
   EXPECT_THROW(ThreadPoolFairSettings::Read(*view), NumberFormatException);
   // Restores a valid boolean first, so that the next exception can only come from ioThreads. "2x"
   // must fail as a whole rather than be read as 2.
   view->SetString("initSingleThreaded", "false");
   view->SetString("ioThreads", "2x");
   EXPECT_THROW(ThreadPoolFairSettings::Read(*view), NumberFormatException);
}

// The ratio in force is not read directly but shown by its effect: with minThreads 13, a TaskMin
// of 10 comes out of the default ratio 9. The maximum stays 13 for the same reason, as 10 + 10 / 9
// + 2.
TEST_F(ThreadPoolFairConfigTest, ReservationRatioBelowOneTakesTheDefaultWithAWarning) {
   for (const char *ratio : {"-1", "-2", "0"}) {
      Service::LogCapture capture({"ThreadPool"});
      Ref<Service::Config> config;
      Service::CreateScratchConfig(config);
      Ref<Service::Config::View> view;
      config->GetRootView(view);
      view->SetString("reservationRatio", ratio);
      view->SetString("minThreads", "13");
      Ref<ThreadPoolFair> pool = MakePool(ThreadPoolFairSettings::Read(*view), true);
      EXPECT_TRUE(
         capture.Has(kLogWarning, std::string("Reservation ratio ") + ratio + " is below 1; using the default 9"))
         << ratio;
      ThreadLimits limits;
      pool->GetThreadLimits(limits);
      EXPECT_EQ(limits.TaskMin, 10) << ratio;  // (13 - 2) * 10 / 11
      EXPECT_EQ(pool->GetMaxWorkers(), 13) << ratio;
   }
}

// One key is set per case, so the key named in the message must be the one at fault. The others
// keep their defaults.
TEST_F(ThreadPoolFairConfigTest, NegativeThreadCountsAreRefusedNamingTheKey) {
   struct Case {
      const char *key;
      const char *value;
   } cases[] = {{"ioThreads", "-1"}, {"minThreads", "-1"}, {"maxThreads", "-1"}, {"TaskMin", "-3"}, {"TaskMax", "-2"}};
   for (const Case &c : cases) {
      Ref<Service::Config> config;
      Service::CreateScratchConfig(config);
      Ref<Service::Config::View> view;
      config->GetRootView(view);
      view->SetString(c.key, c.value);
      // Reading and construction are both inside the try, so the test does not depend on which of
      // the two refuses the value.
      try {
         MakePool(ThreadPoolFairSettings::Read(*view), false);
         ADD_FAILURE() << c.key << " accepted";
      } catch (const InvalidArgumentException &e) {
         EXPECT_EQ(e.GetMessage(),
                   std::string("Thread pool setting \"") + c.key + "\" is " + c.value + "; it must not be negative");
      }
   }
}

// --- Threads, items and queues.

using ThreadPoolFairTest = PoolTest;

TEST_F(ThreadPoolFairTest, InitStartsTheInitialThreadsAndLogsTheirCounts) {
   Service::LogCapture capture({"ThreadPool"});
   Ref<ThreadPoolFair> pool = MakePool();
   EXPECT_TRUE(capture.Has(kLogInfo,
                           "Thread pool fair initial threads spawned. IO: 2, Min workers: 4, Max workers: 13, "
                           "Reservation ratio: 9"));
   // The log record gives the planned counts; the running counts go up as the threads come alive,
   // which may be later, so they are polled.
   EXPECT_TRUE(WaitUntil([&] { return pool->GetRunningIoThreads() == 2 && pool->GetRunningWorkers() == 4; }));
}

// Checks the names of three kinds of pool thread, each made of the prefix, a dash and a role, and
// then a dedicated thread, whose name is used exactly as given.
TEST_F(ThreadPoolFairTest, ThreadsCarryTheConfiguredPrefix) {
   ThreadPoolFairSettings settings;
   settings.threadNamePrefix = "ha";
   Ref<ThreadPoolFair> pool = MakePool(settings);
   std::string workerName;
   RunOn(pool->GetLongTaskQueue(), [&] { workerName = CurrentThreadName(); });
   EXPECT_EQ(workerName, "ha-worker");

   std::promise<std::string> ioName;
   // Queue items run on workers, so an IO thread is reached by posting a handler straight to the
   // pool's IO service.
   boost::asio::post(pool->GetIoService(), [&] { ioName.set_value(CurrentThreadName()); });
   EXPECT_EQ(ioName.get_future().get(), "ha-IO");
   // No item is run on this thread, so its name is looked up from outside, among all threads of
   // the process. It names itself while starting, hence the polling.
   EXPECT_TRUE(WaitUntil([] { return ProcessThreadNames().count("ha-fair") == 1; }));

   // The "+" or "-" after the name reports whether the dedicated thread sees this pool as its
   // current one, so a single string checks both the name and the enlistment.
   std::promise<std::string> dedicated;
   Ref<Thread> thread;
   pool->CreateDedicatedThread(
      [&] { dedicated.set_value(CurrentThreadName() + (ThreadPool::GetCurrent() == pool.GetPtr() ? "+" : "-")); },
      "ownName", thread);
   EXPECT_EQ(dedicated.get_future().get(), "ownName+");
}

// Enqueues 1000 numbered items from one thread and checks that they ran in that order without
// overlap, although several workers are there to take them.
TEST_F(ThreadPoolFairTest, SerialQueueRunsItsItemsOneAtATimeInOrder) {
   Ref<ThreadPoolFair> pool = MakePool();
   Ref<WorkQueue> queue;
   pool->CreateSerialWorkQueue(Spec("serial", 16), queue);
   constexpr int kItems = 1000;
   // A plain vector without a lock: the serial queue's promise that one item ends before the next
   // starts is what orders the writes, and the done promise makes them visible to the test's
   // thread.
   std::vector<int> order;
   std::atomic<int> inside{0};
   std::atomic<bool> overlapped{false};
   std::promise<void> done;
   for (int i = 0; i < kItems; ++i) {
      queue->Enqueue([&, i] {
         // fetch_add returns the count before the addition, so a non-zero result means that
         // another item was inside at the same moment.
         overlapped = overlapped || inside.fetch_add(1) != 0;
         order.push_back(i);
         inside.fetch_sub(1);
         // With order kept, the last item is also the last to run. Were it to run early, the size
         // check below would find items missing.
         if (i == kItems - 1) {
            done.set_value();
         }
      });
   }
   ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
   EXPECT_FALSE(overlapped);
   ASSERT_EQ(order.size(), static_cast<size_t>(kItems));
   for (int i = 0; i < kItems; ++i) {
      ASSERT_EQ(order[i], i);
   }
}

TEST_F(ThreadPoolFairTest, FairQueueItemsRunConcurrently) {
   Ref<ThreadPoolFair> pool = MakePool();
   Ref<WorkQueue> queue;
   pool->CreateFairWorkQueue(Spec("fair", 16), queue);
   // Two items that each wait for the other can only finish side by side.
   std::promise<void> first;
   std::promise<void> second;
   std::shared_future<void> firstRan = first.get_future().share();
   std::shared_future<void> secondRan = second.get_future().share();
   // Counts items that are past their wait. The test returns after both have counted, so the
   // promises and futures they use by reference outlive them.
   std::atomic<int> finished{0};
   queue->Enqueue([&] {
      first.set_value();
      secondRan.wait();
      ++finished;
   });
   queue->Enqueue([&] {
      second.set_value();
      firstRan.wait();
      ++finished;
   });
   EXPECT_TRUE(WaitUntil([&] { return finished == 2; }));
}

// A refused creation must leave no trace: the output reference stays empty, the name stays free,
// and an existing queue of the same name stays registered. The cases cover an empty name, a
// priority above the highest one, 25, an urgent priority without a completion queue, and
// completion queues that never existed or have been removed.
TEST_F(ThreadPoolFairTest, QueueCreationErrors) {
   Service::LogCapture capture({"ThreadPool"});
   Ref<ThreadPoolFair> pool = MakePool();
   Ref<WorkQueue> made;
   pool->CreateFairWorkQueue(Spec("x", 16), made);
   pool->CreateFairWorkQueue(Spec("gone", 16), made);
   pool->RemoveWorkQueue("gone", made);
   struct Case {
      WorkQueueSpec spec;
      const char *message;
   } cases[] = {
      {Spec("", 16), "Invalid argument"},
      {Spec("y", 26), "Invalid argument"},
      {Spec("y", 3), "Completion queue not specified for high priority queue."},
      {Spec("y", 16, "nowhere"), "Completion queue does not exist"},
      {Spec("y", 16, "gone"), "Completion queue does not exist"},
   };
   for (const Case &c : cases) {
      Ref<WorkQueue> out;
      try {
         pool->CreateFairWorkQueue(c.spec, out);
         ADD_FAILURE() << c.message;
      } catch (const InvalidArgumentException &e) {
         EXPECT_EQ(e.GetMessage(), c.message);
      }
      EXPECT_FALSE(out);
   }
   Ref<WorkQueue> original;
   pool->GetQueue("x", original);
   Ref<WorkQueue> duplicate;
   try {
      // Names are shared by both kinds of queue, so a serial queue cannot take the name of the
      // fair queue "x".
      pool->CreateSerialWorkQueue(Spec("x", 16), duplicate);
      ADD_FAILURE() << "duplicate accepted";
   } catch (const AlreadyExistsException &e) {
      EXPECT_EQ(e.GetMessage(), "Queue : x");
   }
   EXPECT_TRUE(capture.Has(kLogError, "Queue creation failed. Queue[x] already exists."));
   Ref<WorkQueue> after;
   pool->GetQueue("x", after);
   // Compares pointers, because a replaced queue would still be found under the same name.
   EXPECT_EQ(after.GetPtr(), original.GetPtr());
   Ref<WorkQueue> y;
   // Several of the refused specs above were named "y"; had one been registered before its check
   // failed, it would show up here.
   pool->GetQueue("y", y);
   EXPECT_FALSE(y);
}

// The table takes both ends of each priority band: 4 to 8 complete on the IO completion queue, 9
// to 16 on the IO queue, 17 to 25 on the long-task queue. Levels below 4 have no default and must
// name one, and a queue may name itself although it is not registered yet.
TEST_F(ThreadPoolFairTest, CompletionQueueFollowsThePriorityUnlessNamed) {
   Ref<ThreadPoolFair> pool = MakePool();
   Ref<WorkQueue> ioCompletion;
   pool->GetQueue("braskDefaultIOCompletionQueue", ioCompletion);
   ASSERT_TRUE(ioCompletion);
   struct Case {
      WorkQueueSpec spec;
      WorkQueue *expected;  // null: the queue itself
   } cases[] = {
      {Spec("p4", 4), ioCompletion.GetPtr()},
      {Spec("p8", 8), ioCompletion.GetPtr()},
      {Spec("p9", 9), pool->GetIOQueue()},
      {Spec("p16", 16), pool->GetIOQueue()},
      {Spec("p17", 17), pool->GetLongTaskQueue()},
      {Spec("p25", 25), pool->GetLongTaskQueue()},
      {Spec("self", 0, "self"), nullptr},
      {Spec("named", 2, "braskDefaultLongTaskQueue"), pool->GetLongTaskQueue()},
   };
   for (const Case &c : cases) {
      Ref<WorkQueue> queue;
      pool->CreateFairWorkQueue(c.spec, queue);
      Ref<WorkQueue> completion;
      queue->GetCompletionQueue(completion);
      // A self-completing queue does not exist when the table is built, so its row holds null and
      // the new queue's own pointer is put in here.
      EXPECT_EQ(completion.GetPtr(), c.expected ? c.expected : queue.GetPtr()) << c.spec.name;
   }
   // The default queues form a chain: long-task items complete on the IO queue, and items of the
   // IO queue on the IO completion queue.
   Ref<WorkQueue> completion;
   pool->GetIOQueue()->GetCompletionQueue(completion);
   EXPECT_EQ(completion.GetPtr(), ioCompletion.GetPtr());
   pool->GetLongTaskQueue()->GetCompletionQueue(completion);
   EXPECT_EQ(completion.GetPtr(), pool->GetIOQueue());
}

// Removal takes a queue out of the name registry and hands it to the caller, but the pool keeps
// its own reference to a default queue. Lookup by name then fails, while GetIOQueue still returns
// the queue and it still runs items.
TEST_F(ThreadPoolFairTest, RemovingADefaultQueueLeavesThePoolsOwnReference) {
   Service::LogCapture capture({"ThreadPool"});
   Ref<ThreadPoolFair> pool = MakePool();
   Ref<WorkQueue> io;
   pool->GetQueue("braskDefaultIOQueue", io);
   EXPECT_EQ(io.GetPtr(), pool->GetIOQueue());
   Ref<WorkQueue> removed;
   pool->RemoveWorkQueue("braskDefaultIOQueue", removed);
   EXPECT_EQ(removed.GetPtr(), pool->GetIOQueue());
   EXPECT_TRUE(capture.Has(kLogInfo, "Work queue braskDefaultIOQueue removed."));
   // io still holds the queue from the first lookup, so an empty result shows that a failed lookup
   // clears the output instead of leaving it alone.
   pool->GetQueue("braskDefaultIOQueue", io);
   EXPECT_FALSE(io);
   ASSERT_NE(pool->GetIOQueue(), nullptr);
   bool ran = false;
   RunOn(pool->GetIOQueue(), [&] { ran = true; });
   EXPECT_TRUE(ran);

   // Removing an unknown name is no error: it logs at info level and clears the output reference,
   // which held the queue until now.
   pool->RemoveWorkQueue("braskDefaultIOQueue", removed);
   EXPECT_FALSE(removed);
   EXPECT_TRUE(capture.Has(kLogInfo, "Queue removal failed. Queue[braskDefaultIOQueue] does not exists."));
}

// Checks the view from three places: inside an item, on a thread foreign to the pool, and on that
// same thread while it is enlisted.
TEST_F(ThreadPoolFairTest, CurrentWorkQueueAndPoolOfTheCallingThread) {
   Ref<ThreadPoolFair> pool = MakePool();
   Ref<WorkQueue> queue;
   pool->CreateFairWorkQueue(Spec("mine", 12), queue);
   WorkQueue *inside = nullptr;
   ThreadPool *current = nullptr;
   RunOn(queue.GetPtr(), [&] {
      inside = pool->GetCurrentWorkQueue();
      current = ThreadPool::GetCurrentChecked();
   });
   EXPECT_EQ(inside, queue.GetPtr());
   EXPECT_EQ(current, pool.GetPtr());

   // A thread that never enlisted.
   std::thread([&] {
      EXPECT_EQ(ThreadPool::GetCurrent(), nullptr);
      EXPECT_FALSE(ThreadPool::IsPoolThread());
      // The unary plus turns each lambda into a plain function pointer, which gives the list one
      // element type. Such lambdas cannot capture, so the pool is passed in as an argument.
      for (auto call : {+[](ThreadPoolFair *p) { p->GetCurrentWorkQueue(); },
                        +[](ThreadPoolFair *) { ThreadPool::GetCurrentChecked(); },
                        +[](ThreadPoolFair *) { GetCurrentIoService(); },
                        +[](ThreadPoolFair *p) { p->GetWorkBinder()->GetIoService(); }}) {
         try {
            call(pool.GetPtr());
            ADD_FAILURE() << "no exception";
         } catch (const WrongThreadException &e) {
            EXPECT_EQ(e.GetMessage(), "Wrong Thread");
         }
      }
      // Enlisted, outside any item: the long-task queue.
      pool->EnlistThread();
      EXPECT_TRUE(ThreadPool::IsPoolThread());
      EXPECT_EQ(pool->GetCurrentWorkQueue(), pool->GetLongTaskQueue());
      EXPECT_EQ(&GetCurrentIoService(), &pool->GetIoService());
      // The enlistment belongs to the calling thread, so it must be undone on that thread;
      // afterwards the thread has no current pool again.
      pool->DelistThread();
      EXPECT_EQ(ThreadPool::GetCurrent(), nullptr);
   }).join();
}

// Enlisting nests by a count kept per thread: two calls to EnlistThread need two calls to
// DelistThread. The inner pair changes just the count, and the outer one logs, changes the state
// and drops the context's pool reference.
TEST_F(ThreadPoolFairTest, NestedEnlistingLogsOnlyTheOutermostLevel) {
   Ref<ThreadPoolFair> pool = MakePool({}, false);
   std::thread([&] {
      Service::LogCapture capture({"ThreadPool"});
      int starts = 0;
      PoolContext &context = pool->EnlistThread();
      EXPECT_EQ(context.state, kPoolThreadEnlisted);
      pool->EnlistThread();
      EXPECT_EQ(context.enlistCount, 2u);
      pool->DelistThread();
      EXPECT_TRUE(ThreadPool::IsPoolThread());
      // These records are read between the two delist calls, so they must show a single start and
      // no end yet.
      for (const auto &r : capture.Records()) {
         starts += r.text == "Thread enlisted";
         EXPECT_NE(r.text, "Thread delisted");
      }
      EXPECT_EQ(starts, 1);
      pool->DelistThread();
      EXPECT_TRUE(capture.Has(kLogInfo, "Thread delisted"));
      EXPECT_EQ(context.state, kPoolThreadNotEnlisted);
      EXPECT_FALSE(context.pool);
   }).join();
}

// The operation id is taken over from the submitting thread when an item is enqueued and is put in
// place around the item on the worker. The test clears its own id before comparing, which shows
// that the value was carried and not read back from the test's thread.
TEST_F(ThreadPoolFairTest, ItemsRunWithTheSubmittersOperationId) {
   Ref<ThreadPoolFair> pool = MakePool();
   Service::SetLogContext("opId", "op-42");
   std::string seen;
   RunOn(pool->GetLongTaskQueue(), [&] { seen = Service::GetLogContext("opId"); });
   Service::SetLogContext("opId", "");
   EXPECT_EQ(seen, "op-42");
   // The worker's own context comes back after the item.
   for (int i = 0; i < 20; ++i) {
      RunOn(pool->GetLongTaskQueue(), [&] { seen = Service::GetLogContext("opId"); });
      EXPECT_EQ(seen, "");
   }
}

// Throws a standard exception, one of the library's own, and an int, then enqueues an empty
// functor, and expects a panic record for each while the queue keeps being served.
TEST_F(ThreadPoolFairTest, CaughtExceptionsAreLoggedAndTheWorkerGoesOn) {
   Service::LogCapture capture({"ThreadPool"});
   ThreadPoolFairSettings settings;
   settings.catchWorkItemExceptions = true;
   Ref<ThreadPoolFair> pool = MakePool(settings);
   EXPECT_TRUE(capture.Has(kLogInfo, "Catch work item exceptions enabled."));
   Ref<WorkQueue> serial;
   pool->CreateSerialWorkQueue(Spec("throwing", 16), serial);
   serial->Enqueue([] { throw std::runtime_error("boom"); });
   serial->Enqueue([] { throw InvalidStateException(); });
   serial->Enqueue([] { throw 7; });
   // An empty functor is accepted by Enqueue and fails only when the worker calls it, with
   // std::bad_function_call.
   serial->Enqueue(Functor<void>());
   bool ran = false;
   // The queue is serial, so this item runs after the four failing ones, and their records are
   // there once it is done.
   RunOn(serial.GetPtr(), [&] { ran = true; });
   EXPECT_TRUE(ran);
   // A standard exception is logged after a line break with its text and its type name as the
   // compiler mangles it. The library's own exceptions follow on the same line after a space, so
   // the prefix check below cannot be met by a standard one.
   EXPECT_TRUE(capture.Has(kLogPanic, "Worker: Unhandled exception:\nboom, St13runtime_error"));
   EXPECT_TRUE(capture.HasPrefix(kLogPanic, "Worker: Unhandled exception: "));
   EXPECT_TRUE(capture.Has(kLogPanic, "Worker: Unhandled exception of unknown type"));
   EXPECT_TRUE(capture.Has(kLogPanic, "Worker: Unhandled exception:\nbad_function_call, St17bad_function_call"));
}

// Each shortcut is checked by having its callback report the queue it runs on. IO completions and
// IO tasks land on the IO queue, long tasks on the long-task queue, with or without a delay.
TEST_F(ThreadPoolFairTest, ShortcutsPostToTheDefaultQueues) {
   Ref<ThreadPoolFair> pool = MakePool();
   std::promise<std::pair<Exception *, int>> completion;
   std::promise<WorkQueue *> completionQueue;
   pool->ScheduleIOCompletion(nullptr, 5, [&](Exception *e, int count) {
      // Set before the completion result, so the queue is already known once the test has received
      // the result.
      completionQueue.set_value(pool->GetCurrentWorkQueue());
      completion.set_value({e, count});
   });
   auto result = completion.get_future().get();
   EXPECT_EQ(result.first, nullptr);
   EXPECT_EQ(result.second, 5);
   EXPECT_EQ(completionQueue.get_future().get(), pool->GetIOQueue());

   std::promise<std::string> failure;
   pool->ScheduleIOCompletion(new NotFoundException(), 0,
                              [&](Exception *e, int) { failure.set_value(e ? e->GetMessage() : "null"); });
   EXPECT_EQ(failure.get_future().get(), "Object not found");

   std::promise<WorkQueue *> longTask;
   pool->EnqueueLongTask([&] { longTask.set_value(pool->GetCurrentWorkQueue()); });
   EXPECT_EQ(longTask.get_future().get(), pool->GetLongTaskQueue());

   std::promise<WorkQueue *> delayedLong;
   std::promise<WorkQueue *> delayedIo;
   Ref<ScheduledItem> a;
   Ref<ScheduledItem> b;
   // Delays are in microseconds, so both items are due after one millisecond.
   pool->ScheduleLongTask([&] { delayedLong.set_value(pool->GetCurrentWorkQueue()); }, 1000, a);
   pool->ScheduleIOTask([&] { delayedIo.set_value(pool->GetCurrentWorkQueue()); }, 1000, b);
   EXPECT_EQ(delayedLong.get_future().get(), pool->GetLongTaskQueue());
   EXPECT_EQ(delayedIo.get_future().get(), pool->GetIOQueue());
   // Cancel reports whether it stopped the item; this one has already run, so the answer is false.
   EXPECT_FALSE(a->Cancel());
}

// Setting the current limits again is accepted and logged. Lowering a maximum, or a minimum above
// its maximum, throws, and growth takes effect on the running pool.
TEST_F(ThreadPoolFairTest, ThreadLimitsOnlyGrow) {
   Service::LogCapture capture({"ThreadPool"});
   Ref<ThreadPoolFair> pool = MakePool();
   ThreadLimits limits;
   pool->GetThreadLimits(limits);
   // Feeds back exactly what was read: equal limits are not a reduction, and the worker bounds
   // stay 4 and 13.
   pool->SetThreadLimits(limits);
   EXPECT_TRUE(capture.Has(kLogInfo, "Thread limits updated - Min workers: 4, Max workers: 13"));

   struct Case {
      ThreadLimits limits;
      const char *message;
   } cases[] = {
      {{2, 8, 2, 2}, "Reducing TaskMax from 10 to 8 is not supported."},
      {{12, 11, 2, 2}, "TaskMin 12 is greater than TaskMax 11"},
      {{2, 10, 1, 1}, "Reducing IoMax from 2 to 1 is not supported."},
      {{2, 10, 4, 3}, "IoMin 4 is greater than IoMax 3"},
   };
   // Limits are listed as TaskMin, TaskMax, IoMin, IoMax. In {12, 11, 2, 2} the maximum grows from
   // 10 to 11, so the refusal comes from the minimum alone.
   for (const Case &c : cases) {
      try {
         pool->SetThreadLimits(c.limits);
         ADD_FAILURE() << c.message;
      } catch (const InvalidArgumentException &e) {
         EXPECT_EQ(e.GetMessage(), c.message);
      }
      // Read again after each refusal, because a limit stored before the failing check would leave
      // the pool half updated.
      ThreadLimits now;
      pool->GetThreadLimits(now);
      EXPECT_EQ(now.TaskMax, 10);
      EXPECT_EQ(now.IoMax, 2);
      EXPECT_EQ(pool->GetMaxWorkers(), 13);
   }

   // TaskMin 10 asks for 10 + 1 + 2 workers: the missing ones start now.
   pool->SetThreadLimits({10, 20, 2, 3});
   EXPECT_EQ(pool->GetMinWorkers(), 13);
   // TaskMax 20 becomes 20 + 20 / 9 + 2 = 24 workers.
   EXPECT_EQ(pool->GetMaxWorkers(), 24);
   EXPECT_TRUE(WaitUntil([&] { return pool->GetRunningWorkers() >= 13; }));
}

// A burst of work that keeps every worker busy makes the pool grow to its maximum; the workers it
// added end once they have been idle for the retirement time, down to the minimum and no further,
// and the next burst grows the pool again.
TEST_F(ThreadPoolFairTest, WorkersABurstAddedRetireToTheMinimumOnceIdle) {
   // Installed before the pool is made, so that the pool's idle times are measured in simulated
   // time from its first worker on.
   SimulatedClock &clock = UseSimulatedClock();
   Service::LogCapture capture({"ThreadPool"});
   ThreadPoolFairSettings settings;
   settings.minThreads = 2;
   settings.maxThreads = 6;
   settings.idleWorkerRetireMicros = 5000000;
   Ref<ThreadPoolFair> pool = MakePool(settings);
   ASSERT_TRUE(WaitUntil([&] { return pool->GetRunningWorkers() == 2; }));
   // Thread count of the pool at its minimum size. Comparing with it after each round shows that
   // retired workers really ended as threads and did not just leave the running count.
   const uint32_t quiet = ThreadPoolFair::GetLiveThreadCount();
   Ref<WorkQueue> queues[2];
   // The most urgent level leaves no slot free for others, so its items can take every worker.
   pool->CreateFairWorkQueue(Spec("burstA", 0, "burstA"), queues[0]);
   pool->CreateFairWorkQueue(Spec("burstB", 0, "burstB"), queues[1]);
   // Highest worker count seen from inside the items. It catches a short overshoot above the
   // maximum that polling from the test's thread could miss.
   std::atomic<uint32_t> most{0};
   // Enqueues items that block until released, so that they pile up and the pool must grow: of 40
   // items, 6 hold all the workers and 34 wait. It returns after all have run, since they use its
   // locals by reference.
   auto burst = [&](int items) {
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<int> ran{0};
      for (int i = 0; i < items; ++i) {
         // released is copied into each item, while the rest is captured by reference.
         queues[i % 2]->Enqueue([&, released] {
            uint32_t now = pool->GetRunningWorkers();
            // Raises the maximum without a lock. A failed exchange reloads seen with the stored
            // value, and the loop ends when that is no lower than now.
            for (uint32_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            released.wait();
            ++ran;
         });
      }
      EXPECT_TRUE(WaitUntil([&] { return pool->GetRunningWorkers() == 6; }));
      release.set_value();
      EXPECT_TRUE(WaitUntil([&] { return ran == items; }));
   };
   // The second round shows that a pool which has shrunk can still grow to its maximum.
   for (int round = 0; round < 2; ++round) {
      burst(40);
      // Idle, but not yet for the retirement time: every worker stays.
      ASSERT_TRUE(clock.AdvanceWhenIdle(4999999));
      ASSERT_TRUE(clock.WaitIdle());
      EXPECT_EQ(pool->GetRunningWorkers(), 6u);
      // The span the burst ended in had them all busy; the next idle one lets the extra ones go.
      for (int span = 0; span < 8 && pool->GetRunningWorkers() > 2; ++span) {
         ASSERT_TRUE(clock.AdvanceWhenIdle(5000000)) << SimulatedClock::LastBusyThreads();
         ASSERT_TRUE(clock.WaitIdle());
      }
      EXPECT_EQ(pool->GetRunningWorkers(), 2u);
      // Another simulated minute of idleness must not take the pool below its minimum of 2.
      ASSERT_TRUE(clock.AdvanceWhenIdle(60000000));
      ASSERT_TRUE(clock.WaitIdle());
      EXPECT_EQ(pool->GetRunningWorkers(), 2u);
      EXPECT_TRUE(ThreadPoolFair::WaitForLiveThreads(quiet, Testing::kGenerousMicros))
         << ThreadPoolFair::GetLiveThreadCount();
   }
   EXPECT_LE(most.load(), 6u);
   EXPECT_TRUE(capture.Has(kLogInfo, "Retiring idle worker - allocated: 2, idle: 2"));
}

// The last idle worker stays while the others are busy: the worker set starts another only when a
// worker takes an item, so had it retired, what is posted next would wait for a busy one to finish
// (for good, when those wait for it).
TEST_F(ThreadPoolFairTest, AnIdleWorkerBesideBusyOnesDoesNotRetire) {
   SimulatedClock &clock = UseSimulatedClock();
   ThreadPoolFairSettings settings;
   settings.minThreads = 2;
   settings.maxThreads = 6;
   settings.idleWorkerRetireMicros = 5000000;
   Ref<ThreadPoolFair> pool = MakePool(settings);
   Ref<WorkQueue> queue;
   pool->CreateFairWorkQueue(Spec("blocking", 0, "blocking"), queue);
   // With 2 items the whole minimum is busy and the spare worker is one that was added; with 3
   // even the busy ones go beyond the minimum.
   for (int busy : {2, 3}) {
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<int> started{0};
      for (int i = 0; i < busy; ++i) {
         queue->Enqueue([&, released] {
            ++started;
            released.wait();
         });
      }
      ASSERT_TRUE(WaitUntil([&] { return started == busy; }));
      // Far longer idle than the retirement time, one span after the other.
      for (int span = 0; span < 4; ++span) {
         ASSERT_TRUE(clock.AdvanceWhenIdle(5000000)) << SimulatedClock::LastBusyThreads();
      }
      ASSERT_TRUE(clock.WaitIdle());
      std::atomic<bool> ran{false};
      // Enqueued while the blocking items still hold their workers, so it can run only on the
      // spare one. Releasing them first would let any worker take it and prove nothing.
      queue->Enqueue([&] { ran = true; });
      EXPECT_TRUE(WaitUntil([&] { return ran.load(); }))
         << busy << " busy, " << pool->GetRunningWorkers() << " workers";
      release.set_value();
      // When the expectation above has failed, the item may still be pending; waiting again after
      // the release keeps ran alive until the item has written to it.
      ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
   }
   // Once nothing is busy the burst's workers go.
   for (int span = 0; span < 8 && pool->GetRunningWorkers() > 2; ++span) {
      ASSERT_TRUE(clock.AdvanceWhenIdle(5000000)) << SimulatedClock::LastBusyThreads();
      ASSERT_TRUE(clock.WaitIdle());
   }
   EXPECT_EQ(pool->GetRunningWorkers(), 2u);
}

// An agent is never quite idle: a master sends heartbeats every second. The workers a flood added
// still go once the flood is over, down to what that periodic work needs with the spare the spawn
// rule keeps, and the pool then stays at that size: no worker is started or retired for it again.
// A thread lent to the pool counts among the workers but stays.
struct PeriodicCase {
   const char *name;
   int itemsPerSecond;  // all of them busy at once
   // Worker count expected once the flood's workers are gone. A lent thread is included in it.
   uint32_t settled;
   // Whether a thread from outside the pool serves as a worker during the test.
   bool lent;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const PeriodicCase &c, std::ostream *os) { *os << c.name; }

class ThreadPoolFairPeriodicWork : public PoolTest, public ::testing::WithParamInterface<PeriodicCase> {};

// Floods the pool up to its maximum of 50, lets 300 simulated seconds pass with a small load each
// second, and checks the size it settles at. Another 120 such seconds must then neither start nor
// retire a worker.
TEST_P(ThreadPoolFairPeriodicWork, LeavesOnlyTheWorkersItNeeds) {
   const PeriodicCase &c = GetParam();
   SimulatedClock &clock = UseSimulatedClock();
   Service::LogCapture capture({"ThreadPool"});
   ThreadPoolFairSettings settings;
   settings.minThreads = 4;
   settings.maxThreads = 50;
   Ref<ThreadPoolFair> pool = MakePool(settings);
   // Holds the lent thread together with the pool it serves, so that it is ended on each way out
   // of the test, including a failed ASSERT.
   struct Lent {
      explicit Lent(const Ref<ThreadPoolFair> &lentTo) : pool(lentTo) {}
      Ref<ThreadPoolFair> pool;
      std::atomic<bool> returned{false};
      std::thread thread;
      // RunAsForeignWorker comes back when the pool shuts down, so the shutdown must precede the
      // join or the join would wait forever. Without the join, destroying a joinable std::thread
      // would terminate the process.
      ~Lent() {
         if (thread.joinable()) {
            pool->Shutdown();
            thread.join();
         }
      }
   } lent(pool);
   if (c.lent) {
      lent.thread = std::thread([&lent] {
         lent.pool->RunAsForeignWorker();
         lent.returned = true;
      });
      // Four initial workers and the lent thread.
      ASSERT_TRUE(WaitUntil([&] { return pool->GetRunningWorkers() == 5; }));
   }
   Ref<WorkQueue> queues[2];
   pool->CreateFairWorkQueue(Spec("floodA", 0, "floodA"), queues[0]);
   pool->CreateFairWorkQueue(Spec("floodB", 0, "floodB"), queues[1]);
   // Runs items that are busy at once: none ends before busy of them have started.
   auto together = [&](int items, int busy) {
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<int> started{0};
      std::atomic<int> ran{0};
      for (int i = 0; i < items; ++i) {
         queues[i % 2]->Enqueue([&, released] {
            ++started;
            released.wait();
            ++ran;
         });
      }
      // For the flood, 50 of the 200 items must be blocked at once, which needs all 50 workers;
      // this is why the count can be asserted right after it. For the periodic load the two
      // numbers are equal.
      EXPECT_TRUE(WaitUntil([&] { return started >= busy; }));
      release.set_value();
      EXPECT_TRUE(WaitUntil([&] { return ran == items; }));
   };
   together(200, 50);
   ASSERT_EQ(pool->GetRunningWorkers(), 50u);
   // Each round runs the load at one moment and then lets a simulated second pass, so the workers
   // are idle in between but never for long.
   auto periodic = [&](int seconds) {
      for (int second = 0; second < seconds; ++second) {
         together(c.itemsPerSecond, c.itemsPerSecond);
         ASSERT_TRUE(clock.AdvanceWhenIdle(1000000)) << SimulatedClock::LastBusyThreads();
      }
      ASSERT_TRUE(clock.WaitIdle());
   };
   periodic(300);
   EXPECT_EQ(pool->GetRunningWorkers(), c.settled);
   // Drops the records of the growth and the shrinking, so that the check below sees just the
   // settled phase.
   capture.Clear();
   periodic(120);
   EXPECT_EQ(pool->GetRunningWorkers(), c.settled);
   for (const Service::LogCapture::Record &record : capture.Records()) {
      EXPECT_EQ(record.text.find("Spawning additional worker"), std::string::npos) << record.text;
      EXPECT_EQ(record.text.find("Retiring idle worker"), std::string::npos) << record.text;
   }
   // The lent thread was idle for minutes of simulated time, yet it must not have been sent back
   // to its owner.
   EXPECT_FALSE(lent.returned.load());
}

// 8 busy at once ask for 10 workers: with fewer, taking the eighth item would start another.
INSTANTIATE_TEST_SUITE_P(ThreadPoolFair, ThreadPoolFairPeriodicWork,
                         ::testing::Values(PeriodicCase{"AHeartbeatEverySecond", 1, 4, false},
                                           PeriodicCase{"EightBusyEverySecond", 8, 10, false},
                                           PeriodicCase{"AHeartbeatEverySecondBesideALentThread", 1, 4, true}),
                         [](const ::testing::TestParamInfo<PeriodicCase> &info) { return info.param.name; });

// A timer armed while a test's simulated clock was installed is overdue once the system's clock is
// back, and its reactor had blocked for as long as it may (simulated time moves only when woken).
// Putting the clock back wakes the reactor: neither that timer nor one armed after it waits out
// the block.
TEST_F(ThreadPoolFairTest, TimersArmedAfterASimulatedClockWentRunWithoutWaitingOutItsBlock) {
   Ref<ThreadPoolFair> pool = MakePool();
   std::atomic<bool> earlyRan{false};
   Ref<ScheduledItem> early;
   {
      // The nested scope decides the order: installed is destroyed before clock, so the system's
      // clock is back in place before the simulated one is gone.
      SimulatedClock clock;
      ScopedClock installed(clock);
      // Due after one simulated second. Nothing advances the clock in this scope, so the item is
      // still pending when the scope ends.
      pool->GetLongTaskQueue()->Schedule([&](ScheduledItem *) { earlyRan = true; }, 1000000, early);
      ASSERT_TRUE(clock.WaitIdle());
      EXPECT_FALSE(earlyRan.load());
   }
   // Tries a timer that is due at once and one due after a millisecond.
   for (int64_t delay : {0, 1000}) {
      std::atomic<bool> ran{false};
      Ref<ScheduledItem> item;
      pool->GetLongTaskQueue()->Schedule([&](ScheduledItem *) { ran = true; }, delay, item);
      EXPECT_TRUE(WaitUntil([&] { return ran.load(); })) << delay;
   }
   EXPECT_TRUE(earlyRan.load());
}

// With initSingleThreaded set, making the pool starts no thread; the first item does. Two more
// items follow, and the spawn record must still appear once.
TEST_F(ThreadPoolFairTest, SingleThreadedStartWaitsForTheFirstItem) {
   Service::LogCapture capture({"ThreadPool"});
   ThreadPoolFairSettings settings;
   settings.initSingleThreaded = true;
   Ref<ThreadPoolFair> pool = MakePool(settings);
   EXPECT_EQ(ThreadPoolFair::GetLiveThreadCount(), 0u);
   for (int i = 0; i < 3; ++i) {
      RunOn(pool->GetLongTaskQueue(), [] {});
   }
   EXPECT_TRUE(WaitUntil([&] { return pool->GetRunningIoThreads() == 2; }));
   int spawned = 0;
   for (const auto &r : capture.Records()) {
      spawned += r.text.find("Thread pool fair initial threads spawned.") == 0;
   }
   EXPECT_EQ(spawned, 1);
}

// Waits for the initial threads first, since the exact counts hold only when they are all up. The
// 4 queues are the three default ones and "extra".
TEST_F(ThreadPoolFairTest, StatisticsAndText) {
   Ref<ThreadPoolFair> pool = MakePool();
   Ref<WorkQueue> queue;
   pool->CreateSerialWorkQueue(Spec("extra", 20), queue);
   ASSERT_TRUE(WaitUntil([&] { return pool->GetRunningIoThreads() == 2 && pool->GetRunningWorkers() == 4; }));
   PerfCounter::LwStatsBuilderImpl builder;
   pool->CollectStats(builder);
   // Looks a counter up by its name under the pool's prefix. A missing one is reported as a
   // failure and yields -1, so the test goes on and names the others too.
   auto value = [&](const std::string &name) -> int64_t {
      auto it = builder.GetAccumulators().find("/ThreadPool/Brask/" + name);
      if (it == builder.GetAccumulators().end()) {
         ADD_FAILURE() << name;
         return -1;
      }
      return static_cast<PerfCounter::LwCounter *>(it->second.GetPtr())->GetTotal();
   };
   EXPECT_EQ(builder.GetAccumulators().size(), 10u);
   EXPECT_EQ(value("RunningThreads"), 4);
   EXPECT_EQ(value("MinThreads"), 4);
   EXPECT_EQ(value("MaxThreads"), 13);
   EXPECT_EQ(value("IOThreads"), 2);
   EXPECT_EQ(value("Queues"), 4);
   EXPECT_EQ(value("Priorities"), 4);  // 4, 8, 16 and 20
   // Single values depend on how far the workers have got, but each of the four is either busy or
   // idle.
   EXPECT_EQ(value("BusyThreads") + value("IdleThreads"), 4);
   EXPECT_GE(value("QueueExec"), 0);
   EXPECT_GE(value("QueueInput"), 0);
   EXPECT_THAT(pool->ToString(), ::testing::MatchesRegex("ThreadPoolFair\\[idle:[0-9]+, busy:-?[0-9]+, queues:4\\]"));
}

// Gives the pool a main thread and a lent worker besides its own threads, shuts it down from
// inside an item, and expects both calls to return and all threads to end.
TEST_F(ThreadPoolFairTest, ShutdownEndsEveryThreadAndReturnsTheMainThread) {
   Ref<ThreadPoolFair> pool = MakePool();
   std::promise<void> returned;
   std::thread main([&] {
      pool->RunMainThread();
      returned.set_value();
   });
   // The main thread's queue appears once RunMainThread is under way; shutting down earlier would
   // not test its return.
   ASSERT_TRUE(WaitUntil([&] { return pool->GetMainThreadQueue() != nullptr; }));
   std::atomic<bool> foreignReturned{false};
   // Starts as true, so that the false expected below must come from the call.
   bool foreignResult = true;
   std::thread foreign([&] {
      foreignResult = pool->RunAsForeignWorker();
      foreignReturned = true;
   });
   ASSERT_TRUE(WaitUntil([&] { return pool->GetRunningWorkers() == 5; }));
   // Shutdown is called on one of the workers it ends, so it must not wait for that worker.
   RunOn(pool->GetLongTaskQueue(), [&] { pool->Shutdown(); });
   EXPECT_TRUE(pool->IsStopped());
   EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
   main.join();
   foreign.join();
   EXPECT_TRUE(foreignReturned);
   EXPECT_FALSE(foreignResult);
   EXPECT_TRUE(pool->WaitForStop(0));
   EXPECT_TRUE(ThreadPoolFair::WaitForLiveThreads(0, Testing::kGenerousMicros));
   EXPECT_EQ(pool->GetRunningWorkers(), 0u);
   EXPECT_EQ(pool->GetRunningIoThreads(), 0u);
   // The threads held the pool; now only the test does.
   EXPECT_EQ(pool->GetRefCount(), 2u);
}

// --- Destruction: every item that never ran is destroyed, and only once.

int64_t QueueSize(WorkQueue &queue) {
   PerfCounter::LwStatsBuilderImpl builder;
   queue.CollectStats(builder);
   auto it = builder.GetAccumulators().find("/ThreadPool/Brask/WorkQueue/" + queue.GetName() + "/QueueSize");
   return it == builder.GetAccumulators().end()
             ? -1
             : static_cast<PerfCounter::LwCounter *>(it->second.GetPtr())->GetTotal();
}

// Describes where items are left over when the pool dies: behind a blocked item, in a removed
// queue, or with a timer.
struct LeftoverCase {
   const char *name;
   bool serial;
   bool scheduled;  // one item waiting for a far-off timer instead of queued ones
   bool removed;  // the queue is taken out of the registry and forgotten before the pool dies
   int32_t maxThreads;  // 3 leaves the priority-16 level one slot, so one busy item fills it
};

class ThreadPoolFairLeftovers : public PoolTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(ThreadPoolFairLeftovers, AreDestroyedWithThePoolWithoutRunning) {
   const LeftoverCase &c = GetParam();
   // Every copy of an item's functor holds the tracker: when only the test's copy is left, every
   // item is gone; the count says how many ran.
   auto tracker = std::make_shared<std::atomic<int>>(0);
   // Counts a run. The lambda owns a copy of the tracker, and so does each copy of the lambda,
   // which makes use_count a count of the functors still alive.
   auto tracked = [tracker] { tracker->fetch_add(1); };
   std::promise<void> release;
   std::shared_future<void> released = release.get_future().share();
   {
      ThreadPoolFairSettings settings;
      settings.maxThreads = c.maxThreads;
      // Made directly instead of with MakePool, so that this variable is the last reference and
      // the pool is destroyed at the end of this block.
      Ref<ThreadPoolFair> pool = MakeRef<ThreadPoolFair>(settings, MakeRef<ThreadControlPosix>());
      pool->Init();
      Ref<WorkQueue> queue;
      if (c.serial) {
         pool->CreateSerialWorkQueue(Spec("left", 16), queue);
      } else {
         pool->CreateFairWorkQueue(Spec("left", 16), queue);
      }
      if (c.scheduled) {
         Ref<ScheduledItem> later;
         // One hour in microseconds, far beyond the length of the test.
         queue->Schedule([tracked](ScheduledItem *) { tracked(); }, 3600LL * 1000 * 1000, later);
      } else {
         std::promise<void> started;
         // Blocks the queue: a serial queue runs nothing beside it, and in the fair case it fills
         // the single slot of its level.
         queue->Enqueue([&started, released] {
            started.set_value();
            released.wait();
         });
         // The five items must be enqueued after the blocking one has started, or one of them
         // could run first.
         started.get_future().wait();
         for (int i = 0; i < 5; ++i) {
            queue->Enqueue(tracked);
         }
         // A size of 5 shows that none of them has been taken.
         ASSERT_TRUE(WaitUntil([&] { return QueueSize(*queue) == 5; }));
      }
      if (c.removed) {
         Ref<WorkQueue> removed;
         pool->RemoveWorkQueue("left", removed);
         ASSERT_EQ(removed.GetPtr(), queue.GetPtr());
      }
      // Drops the test's reference, so that the queue and its items are no longer kept alive from
      // here.
      queue.Reset();
      // Shutdown comes before the release. In the other order the freed worker could go on to the
      // waiting items and run them.
      pool->Shutdown();
      release.set_value();
      // The pool's threads hold references to it, so they must be gone before the count can be 1.
      ASSERT_TRUE(ThreadPoolFair::WaitForLiveThreads(0, Testing::kGenerousMicros));
      EXPECT_EQ(pool->GetRefCount(), 1u);
   }
   EXPECT_EQ(tracker->load(), 0);
   EXPECT_EQ(tracker.use_count(), 2);  // the tracker and the test's own lambda
}

INSTANTIATE_TEST_SUITE_P(ThreadPoolFair, ThreadPoolFairLeftovers,
                         ::testing::Values(LeftoverCase{"BehindARunningSerialItem", true, false, false, 13},
                                           LeftoverCase{"InAFullFairQueue", false, false, false, 3},
                                           LeftoverCase{"InARemovedSerialQueue", true, false, true, 13},
                                           LeftoverCase{"InARemovedFullFairQueue", false, false, true, 3},
                                           LeftoverCase{"WaitingForATimer", false, true, false, 13}),
                         [](const ::testing::TestParamInfo<LeftoverCase> &info) {
                            // GoogleTest appends this string to the test's name, so it must be
                            // unique among the cases and free of spaces.
                            return std::string(info.param.name);
                         });

// The test calls no Init, so the factory has to return a pool that is already started. It does not
// come from MakePool either, and the test shuts it down itself.
TEST_F(ThreadPoolFairTest, FactoryMakesARunningPool) {
   Ref<ThreadPool> pool;
   GetSystemFactory()->CreateThreadPool(nullptr, &pool);
   ASSERT_TRUE(pool);
   RunOn(pool->GetLongTaskQueue(), [] {});
   pool->Shutdown();
}

}  // namespace
}  // namespace System
}  // namespace Brask
