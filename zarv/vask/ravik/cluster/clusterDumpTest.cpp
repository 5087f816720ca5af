// The cluster manager's section of the state dump and its periodic summary line, over an agent
// whose roles the test sets by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterMainLoopTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"

namespace {

using namespace Vask::Cluster;
using namespace ClusterTesting;
using Brask::Ref;
using Brask::Service::kLogInfo;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using Vask::Notifications::DumpStateChange;

// Checks the cluster manager's dump and summary line by calling its handlers directly instead of
// waiting for a notification or timer. A test starts the agent, sets a role with Change, runs
// Pass, and only then reads the text, so each expectation describes the state after that pass. The
// dump tests compare text returned through a string writer. The summary test counts log lines
// under a clock it moves itself.
class DumpTest : public MainLoopTest {
protected:
   // The request carries the writer, and its text is read as soon as Handle returns, so the
   // handler has to finish writing within the call.
   std::string Dump(uint32_t reason) {
      Ref<Brask::StringWriter> text = Brask::CreateStringWriter();
      Ref<DumpStateChange> request(new DumpStateChange(text, reason));
      Vask::Notifications::Notification<DumpStateChange> notification(request);
      impl_->Handle(&notification);
      return text->GetString();
   }
   // The position of each text in order, failing at the first that is missing or out of order.
   void ExpectInOrder(const std::string &dump, const std::vector<std::string> &texts) {
      // Each search resumes past the end of the previous match, so a text listed twice needs two
      // occurrences. A failed ASSERT leaves only this helper; the calling test runs on.
      size_t at = 0;
      for (const std::string &text : texts) {
         const size_t found = dump.find(text, at);
         ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << dump;
         at = found + text.size();
      }
   }
};

TEST_F(DumpTest, AMasterWritesItsSectionInOrderAndTheNeighboursAfterIt) {
   StartAgent();
   Change(ClusterElection::kMaster, 17);
   Pass();
   impl_->RegisterDatastore(Brask::MakeRef<ClusterDatastore>(*impl_, "/vmfs/volumes/ds-1", ClusterDatastore::kNfs, ""));
   const std::string dump = Dump(DumpStateChange::kUser);
   // StartsWith fixes the opening lines with nothing between them, while the ordered check below
   // lets other lines stand between its texts.
   EXPECT_THAT(dump, StartsWith("\nMODULE=ClusterManager\n   hostId=host-1\n   ElectionInfo: state=Master id=17\n"
                                "   ravikTcpPort=8182\n"));
   // "_numThreads = " is listed once after each queue's heading, so the second match can't be the
   // first queue's line.
   ExpectInOrder(
      dump, {"   _ioWorkQueue\n", "      _numThreads = ", "   _ioRetryWorkQueue\n",
             "      _numThreads = ", "   poweredOnSetVersion=", "   Locally powered-on vms\n",
             "   clusterConfig version=", "   vmMetadata version=", "   Master for 0 seconds\n", "   addedAllHosts=0\n",
             "   Slaves (0):\n", "   Datastores (1):\n      Datastore @ path /vmfs/volumes/ds-1\n",
             "   ClusterElection:\n", "   ClusterPersistence:\n", "   ClusterPing:\n", "   MsgLib:\n"});
   EXPECT_THAT(dump, Not(HasSubstr("Bad IPs:")));
   EXPECT_THAT(dump, Not(HasSubstr("New slaves:")));
   // Same agent and role, only the reason differs: the user dump above had to contain this
   // heading, the isolation dump must leave it out.
   EXPECT_THAT(Dump(DumpStateChange::kIsolation), Not(HasSubstr("Locally powered-on vms")));
}

TEST_F(DumpTest, ASlaveWritesItsMasterAndTheConfirmOnlyWithAHandle) {
   StartAgent();
   Change(ClusterElection::kSlave, 5);
   Pass();
   std::string dump = Dump(DumpStateChange::kUser);
   EXPECT_THAT(dump, HasSubstr("   ElectionInfo: state=Slave id=5\n"));
   EXPECT_THAT(dump, HasSubstr("   Master: NULL\n"));
   EXPECT_THAT(dump, Not(HasSubstr("receivedMasterConfirm")));
   EXPECT_THAT(dump, Not(HasSubstr("Slaves (")));

   // The first Slave role came without a master handle. This second one passes a handle, which is
   // what brings out the address and confirm lines.
   Change(ClusterElection::kStartup, 6);
   Pass();
   Ref<RecordingConnection> toMaster(new RecordingConnection("127.0.0.2"));
   Change(ClusterElection::kSlave, 6, Ref<ClusterMaster>(new ClusterMaster(toMaster, "host-2")));
   Pass();
   std::string address;
   uint32_t port = 0;
   // The expected address and port are read back from the connection, so the check doesn't depend
   // on which port it reports.
   toMaster->GetPeerAddress(address, port);
   dump = Dump(DumpStateChange::kUser);
   EXPECT_THAT(dump, HasSubstr("   Master: hostid=host-2 ipAddr=" + address + " port=" + std::to_string(port) +
                               "\n   receivedMasterConfirm=0\n"));
}

TEST_F(DumpTest, BadAddressesAreListedWithTheirReasonsUnderOneHeading) {
   StartAgent();
   impl_->AddBadIP("127.0.0.5", ClusterManagerImpl::kInvalidCredentials);
   EXPECT_THAT(
      Dump(DumpStateChange::kUser),
      HasSubstr("   Bad IPs:\n   127.0.0.5 bad      Invalid Credentials for 0 seconds, last time 0 seconds ago\n"));
}

TEST_F(DumpTest, TheSummaryLineIsLoggedOncePerIntervalAndNamesNoMasterOffBothRoles) {
   StartAgent();
   // A clock that outlives the test: the pool's threads may still read the one they last saw.
   // It starts where the agent's construction left the real one.
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   // Advances by the difference: with the real clock at 5000000 and this one at 1000000, it moves
   // 4000000 and both agree before the swap.
   clock.Advance(Brask::System::GetMonotonicMicros() - clock.MonotonicMicros());
   Brask::System::ScopedClock scoped(clock);
   const std::string line =
      "hostId=host-1 state=Uninitialized master=None isolated=0 host-list-version=1 config-version=0 "
      "vm-metadata-version=0 slv-mst-tdiff-sec=0";
   impl_->LogStateSummary();
   EXPECT_EQ(0u, Count(kLogInfo, line)) << "the interval runs from construction";
   // One past the interval, so the line is due whether the limit itself counts or not. Of the two
   // calls that follow at the same time, only the first may log.
   clock.Advance(GetClusterSettings().stateLogInterval + 1);
   impl_->LogStateSummary();
   impl_->LogStateSummary();
   EXPECT_EQ(1u, Count(kLogInfo, line));

   // Not shown, yet the interval starts over.
   Brask::Service::SetLoggerLevel("Cluster", "warning", false);
   clock.Advance(GetClusterSettings().stateLogInterval + 1);
   impl_->LogStateSummary();
   // The level has to admit info lines again, or an unchanged count would prove nothing. With the
   // clock unmoved since the hidden call, a second line here would mean that call hadn't restarted
   // the interval.
   Brask::Service::SetLoggerLevel("Cluster", "trivia", false);
   impl_->LogStateSummary();
   EXPECT_EQ(1u, Count(kLogInfo, line));
}

}  // namespace
