/*
 * Carries messages from writers to readers over channels with slash-separated names, where a tree
 * reader also hears the channels below its own. A write appends the message to the channel's
 * pending list and queues at most one dispatch task per channel on the thread pool; that task
 * drains the list and calls the triggers. The manager's one lock guards the map, the reader lists
 * and the counters, but is released while triggers run. Names end in a slash and are kept in
 * order, so a channel's descendants directly follow it in the map. A channel leaves the map once
 * it has no readers, no writers and no dispatch under way.
 */
#include "tamsk/lib/brask/main/channelManager.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <utility>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/threadPool.h"

namespace Brask {
namespace Service {

using Hold = System::LockHolder<ChannelManager>;

ChannelManager::ChannelManager() : _logger(CreateLogger("ChannelManager")) {}

ChannelManager::~ChannelManager() = default;

std::string ChannelManager::EndpointBase::GetName() {
   Ref<Queue> queue = AtomicSnapshot(_queue);
   if (!queue) {
      return std::string();
   }
   Ref<ChannelManager> manager = queue->manager;
   Hold hold(*manager);
   return queue->GetName();
}

// A second call finds the slot empty and does nothing. Detach must precede RemoveIfUnused, which
// tests the lists and the count that Detach changes. If a dispatch is still pending the channel
// stays, and Dispatch removes it when done.
void ChannelManager::EndpointBase::Close() {
   Ref<Queue> queue = AtomicSnapshot(_queue);
   if (!queue) {
      return;
   }
   // The local reference keeps the manager alive while its lock is held, even when this channel
   // was its last user.
   Ref<ChannelManager> manager = queue->manager;
   Hold hold(*manager);
   if (!AtomicSnapshot(_queue)) {
      return;  // closed meanwhile by another thread
   }
   Detach(*queue);
   manager->RemoveIfUnused(*queue);
   AtomicStore(_queue, Ref<Queue>());
}

// Called with the manager locked. Clearing the trigger stops deliveries that have not yet copied
// it; one that has may still run after Close returns.
void ChannelManager::ReaderImpl::Detach(Queue &queue) {
   _trigger = nullptr;
   Ref<ReaderImpl> self(this);  // the list's reference goes with the erase
   // The position belongs to the list that CreateReader chose, and must be erased from that same
   // list.
   if (dynamic_cast<TreeReaderImpl *>(this)) {
      queue.treeReaders.erase(_position);
   } else {
      queue.readers.erase(_position);
   }
}

void ChannelManager::WriterImpl::Detach(Queue &queue) { --queue.numWriters; }

// Throws once the writer is closed. The local references keep channel and manager alive through
// the call, even if another thread closes the writer meanwhile.
void ChannelManager::WriterImpl::Write(Object *message, bool subtree) {
   Ref<Queue> queue = AtomicSnapshot(_queue);
   if (!queue) {
      throw InvalidStateException();
   }
   Ref<ChannelManager> manager = queue->manager;
   manager->Write(*queue, message, subtree);
}

std::string ChannelManager::Queue::ToString() const {
   // Sixteen hexadecimal digits and the terminating zero; a channel without a parent prints as all
   // zeros.
   char parentAddress[17];
   std::snprintf(parentAddress, sizeof parentAddress, "%016" PRIxPTR, reinterpret_cast<uintptr_t>(parent.GetPtr()));
   return FormatToString("%1 name=%2 parent=0x%3 numReaders=%4 numTreeReaders=%5 numWriters=%6", ObjectImpl::ToString(),
                         GetName(), parentAddress, static_cast<uint64_t>(readers.size()),
                         static_cast<uint64_t>(treeReaders.size()), numWriters);
}

std::string ChannelManager::ToString() const {
   ChannelManager &self = const_cast<ChannelManager &>(*this);
   Hold hold(self);
   std::string text = FormatToString("%1 generation=%2 createGeneration=%3 numTriggered=%4\n",
                                     LockableObjectImpl::ToString(), _generation, _createGeneration, _numTriggered);
   for (const auto &entry : _queues) {
      text += entry.second->ToString();
      text += '\n';
   }
   return text;
}

// Needs the lock and a channel that is in the map. For "/a/" it passes "/a/b/" and "/a/b/c/" and
// stops at "/ab/", which the trailing slash keeps from matching.
ChannelManager::QueueMap::iterator ChannelManager::DescendantsEnd(Queue &queue) {
   auto it = std::next(queue.position);
   while (it != _queues.end() && StartsWith(it->first, queue.GetName())) {
      ++it;
   }
   return it;
}

// The caller holds the lock. "/a" and "/a/" name the same channel; a name without a leading slash
// is refused.
ChannelManager::Queue &ChannelManager::GetOrCreateQueue(const std::string &rawName) {
   if (rawName.empty() || rawName[0] != '/') {
      throw InvalidArgumentException();
   }
   std::string name = rawName;
   if (name.back() != '/') {
      name += '/';
   }
   auto found = _queues.find(name);
   if (found != _queues.end()) {
      return *found->second;
   }
   Ref<Queue> queue = MakeRef<Queue>(this);
   queue->position = _queues.emplace(name, queue).first;

   // Looks for the nearest existing ancestor by cutting one part at a time, starting before the
   // trailing slash: "/a/b/c/" tries "/a/b/", "/a/" and "/".
   for (std::string p = name; p.size() > 1;) {
      size_t slash = p.rfind('/', p.size() - 2);
      if (slash == std::string::npos) {
         break;
      }
      p.resize(slash + 1);
      auto ancestor = _queues.find(p);
      if (ancestor != _queues.end()) {
         queue->parent = ancestor->second;
         break;
      }
   }

   const auto end = DescendantsEnd(*queue);
   for (auto it = std::next(queue->position); it != end; ++it) {
      Queue &below = *it->second;
      // Both parents are prefixes of the same name, so the longer one is nearer. When "/a/b/" is
      // added between "/a/" and "/a/b/c/", the latter's parent has length 3 against 5 and is
      // replaced; a parent "/a/b/c/" of length 7 stays.
      if (!below.parent || below.parent->GetName().size() <= name.size()) {
         below.parent = queue;
      }
   }
   return *queue;
}

void ChannelManager::CreateReader(const std::string &name, const ChannelTrigger &trigger, bool tree,
                                  Ref<ChannelReader> &out) {
   Hold hold(*this);
   Queue &queue = GetOrCreateQueue(name);
   // Sets the new reader apart from messages already pending. If the counter was 5, those carry 5
   // at most and the reader gets 6, so Deliver skips them; the next write is stamped 6 and
   // arrives.
   ++_createGeneration;
   Ref<ReaderImpl> reader;
   if (tree) {
      reader = MakeRef<TreeReaderImpl>(&queue, trigger, _createGeneration);
   } else {
      reader = MakeRef<ReaderImpl>(&queue, trigger, _createGeneration);
   }
   std::list<Ref<ReaderImpl>> &list = tree ? queue.treeReaders : queue.readers;
   reader->_position = list.insert(list.end(), reader);
   out = reader;
}

void ChannelManager::CreateWriter(const std::string &name, Ref<ChannelWriter> &out) {
   Hold hold(*this);
   Queue &queue = GetOrCreateQueue(name);
   Ref<WriterImpl> writer = MakeRef<WriterImpl>(&queue);
   // Keeps the channel in the map until this writer is closed.
   ++queue.numWriters;
   out = writer;
}

void ChannelManager::Write(Queue &queue, Object *message, bool subtree) {
   System::ThreadPool &pool = *System::ThreadPool::GetCurrentChecked();
   Hold hold(*this);
   Post(queue, message, false, pool);
   if (subtree) {
      const auto end = DescendantsEnd(queue);
      for (auto it = std::next(queue.position); it != end; ++it) {
         // Marked local because tree readers at or above the written channel already get the
         // message from the first post; without the mark they would hear it again for each
         // descendant.
         Post(*it->second, message, true, pool);
      }
   }
}

// Runs under the lock. A message that nobody could hear is not stored: the channel's own readers
// count, and unless it is local, so do tree readers on any ancestor.
void ChannelManager::Post(Queue &queue, Object *message, bool localOnly, System::ThreadPool &pool) {
   if (queue.readers.empty() && queue.treeReaders.empty()) {
      if (localOnly) {
         return;
      }
      bool heard = false;
      for (Queue *up = queue.parent.GetPtr(); up && !heard; up = up->parent.GetPtr()) {
         heard = !up->treeReaders.empty();
      }
      if (!heard) {
         return;
      }
   }
   queue.pending.push_back(Queue::Pending{Ref<Object>(message), localOnly, _createGeneration});
   if (!queue.dispatchPending) {
      Ref<Queue> drained(&queue);
      Ref<ChannelManager> self(this);
      // The captured references keep manager and channel alive until the task has run. The flag is
      // set after queueing, but still under the lock that Dispatch must take before it can clear
      // it.
      pool.EnqueueLongTask([self, drained] { self->Dispatch(*drained); });
      queue.dispatchPending = true;
      ++_numTriggered;
   }
}

// Drains the channel in batches until nothing is pending. The flag allows one such task per
// channel at a time, which keeps its messages in posting order.
void ChannelManager::Dispatch(Queue &queue) {
   std::deque<Queue::Pending> dropped;  // released after the lock: a message's end may call back
   Lock();
   while (!queue.pending.empty()) {
      std::deque<Queue::Pending> batch;
      batch.swap(queue.pending);
      // The readers are copied under the lock because triggers may open or close readers while the
      // batch is delivered.
      std::deque<Ref<ReaderImpl>> own(queue.readers.begin(), queue.readers.end());
      own.insert(own.end(), queue.treeReaders.begin(), queue.treeReaders.end());
      std::deque<Ref<ReaderImpl>> above;
      for (Queue *up = queue.parent.GetPtr(); up; up = up->parent.GetPtr()) {
         above.insert(above.end(), up->treeReaders.begin(), up->treeReaders.end());
      }
      if (own.empty() && above.empty()) {
         dropped.swap(batch);
         break;
      }
      Unlock();
      for (Queue::Pending &entry : batch) {
         Deliver(entry, own);
         if (!entry.localOnly) {
            Deliver(entry, above);
         }
         entry.message = nullptr;
      }
      // Emptied before locking again, since dropping the last reference to a closed reader
      // destroys it.
      own.clear();
      above.clear();
      Lock();
   }
   queue.dispatchPending = false;
   // With no dispatch left on any channel no stamped message is outstanding, so the base can catch
   // up, which keeps the differences in Deliver small.
   if (--_numTriggered == 0) {
      _generation = _createGeneration;
   }
   // Must follow the clearing of the flag, which would otherwise keep the channel in the map.
   RemoveIfUnused(queue);
   Unlock();
}

// Locks anew for each reader, copies its trigger and calls the copy unlocked, so a trigger may use
// the manager and Close may clear the field meanwhile.
void ChannelManager::Deliver(const Queue::Pending &entry, const std::deque<Ref<ReaderImpl>> &readers) {
   for (const Ref<ReaderImpl> &reader : readers) {
      ChannelTrigger trigger;
      {
         Hold hold(*this);
         // Relative to _generation, so that the test survives the counters wrapping around.
         const int32_t posted = static_cast<int32_t>(entry.generation - _generation);
         // With a base of 10, a message stamped 12 and a reader created at 13 give 2 and 3, so the
         // reader is skipped; equal values deliver.
         const int32_t created = static_cast<int32_t>(reader->_generation - _generation);
         if (!reader->_trigger || posted < created) {
            continue;
         }
         trigger = reader->_trigger;
      }
      try {
         trigger(reader.GetPtr(), entry.message.GetPtr());
      } catch (const std::exception &e) {
         // A trigger must not throw; one that does loses only its own delivery, and the channel
         // keeps draining.
         if (_logger->level >= kLogError) {
            Log(_logger, kLogError, "Channel reader on %1 failed: %2", reader->GetName(), e.what());
         }
      }
   }
}

// The caller holds the lock and its own reference to the manager, as the channel's is dropped at
// the end. Children move up to the removed channel's parent: without "/a/b/", "/a/b/c/" hangs
// below "/a/".
void ChannelManager::RemoveIfUnused(Queue &queue) {
   if (!queue.readers.empty() || !queue.treeReaders.empty() || queue.numWriters != 0 || queue.dispatchPending) {
      return;
   }
   const size_t length = queue.GetName().size();
   const auto end = DescendantsEnd(queue);
   for (auto it = std::next(queue.position); it != end; ++it) {
      Queue &below = *it->second;
      if (!below.parent || below.parent->GetName().size() <= length) {
         below.parent = queue.parent;
      }
   }
   Ref<Queue> keep(&queue);  // the map's reference goes with the erase
   queue.parent = nullptr;
   _queues.erase(queue.position);
   queue.manager = nullptr;
}

}  // namespace Service
}  // namespace Brask
