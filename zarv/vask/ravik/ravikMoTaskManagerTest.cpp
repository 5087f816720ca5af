// The served task manager over the long-running operations' real task lists: what "recentTask"
// lists, what a SOAP client gets for everything else, and what a property collector's client sees.

#include "zarv/vask/ravik/ravikMoTaskManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/ravikAdapterServer.h"
#include "zarv/vask/ravik/ravikServiceTestSupport.h"

namespace {

using Brask::Ref;
using testing::HasSubstr;

// Runs until the test lets it go.
class HeldLro : public ZarvLRO {
public:
   explicit HeldLro(const std::string &session)
       : ZarvLRO("", true, "TestLRO", "", ScheduleKey("session", session), 0, false, nullptr,
                 LroQueueKind::ShortRunning) {}
   void Run() override {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_running;
      _changed.notify_all();
      _changed.wait(lock, [this] { return _released; });
   }
   bool WaitRunning() {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, std::chrono::seconds(60), [this] { return _running > 0; });
   }
   void Release() {
      std::lock_guard<std::mutex> lock(_mutex);
      _released = true;
      _changed.notify_all();
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   int _running = 0;
   bool _released = false;
};

class RavikMoTaskManagerTest : public ZarvTesting::AppTest {
protected:
   RavikMoTaskManagerTest() {
      Pektra::InitTypeSystem();
      ZarvPektra::RegisterMo(manager_.GetPtr());
      ZarvLRO::SetTaskManager(manager_.GetPtr());
      ZarvTesting::ScopedSetting threads("task.maxThreads", "8");
      ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
   }
   ~RavikMoTaskManagerTest() override {
      for (const Ref<HeldLro> &lro : held_) {
         lro->Release();
      }
      EXPECT_TRUE(ZarvTesting::Eventually([] { return ZarvLroList::GetWorkerCount() == 0; }));
      ZarvLroList::ResetForTest();
      ZarvLRO::SetTaskManager(nullptr);
      ResetLroSettingsForTest();
      ZarvPektra::UnregisterMo(manager_.GetPtr());
   }

   // A listed task that runs until the test ends.
   Ref<HeldLro> Hold(const std::string &session) {
      Ref<HeldLro> lro(new HeldLro(session));
      held_.push_back(lro);
      EXPECT_TRUE(ZarvLroList::Queue(lro.GetPtr()));
      EXPECT_TRUE(lro->WaitRunning());
      return lro;
   }

   std::vector<std::string> RecentTaskIds() {
      Ref<Pektra::DataArray<Pektra::MoRef>> tasks;
      manager_->GetRecentTask(tasks);
      std::vector<std::string> ids;
      for (uint32_t i = 0; tasks && i < tasks->GetLength(); ++i) {
         ids.push_back(tasks->Get(i)->GetId());
      }
      return ids;
   }

   Ref<RavikMoTaskManager> manager_{new RavikMoTaskManager()};
   std::vector<Ref<HeldLro>> held_;
};

TEST_F(RavikMoTaskManagerTest, OnlyRecentTaskIsNeverCachedInAnyLetterCase) {
   struct Case {
      const char *path;
      bool cacheable;
   };
   for (const Case &c :
        {Case{"recentTask", false}, Case{"RECENTTASK", false}, Case{"recenttask", false},
         Case{"recentTask[\"task-1\"]", true}, Case{"recentTasks", true}, Case{"maxCollector", true}, Case{"", true}}) {
      EXPECT_EQ(manager_->IsPropertyCacheable(c.path), c.cacheable) << c.path;
   }
   EXPECT_EQ(manager_->GetMutex().GetName(), "ZarvMoMutexed(tamsk.TaskManager)#ravikTaskManager");
}

// A SOAP client on a real socket: the running operations' tasks, and the refusals.
TEST_F(RavikMoTaskManagerTest, ASoapClientReadsTheRunningTasksAndIsRefusedEverythingElse) {
   // The agent's adapter server runs these calls as operations, which need the host connection.
   Ref<RavikAdapterServer> server(new RavikAdapterServer());
   ZarvPektra::Init(server.GetPtr());
   RavikInvtHost::SetConnectedForTest(true);
   TempDir root;
   ZarvTesting::ScopedSetting rootSetting("zarvd.webServerRoot", root.path());
   int port = ZarvTesting::ServeVersionOnFreePort("tamsk.version.version1");
   auto call = [&](const std::string &method, const std::string &arguments) {
      return ZarvTesting::SoapPost(port,
                                   "<" + method +
                                      " xmlns=\"urn:tamsk25\"><_this type=\"TaskManager\">ravikTaskManager"
                                      "</_this>" +
                                      arguments + "</" + method + ">",
                                   "\"urn:tamsk25/2.5u2\"");
   };

   EXPECT_TRUE(RecentTaskIds().empty());
   Ref<HeldLro> first = Hold("s-1");
   Ref<HeldLro> second = Hold("s-2");
   std::string recent = call("Fetch", "<prop>recentTask</prop>");
   EXPECT_THAT(recent, HasSubstr("200 OK"));
   std::vector<std::string> listed;
   std::regex task("type=\"Task\"[^>]*>([^<]*)<");
   for (std::sregex_iterator it(recent.begin(), recent.end(), task), end; it != end; ++it) {
      listed.push_back((*it)[1]);
   }
   EXPECT_THAT(listed, testing::UnorderedElementsAre(first->GetTaskIdRef(), second->GetTaskIdRef())) << recent;
   for (const std::string &id : listed) {
      EXPECT_FALSE(id.empty()) << recent;
   }

   const std::string refusals[] = {
      call("Fetch", "<prop>maxCollector</prop>"),
      call("Fetch", "<prop>description</prop>"),
      call("CreateTask", "<obj type=\"Folder\">folder-1</obj><taskTypeId>t</taskTypeId><cancelable>false</cancelable>"),
      call("CreateTaskWithEntityName",
           "<obj type=\"Folder\">folder-1</obj><taskTypeId>t</taskTypeId>"
           "<cancelable>false</cancelable><entityName>vm-42</entityName>"),
      call("CreateCollector", "<filter/>"),
   };
   for (const std::string &answer : refusals) {
      EXPECT_THAT(answer, HasSubstr("NotSupported")) << answer;
      EXPECT_THAT(answer, testing::Not(HasSubstr("200 OK"))) << answer;
   }

   ZarvTesting::StopServing();
   RavikInvtHost::SetConnectedForTest(false);
}

TEST_F(RavikMoTaskManagerTest, ACollectorsClientSeesANewTaskJoinTheList) {
   // The journal records changes only while the SOAP layer serves.
   ZarvPektra::SetWebServiceStartedForTest(true);
   Ref<HeldLro> before = Hold("s-1");
   RavikServiceTesting::PropertyWatch watch(manager_->_GetMoRef(), "tamsk.TaskManager", {"recentTask"},
                                            Pektra::GetManagedType<Tamsk::TaskManager>(), "createTask");
   EXPECT_TRUE(watch.Changes().empty());
   Ref<HeldLro> added = Hold("s-2");
   EXPECT_THAT(watch.Changes(), testing::ElementsAre("add recentTask[\"" + added->GetTaskIdRef() + "\"]"));
   EXPECT_THAT(RecentTaskIds(), testing::UnorderedElementsAre(before->GetTaskIdRef(), added->GetTaskIdRef()));
   ZarvPektra::SetWebServiceStartedForTest(false);
}

}  // namespace
