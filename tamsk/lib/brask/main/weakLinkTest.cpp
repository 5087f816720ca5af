/*
 * Checks that a weak link hands out strong references while its object lives and fails once the
 * last strong reference is gone. Target holds a known value that its destructor wipes, so reading
 * through a reference shows whether the object was still alive. The link is tried over a plain and
 * a lockable base, then with a second thread calling Get while the main thread drops its
 * reference.
 */
#include "tamsk/lib/brask/main/weakLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace {

class Named : public virtual Object {
public:
   virtual int Magic() const = 0;
};

constexpr int kAlive = 0x5a5a5a5a;

class Target : public Named, public WeakLinkableImpl<ObjectImpl> {
public:
   explicit Target(std::atomic<int> *destroyed = nullptr) : _destroyed(destroyed) {}
   ~Target() override {
      _magic = 0;
      if (_destroyed) {
         ++*_destroyed;
      }
   }
   int Magic() const override { return _magic; }

private:
   // Volatile, so the destructor's store really happens; a plain store to a dying object may be
   // optimised away.
   volatile int _magic = kAlive;
   std::atomic<int> *_destroyed;
};

TEST(WeakLink, GetsTheLiveObjectAndNothingOnceItIsGone) {
   std::atomic<int> destroyed{0};
   Ref<Target> strong(new Target(&destroyed));
   Ref<WeakLink> link;
   strong->GetWeakLink(link);
   ASSERT_TRUE(link);
   EXPECT_TRUE(strong->HasWeakLink(link.GetPtr()));
   EXPECT_FALSE(link->IsNull());

   Ref<Object> got;
   EXPECT_TRUE(link->Get(got));
   EXPECT_EQ(got.GetPtr(), static_cast<Object *>(strong.GetPtr()));
   // strong and got make two; the link adds nothing to the count.
   EXPECT_EQ(strong->GetRefCount(), 2u);
   Ref<Named> named;
   EXPECT_TRUE(link->GetAs(named));
   EXPECT_EQ(named->Magic(), kAlive);
   // Both extra references go first, so that clearing strong below is the final DecRef.
   named = nullptr;
   got = nullptr;

   strong = nullptr;
   EXPECT_EQ(destroyed.load(), 1);
   EXPECT_TRUE(link->IsNull());
   got = Ref<Object>(link.GetPtr());  // Get must also release what the out parameter held
   EXPECT_FALSE(link->Get(got));
   EXPECT_FALSE(got);
   // Only link itself is left: the destroyed target gave up its reference and Get released the one
   // in got.
   EXPECT_EQ(link->GetRefCount(), 1u);
}

class LockableTarget : public WeakLinkableImpl<System::LockableObjectImpl> {};

TEST(WeakLink, WorksOverLockableObjects) {
   Ref<LockableTarget> strong(new LockableTarget);
   Ref<WeakLink> link;
   strong->GetWeakLink(link);
   strong->Lock();
   EXPECT_TRUE(strong->IsLockedByCurrentThread());
   strong->Unlock();
   strong = nullptr;
   Ref<Object> got;
   EXPECT_FALSE(link->Get(got));
}

TEST(WeakLink, GetRacingTheFinalDecRefNeverYieldsADeadObject) {
   constexpr int kRounds = 3000;
   std::atomic<WeakLink *> published{nullptr};
   std::atomic<int> round{0}, done{0};
   std::atomic<int> successes{0};
   std::thread getter([&] {
      for (int r = 1; r <= kRounds; ++r) {
         while (round.load() < r) {
            std::this_thread::yield();
         }
         // A raw pointer is enough, since the main thread holds its link until done reaches r.
         WeakLink *link = published.load();
         Ref<Object> got;
         while (link->Get(got)) {
            // A reference from Get keeps the object alive; the sanitizers catch a freed one.
            Ref<Named> named = DynamicCast<Named>(got);
            ASSERT_TRUE(named);
            ASSERT_EQ(named->Magic(), kAlive);
            ++successes;
            got = nullptr;  // sometimes this is the final DecRef
         }
         done = r;
      }
   });
   for (int r = 1; r <= kRounds; ++r) {
      Ref<Target> strong(new Target);
      Ref<WeakLink> link;
      strong->GetWeakLink(link);
      // Stored before round, so a getter that sees round r also sees this round's link.
      published = link.GetPtr();
      round = r;
      strong = nullptr;  // races the getter's Get
      while (done.load() < r) {
         std::this_thread::yield();
      }
      EXPECT_TRUE(link->IsNull());
   }
   getter.join();
   SUCCEED() << successes.load() << " gets succeeded";
}

}  // namespace
}  // namespace Brask
