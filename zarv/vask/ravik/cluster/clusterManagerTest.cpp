// The cluster manager's module start, its role records and the announcement of its change records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"

namespace {

using namespace Vask::Cluster;
using namespace Vask::Notifications;
using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using ZarvTesting::Eventually;

// Checks that the cluster manager subscribes to its notifications in a fixed order, takes over
// role changes in two steps, and hands events and slave changes on. ClusterRolesTest works on an
// instance of its own: ChangeElectionState only queues, and CheckChange then does the main loop's
// part, so a test must call both before it reads the new role. The last part sends change records
// through the process-wide listener lists and counts what arrives. The notifications module has to
// be started before anything subscribes.
bool Contains(const std::vector<std::string> &lines, const std::string &text) {
   return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// There is one listener list per change type, so T picks the list. The comparison is by address,
// after the caller's pointer has been converted to the handler base for T.
template <class T>
bool IsListener(NotificationHandler<T> *handler) {
   for (const auto &listener : NotificationList<T>::Instance().listeners) {
      if (listener.GetPtr() == handler) {
         return true;
      }
   }
   return false;
}

// The only test that makes the process-wide instance.
TEST(ClusterManagerModule, CreatePublishesBothReferencesAndListensToFiveChanges) {
   if (!PingTesting::CanOpenIcmp()) {
      GTEST_SKIP() << PingTesting::kNoIcmpReason;
   }
   ZarvTesting::Settings();
   StartNotificationsModule();
   // Both references must be empty at this point, which holds only while no earlier test in the
   // process has called Create.
   EXPECT_FALSE(ClusterManager::Get());
   EXPECT_FALSE(ClusterManagerImpl::GetImpl());
   // The capture starts before Create because the subscription lines are written during that call.
   Brask::Service::LogCapture capture;
   ASSERT_TRUE(ClusterManager::Create());
   Ref<ClusterManagerImpl> impl = ClusterManagerImpl::GetImpl();
   ASSERT_TRUE(impl);
   // The cast converts to the ClusterManager base, so both sides compare the address of the same
   // base part.
   EXPECT_EQ(ClusterManager::Get().GetPtr(), static_cast<ClusterManager *>(impl.GetPtr()));
   EXPECT_TRUE(IsListener<DsStateChange>(impl.GetPtr()));
   EXPECT_TRUE(IsListener<VmStateChange>(impl.GetPtr()));
   EXPECT_TRUE(IsListener<DumpStateChange>(impl.GetPtr()));
   EXPECT_TRUE(IsListener<ClusterConfigChange>(impl.GetPtr()));
   EXPECT_TRUE(IsListener<HostAgentCnxChange>(impl.GetPtr()));
   std::vector<std::string> order;
   for (const std::string &line : ZarvTesting::Texts(capture, kLogVerbose, "Default")) {
      // The election it makes subscribes too.
      if (line.rfind("Adding listener of type ", 0) == 0 && line.find("ClusterManagerImpl") != std::string::npos) {
         // The prefix is 24 characters long, so the type name starts at 24 and ends before the
         // next ": ". The "::" inside the name does not end it, as no space follows:
         // "Vask::Notifications::DsStateChange" comes out whole.
         order.push_back(line.substr(24, line.find(": ", 24) - 24));
      }
   }
   // Comparing vectors fixes the order of the subscriptions too, which the IsListener checks above
   // cannot show.
   EXPECT_EQ(order, (std::vector<std::string>{
                       "Vask::Notifications::DsStateChange", "Vask::Notifications::VmStateChange",
                       "Vask::Notifications::DumpStateChange", "Vask::Notifications::ClusterConfigChange",
                       "Vask::Notifications::HostAgentCnxChange"}));
   // The queues exist, with the names and workers they are made with.
   EXPECT_EQ(impl->GetMembershipQueue()->GetName(), "MembershipChangeNotificationQueue");
}

class ClusterRolesTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      StartNotificationsModule();
      impl_->Init();
   }

   // Does the main loop's step of taking over a queued election change. The slaves dropped by the
   // change are released when the list goes out of scope.
   void CheckChange() {
      ClusterManagerImpl::SlaveList dropped;
      impl_->CheckElectionStateChange(dropped);
   }

   // Made directly and not through Create, so each test has a manager of its own and the
   // process-wide references stay untouched.
   Ref<ClusterManagerImpl> impl_{Brask::MakeRef<ClusterManagerImpl>()};
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

TEST_F(ClusterRolesTest, TheElectionsEventsReachTheEventManagerWithThisHost) {
   // Discards events left by earlier tests, so that the count below covers this test alone.
   EventTesting::TakeEvents();
   // The host id the cluster manager learns is the one the event manager stamps.
   Brask::MakeRef<ClusterManagerFactory>()->SetHostId("host-12");
   Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
   event->eventTypeId = "com.example.election";
   impl_->LogEvent(event.GetPtr());
   impl_->LogEventAsync(event);
   // Both calls were given the same event object, and together they must leave exactly one entry.
   std::vector<Ref<Tamsk::Event::EventEx>> events = EventTesting::TakeEvents();
   // Stands before the ASSERT lines because those return early on failure; as a named object it
   // lasts until the test ends.
   EventTesting::ScopedEventHost cleared("");
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0]->eventTypeId, "com.example.election");
   ASSERT_TRUE(events[0]->host && events[0]->host->host);
   EXPECT_EQ(events[0]->host->host->GetId(), "host-12");
}

