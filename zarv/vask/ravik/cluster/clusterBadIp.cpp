/*
 * Keeps, for each address, a set of reasons why it is bad, and lets each reason decide when it
 * stops counting. AddBadIP makes the address entry and the reason's slot on demand, and IsBadIP
 * asks the slots in index order. A clear and an expired unreachable mark both end in
 * RemoveBadIPReason, which drops the entry with its last reason. The map and everything in it are
 * used under _badIPLock.
 */
#include "zarv/vask/ravik/cluster/clusterBadIp.h"

#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"

using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

using ZarvCommon::kSecond;

// A slot keeps the copy it was made with, so changed settings reach an address only through a
// newly made slot.
BadIPSettings CurrentBadIPSettings() {
   ClusterSettings s = GetClusterSettings();
   BadIPSettings out;
   out.hostBlacklistTime = s.hostBlacklistTime;
   out.badHostLogThreshold = s.badHostLogThreshold;
   out.unreachableIPCountThreshold = s.unreachableIPCountThreshold;
   out.maxUnreachableIPTime = s.maxUnreachableIPTime;
   return out;
}

// The monotonic clock never runs backwards, but a reason made just now may carry a later stamp
// than a "now" read before the lock was taken.
int64_t Since(uint64_t now, uint64_t then) { return now > then ? static_cast<int64_t>(now - then) : 0; }

}  // namespace

// Any value but kInvalidCredentials reads as "Unreachable IP", so the range has to be checked
// before.
const char *BadIPReasonName(uint8_t reason) {
   return reason == ClusterManagerImpl::kInvalidCredentials ? "Invalid Credentials" : "Unreachable IP";
}

ClusterManagerImpl::BadIPTypeEntry::BadIPTypeEntry(const BadIPSettings &settings, uint64_t now)
    : firstMarked(now), lastMarked(now), _settings(settings) {}

ClusterManagerImpl::BadIPTypeEntry::~BadIPTypeEntry() = default;

void ClusterManagerImpl::BadIPTypeEntry::DumpTimes(std::ostream &out, const std::string &prefix, const char *name) {
   const uint64_t now = static_cast<uint64_t>(Brask::System::GetMonotonicMicros());
   // Whole seconds, rounded down: 1.9 s prints as 1.
   out << prefix << name << " for " << Since(now, firstMarked) / kSecond << " seconds, last time "
       << Since(now, lastMarked) / kSecond << " seconds ago\n";
}

// An old mark answers kGood, not kRemove, so the slot stays with its firstMarked and warned. With
// a 60 s limit and a mark at 0 s, the address is bad up to and including 60 s and good after that,
// yet a mark at 400 s still counts its age from 0 s.
uint32_t ClusterManagerImpl::InvalidCredentialsIP::IsStillBad(const std::string &address, uint64_t now) {
   if (Since(now, lastMarked) <= _settings.hostBlacklistTime) {
      return kBad;
   }
   LogCluster(kLogVerbose, "%1 has been in bad ip map long enough so declaring good", address);
   return kGood;
}

// The age runs from the slot's first mark, and quiet spells do not reset it. With a 300 s
// threshold and a mark every 50 s from 0 s, the seventh mark, at 300 s, warns. Later ones stay
// silent until the slot is removed and made anew.
void ClusterManagerImpl::InvalidCredentialsIP::OnMarkedBad(const std::string &address, uint64_t now) {
   LogCluster(kLogVerbose, "Blacklisting ip address %1 for %2 seconds", address, _settings.hostBlacklistTime / kSecond);
   if (!warned && Since(now, firstMarked) >= _settings.badHostLogThreshold) {
      LogCluster(kLogWarning, "IP %1 has had invalid credentials for more than %2 seconds", address,
                 _settings.badHostLogThreshold / kSecond);
      warned = 1;
   }
}

void ClusterManagerImpl::InvalidCredentialsIP::Dump(std::ostream &out, const std::string &prefix) {
   DumpTimes(out, prefix, "Invalid Credentials");
}

// Needs enough marks as well as a recent one. With a threshold of 2 and a limit of 60 s, marks at
// 0 s and 30 s make the address bad from 30 s through 90 s. After that kRemove discards the slot
// and its count, so a single new mark is not enough.
uint32_t ClusterManagerImpl::UnreachableIP::IsStillBad(const std::string &address, uint64_t now) {
   const int64_t since = Since(now, lastMarked);
   if (since <= _settings.maxUnreachableIPTime) {
      return static_cast<int64_t>(markCount) >= _settings.unreachableIPCountThreshold ? kBad : kGood;
   }
   LogCluster(kLogVerbose, "%1 seconds since IP %2 declared bad - removing from bad ip map", since / kSecond, address);
   return kRemove;
}

// Nothing to add: AddBadIP itself keeps the count and the time, which are all this reason judges
// by.
void ClusterManagerImpl::UnreachableIP::OnMarkedBad(const std::string &, uint64_t) {}

