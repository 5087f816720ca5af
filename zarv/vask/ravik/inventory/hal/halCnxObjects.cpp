// The host-agent service objects: the service-content walk that finds the managed objects the
// agent calls, their clearing on disconnection, and the typed stubs on the current adapter.

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/fieldOps.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;

namespace {

using HalCnxState::Get;

std::string RefText(const Pektra::MoRef *ref) { return ref != nullptr ? ref->ToString() : std::string("(null)"); }

// A walk cannot go on without this reference.
Pektra::MoRef *Required(const Ref<Pektra::MoRef> &ref, const char *what) {
   if (!ref) {
      throw Brask::NotFoundException(std::string("no ") + what);
   }
   return ref.GetPtr();
}

Ref<Pektra::MoRef> FirstOf(const Ref<Pektra::DataArray<Pektra::MoRef>> &list, const char *what) {
   if (!list || list->GetLength() == 0 || list->Get(0) == nullptr) {
      throw Brask::NotFoundException(std::string("no ") + what);
   }
   return Ref<Pektra::MoRef>(list->Get(0));
}

template <class T>
T Read(Pektra::StubAdapter *adapter, Tamsk::ServiceInstanceContent *content, Pektra::MoRef *object, const char *path) {
   T out{};
   Ref<Pektra::Any> value = HalCnx::ReadProperty(adapter, content, object, path);
   Pektra::FieldOps::UnpackResult(value.GetPtr(), out);
   return out;
}

// Makes the stub of T for ref on the adapter and stores it in slot at once, so that a walk that
// fails later leaves it in place.
template <class T>
Ref<T> Store(Ref<T> &slot, Pektra::MoRef *ref, Pektra::StubAdapter *adapter) {
   Ref<T> stub;
   HalCnx::GetStubOnAdapter<T>(ref->GetId(), adapter, stub);
   Brask::AtomicStore(slot, stub);
   return stub;
}

}  // namespace

void HalCnx::ThrowHostNotReachable() {
   Ref<Pektra::Fault::HostNotReachable> fault(new Pektra::Fault::HostNotReachable());
   fault->ThrowFault();
}

void HalCnx::ThrowHostCommunication() {
   Ref<Pektra::Fault::HostCommunication> fault(new Pektra::Fault::HostCommunication());
   fault->ThrowFault();
}

void HalCnx::MakeStub(const Pektra::ManagedObjectType *type, const std::string &id, Pektra::StubAdapter *adapter,
                      Ref<Pektra::ManagedObject> &out) {
   if (adapter == nullptr) {
      ThrowHostNotReachable();
   }
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::GetWithServerGuid(ref, type, id, adapter->GetServerGuid());
   type->CreateStub(ref.GetPtr(), adapter, nullptr, out);
   if (!out) {
      ThrowHostCommunication();
   }
}

Ref<Pektra::Any> HalCnx::ReadProperty(Pektra::StubAdapter *adapter, Tamsk::ServiceInstanceContent *content,
                                      Pektra::MoRef *object, const std::string &path) {
   if (content == nullptr || !content->propertyCollector || object == nullptr) {
      ThrowHostCommunication();
   }
   Ref<Pektra::Core::PropertyCollector> collector;
   GetStubOnAdapter<Pektra::Core::PropertyCollector>(content->propertyCollector->GetId(), adapter, collector);
   Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
   property->type = Pektra::TypeName(object->GetObjectType()->GetName());
   property->GetPathSet()->Append(Pektra::PropertyPath(path));
   Ref<Pektra::Core::ObjectSpec> objectSpec(new Pektra::Core::ObjectSpec());
   objectSpec->obj = object;
   objectSpec->skip = false;
   Ref<Pektra::Core::FilterSpec> filter(new Pektra::Core::FilterSpec());
   filter->GetPropSet()->Append(property.GetPtr());
   filter->GetObjectSet()->Append(objectSpec.GetPtr());
   Ref<Pektra::DataArray<Pektra::Core::FilterSpec>> specs(new Pektra::DataArray<Pektra::Core::FilterSpec>());
   specs->Append(filter.GetPtr());
   Ref<Pektra::DataArray<Pektra::Core::ObjectContent>> contents;
   collector->RetrieveContents(specs.GetPtr(), contents);
   for (uint32_t i = 0; contents && i < contents->GetLength(); ++i) {
      Pektra::Core::ObjectContent *found = contents->Get(i);
      for (uint32_t p = 0; found != nullptr && found->propSet && p < found->propSet->GetLength(); ++p) {
         Pektra::DynamicProperty *value = found->propSet->Get(p);
         if (value != nullptr && value->name == path) {
            return value->val;
         }
      }
   }
   return Ref<Pektra::Any>();
}

