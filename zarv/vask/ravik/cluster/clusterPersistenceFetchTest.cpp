// The fetch of newer versions between agents: the two messages byte by byte, the serving of
// requests and the taking of replies, the rules for starting, replacing and ending a fetch, and a
// fetch over a real loopback connection into the data handler.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/cluster/mockMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/msg/msgConnectionImpl.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using testing::_;
using testing::Invoke;
using testing::NiceMock;
using Vask::Cluster::ClusterMaster;
using Vask::Cluster::ClusterPersistence;
using Vask::Cluster::RAVIKData;

using ZarvCommon::kSecond;

std::string Hex(const char *bytes, size_t length) {
   static const char digits[] = "0123456789abcdef";
   std::string out;
   for (size_t i = 0; i < length; ++i) {
      out.push_back(digits[(static_cast<uint8_t>(bytes[i]) >> 4) & 0xf]);
      out.push_back(digits[static_cast<uint8_t>(bytes[i]) & 0xf]);
   }
   return out;
}

// A message of the type whose whole length is `length`, its body the given bytes padded with zeros.
Ref<MsgLib::Msg> Raw(uint32_t type, uint32_t length, const std::string &body) {
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(length - 8, type));
   std::memset(msg->GetBody(), 0, length - 8);
   std::memcpy(msg->GetBody(), body.data(), std::min<size_t>(body.size(), length - 8));
   return msg;
}

Ref<Vask::HostInfo> HostRecord(const std::string &id) {
   Ref<Vask::HostInfo> host(new Vask::HostInfo());
   host->hostId = id;
   return host;
}

struct Handled {
   uint32_t kind;
   int64_t version;
   std::string bytes;
   bool compressed;
   uint32_t uncompressed;
};

class FetchTest : public ZarvTesting::AppTest {
protected:
   FetchTest() {
      MsgLib::Init(false);
      manager_->SetHost("host-2", HostRecord("host-2"));
      persistence_->Init();
      for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
         persistence_->SetHandlers(
            kind,
            [this](uint32_t k, int64_t v, const uint8_t *d, uint32_t n, bool c, uint32_t u) {
               std::lock_guard<std::mutex> hold(mutex_);
               handled_.push_back({k, v, std::string(reinterpret_cast<const char *>(d), n), c, u});
            },
            [this](uint32_t k, int64_t requested, const ClusterPersistence::FetchReply &reply, MsgLib::Msg *m) {
               std::lock_guard<std::mutex> hold(mutex_);
               ++provided_;
               reply(k, requested, requested <= 9 ? 9 : 0, requested <= 9 ? blob_ : Ref<RAVIKData>(), m);
            });
      }
      listeners_.Register(5, [this](MsgConnection *c, MsgLib::Msg *m) { persistence_->ReadComplete(c, m); });
      listeners_.Register(6, [this](MsgConnection *c, MsgLib::Msg *m) { persistence_->ReadComplete(c, m); });
   }
   ~FetchTest() override {
      for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
         persistence_->SetHandlers(kind, {}, {});
      }
   }

   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   std::vector<Handled> HandledCopy() {
      std::lock_guard<std::mutex> hold(mutex_);
      return handled_;
   }
   int Provided() {
      std::lock_guard<std::mutex> hold(mutex_);
      return provided_;
   }
   // This host is a slave of host-2, over a connection that records what it is sent.
   std::vector<std::string> &SlaveOfHost2() {
      ON_CALL(*masterConnection_, SendMsg(_)).WillByDefault(Invoke([this](MsgLib::Msg *m) {
         toMaster_.emplace_back(m->GetBuffer(), m->GetLength());
      }));
      ON_CALL(*masterConnection_, GetPeerId()).WillByDefault(testing::ReturnRefOfCopy(std::string("host-2")));
      manager_->SetMaster(Brask::MakeRef<ClusterMaster>(masterConnection_, "host-2"));
      return toMaster_;
   }
   std::string Dump() {
      std::ostringstream out;
      persistence_->Dump(out, "");
      return out.str();
   }
   static Ref<MsgLib::Msg> Reply(uint32_t kind, int64_t requested, int64_t version, const RAVIKData *data) {
      Ref<MsgLib::Msg> reply;
      ClusterPersistence::BuildFetchReply(kind, requested, version, data, reply);
      return reply;
   }

   TempDir dir_;
   // With the connections' logger, for what a connection says when it drops its peer.
   Brask::Service::LogCapture capture_{{"Cluster", "Message"}};
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterPersistence> persistence_{Brask::MakeRef<ClusterPersistence>(manager_.GetPtr(), dir_.path() + "/")};
   Ref<RAVIKData> blob_{new RAVIKData(reinterpret_cast<const uint8_t *>("zlib-bytes"), 10, true, 77)};
   Ref<NiceMock<ClusterMocks::MockMsgConnection>> masterConnection_{
      Brask::MakeRef<NiceMock<ClusterMocks::MockMsgConnection>>()};
   std::vector<std::string> toMaster_;
   MsgLibTesting::ScopedListeners listeners_;
   std::mutex mutex_;
   std::vector<Handled> handled_;
   int provided_ = 0;
};

