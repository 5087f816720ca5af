#include "tamsk/lib/brask/system/mainThreadQueue.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/threadPoolFairTestSupport.h"

namespace Brask {
namespace System {
namespace {

using Testing::PoolTest;

class MainThreadQueueTest : public PoolTest {
protected:
   void SetUp() override {
      pool = MakePool();
      mainThread = std::thread([this] {
         mainId = std::this_thread::get_id();
         pool->RunMainThread();
         returned.set_value();
      });
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!pool->GetMainThreadQueue() && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::yield();
      }
      ASSERT_NE(pool->GetMainThreadQueue(), nullptr);
   }

   void TearDown() override {
      pool->Shutdown();
      mainThread.join();
      PoolTest::TearDown();
   }

   Ref<ThreadPoolFair> pool;
   std::thread mainThread;
   std::thread::id mainId;
   std::promise<void> returned;
};

TEST_F(MainThreadQueueTest, IsAbsentBeforeRunMainThread) {
   Ref<ThreadPoolFair> other = MakePool({}, false);
   EXPECT_EQ(other->GetMainThreadQueue(), nullptr);
   WorkQueue *queue = pool->GetMainThreadQueue();
   EXPECT_EQ(queue->GetName(), "mainThreadQueue");
   Ref<WorkQueue> completion;
   queue->GetCompletionQueue(completion);
   EXPECT_EQ(completion.GetPtr(), pool->GetIOQueue());
}

TEST_F(MainThreadQueueTest, ItemsFromSeveralThreadsRunOneAfterAnotherOnTheMainThread) {
   WorkQueue *queue = pool->GetMainThreadQueue();
   constexpr int kPerPoster = 200;
   std::atomic<int> inside{0};
   std::atomic<bool> overlapped{false};
   std::atomic<bool> offMain{false};
   std::vector<int> seen[2];
   std::promise<void> done;
   std::atomic<int> remaining{2 * kPerPoster};
   auto post = [&](int poster) {
      for (int i = 0; i < kPerPoster; ++i) {
         queue->Enqueue([&, poster, i] {
            overlapped = overlapped || inside.fetch_add(1) != 0;
            offMain = offMain || std::this_thread::get_id() != mainId;
            seen[poster].push_back(i);
            inside.fetch_sub(1);
            if (--remaining == 0) {
               done.set_value();
            }
         });
      }
   };
   std::thread a(post, 0);
   std::thread b(post, 1);
   a.join();
   b.join();
   ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
   EXPECT_FALSE(overlapped);
   EXPECT_FALSE(offMain);
   for (const std::vector<int> &order : seen) {
      ASSERT_EQ(order.size(), static_cast<size_t>(kPerPoster));
      for (int i = 0; i < kPerPoster; ++i) {
         EXPECT_EQ(order[i], i);
      }
   }
}

TEST_F(MainThreadQueueTest, ShutdownFromAWorkerReturnsAndDropsWhatIsQueued) {
   WorkQueue *queue = pool->GetMainThreadQueue();
   std::promise<void> blocked;
   std::promise<void> release;
   std::shared_future<void> released = release.get_future().share();
   queue->Enqueue([&] {
      blocked.set_value();
      released.wait();
   });
   blocked.get_future().wait();
   std::atomic<bool> dropped{true};
   queue->Enqueue([&] { dropped = false; });
   Testing::PoolTest::RunOn(pool->GetLongTaskQueue(), [&] { pool->Shutdown(); });
   release.set_value();
   EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
   EXPECT_TRUE(dropped);
}

using MainThreadEnlistTest = PoolTest;

TEST_F(MainThreadEnlistTest, AnAlreadyEnlistedMainThreadIsNotEnlistedAgain) {
   // Started single-threaded and never given an item, the pool has no thread of its own that
   // could log being enlisted.
   ThreadPoolFairSettings settings;
   settings.initSingleThreaded = true;
   Ref<ThreadPoolFair> pool = MakePool(settings);
   Service::LogCapture capture({"ThreadPool"});
   bool ran = false;
   std::thread main([&] {
      pool->EnlistThread();
      std::thread poster([&] {
         while (!pool->GetMainThreadQueue()) {
            std::this_thread::yield();
         }
         pool->GetMainThreadQueue()->Enqueue([&] {
            ran = true;
            pool->Shutdown();
         });
      });
      pool->RunMainThread();
      poster.join();
      EXPECT_TRUE(ThreadPool::IsPoolThread());
      pool->DelistThread();
   });
   main.join();
   EXPECT_TRUE(ran);
   int enlisted = 0;
   int delisted = 0;
   for (const auto &r : capture.Records()) {
      enlisted += r.text == "Thread enlisted";
      delisted += r.text == "Thread delisted";
   }
   EXPECT_EQ(enlisted, 1);
   EXPECT_EQ(delisted, 1);
   EXPECT_TRUE(capture.Has(Service::kLogInfo, "Main thread queue created."));
}

}  // namespace
}  // namespace System
}  // namespace Brask
