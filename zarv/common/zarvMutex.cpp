#include "zarv/common/zarvMutex.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "lib/misc/random.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/backtrace.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/agentUtil.h"

namespace {

using namespace Brask;

// Frees a context the thread still has when it ends: one made on first use, or one whose exit
// hook never ran.
struct ContextSlot {
   ZarvThreadContext *context = nullptr;
   ~ContextSlot() { delete std::exchange(context, nullptr); }
};
thread_local ContextSlot tSlot;

// Written by Init, read by every lock operation; tests switch profiling while other threads lock.
std::atomic<bool> gProfiling{false};
std::atomic<int32_t> gThresholdMillis{1000};
// Holds its reference for good: threads may still lock and log while the process exits.
std::atomic<Service::Logger *> gLogger{nullptr};
std::mutex gInitMutex;

bool Profiling() noexcept { return gProfiling.load(std::memory_order_relaxed); }

Service::Logger *MutexLogger() noexcept {
   Service::Logger *logger = gLogger.load(std::memory_order_acquire);
   return logger != nullptr ? logger : Service::GetDefaultLogger();
}

}  // namespace

void ZarvThreadContext::Create() {
   if (tSlot.context != nullptr) {
      return;
   }
   auto *context = new ZarvThreadContext;
   context->randomState = static_cast<uint64_t>(System::GetCurrentThreadId());
   Random_PcgNext(&context->randomState);
   Random_PcgNext(&context->randomState);
   tSlot.context = context;
}

void ZarvThreadContext::Destroy() { delete std::exchange(tSlot.context, nullptr); }

ZarvThreadContext *ZarvThreadContext::Get() noexcept { return tSlot.context; }

ZarvThreadContext &ZarvThreadContext::GetOrCreate() {
   Create();
   return *tSlot.context;
}

ZarvMutex::ZarvMutex(const char *name, int32_t rank) : ZarvMutex(std::string(name), rank) {}

ZarvMutex::ZarvMutex(const std::string &name, int32_t)
    : _name(name), _waitable(MakeRef<System::WaitableObjectImpl>()) {}

ZarvMutex::~ZarvMutex() = default;

void ZarvMutex::Init() {
   std::lock_guard<std::mutex> hold(gInitMutex);
   if (gLogger.load() == nullptr) {
      gLogger.store(Vask::GetLogger("ZarvMutex").Detach(), std::memory_order_release);
   }
   int64_t threshold = ZarvConfig::GetLong(gThresholdMillis.load(), "trace.mutex.toleranceThresholdMS");
   gThresholdMillis.store(static_cast<int32_t>(threshold));
   gProfiling.store(ZarvConfig::GetBool(false, "config.trace.mutex.profile"));
}

void ZarvMutex::Lock() {
   int64_t start = Profiling() ? System::GetMonotonicMicros() : 0;
   _waitable->Lock();
   if (!Profiling()) {
      return;
   }
   int64_t now = System::GetMonotonicMicros();
   if (start != 0) {
      int64_t waited = (now - start) / 1000;
      if (waited > gThresholdMillis.load(std::memory_order_relaxed)) {
         Service::Logger *logger = MutexLogger();
         if (logger->level >= Service::kLogWarning) {
            Service::Log(logger, Service::kLogWarning, "Mutex acquisition for %1 took %2 ms", _name, waited);
         }
      }
      AddStatistic("/Contention/TotalTime", waited);
   }
   BeginHold(now);
}

void ZarvMutex::Unlock() {
   EndHold();
   _waitable->Unlock();
}

bool ZarvMutex::IsLockedByCurrentThread() const { return _waitable->IsLockedByCurrentThread(); }

bool ZarvMutex::Wait(int64_t timeoutMillis) {
   EndHold();
   bool woken = true;
   if (timeoutMillis != 0) {
      woken = _waitable->TimedWait(timeoutMillis * 1000);
   } else {
      _waitable->Wait();
   }
   if (Profiling()) {
      BeginHold(System::GetMonotonicMicros());
   }
   return woken;
}

void ZarvMutex::Signal() { _waitable->Signal(); }

void ZarvMutex::Broadcast() { _waitable->Broadcast(); }

std::string ZarvMutex::GetStatsName() const {
   size_t hash = _name.rfind('#');
   if (hash != std::string::npos) {
      return _name.substr(0, hash);
   }
   size_t dash = _name.rfind('-');
   if (dash != std::string::npos && std::all_of(_name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, _name.end(),
                                                [](char c) { return c >= '0' && c <= '9'; })) {
      return _name.substr(0, dash);
   }
   return _name;
}

void ZarvMutex::BeginHold(int64_t now) noexcept {
   try {
      ZarvThreadContext::GetOrCreate().heldLocks.push_back(ZarvHeldLock{now, this});
   } catch (...) {
      // Without memory for the record this hold is simply not measured.
   }
}

void ZarvMutex::EndHold() noexcept {
   ZarvThreadContext *context = ZarvThreadContext::Get();
   if (context == nullptr || context->heldLocks.empty()) {
      return;
   }
   std::vector<ZarvHeldLock> &held = context->heldLocks;
   if (held.back().mutex == this) {
      int64_t start = held.back().start;
      held.pop_back();
      ReportHold(start);
      return;
   }
   // Released out of order: the hold is not reported, but its record goes, so that the list cannot
   // grow with every such release.
   for (auto it = held.rbegin(); it != held.rend(); ++it) {
      if (it->mutex == this) {
         held.erase(std::next(it).base());
         return;
      }
   }
}

void ZarvMutex::ReportHold(int64_t startMicros) noexcept {
   int64_t heldMillis = (System::GetMonotonicMicros() - startMicros) / 1000;
   if (heldMillis > gThresholdMillis.load(std::memory_order_relaxed)) {
      Service::Logger *logger = MutexLogger();
      if (logger->level >= Service::kLogWarning) {
         Service::Log(logger, Service::kLogWarning, "Mutex %1 locked for %2 ms", _name, heldMillis);
      }
      if (logger->level >= Service::kLogVerbose) {
         try {
            Ref<System::Backtrace> backtrace;
            System::GetSystemFactory()->CreateBacktrace(&backtrace);
            if (backtrace) {
               std::string text;
               backtrace->Format(text, 2, 0, static_cast<int32_t>(backtrace->GetFrames()->count), 0);
               Service::Log(logger, Service::kLogVerbose, "Backtrace: ***WARNING***\n%1", text);
            }
         } catch (...) {
            // The warning above already stands; the backtrace is only an aid.
         }
      }
   }
   AddStatistic("/Locked/TotalTime", heldMillis);
}

void ZarvMutex::AddStatistic(const char *suffix, int64_t millis) noexcept {
   if (millis < 0) {
      return;
   }
   try {
      PerfCounter::LwStatsBuilder *builder = ZarvProfiler::GetStatsBuilder();
      std::string name = "Name='" + GetStatsName() + "'" + suffix;
      builder->AddCounter("OpZarvMutex/" + name, millis);
      builder->PushScope();
      try {
         builder->AddCounter("ZarvMutex/" + name, millis);
      } catch (...) {
      }
      builder->PopScope();
   } catch (...) {
      // Statistics are an aid; the lock operation itself must not fail for them.
   }
}
