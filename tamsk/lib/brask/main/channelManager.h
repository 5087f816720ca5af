#pragma once

// In-process publish and subscribe over a tree of named channels ("/a/b/"). A writer posts counted
// objects to its channel; a reader's trigger is called, on a pool thread, with every message posted
// to its channel after the reader was created; a tree reader also gets what is posted anywhere
// below its channel. Each channel is drained by at most one work item at a time, on the long-task
// queue of the writing thread's pool, so one channel's messages reach a reader in posting order.
//
// Writes must come from pool threads (WrongThreadException otherwise, with nothing posted).

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace System {
class ThreadPool;
}

namespace Service {

class ChannelEndpoint : public virtual Object {
public:
   // The channel's normalised name (ending in "/"); empty once closed.
   virtual std::string GetName() = 0;
   // Detaches the endpoint; a reader's trigger is called no more. Later calls do nothing.
   virtual void Close() = 0;

protected:
   virtual ~ChannelEndpoint() = default;
};

class ChannelReader : public virtual ChannelEndpoint {
protected:
   ~ChannelReader() override = default;
};

class ChannelWriter : public virtual ChannelEndpoint {
public:
   // With subtree set the message also reaches every existing channel below this one.
   // InvalidStateException once closed.
   virtual void Write(Object *message, bool subtree) = 0;

protected:
   ~ChannelWriter() override = default;
};

using ChannelTrigger = Functor<void, ChannelReader *, Object *>;

class ChannelManager : public System::LockableObjectImpl {
public:
   class Queue;
   class ReaderImpl;
   class TreeReaderImpl;
   class WriterImpl;

   class EndpointBase : public virtual ChannelEndpoint, public ObjectImpl {
   public:
      explicit EndpointBase(Queue *queue) : _queue(queue) {}
      std::string GetName() override;
      void Close() override;

   protected:
      ~EndpointBase() override = default;
      // Takes the endpoint off its channel; with the manager lock held.
      virtual void Detach(Queue &queue) = 0;

      friend class ChannelManager;
      Ref<Queue> _queue;  // null after Close
   };

   class ReaderImpl : public ChannelReader, public EndpointBase {
   public:
      ReaderImpl(Queue *queue, const ChannelTrigger &trigger, uint32_t generation)
          : EndpointBase(queue), _trigger(trigger), _generation(generation) {}

   protected:
      ~ReaderImpl() override = default;
      void Detach(Queue &queue) override;

   private:
      friend class ChannelManager;
      ChannelTrigger _trigger;  // empty once closed
      std::list<Ref<ReaderImpl>>::iterator _position;
      const uint32_t _generation;
   };

   // The type alone marks a reader that also hears the channels below its own.
   class TreeReaderImpl : public ReaderImpl {
   public:
      using ReaderImpl::ReaderImpl;

   protected:
      ~TreeReaderImpl() override = default;
   };

   class WriterImpl : public ChannelWriter, public EndpointBase {
   public:
      explicit WriterImpl(Queue *queue) : EndpointBase(queue) {}
      void Write(Object *message, bool subtree) override;

   protected:
      ~WriterImpl() override = default;
      void Detach(Queue &queue) override;
   };

   using QueueMap = std::map<std::string, Ref<Queue>>;

   class Queue : public ObjectImpl {
   public:
      explicit Queue(ChannelManager *manager) : manager(manager) {}
      // "<object> name=<name> parent=0x<16 hex digits> numReaders=<n> numTreeReaders=<n> numWriters=<n>"
      std::string ToString() const override;
      const std::string &GetName() const { return position->first; }

      struct Pending {
         Ref<Object> message;
         bool localOnly;
         uint32_t generation;
      };

      // All guarded by the manager lock.
      Ref<Queue> parent;
      Ref<ChannelManager> manager;  // cleared when the channel is removed
      std::list<Ref<ReaderImpl>> readers;
      std::list<Ref<ReaderImpl>> treeReaders;
      uint32_t numWriters = 0;
      QueueMap::iterator position;
      std::deque<Pending> pending;
      bool dispatchPending = false;

   protected:
      ~Queue() override = default;
   };

   ChannelManager();

   // InvalidArgumentException for a name that is empty or does not begin with "/".
   void CreateReader(const std::string &name, const ChannelTrigger &trigger, bool tree, Ref<ChannelReader> &out);
   void CreateWriter(const std::string &name, Ref<ChannelWriter> &out);

   // "<object> generation=<n> createGeneration=<n> numTriggered=<n>\n" and one line per channel.
   std::string ToString() const override;

protected:
   ~ChannelManager() override;

private:
   Queue &GetOrCreateQueue(const std::string &name);
   void Write(Queue &queue, Object *message, bool subtree);
   void Post(Queue &queue, Object *message, bool localOnly, System::ThreadPool &pool);
   void Dispatch(Queue &queue);
   void Deliver(const Queue::Pending &entry, const std::deque<Ref<ReaderImpl>> &readers);
   void RemoveIfUnused(Queue &queue);
   // The entries below queue's channel, which follow it directly in name order.
   QueueMap::iterator DescendantsEnd(Queue &queue);

   QueueMap _queues;
   uint32_t _numTriggered = 0;
   uint32_t _generation = 0;
   uint32_t _createGeneration = 0;
   Ref<Logger> _logger;
};

}  // namespace Service
}  // namespace Brask
