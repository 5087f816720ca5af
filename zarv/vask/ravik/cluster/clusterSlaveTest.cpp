#include "zarv/vask/ravik/cluster/clusterSlave.h"

#include <endian.h>

#include <cstring>
#include <functional>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/cluster/mockMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using testing::_;
using testing::NiceMock;
using ZarvTesting::Texts;

using ZarvCommon::kMillisecond;
using ZarvCommon::kSecond;

Ref<ClusterHostInfo> Record(const std::vector<std::string> &addresses, const std::vector<std::string> &macs,
                            const std::vector<std::string> &datastores) {
   Ref<Vask::HostInfo> info(new Vask::HostInfo());
   info->hostId = "host-17";
   info->mac = Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(macs));
   info->heartbeatDatastore = Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(datastores));
   std::vector<Ref<HostAddrInfo>> resolved;
   for (const std::string &address : addresses) {
      resolved.push_back(PingTesting::Address(address));
   }
   Ref<ClusterHostInfo> record(new ClusterHostInfo(info));
   record->addresses = resolved;
   return record;
}

// A master's view of one slave on the simulated clock: the cluster manager's operations are the
// shared mock, recording what the slave asks of it in one list of events; the slave's connection
// records what it is sent. Replies of the real pinger are not routed: tests report ICMP answers.
class SlaveLivenessTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << "the slave's pinger needs ICMP sockets: root or a net.ipv4.ping_group_range that admits "
                         "this process";
      }
      _installed = std::make_unique<Brask::System::ScopedClock>(_clock);
      _ping = ClusterPing::Create({});
      ON_CALL(*_manager, GetPing()).WillByDefault([this] { return _ping; });
      ON_CALL(*_manager, GetPingReplyCallback()).WillByDefault([] {
         return HostPinger::Callback([](HostPinger *, const std::string &, const std::string &, uint64_t) {});
      });
      ON_CALL(*_manager, GetSlaveLivenessSettings()).WillByDefault([this] { return settings; });
      ON_CALL(*_manager, QueueSlaveStateChange(_, _)).WillByDefault([this](ClusterSlave *, uint32_t state) {
         Event(std::string("state:") + SlaveStateToString(state));
      });
      ON_CALL(*_manager, MarkSlaveUnreachable(_)).WillByDefault([](ClusterSlave *slave) {
         slave->MarkUnreachableOrDead();
      });
      ON_CALL(*_manager, StartHBDatastoreChecking(_, _)).WillByDefault([this](const std::string &ds, ClusterSlave *) {
         Event("start:" + ds);
         return refused != ds;
      });
      ON_CALL(*_manager, StopHBDatastoreChecking(_, _)).WillByDefault([this](const std::string &ds, ClusterSlave *) {
         Event("stop:" + ds);
      });
      ON_CALL(*_manager, ReleaseSlaveProxies(_)).WillByDefault([this](ClusterSlave *) { Event("release"); });
      ON_CALL(*_connection, SendMsg(_)).WillByDefault([this](MsgLib::Msg *msg) {
         if (failSends) {
            throw Brask::IOException("Broken pipe");
         }
         std::lock_guard<std::mutex> hold(_mutex);
         _sent.emplace_back(msg->GetType(), std::string(msg->GetBody(), msg->GetBodyLength()));
      });
      ON_CALL(*_connection, GetPeerAddress(_, _)).WillByDefault([](std::string &address, uint32_t &port) {
         address = "10.0.0.17";
         port = 8182;
      });
   }
   void TearDown() override {
      if (_slave) {
         _slave->StopHeartbeatChecks();
         _slave.Reset();
      }
      _ping.Reset();
      _installed.reset();
   }

   ClusterSlave &MakeSlave(const Ref<ClusterHostInfo> &record, bool connected = true, const uint8_t *uuid = nullptr) {
      _slave =
         Ref<ClusterSlave>(new ClusterSlave(_manager.GetPtr(), 1, connected ? Ref<MsgConnection>(_connection) : nullptr,
                                            record, 3, _clock.MonotonicMicros(), uuid));
      return *_slave;
   }
   // Moves the clock and runs one pass.
   void Pass(int64_t micros) {
      _clock.Advance(micros);
      _slave->Check();
   }
   void Event(const std::string &event) {
      std::lock_guard<std::mutex> hold(_mutex);
      _events.push_back(event);
   }
   std::vector<std::string> TakeEvents() {
      std::lock_guard<std::mutex> hold(_mutex);
      return std::exchange(_events, {});
   }
   std::vector<uint32_t> SentTypes() {
      std::lock_guard<std::mutex> hold(_mutex);
      std::vector<uint32_t> types;
      for (const auto &sent : _sent) {
         types.push_back(sent.first);
      }
      return types;
   }
   std::vector<std::pair<uint32_t, std::string>> Sent() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _sent;
   }
   size_t Count(const std::string &text, int level = kLogVerbose) {
      std::vector<std::string> texts = Texts(_capture, level, "Cluster");
      return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
   }
   // Lines that carry an exception: its type, text and backtrace stand between prefix and suffix.
   size_t CountWithException(const std::string &prefix, const std::string &what, const std::string &suffix) {
      size_t count = 0;
      for (const std::string &text : Texts(_capture, kLogError, "Cluster")) {
         if (text.rfind(prefix, 0) == 0 && text.find("(" + what + ")") != std::string::npos &&
             text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            ++count;
         }
      }
      return count;
   }
   uint32_t PingerInterval() { return _slave->GetPinger()->GetInterval(); }
   bool PingerRunning() { return _slave->GetPinger()->IsRunning(); }
   // Marks the slave unreachable and lets the ICMP phase run out in silence.
   void EndIcmpPhaseInSilence() {
      _slave->MarkUnreachableOrDead();
      Pass(0);
      Pass(settings.icmpPingTimeout + 1);
   }

   SlaveLivenessSettings settings;
   std::string refused;  // a datastore that will not check the slave
   bool failSends = false;
   Brask::Service::LogCapture _capture{{"Cluster"}};
   Brask::System::SimulatedClock &_clock = ZarvTesting::NewClock();
   std::unique_ptr<Brask::System::ScopedClock> _installed;
   Ref<ClusterPing> _ping;
   Ref<NiceMock<ClusterMocks::MockClusterManagerServices>> _manager =
      Brask::MakeRef<NiceMock<ClusterMocks::MockClusterManagerServices>>();
   Ref<NiceMock<ClusterMocks::MockMsgConnection>> _connection =
      Brask::MakeRef<NiceMock<ClusterMocks::MockMsgConnection>>();
   Ref<ClusterSlave> _slave;
   std::mutex _mutex;
   std::vector<std::string> _events;
   std::vector<std::pair<uint32_t, std::string>> _sent;
};

