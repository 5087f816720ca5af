/*
 * Checks the log output through fake sinks that keep what reaches them: the writer table, the
 * level thresholds, failing sinks and the record lock. The table tests write straight to a
 * LogOutputImpl, so the sinks hold bare bytes without a line header. The lock tests use atomics to
 * bring threads into a known order of holds, and the last test logs from two threads through a
 * root logger and checks the stream line by line.
 */
#include "tamsk/lib/brask/main/logOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logThreadState.h"
#include "tamsk/lib/brask/main/logger.h"

using namespace Brask;
using namespace Brask::Service;

namespace {

class FakeSink : public Writer, public ObjectImpl {
public:
   void Write(const char *data, int32_t length) override {
      if (fail) {
         throw IOException();
      }
      text.append(data, static_cast<size_t>(length));
   }
   void Close() override { ++closes; }
   std::string ToString() const override { return text; }

   std::string text;
   bool fail = false;
   int closes = 0;
};

class FakeSyslog : public SyslogWriter, public ObjectImpl {
public:
   // A write that comes without a level is recorded as -1, so a test that compares levels would
   // notice it.
   void Write(const char *data, int32_t length) override { WriteWithLevel(-1, data, length); }
   void FlushWithPriority(uint32_t) override {}
   uint32_t GetPriority() const override { return 0; }
   void SetPriority(uint32_t) override {}
   void WriteWithLevel(int32_t level, const char *data, int32_t length) override {
      levels.push_back(level);
      text.append(data, static_cast<size_t>(length));
   }
   void Close() override {}

