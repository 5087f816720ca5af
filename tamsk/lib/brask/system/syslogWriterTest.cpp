#include "tamsk/lib/brask/system/syslogWriter.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <utility>
#include <vector>

namespace Brask {
namespace {

std::vector<std::pair<int, std::string>> g_sent;

void RecordingSink(int priority, const char *format, ...) {
   ASSERT_STREQ(format, "%s");
   va_list args;
   va_start(args, format);
   g_sent.emplace_back(priority, va_arg(args, const char *));
   va_end(args);
}

class SyslogWriterTest : public ::testing::Test {
protected:
   void SetUp() override {
      g_sent.clear();
      SetSyslogSink(&RecordingSink);
      CreateSyslogWriter(&_writer);
   }
   void Send(const char *text) { _writer->Write(text, static_cast<int32_t>(std::strlen(text))); }

   Ref<SyslogWriter> _writer;
};

using Sent = std::vector<std::pair<int, std::string>>;

TEST_F(SyslogWriterTest, LinesAreSentWhole) {
   Send("abc");
   Send("def\n");
   EXPECT_EQ(g_sent, (Sent{{6, "abcdef"}}));

   g_sent.clear();
   Send("a\nb\nc");
   EXPECT_EQ(g_sent, (Sent{{6, "a"}, {6, "b"}}));
   _writer->Flush();
   EXPECT_EQ(g_sent.back(), (std::pair<int, std::string>{6, "c"}));

   g_sent.clear();
   _writer->Flush();  // nothing pending: nothing sent
   Send("\n");  // an empty line is not a message
   _writer->Write(nullptr, 3);
   _writer->Write("x", 0);
   EXPECT_TRUE(g_sent.empty());
}

TEST_F(SyslogWriterTest, NulBecomesEndOfTextByte) {
   _writer->Write("a\0b\n", 4);
   EXPECT_EQ(g_sent, (Sent{{6, std::string("a\x03"
                                           "b")}}));
}

TEST_F(SyslogWriterTest, PendingLineIsSentAtDestruction) {
   _writer->SetPriority(3);
   Send("tail");
   EXPECT_TRUE(g_sent.empty());
   _writer = nullptr;
   EXPECT_EQ(g_sent, (Sent{{3, "tail"}}));
}

TEST_F(SyslogWriterTest, LevelPicksPriority) {
   _writer->SetPriority(5);
   const std::pair<int32_t, int> table[] = {{2, 2}, {3, 3}, {4, 4}, {5, 6}, {6, 7}, {7, 7}, {0, 5}, {1, 5}, {8, 5}};
   for (const auto &[level, priority] : table) {
      g_sent.clear();
      _writer->WriteWithLevel(level, "m\n", 2);
      ASSERT_EQ(g_sent.size(), 1u) << level;
      EXPECT_EQ(g_sent[0].first, priority) << "level " << level;
   }
   EXPECT_EQ(_writer->GetPriority(), 5u);
}

TEST_F(SyslogWriterTest, TextBeforeLineFeedGoesWithThatCallsPriority) {
   Send("begun ");
   _writer->WriteWithLevel(3, "failed\nnext", 11);
   EXPECT_EQ(g_sent, (Sent{{3, "begun failed"}}));
   _writer->Close();
   EXPECT_EQ(g_sent.back(), (std::pair<int, std::string>{6, "next"}));
}

TEST(SyslogOpenLogTest, UnknownFacilityUsesUpTheOnlyOpening) {
   EXPECT_FALSE(SyslogWriterImpl::OpenLog("ravik", "local7"));
   EXPECT_FALSE(SyslogWriterImpl::OpenLog("ravik", "user"));
}

}  // namespace
}  // namespace Brask
