/*
 * Exercises the queue with a real second thread that blocks in Take while the test posts, stops or
 * counts. Each such test first waits until that thread is reported asleep, because completions are
 * treated differently while it sleeps. Items serve only as distinct pointers, compared by address,
 * and the fixture owns them throughout.
 */
#include "tamsk/lib/brask/system/fairInputQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/system/allocationFailureTestSupport.h"
#include "tamsk/lib/brask/system/workQueueImpl.h"

namespace {

using namespace Brask;
using namespace Brask::System;

// The queue never destroys listed items: the test owns them all.
class FairInput : public testing::Test {
protected:
   FairInput() {
      for (auto &item : storage_) {
         item = std::make_unique<WorkInfo>(nullptr);
      }
   }
   WorkInfo *Item(size_t i) { return storage_[i].get(); }

   // Starts a fair thread that blocks in Take; the returned future gives what it took.
   std::future<std::pair<WorkItemList, CompletedItemList>> StartTake() {
      // The async policy forces a thread of its own. A deferred call would enter Take only at
      // get(), and WaitUntilWaiting would never see it asleep.
      return std::async(std::launch::async, [this] {
         WorkItemList newItems;
         CompletedItemList completed;
         EXPECT_TRUE(input_->Take(newItems, completed));
         return std::make_pair(newItems, completed);
      });
   }
   // Take polls for a while before it sleeps, so starting the thread is not enough. The deadline
   // makes a thread that never sleeps fail the test instead of hanging it. A failed assertion here
   // leaves only this helper, not the calling test.
   void WaitUntilWaiting() {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!input_->IsFairThreadWaiting() && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::yield();
      }
      ASSERT_TRUE(input_->IsFairThreadWaiting());
   }

   Ref<FairInputQueue> input_ = MakeRef<FairInputQueue>();
   std::unique_ptr<WorkInfo> storage_[80];
};

// The refusal counter reaches 63 with the last refused completion. The next one makes it 64, above
// the limit, so it is queued and wakes the thread. The second round passes only if Take has reset
// the counter.
TEST_F(FairInput, WhileTheFairThreadSleepsWorkersAccountSixtyThreeCompletionsAndTheNextOneWakesIt) {
   for (int round = 0; round < 2; ++round) {
      auto taken = StartTake();
      WaitUntilWaiting();
      for (size_t i = 0; i < FairInputQueue::kMaxRefusedCompletions; ++i) {
         WorkInfo *item = Item(i);
         ASSERT_FALSE(input_->PostCompletion(item)) << "completion " << i + 1;
         EXPECT_EQ(item, Item(i));  // stays with the worker
      }
      // Refused completions never enter the list.
      EXPECT_EQ(input_->GetSize(), 0u);
      WorkInfo *sixtyFourth = Item(63);
      EXPECT_TRUE(input_->PostCompletion(sixtyFourth));
      EXPECT_EQ(sixtyFourth, nullptr);
      // get() waits until Take has returned, so the next round starts with no thread inside the
      // queue.
      auto [newItems, completed] = taken.get();
      EXPECT_TRUE(newItems.empty());
      EXPECT_EQ(completed, CompletedItemList{Item(63)});
      // The next Take counts again from zero.
   }
}

TEST_F(FairInput, CompletionsAreQueuedWhileTheFairThreadIsAwake) {
   // Nobody is inside Take, so the limit of 63 does not apply and all 70 are accepted.
   for (size_t i = 0; i < 70; ++i) {
      WorkInfo *item = Item(i);
      ASSERT_TRUE(input_->PostCompletion(item));
   }
   WorkInfo *posted = Item(70);
   input_->PostItem(posted);
   EXPECT_EQ(posted, nullptr);
   EXPECT_EQ(input_->GetSize(), 71u);

   WorkItemList newItems;
   CompletedItemList completed;
   // Does not block, as both lists already hold items. They come back separately, completions in
   // posting order.
   ASSERT_TRUE(input_->Take(newItems, completed));
   EXPECT_EQ(newItems, WorkItemList{Item(70)});
   ASSERT_EQ(completed.size(), 70u);
   EXPECT_EQ(completed.front(), Item(0));
   EXPECT_EQ(completed.back(), Item(69));
   EXPECT_EQ(input_->GetSize(), 0u);
}

TEST_F(FairInput, PostingWakesASleepingFairThread) {
   auto taken = StartTake();
   WaitUntilWaiting();
   WorkInfo *a = Item(0);
   // A new item wakes the sleeper at once; the refusal limit concerns completions only.
   input_->PostItem(a);
   auto [newItems, completed] = taken.get();
   EXPECT_EQ(newItems, WorkItemList{Item(0)});
   EXPECT_TRUE(completed.empty());
}

TEST_F(FairInput, StopEndsTakeEvenWithItemsWaitingAndLaterPostsStayUnrun) {
   WorkItemList newItems;
   CompletedItemList completed;
   auto blocked = std::async(std::launch::async, [&] { return input_->Take(newItems, completed); });
   WaitUntilWaiting();
   input_->Stop();
   // get() also ends the other thread's use of the two lists, which it holds by reference, before
   // they are used again below.
   EXPECT_FALSE(blocked.get());

   WorkInfo *late = Item(0);
   input_->PostItem(late);
   EXPECT_EQ(late, nullptr);
   EXPECT_EQ(input_->GetSize(), 1u);
   // Returns false although an item is listed, since Take checks for the stop before handing
   // anything over.
   EXPECT_FALSE(input_->Take(newItems, completed));
   EXPECT_TRUE(newItems.empty());
}

TEST_F(FairInput, AFailedPostKeepsTheItemWithTheCallerAndLeavesTheQueueUsable) {
   // The list grows in blocks: one of these posts has to allocate.
   bool failed = false;
   for (size_t i = 0; i < 80 && !failed; ++i) {
      WorkInfo *item = Item(i);
      Testing::FailNextAllocation failure;
      try {
         input_->PostItem(item);
         EXPECT_EQ(item, nullptr);
      } catch (const std::bad_alloc &) {
         failed = true;
         // The pointer is cleared only after the list has accepted the item, so a throwing
         // insertion leaves it with the caller.
         EXPECT_EQ(item, Item(i));
      }
   }
   ASSERT_TRUE(failed);
   // GetSize needs the queue's lock, so another thread can return from it only if the failed post
   // released that lock.
   EXPECT_TRUE(Testing::ReturnsOnAnotherThread([this] { input_->GetSize(); }));
}

}  // namespace
