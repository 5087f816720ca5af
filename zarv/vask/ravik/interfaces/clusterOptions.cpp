/*
 * Builds the table of recognised advanced options once and hands out a shared read-only reference
 * to it. BuildTable spells out the rows, taking two of the keys from global strings, and
 * GetClusterOptionTable keeps the result for the life of the process. Those two strings must
 * therefore have their final values before the first call.
 */
#include "zarv/vask/ravik/interfaces/clusterOptions.h"

#include <mutex>

namespace Vask {

// The table copies both key strings when it is built; changing them afterwards leaves the rows
// with the old keys.
std::string gMaxFtVmsPerHostOptionKey = "tesk.maxFtVmsPerHost";
std::string gMaxFtVcpusPerHostOptionKey = "tesk.maxFtVcpusPerHost";

namespace {

// Stands for "no limit" in the maximum column. In the minimum column -1 is a real bound:
// maxvmrestartcount goes down to -1 and has no upper limit.
constexpr int32_t kNone = -1;

// Ids are not row positions: the second row, useDefaultIsolationAddress, has id 10, so a row must
// be found by its key or id and not by indexing with the id. A new option needs a row here and its
// own ClusterOptionId, with kOptCount raised to match. The end row has an empty key and kOptCount
// as its id, and must stay last.
std::vector<ClusterOptionRow> BuildTable() {
   // Short names for the kind column. A prefix length must equal the length of its key: "tesk." is
   // 5 characters and "isolationAddress" 16, hence 21, so "tesk.isolationAddress2" belongs to the
   // family as well. If such a key is renamed, its number must change with it. As an example of
   // the bounds, failureInterval is an integer of at least 30 with no maximum, while
   // heartbeatDsPerHost must lie between 0 and 5.
   const uint32_t S = kOptionString, I = kOptionInteger, B = kOptionBoolean;
   // Key, id, kind, allowed values, minimum, maximum, prefix length (the key's own for a family).
   return {
      {"tesk.isolationAddress", 0, S, nullptr, 0, kNone, 21},
      {"tesk.useDefaultIsolationAddress", 10, B, nullptr, 0, kNone, 0},
      {"tesk.powerOffOnIsolation", 16, B, nullptr, 0, kNone, 0},
      {"tesk.isolationShutdownTimeout", 21, I, nullptr, 0, kNone, 0},
      {"tesk.defaultFailoverHost", 4, S, nullptr, 0, kNone, 0},
      {"tesk.respectVmVmAntiAffinityRules", 5, B, nullptr, 0, kNone, 0},
      {"tesk.treatVmVmAntiAffinityAsSoft", 6, B, nullptr, 0, kNone, 0},
      {"tesk.respectVmVmAffinityRules", 7, B, nullptr, 0, kNone, 0},
      {"tesk.respectVmHostSoftAffinityRules", 8, B, nullptr, 0, kNone, 0},
      {"tesk.respectVmHostSoftAntiAffinityRules", 9, B, nullptr, 0, kNone, 0},
      {"tesk.restartPriority", 17, S, "disabled,low,medium,high", 0, kNone, 0},
      {"tesk.perHostVMLimit", 38, I, nullptr, 0, kNone, 0},
      {"tesk.perHostConcurrentFailoversLimit", 39, I, nullptr, -1, kNone, 0},
      {"tesk.maxvmrestartcount", 1, I, nullptr, -1, kNone, 0},
      {"tesk.maxvmrestartperiod", 2, I, nullptr, -1, kNone, 0},
      {"tesk.maxftvmrestartcount", 3, I, nullptr, -1, kNone, 0},
      {"tesk.vmFailoverEnabled", 11, B, nullptr, 0, kNone, 0},
      {"tesk.failureInterval", 12, I, nullptr, 30, kNone, 0},
      {"tesk.maxFailures", 13, I, nullptr, 1, kNone, 0},
      {"tesk.maxFailureWindow", 14, I, nullptr, -1, kNone, 0},
      {"tesk.minUptime", 15, I, nullptr, -1, kNone, 0},
      {"tesk.appMonFailureInterval", 37, I, nullptr, 0, kNone, 0},
      {"tesk.iostatsInterval", 28, I, nullptr, 0, kNone, 0},
      {"tesk.waitForDumpOnGosCrash", 29, B, nullptr, 0, kNone, 0},
      {"tesk.enableZephanSupport", 30, B, nullptr, 0, kNone, 0},
      {"tesk.zephanPollTimeout", 31, I, nullptr, 0, kNone, 0},
      {"tesk.vmMemoryMinMB", 18, I, nullptr, 0, kNone, 0},
      {"tesk.vmCpuMinMHz", 19, I, nullptr, 0, kNone, 0},
      {"tesk.slotCpuInMHz", 23, I, nullptr, 0, kNone, 0},
      {"tesk.slotMemInMB", 24, I, nullptr, 0, kNone, 0},
      {"tesk.allowNetwork", 22, S, nullptr, 0, kNone, 17},
      {"tesk.allowGlimovNetworks", 20, B, nullptr, 0, kNone, 0},
      {"tesk.ignoreRedundantNetWarning", 25, B, nullptr, 0, kNone, 0},
      {"tesk.bypassNetCompatCheck", 26, B, nullptr, 0, kNone, 0},
      {"tesk.sim.enabled", 32, B, nullptr, 0, kNone, 0},
      {"tesk.sim.sendInterval", 33, I, nullptr, 0, 60, 0},
      {"tesk.sim.numVms", 34, I, nullptr, 0, kNone, 0},
      {"tesk.sim.powerOpsPerMinute", 35, I, nullptr, 0, kNone, 0},
      {"tesk.sim.resourceOpsPerMinute", 36, I, nullptr, 0, kNone, 0},
      {"tesk.vmcp.maxResets", 47, I, nullptr, 0, kNone, 0},
      {"tesk.vmcp.maxTerminates", 48, I, nullptr, 0, kNone, 0},
      {"tesk.vmcp.terminateRetryIntervalSec", 49, I, nullptr, 0, kNone, 0},
      {"tesk.vmcp.reservationRequestRetryIntervalSec", 51, I, nullptr, 0, kNone, 0},
      {"tesk.reregisterRestartDisabledVMs", 50, B, nullptr, 0, kNone, 0},
      {"tesk.includeFTcomplianceChecks", 27, B, nullptr, 0, kNone, 0},
      {gMaxFtVmsPerHostOptionKey, 40, I, nullptr, -1, 512, 0},
      {gMaxFtVcpusPerHostOptionKey, 55, I, nullptr, -1, 512, 0},
      {"tesk.config.", 41, S, nullptr, 0, kNone, 12},
      {"tesk.xmlConfig", 42, S, nullptr, 0, kNone, 0},
      {"tesk.ignoreInsufficientHbDatastore", 43, B, nullptr, 0, kNone, 0},
      {"tesk.heartbeatDsPerHost", 44, I, nullptr, 0, 5, 0},
      {"tesk.metroHAEnabled", 45, B, nullptr, 0, kNone, 0},
      {"tesk.maskCleanShutdownEnabled", 46, B, nullptr, 0, kNone, 0},
      {"tesk.placement.DumpSpace", 52, I, nullptr, 0, 50, 0},
      {"tesk.placement.LimitVMsPerPirranHost", 53, I, nullptr, 0, 2147483647, 0},
      {"tesk.placement.FakeVmCpuMhz", 54, I, nullptr, 0, 2147483647, 0},
      {"tesk.placement.enableLocalKaspPlacementEngine", 56, B, nullptr, 0, kNone, 0},
      {"tesk.enableMultiFdSupport", 57, B, nullptr, 0, kNone, 0},
      {"tesk.maxWfuObjectUpdates", 58, I, nullptr, 1, kNone, 0},
      {"tesk.restartVmsWithoutResourceChecks", 59, B, nullptr, 0, kNone, 0},
      {"tesk.remediateHATaskTimeoutSecs", 60, I, nullptr, 0, kNone, 0},
      {"", kOptCount, S, nullptr, 0, kNone, 0},
   };
}

}  // namespace

const std::vector<ClusterOptionRow> &GetClusterOptionTable() {
   // The language runs this initialisation once even when several threads call at the same time,
   // and the returned reference stays valid until static destruction at process exit.
   static const std::vector<ClusterOptionRow> table = BuildTable();
   return table;
}

}  // namespace Vask
