#pragma once

// The agent's event manager: every event the agent reports is stamped with this host, numbered and
// tagged, sent from a slave to the master as cluster message 17 "RAVIKEventMsg", and announced to
// the local listeners (change type Tamsk::Event::Event). The master announces the events of its
// slaves as they arrive, with keys of its own and their time corrected for a sender's clock that is
// too far off.
//
// Message 17 after the 8-byte frame header (little-endian): the text length n (4 bytes), 4 zero
// bytes, the sender's UTC time in microseconds (8 bytes, signed, -1 when unknown) and the event as
// SOAP XML (n bytes, no NUL).

#include <atomic>
#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"

class MsgConnection;

namespace MsgLib {
class Msg;
}  // namespace MsgLib

namespace Tamsk::Event {
class Event;
}  // namespace Tamsk::Event

namespace Vask {
class WorkQueue;

constexpr uint32_t kEventMsgType = 17;
// "ravik.event.maxEventBytes": the longest event text taken in; no event the agents raise comes near.
constexpr int64_t kDefaultMaxEventBytes = 65536;

class EventManager : public virtual Brask::Object {
public:
   // This host's id in the cluster, from the cluster manager once it is known.
   virtual void SetHostId(const std::string &hostId) = 0;
   // Makes this host the event's host; callers then fill in the rest and queue it.
   virtual void LogEvent(Tamsk::Event::Event *event) = 0;
   // Numbers, tags, sends and announces the event on the "EventManager" queue; returns at once.
   virtual void LogEventAsync(const Brask::Ref<Tamsk::Event::Event> &event) = 0;

protected:
   virtual ~EventManager() = default;
};

class EventManagerImpl : public EventManager, public Brask::ObjectImpl {
public:
   EventManagerImpl();
   ~EventManagerImpl() override;

   // The start step: a new instance, published and initialised.
   static bool Create();
   // The published instance; code that reaches it before the start step finds one made on first use.
   static Brask::Ref<EventManagerImpl> Get();

   // Reads the clock-skew threshold and the longest event, starts the queue, draws the run
   // identifier and registers the type-17 listener. True.
   bool Initialize();
   // "ravik.event.maxEventBytes"; a value below 1 gives the default.
   static int64_t ReadMaxEventBytes();

   void SetHostId(const std::string &hostId) override;
   void LogEvent(Tamsk::Event::Event *event) override;
   void LogEventAsync(const Brask::Ref<Tamsk::Event::Event> &event) override;

   // The queued half of LogEventAsync.
   void AppendEventInt(const Brask::Ref<Tamsk::Event::Event> &event);
   // A slave sends the event to its master; elsewhere nothing is sent.
   void SendEventToMaster(Tamsk::Event::Event *event);
   // The type-17 listener: an event of a slave, announced here.
   void HandleEventMsg(MsgConnection *connection, MsgLib::Msg *msg);

   // "EventEx=%1 vm=%2 host=%3 tag=%4" (with the event type id) or "Event=%1 ..." (the type name).
   static void FormatEvent(const Tamsk::Event::Event *event, std::string &out);
   // The change tag is the host id followed by ":" (or by nothing), or it starts with ":".
   static bool IsLocalTag(const Tamsk::Event::Event *event, const std::string &hostId);
   // A tag that starts with ":" gets the host id in front and the event that host; true then.
   static bool AdoptUntaggedEvent(const std::string &hostId, Tamsk::Event::Event *event);

   // For an event its caller has filled in already: LogEvent, then LogEventAsync, on the published
   // instance.
   static void Post(const Brask::Ref<Tamsk::Event::Event> &event);

   // Tests only: returns once every event queued before the call has been handled.
   void WaitForQueuedEvents();

private:
   Brask::Ref<Vask::WorkQueue> _queue;
   std::atomic<uint32_t> _eventKey{0};
   std::atomic<int32_t> _tagSequence{0};
   int32_t _runId = 0;
   int64_t _clockSkewThresholdMicros = 15 * 1000000LL;
   int64_t _maxEventBytes = kDefaultMaxEventBytes;
   Brask::Ref<ZarvMutex> _hostIdLock;
   std::string _hostId;  // under _hostIdLock
};

}  // namespace Vask
