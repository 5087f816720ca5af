#include "tamsk/lib/brask/main/panic.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "lib/misc/libPanic.h"
#include "lib/misc/productState.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"

using namespace Brask;
using namespace Brask::Service;

namespace {

TEST(PanicTest, ProgramExportsItUnderItsCName) {
   EXPECT_EQ(dlsym(RTLD_DEFAULT, "Panic"), reinterpret_cast<void *>(&Panic));
}

TEST(PanicDeathTest, LogsTheMessageAndABacktrace) {
   EXPECT_DEATH(Panic("NOT_REACHED %s:%d\n", "cluster.cpp", 42),
                "Panic: NOT_REACHED cluster.cpp:42\n(.|\n)*Backtrace:\n(.|\n)*backtrace\\[00\\]");
}

// The C base library has its own entry, which the runtime points at this Panic when it starts.
TEST(PanicDeathTest, TheCBaseLibrarysEntryEndsInThisPanic) {
   EXPECT_DEATH(LibPanic("NOT_REACHED %s:%d\n", "uuid/uuid.c", 32),
                "Panic: NOT_REACHED uuid/uuid.c:32\n(.|\n)*Backtrace:\n(.|\n)*backtrace\\[00\\]");
}

TEST(PanicDeathTest, LongMessageIsCutTo4095Bytes) {
   std::string longText(5000, 'p');
   EXPECT_DEATH(Panic("%s", longText.c_str()), "Panic: " + std::string(4095, 'p') + "\n--> Backtrace");
}

class CLogBridgeTest : public ::testing::Test {
protected:
   void SetUp() override {
      sink = CreateStringWriter();
      GetDefaultLogger()->GetOutput()->AddWriter("bridgeCapture", CreatePlainLogWriter(Ref<Writer>(sink), kLogTrivia));
      SetLoggerLevel("Kestrum", "trivia", false);
      SetLoggerLevel("Libs", "trivia", false);
   }
   void TearDown() override {
      ProductState_SetCapabilities(0);
      Ref<LogWriter> removed;
      GetDefaultLogger()->GetOutput()->RemoveWriter("bridgeCapture", &removed);
   }
   std::string Bridge(int level, const char *text) {
      sink->Clear();
      std::string message(text);
      BridgeCLogMessage(level, message.data());
      return sink->GetString();
   }

   Ref<StringWriter> sink;
};

TEST_F(CLogBridgeTest, MessagesAreRoutedByPrefixAtTheMappedLevel) {
   EXPECT_NE(Bridge(110, "hello\n").find(" error -["), std::string::npos);
   EXPECT_NE(Bridge(110, "hello\n").find("sub=Libs] hello\n"), std::string::npos);
   EXPECT_EQ(Bridge(110, "hello\n").find("hello\n--> "), std::string::npos);
   EXPECT_NE(Bridge(125, "KESTRUM-1 all good").find(" info -["), std::string::npos);
   EXPECT_NE(Bridge(125, "KESTRUM-1 all good").find("sub=Kestrum] KESTRUM-1 all good\n"), std::string::npos);
   EXPECT_EQ(Bridge(125, "OvhdMem busMem PGAR is 2 level with 3"), "");
   EXPECT_EQ(Bridge(125, "OvhdMem busMem PGAR is 1 level with 3"), "");
}

TEST_F(CLogBridgeTest, HarmlessKestrumMessagesDropToTriviaWithTheCapability) {
   ProductState_SetCapabilities(2);
   EXPECT_NE(Bridge(125, "KESTRUM-1 all good").find(" trivia -["), std::string::npos);
   EXPECT_NE(Bridge(125, "KESTRUM-1 step Failed").find(" info -["), std::string::npos);
   EXPECT_NE(Bridge(125, "KESTRUM-1 is not here").find(" info -["), std::string::npos);
   EXPECT_NE(Bridge(125, "other all good").find(" info -["), std::string::npos);
}

TEST_F(CLogBridgeTest, LoggerLevelFiltersBridgedMessages) {
   SetLoggerLevel("Libs", "warning", false);
   EXPECT_EQ(Bridge(125, "quiet"), "");
   EXPECT_NE(Bridge(115, "loud").find(" warning -["), std::string::npos);
}

TEST(CLogLevelTest, LevelsMapToFrameworkLevels) {
   struct Case {
      int cLevel;
      int level;
   } cases[] = {{90, kLogInfo},     {100, kLogInfo},   {105, kLogPanic}, {110, kLogError},
                {115, kLogWarning}, {120, kLogInfo},   {125, kLogInfo},  {130, kLogVerbose},
                {135, kLogTrivia},  {136, kLogTrivia}, {150, kLogTrivia}};
   for (const Case &c : cases) {
      EXPECT_EQ(CLogLevelToLogLevel(c.cLevel), c.level) << c.cLevel;
   }
}

}  // namespace
