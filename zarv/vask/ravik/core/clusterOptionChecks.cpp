#include "zarv/vask/ravik/core/clusterOptionChecks.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/core/zarvTeskLog.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {

namespace {

bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
   return text.size() >= prefix.size() && ::strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

const ClusterOptionRow *FindRow(const std::string &key) {
   for (const ClusterOptionRow &row : GetClusterOptionTable()) {
      if (row.key.empty()) {
         break;
      }
      bool match = row.prefix != 0 ? StartsWithNoCase(key, row.key) : ::strcasecmp(key.c_str(), row.key.c_str()) == 0;
      if (match) {
         return &row;
      }
   }
   return nullptr;
}

// The value text of an option; false when it is not a boxed string (a missing value neither).
bool ValueText(const Pektra::Any *value, std::string &text, std::string &why) {
   const auto *boxed = dynamic_cast<const Pektra::Primitive<std::string> *>(value);
   if (boxed == nullptr) {
      why = value == nullptr ? "no value" : "not a string";
      return false;
   }
   text = boxed->GetValue();
   return true;
}

void SetBool(uint8_t &field, const ParsedClusterOption &parsed) { field = parsed.boolean; }

// Checks one option of an array; a bad one goes into bad. A value that is no string is refused like
// a bad value: a stored configuration applied at start must not stop the start over one option.
bool CheckOption(const Tamsk::Option::OptionValue &option, ParsedClusterOption &parsed, BadClusterOptions &bad) {
   std::string text;
   std::string why;
   if (!ValueText(option.value.GetPtr(), text, why)) {
      LogTesk(kLogError, "Invalid value for %1: %2 (%3)", option.key, text, why);
      bad[option.key] = text;
      return false;
   }
   if (!ParseClusterOption(option.key, option.value.GetPtr(), parsed)) {
      bad[option.key] = text;
      return false;
   }
   return true;
}

}  // namespace

bool ParseClusterOption(const std::string &key, const Pektra::Any *value, ParsedClusterOption &parsed) {
   parsed.id = kOptCount;
   const auto *boxed = dynamic_cast<const Pektra::Primitive<std::string> *>(value);
   if (boxed == nullptr) {
      Brask::ThrowTypeMismatchException(typeid(Pektra::Primitive<std::string>),
                                        value == nullptr ? typeid(nullptr) : typeid(*value));
   }
   parsed.value = boxed->GetValue();
   const ClusterOptionRow *row = FindRow(key);
   if (row == nullptr) {
      LogTesk(kLogVerbose, "Unrecognized option: %1", key);
      return false;
   }
   parsed.id = row->id;
   parsed.prefix = row->prefix;
   const std::string &text = parsed.value;
   if (row->kind == kOptionInteger) {
      errno = 0;
      char *end = nullptr;
      long long number = std::strtoll(text.c_str(), &end, 10);
      int error = errno;
      if (error == 0 && (end == text.c_str() || *end != '\0')) {
         error = EINVAL;
      } else if (error == 0 && (number < INT32_MIN || number > INT32_MAX)) {
         error = ERANGE;
      }
      if (error != 0) {
         LogTesk(kLogError, "Invalid value for %1: %2 (%3)", key, text, Brask::SystemErrorText(error));
         return false;
      }
      if (number < row->minimum || (row->maximum != -1 && number > row->maximum)) {
         LogTesk(kLogError, "Invalid int value for %1: %2", key, text);
         return false;
      }
      parsed.integer = static_cast<int32_t>(number);
   } else if (row->kind == kOptionBoolean) {
      if (::strcasecmp(text.c_str(), "true") == 0) {
         parsed.boolean = 1;
      } else if (::strcasecmp(text.c_str(), "false") == 0) {
         parsed.boolean = 0;
      } else {
         LogTesk(kLogError, "Invalid bool value for %1: %2", key, text);
         return false;
      }
   } else if (row->allowed != nullptr) {
      std::istringstream allowed(row->allowed);
      std::string entry;
      bool found = false;
      while (std::getline(allowed, entry, ',')) {
         if (::strcasecmp(entry.c_str(), text.c_str()) == 0) {
            parsed.value = entry;
            found = true;
            break;
         }
      }
      if (!found) {
         LogTesk(kLogError, "Invalid string value for %1: %2", key, text);
         return false;
      }
   }
   LogTesk(kLogVerbose, "Parsed valid option %1 = %2", key, parsed.value);
   return true;
}

