#include "zarv/common/zarvMoBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "provtest/provtestTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvPektra.h"

namespace {

class CountingListener : public Pektra::ChangeListener, public Brask::ObjectImpl {
public:
   void NotifyChange(Pektra::MoRef *, bool) override { ++calls; }
   std::atomic<int> calls{0};
};

class Entity : public Provtest::Entity, public ZarvMoBase {
public:
   Entity() : ZarvMoBase("entity-9") {}
   void GetName(std::string &result) override { result = "host-17.example"; }
   void GetParent(Brask::Ref<Pektra::MoRef> &result) override { result = nullptr; }
};

// The counter's total under a statistic name of the calling thread's builder, or -1 without one.
int64_t Total(const std::string &name) {
   const auto &accumulators = ZarvProfiler::GetThreadStatsBuilder().GetAccumulators();
   auto it = accumulators.find(name);
   if (it == accumulators.end()) {
      return -1;
   }
   auto *counter = dynamic_cast<Brask::PerfCounter::LwCounter *>(it->second.GetPtr());
   return counter != nullptr ? counter->GetTotal() : -1;
}

class ZarvMoBaseTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      ZarvProfiler::GetThreadStatsBuilder().Reset();
      Pektra::InitTypeSystem();
      entity = new Entity();
      entity->AddChangeListener(listener.GetPtr(), &watched);
   }
   void TearDown() override {
      ZarvPektra::SetWebServiceStartedForTest(false);
      ZarvMoBase::ResetPropCacheForTest();
      ZarvProfiler::GetThreadStatsBuilder().Reset();
   }

   size_t Entries() {
      return static_cast<Pektra::PropertyJournalImpl *>(entity->GetJournal())->GetEntriesForTest().size();
   }

   Brask::Ref<Entity> entity;
   Brask::Ref<CountingListener> listener{new CountingListener()};
   Pektra::PropertyPathSet watched{"name"};
};

TEST_F(ZarvMoBaseTest, ChangesAreJournaledOnlyOnceTheSoapLayerRuns) {
   entity->NotifyAssign(Pektra::KeyedPropertyPath("name"));
   EXPECT_EQ(Entries(), 0u);
   EXPECT_EQ(listener->calls, 0);
   EXPECT_TRUE(ZarvProfiler::GetThreadStatsBuilder().GetAccumulators().empty());

   ZarvPektra::SetWebServiceStartedForTest(true);
   entity->WriteLock();
   entity->NotifyAssign(Pektra::KeyedPropertyPath("name"));
   entity->Unlock();
   EXPECT_EQ(Entries(), 1u);
   EXPECT_EQ(listener->calls, 1);
   EXPECT_EQ(Total("/InventoryStats/PropertyStats/RecordAssign/Count"), 1);
   EXPECT_EQ(Total("/InventoryStats/PropertyStats/RecordAssign/Class='provtest.Entity'/PropertyPath='name'/Count"), 1);
   EXPECT_EQ(ZarvProfiler::GetThreadStatsBuilder().GetAccumulators().size(), 2u);
}

TEST(ZarvMoBaseStatsPath, KeySelectorsAreEmptied) {
   struct Case {
      const char *path, *counted;
   };
   const Case cases[] = {
      {"a[\"x\"].b[3]", "a[].b[]"},
      {"name", "name"},
      {"vm[\"vm-42\"].config", "vm[].config"},
      {"a[1].b[2", "a[].b[2"},  // a bracket that is never closed stays with what follows
      {"a[]", "a[]"},
      {"", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ZarvMoBase::StatsPath(c.path), c.counted) << c.path;
   }
}

TEST_F(ZarvMoBaseTest, PropertyCacheSwitchIsReadOnceForTheRun) {
   EXPECT_TRUE(ZarvMoBase::IsPropCacheEnabled());
   ZarvMoBase::ResetPropCacheForTest();
   {
      // Not a boolean: every call reads again, and fails again.
      ZarvTesting::ScopedSetting maybe("zarvd.enablePropCache", "maybe");
      EXPECT_THROW(ZarvMoBase::IsPropCacheEnabled(), Brask::NumberFormatException);
      EXPECT_THROW(ZarvMoBase::IsPropCacheEnabled(), Brask::NumberFormatException);
   }
   ZarvTesting::ScopedSetting off("zarvd.enablePropCache", "FALSE");
   EXPECT_FALSE(ZarvMoBase::IsPropCacheEnabled());
   ZarvTesting::ScopedSetting on("zarvd.enablePropCache", "true");
   EXPECT_FALSE(ZarvMoBase::IsPropCacheEnabled());
}

}  // namespace
