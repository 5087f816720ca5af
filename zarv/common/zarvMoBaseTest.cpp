#include "zarv/common/zarvMoBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "provtest/provtestTypes.h"
#include "zarv/common/zarvTestSupport.h"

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

class ZarvMoBaseTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      Pektra::InitTypeSystem();
      entity = new Entity();
      entity->AddChangeListener(listener.GetPtr(), &watched);
   }
   void TearDown() override { ZarvMoBase::SetSoapLayerStarted(false); }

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

   ZarvMoBase::SetSoapLayerStarted(true);
   entity->WriteLock();
   entity->NotifyAssign(Pektra::KeyedPropertyPath("name"));
   entity->Unlock();
   EXPECT_EQ(Entries(), 1u);
   EXPECT_EQ(listener->calls, 1);
}

TEST_F(ZarvMoBaseTest, PropertyCacheIsOnWithoutASetting) { EXPECT_TRUE(ZarvMoBase::IsPropCacheEnabled()); }

}  // namespace
