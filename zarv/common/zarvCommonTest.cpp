#include "zarv/common/zarvCommon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/workItems.h"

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
      {"verbose", kLogVerbose}, {"info", kLogInfo},    {"warning", kLogWarning},
      {"VERBOSE", kLogTrivia},  {"debug", kLogTrivia}, {"", kLogTrivia},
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
      // The module loggers start at the level just applied. A log capture leaves a level rule on the
      // loggers it names, which this process keeps, so these are loggers no test captures.
      for (const char *module : {"zarvResultFilter", "vmMonitor"}) {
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

// Start-up of the core runtime runs once per process, so each case runs in a child process of its
// own (the death-test machinery), whose exit status and standard error tell what happened.
class InitBraskTest : public testing::Test {
protected:
   InitBraskTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

   std::string WriteFile(const std::string &name, const std::string &text) {
      std::string path = dir_.path() + "/" + name;
      std::ofstream(path) << text;
      return path;
   }

   // In the child: the start-up's log lines go to standard error too; the exit status is what
   // check gives for the start-up's result and those lines.
   [[noreturn]] static void StartAndExit(const std::string &path,
                                         const std::function<int(bool, const LogCapture &)> &check) {
      Brask::Ref<Brask::Writer> err;
      Brask::System::GetSystemFactory()->CreateErrorWriter(&err);
      GetDefaultLogger()->GetOutput()->AddWriter("stderr", CreatePlainLogWriter(err, kLogTrivia));
      LogCapture capture(std::vector<std::string>{});
      Brask::Ref<Config> tree;
      CreateScratchConfig(tree);
      Brask::Ref<Config::View> root;
      tree->GetRootView(root);
      root->SetBool("log/outputToFiles", false);
      root->SetBool("log/outputToConsole", false);
      root->SetString("log/directory", "/var/log/ravik-test");
      root->SetBool("brask/alertOnMissingQuickExit", false);
      root->SetBool("brask/quickExitInAtExit", false);
      root->SetBool("brask/sysCommand/enable", false);
      bool started = ZarvCommon::InitBrask(tree.GetPtr(), path);
      int status = check(started, capture);
      std::fflush(stderr);
      _exit(status);
   }

   static size_t Count(const LogCapture &capture, const std::string &prefix) {
      size_t count = 0;
      for (const LogCapture::Record &record : capture.Records()) {
         count += record.text.rfind(prefix, 0) == 0 ? 1 : 0;
      }
      return count;
   }

   TempDir dir_;
};

TEST_F(InitBraskTest, AnXmlErrorNamesTheFileAndLine) {
   std::string text = "<config>\n";
   for (int line = 2; line < 12; ++line) {
      text += "  <item>" + std::to_string(line) + "</item>\n";
   }
   text += "  <broken></item>\n</config>\n";
   std::string path = WriteFile("bad.cfg", text);
   EXPECT_EXIT(StartAndExit(path,
                            [&](bool started, const LogCapture &capture) {
                               return !started && Count(capture, "Failed reading " + path + ". Line 12. ") == 1 &&
                                            Count(capture, "Failed reading") == 1
                                         ? 0
                                         : 1;
                            }),
               testing::ExitedWithCode(0), "Failed reading .*bad\\.cfg\\. Line 12\\.");
}

TEST_F(InitBraskTest, AMissingFileFailsTheStartUp) {
   std::string path = dir_.path() + "/absent.cfg";
   EXPECT_EXIT(StartAndExit(path,
                            [&](bool started, const LogCapture &capture) {
                               return !started && Count(capture, "Failed reading " + path + ": ") == 1 ? 0 : 1;
                            }),
               testing::ExitedWithCode(0), "Failed reading .*absent\\.cfg: ");
}

TEST_F(InitBraskTest, PoolThreadsOfTheStartedRuntimeHaveAContext) {
   std::string path = WriteFile("good.cfg", "<config><ravik><tcpPort>8182</tcpPort></ravik></config>\n");
   EXPECT_EXIT(StartAndExit(path,
                            [](bool started, const LogCapture &capture) {
                               if (!started || Count(capture, "Log path: /var/log/ravik-test") != 1) {
                                  return 1;
                               }
                               std::promise<bool> hasContext;
                               ZarvUtil_ScheduleWorkItem(
                                  "probe", [&] { hasContext.set_value(ZarvThreadContext::Get() != nullptr); });
                               std::future<bool> answer = hasContext.get_future();
                               if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                                  return 2;
                               }
                               return answer.get() ? 0 : 3;
                            }),
               testing::ExitedWithCode(0), "Log path: ");
}

class RootErrorTest : public ZarvTesting::AppTest {};

class UnrecoverableError : public VmRootError {
public:
   using VmRootError::VmRootError;
   bool IsUnrecoverable() const override { return true; }
   std::string GetTypeName() const override { return "DiskGone"; }
};

TEST_F(RootErrorTest, ARecoverableErrorIsLoggedOnceAndReturns) {
   VmRootError error(7, "lost the thread", "frame 1");
   EXPECT_EQ(error.Describe(), "Error[VmRootError] (7) lost the thread");
   LogCapture capture({"zarvCommon"});
   ZarvCommon::HandleRootError(error, std::this_thread::get_id());
   EXPECT_THAT(ZarvTesting::Texts(capture, kLogError, "zarvCommon"),
               testing::ElementsAre("Unhandled VmRootError: lost the thread  Error[VmRootError] (7) lost the thread "
                                    "Backtrace:\nframe 1"));
}

using ZarvTesting::CopyLogToStandardError;

TEST_F(RootErrorTest, CrashOnErrorStopsTheProcess) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         CopyLogToStandardError();
         ScopedSetting crash("debug.crashOnError", "true");
         ZarvCommon::HandleRootError(VmRootError(1, "bad", ""), std::this_thread::get_id());
      },
      "PANIC .*zarvCommon\\.cpp:[0-9]+");
}

TEST_F(RootErrorTest, AnUnrecoverableErrorStopsTheProcess) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         CopyLogToStandardError();
         ZarvCommon::HandleRootError(UnrecoverableError(2, "disk gone", "frame 9"), std::this_thread::get_id());
      },
      "Unrecoverable VmRootError: Error\\[DiskGone\\] \\(2\\) disk gone Backtrace: (.|\n)*frame 9(.|\n)*"
      "stopping the .* service\\. Error: Error\\[DiskGone\\](.|\n)*Unrecoverable VmRootError\\. Panic!");
}

}  // namespace