void ParseClusterOptions(const ClusterOptionArray *options, ClusterOptions &record, BadClusterOptions &badOptions) {
   record = ClusterOptions();
   if (options == nullptr) {
      return;
   }
   const std::string placementPrefix = "tesk.placement.";
   for (uint32_t i = 0; i < options->GetLength(); ++i) {
      const Tamsk::Option::OptionValue *option = options->Get(i);
      if (option == nullptr) {
         continue;
      }
      const std::string &key = option->key;
      ParsedClusterOption parsed;
      if (!CheckOption(*option, parsed, badOptions)) {
         continue;
      }
      const std::string &text = parsed.value;
      const int32_t n = parsed.integer;
      switch (parsed.id) {
      case kOptIsolationAddress:
         if (!ZarvUtil::IsIpAddress(parsed.value)) {
            LogTesk(kLogError, "Invalid isolation address: %1", parsed.value);
            badOptions[key] = text;
         } else if (record.isolationAddresses.size() >= ClusterOptions::kMaxIsolationAddresses) {
            LogTesk(kLogError, "Too many isolation addresses (max = %1)", ClusterOptions::kMaxIsolationAddresses);
            badOptions[key] = text;
         } else if (!record.isolationAddresses.insert(parsed.value).second) {
            LogTesk(kLogError, "Duplicate isolation address: %1", parsed.value);
            badOptions[key] = text;
         }
         break;
      case kOptAllowNetwork:
         record.allowedNetworks.push_back(parsed.value);
         break;
      case kOptConfig: {
         std::string name = key.substr(parsed.prefix);
         if (record.configParameters.size() >= ClusterOptions::kMaxConfigParameters) {
            LogTesk(kLogError, "Too many config parameters (max = %1)", ClusterOptions::kMaxConfigParameters);
            badOptions[key] = text;
         } else if (!record.configParameters.emplace(name, parsed.value).second) {
            LogTesk(kLogError, "Duplicate config parameter: %1", key);
            badOptions[key] = text;
         }
         break;
      }
      case kOptPlacementDumpSpace:
      case kOptPlacementLimitVMsPerPirranHost:
         record.placementOptions[key.substr(placementPrefix.size())] = parsed.value;
         break;
      case kOptMaxFtVcpusPerHost:
         record.placementOptions["MaxFtVcpusPerHost"] = parsed.value;
         break;
      case kOptDefaultFailoverHost:
         record.defaultFailoverHost = parsed.value;
         break;
      case kOptXmlConfig:
         record.xmlConfig = parsed.value;
         break;
      case kOptRespectVmVmAntiAffinityRules:
         SetBool(record.respectVmVmAntiAffinityRules, parsed);
         break;
      case kOptTreatVmVmAntiAffinityAsSoft:
         SetBool(record.treatVmVmAntiAffinityAsSoft, parsed);
         break;
      case kOptRespectVmVmAffinityRules:
         SetBool(record.respectVmVmAffinityRules, parsed);
         break;
      case kOptRespectVmHostSoftAffinityRules:
         SetBool(record.respectVmHostSoftAffinityRules, parsed);
         break;
      case kOptRespectVmHostSoftAntiAffinityRules:
         SetBool(record.respectVmHostSoftAntiAffinityRules, parsed);
         break;
      case kOptUseDefaultIsolationAddress:
         SetBool(record.useDefaultIsolationAddress, parsed);
         break;
      case kOptAllowGlimovNetworks:
         SetBool(record.allowGlimovNetworks, parsed);
         break;
      case kOptIgnoreRedundantNetWarning:
         SetBool(record.ignoreRedundantNetWarning, parsed);
         break;
      case kOptBypassNetCompatCheck:
         SetBool(record.bypassNetCompatCheck, parsed);
         break;
      case kOptIncludeFTcomplianceChecks:
         SetBool(record.includeFTcomplianceChecks, parsed);
         break;
      case kOptIgnoreInsufficientHbDatastore:
         SetBool(record.ignoreInsufficientHbDatastore, parsed);
         break;
      case kOptMetroHAEnabled:
         SetBool(record.metroHAEnabled, parsed);
         break;
      case kOptReregisterRestartDisabledVMs:
         SetBool(record.reregisterRestartDisabledVMs, parsed);
         break;
      case kOptWaitForDumpOnGosCrash:
         SetBool(record.waitForDumpOnGosCrash, parsed);
         break;
      case kOptMaskCleanShutdownEnabled:
         SetBool(record.maskCleanShutdownEnabled, parsed);
         break;
      case kOptEnableZephanSupport:
         SetBool(record.zephanSupportEnabled, parsed);
         break;
      case kOptSimEnabled:
         SetBool(record.simEnabled, parsed);
         break;
      case kOptPlacementEnableLocalKaspPlacementEngine:
         SetBool(record.enableLocalKaspPlacementEngine, parsed);
         break;
      case kOptEnableMultiFdSupport:
         SetBool(record.enableMultiFdSupport, parsed);
         break;
      case kOptRestartVmsWithoutResourceChecks:
         SetBool(record.restartVmsWithoutResourceChecks, parsed);
         break;
      case kOptIsolationShutdownTimeout:
         record.isolationShutdownTimeout = n;
         break;
      case kOptPerHostConcurrentFailoversLimit:
         record.perHostConcurrentFailoversLimit = n;
         break;
      case kOptHeartbeatDsPerHost:
         record.heartbeatDsPerHost = n;
         break;
      case kOptMaxVmRestartCount:
         record.maxVmRestartCount = n;
         break;
      case kOptMaxVmRestartPeriod:
         record.maxVmRestartPeriod = n;
         break;
      case kOptMaxFtVmRestartCount:
         record.maxFtVmRestartCount = n;
         break;
      case kOptPerHostVMLimit:
         record.perHostVMLimit = n;
         break;
      case kOptRemediateHATaskTimeoutSecs:
         record.remediateHATaskTimeoutSecs = n;
         break;
      case kOptZephanPollTimeout:
         record.zephanPollTimeout = n;
         break;
      case kOptSimSendInterval:
         record.simSendInterval = n;
         break;
      case kOptSimNumVms:
         record.simNumVms = n;
         break;
      case kOptSimPowerOpsPerMinute:
         record.simPowerOpsPerMinute = n;
         break;
      case kOptSimResourceOpsPerMinute:
         record.simResourceOpsPerMinute = n;
         break;
      case kOptVmcpMaxResets:
         record.vmcpMaxResets = n;
         break;
      case kOptVmcpMaxTerminates:
         record.vmcpMaxTerminates = n;
         break;
      case kOptVmcpTerminateRetryIntervalSec:
         record.vmcpTerminateRetryIntervalSec = n;
         break;
      case kOptVmcpReservationRequestRetryIntervalSec:
         record.vmcpReservationRequestRetryIntervalSec = n;
         break;
      case kOptPlacementFakeVmCpuMhz:
         record.placementFakeVmCpuMhz = n;
         break;
      case kOptMaxWfuObjectUpdates:
         record.maxWfuObjectUpdates = n;
         break;
      default:
         // Validated, not kept.
         break;
      }
   }
}

