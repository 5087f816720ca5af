#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/posix/threadPosix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/resourceChecker.h"

namespace Brask {
namespace System {

namespace {

class SystemClock : public Clock {
public:
   int64_t MonotonicMicros() override {
      timespec ts;
      if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 && syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts) != 0) {
         return WallMicros();  // the time base never fails
      }
      return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
   }
   int64_t WallMicros() override {
      timeval tv;
      gettimeofday(&tv, nullptr);
      return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
   }
};

// Never destroyed: threads still at work while the process exits read the clock, as every log
// line does. Constant-initialised, so it is there before any other static object asks for it.
union SystemClockHolder {
   constexpr SystemClockHolder() : clock() {}
   ~SystemClockHolder() {}
   SystemClock clock;
};
constinit SystemClockHolder g_systemClock;
std::atomic<Clock *> g_clock{&g_systemClock.clock};

// Per-thread storage: the thread's object (its reference dropped by the exit hook) and the kernel id.
struct CurrentThread {
   Ref<ThreadPosix> thread;
   ~CurrentThread() {
      if (thread) {
         Ref<ThreadPosix> t = std::move(thread);
         t->ClearLocalObjects();
      }
   }
};
thread_local CurrentThread t_current;
thread_local int32_t t_tid = 0;

struct ThreadStartRecord {
   Ref<ThreadPosix> thread;
   std::function<void()> fn;
   itimerval profTimer;
};

void *ThreadEntry(void *arg) {
   std::unique_ptr<ThreadStartRecord> record(static_cast<ThreadStartRecord *>(arg));
   setitimer(ITIMER_PROF, &record->profTimer, nullptr);
   t_current.thread = record->thread;
   record->fn();  // an escaping exception ends the process, as for any thread
   record.reset();
   return nullptr;
}

}  // namespace

Clock &GetClock() { return *g_clock.load(std::memory_order_acquire); }

void SetClockForTest(Clock *clock) {
   g_clock.store(clock ? clock : &g_systemClock.clock, std::memory_order_release);
   // A wait or a reactor that read the clock before the change must read the new one: a reactor
   // that waited out a simulated timer would otherwise keep its long block, and a timer armed on
   // the old clock, overdue on the new one, would hold back every timer armed after it.
   WakeClockWaiters();
}

int64_t GetMonotonicMicros() { return GetClock().MonotonicMicros(); }

void SleepOnClock(int64_t micros) {
   if (micros <= 0) {
      return;
   }
   ClockWait wait(GetClock().MonotonicMicros() + micros);
   for (int64_t left = wait.Left(); left > 0; left = wait.Left()) {
      wait.Block(left);
   }
}

void SleepMicros(int64_t micros) {
   if (micros <= 0) {
      return;
   }
   timespec request{static_cast<time_t>(micros / 1000000), static_cast<long>((micros % 1000000) * 1000)};
   timespec remaining{};
   while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
      request = remaining;
   }
}

int32_t GetCurrentThreadId() {
   if (t_tid == 0) {
      t_tid = static_cast<int32_t>(syscall(SYS_gettid));
   }
   return t_tid;
}

bool ShouldForwardCLog() { return true; }

Thread *Thread::GetCurrent() {
   if (!t_current.thread) {
      t_current.thread = MakeRef<ThreadPosix>();
   }
   return t_current.thread.GetPtr();
}

ThreadPosix::~ThreadPosix() { _locals.Clear(); }

void ThreadPosix::Sleep(int64_t micros) { SleepMicros(micros); }

bool ThreadPosix::WaitForReadable(int fd) { return WaitForReadable(fd, -1); }

bool ThreadPosix::WaitForReadable(int fd, int64_t timeoutMicros) {
   pollfd p{fd, POLLIN, 0};
   const int timeoutMs = timeoutMicros < 0 ? -1 : static_cast<int>(timeoutMicros / 1000);
   for (;;) {
      int n = ::poll(&p, 1, timeoutMs);
      if (n >= 0) {
         return n > 0;
      }
      if (errno != EINTR) {
         ThrowSystemException(errno);
      }
   }
}

Object *ThreadPosix::GetLocalObject(TlsSlotId id) { return _locals.Get(id); }

void ThreadPosix::SetLocalObject(TlsSlotId id, Object *object) { _locals.Set(id, object); }