TEST_F(SlaveLivenessTest, UnansweredHeartbeatStartsDatastoreChecksThenTimesOut) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {"00:50:56:00:00:17"}, {"/dunmar/volumes/ds1"}));
   slave.Check();
   EXPECT_EQ(SentTypes(), std::vector<uint32_t>{kHeartbeatMsg});
   for (int second = 1; second <= 3; ++second) {
      Pass(kSecond);
   }
   EXPECT_EQ(Count("Heartbeat still pending for slave @ host-17"), 3u);
   EXPECT_TRUE(TakeEvents().empty());
   Pass(kSecond);  // 4 s: more than 3 s pending
   EXPECT_EQ(TakeEvents(), std::vector<std::string>{"start:/dunmar/volumes/ds1"});
   EXPECT_TRUE(slave.IsDatastoreChecking());
   for (int second = 5; second <= 10; ++second) {
      Pass(kSecond);
   }
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveLive));
   EXPECT_EQ(Count("Timeout for slave @ host-17", kLogError), 0u);
   Pass(kSecond);  // 11 s: more than 10 s without an answer
   EXPECT_EQ(Count("Timeout for slave @ host-17", kLogError), 1u);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
   EXPECT_TRUE(slave.IsIcmpPinging());
   // The pass that timed out went on into the ICMP phase: the pinger runs at the ICMP interval.
   EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"state:RAVIKUnreachable", "release"}));
   EXPECT_TRUE(PingerRunning());
   EXPECT_EQ(PingerInterval(), uint32_t(kSecond));
   EXPECT_EQ(SentTypes(), std::vector<uint32_t>{kHeartbeatMsg});  // one heartbeat, never answered
}