void ParseVmMonitoringOptions(const ClusterOptionArray *options, bool &vmFailoverEnabled,
                              Pektra::Optional<int32_t> &failureInterval,
                              Pektra::Optional<int32_t> &appMonFailureInterval, Pektra::Optional<int32_t> &maxFailures,
                              Pektra::Optional<int32_t> &maxFailureWindow, Pektra::Optional<int32_t> &minUptime,
                              Pektra::Optional<int32_t> &iostatsInterval) {
   BadClusterOptions bad;
   if (options != nullptr) {
      for (uint32_t i = 0; i < options->GetLength(); ++i) {
         const Tamsk::Option::OptionValue *option = options->Get(i);
         if (option == nullptr) {
            continue;
         }
         ParsedClusterOption parsed;
         if (!CheckOption(*option, parsed, bad)) {
            continue;
         }
         switch (parsed.id) {
         case kOptVmFailoverEnabled:
            vmFailoverEnabled = parsed.boolean != 0;
            break;
         case kOptFailureInterval:
            failureInterval = parsed.integer;
            break;
         case kOptAppMonFailureInterval:
            appMonFailureInterval = parsed.integer;
            break;
         case kOptMaxFailures:
            maxFailures = parsed.integer;
            break;
         case kOptMaxFailureWindow:
            maxFailureWindow = parsed.integer;
            break;
         case kOptMinUptime:
            minUptime = parsed.integer;
            break;
         case kOptIostatsInterval:
            iostatsInterval = parsed.integer;
            break;
         default:
            break;
         }
      }
   }
   ThrowIfBadOptions(bad);
}

