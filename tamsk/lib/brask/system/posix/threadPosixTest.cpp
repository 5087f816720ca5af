#include "tamsk/lib/brask/system/posix/threadPosix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/system/clock.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using namespace Brask::System;

struct Seen {
   size_t stack = 0;
   char name[16] = {};
   Thread *self = nullptr;
};

// Starts a thread that records its stack size, name and thread object, and waits for it.
Seen RunThread(ThreadControl &control, uint32_t stackKb, const std::string &name, Ref<Thread> &thread) {
   std::promise<Seen> promise;
   control.CreateThread(
      [&] {
         Seen seen;
         control.SetThreadName(name);
         pthread_attr_t attr;
         pthread_getattr_np(pthread_self(), &attr);
         pthread_attr_getstacksize(&attr, &seen.stack);
         pthread_attr_destroy(&attr);
         prctl(PR_GET_NAME, seen.name, 0, 0, 0);
         seen.self = Thread::GetCurrent();
         promise.set_value(seen);
      },
      stackKb, thread);
   return promise.get_future().get();
}

TEST(ThreadControlPosix, ThreadsCarryTheirStackSizesAndNames) {
#ifdef __SANITIZE_THREAD__
   // The thread sanitizer sets every thread's stack size itself.
   GTEST_SKIP() << "stack sizes are the thread sanitizer's under this build";
#endif
   Ref<ThreadControlPosix> control = MakeRef<ThreadControlPosix>();
   struct Case {
      uint32_t kb;
      size_t bytes;
   };
   const Case cases[] = {
      {0, kMinThreadStackBytes}, {100, std::max<size_t>(100 * 1024, kMinThreadStackBytes)}, {1024, 1024 * 1024}};
   for (const Case &c : cases) {
      Ref<Thread> thread;
      Seen seen = RunThread(*control, c.kb, "ravik-worker-twenty", thread);
      // The C library may hand a new thread the cached stack of one that ended, up to four times
      // the size asked for, so the size seen is a range; the default stack lies far above it.
      EXPECT_GE(seen.stack, c.bytes) << c.kb << " KiB";
      EXPECT_LE(seen.stack, 4 * c.bytes) << c.kb << " KiB";
      EXPECT_STREQ(seen.name, "ravik-worker-tw");  // the kernel keeps 15 bytes
      EXPECT_EQ(seen.self, thread.GetPtr());  // the created thread's own object
   }
}

// Threads still at work while the process exits read the clock (every log line does), after the
// static objects have begun to go.
TEST(ThreadPosix, TheSystemClockOutlivesTheExitOfTheProcess) {
   EXPECT_EXIT(
      {
         std::atomic<bool> reading{false};
         std::thread([&reading] {
            for (;;) {
               GetClock().WallMicros();
               GetClock().MonotonicMicros();
               reading.store(true);
            }
         }).detach();
         while (!reading.load()) {
         }
         std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("runtime error")));
}

TEST(ThreadPosix, MainThreadKeepsOneObject) {
   Thread *first = Thread::GetCurrent();
   EXPECT_EQ(Thread::GetCurrent(), first);
   Ref<Thread> hold(first);
   const Brask::TlsSlotId used = Brask::AllocTlsSlot();
   const Brask::TlsSlotId unused = Brask::AllocTlsSlot();
   hold->SetLocalObject(used, hold.GetPtr());
   EXPECT_EQ(hold->GetLocalObject(used), hold.GetPtr());
   EXPECT_EQ(hold->GetLocalObject(unused), nullptr);
   hold->SetLocalObject(used, nullptr);  // breaks the cycle again
   Brask::FreeTlsSlot(unused);
   Brask::FreeTlsSlot(used);
}

TEST(ThreadPosix, WaitForReadableHonoursTimeOut) {
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   Ref<ThreadPosix> thread = MakeRef<ThreadPosix>();
   const int64_t start = GetMonotonicMicros();
   EXPECT_FALSE(thread->WaitForReadable(fds[0], 2500));
   EXPECT_GE(GetMonotonicMicros() - start, 1500);  // truncated to whole milliseconds: 2 ms
   ASSERT_EQ(write(fds[1], "x", 1), 1);
   EXPECT_TRUE(thread->WaitForReadable(fds[0]));
   close(fds[0]);
   close(fds[1]);
}

