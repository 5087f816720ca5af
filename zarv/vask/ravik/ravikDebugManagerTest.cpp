#include "zarv/vask/ravik/ravikDebugManager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vask/vaskTypes.h"

namespace {

using Brask::Ref;

Ref<Vask::DebugData> Data(const std::string &code) {
   Ref<Vask::ClusterFileIODebugData> data(new Vask::ClusterFileIODebugData());
   data->writeErrorCode = code;
   return data;
}

Ref<RavikDebugManager> Make() { return Ref<RavikDebugManager>(new RavikDebugManager("ravikDebugManager")); }

TEST(RavikDebugManagerTest, TagsKeepTheirLatestData) {
   Ref<RavikDebugManager> manager = Make();
   Ref<Vask::DebugData> first = Data("EIO"), second = Data("ENOSPC");
   manager->EnableTag("ClusterFileIO_WritesFail", first.GetPtr());
   manager->EnableTag("ClusterFileIO_WritesFail", second.GetPtr());
   EXPECT_TRUE(manager->IsTagEnabled("ClusterFileIO_WritesFail"));
   Ref<Vask::DebugData> read;
   manager->GetTagData("ClusterFileIO_WritesFail", read);
   // The stored object itself, not a copy.
   EXPECT_EQ(read.GetPtr(), second.GetPtr());
   // The replaced data is released.
   EXPECT_EQ(first->GetRefCount(), 1);

   // Without data the tag is on and has none; any name is a tag.
   manager->EnableTag("any tag name", nullptr);
   EXPECT_TRUE(manager->IsTagEnabled("any tag name"));
   manager->GetTagData("any tag name", read);
   EXPECT_EQ(read.GetPtr(), nullptr);
   EXPECT_FALSE(manager->IsTagEnabled("ClusterFileIO_ReadsFail"));
   manager->GetTagData("ClusterFileIO_ReadsFail", read);
   EXPECT_EQ(read.GetPtr(), nullptr);
}

TEST(RavikDebugManagerTest, DisableAndResetOfAbsentTagsAreSilent) {
   Ref<RavikDebugManager> manager = Make();
   manager->DisableTag("ClusterFileIO_ReadsFail");
   manager->Reset();

   Ref<Vask::DebugData> data = Data("EIO");
   manager->EnableTag("ClusterFileIO_ReadsFail", data.GetPtr());
   manager->EnableTag("ClusterFileIO_WritesFail", nullptr);
   manager->DisableTag("ClusterFileIO_ReadsFail");
   EXPECT_FALSE(manager->IsTagEnabled("ClusterFileIO_ReadsFail"));
   EXPECT_TRUE(manager->IsTagEnabled("ClusterFileIO_WritesFail"));
   EXPECT_EQ(data->GetRefCount(), 1);
   manager->DisableTag("ClusterFileIO_ReadsFail");

   manager->EnableTag("ClusterFileIO_ReadsFail", data.GetPtr());
   manager->Reset();
   EXPECT_FALSE(manager->IsTagEnabled("ClusterFileIO_ReadsFail"));
   EXPECT_FALSE(manager->IsTagEnabled("ClusterFileIO_WritesFail"));
   EXPECT_EQ(data->GetRefCount(), 1);
}

// Eight threads each switch their own tag and a shared one; every thread's own tag ends as it left
// it, and the data read back is always one that some thread stored.
TEST(RavikDebugManagerTest, ConcurrentCallersSeeAConsistentTable) {
   Ref<RavikDebugManager> manager = Make();
   constexpr int kThreads = 8;
   constexpr int kRounds = 2000;
   std::vector<Ref<Vask::DebugData>> data;
   for (int t = 0; t < kThreads; ++t) {
      data.push_back(Data("code-" + std::to_string(t)));
   }
   std::vector<std::thread> threads;
   std::vector<int> bad(kThreads, 0);
   for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
         std::string own = "tag-" + std::to_string(t);
         for (int round = 0; round < kRounds; ++round) {
            manager->EnableTag(own, data[t].GetPtr());
            manager->EnableTag("shared", data[t].GetPtr());
            Ref<Vask::DebugData> read;
            manager->GetTagData(own, read);
            bad[t] += read.GetPtr() != data[t].GetPtr();
            manager->GetTagData("shared", read);
            bool known = false;
            for (const auto &d : data) {
               known = known || read.GetPtr() == d.GetPtr() || read.GetPtr() == nullptr;
            }
            bad[t] += !known;
            if (round % 2 == 1) {
               manager->DisableTag(own);
               bad[t] += manager->IsTagEnabled(own);
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(bad[t], 0) << "thread " << t;
      EXPECT_FALSE(manager->IsTagEnabled("tag-" + std::to_string(t)));
   }
   EXPECT_TRUE(manager->IsTagEnabled("shared"));
   manager->Reset();
   for (const auto &d : data) {
      EXPECT_EQ(d->GetRefCount(), 1);
   }
}

// Once per process, as the start sequence does: the served id is registered only once.
TEST(RavikDebugManagerTest, InitMakesTheProcessWideManager) {
   ASSERT_TRUE(RavikDebugManager::Init());
   Ref<RavikDebugManager> manager = RavikDebugManager::Get();
   ASSERT_NE(manager.GetPtr(), nullptr);
   EXPECT_EQ(manager->_GetMoRef()->GetId(), "ravikDebugManager");
   EXPECT_FALSE(manager->IsTagEnabled("ClusterFileIO_ReadsFail"));
}

}  // namespace