void ThrowIfBadOptions(const BadClusterOptions &badOptions) {
   if (badOptions.empty()) {
      return;
   }
   std::string text;
   for (const auto &[key, value] : badOptions) {
      text += key + ": " + value + "\n";
   }
   Brask::Ref<Pektra::LocalizableMessage> message;
   ZarvUtil::MakeLocalizableMessage("com.velmor.tamsk.zarvd.zarvdTesk.badAdvancedOptionValue",
                                    {{"badKeyVals", Brask::Ref<Pektra::Any>(new Pektra::Primitive<std::string>(text))}},
                                    message);
   Brask::Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
   fault->faultMessage = new Pektra::DataArray<Pektra::LocalizableMessage>();
   fault->faultMessage->Append(message.GetPtr());
   fault->ThrowFault();
}

void FillVmcpSettingsDefaults(bool restartDisabled,
                              Brask::Ref<Tamsk::Cluster::VmComponentProtectionSettings> &settings) {
   if (!settings) {
      settings =
         Brask::Ref<Tamsk::Cluster::VmComponentProtectionSettings>(new Tamsk::Cluster::VmComponentProtectionSettings());
   }
   if (!restartDisabled) {
      settings->vmStorageProtectionForAPD = std::string("restartConservative");
      settings->vmStorageProtectionForPDL = std::string("restartAggressive");
      settings->vmReactionOnAPDCleared = std::string("none");
      settings->vmTerminateDelayForAPDSec = 180;
      settings->enableAPDTimeoutForHosts = true;
      return;
   }
   auto warnUnlessDisabled = [](Pektra::Optional<std::string> &field, const char *fallback) {
      field = std::string(field.isSet && field.value != "disabled" ? "warning" : fallback);
   };
   warnUnlessDisabled(settings->vmStorageProtectionForAPD, "restartConservative");
   warnUnlessDisabled(settings->vmStorageProtectionForPDL, "restartAggressive");
   settings->vmReactionOnAPDCleared = std::string("none");
}

namespace {

[[noreturn]] void ThrowSystemError(const std::string &reason) {
   Brask::Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
   fault->reason = reason;
   fault->ThrowFault();
}

Tamsk::ResourceAllocationInfo &Memory(Tamsk::Host::SystemResourceInfo &pool) {
   if (!pool.config) {
      pool.config = Brask::Ref<Tamsk::ResourceConfigSpec>(new Tamsk::ResourceConfigSpec());
   }
   if (!pool.config->memoryAllocation) {
      pool.config->memoryAllocation = Brask::Ref<Tamsk::ResourceAllocationInfo>(new Tamsk::ResourceAllocationInfo());
   }
   return *pool.config->memoryAllocation;
}

int64_t MemoryLimit(const Tamsk::Host::SystemResourceInfo &pool) {
   const auto &allocation = pool.config->memoryAllocation;
   return allocation && allocation->limit.isSet ? allocation->limit.value : 0;
}

// The format with %1, %2 and %3 filled in.
std::string Filled(const std::string &format, const std::string &a, int64_t b, int64_t c) {
   const std::string values[] = {a, std::to_string(b), std::to_string(c)};
   std::string out;
   for (size_t i = 0; i < format.size(); ++i) {
      if (format[i] == '%' && i + 1 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '3') {
         out += values[format[i + 1] - '1'];
         ++i;
      } else {
         out += format[i];
      }
   }
   return out;
}

}  // namespace

