// The cluster manager's message dispatch: over a socket pair for what the wire shows, and by direct
// calls with recording connections for the length rules and the slave message's checks.

#include <endian.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>

#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterMainLoopTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using namespace Vask::Cluster;
using namespace ClusterTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using testing::ElementsAre;

using DispatchTest = MainLoopTest;

// Up to a generous deadline, the next bytes the peer end reads; empty at the end of the stream.
std::string ReadPeer(int fd, size_t n) {
   // The 20 second limit applies to each wait, not to the whole read, so a peer that sends slowly
   // can take longer. The three outcomes stay distinct: n bytes on success, fewer (down to an
   // empty string) when the stream ends or the read fails, and the word "timeout" when nothing
   // comes. A timeout drops whatever had been read before it.
   std::string bytes;
   while (bytes.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) {
         return "timeout";
      }
      char buffer[256];
      // Asking for no more than what is still missing leaves later bytes in the socket for the
      // next call. With n = 8 and 5 bytes in hand, it asks for 3.
      ssize_t got = ::read(fd, buffer, std::min(sizeof(buffer), n - bytes.size()));
      if (got <= 0) {
         return bytes;
      }
      bytes.append(buffer, static_cast<size_t>(got));
   }
   return bytes;
}

// The length is passed explicitly because headers and bodies contain zero bytes, at which a plain
// C string would end.
std::string Wire(MsgLib::Msg *msg) { return std::string(msg->GetBuffer(), msg->GetLength()); }

// The second half depends on the first: the connection that just had its heartbeat answered is the
// one closed by the bad slave message.
TEST_F(DispatchTest, OverTheWireAHeartbeatIsAnsweredAndABadSlaveMessageCloses) {
   StartAgent();
   MsgLibTesting::Recorder recorder;
   MsgLibTesting::SocketPairConnection pair(recorder);
   Change(ClusterElection::kSlave, 5, Ref<ClusterMaster>(new ClusterMaster(pair.connection, "host-2")));
   Pass();
   // Taken after the role change has been processed, so that the later comparison measures the
   // heartbeat and not the change to slave.
   const int64_t before = factory_->election->GetMasterDeadline();
   // The reply is read before the deadline is compared. The message travels through a socket, so
   // without that wait the comparison could run before the heartbeat had arrived.
   MsgLibTesting::WriteAll(pair.peer, Wire(Blank(3, 0).GetPtr()));
   EXPECT_EQ(MsgLibTesting::Frame(8, 2), ReadPeer(pair.peer, 8)) << "a heartbeat reply, header only";
   EXPECT_GT(factory_->election->GetMasterDeadline(), before);

   // The message claims 7 bytes of host id while "host-2" has 6, which gives the "7 != 6" in the
   // log line.
   MsgLibTesting::WriteAll(pair.peer, Wire(SlaveMsg("host-2", false, 7).GetPtr()));
   // An empty result means the end of the stream. Had the agent left the connection open, ReadPeer
   // would return "timeout" and the check would fail.
   EXPECT_EQ("", ReadPeer(pair.peer, 1)) << "the agent closed the connection";
   EXPECT_EQ(1u, Count(kLogError, "RAVIK_SM_SLAVE_MSG with bad host id length: 7 != 6"));
   EXPECT_TRUE(impl_->GetNewSlaves().empty());
   // Leaving the slave role lets go of the master's connection.
   Change(ClusterElection::kCandidate, 6);
   Pass();
}

// One row of the length table: a message to dispatch, the log line and level it must produce once,
// and the number of asynchronous closes expected on its connection. The message is a function, so
// it is built when its row runs and not when the table is.
struct LengthCase {
   const char *name;
   std::function<Ref<MsgLib::Msg>()> message;
   int level;
   const char *line;
   int closes;
};

