#pragma once

// The agent's proxy for its own host at the host-management service: it watches the host object
// and hands every batch of its updates to the host monitor, keeps the host's last watched
// capability, and carries out the host-level operations that the rest of the agent needs. The
// service objects it calls belong to the connection and are read afresh by every operation.

#include <cstdint>
#include <string>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/hal/halConfigNode.h"
#include "zarv/vask/ravik/inventory/hal/halNetworkSystem.h"
#include "zarv/vask/ravik/inventory/hal/ravikHalPropertyListener.h"

class HalHost : public Brask::ObjectImpl, public RavikHalPropertyListener {
public:
   HalHost();
   ~HalHost() override;

   // The connection's copy of the host's configuration manager; out emptied and HostCommunication
   // without one.
   virtual void GetConfigManager(Brask::Ref<Tamsk::Host::ConfigManager> &out);
   // The service's task. HostNotReachable without a connection, HostCommunication without the VM's
   // stub or the fault-tolerance manager.
   virtual void StartSecondaryOnRemoteHost(const std::string &vmId, const std::string &secondaryCfgPath,
                                           const std::string &host, int32_t port, const std::string &sslThumbprint,
                                           Brask::Ref<Pektra::MoRef> &task);

   // The listener operations of the update loop: the host's fourteen watched paths.
   void ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) override;
   void GetFilterSpec(Brask::Ref<Pektra::Core::FilterSpec> &out) override;
   bool WantsPartialUpdates() override { return false; }

   virtual void UpdateSslThumbprintInfo(Tamsk::Host::SslThumbprintInfo *info, const std::string &operation);
   // Registers the configuration file with the host's root pool; ref only names the VM in error
   // reports (callers pass none). HostCommunication while the listener is not started or without a
   // compute resource or VM folder; ManagedObjectNotFound without a root pool or host reference.
   virtual void RegisterVm(const std::string &cfgPath, const Pektra::Optional<std::string> &name, Pektra::MoRef *ref,
                           Brask::Ref<Pektra::MoRef> &task);
   // A port the host holds already counts as loaded. DvsFault without the switch manager.
   virtual void LoadDvsPorts(const std::string &switchUuid, const std::string &portKey, const std::string &filePath);
   // Nothing without the host's firmware system.
   virtual void SyncFirmwareConfiguration();
   virtual void GetSystemResources(Brask::Ref<Tamsk::Host::SystemResourceInfo> &out);
   virtual void UpdateSystemResources(Tamsk::Host::SystemResourceInfo *resourceInfo);

   // The host's network system; NotSupported when it has none.
   Brask::Ref<HalNetworkSystem> GetNetworkSystem();
   // A counted copy of the last watched capability; empty before the first host update carried it.
   void GetCapability(Brask::Ref<Tamsk::Host::Capability> &out);
   // Null empties it.
   void SetCapability(Tamsk::Host::Capability *value);

   // The connection's local host stub; HostCommunication without one.
   static Brask::Ref<Tamsk::HostSystem> GetHostSystem();
   // The service's estimate; its faults reach the caller.
   int64_t QueryMemoryOverheadEx(Tamsk::Vm::ConfigInfo *vmConfigInfo);

   // The process-wide proxy; null before it was made.
   static Brask::Ref<HalHost> Get();
   static void Set(const Brask::Ref<HalHost> &host);

private:
   // Replaced on the update loop's thread while callers copy it: each access is one atomic
   // snapshot or store of the reference.
   Brask::Ref<Tamsk::Host::Capability> capability;
   Brask::Ref<HalNetworkSystem> networkSystem;
   Brask::Ref<HalConfigNode> configNode;
};
