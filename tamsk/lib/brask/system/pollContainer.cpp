#include "tamsk/lib/brask/system/pollContainer.h"

#include <unistd.h>

#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/cancellableItem.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace System {

PollableItem::PollableItem(int32_t fd, PollKind kind, WorkQueue *queue, const Functor<void> &functor)
    : fd(fd), kind(kind), queue(queue), functor(functor) {}

PollContainer::PollContainer(int readFd, int writeFd, Ref<LockableObject> mutex, Ref<Condition> condition)
    : readFd(readFd), writeFd(writeFd), mutex(std::move(mutex)), condition(std::move(condition)) {}

PollContainer::~PollContainer() {
   // The poll thread and every cancel handle hold the container, so nobody can wake or poll the
   // pipe any more.
   ::close(readFd);
   ::close(writeFd);
}

PollThreads::PollThreads(PollThreadHost host)
    : _host(std::move(host)), _maxDescriptors(static_cast<uint32_t>(_host.control->GetMaxFdsPerPoll())) {}

PollThreads::~PollThreads() = default;

void PollThreads::Schedule(PollKind kind, const Functor<void> &functor, WorkQueue *queue, int fd,
                           Ref<ScheduledItem> &out) {
   if (!queue) {
      throw InvalidArgumentException();
   }
   Ref<PollableItem> item = MakeRef<PollableItem>(fd, kind, queue, functor);
   Ref<PollContainer> container;
   {
      LockHolder<Mutex> hold(_lock);
      if (_stopped) {
         out = MakeRef<CancellableItem>([] { return true; });
         return;
      }
      container = GetAvailablePollContainer();
      container->itemCount.fetch_add(1);
      container->items.push_back(item);
      _host.control->Wake(container->writeFd);
   }
   Ref<PollThreads> self(this);
   out = MakeRef<CancellableItem>(
      [self, container, item] { return CancelPollable(*container, *item, *self->_host.control); });
}

PollContainer *PollThreads::GetAvailablePollContainer() {
   for (const Ref<PollContainer> &c : _containers) {
      if (!c->closing.load() && c->itemCount.load() + 2 <= _maxDescriptors) {
         return c.GetPtr();
      }
   }
   int readFd = -1;
   int writeFd = -1;
   _host.control->CreateWakePipe(readFd, writeFd);
   Ref<LockableObject> mutex;
   Ref<Condition> condition;
   try {
      GetSystemFactory()->CreateMutex(&mutex);
      GetSystemFactory()->CreateCondition(&condition);
   } catch (...) {
      ::close(readFd);
      ::close(writeFd);
      throw;
   }
   Ref<PollContainer> container = MakeRef<PollContainer>(readFd, writeFd, mutex, condition);
   // The thread starts before the container is listed: a container without a thread would make
   // every cancel of its items wait for ever.
   // The thread moves its references out of its functor, so that all are gone when it reports
   // its end.
   auto body = [self = Ref<PollThreads>(this), owner = Ref<Object>(_host.owner), container]() mutable {
      Ref<PollThreads> polls = std::move(self);
      Ref<Object> keep = std::move(owner);
      Ref<PollContainer> served = std::move(container);
      polls->PollThreadLoop(*served);
      served.Reset();
      keep.Reset();
      std::function<void()> ended = polls->_host.threadEnded;
      polls.Reset();
      if (ended) {
         ended();
      }
   };
   if (_host.threadStarting) {
      _host.threadStarting();
   }
   Ref<Thread> thread;
   try {
      _host.control->CreateThread(body, _host.stackKb, thread);
   } catch (...) {
      if (_host.threadEnded) {
         _host.threadEnded();
      }
      throw;
   }
   _containers.push_back(container);
   return container.GetPtr();
}

bool PollThreads::CancelPollable(PollContainer &container, PollableItem &item, ThreadControl &control) {
   uint32_t expected = 0;
   if (!item.fired.compare_exchange_strong(expected, 1)) {
      return false;  // it fired, or an earlier cancel won
   }
   container.itemCount.fetch_sub(1);
   LockHolder<LockableObject> hold(*container.mutex);
   if (!container.closing.load()) {
      // The poll thread broadcasts under the mutex once its poll returns; holding the mutex from
      // before the wake-up until the wait makes that broadcast impossible to miss.
      control.Wake(container.writeFd);
      container.condition->Wait(container.mutex.GetPtr());
   }
   return true;
}

