// The served log-service manager over the process's real logger registry.

#include "zarv/vask/ravik/logsvcManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::Logger;
using testing::ElementsAre;

// Gives each test four loggers at info with overlapping names: "Clus" begins all four, while
// "Cluster" begins three of them but not "Clus". That is what lets a test tell an exact match from
// a prefix match.
class LogsvcManagerTest : public ZarvTesting::AppTest {
protected:
   LogsvcManagerTest() {
      Pektra::InitTypeSystem();
      for (const char *name : {"Cluster", "ClusterX", "ClusterManagerLog", "Clus"}) {
         loggers_[name] = Brask::Service::CreateLogger(name, Brask::Service::kLogInfo);
      }
      // Init alone does not serve the object; the test that needs it served calls Register itself.
      EXPECT_TRUE(LogsvcManager::Init());
      manager_ = LogsvcManager::GetInstance();
   }
   // One rule for the prefix "Clus" is enough, since it also covers the "ClusterLater" logger that
   // a test makes.
   ~LogsvcManagerTest() override {
      // The rules stay in the registry for loggers made later: put them back as they were.
      Brask::Service::SetLoggerLevel("Clus", "info", true);
      // Works as well after a test that has already released the object: GetInstance is then empty
      // and nothing is withdrawn.
      LogsvcManager::ReleaseForTest();
   }

   // Reads the levels from the logger objects themselves and not through the manager, so that
   // SetLogLevel is checked independently of GetLoggers.
   std::map<std::string, std::string> Levels() {
      std::map<std::string, std::string> levels;
      for (const auto &[name, logger] : loggers_) {
         levels[name] = logger->GetLevelName();
      }
      return levels;
   }
   // Keeps the order in which the manager listed the loggers, so a test can check the order too.
   std::vector<std::pair<std::string, std::string>> Listed(const std::string &prefix) {
      Ref<Pektra::DataArray<Vask::LogsvcManager::LogInfo>> list;
      manager_->GetLoggers(prefix, list);
      std::vector<std::pair<std::string, std::string>> out;
      for (uint32_t i = 0; list && i < list->GetLength(); ++i) {
         out.emplace_back(list->Get(i)->name, list->Get(i)->logLevel);
      }
      return out;
   }

   std::map<std::string, Ref<Logger>> loggers_;
   Ref<LogsvcManager> manager_;
};

TEST_F(LogsvcManagerTest, ALevelGoesToTheNamedLoggerOrToEveryLoggerOfThePrefix) {
   using Map = std::map<std::string, std::string>;
   // Without the prefix flag only the exact name matches: "ClusterX" stays at info although it
   // begins with "Cluster".
   manager_->SetLogLevel("Cluster", "verbose", false);
   EXPECT_EQ(Levels(),
             (Map{{"Clus", "info"}, {"Cluster", "verbose"}, {"ClusterManagerLog", "info"}, {"ClusterX", "info"}}));
   manager_->SetLogLevel("Cluster", "trivia", true);
   EXPECT_EQ(Levels(),
             (Map{{"Clus", "info"}, {"Cluster", "trivia"}, {"ClusterManagerLog", "trivia"}, {"ClusterX", "trivia"}}));
   // Not a level name: nothing changes, and the call does not fail.
   for (const char *level : {"loud", "", "VERBOSE"}) {
      manager_->SetLogLevel("Clus", level, true);
   }
   EXPECT_EQ(Levels(),
             (Map{{"Clus", "info"}, {"Cluster", "trivia"}, {"ClusterManagerLog", "trivia"}, {"ClusterX", "trivia"}}));
   // The rule stays for a logger made later.
   Ref<Logger> later = Brask::Service::CreateLogger("ClusterLater");
   // No level was given when this logger was made, so "trivia" can only come from the "Cluster"
   // prefix rule set above. It also shows that the refused level texts for "Clus" left that rule
   // in place.
   EXPECT_EQ(later->GetLevelName(), "trivia");
}

TEST_F(LogsvcManagerTest, TheLoggersOfAPrefixAreListedByNameWithTheirLevels) {
   manager_->SetLogLevel("ClusterX", "error", false);
   EXPECT_THAT(Listed("Cluster"), ElementsAre(std::pair<std::string, std::string>{"Cluster", "info"},
                                              std::pair<std::string, std::string>{"ClusterManagerLog", "info"},
                                              std::pair<std::string, std::string>{"ClusterX", "error"}));
   EXPECT_TRUE(Listed("zzz").empty());
   std::vector<std::pair<std::string, std::string>> all = Listed("");
   // The process has loggers besides the fixture's four, such as "Default", so the size is
   // compared with the registry's own count and not with a fixed number.
   EXPECT_EQ(all.size(), Brask::Service::GetLoggers("").size());
   EXPECT_THAT(all, testing::Contains(testing::Key("Default")));
}

TEST_F(LogsvcManagerTest, TheStartStepsMakeOneObjectAndServeIt) {
   EXPECT_EQ(manager_->_GetMoRef()->GetId(), "ravikLogServiceManager");
   EXPECT_TRUE(LogsvcManager::Register());
   Ref<Pektra::ManagedObject> found;
   ASSERT_TRUE(ZarvPektra::FindMo(manager_->_GetMoRef(), found));
   // Both sides are compared as the base type that FindMo returns, because the manager has more
   // than one base class and their addresses can differ.
   EXPECT_EQ(found.GetPtr(), static_cast<Pektra::ManagedObject *>(manager_.GetPtr()));
   LogsvcManager::ReleaseForTest();
   EXPECT_FALSE(LogsvcManager::GetInstance());
   EXPECT_FALSE(LogsvcManager::Register());
}

}  // namespace
