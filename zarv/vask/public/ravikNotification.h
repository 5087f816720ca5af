#pragma once

// The agent's in-process change notifications. The module that sees a change wraps one record (or a
// batch) in a Notification and announces it with Notify; every listener registered for that change
// type is called on the announcing thread, outside the list's lock. A listener that must not hold
// up the announcer is a QueueingListener, which moves the batch onto its owner's work queue and
// drops it there when the listener was removed (or removed and added again) in the meantime.

#include <atomic>
#include <cstdint>
#include <istream>
#include <iterator>
#include <list>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Brask {
class Writer;
}

namespace Tamsk::Event {
class Event;
}

namespace Vask::Cluster {
class ClusterMaster;
}

namespace Vask {
namespace Notifications {

// The change types that can be announced; their records live with the modules that raise them.
class ClusterStateChange;
class HostStateChange;
class VmStateChange;
class DsStateChange;
class InitialProtectedList;
class HostAgentCnxChange;
class VmHeartbeatStateChange;
class VmAppStateChange;
class ExecutionInterrupt;
class VmReservationRequest;
class ClusterConfigChange;
class KvStoreChange;
class ClusterMembershipChange;
class CompatListChange;
class IsolationChange;
class CompleteClusterStateChange;
class DumpStateChange;
class ZephanStateChange;

// The base of the records that travel between agents or are written as text. Each subclass
// overrides what it uses; the base versions end the process.
class Change : public Brask::ObjectImpl {
public:
   using Brask::ObjectImpl::ToString;

   virtual void Serialize(std::ostream &out) const;
   // False when the text does not read.
   virtual bool Deserialize(std::istream &in);
   // The record's kind, which is also the cluster message type that carries it.
   virtual uint32_t GetType() const;
   virtual void ToString(std::ostream &out) const;
   // Applies the record to the inventory; false when it changed nothing there.
   virtual bool Apply();
   // Sends the record to the master in its text form when this agent is a connected slave.
   void SendToMaster() const;
   // The same through the given master's connection; a null one asks the cluster manager.
   void SendToMaster(const Brask::Ref<Vask::Cluster::ClusterMaster> &master) const;
};

// What is announced: a batch of records of one type, usually of one.
template <class T>
class Notification : public Brask::ObjectImpl {
public:
   // A null record gives an empty batch.
   explicit Notification(T *change) {
      if (change != nullptr) {
         changes.emplace_back(change);
      }
   }
   explicit Notification(const Brask::Ref<T> &change) : Notification(change.GetPtr()) {}
   Notification(typename std::vector<Brask::Ref<T>>::const_iterator first,
                typename std::vector<Brask::Ref<T>>::const_iterator last)
       : changes(first, last) {}
   Notification(typename std::list<Brask::Ref<T>>::const_iterator first,
                typename std::list<Brask::Ref<T>>::const_iterator last)
       : changes(first, last) {}
   ~Notification() override = default;

   std::vector<Brask::Ref<T>> changes;
   uint64_t reserved = 0;
};

template <class T>
class NotificationHandler : public virtual Brask::Object {
public:
   virtual void Handle(const Notification<T> *notification) = 0;
   // Called under the list's lock, right after the listener joined the list and right before it
   // leaves it.
   virtual void OnAdded() {}
   virtual void OnRemoved() {}
};

namespace Detail {
void LogListenerChange(const char *verb, const char *changeType, const char *listenerType, size_t count);
void LogListenerException(const char *listenerType, const Brask::Exception &e);
void LogStale(const char *changeType, uint64_t captured, uint64_t current);
void WriteQueueingListenerState(Brask::Writer &writer, uint32_t indent, const Brask::Object *listener,
                                Vask::WorkQueue *queue);
// The list's lock; InvalidStateException before the module start made it.
ZarvMutex *ListLock(const Brask::Ref<ZarvMutex> &lock);
}  // namespace Detail

// A listener whose owner processes the changes on its own work queue.
template <class T>
class QueueingListener : public NotificationHandler<T> {
public:
   explicit QueueingListener(const Brask::Ref<Vask::WorkQueue> &queue) : _queue(queue) {}

