/*
 * Checks the per-thread pool context, the order in which hooks run, and the lifetime of an object
 * attached to a scheduled item.
 */
#include "tamsk/lib/brask/system/threadContext.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tamsk/lib/brask/main/destructionProbeTestSupport.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

namespace {

using namespace Brask::System;

TEST(ThreadContext, FreshThreadIsOutsideEveryPool) {
   // A new thread is used because the context is thread-local: it starts untouched, and the states
   // written here cannot leak into other tests.
   std::thread([] {
      PoolContext &context = GetPoolContext();
      EXPECT_EQ(context.pool, nullptr);
      EXPECT_EQ(context.state, kPoolThreadNotEnlisted);
      EXPECT_FALSE(IsEnlistedPoolThread());
      context.state = kPoolThreadEnlisting;
      InitThreadLocals();  // does not reset what the pool wrote
      EXPECT_EQ(GetPoolContext().state, kPoolThreadEnlisting);
      EXPECT_FALSE(IsEnlistedPoolThread());
      context.state = kPoolThreadEnlisted;
      EXPECT_TRUE(IsEnlistedPoolThread());
   }).join();
   EXPECT_EQ(GetPoolContext().state, kPoolThreadNotEnlisted);  // per thread
}

TEST(ThreadHookRegistry, StartRunsInOrderExitInReverseSkippingEmpty) {
   std::string trace;
   ThreadHookRegistry hooks;
   hooks.Add([&] { trace += "A+"; }, [&] { trace += "A-"; });
   hooks.Add([&] { trace += "B+"; }, nullptr);
   hooks.Add(nullptr, [&] { trace += "C-"; });
   hooks.RunStart();
   trace += "|";
   hooks.RunExit();
   // Exit runs backwards over the entries: C has an exit hook, B has none and is skipped, A comes
   // last.
   EXPECT_EQ(trace, "A+B+|C-A-");
}

class Item : public ScheduledItemMixin, public Brask::ObjectImpl {
public:
   bool Cancel() override { return false; }
};

using Attached = Brask::Testing::DestructionProbe;

TEST(ScheduledItemMixin, AttachmentLivesWithTheItemAndSurvivesReattaching) {
   int destroyed = 0;
   Brask::Ref<Item> item = Brask::MakeRef<Item>();
   EXPECT_EQ(item->GetAttachment(), nullptr);
   Attached *object = new Attached(&destroyed);
   item->SetAttachment(object);  // the item's reference is the only one
   // Attaching the same object again while the item holds its sole reference: releasing the old
   // one before taking the new one would destroy it.
   item->SetAttachment(object);
   EXPECT_EQ(destroyed, 0);
   EXPECT_EQ(item->GetAttachment(), object);
   EXPECT_EQ(object->GetRefCount(), 1u);
   item->SetAttachment(new Attached(&destroyed));
   EXPECT_EQ(destroyed, 1);
   item.Reset();
   // One probe went when it was replaced, the second goes with the item.
   EXPECT_EQ(destroyed, 2);
}

}  // namespace
