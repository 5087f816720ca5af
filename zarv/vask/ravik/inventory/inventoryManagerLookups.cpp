// The inventory's plain lookups: private copies of VM records made under the lock, a few fields
// of host and agent-VM records, and the host agent's view of whether a VM was shut down cleanly.

#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

namespace {

bool IsFtRole(const Vm &vm) { return vm.type == Vm::kFtPrimary || vm.type == Vm::kFtSecondary; }

}  // namespace

Ref<Vm> PrivateVmCopy(const Vm &vm) {
   Ref<Vm> copy = vm.Copy();
   copy->componentHealthStatus = true;
   return copy;
}

std::string EnumText(const Pektra::EnumType *type, uint32_t ordinal) {
   std::vector<std::string> names;
   type->GetValueNames(names);
   return ordinal < names.size() ? names[ordinal] : std::to_string(ordinal);
}

[[noreturn]] void ThrowInvalidKey(const std::string &key) {
   Ref<Tamsk::Fault::InvalidKey> fault = Brask::MakeRef<Tamsk::Fault::InvalidKey>();
   fault->name = key;
   throw Tamsk::Fault::InvalidKey::Exception(fault.GetPtr());
}

void InventoryManagerImpl::FindVm(const std::string &vmId, Ref<Vm> &out) {
   auto found = _vms.find(vmId);
   out = found == _vms.end() ? Ref<Vm>() : found->second;
}

bool InventoryManagerImpl::GetVm(const std::string &vmId, Ref<Vm> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = _vms.find(vmId);
   if (found == _vms.end()) {
      return false;
   }
   out = PrivateVmCopy(*found->second);
   return true;
}

bool InventoryManagerImpl::GetLocalVm(const std::string &vmId, Ref<Vm> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = _vms.find(vmId);
   if (found == _vms.end() || found->second->moId.empty()) {
      return false;
   }
   out = PrivateVmCopy(*found->second);
   return true;
}

void InventoryManagerImpl::GetVms(const std::vector<std::string> &vmIds,
                                  std::unordered_map<std::string, Ref<Vm>> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   for (const std::string &vmId : vmIds) {
      auto found = _vms.find(vmId);
      if (found != _vms.end()) {
         out[vmId] = PrivateVmCopy(*found->second);
      }
   }
}

void InventoryManagerImpl::GetVmsOnHost(const std::string &hostId, std::vector<Ref<Vm>> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto host = _hostToVmMap.find(hostId);
   if (host == _hostToVmMap.end()) {
      return;
   }
   out.reserve(out.size() + host->second.size());
   for (const auto &entry : host->second) {
      out.push_back(PrivateVmCopy(*entry.second));
   }
}

void InventoryManagerImpl::GetVmRecordsOnHost(const std::string &hostId, std::vector<Ref<Vm>> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto host = _hostToVmMap.find(hostId);
   if (host == _hostToVmMap.end()) {
      return;
   }
   for (const auto &entry : host->second) {
      out.push_back(entry.second);
   }
}

bool InventoryManagerImpl::GetFtVm(const std::string &vmId, Ref<Vm> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = _vms.find(vmId);
   if (found == _vms.end() || !IsFtRole(*found->second)) {
      return false;
   }
   out = PrivateVmCopy(*found->second);
   return true;
}

void InventoryManagerImpl::GetFtVmIds(const std::unordered_set<std::string> &vmIds,
                                      std::unordered_set<std::string> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   for (const std::string &vmId : vmIds) {
      auto found = _vms.find(vmId);
      if (found != _vms.end() && IsFtRole(*found->second)) {
         out.insert(vmId);
      }
   }
}

bool InventoryManagerImpl::IsPelvoDatastore(const std::string &path) {
   Ref<Datastore> datastore;
   return GetDatastore(Vask::GetDatastorePath(path), datastore) && datastore->dsType == kDsTypePelvo;
}

bool InventoryManagerImpl::IsMarroDatastore(const std::string &path) {
   Ref<Datastore> datastore;
   return GetDatastore(Vask::GetDatastorePath(path), datastore) && datastore->dsType == kDsTypeMarro;
}

