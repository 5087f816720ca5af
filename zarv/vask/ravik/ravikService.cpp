#include "zarv/vask/ravik/ravikService.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/tcpBindingInfo.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/countingWriter.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/interfaces/placementRequests.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/common/processEntry.h"
#include "zarv/vask/ravik/core/ravikDump.h"
#include "zarv/vask/ravik/ravikAccessChecker.h"
#include "zarv/vask/ravik/ravikLoginChecks.h"
#include "zarv/vask/ravik/ravikProfiler.h"
#include "zarv/vask/ravik/ravikSessionAuthData.h"
#include "zarv/vask/ravik/zarvTeskEventManager.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Pektra::KeyedPropertyPath;
using Vask::Notifications::AddListener;
using Vask::Notifications::Notification;
using Vask::Notifications::NotificationHandler;
using Vask::Notifications::RemoveListener;
namespace N = Vask::Notifications;

using Vask::RavikLogger;

template <class... A>
void LogRavik(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(RavikLogger(), level, format, args...);
}

const std::string kClusterState = "clusterState";
const std::string kSlave = "slave";
const std::string kSlaveElement = "slave[]";
const std::string kProtectedVm = "protectedVm";
const std::string kProtectedVmElement = "protectedVm[]";
const std::string kUnprotectRequest = "vmUnprotectRequest";
const std::string kUnprotectRequestElement = "vmUnprotectRequest[]";
const std::string kLockedDatastore = "lockedDatastore";
const std::string kLockedDatastoreElement = "lockedDatastore[]";
const std::string kEvent = "event";
const std::string kEventElement = "event[]";
const std::string kServerTime = "serverTime";
const std::string kVmPlacementRequest = "vmPlacementRequest";

KeyedPropertyPath Whole(const std::string &property) { return KeyedPropertyPath(property); }
KeyedPropertyPath Element(const std::string &indexed, const std::string &key) {
   KeyedPropertyPath path(indexed);
   path.SetKey(key);
   return path;
}
KeyedPropertyPath EventElement(const Tamsk::Event::Event &event) {
   KeyedPropertyPath path(kEventElement);
   path.SetKey(event.key);
   return path;
}

std::mutex gInstanceMutex;
Ref<RavikServiceImpl> gInstance;  // under gInstanceMutex
std::atomic<int32_t> gHostAgentPort{0};
Ref<Vask::Cluster::ClusterManager> Cluster() {
   Ref<Vask::Cluster::ClusterManager> manager = Vask::Cluster::ClusterManager::Get();
   if (!manager) {
      throw Brask::InvalidStateException("The cluster manager is not started");
   }
   return manager;
}

// The length of the event's text, which is what the event costs held and sent on.
int64_t MeasureEvent(const Tamsk::Event::Event &event) {
   Ref<Brask::CountingWriter> counter(new Brask::CountingWriter());
   Pektra::SerializeToWriter(&event, *counter, nullptr);
   return counter->GetCount();
}

// At most most bytes of the text, without splitting a UTF-8 sequence.
void CutText(std::string &text, size_t most) {
   if (text.size() <= most) {
      return;
   }
   size_t end = most;
   while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
   }
   text.resize(end);
}

// The event's name for a log line, cut: the type id is the sender's too.
std::string LogName(const Tamsk::Event::Event &event) {
   std::string name = Vask::ZarvTeskEventManager::EventName(event);
   CutText(name, 256);
   return name;
}

std::string ThisHostId() {
   std::string hostId;
   if (Ref<Vask::Cluster::ClusterManager> manager = Vask::Cluster::ClusterManager::Get()) {
      manager->GetHostId(hostId);
   }
   return hostId;
}

Ref<Vask::Inventory::InventoryManagerImpl> Inventory() {
   Ref<Vask::Inventory::InventoryManagerImpl> inventory = Vask::Inventory::InventoryManagerImpl::GetInstance();
   if (!inventory) {
      throw Brask::InvalidStateException("The inventory is not started");
   }
   return inventory;
}

Brask::Session *CurrentSession() {
   Pektra::Activation *activation = Pektra::GetCurrentActivation();
   return activation != nullptr ? activation->GetSession() : nullptr;
}

// Who the connection came from: the login places are shared by it. The session's client address
// may come from a header that every request writes as it likes, so it tells no caller apart.
std::string CallerAddress(Brask::Session *session) {
   if (session == nullptr) {
      return std::string();
   }
   Ref<Brask::System::BindingInfo> local, peer;
   session->GetBinding(typeid(Brask::System::TCPBindingInfo), local, peer);
   if (auto *tcp = dynamic_cast<Brask::System::TCPBindingInfo *>(peer.GetPtr())) {
      try {
         return tcp->GetHost();
      } catch (const std::exception &) {
         return std::string();
      }
   }
   session->GetBinding(typeid(Brask::System::NamedPipeBindingInfo), local, peer);
   if (auto *pipe = dynamic_cast<Brask::System::NamedPipeBindingInfo *>(peer.GetPtr())) {
      return pipe->GetPath();
   }
   return std::string();
}

// The login's failures share one fault; the line logged is also its message, so that the caller
// can tell refused credentials from a host service that cannot be reached.
[[noreturn]] void ThrowLoginFault(const char *line) {
   Ref<Pektra::Fault::HostCommunication> fault(new Pektra::Fault::HostCommunication());
   fault->msg = line;
   fault->ThrowFault();
}

[[noreturn]] void FailLogin(const char *line) {
   LogRavik(kLogInfo, "%1", line);
   ThrowLoginFault(line);
}

constexpr char kRefusedLine[] = "Failed to perform agent authentication";