TEST_F(FetchTest, TheRequestAndTheReplyAreLaidOutByteByByte) {
   Ref<MsgLib::Msg> request = ClusterPersistence::BuildFetchRequest(3, 0x0102030405060708);
   EXPECT_EQ(Hex(request->GetBuffer(), request->GetLength()),
             "18000000"
             "05000000"
             "03000000"
             "00000000"
             "0807060504030201");
   Ref<MsgLib::Msg> reply = Reply(2, 5, 9, blob_.GetPtr());
   EXPECT_EQ(Hex(reply->GetBuffer(), reply->GetLength()),
             "32000000"
             "06000000"
             "02000000"
             "00000000"
             "0500000000000000"
             "0900000000000000"
             "0a000000"
             "4d000000" +
                Hex("zlib-bytes", 10));
   // No data: n and the uncompressed length are 0; an uncompressed blob has no uncompressed length.
   EXPECT_EQ(Hex(Reply(0, 5, 0, nullptr)->GetBuffer(), 40),
             "28000000"
             "06000000"
             "00000000"
             "00000000"
             "0500000000000000"
             "0000000000000000"
             "00000000"
             "00000000");
   RAVIKData plain(reinterpret_cast<const uint8_t *>("xml"), 3, false, 0);
   EXPECT_EQ(Hex(Reply(0, 5, 9, &plain)->GetBuffer() + 32, 8),
             "03000000"
             "00000000");
}

TEST_F(FetchTest, ARequestIsAnsweredFromTheProviderAndAMalformedOneClosesTheConnection) {
   NiceMock<ClusterMocks::MockMsgConnection> peer;
   std::vector<std::string> sent;
   ON_CALL(peer, SendMsg(_)).WillByDefault(Invoke([&](MsgLib::Msg *m) {
      sent.emplace_back(m->GetBuffer(), m->GetLength());
   }));
   EXPECT_CALL(peer, CloseAsync()).Times(0);
   persistence_->ReadComplete(&peer, ClusterPersistence::BuildFetchRequest(1, 4).GetPtr());
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0], std::string(Reply(1, 4, 9, blob_.GetPtr())->GetBuffer(), 50));
   testing::Mock::VerifyAndClearExpectations(&peer);

   struct Case {
      uint32_t length;
      uint32_t kind;
      const char *line;
   };
   const Case cases[] = {
      {23, 1, "Bad size for RAVIK_FETCH_PERSISTENT_DATA_MSG"},
      {25, 1, "Bad size for RAVIK_FETCH_PERSISTENT_DATA_MSG"},
      {24, 4, "Bad persistent type 4 for RAVIK_FETCH_PERSISTENT_DATA_MSG"},
   };
   for (const Case &c : cases) {
      NiceMock<ClusterMocks::MockMsgConnection> bad;
      EXPECT_CALL(bad, CloseAsync()).Times(1);
      EXPECT_CALL(bad, SendMsg(_)).Times(0);
      std::string body(16, '\0');
      std::memcpy(&body[0], &c.kind, 4);
      persistence_->ReadComplete(&bad, Raw(5, c.length, body).GetPtr());
      EXPECT_TRUE(Logged(kLogVerbose, c.line)) << c.length;
   }
   EXPECT_EQ(Provided(), 1);
}

