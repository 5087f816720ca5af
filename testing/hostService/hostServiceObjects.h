#pragma once

// The served objects of the host-management service double. Every object is a property provider,
// so the framework's collector serves filters and waits over them; every change of a published
// property is announced to the object's journal under its write lock.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "testing/hostService/propertyOverrides.h"

namespace Testing {
namespace HostService {

class Inventory;

Brask::Ref<Pektra::MoRef> MakeRef(const Pektra::Type *type, const std::string &id);
template <class T>
Brask::Ref<Pektra::MoRef> RefOf(const std::string &id) {
   return MakeRef(Pektra::GetType<T>(), id);
}

// Runs fn under the object's write lock and announces the listed top-level paths.
void Change(Pektra::ManagedObjectImpl &object, const std::vector<std::string> &paths, const std::function<void()> &fn);

// The common entity properties; the subclasses add their own.
template <class Base>
class Entity : public Base, public Pektra::ManagedObjectImpl {
public:
   Entity(const std::string &id, std::string name) : Pektra::ManagedObjectImpl(id), name(std::move(name)) {}
   void GetName(std::string &result) override {
      result = name;
      overrides.ApplyValue("name", result);
   }
   void GetParent(Brask::Ref<Pektra::MoRef> &result) override { result = parent; }
   void GetOverallStatus(Tamsk::ManagedEntity::Status &result) override {
      result = Tamsk::ManagedEntity::Status::green;
      overrides.ApplyValue("overallStatus", result);
   }
   void GetEffectiveRole(Brask::Ref<Pektra::Array<int32_t>> &result) override {
      // -1: the administrator role, which every user of the double holds.
      result = new Pektra::Array<int32_t>();
      result->Append(-1);
   }
   void GetRecentTask(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override {
      result = new Pektra::DataArray<Pektra::MoRef>();
   }

   std::string name;
   Brask::Ref<Pektra::MoRef> parent;
   // What "vm set", "host set" and "pool set" put over the built values.
   PropertyOverrides overrides;
};

class FolderImpl : public Entity<Tamsk::Folder> {
public:
   FolderImpl(Inventory &inventory, const std::string &id, const std::string &name)
       : Entity(id, name), _inventory(inventory) {}
   void GetChildEntity(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;
   void RegisterVM(const std::string &path, const Pektra::Optional<std::string> &name, bool asTemplate,
                   Pektra::MoRef *pool, Pektra::MoRef *host, Brask::Ref<Pektra::MoRef> &result) override;

   // The roles of the calling session's user.
   void GetEffectiveRole(Brask::Ref<Pektra::Array<int32_t>> &result) override;

   void AddChild(Pektra::MoRef *child);
   void RemoveChild(const std::string &id);

private:
   Inventory &_inventory;
   std::vector<Brask::Ref<Pektra::MoRef>> _children;
};

class DatacenterImpl : public Entity<Tamsk::Datacenter> {
public:
   DatacenterImpl(Inventory &inventory) : Entity("ha-datacenter", "ha-datacenter"), _inventory(inventory) {}
   void GetVmFolder(Brask::Ref<Pektra::MoRef> &result) override;
   void GetHostFolder(Brask::Ref<Pektra::MoRef> &result) override;
   void GetDatastore(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;

private:
   Inventory &_inventory;
};

class ComputeResourceImpl : public Entity<Tamsk::ComputeResource> {
public:
   explicit ComputeResourceImpl(const std::string &hostName) : Entity("ha-compute-res", hostName) {}
   void GetResourcePool(Brask::Ref<Pektra::MoRef> &result) override;
   void GetHost(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;

   // A compute resource that lists no host, as a service in the middle of a change may answer.
   std::atomic<bool> hideHost{false};
   // One that names no root resource pool.
   std::atomic<bool> hidePool{false};
};

class ProxyServiceImpl : public Tamsk::ProxyService, public Pektra::ManagedObjectImpl {
public:
   ProxyServiceImpl() : Pektra::ManagedObjectImpl("proxySvc") {}
   void GetEndpointList(Brask::Ref<Pektra::DataArray<Tamsk::ProxyService::ServiceSpec>> &result) override;
   void GetHttpPort(Pektra::Optional<int32_t> &result) override;
   void AddEndpoint(Tamsk::ProxyService::ServiceSpec *endpoint) override;
   void RemoveEndpoint(Tamsk::ProxyService::ServiceSpec *endpoint) override;

