// The cluster manager's host list: the stored file, updates from the API and from the master,
// hosts sent as unknown, a changed fault domain, and this host's interfaces.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ClusterTesting::Host;
using ClusterTesting::List;
using ClusterTesting::TestFactory;
using ClusterTesting::Unknown;
using ClusterTesting::Xml;
using testing::_;

// Records the announced host lists by their hosts' ids.
class MembershipRecorder
    : public Vask::Notifications::NotificationHandler<Vask::Notifications::ClusterMembershipChange>,
      public Brask::ObjectImpl {
public:
   // One notification becomes one entry: the ids of all its changes, each followed by a space, so
   // two hosts read "host-1 host-2 ". A change without a host list adds nothing, and a
   // notification without hosts still leaves an empty entry.
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::ClusterMembershipChange> *n) override {
      std::string ids;
      for (const auto &change : n->changes) {
         if (change->hosts) {
            for (uint32_t i = 0; i < change->hosts->GetLength(); ++i) {
               ids += change->hosts->Get(i)->hostId + " ";
            }
         }
      }
      std::lock_guard<std::mutex> hold(lock);
      announced.push_back(ids);
   }
   // Returns a copy, so the test thread can compare it without holding the lock while further
   // lists arrive.
   std::vector<std::string> Announced() {
      std::lock_guard<std::mutex> hold(lock);
      return announced;
   }
   std::mutex lock;
   std::vector<std::string> announced;
};

// Runs a real manager on a factory that keeps its files in a temporary directory. A test starts as
// host-1 with an empty host list, and is skipped where ICMP can't be opened.
class ClusterHostListUpdateTest : public ZarvTesting::AppTest {
protected:
   ClusterHostListUpdateTest() { Vask::Notifications::StartNotificationsModule(); }
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      impl_->Init();
      impl_->GetMembershipQueue()->Start(true);
      // A skipped test leaves this false, and the destructor then doesn't wait for a queue that
      // was never started.
      started_ = true;
      impl_->SetHostId("host-1");
   }
   ~ClusterHostListUpdateTest() override {
      // A list taken listens on the cluster port, whose retry and port-check timers hold the
      // manager until the listener is closed, as the agent's shutdown does.
      impl_->CloseListener();
      // Lists are stored asynchronously in the directory that goes with the fixture, so a store
      // still under way has to finish first.
      EXPECT_TRUE(factory_->WaitStoresDone());
      // The announcement of the last list uses the factory, which goes with the fixture.
      EXPECT_TRUE(!started_ || ZarvTesting::Drained(*impl_->GetMembershipQueue()));
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   // Compares whole lines against everything captured so far: a line from an earlier step of the
   // same test also counts unless the capture was cleared.
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   // Puts a list in place past the version check of SetHostList, which lets a test go back from
   // version 4 to version 0.
   void Install(const std::string &faultDomainId, int64_t version, const std::vector<Ref<Vask::HostInfo>> &hosts) {
      Ref<Vask::HostList> list = List(faultDomainId, version, hosts);
      impl_->ReplaceHostList(ClusterHostList::Create(list, Xml(list)));
   }

   bool started_ = false;
   TempDir dir_;
   // Members go in reverse order: the manager before the factory it uses, and the factory before
   // the directory.
   Ref<TestFactory> factory_{Brask::MakeRef<TestFactory>(dir_.path() + "/")};
   Ref<ClusterManagerImpl> impl_{Brask::MakeRef<ClusterManagerImpl>(factory_)};
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

// Content that can't be used gives found 0 but no I/O error. Init tells the two apart: only an I/O
// error makes it report the local store to the election.
TEST_F(ClusterHostListUpdateTest, TheStoredFileIsTheHostIdALineFeedAndTheXml) {
   struct Case {
      std::string content;
      // Null where the line carries the parser's own message, which is checked by its start and
      // end after the loop.
      const char *line;
      int level;
      uint8_t found;
   };
   std::string xml = Xml(List("fd-1", 4, {Host("host-2", "192.0.2.2")}));
   // After the id and its line feed the first case has only white space left, so the list is
   // missing; in the third the id itself is blank. The one good file comes last, so the checks
   // after the loop see its list and id.
   Case cases[] = {
      {"host-7  \n\t ", "Missing host list", kLogError, 0},
      {"", "Couldn't open host list file hostlist", kLogWarning, 0},  // an empty file holds no data
      {"  \n", "Error reading host id while reading host list", kLogError, 0},
      {"host-7\n<not xml", nullptr, kLogError, 0},
      {"host-7\n" + xml, "Local host id is host-7", kLogInfo, 1},
   };
   for (const Case &c : cases) {
      dir_.Write("hostlist", c.content);
      // Neither 0 nor 1, so an output that the read leaves unwritten fails the comparison.
      uint8_t found = 9;
      uint32_t ioError = 9;
      impl_->ReadHostList("hostlist", found, ioError);
      EXPECT_EQ(found, c.found) << c.content;
      EXPECT_EQ(ioError, 0u);
      if (c.line != nullptr) {
         EXPECT_TRUE(Logged(c.level, c.line)) << c.content;
      }
   }
   std::vector<std::string> errors = Lines(kLogError);
   EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &line) {
      // 24 is the length of " while reading host list". The size is tested first because the
      // subtraction would wrap around on a shorter line.
      return line.rfind("Couldn't deserialize: ", 0) == 0 && line.size() > 24 &&
             line.compare(line.size() - 24, 24, " while reading host list") == 0;
   }));
   EXPECT_EQ(impl_->GetHostListVersion(), 4u);
   EXPECT_EQ(impl_->GetFaultDomainId(), "fd-1");
   std::string hostId;
   impl_->GetHostId(hostId);
   EXPECT_EQ(hostId, "host-7");
   EXPECT_EQ(factory_->eventHostId, "host-7");

   // A missing file.
   uint8_t found = 1;
   uint32_t ioError = 1;
   impl_->ReadHostList("absent", found, ioError);
   // found starts at 1 here, so the read has to write the 0 itself.
   EXPECT_EQ(found, 0);
   EXPECT_TRUE(Logged(kLogWarning, "Couldn't open host list file absent"));
}