Ref<Vask::VirtualMachineMetadata> CreateEmptyVmMetadata() {
   Ref<Vask::VirtualMachineMetadata> metadata(new Vask::VirtualMachineMetadata());
   metadata->dictionary = new Vask::HostVmDictionary();
   metadata->compatMatrix = new Vask::VmCompatMatrix();
   metadata->protectionList = new Vask::VmProtectionList();
   return metadata;
}

}  // namespace

namespace {

// What placement asks of the served object, reached through the interface room: it follows the
// process's object as Get returns it.
class ServedPlacementRequests : public Vask::Placement::PlacementRequests, public Brask::ObjectImpl {
public:
   bool PublishVmPlacementRequest(Vask::PlacementRequest *request) override {
      return RavikServiceImpl::PublishVmPlacementRequest(request);
   }
   bool GetVmPlacementRequest(Ref<Vask::PlacementRequest> &result) override {
      Ref<RavikServiceImpl> service = RavikServiceImpl::Get();
      if (!service) {
         return false;
      }
      service->GetVmPlacementRequest(result);
      return true;
   }
};

}  // namespace

// --- Module start and process-wide access ---

bool RavikServiceImpl::Init() {
   RavikLogger();
   Vask::Placement::PlacementRequests::Publish(Ref<Vask::Placement::PlacementRequests>(new ServedPlacementRequests()));
   Ref<RavikServiceImpl> made(new RavikServiceImpl("ravikService"));
   Ref<RavikServiceImpl> previous;
   {
      std::lock_guard<std::mutex> hold(gInstanceMutex);
      previous = std::move(gInstance);
      gInstance = made;
   }
   return made->Initialize();
}

Ref<RavikServiceImpl> RavikServiceImpl::Get() {
   std::lock_guard<std::mutex> hold(gInstanceMutex);
   return gInstance;
}

bool RavikServiceImpl::RegisterInstance() {
   Ref<RavikServiceImpl> service = Get();
   return service && service->Register();
}

bool RavikServiceImpl::PublishVmPlacementRequest(Vask::PlacementRequest *request) {
   Ref<RavikServiceImpl> service = Get();
   return service && service->SetVmPlacementRequest(request);
}

bool RavikServiceImpl::MobLogin(const std::string &userName, const std::string &password) {
   Ref<RavikServiceImpl> service = Get();
   if (!service) {
      return false;
   }
   try {
      service->RavikServiceLogin(userName, password, gHostAgentPort.load());
      return true;
   } catch (const Brask::Exception &e) {
      LogRavik(kLogError, "Failed to log into mob: %1", &e);
      return false;
   }
}

void RavikServiceImpl::MobLogout() {
   Ref<RavikServiceImpl> service = Get();
   if (!service) {
      return;
   }
   try {
      service->RavikServiceLogout();
   } catch (const Brask::Exception &e) {
      LogRavik(kLogError, "Failed to log out of mob: %1", &e);
   }
}

int32_t RavikServiceImpl::GetHostAgentPort() { return gHostAgentPort.load(); }

void RavikServiceImpl::ReleaseForTest() {
   Ref<RavikServiceImpl> service;
   {
      std::lock_guard<std::mutex> hold(gInstanceMutex);
      service = std::move(gInstance);
   }
   gHostAgentPort.store(0);
   if (!service) {
      return;
   }
   service->Unsubscribe();
   if (ZarvLRO::GetTaskManager() == service->_taskManager.GetPtr()) {
      ZarvLRO::SetTaskManager(nullptr);
   }
   ZarvPektra::UnregisterMo(service->_taskManager.GetPtr());
   ZarvPektra::UnregisterMo(service.GetPtr());
   service->_loginLines->Close();
}

// --- Construction ---

RavikServiceImpl::RavikServiceImpl(const std::string &moId)
    : RavikManagedObject(moId, 5),
      _taskManager(new RavikMoTaskManager()),
      _about(new Tamsk::AboutInfo()),
      _eventTracker(new Vask::ZarvTeskEventManager()),
      _loginLines(new ZarvSummedLines(RavikLogger(), {{kLogInfo, "logins were refused"},
                                                      {kLogWarning, "logins were refused, too many being checked"}})) {
   ZarvPektra::RegisterMo(_taskManager.GetPtr());
   ZarvLRO::SetTaskManager(_taskManager.GetPtr());
   ApplyEventLimits();
   _about->name = Vask::ProductName();
   _about->fullName = _about->name + " Server";
   _about->vendor = "Ravik Project";
   _about->version = "7.0.0";
   _about->build = Vask::BuildNumber();
   _about->osType = "tomlex-x86";
   _about->productLineId = "zarv";
   _about->apiType = "RavikAvailabilityAgent";
   _about->apiVersion = "vask.version.version1";
   _about->licenseProductName = _about->fullName;
   _about->licenseProductVersion = std::string("7.0");
}

RavikServiceImpl::~RavikServiceImpl() = default;

bool RavikServiceImpl::Initialize() {
   {
      ZarvMoMutexedHold hold(*this);
      SetClusterState(static_cast<uint32_t>(ClusterState::Uninitialized));
   }
   AddListener<N::ClusterStateChange>(this);
   AddListener<Tamsk::Event::Event>(this);
   AddListener<N::ClusterConfigChange>(this);
   // The section holds the service, as the listener lists do a listener, until Unsubscribe.
   Ref<RavikServiceImpl> self(this);
   RavikDump::Init([self](const N::DumpStateChange &request) { self->Handle(request); });
   _dumps = RavikDump::Get();
   Ref<Vask::PlacementRequest> empty(new Vask::PlacementRequest());
   empty->requestId = -1;
   SetVmPlacementRequest(empty.GetPtr());
   return true;
}

