#pragma once

// The master's component-protection reservations. A host whose VM is about to be terminated for
// failed storage first asks the master to hold failover capacity for it elsewhere. The master's
// manager collects such requests for 30 s, hands them to placement as placements of the
// reservation kinds, keeps a reservation for each VM that placement found a host for, answers the
// requesting hosts (cluster message type 29, or in-process when the requester is the master) and
// forgets reservations after 180 s or as soon as they no longer hold. One manager exists per
// process; it serves only while this host is the master. Placement drives the rest: it validates
// and cancels reservations through the checks below, reports recommendations and failures, and
// asks for the results to be sent.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvScheduledSingleCallback.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/policies/vmOperations/vmReservationResult.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationRepository.h"

class KaspDomainConfig;
class KaspVm;

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {
class NotPlacedVmInfo;
class PlacementRequest;

namespace Inventory {
class Vm;
}  // namespace Inventory

namespace Notifications {
class DumpStateChange;
}  // namespace Notifications

namespace Vmcp {

class VmcpVmReservationManager : public virtual Brask::Object {
public:
   // VM id -> (reserved host id, reservation type).
   using ReservedHosts = std::unordered_map<std::string, std::pair<std::string, Vask::PlacementType>>;

   // Subscribes the notification handlers; always true.
   virtual bool Start() = 0;
   virtual void GetReservedHosts(ReservedHosts &out) = 0;
   // Drops the VM's request and reservation; true when it had a reservation.
   virtual bool CancelVmReservation(const std::string &vmId) = 0;
   // VmReservation, FtReserveSecondary and FtReserveFailover.
   virtual bool IsValidReservationType(Vask::PlacementType type) = 0;
   // By the type's name; a name that is no placement type raises InvalidArgumentException.
   virtual bool IsReservationType(const std::string &typeName) = 0;

   // The process-wide manager; null before Init.
   static Brask::Ref<VmcpVmReservationManager> GetInstance();

protected:
   virtual ~VmcpVmReservationManager() = default;
};

// The module start: makes the process-wide manager (the one it replaces stops listening), the
// "Vmcp" logger, and starts it. Always true.
bool Init();

// A result for this host itself goes to the process-wide local component-protection policy (dropped
// while there is none); tests set a function of their own instead, an empty one restores that.
using LocalReservationResultsSink = std::function<void(const Brask::Ref<Vask::VmReservationResult> &)>;
void SetLocalReservationResultsSink(const LocalReservationResultsSink &sink);

class VmcpVmReservationManagerImpl : public VmcpVmReservationManager,
                                     public Notifications::NotificationHandler<Notifications::VmReservationRequest>,
                                     public Notifications::NotificationHandler<Notifications::VmStateChange>,
                                     public Notifications::NotificationHandler<Notifications::HostStateChange>,
                                     public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                                     public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                                     public Brask::WeakLinkableImpl<Brask::ObjectImpl> {
public:
   using PlacementMap = std::map<std::string, Vask::PlacementType>;
   // Requesting host id -> its result.
   using ResultsMap = std::unordered_map<std::string, Brask::Ref<Vask::VmReservationResult>>;
   using ReservedVms = VmcpVmReservationRepository::Reservations;
   using NotPlacedVms = Pektra::DataArray<Vask::NotPlacedVmInfo>;
   using PlacementRequests = std::vector<Brask::Ref<Vask::PlacementRequest>>;

   static constexpr int64_t kBatchDelayMicros = 30000000;
   static constexpr int64_t kReservationLifetimeSec = 180;
   static constexpr int64_t kFirstExpiryMicros = 180000000;
   static constexpr int64_t kExpiryRerunMicros = 10000000;

   VmcpVmReservationManagerImpl();
   ~VmcpVmReservationManagerImpl() override;

   static Brask::Ref<VmcpVmReservationManagerImpl> GetInstance();
   // Installs the manager as the process-wide one (null: none); the one it replaces stops.
   static void SetInstance(const Brask::Ref<VmcpVmReservationManagerImpl> &manager);

   bool Start() override;
   // Unsubscribes the handlers and withdraws the batch callback.
   void Stop();
   void GetReservedHosts(ReservedHosts &out) override;
   bool CancelVmReservation(const std::string &vmId) override;
   bool IsValidReservationType(Vask::PlacementType type) override;
   bool IsReservationType(const std::string &typeName) override;

   void Handle(const Notifications::Notification<Notifications::VmReservationRequest> *notification) override;
   void Handle(const Notifications::Notification<Notifications::VmStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::HostStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::DumpStateChange> *notification) override;

   // InvalidArgumentException for a name that is no placement type.
   static Vask::PlacementType GetPlacementTypeValue(const std::string &typeName);
   void GetReservedVms(ReservedVms &out);

   void ProcessVmReservationRequest(const PlacementMap &vms, const std::string &hostId, int64_t requestTime);
   void ProcessRecommendation(const std::string &vmId, const std::string &hostId, const std::string &typeName,
                              ResultsMap &results);
   // fault, vm and pair may be null.
   void ProcessNotPlacedReservation(const std::string &vmId, Vask::PlacementType type, Pektra::MethodFault *fault,
                                    bool incompleteView, bool remoteEngine, const Brask::Ref<Inventory::Vm> &vm,
                                    const Brask::Ref<Inventory::Vm> &pair, std::unordered_set<std::string> &handledVms,
                                    ResultsMap &results);
   void SendReservationResults(const ResultsMap &results);
   void SendReservationResult(const std::string &hostId, const Brask::Ref<Vask::VmReservationResult> &result);
   void CleanUpExpiredReservations();

   // --- The checks placement runs on its requests (vmcpVmReservationChecks.cpp). ---
   void CheckReservationRequests(Vask::PlacementRequest *request, NotPlacedVms &notPlaced);
   void CheckReservationRequestList(const PlacementRequests &requests, NotPlacedVms &notPlaced);
   // fault is set only on refusal; vm whenever the VM is known.
   bool CheckOneReservationRequest(const std::string &vmId, const std::string &typeName,
                                   Brask::Ref<Pektra::MethodFault> &fault, Brask::Ref<Inventory::Vm> &vm);
   bool ProcessFtReserveFailover(const std::unordered_set<std::string> &requestedVms, const Inventory::Vm &primary,
                                 NotPlacedVms &notPlaced, Brask::Ref<Inventory::Vm> &secondary);
   void CancelReservation(Vask::PlacementRequest *request, const ReservedVms &reserved,
                          std::unordered_set<std::string> &canceledReservation);
   void CancelReservationsForPlacement(const PlacementRequests &requests,
                                       std::unordered_set<std::string> &canceledReservation);
   static bool IsCancelledByPlacement(Vask::PlacementType reservedType, Vask::PlacementType incomingType,
                                      bool pairReserved);
   void ResolveDuplicateVmNameForReservation(const std::string &typeName, KaspVm &vm, KaspDomainConfig &domain);

   bool IsMaster() const { return _isMaster.load(); }
   bool IsCleanupScheduled();
   bool IsBatchArmed() const { return _reservationRequestCallback->IsArmed(); }
   // Tests look at and fill the data under the manager's lock.
   ZarvMutex *GetLock() const { return _lock.GetPtr(); }
   VmcpVmReservationRepository *GetRepository() const { return _repository.GetPtr(); }
   PlacementMap GetBatch();

private:
   void RunBatch();
   // Under the lock: arms the expiry run.
   void ScheduleCleanUp(int64_t delayMicros);
   // Under the lock: the VM's entry in the requesting host's result.
   void AddResult(ResultsMap &results, const VmReservationRequestEntry &request, const std::string &vmId,
                  Vask::VmReservationResult::ResultValue value);

   // Guarded by _lock, as are the repository and _cleanupScheduled.
   PlacementMap _reservationRequestBatch;
   Brask::Ref<ZarvScheduledSingleCallback> _reservationRequestCallback;
   std::atomic<bool> _isMaster{false};
   Brask::Ref<ZarvMutex> _lock;
   Brask::Ref<VmcpVmReservationRepository> _repository;
   bool _cleanupScheduled = false;
   // The expiry run last armed, withdrawn when the manager stops.
   Brask::Ref<Brask::System::ScheduledItem> _cleanupItem;
};

}  // namespace Vmcp
}  // namespace Vask