void ClusterManagerImpl::UnreachableIP::Dump(std::ostream &out, const std::string &prefix) {
   DumpTimes(out, prefix, "Unreachable");
}

ClusterManagerImpl::BadIPEntry::BadIPEntry() = default;
ClusterManagerImpl::BadIPEntry::~BadIPEntry() = default;

// --- The map -----------------------------------------------------------------------------------

void ClusterManagerImpl::AddBadIP(const std::string &address, uint8_t reason) {
   // The reason indexes a fixed array below, so a value out of range is dropped here.
   if (reason >= kBadIPReasons) {
      return;
   }
   const uint64_t now = static_cast<uint64_t>(Brask::System::GetMonotonicMicros());
   const BadIPSettings settings = CurrentBadIPSettings();
   ZarvMutexHold hold(_badIPLock.GetPtr());
   Brask::Ref<BadIPEntry> &entry = _badIPs[address];
   if (!entry) {
      entry = Brask::MakeRef<BadIPEntry>();
   }
   Brask::Ref<BadIPTypeEntry> &slot = entry->reasons[reason];
   if (!slot) {
      if (reason == kInvalidCredentials) {
         slot = Brask::Ref<BadIPTypeEntry>(new InvalidCredentialsIP(settings, now));
      } else {
         slot = Brask::Ref<BadIPTypeEntry>(new UnreachableIP(settings, now));
      }
      ++entry->reasonCount;
   }
   // The slot's constructor leaves the count at 0, so the first mark makes it 1.
   ++slot->markCount;
   slot->OnMarkedBad(address, now);
   slot->lastMarked = now;
   LogCluster(kLogVerbose, "IP %1 marked bad for reason %2", address, BadIPReasonName(reason));
}

void ClusterManagerImpl::MarkUnreachable(const std::string &address) { AddBadIP(address, kUnreachableIP); }

void ClusterManagerImpl::ClearBadIP(const std::string &address, uint8_t reason) {
   if (reason >= kBadIPReasons) {
      return;
   }
   ZarvMutexHold hold(_badIPLock.GetPtr());
   auto found = _badIPs.find(address);
   // An empty slot must not reach RemoveBadIPReason, which would lower reasonCount for a reason
   // that was never counted.
   if (found != _badIPs.end() && found->second->reasons[reason]) {
      RemoveBadIPReason(found->second.GetPtr(), reason, found);
   }
}

void ClusterManagerImpl::ClearUnreachable(const std::string &address) { ClearBadIP(address, kUnreachableIP); }

// The lowest index that is still bad wins, and later slots are not asked, so an expired one behind
// it stays for now. The reason is written only when the answer is true.
bool ClusterManagerImpl::IsBadIP(const std::string &address, uint8_t &reason) {
   const uint64_t now = static_cast<uint64_t>(Brask::System::GetMonotonicMicros());
   ZarvMutexHold hold(_badIPLock.GetPtr());
   auto found = _badIPs.find(address);
   if (found == _badIPs.end()) {
      return false;
   }
   // Held here: removing the last reason erases the map's reference.
   Brask::Ref<BadIPEntry> entry = found->second;
   for (uint8_t index = 0; index < kBadIPReasons; ++index) {
      if (!entry->reasons[index]) {
         continue;
      }
      switch (entry->reasons[index]->IsStillBad(address, now)) {
      case BadIPTypeEntry::kBad:
         reason = index;
         return true;
      case BadIPTypeEntry::kRemove:
         RemoveBadIPReason(entry.GetPtr(), index, found);
         // The erase has made the iterator invalid, and no reason is left to ask.
         if (entry->reasonCount == 0) {
            return false;
         }
         break;
      default:
         break;
      }
   }
   return false;
}

// The caller holds _badIPLock, the slot is set, and position points at this entry. The erase drops
// the map's reference, so entry may be gone on return unless the caller holds its own.
void ClusterManagerImpl::RemoveBadIPReason(BadIPEntry *entry, uint8_t reason, BadIPMap::iterator position) {
   LogCluster(kLogVerbose, "IP %1 no longer bad for reason %2", position->first, BadIPReasonName(reason));
   entry->reasons[reason] = Brask::Ref<BadIPTypeEntry>();
   --entry->reasonCount;
   if (entry->reasonCount == 0) {
      _badIPs.erase(position);
   }
}

// Lists what is stored without judging it, so a credentials mark that no longer counts still
// shows. The first reason follows on the address's own line, as only the slots write line ends.
void ClusterManagerImpl::DumpBadIPs(std::ostream &out, const std::string &prefix) {
   ZarvMutexHold hold(_badIPLock.GetPtr());
   for (const auto &[address, entry] : _badIPs) {
      out << prefix << address << " bad";
      for (const Brask::Ref<BadIPTypeEntry> &slot : entry->reasons) {
         if (slot) {
            slot->Dump(out, prefix + "   ");
         }
      }
   }
}

}  // namespace Cluster
}  // namespace Vask