bool HalCnx::RetrieveServiceObjects() {
   HalCnxState::State &s = Get();
   Brask::Service::Logger *logger = HalCnxState::Logger();
   try {
      Ref<Pektra::StubAdapter> adapter;
      if (!GetStubAdapter(adapter)) {
         ThrowHostNotReachable();
      }
      Pektra::StubAdapter *a = adapter.GetPtr();

      Ref<Tamsk::ServiceInstance> instance;
      GetStubOnAdapter<Tamsk::ServiceInstance>("ServiceInstance", a, instance);
      Brask::AtomicStore(s.serviceInstance, instance);
      LogIfEnabled(logger, kLogVerbose, "Found service instance %1", RefText(instance->_GetMoRef()));

      Ref<Tamsk::ServiceInstanceContent> content;
      instance->RetrieveServiceContent(content);
      if (!content) {
         throw Brask::NotFoundException("no service content");
      }
      Brask::AtomicStore(s.serviceContent, content);
      LogIfEnabled(logger, kLogVerbose, "Retrieved service content");

      Ref<Tamsk::InternalServiceInstanceContent> internal;
      instance->RetrieveInternalContent(internal);
      if (!internal) {
         internal = new Tamsk::InternalServiceInstanceContent();
      }
      Brask::AtomicStore(s.internalContent, internal);
      LogIfEnabled(logger, kLogVerbose, "Retrieved internal service content");

      Pektra::MoRef *ref = Required(content->sessionManager, "session manager");
      Store(s.sessionManager, ref, a);
      LogIfEnabled(logger, kLogVerbose, "Found session manager %1", RefText(ref));

      ref = Required(content->perfManager, "perf manager");
      Store(s.perfManager, ref, a);
      LogIfEnabled(logger, kLogVerbose, "Found perf manager %1", RefText(ref));

      Pektra::MoRef *root = Required(content->rootFolder, "root folder");
      LogIfEnabled(logger, kLogVerbose, "Found root folder %1", RefText(root));

      using RefList = Ref<Pektra::DataArray<Pektra::MoRef>>;
      Ref<Pektra::MoRef> datacenter = FirstOf(Read<RefList>(a, content.GetPtr(), root, "childEntity"), "data center");
      Store(s.datacenter, datacenter.GetPtr(), a);
      LogIfEnabled(logger, kLogVerbose, "Found data center %1", RefText(datacenter.GetPtr()));

      Ref<Pektra::MoRef> vmFolder = Read<Ref<Pektra::MoRef>>(a, content.GetPtr(), datacenter.GetPtr(), "vmFolder");
      Store(s.vmFolder, Required(vmFolder, "vm folder"), a);
      LogIfEnabled(logger, kLogVerbose, "Found vm folder %1", RefText(vmFolder.GetPtr()));

      Ref<Pektra::MoRef> hostFolder = Read<Ref<Pektra::MoRef>>(a, content.GetPtr(), datacenter.GetPtr(), "hostFolder");
      Required(hostFolder, "host folder");
      LogIfEnabled(logger, kLogVerbose, "Found host folder %1", RefText(hostFolder.GetPtr()));

      Ref<Pektra::MoRef> compute =
         FirstOf(Read<RefList>(a, content.GetPtr(), hostFolder.GetPtr(), "childEntity"), "compute resource");
      Store(s.computeResource, compute.GetPtr(), a);
      LogIfEnabled(logger, kLogVerbose, "Found compute resource %1", RefText(compute.GetPtr()));

      Ref<Pektra::MoRef> pool = Read<Ref<Pektra::MoRef>>(a, content.GetPtr(), compute.GetPtr(), "resourcePool");
      Store(s.resourcePool, Required(pool, "resource pool"), a);
      LogIfEnabled(logger, kLogVerbose, "Found resource pool %1", RefText(pool.GetPtr()));

      Ref<Pektra::MoRef> host = FirstOf(Read<RefList>(a, content.GetPtr(), compute.GetPtr(), "host"), "host");
      Store(s.host, host.GetPtr(), a);
      LogIfEnabled(logger, kLogVerbose, "Found host system %1", RefText(host.GetPtr()));

      Ref<Tamsk::Host::ConfigManager> config =
         Read<Ref<Tamsk::Host::ConfigManager>>(a, content.GetPtr(), host.GetPtr(), "configManager");
      if (!config) {
         throw Brask::NotFoundException("no config manager");
      }
      Brask::AtomicStore(s.configManager, config);
      LogIfEnabled(logger, kLogVerbose, "Retrieved config manager");

      if (config->firewallSystem) {
         Store(s.firewallSystem, config->firewallSystem.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Found firewall system");
      }
      if (config->firmwareSystem) {
         Store(s.firmwareSystem, config->firmwareSystem.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Found firmware system");
      }
      if (config->serviceSystem) {
         Store(s.serviceSystem, config->serviceSystem.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Found service system");
      }
      if (config->datastoreSystem) {
         Store(s.datastoreSystem, config->datastoreSystem.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Found datastore system");
      }
      ref = Required(config->memoryManager, "memory manager");
      Store(s.memoryManager, ref, a);
      LogIfEnabled(logger, kLogVerbose, "Found memory manager system %1", RefText(ref));

      // The debug manager comes with the host's configuration managers.
      if (config->debugManager) {
         Store(s.debugManager, config->debugManager.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Set SystemDebugManager");
      } else {
         LogIfEnabled(logger, kLogVerbose, "Failed to retrieve SystemDebugManager");
      }
      if (!Brask::AtomicSnapshot(s.debugManager)) {
         LogIfEnabled(logger, kLogVerbose, "No system debug manager found.");
      }

      if (content->serviceManager) {
         Store(s.serviceManager, content->serviceManager.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Found service manager %1", RefText(content->serviceManager.GetPtr()));
      } else {
         Brask::AtomicStore(s.serviceManager, Ref<Tamsk::ServiceManager>());
         LogIfEnabled(logger, kLogVerbose, "No service manager found.");
      }

      if (internal->ftManager) {
         Store(s.ftManager, internal->ftManager.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "[HalCnx] Retrieved fault tolerant manager");
      } else {
         Brask::AtomicStore(s.ftManager, Ref<Tamsk::Host::FaultToleranceManager>());
         LogIfEnabled(logger, kLogVerbose, "No fault tolerant manager found.");
      }

      Brask::AtomicStore(s.about, content->about);
      if (!content->about) {
         Log(logger, kLogWarning, "No product information found.");
      }

      if (internal->hostDistributedVirtualSwitchManager) {
         Store(s.dvsManager, internal->hostDistributedVirtualSwitchManager.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Retrieved Host Dvs manager");
      } else {
         Brask::AtomicStore(s.dvsManager, Ref<Tamsk::Dvs::HostDistributedVirtualSwitchManager>());
         LogIfEnabled(logger, kLogVerbose, "No Host Dvs manager found.");
      }

      if (internal->proxyService) {
         Store(s.proxyService, internal->proxyService.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Retrieved proxy service");
         Pektra::Optional<int32_t> port =
            Read<Pektra::Optional<int32_t>>(a, content.GetPtr(), internal->proxyService.GetPtr(), "httpPort");
         if (port.isSet && port.value >= 0) {
            s.httpProxyPort.store(static_cast<uint32_t>(port.value));
         }
         LogIfEnabled(logger, kLogVerbose, "Http proxy port: %1", s.httpProxyPort.load());
      } else {
         LogIfEnabled(logger, kLogVerbose, "No proxy service found");
      }

      if (internal->vmMetadataManager) {
         Store(s.metadataManager, internal->vmMetadataManager.GetPtr(), a);
         LogIfEnabled(logger, kLogVerbose, "Retrieved Vm Metadata manager");
      }
      return true;
   } catch (const Pektra::Fault::SecurityError::Exception &) {
      Log(logger, kLogError, "Ravik credentials are insufficient to control this host");
      return false;
   } catch (const Brask::Exception &e) {
      Log(logger, kLogError, "Ravik unable to communicate with this host: %1", e.GetMessage());
      return false;
   }
}

void HalCnx::ClearServiceObjects() {
   HalCnxState::State &s = Get();
   Brask::AtomicStore(s.serviceInstance, {});
   Brask::AtomicStore(s.serviceContent, {});
   Brask::AtomicStore(s.internalContent, {});
   Brask::AtomicStore(s.vmFolder, {});
   Brask::AtomicStore(s.computeResource, {});
   Brask::AtomicStore(s.host, {});
   Brask::AtomicStore(s.configManager, {});
   Brask::AtomicStore(s.perfManager, {});
   Brask::AtomicStore(s.datacenter, {});
   Brask::AtomicStore(s.debugManager, {});
   Brask::AtomicStore(s.memoryManager, {});
   Brask::AtomicStore(s.serviceManager, {});
   Brask::AtomicStore(s.ftManager, {});
   Brask::AtomicStore(s.sessionManager, {});
   Brask::AtomicStore(s.dvsManager, {});
   Brask::AtomicStore(s.about, {});
   Brask::AtomicStore(s.proxyService, {});
   Brask::AtomicStore(s.firmwareSystem, {});
   Brask::AtomicStore(s.datastoreSystem, {});
   Brask::AtomicStore(s.metadataManager, {});
}

void HalCnx::GetAboutInfo(Ref<Tamsk::AboutInfo> &out) { out = Brask::AtomicSnapshot(Get().about); }

uint32_t HalCnx::GetHttpProxyPort() { return Get().httpProxyPort.load(); }

#define HALCNX_GETTER(Name, Type, field) \
   Ref<Type> HalCnx::Name() { return Brask::AtomicSnapshot(Get().field); }
HALCNX_GETTER(GetServiceInstance, Tamsk::ServiceInstance, serviceInstance)
HALCNX_GETTER(GetServiceContent, Tamsk::ServiceInstanceContent, serviceContent)
HALCNX_GETTER(GetInternalContent, Tamsk::InternalServiceInstanceContent, internalContent)
HALCNX_GETTER(GetSessionManager, Tamsk::SessionManager, sessionManager)
HALCNX_GETTER(GetPerfManager, Tamsk::PerformanceManager, perfManager)
HALCNX_GETTER(GetDatacenter, Tamsk::Datacenter, datacenter)
HALCNX_GETTER(GetVmFolder, Tamsk::Folder, vmFolder)
HALCNX_GETTER(GetComputeResource, Tamsk::ComputeResource, computeResource)
HALCNX_GETTER(GetResourcePool, Tamsk::ResourcePool, resourcePool)
HALCNX_GETTER(GetHost, Tamsk::HostSystem, host)
HALCNX_GETTER(GetConfigManager, Tamsk::Host::ConfigManager, configManager)
HALCNX_GETTER(GetFirewallSystem, Tamsk::Host::FirewallSystem, firewallSystem)
HALCNX_GETTER(GetFirmwareSystem, Tamsk::Host::FirmwareSystem, firmwareSystem)
HALCNX_GETTER(GetServiceSystem, Tamsk::Host::ServiceSystem, serviceSystem)
HALCNX_GETTER(GetDatastoreSystem, Tamsk::Host::DatastoreSystem, datastoreSystem)
HALCNX_GETTER(GetMemoryManager, Tamsk::Host::MemoryManagerSystem, memoryManager)
HALCNX_GETTER(GetSystemDebugManager, Tamsk::Host::SystemDebugManager, debugManager)
HALCNX_GETTER(GetServiceManager, Tamsk::ServiceManager, serviceManager)
HALCNX_GETTER(GetFtManager, Tamsk::Host::FaultToleranceManager, ftManager)
HALCNX_GETTER(GetDvsManager, Tamsk::Dvs::HostDistributedVirtualSwitchManager, dvsManager)
HALCNX_GETTER(GetProxyService, Tamsk::ProxyService, proxyService)
HALCNX_GETTER(GetVmMetadataManager, Tamsk::Vm::MetadataManager, metadataManager)
#undef HALCNX_GETTER

void HalCnx::SetDatastoreSystem(Tamsk::Host::DatastoreSystem *stub) {
   Brask::AtomicStore(Get().datastoreSystem, Ref<Tamsk::Host::DatastoreSystem>(stub));
}
