#pragma once

// The election as the cluster manager reaches it. The election's own state machine, datagrams and
// sockets come with the election code; until then this object only records what the cluster
// manager hands it.

#include <atomic>
#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"

namespace Vask {
namespace Cluster {

class ClusterHostList;

class ClusterElection : public Brask::ObjectImpl {
public:
   // The election's states, as the cluster manager numbers them.
   enum State : uint32_t {
      kUninitialized = 0,
      kStartup = 1,
      kChoseMaster = 2,
      kSlaveConnecting = 3,
      kSlave = 4,
      kCandidate = 5,
      kMaster = 6,
   };
   // Reasons that keep this host in the Uninitialized state.
   static constexpr uint32_t kReasonHostAgent = 1;
   static constexpr uint32_t kReasonTcpSockets = 2;
   static constexpr uint32_t kReasonLocalStore = 4;
   static constexpr uint32_t kReasonGoodnessUnknown = 8;
   static constexpr uint32_t kPersistentKinds = 4;

   ClusterElection();
   ~ClusterElection() override;

   static const char *StateName(uint32_t state);

   // The version the election datagrams advertise for a kind (0 to 3).
   virtual void SetPersistentVersion(uint32_t kind, int64_t version);
   virtual int64_t GetPersistentVersion(uint32_t kind);
   virtual void SetUninitializedReason(uint32_t reason);
   virtual void ClearUninitializedReason(uint32_t reason);
   virtual uint32_t GetUninitializedReasons();
   // Set each time the election runs its master state.
   virtual bool IsNewMastership();
   virtual void SetNewMastership(bool value);
   virtual void SetHostId(const std::string &hostId);
   // The host list the election runs over from now on.
   virtual void SetNewHostList(const Brask::Ref<ClusterHostList> &hostList);
   virtual void EnableElection(bool enable);
   virtual void ForceMaster();
   virtual void SetElectionHold();
   // The connection to the master has closed.
   virtual void MasterShutdown();

private:
   Brask::Ref<ZarvMutex> _lock;
   int64_t _versions[kPersistentKinds] = {0, 0, 0, 0};
   uint32_t _reasons = kReasonHostAgent | kReasonTcpSockets | kReasonGoodnessUnknown;
   std::string _hostId;
   Brask::Ref<ClusterHostList> _hostList;
   std::atomic<bool> _newMastership{false};
   std::atomic<bool> _candidate{true};
   std::atomic<bool> _forceMaster{false};
   std::atomic<bool> _hold{false};
};

}  // namespace Cluster
}  // namespace Vask
