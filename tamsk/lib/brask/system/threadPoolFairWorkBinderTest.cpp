/*
 * Checks that a bound handler carries an operation's error and results to its callback as one item
 * on the right queue. Each test binds callbacks on a queue of a fresh pool, completes the handler
 * by calling it or through a real socket or resolver operation, and then waits on a promise or on
 * a later item of the same serial queue. The callbacks capture the test's locals by reference, so
 * a test has to wait for them before it reads the results or returns.
 */
#include "tamsk/lib/brask/system/threadPoolFairWorkBinder.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/threadPoolFairTestSupport.h"

namespace Brask {
namespace System {
namespace {

using boost::system::error_code;
using Testing::PoolTest;

class WorkBinderTest : public PoolTest {
protected:
   void SetUp() override {
      pool = MakePool();
      // A plain pointer, good only as long as the pool lives; the pool member holds the reference
      // for that.
      binder = pool->GetWorkBinder();
   }

   // Both kinds of queue take the same spec; serial is for the tests that rely on items running
   // one after another.
   Ref<WorkQueue> Queue(const std::string &name, bool serial, const std::string &completion = "") {
      WorkQueueSpec spec;
      spec.name = name;
      spec.completionQueueName = completion;
      Ref<WorkQueue> queue;
      if (serial) {
         pool->CreateSerialWorkQueue(spec, queue);
      } else {
         pool->CreateFairWorkQueue(spec, queue);
      }
      return queue;
   }