TEST_F(SlaveLivenessTest, AnsweredHeartbeatsKeepTheSlaveLiveAndStopEarlyChecks) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1"}));
   slave.Check();
   Pass(4 * kSecond);  // pending for 4 s: checks start
   EXPECT_TRUE(slave.IsDatastoreChecking());
   slave.HeartbeatReplied();
   TakeEvents();
   Pass(kSecond);
   EXPECT_FALSE(slave.IsDatastoreChecking());
   EXPECT_EQ(TakeEvents(), std::vector<std::string>{"stop:ds1"});
   for (int i = 0; i < 30; ++i) {
      slave.HeartbeatReplied();
      Pass(kSecond);
   }
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveLive));
   EXPECT_EQ(SentTypes().size(), 32u);  // one heartbeat per pass once the previous one was answered
}

TEST_F(SlaveLivenessTest, WithoutIcmpPhaseASilentSlaveIsDeadWithChecksStoppedFirst) {
   settings.icmpPingTimeout = 0;
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1"}));
   slave.Check();
   Pass(4 * kSecond);
   EXPECT_TRUE(slave.IsDatastoreChecking());
   TakeEvents();
   Pass(7 * kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
   EXPECT_EQ(Count("Marking slave host-17 as dead"), 1u);
   EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"stop:ds1", "state:Dead", "release"}));
   EXPECT_FALSE(slave.IsDatastoreChecking());
   EXPECT_FALSE(slave.IsIcmpPinging());
   // Dead slaves are pinged at the dead interval.
   EXPECT_TRUE(PingerRunning());
   EXPECT_EQ(PingerInterval(), uint32_t(10 * kSecond));
}

TEST_F(SlaveLivenessTest, IcmpAnswersKeepTheSlaveUnreachableWithDatastoreChecks) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1"}));
   slave.MarkUnreachableOrDead();
   for (int second = 0; second < 60; ++second) {
      Pass(kSecond);
      slave.IcmpReplied();
   }
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
   EXPECT_TRUE(slave.IsIcmpPinging());
   EXPECT_TRUE(slave.IsDatastoreChecking());
   EXPECT_EQ(Count("Beginning ICMP pings every 1000000 microseconds to host-17"), 1u);
   // No datastore decision is taken while the slave answers ICMP, however long its heartbeat files
   // stay unchanged.
   EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"state:RAVIKUnreachable", "release", "start:ds1"}));
}

TEST_F(SlaveLivenessTest, WithoutHeartbeatDatastoresDeadFiveSecondsAfterTheLastAnswer) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {}));
   slave.MarkUnreachableOrDead();
   Pass(0);
   Pass(3 * kSecond);
   slave.IcmpReplied();  // the last answer
   Pass(5 * kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
   Pass(1);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
   EXPECT_EQ(Count("Waited 5 seconds for icmp ping reply for host host-17"), 1u);
   EXPECT_EQ(Count("No datastore heartbeat checking => Dead"), 1u);
   EXPECT_FALSE(slave.IsIcmpPinging());
   EXPECT_EQ(PingerInterval(), uint32_t(10 * kSecond));
   EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"state:RAVIKUnreachable", "release", "state:Dead"}));
}

