#pragma once

// The master's memory of how far each host's event sequence has been forwarded: it reads the change
// tag of an incoming event and tells the event manager whether the event was seen before or belongs
// to an older generation of that host's sequence. Calls are serialised by the event manager's queue.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tamsk/lib/brask/main/object.h"

namespace Tamsk::Event {
class Event;
}

namespace Vask {

class ZarvTeskEventManager : public Brask::ObjectImpl {
public:
   // A place in one host's event sequence: the generation and the event's number within it.
   struct Position {
      int32_t version = 0;
      int32_t key = 0;
   };
   using PositionMap = std::unordered_map<std::string, Position>;
   using HostSet = std::unordered_set<std::string>;

   // The tag "host:version:key" (empty pieces skipped); false, logged, when it is anything else.
   static bool ParseChangeTag(const Tamsk::Event::Event &event, std::string &hostId, int32_t &version, int32_t &key);
   bool GetVersion(const std::string &hostId, int32_t &version, int32_t &key) const;
   void SetVersion(int32_t version, int32_t key, const std::string &hostId);
   // Moves the current position of a host that has one; the others are left alone.
   void Update(PositionMap &latest, const Position &position, const std::string &hostId);
   // True when the event must be dropped. An accepted event is recorded in latest (and in first,
   // the first time); the current position is the caller's to move.
   static bool Accept(PositionMap &first, PositionMap &latest, HostSet &seen, const Position &current,
                      const Position &incoming, const std::string &hostId);
   // One host's history, or every host's when hostId is empty.
   void Clear(const std::string &hostId);

private:
   PositionMap _current;
};

}  // namespace Vask