TEST_F(ClusterHostListUpdateTest, ATakeStoresHandsOnAndAnnouncesInOrder) {
   Ref<MembershipRecorder> recorder = Brask::MakeRef<MembershipRecorder>();
   Vask::Notifications::AddListener<Vask::Notifications::ClusterMembershipChange>(recorder.GetPtr());
   EXPECT_CALL(*factory_->election, SetNewHostList(_)).Times(2);
   Ref<Vask::HostList> first = List("fd-1", 3, {Host("host-1", "192.0.2.1", "T1", {"vmk0", "vmk1"})});
   impl_->SetHostList(first.GetPtr());
   Ref<Vask::HostList> second =
      List("fd-1", 5, {Host("host-1", "192.0.2.1", "T1", {"vmk2"}), Host("host-2", "192.0.2.2", "T2")});
   impl_->SetHostList(second.GetPtr());
   // Only this host's interfaces from the latest list remain: vmk0 and vmk1 of the first list are
   // replaced, not added to.
   EXPECT_EQ(MsgLib::GetBindList(), std::vector<std::string>{"vmk2"});
   // Announcements are delivered through the membership queue, so the test has to wait for them.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return recorder->Announced().size() == 2; }));
   EXPECT_EQ(recorder->Announced(), (std::vector<std::string>{"host-1 ", "host-1 host-2 "}));
   // Without this wait the file could still hold version 3.
   ASSERT_TRUE(factory_->WaitStoresDone());
   EXPECT_EQ(ReadFileText(dir_ / "hostlist"), "host-1\n" + Xml(second));
   EXPECT_TRUE(Logged(kLogInfo, "Updating SSL Thumbprints"));
   EXPECT_TRUE(Logged(kLogInfo, "StoreDone Wrote hostlist version 5"));
   EXPECT_EQ(impl_->GetHostListVersion(), 5u);
   ClusterManager::HostMap hosts;
   impl_->GetHostMap(hosts);
   EXPECT_EQ(hosts.size(), 2u);
   // The copies are the caller's own.
   Ref<Vask::HostInfo> info;
   ASSERT_TRUE(impl_->GetHostInfo("host-2", info));
   info->hostName = "changed";
   Ref<Vask::HostInfo> again;
   ASSERT_TRUE(impl_->GetHostInfo("host-2", again));
   EXPECT_EQ(again->hostName, "host-2.example");
   EXPECT_FALSE(impl_->GetHostInfo("host-9", again));
   Vask::Notifications::RemoveListener<Vask::Notifications::ClusterMembershipChange>(recorder.GetPtr());
}