TEST_F(ClusterRolesTest, AnElectionChangeIsLoggedQueuedAndWakesTheMainLoop) {
   ZarvMutex *lock = impl_->GetClusterLock();
   std::atomic<bool> waiting{false};
   std::atomic<bool> woken{false};
   // The flag is set while the lock is held. Once the test sees it, the waiter either still holds
   // the lock or is already waiting, so the wake-up cannot be missed.
   std::thread waiter([&] {
      lock->Lock();
      waiting.store(true);
      // The change needs the lock, so it cannot come before this wait has released it.
      lock->Wait(0);
      woken.store(true);
      lock->Unlock();
   });
   ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
   impl_->ChangeElectionState(17, ClusterElection::kMaster, Ref<ClusterMaster>());
   waiter.join();
   EXPECT_TRUE(woken.load());
   // The line names the state first and then the election id given above, 17.
   EXPECT_TRUE(Contains(ZarvTesting::Texts(capture_, kLogInfo, "Cluster"), "Change election state to Master:17"));
   // Queued only: the main loop takes it over.
   EXPECT_EQ(impl_->GetElectionState(), ClusterElection::kUninitialized);
   CheckChange();
   EXPECT_EQ(impl_->GetElectionState(), ClusterElection::kMaster);
}

TEST_F(ClusterRolesTest, MasterAndSlavesAreOnlyGivenInTheirRoles) {
   Ref<ClusterMocks::MockMsgConnection> connection = Brask::MakeRef<ClusterMocks::MockMsgConnection>();
   Ref<ClusterMaster> master(new ClusterMaster(connection, "host-18"));
   Ref<ClusterSlave> other(new ClusterSlave(impl_.GetPtr(), 1, nullptr, nullptr, 3, 0));
   // The map starts with one entry, so a call that cleared or replaced the caller's map would be
   // noticed.
   ClusterManager::SlaveMap slaves{{"host-19", other}};
   Ref<ClusterMaster> got;

   impl_->GetSlaves(slaves);
   EXPECT_TRUE(Contains(ZarvTesting::Texts(capture_, kLogVerbose, "Cluster"), "GetSlaves: I am not master"));
   EXPECT_EQ(slaves.size(), 1u);

   impl_->ChangeElectionState(3, ClusterElection::kSlave, master);
   CheckChange();
   impl_->GetMaster(got);
   EXPECT_EQ(got.GetPtr(), master.GetPtr());
   EXPECT_EQ(got->GetHostId(), "host-18");

   // Off slave the handle is dropped and the caller's reference left alone.
   impl_->ChangeElectionState(4, ClusterElection::kMaster, master);
   // The change to master carried a handle as well, so the checks below show that the role decides
   // and not the argument.
   CheckChange();
   Ref<ClusterMaster> kept = master;
   impl_->GetMaster(kept);
   EXPECT_EQ(kept.GetPtr(), master.GetPtr());
   // Starting empty is what proves that no handle is held. The check on kept alone could not tell
   // an untouched reference from one filled with the same master.
   Ref<ClusterMaster> none;
   impl_->GetMaster(none);
   EXPECT_FALSE(none);
   // As master, the caller's entries stay and no line is written.
   size_t before = ZarvTesting::Texts(capture_, kLogVerbose, "Cluster").size();
   impl_->GetSlaves(slaves);
   EXPECT_EQ(slaves.size(), 1u);
   EXPECT_EQ(ZarvTesting::Texts(capture_, kLogVerbose, "Cluster").size(), before);
}

