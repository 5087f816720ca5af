#pragma once

// The checks of a cluster configuration's advanced options: one option against the option table,
// the whole list into the options record (bad options collected, never raised), the VM-monitoring
// options with the fault that reports bad ones, and the defaults of a VM's component-protection
// settings. Lines go to the logger "zarvTesk".

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"

namespace Tamsk::Option {
class OptionValue;
}
namespace Tamsk::Cluster {
class VmComponentProtectionSettings;
}
namespace Tamsk::Host {
class SystemResourceInfo;
}

namespace Vask {

struct ParsedClusterOption {
   uint64_t prefix = 0;
   uint32_t id = kOptCount;
   std::string value;
   uint8_t boolean = 0;
   int32_t integer = 0;
};

// Refused options: key -> value text, in key order.
using BadClusterOptions = std::map<std::string, std::string>;
using ClusterOptionArray = Pektra::DataArray<Tamsk::Option::OptionValue>;

// False (logged) for an unknown key or a bad value; a value that is not a boxed string raises a
// type mismatch.
bool ParseClusterOption(const std::string &key, const Pektra::Any *value, ParsedClusterOption &parsed);
// Resets the record to its defaults and fills it; options may be null.
void ParseClusterOptions(const ClusterOptionArray *options, ClusterOptions &record, BadClusterOptions &badOptions);
// Raises the bad-option fault when any option is bad or unknown.
void ParseVmMonitoringOptions(const ClusterOptionArray *options, bool &vmFailoverEnabled,
                              Pektra::Optional<int32_t> &failureInterval,
                              Pektra::Optional<int32_t> &appMonFailureInterval, Pektra::Optional<int32_t> &maxFailures,
                              Pektra::Optional<int32_t> &maxFailureWindow, Pektra::Optional<int32_t> &minUptime,
                              Pektra::Optional<int32_t> &iostatsInterval);
// Pektra::Fault::InvalidArgument with the message "...badAdvancedOptionValue" and "badKeyVals".
void ThrowIfBadOptions(const BadClusterOptions &badOptions);
void FillVmcpSettingsDefaults(bool restartDisabled,
                              Brask::Ref<Tamsk::Cluster::VmComponentProtectionSettings> &settings);

// Pushes one changed pool to the host; raises on failure.
using ApplyResourcePool = std::function<void(Tamsk::Host::SystemResourceInfo *pool)>;
// Raises the memory limits of the agent's pool "host/tamsk/hekvar/pranc" (and of its parent and
// grandparent as needed) to requiredMB, calling apply for each changed pool, grandparent first.
// Every inconsistency of the tree and every failed apply raises Pektra::Fault::SystemError.
void ComputeResourcePoolMemory(Tamsk::Host::SystemResourceInfo *systemPool, int64_t requiredMB,
                               const ApplyResourcePool &apply);

}  // namespace Vask