bool InventoryManagerImpl::GetVmLocalPowerState(const std::string &vmId, std::optional<uint32_t> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = _vms.find(vmId);
   if (found == _vms.end() || found->second->moId.empty()) {
      out = Vm::kPowerUnknown;
      return false;
   }
   const Pektra::Optional<uint32_t> &state = found->second->localPowerState;
   out = state.isSet ? std::optional<uint32_t>(state.value) : std::nullopt;
   return true;
}

bool InventoryManagerImpl::GetAgentVmName(const std::string &vmId, std::string &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = _agentVms.find(vmId);
   if (found == _agentVms.end()) {
      out.clear();
      return false;
   }
   out = found->second;
   return true;
}

std::string InventoryManagerImpl::GetHostName(const std::string &hostId) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      Ref<Host> host = FindHost(hostId);
      if (host) {
         return host->name;
      }
   }
   ThrowInvalidKey(hostId);
}

void InventoryManagerImpl::GetHostAgentAboutInfo(Ref<Tamsk::AboutInfo> &out) { HalCnx::GetAboutInfo(out); }

void InventoryManagerImpl::RegisterVm(const std::string &cfgPath, const Pektra::Optional<std::string> &name,
                                      Ref<Pektra::MoRef> &task) {
   LocalHalHost()->RegisterVm(cfgPath, name, nullptr, task);
}

bool InventoryManagerImpl::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) {
   return HalCnx::ConfigureFirewall(open, tcpPort, udpPort);
}

void InventoryManagerImpl::StartSecondaryVm(Vm *vm, const std::string &secondaryCfgPath, const std::string &host,
                                            int32_t port, const std::string &sslThumbprint, Ref<Pektra::MoRef> &task) {
   LocalHalHost()->StartSecondaryOnRemoteHost(vm->moId, secondaryCfgPath, host, port, sslThumbprint, task);
}

void InventoryManagerImpl::UpdateSslThumbprintInfo(Tamsk::Host::SslThumbprintInfo *info,
                                                   const Pektra::Optional<std::string> &action) {
   LocalHalHost()->UpdateSslThumbprintInfo(info, action.isSet ? action.value : std::string());
}

bool InventoryManagerImpl::IsHostAgentApiCompatible(const Pektra::Version *version) {
   const Pektra::Version *negotiated = HalCnx::GetApiVersion();
   return negotiated != nullptr && Pektra::Version::IsCompatible(version, negotiated);
}

void InventoryManagerImpl::LoadDvsPorts(const std::string &switchId, const std::string &portKey,
                                        const std::string &location) {
   LocalHalHost()->LoadDvsPorts(switchId, portKey, location);
}

bool InventoryManagerImpl::IsVmCleanlyPoweredOff(const std::string &vmId) {
   Ref<Vm> vm;
   if (!GetLocalVm(vmId, vm)) {
      ThrowInvalidKey(vmId);
   }
   Ref<Tamsk::Vm::RuntimeInfo> runtime;
   _hostAgent.vmRuntime(vm->moId, runtime);
   using PowerState = Tamsk::VirtualMachine::PowerState;
   using ConnectionState = Tamsk::VirtualMachine::ConnectionState;
   if (runtime->powerState == PowerState::poweredOn) {
      return false;
   }
   if (runtime->connectionState != ConnectionState::connected) {
      Brask::Service::Logger *logger = InvtLogger();
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "VM %1 is not connected: %2", vmId,
             EnumText(Pektra::GetEnumType<ConnectionState>(), static_cast<uint32_t>(runtime->connectionState)));
      }
      Ref<Tamsk::Fault::InvalidState> fault = Brask::MakeRef<Tamsk::Fault::InvalidState>();
      throw Tamsk::Fault::InvalidState::Exception(fault.GetPtr());
   }
   if (runtime->powerState == PowerState::suspended) {
      return true;
   }
   return runtime->cleanPowerOff.isSet && runtime->cleanPowerOff.value;
}

}  // namespace Inventory
}  // namespace Vask
