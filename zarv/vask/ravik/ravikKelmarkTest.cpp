// The move of the local files and settings into the configuration store, over the store's
// stand-in library (and builds of it that lack a function or refuse binary values), with the
// system log captured.

#include "zarv/vask/ravik/ravikKelmark.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/system/syslogWriter.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr int kErr = 3;  // LOG_ERR
constexpr int kInfo = 6;  // LOG_INFO

std::mutex gMutex;
std::vector<std::pair<int, std::string>> gLines;  // under gMutex

void RecordingSink(int priority, const char *format, ...) {
   va_list args;
   va_start(args, format);
   const char *text = std::string(format) == "%s" ? va_arg(args, const char *) : format;
   std::lock_guard<std::mutex> hold(gMutex);
   gLines.emplace_back(priority, text);
   va_end(args);
}

using Line = std::pair<int, std::string>;

std::string Hex(const std::string &bytes) {
   static const char kHex[] = "0123456789abcdef";
   std::string text;
   for (unsigned char c : bytes) {
      text += kHex[c >> 4];
      text += kHex[c & 15];
   }
   return text;
}

class RavikKelmarkTest : public testing::Test {
protected:
   RavikKelmarkTest() {
      // Every system-log line of the process comes here from now on; a sink is never taken away
      // again, since a writer may send through it at any time.
      Brask::SetSyslogSink(&RecordingSink);
      {
         std::lock_guard<std::mutex> hold(gMutex);
         gLines.clear();
      }
      ::setenv(KELMARK_STORE_FILE_VARIABLE, (store_ / "store").c_str(), 1);
   }
   ~RavikKelmarkTest() override { ::unsetenv(KELMARK_STORE_FILE_VARIABLE); }

   std::vector<Line> Lines() {
      std::lock_guard<std::mutex> hold(gMutex);
      return gLines;
   }
   void ClearLines() {
      std::lock_guard<std::mutex> hold(gMutex);
      gLines.clear();
   }
   bool Upgrade(const char *library = RAVIK_TEST_KELMARK) {
      return RavikKelmark::UpgradeFiles(library, config_.path() + "/");
   }
   void Settings(const std::string &body) {
      config_.Write("ravik.cfg", "<config><ravik>" + body + "</ravik></config>");
   }
   void WriteFiles() {
      config_.Write("hostlist", hostList_);
      config_.Write("clusterconfig", clusterConfig_);
      config_.Write("vmmetadata", vmMetadata_);
   }
   bool Exists(const std::string &name) {
      struct stat st;
      return stat((config_ / name).c_str(), &st) == 0;
   }
   // The store's values: key -> field -> "<kind> <value>" (text and bytes in hexadecimal).
   std::map<std::string, std::map<std::string, std::string>> Store() {
      std::map<std::string, std::map<std::string, std::string>> values;
      std::ifstream in(store_ / "store");
      std::string line;
      while (std::getline(in, line)) {
         std::istringstream fields(line);
         std::string key, field, kind, value;
         std::getline(fields, key, '\t');
         std::getline(fields, field, '\t');
         std::getline(fields, kind, '\t');
         std::getline(fields, value);
         values[key][field] = kind + " " + value;
      }
      return values;
   }

   TempDir config_;
   TempDir store_;
   const std::string hostList_ = "<hostList><host>host-17.example</host></hostList>";
   const std::string clusterConfig_ = std::string("cfg\0\x01\xff\n tail", 12);
   const std::string vmMetadata_ = std::string("\x00vm-42\x80", 7);
};

TEST_F(RavikKelmarkTest, WithoutTheLibraryThereIsNothingToMove) {
   WriteFiles();
   const std::string library = config_ / "libkelmarkc.so";
   EXPECT_TRUE(Upgrade(library.c_str()));
   std::vector<Line> lines = Lines();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0].first, kErr);
   EXPECT_EQ(lines[0].second.rfind("Failed to open " + library + " with error ", 0), 0u) << lines[0].second;
   EXPECT_EQ(lines[1], (Line{kInfo, "No need to upgrade ravik files. Treating as success."}));
   EXPECT_TRUE(Exists("hostlist"));
}

TEST_F(RavikKelmarkTest, ALibraryWithoutSetUserDataIsNotUsed) {
   WriteFiles();
   EXPECT_TRUE(Upgrade(RAVIK_TEST_KELMARK_NO_USER_DATA));
   std::vector<Line> lines = Lines();
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[0], (Line{kInfo, std::string("Successfully dlopen()=") + RAVIK_TEST_KELMARK_NO_USER_DATA}));
   EXPECT_EQ(lines[1].second.rfind("Failed to resolve symbol SetUserData with error ", 0), 0u) << lines[1].second;
   EXPECT_EQ(lines[2], (Line{kErr, std::string("LookupSymbol for SetUserData failed from library=") +
                                      RAVIK_TEST_KELMARK_NO_USER_DATA + "."}));
   EXPECT_EQ(lines[3], (Line{kInfo, "No need to upgrade ravik files. Treating as success."}));
   EXPECT_TRUE(Exists("hostlist"));
   EXPECT_TRUE(Store().empty());
}

