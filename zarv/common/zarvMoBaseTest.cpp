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

class Task : public Provtest::Task, public ZarvMoBase {
public:
   Task() : ZarvMoBase("task-9") {}
   void GetState(std::string &result) override { result = "running"; }
};

class ZarvMoBaseTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      Pektra::InitTypeSystem();
      task = new Task();
      task->AddChangeListener(listener.GetPtr(), &watched);
   }
   void TearDown() override { ZarvMoBase::SetSoapLayerStarted(false); }

   size_t Entries() {
      return static_cast<Pektra::PropertyJournalImpl *>(task->GetJournal())->GetEntriesForTest().size();
   }

   Brask::Ref<Task> task;
   Brask::Ref<CountingListener> listener{new CountingListener()};
   Pektra::PropertyPathSet watched{"state"};
};

TEST_F(ZarvMoBaseTest, ChangesAreJournaledOnlyOnceTheSoapLayerRuns) {
   task->NotifyAssign(Pektra::KeyedPropertyPath("state"));
   EXPECT_EQ(Entries(), 0u);
   EXPECT_EQ(listener->calls, 0);

   ZarvMoBase::SetSoapLayerStarted(true);
   task->WriteLock();
   task->NotifyAssign(Pektra::KeyedPropertyPath("state"));
   task->Unlock();
   EXPECT_EQ(Entries(), 1u);
   EXPECT_EQ(listener->calls, 1);
}

TEST_F(ZarvMoBaseTest, PropertyCacheIsOnWithoutASetting) { EXPECT_TRUE(ZarvMoBase::IsPropCacheEnabled()); }

}  // namespace
