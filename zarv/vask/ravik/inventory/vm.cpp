/*
 * Copies VM records, lists the hosts a VM counts for, holds the record's Zephan connection, finds
 * a VM's static memory overhead and turns state codes into text. The overhead comes from the
 * configuration cached by the HalVm proxy when that carries an initial value, and from a query
 * through the proxy otherwise. Its result is an optional that several paths leave untouched, so
 * callers must pass in an empty one.
 */
#include "zarv/vask/ravik/inventory/inventoryVm.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

Brask::Ref<Vm> Vm::Copy() const {
   Brask::Ref<Vm> copy(new Vm());
   CopyTo(*copy);
   return copy;
}

// Assigns field by field, so a new member of Vm must be added here too, or Copy silently loses it.
// zephanSupport is left out on purpose of its construction: it is built with a pointer to its own
// record, so the target keeps whatever connection it had.
void Vm::CopyTo(Vm &target) const {
   target.id = id;
   target.type = type;
   target.powerState = powerState;
   target.leftHostIn = leftHostIn;
   target.poweredOnIn = poweredOnIn;
   target.actualProtected = actualProtected;
   target.desiredProtected = desiredProtected;
   target.memReservation = memReservation;
   target.memOverhead = memOverhead;
   target.cpuReservation = cpuReservation;
   target.faultDomainId = faultDomainId;
   target.hasFaultDomainId = hasFaultDomainId;
   target.moId = moId;
   target.ftPairCfg = ftPairCfg;
   target.numCpu = numCpu;
   target.hostMoIds = hostMoIds;
   target.configuredMemoryMB = configuredMemoryMB;
   target.cleanPowerOff = cleanPowerOff;
   target.isCptFt = isCptFt;
   target.onlineStandby = onlineStandby;
   target.guestKernelCrashed = guestKernelCrashed;
   target.localPowerState = localPowerState;
   target.ftState = ftState;
   target.toolsStatus = toolsStatus;
   target.guestHeartbeatStatus = guestHeartbeatStatus;
   target.appHeartbeatStatus = appHeartbeatStatus;
   target.appState = appState;
   target.connectionState = connectionState;
   target.dvsSwitchMap = dvsSwitchMap;
   target.vnicReservations = vnicReservations;
   target.datastoresInUse = datastoresInUse;
   target.componentHealthStatus = componentHealthStatus;
}

void Vm::GetHostIds(std::unordered_set<std::string> &out) const {
   out.clear();
   const std::string &local = InventoryManagerImpl::GetLocalHostId();
   // Only a known state other than powered on excludes the local host; an unset state counts as
   // possibly running. With three hosts including the local one, unset or powered on gives 3 ids,
   // powered off or unknown gives 2.
   const bool notRunningHere = localPowerState.isSet && localPowerState.value != kPoweredOn;
   for (const auto &[hostId, hostMoId] : hostMoIds) {
      if (!(notRunningHere && hostId == local)) {
         out.insert(hostId);
      }
   }
}

// True only when this call made the connection object and Connect succeeded. The object stays
// after a failed Connect, so further calls return false until ResetZephanConnection clears it.
bool Vm::InitZephanConnection() {
   if (zephanSupport) {
      return false;
   }
   zephanSupport = new ZephanSupport(this);
   return zephanSupport->Connect();
}

void Vm::ResetZephanConnection() { zephanSupport = nullptr; }

namespace {

Brask::Service::Logger *VmMonitorLogger() { return ZarvCommon::GetModuleLogger("vmMonitor"); }

template <class... Args>
void LogVmMonitor(int32_t level, const char *format, const Args &...args) {
   Brask::Service::LogIfEnabled(VmMonitorLogger(), level, format, args...);
}

}  // namespace

// Both log lines here print moId, which is also the cache key; vmId is used only in the error line
// of GetStaticMemOverhead.
void CalcVmStaticMemOverhead(const std::string &vmId, const std::string &moId, std::optional<int64_t> &out) {
   LogVmMonitor(Brask::Service::kLogVerbose, "CalcVmStaticMemOverhead for vm id %1", moId);
   Brask::Ref<Tamsk::Vm::ConfigInfo> config;
   // Without a proxy, config stays null and the call ends in the same "config is missing" line as
   // a cache miss.
   if (Brask::Ref<HalVm> halVm = HalVm::Get()) {
      Brask::Ref<Pektra::MoRef> ref;
      Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::VirtualMachine>(), moId);
      halVm->GetCachedConfig(ref.GetPtr(), config);
   }
   if (!config) {
      LogVmMonitor(Brask::Service::kLogVerbose,
                   "Can not calculate the static memory overhead for vm %1 because the vm config is missing.", moId);
      return;
   }
   GetStaticMemOverhead(vmId, config.GetPtr(), out);
}

void GetStaticMemOverhead(const std::string &vmId, Tamsk::Vm::ConfigInfo *config, std::optional<int64_t> &out) {
   // A set initial overhead wins and spares the query, even when its value is 0.
   if (config != nullptr && config->initialOverhead.isSet) {
      out = config->initialOverhead.value;
      return;
   }
   Brask::Ref<HalVm> halVm = HalVm::Get();
   if (!halVm) {
      return;
   }
   try {
      halVm->QueryOverheadEx(config, out);
   } catch (const Brask::Exception &e) {
      LogVmMonitor(Brask::Service::kLogError, "Failed to get static mem overhead for vm %1: %2. Setting to 0", vmId,
                   &e);
      // A failed query yields a present 0, unlike a missing proxy, which leaves out as it was.
      // Callers can't tell this 0 from a real one.
      out = 0;
   }
}

namespace {

// N is deduced from the table, so the bound follows its length. As code is unsigned, one
// comparison covers every bad index.
template <size_t N>
const char *TextOf(const char *const (&texts)[N], uint32_t code, const char *outside) {
   return code < N ? texts[code] : outside;
}

}  // namespace

// The position in the table is the code: 0 is powered on, 1 powered off, 2 unknown. Reordering the
// texts would mislabel states.
const char *PowerStateText(uint32_t state) {
   static const char *const kTexts[] = {"powered on", "powered off", "unknown"};
   return TextOf(kTexts, state, "");
}

const char *VmTypeText(uint32_t type) {
   static const char *const kTexts[] = {"ft primary", "ft secondary", "ft unknown", "non ft"};
   return TextOf(kTexts, type, "");
}

const char *ConnectionStateText(uint32_t state) {
   static const char *const kTexts[] = {"connected", "disconnected", "orphaned", "inaccessible", "invalid"};
   return TextOf(kTexts, state, "");
}

// Code 1 gives "DVS"; 3 and above give "unknown", a visible word, unlike the fallback of the other
// text functions.
const char *SwitchTypeText(uint32_t switchType) {
   static const char *const kTexts[] = {"Jorvex", "DVS", "Ombrix"};
   return TextOf(kTexts, switchType, "unknown");
}

}  // namespace Inventory
}  // namespace Vask
