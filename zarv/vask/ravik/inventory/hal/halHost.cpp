#include "zarv/vask/ravik/inventory/hal/halHost.h"

#include <mutex>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halHostPaths.h"
#include "zarv/vask/ravik/inventory/halHostMonitor.h"

using namespace Brask::Service;

namespace {

std::mutex stateMutex;
Brask::Ref<HalHost> processHost;

// The host monitor exists before any proxy hands it updates.
[[maybe_unused]] Vask::HalHostMonitor &hostMonitor = Vask::HalHostMonitor::GetInstance();

Logger *HalLogger() {
   // Kept for the life of the process.
   static Logger *logger = Vask::GetLogger("Hal").Detach();
   return logger;
}

void LogError(const char *text) {
   if (HalLogger()->level >= kLogError) {
      Log(HalLogger(), kLogError, text);
   }
}

[[noreturn]] void ThrowObjectNotFound(const char *format, Pektra::MoRef *ref) {
   if (HalLogger()->level >= kLogError) {
      Log(HalLogger(), kLogError, format, ref != nullptr ? ref->ToString() : std::string("NULL"));
   }
   Brask::Ref<Pektra::Fault::ManagedObjectNotFound> fault(new Pektra::Fault::ManagedObjectNotFound());
   fault->obj = ref;
   fault->ThrowFault();
}

}  // namespace

HalHost::HalHost() : networkSystem(new HalNetworkSystem()), configNode(new HalConfigNode()) {}

HalHost::~HalHost() = default;

void HalHost::GetConfigManager(Brask::Ref<Tamsk::Host::ConfigManager> &out) {
   out = HalCnx::GetConfigManager();
   if (!out) {
      HalCnx::ThrowHostCommunication();
   }
}

void HalHost::StartSecondaryOnRemoteHost(const std::string &vmId, const std::string &secondaryCfgPath,
                                         const std::string &host, int32_t port, const std::string &sslThumbprint,
                                         Brask::Ref<Pektra::MoRef> &task) {
   Brask::Ref<Tamsk::VirtualMachine> vm;
   HalCnx::GetStub<Tamsk::VirtualMachine>(vmId, vm);
   Brask::Ref<Tamsk::Host::FaultToleranceManager> manager = HalCnx::GetFtManager();
   if (!manager) {
      HalCnx::ThrowHostCommunication();
   }
   manager->FTManagerStartSecondaryOnRemoteHost(vm->_GetMoRef(), "[]" + secondaryCfgPath, host, port,
                                                Pektra::Optional<std::string>(sslThumbprint), task);
}

void HalHost::ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) {
   for (uint32_t u = 0; updates != nullptr && u < updates->GetLength(); ++u) {
      const Pektra::Core::ObjectUpdate *update = updates->Get(u);
      if (update == nullptr || !update->changeSet) {
         continue;
      }
      for (uint32_t c = 0; c < update->changeSet->GetLength(); ++c) {
         const Pektra::Core::Change *change = update->changeSet->Get(c);
         // Sub-paths such as the capability's limits leave the whole value alone.
         if (change != nullptr && Pektra::CompareNoCase(change->name.text, HalHostPaths::kCapability) == 0) {
            SetCapability(dynamic_cast<Tamsk::Host::Capability *>(change->val.GetPtr()));
         }
      }
   }
   Vask::HalHostMonitor::GetInstance().Notify(Vask::ObjectUpdateArray(updates));
}

void HalHost::GetFilterSpec(Brask::Ref<Pektra::Core::FilterSpec> &out) {
   Brask::Ref<Tamsk::HostSystem> host = GetHostSystem();
   Brask::Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
   property->type = Pektra::TypeName(Pektra::GetType<Tamsk::HostSystem>()->GetName());
   for (const char *path : HalHostPaths::kWatched) {
      property->GetPathSet()->Append(Pektra::PropertyPath(path));
   }
   Brask::Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
   object->obj = host->_GetMoRef();
   object->skip = false;
   Brask::Ref<Pektra::Core::FilterSpec> filter(new Pektra::Core::FilterSpec());
   filter->GetPropSet()->Append(property.GetPtr());
   filter->GetObjectSet()->Append(object.GetPtr());
   out = filter;
}

void HalHost::UpdateSslThumbprintInfo(Tamsk::Host::SslThumbprintInfo *info, const std::string &operation) {
   GetHostSystem()->UpdateSslThumbprintInfo(info, Pektra::Optional<std::string>(operation));
}

