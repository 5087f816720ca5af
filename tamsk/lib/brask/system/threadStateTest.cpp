/*
 * Checks slot choice, overflow, generations, name cutting and change counts of the table, and its
 * entry in the registry. Tests that need a fresh table or a dying one start a thread; the rest use
 * the test thread's table, which outlives a single test, so whatever they push they must pop
 * again.
 */
#include "tamsk/lib/brask/system/threadState.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/thread.h"

namespace {

using namespace Brask::System;

TEST(ThreadState, SeventeenPushesOverflowOnce) {
   std::thread([] {
      ThreadState *state = ThreadState::GetCurrent();
      EXPECT_EQ(ThreadState::GetCurrent(), state);
      for (uint32_t i = 0; i < 16; ++i) {
         EXPECT_EQ(state->Push(("step" + std::to_string(i)).c_str()), i);
      }
      EXPECT_EQ(state->Push("one too many"), ThreadState::kOverflowIndex);
      EXPECT_EQ(state->GetOverflow(), 1u);
      // Generations count the pushes from 1, so the 16th push, in slot 15, has 16.
      EXPECT_EQ(state->GetSlot(15).generation, 16u);
      EXPECT_STREQ(state->GetSlot(3).name, "step3");
      state->Pop(ThreadState::kOverflowIndex);
      EXPECT_EQ(state->GetOverflow(), 0u);
      state->Pop(3);
      EXPECT_EQ(state->GetSlot(3).generation, 0u);
      EXPECT_EQ(state->Push("again"), 3u);  // the smallest free index
      // The overflowing push took no generation, so this slot push is the 17th.
      EXPECT_EQ(state->GetSlot(3).generation, 17u);
      EXPECT_EQ(state->GetStableCount(), state->GetChangeCount());
      // 16 pushes, the overflowing push and its pop, Pop(3) and the last push: 20 changes, each
      // raising the count by one.
      EXPECT_EQ(state->GetChangeCount(), 20u);
   }).join();
}

TEST(ThreadState, IdleTableRestartsGenerationsAndCutsLongNames) {
   ThreadState *state = ThreadState::GetCurrent();
   const std::string longName(300, 'x');
   const uint32_t index = state->Push(longName.c_str());
   // Index 0 and generation 1 hold only if the thread's table is idle when the test starts.
   EXPECT_EQ(index, 0u);
   EXPECT_EQ(state->GetSlot(index).generation, 1u);
   EXPECT_EQ(std::string(state->GetSlot(index).name), std::string(255, 'x'));
   state->Pop(index);
   EXPECT_EQ(state->Push("short"), index);
   // The pop left the table idle and reset the counter, so this is 1 again, not 2.
   EXPECT_EQ(state->GetSlot(index).generation, 1u);
   EXPECT_STREQ(state->GetSlot(index).name, "short");
   state->Pop(index);
   EXPECT_EQ(state->GetStableCount(), state->GetChangeCount());
   EXPECT_THROW(state->Pop(17), Brask::InvalidArgumentException);
}

TEST(ThreadStateRegistry, EveryTableIsRegisteredUnderItsThread) {
   Brask::Ref<ThreadStateRegistry> registry = ThreadStateRegistry::Get();
   EXPECT_EQ(ThreadStateRegistry::Get(), registry);
   ThreadState *mine = ThreadState::GetCurrent();
   EXPECT_TRUE(registry->Contains(GetCurrentThreadId(), mine));

   // Taken after this thread's own table is registered, so only the other thread's table can add
   // to it.
   const uint64_t before = registry->GetEntryCount();
   Brask::Ref<Brask::WeakLink> link;
   int64_t otherId = 0;
   std::thread([&] {
      otherId = GetCurrentThreadId();
      ThreadState *state = ThreadState::GetCurrent();
      // The test holds its own reference to the link, so it can still ask it after the table is
      // gone.
      state->GetWeakLink(link);
      EXPECT_TRUE(registry->Contains(otherId, state));
      registry->Register(otherId, state);  // an equal entry is not added again
   }).join();
   EXPECT_EQ(registry->GetEntryCount(), before + 1);
   EXPECT_TRUE(link->IsNull());  // the table died with its thread; the entry stays
}

}  // namespace