void ComputeResourcePoolMemory(Tamsk::Host::SystemResourceInfo *systemPool, int64_t requiredMB,
                               const ApplyResourcePool &apply) {
   const std::string parentPath = "host/tamsk/hekvar";
   const std::string agentPath = parentPath + "/pranc";
   if (systemPool == nullptr) {
      LogTesk(kLogError, "System resource is null");
      ThrowSystemError("System resource is null");
   }
   Tamsk::Host::SystemResourceInfo *pool = systemPool;
   Tamsk::Host::SystemResourceInfo *parent = nullptr;
   Tamsk::Host::SystemResourceInfo *grandparent = nullptr;
   Tamsk::Host::SystemResourceInfo *previous = nullptr;
   while (pool->key != agentPath) {
      if (pool->key == parentPath) {
         grandparent = previous;
      }
      Tamsk::Host::SystemResourceInfo *next = nullptr;
      if (pool->child) {
         for (uint32_t i = 0; i < pool->child->GetLength() && next == nullptr; ++i) {
            Tamsk::Host::SystemResourceInfo *child = pool->child->Get(i);
            if (child != nullptr && agentPath.compare(0, child->key.size(), child->key) == 0) {
               next = child;
            }
         }
      }
      if (next == nullptr) {
         LogTesk(kLogError, "System res pool %1 doesn't have child %2", pool->key, agentPath);
         ThrowSystemError("Cannot find system resource pool " + agentPath);
      }
      previous = pool;
      pool = next;
   }
   parent = previous;
   if (parent == nullptr || grandparent == nullptr) {
      LogTesk(kLogError, "Cannot find pranc memory hierarchy in system resource pool");
      std::string reason = "Could not find pranc memory hierarchy in system resource pool.";
      if (parent == nullptr) {
         reason += " parentRP is null";
      }
      if (grandparent == nullptr) {
         reason += " grandparentRP is null";
      }
      ThrowSystemError(reason);
   }
   if (!parent->config || !pool->config) {
      LogTesk(kLogError, "Resource config spec is null for %1 or parent", agentPath);
      ThrowSystemError("Resource config spec is null for " + agentPath);
   }
   int64_t agentLimit = MemoryLimit(*pool);
   int64_t parentLimit = MemoryLimit(*parent);
   if (requiredMB - agentLimit < 1) {
      LogTesk(kLogVerbose, "Pranc RP has correct memory limit (%1). Parent RP (%2: %3)", agentLimit, parent->key,
              parentLimit);
      return;
   }
   if (grandparent != systemPool) {
      Tamsk::ResourceAllocationInfo &memory = Memory(*grandparent);
      if (!memory.limit.isSet || memory.limit.value >= 0) {
         LogTesk(kLogWarning, "Need to set memory limit for %1 as unlimited", grandparent->key);
         memory.limit = int64_t(-1);
         try {
            apply(grandparent);
         } catch (const Brask::Exception &e) {
            LogTesk(kLogError, "Cannot set memory limit for %1 to unlimited. HA may not configure on the host: %2",
                    grandparent->key, e.GetMessage());
            ThrowSystemError("Cannot set memory limit for " + grandparent->key + " to unlimited. ");
         }
      }
   }
   if (parentLimit >= 0) {
      int64_t raised = parentLimit + (requiredMB - agentLimit);
      LogTesk(kLogInfo, "Need to increase memory res and limit for %1 from %2 to %3", parent->key, parentLimit, raised);
      Tamsk::ResourceAllocationInfo &memory = Memory(*parent);
      memory.reservation = raised;
      memory.limit = raised;
      try {
         apply(parent);
      } catch (const Brask::Exception &e) {
         LogTesk(kLogError,
                 "Cannot increase memory reservation and limit for %1 from %2 to %3. HA may not configure on the "
                 "host: %4",
                 parent->key, parentLimit, raised, e.GetMessage());
         ThrowSystemError(Filled("Cannot increase memory reservation and limit for %1 from %2 to %3", parent->key,
                                 parentLimit, raised));
      }
   }
   LogTesk(kLogInfo, "Need to increase memory limit for %1 from %2 to %3", agentPath, agentLimit, requiredMB);
   Memory(*pool).limit = requiredMB;
   try {
      apply(pool);
   } catch (const Brask::Exception &e) {
      LogTesk(kLogError, "Cannot increase memory limit for %1 from %2 to %3. HA may not configure on the host: %4",
              agentPath, agentLimit, requiredMB, e.GetMessage());
      ThrowSystemError(Filled("Cannot increase memory limit for %1 from %2 to %3", agentPath, agentLimit, requiredMB));
   }
}

}  // namespace Vask
