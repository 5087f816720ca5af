/*
 * Drives the checkers without waiting for real periods. Several tests install a manual scheduler
 * that stores the closures, and then run the newest one by hand, so that one call of fn stands for
 * one period. The assertions read the captured log records, the delays asked for and the number of
 * items. The memory checker mostly reads small files written for the test, while the handle
 * checker changes the real open-file limit. The pool test lets a real pool run the checks on a
 * simulated clock.
 */
#include "tamsk/lib/brask/system/resourceChecker.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "lib/file/fullDescriptorTableTestSupport.h"
#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/threadPoolFairTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using namespace Brask::System;

// Captures every record of the checkers' loggers while it lives.
class LogCapture : public Brask::Service::LogCapture {
public:
   // A checker logs under the name given to its constructor, so a new checker type needs its name
   // in this list before its records can be asserted.
   LogCapture() : Brask::Service::LogCapture({"Default", "Fake checker", "Memory checker", "Handle checker"}) {}
};

// A scheduled item that the test runs by hand.
class ManualItem : public ScheduledItemMixin, public Brask::ObjectImpl {
public:
   explicit ManualItem(std::function<void()> fn) : fn(std::move(fn)) {}
   // True only for the first call. Running fn by hand leaves pending alone, so a false pending
   // proves a cancellation and not a finished run.
   bool Cancel() override { return std::exchange(pending, false); }
   std::function<void()> fn;
   bool pending = true;
};

// The test sets the measured value directly, and the recorded system limits show whether Configure
// passed one on.
class FakeChecker : public ResourceChecker {
public:
   FakeChecker() : ResourceChecker("Fake checker") {}
   void SetSystemLimit(int32_t limit) override { systemLimits.push_back(limit); }
   int64_t GetCurrentValue() override { return value; }
   int64_t value = 0;
   std::vector<int32_t> systemLimits;
};

class ResourceCheckerTest : public testing::Test {
protected:
   template <typename Checker>
   void UseManualScheduler(Checker &checker) {
      checker.SetScheduler([this](std::function<void()> fn, int64_t delay) {
         delays.push_back(delay);
         // The vector keeps its own reference, so an item outlives its run even though Check
         // replaces _item with the next one meanwhile.
         items.push_back(MakeRef<ManualItem>(std::move(fn)));
         return Ref<ScheduledItem>(items.back().GetPtr());
      });
   }
   // Files of this test only: parallel runs do not share them, and no planted link is followed.
   std::string WriteFile(const std::string &name, const std::string &content) { return dir.Write(name, content); }

   TempDir dir;
   LogCapture log;
   std::vector<int64_t> delays;
   std::vector<Ref<ManualItem>> items;
};

TEST_F(ResourceCheckerTest, LimitsAreStrictlyAboveAndChecksRepeat) {
   Ref<FakeChecker> checker = MakeRef<FakeChecker>();
   UseManualScheduler(*checker);
   // Only the soft limit is on: the hard limit of 0 is off, and the system limit of 0 must not
   // reach SetSystemLimit.
   checker->Configure(60, 100, 0, 0);
   EXPECT_TRUE(checker->systemLimits.empty());
   checker->Start();
   EXPECT_TRUE(log.Has(Brask::Service::kLogInfo, "Check resources every 60 secs, soft limit 100, hard limit 0."));
   ASSERT_EQ(delays, std::vector<int64_t>{60000000});

   checker->value = 100;  // equal: within the limit
   items.back()->fn();
   EXPECT_TRUE(log.Has(Brask::Service::kLogTrivia, "Current usage is 100. Hardlimit 0"));
   checker->value = 150;
   items.back()->fn();
   EXPECT_TRUE(log.Has(Brask::Service::kLogWarning, "Current value 150 exceeds soft limit 100."));
   // One item comes from Start and one from each of the two checks.
   EXPECT_EQ(items.size(), 3u);  // each check schedules the next

   checker->Stop();
   EXPECT_FALSE(items.back()->pending);
   EXPECT_TRUE(log.Has(Brask::Service::kLogInfo, "Resource checker stopped."));
}

TEST_F(ResourceCheckerTest, StartWithoutPeriodOrLimitSchedulesNothing) {
   Ref<FakeChecker> checker = MakeRef<FakeChecker>();
   UseManualScheduler(*checker);
   // Start needs a period of at least 1 and a limit above 0. This configuration fails on the
   // period, the next one on its limits, where 3000000000 wraps to -1294967296.
   checker->Configure(0, 100, 200, 0);
   checker->Start();
   checker->Configure(60, 0, static_cast<int32_t>(3000000000u), 0);  // above 2^31-1: negative, off
   checker->Start();
   EXPECT_TRUE(delays.empty());
   checker->Stop();
   // No item was ever scheduled, so Stop has nothing to report.
   EXPECT_FALSE(log.Has(Brask::Service::kLogInfo, "Resource checker stopped."));
}

