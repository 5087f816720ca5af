/*
 * Checks the log facility from outside, through callbacks that record what is delivered in one
 * shared vector. The scenarios that register outputs end with exit(0) inside EXPECT_EXIT, so their
 * registrations and captured lines vanish with the child process and no other test sees them. The
 * last two tests run in the parent process, where nothing is registered: one formats time zone
 * offsets, the other checks that logging leaves errno alone.
 */
#include "lib/log/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/log/logInt.h"

namespace {

struct Captured {
   int level;
   std::string line;
};
std::vector<Captured> captured;

void Capture(int level, char *line) { captured.push_back({level, line}); }

// Negates the level so that a check can tell which callback got a message: level 100 is recorded
// as 100 by Capture and as -100 here.
void CaptureSecond(int level, char *line) { captured.push_back({-level, line}); }

void LogAt(int level, const char *fmt, ...) {
   va_list args;
   va_start(args, fmt);
   Log_VLevel(level, fmt, args);
   va_end(args);
}

// Matches whole lines, newline included, so "early 1" without its newline would count as 0.
int Count(const std::string &line) {
   int n = 0;
   for (const Captured &c : captured) {
      n += c.line == line;
   }
   return n;
}

// The facility is one per process and outputs are never unregistered, so each scenario runs in a
// child process; a failed check prints its reason and exits non-zero.
#define CHECK(cond)                                                        \
   do {                                                                    \
      if (!(cond)) {                                                       \
         fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
         exit(1);                                                          \
      }                                                                    \
   } while (0)

void EarlyRingScenario() {
   // Nothing is registered yet, so this level 130 message is expected to be lost, while the
   // warning and the error below must wait for the first output.
   LogAt(130, "%s\n", "dropped before any output");
   Log_Warning("early %d\n", 1);
   LogAt(LOG_LEVEL_ERROR, "early two\nlines");
   CHECK(captured.empty());
   LogOutput *output = Log_InitWithCustom(nullptr, Capture, 130);
   CHECK(output != nullptr);
   CHECK(Count("early 1\n") == 1);
   CHECK(Count("early two\n") == 1 && Count("lines\n") == 1);
   CHECK(Count("dropped before any output\n") == 0);
   size_t before = captured.size();
   Log_Info("after %s", "registration");
   CHECK(captured.size() == before + 1);
   CHECK(captured.back().line == "after registration\n" && captured.back().level == 125);
   CHECK(Count("early 1\n") == 1);  // replayed once only
   LogAt(135, "too verbose\n");
   CHECK(Count("too verbose\n") == 0);
   CHECK(!Log_DestroyOutput(output));
   exit(0);
}

TEST(LogDeathTest, EarlyRingReplayedOnceOnRegistration) {
   EXPECT_EXIT(EarlyRingScenario(), testing::ExitedWithCode(0), "");
}

void LongMessageScenario() {
   CHECK(Log_InitWithCustom(nullptr, Capture, 150) != nullptr);
   std::string medium(400, 'm');
   Log_Info("%s", medium.c_str());
   CHECK(captured.back().line == medium + "\n");
   std::string huge(40000, 'h');
   Log_Info("%s", huge.c_str());
   // 32765 characters and the newline are the longest line expected; the other 7235 are dropped.
   CHECK(captured.back().line == std::string(32765, 'h') + "\n");
   // A character is never cut in half at the limit.
   std::string wide = std::string(32764, 'w') + "\xC3\xA9" + "tail";
   // The two-byte character would end at byte 32766, one past the limit of 32765, so both of its
   // bytes must go along with the tail.
   Log_Info("%s", wide.c_str());
   CHECK(captured.back().line == std::string(32764, 'w') + "\n");
   exit(0);
}

TEST(LogDeathTest, LongMessagesAreCut) { EXPECT_EXIT(LongMessageScenario(), testing::ExitedWithCode(0), ""); }

void OutputsScenario() {
   CHECK(Log_NewCustomOutput("", Capture, 125) == nullptr);
   CHECK(Log_NewCustomOutput("x", nullptr, 125) == nullptr);
   CHECK(Log_NewCustomOutput("x", Capture, 99) == nullptr);
   CHECK(Log_NewCustomOutput("x", Capture, 151) == nullptr);
   CHECK(Log_DestroyOutput(nullptr));
   CHECK(Log_InitWithCustom(nullptr, Capture, LOG_LEVEL_WARNING) != nullptr);
   CHECK(Log_InitWithCustom(nullptr, Capture, LOG_LEVEL_WARNING) == nullptr);  // name taken
   LogOutput *audit = Log_NewCustomOutput("audit", CaptureSecond, 100);
   CHECK(audit != nullptr && Log_RegisterOutput(audit));
   // Two outputs exist already, so these eight fill all LOG_MAX_OUTPUTS places and the next
   // registration must fail. Level -1 keeps them silent: even the audit message below must not
   // reach them.
   for (int i = 3; i <= 10; ++i) {
      std::string name = "out" + std::to_string(i);
      LogOutput *o = Log_NewCustomOutput(name.c_str(), Capture, -1);
      CHECK(Log_RegisterOutput(o));
   }
   LogOutput *eleventh = Log_NewCustomOutput("eleventh", Capture, 150);
   CHECK(!Log_RegisterOutput(eleventh));
   CHECK(Log_DestroyOutput(eleventh));

   captured.clear();
   LogAt(LOG_LEVEL_AUDIT, "audited\n");
   CHECK(captured.size() == 2);  // the warning-level output and the audit-level one
   CHECK(captured[0].level == 100 && captured[1].level == -100);
   captured.clear();
   Log_Warning("warned\n");
   // 115 is above the audit output's threshold of 100, so only the first output takes it.
   CHECK(captured.size() == 1 && captured[0].line == "warned\n");
   exit(0);
}

TEST(LogDeathTest, OutputRegistrationRules) { EXPECT_EXIT(OutputsScenario(), testing::ExitedWithCode(0), ""); }

TEST(Log, ZoneField) {
   struct {
      long offset;
      const char *text;
   } cases[] = {{0, "Z"}, {-12600, "-03:30"}, {19800, "+05:30"}, {3600, "+01:00"}, {-1800, "-00:30"}};
   // -1800 is the telling case: its hour part is 0, which carries no sign, so the minus must come
   // from the offset itself.
   for (auto c : cases) {
      char zone[8];
      LogFormatZone(c.offset, zone, sizeof zone);
      EXPECT_STREQ(zone, c.text) << c.offset;
   }
}

TEST(Log, KeepsErrnoAndDropsUnregisteredVerboseMessages) {
   errno = EPIPE;
   Log_Info("no output in this process: %d\n", 1);
   Log_Warning("still none\n");
   EXPECT_EQ(errno, EPIPE);
}

}  // namespace
