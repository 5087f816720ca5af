#pragma once

// The process-wide state of the host-agent connection, shared by its two source files.

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/taskInfo.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/ravikHalPropertyListener.h"
#include "zarv/vask/ravik/core/ravikClientAdapter.h"

namespace HalCnxState {

inline constexpr uint32_t kNoCachedPort = 4294967295u;

// One registered property listener and the filter of it made on the current connection.
struct ListenerEntry {
   Brask::Ref<Pektra::MoRef> filter;
   Brask::Ref<RavikHalPropertyListener> listener;
};

struct State {
   Brask::Ref<ZarvMutex> connectLock;
   Brask::Ref<ZarvMutex> listenerLock;
   Brask::Ref<TaskInfoPublisher> publisher;
   Brask::Ref<Brask::Service::Logger> logger;

   // Guarded by the connect lock.
   Brask::Ref<RavikClientAdapter> clientAdapter;
   std::string cachedHost;
   uint32_t cachedPort = kNoCachedPort;
   uint32_t servicePort = 443;

   // Written by the connecting thread while any thread reads them.
   std::atomic<const Pektra::Version *> apiVersion{nullptr};
   std::atomic<bool> connected{false};
   std::atomic<uint32_t> httpProxyPort{80};

   // The service objects: read and replaced through AtomicSnapshot and AtomicStore.
   Brask::Ref<Tamsk::ServiceInstance> serviceInstance;
   Brask::Ref<Tamsk::ServiceInstanceContent> serviceContent;
   Brask::Ref<Tamsk::InternalServiceInstanceContent> internalContent;
   Brask::Ref<Tamsk::SessionManager> sessionManager;
   Brask::Ref<Tamsk::PerformanceManager> perfManager;
   Brask::Ref<Tamsk::Datacenter> datacenter;
   Brask::Ref<Tamsk::Folder> vmFolder;
   Brask::Ref<Tamsk::ComputeResource> computeResource;
   Brask::Ref<Tamsk::ResourcePool> resourcePool;
   Brask::Ref<Tamsk::HostSystem> host;
   Brask::Ref<Tamsk::Host::ConfigManager> configManager;
   Brask::Ref<Tamsk::Host::FirewallSystem> firewallSystem;
   Brask::Ref<Tamsk::Host::FirmwareSystem> firmwareSystem;
   Brask::Ref<Tamsk::Host::ServiceSystem> serviceSystem;
   Brask::Ref<Tamsk::Host::DatastoreSystem> datastoreSystem;
   Brask::Ref<Tamsk::Host::MemoryManagerSystem> memoryManager;
   Brask::Ref<Tamsk::Host::SystemDebugManager> debugManager;
   Brask::Ref<Tamsk::ServiceManager> serviceManager;
   Brask::Ref<Tamsk::Host::FaultToleranceManager> ftManager;
   Brask::Ref<Tamsk::Dvs::HostDistributedVirtualSwitchManager> dvsManager;
   Brask::Ref<Tamsk::ProxyService> proxyService;
   Brask::Ref<Tamsk::Vm::MetadataManager> metadataManager;
   // Under its own address stripe.
   Brask::Ref<Tamsk::AboutInfo> about;

   // The update loop; guarded by the listener lock.
   std::list<ListenerEntry> listeners;
   std::string updateVersion;
   bool updateLoop = false;
   bool listenerStarted = false;
   // Counts the connections' loops; a wait's completion of an earlier one is dropped.
   uint64_t loopGeneration = 0;
   // Written by the inventory while the loop reads it.
   std::atomic<int32_t> maxObjectUpdates{50};
};

State &Get();

// The logger "HalCnx" (made on first use, also before the connection object exists).
Brask::Service::Logger *Logger();

// The lines that say the host-management service at the loop-back host did not complete a
// handshake or a login within its time: any local user can stall the service's port, and then
// every attempt of the agent's would say so. The first of an interval is written in full, the rest
// are summed up at its end.
inline constexpr int64_t kTimeOutLinesMicros = 300 * 1000000LL;
ZarvSummedLines &TimeOutLines();
// Says so, when the failure of a call to the service at the port was a time-out: it reads as one,
// or it came no sooner than the limit after the call started (a negative limit: only the first).
// The step names what the agent was doing ("version discovery").
void NoteTimeOut(uint32_t port, const char *step, const Brask::Exception &failure, int64_t startedMicros,
                 int64_t limitMicros);

// The loop-back host's name.
inline const char *LoopbackHost() { return "localhost"; }

}  // namespace HalCnxState
