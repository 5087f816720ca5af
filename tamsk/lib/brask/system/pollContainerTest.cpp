/*
 * Tests descriptor waits on real pipes at two levels: PollThreads alone, with hooks from the
 * fixture, and the same waits asked of a whole ThreadPoolFair. Functors run on a pool queue, and
 * the tests judge by the counters they raise, by what Cancel answers and by the items pending in
 * each container. A platform control that records what is polled shows when a descriptor has left
 * the poll. Leaks show up as a changed number of open descriptors, so anything else in the process
 * that opens one meanwhile upsets the result.
 */
#include "tamsk/lib/brask/system/pollContainer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/posix/threadPosix.h"
#include "tamsk/lib/brask/system/threadPoolFairTestSupport.h"
#include "tamsk/lib/brask/system/workPoolTestSupport.h"

namespace {

using namespace Brask;
using namespace Brask::System;

int CountOpenFds() {
   int count = 0;
   if (DIR *dir = opendir("/proc/self/fd")) {
      while (dirent *entry = readdir(dir)) {
         // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing also shows the
         // directory's own 3, so the count is 4 and the result 3.
         count += entry->d_name[0] != '.';
      }
      closedir(dir);
   }
   return count - 1;  // the directory's own descriptor
}

template <class Pred>
bool Eventually(Pred pred) {
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!pred() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   // Asked once more, so a condition that came true during the last sleep still counts.
   return pred();
}

// The real platform calls, watched: which descriptors the poll in progress covers.
class WatchedControl : public ThreadControlPosix {
public:
   void DoPoll(const std::vector<PollEntry> &entries, std::vector<int32_t> &ready) override {
      {
         // The record is made before the real poll starts and withdrawn after it returns, so it
         // covers the whole time the kernel may watch a descriptor. The mutex is free during the
         // poll itself, or the queries below would block until it ended.
         std::lock_guard<std::mutex> lock(mutex);
         current = entries;
         inPoll = true;
         for (const PollEntry &e : entries) {
            everWatched.push_back(e.fd);
         }
      }
      changed.notify_all();
      ThreadControlPosix::DoPoll(entries, ready);
      {
         std::lock_guard<std::mutex> lock(mutex);
         inPoll = false;
      }
      changed.notify_all();
   }
   bool PollInProgressCovers(int fd) {
      std::lock_guard<std::mutex> lock(mutex);
      return inPoll && Covers(current, fd);
   }
   bool WaitUntilPollCovers(int fd) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(30), [&] { return inPoll && Covers(current, fd); });
   }
   void ForgetHistory() {
      std::lock_guard<std::mutex> lock(mutex);
      everWatched.clear();
   }
   bool EverWatched(int fd) {
      std::lock_guard<std::mutex> lock(mutex);
      return std::find(everWatched.begin(), everWatched.end(), fd) != everWatched.end();
   }

private:
   // Callers hold the mutex, since current is replaced at the start of each poll.
   static bool Covers(const std::vector<PollEntry> &entries, int fd) {
      for (const PollEntry &e : entries) {
         if (e.fd == fd) {
            return true;
         }
      }
      return false;
   }
   std::mutex mutex;
   std::condition_variable changed;
   // Describes one poll at a time, so tests that ask about coverage keep to a single container.
   std::vector<PollEntry> current;
   std::vector<int> everWatched;
   bool inPoll = false;
};

class PollThreadsTest : public testing::Test {
protected:
   PollThreadsTest() {
      // The pool member already exists here, so whatever it holds open is part of the baseline.
      fdsAtStart = CountOpenFds();
      queue = pool.CreateQueue("pollables", false, 16);
      control = MakeRef<WatchedControl>();
      PollThreadHost host;
      host.control = control;
      host.enlist = [this] { liveThreads.fetch_add(1); };
      host.delist = [this] { liveThreads.fetch_sub(1); };
      polls = MakeRef<PollThreads>(host);
   }
   ~PollThreadsTest() override {
      if (polls) {
         polls->Shutdown();
         polls = nullptr;
      }
      control = nullptr;
      // The hooks capture this fixture, so it must outlive the last delist.
      EXPECT_TRUE(Eventually([&] { return liveThreads.load() == 0; }));
      for (int fd : pipes) {
         close(fd);
      }
      // A poll thread calls delist before it lets go of its container, so the pipe ends can close
      // slightly after the live count reaches zero. That is why this polls instead of comparing
      // once.
      EXPECT_TRUE(Eventually([&] { return CountOpenFds() == fdsAtStart; }))
         << CountOpenFds() << " descriptors open, " << fdsAtStart << " at the start";
   }
   // A pipe whose read end is idle until the test writes.
   void MakePipe(int &readFd, int &writeFd) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      readFd = fds[0];
      writeFd = fds[1];
      pipes.push_back(fds[0]);
      pipes.push_back(fds[1]);
   }
   // The counter is held by reference and must outlive every run that may still be queued.
   Functor<void> Counting(std::atomic<int> &runs) {
      return [this, &runs] {
         runs.fetch_add(1);
         pool.Notify();
      };
   }

   Testing::TestPool pool{2};
   Ref<WorkQueueImpl> queue;
   Ref<WatchedControl> control;
   std::atomic<int> liveThreads{0};
   Ref<PollThreads> polls;
   std::vector<int> pipes;
   int fdsAtStart = 0;
};