void RavikServiceImpl::ApplyEventLimits() {
   int64_t maxMaster = 0;
   int64_t maxSlave = 0;
   {
      ZarvMoMutexedHold hold(*this);
      maxMaster = _maxMasterEvents;
      maxSlave = _maxSlaveEvents;
   }
   // Read outside the lock: the option store may be slow.
   Vask::UpdateFromConfig("ravik.event.maxMasterEvents", 1000, 1, maxMaster);
   Vask::UpdateFromConfig("ravik.event.maxSlaveEvents", 600, 1, maxSlave);
   const int64_t maxTag = ZarvConfig::GetPositiveLong(kDefaultMaxChangeTagBytes, "ravik.event.maxChangeTagBytes");
   const int64_t maxMessage = ZarvConfig::GetPositiveLong(kDefaultMaxMessageBytes, "ravik.event.maxMessageBytes");
   const int64_t maxEvent = Vask::EventManagerImpl::ReadMaxEventBytes();
   const int64_t maxHeld = ZarvConfig::GetPositiveLong(kDefaultMaxHeldEventBytes, "ravik.event.maxHeldEventBytes");
   ZarvMoMutexedHold hold(*this);
   _maxMasterEvents = maxMaster;
   _maxSlaveEvents = maxSlave;
   _maxChangeTagBytes = maxTag;
   _maxMessageBytes = maxMessage;
   _maxEventBytes = maxEvent;
   _maxHeldEventBytes = maxHeld;
}

int64_t RavikServiceImpl::GetMaxMasterEvents() {
   ZarvMoMutexedHold hold(*this);
   return _maxMasterEvents;
}

int64_t RavikServiceImpl::GetMaxSlaveEvents() {
   ZarvMoMutexedHold hold(*this);
   return _maxSlaveEvents;
}

int64_t RavikServiceImpl::GetMaxHeldEventBytes() {
   ZarvMoMutexedHold hold(*this);
   return _maxHeldEventBytes;
}

int64_t RavikServiceImpl::GetHeldEventBytes() {
   ZarvMoMutexedHold hold(*this);
   return _heldEventBytes;
}

size_t RavikServiceImpl::GetTrackedHostBytes() {
   ZarvMoMutexedHold hold(*this);
   return _eventTracker->GetTrackedBytes();
}

void RavikServiceImpl::SetClusterState(uint32_t state) {
   _clusterState = state;
   Ref<Pektra::Primitive<ClusterState>> boxed(new Pektra::Primitive<ClusterState>(static_cast<ClusterState>(state)));
   _clusterStateName = Pektra::GetEnumType<ClusterState>()->GetValueNameOf(boxed.GetPtr());
}

void RavikServiceImpl::SubscribeMasterHandlers() {
   AddListener<N::HostStateChange>(this);
   AddListener<N::VmStateChange>(this);
   AddListener<N::DsStateChange>(this);
   AddListener<N::InitialProtectedList>(this);
}

void RavikServiceImpl::UnsubscribeMasterHandlers() {
   RemoveListener<N::HostStateChange>(this);
   RemoveListener<N::VmStateChange>(this);
   RemoveListener<N::DsStateChange>(this);
   RemoveListener<N::InitialProtectedList>(this);
}

void RavikServiceImpl::Unsubscribe() {
   RemoveListener<N::ClusterStateChange>(this);
   RemoveListener<Tamsk::Event::Event>(this);
   RemoveListener<N::ClusterConfigChange>(this);
   UnsubscribeMasterHandlers();
   if (_dumps) {
      _dumps->SetServiceSection({});
   }
}

bool RavikServiceImpl::Register() {
   ZarvPektra::RegisterRootMo(this);
   Vask::Service::DumpRavikState::ProcessStateDumpRequest();
   return true;
}

bool RavikServiceImpl::SetVmPlacementRequest(Vask::PlacementRequest *request) {
   // The request it replaces may be the last reference: it goes after the lock.
   Ref<Vask::PlacementRequest> previous;
   ZarvMoMutexedHold hold(*this);
   previous = std::move(_placementRequest);
   _placementRequest = request;
   NotifyAssign(Whole(kVmPlacementRequest));
   return true;
}

void RavikServiceImpl::Dump(uint32_t reason) { RavikDump::Get()->Dump(reason); }

// --- Property getters ---

void RavikServiceImpl::GetDebugManager(Ref<Pektra::MoRef> &result) { result = nullptr; }

void RavikServiceImpl::GetAbout(Ref<Tamsk::AboutInfo> &result) { result = _about; }

void RavikServiceImpl::GetServerTime(Brask::DateTime &result) { result = Brask::DateTime::NowUtc(); }

void RavikServiceImpl::GetSlave(Ref<Pektra::DataArray<Vask::SlaveInfo>> &result) {
   Ref<Pektra::DataArray<Vask::SlaveInfo>> array(new Pektra::DataArray<Vask::SlaveInfo>());
   ZarvMoMutexedHold hold(*this);
   for (const auto &[hostId, state] : _slaveStates) {
      Ref<Vask::SlaveInfo> info(new Vask::SlaveInfo());
      info->key = hostId;
      info->state = state;
      array->Append(info.GetPtr());
   }
   result = array;
}

void RavikServiceImpl::GetClusterState(std::string &result) {
   ZarvMoMutexedHold hold(*this);
   result = _clusterStateName;
}

void RavikServiceImpl::GetProtectedVm(Ref<Pektra::Array<std::string>> &result) {
   Ref<Pektra::Array<std::string>> array(new Pektra::Array<std::string>());
   ZarvMoMutexedHold hold(*this);
   for (const std::string &vm : _protectedVms) {
      array->Append(vm);
   }
   result = array;
}

void RavikServiceImpl::GetVmUnprotectRequest(Ref<Pektra::Array<std::string>> &result) {
   Ref<Pektra::Array<std::string>> array(new Pektra::Array<std::string>());
   ZarvMoMutexedHold hold(*this);
   for (const std::string &vm : _unprotectRequests) {
      array->Append(vm);
   }
   result = array;
}