TEST_F(FetchTest, AFetchFromTheMasterGoesOverItsConnectionAndEndsWithTheMatchingReply) {
   std::vector<std::string> &sent = SlaveOfHost2();
   MsgConnection *master = masterConnection_.GetPtr();
   persistence_->VersionChange(3, 12, "host-2", "192.0.2.2", 8182);
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0], std::string(ClusterPersistence::BuildFetchRequest(3, 12)->GetBuffer(), 24));
   EXPECT_TRUE(Logged(kLogInfo, "Fetching version[3] 12 from host-2,192.0.2.2"));
   EXPECT_NE(Dump().find("type=kv-store version=12 elapsedTime="), std::string::npos);
   EXPECT_NE(Dump().find("ipAddr=192.0.2.2 fromMaster=true"), std::string::npos);

   // Malformed replies are dropped with their lines and leave the fetch pending.
   Ref<MsgLib::Msg> full = Reply(3, 12, 12, blob_.GetPtr());
   persistence_->ReadComplete(master, Raw(6, 39, std::string(full->GetBody(), 31)).GetPtr());
   EXPECT_TRUE(Logged(kLogError, "Short RAVIKMsgHostListReply"));
   persistence_->ReadComplete(master, Raw(6, 49, std::string(full->GetBody(), 41)).GetPtr());
   EXPECT_TRUE(Logged(kLogError, "RAVIK_FETCH_PERSISTENT_DATA_REPLY: Expected length 41 got 42"));
   Ref<MsgLib::Msg> badKind = Reply(3, 12, 12, blob_.GetPtr());
   badKind->GetBody()[0] = 4;
   persistence_->ReadComplete(master, badKind.GetPtr());
   EXPECT_TRUE(Logged(kLogError, "RAVIK_FETCH_PERSISTENT_DATA_REPLY: Bad type 4"));
   // A reply for another requested version reaches the handler but leaves the fetch pending.
   persistence_->ReadComplete(master, Reply(3, 11, 12, blob_.GetPtr()).GetPtr());
   EXPECT_TRUE(persistence_->GetPendingFetch(3));
   EXPECT_EQ(HandledCopy().size(), 1u);

   persistence_->ReadComplete(master, full.GetPtr());
   EXPECT_FALSE(persistence_->GetPendingFetch(3));
   std::vector<Handled> handled = HandledCopy();
   ASSERT_EQ(handled.size(), 2u);
   EXPECT_EQ(handled[1].kind, 3u);
   EXPECT_EQ(handled[1].version, 12);
   EXPECT_EQ(handled[1].bytes, "zlib-bytes");
   EXPECT_TRUE(handled[1].compressed);
   EXPECT_EQ(handled[1].uncompressed, 77u);

   // A peer without that version answers 0: the fetch ends and nothing is handed on.
   persistence_->VersionChange(2, 30, "host-2", "192.0.2.2", 8182);
   persistence_->ReadComplete(master, Reply(2, 30, 0, nullptr).GetPtr());
   EXPECT_FALSE(persistence_->GetPendingFetch(2));
   EXPECT_EQ(HandledCopy().size(), 2u);
   EXPECT_TRUE(manager_->Copy(manager_->unreachableMarks).empty());
}

TEST_F(FetchTest, OnlyThePeerAskedMayAnswerAndOnlyForAKindItWasAsked) {
   SlaveOfHost2();
   NiceMock<ClusterMocks::MockMsgConnection> stranger;
   ON_CALL(stranger, GetPeerId()).WillByDefault(testing::ReturnRefOfCopy(std::string("host-3")));
   EXPECT_CALL(stranger, CloseAsync()).Times(0);
   const std::string line =
      "RAVIK_FETCH_PERSISTENT_DATA_REPLY for type 3 from host-3 () without a fetch of it - dropped";

   // Nothing pending: a well-formed reply installs nothing, from the master or from anyone.
   persistence_->ReadComplete(masterConnection_.GetPtr(), Reply(3, 12, 12, blob_.GetPtr()).GetPtr());
   persistence_->ReadComplete(&stranger, Reply(3, 12, 12, blob_.GetPtr()).GetPtr());
   EXPECT_TRUE(Logged(kLogError, line));

   // Pending over the master's connection: another connection's reply, even for the very version,
   // neither reaches the handler nor ends the fetch; nor does the master's reply of another kind.
   persistence_->VersionChange(3, 12, "host-2", "192.0.2.2", 8182);
   persistence_->ReadComplete(&stranger, Reply(3, 12, 12, blob_.GetPtr()).GetPtr());
   persistence_->ReadComplete(masterConnection_.GetPtr(), Reply(1, 12, 12, blob_.GetPtr()).GetPtr());
   EXPECT_TRUE(persistence_->GetPendingFetch(3));
   EXPECT_TRUE(HandledCopy().empty());

   persistence_->ReadComplete(masterConnection_.GetPtr(), Reply(3, 12, 12, blob_.GetPtr()).GetPtr());
   EXPECT_FALSE(persistence_->GetPendingFetch(3));
   EXPECT_EQ(HandledCopy().back().kind, 3u);
}