TEST_F(SlaveLivenessTest, DeadSlaveThatAnswersIsUnreachableAndPingedEachSecond) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {}));
   EndIcmpPhaseInSilence();
   ASSERT_EQ(slave.GetState(), uint32_t(kSlaveDead));
   Pass(30 * kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
   slave.IcmpReplied();
   Pass(kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
   EXPECT_EQ(Count("Dead slave host-17 responded to icmp ping - going to RAVIKUnreachable"), 1u);
   EXPECT_FALSE(PingerRunning());
   Pass(kSecond);
   EXPECT_TRUE(PingerRunning());
   EXPECT_EQ(PingerInterval(), uint32_t(kSecond));
   // Silent again: dead again.
   Pass(6 * kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
}

TEST_F(SlaveLivenessTest, SilentDatastoresDeclareDeathAndStopBeingWatchedAfterAnHour) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1"}));
   EndIcmpPhaseInSilence();  // 6 s of silence
   EXPECT_EQ(Count("Checking for Partition"), 1u);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
   EXPECT_FALSE(PingerRunning());
   Pass(10 * kSecond - 1);  // 15 s since checking began: not more than 15
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
   Pass(1);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
   EXPECT_EQ(Count("Waited 15 seconds for disk heartbeat for host host-17 - declaring dead"), 1u);
   EXPECT_TRUE(slave.IsDatastoreChecking());
   Pass(3600 * kSecond);
   EXPECT_TRUE(slave.IsDatastoreChecking());
   TakeEvents();
   Pass(1);
   EXPECT_EQ(Count("No heartbeat for host-17 for 3600 seconds - stop checking for partition"), 1u);
   EXPECT_FALSE(slave.IsDatastoreChecking());
   EXPECT_EQ(TakeEvents(), std::vector<std::string>{"stop:ds1"});
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
}

TEST_F(SlaveLivenessTest, NoWatchAfterDeathStopsTheChecksAtDeath) {
   settings.afterDeathHeartbeatTimeout = 0;
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1"}));
   EndIcmpPhaseInSilence();
   TakeEvents();
   Pass(10 * kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
   EXPECT_FALSE(slave.IsDatastoreChecking());
   EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"state:Dead", "stop:ds1"}));
}

TEST_F(SlaveLivenessTest, DatastoreHeartbeatMeansPartitionedAlsoAfterDeath) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1"}));
   slave.MarkUnreachableOrDead();
   Pass(0);
   slave.DatastoreHeartbeatSeen();
   Pass(kSecond);
   // Not while the ICMP phase runs.
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
   Pass(5 * kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlavePartitioned));

   // A partitioned slave whose heartbeat stops is declared dead; its heartbeat coming back makes it
   // partitioned again, with the checks restarted.
   Pass(16 * kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
   TakeEvents();
   slave.DatastoreHeartbeatSeen();
   Pass(kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlavePartitioned));
   EXPECT_EQ(Count("Slave host-17 heartbeating again => Dead to Partitioned"), 1u);
   EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"state:Partitioned", "stop:ds1", "start:ds1"}));
   EXPECT_TRUE(slave.IsDatastoreChecking());
}