void HalHost::RegisterVm(const std::string &cfgPath, const Pektra::Optional<std::string> &name, Pektra::MoRef *ref,
                         Brask::Ref<Pektra::MoRef> &task) {
   if (HalLogger()->level >= kLogVerbose) {
      Log(HalLogger(), kLogVerbose, "Invoking registerVm on calyd");
   }
   if (!HalCnx::IsListenerStarted()) {
      LogError("Not connected to calyd");
      HalCnx::ThrowHostCommunication();
   }
   Brask::Ref<Tamsk::ComputeResource> compute = HalCnx::GetComputeResource();
   if (!compute) {
      LogError("Compute resource is null. Not connected to calyd");
      HalCnx::ThrowHostCommunication();
   }
   Brask::Ref<Pektra::StubAdapter> adapter;
   if (!HalCnx::GetStubAdapter(adapter)) {
      HalCnx::ThrowHostNotReachable();
   }
   Brask::Ref<Pektra::Any> poolValue = HalCnx::ReadProperty(adapter.GetPtr(), HalCnx::GetServiceContent().GetPtr(),
                                                            compute->_GetMoRef(), "resourcePool");
   Brask::Ref<Pektra::MoRef> pool(dynamic_cast<Pektra::MoRef *>(poolValue.GetPtr()));
   if (!pool) {
      ThrowObjectNotFound("Unable to lookup respool %1 on host", ref);
   }
   Brask::Ref<Tamsk::HostSystem> host = HalCnx::GetHost();
   Pektra::MoRef *hostRef = host ? host->_GetMoRef() : nullptr;
   if (hostRef == nullptr) {
      ThrowObjectNotFound("Unable to get host %1", ref);
   }
   Brask::Ref<Tamsk::Folder> folder = HalCnx::GetVmFolder();
   if (!folder) {
      HalCnx::ThrowHostCommunication();
   }
   folder->RegisterVM("[]" + cfgPath, name, false, pool.GetPtr(), hostRef, task);
}

void HalHost::LoadDvsPorts(const std::string &switchUuid, const std::string &portKey, const std::string &filePath) {
   if (HalLogger()->level >= kLogVerbose) {
      Log(HalLogger(), kLogVerbose, "Loading port [%1] on dvs [%2] at location [%3]", portKey, switchUuid, filePath);
   }
   Brask::Ref<Tamsk::Dvs::HostDistributedVirtualSwitchManager> manager = HalCnx::GetDvsManager();
   if (!manager) {
      LogError("Cannot find DvsManager on host");
      Brask::Ref<Tamsk::Fault::DvsFault> fault(new Tamsk::Fault::DvsFault());
      fault->ThrowFault();
   }
   try {
      manager->LoadDVPort(switchUuid, portKey, filePath);
   } catch (const Tamsk::Fault::AlreadyExists::Exception &) {
      if (HalLogger()->level >= kLogVerbose) {
         Log(HalLogger(), kLogVerbose, "Port data for port [%1] on dvs [%2] at [%3] already loaded", portKey,
             switchUuid, filePath);
      }
   }
}

void HalHost::SyncFirmwareConfiguration() {
   Brask::Ref<Tamsk::Host::FirmwareSystem> firmware = HalCnx::GetFirmwareSystem();
   if (!firmware) {
      return;
   }
   firmware->SyncFirmwareConfiguration();
   if (HalLogger()->level >= kLogInfo) {
      Log(HalLogger(), kLogInfo, "Configuration sync has been requested");
   }
}

void HalHost::GetSystemResources(Brask::Ref<Tamsk::Host::SystemResourceInfo> &out) {
   Brask::Ref<Tamsk::HostSystem> host = GetHostSystem();
   Brask::Ref<Pektra::StubAdapter> adapter;
   if (!HalCnx::GetStubAdapter(adapter)) {
      HalCnx::ThrowHostNotReachable();
   }
   Brask::Ref<Pektra::Any> value = HalCnx::ReadProperty(adapter.GetPtr(), HalCnx::GetServiceContent().GetPtr(),
                                                        host->_GetMoRef(), "systemResources");
   out = Brask::Ref<Tamsk::Host::SystemResourceInfo>(dynamic_cast<Tamsk::Host::SystemResourceInfo *>(value.GetPtr()));
}

void HalHost::UpdateSystemResources(Tamsk::Host::SystemResourceInfo *resourceInfo) {
   GetHostSystem()->UpdateSystemResources(resourceInfo);
}

Brask::Ref<HalNetworkSystem> HalHost::GetNetworkSystem() {
   if (!networkSystem) {
      Brask::Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
      fault->ThrowFault();
   }
   return networkSystem;
}

void HalHost::GetCapability(Brask::Ref<Tamsk::Host::Capability> &out) { out = Brask::AtomicSnapshot(capability); }

void HalHost::SetCapability(Tamsk::Host::Capability *value) {
   Brask::AtomicStore(capability, Brask::Ref<Tamsk::Host::Capability>(value));
}

Brask::Ref<Tamsk::HostSystem> HalHost::GetHostSystem() {
   Brask::Ref<Tamsk::HostSystem> host = HalCnx::GetHost();
   if (!host) {
      HalCnx::ThrowHostCommunication();
   }
   return host;
}

int64_t HalHost::QueryMemoryOverheadEx(Tamsk::Vm::ConfigInfo *vmConfigInfo) {
   Brask::Ref<Tamsk::HostSystem> host = GetHostSystem();
   int64_t result = 0;
   host->QueryMemoryOverheadEx(vmConfigInfo, result);
   return result;
}

Brask::Ref<HalHost> HalHost::Get() {
   std::lock_guard<std::mutex> hold(stateMutex);
   return processHost;
}

void HalHost::Set(const Brask::Ref<HalHost> &host) {
   Brask::Ref<HalHost> released;
   std::lock_guard<std::mutex> hold(stateMutex);
   released = processHost;
   processHost = host;
}
