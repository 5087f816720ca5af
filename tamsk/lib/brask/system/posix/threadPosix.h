/*
 * Declares the POSIX side of the threading layer: a thread object that sleeps, waits on
 * descriptors and keeps objects in its own slots, and a control that creates and names threads.
 * The control also makes a wake pipe whose read end can sit among the polled descriptors, so that
 * a wake-up makes a poll report it as ready.
 */
#pragma once

#include <sys/time.h>

#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

// The smallest stack a thread gets, whatever the caller asks for.
#if defined(__aarch64__)
constexpr size_t kMinThreadStackBytes = 131072;
#else
constexpr size_t kMinThreadStackBytes = 16384;
#endif

class ThreadPosix : public ObjectImpl, public Thread {
public:
   ThreadPosix() = default;
   ~ThreadPosix() override;

   void Sleep(int64_t micros) override;
   bool WaitForReadable(int fd) override;
   bool WaitForReadable(int fd, int64_t timeoutMicros) override;
   Object *GetLocalObject(TlsSlotId id) override;
   void SetLocalObject(TlsSlotId id, Object *object) override;
   // Run when the thread ends; the object itself may live on in other holders.
   void ClearLocalObjects() { _locals.Clear(); }

private:
   ThreadLocalObjects _locals;
};

class ThreadControlPosix : public ObjectImpl, public ThreadControl {
public:
   void Init(Service::Config::View *view) override;
   void OnInit() override {}
   int32_t GetFlags() override { return 0; }
   // stackKb counts KiB: 100 asks for 102400 bytes, raised to kMinThreadStackBytes where that is
   // larger, and 0 gets the minimum.
   void CreateThread(const std::function<void()> &fn, uint32_t stackKb, Ref<Thread> &thread) override;
   void OnThreadEnlisted() override {}
   void OnThreadDelisted() override {}
   void SetThreadName(const std::string &name) override;
   int32_t GetMaxFdsPerPoll() override { return 8192; }
   void CreateWakePipe(int &readFd, int &writeFd) override;
   void Wake(int writeFd) override;
   void DrainWakePipe(int readFd) override;
   void DoPoll(const std::vector<PollEntry> &entries, std::vector<int32_t> &ready) override;
};

}  // namespace System
}  // namespace Brask
