#pragma once

// For tests of the agent's common code: one application object per test program, with a scratch
// configuration that tests write settings into, and the thread hooks of the agent installed.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/taskInfo.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvWorkQueue.h"

namespace Tamsk {
class TaskInfo;
}  // namespace Tamsk

namespace ZarvTesting {

// The root view of the application's configuration; the application and the module loggers are
// made on the first call.
Brask::Service::Config::View &Settings();

// A test whose members may rely on the application: it exists before they are made.
class AppTest : public testing::Test {
protected:
   AppTest() { Settings(); }
};

// Sets a dotted key for one scope and removes it again.
class ScopedSetting {
public:
   ScopedSetting(const char *key, const std::string &value);
   ~ScopedSetting();
   ScopedSetting(const ScopedSetting &) = delete;
   ScopedSetting &operator=(const ScopedSetting &) = delete;

private:
   std::string _path;
};

// The texts a capture holds, in order, that the named logger wrote at the level (with or without a
// log context on the line).
std::vector<std::string> Texts(const Brask::Service::LogCapture &capture, int level, const std::string &logger);

// A simulated clock that counts the monotonic reads of one thread, so that a test can tell when
// that thread has taken the start time of a wait before it moves the clock.
class WatchedClock : public Brask::System::SimulatedClock {
public:
   // Counts the calling thread's reads from now on.
   void WatchMe() {
      _reads.store(0);
      _watched.store(std::this_thread::get_id());
   }
   int64_t MonotonicMicros() override {
      const std::thread::id self = std::this_thread::get_id();
      if (_watched.load() == self) {
         _reads.fetch_add(1);
      }
      const int64_t now = SimulatedClock::MonotonicMicros();
      if (_staller.load() == self) {
         TakeStall();
      }
      return now;
   }
   // Waits, up to a generous deadline, until the watched thread has read the clock n times.
   bool WaitForReads(int n);
   int Reads() const { return _reads.load(); }

   // Moves the clock on by micros right after the calling thread's next monotonic read, as when
   // that thread loses time between reading the clock and acting on what it read.
   void StallAfterMyNextRead(int64_t micros) {
      _stall.store(micros);
      _staller.store(std::this_thread::get_id());
   }
   // Moves the clock on by a stall that no read has taken yet; true when there was one.
   bool TakeStall() {
      const int64_t micros = _stall.exchange(0);
      _staller.store(std::thread::id());
      if (micros != 0) {
         Advance(micros);
      }
      return micros != 0;
   }

private:
   std::atomic<std::thread::id> _watched{};
   std::atomic<int> _reads{0};
   std::atomic<std::thread::id> _staller{};
   std::atomic<int64_t> _stall{0};
};

// A fresh clock for one test, installed by the caller with a ScopedClock. It is never freed: the
// application's threads read the installed clock at any moment, and one may still be inside a call
// on it when the test puts the system clock back.
WatchedClock &NewClock();

// Waits up to a generous deadline until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
   for (int i = 0; i < 30000; ++i) {
      if (pred()) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return pred();
}

// Waits until every item queued before the call has run to its end, the one running included: an
// empty queue may still be running its last item. For a queue of one worker, whose items run in
// order.
bool Drained(ZarvWorkQueue &queue);

// For checks that something did not happen: on a simulated clock, waits until the process has
// nothing left to do at the present simulated time; otherwise lets other threads work for a short
// real while.
void Briefly();

// Runs f on a thread of the process pool and waits for it; what f throws is rethrown here.
void OnPool(const std::function<void()> &f);

// Whether a plain blocking connect to the TCP address or the UNIX-domain socket path succeeds.
bool ConnectsTo(const std::string &address, int port);
bool ConnectsTo(const std::string &socketPath);
// Binds a UNIX-domain socket at the path and closes it without removing the file, as a process
// that died leaves it.
bool LeaveStaleSocket(const std::string &socketPath);

// Makes the PEM certificate and key the agent's TLS identity (as rui.crt and rui.key in a TLS
// directory of the test program) and builds the agent's TLS contexts from it.
void InstallTlsIdentity(const std::string &certificatePem, const std::string &keyPem);

// In a death test: the panic goes to the log, and the dying process copies the log to its
// standard error, where the test reads it.
void CopyLogToStandardError();

// Raises the framework's fault for a managed object that is not served (a plain managed object
// with the given id), starting the type system first if no test has.
[[noreturn]] void ThrowManagedObjectNotFound(const std::string &id);

// The host connection of a task publisher: serves a remote task's "info" and its cancel.
class FakeTaskAdapter : public Pektra::StubAdapter, public Brask::ObjectImpl {
public:
   void InvokeMethod(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method, Pektra::MethodArgs &args,
                     Pektra::RequestContext *context, Brask::Ref<Pektra::Any> &result) override;
   void InvokeMethodAsync(Pektra::MoRef *moRef, const Pektra::ManagedMethod *method, Pektra::MethodArgs &args,
                          Pektra::RequestContext *context, Brask::Ref<Pektra::Any> &result) override {
      InvokeMethod(moRef, method, args, context, result);
   }
   std::string GetServerGuid() const override { return std::string(); }

   // What a read of "info" answers (a copy; null answers none) or throws.
   void SetInfo(Tamsk::TaskInfo *info);
   void SetPollError(const std::function<void()> &thrower);
   std::atomic<int> polls{0};
   std::atomic<int> cancels{0};

private:
   std::mutex _mutex;
   Brask::Ref<Tamsk::TaskInfo> _info;
   std::function<void()> _pollError;
};

// A publisher whose subscription to the host is a no-op: tests feed its channels themselves.
class FakeTaskPublisher : public TaskInfoPublisher {
public:
   FakeTaskPublisher() : TaskInfoPublisher("") {}

   std::atomic<int> starts{0};
   std::atomic<int> stops{0};
   bool startResult = true;
   // Runs inside StartPublishing, with the publisher lock held.
   std::function<void(ZarvMutex *)> duringStart;

   // An update of the task as the publisher's update thread gives it (info is copied).
   void Publish(Pektra::MoRef *task, Tamsk::TaskInfo *info);

protected:
   bool StartPublishing(const std::function<void()> &) override;
   void StopPublishing() override;
};

// A remote task's info in the state, with its progress (negative: none).
Brask::Ref<Tamsk::TaskInfo> MakeTaskInfo(int state, int32_t progress = -1, bool cancelable = false);

}  // namespace ZarvTesting
