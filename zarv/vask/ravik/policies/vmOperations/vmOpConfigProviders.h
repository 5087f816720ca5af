#pragma once

// The settings that the VM operations read per VM: VM monitoring (heartbeat failures and resets)
// and component protection (storage failures). The cluster configuration cache implements both;
// the policies hand them to their operation tables, which pass them to the states.

#include <cstdint>
#include <memory>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Tamsk::Cluster {
class VmComponentProtectionSettings;
}

namespace Vask {
namespace Policies {
namespace VmOperations {

// A snapshot: built once from the cache, never changed afterwards.
class VmMonitoringConfigProvider : public virtual Brask::Object {
public:
   struct VmMonitoringSettings {
      bool isGuestMonitoringEnabled = false;
      bool isAppMonitoringEnabled = false;
      int32_t failureInterval = 30;  // seconds a heartbeat may be missing before a reset
      int32_t minUptime = 120;  // seconds the VM must be up before heartbeats count
      uint32_t maxFailures = 3;  // resets allowed within the window
      int32_t maxFailureWindow = -1;  // seconds; negative: no window
   };

   // A fresh record on every call.
   virtual void GetVmMonitoringSettings(const std::string &vmId, std::shared_ptr<VmMonitoringSettings> &out) = 0;
   virtual uint32_t GetMaxIoStatsSamples() = 0;
   virtual int32_t GetIoStatsInterval() = 0;
   // Guest or application monitoring is on for the cluster.
   virtual bool IsVmMonitoringEnabled() = 0;

protected:
   virtual ~VmMonitoringConfigProvider() = default;
};

// Rebuilt at every configuration with HA settings; the limits below are read directly by its
// users, on the policies' worker.
class VmcpConfigProvider : public virtual Brask::Object {
public:
   uint32_t maxTerminates = 3;
   int32_t terminateRetryIntervalSec = 30;
   uint32_t maxResets = 3;
   int32_t reservationRequestRetryIntervalSec = 180;
   bool restartVmsWithoutResourceChecks = false;

   using Settings = Tamsk::Cluster::VmComponentProtectionSettings;

   virtual void GetVmcpSettings(const std::string &vmId, Brask::Ref<Settings> &out) = 0;
   virtual bool IsVmcpEnabled() = 0;
   virtual bool IsApdResponseReset(const std::string &vmId, const Settings *settings) = 0;
   virtual bool IsApdTerminationEnabled(const std::string &vmId, const Settings *settings) = 0;
   virtual bool IsPdlTerminationEnabled(const std::string &vmId, const Settings *settings) = 0;
   virtual bool IsReservationNotNeeded(const std::string &vmId, const Settings *settings) = 0;

protected:
   virtual ~VmcpConfigProvider() = default;
};

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
