/*
 * Checks the option catalogue, setting by name, the derived settings and the dump record of
 * KaspOptions. The tests read the public entry arrays as well as the accessors, and compare dumps
 * as text. Nearly every case starts from a freshly built set, so a refused value shows up as the
 * unchanged default.
 */
#include <gtest/gtest.h>

#include <string>

#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using KaspTesting::DumpFile;

TEST(KaspOptionsTest, CatalogueAndDefaults) {
   struct Row {
      uint32_t index;
      const char *name;
      int32_t def, min, max;
   };
   // The first and last entries and those whose values look unusual.
   const Row rows[] = {
      {0, "GoodnessPerStar", 100, 1, 1000},
      {2, "MinGoodness", 5, -1000, 1000},
      {8, "DumpSpace", 20, -1, 2147483647},
      {9, "MaxMovesPerHost", 8, INT32_MIN, 2147483647},
      {34, "MaxDemandToCapacityRatio", 0, 0, 2000},
      {35, "MaxVcpusPerCore", 2048, 1, 2048},
      {54, "SetBaseGoodnessForSpaceViolation", -2, -100, 0},
      {63, "LimitVMsPerPirranHostPercent", 2147483647, 0, 2147483647},
      {112, "OmbrixEdgeResourcePool", -1, -1, 2147483647},
   };
   // The index and the name are checked together because the accessors go by position: an entry
   // inserted in the middle of the table would shift the ones after it.
   for (const Row &r : rows) {
      const IntOptionSpec &spec = KaspOptions::IntSpec(r.index);
      EXPECT_STREQ(spec.name, r.name);
      EXPECT_EQ(spec.defaultValue, r.def) << r.name;
      EXPECT_EQ(spec.min, r.min) << r.name;
      EXPECT_EQ(spec.max, r.max) << r.name;
   }
   EXPECT_STREQ(KaspOptions::BoolSpec(0).name, "ForceAffinePoweron");
   EXPECT_STREQ(KaspOptions::BoolSpec(55).name, "UsePerformResourceCheckInCMM");
   EXPECT_STREQ(KaspOptions::EnumSpec(2).name, "InfraUpdateHaMaintenanceModePelvoDecommissionMode");

   KaspOptions options("/tmp/dumps");
   // Each entry must carry its own position, since Dump writes that index and Read refuses a
   // record where it differs.
   for (uint32_t i = 0; i < KaspOptions::kNumIntOptions; ++i) {
      EXPECT_EQ(options._intOpts[i].index, i);
      EXPECT_EQ(options._intOpts[i].value, KaspOptions::IntSpec(i).defaultValue);
   }
   EXPECT_EQ(options.IntOption(KaspOptions::kDumpSpace), 20);
   EXPECT_TRUE(options.BoolOption(5));  // CompressKaspdumpFiles
   EXPECT_FALSE(options.BoolOption(KaspOptions::kKaspdumpMapVm));
   EXPECT_EQ(options.EnumOption(0), 1);  // STDEV
   EXPECT_EQ(options.EnumOption(1), 3);
   EXPECT_EQ(options.EnumOption(2), 1);
}

TEST(KaspOptionsTest, SetOptionByName) {
   struct Case {
      const char *name;
      const char *value;
      int result;
      uint32_t index;  // into the integer table, or 1000 + boolean index, or 2000 + enumeration index
      int32_t expected;
   };
   // The bases come from the text: "0x10" is 16, "010" is octal 8. Refused values expect 2, not 3,
   // because SetOption reports one code for all failures, and they expect the default in the last
   // column.
   const Case cases[] = {
      {"DumpSpace", "0x10", 0, 8, 16},
      {"DumpSpace", "010", 0, 8, 8},
      {"DumpSpace", "-1", 0, 8, -1},
      {"DumpSpace", "12MB", 2, 8, 20},
      {"DumpSpace", "", 2, 8, 20},
      {"MaxMovesPerHost", "4294967296", 2, 9, 8},
      {"MaxMovesPerHost", "-2147483648", 0, 9, INT32_MIN},
      {"GoodnessPerStar", "0", 2, 0, 100},
      {"GoodnessPerStar", "1000", 0, 0, 1000},
      {"goodnessperstar", "5", 2, 0, 100},
      {"MinGoodness", "-1000", 0, 2, -1000},
      {"MinGoodness", "-1001", 2, 2, 5},
      {"Power", "7", 0, 1003, 1},
      {"CostBenefit", "0", 0, 1001, 0},
      {"Power", "yes", 2, 1003, 0},
      {"GoodnessMetric", "JAIN", 0, 2000, 0},
      {"GoodnessMetric", "jain", 2, 2000, 1},
      {"GoodnessMetric", "", 2, 2000, 1},
      {"NoSuchOption", "1", 2, 0, 100},
   };
   for (const Case &c : cases) {
      // A new set for each row keeps an earlier success, such as DumpSpace 16, from passing as the
      // result of a later refusal.
      KaspOptions options("");
      EXPECT_EQ(options.SetOption(c.name, c.value), c.result) << c.name << "=" << c.value;
      // The thousands pick the table and the rest is the index: 1003 is boolean option 3, Power,
      // and 2000 is enumeration 0.
      int32_t got = c.index >= 2000   ? options.EnumOption(c.index - 2000)
                    : c.index >= 1000 ? options.BoolOption(c.index - 1000)
                                      : options.IntOption(c.index);
      EXPECT_EQ(got, c.expected) << c.name << "=" << c.value;
   }
   KaspOptions options("");
   // Called directly, a setter tells a bad value (3) from a name its own table lacks (2); Power is
   // known, but not as an integer.
   EXPECT_EQ(options.SetIntOption("DumpSpace", "x"), 3);
   EXPECT_EQ(options.SetIntOption("Power", "1"), 2);
   EXPECT_EQ(options.SetEnumOption("GoodnessMetric", "NONE"), 3);
}

