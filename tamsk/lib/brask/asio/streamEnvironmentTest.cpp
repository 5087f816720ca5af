#include "tamsk/lib/brask/asio/streamEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tamsk/lib/brask/system/threadPoolFairTestSupport.h"

namespace Brask {
namespace System {
namespace {

using StreamEnvironmentOnPool = Testing::PoolTest;

TEST_F(StreamEnvironmentOnPool, PoolThreadsAreAnsweredByTheirPool) {
   Ref<ThreadPoolFair> pool = MakePool();
   boost::asio::io_context *service = nullptr;
   Ref<WorkQueue> current;
   RunOn(pool->GetLongTaskQueue(), [&] {
      StreamEnvironment &environment = GetStreamEnvironment();
      service = &environment.GetIoService();
      environment.GetCurrentWorkQueue(current);
   });
   EXPECT_EQ(service, &pool->GetIoService());
   EXPECT_EQ(current.GetPtr(), pool->GetLongTaskQueue());
}

TEST_F(StreamEnvironmentOnPool, PostedCompletionsRunOnThePoolAndFreeTheError) {
   Ref<ThreadPoolFair> pool = MakePool();
   std::promise<std::pair<bool, int32_t>> seen;
   RunOn(pool->GetLongTaskQueue(), [&] {
      GetStreamEnvironment().PostCompletion(new InvalidStateException(), 7, [&](Exception *error, int32_t count) {
         seen.set_value({error != nullptr && ThreadPool::IsPoolThread(), count});
      });
   });
   auto result = seen.get_future();
   ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
   EXPECT_EQ(result.get(), std::make_pair(true, int32_t{7}));
}

TEST(StreamEnvironment, OtherThreadsWithoutAnInstalledEnvironmentAreRefused) {
   std::atomic<bool> refused{false};
   std::thread([&] {
      try {
         GetStreamEnvironment();
      } catch (const WrongThreadException &) {
         refused = true;
      }
   }).join();
   EXPECT_TRUE(refused.load());
}

}  // namespace
}  // namespace System
}  // namespace Brask