// Within one fault domain an equal or lower version is ignored. The exception is the empty list
// without a fault domain, which is taken at version 0 over an installed version 0.
TEST_F(ClusterHostListUpdateTest, VersionsDecideWhatIsTaken) {
   Install("fd-1", 4, {Host("host-1", "192.0.2.1")});
   EXPECT_CALL(*factory_->persistence, StoreDataAsync).Times(0);
   impl_->SetHostList(List("fd-1", 4, {}).GetPtr());
   impl_->SetHostList(List("fd-1", 3, {}).GetPtr());
   EXPECT_EQ(impl_->GetHostListVersion(), 4u);
   // Ends the ban on storing here, so the unconfiguring below isn't held to it.
   testing::Mock::VerifyAndClearExpectations(factory_->persistence.GetPtr());

   // Unconfiguring over version 0.
   Install("", 0, {Host("host-1", "192.0.2.1"), Host("host-2", "")});
   impl_->SetHostList(List("", 0, {}).GetPtr());
   // host-2 was installed with an empty address, so its line ends at the arrow.
   EXPECT_TRUE(Logged(kLogInfo,
                      "HA is being unconfigured. Cluster host list is host-1->host-1.example->192.0.2.1\n"
                      "host-2->host-2.example->\n"));
   ClusterManager::HostMap hosts;
   impl_->GetHostMap(hosts);
   EXPECT_TRUE(hosts.empty());
}

// The list's texts reach the log, the state dump and the stored file as they are: a control
// character in any of them refuses the whole list, which leaves the installed one in place.
TEST_F(ClusterHostListUpdateTest, AListWithAControlCharacterInAnyTextIsRefused) {
   Install("fd-1", 4, {Host("host-1", "192.0.2.1")});
   EXPECT_CALL(*factory_->persistence, StoreDataAsync).Times(0);
   EXPECT_CALL(*factory_->election, SetNewHostList(_)).Times(0);
   struct Case {
      // Changes the list or its second host in place; that host is index 1 in the expected field
      // names.
      std::function<void(Vask::HostList &, Vask::HostInfo &)> spoil;
      std::string field;
   };
   // The explicit length 6 keeps the zero byte and the x; read as a C string the text would end
   // after fd-1 and look valid. The bad address is index 1 because the host already has one, the
   // datastore index 0 because that array starts empty.
   const Case cases[] = {
      {[](Vask::HostList &, Vask::HostInfo &h) { h.hostName = "host-2.example\nBEGIN DUMP"; },
       "hostList.host[1].hostName"},
      {[](Vask::HostList &, Vask::HostInfo &h) { h.hostId = "host-2\r"; }, "hostList.host[1].hostId"},
      {[](Vask::HostList &l, Vask::HostInfo &) { l.faultDomainId = std::string("fd-1\0x", 6); },
       "hostList.faultDomainId"},
      {[](Vask::HostList &, Vask::HostInfo &h) { h.GetIpAddress()->Append("192.0.2.9\t"); },
       "hostList.host[1].ipAddress[1]"},
      {[](Vask::HostList &, Vask::HostInfo &h) { h.GetHeartbeatDatastore()->Append("/ds/\x7f"); },
       "hostList.host[1].heartbeatDatastore[0]"},
      {[](Vask::HostList &, Vask::HostInfo &h) { h.build = "\x1b[2J"; }, "hostList.host[1].build"},
   };
   for (const Case &c : cases) {
      // The error lines are compared as a whole vector below, so those of the previous case must
      // be gone.
      capture_.Clear();
      // Made anew for each case, since spoiling changes the object itself; the list refers to the
      // same host, so the change shows in it.
      Ref<Vask::HostInfo> second = Host("host-2", "192.0.2.2", "T2");
      Ref<Vask::HostList> list = List("fd-1", 5, {Host("host-1", "192.0.2.1"), second});
      c.spoil(*list, *second);
      try {
         impl_->SetHostList(list.GetPtr());
         ADD_FAILURE() << c.field << " was taken";
      } catch (const Pektra::Fault::InvalidArgument::Exception &e) {
         auto *fault = static_cast<Pektra::Fault::InvalidArgument *>(e.GetFault());
         ASSERT_TRUE(fault->invalidProperty.isSet) << c.field;
         EXPECT_EQ(fault->invalidProperty.value.text, c.field);
      }
      EXPECT_EQ(ZarvTesting::Texts(capture_, kLogError, "Default"),
                std::vector<std::string>{"Host list refused: " + c.field + " holds a control character"});
      EXPECT_EQ(impl_->GetHostListVersion(), 4u) << c.field;
   }
   // Printable texts beyond ASCII are names like any other.
   EXPECT_CALL(*factory_->persistence, StoreDataAsync).Times(1);
   // gmock tries the newest expectation first, so this one takes the call ahead of the earlier
   // Times(0), as does the one for the store.
   EXPECT_CALL(*factory_->election, SetNewHostList(_)).Times(1);
   Ref<Vask::HostInfo> named = Host("host-2", "192.0.2.2", "T2");
   // The two escaped bytes form one UTF-8 letter. Both lie above 0x7f, yet are negative as signed
   // char, where a plain "less than 0x20" test would refuse them.
   named->hostName = "h\xc3\xb6st-2.example";
   impl_->SetHostList(List("fd-1", 5, {Host("host-1", "192.0.2.1"), named}).GetPtr());
   EXPECT_EQ(impl_->GetHostListVersion(), 5u);
}

