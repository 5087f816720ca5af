#pragma once

// The event manager until it lands: an event handed to it gets this host as its host argument and
// is kept (the newest 256) where tests and the state dump can read them. Nothing is logged to the
// host or sent to the master yet.

#include <vector>

#include "tamsk/lib/brask/main/ref.h"

namespace Tamsk::Event {
class Event;
class EventEx;
}  // namespace Tamsk::Event

namespace Vask {
namespace Standins {

class EventManagerStandin {
public:
   // The host argument from the cluster manager's host id; without one, the error line
   // "[EventManagerImpl] Event logged when not part of a cluster: %1" and no host.
   static void SetEventHost(Tamsk::Event::Event *event);
   // Stamps the host and keeps the event; returns at once.
   static void LogEventAsync(const Brask::Ref<Tamsk::Event::EventEx> &event);
   // The kept events, oldest first, and forgets them.
   static std::vector<Brask::Ref<Tamsk::Event::EventEx>> TakeEvents();

   // The same for the typed events (a VM being reset and so on), kept apart from the extended ones.
   static void LogEventAsync(const Brask::Ref<Tamsk::Event::Event> &event);
   static std::vector<Brask::Ref<Tamsk::Event::Event>> TakePlainEvents();

   // Keep the event exactly as handed over, host argument included or left out: for callers that
   // stamp (SetEventHost) or clear the host themselves before they queue it.
   static void QueueEvent(const Brask::Ref<Tamsk::Event::EventEx> &event);
   static void QueueEvent(const Brask::Ref<Tamsk::Event::Event> &event);
};

}  // namespace Standins
}  // namespace Vask
