/*
 * Checks the MoRef cache through its public calls: interning, text forms, numeric hashes,
 * bindings, sweeping and racing use. Several type references may share one record per id and
 * server GUID, and the record carries the binding. The lifetime tests drop their references in an
 * inner scope, drive sweeps by hand and watch a counter that the bound object raises when
 * destroyed. Cache and scheduler are shared by the whole process, so the tests use distinct ids
 * where bindings matter, and the scheduling test puts the default scheduler back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "demo/demoTypes.h"
#include "tamsk/lib/pektra/moRefCache.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {
namespace {

const Type *HostType() { return GetManagedType<Demo::HostSystem>(); }
const Type *EntityType() { return GetManagedType<Demo::ManagedEntity>(); }

// Enough runs to visit every one of the 127 shards at least once.
void SweepEveryShard() {
   // Each run covers three shards, so 43 runs make 129 visits, while 42 would make 126 and leave
   // one shard out.
   for (int i = 0; i < 43; ++i) {
      SweepMoRefCacheOnce();
   }
}

// A bindable object that reports its own destruction. The counter is borrowed and must outlive the
// object, so tests declare it before any reference; null means nobody is counting.
class Served : public Brask::ObjectImpl {
public:
   explicit Served(std::atomic<int> *destroyed = nullptr) : _destroyed(destroyed) {}
   ~Served() override {
      if (_destroyed) {
         ++*_destroyed;
      }
   }

private:
   std::atomic<int> *_destroyed;
};

TEST(MoRefs, InterningPerTypeAndRecord) {
   Brask::Ref<MoRef> a, again, other, remote, own;
   MoRef::Get(a, HostType(), "vm-1");
   MoRef::Get(again, HostType(), "vm-1");
   EXPECT_EQ(a, again);
   MoRef::Get(other, EntityType(), "vm-1");
   EXPECT_NE(a, other);
   // Comparing the addresses of the id strings, not their text, shows that both references read
   // the same record.
   EXPECT_EQ(&a->GetId(), &other->GetId()) << "one record for both types";
   EXPECT_TRUE(MoRef::AreEqual(a.GetPtr(), other.GetPtr()));
   EXPECT_TRUE(a->_IsEqual(other.GetPtr(), false));
   EXPECT_EQ(a->GetHash(), 1);
   EXPECT_EQ(other->GetHash(), 1);
   EXPECT_EQ(a->Clone(), a.GetPtr());
   EXPECT_EQ(a->GetType(), GetMoRefType());
   EXPECT_EQ(a->GetObjectType(), HostType());

   MoRef::GetWithServerGuid(remote, HostType(), "vm-1", "guid-remote");
   // A foreign GUID gets a record of its own, yet AreEqual still holds because it compares the id
   // and ignores both type and GUID.
   EXPECT_NE(&remote->GetId(), &a->GetId());
   EXPECT_EQ(remote->GetServerGuid(), "guid-remote");
   EXPECT_TRUE(MoRef::AreEqual(a.GetPtr(), remote.GetPtr()));
   MoRef::GetWithServerGuid(own, HostType(), "vm-1", "");
   EXPECT_EQ(own, a);

   MoRef::SetOwnServerGuid("guid-own");
   MoRef::GetWithServerGuid(own, HostType(), "vm-1", "guid-own");
   EXPECT_EQ(own, a) << "our own GUID names the local object";

   EXPECT_TRUE(MoRef::AreEqual(nullptr, nullptr));
   EXPECT_FALSE(MoRef::AreEqual(a.GetPtr(), nullptr));
   EXPECT_FALSE(a->_IsEqual(nullptr, false));
   Brask::Ref<MoRef> vm2;
   MoRef::Get(vm2, HostType(), "vm-2");
   EXPECT_FALSE(MoRef::AreEqual(a.GetPtr(), vm2.GetPtr()));
}

TEST(MoRefs, TextForms) {
   Brask::Ref<MoRef> untyped, typed, remote;
   MoRef::Get(untyped, nullptr, "vm-1");
   EXPECT_EQ(untyped->ToString(), "NO_TYPE:vm-1");
   MoRef::Get(typed, HostType(), "vm-1");
   EXPECT_EQ(typed->ToString(), "demo.HostSystem:vm-1");
   std::string text;
   // A local reference has no GUID to show, so this form equals ToString. The later call with a
   // remote reference replaces the text and does not append to it.
   typed->ToStringWithServerGuid(text);
   EXPECT_EQ(text, "demo.HostSystem:vm-1");
   MoRef::GetWithServerGuid(remote, HostType(), "vm-1", "guid-a");
   remote->ToStringWithServerGuid(text);
   EXPECT_EQ(text, "demo.HostSystem:guid-a:vm-1");
   EXPECT_EQ(remote->ToString(), "demo.HostSystem:vm-1");
}

// The hash is the decimal number that ends the id, or -1 when there is none, when it has a leading
// zero as in 007, or when it exceeds INT64_MAX. The value 9999999999999999999 has as many digits
// as INT64_MAX, so counting digits would not be enough to reject it.
TEST(MoRefs, NumericSuffix) {
   struct Case {
      const char *id;
      int64_t hash;
   } cases[] = {
      {"vm-42", 42},
      {"vm-0", 0},
      {"vm-007", -1},
      {"ha-host", -1},
      {"", -1},
      {"host-12345678901234567890", -1},
      {"host-9223372036854775807", INT64_MAX},
      {"host-9223372036854775808", -1},
      {"host-9999999999999999999", -1},
      {"12", 12},
   };
   for (const Case &c : cases) {
      Brask::Ref<MoRef> ref;
      MoRef::Get(ref, HostType(), c.id);
      EXPECT_EQ(ref->GetHash(), c.hash) << c.id;
      EXPECT_EQ(ref->GetHash(), c.hash) << c.id << " (second call)";
   }
}

TEST(MoRefs, Binding) {
   Brask::Ref<MoRef> ref, otherType;
   MoRef::Get(ref, HostType(), "host-bind");
   MoRef::Get(otherType, EntityType(), "host-bind");
   Brask::Ref<Served> first(new Served()), second(new Served());
   ref->BindObject(first.GetPtr(), "key-1");
   // The binding sits in the record shared by both types, so binding through the other type meets
   // the first object and fails.
   ExpectThrowMessage<Brask::AlreadyExistsException>([&] { otherType->BindObject(second.GetPtr(), "key-2"); },
                                                     "Already Exists");
   Brask::Ref<Brask::Object> bound;
   otherType->GetBoundObject(bound);
   EXPECT_EQ(bound.GetPtr(), static_cast<Brask::Object *>(first.GetPtr()));
   MoRef::FindBoundObject(bound, "host-bind");
   EXPECT_EQ(bound.GetPtr(), static_cast<Brask::Object *>(first.GetPtr()));

   struct Collect : ManagedObjectIterator {
      void Visit(Brask::Object *object) override { seen.push_back(object); }
      std::vector<Brask::Object *> seen;
   } collect;
   MoRef::ForEachBoundObject(collect);
   EXPECT_NE(std::find(collect.seen.begin(), collect.seen.end(), first.GetPtr()), collect.seen.end());
   struct Fail : ManagedObjectIterator {
      void Visit(Brask::Object *) override { throw Brask::InvalidStateException("stop"); }
   } fail;
   EXPECT_THROW(MoRef::ForEachBoundObject(fail), Brask::InvalidStateException);
   MoRef::ForEachBoundObject(collect);  // the shard that threw is unlocked again

   EXPECT_TRUE(ref->UnbindObject());
   EXPECT_FALSE(ref->UnbindObject());
   // Once unbound, the record accepts another object, here with an empty key.
   ref->BindObject(second.GetPtr(), "");
   ref->UnbindObject();
   // The variable still holds the first object, so null afterwards shows that a failed lookup
   // clears its output.
   MoRef::FindBoundObject(bound, "host-missing");
   EXPECT_EQ(bound, nullptr);
}

TEST(MoRefs, SweepDropsUnheldReferencesWithTheirBinding) {
   std::atomic<int> destroyed{0};
   {
      Brask::Ref<MoRef> ref;
      MoRef::Get(ref, HostType(), "vm-swept");
      Brask::Ref<Served> served(new Served(&destroyed));
      ref->BindObject(served.GetPtr(), "vm-swept");
   }
   SweepMoRefCacheOnce();
   SweepEveryShard();
   EXPECT_EQ(destroyed, 1) << "the record and its binding are gone";
   Brask::Ref<Brask::Object> bound;
   MoRef::FindBoundObject(bound, "vm-swept");
   EXPECT_EQ(bound, nullptr);
}

TEST(MoRefs, SweepPromotesAHeldFurtherReference) {
   std::atomic<int> destroyed{0};
   Brask::Ref<MoRef> further;
   {
      Brask::Ref<MoRef> primary;
      MoRef::Get(primary, HostType(), "vm-promoted");
      MoRef::Get(further, EntityType(), "vm-promoted");
      // The test keeps no reference to this object, so the binding alone keeps it alive after the
      // scope ends.
      primary->BindObject(new Served(&destroyed), "vm-promoted");
   }
   SweepEveryShard();
   EXPECT_EQ(destroyed, 0);
   Brask::Ref<MoRef> again;
   MoRef::Get(again, EntityType(), "vm-promoted");
   // Getting the very same reference back shows that the record survived the loss of its primary
   // and was not created anew.
   EXPECT_EQ(again, further);
   Brask::Ref<Brask::Object> bound;
   MoRef::FindBoundObject(bound, "vm-promoted");
   EXPECT_NE(bound, nullptr);
   EXPECT_TRUE(further->UnbindObject());
   EXPECT_EQ(destroyed, 0) << "still held here";
   bound = nullptr;
   EXPECT_EQ(destroyed, 1);
}

// The scheduler is a plain function pointer and cannot capture, so the recorded sweeps live in a
// global.
std::vector<std::pair<std::function<void()>, int64_t>> gScheduled;
void RecordSweep(const std::function<void()> &sweep, int64_t delayMicros) {
   gScheduled.emplace_back(sweep, delayMicros);
}

TEST(MoRefs, StartedCacheSweepsEverySecondAndReschedules) {
   SetMoRefSweepSchedulerForTest(&RecordSweep);
   std::atomic<int> destroyed{0};
   {
      Brask::Ref<MoRef> ref;
      MoRef::Get(ref, HostType(), "vm-scheduled");
      ref->BindObject(new Served(&destroyed), "vm-scheduled");
   }
   EXPECT_FALSE(MoRef::ReadUseFakeServerGuid()) << "the default without a configuration";
   EXPECT_FALSE(MoRef::UseFakeServerGuid());
   MoRef::StartCache(true);
   EXPECT_TRUE(MoRef::UseFakeServerGuid());
   for (int run = 0; run < 43; ++run) {
      ASSERT_EQ(gScheduled.size(), 1u);
      EXPECT_EQ(gScheduled[0].second, 1000000);
      // The sweep is moved out and the list emptied before the call, because the running sweep
      // appends its successor to this same list.
      auto sweep = std::move(gScheduled[0].first);
      gScheduled.clear();
      sweep();
   }
   EXPECT_EQ(gScheduled.size(), 1u) << "every run schedules the next";
   EXPECT_EQ(destroyed, 1);
   SetMoRefSweepSchedulerForTest(nullptr);
   // Drops the last recorded sweep without running it.
   gScheduled.clear();
}

TEST(MoRefs, GetRacingDropsAndSweepsNeverReturnsADeadObject) {
   std::atomic<bool> stop{false};
   std::thread sweeper([&] {
      while (!stop) {
         SweepMoRefCacheOnce();
      }
   });
   std::vector<std::thread> users;
   std::atomic<int> wrong{0};
   for (int t = 0; t < 4; ++t) {
      users.emplace_back([&, t] {
         for (int i = 0; i < 3000; ++i) {
            // Sixteen ids shared by four threads make references go unheld and get fetched again
            // while the sweeper runs without pause.
            std::string id = "vm-race-" + std::to_string(i % 16);
            Brask::Ref<MoRef> ref;
            MoRef::Get(ref, t % 2 ? HostType() : EntityType(), id);
            // A live reference counts at least two holders, the cache and the local variable;
            // fewer would mean that the sweep had already let go of it.
            if (ref->GetId() != id || ref->GetRefCount() < 2) {
               ++wrong;
            }
         }
      });
   }
   for (auto &u : users) {
      u.join();
   }
   // Set only after the users have finished, so sweeping goes on during all of their work.
   stop = true;
   sweeper.join();
   EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace Pektra