TEST_F(ClusterHostListUpdateTest, AnotherFaultDomainIsTakenOnlyFromTheApiAndEmptiesTheOldDomainsData) {
   Install("fd-1", 7, {Host("host-1", "192.0.2.1")});
   impl_->ClusterConfig()->faultDomainId = "fd-1";
   // The versions are not zero, so that the reset to 0 further down can be seen.
   impl_->ClusterConfig()->version = 3;
   impl_->VmMetadata()->faultDomainId = "fd-1";
   impl_->VmMetadata()->version = 2;
   std::string text = Xml(List("fd-2", 1, {Host("host-1", "192.0.2.1")}));
   // Calls the handler that Init registers for incoming host lists, with the XML as raw bytes and
   // no closing zero in the size.
   impl_->NewHostList(0, 1, reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()), false,
                      0);
   EXPECT_TRUE(Logged(kLogInfo, "ignoring update because new faultDomainId fd-2 does not match mine(fd-1)"));
   EXPECT_EQ(impl_->GetFaultDomainId(), "fd-1");

   EXPECT_CALL(*factory_->election, SetPersistentVersion(1, 0));
   EXPECT_CALL(*factory_->election, SetPersistentVersion(2, 0));
   // Version 1 is taken over version 7, because versions are compared only within one fault
   // domain.
   impl_->SetHostList(List("fd-2", 1, {Host("host-1", "192.0.2.1")}).GetPtr());
   EXPECT_EQ(impl_->GetFaultDomainId(), "fd-2");
   EXPECT_EQ(impl_->GetHostListVersion(), 1u);
   EXPECT_EQ(impl_->GetClusterConfigVersion(), 0u);
   EXPECT_EQ(impl_->GetVmMetadataVersion(), 0u);
   EXPECT_TRUE(Logged(kLogVerbose, "Fault domain id changed from fd-1 to fd-2"));
}

// An unknown host is looked up by id in the installed list. host-2 is there and keeps its
// thumbprint and address, taking only the new state; host-8 and host-9 are not and drop out.
// host-1 goes because the new list doesn't name it.
TEST_F(ClusterHostListUpdateTest, HostsSentAsUnknownKeepTheKnownRecordOrLeave) {
   Install("fd-1", 1, {Host("host-1", "192.0.2.1", "T1"), Host("host-2", "192.0.2.2", "T2")});
   // The two hosts to drop stand side by side, so a removal that skipped the entry after a removed
   // one would leave host-9 in.
   impl_->SetHostList(
      List("fd-1", 2, {Unknown("host-8"), Unknown("host-9"), Unknown("host-2"), Host("host-3", "192.0.2.3")}).GetPtr());
   Ref<Vask::HostList> list;
   impl_->GetHostList(list);
   ASSERT_EQ(list->host->GetLength(), 2u);
   EXPECT_EQ(list->host->Get(0)->hostId, "host-2");
   EXPECT_EQ(list->host->Get(0)->sslThumbprint, "T2");
   EXPECT_EQ(list->host->Get(0)->ipAddress->GetValues(), std::vector<std::string>{"192.0.2.2"});
   EXPECT_EQ(list->host->Get(0)->hostInfoState.value, "UNKNOWN");
   EXPECT_EQ(list->host->Get(1)->hostId, "host-3");
}