TEST(KaspOptionsTest, DumpFileNameAndDemandHistory) {
   KaspOptions options("/var/log/dumps");
   std::string path;
   options.GetDumpFileName(1234, "mapVm", path);
   EXPECT_EQ(path, "/var/log/dumps/0000000001-mapVm.dump");
   // Ten digits are a minimum width, so the 11 digits of 98765432109 are printed in full.
   options.GetDumpFileName(98765432109876ull, "mapVm", path);
   EXPECT_EQ(path, "/var/log/dumps/98765432109-mapVm.dump");

   int32_t windows[4], multipliers[4];
   options.GetDemandHistorySettings(windows, multipliers);
   // Power is off by default, which zeroes the first two windows and leaves the other two at their
   // own options.
   EXPECT_EQ((std::vector<int32_t>(windows, windows + 4)), (std::vector<int32_t>{0, 0, 3600, 300}));
   EXPECT_EQ((std::vector<int32_t>(multipliers, multipliers + 4)), (std::vector<int32_t>{2, 2, 3, 0}));
   ASSERT_EQ(options.SetOption("Power", "1"), 0);
   ASSERT_EQ(options.SetOption("VmDemandHistorySecsHostOn", "500"), 0);
   ASSERT_EQ(options.SetOption("VmDemandHistorySecsHostOff", "100"), 0);
   options.GetDemandHistorySettings(windows, multipliers);
   EXPECT_EQ(windows[0], 500);
   // The host-off option is only 100, but the second window takes the larger of the two, 500.
   EXPECT_EQ(windows[1], 500);
}

TEST(KaspOptionsTest, DumpReadRoundTrip) {
   KaspOptions written("/d");
   ASSERT_EQ(written.SetOption("MinGoodness", "-7"), 0);
   ASSERT_EQ(written.SetOption("KaspdumpMapVm", "1"), 0);
   ASSERT_EQ(written.SetOption("SevereImbalanceRelaxCostBenefit", "RELAX_CB"), 0);
   // Set on the entry itself, because the setters do not touch the text.
   written._enumOpts[2].text = "kept";
   std::string text = KaspTesting::DumpText([&](FILE *f) { written.Dump(f); });
   // Searching backwards from position 0 can only match at the start, so this tests a prefix: the
   // label with its count, then the first three entries with the changed one.
   EXPECT_EQ(text.rfind("KaspOptions::_intOpts\t113\n0\t100\n1\t1000\n2\t-7\n", 0), 0u);
   EXPECT_NE(text.find("KaspOptions::_enumOpts\t3\n0\t1\nEMPTY_STRING\n1\t1\nEMPTY_STRING\n2\t1\nkept\n"),
             std::string::npos);

   DumpFile file(text);
   // The directory differs from the writer's on purpose of no effect: it is not part of the
   // record, so the two dumps can still be equal.
   KaspOptions read("");
   ASSERT_TRUE(read.Read(file.Get()));
   EXPECT_EQ(KaspTesting::DumpText([&](FILE *f) { read.Dump(f); }), text);
   EXPECT_EQ(read.IntOption(2), -7);
   EXPECT_TRUE(read.BoolOption(KaspOptions::kKaspdumpMapVm));
   EXPECT_EQ(read._enumOpts[2].text, "kept");
}

TEST(KaspOptionsTest, ReadRejectsBadRecordsAndKeepsTheSet) {
   KaspOptions defaults("");
   std::string good = KaspTesting::DumpText([&](FILE *f) { defaults.Dump(f); });
   // Replaces the first match only, and the text must occur in the record, or replace throws.
   // "\n0\t100\n" first matches the entry right after the integer label.
   auto replaced = [&](const std::string &from, const std::string &to) {
      std::string t = good;
      t.replace(t.find(from), from.size(), to);
      return t;
   };
   const std::string bad[] = {
      good.substr(0, good.size() / 2),  // truncated
      replaced("KaspOptions::_intOpts\t113", "KaspOptions::_intOpts\t1000000000000"),
      replaced("KaspOptions::_intOpts\t113", "KaspOptions::_intOpts\t-1"),
      replaced("KaspOptions::_boolOpts", "KaspOptions::_boolOptz"),  // wrong label
      replaced("\n0\t100\n", "\n0\t0\n"),  // below GoodnessPerStar's minimum
      replaced("\n0\t100\n", "\n0\t99999999999\n"),  // beyond 32 bits
      replaced("\n1\t1000\n", "\n5\t1000\n"),  // index not its position
      replaced("KaspOptions::_enumOpts\t3\n0\t1\n", "KaspOptions::_enumOpts\t3\n0\t3\n"),
   };
   // DumpSpace is set to 5 while each record carries the default 20. The wrong boolean label and
   // the bad enumeration value come after the integers have been read, so a 5 that survives shows
   // that nothing was stored early.
   for (const std::string &text : bad) {
      KaspOptions options("");
      ASSERT_EQ(options.SetOption("DumpSpace", "5"), 0);
      DumpFile file(text);
      EXPECT_FALSE(options.Read(file.Get()));
      EXPECT_EQ(options.IntOption(KaspOptions::kDumpSpace), 5);
      EXPECT_EQ(options.IntOption(0), 100);
   }
}

}  // namespace
