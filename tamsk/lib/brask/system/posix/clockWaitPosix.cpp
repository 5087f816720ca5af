// The waits on a clock that wakes its waiters, and how a test tells that the process has nothing
// left to do at the present simulated time.

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

namespace {

// How long a registered wait blocks at most before it reads the clock again: only a wake that
// came between its read and its block is caught this way, so the figure is long.
constexpr int64_t kWokenWaitMicros = 50000;

// Never destroyed: threads may register and wake while the process exits.
struct Registry {
   std::mutex mutex;
   std::unordered_set<ClockWaker *> wakers;
   std::unordered_set<ClockWait *> waits;
};
Registry &TheRegistry() {
   static Registry *registry = new Registry();
   return *registry;
}

std::mutex g_busyMutex;
std::string g_lastBusy;

// What the kernel sums over the process's other threads: how many there are, and how often one
// of them left a processor (it blocked, yielded or was preempted). Two equal readings a span
// apart say that no other thread started, ended or went to sleep in between, which is what a
// thread that ran in the span must have done to be asleep at its end. A few system calls, where a
// look at every thread's state opens a file per thread.
struct Activity {
   long threads = -1;
   long switches = -1;
   bool operator==(const Activity &) const = default;
};

// Reads a small file of /proc with one read; empty when it cannot be read (the thread ended).
std::string ReadProc(int dir, const char *path) {
   const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return std::string();
   }
   char buffer[1024];
   const ssize_t n = ::read(fd, buffer, sizeof buffer);
   ::close(fd);
   return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The fields of a stat line after the name, which may hold any character (the last ')' ends it).
const char *AfterName(const std::string &stat) {
   const size_t close = stat.rfind(')');
   return close == std::string::npos || close + 2 >= stat.size() ? nullptr : stat.c_str() + close + 2;
}

// Unreadable: -1 in both fields, which no reading that worked equals.
Activity ReadActivity() {
   Activity activity;
   rusage all{};
   rusage mine{};
   // The caller's own switches (its pause between readings among them) are left out; a preemption
   // between the two calls makes the readings differ once, which costs a retry, never a false rest.
   if (::getrusage(RUSAGE_SELF, &all) != 0 || ::getrusage(RUSAGE_THREAD, &mine) != 0) {
      return activity;
   }
   const std::string stat = ReadProc(AT_FDCWD, "/proc/self/stat");
   const char *fields = AfterName(stat);
   if (fields == nullptr) {
      return activity;
   }
   // The thread count is the 18th field after the name (the state is the first).
   const char *at = fields;
   for (int field = 1; field < 18 && at != nullptr; ++field) {
      at = std::strchr(at, ' ');
      at = at != nullptr ? at + 1 : nullptr;
   }
   if (at == nullptr) {
      return activity;
   }
   activity.threads = std::strtol(at, nullptr, 10);
   activity.switches = (all.ru_nvcsw + all.ru_nivcsw) - (mine.ru_nvcsw + mine.ru_nivcsw);
   return activity;
}

// Whether every thread of the process but the caller sleeps at this moment; the count of those
// read in others. With busy, names the ones that do not.
bool OthersAsleep(size_t &others, std::string *busy) {
   others = 0;
   const long self = static_cast<long>(syscall(SYS_gettid));
   DIR *dir = opendir("/proc/self/task");
   if (dir == nullptr) {
      return false;
   }
   bool asleep = true;
   while (dirent *entry = readdir(dir)) {
      char *end = nullptr;
      const long tid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || tid == self) {
         continue;
      }
      const std::string stat = ReadProc(dirfd(dir), (std::string(entry->d_name) + "/stat").c_str());
      const char *fields = AfterName(stat);
      const size_t open = stat.find('(');
      if (fields == nullptr || open == std::string::npos) {
         // It ended while being looked at: it ran to its end.
         asleep = false;
         continue;
      }
      ++others;
      if (*fields != 'S') {
         asleep = false;
         if (busy != nullptr) {
            *busy +=
               std::to_string(tid) + " (" + stat.substr(open + 1, stat.rfind(')') - open - 1) + ") " + *fields + "\n";
         }
      }
   }
   closedir(dir);
   return asleep;
}

// Whether the process's other threads were at rest over a short look: asleep at a moment inside
// it, and none started, ended or left a processor in it, so none ran. The look is a little long,
// so that what one thread handed another through the kernel (a datagram on loopback, say) has
// woken it before it ends. The states of the threads are read only once the cheap readings
// found no change. With busy, says what was not at rest.
bool ThreadsAtRest(std::string *busy) {
   const Activity before = ReadActivity();
   if (before.threads < 0) {
      return false;
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(1));
   if (busy == nullptr && !(ReadActivity() == before)) {
      return false;
   }
   size_t others = 0;
   const bool asleep = OthersAsleep(others, busy);
   const Activity after = ReadActivity();
   const bool still = before == after && static_cast<long>(others) + 1 == before.threads;
   if (!still && busy != nullptr) {
      *busy += "threads of the process started, ended or ran during the look\n";
   }
   return asleep && still;
}

}  // namespace

