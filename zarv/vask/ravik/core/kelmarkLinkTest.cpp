#include "zarv/vask/ravik/core/kelmarkLink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zarv/common/zarvTestSupport.h"

namespace {

using namespace Brask;
using ZarvTesting::ScopedSetting;

class KelmarkLinkTest : public ZarvTesting::AppTest {
protected:
   KelmarkLinkTest() {
      dir_ = std::filesystem::temp_directory_path() / ("kelmark-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir_);
      storeFile_ = (dir_ / "store").string();
      std::filesystem::remove(storeFile_);
      ::setenv(KELMARK_STORE_FILE_VARIABLE, storeFile_.c_str(), 1);
   }
   ~KelmarkLinkTest() override {
      ::unsetenv(KELMARK_STORE_FILE_VARIABLE);
      std::filesystem::remove_all(dir_);
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Default"); }

   Service::LogCapture capture_;
   std::filesystem::path dir_;
   std::string storeFile_;
};

TEST_F(KelmarkLinkTest, WithoutTheLibraryOptionsComeFromTheConfigurationFile) {
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load((dir_ / "libkelmarkc.so").string(), true);
   EXPECT_FALSE(link->IsEnabled());
   EXPECT_EQ(Lines(Service::kLogInfo),
             std::vector<std::string>{"Kelmark file:" + (dir_ / "libkelmarkc.so").string() + " is missing."});
   EXPECT_EQ(link->GetLong(60, "ravik.memoryCheckerTimeInSecs"), 60);
   ScopedSetting set("ravik.memoryCheckerTimeInSecs", "45");
   EXPECT_EQ(link->GetLong(60, "ravik.memoryCheckerTimeInSecs"), 45);
   std::unique_ptr<char[]> text;
   uint32_t length = 7;
   link->ReadHostList(text, length);
   EXPECT_EQ(text, nullptr);
   EXPECT_EQ(length, 0u);
   EXPECT_FALSE(link->WriteHostList("x"));
}

TEST_F(KelmarkLinkTest, TheSwitchOffKeepsTheLinkDisabled) {
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK, false);
   EXPECT_FALSE(link->IsEnabled());
   EXPECT_EQ(Lines(Service::kLogInfo), std::vector<std::string>{"RAVIK integration with Kelmark is disabled."});
}

TEST_F(KelmarkLinkTest, ALibraryLackingAFunctionIsNotUsed) {
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK_PARTIAL, true);
   EXPECT_FALSE(link->IsEnabled());
   std::vector<std::string> errors = Lines(Service::kLogError);
   ASSERT_EQ(errors.size(), 2u);
   EXPECT_EQ(errors[0].rfind("Failed to resolve symbol GetDesiredUserConfig with error ", 0), 0u) << errors[0];
   EXPECT_EQ(errors[1], std::string("LookupSymbol for GetDesiredUserConfig failed from library=") +
                           RAVIK_TEST_KELMARK_PARTIAL + ".");
   EXPECT_EQ(link->GetLong(10, "ravik.hostTimeout"), 10);
}

TEST_F(KelmarkLinkTest, WithoutDefaultsTheLinkStaysDisabled) {
   ::unsetenv(KELMARK_STORE_FILE_VARIABLE);
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK, true);
   EXPECT_FALSE(link->IsEnabled());
   EXPECT_EQ(
      Lines(Service::kLogError),
      (std::vector<std::string>{"GetStore failed.", "Failed to load RAVIK default config values from Kelmark."}));
}