// Builds a type 25 message whose own body length field, little endian at offset 8, is chosen
// independently of the real payload. The payload must be at least 12 bytes, since the field
// occupies bytes 8 to 11.
Ref<MsgLib::Msg> ReadHbReply(uint32_t payload, uint32_t bodyLength) {
   Ref<MsgLib::Msg> msg = Blank(25, payload);
   const uint32_t field = htole32(bodyLength);
   std::memcpy(msg->GetBody() + 8, &field, 4);
   return msg;
}

// Goes through the dispatch by direct calls, with a new connection for each row, so that a close
// counted in one row cannot come from another.
TEST_F(DispatchTest, EveryLengthRuleOfTheTable) {
   StartAgent();
   // Wrong lengths close the connection for types 0, 4, 15 and 16; the other rows only log. Names
   // such as "released of 527" count the 8 byte header, 519 + 8, while the log shows the payload.
   // A heartbeat read reply must be 12 bytes plus its body length: 20 bytes with a field of 4
   // fails against 16. With 0xfffffff8 the sum is 4294967300, which has to be computed in 64 bits,
   // as 32 bits would wrap it to 4.
   const std::vector<LengthCase> cases = {
      {"short slave message", [] { return Blank(0, 31); }, kLogError,
       "RAVIK_SM_SLAVE_MSG with bad host id length: 0 != 0", 1},
      {"timestamp of 7", [] { return Blank(4, 7); }, kLogError, "RAVIK_TIMESTAMP_MSG with length: 7 != 8", 1},
      {"ping of 15", [] { return Blank(15, 15); }, kLogError, "RAVIK_PING_MSG with length: 15 != 16", 1},
      {"ping reply of 15", [] { return Blank(16, 15); }, kLogError, "RAVIK_PING_REPLY_MSG with length: 15 != 16", 1},
      {"released of 527", [] { return Blank(18, 519); }, kLogVerbose,
       "Bad length (519 != 520) for RAVIK_DATASTORE_RELEASED_MSG message", 0},
      {"released of 529", [] { return Blank(18, 521); }, kLogVerbose,
       "Bad length (521 != 520) for RAVIK_DATASTORE_RELEASED_MSG message", 0},
      {"acquire of 531", [] { return Blank(19, 523); }, kLogVerbose,
       "Bad length (523 != 524) for RAVIK_SM_ACQUIRE_DATASTORE_MSG message", 0},
      {"lost lock of 529", [] { return Blank(23, 521); }, kLogVerbose,
       "Bad length (521 != 520) for RAVIK_SM_LOST_LOCK_MSG message", 0},
      {"acquire reply of 535", [] { return Blank(20, 535); }, kLogVerbose,
       "Bad length (535 != 536) for RAVIK_SM_ACQUIRE_DATASTORE_REPLY message", 0},
      {"heartbeat read reply of 11", [] { return Blank(25, 11); }, kLogVerbose,
       "Bad length (11 < 12) for RAVIK_SM_READ_HB_REPLY message", 0},
      {"heartbeat read reply with a short body", [] { return ReadHbReply(20, 4); }, kLogVerbose,
       "Bad length (20 != 16) for RAVIK_SM_READ_HB_REPLY message", 0},
      {"heartbeat read reply whose body length wraps", [] { return ReadHbReply(20, 0xfffffff8u); }, kLogVerbose,
       "Bad length (20 != 4294967300) for RAVIK_SM_READ_HB_REPLY message", 0},
      {"proposal of 15", [] { return Blank(30, 15); }, kLogError,
       "Bad length (15 < 16) for RAVIK_MS_KVSTORE_PROPOSAL message", 0},
      {"proposal reply of 17", [] { return Blank(31, 17); }, kLogError,
       "Bad length (17 != 16) for RAVIK_SM_KVSTORE_PROPOSAL_REPLY", 0},
      {"type 40", [] { return Blank(40, 0); }, kLogError, "ReadComplete: Expected message of type 40", 0},
      {"type 17, not one of ours", [] { return Blank(17, 0); }, kLogError, "ReadComplete: Expected message of type 17",
       0},
   };
   for (const LengthCase &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<RecordingConnection> connection(new RecordingConnection());
      // The temporary message lives until the end of the full expression, so its raw pointer stays
      // valid during the call.
      impl_->ReadComplete(connection.GetPtr(), c.message().GetPtr());
      EXPECT_EQ(1u, Count(c.level, c.line));
      EXPECT_EQ(c.closes, connection->asyncCloses.load());
      // The direct close must stay unused; where a bad length ends the connection, it does so
      // through the asynchronous one.
      EXPECT_EQ(0, connection->closes.load());
   }
   // Good lengths pass without a word.
   for (const auto &[type, payload] : std::vector<std::pair<uint32_t, uint32_t>>{
           {18, 520}, {19, 524}, {23, 520}, {20, 536}, {30, 16}, {31, 16}, {21, 3}, {22, 0}, {24, 5}}) {
      // Type 4 is not in this list because a correct length is not enough for it: on a connection
      // that is not the master's, a timestamp of 8 bytes still leads to a close.
      Ref<RecordingConnection> connection(new RecordingConnection());
      impl_->ReadComplete(connection.GetPtr(), Blank(type, payload).GetPtr());
      EXPECT_EQ(0, connection->asyncCloses.load()) << type;
   }
   // The matching case for the rule above: 12 fixed bytes and a body of 4 make exactly 16.
   impl_->ReadComplete(Ref<RecordingConnection>(new RecordingConnection()).GetPtr(), ReadHbReply(16, 4).GetPtr());
   EXPECT_EQ(0u, Count(kLogVerbose, "Bad length (16 != 16) for RAVIK_SM_READ_HB_REPLY message"));
}