TEST_F(RavikKelmarkTest, TheFilesAndSettingsMoveByteForByteAndOnlyOnce) {
   WriteFiles();
   Settings("<hostTimeout>13</hostTimeout>");
   EXPECT_TRUE(Upgrade());
   auto store = Store();
   EXPECT_EQ(store["host_list"]["data"], "S " + Hex(hostList_));
   EXPECT_EQ(store["cluster_data"]["blob"], "B " + Hex(clusterConfig_));
   EXPECT_EQ(store["vm_metadata"]["blob"], "B " + Hex(vmMetadata_));
   EXPECT_EQ(store["ravik"]["host_timeout"], "L 13");
   for (const char *name : {"hostlist", "clusterconfig", "vmmetadata"}) {
      EXPECT_FALSE(Exists(name)) << name;
      EXPECT_TRUE(Exists(std::string("old-") + name)) << name;
   }
   EXPECT_EQ(ReadFileText(config_ / "old-clusterconfig"), clusterConfig_);
   std::vector<Line> lines = Lines();
   for (const Line &line :
        {Line{kInfo, "Hostlist is updated to Kelmark."}, Line{kInfo, "Upgrade succeessful for hostlist."},
         Line{kInfo, "Clusterconfig is updated to Kelmark."}, Line{kInfo, "Vmmetadata is updated to Kelmark."},
         Line{kInfo, "Upgrade succeessful for ravik.cfg"}}) {
      EXPECT_THAT(lines, Contains(line));
   }

   ClearLines();
   EXPECT_TRUE(Upgrade());
   lines = Lines();
   for (const char *empty : {"Empty hostlist. Nothing to upgrade.", "Empty clusterconfig. Nothing to upgrade.",
                             "Empty vmmetadata. Nothing to upgrade."}) {
      EXPECT_THAT(lines, Contains(Line{kInfo, empty}));
   }
   EXPECT_EQ(Store()["host_list"]["data"], "S " + Hex(hostList_));
}

TEST_F(RavikKelmarkTest, EverySettingGoesToItsFieldAsTheDecimalPrefixOfItsText) {
   struct Setting {
      const char *name;
      const char *text;
      const char *field;
      const char *stored;
   };
   const Setting settings[] = {
      {"nodeGoodness", "5", "node_goodness", "L 5"},
      {"maxMasterEvents", "1200", "max_master_events", "L 1200"},
      {"stateLogInterval", "12abc", "state_log_interval", "L 12"},
      {"memReservationMB", "x", "mem_reservation_MB", "L 0"},
      {"memoryCheckerTimeInSecs", "-3", "memory_checker_time_in_secs", "L -3"},
      {"reportFailoverFailEvent", "1", "report_failover_fail_event", "L 1"},
      {"ftCleanupTimeout", "900", "ft_cleanup_timeout", "L 900"},
      {"deadIcmpPingInterval", "10", "dead_icmp_ping_interval", "L 10"},
      {"hostTimeout", "13", "host_timeout", "L 13"},
      {"isolationPolicyDelaySec", "30", "isolation_policy_delay_sec", "L 30"},
      {"icmpPingTimeout", "5", "icmp_ping_timeout", "L 5"},
      {"storageGlimovCleanupTimeout", "901", "storage_glimov_cleanup_timeout", "L 901"},
      {"maxSlaveEvents", "600", "max_slave_events", "L 600"},
      {"unknownStateMonitorPeriod", "11", "unknown_state_monitor_period", "L 11"},
   };
   std::string body;
   for (const Setting &s : settings) {
      body += std::string("<") + s.name + ">" + s.text + "</" + s.name + ">";
   }
   Settings(body);
   EXPECT_TRUE(Upgrade());
   auto stored = Store()["ravik"];
   EXPECT_EQ(stored.size(), 14u);
   std::vector<Line> lines = Lines();
   for (const Setting &s : settings) {
      EXPECT_EQ(stored[s.field], s.stored) << s.name;
      EXPECT_THAT(lines,
                  Contains(Line{kInfo, std::string("Successfully updated property=") + s.field + " value=" + s.text}));
   }
   EXPECT_THAT(lines, Contains(Line{7, "Updating property=state_log_interval value=12abc"}));

   // Settings that are absent or empty are skipped by name.
   ClearLines();
   Settings("<hostTimeout>14</hostTimeout><icmpPingTimeout></icmpPingTimeout>");
   EXPECT_TRUE(Upgrade());
   lines = Lines();
   EXPECT_THAT(lines, Contains(Line{kInfo, "SKIP: Property=icmpPingTimeout is empty."}));
   EXPECT_THAT(lines, Contains(Line{kInfo, "SKIP: Property=nodeGoodness is empty."}));
   EXPECT_THAT(lines, Not(Contains(Line{kInfo, "SKIP: Property=hostTimeout is empty."})));
   EXPECT_EQ(Store()["ravik"]["host_timeout"], "L 14");
}