// A host is asked for a kind once a fetch time-out at most: a newer version announced meanwhile
// waits for the answer to the one asked, which brings what the host holds.
TEST_F(FetchTest, APendingFetchIsKeptForNotNewerVersionsAskedOnceAnIntervalAndTimesOut) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   std::vector<std::string> &sent = SlaveOfHost2();
   persistence_->VersionChange(1, 12, "host-2", "192.0.2.2", 8182);
   persistence_->VersionChange(1, 12, "host-2", "192.0.2.2", 8182);
   persistence_->VersionChange(1, 11, "host-2", "192.0.2.2", 8182);
   EXPECT_TRUE(Logged(kLogVerbose, "Already fetching newer version 12 > 12 from host-2"));
   EXPECT_TRUE(Logged(kLogVerbose, "Already fetching newer version 12 > 11 from host-2"));
   EXPECT_EQ(sent.size(), 1u);
   clock.Advance(kSecond);
   persistence_->VersionChange(1, 13, "host-2", "192.0.2.2", 8182);
   EXPECT_EQ(sent.size(), 1u);
   EXPECT_TRUE(Logged(kLogVerbose, "Version[1] of host-2 was asked for less than 2 seconds ago"));
   EXPECT_EQ(persistence_->GetPendingFetch(1)->version, 12);

   clock.Advance(2 * kSecond);
   persistence_->VersionChange(1, 13, "host-2", "192.0.2.2", 8182);
   EXPECT_TRUE(Logged(kLogError, "Fetch timeout of 2 seconds from host host-2,192.0.2.2 for version [1] 13"));
   EXPECT_TRUE(manager_->Copy(manager_->unreachableMarks).empty()) << "an unanswered fetch marks nobody";
   EXPECT_EQ(sent.size(), 2u) << "the timed-out fetch is started again";
   EXPECT_EQ(persistence_->GetPendingFetch(1)->version, 13);

   // A host that is not in the host list starts nothing, even with a fetch of the kind pending.
   persistence_->VersionChange(1, 20, "host-9", "192.0.2.9", 8182);
   EXPECT_TRUE(Logged(kLogInfo, "Host host-9 not in host list - aborting fetch for 1"));
   EXPECT_EQ(persistence_->GetPendingFetch(1)->version, 13);
   EXPECT_EQ(sent.size(), 2u);
}

// An announcement (which anyone may send in a member's name) started the fetch: that nobody
// answered says nothing of the member, whose address stays good.
TEST_F(FetchTest, AFailedConnectEndsTheFetchAndMarksNobody) {
   // Bound and closed again: nothing listens there.
   uint32_t port = 0;
   {
      MsgLibTesting::KeepingAcceptor closed;
      port = closed.Port();
   }
   MsgLibTesting::OnPool([&] { persistence_->VersionChange(0, 5, "host-2", "127.0.0.1", port); });
   EXPECT_TRUE(
      Logged(kLogVerbose, "Attempting AsyncConnect to fetch version from host-2 @ 127.0.0.1:" + std::to_string(port)));
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !persistence_->GetPendingFetch(0); }));
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return persistence_->GetFetchLinkCount() == 0; }));
   EXPECT_TRUE(manager_->Copy(manager_->unreachableMarks).empty());
}

