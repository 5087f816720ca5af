/*
 * Keeps one position, a version and a key, for each tracked host and judges incoming events
 * against such positions. ParseChangeTag turns an event's tag into a host and a position,
 * GetVersion looks up the stored one, and SetVersion or Update moves it. Accept is static and
 * works on the maps and positions it is handed, so fetching the current position and storing a new
 * one is left to its caller. The map, the age list and the byte count describe the same set of
 * hosts and have to change together.
 */
#include "zarv/vask/ravik/zarvTeskEventManager.h"

#include <iterator>
#include <vector>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/core/zarvTeskLog.h"

namespace Vask {

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

}  // namespace

std::string ZarvTeskEventManager::EventName(const Tamsk::Event::Event &event) {
   if (const auto *extended = dynamic_cast<const Tamsk::Event::EventEx *>(&event)) {
      return extended->eventTypeId;
   }
   return event.GetDataType()->GetName();
}

bool ZarvTeskEventManager::ParseChangeTag(const Tamsk::Event::Event &event, std::string &hostId, int32_t &version,
                                          int32_t &key) {
   const std::string &tag = event.changeTag.value;
   std::vector<std::string> pieces;
   size_t start = 0;
   while (start <= tag.size()) {
      size_t end = tag.find(':', start);
      if (end == std::string::npos) {
         end = tag.size();
      }
      // Empty pieces are dropped, so "h1::3:7" still yields three, while "fe80::1:3:7" yields four
      // and is refused.
      if (end > start) {
         pieces.push_back(tag.substr(start, end - start));
      }
      start = end + 1;
   }
   if (pieces.size() == 3) {
      try {
         // Both numbers are converted before an output is written: if the second conversion
         // throws, the caller's variables keep their old values.
         const int32_t parsedVersion = Brask::StringToInt32(pieces[1]);
         const int32_t parsedKey = Brask::StringToInt32(pieces[2]);
         hostId = pieces[0];
         version = parsedVersion;
         key = parsedKey;
         return true;
      } catch (const Brask::Exception &) {
      }
   }
   LogTesk(kLogError, "Invalid change tag for event %1: %2 - skipping event", EventName(event), tag);
   return false;
}

ZarvTeskEventManager::ZarvTeskEventManager() {
   // The limit is read once here, so a later change of the setting does not reach an existing
   // object.
   _maxHosts = static_cast<size_t>(ZarvConfig::GetPositiveLong(kDefaultMaxTrackedHosts, "ravik.event.maxTrackedHosts"));
}

ZarvTeskEventManager::~ZarvTeskEventManager() = default;

bool ZarvTeskEventManager::GetVersion(const std::string &hostId, int32_t &version, int32_t &key) const {
   auto found = _current.find(hostId);
   if (found == _current.end()) {
      return false;
   }
   version = found->second.position.version;
   key = found->second.position.key;
   return true;
}

// Splicing relinks the node within the same list, so tracked.age stays valid and needs no update.
void ZarvTeskEventManager::Touch(Tracked &tracked) { _byAge.splice(_byAge.end(), _byAge, tracked.age); }

void ZarvTeskEventManager::SetVersion(int32_t version, int32_t key, const std::string &hostId) {
   auto found = _current.find(hostId);
   if (found != _current.end()) {
      // The position is replaced without comparing, so it can also move backwards.
      found->second.position = Position{version, key};
      Touch(found->second);
      return;
   }
   while (_current.size() >= _maxHosts && !_byAge.empty()) {
      // By the iterator: the key names the very entry that goes.
      auto oldest = _current.find(*_byAge.front());
      // The name's length is read through the entry, so this has to come before the erase.
      _trackedBytes -= oldest->first.size();
      _byAge.pop_front();
      _current.erase(oldest);
   }
   // The age iterator starts out empty because the list node must point at the key inside the map,
   // which exists only after this insertion.
   auto added = _current.emplace(hostId, Tracked{Position{version, key}, {}}).first;
   // This takes the address of the map's own key, not of hostId, which may not outlive the call.
   // Rehashing an unordered_map does not move its elements, so the pointer holds until the entry
   // is erased.
   _byAge.push_back(&added->first);
   added->second.age = std::prev(_byAge.end());
   _trackedBytes += hostId.size();
}

// Unlike SetVersion this adds no host, so it evicts nothing, and a host that was forgotten stays
// forgotten.
void ZarvTeskEventManager::Update(PositionMap &, const Position &position, const std::string &hostId) {
   auto found = _current.find(hostId);
   if (found != _current.end()) {
      found->second.position = position;
      Touch(found->second);
   }
}

bool ZarvTeskEventManager::Accept(PositionMap &first, PositionMap &latest, HostSet &seen, const Position &current,
                                  const Position &incoming, const std::string &hostId) {
   if (incoming.version == current.version) {
      // The host is marked even if the event is dropped just below; from then on its events with a
      // different version are refused. With current 3:7, an event 2:9 passes before this mark and
      // is dropped after it.
      seen.insert(hostId);
      if (current.key >= incoming.key) {
         LogTesk(kLogVerbose,
                 "Ignoring event which we've seen before from host %1: currentVersion=%2, version=%3, "
                 "currentKey=%4, newKey=%5",
                 hostId, current.version, incoming.version, current.key, incoming.key);
         return true;
      }
   } else if (seen.count(hostId) != 0) {
      LogTesk(kLogVerbose, "Ignoring event from host %1 with version %2 since it comes before current version %3",
              hostId, incoming.version, current.version);
      return true;
   }
   auto found = latest.find(hostId);
   if (found != latest.end()) {
      found->second = incoming;
   } else {
      // Absence from latest decides that first is written too, so the two maps belong together:
      // emptying latest alone would let the next event overwrite first.
      latest[hostId] = incoming;
      first[hostId] = incoming;
   }
   return false;
}

void ZarvTeskEventManager::Clear(const std::string &hostId) {
   // ParseChangeTag never yields an empty host, so a host taken from a parsed tag cannot trigger
   // the full reset.
   if (hostId.empty()) {
      LogTesk(kLogVerbose,
              "Clearing out all the event tracking history since the host has transitioned to a non-master state");
      _current.clear();
      _byAge.clear();
      _trackedBytes = 0;
      return;
   }
   auto found = _current.find(hostId);
   if (found == _current.end()) {
      LogTesk(kLogVerbose, "Cannot find hostId %1", hostId);
      return;
   }
   LogTesk(kLogVerbose, "Clearing out event tracking history for hostId %1", hostId);
   _trackedBytes -= found->first.size();
   _byAge.erase(found->second.age);
   // The erase comes last because the two lines above still read the entry through found.
   _current.erase(found);
}

}  // namespace Vask
