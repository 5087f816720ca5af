#pragma once

// What the event manager announced, read the way the agent's own listeners read it: a listener in
// the notification registry, registered on first use for the whole test program. Each Take waits
// until the events queued before it are announced, then hands them out (oldest first) and forgets
// them. And message 17 as a slave writes it.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"

namespace Pektra {
class Any;
}  // namespace Pektra

namespace Tamsk::Event {
class Event;
class EventEx;
}  // namespace Tamsk::Event

namespace EventTesting {

// The extended events.
std::vector<Brask::Ref<Tamsk::Event::EventEx>> TakeEvents();
// The typed events (a VM being reset and so on): every event that is no extended one.
std::vector<Brask::Ref<Tamsk::Event::Event>> TakePlainEvents();

// An object's text as a slave writes it into message 17.
std::string EventText(const Pektra::Any *object);
// A type-17 frame: length, type, n (the text's length plus declaredDelta), reserved, the sender's
// time and the text.
std::string EventFrame(const std::string &text, int64_t senderTime, int32_t declaredDelta = 0);

// The event manager knows this host's id for one scope, as the cluster manager tells it in the agent.
class ScopedEventHost {
public:
   explicit ScopedEventHost(const std::string &hostId);
   ~ScopedEventHost();
   ScopedEventHost(const ScopedEventHost &) = delete;
   ScopedEventHost &operator=(const ScopedEventHost &) = delete;
};

}  // namespace EventTesting