// Announcements of every kind, once a second for 30 s, name a port of host-2 where nothing
// listens: a host that answered nowhere is connected to there again only once the port's retry
// is due (2 s, doubling), not at each fetch time-out. At a port where host-2 answered, a connect
// that fails is said at warning, once for many.
TEST_F(FetchTest, AFetchAtAPortThatWentUnansweredWaitsItsRetry) {
   uint32_t port = 0;
   {
      MsgLibTesting::KeepingAcceptor closed;
      port = closed.Port();
   }
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   const std::string attempt =
      "Attempting AsyncConnect to fetch version from host-2 @ 127.0.0.1:" + std::to_string(port);
   auto attempts = [&] {
      std::vector<std::string> lines = Lines(kLogVerbose);
      return std::count(lines.begin(), lines.end(), attempt);
   };
   // As the election names it, at each of host-2's datagrams.
   auto announce = [&](int64_t version) {
      persistence_->GetDatagramTrust()->Named("host-2", port, clock.MonotonicMicros());
      for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
         MsgLibTesting::OnPool([&] { persistence_->VersionChange(kind, version, "host-2", "127.0.0.1", port); });
      }
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return persistence_->GetFetchLinkCount() == 0; }));
   };
   for (int64_t second = 0; second < 30; ++second) {
      announce(5 + second);
      clock.Advance(kSecond);
   }
   // At 0, 2, 6, 14 and 30 s at most.
   EXPECT_GE(attempts(), 4);
   EXPECT_LE(attempts(), 5);

   persistence_->GetDatagramTrust()->Answered("host-2", port);
   const auto before = attempts();
   for (int64_t second = 0; second < 5; ++second) {
      announce(100 + second);
      clock.Advance(kSecond);
   }
   EXPECT_GE(attempts() - before, 2) << "the port the host answered at is asked every fetch time-out";
   const std::string warning = "Couldn't connect to host host-2 at cluster port " + std::to_string(port) +
                               ", where it answered, to fetch its newer versions";
   std::vector<std::string> warnings = Lines(Brask::Service::kLogWarning);
   EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 1);
}

// Announcements of ever newer versions of every kind, a hundred in a second, in the name of a
// member that is not the master: one connection to it, kept and shared by the kinds, one request
// of each kind, and one line for all those fetches.
TEST_F(FetchTest, RisingVersionsMakeOneConnectionAndOneRequestPerKindAnInterval) {
   MsgLibTesting::KeepingAcceptor announcer;
   uint32_t port = announcer.Port();
   manager_->SetHost("host-3", HostRecord("host-3"));
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   // The first fetch is answered before the others start: they reuse its connection.
   MsgLibTesting::OnPool([&] { persistence_->VersionChange(0, 100, "host-3", "127.0.0.1", port); });
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Provided() == 1 && !persistence_->GetPendingFetch(0); }));
   for (int64_t n = 1; n <= 100; ++n) {
      MsgLibTesting::OnPool([&] {
         for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
            persistence_->VersionChange(kind, 100 + n, "host-3", "127.0.0.1", port);
         }
      });
      clock.Advance(kSecond / 100);
   }
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Provided() >= 4; }));
   ZarvTesting::Briefly();
   EXPECT_EQ(Provided(), 4);
   EXPECT_EQ(announcer.AcceptedCount(), 1u);
   EXPECT_EQ(persistence_->GetFetchLinkCount(), 1u);
   std::vector<std::string> info = Lines(kLogInfo);
   EXPECT_EQ(std::count_if(info.begin(), info.end(),
                           [](const std::string &line) { return line.rfind("Fetching version[", 0) == 0; }),
             1);
   EXPECT_TRUE(manager_->Copy(manager_->unreachableMarks).empty());
   announcer.Stop();
}

TEST_F(FetchTest, AnAnnouncerThatIsNotTheMasterIsFetchedFromOverAConnectionOfItsOwn) {
   // The announcer: an acceptor whose connections' requests this same persistence serves.
   MsgLibTesting::KeepingAcceptor announcer;
   uint32_t port = announcer.Port();
   SlaveOfHost2();
   manager_->SetHost("host-3", HostRecord("host-3"));
   MsgLibTesting::OnPool([&] { persistence_->VersionChange(3, 8, "host-3", "127.0.0.1", port); });
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return HandledCopy().size() == 1; }));
   std::vector<Handled> handled = HandledCopy();
   EXPECT_EQ(handled[0].kind, 3u);
   EXPECT_EQ(handled[0].version, 9);
   EXPECT_EQ(handled[0].bytes, "zlib-bytes");
   EXPECT_TRUE(toMaster_.empty()) << "the master's connection is not used for another host";
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !persistence_->GetPendingFetch(3); }));
   EXPECT_TRUE(manager_->Copy(manager_->unreachableMarks).empty());

   announcer.Stop();
}