TEST(ThreadControlPosix, WakePipeAndPoll) {
   Ref<ThreadControlPosix> control = MakeRef<ThreadControlPosix>();
   int r, w;
   control->CreateWakePipe(r, w);
   EXPECT_TRUE(fcntl(r, F_GETFL) & O_NONBLOCK);
   EXPECT_TRUE(fcntl(w, F_GETFL) & O_NONBLOCK);
   control->DrainWakePipe(r);  // empty: returns at once
   for (int i = 0; i < 70000; ++i) {
      control->Wake(w);  // the pipe fills up; further wake-ups are quietly dropped
   }

   int idle[2], closedFds[2];
   ASSERT_EQ(pipe(idle), 0);
   ASSERT_EQ(pipe(closedFds), 0);
   close(closedFds[0]);
   close(closedFds[1]);
   std::vector<int32_t> ready;
   control->DoPoll({{idle[0], 0}, {r, 0}, {closedFds[0], 0}}, ready);
   EXPECT_EQ(ready, (std::vector<int32_t>{1, 2}));  // readable, and an invalid descriptor

   control->DrainWakePipe(r);
   control->DoPoll({{idle[0], 0}, {idle[1], kPollWritable}}, ready);
   EXPECT_EQ(ready, std::vector<int32_t>{1});
   for (int fd : {r, w, idle[0], idle[1]}) {
      close(fd);
   }
}

Ref<Brask::Service::Config::View> PoolSection() {
   Ref<Brask::Service::Config> config;
   Brask::Service::CreateScratchConfig(config);
   Ref<Brask::Service::Config::View> view;
   config->GetRootView(view);
   return view;
}

TEST(ThreadControlPosix, InitAppliesMaxFdsPerThread) {
   rlimit before;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
   Ref<ThreadControlPosix> control = MakeRef<ThreadControlPosix>();

   // No view, an absent key and values of 0 or less leave both limits alone.
   const std::optional<std::string> unchanged[] = {std::nullopt, "0", "-1"};
   control->Init(nullptr);
   for (const std::optional<std::string> &value : unchanged) {
      Ref<Brask::Service::Config::View> view = PoolSection();
      if (value) {
         view->SetString("MaxFdsPerThread", *value);
      }
      control->Init(view.GetPtr());
      rlimit now;
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
      EXPECT_EQ(now.rlim_cur, before.rlim_cur) << value.value_or("absent");
      EXPECT_EQ(now.rlim_max, before.rlim_max) << value.value_or("absent");
   }

   Ref<Brask::Service::Config::View> view = PoolSection();
   view->SetString("MaxFdsPerThread", "4096x");
   EXPECT_THROW(control->Init(view.GetPtr()), Brask::NumberFormatException);

   // Below the current soft limit, so that both limits visibly move.
   const rlim_t target = std::min<rlim_t>(before.rlim_cur, 4096) - 1;
   view->SetInt("MaxFdsPerThread", static_cast<int32_t>(target));
   control->Init(view.GetPtr());
   rlimit after;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
   EXPECT_EQ(after.rlim_cur, target);
   EXPECT_EQ(after.rlim_max, target);
   setrlimit(RLIMIT_NOFILE, &before);  // raising the hard limit again needs root, which CI has
}

// The pool hands the thread control the section its settings came from, and nothing when the
// settings were filled in directly.
TEST(ThreadControlPosix, PoolInitsItsControlWithItsSection) {
   struct SeenControl : ThreadControlPosix {
      void Init(Brask::Service::Config::View *view) override {
         ++calls;
         seen = view;
      }
      int calls = 0;
      Brask::Service::Config::View *seen = nullptr;
   };
   Ref<Brask::Service::Config::View> view = PoolSection();
   view->SetString("ioThreads", "1");

   Ref<SeenControl> fromView = MakeRef<SeenControl>();
   MakeRef<ThreadPoolFair>(ThreadPoolFairSettings::Read(*view), fromView);
   EXPECT_EQ(fromView->calls, 1);
   EXPECT_EQ(fromView->seen, view.GetPtr());

   Ref<SeenControl> direct = MakeRef<SeenControl>();
   MakeRef<ThreadPoolFair>(ThreadPoolFairSettings(), direct);
   EXPECT_EQ(direct->calls, 1);
   EXPECT_EQ(direct->seen, nullptr);
}

TEST(Clock, SimulatedClockDrivesTheTimeBase) {
   SimulatedClock clock(5000000);
   {
      ScopedClock installed(clock);
      EXPECT_EQ(GetMonotonicMicros(), 5000000);
      clock.Advance(300 * 1000000LL);
      EXPECT_EQ(GetMonotonicMicros(), 305000000);
   }
   EXPECT_NE(GetMonotonicMicros(), 305000000);
   const int64_t before = GetMonotonicMicros();
   SleepMicros(2000);
   EXPECT_GE(GetMonotonicMicros() - before, 2000);
}

}  // namespace