// A master that did not run for a while (its process stopped, its loop held up) asked its slave
// nothing and read nothing from it: each time-out counts only the time the master ran before and
// after, the wait for a datastore heartbeat starts again at the return, and a time taken after the
// return stays as it is. The verdicts still come once that time is up.
TEST_F(SlaveLivenessTest, AStallOfTheMasterIsNoSilenceOfTheSlave) {
   constexpr int64_t kStall = 25 * kSecond;
   // What happened while the master still ran.
   auto pendingFor4s = [this](ClusterSlave &slave) {
      slave.Check();
      Pass(4 * kSecond);
   };
   auto answered1sAgo = [this](ClusterSlave &slave) {
      slave.MarkUnreachableOrDead();
      Pass(0);
      Pass(3 * kSecond);
      slave.IcmpReplied();
      Pass(kSecond);
   };
   auto waited7s = [this](ClusterSlave &) {
      EndIcmpPhaseInSilence();
      Pass(2 * kSecond);
   };
   const struct {
      const char *name;
      std::vector<std::string> datastores;
      std::function<void(ClusterSlave &)> before;
      bool replyOnReturn;  // the slave's heartbeat reply is read on the return, before the pass
      int64_t after;  // how long the state then holds once the master runs again
      uint32_t held;
      uint32_t then;
   } cases[] = {
      {"a heartbeat unanswered for 4 s", {}, pendingFor4s, false, 6 * kSecond, kSlaveLive, kSlaveUnreachable},
      {"a reply read on the return", {}, pendingFor4s, true, 10 * kSecond, kSlaveLive, kSlaveUnreachable},
      {"1 s after the last ICMP answer", {}, answered1sAgo, false, 4 * kSecond, kSlaveUnreachable, kSlaveDead},
      {"7 s into the datastore wait", {"ds1"}, waited7s, false, 15 * kSecond, kSlaveUnreachable, kSlaveDead},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, c.datastores));
      c.before(slave);
      ASSERT_EQ(slave.GetState(), c.held);
      _clock.Advance(kStall);
      if (c.replyOnReturn) {
         slave.HeartbeatReplied();
      }
      slave.SkipStall(kStall);
      Pass(0);
      Pass(c.after);
      EXPECT_EQ(slave.GetState(), c.held);
      Pass(1);
      EXPECT_EQ(slave.GetState(), c.then);
      slave.StopHeartbeatChecks();
   }
}

// A stop of the master does not start the datastore wait again: the wait counts the time the
// master ran, and once that is up the slave is Dead at the first read begun after the return. A
// read begun before the stop tells nothing of the time after it; with no read at all, the verdict
// waits one whole wait past the return.
TEST_F(SlaveLivenessTest, AStallKeepsTheDatastoreWaitAndWaitsForAReadAfterIt) {
   constexpr int64_t kStall = 25 * kSecond;
   const struct {
      const char *name;
      bool readBefore;  // a read begun before the stop ends after it
      bool readAfter;
      int64_t held;  // how long the slave then stays Unreachable
   } cases[] = {
      {"a read begun after the return", false, true, 8 * kSecond - 1},
      {"a read begun before the stop", true, false, 15 * kSecond},
      {"no read", false, false, 15 * kSecond},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1"}));
      EndIcmpPhaseInSilence();
      Pass(2 * kSecond);  // 7 s into the wait
      const uint64_t before = static_cast<uint64_t>(_clock.MonotonicMicros());
      _clock.Advance(kStall);
      slave.SkipStall(kStall);
      if (c.readBefore) {
         slave.DatastoreHeartbeatRead(before);
      }
      if (c.readAfter) {
         slave.DatastoreHeartbeatRead(static_cast<uint64_t>(_clock.MonotonicMicros()));
      }
      Pass(0);
      Pass(c.held);
      EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
      Pass(1);
      EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
      slave.StopHeartbeatChecks();
   }
}

