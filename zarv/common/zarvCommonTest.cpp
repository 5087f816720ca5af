#include "zarv/common/zarvCommon.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using namespace Brask::Service;
using ZarvTesting::ScopedSetting;

// Every case starts with logging not yet set up and the default logger at info.
class InitLoggingTest : public ZarvTesting::AppTest {
protected:
   InitLoggingTest() {
      ZarvCommon::ResetLoggingForTest();
      GetDefaultLogger()->level = kLogInfo;
   }
   ~InitLoggingTest() override {
      ZarvCommon::ResetLoggingForTest();
      GetDefaultLogger()->level = kLogInfo;
      ZarvCommon::InitLogging("");
   }
};

TEST_F(InitLoggingTest, LevelNameMustMatchExactly) {
   struct Case {
      const char *level;
      int32_t expected;
   };
   const Case cases[] = {
      {"verbose", kLogVerbose}, {"info", kLogInfo},     {"warning", kLogWarning},
      {"VERBOSE", kLogTrivia},  {"debug", kLogTrivia},  {"", kLogTrivia},
   };
   for (const Case &c : cases) {
      ZarvCommon::ResetLoggingForTest();
      // From trivia, so that any line about the level would be seen.
      GetDefaultLogger()->level = kLogTrivia;
      ScopedSetting level("log.level", c.level);
      {
         LogCapture capture(std::vector<std::string>{});  // leaves the levels alone
         ASSERT_TRUE(ZarvCommon::InitLogging("ravik"));
         for (const LogCapture::Record &record : capture.Records()) {
            EXPECT_EQ(record.text.find("level"), std::string::npos) << record.text;
         }
      }
      EXPECT_EQ(GetDefaultLogger()->level, c.expected) << c.level;
      // The module loggers start at the level just applied (these have no level rules of tests).
      for (const char *module : {"zarvCrypt", "zarvLro", "vmMonitor", "Pektra"}) {
         Logger *logger = ZarvCommon::GetModuleLogger(module);
         EXPECT_EQ(logger->GetName(), module);
         EXPECT_EQ(logger->level, c.expected) << c.level << " " << module;
      }
   }
}

TEST_F(InitLoggingTest, WithoutTheSettingTheLevelIsInfo) {
   GetDefaultLogger()->level = kLogTrivia;
   ASSERT_TRUE(ZarvCommon::InitLogging(""));
   EXPECT_EQ(GetDefaultLogger()->level, kLogInfo);
}

TEST_F(InitLoggingTest, SecondCallChangesNothing) {
   ScopedSetting level("log.level", "verbose");
   ASSERT_TRUE(ZarvCommon::InitLogging("ravik"));
   Logger *first = ZarvCommon::GetModuleLogger("zarvLro");
   GetDefaultLogger()->level = kLogError;
   ZarvTesting::Settings().SetString("log/level", "trivia");
   EXPECT_TRUE(ZarvCommon::InitLogging("ravik"));
   EXPECT_EQ(GetDefaultLogger()->level, kLogError);
   EXPECT_EQ(ZarvCommon::GetModuleLogger("zarvLro"), first);
   EXPECT_EQ(first->level, kLogVerbose);
}

TEST(ModuleLoggers, UnknownNamesGetTheDefaultLogger) {
   ZarvTesting::Settings();
   EXPECT_EQ(ZarvCommon::GetModuleLogger("Cluster"), GetDefaultLogger());
   EXPECT_NE(ZarvCommon::GetModuleLogger("UtilEx"), GetDefaultLogger());
}

}  // namespace