void PollThreads::BuildPollSet(PollContainer &container, std::vector<Ref<PollableItem>> &kept,
                               std::vector<PollEntry> &entries) {
   std::vector<Ref<PollableItem>> spent;
   {
      LockHolder<Mutex> hold(_lock);
      const size_t count = container.itemCount.load();
      kept.reserve(count);
      entries.reserve(count + 1);
      std::vector<Ref<PollableItem>> &items = container.items;
      size_t keep = 0;
      for (size_t i = 0; i < items.size(); ++i) {
         if (items[i]->fired.load()) {
            spent.push_back(std::move(items[i]));
            continue;
         }
         kept.push_back(items[i]);
         entries.push_back(PollEntry{items[i]->fd, static_cast<int32_t>(items[i]->kind)});
         if (keep != i) {
            items[keep] = std::move(items[i]);
         }
         ++keep;
      }
      items.resize(keep);
   }
   entries.push_back(PollEntry{container.readFd, kPollRead});
   // spent releases its references here, outside the lock.
}

void PollThreads::DispatchReadyItems(PollContainer &container, std::vector<Ref<PollableItem>> &kept,
                                     const std::vector<int32_t> &ready) {
   for (int32_t index : ready) {
      if (index < 0 || static_cast<size_t>(index) >= kept.size()) {
         continue;  // the wake-up pipe
      }
      PollableItem &item = *kept[static_cast<size_t>(index)];
      uint32_t expected = 0;
      if (item.fired.compare_exchange_strong(expected, 1)) {
         container.itemCount.fetch_sub(1);
         item.queue->Enqueue(item.functor);
      }
   }
}

void PollThreads::PollThreadLoop(PollContainer &container) {
   if (_host.enlist) {
      _host.enlist();
   }
   _host.control->SetThreadName(_host.threadName);
   std::vector<Ref<PollableItem>> kept;
   std::vector<PollEntry> entries;
   std::vector<int32_t> ready;
   for (;;) {
      BuildPollSet(container, kept, entries);
      bool failed = false;
      try {
         _host.control->DoPoll(entries, ready);
      } catch (const Exception &) {
         // Already logged by the poll. The items of this container can never fire now; cancels
         // must not wait for a thread that is gone, and no new item may land here.
         failed = true;
      }
      container.mutex->Lock();
      if (failed) {
         container.closing.store(true);
      }
      container.condition->Broadcast();
      if (container.closing.load()) {
         container.mutex->Unlock();
         break;
      }
      _host.control->DrainWakePipe(container.readFd);
      container.mutex->Unlock();
      DispatchReadyItems(container, kept, ready);
      kept.clear();
      entries.clear();
   }
   kept.clear();
   entries.clear();
   if (_host.delist) {
      _host.delist();
   }
}

void PollThreads::ClosePollContainer(PollContainer &container) {
   LockHolder<LockableObject> hold(*container.mutex);
   container.closing.store(true);
   _host.control->Wake(container.writeFd);
}

void PollThreads::Shutdown() {
   std::vector<Ref<PollContainer>> containers;
   {
      LockHolder<Mutex> hold(_lock);
      _stopped = true;
      containers.swap(_containers);
   }
   for (const Ref<PollContainer> &c : containers) {
      ClosePollContainer(*c);
   }
}

size_t PollThreads::GetContainerCount() {
   LockHolder<Mutex> hold(_lock);
   return _containers.size();
}

std::vector<uint32_t> PollThreads::GetItemCounts() {
   LockHolder<Mutex> hold(_lock);
   std::vector<uint32_t> counts;
   for (const Ref<PollContainer> &c : _containers) {
      counts.push_back(c->itemCount.load());
   }
   return counts;
}

}  // namespace System
}  // namespace Brask
