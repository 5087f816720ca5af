#pragma once

// The agent's proxy for the VMs of its own host at the host-management service: it supplies the
// filter over every VM of the host's VM folder, keeps a property cache of what it receives, hands
// every batch to the VM monitor, and carries out the VM operations and reads the rest of the agent
// needs. Each operation is one call on the current connection, on the caller's thread; without a
// connection it throws HostNotReachable and sends nothing, and the service's faults reach the
// caller unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/propertyCache.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/hal/ravikHalPropertyListener.h"

// The VM properties the filter watches, in its order, and the sub-paths the VM monitor reads.
namespace HalVmPaths {
extern const std::string kRuntime;
extern const std::string kConfig;
extern const std::string kCapability;
extern const std::string kGuestHeartbeatStatus;
extern const std::string kPerDatastoreUsage;
extern const std::string kGuest;
extern const std::string kAppHeartbeatStatus;
extern const std::string kOnlineStandby;
extern const std::string kAppState;
extern const std::string kGuestKernelCrashed;
extern const std::string kCpuAllocation;
extern const std::string kMemoryAllocation;
extern const std::string kToolsStatus;
extern const std::string kQuestion;
extern const std::string kChildEntity;
}  // namespace HalVmPaths

namespace Vask {
class HalMonitor;
}

class HalVm : public Brask::ObjectImpl, public RavikHalPropertyListener {
public:
   // monitor: where the batches go; null for the VM monitor. Tests of the proxy alone pass their own.
   explicit HalVm(Vask::HalMonitor *monitor = nullptr);
   ~HalVm() override;

   // Without the storage-usage changes into the cache, whose properties that the batch could not
   // bring up to date are read again from the service, then the whole batch to the VM monitor.
   void ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) override;
   // Every VM directly in the datacenter's VM folder.
   void GetFilterSpec(Brask::Ref<Pektra::Core::FilterSpec> &out) override;
   // "ravik.partialVmUpdates", read at each call.
   bool WantsPartialUpdates() override;

   // The operations; vmId is the identifier of the VM's managed-object reference.
   void PowerOn(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task);
   void PowerOff(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task);
   void Terminate(const std::string &vmId);
   void Reset(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task);
   void CreateScreenshot(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task);
   // The service gives no task: task is always left empty.
   void ShutdownGuest(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task);
   void Reload(const std::string &vmId);
   void Unregister(const std::string &vmId);
   void GetRuntime(const std::string &vmId, Brask::Ref<Tamsk::Vm::RuntimeInfo> &out);
   void GetStorage(const std::string &vmId, Brask::Ref<Tamsk::Vm::StorageInfo> &out);
   void GetSummary(const std::string &vmId, Brask::Ref<Tamsk::Vm::Summary> &out);
   // The guest's values are left as the caller set them when the VM has no "guest".
   void GetGuestHeartbeat(const std::string &vmId, Tamsk::ManagedEntity::Status &heartbeatStatus,
                          Pektra::Optional<std::string> &appHeartbeatStatus,
                          Pektra::Optional<Tamsk::Vm::GuestInfo::ToolsStatus> &toolsStatus,
                          Pektra::Optional<std::string> &appState, Pektra::Optional<bool> &guestKernelCrashed);
   void GetConfig(const std::string &vmId, Brask::Ref<Tamsk::Vm::ConfigInfo> &out);
   void Reconfigure(const std::string &vmId, Tamsk::Vm::ConfigSpec *spec, Brask::Ref<Pektra::MoRef> &task);
   void Answer(const std::string &vmId, const std::string &questionId, const std::string &answerChoice);
   // From the cache only; out is left alone for a VM the cache does not know.
   void GetCachedConfig(Pektra::MoRef *vm, Brask::Ref<Tamsk::Vm::ConfigInfo> &out);
   // The service's memory-overhead estimate for the configuration; unset without the host's
   // capability, without a configuration, on a host that does not support it, or after a fault.
   void QueryOverheadEx(Tamsk::Vm::ConfigInfo *config, std::optional<int64_t> &out);

   Pektra::PropertyCache *GetCache() const { return cache.GetPtr(); }

   // The process-wide proxy; null before it was made.
   static Brask::Ref<HalVm> Get();
   static void Set(const Brask::Ref<HalVm> &vm);

private:
   Brask::Ref<Pektra::PropertyCache> cache;
   Vask::HalMonitor *_monitor;
};