// A short deterministic mutation run over every message type the dispatch takes: bodies of random
// length and bytes, and bodies whose leading fields are the lengths and counts the parsers trust
// most. Under the sanitizers a read out of bounds or an overflow fails the run. The seed is fixed,
// so a failure repeats.
TEST_F(DispatchTest, RandomBodiesOfEveryTypeNeverCrashTheDispatch) {
   StartAgent();
   // From this slave's master, so that the messages only a master may send reach their parsers.
   Ref<RecordingConnection> connection(new RecordingConnection("127.0.0.2"));
   Change(ClusterElection::kSlave, 5, Ref<ClusterMaster>(new ClusterMaster(connection, "host-2")));
   Pass();
   // All sizes, bytes and field values are drawn from this one sequence, so adding or removing a
   // draw changes every later message, even with the same seed.
   std::mt19937 random(135);
   // Values next to the edges where length arithmetic tends to go wrong: zero, both sides of 512,
   // the largest signed 32 bit number, the one after it, and the largest unsigned one.
   const std::vector<uint32_t> interesting = {0, 1, 7, 8, 16, 511, 512, 513, 0x7fffffffu, 0x80000000u, 0xffffffffu};
   // Numbers without a message of their own, such as 17, are included, so the path for unexpected
   // types is run as well. That makes 32 * 150 = 4800 messages on the same connection.
   for (uint32_t type = 0; type < 32; ++type) {
      for (int round = 0; round < 150; ++round) {
         // Every third round stays below 64 bytes to hit the checks for short bodies; the others
         // go up to 1599, enough to get past the fixed lengths of over 500 bytes.
         const uint32_t payload = round % 3 == 0 ? random() % 64 : random() % 1600;
         Ref<MsgLib::Msg> msg = Blank(type, payload);
         char *body = msg->GetBody();
         for (uint32_t i = 0; i < payload; ++i) {
            body[i] = static_cast<char>(random());
         }
         // Length and count fields sit on word boundaries in the binary messages.
         for (uint32_t at = 0; round % 2 == 1 && at + 4 <= payload; at += 4 * (1 + random() % 8)) {
            const uint32_t value = htole32(interesting[random() % interesting.size()]);
            std::memcpy(body + at, &value, 4);
         }
         // There is no expectation on the result: returning from the call is what is tested.
         impl_->ReadComplete(connection.GetPtr(), msg.GetPtr());
      }
   }
}

