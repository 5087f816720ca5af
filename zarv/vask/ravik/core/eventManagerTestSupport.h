#pragma once

// What the event manager announced, read the way the agent's own listeners read it: a listener in
// the notification registry, registered on first use for the whole test program. Each Take waits
// until the events queued before it are announced, then hands them out (oldest first) and forgets
// them.

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"

namespace Tamsk::Event {
class Event;
class EventEx;
}  // namespace Tamsk::Event

namespace EventTesting {

// The extended events.
std::vector<Brask::Ref<Tamsk::Event::EventEx>> TakeEvents();
// The typed events (a VM being reset and so on): every event that is no extended one.
std::vector<Brask::Ref<Tamsk::Event::Event>> TakePlainEvents();

// The event manager knows this host's id for one scope, as the cluster manager tells it in the agent.
class ScopedEventHost {
public:
   explicit ScopedEventHost(const std::string &hostId);
   ~ScopedEventHost();
   ScopedEventHost(const ScopedEventHost &) = delete;
   ScopedEventHost &operator=(const ScopedEventHost &) = delete;
};

}  // namespace EventTesting
