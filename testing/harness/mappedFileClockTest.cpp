/*
 * Tests of the shared clock, checking that a change made through one mapping of a file shows up
 * through another. The second view is another mapping in the same process, a forked child, or the
 * clock that the environment variable installs. Each test makes its file in a temporary directory
 * of its own, so the tests share no clock file. The remaining cases cover competing writers and
 * files that must be refused.
 */
#include "testing/harness/mappedFileClock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/file/tempDirTestSupport.h"

namespace Testing {
namespace Harness {
namespace {

TEST(MappedFileClock, EveryMappingSeesAdvanceAndWallStep) {
   TempDir dir;
   auto writer = MappedFileClock::Create(dir / "clock", 5000, 1700000000000000);
   auto reader = MappedFileClock::Open(dir / "clock");
   EXPECT_TRUE(reader->IsSimulated());
   EXPECT_EQ(reader->MonotonicMicros(), 5000);
   EXPECT_EQ(reader->WallMicros(), 1700000000000000);

   // 300 seconds in microseconds: the reader's monotonic clock goes from 5000 to 300005000, and
   // its wall clock moves by the same 300000000.
   writer->Advance(300 * 1000000LL);
   EXPECT_EQ(reader->MonotonicMicros(), 5000 + 300 * 1000000LL);
   EXPECT_EQ(reader->WallMicros(), 1700000000000000 + 300 * 1000000LL);

   reader->SetWall(42);
   EXPECT_EQ(writer->WallMicros(), 42);
   EXPECT_EQ(writer->MonotonicMicros(), 5000 + 300 * 1000000LL);
}

TEST(MappedFileClock, AnotherProcessSeesTheAdvance) {
   TempDir dir;
   auto clock = MappedFileClock::Create(dir / "clock");
   const int64_t start = clock->MonotonicMicros();
   int ready[2];
   ASSERT_EQ(::pipe(ready), 0);
   pid_t child = ::fork();
   if (child == 0) {
      auto mine = MappedFileClock::Open(dir / "clock");
      Brask::System::ScopedClock installed(*mine);
      // Sampled before the ready byte is written. The parent advances only after reading that
      // byte, so this read cannot already see the jump.
      const bool sameStart = Brask::System::GetClock().MonotonicMicros() == start;
      (void)!::write(ready[1], "r", 1);
      // The deadline runs on real time, because the clock under test stands still until the parent
      // moves it. Exit code 2 means the advance never arrived, 1 that the starting time differed.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (Brask::System::GetClock().MonotonicMicros() < start + 5000000) {
         if (std::chrono::steady_clock::now() > end) {
            ::_exit(2);
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::_exit(sameStart ? 0 : 1);
   }
   char c;
   ASSERT_EQ(::read(ready[0], &c, 1), 1);
   clock->Advance(5000000);
   int status = 0;
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   EXPECT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   ::close(ready[0]);
   ::close(ready[1]);
}

TEST(MappedFileClock, ConcurrentWritersLoseNoAdvance) {
   TempDir dir;
   auto first = MappedFileClock::Create(dir / "clock", 0, 0);
   auto second = MappedFileClock::Open(dir / "clock");
   constexpr int kRounds = 2000;
   // Two threads on one mapping and one on another: the in-process lock and the file lock.
   std::thread a([&] {
      for (int i = 0; i < kRounds; i++) first->Advance(1);
   });
   std::thread b([&] {
      for (int i = 0; i < kRounds; i++) first->Advance(1);
   });
   std::thread c([&] {
      for (int i = 0; i < kRounds; i++) {
         second->Advance(1);
         // Wall is read before monotonic. Both start at 0 and move by equal steps, so advances
         // made between the two reads can only make the later monotonic value larger.
         const int64_t wall = second->WallMicros();
         const int64_t mono = second->MonotonicMicros();
         ASSERT_LE(wall, mono);  // each read is one consistent value, never a torn one
      }
   });
   a.join();
   b.join();
   c.join();
   // Three threads of 2000 single-microsecond steps must add up to 6000; a lost update would leave
   // less.
   EXPECT_EQ(second->MonotonicMicros(), 3 * kRounds);
   EXPECT_EQ(second->WallMicros(), 3 * kRounds);
}

TEST(MappedFileClock, RefusesFilesThatAreNotClocks) {
   TempDir dir;
   // The returned clock is destroyed at once, but its file stays, which is what makes the next
   // Create fail.
   MappedFileClock::Create(dir / "clock");
   EXPECT_THROW(MappedFileClock::Create(dir / "clock"), HarnessError);
   // Eight bytes with the right magic but too short for the layout; the next case has the full 64
   // bytes but the wrong content.
   EXPECT_THROW(MappedFileClock::Open(dir.Write("short", "RVKCLOCK")), HarnessError);
   EXPECT_THROW(MappedFileClock::Open(dir.Write("other", std::string(64, 'x'))), HarnessError);
   EXPECT_THROW(MappedFileClock::Open(dir / "missing"), HarnessError);
}

TEST(MappedFileClock, InstallsTheClockTheEnvironmentNames) {
   TempDir dir;
   auto clock = MappedFileClock::Create(dir / "clock", 777, 888);
   ::unsetenv(kClockEnvironment);
   EXPECT_FALSE(InstallClockFromEnvironment());
   EXPECT_FALSE(Brask::System::GetClock().IsSimulated());

   ::setenv(kClockEnvironment, (dir / "clock").c_str(), 1);
   ASSERT_TRUE(InstallClockFromEnvironment());
   EXPECT_EQ(Brask::System::GetClock().MonotonicMicros(), 777);
   clock->Advance(1000);
   EXPECT_EQ(Brask::System::GetClock().WallMicros(), 1888);
   Brask::System::SetClockForTest(nullptr);
   ::unsetenv(kClockEnvironment);
}

}  // namespace
}  // namespace Harness
}  // namespace Testing