TEST_F(RavikKelmarkTest, TheResultNeedsAStoredSettingAndEveryFileStep) {
   // No setting at all: false, though the files moved.
   WriteFiles();
   Settings("");
   EXPECT_FALSE(Upgrade());
   EXPECT_THAT(Lines(), Contains(Line{kErr, "Upgrade failed for ravik.cfg."}));
   EXPECT_TRUE(Exists("old-hostlist"));
   // No configuration file either.
   ::unlink((config_ / "ravik.cfg").c_str());
   EXPECT_FALSE(Upgrade());

   // No files and one setting: true.
   ClearLines();
   Settings("<maxSlaveEvents>7</maxSlaveEvents>");
   for (const char *name : {"old-hostlist", "old-clusterconfig", "old-vmmetadata"}) {
      ::unlink((config_ / name).c_str());
   }
   EXPECT_TRUE(Upgrade());
   EXPECT_EQ(Store()["ravik"]["max_slave_events"], "L 7");
}

TEST_F(RavikKelmarkTest, AStoreThatRefusesTheBlobKeepsItsFile) {
   WriteFiles();
   Settings("<hostTimeout>13</hostTimeout>");
   EXPECT_FALSE(Upgrade(RAVIK_TEST_KELMARK_REFUSE_BINARY));
   std::vector<Line> lines = Lines();
   EXPECT_THAT(lines, Contains(Line{kErr, "SetValueBinary for clusterconfig failed."}));
   EXPECT_THAT(lines, Contains(Line{kErr, "Upgrade failed for clusterconfig."}));
   EXPECT_THAT(lines, Contains(Line{kErr, "Upgrade failed for vmmetadata."}));
   EXPECT_THAT(lines, Contains(Line{kInfo, "Upgrade succeessful for hostlist."}));
   EXPECT_TRUE(Exists("clusterconfig"));
   EXPECT_TRUE(Exists("vmmetadata"));
   EXPECT_FALSE(Exists("hostlist"));
   EXPECT_EQ(Store()["ravik"]["host_timeout"], "L 13");
}

// A file that is there but cannot be read is a failed step, not an empty file: its data would
// never reach the store.
TEST_F(RavikKelmarkTest, AnUnreadableFileFailsItsStepAndStays) {
   ASSERT_EQ(::mkdir((config_ / "hostlist").c_str(), 0755), 0);
   config_.Write("clusterconfig", clusterConfig_);
   Settings("<hostTimeout>13</hostTimeout>");
   EXPECT_FALSE(Upgrade());
   std::vector<Line> lines = Lines();
   EXPECT_THAT(lines, Contains(Line{kErr, "Failed to open file: " + config_.path() + "/hostlist."}));
   EXPECT_THAT(lines, Contains(Line{kErr, "Upgrade failed for hostlist."}));
   EXPECT_THAT(lines, Not(Contains(Line{kInfo, "Empty hostlist. Nothing to upgrade."})));
   EXPECT_TRUE(Exists("hostlist"));
   EXPECT_FALSE(Exists("old-hostlist"));
   EXPECT_THAT(lines, Contains(Line{kInfo, "Upgrade succeessful for clusterconfig."}));
   EXPECT_TRUE(Store()["host_list"].empty());
}

// A file that cannot be renamed after the store took it fails its step and stays under its own
// name, so that the next upgrade moves it again.
TEST_F(RavikKelmarkTest, AFailedRenameFailsItsStepAndTheFileStays) {
   WriteFiles();
   Settings("<hostTimeout>13</hostTimeout>");
   // A directory that is not empty cannot be replaced by a file.
   ASSERT_EQ(::mkdir((config_ / "old-clusterconfig").c_str(), 0755), 0);
   config_.Write("old-clusterconfig/kept", "x");
   EXPECT_FALSE(Upgrade());
   std::vector<Line> lines = Lines();
   EXPECT_THAT(lines, Contains(Line{kErr, "Error renaming file:" + config_.path() + "/clusterconfig"}));
   EXPECT_THAT(lines, Contains(Line{kErr, "Upgrade failed for clusterconfig."}));
   EXPECT_THAT(lines, Not(Contains(Line{kInfo, "Upgrade succeessful for clusterconfig."})));
   EXPECT_EQ(ReadFileText(config_ / "clusterconfig"), clusterConfig_);
   EXPECT_THAT(lines, Contains(Line{kInfo, "Upgrade succeessful for hostlist."}));
   EXPECT_FALSE(Exists("hostlist"));
   EXPECT_FALSE(Exists("vmmetadata"));
}

}  // namespace