// A peer on the cluster port that asks for a large version again and again and reads none of the
// replies: the replies it makes this side hold stay under the send-queue limit however long it
// asks, and it is dropped, with everything that waited for it.
TEST_F(FetchTest, APeerThatAsksInALoopAndReadsNothingIsDroppedWithTheRepliesBounded) {
   constexpr uint32_t kBlob = 1000000;
   const std::string bytes(kBlob, 'z');
   blob_ = new RAVIKData(reinterpret_cast<const uint8_t *>(bytes.data()), kBlob, true, 3 * kBlob);
   std::mutex mutex;
   Ref<MsgConnectionImpl> accepted;
   std::atomic<int> dead{0};
   uint64_t mostQueued = 0;
   std::atomic<int> served{0};
   listeners_.Register(5, [&](MsgConnection *c, MsgLib::Msg *m) {
      persistence_->ReadComplete(c, m);
      // Right after a reply went to the queue: the most this side holds for the peer.
      const uint64_t queued = dynamic_cast<MsgConnectionImpl &>(*c).QueuedBytes();
      std::lock_guard<std::mutex> hold(mutex);
      mostQueued = std::max(mostQueued, queued);
      served.fetch_add(1);
   });
   uint32_t port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLibTesting::OnPool([&] {
      MsgLib::CreateAcceptor(
         "127.0.0.1", port,
         [&](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &onDead) {
            std::lock_guard<std::mutex> hold(mutex);
            accepted = Ref<MsgConnectionImpl>(dynamic_cast<MsgConnectionImpl *>(c));
            onDead = [&dead](MsgConnection *) { dead.fetch_add(1); };
         },
         acceptor);
   });

   const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(peer, 0);
   // A small window that the peer never empties: what the agent sends stays on the agent's side.
   const int window = 4096;
   ASSERT_EQ(0, ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &window, sizeof window));
   const timeval patience{30, 0};
   ASSERT_EQ(0, ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience));
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(0, ::connect(peer, reinterpret_cast<const sockaddr *>(&address), sizeof address));
   // Far more replies than the queue and both sockets' buffers can hold; the loop ends when the
   // agent hangs up.
   const Ref<MsgLib::Msg> request = ClusterPersistence::BuildFetchRequest(1, 4);
   const int asks = static_cast<int>(20 * MsgConnectionImpl::kMaxQueuedBytes / kBlob);
   int sent = 0;
   while (sent < asks && dead.load() == 0 &&
          ::send(peer, request->GetBuffer(), request->GetLength(), MSG_NOSIGNAL) == request->GetLength()) {
      ++sent;
   }
   if (!ZarvTesting::Eventually([&] { return dead.load() != 0; })) {
      // The connection must not outlive what its listener refers to.
      std::lock_guard<std::mutex> hold(mutex);
      if (accepted) {
         accepted->Close();
      }
      ::close(peer);
      acceptor->Close();
      FAIL() << "the peer was never dropped; " << sent << " requests sent";
   }
   const std::vector<std::string> errors = ZarvTesting::Texts(capture_, kLogError, "Message");
   EXPECT_EQ(1, std::count_if(errors.begin(), errors.end(),
                              [](const std::string &line) { return line.rfind("Dropping connection to : ", 0) == 0; }));
   {
      std::lock_guard<std::mutex> hold(mutex);
      ASSERT_TRUE(accepted);
      EXPECT_GT(static_cast<uint64_t>(served.load()) * kBlob, MsgConnectionImpl::kMaxQueuedBytes)
         << "the peer asked for more than the limit";
      EXPECT_LE(mostQueued, MsgConnectionImpl::kMaxQueuedBytes);
      EXPECT_EQ(0u, accepted->QueuedBytes()) << "the dropped connection holds no reply";
   }
   // Reading now, the peer finds the connection gone after what had reached its side: the end of
   // the stream, or a reset for the requests the agent never read.
   ASSERT_EQ(0, ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience));
   char buffer[65536];
   ssize_t n;
   while ((n = ::recv(peer, buffer, sizeof buffer, 0)) > 0) {
   }
   EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
   ::close(peer);
   acceptor->Close();
   ZarvTesting::Briefly();
   EXPECT_EQ(1, dead.load()) << "dropped once";
}

