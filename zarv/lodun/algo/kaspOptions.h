#pragma once

// The option set of one balancing run: a fixed catalogue of integer, boolean and enumeration
// options addressed by index, set by name from text, written into and read back from dumps.

#include <cstdint>
#include <cstdio>
#include <string>

#include "tamsk/lib/brask/main/object.h"

struct IntOptionSpec {
   const char *name;
   int32_t defaultValue;
   int32_t min;
   int32_t max;
};

struct BoolOptionSpec {
   const char *name;
   bool defaultValue;
};

struct EnumOptionSpec {
   const char *name;
   const char *const *values;
   int32_t numValues;
   int32_t defaultValue;
};

class KaspOptions : public Brask::ObjectImpl {
public:
   static constexpr uint32_t kNumIntOptions = 113;
   static constexpr uint32_t kNumBoolOptions = 56;
   static constexpr uint32_t kNumEnumOptions = 3;

   // Indices the library itself reads.
   enum IntIndex : uint32_t {
      kGoodnessPerStar = 0,
      kRelocateThresh = 4,
      kDemandCapacityRatioTarget = 11,
      kIgnoreDownTimeLessThan = 16,
      kMaxRecursionDepth = 22,
      kMinStarsForMandMoves = 32,
      kRawCapDiffPercent = 33,
      kMinGoodness = 2,
      kMinImbalance = 3,
      kSecondaryMetricWeight = 5,
      kIdleTax = 6,
      kMaxMovesPerHost = 9,
      kMemOverheadGrowth = 18,
      kMemOverheadGrowthCap = 19,
      kMemOverheadGrowthMin = 20,
      kPowerPerformancePercentileMultiplier = 25,
      kAvgStatPeriod = 7,
      kDumpSpace = 8,
      kEwmaWeight = 10,
      kVmDemandHistorySecsHostOn = 13,
      kVmDemandHistorySecsHostOff = 14,
      kVmDemandHistoryNumStdDevAboveAve = 15,
      kPowerPerformanceVmDemandHistoryNumStdDev = 26,
      kCostBenefitVmDemandHistoryNumStdDev = 27,
      kPowerPerformanceHistorySecs = 28,
      kVmDemandHistorySecsSoftRules = 42,
      kMaxFtVmsPerHost = 21,
      kMaxVcpusPerCore = 35,
      kMaxHostMemOvercommitPct = 36,
      kMaxVcpusPerClusterPct = 37,
      kMaxClusterMemOvercommitPct = 38,
      kNumAgentVmsRequired = 39,
      kDefaultMigrationTime = 49,
      kDefaultDownTime = 50,
      kLimitVMsPerPirranHost = 61,
      kLimitVMsPerPirranHostPercent = 63,
      kPercentIdleMBInMemDemand = 64,
      kMaxFtVcpusPerHost = 69,
      kMaxMemMBHeadroomPerHost = 107,
   };
   enum BoolIndex : uint32_t {
      kForceAffinePoweron = 0,
      kCostBenefit = 1,
      kUseDownTime = 2,
      kPower = 3,
      kDropSoftVmHostRulesOverutilized = 17,
      kKaspdumpResActions = 25,
      kKaspdumpMapVm = 26,
      kAggressiveCPUActive = 29,
      kTryBalanceVmsPerHost = 33,
      kCapRpCpuReservationAtDemand = 9,
      kCapRpMemReservationAtDemand = 10,
      kAllowUnlimitedCpuLimitForVms = 22,
      kNetworkAwareLodun = 27,
      kCheckPairwiseImbalance = 32,
      kAllowIdleTaxCpuLimits = 38,
      kAllowIdleTaxMemLimits = 39,
      kExcludeFailoverHostFromSD = 45,
   };

   struct IntEntry {
      uint32_t index;
      int32_t value;
   };
   struct BoolEntry {
      uint32_t index;
      bool value;
   };
   struct EnumEntry {
      int32_t index;
      int32_t value;
      std::string text;
   };

   explicit KaspOptions(const std::string &dumpDirectory);

   // 0 when one of the three tables took the option, else 2.
   int SetOption(const std::string &name, const std::string &value);
   // 0 set, 2 unknown name, 3 bad value.
   int SetIntOption(const std::string &name, const std::string &value);
   int SetBoolOption(const std::string &name, const std::string &value);
   int SetEnumOption(const std::string &name, const std::string &value);

   int32_t IntOption(uint32_t index) const { return _intOpts[index].value; }
   bool BoolOption(uint32_t index) const { return _boolOpts[index].value; }
   int32_t EnumOption(uint32_t index) const { return _enumOpts[index].value; }
   const std::string &GetDumpDirectory() const { return _dumpDirectory; }

   // The dump directory, then "/%010lu-%s.dump" with the time in milliseconds.
   void GetDumpFileName(uint64_t micros, const std::string &kindName, std::string &out) const;
   void GetDemandHistorySettings(int32_t windows[4], int32_t multipliers[4]) const;

   void Dump(FILE *file) const;
   // False, with the set unchanged, when the record does not match or holds an index or a value
   // outside the catalogue.
   bool Read(FILE *file);

   static const IntOptionSpec &IntSpec(uint32_t index);
   static const BoolOptionSpec &BoolSpec(uint32_t index);
   static const EnumOptionSpec &EnumSpec(uint32_t index);

   IntEntry _intOpts[kNumIntOptions];
   BoolEntry _boolOpts[kNumBoolOptions];
   EnumEntry _enumOpts[kNumEnumOptions];
   std::string _dumpDirectory;
};
