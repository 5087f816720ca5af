#pragma once

// The agent's served root object ("ravikService", type "vask.RavikService"): the agent's view of
// the cluster for the management server (this host's role, the slaves the master sees, the
// protected VMs, the pending unprotect requests, the datastores locked for the protected-VM list,
// the recent events), kept current from the process-wide change notifications, and the methods
// through which the management server logs in and configures the agent. One instance per process.
// Its served task manager, "ravikTaskManager", lists the long-running operations' tasks.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/core/ravikManagedObject.h"
#include "zarv/vask/ravik/ravikMoTaskManager.h"

class RavikDump;

namespace Vask {
class ZarvTeskEventManager;
namespace Notifications {
class DumpStateChange;
}
namespace Placement {
class PlacementService;
}
}  // namespace Vask

// What the rest of the agent calls on the service besides the API methods.
class RavikService : public Vask::RavikService {
public:
   // Makes the service the served root object and starts the dump-request poll. True.
   virtual bool Register() = 0;
   // Replaces the published placement request (null accepted) and announces it. True.
   virtual bool SetVmPlacementRequest(Vask::PlacementRequest *request) = 0;
   // A state dump with the reason (a DumpStateChange reason), written off the calling thread.
   virtual void Dump(uint32_t reason) = 0;

protected:
   ~RavikService() = default;
};

class RavikServiceImpl : public RavikService,
                         public RavikManagedObject,
                         public Vask::Notifications::NotificationHandler<Vask::Notifications::ClusterStateChange>,
                         public Vask::Notifications::NotificationHandler<Vask::Notifications::HostStateChange>,
                         public Vask::Notifications::NotificationHandler<Vask::Notifications::VmStateChange>,
                         public Vask::Notifications::NotificationHandler<Vask::Notifications::DsStateChange>,
                         public Vask::Notifications::NotificationHandler<Tamsk::Event::Event>,
                         public Vask::Notifications::NotificationHandler<Vask::Notifications::InitialProtectedList>,
                         public Vask::Notifications::NotificationHandler<Vask::Notifications::ClusterConfigChange> {
public:
   using ClusterState = Vask::ClusterInfo::ClusterState;

   // The module start: the "RAVIK" logger, the one service object (replacing any earlier one) and
   // its initialisation.
   static bool Init();
   // The process-wide service object; empty before Init.
   static Brask::Ref<RavikServiceImpl> Get();
   // The module's step 8 on the process-wide object; false without one.
   static bool RegisterInstance();
   // Publishes the request on the process-wide object; false without one.
   static bool PublishVmPlacementRequest(Vask::PlacementRequest *request);
   // The object browser's callbacks: login with the current host-agent port, and logout. A failure
   // is logged and reported as false or swallowed.
   static bool MobLogin(const std::string &userName, const std::string &password);
   static void MobLogout();
   // The port of the host-management service that the last successful login named.
   static int32_t GetHostAgentPort();
   // Tests only: drops the process-wide object with its subscriptions, served objects and task
   // manager, and forgets the host-agent port.
   static void ReleaseForTest();

   explicit RavikServiceImpl(const std::string &moId);

   // Property getters.
   void GetDebugManager(Brask::Ref<Pektra::MoRef> &result) override;
   void GetAbout(Brask::Ref<Tamsk::AboutInfo> &result) override;
   void GetServerTime(Brask::DateTime &result) override;
   void GetSlave(Brask::Ref<Pektra::DataArray<Vask::SlaveInfo>> &result) override;
   void GetClusterState(std::string &result) override;
   void GetProtectedVm(Brask::Ref<Pektra::Array<std::string>> &result) override;
   void GetVmUnprotectRequest(Brask::Ref<Pektra::Array<std::string>> &result) override;
   void GetLockedDatastore(Brask::Ref<Pektra::DataArray<Vask::LockedDatastoreInfo>> &result) override;
   void GetEvent(Brask::Ref<Pektra::DataArray<Tamsk::Event::Event>> &result) override;
   void GetVmPlacementRequest(Brask::Ref<Vask::PlacementRequest> &result) override;
   void GetProfileManager(Brask::Ref<Pektra::MoRef> &result) override;
   void GetProfiler(Brask::Ref<Pektra::MoRef> &result) override;

   // The API methods.
   void RavikServiceLogin(const std::string &username, const std::string &password, int32_t calydPort) override;
   void RavikServiceLogout() override;
   void SetHostList(Vask::HostList *hostList, const Pektra::Optional<std::string> &hostId) override;
   void RetrieveHostList(Brask::Ref<Vask::HostList> &result) override;
   void SetVmMetadata(Vask::VirtualMachineMetadata *vmMetadata) override;
   void SetPlacementUpdate(Vask::PlacementUpdate *update) override;
   void SetHeartBeat() override;
   void SetClusterViewMismatch() override;
   void SetClusterConfig(Vask::ConfigInfoEx *config) override;
   void RetrieveClusterInfo(Brask::Ref<Vask::ClusterInfo> &result) override;
   void SetKvStore(Vask::KvStore *kvStore, bool isUpdate) override;
   void DumpDebugInfo(const Pektra::Optional<std::string> &filename) override;
   void MarkFT(const std::string &vmCfgPath) override;
   void MarkFTDone(const std::string &vmCfgPath) override;
   void SetDatastoreDisabled(const std::string &dsMountPath) override;
   void UnsetDatastoreDisabled(const std::string &dsMountPath) override;
   void MarkSGlimov(const std::string &srcVmCfgPath) override;
   void MarkSGlimovDone(const std::string &srcVmCfgPath) override;
   // Ends the process with status 0; no answer is sent.
   [[noreturn]] void RavikServiceShutdown() override;

   bool Register() override;
   bool SetVmPlacementRequest(Vask::PlacementRequest *request) override;
   void Dump(uint32_t reason) override;

   // The change handlers; each returns to the registry once the change is applied.
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> *notification) override;
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::HostStateChange> *notification) override;
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::VmStateChange> *notification) override;
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::DsStateChange> *notification) override;
   // The service's own section of a state dump: its role, the slaves, for a User dump the
   // protected VMs, the unprotect requests and the locked datastores, then the events, newest
   // first (the 20 newest but for a User dump).
   void Handle(const Vask::Notifications::DumpStateChange &request);
   void Handle(const Vask::Notifications::Notification<Tamsk::Event::Event> *notification) override;
   void Handle(
      const Vask::Notifications::Notification<Vask::Notifications::InitialProtectedList> *notification) override;
   void Handle(
      const Vask::Notifications::Notification<Vask::Notifications::ClusterConfigChange> *notification) override;

   // Cluster state 0, the role-independent subscriptions, the dump machinery with the service's
   // section and an empty placement request (id -1). True.
   bool Initialize();
   // Reads "ravik.event.maxMasterEvents" and "ravik.event.maxSlaveEvents", and the bounds in bytes
   // below ("ravik.event.maxChangeTagBytes", "ravik.event.maxMessageBytes",
   // "ravik.event.maxEventBytes", "ravik.event.maxHeldEventBytes"; a value below 1 gives the
   // default).
   void ApplyEventLimits();

   // Any event may come from a member over the cluster port: no legitimate one comes near these,
   // and together they keep the events held a few MB. A longer tag refuses the event (the tracker
   // keeps the tag's host name), a longer message is cut, a larger event is refused and the oldest
   // events go while the held ones take more than their bound. An event is measured by its text.
   static constexpr int64_t kDefaultMaxChangeTagBytes = 1024;
   static constexpr int64_t kDefaultMaxMessageBytes = 16384;
   static constexpr int64_t kDefaultMaxHeldEventBytes = 8 * 1024 * 1024;

   // Tests: the limits in force, what the held events measure and the task manager.
   int64_t GetMaxMasterEvents();
   int64_t GetMaxSlaveEvents();
   int64_t GetMaxHeldEventBytes();
   int64_t GetHeldEventBytes();
   size_t GetTrackedHostBytes();
   Brask::Ref<RavikMoTaskManager> GetTaskManager() const { return _taskManager; }

   // Anyone may try a login, as often as they like: the lines of refused logins are summed up,
   // by kind. The adapter server gives them to each login's operation, whose own lines follow.
   enum LoginLine : size_t { kLoginRefused = 0, kNoLoginPlace = 1 };
   Brask::Ref<ZarvSummedLines> GetLoginLines() const { return _loginLines; }