TEST_F(PollThreadsTest, ReadyDescriptorFiresOnceOnItsQueue) {
   int r, w;
   MakePipe(r, w);
   ASSERT_EQ(write(w, "x", 1), 1);  // readable before the wait starts, and it stays readable
   std::atomic<int> first{0};
   Ref<ScheduledItem> handle;
   polls->Schedule(kPollRead, Counting(first), queue.GetPtr(), r, handle);
   ASSERT_TRUE(pool.WaitFor([&] { return first.load() == 1; }));

   // A second wait on the same descriptor makes the poll thread go round again; the first one
   // stays spent.
   std::atomic<int> second{0};
   Ref<ScheduledItem> again;
   polls->Schedule(kPollAccept, Counting(second), queue.GetPtr(), r, again);
   ASSERT_TRUE(pool.WaitFor([&] { return second.load() == 1; }));
   EXPECT_TRUE(pool.WaitUntilQuiet());
   EXPECT_EQ(first.load(), 1);
   // Firing already moved the item's flag from 0 to 1, so the cancel loses the exchange and
   // answers false.
   EXPECT_FALSE(handle->Cancel());

   std::atomic<int> writable{0};
   Ref<ScheduledItem> writer;
   polls->Schedule(kPollWrite, Counting(writable), queue.GetPtr(), w, writer);
   ASSERT_TRUE(pool.WaitFor([&] { return writable.load() == 1; }));
   // One container served all three waits and stays listed when empty. Its count drops before the
   // functor is enqueued, so it must be 0 once the last functor has run.
   EXPECT_EQ(polls->GetItemCounts(), std::vector<uint32_t>{0});
}

TEST_F(PollThreadsTest, CancelReturnsAfterThePollThatWatchedTheDescriptor) {
   int r, w;
   MakePipe(r, w);
   std::atomic<int> runs{0};
   Ref<ScheduledItem> handle;
   polls->Schedule(kPollRead, Counting(runs), queue.GetPtr(), r, handle);
   // Without this the cancel could come before the descriptor was ever polled, and the check after
   // it would prove nothing.
   ASSERT_TRUE(control->WaitUntilPollCovers(r));

   EXPECT_TRUE(handle->Cancel());
   // The poll thread may already be in its next poll, but that set is built without fired items
   // and so leaves r out.
   EXPECT_FALSE(control->PollInProgressCovers(r));  // the caller may close r now
   EXPECT_FALSE(handle->Cancel());

   // Once readable, a fresh wait on the descriptor fires; the cancelled one never does and is no
   // longer part of any poll.
   control->ForgetHistory();
   ASSERT_EQ(write(w, "x", 1), 1);
   std::atomic<int> fresh{0};
   Ref<ScheduledItem> other;
   int r2, w2;
   MakePipe(r2, w2);
   ASSERT_EQ(write(w2, "x", 1), 1);
   // Adding an item wakes the poll thread and makes it build a new set while r is readable, which
   // gives the history check something to catch.
   polls->Schedule(kPollRead, Counting(fresh), queue.GetPtr(), r2, other);
   ASSERT_TRUE(pool.WaitFor([&] { return fresh.load() == 1; }));
   EXPECT_TRUE(pool.WaitUntilQuiet());
   EXPECT_EQ(runs.load(), 0);
   EXPECT_FALSE(control->EverWatched(r));
}

