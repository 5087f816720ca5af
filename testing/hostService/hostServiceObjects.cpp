#include "testing/hostService/hostServiceObjects.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "testing/hostService/hostServiceDouble.h"

namespace Testing {
namespace HostService {

using Pektra::DataArray;
using Pektra::MoRef;

Brask::Ref<MoRef> MakeRef(const Pektra::Type *type, const std::string &id) {
   Brask::Ref<MoRef> ref;
   MoRef::Get(ref, type, id);
   return ref;
}

void Change(Pektra::ManagedObjectImpl &object, const std::vector<std::string> &paths, const std::function<void()> &fn) {
   object.WriteLock();
   try {
      fn();
   } catch (...) {
      object.Unlock();
      throw;
   }
   for (const std::string &path : paths) {
      object.NotifyAssign(Pektra::KeyedPropertyPath(path));
   }
   object.Unlock();
}

namespace {

Brask::Ref<DataArray<MoRef>> ToArray(const std::vector<Brask::Ref<MoRef>> &refs) {
   Brask::Ref<DataArray<MoRef>> array(new DataArray<MoRef>());
   for (const auto &ref : refs) {
      array->Append(ref.GetPtr());
   }
   return array;
}

// Reads under the object's read lock, so a reader never sees a half-made change.
template <class F>
void Read(Pektra::ManagedObjectImpl &object, F fn) {
   object.ReadLock();
   try {
      fn();
   } catch (...) {
      object.Unlock();
      throw;
   }
   object.Unlock();
}

[[noreturn]] void ThrowInvalidPowerState() {
   Brask::Ref<Tamsk::Fault::InvalidPowerState> fault(new Tamsk::Fault::InvalidPowerState());
   fault->ThrowFault();
}

}  // namespace

void FolderImpl::GetChildEntity(Brask::Ref<DataArray<MoRef>> &result) {
   Read(*this, [&] { result = ToArray(_children); });
}

void FolderImpl::RegisterVM(const std::string &path, const Pektra::Optional<std::string> &name, bool, MoRef *, MoRef *,
                            Brask::Ref<MoRef> &result) {
   // The file is read now; a file that cannot be read (missing, or on a datastore out of reach)
   // and a VM that is registered already fail the task, as the service reports them: the call
   // itself declares no fault of either kind.
   Brask::Ref<VirtualMachineImpl> vm;
   try {
      vm = _inventory.RegisterVmFile(path, name.isSet ? name.value : std::string());
   } catch (const Pektra::MethodFault::Exception &e) {
      Brask::Ref<Pektra::MethodFault> fault(e.GetFault());
      result = _inventory.StartTask("Folder.registerVm", _GetMoRef(), [fault] { fault->ThrowFault(); });
      return;
   }
   Brask::Ref<MoRef> vmRef = RefOf<Tamsk::VirtualMachine>(vm->GetMoId());
   result = _inventory.StartTask(
      "Folder.registerVm", _GetMoRef(), [] {}, vmRef.GetPtr());
}

void FolderImpl::AddChild(MoRef *child) {
   Change(*this, {"childEntity"}, [&] { _children.push_back(Brask::Ref<MoRef>(child)); });
}

void FolderImpl::RemoveChild(const std::string &id) {
   Change(*this, {"childEntity"}, [&] {
      for (auto it = _children.begin(); it != _children.end(); ++it) {
         if ((*it)->GetId() == id) {
            _children.erase(it);
            break;
         }
      }
   });
}

void DatacenterImpl::GetVmFolder(Brask::Ref<MoRef> &result) { result = _inventory.VmFolderRef(); }
void DatacenterImpl::GetHostFolder(Brask::Ref<MoRef> &result) { result = RefOf<Tamsk::Folder>("ha-folder-host"); }
void DatacenterImpl::GetDatastore(Brask::Ref<DataArray<MoRef>> &result) {
   result = ToArray(_inventory.DatastoreRefs());
}

void ComputeResourceImpl::GetResourcePool(Brask::Ref<MoRef> &result) {
   result = hidePool.load() ? Brask::Ref<MoRef>() : RefOf<Tamsk::ResourcePool>("ha-root-pool");
}
void ComputeResourceImpl::GetHost(Brask::Ref<DataArray<MoRef>> &result) {
   result = hideHost.load() ? ToArray({}) : ToArray({RefOf<Tamsk::HostSystem>("ha-host")});
}

const std::vector<int32_t> &PerformanceManagerImpl::Counters() {
   static const std::vector<int32_t> counters{5, 65611, 262144, 262145};
   return counters;
}

void PerformanceManagerImpl::QueryPerfProviderSummary(MoRef *entity, Brask::Ref<ProviderSummary> &result) {
   result = new ProviderSummary();
   result->entity = entity;
   result->currentSupported = true;
   result->summarySupported = false;
   result->refreshRate = kRefreshRate;
}

void PerformanceManagerImpl::QueryAvailablePerfMetric(MoRef *, const Pektra::Optional<Brask::DateTime> &,
                                                      const Pektra::Optional<Brask::DateTime> &,
                                                      const Pektra::Optional<int32_t> &,
                                                      Brask::Ref<DataArray<MetricId>> &result) {
   result = new DataArray<MetricId>();
   for (int32_t counter : Counters()) {
      Brask::Ref<MetricId> id(new MetricId());
      id->counterId = counter;
      result->Append(id.GetPtr());
   }
}

void PerformanceManagerImpl::AddSample(const std::string &entity, const std::map<int32_t, int64_t> &values) {
   AddSamples({{entity, values}});
}

void PerformanceManagerImpl::AddSamples(
   const std::vector<std::pair<std::string, std::map<int32_t, int64_t>>> &samples) {
   for (const auto &sample : samples) {
      for (const auto &value : sample.second) {
         if (std::find(Counters().begin(), Counters().end(), value.first) == Counters().end()) {
            throw Brask::InvalidArgumentException(Brask::FormatToString("unknown counter: %1", value.first));
         }
      }
   }
   const Brask::DateTime now = Brask::DateTime::NowUtc();
   std::lock_guard<std::mutex> hold(_mutex);
   for (const auto &sample : samples) {
      std::vector<Sample> &kept = _samples[sample.first];
      kept.push_back(Sample{now, sample.second});
      if (kept.size() > kKeptSamples) {
         kept.erase(kept.begin(), kept.end() - kKeptSamples);
      }
   }
}

void PerformanceManagerImpl::GarbleCsv(const std::string &entity) {
   std::lock_guard<std::mutex> hold(_mutex);
   _garbledCsv.insert(entity);
}

void PerformanceManagerImpl::QueryPerf(DataArray<QuerySpec> *querySpec,
                                       Brask::Ref<DataArray<EntityMetricBase>> &result) {
   result = new DataArray<EntityMetricBase>();
   std::lock_guard<std::mutex> hold(_mutex);
   for (uint32_t q = 0; querySpec != nullptr && q < querySpec->GetLength(); ++q) {
      QuerySpec *spec = querySpec->Get(q);
      if (spec == nullptr || !spec->entity) {
         continue;
      }
      // The newest samples, at most maxSample of them, after the start time.
      std::vector<const Sample *> chosen;
      auto found = _samples.find(spec->entity->GetId());
      if (found != _samples.end()) {
         for (const Sample &sample : found->second) {
            if (!spec->startTime.isSet || sample.timestamp.ToMicros() > spec->startTime.value.ToMicros()) {
               chosen.push_back(&sample);
            }
         }
      }
      if (spec->maxSample.isSet && spec->maxSample.value > 0 &&
          chosen.size() > static_cast<size_t>(spec->maxSample.value)) {
         chosen.erase(chosen.begin(), chosen.end() - spec->maxSample.value);
      }
      std::vector<int32_t> counters;
      for (uint32_t m = 0; spec->metricId && m < spec->metricId->GetLength(); ++m) {
         counters.push_back(spec->metricId->Get(m)->counterId);
      }
      if (counters.empty()) {
         counters = Counters();
      }
      auto valueOf = [](const Sample *sample, int32_t counter) {
         auto v = sample->values.find(counter);
         return v == sample->values.end() ? int64_t{0} : v->second;
      };
      auto metric = [](int32_t counter) {
         Brask::Ref<MetricId> id(new MetricId());
         id->counterId = counter;
         return id;
      };
      const std::string format = spec->format.isSet ? spec->format.value : "normal";
      if (format == "csv") {
         Brask::Ref<EntityMetricCSV> csv(new EntityMetricCSV());
         csv->entity = spec->entity;
         std::string info;
         for (const Sample *sample : chosen) {
            info += (info.empty() ? "" : ",") + std::to_string(kRefreshRate) + "," +
                    Brask::DateTime::ToStringMs(sample->timestamp);
         }
         csv->sampleInfoCSV = _garbledCsv.count(spec->entity->GetId()) != 0 ? std::to_string(kRefreshRate) : info;
         for (int32_t counter : counters) {
            Brask::Ref<MetricSeriesCSV> series(new MetricSeriesCSV());
            series->id = metric(counter);
            std::string values;
            for (const Sample *sample : chosen) {
               values += (values.empty() ? "" : ",") + std::to_string(valueOf(sample, counter));
            }
            series->value = values;
            csv->GetValue()->Append(series.GetPtr());
         }
         result->Append(csv.GetPtr());
      } else if (format == "normal") {
         Brask::Ref<EntityMetric> normal(new EntityMetric());
         normal->entity = spec->entity;
         for (const Sample *sample : chosen) {
            Brask::Ref<SampleInfo> info(new SampleInfo());
            info->timestamp = sample->timestamp;
            info->interval = kRefreshRate;
            normal->GetSampleInfo()->Append(info.GetPtr());
         }
         for (int32_t counter : counters) {
            Brask::Ref<IntSeries> series(new IntSeries());
            series->id = metric(counter);
            series->value = new Pektra::Array<int64_t>();
            for (const Sample *sample : chosen) {
               series->value->Append(valueOf(sample, counter));
            }
            normal->GetValue()->Append(series.GetPtr());
         }
         result->Append(normal.GetPtr());
      } else {
         Brask::Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
         fault->ThrowFault();
      }
   }
}

void ServiceInstanceImpl::RetrieveInternalContent(Brask::Ref<Tamsk::InternalServiceInstanceContent> &result) {
   if (!hideProxyService.load() && !hideDvsManager.load()) {
      result = _internal;
      return;
   }
   result = static_cast<Tamsk::InternalServiceInstanceContent *>(_internal->Clone());
   if (hideProxyService.load()) {
      result->proxyService = nullptr;
   }
   if (hideDvsManager.load()) {
      result->hostDistributedVirtualSwitchManager = nullptr;
   }
}

void FolderImpl::GetEffectiveRole(Brask::Ref<Pektra::Array<int32_t>> &result) {
   result = new Pektra::Array<int32_t>();
   for (int32_t role : _inventory.RolesOfCaller()) {
      result->Append(role);
   }
}

void ProxyServiceImpl::GetEndpointList(Brask::Ref<DataArray<Tamsk::ProxyService::ServiceSpec>> &result) {
   Read(*this, [&] {
      result = new DataArray<Tamsk::ProxyService::ServiceSpec>();
      for (const auto &endpoint : _endpoints) {
         result->Append(endpoint.GetPtr());
      }
   });
}

void ProxyServiceImpl::GetHttpPort(Pektra::Optional<int32_t> &result) {
   Read(*this, [&] { result = _httpPort; });
}

void ProxyServiceImpl::AddEndpoint(Tamsk::ProxyService::ServiceSpec *endpoint) {
   if (endpoint == nullptr) {
      Brask::Ref<Tamsk::Fault::InvalidState> fault(new Tamsk::Fault::InvalidState());
      fault->ThrowFault();
   }
   Change(*this, {"endpointList"}, [&] {
      for (const auto &existing : _endpoints) {
         if (existing->serverNamespace == endpoint->serverNamespace) {
            Brask::Ref<Tamsk::Fault::AlreadyExists> fault(new Tamsk::Fault::AlreadyExists());
            fault->ThrowFault();
         }
      }
      _endpoints.emplace_back(endpoint);
   });
}

void ProxyServiceImpl::RemoveEndpoint(Tamsk::ProxyService::ServiceSpec *endpoint) {
   if (endpoint == nullptr) {
      return;
   }
   SetEndpoint(endpoint->serverNamespace, nullptr);
}

void ProxyServiceImpl::SetEndpoint(const std::string &serverNamespace, Tamsk::ProxyService::ServiceSpec *endpoint) {
   Change(*this, {"endpointList"}, [&] {
      std::erase_if(_endpoints, [&](const auto &e) { return e->serverNamespace == serverNamespace; });
      if (endpoint != nullptr) {
         _endpoints.emplace_back(endpoint);
      }
   });
}

void ProxyServiceImpl::SetHttpPort(int32_t port) {
   Change(*this, {"httpPort"}, [&] { _httpPort = port; });
}

void ResourcePoolImpl::GetVm(Brask::Ref<DataArray<MoRef>> &result) { result = ToArray(_inventory.VmRefs()); }

void ResourcePoolImpl::GetSummary(Brask::Ref<Tamsk::ResourcePool::Summary> &result) {
   result = new Tamsk::ResourcePool::Summary();
   Read(*this, [&] { result->name = name; });
   result->runtime = new Tamsk::ResourcePool::RuntimeInfo();
   result->runtime->cpu = new Tamsk::ResourcePool::ResourceUsage();
   result->runtime->memory = new Tamsk::ResourcePool::ResourceUsage();
   overrides.Apply("summary", result);
}

void ResourcePoolImpl::GetChildConfiguration(Brask::Ref<DataArray<Tamsk::ResourceConfigSpec>> &result) {
   Read(*this, [&] { result = _children; });
}

void ResourcePoolImpl::SetChildConfiguration(Brask::Ref<DataArray<Tamsk::ResourceConfigSpec>> children) {
   Change(*this, {"childConfiguration"}, [&] { _children = children; });
}

void HostSystemImpl::GetCapability(Brask::Ref<Tamsk::Host::Capability> &result) {
   // The agent asks for the VMs' memory overhead only where the host can configure CPU and memory.
   result = new Tamsk::Host::Capability();
   result->ftSupported = false;
   result->maxSupportedVcpus = 128;
   result->maxHostSupportedVcpus = 768;
   result->maxHostRunningVms = 1024;
   result->vmotionSupported = true;
   result->cpuMemoryResourceConfigurationSupported = true;
   overrides.Apply("capability", result);
}

void HostSystemImpl::GetRuntime(Brask::Ref<Tamsk::Host::RuntimeInfo> &result) {
   result = new Tamsk::Host::RuntimeInfo();
   result->connectionState = "connected";
   result->powerState = "poweredOn";
   overrides.Apply("runtime", result);
}

void HostSystemImpl::GetHardware(Brask::Ref<Tamsk::Host::HardwareInfo> &result) {
   const HostServiceOptions &options = _inventory.Options();
   result = new Tamsk::Host::HardwareInfo();
   result->cpuInfo = new Tamsk::Host::CpuInfo();
   result->cpuInfo->numCpuPackages = 1;
   result->cpuInfo->numCpuCores = static_cast<int16_t>(options.cpuCores);
   result->cpuInfo->numCpuThreads = static_cast<int16_t>(options.cpuCores);
   result->cpuInfo->hz = options.cpuMhz * 1000000;
   result->memorySize = options.memoryMb * 1048576;
   overrides.Apply("hardware", result);
}

void HostSystemImpl::GetConfigManager(Brask::Ref<Tamsk::Host::ConfigManager> &result) {
   result = new Tamsk::Host::ConfigManager();
   result->datastoreSystem = RefOf<Tamsk::Host::DatastoreSystem>("ha-datastoresystem");
   result->firewallSystem = RefOf<Tamsk::Host::FirewallSystem>("ha-firewallsystem");
   result->networkSystem = RefOf<Tamsk::Host::NetworkSystem>("ha-networksystem");
   result->serviceSystem = RefOf<Tamsk::Host::ServiceSystem>("ha-servicesystem");
   result->firmwareSystem = RefOf<Tamsk::Host::FirmwareSystem>("ha-firmwareSystem");
   result->memoryManager = RefOf<Tamsk::Host::MemoryManagerSystem>("memoryManagerSystem");
   result->debugManager = RefOf<Tamsk::Host::SystemDebugManager>("ha-systemdebugmgr");
   result->advancedOption = RefOf<Tamsk::Option::OptionManager>("ha-adv-options");
   overrides.Apply("configManager", result);
}

void HostSystemImpl::GetSummary(Brask::Ref<Tamsk::Host::Summary> &result) {
   result = new Tamsk::Host::Summary();
   result->host = _GetMoRef();
   result->config = new Tamsk::Host::Summary::ConfigSummary();
   GetName(result->config->name);
   result->config->port = 443;
   overrides.Apply("summary", result);
}

void HostSystemImpl::GetDatastore(Brask::Ref<DataArray<MoRef>> &result) {
   result = ToArray(_inventory.DatastoreRefs());
}
void HostSystemImpl::GetVm(Brask::Ref<DataArray<MoRef>> &result) { result = ToArray(_inventory.VmRefs()); }

void HostSystemImpl::UpdateSystemResources(Tamsk::Host::SystemResourceInfo *resourceInfo) {
   Change(*this, {"systemResources"}, [&] { systemResources = resourceInfo; });
}

void HostSystemImpl::UpdateSslThumbprintInfo(Tamsk::Host::SslThumbprintInfo *info,
                                             const Pektra::Optional<std::string> &action) {
   ThumbprintUpdate update;
   if (info) {
      update.principal = info->principal;
      update.ownerTag = info->ownerTag.isSet ? info->ownerTag.value : "<unset>";
      if (info->sslThumbprints) {
         update.thumbprints = info->sslThumbprints->GetValues();
      }
   }
   update.action = action.isSet ? action.value : "<unset>";
   std::lock_guard<std::mutex> hold(_thumbprintMutex);
   _thumbprintUpdates.push_back(std::move(update));
}

std::vector<HostSystemImpl::ThumbprintUpdate> HostSystemImpl::ThumbprintUpdates() {
   std::lock_guard<std::mutex> hold(_thumbprintMutex);
   return _thumbprintUpdates;
}

void DatastoreImpl::GetInfo(Brask::Ref<Tamsk::Datastore::Info> &result) {
   // The summary says NFS, so the info is a NAS datastore's.
   result = new Tamsk::Host::NasDatastoreInfo();
   Read(*this, [&] {
      result->name = name;
      result->url = directory;
   });
   struct statvfs fs;
   if (::statvfs(result->url.c_str(), &fs) == 0) {
      result->freeSpace = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
   }
   result->maxFileSize = INT64_C(1) << 40;
}

void DatastoreImpl::GetSummary(Brask::Ref<Tamsk::Datastore::Summary> &result) {
   result = new Tamsk::Datastore::Summary();
   result->datastore = _GetMoRef();
   Read(*this, [&] {
      result->name = name;
      result->url = directory;
      result->accessible = accessible;
   });
   result->type = "NFS";
   struct statvfs fs;
   if (::statvfs(result->url.c_str(), &fs) == 0) {
      result->capacity = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
      result->freeSpace = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
   }
}

void DatastoreImpl::GetHost(Brask::Ref<DataArray<Tamsk::Datastore::HostMount>> &result) {
   result = new DataArray<Tamsk::Datastore::HostMount>();
   Brask::Ref<Tamsk::Datastore::HostMount> mount(new Tamsk::Datastore::HostMount());
   mount->key = RefOf<Tamsk::HostSystem>("ha-host");
   mount->mountInfo = new Tamsk::Host::MountInfo();
   Read(*this, [&] {
      mount->mountInfo->path = directory;
      mount->mountInfo->accessMode = "readWrite";
      mount->mountInfo->mounted = true;
      mount->mountInfo->accessible = accessible;
      if (!accessible && !inaccessibleReason.empty()) {
         mount->mountInfo->inaccessibleReason = inaccessibleReason;
      }
   });
   result->Append(mount.GetPtr());
   std::vector<std::string> others;
   Read(*this, [&] { others = otherHosts; });
   for (const std::string &host : others) {
      Brask::Ref<Tamsk::Datastore::HostMount> other(new Tamsk::Datastore::HostMount());
      other->key = RefOf<Tamsk::HostSystem>(host);
      other->mountInfo = new Tamsk::Host::MountInfo();
      other->mountInfo->path = mount->mountInfo->path;
      other->mountInfo->accessMode = "readWrite";
      other->mountInfo->mounted = true;
      result->Append(other.GetPtr());
   }
}

void DatastoreImpl::SetAccess(bool value, const std::string &reason) {
   std::lock_guard<std::mutex> hold(_accessMutex);
   _toldOff = !value;
   _toldReason = reason;
   Report();
}

void DatastoreImpl::SetReachable(bool reachable, int64_t nowMicros) {
   std::lock_guard<std::mutex> hold(_accessMutex);
   if (!reachable && _reachable) {
      _lostSinceMicros = nowMicros;
   }
   _reachable = reachable;
   _nowMicros = nowMicros;
   Report();
}

void DatastoreImpl::Report() {
   const bool value = !_toldOff && _reachable;
   std::string reason;
   if (_toldOff) {
      reason = _toldReason;
   } else if (!_reachable) {
      reason = _nowMicros - _lostSinceMicros >= kApdTimeoutMicros ? "AllPathsDown_Timeout" : "AllPathsDown_Start";
   }
   bool same = false;
   Read(*this, [&] { same = accessible == value && inaccessibleReason == reason; });
   if (same) {
      return;
   }
   Brask::Service::Log(DoubleLogger(), Brask::Service::kLogInfo, "Datastore %1 is %2", GetMoId(),
                       value ? std::string("accessible") : "inaccessible (" + reason + ")");
   Change(*this, {"summary", "host"}, [&] {
      accessible = value;
      inaccessibleReason = reason;
   });
}

void VirtualMachineImpl::GetConfig(Brask::Ref<Tamsk::Vm::ConfigInfo> &result) {
   result = new Tamsk::Vm::ConfigInfo();
   std::string vmPath;
   Read(*this, [&] {
      result->name = name;
      result->uuid = uuid;
      vmPath = path;
   });
   result->files = new Tamsk::Vm::FileInfo();
   result->files->vmPathName = vmPath;
   // The datastore of the configuration file, by name and mount directory, as the service lists
   // the datastores a VM's files lie on.
   const size_t close = vmPath.find(']');
   if (!vmPath.empty() && vmPath[0] == '[' && close != std::string::npos) {
      const std::string dsName = vmPath.substr(1, close - 1);
      if (Brask::Ref<DatastoreImpl> datastore = _inventory.FindDatastore(dsName)) {
         Brask::Ref<Tamsk::Vm::ConfigInfo::DatastoreUrlPair> pair(new Tamsk::Vm::ConfigInfo::DatastoreUrlPair());
         pair->name = dsName;
         Read(*datastore, [&] { pair->url = datastore->directory; });
         result->GetDatastoreUrl()->Append(pair.GetPtr());
      }
   }
   result->hardware = new Tamsk::Vm::VirtualHardware();
   result->hardware->numCPU = 1;
   result->hardware->memoryMB = 256;
   overrides.Apply("config", result);
}

void VirtualMachineImpl::GetRuntime(Brask::Ref<Tamsk::Vm::RuntimeInfo> &result) {
   result = new Tamsk::Vm::RuntimeInfo();
   result->host = RefOf<Tamsk::HostSystem>("ha-host");
   result->connectionState = Tamsk::VirtualMachine::ConnectionState::connected;
   Read(*this, [&] {
      result->powerState = powerState;
      result->question = question;
      result->cleanPowerOff = cleanPowerOff;
   });
   overrides.Apply("runtime", result);
}

void VirtualMachineImpl::GetSummary(Brask::Ref<Tamsk::Vm::Summary> &result) {
   result = new Tamsk::Vm::Summary();
   result->vm = _GetMoRef();
   GetRuntime(result->runtime);
   result->config = new Tamsk::Vm::Summary::ConfigSummary();
   Read(*this, [&] {
      result->config->name = name;
      result->config->vmPathName = path;
      result->config->uuid = uuid;
   });
   overrides.Apply("summary", result);
}

void VirtualMachineImpl::GetStorage(Brask::Ref<Tamsk::Vm::StorageInfo> &result) {
   result = new Tamsk::Vm::StorageInfo();
   result->timestamp = Brask::DateTime::NowUtc();
   std::string id;
   Read(*this, [&] { id = datastoreId; });
   // The datastore of the VM's files; the sizes are not kept.
   result->perDatastoreUsage = new DataArray<Tamsk::Vm::StorageInfo::UsageOnDatastore>();
   if (!id.empty()) {
      Brask::Ref<Tamsk::Vm::StorageInfo::UsageOnDatastore> usage(new Tamsk::Vm::StorageInfo::UsageOnDatastore());
      usage->datastore = RefOf<Tamsk::Datastore>(id);
      result->perDatastoreUsage->Append(usage.GetPtr());
   }
   overrides.Apply("storage", result);
}

void VirtualMachineImpl::GetCapability(Brask::Ref<Tamsk::Vm::Capability> &result) {
   result = new Tamsk::Vm::Capability();
   result->snapshotOperationsSupported = true;
   result->multipleSnapshotsSupported = true;
   overrides.Apply("capability", result);
}

void VirtualMachineImpl::GetGuestHeartbeatStatus(Tamsk::ManagedEntity::Status &result) {
   Read(*this,
        [&] { result = BeatingLocked() ? Tamsk::ManagedEntity::Status::green : Tamsk::ManagedEntity::Status::red; });
   overrides.ApplyValue("guestHeartbeatStatus", result);
}

void VirtualMachineImpl::GetDatastore(Brask::Ref<DataArray<MoRef>> &result) {
   std::string id;
   Read(*this, [&] { id = datastoreId; });
   result = new DataArray<MoRef>();
   if (!id.empty()) {
      result->Append(RefOf<Tamsk::Datastore>(id).GetPtr());
   }
}

Tamsk::VirtualMachine::PowerState VirtualMachineImpl::PowerState() {
   Tamsk::VirtualMachine::PowerState state;
   Read(*this, [&] { state = powerState; });
   return state;
}

void VirtualMachineImpl::SetPowerState(Tamsk::VirtualMachine::PowerState state) { ChangePowerState(state, false); }

void VirtualMachineImpl::Crash() {
   if (PowerState() != Tamsk::VirtualMachine::PowerState::poweredOn) {
      ThrowInvalidPowerState();
   }
   ChangePowerState(Tamsk::VirtualMachine::PowerState::poweredOff, true);
}

void VirtualMachineImpl::ChangePowerState(Tamsk::VirtualMachine::PowerState state, bool unclean) {
   bool changed = false;
   bool wasOn = false;
   std::string vmName;
   Change(*this, {"runtime", "summary"}, [&] {
      changed = powerState != state;
      wasOn = powerState == Tamsk::VirtualMachine::PowerState::poweredOn;
      powerState = state;
      if (unclean) {
         cleanPowerOff = false;
      } else if (state == Tamsk::VirtualMachine::PowerState::poweredOn) {
         cleanPowerOff = Pektra::Optional<bool>();
      }
      vmName = name;
   });
   if (changed && state == Tamsk::VirtualMachine::PowerState::poweredOn) {
      startedMicros = Brask::System::GetClock().MonotonicMicros();
   }
   if (changed && wasOn) {
      _inventory.ReleaseLease(*this);
   }
   if (changed) {
      _inventory.NotePower(vmName, state == Tamsk::VirtualMachine::PowerState::poweredOn    ? "on"
                                   : state == Tamsk::VirtualMachine::PowerState::poweredOff ? "off"
                                                                                            : "suspended");
   }
}

void VirtualMachineImpl::PowerOnVM(MoRef *, Brask::Ref<MoRef> &result) {
   if (PowerState() == Tamsk::VirtualMachine::PowerState::poweredOn) {
      ThrowInvalidPowerState();
   }
   Brask::Ref<VirtualMachineImpl> self(this);
   result = _inventory.StartTask("VirtualMachine.powerOn", _GetMoRef(), [self] {
      self->_inventory.TakeLease(*self);
      self->SetPowerState(Tamsk::VirtualMachine::PowerState::poweredOn);
   });
}

void VirtualMachineImpl::PowerOffVM(Brask::Ref<MoRef> &result) {
   if (PowerState() == Tamsk::VirtualMachine::PowerState::poweredOff) {
      ThrowInvalidPowerState();
   }
   Brask::Ref<VirtualMachineImpl> self(this);
   result = _inventory.StartTask("VirtualMachine.powerOff", _GetMoRef(),
                                 [self] { self->SetPowerState(Tamsk::VirtualMachine::PowerState::poweredOff); });
}

void VirtualMachineImpl::ResetVM(Brask::Ref<MoRef> &result) {
   if (PowerState() != Tamsk::VirtualMachine::PowerState::poweredOn) {
      ThrowInvalidPowerState();
   }
   Brask::Ref<VirtualMachineImpl> self(this);
   result = _inventory.StartTask("VirtualMachine.reset", _GetMoRef(), [self] {
      std::string vmName;
      Read(*self, [&] { vmName = self->name; });
      self->startedMicros = Brask::System::GetClock().MonotonicMicros();
      self->_inventory.NotePower(vmName, "reset");
   });
}

void VirtualMachineImpl::CreateScreenshot(Brask::Ref<MoRef> &result) {
   result = _inventory.StartTask("VirtualMachine.createScreenshot", _GetMoRef(), [] {});
}

void VirtualMachineImpl::ReconfigVM(Tamsk::Vm::ConfigSpec *spec, Brask::Ref<MoRef> &result) {
   Brask::Ref<VirtualMachineImpl> self(this);
   Brask::Ref<Tamsk::Vm::ConfigSpec> kept(spec);
   result = _inventory.StartTask("VirtualMachine.reconfigure", _GetMoRef(), [self, kept] {
      if (kept && kept->name.isSet) {
         Change(*self, {"name", "config", "summary"}, [&] { self->name = kept->name.value; });
      }
   });
}

void VirtualMachineImpl::TerminateVM() { SetPowerState(Tamsk::VirtualMachine::PowerState::poweredOff); }

void VirtualMachineImpl::ShutdownGuest() {
   if (PowerState() != Tamsk::VirtualMachine::PowerState::poweredOn) {
      ThrowInvalidPowerState();
   }
   SetPowerState(Tamsk::VirtualMachine::PowerState::poweredOff);
}

void VirtualMachineImpl::UnregisterVM() {
   if (PowerState() == Tamsk::VirtualMachine::PowerState::poweredOn) {
      ThrowInvalidPowerState();
   }
   _inventory.RemoveVm(GetMoId());
}

void VirtualMachineImpl::AnswerVM(const std::string &questionId, const std::string &answerChoice) {
   Change(*this, {"runtime"}, [&] {
      bool known = question && question->id == questionId;
      for (uint32_t i = 0; known && question->choice && i < question->choice->GetLength(); ++i) {
         if (question->choice->Get(i)->key == answerChoice) {
            question = nullptr;
            return;
         }
      }
      Brask::Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
      fault->ThrowFault();
   });
}

void VirtualMachineImpl::GetGuest(Brask::Ref<Tamsk::Vm::GuestInfo> &result) {
   result = new Tamsk::Vm::GuestInfo();
   result->toolsStatus = Tamsk::Vm::GuestInfo::ToolsStatus::toolsOk;
   Read(*this, [&] {
      result->guestHeartbeatStatus = BeatingLocked() ? Tamsk::ManagedEntity::Status::green
                                                     : Tamsk::ManagedEntity::Status::red;
   });
   overrides.Apply("guest", result);
}

bool VirtualMachineImpl::BeatingLocked() {
   const int32_t hangAfter = hangAfterSeconds.load();
   return heartbeat && (hangAfter <= 0 || Brask::System::GetClock().MonotonicMicros() - startedMicros.load() <
                                             int64_t{hangAfter} * 1000000);
}

void VirtualMachineImpl::RefreshHeartbeat() {
   bool stale = false;
   Read(*this, [&] { stale = shownBeating != BeatingLocked(); });
   if (stale) {
      Change(*this, {"guest", "guestHeartbeatStatus"}, [&] { shownBeating = BeatingLocked(); });
   }
}

void VirtualMachineImpl::SetHeartbeat(bool beating, int32_t hangAfter) {
   Change(*this, {"guest", "guestHeartbeatStatus"}, [&] {
      heartbeat = beating;
      hangAfterSeconds = hangAfter;
      shownBeating = BeatingLocked();
   });
}

void VirtualMachineImpl::Ask(const std::string &id, const std::string &text, const std::string &messageId,
                             int choices) {
   Brask::Ref<Tamsk::Vm::QuestionInfo> asked(new Tamsk::Vm::QuestionInfo());
   asked->id = id;
   asked->text = text;
   static const char *const kLabels[] = {"Yes", "No"};
   for (int i = 0; i < std::max(choices, 2); ++i) {
      Brask::Ref<Tamsk::Vm::QuestionInfo::Choice> made(new Tamsk::Vm::QuestionInfo::Choice());
      made->key = std::to_string(i);
      made->label = i < 2 ? kLabels[i] : "Choice " + std::to_string(i);
      asked->GetChoice()->Append(made.GetPtr());
   }
   if (!messageId.empty()) {
      Brask::Ref<Tamsk::Vm::QuestionInfo::Message> message(new Tamsk::Vm::QuestionInfo::Message());
      message->id = messageId;
      message->text = text;
      asked->GetMessage()->Append(message.GetPtr());
   }
   Change(*this, {"runtime"}, [&] { question = asked; });
}

void TaskImpl::GetInfo(Brask::Ref<Tamsk::TaskInfo> &result) {
   Read(*this, [&] { result = static_cast<Tamsk::TaskInfo *>(_info->Clone()); });
}

void TaskImpl::UpdateProgress(int32_t percentDone) {
   Change(*this, {"info.progress"}, [&] { _info->progress = percentDone; });
}

void TaskImpl::SetState(Tamsk::TaskInfo::State state, Pektra::Any *result, Pektra::MethodFault *fault) {
   Change(*this, {"info.state", "info.result", "info.error", "info.startTime", "info.completeTime"}, [&] {
      _info->state = state;
      if (state == Tamsk::TaskInfo::State::running) {
         _info->startTime = Brask::DateTime::NowUtc();
      }
      if (state == Tamsk::TaskInfo::State::success || state == Tamsk::TaskInfo::State::error) {
         _info->completeTime = Brask::DateTime::NowUtc();
      }
      _info->result = result;
      _info->error = fault;
   });
}

void TaskManagerImpl::GetRecentTask(Brask::Ref<DataArray<MoRef>> &result) {
   Read(*this, [&] { result = ToArray(_tasks); });
}

void TaskManagerImpl::Refuse() {
   Brask::Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
   fault->ThrowFault();
}

void TaskManagerImpl::Add(MoRef *task) {
   Change(*this, {"recentTask"}, [&] {
      _tasks.push_back(Brask::Ref<MoRef>(task));
      // Only the recent ones: a long run must not grow every reader's answer without end.
      if (_tasks.size() > 200) {
         _tasks.erase(_tasks.begin());
      }
   });
}

void ServiceInstanceImpl::CurrentTime(Brask::DateTime &result) { result = Brask::DateTime::NowUtc(); }

}  // namespace HostService
}  // namespace Testing