void RavikServiceImpl::GetLockedDatastore(Ref<Pektra::DataArray<Vask::LockedDatastoreInfo>> &result) {
   Ref<Pektra::DataArray<Vask::LockedDatastoreInfo>> array(new Pektra::DataArray<Vask::LockedDatastoreInfo>());
   ZarvMoMutexedHold hold(*this);
   for (const auto &[path, locked] : _lockedDatastores) {
      Ref<Vask::LockedDatastoreInfo> info(new Vask::LockedDatastoreInfo());
      info->key = path;
      info->lockedByCurrentMaster = locked;
      array->Append(info.GetPtr());
   }
   result = array;
}

void RavikServiceImpl::GetEvent(Ref<Pektra::DataArray<Tamsk::Event::Event>> &result) {
   Ref<Pektra::DataArray<Tamsk::Event::Event>> array(new Pektra::DataArray<Tamsk::Event::Event>());
   ZarvMoMutexedHold hold(*this);
   for (const HeldEvent &held : _events) {
      array->Append(held.event.GetPtr());
   }
   result = array;
}

void RavikServiceImpl::GetVmPlacementRequest(Ref<Vask::PlacementRequest> &result) {
   Ref<Vask::PlacementRequest> copy(new Vask::PlacementRequest());
   ZarvMoMutexedHold hold(*this);
   if (_placementRequest) {
      copy->requestId = _placementRequest->requestId;
      copy->entries = _placementRequest->entries;
      copy->visibleHosts = _placementRequest->visibleHosts;
   }
   result = copy;
}

void RavikServiceImpl::GetProfileManager(Ref<Pektra::MoRef> &result) { result = nullptr; }

void RavikServiceImpl::GetProfiler(Ref<Pektra::MoRef> &result) {
   Ref<RavikMoProfiler> profiler = RavikMoProfiler::Get();
   result = profiler ? Ref<Pektra::MoRef>(profiler->_GetMoRef()) : Ref<Pektra::MoRef>();
}

// --- Change handlers ---

void RavikServiceImpl::EraseEvent(HeldEvents::iterator it) {
   NotifyRemove(EventElement(*it->event));
   _heldEventBytes -= it->bytes;
   _events.erase(it);
}

void RavikServiceImpl::Handle(const Notification<N::ClusterStateChange> *notification) {
   const std::string hostId = ThisHostId();
   std::vector<Ref<Tamsk::Event::Event>> toForward;
   std::vector<Ref<Tamsk::Event::Event>> released;
   for (const Ref<N::ClusterStateChange> &change : notification->changes) {
      ZarvMoMutexedHold hold(*this);
      if (change->state == _clusterState) {
         continue;
      }
      const bool wasMaster = IsMaster();
      const std::string oldName = _clusterStateName;
      SetClusterState(change->state);
      NotifyAssign(Whole(kClusterState));
      LogRavik(kLogVerbose, "Cluster state changed: %1 -> %2", oldName, _clusterStateName);
      if (wasMaster) {
         if (!_slaveStates.empty()) {
            _slaveStates.clear();
            NotifyAssign(Whole(kSlave));
         }
         if (!_protectedVms.empty()) {
            _protectedVms.clear();
            NotifyAssign(Whole(kProtectedVm));
         }
         if (!_unprotectRequests.empty()) {
            _unprotectRequests.clear();
            NotifyAssign(Whole(kUnprotectRequest));
         }
         if (!_lockedDatastores.empty()) {
            _lockedDatastores.clear();
            NotifyAssign(Whole(kLockedDatastore));
         }
         size_t removed = 0;
         for (auto it = _events.begin(); it != _events.end();) {
            if (Vask::EventManagerImpl::IsLocalTag(it->event.GetPtr(), hostId)) {
               ++it;
               continue;
            }
            released.push_back(it->event);
            NotifyRemove(EventElement(*it->event));
            _heldEventBytes -= it->bytes;
            it = _events.erase(it);
            ++removed;
         }
         if (removed != 0) {
            LogRavik(kLogVerbose, "Removed %1 non-local events", removed);
         }
         size_t excess = 0;
         while (static_cast<int64_t>(_events.size()) > _maxSlaveEvents && !_events.empty()) {
            released.push_back(_events.front().event);
            EraseEvent(_events.begin());
            ++excess;
         }
         if (excess != 0) {
            LogRavik(kLogVerbose, "Removed %1 excess events", excess);
         }
         _eventTracker->Clear(std::string());
         UnsubscribeMasterHandlers();
      }
      if (IsMaster()) {
         SubscribeMasterHandlers();
      }
      if (change->state == static_cast<uint32_t>(ClusterState::Slave)) {
         for (const HeldEvent &held : _events) {
            toForward.push_back(held.event);
         }
      }
   }
   // Sent on this thread, after the lock: the send reaches the cluster manager.
   if (!toForward.empty()) {
      Ref<Vask::EventManagerImpl> events = Vask::EventManagerImpl::Get();
      for (const Ref<Tamsk::Event::Event> &event : toForward) {
         events->SendEventToMaster(event.GetPtr());
      }
   }
}