TEST_F(DispatchTest, ATimestampSetsTheClockDifferenceInWholeSeconds) {
   // The simulated clock is in place before the agent starts, so the test and the agent read the
   // same time.
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   StartAgent();
   // The payload is 16 bytes although the time takes 8: a longer timestamp is accepted, and the
   // time is read from its first 8 bytes.
   Ref<MsgLib::Msg> msg = Blank(4, 16);
   // The master's clock is set 42.5 seconds behind. The difference is local time minus master
   // time, so it is positive, and the half second is dropped to give 42.
   const uint64_t masterTime = htole64(static_cast<uint64_t>(clock.WallMicros() - 42500000));
   std::memcpy(msg->GetBody(), &masterTime, 8);
   Ref<RecordingConnection> connection(new RecordingConnection());
   Change(ClusterElection::kSlave, 5, Ref<ClusterMaster>(new ClusterMaster(connection, "host-2")));
   Pass();
   impl_->ReadComplete(connection.GetPtr(), msg.GetPtr());
   EXPECT_EQ(42, impl_->GetSlaveClockDifference());
   EXPECT_EQ(0, connection->asyncCloses.load());

   // Times at the ends of the range neither overflow nor wrap round to the other sign.
   for (const auto &[time, seconds] :
        std::vector<std::pair<int64_t, int32_t>>{{INT64_MIN, INT32_MAX}, {INT64_MAX, INT32_MIN}}) {
      // Subtracting INT64_MIN from a positive local time does not fit in 64 bits, and the seconds
      // for INT64_MAX do not fit in 32. Both results must stop at the limit of int32_t that has
      // the correct sign.
      const uint64_t wire = htole64(static_cast<uint64_t>(time));
      std::memcpy(msg->GetBody(), &wire, 8);
      impl_->ReadComplete(connection.GetPtr(), msg.GetPtr());
      EXPECT_EQ(seconds, impl_->GetSlaveClockDifference());
   }
}

// What only a slave's master may send, arriving on another connection: a slave's own slave, a
// connection that named itself as the master, or any peer while this host is master.
TEST_F(DispatchTest, MessagesForTheMasterConnectionAreTakenOnItAlone) {
   // The master is set up on a connection of its own, and the same messages are then sent by a
   // stranger.
   StartAgent();
   Ref<RecordingConnection> master(new RecordingConnection("127.0.0.2"));
   Change(ClusterElection::kSlave, 5, Ref<ClusterMaster>(new ClusterMaster(master, "host-2")));
   Pass();
   struct Case {
      uint32_t type;
      uint32_t payload;
      const char *name;
      int closes;
   };
   // The payloads have the right lengths, so the connection they arrive on is the reason for the
   // refusal. The timestamp is the one type here that also costs the sender its connection.
   const Case cases[] = {
      {1, 0, "Confirm", 0},
      {3, 0, "Heartbeat", 0},
      {4, 8, "RAVIK_TIMESTAMP_MSG", 1},
      {19, 524, "RAVIK_SM_ACQUIRE_DATASTORE_MSG", 0},
      {30, 16, "RAVIK_MS_KVSTORE_PROPOSAL", 0},
   };
   // Kept to show after the loop that the stranger's heartbeat did not extend the master's
   // deadline.
   const int64_t deadline = factory_->election->GetMasterDeadline();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<RecordingConnection> stranger(new RecordingConnection("127.0.0.3"));
      stranger->SetPeerId("host-3");
      Ref<MsgLib::Msg> msg = Blank(c.type, c.payload);
      if (c.type == 4) {
         // One hour in the past, so that a timestamp taken by mistake would show up as a
         // difference of about 3600 seconds in the check for 0 below.
         const uint64_t early = htole64(static_cast<uint64_t>(Brask::System::GetClock().WallMicros() - 3600000000LL));
         std::memcpy(msg->GetBody(), &early, 8);
      }
      impl_->ReadComplete(stranger.GetPtr(), msg.GetPtr());
      EXPECT_EQ(1u, Count(kLogError, std::string(c.name) +
                                        " from host-3 (127.0.0.3) on a connection that is not the master's - dropped"));
      EXPECT_EQ(c.closes, stranger->asyncCloses.load());
      EXPECT_TRUE(stranger->SentMessages().empty()) << "no reply, no heartbeat answer";
   }
   EXPECT_FALSE(impl_->ReceivedMasterConfirm());
   EXPECT_EQ(deadline, factory_->election->GetMasterDeadline());
   EXPECT_EQ(0, impl_->GetSlaveClockDifference());

   // The master's own connection is answered.
   impl_->ReadComplete(master.GetPtr(), Blank(1, 0).GetPtr());
   impl_->ReadComplete(master.GetPtr(), Blank(3, 0).GetPtr());
   EXPECT_TRUE(impl_->ReceivedMasterConfirm());
   // The single reply belongs to the heartbeat; the confirm message sets its flag and is not
   // answered.
   EXPECT_THAT(master->SentTypes(), ElementsAre(2u));
   EXPECT_EQ(0, master->asyncCloses.load());
}