void AddClockWaker(ClockWaker *waker) {
   Registry &registry = TheRegistry();
   std::lock_guard<std::mutex> hold(registry.mutex);
   registry.wakers.insert(waker);
}

void RemoveClockWaker(ClockWaker *waker) {
   Registry &registry = TheRegistry();
   std::lock_guard<std::mutex> hold(registry.mutex);
   registry.wakers.erase(waker);
}

void WakeClockWaiters() {
   Registry &registry = TheRegistry();
   std::lock_guard<std::mutex> hold(registry.mutex);
   for (ClockWaker *waker : registry.wakers) {
      waker->WakeForClock();
   }
}

bool ClockWaitsAtRest(int64_t now) {
   Registry &registry = TheRegistry();
   std::lock_guard<std::mutex> hold(registry.mutex);
   return std::all_of(registry.waits.begin(), registry.waits.end(),
                      [now](const ClockWait *wait) { return wait->AtRest(now); });
}

ClockWait::ClockWait(int64_t deadlineMicros, Wake kind, std::function<void()> wake)
    : _tracked(GetClock().WakesWaiters()),
      _deadline(deadlineMicros),
      _kind(kind),
      _wake(std::move(wake)),
      _seen(INT64_MIN) {
   if (!_tracked) {
      return;
   }
   if (_kind == Wake::kFd) {
      _fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
   }
   Registry &registry = TheRegistry();
   std::lock_guard<std::mutex> hold(registry.mutex);
   registry.wakers.insert(this);
   registry.waits.insert(this);
}

ClockWait::~ClockWait() {
   if (!_tracked) {
      return;
   }
   {
      Registry &registry = TheRegistry();
      std::lock_guard<std::mutex> hold(registry.mutex);
      registry.wakers.erase(this);
      registry.waits.erase(this);
   }
   if (_fd >= 0) {
      ::close(_fd);
   }
}

int64_t ClockWait::Left() {
   // The clock in place now: a test may have put the system's back while this wait went on.
   const int64_t now = GetClock().MonotonicMicros();
   _seen.store(now);
   return _deadline - now;
}

int64_t ClockWait::RealWaitMicros(int64_t left) const {
   Clock &clock = GetClock();
   if (_tracked && clock.WakesWaiters()) {
      return kWokenWaitMicros;
   }
   if (clock.IsSimulated()) {
      return std::min(left, kSimulatedClockSliceMicros);
   }
   return left;
}

void ClockWait::Block(int64_t left) {
   const int64_t real = RealWaitMicros(left);
   if (!_tracked || _kind != Wake::kOwn) {
      SleepMicros(real);
      return;
   }
   std::unique_lock<std::mutex> hold(_mutex);
   if (_wakes == _seenWakes) {
      _woken.wait_for(hold, std::chrono::microseconds(real));
   }
   _seenWakes = _wakes;
}

void ClockWait::DrainFd() {
   if (_fd >= 0) {
      uint64_t count;
      while (::read(_fd, &count, sizeof count) > 0) {
      }
   }
}

bool ClockWait::AtRest(int64_t now) const { return _seen.load() == now && _deadline > now; }

void ClockWait::WakeForClock() {
   switch (_kind) {
   case Wake::kOwn: {
      std::lock_guard<std::mutex> hold(_mutex);
      ++_wakes;
      _woken.notify_all();
      break;
   }
   case Wake::kFd:
      if (_fd >= 0) {
         const uint64_t one = 1;
         [[maybe_unused]] ssize_t n = ::write(_fd, &one, sizeof one);
      }
      break;
   case Wake::kCallback:
      if (_wake) {
         _wake();
      }
      break;
   }
}

bool SimulatedClock::WaitIdle(int64_t realTimeoutMicros) {
   const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(realTimeoutMicros);
   for (;;) {
      // Read without the virtual call, which a clock of a test may give effects of its own.
      const int64_t now = _monotonic.load();
      if (ClockWaitsAtRest(now) && ThreadsAtRest(nullptr) && ClockWaitsAtRest(now) && _monotonic.load() == now) {
         return true;
      }
      if (std::chrono::steady_clock::now() >= end) {
         std::string busy;
         ThreadsAtRest(&busy);
         if (!ClockWaitsAtRest(_monotonic.load())) {
            busy += "a wait on the clock has not seen its present time\n";
         }
         std::lock_guard<std::mutex> hold(g_busyMutex);
         g_lastBusy = busy;
         return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
   }
}

std::string SimulatedClock::LastBusyThreads() {
   std::lock_guard<std::mutex> hold(g_busyMutex);
   return g_lastBusy;
}

}  // namespace System
}  // namespace Brask