void RavikServiceImpl::Handle(const Notification<N::HostStateChange> *notification) {
   ZarvMoMutexedHold hold(*this);
   if (!IsMaster()) {
      LogRavik(kLogWarning, "Ignoring host state notification as am not master");
      return;
   }
   const Pektra::EnumType *states = Pektra::GetEnumType<Vask::SlaveInfo::SlaveState>();
   for (const Ref<N::HostStateChange> &change : notification->changes) {
      if (change->removed) {
         auto found = _slaveStates.find(change->hostId);
         if (found == _slaveStates.end()) {
            LogRavik(kLogWarning, "Could not find slave with hostId %1", change->hostId);
            continue;
         }
         _slaveStates.erase(found);
         NotifyRemove(Element(kSlaveElement, change->hostId));
         _eventTracker->Clear(change->hostId);
         continue;
      }
      if (!change->state.isSet) {
         continue;
      }
      Ref<Pektra::Primitive<Vask::SlaveInfo::SlaveState>> boxed(new Pektra::Primitive<Vask::SlaveInfo::SlaveState>(
         static_cast<Vask::SlaveInfo::SlaveState>(change->state.value)));
      const std::string name = states->GetValueNameOf(boxed.GetPtr());
      const bool partitioned = change->state.value == static_cast<int32_t>(Vask::SlaveInfo::SlaveState::Partitioned);
      auto found = _slaveStates.find(change->hostId);
      if (found == _slaveStates.end()) {
         if (partitioned) {
            Dump(Vask::Notifications::DumpStateChange::kPartition);
         }
         _slaveStates.emplace(change->hostId, name);
         NotifyAdd(Element(kSlaveElement, change->hostId));
      } else if (found->second != name) {
         if (partitioned) {
            Dump(Vask::Notifications::DumpStateChange::kPartition);
         }
         found->second = name;
         NotifyAssign(Element(kSlaveElement, change->hostId));
      }
   }
}

void RavikServiceImpl::Handle(const Notification<N::VmStateChange> *notification) {
   ZarvMoMutexedHold hold(*this);
   if (!IsMaster()) {
      LogRavik(kLogWarning, "Ignoring vm state notification as am not master");
      return;
   }
   for (const Ref<N::VmStateChange> &change : notification->changes) {
      const std::string &vm = change->_id;
      if (change->_unProtectReq.IsSet()) {
         if (change->_unProtectReq.IsTrue()) {
            if (_protectedVms.count(vm) != 0 && _unprotectRequests.insert(vm).second) {
               LogRavik(kLogVerbose, "Vm %1 added to unprotect request list", vm);
               NotifyAdd(Element(kUnprotectRequestElement, vm));
            }
         } else if (_unprotectRequests.erase(vm) != 0) {
            LogRavik(kLogVerbose, "Vm %1 removed from unprotect request list", vm);
            NotifyRemove(Element(kUnprotectRequestElement, vm));
         }
      }
      if (change->_protected.IsSet()) {
         if (change->_protected.IsTrue()) {
            if (!_protectedVms.insert(vm).second) {
               // Already listed: the watchers see it go and come back.
               NotifyRemove(Element(kProtectedVmElement, vm));
            }
            NotifyAdd(Element(kProtectedVmElement, vm));
         } else if (_protectedVms.erase(vm) != 0) {
            NotifyRemove(Element(kProtectedVmElement, vm));
            if (_unprotectRequests.erase(vm) != 0) {
               LogRavik(kLogVerbose, "Vm %1 removed from unprotect request list", vm);
               NotifyRemove(Element(kUnprotectRequestElement, vm));
            }
         }
      }
   }
}

void RavikServiceImpl::Handle(const Notification<N::DsStateChange> *notification) {
   ZarvMoMutexedHold hold(*this);
   if (!IsMaster()) {
      LogRavik(kLogWarning, "Ignoring datastore state notification as am not master");
      return;
   }
   for (const Ref<N::DsStateChange> &change : notification->changes) {
      const std::vector<N::DsStateChange::Item> items = change->fullList ? change->items : change->AsItems();
      for (const N::DsStateChange::Item &item : items) {
         auto found = _lockedDatastores.find(item.path);
         switch (item.kind) {
         case N::DsStateChange::kRemoved0:
         case N::DsStateChange::kUnlocked:
         case N::DsStateChange::kLockedError:
            if (found != _lockedDatastores.end()) {
               LogRavik(kLogVerbose, "Removed datastore %1 from locked list", item.path);
               _lockedDatastores.erase(found);
               NotifyRemove(Element(kLockedDatastoreElement, item.path));
            }
            break;
         case N::DsStateChange::kLocked:
            LogRavik(kLogVerbose, "Delaying reporting datastore %1 is locked until CM reports protected vms",
                     item.path);
            break;
         case N::DsStateChange::kLockedRemotely:
            if (found == _lockedDatastores.end()) {
               LogRavik(kLogVerbose, "Added busy datastore %1 to locked list", item.path);
               _lockedDatastores.emplace(item.path, false);
               NotifyAdd(Element(kLockedDatastoreElement, item.path));
            } else if (found->second) {
               LogRavik(kLogVerbose, "Datastore %1 went from locked to busy", item.path);
               found->second = false;
               NotifyAssign(Element(kLockedDatastoreElement, item.path));
            }
            break;
         default:
            break;
         }
      }
   }
}

void RavikServiceImpl::Handle(const N::DumpStateChange &request) {
   // An automatic dump (failover, isolation, partition) keeps to the role, the slaves and the
   // newest events; the tables and the whole event list are for a dump that someone asks for.
   constexpr size_t kAutomaticDumpEvents = 20;
   Brask::Writer &writer = *request.writer;
   const bool user = request.reason == N::DumpStateChange::kUser;
   ZarvMoMutexedHold hold(*this);
   Brask::FormatArgs(writer, "\nMODULE=RavikService \n", nullptr, 0);
   Brask::Format(writer, "Cluster state: %1 (%2)\n", _clusterStateName, _clusterState);
   Brask::Format(writer, "\nSlave states (%1):\n", _slaveStates.size());
   for (const auto &[hostId, state] : _slaveStates) {
      Brask::Format(writer, "\t%1: %2\n", hostId, state);
   }
   if (user) {
      Brask::Format(writer, "\nProtected vms (%1):\n", _protectedVms.size());
      for (const std::string &vm : _protectedVms) {
         Brask::Format(writer, "\t%1\n", vm);
      }
      Brask::Format(writer, "\nUnprotect request vms (%1):\n", _unprotectRequests.size());
      for (const std::string &vm : _unprotectRequests) {
         Brask::Format(writer, "\t%1\n", vm);
      }
      Brask::Format(writer, "\nLocked datastores (%1):\n", _lockedDatastores.size());
      for (const auto &[path, owned] : _lockedDatastores) {
         Brask::Format(writer, "\t%1 owned=%2\n", path, owned);
      }
   }
   Brask::Format(writer, "\nEvents (%1):\n", _events.size());
   std::string text;
   size_t written = 0;
   for (auto it = _events.rbegin(); it != _events.rend() && (user || written < kAutomaticDumpEvents); ++it, ++written) {
      Vask::EventManagerImpl::FormatEvent(it->event.GetPtr(), text);
      Brask::Format(writer, "\t%1\n", text);
   }
}

