// The waits on a clock that wakes its waiters, and how a test tells that the process has nothing
// left to do at the present simulated time.

#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

struct TaskState {
   char state = '?';
   uint64_t runNanos = 0;
   std::string name;
};

// Reads a small file whole; empty when it cannot be read (the thread has ended).
std::string ReadSmall(const std::string &path) {
   std::string text;
   FILE *file = std::fopen(path.c_str(), "re");
   if (file == nullptr) {
      return text;
   }
   char buffer[1024];
   size_t n;
   while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      text.append(buffer, n);
   }
   std::fclose(file);
   return text;
}

// Every thread of the process but the caller: its scheduler state and the time it has run. False
// when a thread could not be read (it ended while being looked at).
bool Snapshot(std::map<long, TaskState> &tasks) {
   tasks.clear();
   const long self = static_cast<long>(syscall(SYS_gettid));
   DIR *dir = opendir("/proc/self/task");
   if (dir == nullptr) {
      return false;
   }
   bool whole = true;
   while (dirent *entry = readdir(dir)) {
      char *end = nullptr;
      const long tid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || tid == self) {
         continue;
      }
      const std::string base = std::string("/proc/self/task/") + entry->d_name;
      const std::string stat = ReadSmall(base + "/stat");
      const std::string sched = ReadSmall(base + "/schedstat");
      const size_t close = stat.rfind(')');
      const size_t open = stat.find('(');
      if (close == std::string::npos || open == std::string::npos || close + 2 >= stat.size() || sched.empty()) {
         whole = false;
         continue;
      }
      TaskState &task = tasks[tid];
      task.state = stat[close + 2];
      task.runNanos = std::strtoull(sched.c_str(), nullptr, 10);
      task.name = stat.substr(open + 1, close - open - 1);
   }
   closedir(dir);
   return whole;
}

// A thread at rest is blocked (sleeping in the kernel) in both looks and did not run between
// them; one that ended is not at rest either, for it ran to end.
bool AtRest(const std::map<long, TaskState> &before, const std::map<long, TaskState> &after, std::string *busy) {
   bool rest = before.size() == after.size();
   for (const auto &[tid, task] : after) {
      auto was = before.find(tid);
      const bool still = was != before.end() && was->second.state == 'S' && task.state == 'S' &&
                         was->second.runNanos == task.runNanos;
      if (!still) {
         rest = false;
         if (busy != nullptr) {
            *busy += std::to_string(tid) + " (" + task.name + ") " + task.state + "\n";
         }
      }
   }
   return rest;
}

// Two looks at the process's other threads, a little apart, so that what one thread handed another
// through the kernel (a datagram on loopback, say) has woken it by the second: whether every one
// slept through both. With busy, names the ones that did not.
bool ThreadsAtRest(std::string *busy) {
   std::map<long, TaskState> before;
   std::map<long, TaskState> after;
   if (!Snapshot(before)) {
      return false;
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(1));
   return Snapshot(after) && AtRest(before, after, busy);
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