TEST_F(ClusterHostListUpdateTest, ATakenListLiftsTheBadReasonsOfTheHostsItChanges) {
   Install("fd-1", 1,
           {Host("host-1", "192.0.2.1", "T1"), Host("host-2", "192.0.2.2", "T2-old"), Host("host-3", "192.0.2.3", "T3"),
            Host("host-5", "192.0.2.5", "T5")});
   // Two of these addresses belong to no installed host yet; their marks are already there when
   // the next list brings host-5 and host-9 to them.
   for (const char *address : {"192.0.2.2", "192.0.2.3", "192.0.2.6", "192.0.2.9"}) {
      impl_->AddBadIP(address, ClusterManagerImpl::kInvalidCredentials);
   }
   // Connections that failed on the old thumbprint are counted unreachable too.
   for (const char *address : {"192.0.2.2", "192.0.2.2", "192.0.2.3", "192.0.2.3"}) {
      impl_->MarkUnreachable(address);
   }
   // -1 stands for an address without a bad reason; the conditional widens the reason to int.
   auto bad = [this](const char *address) {
      uint8_t reason = 9;
      return impl_->IsBadIP(address, reason) ? reason : -1;
   };

   // A list that is not taken changes no trust.
   impl_->SetHostList(List("fd-1", 1, {Host("host-3", "192.0.2.3", "T3-new")}).GetPtr());
   // Version 1 is already installed, so the list with T3-new is ignored and the mark stays.
   EXPECT_EQ(bad("192.0.2.3"), ClusterManagerImpl::kInvalidCredentials);

   impl_->SetHostList(
      List("fd-1", 2,
           {Host("host-1", "192.0.2.1", "T1"), Host("host-2", "192.0.2.2", "T2"), Host("host-3", "192.0.2.3", "T3"),
            Host("host-5", "192.0.2.6", "T5"), Host("host-9", "192.0.2.9", "T9")})
         .GetPtr());
   struct Case {
      const char *address;
      int reason;
      const char *why;
   };
   const Case cases[] = {
      {"192.0.2.2", -1, "a new thumbprint: what failed under the old one is lifted"},
      {"192.0.2.3", ClusterManagerImpl::kInvalidCredentials, "the same record"},
      {"192.0.2.6", -1, "a new address"},
      {"192.0.2.9", -1, "a host new to the list"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(bad(c.address), c.reason) << c.address << ": " << c.why;
   }
   impl_->ClearBadIP("192.0.2.3", ClusterManagerImpl::kInvalidCredentials);
   // Invalid credentials are reported ahead of an unreachable count, so the two marks set above
   // show only once the credentials are cleared. For host-2 both were lifted, hence its -1.
   EXPECT_EQ(bad("192.0.2.3"), ClusterManagerImpl::kUnreachableIP) << "the same record keeps its unreachable count";
}

// GetLocalSkarnics adds to the caller's vector without clearing it or dropping duplicates; a
// caller that wants just the current interfaces passes an empty one, as Init does.
TEST_F(ClusterHostListUpdateTest, LocalInterfacesAreAppended) {
   std::vector<std::string> nics{"x"};
   // No list is installed yet, so host-1 isn't found: that gives a warning and leaves the vector
   // as it was.
   impl_->GetLocalSkarnics(nics);
   EXPECT_EQ(nics, std::vector<std::string>{"x"});
   EXPECT_TRUE(Logged(kLogWarning, "No skarnic found for localhost"));
   Install("fd-1", 1, {Host("host-1", "192.0.2.1", "", {"vmk0", "vmk1"})});
   impl_->GetLocalSkarnics(nics);
   impl_->GetLocalSkarnics(nics);
   EXPECT_EQ(nics, (std::vector<std::string>{"x", "vmk0", "vmk1", "vmk0", "vmk1"}));
   EXPECT_TRUE(Logged(kLogVerbose, "Including skarnic vmk1 for localhost host-1"));
}

}  // namespace
