#pragma once

// One-shot waits for a descriptor to become readable or writable, served by poll threads of the
// thread pool. Each poll thread watches one container of at most (platform maximum - 1) items, the
// last poll entry being the container's wake-up pipe. A ready descriptor's functor is enqueued on the
// caller's work queue, never run on the poll thread. Cancelling a pending wait returns only after
// the poll thread has come out of the poll that may still have watched the descriptor, so the
// caller may close the descriptor as soon as Cancel answers true.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/condition.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

// Read and accept wait for readability, write for writability.
enum PollKind : uint32_t { kPollRead = 0, kPollAccept = 1, kPollWrite = 2 };

class PollableItem : public ObjectImpl {
public:
   PollableItem(int32_t fd, PollKind kind, WorkQueue *queue, const Functor<void> &functor);

   const int32_t fd;
   const PollKind kind;
   const Ref<WorkQueue> queue;
   const Functor<void> functor;
   // Set from 0 to 1 exactly once, by whichever of firing and cancelling comes first.
   std::atomic<uint32_t> fired{0};

protected:
   ~PollableItem() override = default;
};

class PollContainer : public ObjectImpl {
public:
   // Takes over both ends of the wake-up pipe; they are closed with the container.
   PollContainer(int readFd, int writeFd, Ref<LockableObject> mutex, Ref<Condition> condition);

   // Guarded by the owning PollThreads' lock.
   std::vector<Ref<PollableItem>> items;
   const int readFd;
   const int writeFd;
   // Pairs a cancelling thread with the poll thread's end of each poll.
   const Ref<LockableObject> mutex;
   const Ref<Condition> condition;
   // Items added and not yet fired or cancelled.
   std::atomic<uint32_t> itemCount{0};
   // Set at shutdown, or when the poll thread ended on an error: no one waits for it any more.
   std::atomic<bool> closing{false};

protected:
   ~PollContainer() override;
};

// What a poll thread needs of the pool it serves.
struct PollThreadHost {
   Ref<ThreadControl> control;
   uint32_t stackKb = 256;
   std::string threadName = "poll";  // the pool's prefix and "poll"
   // Called first and last on every poll thread (the pool enlists and delists it).
   std::function<void()> enlist;
   std::function<void()> delist;
   // Called before a poll thread is started, and by it (or by the failed start) once it holds
   // nothing of the pool any more.
   std::function<void()> threadStarting;
   std::function<void()> threadEnded;
   // Kept alive by every poll thread while it runs (the pool); may be null.
   Object *owner = nullptr;
};

// The pool's poll containers, in creation order; each container and its thread last until Shutdown.
class PollThreads : public ObjectImpl {
public:
   explicit PollThreads(PollThreadHost host);

   // Watches fd once for the kind; out cancels the wait. After Shutdown the wait is never armed and
   // its handle's Cancel answers true. A null queue throws InvalidArgumentException.
   void Schedule(PollKind kind, const Functor<void> &functor, WorkQueue *queue, int fd, Ref<ScheduledItem> &out);
   // Closes every container; their threads end after their current poll.
   void Shutdown();

   size_t GetContainerCount();
   // Items pending in each container, in creation order.
   std::vector<uint32_t> GetItemCounts();

protected:
   ~PollThreads() override;

private:
   PollContainer *GetAvailablePollContainer();
   void PollThreadLoop(PollContainer &container);
   void BuildPollSet(PollContainer &container, std::vector<Ref<PollableItem>> &kept, std::vector<PollEntry> &entries);
   static void DispatchReadyItems(PollContainer &container, std::vector<Ref<PollableItem>> &kept,
                                  const std::vector<int32_t> &ready);
   static bool CancelPollable(PollContainer &container, PollableItem &item, ThreadControl &control);
   void ClosePollContainer(PollContainer &container);

   const PollThreadHost _host;
   const uint32_t _maxDescriptors;
   Mutex _lock;  // guards _containers, _stopped and every container's items
   std::vector<Ref<PollContainer>> _containers;
   bool _stopped = false;
};

}  // namespace System
}  // namespace Brask
