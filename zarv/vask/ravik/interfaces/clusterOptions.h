#pragma once

// The advanced options of a cluster configuration ("tesk." keys): the table the option parser
// walks, and the record the recognised values are parsed into. The record is a plain value: a copy
// is a deep copy.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vask {

enum ClusterOptionKind : uint32_t {
   kOptionString = 0,
   kOptionInteger = 1,
   kOptionBoolean = 2,
};

// One row of the option table. A maximum of -1 means none; a prefix length other than 0 makes the
// key a prefix that every option key starting with it matches (in any case).
struct ClusterOptionRow {
   std::string key;  // empty in the end row
   uint32_t id;
   uint32_t kind;
   const char *allowed;  // comma-separated, or null
   int32_t minimum;
   int32_t maximum;
   uint64_t prefix;
};

// The ids of the table's rows; the end row's id is the row count.
enum ClusterOptionId : uint32_t {
   kOptIsolationAddress = 0,
   kOptMaxVmRestartCount = 1,
   kOptMaxVmRestartPeriod = 2,
   kOptMaxFtVmRestartCount = 3,
   kOptDefaultFailoverHost = 4,
   kOptRespectVmVmAntiAffinityRules = 5,
   kOptTreatVmVmAntiAffinityAsSoft = 6,
   kOptRespectVmVmAffinityRules = 7,
   kOptRespectVmHostSoftAffinityRules = 8,
   kOptRespectVmHostSoftAntiAffinityRules = 9,
   kOptUseDefaultIsolationAddress = 10,
   kOptVmFailoverEnabled = 11,
   kOptFailureInterval = 12,
   kOptMaxFailures = 13,
   kOptMaxFailureWindow = 14,
   kOptMinUptime = 15,
   kOptPowerOffOnIsolation = 16,
   kOptRestartPriority = 17,
   kOptVmMemoryMinMB = 18,
   kOptVmCpuMinMHz = 19,
   kOptAllowGlimovNetworks = 20,
   kOptIsolationShutdownTimeout = 21,
   kOptAllowNetwork = 22,
   kOptSlotCpuInMHz = 23,
   kOptSlotMemInMB = 24,
   kOptIgnoreRedundantNetWarning = 25,
   kOptBypassNetCompatCheck = 26,
   kOptIncludeFTcomplianceChecks = 27,
   kOptIostatsInterval = 28,
   kOptWaitForDumpOnGosCrash = 29,
   kOptEnableZephanSupport = 30,
   kOptZephanPollTimeout = 31,
   kOptSimEnabled = 32,
   kOptSimSendInterval = 33,
   kOptSimNumVms = 34,
   kOptSimPowerOpsPerMinute = 35,
   kOptSimResourceOpsPerMinute = 36,
   kOptAppMonFailureInterval = 37,
   kOptPerHostVMLimit = 38,
   kOptPerHostConcurrentFailoversLimit = 39,
   kOptMaxFtVmsPerHost = 40,
   kOptConfig = 41,
   kOptXmlConfig = 42,
   kOptIgnoreInsufficientHbDatastore = 43,
   kOptHeartbeatDsPerHost = 44,
   kOptMetroHAEnabled = 45,
   kOptMaskCleanShutdownEnabled = 46,
   kOptVmcpMaxResets = 47,
   kOptVmcpMaxTerminates = 48,
   kOptVmcpTerminateRetryIntervalSec = 49,
   kOptReregisterRestartDisabledVMs = 50,
   kOptVmcpReservationRequestRetryIntervalSec = 51,
   kOptPlacementDumpSpace = 52,
   kOptPlacementLimitVMsPerPirranHost = 53,
   kOptPlacementFakeVmCpuMhz = 54,
   kOptMaxFtVcpusPerHost = 55,
   kOptPlacementEnableLocalKaspPlacementEngine = 56,
   kOptEnableMultiFdSupport = 57,
   kOptMaxWfuObjectUpdates = 58,
   kOptRestartVmsWithoutResourceChecks = 59,
   kOptRemediateHATaskTimeoutSecs = 60,
   kOptCount = 61,
};

// The keys of the two fault-tolerance limits, set at start before the table is first read.
extern std::string gMaxFtVmsPerHostOptionKey;
extern std::string gMaxFtVcpusPerHostOptionKey;

// The 61 rows in matching order, then the end row.
const std::vector<ClusterOptionRow> &GetClusterOptionTable();

struct ClusterOptions {
   static constexpr size_t kMaxIsolationAddresses = 10;
   static constexpr size_t kMaxConfigParameters = 10;

   std::set<std::string> isolationAddresses;
   std::string defaultFailoverHost;
   uint8_t respectVmVmAntiAffinityRules = 1;
   uint8_t treatVmVmAntiAffinityAsSoft = 0;
   uint8_t respectVmVmAffinityRules = 1;
   uint8_t respectVmHostSoftAffinityRules = 1;
   uint8_t respectVmHostSoftAntiAffinityRules = 1;
   uint8_t useDefaultIsolationAddress = 1;
   uint8_t allowGlimovNetworks = 0;
   int32_t isolationShutdownTimeout = 300;
   uint8_t ignoreRedundantNetWarning = 0;
   std::vector<std::string> allowedNetworks;
   uint8_t bypassNetCompatCheck = 0;
   uint8_t includeFTcomplianceChecks = 1;
   int32_t perHostConcurrentFailoversLimit = 32;
   std::map<std::string, std::string> configParameters;
   std::string xmlConfig;
   uint8_t ignoreInsufficientHbDatastore = 0;
   int32_t heartbeatDsPerHost = 2;
   int32_t maxVmRestartCount = 6;
   int32_t maxVmRestartPeriod = -1;
   int32_t maxFtVmRestartCount = 6;
   int32_t perHostVMLimit = -1;
   int32_t remediateHATaskTimeoutSecs = 300;
   uint8_t metroHAEnabled = 0;
   uint8_t reregisterRestartDisabledVMs = 1;
   uint8_t waitForDumpOnGosCrash = 1;
   uint8_t maskCleanShutdownEnabled = 1;
   uint8_t zephanSupportEnabled = 0;
   int32_t zephanPollTimeout = 60;
   std::unordered_map<std::string, std::string> placementOptions;
   uint8_t simEnabled = 0;
   int32_t simSendInterval = 0;
   int32_t simNumVms = 0;
   int32_t simPowerOpsPerMinute = 0;
   int32_t simResourceOpsPerMinute = 0;
   int32_t vmcpMaxResets = 3;
   int32_t vmcpMaxTerminates = 3;
   int32_t vmcpTerminateRetryIntervalSec = 30;
   int32_t vmcpReservationRequestRetryIntervalSec = 180;
   int32_t placementFakeVmCpuMhz = 4000;
   uint8_t enableLocalKaspPlacementEngine = 0;
   uint8_t enableMultiFdSupport = 0;
   int32_t maxWfuObjectUpdates = 50;
   uint8_t restartVmsWithoutResourceChecks = 0;
};

}  // namespace Vask