// Stops that come more often than the datastore wait lasts (3.5 s after every 1.5 s of running):
// with a read after each, the slave is Dead once the master has run for the wait; with reads that
// never end, once it has run for a whole wait past the first stop.
TEST_F(SlaveLivenessTest, StopsMoreOftenThanTheDatastoreWaitStillEndIt) {
   constexpr int64_t kStop = 3500 * kMillisecond;
   for (const bool reads : {true, false}) {
      SCOPED_TRACE(reads ? "a read after each stop" : "no read ends");
      ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1"}));
      EndIcmpPhaseInSilence();  // 5 s into the wait
      int64_t ran = settings.icmpPingTimeout;
      while (slave.GetState() != uint32_t(kSlaveDead) && ran < 4 * settings.datastoreHeartbeatTimeout) {
         _clock.Advance(kStop);
         slave.SkipStall(kStop);
         if (reads) {
            slave.DatastoreHeartbeatRead(static_cast<uint64_t>(_clock.MonotonicMicros()));
         }
         Pass(0);
         for (int i = 0; i < 3 && slave.GetState() != uint32_t(kSlaveDead); ++i) {
            Pass(500 * kMillisecond);
            ran += 500 * kMillisecond;
         }
      }
      EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
      const int64_t bound = reads ? settings.datastoreHeartbeatTimeout
                                  : settings.icmpPingTimeout + settings.datastoreHeartbeatTimeout;
      EXPECT_LE(ran, bound + 500 * kMillisecond);
      EXPECT_GT(ran, bound - 500 * kMillisecond);
      slave.StopHeartbeatChecks();
   }
}

TEST_F(SlaveLivenessTest, RecordChangesRestartOrExtendTheChecks) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {"00:50:56:00:00:17"}, {"ds1", "ds2"}));
   slave.MarkUnreachableOrDead();
   Pass(0);
   EXPECT_EQ(slave.GetHeartbeatDatastores(), (std::vector<std::string>{"ds1", "ds2"}));
   TakeEvents();

   // A new datastore starts only itself; a dropped one stops only itself.
   slave.UpdateHostRecord(Record({"203.0.113.9"}, {"00:50:56:00:00:17"}, {"ds2", "ds3"}));
   EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start:ds3", "stop:ds1"}));
   EXPECT_EQ(slave.GetHeartbeatDatastores(), (std::vector<std::string>{"ds2", "ds3"}));

   // Another MAC restarts every check.
   slave.UpdateHostRecord(Record({"203.0.113.9"}, {"00:50:56:00:00:18"}, {"ds2", "ds3"}));
   std::vector<std::string> events = TakeEvents();
   ASSERT_EQ(events.size(), 4u);
   EXPECT_EQ(std::set<std::string>(events.begin(), events.begin() + 2),
             (std::set<std::string>{"stop:ds2", "stop:ds3"}));
   EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
             (std::vector<std::string>{"start:ds2", "start:ds3"}));
   EXPECT_EQ(Count("Mac 00:50:56:00:00:17 not present in new mac list"), 1u);
   EXPECT_TRUE(slave.IsDatastoreChecking());
}

TEST_F(SlaveLivenessTest, RefusedDatastoreIsOfferedAgain) {
   refused = "ds2";
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {"ds1", "ds2"}));
   slave.MarkUnreachableOrDead();
   Pass(0);
   EXPECT_EQ(slave.GetHeartbeatDatastores(), std::vector<std::string>{"ds1"});
   TakeEvents();
   refused.clear();
   Pass(kSecond);
   EXPECT_EQ(TakeEvents(), std::vector<std::string>{"start:ds2"});
   EXPECT_EQ(slave.GetHeartbeatDatastores(), (std::vector<std::string>{"ds1", "ds2"}));
}

TEST_F(SlaveLivenessTest, LiveSlaveGetsTheMastersWallClockEveryTenMinutes) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {}));
   for (int pass = 0; pass < 260; ++pass) {  // 1300 s
      slave.HeartbeatReplied();
      Pass(5 * kSecond);
   }
   std::vector<int64_t> stamps;
   for (const auto &sent : Sent()) {
      if (sent.first == kTimestampMsg) {
         ASSERT_EQ(sent.second.size(), 8u);
         uint64_t wall;
         std::memcpy(&wall, sent.second.data(), 8);
         stamps.push_back(static_cast<int64_t>(le64toh(wall)));
      }
   }
   // The clock starts at 1 s: the first stamp goes once 600 s have passed since time 0, the next
   // 600 s later.
   ASSERT_EQ(stamps.size(), 2u);
   int64_t wallAtZero = _clock.WallMicros() - _clock.MonotonicMicros();
   EXPECT_EQ(stamps[0] - wallAtZero, 601 * kSecond);
   EXPECT_EQ(stamps[1] - stamps[0], 605 * kSecond);
}