void ThreadControlPosix::Init(Service::Config::View *view) {
   int32_t maxFdsPerThread = -1;
   if (view != nullptr) {
      view->GetInt("MaxFdsPerThread", maxFdsPerThread);
   }
   if (maxFdsPerThread > 0) {
      Ref<ResourceChecker> checker;
      CreateHandleChecker(checker);
      checker->Configure(0, 0, 0, maxFdsPerThread);
   }
}

void ThreadControlPosix::CreateThread(const std::function<void()> &fn, uint32_t stackKb, Ref<Thread> &thread) {
   Ref<ThreadPosix> object = MakeRef<ThreadPosix>();
   auto record = std::make_unique<ThreadStartRecord>();
   record->thread = object;
   record->fn = fn;
   getitimer(ITIMER_PROF, &record->profTimer);

   pthread_attr_t attr;
   int rc = pthread_attr_init(&attr);
   if (rc != 0) {
      ThrowSystemException(rc);
   }
   struct AttrGuard {
      pthread_attr_t *a;
      ~AttrGuard() { pthread_attr_destroy(a); }
   } guard{&attr};
   size_t stack = static_cast<size_t>(stackKb) * 1024;
   if (stack < kMinThreadStackBytes) {
      stack = kMinThreadStackBytes;
   }
   if ((rc = pthread_attr_setstacksize(&attr, stack)) != 0) {
      ThrowSystemException(rc);
   }
   pthread_t tid;
   if ((rc = pthread_create(&tid, &attr, ThreadEntry, record.get())) != 0) {
      ThrowSystemException(rc);
   }
   record.release();  // the new thread owns it now
   if ((rc = pthread_detach(tid)) != 0) {
      ThrowSystemException(rc);
   }
   thread = object;
}

void ThreadControlPosix::SetThreadName(const std::string &name) {
   if (prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) != 0) {
      const int err = errno;
      if (Service::GetDefaultLogger()->level >= Service::kLogError) {
         Service::Log(Service::GetDefaultLogger(), Service::kLogError, "prctl(PR_SET_NAME, '%1') failed; errno: %2(%3)",
                      name, std::to_string(err), std::strerror(err));
      }
   }
}

void ThreadControlPosix::CreateWakePipe(int &readFd, int &writeFd) {
   int fds[2];
   if (pipe(fds) != 0) {
      ThrowSystemException(errno);
   }
   for (int fd : fds) {
      int flags = fcntl(fd, F_GETFL);
      if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
         const int err = errno;
         close(fds[0]);
         close(fds[1]);
         ThrowSystemException(err);
      }
   }
   readFd = fds[0];
   writeFd = fds[1];
}

void ThreadControlPosix::Wake(int writeFd) {
   const char byte = 'a';
   for (;;) {
      if (write(writeFd, &byte, 1) == 1 || errno == EAGAIN) {
         return;  // EAGAIN: the pipe is full, so a wake-up is already pending
      }
      if (errno != EINTR) {
         ThrowSystemException(errno);
      }
   }
}

void ThreadControlPosix::DrainWakePipe(int readFd) {
   char buffer[256];
   for (;;) {
      ssize_t n = read(readFd, buffer, sizeof buffer);
      if (n == static_cast<ssize_t>(sizeof buffer)) {
         continue;
      }
      if (n >= 0 || errno == EAGAIN) {
         return;
      }
      if (errno != EINTR) {
         ThrowSystemException(errno);
      }
   }
}

void ThreadControlPosix::DoPoll(const std::vector<PollEntry> &entries, std::vector<int32_t> &ready) {
   std::vector<pollfd> fds;
   fds.reserve(entries.size());
   for (const PollEntry &e : entries) {
      fds.push_back(pollfd{e.fd, static_cast<short>(e.kind == kPollWritable ? POLLOUT : POLLIN), 0});
   }
   int n;
   while ((n = ::poll(fds.data(), fds.size(), -1)) < 0) {
      if (errno == EINTR) {
         continue;
      }
      const int err = errno;
      if (Service::GetDefaultLogger()->level >= Service::kLogPanic) {
         Service::Log(Service::GetDefaultLogger(), Service::kLogPanic, "DoPoll exception %1", std::strerror(err));
      }
      ThrowSystemException(err);
   }
   ready.clear();
   ready.reserve(static_cast<size_t>(n));
   for (size_t i = 0; i < fds.size() && static_cast<int>(ready.size()) < n; ++i) {
      if (fds[i].revents != 0) {
         ready.push_back(static_cast<int32_t>(i));
      }
   }
}

}  // namespace System
}  // namespace Brask
