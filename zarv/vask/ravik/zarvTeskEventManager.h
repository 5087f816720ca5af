#pragma once

// The master's memory of how far each host's event sequence has been forwarded: it reads the change
// tag of an incoming event and tells the event manager whether the event was seen before or belongs
// to an older generation of that host's sequence. Calls are serialised by the event manager's queue.
//
// A tag names its host as the sender wrote it, so the memory is bounded: it keeps the positions of
// at most "ravik.event.maxTrackedHosts" hosts (default 1024, far more than a cluster has), and a
// new host beyond that makes room by forgetting the host whose position moved longest ago. Its
// callers refuse over-long tags first, so the names kept are bounded in bytes too; each is kept once.

#include <cstdint>
#include <list>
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
   // The bytes of the host names kept.
   size_t GetTrackedBytes() const { return _trackedBytes; }
   // The type id of an extended event, else the name of the event's data type.
   static std::string EventName(const Tamsk::Event::Event &event);

   static constexpr int64_t kDefaultMaxTrackedHosts = 1024;

   // Reads "ravik.event.maxTrackedHosts"; a value below 1 gives the default.
   ZarvTeskEventManager();
   ~ZarvTeskEventManager() override;

private:
   struct Tracked {
      Position position;
      std::list<const std::string *>::iterator age;  // into _byAge
   };
   // Marks the host's position as the one that moved last.
   void Touch(Tracked &tracked);

   size_t _maxHosts;
   std::unordered_map<std::string, Tracked> _current;
   // The tracked hosts by the keys of _current (which stay where they are while they are kept), the
   // one whose position moved longest ago first: a name is up to a tag long, and is not kept twice.
   std::list<const std::string *> _byAge;
   size_t _trackedBytes = 0;
};

}  // namespace Vask