// The master as its data service answers: what it holds for a request of that version or older,
// else nothing. Its requests are answered in the order this slave sent them.
struct PlayedMaster {
   int64_t versions[ClusterPersistence::kKindCount] = {5, 5, 5, 5};
   size_t answered = 0;
   void Answer(ClusterPersistence &persistence, MsgConnection *connection, const std::vector<std::string> &sent,
               const Ref<RAVIKData> &blob) {
      for (; answered < sent.size(); ++answered) {
         uint32_t kind = 0;
         int64_t requested = 0;
         std::memcpy(&kind, sent[answered].data() + 8, 4);
         std::memcpy(&requested, sent[answered].data() + 16, 8);
         const int64_t held = versions[kind];
         Ref<MsgLib::Msg> reply;
         ClusterPersistence::BuildFetchReply(kind, requested, held >= requested ? held : 0,
                                             held >= requested ? blob.GetPtr() : nullptr, reply);
         persistence.ReadComplete(connection, reply.GetPtr());
      }
   }
};

// Datagrams in the master's name, 150 a second, announce newer and huge versions of every kind;
// the master's own announce what it holds once a second. A change of every kind made at the master
// reaches this slave within two fetch time-outs, and the asks stay one per kind an interval.
TEST_F(FetchTest, ForgedVersionsInTheMastersNameDoNotHoldItsRealChangesFromTheSlave) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   std::vector<std::string> &sent = SlaveOfHost2();
   PlayedMaster master;
   int64_t have[ClusterPersistence::kKindCount] = {5, 5, 5, 5};
   for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
      persistence_->SetHandlers(
         kind,
         [&have](uint32_t k, int64_t v, const uint8_t *, uint32_t, bool, uint32_t) { have[k] = std::max(have[k], v); },
         {});
   }
   std::mt19937_64 random(3);
   const int64_t forgedVersions[] = {1000000, 6, 7, INT64_MAX};
   auto tick = [&](int i) {
      for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
         const int64_t forged = forgedVersions[random() % 4];
         persistence_->VersionChange(kind, forged, "host-2", "192.0.2.2", 8182, have[kind]);
         if (i % 150 == 0 && master.versions[kind] > have[kind]) {
            persistence_->VersionChange(kind, master.versions[kind], "host-2", "192.0.2.2", 8182, have[kind]);
         }
      }
      master.Answer(*persistence_, masterConnection_.GetPtr(), sent, blob_);
      clock.Advance(kSecond / 150);
   };
   for (int i = 0; i < 150 * 5; ++i) {
      tick(i);
   }
   for (int64_t &version : master.versions) {
      version = 6;
   }
   const int64_t interval = 2 * kSecond;
   int ticks = 0;
   auto caughtUp = [&] { return std::all_of(std::begin(have), std::end(have), [](int64_t v) { return v == 6; }); };
   for (; !caughtUp() && ticks < 150 * 10; ++ticks) {
      tick(ticks);
   }
   EXPECT_TRUE(caughtUp()) << have[0] << " " << have[1] << " " << have[2] << " " << have[3];
   EXPECT_LE(ticks * (kSecond / 150), 2 * interval);
   // 15 s at most: at most one ask of each kind each fetch time-out, and one more.
   EXPECT_LE(sent.size(), ClusterPersistence::kKindCount * (1 + (5 * kSecond + ticks * (kSecond / 150)) / interval));
}