protected:
   ~RavikServiceImpl() override;

private:
   struct HeldEvent {
      Brask::Ref<Tamsk::Event::Event> event;
      int64_t bytes = 0;
   };
   using HeldEvents = std::deque<HeldEvent>;

   // Object lock held.
   void SetClusterState(uint32_t state);
   bool IsMaster() const { return _clusterState == static_cast<uint32_t>(ClusterState::Master); }
   // Removes the event and announces the removal.
   void EraseEvent(HeldEvents::iterator it);
   // Cuts the event's over-long messages; its bytes, or -1 (logged) when it is not to be held.
   int64_t Admit(Tamsk::Event::Event &event) const;
   void SubscribeMasterHandlers();
   void UnsubscribeMasterHandlers();
   void Unsubscribe();
   // The placement service when this host is master and placement made one; the management
   // server's placement calls count only then.
   Brask::Ref<Vask::Placement::PlacementService> PlacementServiceIfMaster();
   // Fails the login with the refusal's fault; its lines are written in full only when they are
   // the first of their kind in the interval, and counted otherwise.
   [[noreturn]] void RefuseLogin(LoginLine kind, const std::string &username, const std::string &peer);

   uint32_t _clusterState = 0;
   std::string _clusterStateName;
   std::unordered_map<std::string, std::string> _slaveStates;
   std::unordered_set<std::string> _protectedVms;
   std::unordered_set<std::string> _unprotectRequests;
   std::unordered_map<std::string, bool> _lockedDatastores;
   Brask::Ref<Vask::PlacementRequest> _placementRequest;
   HeldEvents _events;
   int64_t _heldEventBytes = 0;  // of _events
   int64_t _maxMasterEvents = 1000;
   int64_t _maxSlaveEvents = 600;
   int64_t _maxChangeTagBytes = kDefaultMaxChangeTagBytes;
   int64_t _maxMessageBytes = kDefaultMaxMessageBytes;
   int64_t _maxEventBytes = 0;  // read with the others
   int64_t _maxHeldEventBytes = kDefaultMaxHeldEventBytes;
   Brask::Ref<RavikMoTaskManager> _taskManager;
   Brask::Ref<Tamsk::AboutInfo> _about;
   Brask::Ref<Vask::ZarvTeskEventManager> _eventTracker;
   // The machinery that writes the service's section; set once by Initialize.
   Brask::Ref<RavikDump> _dumps;
   Brask::Ref<ZarvSummedLines> _loginLines;
};