// The name must not be stored on the connection before the host is found in the host list, or a
// refused peer would keep an identity it was never granted.
TEST_F(DispatchTest, AnUnknownHostIsClosedWithoutTakingItsName) {
   StartAgent();
   Ref<RecordingConnection> connection = Connect("host-9");
   EXPECT_EQ("", connection->GetPeerId());
   EXPECT_EQ(1, connection->asyncCloses.load());
   EXPECT_EQ(1u, Count(kLogVerbose, "Unknown host host-9 - closing connection"));
   EXPECT_TRUE(impl_->GetNewSlaves().empty());
}

TEST_F(DispatchTest, AConnectionThatNamedItselfBeforeCannotBecomeAnotherSlave) {
   StartAgent();
   Ref<RecordingConnection> connection(new RecordingConnection("127.0.0.2"));
   // The address is the one host-2 uses in the other tests, so the earlier name is what makes the
   // message fail. That name must also survive the refusal.
   connection->SetPeerId("host-3");
   impl_->ReadComplete(connection.GetPtr(), SlaveMsg("host-2").GetPtr());
   EXPECT_EQ(1, connection->asyncCloses.load());
   EXPECT_EQ("host-3", connection->GetPeerId());
   EXPECT_EQ(1u, Count(kLogError, "Connection of host-3 names itself host-2 - closing connection"));
   EXPECT_TRUE(impl_->GetNewSlaves().empty());
}

TEST_F(DispatchTest, OverTlsTheSlaveMessageMustNameTheHostOfThePeerCertificate) {
   StartAgent(true);
   // The second argument is the certificate thumbprint. This peer presents T3 while claiming to be
   // host-2.
   Ref<RecordingConnection> impostor(new RecordingConnection("127.0.0.3", "T3"));
   impl_->ReadComplete(impostor.GetPtr(), SlaveMsg("host-2").GetPtr());
   EXPECT_EQ(1, impostor->asyncCloses.load());
   EXPECT_TRUE(impl_->GetNewSlaves().empty());

   // Coming from the address of host-2 is not enough when there is no thumbprint to compare.
   Ref<RecordingConnection> anonymous(new RecordingConnection("127.0.0.2", ""));
   impl_->ReadComplete(anonymous.GetPtr(), SlaveMsg("host-2").GetPtr());
   EXPECT_EQ(1, anonymous->asyncCloses.load());
   EXPECT_TRUE(impl_->GetNewSlaves().empty());

   // Thumbprints are compared without regard to case.
   Ref<RecordingConnection> genuine(new RecordingConnection("127.0.0.2", "t2"));
   impl_->ReadComplete(genuine.GetPtr(), SlaveMsg("host-2").GetPtr());
   EXPECT_EQ(0, genuine->asyncCloses.load());
   ASSERT_EQ(1u, impl_->GetNewSlaves().size());
}

