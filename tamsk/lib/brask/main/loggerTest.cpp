#include "tamsk/lib/brask/main/logger.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/xmlConfig.h"
#include "tamsk/lib/brask/main/traceHistory.h"

using namespace Brask;
using namespace Brask::Service;

namespace {

// Rules are process-wide and stay, so every test works under a name space of its own.
std::vector<std::string> ListedNames(const std::string &prefix) {
   std::vector<std::string> names;
   for (auto &[name, levelName] : GetLoggers(prefix)) {
      names.push_back(name);
   }
   return names;
}

TEST(LogLevelTest, NamesParseExactlyAndUnknownNamesFallBack) {
   int32_t level = -1;
   EXPECT_TRUE(TryParseLogLevel("trivia", level));
   EXPECT_EQ(level, kLogTrivia);
   EXPECT_TRUE(TryParseLogLevel("none", level));
   EXPECT_EQ(level, kLogNone);
   EXPECT_FALSE(TryParseLogLevel("INFO", level));
   EXPECT_FALSE(TryParseLogLevel(" info", level));
   EXPECT_EQ(level, kLogNone);
   EXPECT_EQ(ParseLogLevel("", kLogInfo, "log/level"), kLogInfo);
   EXPECT_EQ(ParseLogLevel("warning", kLogInfo, "log/level"), kLogWarning);
}

TEST(LogLevelTest, UnknownLevelIsReportedOnTheDefaultLoggerOnlyWhenItShowsErrors) {
   Logger *def = GetDefaultLogger();
   Ref<StringWriter> sink = CreateStringWriter();
   def->GetOutput()->AddWriter("levelCapture", CreatePlainLogWriter(sink, kLogTrivia));
   int32_t saved = def->level;

   def->level = kLogPanic;
   EXPECT_EQ(ParseLogLevel("loud", kLogInfo, "log/level"), kLogInfo);
   EXPECT_EQ(sink->GetString(), "");
   def->level = kLogError;
   EXPECT_EQ(ParseLogLevel("loud", kLogInfo, "log/level"), kLogInfo);
   EXPECT_NE(sink->GetString().find("Invalid log level 'loud' in 'log/level', defaulting to 'info'"),
             std::string::npos);

   def->level = saved;
   Ref<LogWriter> removed;
   def->GetOutput()->RemoveWriter("levelCapture", &removed);
}

TEST(LoggerTest, DefaultLoggerStartsAtInfoWithTheEarlyRing) {
   Logger *def = GetDefaultLogger();
   EXPECT_EQ(def->GetName(), "Default");
   EXPECT_EQ(def, GetDefaultLogger());
   Ref<LogWriter> ring;
   ASSERT_TRUE(def->GetOutput()->RemoveWriter("EarlyInit", &ring));
   Log(def, kLogInfo, "early %1", 7);
   EXPECT_EQ(ring->ToString().find("early 7"), std::string::npos);  // removed: gets nothing
   def->GetOutput()->AddWriter("EarlyInit", ring);
   Log(def, kLogInfo, "early %1", 8);
   EXPECT_NE(ring->ToString().find("sub=Default] early 8\n"), std::string::npos);
}

TEST(LoggerTest, ChildSharesOutputAndLevelButNotName) {
   Ref<Logger> root = CreateRootLogger(Ref<Writer>(CreateStringWriter()), "w", "ChildRoot", false);
   EXPECT_EQ(root->level, kLogVerbose);
   root->level = kLogWarning;
   Ref<Logger> child = CreateLogger(root, "ChildRoot.Kid");
   EXPECT_EQ(child->GetName(), "ChildRoot.Kid");
   EXPECT_EQ(child->level, kLogWarning);
   EXPECT_EQ(child->GetOutput(), root->GetOutput());
   EXPECT_EQ(child->GetParent(), root.GetPtr());
   EXPECT_TRUE(child->SetLevelByName("trivia"));
   EXPECT_FALSE(child->SetLevelByName("Trivia"));
   EXPECT_EQ(child->GetLevelName(), "trivia");
}

TEST(LoggerTest, DestroyedLoggersLeaveTheRegistryAndSameNamesAllAppear) {
   Ref<Logger> a = CreateLogger("ListA.Same");
   Ref<Logger> b = CreateLogger("ListA.Same");
   Ref<Logger> c = CreateLogger("ListA.Alpha");
   EXPECT_EQ(ListedNames("ListA."), (std::vector<std::string>{"ListA.Alpha", "ListA.Same", "ListA.Same"}));
   SetLoggerLevel("ListA.Same", "error", false);
   EXPECT_EQ(a->level, kLogError);
   EXPECT_EQ(b->level, kLogError);
   EXPECT_EQ(c->level, kLogInfo);
   b = nullptr;
   c = nullptr;
   EXPECT_EQ(ListedNames("ListA."), (std::vector<std::string>{"ListA.Same"}));
}

// Lines logged while a thread or the process is torn down: from a thread-local destructor, from a
// thread-key destructor, from a static destructor and by a root logger held in a static reference
// that closes its output after the main thread's thread-locals are gone.
struct LogsWhenDestroyed {
   ~LogsWhenDestroyed() { Log(GetDefaultLogger(), kLogInfo, "thread-local destructor"); }
};

void LogFromKeyDestructor(void *) { Log(GetDefaultLogger(), kLogInfo, "key destructor"); }

void LogThroughTeardown() {
   static Ref<Logger> root = CreateRootLogger(Ref<Writer>(CreateStringWriter()), "w", "StaticRoot", false);
   static LogsWhenDestroyed atStaticTeardown;
   static pthread_key_t key;
   pthread_key_create(&key, &LogFromKeyDestructor);
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i) {
      threads.emplace_back([] {
         // Made before the thread's first line, so destroyed after the thread's log state.
         thread_local LogsWhenDestroyed atThreadTeardown;
         (void)&atThreadTeardown;
         pthread_setspecific(key, &key);
         for (int n = 0; n < 20; ++n) {
            Log(root, kLogInfo, "line %1", n);
            Log(GetDefaultLogger(), kLogTrivia, "quiet line %1", n);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   Log(root, kLogInfo, "main thread");
   std::exit(0);
}

TEST(LoggerDeathTest, LinesLoggedDuringTeardownAreSafe) {
   // The fault this guards against showed in about one exit in eight.
   for (int run = 0; run < 100; ++run) {
      EXPECT_EXIT(LogThroughTeardown(), ::testing::ExitedWithCode(0), "") << "run " << run;
   }
}

TEST(LevelRuleTest, QuietSurvivesPrefixChangesButNotExactOnes) {
   Ref<Logger> quiet = CreateLogger("RuleQ.Hal", kLogQuiet);
   Ref<Logger> other = CreateLogger("RuleQ.Halx");
   SetLoggerLevel("RuleQ.", "trivia", true);
   EXPECT_EQ(quiet->level, kLogQuiet);
   EXPECT_EQ(other->level, kLogTrivia);
   SetLoggerLevel("RuleQ.Hal", "error", false);
   EXPECT_EQ(quiet->level, kLogError);
   SetLoggerLevel("RuleQ.", "INFO", true);  // unknown level name: nothing changes
   EXPECT_EQ(other->level, kLogTrivia);
}

TEST(LevelRuleTest, RulesDecideTheLevelOfLaterLoggers) {
   // An exact rule wins whatever the order; otherwise the last matching prefix rule decides.
   SetLoggerLevel("RuleP.HalCnx", "trivia", false);
   SetLoggerLevel("RuleP.Ha", "warning", true);
   SetLoggerLevel("RuleP.HalC", "verbose", true);
   SetLoggerLevel("RuleP.Hal", "error", true);  // supersedes RuleP.HalC, keeps RuleP.Ha

   struct Case {
      const char *name;
      int32_t level;
   } cases[] = {
      {"RuleP.HalCnx", kLogTrivia},  // exact
      {"RuleP.HalCnq", kLogError},  // RuleP.HalC was removed
      {"RuleP.Hax", kLogWarning},
      {"RuleP.H", kLogInfo},  // no rule: the default logger's level
   };
   for (const Case &c : cases) {
      EXPECT_EQ(CreateLogger(c.name)->level, c.level) << c.name;
   }
   // The level given at creation wins over every rule.
   EXPECT_EQ(CreateLogger("RuleP.HalCnx", kLogPanic)->level, kLogPanic);
}

TEST(LevelRuleTest, PrefixChangeReachesExistingLoggersWhileTheExactRuleStillWinsAtCreation) {
   Ref<Logger> existing = CreateLogger("RuleE.HalCnx");
   SetLoggerLevel("RuleE.HalCnx", "trivia", false);
   SetLoggerLevel("RuleE.Hal", "error", true);
   EXPECT_EQ(existing->level, kLogError);
   EXPECT_EQ(CreateLogger("RuleE.HalCnx")->level, kLogTrivia);
}

TEST(LevelRuleTest, ConfigLevelEntriesApplyInOrderAndIncompleteOnesAreSkipped) {
   Ref<Logger> cluster = CreateLogger("RuleC.Cluster");
   Ref<Logger> other = CreateLogger("RuleC.Other");
   // The entry without logName would lower every logger to panic if it were taken as the empty
   // prefix; "log/level" is not a "level" element under the root.
   std::string text =
      "<config><log><level>none</level></log>"
      "<level id='1'><logName>RuleC.</logName><logLevel>trivia</logLevel><prefix>TRUE</prefix></level>"
      "<level id='2'><logName>RuleC.Cluster</logName><logLevel>error</logLevel></level>"
      "<level id='3'><logName>RuleC.Cluster</logName></level>"
      "<level id='4'><logLevel>panic</logLevel><prefix>true</prefix></level>"
      "</config>";
   Ref<Config> config;
   CreateXmlConfig(&text, config);
   config->Load();
   ApplyLoggerConfig(config.GetPtr());
   EXPECT_EQ(other->level, kLogTrivia);
   EXPECT_EQ(cluster->level, kLogError);  // the exact entry came after the prefix one
   EXPECT_EQ(CreateLogger("RuleC.New")->level, kLogTrivia);
   EXPECT_EQ(GetDefaultLogger()->level, kLogInfo);

   ApplyLoggerConfig(nullptr);
}

TEST(TraceHistoryTest, SlotsStartZeroAndCapacityZeroIsValid) {
   Ref<TraceHistory> history = MakeRef<TraceHistory>(1024);
   EXPECT_EQ(history->GetCapacity(), 1024);
   EXPECT_EQ(history->GetNext(), 0u);
   const unsigned char *first = history->GetSlot(0);
   EXPECT_TRUE(std::all_of(first, first + 1024 * TraceHistory::kSlotSize, [](unsigned char b) { return b == 0; }));
   EXPECT_EQ(MakeRef<TraceHistory>(0)->GetCapacity(), 0);
   EXPECT_THROW(MakeRef<TraceHistory>(-1), std::bad_alloc);
}

TEST(TraceHistoryTest, StackTracerIsCreatedOnce) {
   InitStackTracer();
   Ref<Logger> first = GetStackTracer();
   ASSERT_TRUE(first);
   InitStackTracer();
   EXPECT_EQ(GetStackTracer(), first);
   EXPECT_EQ(ListedNames("StackTracer").size(), 1u);
}

}  // namespace
