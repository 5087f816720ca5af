#pragma once

// Why an address is not to be trusted for a while: a peer there showed credentials outside the
// host list at a port only its host's root can hold, or a master there could not be reached. Each
// reason judges its own expiry.

#include <cstdint>
#include <ostream>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"

namespace Vask {
namespace Cluster {

// The timings of the map, in microseconds (counts as they are).
struct BadIPSettings {
   int64_t hostBlacklistTime = 60000000;
   int64_t badHostLogThreshold = 300000000;
   int64_t unreachableIPCountThreshold = 2;
   int64_t maxUnreachableIPTime = 60000000;
};

class ClusterManagerImpl::BadIPTypeEntry : public Brask::ObjectImpl {
public:
   // What IsStillBad answers.
   enum Verdict : uint32_t { kGood = 0, kBad = 1, kRemove = 2 };

   BadIPTypeEntry(const BadIPSettings &settings, uint64_t now);
   ~BadIPTypeEntry() override;

   virtual uint32_t IsStillBad(const std::string &address, uint64_t now) = 0;
   virtual void OnMarkedBad(const std::string &address, uint64_t now) = 0;
   virtual void Dump(std::ostream &out, const std::string &prefix) = 0;

   uint64_t firstMarked;
   uint64_t lastMarked;
   uint32_t markCount = 0;

protected:
   // "%1<name> for %2 seconds, last time %3 seconds ago\n".
   void DumpTimes(std::ostream &out, const std::string &prefix, const char *name);

   BadIPSettings _settings;
};

class ClusterManagerImpl::InvalidCredentialsIP : public ClusterManagerImpl::BadIPTypeEntry {
public:
   using BadIPTypeEntry::BadIPTypeEntry;
   uint32_t IsStillBad(const std::string &address, uint64_t now) override;
   void OnMarkedBad(const std::string &address, uint64_t now) override;
   void Dump(std::ostream &out, const std::string &prefix) override;

   uint8_t warned = 0;
};

class ClusterManagerImpl::UnreachableIP : public ClusterManagerImpl::BadIPTypeEntry {
public:
   using BadIPTypeEntry::BadIPTypeEntry;
   uint32_t IsStillBad(const std::string &address, uint64_t now) override;
   void OnMarkedBad(const std::string &address, uint64_t now) override;
   void Dump(std::ostream &out, const std::string &prefix) override;
};

class ClusterManagerImpl::BadIPEntry : public Brask::ObjectImpl {
public:
   BadIPEntry();
   ~BadIPEntry() override;

   Brask::Ref<BadIPTypeEntry> reasons[kBadIPReasons];
   uint32_t reasonCount = 0;
};

// "Invalid Credentials" or "Unreachable IP".
const char *BadIPReasonName(uint8_t reason);

}  // namespace Cluster
}  // namespace Vask