TEST_F(PollThreadsTest, FullContainerStartsAnotherAndShutdownReleasesEverything) {
   int r, w;
   MakePipe(r, w);
   std::atomic<int> runs{0};
   // All waits share one idle descriptor, so none fires and the counts stay exact.
   std::vector<Ref<ScheduledItem>> handles(8192);
   for (Ref<ScheduledItem> &h : handles) {
      polls->Schedule(kPollRead, Counting(runs), queue.GetPtr(), r, h);
   }
   EXPECT_EQ(polls->GetContainerCount(), 2u);
   // A container takes another item while its count plus 2 is within the platform maximum. With a
   // maximum of 8192, a count of 8190 still passes and becomes 8191; the next item sees 8193 and
   // opens a second container.
   EXPECT_EQ(polls->GetItemCounts(), (std::vector<uint32_t>{8191, 1}));
   // A container is listed as soon as its thread is created, but enlist runs later on that thread,
   // so the live count may lag.
   ASSERT_TRUE(Eventually([&] { return liveThreads.load() == 2; }));

   polls->Shutdown();
   EXPECT_EQ(polls->GetContainerCount(), 0u);
   // Cancels after the shutdown do not wait for a poll thread.
   EXPECT_TRUE(handles.front()->Cancel());
   // The first and last handles belong to different containers, so both are shown to be closing.
   EXPECT_TRUE(handles.back()->Cancel());

   // A wait asked for after the shutdown is never armed.
   Ref<ScheduledItem> late;
   // This makes r readable for the old items too, but a poll thread that finds its container
   // closing leaves before dispatching.
   ASSERT_EQ(write(w, "x", 1), 1);
   polls->Schedule(kPollRead, Counting(runs), queue.GetPtr(), r, late);
   EXPECT_TRUE(late->Cancel());
   EXPECT_EQ(polls->GetContainerCount(), 0u);
   // Each handle keeps its container alive, and the pipe ends close only with the container.
   handles.clear();
   // The fixture checks that every poll thread ended and every wake-up pipe was closed.
}

TEST_F(PollThreadsTest, NullQueueIsRefused) {
   Ref<ScheduledItem> handle;
   EXPECT_THROW(polls->Schedule(
                   kPollRead, [] {}, nullptr, 0, handle),
                InvalidArgumentException);
   // The queue is checked before anything is created, so neither a handle nor a container is left
   // behind.
   EXPECT_FALSE(handle);
   EXPECT_EQ(polls->GetContainerCount(), 0u);
}

// Goes through the pool's own calls, so the pool's hooks are exercised in place of the fixture's.
class PoolPollablesTest : public Testing::PoolTest {};

TEST_F(PoolPollablesTest, PoolWatchesDescriptorsOnNamedPollThreads) {
   // Counted before the pool exists; the block below drops the pool and the handles before the
   // final count.
   const int fdsAtStart = CountOpenFds();
   {
      ThreadPoolFairSettings settings;
      settings.threadNamePrefix = "rv";
      Ref<ThreadPoolFair> pool = MakePool(settings);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(write(fds[1], "x", 1), 1);
      std::promise<std::string> ranOn;
      Ref<ScheduledItem> handle;
      pool->SchedulePollableRead(
         [&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            ranOn.set_value(name);
         },
         pool->GetLongTaskQueue(), fds[0], handle);
      std::future<std::string> ran = ranOn.get_future();
      ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(ran.get().rfind("rv-", 0), 0u);  // a worker of the pool, not the poll thread
      EXPECT_FALSE(handle->Cancel());

      // A pending wait is cancelled once the poll thread has come out of its poll.
      Ref<ScheduledItem> pending;
      // The read end of a pipe does not become writable, so this wait is still pending when the
      // cancel comes.
      pool->SchedulePollableWrite([] {}, pool->GetLongTaskQueue(), fds[0], pending);
      EXPECT_TRUE(pending->Cancel());

      pool->Shutdown();
      Ref<ScheduledItem> late;
      // The byte was never read, so an armed wait would be ready at once and reach the failure.
      pool->SchedulePollableAccept([] { ADD_FAILURE() << "ran after shutdown"; }, pool->GetLongTaskQueue(), fds[0],
                                   late);
      EXPECT_TRUE(late->Cancel());
      close(fds[0]);
      close(fds[1]);
   }
   // The poll thread counts among the pool's threads: once they are gone, so are its pipe ends.
   EXPECT_TRUE(ThreadPoolFair::WaitForLiveThreads(0, Testing::kGenerousMicros));
   // At most, not equal: a descriptor open at the start may have closed since.
   EXPECT_TRUE(Eventually([&] { return CountOpenFds() <= fdsAtStart; }));
}

}  // namespace
