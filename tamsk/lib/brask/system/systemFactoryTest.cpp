/*
 * Checks what the factory hands out: a single factory object, out references that release their
 * former content once, and the lock class chosen for each kind. The mutex and LockableObjectImpl
 * tests go on to check that a lock knows its holding thread and that objects do not share a mutex.
 */
#include "tamsk/lib/brask/system/systemFactory.h"

#include <gtest/gtest.h>

#include <thread>

#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/posix/conditionPosix.h"

namespace Brask::System {
namespace {

TEST(SystemFactory, IsOneProcessWideObject) { EXPECT_EQ(GetSystemFactory(), GetSystemFactory()); }

TEST(SystemFactory, OutParameterReleasesWhatItHeldOnce) {
   Ref<LockableObject> out;
   GetSystemFactory()->CreateMutex(&out);
   ASSERT_TRUE(out);
   LockableObject *first = out.GetPtr();
   Ref<LockableObject> keep = out;  // observe the first mutex's count from outside
   // The two references are out and keep; replacing out must take away exactly one, leaving 1.
   EXPECT_EQ(first->GetRefCount(), 2u);
   GetSystemFactory()->CreateMutex(&out);
   EXPECT_NE(out.GetPtr(), first);
   EXPECT_EQ(first->GetRefCount(), 1u);
   EXPECT_EQ(out->GetRefCount(), 1u);
}

TEST(SystemFactory, RWLockKindChoosesTheClass) {
   // Kind 3 goes with 1, while 2 lands with unknown values such as 7 and -1 on the plain lock.
   struct Case {
      RWLockKind kind;
      const std::type_info &type;
   } cases[] = {
      {0, typeid(CountedUnfairRWLock)}, {1, typeid(CountedFairRWLock)}, {3, typeid(CountedFairRWLock)},
      {2, typeid(PlainFairRWLock)},     {7, typeid(PlainFairRWLock)},   {-1, typeid(PlainFairRWLock)},
   };
   for (const Case &c : cases) {
      Ref<RWLockableObject> lock;
      GetSystemFactory()->CreateRWLock(c.kind, &lock);
      ASSERT_TRUE(lock);
      // Dereferencing gives typeid the object's dynamic class; the pointer alone would yield its
      // static type.
      EXPECT_EQ(typeid(*lock.GetPtr()), c.type) << "kind " << c.kind;
   }
}

TEST(Mutex, KnowsItsHolder) {
   Ref<LockableObject> m;
   GetSystemFactory()->CreateMutex(&m);
   EXPECT_FALSE(m->IsLockedByCurrentThread());
   m->Lock();
   EXPECT_TRUE(m->IsLockedByCurrentThread());
   bool otherSees = true;
   // Asked from a second thread while this one holds the mutex: ownership is per thread, not
   // merely locked or unlocked.
   std::thread([&] { otherSees = m->IsLockedByCurrentThread(); }).join();
   EXPECT_FALSE(otherSees);
   m->Unlock();
   EXPECT_FALSE(m->IsLockedByCurrentThread());
}

class Guarded : public LockableObjectImpl {};

TEST(LockableObject, ForwardsToItsOwnMutex) {
   Ref<Guarded> a(new Guarded), b(new Guarded);
   a->Lock();
   EXPECT_TRUE(a->IsLockedByCurrentThread());
   EXPECT_FALSE(b->IsLockedByCurrentThread());
   b->Lock();  // a second object has a mutex of its own: no self-deadlock
   b->Unlock();
   a->Unlock();
   EXPECT_FALSE(a->IsLockedByCurrentThread());
}

}  // namespace
}  // namespace Brask::System