   // Replaces the entries of the namespace (none: removes them).
   void SetEndpoint(const std::string &serverNamespace, Tamsk::ProxyService::ServiceSpec *endpoint);
   void SetHttpPort(int32_t port);

private:
   std::vector<Brask::Ref<Tamsk::ProxyService::ServiceSpec>> _endpoints;
   int32_t _httpPort = 80;
};

// Samples of the counters 5, 65611, 262144 and 262145, refreshed every 20 s; each sample is stamped
// with the wall clock of the time seam when it is added.
class PerformanceManagerImpl : public Tamsk::PerformanceManager, public Pektra::ManagedObjectImpl {
public:
   static constexpr int32_t kRefreshRate = 20;

   PerformanceManagerImpl() : Pektra::ManagedObjectImpl("ha-perfmgr") {}
   void QueryPerfProviderSummary(Pektra::MoRef *entity, Brask::Ref<ProviderSummary> &result) override;
   void QueryAvailablePerfMetric(Pektra::MoRef *entity, const Pektra::Optional<Brask::DateTime> &beginTime,
                                 const Pektra::Optional<Brask::DateTime> &endTime,
                                 const Pektra::Optional<int32_t> &intervalId,
                                 Brask::Ref<Pektra::DataArray<MetricId>> &result) override;
   void QueryPerf(Pektra::DataArray<QuerySpec> *querySpec,
                  Brask::Ref<Pektra::DataArray<EntityMetricBase>> &result) override;