TEST_F(KelmarkLinkTest, UserValuesWinThenDefaultsThenTheCallersDefault) {
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK, true);
   ASSERT_TRUE(link->IsEnabled());
   EXPECT_EQ(Lines(Service::kLogInfo),
             (std::vector<std::string>{"Kelmark for RAVIK integration is enabled.",
                                       "Successful in realizing RAVIK Desired Config for key=ravik",
                                       "Successful in realizing RAVIK Desired Config for key=cluster_data",
                                       "Successful in realizing RAVIK Desired Config for key=host_list",
                                       "Successful in realizing RAVIK Desired Config for key=vm_metadata"}));
   // No user object at all: the defaults.
   EXPECT_EQ(link->GetLong(7, "ravik.hostTimeout"), 10);
   // A user object that holds another property: still the default, not 0.
   ASSERT_TRUE(link->SetProperty("host_timeout", "12abc"));
   EXPECT_EQ(link->GetLong(7, "ravik.hostTimeout"), 12);
   EXPECT_EQ(link->GetLong(7, "ravik.icmpPingTimeout"), 5);
   EXPECT_EQ(link->GetLong(7, "ravik.policy.unknownStateMonitorPeriod"), 10);
   // Options the store does not hold come from the configuration file.
   ScopedSetting skarnic("ravik.bindToSkarnic", "skarnic1");
   ScopedSetting port("ravik.tcpPort", "8182");
   EXPECT_EQ(link->GetString("", "ravik.bindToSkarnic"), "skarnic1");
   EXPECT_EQ(link->GetLong(8182, "ravik.tcpPort"), 8182);
   std::string storeName;
   EXPECT_TRUE(link->IsStoreProperty("memReservationMB", storeName));
   EXPECT_EQ(storeName, "mem_reservation_MB");
   EXPECT_FALSE(link->IsStoreProperty("bindToSkarnic", storeName));
   EXPECT_EQ(storeName, "");
   EXPECT_TRUE(link->IsStoreKey("ravik.event.maxSlaveEvents"));
   EXPECT_FALSE(link->IsStoreKey("ravik.event.maxSlaveEvent"));

   int64_t interval = 0;
   Vask::UpdateFromConfig(*link, "ravik.deadIcmpPingInterval", 10, 1000000, interval);
   EXPECT_EQ(interval, 10 * 1000000);
   capture_.Clear();
   Vask::UpdateFromConfig(*link, "ravik.deadIcmpPingInterval", 10, 1000000, interval);
   for (const std::string &line : Lines(Service::kLogVerbose)) {
      EXPECT_EQ(line.find("[Vask::UpdateFromConfig]"), std::string::npos) << line;
   }
}

TEST_F(KelmarkLinkTest, PersistedDataRoundTrips) {
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK, true);
   ASSERT_TRUE(link->IsEnabled());
   std::unique_ptr<uint8_t[]> buffer;
   uint32_t length = 9;
   link->ReadClusterData(buffer, length);
   EXPECT_EQ(buffer, nullptr);
   EXPECT_EQ(length, 0u);
   EXPECT_EQ(Lines(Service::kLogInfo).back(), "No user configuration for key=cluster_data in Kelmark.");

   const std::string hostList = "host-17.example 10.0.0.17\nhost-18.example 10.0.0.18";
   const std::vector<uint8_t> cluster = {0x78, 0x9c, 0x00, 0xff, 0x0a, 0x00};
   const std::vector<uint8_t> metadata = {0x00, 0x01, 0x02};
   ASSERT_TRUE(link->WriteHostList(hostList));
   ASSERT_TRUE(link->WriteClusterData(cluster.data(), static_cast<uint32_t>(cluster.size())));
   ASSERT_TRUE(link->WriteVmMetadata(metadata.data(), static_cast<uint32_t>(metadata.size())));

   // A link of a later process reads them back.
   link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK, true);
   std::unique_ptr<char[]> text;
   link->ReadHostList(text, length);
   ASSERT_NE(text, nullptr);
   EXPECT_EQ(std::string(text.get()), hostList);
   EXPECT_EQ(length, hostList.size());
   link->ReadClusterData(buffer, length);
   ASSERT_NE(buffer, nullptr);
   EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + length), cluster);
   link->ReadVmMetadata(buffer, length);
   ASSERT_NE(buffer, nullptr);
   EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + length), metadata);
}

TEST(KelmarkStoreNameTest, NamesTakeTheStoreForm) {
   const std::pair<const char *, const char *> cases[] = {
      {"nodeGoodness", "node_goodness"},
      {"memReservationMB", "mem_reservation_MB"},
      {"storageGlimovCleanupTimeout", "storage_glimov_cleanup_timeout"},
      {"HostTimeout", "host_timeout"},
      {"ABc", "aBc"},
      {"", ""},
   };
   for (const auto &[name, store] : cases) {
      EXPECT_EQ(Vask::KelmarkLink::ToStoreName(name), store) << name;
   }
}

}  // namespace