   // Queues the batch and returns; the announcer never waits for the owner.
   void Handle(const Notification<T> *notification) override {
      uint64_t incarnation = _incarnation.load();
      std::vector<Brask::Ref<T>> batch = notification->changes;
      // The item keeps the listener alive: its owner may drop it while items still wait.
      Brask::Ref<QueueingListener> self(this);
      _queue->Enqueue([self, batch = std::move(batch), incarnation] { self->RunQueued(batch, incarnation); });
   }
   void OnAdded() override { _incarnation.fetch_add(1); }
   void OnRemoved() override { _incarnation.fetch_add(1); }
   virtual void DumpState(Brask::Writer &writer, uint32_t indent) {
      Detail::WriteQueueingListenerState(writer, indent, this, _queue.GetPtr());
   }
   // The owner's processing of one batch, on the owner's work queue.
   virtual void ProcessChanges(const std::vector<Brask::Ref<T>> &batch) = 0;

protected:
   Brask::Ref<Vask::WorkQueue> _queue;
   std::atomic<uint64_t> _incarnation{0};

private:
   void RunQueued(const std::vector<Brask::Ref<T>> &batch, uint64_t captured) {
      uint64_t current = _incarnation.load();
      if (current == captured) {
         ProcessChanges(batch);
      } else {
         Detail::LogStale(typeid(T).name(), captured, current);
      }
   }
};

// The listeners of one change type, in registration order, and their lock.
template <class T>
class NotificationList {
public:
   // Never destroyed: work items and pool threads still announce and drop listeners while the
   // process exits, and the lists of the change types would go in no order the listeners of one
   // could rely on (one list's listeners reaching another list's freed lock).
   static NotificationList &Instance() {
      static NotificationList *list = new NotificationList;
      return *list;
   }

   std::list<Brask::Ref<NotificationHandler<T>>> listeners;
   Brask::Ref<ZarvMutex> lock;
};

// The module start: the "Notifications" logger and one lock per change type (a lock made before is
// replaced). Runs before the first AddListener, RemoveListener or Notify. Always true.
bool StartNotificationsModule();

// Makes the lock of a change type that is not among the agent's own (tests, tools).
template <class T>
void CreateListLock() {
   NotificationList<T>::Instance().lock = Brask::MakeRef<ZarvMutex>("NotificationListMutex<T>", 2);
}

// False when the listener is registered already.
template <class T>
bool AddListener(NotificationHandler<T> *listener) {
   NotificationList<T> &list = NotificationList<T>::Instance();
   ZarvMutexHold hold(Detail::ListLock(list.lock));
   for (const auto &registered : list.listeners) {
      if (registered.GetPtr() == listener) {
         return false;
      }
   }
   list.listeners.emplace_back(listener);
   listener->OnAdded();
   Detail::LogListenerChange("Adding", typeid(T).name(), typeid(*listener).name(), list.listeners.size());
   return true;
}

// False when the listener is not registered.
template <class T>
bool RemoveListener(NotificationHandler<T> *listener) {
   NotificationList<T> &list = NotificationList<T>::Instance();
   // Released after the lock: the list's reference may be the last one.
   Brask::Ref<NotificationHandler<T>> released;
   ZarvMutexHold hold(Detail::ListLock(list.lock));
   for (auto it = list.listeners.begin(); it != list.listeners.end(); ++it) {
      if (it->GetPtr() == listener) {
         listener->OnRemoved();
         released = std::move(*it);
         list.listeners.erase(it);
         Detail::LogListenerChange("Removing", typeid(T).name(), typeid(*listener).name(), list.listeners.size());
         return true;
      }
   }
   return false;
}

// Calls every listener on this thread, in registration order. A framework exception of a listener
// is logged and ends this dispatch; any other exception reaches the caller.
template <class T>
void Notify(const Notification<T> *notification) {
   NotificationList<T> &list = NotificationList<T>::Instance();
   std::vector<Brask::Ref<NotificationHandler<T>>> copy;
   {
      ZarvMutexHold hold(Detail::ListLock(list.lock));
      copy.assign(list.listeners.begin(), list.listeners.end());
   }
   for (const auto &listener : copy) {
      try {
         listener->Handle(notification);
      } catch (const Brask::Exception &e) {
         Detail::LogListenerException(typeid(*listener).name(), e);
         break;
      }
   }
}

}  // namespace Notifications
}  // namespace Vask