   Ref<ThreadPoolFair> pool;
   ThreadPoolWorkBinder *binder = nullptr;
};

// What the callback saw while it ran. It is filled on the worker, because the current queue and
// the log context are those of the running thread, and reaches the test through the promise.
struct Seen {
   error_code ec;
   size_t bytes = 0;
   WorkQueue *queue = nullptr;
   std::string opId;
};

TEST_F(WorkBinderTest, FailedReadRunsOnTheChosenQueueWithTheBindersOperationId) {
   Ref<WorkQueue> queue = Queue("reads", false);
   boost::asio::local::stream_protocol::socket reader(pool->GetIoService());
   boost::asio::local::stream_protocol::socket writer(pool->GetIoService());
   boost::asio::local::connect_pair(reader, writer);
   // With the peer closed and nothing sent, the read ends with eof and 0 bytes, so the failure
   // comes through the real event loop.
   writer.close();

   std::promise<Seen> seen;
   Service::SetLogContext("opId", "read-1");
   TransferHandler handler = binder->BindTransferHandler(queue.GetPtr(), [&](const error_code &ec, size_t n) {
      seen.set_value({ec, n, pool->GetCurrentWorkQueue(), Service::GetLogContext("opId")});
   });
   Service::SetLogContext("opId", "later");  // the context of the binding counts, not this one
   char buffer[16];
   // Asio may copy or move the handler; its copies share one bound call, so the callback still
   // runs once.
   reader.async_read_some(boost::asio::buffer(buffer), handler);
   Service::SetLogContext("opId", "");

   std::future<Seen> result = seen.get_future();
   ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
   Seen got = result.get();
   EXPECT_EQ(got.ec, boost::asio::error::eof);
   EXPECT_EQ(got.bytes, 0u);
   EXPECT_EQ(got.queue, queue.GetPtr());
   EXPECT_EQ(got.opId, "read-1");
}

TEST_F(WorkBinderTest, CompletionTargetRunsOnTheQueuesCompletionQueue) {
   // The completion queue is the pool's IO queue, given by name, so the test can compare the
   // callback's queue with GetIOQueue().
   Ref<WorkQueue> queue = Queue("withCompletion", false, "braskDefaultIOQueue");
   std::promise<std::pair<error_code, WorkQueue *>> seen;
   ErrorHandler handler = binder->BindErrorHandler(kBindToCompletionQueue, queue.GetPtr(), [&](const error_code &ec) {
      seen.set_value({ec, pool->GetCurrentWorkQueue()});
   });
   // No IO takes place: the direct call plays the completion and posts the item, and the callback
   // still runs on a worker.
   handler(boost::asio::error::operation_aborted);
   auto got = seen.get_future().get();
   EXPECT_EQ(got.first, boost::asio::error::operation_aborted);
   EXPECT_EQ(got.second, pool->GetIOQueue());

   // The same queue bound with kBindToQueue passes over its completion queue.
   std::promise<WorkQueue *> own;
   ErrorHandler direct = binder->BindErrorHandler(
      kBindToQueue, queue.GetPtr(), [&](const error_code &) { own.set_value(pool->GetCurrentWorkQueue()); });
   direct(error_code());
   EXPECT_EQ(own.get_future().get(), queue.GetPtr());
}

TEST_F(WorkBinderTest, SerialQueueCallbacksRunOneAtATimeInCompletionOrder) {
   Ref<WorkQueue> queue = Queue("serialCompletions", true);
   constexpr int kHandlers = 64;
   std::vector<TransferHandler> handlers;
   // A plain vector without a lock: the serial queue lets one callback at a time append, and the
   // test reads it only once done is set.
   std::vector<size_t> order;
   std::atomic<int> inside{0};
   std::atomic<bool> overlapped{false};
   std::promise<void> done;
   for (int i = 0; i < kHandlers; ++i) {
      handlers.push_back(binder->BindTransferHandler(queue.GetPtr(), [&](const error_code &, size_t n) {
         // fetch_add returns how many callbacks were inside before this one: 0 when it runs alone,
         // more when two overlap.
         overlapped = overlapped || inside.fetch_add(1) != 0;
         order.push_back(n);
         inside.fetch_sub(1);
         // Only the 64th callback finds the full size, so the promise is set once; setting it
         // again would throw.
         if (order.size() == kHandlers) {
            done.set_value();
         }
      }));
   }
   // Completed in reverse binding order, from a thread of its own as an IO thread would.
   std::thread([&] {
      for (int i = kHandlers - 1; i >= 0; --i) {
         handlers[i](error_code(), static_cast<size_t>(i));
      }
   }).join();
   // The join above shows only that all items are posted; the promise shows that they have run.
   ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
   EXPECT_FALSE(overlapped);
   for (int i = 0; i < kHandlers; ++i) {
      // The calls carry 63 down to 0, so order[0] is 63 and order[63] is 0: the order of
      // completion decides, not that of binding.
      EXPECT_EQ(order[i], static_cast<size_t>(kHandlers - 1 - i));
   }
}

TEST_F(WorkBinderTest, ASecondCallIsIgnoredAndAnUncalledHandlerFreesItsItem) {
   Ref<WorkQueue> serial = Queue("once", true);
   // Needs no atomic: it is changed and read by items of one serial queue, which run one after
   // another.
   int calls = 0;
   ErrorHandler twice = binder->BindErrorHandler(serial.GetPtr(), [&](const error_code &) { ++calls; });
   twice(error_code());
   // The first call has marked the shared state as called, so this one returns before it touches
   // the item.
   twice(error_code());
   {
      // Dropped at the end of this scope without a call: its item is freed with the shared state
      // and nothing is posted, so the count stays at 1.
      ErrorHandler never = binder->BindErrorHandler(serial.GetPtr(), [&](const error_code &) { ++calls; });
   }
   int seen = -1;
   // Behind the completion on the serial queue, so it runs after it.
   Testing::PoolTest::RunOn(serial.GetPtr(), [&] { seen = calls; });
   EXPECT_EQ(seen, 1);
}

TEST_F(WorkBinderTest, ResolvedEndpointsReachTheCallback) {
   Ref<WorkQueue> queue = Queue("resolves", false);
   boost::asio::ip::tcp::resolver resolver(pool->GetIoService());
   std::promise<std::string> seen;
   ResolveHandler handler = binder->BindResolveHandler(
      kBindToQueue, queue.GetPtr(), [&](const error_code &ec, boost::asio::ip::tcp::resolver::iterator it) {
         // An error or an empty result becomes the message text, so the promise is set either way
         // and a failure shows in the comparison instead of a timeout.
         seen.set_value(ec || it == boost::asio::ip::tcp::resolver::iterator()
                           ? ec.message()
                           : it->endpoint().address().to_string() + ":" + std::to_string(it->endpoint().port()));
      });
   // The numeric flags rule out a name lookup, so the result does not depend on the machine's
   // network setup.
   resolver.async_resolve(
      "127.0.0.1", "8080",
      boost::asio::ip::tcp::resolver::numeric_host | boost::asio::ip::tcp::resolver::numeric_service, handler);
   std::future<std::string> result = seen.get_future();
   ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
   EXPECT_EQ(result.get(), "127.0.0.1:8080");
}

}  // namespace
}  // namespace System
}  // namespace Brask