// Neither a UUID without a MAC address nor a missing UUID keeps a host out: both slaves are
// queued, and the first is marked as having no UUID.
TEST_F(DispatchTest, ASlaveMessageQueuesANewSlaveWithItsUuidOnlyWhenTheUuidCarriesAMac) {
   StartAgent();
   Ref<RecordingConnection> connection(new RecordingConnection("127.0.0.2"));
   impl_->ReadComplete(connection.GetPtr(), SlaveMsg("host-2", true).GetPtr());
   EXPECT_EQ(1u, Count(kLogVerbose, "RAVIK_SM_SLAVE_MSG with id host-2 (127.0.0.2)"));
   EXPECT_EQ(1u,
             Count(kLogVerbose, "Couldn't get mac addr out of UUID for host host-2 - ignoring since not on 5.0+ host"));
   Ref<RecordingConnection> other(new RecordingConnection("127.0.0.3"));
   impl_->ReadComplete(other.GetPtr(), SlaveMsg("host-3").GetPtr());
   EXPECT_EQ(1u, Count(kLogVerbose, "No UUID for host host-3"));
   // The list keeps the order of arrival, and instance ids grow in that order. The queued slave
   // also holds the very connection its message came in on.
   ClusterManagerImpl::SlaveList waiting = impl_->GetNewSlaves();
   ASSERT_EQ(2u, waiting.size());
   EXPECT_EQ("host-2", waiting[0]->GetHostId());
   EXPECT_FALSE(waiting[0]->HasUuid());
   EXPECT_EQ(connection.GetPtr(), waiting[0]->GetConnection());
   EXPECT_LT(waiting[0]->GetInstanceId(), waiting[1]->GetInstanceId());
   EXPECT_EQ(0, connection->asyncCloses.load());
}

TEST_F(DispatchTest, ATestPingSeriesRunsToItsCountThenLogsItsTimes) {
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   StartAgent();
   ClusterSettings settings = GetClusterSettings();
   settings.testPingsToSend = 3;
   settings.testPingSize = 24;
   SetClusterSettings(settings);
   // Both ends in one manager: the dispatcher answers whatever role it plays.
   Ref<RecordingConnection> loop(new RecordingConnection());
   // Whatever is sent is dispatched at once as if it had been received, so the whole series runs
   // nested inside the single SendTestPing call below.
   loop->onSend = [&](MsgLib::Msg *msg) { impl_->ReadComplete(loop.GetPtr(), msg); };
   // The start time is set 300 us back, and the three pings share it. The final log line therefore
   // reports 300 us in total and 300 / 3 = 100 us on average.
   ClusterManagerImpl::SendTestPing(loop.GetPtr(), static_cast<uint64_t>(clock.MonotonicMicros() - 300), 3, 1);
   EXPECT_THAT(loop->SentTypes(), ElementsAre(15u, 16u, 15u, 16u, 15u, 16u));
   std::vector<RecordingConnection::Sent> sent = loop->SentMessages();
   // Index 4 is the third ping, with 16 + 24 = 40 bytes. Its reply returns the first 16 bytes
   // unchanged and leaves out the filler; the sequence number sits at offset 12.
   EXPECT_EQ(40u, sent[4].payload.size()) << "16 bytes and the filler";
   EXPECT_EQ(16u, sent[5].payload.size());
   EXPECT_EQ(sent[4].payload.substr(0, 16), sent[5].payload);
   uint32_t sequence = 0;
   std::memcpy(&sequence, sent[4].payload.data() + 12, 4);
   EXPECT_EQ(3u, le32toh(sequence));
   EXPECT_EQ(1u, Count(kLogVerbose, "3 24 byte pings took 300 us avg 100 us"));
   // The hook captures local variables by reference, so it is removed before they go out of scope.
   loop->onSend = nullptr;

   // A ping that cannot be answered closes the connection.
   Ref<RecordingConnection> broken(new RecordingConnection());
   // The ping itself has the valid length of 16, so the close comes from the failed reply and not
   // from the length rule.
   broken->failSends.store(true);
   impl_->ReadComplete(broken.GetPtr(), Blank(15, 16).GetPtr());
   EXPECT_EQ(1, broken->asyncCloses.load());
}

}  // namespace