TEST_F(ClusterRolesTest, SlaveChangesAreQueuedAndAFailedSendMarksTheSlave) {
   Ref<Vask::HostInfo> info(new Vask::HostInfo());
   info->hostId = "host-19";
   // The slave takes its host id from this record, which the check on "host-19" below relies on.
   Ref<ClusterHostInfo> record(new ClusterHostInfo(info));
   Ref<ClusterSlave> slave(new ClusterSlave(impl_.GetPtr(), 1, nullptr, record, 3, 0));
   impl_->QueueSlaveStateChange(slave.GetPtr(), kSlavePartitioned);
   std::vector<Ref<ClusterManagerImpl::SlaveStateChange>> changes;
   // The same vector goes to both calls and must end up with both records in order, the
   // partitioned one at 0 and the unreachable one at 1.
   impl_->GetSlaveStateChanges(changes);
   ASSERT_EQ(changes.size(), 1u);
   EXPECT_EQ(changes[0]->slave.GetPtr(), slave.GetPtr());
   EXPECT_EQ(changes[0]->state, uint32_t(kSlavePartitioned));
   EXPECT_EQ(changes[0]->newSlave, 1);

   // With the ICMP phase on (the default), marking makes the slave unreachable and queues that.
   impl_->MarkSlaveUnreachable(slave.GetPtr());
   EXPECT_EQ(slave->GetState(), uint32_t(kSlaveUnreachable));
   EXPECT_TRUE(slave->GetProxiesReleased());
   EXPECT_EQ(slave->GetHostId(), "host-19");
   impl_->GetSlaveStateChanges(changes);
   ASSERT_EQ(changes.size(), 2u);
   EXPECT_EQ(changes[1]->state, uint32_t(kSlaveUnreachable));
}

TEST_F(ClusterRolesTest, TheMasterHandleSendsThroughItsConnection) {
   Ref<ClusterMocks::MockMsgConnection> connection = Brask::MakeRef<ClusterMocks::MockMsgConnection>();
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(4, 3));
   // Matching the pointer means that the very message passed in is sent, exactly once, and not a
   // copy.
   EXPECT_CALL(*connection, SendMsg(msg.GetPtr()));
   ClusterMaster master(connection, "host-18");
   master.SendMsg(msg.GetPtr());
}

// --- Change records ---------------------------------------------------------------------------

template <class T>
class CountingListener : public NotificationHandler<T>, public Brask::ObjectImpl {
public:
   void Handle(const Notification<T> *notification) override {
      // Calls counts deliveries and records counts what they carried, so two records in one
      // delivery would show as 1 and 2.
      ++calls;
      records += notification->changes.size();
      // Keeps the first record of the latest delivery; an empty delivery resets it. The reference
      // keeps the record alive after the announcement.
      last = notification->changes.empty() ? Ref<T>() : notification->changes[0];
   }
   int calls = 0;
   size_t records = 0;
   Ref<T> last;
};

// The listener is subscribed for this one announcement only. Taking it off again keeps it out of
// the process-wide list, and the counts are final when it is returned, so the record must have
// been delivered by then.
template <class T>
Ref<CountingListener<T>> AnnounceTo(T *record) {
   Ref<CountingListener<T>> listener = Brask::MakeRef<CountingListener<T>>();
   AddListener<T>(listener.GetPtr());
   Announce(record);
   RemoveListener<T>(listener.GetPtr());
   return listener;
}

TEST(ClusterNotifications, EachRecordReachesAListenerOnce) {
   ZarvTesting::Settings();
   StartNotificationsModule();
   Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   auto configListener = AnnounceTo(new ClusterConfigChange(config, Vask::ClusterOptions()));
   // The same pointer comes back, so the record refers to the config object and does not copy it.
   EXPECT_EQ(configListener->last->config.GetPtr(), config.GetPtr());
   Ref<Vask::KvStore> store(new Vask::KvStore());
   auto storeListener = AnnounceTo(new KvStoreChange(store));
   EXPECT_EQ(storeListener->last->store.GetPtr(), store.GetPtr());
   Ref<Vask::HostList> list(new Vask::HostList());
   auto membershipListener =
      AnnounceTo(new ClusterMembershipChange(Ref<Pektra::DataArray<Vask::HostInfo>>(list->GetHost())));
   auto compatListener = AnnounceTo(new CompatListChange());
   auto isolationListener = AnnounceTo(new IsolationChange(1));
   EXPECT_EQ(isolationListener->last->isolated, 1);
   CompleteClusterState state;
   // These are the defaults of a fresh state, read before any field is set.
   EXPECT_EQ(state.clusterState, 1);
   EXPECT_FALSE(state.quorum);
   state.slaveStates["host-19"] = 3;
   state.masterHostId = "host-17";
   auto stateListener = AnnounceTo(new CompleteClusterStateChange(state));
   // Held by value: a later change of the source leaves the record as it was.
   state.slaveStates.clear();
   EXPECT_EQ(stateListener->last->state.slaveStates.at("host-19"), 3);
   EXPECT_EQ(stateListener->last->state.masterHostId, "host-17");

   // The six kinds of record are checked in one loop: each announcement must give one call with
   // one record, so a double delivery and a missing one both fail.
   for (auto [calls, records] : {std::pair{configListener->calls, configListener->records},
                                 std::pair{storeListener->calls, storeListener->records},
                                 std::pair{membershipListener->calls, membershipListener->records},
                                 std::pair{compatListener->calls, compatListener->records},
                                 std::pair{isolationListener->calls, isolationListener->records},
                                 std::pair{stateListener->calls, stateListener->records}}) {
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(records, 1u);
   }
}

}  // namespace