TEST_F(SlaveLivenessTest, FailedSendsMarkTheSlave) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {}));
   failSends = true;
   slave.Check();
   EXPECT_EQ(CountWithException("Error ", "Broken pipe", " sending message to slave @ host-17"), 1u);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));

   // Another module's failed send marks the connection dead for the next pass.
   ClusterSlave &other = MakeSlave(Record({"203.0.113.9"}, {}, {}));
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(0, 30));
   EXPECT_THROW(other.SendMsg(msg.GetPtr()), Brask::IOException);
   EXPECT_EQ(other.GetState(), uint32_t(kSlaveLive));
   other.Check();
   EXPECT_EQ(Count("Dead connection for slave @ host-17", kLogError), 1u);
   EXPECT_EQ(other.GetState(), uint32_t(kSlaveUnreachable));
}

// The fault this mends: a pinger that cannot start kept a slave without heartbeat datastores
// unreachable for good.
TEST_F(SlaveLivenessTest, PingerThatCannotStartStillEndsTheIcmpPhase) {
   _ping.Reset();
   {
      PingTesting::ScopedSocketRefusal noIpv6(AF_INET6);
      _ping = ClusterPing::Create({});
   }
   ClusterSlave &slave = MakeSlave(Record({"2001:db8::17"}, {}, {}));
   slave.MarkUnreachableOrDead();
   Pass(0);
   EXPECT_EQ(CountWithException("Failed to create pinger for host-17 : ", "Not Supported", ""), 1u);
   Pass(5 * kSecond);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveUnreachable));
   Pass(1);
   EXPECT_EQ(slave.GetState(), uint32_t(kSlaveDead));
   EXPECT_EQ(Count("No datastore heartbeat checking => Dead"), 1u);
   EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"state:RAVIKUnreachable", "release", "state:Dead"}));
}

TEST_F(SlaveLivenessTest, NotPresentSlaveHasNoConnection) {
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {}), false);
   slave.MarkUnreachableOrDead();
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(0, 30));
   try {
      slave.SendMsg(msg.GetPtr());
      FAIL() << "sent";
   } catch (const Brask::NotInitializedException &e) {
      EXPECT_STREQ(e.what(), "Not initialized");
   }
   Pass(0);  // the ICMP phase begins
   _clock.Advance(2 * kSecond);
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   slave.Dump(*writer, "");
   EXPECT_EQ(writer->GetString(),
             "Slave @ hostId=host-17\n"
             "   state=RAVIKUnreachable electionId=3\n"
             "   icmpPing: timeSinceLastReply=2000000\n");
}

TEST_F(SlaveLivenessTest, DumpOfALiveSlave) {
   // Time stamp 7.9, random 258, MAC 00:50:56:00:00:17.
   const uint8_t uuid[16] = {7, 0, 0, 0, 9, 0, 0, 0, 2, 1, 0x00, 0x50, 0x56, 0x00, 0x00, 0x17};
   ClusterSlave &slave = MakeSlave(Record({"203.0.113.9"}, {}, {}), true, uuid);
   slave.Check();
   slave.HeartbeatReplied();
   Pass(kSecond);
   Pass(kSecond);
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   slave.Dump(*writer, "  ");
   EXPECT_EQ(writer->GetString(),
             "  Slave @ hostId=host-17 ipAddr=10.0.0.17 port=8182\n"
             "     state=Live electionId=3\n"
             "     netHeartbeat: timeSinceLastReply=2000000 pending=true count=1\n"
             "     HostUUID: timestamp 7.9 rand 258 mac 00:50:56:00:00:17\n");
}

}  // namespace
