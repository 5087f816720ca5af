#include "zarv/public/zarvLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using namespace Brask::Service;
using ZarvTesting::Eventually;
using ZarvTesting::Texts;

class ZarvdLogEventTest : public ZarvTesting::AppTest {
protected:
   // The events of the test, told from other lines of the program by their prefix.
   std::vector<std::string> Logged(int level) const {
      std::vector<std::string> events;
      for (const std::string &text : Texts(capture_, level, "Default")) {
         if (text.compare(0, 3, "ev:") == 0) {
            events.push_back(text);
         }
      }
      return events;
   }

   LogCapture capture_;
};

TEST_F(ZarvdLogEventTest, SeverityCodesMapToLevels) {
   struct Case {
      int32_t severity;
      int level;
   };
   const Case cases[] = {{-2, kLogTrivia}, {-1, kLogVerbose}, {11, kLogInfo}, {12, kLogWarning}, {13, kLogError}};
   for (const Case &c : cases) {
      capture_.Clear();
      ZarvdLogEvent(c.severity, "ev:event %d", c.severity);
      EXPECT_EQ(Logged(c.level), std::vector<std::string>{"ev:event " + std::to_string(c.severity)}) << c.severity;
   }
}

TEST_F(ZarvdLogEventTest, BelowTheDefaultLoggersLevelNothingIsWritten) {
   GetDefaultLogger()->level = kLogWarning;
   ZarvdLogEvent(11, "ev:info");
   ZarvdLogEvent(-2, "ev:trivia");
   ZarvdLogEvent(12, "ev:warning");
   GetDefaultLogger()->level = kLogTrivia;
   EXPECT_TRUE(Logged(kLogInfo).empty());
   EXPECT_TRUE(Logged(kLogTrivia).empty());
   EXPECT_EQ(Logged(kLogWarning), std::vector<std::string>{"ev:warning"});
}

TEST_F(ZarvdLogEventTest, TextIsNotFormattedASecondTime) {
   ZarvdLogEvent(11, "ev:%s", "100% of vm-42 %1 %%");
   ZarvdLogEvent(11, "ev:%d%%", 50);
   EXPECT_EQ(Logged(kLogInfo), (std::vector<std::string>{"ev:100% of vm-42 %1 %%", "ev:50%"}));
}

TEST_F(ZarvdLogEventTest, LongTextFromStringsIsLoggedWhole) {
   std::string text(10000, 'a');
   text[9999] = 'z';
   ZarvdLogEvent(11, "ev:%s", text.c_str());
   EXPECT_EQ(Logged(kLogInfo), std::vector<std::string>{"ev:" + text});

   capture_.Clear();
   std::string half(5000, 'b');
   ZarvdLogEvent(11, "ev:[%s|%5s|%d|%s]", half.c_str(), "x", 7, half.c_str());
   EXPECT_EQ(Logged(kLogInfo), std::vector<std::string>{"ev:[" + half + "|    x|7|" + half + "]"});
}

TEST_F(ZarvdLogEventTest, LongTextWithUnknownConversionsIsCutAtTheBuffer) {
   // A length modifier is beyond the size estimate, so the text stays as the buffer holds it.
   std::string format = "ev:" + std::string(9987, 'c');
   format += "%ld";
   ZarvdLogEvent(11, format.c_str(), 1234567890L);
   std::vector<std::string> logged = Logged(kLogInfo);
   ASSERT_EQ(logged.size(), 1u);
   EXPECT_EQ(logged[0], "ev:" + std::string(8188, 'c'));

   // So does a null string.
   capture_.Clear();
   std::string big = "ev:" + std::string(9000, 'd');
   ZarvdLogEvent(11, (big + "%s").c_str(), static_cast<const char *>(nullptr));
   logged = Logged(kLogInfo);
   ASSERT_EQ(logged.size(), 1u);
   EXPECT_EQ(logged[0], big.substr(0, 8191));
}

TEST_F(ZarvdLogEventTest, TextCutOnACharacterBoundary) {
   // 8190 bytes, then a two-byte character that does not fit before the terminating NUL.
   std::string format = "ev:" + std::string(8187, 'e');
   format += "\xc3\xa9";
   format += "%ld";
   ZarvdLogEvent(11, format.c_str(), 1L);
   std::vector<std::string> logged = Logged(kLogInfo);
   ASSERT_EQ(logged.size(), 1u);
   EXPECT_EQ(logged[0], "ev:" + std::string(8187, 'e'));
}

TEST_F(ZarvdLogEventTest, EstimateShortOfTheTextKeepsWhatWasWrittenAndWarns) {
   // The estimate counts the string but not the field width, so the second buffer is too small.
   std::string tail(9000, 'f');
   ZarvdLogEvent(11, "ev:%20000d%s", 1, tail.c_str());
   std::vector<std::string> logged = Logged(kLogInfo);
   ASSERT_EQ(logged.size(), 1u);
   size_t estimate = std::strlen("ev:%20000d%s") + 30 + tail.size() + 1;
   EXPECT_EQ(logged[0].size(), estimate - 1);
   EXPECT_EQ(logged[0].compare(0, 4, "ev: "), 0);
   EXPECT_TRUE(Eventually([&] {
      return capture_.HasPrefix(kLogWarning, "ZarvdLogEvent: Failed to format message. Message possibly too long.");
   }));
}

using ZarvdLogEventDeathTest = ZarvdLogEventTest;

TEST_F(ZarvdLogEventDeathTest, UnknownSeverityStops) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         // The panic line goes to the log; let it reach standard error too, written by this
         // process rather than by the panic's child, which may find a pool thread's log lock taken.
         Brask::System::SetPanicLogsInProcess(true);
         Brask::Ref<Brask::Writer> err;
         Brask::System::GetSystemFactory()->CreateErrorWriter(&err);
         GetDefaultLogger()->GetOutput()->AddWriter("stderr", CreatePlainLogWriter(err, kLogTrivia));
         ZarvdLogEvent(5, "no such severity");
      },
      "NOT_REACHED .*zarvLog.cpp:[0-9]+");
}

}  // namespace
