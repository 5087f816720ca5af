// Summed lines: the first of each kind in an interval in full, the rest counted by address, one
// summary per kind at the interval's end, on a simulated clock.

#include "zarv/common/zarvSummedLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogWarning;
using ZarvCommon::kSecond;

class SummedLinesTest : public ZarvTesting::AppTest {
protected:
   ~SummedLinesTest() override { lines_->Close(); }

   // The summaries written so far, as "<level> <text>".
   std::vector<std::string> Summaries() {
      std::vector<std::string> found;
      for (const auto &record : capture_.Records()) {
         if (record.text.rfind("In the last ", 0) == 0) {
            found.push_back(std::to_string(record.level) + " " + record.text);
         }
      }
      return found;
   }
   bool SummariesBecome(size_t n) {
      return ZarvTesting::Eventually([&] { return Summaries().size() >= n; }) && Summaries().size() == n;
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Brask::Service::LogCapture capture_{{"Default"}};
   Ref<ZarvSummedLines> lines_{new ZarvSummedLines(
      Brask::Service::GetDefaultLogger(),
      {{kLogInfo, "logins were refused"}, {kLogWarning, "logins were refused, too many being checked"}})};
};

TEST_F(SummedLinesTest, TheFirstOfEachKindIsWrittenTheRestAreSummedUpWhenTheIntervalEnds) {
   EXPECT_FALSE(lines_->NotedLately());
   EXPECT_TRUE(lines_->Note(0, "192.0.2.1"));
   EXPECT_TRUE(lines_->NotedLately());
   clock_.Advance(3 * kSecond);
   for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(lines_->Note(0, "192.0.2.1"));
      EXPECT_FALSE(lines_->Note(0, "192.0.2.2"));
   }
   EXPECT_FALSE(lines_->Note(0, "192.0.2.2"));
   EXPECT_TRUE(lines_->Note(1, "198.51.100.4")) << "each kind has its own first line";
   EXPECT_FALSE(lines_->Note(1, ""));

   // The interval began with its first line: 10 s after it, not after the last.
   clock_.Advance(7 * kSecond - 1);
   ZarvTesting::Briefly();
   EXPECT_TRUE(Summaries().empty());
   clock_.Advance(1);
   ASSERT_TRUE(SummariesBecome(2));
   EXPECT_EQ(Summaries(),
             (std::vector<std::string>{
                std::to_string(kLogInfo) + " In the last 10 s, 11 more logins were refused, from 192.0.2.2 (6), "
                                           "192.0.2.1 (5)",
                std::to_string(kLogWarning) +
                   " In the last 10 s, 1 more logins were refused, too many being checked, from an unknown address (1)",
             }));

   // The next interval begins with a line in full again.
   EXPECT_TRUE(lines_->Note(0, "192.0.2.1"));
   clock_.Advance(kSecond);
   EXPECT_FALSE(lines_->Note(0, "192.0.2.1"));
   clock_.Advance(9 * kSecond);
   EXPECT_TRUE(lines_->NotedLately());
   ASSERT_TRUE(SummariesBecome(3));
   EXPECT_EQ(Summaries().back(), std::to_string(kLogInfo) +
                                    " In the last 10 s, 1 more logins were refused, from "
                                    "192.0.2.1 (1)");
   clock_.Advance(kSecond);
   EXPECT_FALSE(lines_->NotedLately()) << "no line for as long as an interval";
}

TEST_F(SummedLinesTest, AnIntervalOfFirstLinesOnlyEndsWithoutASummary) {
   EXPECT_TRUE(lines_->Note(0, "192.0.2.1"));
   EXPECT_TRUE(lines_->Note(1, "192.0.2.1"));
   clock_.Advance(10 * kSecond);
   EXPECT_TRUE(lines_->Note(0, "192.0.2.1"));
   clock_.Advance(30 * kSecond);
   ZarvTesting::Briefly();
   EXPECT_TRUE(Summaries().empty());
}

