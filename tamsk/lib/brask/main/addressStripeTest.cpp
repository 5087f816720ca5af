/*
 * Checks the stripe hash against fixed indexes, the stripe that a lock returns, and the atomic
 * reference helpers under real threads. The slot tests fill a Ref with objects that count their
 * own destruction, so a lost or doubled release shows up as a wrong total. Threads race on one
 * slot, and the totals are compared only after they are joined.
 */
#include "tamsk/lib/brask/main/addressStripe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace {

const void *At(uint64_t a) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(a)); }

// For 0x10, h is 2 * 48271 = 96542 = 0x1791E; 0x791E ^ 1 is 31007, and 31007 % 41 is 11.
TEST(AddressStripe, IndexFollowsTheStripeHash) {
   // h = (a >> 3) * 48271 (mod 2^64); index = ((h & 0xFFFF) ^ (h >> 16)) % 41, worked out apart.
   struct Case {
      uint64_t address;
      size_t index;
   } cases[] = {
      {0x0, 0}, {0x8, 14}, {0x10, 11}, {0x1000, 21}, {0x7fff12345678, 1}, {0xffffffffffffffff, 14},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(AddressStripeIndex(At(c.address)), c.index) << std::hex << c.address;
   }
}

TEST(AddressStripe, SameAddressSameStripeNeighboursApart) {
   int slots[2] = {0, 0};
   AddressStripe *a = LockAddressStripe(&slots[0]);
   UnlockAddressStripe(a);
   EXPECT_EQ(LockAddressStripe(&slots[0]), a);
   UnlockAddressStripe(a);
   uint64_t base = 0x7f0000001000;
   EXPECT_NE(AddressStripeIndex(At(base)), AddressStripeIndex(At(base + 8)));
}

// Holds the counter by reference, so a test must declare the counter before any slot or vector
// that keeps these objects alive.
class Counted : public ObjectImpl {
public:
   explicit Counted(std::atomic<int> &destroyed) : _destroyed(destroyed) {}
   ~Counted() override { ++_destroyed; }

private:
   std::atomic<int> &_destroyed;
};

TEST(AtomicRefSlot, SnapshotsSurviveConcurrentReplacement) {
   std::atomic<int> destroyed{0};
   Ref<Counted> slot(new Counted(destroyed));
   std::atomic<bool> stop{false};
   std::thread writer([&] {
      for (int i = 0; i < 5000; ++i) {
         AtomicStore(slot, Ref<Counted>(new Counted(destroyed)));
      }
      // Releases the last object: the initial one plus 5000 replacements make the 5001
      // destructions expected below.
      AtomicStore(slot, Ref<Counted>());
      stop = true;
   });
   while (!stop.load()) {
      Ref<Counted> snap = AtomicSnapshot(slot);
      // The snapshot is empty when it falls between the final empty store and the setting of stop.
      if (snap) {
         EXPECT_GE(snap->GetRefCount(), 1u);  // a freed object would be caught by the sanitizers
      }
   }
   writer.join();
   EXPECT_FALSE(slot);
   EXPECT_EQ(destroyed.load(), 5001);
}

TEST(AtomicRefSlot, CreateOnceKeepsTheFirstInstance) {
   std::atomic<int> destroyed{0}, made{0};
   Ref<Counted> slot;
   std::vector<Ref<Counted>> seen(8);
   std::vector<std::thread> threads;
   for (auto &s : seen) {
      threads.emplace_back([&] {
         s = CreateOnce(slot, [&] {
            ++made;
            return Ref<Counted>(new Counted(destroyed));
         });
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   for (auto &s : seen) {
      EXPECT_EQ(s, slot);
   }
   EXPECT_EQ(destroyed.load(), made.load() - 1);  // every losing creator released its own
   Ref<Counted> again = CreateOnce(slot, [&]() -> Ref<Counted> {
      ADD_FAILURE() << "a filled slot must not create";
      return {};
   });
   EXPECT_EQ(again, slot);
}

}  // namespace
}  // namespace Brask