   static const std::vector<int32_t> &Counters();
   // One sample of the entity (a managed-object id); counters not given are 0.
   void AddSample(const std::string &entity, const std::map<int32_t, int64_t> &values);
   // One sample of each entity, all with one time stamp, as a host samples itself and its VMs.
   void AddSamples(const std::vector<std::pair<std::string, std::map<int32_t, int64_t>>> &samples);
   // The newest samples an entity keeps: an hour of them, as a host keeps its real-time statistics.
   static constexpr size_t kKeptSamples = 3600 / kRefreshRate;
   // From now on the entity's CSV results carry an interval without its time stamp, which does not
   // convert.
   void GarbleCsv(const std::string &entity);

private:
   struct Sample {
      Brask::DateTime timestamp;
      std::map<int32_t, int64_t> values;
   };
   std::mutex _mutex;
   std::map<std::string, std::vector<Sample>> _samples;
   std::set<std::string> _garbledCsv;
};

class ResourcePoolImpl : public Entity<Tamsk::ResourcePool> {
public:
   ResourcePoolImpl(Inventory &inventory) : Entity("ha-root-pool", "Resources"), _inventory(inventory) {}
   void GetResourcePool(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override {
      result = new Pektra::DataArray<Pektra::MoRef>();
   }
   void GetVm(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;
   // Reservations of 0 unless "pool set summary.runtime..." says otherwise.
   void GetSummary(Brask::Ref<Tamsk::ResourcePool::Summary> &result) override;
   void GetChildConfiguration(Brask::Ref<Pektra::DataArray<Tamsk::ResourceConfigSpec>> &result) override;
   // The configurations of child pools that the root pool reports (none by default).
   void SetChildConfiguration(Brask::Ref<Pektra::DataArray<Tamsk::ResourceConfigSpec>> children);

private:
   Inventory &_inventory;
   Brask::Ref<Pektra::DataArray<Tamsk::ResourceConfigSpec>> _children;
};

class HostSystemImpl : public Entity<Tamsk::HostSystem> {
public:
   HostSystemImpl(Inventory &inventory, const std::string &hostName)
       : Entity("ha-host", hostName), _inventory(inventory) {}
   void GetRuntime(Brask::Ref<Tamsk::Host::RuntimeInfo> &result) override;
   // What a host of this kind reports unless "host set capability..." says otherwise.
   void GetCapability(Brask::Ref<Tamsk::Host::Capability> &result) override;
   void GetConfigManager(Brask::Ref<Tamsk::Host::ConfigManager> &result) override;
   void GetSummary(Brask::Ref<Tamsk::Host::Summary> &result) override;
   void GetConfig(Brask::Ref<Tamsk::Host::ConfigInfo> &result) override {
      result = nullptr;
      overrides.Apply("config", result);
   }
   // The options' cores, frequency and memory unless "host set hardware..." says otherwise.
   void GetHardware(Brask::Ref<Tamsk::Host::HardwareInfo> &result) override;
   void GetSystemResources(Brask::Ref<Tamsk::Host::SystemResourceInfo> &result) override {
      result = systemResources;
      overrides.Apply("systemResources", result);
   }
   void GetDatastore(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;
   void GetVm(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;
   void UpdateSystemResources(Tamsk::Host::SystemResourceInfo *resourceInfo) override;
   void UpdateSslThumbprintInfo(Tamsk::Host::SslThumbprintInfo *info,
                                const Pektra::Optional<std::string> &action) override;
   void QueryMemoryOverheadEx(Tamsk::Vm::ConfigInfo *, int64_t &result) override { result = 0; }

   Brask::Ref<Tamsk::Host::SystemResourceInfo> systemResources;

   // The thumbprint updates received, in order ("<unset>" for an absent owner tag or action).
   struct ThumbprintUpdate {
      std::string principal;
      std::string ownerTag;
      std::vector<std::string> thumbprints;
      std::string action;
   };
   std::vector<ThumbprintUpdate> ThumbprintUpdates();

private:
   Inventory &_inventory;
   std::mutex _thumbprintMutex;
   std::vector<ThumbprintUpdate> _thumbprintUpdates;
};

class DatastoreImpl : public Entity<Tamsk::Datastore> {
public:
   DatastoreImpl(const std::string &id, const std::string &name, std::string directory)
       : Entity(id, name), directory(std::move(directory)) {}
   void GetInfo(Brask::Ref<Tamsk::Datastore::Info> &result) override;
   void GetSummary(Brask::Ref<Tamsk::Datastore::Summary> &result) override;
   void GetHost(Brask::Ref<Pektra::DataArray<Tamsk::Datastore::HostMount>> &result) override;

   // Told by the control language: off keeps the datastore inaccessible for the reason given, on
   // leaves it to what the host can do on it.
   void SetAccess(bool accessible, const std::string &reason);
   // What the host's last look found: whether it can open new files on the datastore. Lost
   // storage is reported as a host reports all paths down, and as their time-out once it stays
   // lost kApdTimeoutMicros.
   void SetReachable(bool reachable, int64_t nowMicros);
   static constexpr int64_t kApdTimeoutMicros = 140 * INT64_C(1000000);

   std::string directory;
   // What the datastore reports, from the two above.
   bool accessible = true;
   std::string inaccessibleReason;
   // Further hosts that list the datastore as mounted, after this one.
   std::vector<std::string> otherHosts;

private:
   // Reports what the told and the found state give, when it differs from what is reported.
   void Report();

   // Serialises the two sources, so that neither reports over the other's newer state.
   std::mutex _accessMutex;
   bool _toldOff = false;
   std::string _toldReason;
   bool _reachable = true;
   // On the monotonic clock of the time seam.
   int64_t _lostSinceMicros = 0;
   int64_t _nowMicros = 0;
};

class VirtualMachineImpl : public Entity<Tamsk::VirtualMachine> {
public:
   VirtualMachineImpl(Inventory &inventory, const std::string &id, const std::string &name, std::string path)
       : Entity(id, name), path(std::move(path)), _inventory(inventory) {}
   void GetConfig(Brask::Ref<Tamsk::Vm::ConfigInfo> &result) override;
   void GetRuntime(Brask::Ref<Tamsk::Vm::RuntimeInfo> &result) override;
   void GetGuest(Brask::Ref<Tamsk::Vm::GuestInfo> &result) override;
   void GetSummary(Brask::Ref<Tamsk::Vm::Summary> &result) override;
   void GetStorage(Brask::Ref<Tamsk::Vm::StorageInfo> &result) override;
   void GetDatastore(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;
   void GetCapability(Brask::Ref<Tamsk::Vm::Capability> &result) override;
   // Green while the guest beats, red once stopped, as in "guest".
   void GetGuestHeartbeatStatus(Tamsk::ManagedEntity::Status &result) override;
   void PowerOnVM(Pektra::MoRef *host, Brask::Ref<Pektra::MoRef> &result) override;
   void PowerOffVM(Brask::Ref<Pektra::MoRef> &result) override;
   void ResetVM(Brask::Ref<Pektra::MoRef> &result) override;
   void CreateScreenshot(Brask::Ref<Pektra::MoRef> &result) override;
   void ReconfigVM(Tamsk::Vm::ConfigSpec *spec, Brask::Ref<Pektra::MoRef> &result) override;
   void TerminateVM() override;
   void ShutdownGuest() override;
   void Reload() override {}
   void UnregisterVM() override;
   void AnswerVM(const std::string &questionId, const std::string &answerChoice) override;

   void SetPowerState(Tamsk::VirtualMachine::PowerState state);
   // A powered-on VM goes off uncleanly, as when its process dies: the power state and
   // "runtime.cleanPowerOff" false change together, in one update.
   void Crash();
   Tamsk::VirtualMachine::PowerState PowerState();
   // The guest's heartbeat: green while it beats, red once stopped. With hangAfterSeconds, the
   // guest beats for that long after each start (a power-on, a reset) and then hangs again.
   void SetHeartbeat(bool beating, int32_t hangAfterSeconds = 0);
   // Whether the guest beats now; the caller holds the object's lock.
   bool BeatingLocked();
   // Announces the heartbeat status when a guest that hangs after each start has changed since it
   // was last announced: watchers of "guestHeartbeatStatus" see the hang come and go.
   void RefreshHeartbeat();
   // A pending question with the choices "0" (Yes) and "1" (No); AnswerVM clears it.
   // A question with the choices "0" .. choices-1 (at least two), carrying the message id when
   // one is given, as the VM process names what it asks.
   void Ask(const std::string &id, const std::string &text, const std::string &messageId = std::string(),
            int choices = 2);

   std::string path;
   std::string datastoreId;
   std::string uuid;
   // When the guest last started (a power-on or a reset), on the monotonic clock of the time seam:
   // its uptime counts from there.
   std::atomic<int64_t> startedMicros{0};
   std::atomic<int32_t> hangAfterSeconds{0};
   // What the last announcement of the heartbeat status showed.
   bool shownBeating = true;
   Tamsk::VirtualMachine::PowerState powerState = Tamsk::VirtualMachine::PowerState::poweredOff;
   // Set false by a crash until the next power-on; unset otherwise.
   Pektra::Optional<bool> cleanPowerOff;
   bool heartbeat = true;
   Brask::Ref<Tamsk::Vm::QuestionInfo> question;

private:
   // unclean: the power-off is a crash.
   void ChangePowerState(Tamsk::VirtualMachine::PowerState state, bool unclean);

   Inventory &_inventory;
};

class TaskImpl : public Tamsk::Task, public Pektra::ManagedObjectImpl {
public:
   TaskImpl(const std::string &id, Brask::Ref<Tamsk::TaskInfo> info) : Pektra::ManagedObjectImpl(id), _info(info) {}
   void GetInfo(Brask::Ref<Tamsk::TaskInfo> &result) override;
   void Cancel() override {}
   void UpdateProgress(int32_t percentDone) override;
   void SetState(Tamsk::TaskInfo::State state, Pektra::Any *result, Pektra::MethodFault *fault) override;
   void UpdateDescription(Pektra::LocalizableMessage *) override {}

   // What the task answers when it succeeds; set before it is queued.
   Brask::Ref<Pektra::Any> pendingResult;

private:
   Brask::Ref<Tamsk::TaskInfo> _info;
};

class TaskManagerImpl : public Tamsk::TaskManager, public Pektra::ManagedObjectImpl {
public:
   TaskManagerImpl() : Pektra::ManagedObjectImpl("TaskManager") {}
   void GetRecentTask(Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &result) override;
   // The agent reads only "recentTask": the double serves nothing else of the task manager.
   void GetDescription(Brask::Ref<Tamsk::TaskDescription> &) override { Refuse(); }
   void GetMaxCollector(int32_t &) override { Refuse(); }
   void CreateCollector(Tamsk::TaskFilterSpec *, Brask::Ref<Pektra::MoRef> &) override { Refuse(); }
   void CreateTask(Pektra::MoRef *, const std::string &, const Pektra::Optional<std::string> &, bool,
                   const Pektra::Optional<std::string> &, Brask::Ref<Tamsk::TaskInfo> &) override {
      Refuse();
   }
   void CreateTaskWithEntityName(Pektra::MoRef *, const std::string &, const Pektra::Optional<std::string> &, bool,
                                 const Pektra::Optional<std::string> &, const std::string &,
                                 Brask::Ref<Tamsk::TaskInfo> &) override {
      Refuse();
   }
   void Add(Pektra::MoRef *task);

private:
   [[noreturn]] static void Refuse();

   std::vector<Brask::Ref<Pektra::MoRef>> _tasks;
};

class ServiceInstanceImpl : public Tamsk::ServiceInstance, public Pektra::ManagedObjectImpl {
public:
   ServiceInstanceImpl(Brask::Ref<Tamsk::ServiceInstanceContent> content,
                       Brask::Ref<Tamsk::InternalServiceInstanceContent> internal)
       : Pektra::ManagedObjectImpl("ServiceInstance"), _content(content), _internal(internal) {}
   void GetContent(Brask::Ref<Tamsk::ServiceInstanceContent> &result) override { result = _content; }
   void RetrieveServiceContent(Brask::Ref<Tamsk::ServiceInstanceContent> &result) override { result = _content; }
   void RetrieveInternalContent(Brask::Ref<Tamsk::InternalServiceInstanceContent> &result) override;

   // A service without a proxy service, or without a distributed-switch manager.
   std::atomic<bool> hideProxyService{false};
   std::atomic<bool> hideDvsManager{false};
   void CurrentTime(Brask::DateTime &result) override;

private:
   Brask::Ref<Tamsk::ServiceInstanceContent> _content;
   Brask::Ref<Tamsk::InternalServiceInstanceContent> _internal;
};

class SessionManagerImpl : public Tamsk::SessionManager, public Pektra::ManagedObjectImpl {
public:
   explicit SessionManagerImpl(Inventory &inventory)
       : Pektra::ManagedObjectImpl("ha-sessionmgr"), _inventory(inventory) {}
   void GetCurrentSession(Brask::Ref<Tamsk::UserSession> &result) override;
   void AcquireLocalTicket(const std::string &userName,
                           Brask::Ref<Tamsk::SessionManager::LocalTicket> &result) override;
   void Login(const std::string &userName, const std::string &password, const Pektra::Optional<std::string> &locale,
              Brask::Ref<Tamsk::UserSession> &result) override;
   void Logout() override;

private:
   Inventory &_inventory;
};

}  // namespace HostService
}  // namespace Testing