// A summary names the addresses seen most, and counts the rest without a list of them.
TEST_F(SummedLinesTest, ASummaryNamesTheMostFrequentAddressesAndCountsTheOthers) {
   struct Case {
      const char *name;
      std::vector<std::pair<std::string, int>> from;
      std::string says;
   } cases[] = {
      {"ten addresses", {}, ""},
      {"more addresses than are counted apart", {}, ""},
   };
   for (int n = 1; n <= 10; ++n) {
      cases[0].from.emplace_back("192.0.2." + std::to_string(n), n);
   }
   cases[0].says =
      "55 more logins were refused, from 192.0.2.10 (10), 192.0.2.9 (9), 192.0.2.8 (8), 192.0.2.7 (7), "
      "192.0.2.6 (6), 192.0.2.5 (5), 192.0.2.4 (4), 192.0.2.3 (3), and 3 from 2 other addresses";
   for (int n = 0; n < 300; ++n) {
      cases[1].from.emplace_back("10.0." + std::to_string(n / 100) + "." + std::to_string(n % 100), n == 299 ? 5 : 1);
   }
   // 256 addresses are counted apart: the one seen five times came after them.
   cases[1].says =
      "304 more logins were refused, from 10.0.0.0 (1), 10.0.0.1 (1), 10.0.0.10 (1), 10.0.0.11 (1), "
      "10.0.0.12 (1), 10.0.0.13 (1), 10.0.0.14 (1), 10.0.0.15 (1), and 296 from 249 or more other "
      "addresses";
   size_t written = 0;
   for (const Case &c : cases) {
      ASSERT_TRUE(lines_->Note(0, "198.51.100.1")) << c.name;
      for (const auto &[address, times] : c.from) {
         for (int i = 0; i < times; ++i) {
            ASSERT_FALSE(lines_->Note(0, address)) << c.name;
         }
      }
      clock_.Advance(10 * kSecond);
      ASSERT_TRUE(SummariesBecome(++written)) << c.name;
      EXPECT_EQ(Summaries().back(), std::to_string(kLogInfo) + " In the last 10 s, " + c.says) << c.name;
   }
}

// A peer's own fault must not drown in a flood from elsewhere: a listed address has its own first
// line in each interval and is named in the summary, whoever sent more and whoever came first.
TEST_F(SummedLinesTest, AListedAddressIsSaidOnceAnIntervalAndNamedWhateverStrangersSend) {
   auto stranger = [](int n) { return "203.0.113." + std::to_string(10 + n); };
   const std::string member = "192.0.2.2";
   for (int interval = 0; interval < 2; ++interval) {
      int memberInFull = 0;
      int strangersInFull = 0;
      for (int i = 0; i < 1000; ++i) {
         for (int n = 0; n < 16; ++n) {
            strangersInFull += lines_->Note(0, stranger(n)) ? 1 : 0;
         }
         if (i % 100 == 50) {
            memberInFull += lines_->Note(0, member, true) ? 1 : 0;
         }
      }
      EXPECT_EQ(memberInFull, 1) << interval;
      EXPECT_EQ(strangersInFull, 1) << interval << ": the strangers' lines are summed as before";
      clock_.Advance(10 * kSecond);
      ASSERT_TRUE(SummariesBecome(interval + 1)) << interval;
      const std::string summary = Summaries().back();
      EXPECT_EQ(summary.rfind(std::to_string(kLogInfo) + " In the last 10 s, 16008 more logins were refused, from ", 0),
                0u)
         << summary;
      EXPECT_NE(summary.find(", " + member + " (9), and "), std::string::npos) << summary;
      // Eight strangers named, the others counted: the listed address is named beside them.
      EXPECT_NE(summary.find(", and 7999 from 8 other addresses"), std::string::npos) << summary;
   }
}

// The caller's list is short, but what is kept apart is bounded whatever the caller calls listed.
TEST_F(SummedLinesTest, ListedAddressesPastTheBoundAreCountedAsAnyOther) {
   const size_t most = ZarvSummedLines::kListedAddresses;
   size_t inFull = 0;
   for (size_t n = 0; n < most + 100; ++n) {
      const std::string address = "10.1." + std::to_string(n / 200) + "." + std::to_string(n % 200);
      inFull += lines_->Note(0, address, true) ? 1 : 0;
      inFull += lines_->Note(0, address, true) ? 1 : 0;
   }
   EXPECT_EQ(inFull, most) << "one first line each, and none more";
   clock_.Advance(10 * kSecond);
   ASSERT_TRUE(SummariesBecome(1));
   EXPECT_NE(Summaries().back().find(", and 184 from 92 other addresses"), std::string::npos) << Summaries().back();
}

TEST_F(SummedLinesTest, CloseWritesWhatWasCountedAndThenEveryLineInFull) {
   EXPECT_TRUE(lines_->Note(0, "192.0.2.1"));
   EXPECT_FALSE(lines_->Note(0, "192.0.2.1"));
   clock_.Advance(2 * kSecond);
   lines_->Close();
   ASSERT_EQ(Summaries(),
             (std::vector<std::string>{std::to_string(kLogInfo) +
                                       " In the last 2 s, 1 more logins were refused, from 192.0.2.1 (1)"}));
   for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(lines_->Note(0, "192.0.2.1")) << i;
   }
   clock_.Advance(30 * kSecond);
   ZarvTesting::Briefly();
   EXPECT_EQ(Summaries().size(), 1u) << "the timer was withdrawn and nothing more is counted";
}

}  // namespace