void RavikServiceImpl::Handle(const Notification<N::InitialProtectedList> *notification) {
   ZarvMoMutexedHold hold(*this);
   if (!IsMaster()) {
      LogRavik(kLogWarning, "Ignoring datastore state notification as am not master");
      return;
   }
   if (notification->changes.empty()) {
      return;
   }
   const N::InitialProtectedList &list = *notification->changes.front();
   auto found = _lockedDatastores.find(list._datastore);
   if (found == _lockedDatastores.end()) {
      _lockedDatastores.emplace(list._datastore, true);
      LogRavik(kLogVerbose, "Added datastore %1 to locked list", list._datastore);
      NotifyAdd(Element(kLockedDatastoreElement, list._datastore));
   } else if (found->second) {
      LogRavik(kLogError, "Datastore %1 already in locked map", list._datastore);
   } else {
      found->second = true;
      LogRavik(kLogVerbose, "Datastore %1 changed from busy to locked", list._datastore);
      NotifyAssign(Element(kLockedDatastoreElement, list._datastore));
   }
   for (const std::string &vm : list._vmIds) {
      if (_protectedVms.insert(vm).second) {
         LogRavik(kLogVerbose, "Vm %1 added to protected list", vm);
         NotifyAdd(Element(kProtectedVmElement, vm));
      } else {
         // A list taken back after its lock lapsed holds the VMs protected before: no fault.
         LogRavik(kLogVerbose, "Vm %1 already in protected list", vm);
      }
   }
}

int64_t RavikServiceImpl::Admit(Tamsk::Event::Event &event) const {
   const size_t tagBytes = event.changeTag.isSet ? event.changeTag.value.size() : 0;
   if (tagBytes > static_cast<size_t>(_maxChangeTagBytes)) {
      LogRavik(kLogWarning, "Change tag of event %1 is %2 bytes long (limit %3) - skipping event", LogName(event),
               tagBytes, _maxChangeTagBytes);
      return -1;
   }
   auto cut = [&](const char *field, Pektra::Optional<std::string> &text) {
      if (text.isSet && text.value.size() > static_cast<size_t>(_maxMessageBytes)) {
         const size_t before = text.value.size();
         CutText(text.value, static_cast<size_t>(_maxMessageBytes));
         LogRavik(kLogWarning, "Cut %1 of event %2 from %3 to %4 bytes", field, LogName(event), before,
                  text.value.size());
      }
   };
   cut("fullFormattedMessage", event.fullFormattedMessage);
   if (auto *extended = dynamic_cast<Tamsk::Event::EventEx *>(&event)) {
      cut("message", extended->message);
   }
   const int64_t bytes = MeasureEvent(event);
   if (bytes > std::min(_maxEventBytes, _maxHeldEventBytes)) {
      LogRavik(kLogWarning, "Event %1 is %2 bytes long (limit %3) - skipping event", LogName(event), bytes,
               std::min(_maxEventBytes, _maxHeldEventBytes));
      return -1;
   }
   return bytes;
}

void RavikServiceImpl::Handle(const Notification<Tamsk::Event::Event> *notification) {
   std::vector<Ref<Tamsk::Event::Event>> released;
   ZarvMoMutexedHold hold(*this);
   for (const Ref<Tamsk::Event::Event> &event : notification->changes) {
      const int64_t bytes = Admit(*event);
      if (bytes < 0) {
         continue;
      }
      if (IsMaster()) {
         std::string host;
         int32_t version = 0;
         int32_t key = 0;
         if (!Vask::ZarvTeskEventManager::ParseChangeTag(*event, host, version, key)) {
            LogRavik(kLogError, "Error parsing event tags - the event will be ignored");
            continue;
         }
         const Vask::ZarvTeskEventManager::Position incoming{version, key};
         Vask::ZarvTeskEventManager::Position current;
         if (_eventTracker->GetVersion(host, current.version, current.key)) {
            Vask::ZarvTeskEventManager::PositionMap first;
            Vask::ZarvTeskEventManager::PositionMap latest;
            Vask::ZarvTeskEventManager::HostSet seen;
            if (Vask::ZarvTeskEventManager::Accept(first, latest, seen, current, incoming, host)) {
               continue;
            }
            _eventTracker->Update(latest, incoming, host);
         } else {
            _eventTracker->SetVersion(version, key, host);
         }
      }
      if (RavikLogger()->level >= kLogVerbose) {
         std::string text;
         Vask::EventManagerImpl::FormatEvent(event.GetPtr(), text);
         LogRavik(kLogVerbose, "New event: %1", text);
      }
      _events.push_back(HeldEvent{event, bytes});
      _heldEventBytes += bytes;
      NotifyAdd(EventElement(*event));
      NotifyAssign(Whole(kServerTime));
      const int64_t limit = IsMaster() ? _maxMasterEvents : _maxSlaveEvents;
      size_t overBytes = 0;
      while (!_events.empty() &&
             (static_cast<int64_t>(_events.size()) > limit || _heldEventBytes > _maxHeldEventBytes)) {
         overBytes += static_cast<int64_t>(_events.size()) > limit ? 0 : 1;
         released.push_back(_events.front().event);
         EraseEvent(_events.begin());
      }
      if (overBytes != 0) {
         LogRavik(kLogWarning, "Dropped the %1 oldest events: the events held would take more than %2 bytes", overBytes,
                  _maxHeldEventBytes);
      }
   }
}

