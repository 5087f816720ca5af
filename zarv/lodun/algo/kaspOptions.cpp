/*
 * Holds one run's options in three arrays, integer, boolean and enumeration, whose entries sit at
 * the position given by their index. The constructor fills them from the catalogue tables, and the
 * setters find a name in the same tables, check the text and store a number. Dump writes index and
 * value pairs but no names, so a record only makes sense against a catalogue in the same order.
 * Read applies the integer and enumeration limits again and replaces the arrays only after the
 * whole record has been accepted.
 */
#include "zarv/lodun/algo/kaspOptions.h"

#include <cerrno>
#include <cinttypes>
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "zarv/lodun/algo/kaspDump.h"

namespace {

constexpr uint32_t kNumIntOptions = KaspOptions::kNumIntOptions;
constexpr uint32_t kNumBoolOptions = KaspOptions::kNumBoolOptions;

#include "zarv/lodun/algo/kaspOptionTables.inc"

// An option's stored value is its position in its list, and dumps hold that number too, so
// reordering or inserting a text changes what existing records mean.
const char *const kGoodnessMetricValues[] = {"JAIN", "STDEV", "FREE"};
const char *const kSevereImbalanceValues[] = {"DISABLE", "RELAX_CB", "RELAX_DOWNTIME", "RELAX_CB_DOWNTIME"};
const char *const kDecommissionValues[] = {"NO_ACTION", "ENSURE_OBJECT_ACCESSIBILITY", "EVACUATE_ALL_DATA"};

// The third field must equal the length of the value list, because SetEnumOption loops up to it
// and Read checks against it. The last is the default position: 1 in GoodnessMetric is STDEV.
const EnumOptionSpec kEnumOptions[KaspOptions::kNumEnumOptions] = {
   {"GoodnessMetric", kGoodnessMetricValues, 3, 1},
   {"SevereImbalanceRelaxCostBenefit", kSevereImbalanceValues, 4, 3},
   {"InfraUpdateHaMaintenanceModePelvoDecommissionMode", kDecommissionValues, 3, 1},
};

// A C integer literal with automatic base filling the whole text.
bool ParseLiteral(const std::string &text, long long &out) {
   // strtoll sets errno on overflow but does not clear it on success, so an old error would
   // otherwise reject a good number.
   errno = 0;
   char *end = nullptr;
   out = strtoll(text.c_str(), &end, 0);
   // No digits leave end at the start of the text, and a trailing unit as in "12MB" leaves it at
   // the M; both are refused.
   return errno == 0 && end != text.c_str() && *end == '\0';
}

// Exact, case-sensitive match; the position returned is also the index of the option's entry.
template <class Spec>
int FindByName(const Spec *table, uint32_t size, const std::string &name) {
   for (uint32_t i = 0; i < size; ++i) {
      if (name == table[i].name) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

}  // namespace

KaspOptions::KaspOptions(const std::string &dumpDirectory) : _dumpDirectory(dumpDirectory) {
   for (uint32_t i = 0; i < kNumIntOptions; ++i) {
      _intOpts[i] = {i, kIntOptions[i].defaultValue};
   }
   for (uint32_t i = 0; i < kNumBoolOptions; ++i) {
      _boolOpts[i] = {i, kBoolOptions[i].defaultValue};
   }
   for (uint32_t i = 0; i < kNumEnumOptions; ++i) {
      _enumOpts[i] = {static_cast<int32_t>(i), kEnumOptions[i].defaultValue, std::string()};
   }
}

// The index is not checked here, so callers must stay below the matching count constant.
const IntOptionSpec &KaspOptions::IntSpec(uint32_t index) { return kIntOptions[index]; }
const BoolOptionSpec &KaspOptions::BoolSpec(uint32_t index) { return kBoolOptions[index]; }
const EnumOptionSpec &KaspOptions::EnumSpec(uint32_t index) { return kEnumOptions[index]; }

// A table that knows the name but refuses the value does not end the search. DumpSpace with "12MB"
// gives 3 from the integer table and 2 from the other two, and the caller sees 2; the single
// setters keep the difference.
int KaspOptions::SetOption(const std::string &name, const std::string &value) {
   if (SetIntOption(name, value) == 0 || SetBoolOption(name, value) == 0 || SetEnumOption(name, value) == 0) {
      return 0;
   }
   return 2;
}

// The empty value is tested before the name, so an unknown name with an empty value gives 3, not
// 2.
int KaspOptions::SetIntOption(const std::string &name, const std::string &value) {
   if (value.empty()) {
      return 3;
   }
   int i = FindByName(kIntOptions, kNumIntOptions, name);
   if (i < 0) {
      return 2;
   }
   long long v;
   // The limits are compared in 64 bits, before narrowing: 4294967296 would become 0 as an int32_t
   // and could pass as a valid setting.
   if (!ParseLiteral(value, v) || v < kIntOptions[i].min || v > kIntOptions[i].max) {
      return 3;
   }
   _intOpts[i].value = static_cast<int32_t>(v);
   return 0;
}

int KaspOptions::SetBoolOption(const std::string &name, const std::string &value) {
   if (value.empty()) {
      return 3;
   }
   int i = FindByName(kBoolOptions, kNumBoolOptions, name);
   if (i < 0) {
      return 2;
   }
   long long v;
   if (!ParseLiteral(value, v)) {
      return 3;
   }
   // Any number other than zero turns the option on, so "7" is stored as true, while a word such
   // as "yes" has already failed to parse.
   _boolOpts[i].value = v != 0;
   return 0;
}

int KaspOptions::SetEnumOption(const std::string &name, const std::string &value) {
   int i = FindByName(kEnumOptions, kNumEnumOptions, name);
   if (i < 0) {
      return 2;
   }
   for (int32_t v = 0; v < kEnumOptions[i].numValues; ++v) {
      if (value == kEnumOptions[i].values[v]) {
         _enumOpts[i].value = v;
         return 0;
      }
   }
   return 3;
}

void KaspOptions::GetDumpFileName(uint64_t micros, const std::string &kindName, std::string &out) const {
   char buffer[64];
   // The fraction is cut off, not rounded: 1234 microseconds give 1 millisecond, printed as
   // 0000000001.
   auto millis = static_cast<unsigned long>(static_cast<double>(micros) / 1000.0);
   snprintf(buffer, sizeof buffer, "/%010lu-%s.dump", millis, kindName.c_str());
   // The directory is joined outside the fixed buffer, so its length is not limited by it.
   out = _dumpDirectory + buffer;
}

void KaspOptions::GetDemandHistorySettings(int32_t windows[4], int32_t multipliers[4]) const {
   bool power = BoolOption(kPower);
   int32_t on = IntOption(kVmDemandHistorySecsHostOn);
   int32_t off = IntOption(kVmDemandHistorySecsHostOff);
   windows[0] = power ? on : 0;
   // The second window is never shorter than the first: 500 and 100 give 500 for both. With power
   // off both are 0, whatever the two options hold.
   windows[1] = power ? std::max(on, off) : 0;
   windows[2] = IntOption(kPowerPerformanceHistorySecs);
   windows[3] = IntOption(kVmDemandHistorySecsSoftRules);
   multipliers[0] = IntOption(kVmDemandHistoryNumStdDevAboveAve);
   multipliers[1] = multipliers[0];
   multipliers[2] = IntOption(kPowerPerformanceVmDemandHistoryNumStdDev);
   multipliers[3] = 0;
}

void KaspOptions::Dump(FILE *file) const {
   fprintf(file, "KaspOptions::_intOpts\t%zu\n", static_cast<size_t>(kNumIntOptions));
   for (const IntEntry &e : _intOpts) {
      fprintf(file, "%d\t%d\n", static_cast<int>(e.index), e.value);
   }
   fprintf(file, "KaspOptions::_boolOpts\t%zu\n", static_cast<size_t>(kNumBoolOptions));
   for (const BoolEntry &e : _boolOpts) {
      fprintf(file, "%d\t%d\n", static_cast<int>(e.index), e.value ? 1 : 0);
   }
   fprintf(file, "KaspOptions::_enumOpts\t%zu\n", static_cast<size_t>(kNumEnumOptions));
   for (const EnumEntry &e : _enumOpts) {
      fprintf(file, "%d\t%d\n", e.index, e.value);
      // The text takes a line of its own, after its index and value, and Read expects it there.
      fprintf(file, "%s\n", KaspDump::StringOrEmpty(e.text));
   }
}

bool KaspOptions::Read(FILE *file) {
   // Into copies first, so that a bad record leaves the set as it was.
   IntEntry ints[kNumIntOptions];
   BoolEntry bools[kNumBoolOptions];
   EnumEntry enums[kNumEnumOptions];
   // The copies start from the current set because a record may list fewer entries than the
   // catalogue; options past its count keep their present values.
   std::copy(std::begin(_intOpts), std::end(_intOpts), ints);
   std::copy(std::begin(_boolOpts), std::end(_boolOpts), bools);
   std::copy(std::begin(_enumOpts), std::end(_enumOpts), enums);

   size_t n;
   // The upper bound on the count keeps the loop below inside the local array.
   if (!KaspDump::ScanCount(file, "KaspOptions::_intOpts\t%d\n", n) || n > kNumIntOptions) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      int32_t index, value;
      if (!KaspDump::Scan(file, "%d\t%d\n", &index, &value) || index != static_cast<int32_t>(i) ||
          value < kIntOptions[i].min || value > kIntOptions[i].max) {
         return false;
      }
      ints[i] = {static_cast<uint32_t>(index), value};
   }
   if (!KaspDump::ScanCount(file, "KaspOptions::_boolOpts\t%d\n", n) || n > kNumBoolOptions) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      int32_t index, value;
      if (!KaspDump::Scan(file, "%d\t%d\n", &index, &value) || index != static_cast<int32_t>(i)) {
         return false;
      }
      bools[i] = {static_cast<uint32_t>(index), value != 0};
   }
   if (!KaspDump::ScanCount(file, "KaspOptions::_enumOpts\t%d\n", n) || n > kNumEnumOptions) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      int32_t index, value;
      // The text line is read last, once the numbers have passed; the range test keeps the value
      // usable as a position in the option's list.
      if (!KaspDump::Scan(file, "%d\t%d\n", &index, &value) || index != static_cast<int32_t>(i) || value < 0 ||
          value >= kEnumOptions[i].numValues || !KaspDump::ReadLine(file, enums[i].text)) {
         return false;
      }
      enums[i].index = index;
      enums[i].value = value;
   }
   // From here on no check can fail, so the three arrays change together.
   std::copy(std::begin(ints), std::end(ints), _intOpts);
   std::copy(std::begin(bools), std::end(bools), _boolOpts);
   for (uint32_t i = 0; i < kNumEnumOptions; ++i) {
      _enumOpts[i] = std::move(enums[i]);
   }
   return true;
}