TEST_F(ResourceCheckerTest, HardLimitEndsTheProcessAfterLogging) {
   Ref<FakeChecker> checker = MakeRef<FakeChecker>();
   checker->Configure(60, 204800, 256000, 0);
   checker->value = 256001;
   // The check runs in a child process, so the abort does not end the test run. The pattern wants
   // the log text before the panic text and lets other lines stand between them.
   EXPECT_DEATH(checker->Check(),
                "Current value 256001 exceeds hard limit 256000. Shutting down process.(.|\n)*"
                "Memory exceeds hard limit. Panic");
}

TEST_F(ResourceCheckerTest, MemoryCheckerSumsReadableMappings) {
   const std::string maps = WriteFile("maps",
                                      "7f00-7f10 r-xp 00000000 00:00 0 /lib/a\n"
                                      "7f10-7f20 ---p 00000000 00:00 0\n"
                                      "8000-8800 rw-p 00000000 00:00 0 [heap]\n");
   Ref<MemoryChecker> checker = MakeRef<MemoryChecker>(maps);
   // The addresses are hexadecimal: 16 bytes from the first mapping and 2048 from the heap make
   // 2064, which integer division turns into 2 KiB. The mapping without read permission is left
   // out of the sum.
   EXPECT_EQ(checker->GetCurrentValue(), (0x10 + 0x800) / 1024);

   const std::string status = WriteFile("status", "Name:\tx\nVmSize:\t  204801 kB\n");
   // VmSize is already in KiB and comes back unchanged.
   EXPECT_EQ(MakeRef<MemoryChecker>(status)->GetCurrentValue(), 204801);
   const std::string noVm = WriteFile("status", "Name:\tx\n");
   // A status text without a VmSize line measures as 0, which no limit can report.
   EXPECT_EQ(MakeRef<MemoryChecker>(noVm)->GetCurrentValue(), 0);
   Ref<MemoryChecker> self = MakeRef<MemoryChecker>();  // this process, read again on its kept descriptor
   EXPECT_GT(self->GetCurrentValue(), 0);
   EXPECT_GT(self->GetCurrentValue(), 0);
}

TEST_F(ResourceCheckerTest, MemoryCheckerSeesSoftLimitInTheLog) {
   const std::string status = WriteFile("status", "VmSize:\t  204801 kB\n");
   Ref<MemoryChecker> checker = MakeRef<MemoryChecker>(status);
   // The soft limit is 204800 and the hard limit 256000, so the file's 204801 is the smallest
   // value that warns.
   checker->Configure(60, 200 * 1024, 250 * 1024, 0);
   checker->Check();
   ASSERT_FALSE(log.Records().empty());
   EXPECT_EQ(log.Records().back().logger, "Memory checker");
   EXPECT_TRUE(log.Has(Brask::Service::kLogWarning, "Current value 204801 exceeds soft limit 204800."));
}

TEST_F(ResourceCheckerTest, UnreadableSourceStopsTheCheckerWithoutDeadlock) {
   // The missing directory makes the source nonexistent, which is a lasting failure; a shortage of
   // descriptors would only skip the round.
   Ref<MemoryChecker> checker = MakeRef<MemoryChecker>(dir / "no-such-dir/maps");
   UseManualScheduler(*checker);
   checker->Configure(60, 100, 200, 0);
   checker->Start();
   ASSERT_TRUE(checker->IsScheduled());
   // The check takes the checker lock and the failed read stops the checker under it.
   auto done = std::async(std::launch::async, [&] { items.back()->fn(); });
   ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "check deadlocked";
   // The failed read emptied _item under the lock, and Check therefore did not schedule again.
   EXPECT_FALSE(checker->IsScheduled());
   EXPECT_EQ(items.size(), 1u);  // no further check
   EXPECT_TRUE(log.Has(Brask::Service::kLogError, "Unable to retrieve memory usage.Stopping memory checker."));
   EXPECT_TRUE(log.Has(Brask::Service::kLogInfo, "Resource checker stopped."));
}