void RavikServiceImpl::Handle(const Notification<N::ClusterConfigChange> *) { ApplyEventLimits(); }

// --- API methods ---

void RavikServiceImpl::RavikServiceLogin(const std::string &username, const std::string &password, int32_t calydPort) {
   bool administrator = false;
   bool verified = false;
   bool noPlace = false;
   std::string peer;
   {
      // Each check holds an operation thread until the service on the port the caller named
      // answers: no number of callers may take every thread from the management server's calls,
      // nor every place from its login.
      Brask::Session *session = CurrentSession();
      peer = CallerAddress(session);
      const RavikLoginChecks::Port port = static_cast<uint32_t>(calydPort) == HalCnx::GetServicePort()
                                             ? RavikLoginChecks::Port::kHostService
                                             : RavikLoginChecks::Port::kOther;
      RavikLoginChecks::Place place(RavikLoginChecks::Get(), peer, port, RavikLoginChecks::ReadLimits());
      if (!place.Taken()) {
         noPlace = true;
      } else {
         try {
            verified = HalCnx::Authenticate(username, password, static_cast<uint32_t>(calydPort), administrator);
         } catch (const Brask::Exception &) {
            // A refused login and an unreachable service are the same answer to the caller.
            verified = false;
         }
      }
   }
   if (!verified) {
      RefuseLogin(noPlace ? kNoLoginPlace : kLoginRefused, username, peer);
   }
   // A user that may call nothing but login and logout gets no session: it would only hold a
   // place among the server's sessions, which the management server's own login then lacks.
   RavikAccessChecker::CheckPrivileged("login", username, administrator);
   // The session is authenticated only once the agent's own connection to the host stands, so a
   // caller that was told the login failed holds no session that lets it in.
   if (!RavikInvtHost::Connect()) {
      FailLogin("Failed to connect to host");
   }
   if (Brask::Session *session = CurrentSession()) {
      Ref<RavikSessionAuthData> data(new RavikSessionAuthData(username, administrator));
      session->SetAuthData(data.GetPtr());
   }
   gHostAgentPort.store(calydPort);
}

void RavikServiceImpl::RefuseLogin(LoginLine kind, const std::string &username, const std::string &peer) {
   if (_loginLines->Note(kind, peer)) {
      if (kind == kNoLoginPlace) {
         LogRavik(kLogWarning, "Too many logins being checked: login of %1 refused", username);
      } else {
         LogRavik(kLogInfo, "Login of %1 from %2 refused", username, peer.empty() ? "an unknown address" : peer);
      }
      FailLogin(kRefusedLine);
   }
   // The summary counts it: the operation that answers the call writes none of its own lines.
   if (ZarvLRO *lro = ZarvLRO::GetCurrent()) {
      lro->CountedInSummary();
   }
   ThrowLoginFault(kRefusedLine);
}

void RavikServiceImpl::RavikServiceLogout() {
   Brask::Session *session = CurrentSession();
   Ref<Brask::SessionAuthData> data;
   if (session != nullptr) {
      session->GetAuthData(data);
   }
   if (!data) {
      LogRavik(kLogVerbose, "Session %1 is not logged in - nothing to do",
               session != nullptr ? session->GetId() : std::string());
      return;
   }
   LogRavik(kLogVerbose, "Logging out of session (id=%1, user=%2)", session->GetId(), data->GetUserName());
   session->Close();
}

void RavikServiceImpl::SetHostList(Vask::HostList *hostList, const Pektra::Optional<std::string> &hostId) {
   // Before anything of the call takes effect.
   Vask::Cluster::ClusterManager::CheckHostListTexts(*hostList, hostId.isSet ? &hostId.value : nullptr);
   Ref<Vask::Cluster::ClusterManager> cluster = Cluster();
   const std::string current = cluster->GetFaultDomainId();
   if (!current.empty() && !hostList->faultDomainId.empty() && current != hostList->faultDomainId) {
      LogRavik(kLogVerbose, "Changing fault domain id (%1 -> %2)", current, hostList->faultDomainId);
      HeldEvents released;
      ZarvMoMutexedHold hold(*this);
      if (!_events.empty()) {
         LogRavik(kLogVerbose, "Removing %1 events", _events.size());
         released.swap(_events);
         _heldEventBytes = 0;
         NotifyAssign(Whole(kEvent));
      }
   }
   if (hostId.isSet) {
      std::string previous;
      cluster->GetHostId(previous);
      cluster->SetHostId(hostId.value);
      if (!hostId.value.empty() && hostId.value != previous) {
         ZarvMoMutexedHold hold(*this);
         for (HeldEvent &held : _events) {
            Tamsk::Event::Event &event = *held.event;
            if (Vask::EventManagerImpl::AdoptUntaggedEvent(hostId.value, &event)) {
               LogRavik(kLogVerbose, "Fixed event with tag %1",
                        event.changeTag.isSet ? event.changeTag.value : std::string("<unset>"));
               // The tag grew by the host id; what the event measures follows it.
               const int64_t bytes = MeasureEvent(event);
               _heldEventBytes += bytes - held.bytes;
               held.bytes = bytes;
               NotifyAssign(EventElement(event));
            }
         }
      }
   }
   cluster->SetHostList(hostList);
   if (hostList->version == 0 && hostList->faultDomainId.empty()) {
      Ref<Vask::VirtualMachineMetadata> metadata = CreateEmptyVmMetadata();
      cluster->SetVmMetadata(metadata.GetPtr(), false);
      Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
      config->teskConfig = new Tamsk::Cluster::TeskConfigInfo();
      config->lodunConfig = new Tamsk::Cluster::LodunConfigInfo();
      cluster->SetClusterConfig(config.GetPtr());
   }
}

