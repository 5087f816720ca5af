#include "tamsk/lib/brask/main/threadLocalSlots.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/destructionProbeTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/thread.h"

namespace {

using namespace Brask;

using Probe = Testing::DestructionProbe;

TEST(TlsSlotTable, VersionsStartAtOneAndNeverWrapToZero) {
   TlsSlotTable table;
   const TlsSlotId first = table.Alloc();
   EXPECT_EQ(first, 0x20000u);
   EXPECT_EQ(table.Alloc(), 0x40001u);

   table.Free(first);
   const TlsSlotId again = table.Alloc();
   EXPECT_EQ(TlsSlotIndex(again), 0u);  // the freed index comes back with a new version
   EXPECT_EQ(TlsSlotVersion(again), 3u);

   // Versions run to 32767 and then skip 0 (and every multiple of 32768).
   TlsSlotId id = again;
   for (uint32_t i = 3; i < 32767; ++i) {
      table.Free(id);
      id = table.Alloc();
   }
   EXPECT_EQ(TlsSlotVersion(id), 32767u);
   table.Free(id);
   id = table.Alloc();
   EXPECT_EQ(TlsSlotVersion(id), 1u);
   EXPECT_EQ(TlsSlotIndex(id), 0u);
   EXPECT_NE(id, 0u);
}

TEST(TlsSlotTable, FreedIndicesAreReusedLastFreedFirst) {
   TlsSlotTable table;
   const TlsSlotId a = table.Alloc();
   const TlsSlotId b = table.Alloc();
   const TlsSlotId c = table.Alloc();
   table.Free(a);
   table.Free(c);
   EXPECT_EQ(TlsSlotIndex(table.Alloc()), TlsSlotIndex(c));
   EXPECT_EQ(TlsSlotIndex(table.Alloc()), TlsSlotIndex(a));
   EXPECT_EQ(TlsSlotIndex(table.Alloc()), 3u);
   EXPECT_EQ(TlsSlotIndex(b), 1u);
}

TEST(ThreadLocalObjects, GetSetAndGrowth) {
   int destroyed = 0;
   ThreadLocalObjects locals;
   const TlsSlotId far = (5u << kTlsSlotVersionShift) | 40;
   EXPECT_EQ(locals.Get(far), nullptr);
   EXPECT_EQ(locals.GetSize(), 0u);

   Ref<Probe> probe = MakeRef<Probe>(&destroyed);
   locals.Set(far, probe.GetPtr());
   EXPECT_EQ(locals.GetSize(), 41u);
   EXPECT_EQ(locals.Get(far), probe.GetPtr());
   EXPECT_EQ(probe->GetRefCount(), 2u);
   // A stale id with the same index still reads what the index holds.
   EXPECT_EQ(locals.Get((6u << kTlsSlotVersionShift) | 40), probe.GetPtr());

   locals.Set(far, nullptr);
   EXPECT_EQ(locals.Get(far), nullptr);
   EXPECT_EQ(probe->GetRefCount(), 1u);
   locals.Set(far, probe.GetPtr());
   probe.Reset();
   locals.Clear();
   EXPECT_EQ(destroyed, 1);
   EXPECT_EQ(locals.GetSize(), 0u);
}

TEST(ThreadLocalObjects, ObjectOfAnEarlierOwnerIsReportedAndReleased) {
   Service::LogCapture log;
   int destroyed = 0;
   ThreadLocalObjects locals;
   const TlsSlotId old = (2u << kTlsSlotVersionShift) | 1;
   const TlsSlotId current = (3u << kTlsSlotVersionShift) | 1;
   locals.Set(old, new Probe(&destroyed));
   locals.Set(old, new Probe(&destroyed));  // same version: silently replaced
   EXPECT_TRUE(log.Records().empty());
   EXPECT_EQ(destroyed, 1);

   Ref<Probe> fresh = MakeRef<Probe>(&destroyed);
   locals.Set(current, fresh.GetPtr());
   EXPECT_EQ(destroyed, 2);
   EXPECT_EQ(locals.Get(current), fresh.GetPtr());
   const auto records = log.Records();
   ASSERT_EQ(records.size(), 1u);
   EXPECT_EQ(records[0].level, Service::kLogError);
   EXPECT_EQ(records[0].text.rfind(
                "Found leaked TLS object at index 1. Expected version=3, found version=2, found object=[", 0),
             0u)
      << records[0].text;
}

// A destructor that runs during Clear sets another slot: it must find a fresh vector, and what it
// stored is released when that vector is cleared in turn.
class ReentrantProbe : public ObjectImpl {
public:
   ReentrantProbe(ThreadLocalObjects *locals, TlsSlotId other, int *destroyed)
       : _locals(locals), _other(other), _destroyed(destroyed) {}
   ~ReentrantProbe() override {
      _sizeSeen = _locals->GetSize();
      _locals->Set(_other, new Probe(_destroyed));
      ++*_destroyed;
   }
   static inline size_t _sizeSeen = 99;

private:
   ThreadLocalObjects *_locals;
   TlsSlotId _other;
   int *_destroyed;
};

TEST(ThreadLocalObjects, ClearDetachesBeforeReleasing) {
   int destroyed = 0;
   {
      ThreadLocalObjects locals;
      const TlsSlotId a = (1u << kTlsSlotVersionShift) | 0;
      const TlsSlotId b = (1u << kTlsSlotVersionShift) | 3;
      locals.Set(a, new ReentrantProbe(&locals, b, &destroyed));
      locals.Clear();
      EXPECT_EQ(ReentrantProbe::_sizeSeen, 0u);
      EXPECT_EQ(destroyed, 1);
      EXPECT_NE(locals.Get(b), nullptr);
   }
   EXPECT_EQ(destroyed, 2);
}

TEST(ThreadLocalObjects, ThreadExitReleasesItsObjects) {
   const TlsSlotId id = AllocTlsSlot();
   int destroyed = 0;
   Ref<Probe> kept = MakeRef<Probe>(&destroyed);
   std::thread([&] {
      System::Thread::GetCurrent()->SetLocalObject(id, kept.GetPtr());
      System::Thread::GetCurrent()->SetLocalObject(AllocTlsSlot(), new Probe(&destroyed));
   }).join();
   EXPECT_EQ(kept->GetRefCount(), 1u);
   EXPECT_EQ(destroyed, 1);
   EXPECT_EQ(System::Thread::GetCurrent()->GetLocalObject(id), nullptr);  // per thread
   FreeTlsSlot(id);
}

}  // namespace