// Datagrams in the name of host-3, whose agent takes connections and never answers, announce newer
// versions 150 a second: host-3's fetches wait on it, and the master's own announcement of each
// kind is asked of the master at once.
TEST_F(FetchTest, AMemberThatNeverAnswersHoldsNoOtherHostsFetch) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   std::vector<std::string> &sent = SlaveOfHost2();
   manager_->SetHost("host-3", HostRecord("host-3"));
   const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   ASSERT_EQ(::listen(silent, 16), 0);
   socklen_t length = sizeof address;
   ::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length);
   const uint32_t port = ntohs(address.sin_port);
   int64_t forged = 100;
   auto flood = [&](int n) {
      for (int i = 0; i < n; ++i) {
         MsgLibTesting::OnPool([&] {
            for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
               persistence_->VersionChange(kind, ++forged, "host-3", "127.0.0.1", port, 5);
            }
         });
         clock.Advance(kSecond / 150);
      }
   };
   flood(150);
   ASSERT_TRUE(persistence_->GetPendingFetch(0, "host-3"));
   for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
      persistence_->VersionChange(kind, 6, "host-2", "192.0.2.2", 8182, 5);
   }
   int64_t passed = 0;
   while (sent.size() < ClusterPersistence::kKindCount && passed < 6 * kSecond) {
      flood(15);
      passed += 15 * (kSecond / 150);
      for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
         persistence_->VersionChange(kind, 6, "host-2", "192.0.2.2", 8182, 5);
      }
   }
   ASSERT_EQ(sent.size(), ClusterPersistence::kKindCount) << "after " << passed << " us";
   EXPECT_LT(passed, kSecond) << "host-3's fetches held the master's";
   for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
      EXPECT_EQ(sent[kind], std::string(ClusterPersistence::BuildFetchRequest(kind, 6)->GetBuffer(), 24))
         << "the version after the local one";
   }
   EXPECT_TRUE(manager_->Copy(manager_->unreachableMarks).empty());
   ::close(silent);
}

TEST_F(FetchTest, RandomBodiesNeverReachAHandlerUnlessWellFormed) {
   std::mt19937 random(85);
   // A fetch of every kind waits on the master's connection, at a version no random reply names.
   SlaveOfHost2();
   for (uint32_t kind = 0; kind < ClusterPersistence::kKindCount; ++kind) {
      persistence_->VersionChange(kind, INT64_MAX, "host-2", "192.0.2.2", 8182);
   }
   NiceMock<ClusterMocks::MockMsgConnection> peer;
   int closes = 0;
   ON_CALL(peer, CloseAsync()).WillByDefault(Invoke([&] { ++closes; }));
   int expectedCloses = 0;
   size_t expectedHandled = 0;
   int expectedProvided = 0;
   for (int round = 0; round < 400; ++round) {
      uint32_t type = round % 2 == 0 ? 5 : 6;
      uint32_t length = 8 + random() % 64;
      std::string body(length - 8, '\0');
      for (char &c : body) {
         c = static_cast<char>(random());
      }
      // Small kinds and lengths that sometimes agree, so that both paths are taken.
      if (body.size() >= 4) {
         body[0] = static_cast<char>(random() % 6);
         body[1] = body[2] = body[3] = 0;
      }
      if (type == 6 && body.size() >= 32 && random() % 2 == 0) {
         uint32_t n = static_cast<uint32_t>(body.size() - 32);
         std::memcpy(&body[24], &n, 4);
      }
      Ref<MsgLib::Msg> msg = Raw(type, length, body);
      uint32_t kind = body.size() >= 4 ? static_cast<uint8_t>(body[0]) : 99;
      if (type == 5) {
         if (length != 24 || kind > 3) {
            ++expectedCloses;
         } else {
            ++expectedProvided;
         }
      } else if (body.size() >= 32) {
         uint32_t n = 0;
         int64_t version = 0;
         std::memcpy(&n, &body[24], 4);
         std::memcpy(&version, &body[16], 8);
         if (uint64_t(n) + 32 == body.size() && kind <= 3 && version != 0) {
            ++expectedHandled;
         }
      }
      persistence_->ReadComplete(type == 6 ? masterConnection_.GetPtr() : &peer, msg.GetPtr());
   }
   EXPECT_EQ(closes, expectedCloses);
   EXPECT_EQ(HandledCopy().size(), expectedHandled);
   EXPECT_EQ(Provided(), expectedProvided);
   EXPECT_GT(expectedHandled, 0u);
   EXPECT_GT(expectedCloses, 0);
}

}  // namespace