TEST_F(ResourceCheckerTest, HandleCheckerSetsBothOpenFileLimits) {
   rlimit before;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
   Ref<ResourceChecker> checker;
   CreateHandleChecker(checker);
   // Capped at the current hard limit, because lowering the limits needs no privilege.
   const int32_t target = static_cast<int32_t>(std::min<rlim_t>(before.rlim_max, 4096));
   // Configure applies the system limit at once, so neither a period nor Start is needed.
   checker->Configure(0, 0, 0, target);
   rlimit after;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
   EXPECT_EQ(after.rlim_cur, static_cast<rlim_t>(target));
   EXPECT_EQ(after.rlim_max, static_cast<rlim_t>(target));
   EXPECT_TRUE(log.Has(Brask::Service::kLogInfo, "Set system limit to " + std::to_string(target)));

   // Raising the hard limit again needs privilege; without it the failure is only logged.
   checker->Configure(0, 0, 0, target + 1);
   // Root may raise the hard limit, so the failure is expected only for other users.
   if (geteuid() != 0) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test; the reason that follows is not compared.
      EXPECT_TRUE(log.Records().back().text.rfind("Failed to set system limit to " + std::to_string(target + 1), 0) ==
                  0);
   }
   setrlimit(RLIMIT_NOFILE, &before);
}

// Without a scheduler of its own, a checker started on a pool thread checks on that pool's
// long-task queue, here on a clock that moves only when told.
class PooledResourceCheckerTest : public Testing::PoolTest {
protected:
   int Warnings() {
      int n = 0;
      for (const auto &r : log.Records()) {
         n += r.level == Brask::Service::kLogWarning && r.text == "Current value 150 exceeds soft limit 100.";
      }
      return n;
   }
   bool WaitForWarnings(int n) {
      // The deadline uses the real steady clock, since the simulated one stands still while the
      // test waits.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (Warnings() < n && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Equality also catches a check that ran too often.
      return Warnings() == n;
   }
   SimulatedClock clock;
   // Declared after clock, so that it is destroyed first and the simulated clock is no longer
   // installed when it goes.
   ScopedClock useClock{clock};
   LogCapture log;
};

TEST_F(PooledResourceCheckerTest, ChecksRunEveryPeriodOnTheCallersPool) {
   Ref<ThreadPoolFair> pool = MakePool();
   Ref<FakeChecker> checker = MakeRef<FakeChecker>();
   checker->Configure(60, 100, 0, 0);
   checker->value = 150;
   // The exception leaves ScheduleLocked before _item is assigned, so no check is pending and
   // Start can be called again after enlisting.
   EXPECT_THROW(checker->Start(), Brask::WrongThreadException);  // not a pool thread yet

   pool->EnlistThread();
   checker->Start();
   EXPECT_TRUE(checker->IsScheduled());
   // One full period of 60 seconds in microseconds, which makes the first check due.
   clock.Advance(60 * 1000000);
   EXPECT_TRUE(WaitForWarnings(1));
   clock.Advance(60 * 1000000);
   EXPECT_TRUE(WaitForWarnings(2));
   checker->Stop();
   EXPECT_FALSE(checker->IsScheduled());
   pool->DelistThread();
}

TEST_F(ResourceCheckerTest, MemoryCheckerSurvivesARoundWithoutDescriptors) {
   const std::string status = WriteFile("status", "VmSize:\t  1000 kB\n");
   Ref<MemoryChecker> checker = MakeRef<MemoryChecker>(status);
   UseManualScheduler(*checker);
   checker->Configure(60, 200 * 1024, 250 * 1024, 0);
   checker->Start();
   {
      FullDescriptorTable full;
      ASSERT_TRUE(full.IsFull());
      // The source has not been opened yet, so this round needs a new descriptor and cannot get
      // one.
      items.back()->fn();
   }
   EXPECT_TRUE(checker->IsScheduled());
   EXPECT_EQ(items.size(), 2u);  // the next check is due
   EXPECT_FALSE(log.Has(Brask::Service::kLogInfo, "Resource checker stopped."));
   EXPECT_TRUE(log.Has(Brask::Service::kLogWarning,
                       "Unable to retrieve memory usage (Too many open files); trying again at the next check."));

   // With descriptors available again, this round opens the source and keeps it open for the next.
   items.back()->fn();
   EXPECT_TRUE(log.Has(Brask::Service::kLogTrivia, "Current usage is 1000. Hardlimit 256000"));
   // Once read, the source stays open: a full table no longer keeps the value from the checker.
   log.Clear();
   {
      FullDescriptorTable full;
      ASSERT_TRUE(full.IsFull());
      items.back()->fn();
   }
   // The earlier record had the same text, but the log was cleared, so this one must come from the
   // round with the full table.
   EXPECT_TRUE(log.Has(Brask::Service::kLogTrivia, "Current usage is 1000. Hardlimit 256000"));
   EXPECT_TRUE(checker->IsScheduled());
   // The checker holds its item, and the item's closure holds the checker; Stop clears _item and
   // so breaks that cycle.
   checker->Stop();
}

}  // namespace
