// The cluster manager's initialisation: its settings and their units, and the start-up read of the
// stored host list, cluster configuration, VM metadata and key-value store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/hostfs/hostfs.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogWarning;
using ClusterTesting::TestFactory;
using ZarvTesting::ScopedSetting;

class ClusterInitTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
   }
   ~ClusterInitTest() override {
      HostFs_ClearErrors();
      EXPECT_TRUE(factory_->WaitStoresDone());
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   size_t Count(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
   }
   std::string Xml(const Pektra::Any *object) {
      return ZarvCommon::SerializeObject(object, Pektra::GetVersion("vask.version.version1"));
   }
   void StoreHostList(const std::string &faultDomainId) {
      Ref<Vask::HostList> list(new Vask::HostList());
      list->faultDomainId = faultDomainId;
      list->version = 3;
      dir_.Write("hostlist", "host-1\n" + Xml(list.GetPtr()));
   }
   void StoreConfig(const std::string &faultDomainId, int64_t version) {
      Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
      config->faultDomainId = faultDomainId;
      config->version = version;
      Ref<RAVIKData> blob;
      ASSERT_TRUE(impl_->CompressData(Xml(config.GetPtr()), blob));
      dir_.Write("clusterconfig", ClusterPersistence::ToStoredForm(*blob));
   }

   TempDir dir_;
   Ref<TestFactory> factory_{Brask::MakeRef<TestFactory>(dir_.path() + "/")};
   Ref<ClusterManagerImpl> impl_{Brask::MakeRef<ClusterManagerImpl>(factory_)};
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

TEST_F(ClusterInitTest, WithNothingStoredItStartsEmptyAndEligible) {
   impl_->Init();
   EXPECT_EQ(Count(kLogWarning, "Failed to read host file (ioError 0): Starting with NULL hostlist"), 1u);
   EXPECT_EQ(impl_->GetHostListVersion(), 0u);
   EXPECT_EQ(impl_->GetClusterConfigVersion(), 0u);
   EXPECT_EQ(impl_->GetVmMetadataVersion(), 0u);
   EXPECT_EQ(impl_->GetElection()->GetUninitializedReasons() & ClusterElection::kReasonLocalStore, 0u);
   EXPECT_EQ(impl_->GetElection()->GetUninitializedReasons(), ClusterElection::kReasonHostAgent |
                                                                 ClusterElection::kReasonTcpSockets |
                                                                 ClusterElection::kReasonGoodnessUnknown);
}

TEST_F(ClusterInitTest, AnIoErrorReadingTheHostListKeepsTheElectionUninitialized) {
   std::string path = dir_.Write("hostlist", "host-1\n<x/>");
   HostFs_InjectError(path.c_str(), HOSTFS_CALL_READ, EIO, -1);
   impl_->Init();
   EXPECT_EQ(Count(kLogError, "Got IO Error 5 reading host list - going to Uninitialized"), 1u);
   EXPECT_NE(impl_->GetElection()->GetUninitializedReasons() & ClusterElection::kReasonLocalStore, 0u);
}

TEST_F(ClusterInitTest, StoredDataOfAnotherFaultDomainIsReplacedByEmptyData) {
   StoreHostList("fd-1");
   StoreConfig("fd-9", 6);
   impl_->Init();
   EXPECT_EQ(impl_->GetFaultDomainId(), "fd-1");
   std::string hostId;
   impl_->GetHostId(hostId);
   EXPECT_EQ(hostId, "host-1");
   EXPECT_EQ(impl_->GetClusterConfigVersion(), 0u);
   EXPECT_EQ(
      Count(kLogWarning,
            "Cluster config fault domain id fd-9 != host list fault domain id fd-1 - creating empty cluster config"),
      1u);
   EXPECT_EQ(impl_->KvStore()->faultDomainId, "fd-1") << "the empty store takes the host list's domain";
}

TEST_F(ClusterInitTest, AStoredConfigurationOfTheDomainIsKept) {
   StoreHostList("fd-1");
   StoreConfig("fd-1", 6);
   impl_->Init();
   EXPECT_EQ(impl_->GetClusterConfigVersion(), 6u);
   EXPECT_EQ(impl_->GetElection()->GetPersistentVersion(ClusterPersistence::kClusterConfig), 6);
}

TEST_F(ClusterInitTest, SettingsAreKeptInTheirUnits) {
   ScopedSetting s1("ravik.datastoreAcquireThreshold", "10");
   ScopedSetting s2("ravik.hostTimeout", "12");
   ScopedSetting s3("ravik.stateLogIntervalUS", "7");
   ScopedSetting s4("ravik.masterConnectTimeout", "4");
   ScopedSetting s5("ravik.datastoreHeartbeatCheckInterval", "20");
   ScopedSetting s6("ravik.datastoreHeartbeatCheckCompletionTime", "6");
   ScopedSetting s7("ravik.maxNotificationProcessingTimeMS", "100");
   ScopedSetting s8("ravik.minPingTimerTimeUS", "2500");
   ScopedSetting s9("powerOnListWriteInterval", "40");
   ScopedSetting s10("ravik.useSSL", "false");
   ScopedSetting s11("ravik.maxFileOpWaitTime", "9");
   ScopedSetting s12("ravik.kvstorefilename", "kv-file");
   impl_->Init();
   ClusterSettings settings = GetClusterSettings();
   EXPECT_EQ(settings.datastoreAcquireThreshold, 30000000);
   EXPECT_EQ(settings.hostTimeoutSecs, 12);
   EXPECT_EQ(settings.hostTimeout, 12000000);
   EXPECT_EQ(settings.stateLogIntervalUS, 7000000);
   EXPECT_EQ(settings.masterConnectTimeoutMs, 4000);
   EXPECT_EQ(settings.datastoreHeartbeatCheckInterval, 20000000);
   EXPECT_EQ(settings.datastoreHeartbeatCheckCompletionTime, 26000000);
   EXPECT_EQ(settings.maxNotificationProcessingTime, 100000);
   EXPECT_EQ(settings.minPingTimerTimeUS, 2500);
   EXPECT_EQ(settings.powerOnListWriteInterval, 40000000);
   EXPECT_FALSE(settings.useSsl);
   EXPECT_EQ(settings.kvStoreFileName, "kv-file");
   EXPECT_EQ(settings.tcpPort, 8182);
   // This kernel refuses the file-system timeout option as unknown, which is silent.
   std::vector<std::string> warnings = Lines(kLogWarning);
   EXPECT_TRUE(std::none_of(warnings.begin(), warnings.end(),
                            [](const std::string &line) { return line.rfind("UW_PRCTL_SET_FSS_TIMEOUT", 0) == 0; }));
   // A first start has no files yet: said at info, no error.
   std::vector<std::string> infos = Lines(kLogInfo);
   EXPECT_TRUE(std::find(infos.begin(), infos.end(),
                         "Open of file " + (dir_ / "kv-file") + " failed: " + Brask::SystemErrorText(ENOENT)) !=
               infos.end());
   EXPECT_EQ(Count(kLogError, "Open of file " + (dir_ / "kv-file") + " failed: " + Brask::SystemErrorText(ENOENT)), 0u);
}

}  // namespace