   std::vector<int32_t> levels;
   std::string text;
};

Ref<LogOutputImpl> MakeOutput(const LogWriterTable &writers) { return MakeRef<LogOutputImpl>(writers, 1024, false); }

TEST(LogOutputTest, DuplicateWriterNameIsRefusedAndTheFirstStays) {
   auto first = MakeRef<FakeSink>();
   auto second = MakeRef<FakeSink>();
   Ref<LogOutputImpl> output = MakeOutput({{"file", CreatePlainLogWriter(Ref<Writer>(first), kLogTrivia)}});
   try {
      output->AddWriter("file", CreatePlainLogWriter(Ref<Writer>(second), kLogTrivia));
      ADD_FAILURE() << "duplicate accepted";
   } catch (const AlreadyExistsException &e) {
      EXPECT_STREQ(e.what(), "Already Exists");
   }
   output->Write(kLogInfo, "x", 1);
   EXPECT_EQ(first->text, "x");
   EXPECT_EQ(second->text, "");

   // Starts as a filled reference, so the failed removal can show that it leaves the caller's
   // reference alone.
   Ref<LogWriter> kept = CreatePlainLogWriter(Ref<Writer>(second), kLogTrivia);
   EXPECT_FALSE(output->RemoveWriter("missing", &kept));
   EXPECT_TRUE(kept);
   EXPECT_TRUE(output->RemoveWriter("file", &kept));
   EXPECT_EQ(kept->GetWriter(), Ref<Writer>(first));
}

TEST(LogOutputTest, WritersGetRecordsUpToTheirThresholdAndFailuresStayWithTheirWriter) {
   auto broken = MakeRef<FakeSink>();
   broken->fail = true;
   auto warnings = MakeRef<FakeSink>();
   auto nothing = MakeRef<FakeSink>();
   nothing->text = "kept";
   auto syslog = MakeRef<FakeSyslog>();
   Ref<LogOutputImpl> output = MakeOutput({
      {"a-broken", CreatePlainLogWriter(Ref<Writer>(broken), kLogTrivia)},
      {"b-warnings", CreatePlainLogWriter(Ref<Writer>(warnings), kLogWarning)},
      {"c-nothing", CreatePlainLogWriter(Ref<Writer>(nothing), kLogNone)},
      {"d-syslog", CreateSyslogLogWriter(Ref<SyslogWriter>(syslog), kLogTrivia)},
   });
   // A writer takes a record when its threshold is at least the record's level: the warning writer
   // gets E and W but not I. The broken sink throws on each record it is given, and the other
   // writers still get theirs.
   output->Write(kLogError, "E", 1);
   output->Write(kLogWarning, "W", 1);
   output->Write(kLogInfo, "I", 1);
   // Empty records must not reach a sink: levels below has three entries, where a forwarded empty
   // record would add a fourth.
   output->Write(kLogInfo, "", 0);
   output->WriteUnlocked(kLogInfo, "", 0);
   EXPECT_EQ(warnings->text, "EW");
   EXPECT_EQ(nothing->text, "kept");
   EXPECT_EQ(syslog->text, "EWI");
   EXPECT_EQ(syslog->levels, (std::vector<int32_t>{kLogError, kLogWarning, kLogInfo}));

   Ref<LogWriter> silent;
   ASSERT_TRUE(output->RemoveWriter("c-nothing", &silent));
   EXPECT_EQ(silent->ToString(), "");
   Ref<LogWriter> loud;
   ASSERT_TRUE(output->RemoveWriter("b-warnings", &loud));
   EXPECT_EQ(loud->ToString(), "EW");
}

TEST(LogOutputTest, CloseClosesEveryWriterAndEmptiesTheTable) {
   auto sink = MakeRef<FakeSink>();
   Ref<LogOutputImpl> output = MakeOutput({{"file", CreatePlainLogWriter(Ref<Writer>(sink), kLogTrivia)}});
   output->Close();
   EXPECT_EQ(sink->closes, 1);
   output->Write(kLogInfo, "x", 1);
   EXPECT_EQ(sink->text, "");
   // AddWriter throws on a taken name, which would fail the test, so this call passes only if
   // Close freed the name.
   output->AddWriter("file", CreatePlainLogWriter(Ref<Writer>(sink), kLogTrivia));
}

TEST(LogOutputDeathTest, AbortingWriterEndsTheProcess) {
   auto sink = MakeRef<FakeSink>();
   sink->fail = true;
   Ref<PlainLogWriter> writer = CreatePlainLogWriter(Ref<Writer>(sink), kLogTrivia);
   writer->SetFailureAction(kLogFailureAbort);
   EXPECT_DEATH(writer->Write(kLogInfo, "x", 1), "");
}

TEST(LogOutputTest, HoldsAreRecursiveInEitherOrderForOneThread) {
   Ref<LogOutputImpl> output = MakeOutput({});
   output->AcquireShared();
   output->AcquireExclusive();
   output->AcquireShared();
   output->ReleaseShared();
   output->ReleaseExclusive();
   output->ReleaseShared();
   output->AcquireExclusive();
   output->AcquireShared();
   output->AcquireExclusive();
   output->ReleaseExclusive();
   output->ReleaseShared();
   output->ReleaseExclusive();
   // An entry leaves the thread's map only when its shared and exclusive counts are both zero, so
   // an empty map shows that every hold above was matched by a release.
   EXPECT_TRUE(GetLogThreadState().locks.empty());
}

// Polls instead of sleeping for a fixed time, and gives up with false after 30 seconds, so a
// condition that never comes true does not hang the poll.
bool WaitUntil(const std::function<bool()> &condition) {
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

// A thread that holds the lock shared gets it exclusively only once no other thread holds it.
TEST(LogOutputTest, SharedHolderWaitsForOthersBeforeHoldingExclusively) {
   Ref<LogOutputImpl> output = MakeOutput({});
   std::atomic<bool> otherHolds{false};
   std::atomic<bool> otherReleased{false};
   std::atomic<bool> release{false};
   std::thread other([&] {
      output->AcquireShared();
      otherHolds = true;
      WaitUntil([&] { return release.load(); });
      // Set before the release: were it set after, the main thread could get the exclusive hold in
      // between and still read false.
      otherReleased = true;
      output->ReleaseShared();
   });
   ASSERT_TRUE(WaitUntil([&] { return otherHolds.load(); }));
   output->AcquireShared();
   std::thread letGo([&] {
      // Waits until the main thread is counted as blocked with its shared hold, so the other
      // thread lets go only after the upgrade has had to wait.
      WaitUntil([&] { return output->GetWaitingUpgrades() == 1; });
      release = true;
   });
   output->AcquireExclusive();
   EXPECT_TRUE(otherReleased.load());
   output->ReleaseExclusive();
   output->ReleaseShared();
   other.join();
   letGo.join();
}

TEST(LogOutputTest, TwoSharedHoldersUpgradingTogetherTakeTurns) {
   Ref<LogOutputImpl> output = MakeOutput({});
   std::atomic<int> holding{0};
   std::atomic<int> inside{0};
   std::atomic<int> maxInside{0};
   auto run = [&] {
      for (int i = 0; i < 200; ++i) {
         output->AcquireShared();
         // Both threads may stand here with a shared hold. If each waited for the other's shared
         // hold to end, neither would move, so waiting upgraders must not count against one
         // another.
         output->AcquireExclusive();
         int now = ++inside;
         maxInside = std::max(maxInside.load(), now);
         --inside;
         output->ReleaseExclusive();
         output->ReleaseShared();
      }
      ++holding;
   };
   std::thread a(run);
   std::thread b(run);
   a.join();
   b.join();
   EXPECT_EQ(holding.load(), 2);
   EXPECT_EQ(maxInside.load(), 1);
}

// Checks the stream as it arrives: every record is "<thread> begin", its lines, "<thread> end".
class InterleaveChecker : public Writer, public ObjectImpl {
public:
   // Chunks may end anywhere in a line, so only whole lines are checked and the rest waits in
   // _pending. With "ab\ncd" the line "ab" is checked, start becomes 3 and "cd" stays.
   void Write(const char *data, int32_t length) override {
      _pending.append(data, static_cast<size_t>(length));
      size_t start = 0;
      for (size_t nl; (nl = _pending.find('\n', start)) != std::string::npos; start = nl + 1) {
         Line(_pending.substr(start, nl - start));
      }
      _pending.erase(0, start);
   }
   void Close() override {}

   void Line(const std::string &line) {
      char owner = line.empty() ? '?' : line.back();
      if (line.rfind("--> ", 0) == 0 || line.find("] ") != std::string::npos) {
         if (line.find(" begin ") != std::string::npos) {
            // _current is 0 between records, so a begin that finds another value means that the
            // record before it has not ended.
            if (_current != 0) {
               ++faults;
            }
            _current = owner;
         } else if (owner != _current) {
            ++faults;
         }
         if (line.find(" end ") != std::string::npos) {
            _current = 0;
            ++records;
         }
      }
   }

   int faults = 0;
   int records = 0;

private:
   std::string _pending;
   char _current = 0;
};

TEST(LogOutputTest, LongMultiLineRecordsOfTwoThreadsNeverInterleave) {
   auto checker = MakeRef<InterleaveChecker>();
   Ref<Logger> root = CreateRootLogger(Ref<Writer>(checker), "file", "InterleaveRoot", false);
   constexpr int kRecords = 10000;
   auto run = [&](char id) {
      std::string body;
      // Each newline in the body grows to five bytes on output, so its 1790 characters become
      // 1950; with header and markers a record comes close to the 2048 bytes a buffer holds.
      for (int line = 0; line < 40; ++line) {
         body += "\nline of a long record, number " + std::to_string(line) + " of thread " + id;
      }
      for (int i = 0; i < kRecords; ++i) {
         // For thread A and i = 5 the record opens with "A begin 5 A" after the header and closes
         // with "--> A end A", the arrow coming from the escaped newline. Every line ends in the
         // thread's id, which the checker reads as the owner.
         Log(root, kLogInfo, "%1 begin %2 %1%3\n%1 end %1", id, i, body);
      }
   };
   std::thread a(run, 'A');
   std::thread b(run, 'B');
   a.join();
   b.join();
   EXPECT_EQ(checker->faults, 0);
   EXPECT_EQ(checker->records, 2 * kRecords);
}

}  // namespace
