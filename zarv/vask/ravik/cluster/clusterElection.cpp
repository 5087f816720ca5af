#include "zarv/vask/ravik/cluster/clusterElection.h"

#include "zarv/vask/ravik/cluster/clusterHostList.h"

namespace Vask {
namespace Cluster {

ClusterElection::ClusterElection() : _lock(new ZarvMutex("ClusterElectionLock", 2)) {}
ClusterElection::~ClusterElection() = default;

const char *ClusterElection::StateName(uint32_t state) {
   static const char *const names[] = {"Uninitialized", "Startup",   "ChoseMaster", "SlaveConnecting",
                                       "Slave",         "Candidate", "Master"};
   return state < sizeof(names) / sizeof(names[0]) ? names[state] : "Bad state";
}

void ClusterElection::SetPersistentVersion(uint32_t kind, int64_t version) {
   if (kind < kPersistentKinds) {
      ZarvMutexHold hold(_lock.GetPtr());
      _versions[kind] = version;
   }
}

int64_t ClusterElection::GetPersistentVersion(uint32_t kind) {
   ZarvMutexHold hold(_lock.GetPtr());
   return kind < kPersistentKinds ? _versions[kind] : 0;
}

void ClusterElection::SetUninitializedReason(uint32_t reason) {
   ZarvMutexHold hold(_lock.GetPtr());
   _reasons |= reason;
}

void ClusterElection::ClearUninitializedReason(uint32_t reason) {
   ZarvMutexHold hold(_lock.GetPtr());
   _reasons &= ~reason;
}

uint32_t ClusterElection::GetUninitializedReasons() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _reasons;
}

bool ClusterElection::IsNewMastership() { return _newMastership.load(); }
void ClusterElection::SetNewMastership(bool value) { _newMastership.store(value); }

void ClusterElection::SetHostId(const std::string &hostId) {
   ZarvMutexHold hold(_lock.GetPtr());
   _hostId = hostId;
}

void ClusterElection::SetNewHostList(const Brask::Ref<ClusterHostList> &hostList) {
   Brask::Ref<ClusterHostList> previous;
   ZarvMutexHold hold(_lock.GetPtr());
   previous = std::move(_hostList);
   _hostList = hostList;
}

void ClusterElection::EnableElection(bool enable) { _candidate.store(enable); }
void ClusterElection::ForceMaster() { _forceMaster.store(true); }
void ClusterElection::SetElectionHold() { _hold.store(true); }

// The election code proper acts on it; this stand-in has no master to lose.
void ClusterElection::MasterShutdown() {}

}  // namespace Cluster
}  // namespace Vask