void RavikServiceImpl::RetrieveHostList(Ref<Vask::HostList> &result) { Cluster()->GetHostList(result); }

void RavikServiceImpl::SetVmMetadata(Vask::VirtualMachineMetadata *vmMetadata) {
   std::string stateName;
   {
      ZarvMoMutexedHold hold(*this);
      if (!IsMaster()) {
         stateName = _clusterStateName;
      }
   }
   if (!stateName.empty()) {
      // The caller sent it to the wrong host; nothing is wrong with this agent.
      LogRavik(kLogInfo, "Ignoring virtual machine metadata update since I am not a master (%1)", stateName);
      Ref<Tamsk::Fault::InvalidState> fault(new Tamsk::Fault::InvalidState());
      fault->ThrowFault();
   }
   Cluster()->SetVmMetadata(vmMetadata, false);
}

Ref<Vask::Placement::PlacementService> RavikServiceImpl::PlacementServiceIfMaster() {
   {
      ZarvMoMutexedHold hold(*this);
      if (!IsMaster()) {
         return {};
      }
   }
   return Vask::Placement::PlacementService::GetInstance();
}

void RavikServiceImpl::SetPlacementUpdate(Vask::PlacementUpdate *update) {
   if (Ref<Vask::Placement::PlacementService> service = PlacementServiceIfMaster()) {
      LogRavik(kLogVerbose, "Receiving the placement update - %1", update->requestId);
      service->SetPlacementUpdate(update->requestId, update);
   }
}

void RavikServiceImpl::SetHeartBeat() {
   if (Ref<Vask::Placement::PlacementService> service = PlacementServiceIfMaster()) {
      service->SetHeartBeat();
   }
}

void RavikServiceImpl::SetClusterViewMismatch() {
   if (Ref<Vask::Placement::PlacementService> service = PlacementServiceIfMaster()) {
      LogRavik(kLogVerbose, "Set the cluster view mismatch flag ");
      service->SetClusterViewMismatch();
   }
}

void RavikServiceImpl::SetClusterConfig(Vask::ConfigInfoEx *config) { Cluster()->SetClusterConfig(config); }

void RavikServiceImpl::RetrieveClusterInfo(Ref<Vask::ClusterInfo> &result) {
   Ref<Vask::ClusterInfo> info(new Vask::ClusterInfo());
   uint32_t state = 0;
   {
      ZarvMoMutexedHold hold(*this);
      state = _clusterState;
      info->clusterState = _clusterStateName;
   }
   Ref<Vask::Cluster::ClusterManager> cluster = Cluster();
   if (state == static_cast<uint32_t>(ClusterState::Master)) {
      std::string hostId;
      cluster->GetHostId(hostId);
      info->masterId = hostId;
   } else if (state == static_cast<uint32_t>(ClusterState::Slave)) {
      Ref<Vask::Cluster::ClusterMaster> master;
      cluster->GetMaster(master);
      if (master) {
         info->masterId = master->GetHostId();
      }
   }
   info->hostListVersion = static_cast<int64_t>(cluster->GetHostListVersion());
   info->faultDomainId = cluster->GetFaultDomainId();
   info->configVersion = static_cast<int64_t>(cluster->GetClusterConfigVersion());
   info->vmMetadataVersion = static_cast<int64_t>(cluster->GetVmMetadataVersion());
   result = info;
}

void RavikServiceImpl::SetKvStore(Vask::KvStore *kvStore, bool isUpdate) {
   Cluster()->SetKvStore(kvStore, std::string(), isUpdate);
}

void RavikServiceImpl::DumpDebugInfo(const Pektra::Optional<std::string> &filename) {
   RavikDump::Get()->DumpState(filename, Vask::Notifications::DumpStateChange::kUser);
}

void RavikServiceImpl::MarkFT(const std::string &vmCfgPath) {
   LogRavik(kLogVerbose, "FT invoked on vm %1", vmCfgPath);
   Inventory()->MarkFT(vmCfgPath);
}

void RavikServiceImpl::MarkFTDone(const std::string &vmCfgPath) {
   LogRavik(kLogVerbose, "Vm has finished FTing%1", vmCfgPath);
   Inventory()->MarkFTDone(vmCfgPath);
}

void RavikServiceImpl::SetDatastoreDisabled(const std::string &dsMountPath) {
   LogRavik(kLogVerbose, "Invoked on datastore %1", dsMountPath);
   Inventory()->SetDatastoreDisabled(dsMountPath);
}

void RavikServiceImpl::UnsetDatastoreDisabled(const std::string &dsMountPath) {
   LogRavik(kLogVerbose, "Invoked on datastore %1", dsMountPath);
   Inventory()->ClearDatastoreDisabled(dsMountPath);
}

void RavikServiceImpl::MarkSGlimov(const std::string &srcVmCfgPath) {
   LogRavik(kLogVerbose, "Invoked on vm: %1", srcVmCfgPath);
   Inventory()->MarkSGlimov(srcVmCfgPath);
}

void RavikServiceImpl::MarkSGlimovDone(const std::string &srcVmCfgPath) {
   LogRavik(kLogVerbose, "Invoked on vm src: %1", srcVmCfgPath);
   Inventory()->UnmarkSGlimov(srcVmCfgPath);
}

void RavikServiceImpl::RavikServiceShutdown() {
   char buffer[256];
   const char *cwd = getcwd(buffer, sizeof buffer);
   LogRavik(kLogVerbose, "Shutting down. cwd=%1", cwd != nullptr ? std::string(cwd) : std::string());
   std::exit(0);
}
