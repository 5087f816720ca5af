// The election: the datagram byte for byte, receiving with its checks over a real socket, the
// sockets of the kernel NICs, the state machine of several elections on loopback and one simulated
// clock, the uninitialized reasons with their events, the firewall and the version exchange.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/tamskTypes.h"
#include "testing/cluster/electionGroup.h"
#include "testing/harness/testCluster.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/cluster/mockMsgConnection.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogWarning;
using ClusterMocks::FakeClusterManager;
using ClusterTesting::Datagram;
using ClusterTesting::ElectionGroup;
using ClusterTesting::LoopbackHostList;
using Vask::Cluster::ClusterElection;
using Vask::Cluster::ClusterHostList;
using Vask::Cluster::ElectionDatagram;
using Vask::Cluster::ElectionRecord;
using Vask::Cluster::ElectionSettings;

using ZarvCommon::kSecond;

bool Contains(const std::vector<std::string> &lines, const std::string &text) {
   return std::find(lines.begin(), lines.end(), text) != lines.end();
}

size_t Count(const std::vector<std::string> &lines, const std::string &text) {
   return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// A UDP socket of the test on a loopback address.
class TestSocket {
public:
   explicit TestSocket(const char *address = "127.0.0.1", uint32_t port = 0) {
      _fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &local.sin_addr);
      local.sin_port = htons(static_cast<uint16_t>(port));
      int on = 1;
      ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0) << address;
      socklen_t length = sizeof local;
      ::getsockname(_fd, reinterpret_cast<sockaddr *>(&local), &length);
      _port = ntohs(local.sin_port);
   }
   ~TestSocket() { ::close(_fd); }

   uint32_t Port() const { return _port; }
   void Send(const void *bytes, size_t length, uint32_t port) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::sendto(_fd, bytes, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(length));
   }
   void Send(const ElectionDatagram &msg, uint32_t port) { Send(&msg, sizeof msg, port); }
   // One datagram within the real wait, or false; with the port it came from.
   bool Receive(ElectionDatagram &msg, int waitMillis = 5000, uint32_t *fromPort = nullptr) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, waitMillis) != 1) {
         return false;
      }
      sockaddr_in from{};
      socklen_t length = sizeof from;
      bool whole = ::recvfrom(_fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&from), &length) ==
                   static_cast<ssize_t>(sizeof msg);
      if (fromPort != nullptr) {
         *fromPort = ntohs(from.sin_port);
      }
      return whole;
   }
   std::vector<ElectionDatagram> Drain() {
      std::vector<ElectionDatagram> all;
      ElectionDatagram msg;
      while (Receive(msg, 0)) {
         all.push_back(msg);
      }
      return all;
   }

private:
   int _fd;
   uint32_t _port = 0;
};

class ElectionTest : public ZarvTesting::AppTest {
protected:
   ElectionTest() {
      Vask::Notifications::StartNotificationsModule();
      // The logger exists before the capture turns it up.
      MakeRef<ClusterElection>();
      capture_ = std::make_unique<Brask::Service::LogCapture>(std::vector<std::string>{"Election", "Message"});
   }

   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(*capture_, level, "Election"); }

   // host-1 and a host whose id is 100 bytes long at 127.0.0.1, host-2 at 127.0.0.2.
   static Ref<ClusterHostList> PeerList(int64_t version) {
      return ClusterTesting::HostListOf(
         {{"host-1", "127.0.0.1"}, {"host-2", "127.0.0.2"}, {std::string(100, 'h'), "127.0.0.1"}}, version);
   }
   // One election of host-1 in the PeerList. With init the election registers its listeners,
   // which the test removes again.
   Ref<ClusterElection> Lone(const Ref<FakeClusterManager> &manager, int64_t listVersion = 5, bool init = false) {
      ElectionSettings settings;
      settings.udpPort = ClusterTesting::FreeUdpPort();
      Ref<ClusterHostList> list = PeerList(listVersion);
      Ref<ClusterElection> election = MakeRef<ClusterElection>(manager.GetPtr(), settings, list, "host-1");
      if (init) {
         election->Init();
      } else {
         election->SetPersistentVersion(0, listVersion);
         election->ApplyPendingChanges(false);
      }
      return election;
   }

   std::unique_ptr<Brask::Service::LogCapture> capture_;
};

// --- The datagram ------------------------------------------------------------------------------

void Put(std::vector<uint8_t> &bytes, size_t offset, uint64_t value, size_t width) {
   for (size_t i = 0; i < width; ++i) {
      bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

TEST_F(ElectionTest, BuildMsgWritesTheGoldenDatagram) {
   Ref<FakeClusterManager> manager = MakeRef<FakeClusterManager>();
   Ref<ClusterElection> election = Lone(manager);
   manager->accessibleDatastores.store(3);
   election->UpdateDatastoreCount();
   election->SetPersistentVersion(1, 0x0102030405060708);
   election->SetPersistentVersion(3, -2);
   Ref<Vask::Notifications::ZephanStateChange> zephan = MakeRef<Vask::Notifications::ZephanStateChange>();
   zephan->initialized = 1;
   Vask::Notifications::Notification<Vask::Notifications::ZephanStateChange> yield(zephan);
   election->Handle(&yield);
   election->ApplyPendingChanges(true);

   ElectionDatagram msg;
   std::memset(&msg, 0xff, sizeof msg);
   msg.remainingTime = 0x11223344;
   election->BuildMsg(msg, ClusterElection::kAmMasterMsg, 0xa1a2a3a4a5a6a7a8);

   std::vector<uint8_t> expected(312, 0);
   Put(expected, 0, 2, 4);
   Put(expected, 8, ClusterElection::GetBuildNumber(), 8);
   Put(expected, 24, 4, 4);
   std::memcpy(&expected[28], "fd-1", 5);
   Put(expected, 132, 6, 4);
   std::memcpy(&expected[136], "host-1", 7);
   Put(expected, 240, 0xa1a2a3a4a5a6a7a8, 8);
   Put(expected, 248, 0x11223344, 4);
   Put(expected, 256, 3, 8);
   Put(expected, 264, 8182, 4);
   Put(expected, 272, 5, 8);
   Put(expected, 280, 0x0102030405060708, 8);
   Put(expected, 296, static_cast<uint64_t>(int64_t(-2)), 8);
   expected[304] = 1;
   std::vector<uint8_t> actual(reinterpret_cast<uint8_t *>(&msg), reinterpret_cast<uint8_t *>(&msg) + sizeof msg);
   EXPECT_EQ(actual, expected);
}

// --- Receiving --------------------------------------------------------------------------------------

class ReadMsgTest : public ElectionTest {
protected:
   void SetUp() override {
      manager_ = MakeRef<FakeClusterManager>();
      election_ = Lone(manager_);
      Hear(*election_);
      ASSERT_TRUE(election_->SetupSockets(false, false));
      ASSERT_EQ(election_->GetSocketCount(AF_INET), 1u);
   }
   // The peers of the test send from one port, which the election takes for every host's
   // election port.
   void Hear(ClusterElection &election) {
      const uint32_t port = good_.Port();
      election.SetDestinationPortForTest([port](const std::string &) { return port; });
   }

   // Sends the datagram from its own address (from the peers' port unless told another), then a
   // good one from host-2 at 127.0.0.2, and reads: the record returned is the first datagram
   // that passed.
   ElectionRecord SendThenGood(const void *bytes, size_t length, const char *from, uint32_t port = 0) {
      TestSocket bad(from, port == 0 ? good_.Port() : port);
      bad.Send(bytes, length, election_->GetUdpPort());
      ElectionDatagram good = Datagram(ClusterElection::kStartupMsg, "host-2");
      good.sequence = 777;
      good_.Send(good, election_->GetUdpPort());
      ElectionRecord record;
      EXPECT_TRUE(election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * kSecond));
      return record;
   }

   // A kind of bad datagram: what spoils a good one, its length, and its line when it comes from
   // an address; what the sum of many says of them.
   struct BadKind {
      const char *name;
      std::function<void(ElectionDatagram &)> spoil;
      size_t length;
      int level;
      std::string line;
      std::string what;
   };
   // Every kind, the i-th from(i) (the bad address's is marked bad).
   std::vector<BadKind> BadKinds(const std::function<std::string(size_t)> &from) {
      const uint64_t build = ClusterElection::GetBuildNumber();
      manager_->SetBadAddress(from(4), 1);
      return {
         {"short", [](ElectionDatagram &) {}, 311, kLogError, "Bad msg length (311 != 312) from " + from(0),
          "election datagrams were of a wrong length"},
         {"host id too long", [](ElectionDatagram &m) { m.hostIdLength = 101; }, 312, kLogError,
          "Bad hostid length 101 from " + from(1), "election datagrams carried a host id longer than the field"},
         {"other build", [](ElectionDatagram &m) { m.buildNumber += 1; }, 312, kLogWarning,
          "Build mismatch (" + std::to_string(build + 1) + " != " + std::to_string(build) + ") from host " + from(2) +
             " - dropping message",
          "election datagrams came from another build"},
         {"other fault domain", [](ElectionDatagram &m) { std::memcpy(m.faultDomainId, "fd-2", 4); }, 312, kLogError,
          "ReadMsg: Wrong fault domain ID: fd-2 != fd-1 from " + from(3),
          "election datagrams came from another fault domain"},
         {"bad address", [](ElectionDatagram &) {}, 312, kLogWarning,
          "ReadMsg: Received message from bad ip " + from(4) + "(Reason = Not Reachable)- dropping",
          "election datagrams came from an address marked bad"},
         {"unlisted host",
          [](ElectionDatagram &m) {
             m.hostIdLength = 6;
             std::memcpy(m.hostId, "host-7", 6);
          },
          312, kLogWarning, "Host host-7 @ " + from(5) + " isn't in the host list",
          "election datagrams came from hosts not in the host list"},
      };
   }

   Ref<FakeClusterManager> manager_;
   Ref<ClusterElection> election_;
   TestSocket good_{"127.0.0.2"};
};

TEST_F(ReadMsgTest, EachBadDatagramIsDroppedWithItsLine) {
   auto from = [](size_t i) { return "127.0.0." + std::to_string(11 + i); };
   const std::vector<BadKind> kinds = BadKinds(from);
   for (size_t i = 0; i < kinds.size(); ++i) {
      const BadKind &c = kinds[i];
      ElectionDatagram msg = Datagram(ClusterElection::kStartupMsg, "host-2");
      c.spoil(msg);
      ElectionRecord record = SendThenGood(&msg, c.length, from(i).c_str());
      EXPECT_EQ(record.msg.sequence, 777u) << c.name;
      EXPECT_EQ(record.address, "127.0.0.2") << c.name;
      EXPECT_TRUE(Contains(Lines(c.level), c.line)) << c.name;
   }
}

TEST_F(ReadMsgTest, LengthsAtTheirLimitsPass) {
   // 400 bytes are read as their first 312.
   std::vector<uint8_t> longer(400, 0xee);
   ElectionDatagram msg = Datagram(ClusterElection::kStartupMsg, "host-2");
   msg.sequence = 5;
   std::memcpy(longer.data(), &msg, sizeof msg);
   good_.Send(longer.data(), longer.size(), election_->GetUdpPort());
   ElectionRecord record;
   ASSERT_TRUE(election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * kSecond));
   EXPECT_EQ(record.msg.sequence, 5u);
   EXPECT_EQ(record.hostId, "host-2");
   EXPECT_EQ(record.address, "127.0.0.2");

   ElectionDatagram hundred = Datagram(ClusterElection::kStartupMsg, std::string(100, 'h'));
   TestSocket sender("127.0.0.1", good_.Port());
   sender.Send(hundred, election_->GetUdpPort());
   ASSERT_TRUE(election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * kSecond));
   EXPECT_EQ(record.hostId, std::string(100, 'h'));
}

TEST_F(ReadMsgTest, ABadAddressIsDroppedEvenWithAGoodDatagram) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   manager_->SetBadAddress("127.0.0.21", 1);
   manager_->SetBadAddress("127.0.0.22", 0);
   manager_->SetBadAddress("127.0.0.23", 9);
   for (const char *from : {"127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
      ElectionDatagram msg = Datagram(ClusterElection::kStartupMsg, "host-2");
      EXPECT_EQ(SendThenGood(&msg, sizeof msg, from).address, "127.0.0.2");
      // Each in an interval of its own: within one, the lines of a kind after the first are summed.
      clock.Advance(11 * kSecond);
   }
   std::vector<std::string> lines = Lines(kLogWarning);
   EXPECT_TRUE(Contains(lines, "ReadMsg: Received message from bad ip 127.0.0.21(Reason = Not Reachable)- dropping"));
   EXPECT_TRUE(
      Contains(lines, "ReadMsg: Received message from bad ip 127.0.0.22(Reason = Invalid Credentials)- dropping"));
   EXPECT_TRUE(Contains(lines, "ReadMsg: Received message from bad ip 127.0.0.23(Reason = UNKNOWN)- dropping"));
}

TEST_F(ReadMsgTest, AnUnlistedHostListVersionStillReachesTheVersionCheck) {
   std::vector<std::string> fetches;
   election_->SetVersionChangeCallback(
      [&](uint32_t kind, int64_t version, int64_t, const std::string &host, const std::string &address, uint32_t port) {
         fetches.push_back(std::to_string(kind) + " " + std::to_string(version) + " " + host + " " + address + " " +
                           std::to_string(port));
      });
   ElectionDatagram msg = Datagram(ClusterElection::kHostListVersionMsg, "host-7", 1, 9);
   EXPECT_EQ(SendThenGood(&msg, sizeof msg, "127.0.0.31").address, "127.0.0.2");
   EXPECT_EQ(fetches, std::vector<std::string>{"0 9 host-7 127.0.0.31 8182"});
   // Dropped after the check, silently: it is no election traffic.
   EXPECT_FALSE(Contains(Lines(kLogWarning), "Host host-7 @ 127.0.0.31 isn't in the host list"));
}

// A host not in the list is looked at for its versions, but a flood of its datagrams is not: once
// an interval its newer list is fetched, or it is told that it is behind; the rest are counted.
TEST_F(ReadMsgTest, AFloodFromAnUnlistedHostIsLookedAtForItsVersionsOnceAnInterval) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   int fetches = 0;
   election_->SetVersionChangeCallback(
      [&](uint32_t, int64_t, int64_t, const std::string &, const std::string &, uint32_t) { ++fetches; });
   struct Case {
      const char *name;
      uint32_t type;
      int64_t version;
      const char *from;
   };
   for (const Case &c : {Case{"newer", ClusterElection::kHostListVersionMsg, 9, "127.0.0.41"},
                         Case{"behind", ClusterElection::kStartupMsg, 1, "127.0.0.42"}}) {
      fetches = 0;
      TestSocket stranger(c.from, good_.Port());
      ElectionDatagram msg = Datagram(c.type, "host-7", 1, c.version);
      ElectionDatagram good = Datagram(ClusterElection::kStartupMsg, "host-2");
      ElectionRecord record;
      for (int round = 0; round < 2; ++round) {
         for (int n = 0; n < 40; ++n) {
            stranger.Send(msg, election_->GetUdpPort());
         }
         good.sequence = 200 + round;
         good_.Send(good, election_->GetUdpPort());
         ASSERT_TRUE(election_->ReadMsg(record, clock.MonotonicMicros() + 20 * kSecond)) << c.name;
         ASSERT_EQ(record.msg.sequence, good.sequence) << c.name;
         const size_t told = stranger.Drain().size();
         EXPECT_EQ(fetches, std::string(c.name) == "newer" ? round + 1 : 0) << c.name << " " << round;
         EXPECT_EQ(told, std::string(c.name) == "behind" ? 1u : 0u) << c.name << " " << round;
         clock.Advance(11 * kSecond);
      }
      const std::string sum =
         "In the last 11 s, 39 more election datagrams of hosts not in the host list were not "
         "looked at for their versions, from " +
         std::string(c.from) + " (39)";
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Count(Lines(kLogInfo), sum) == 2; })) << c.name << ": " << sum;
   }
}

// Datagrams in one listed host's name (its address and election port, as anyone on the network can
// write them), 4,000 a second, beside another host's claim every 20 ms, read by a loop that takes
// 2 ms over each (each one's lines at verbose on a loaded host): the kernel's buffer would fill
// and drop what comes at random, the other host's claims among them. Each host's datagrams are
// taken in turn, so the flood costs only its own name.
TEST_F(ReadMsgTest, AFloodInOneHostsNameCostsNoOtherHostItsDatagrams) {
   const std::string flooded(100, 'h');
   TestSocket flood("127.0.0.1", good_.Port());
   const uint32_t to = election_->GetUdpPort();
   constexpr int kClaims = 50;
   std::atomic<bool> sent{false};
   std::thread sender([&] {
      ElectionDatagram forged = Datagram(ClusterElection::kAmMasterMsg, flooded, 2, 5);
      ElectionDatagram claim = Datagram(ClusterElection::kAmMasterMsg, "host-2", 3, 5);
      for (int ms = 0; ms < kClaims * 20; ++ms) {
         for (int i = 0; i < 4; ++i) {
            flood.Send(forged, to);
         }
         if (ms % 20 == 0) {
            claim.sequence = static_cast<uint64_t>(ms / 20);
            good_.Send(claim, to);
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      sent.store(true);
   });
   std::set<uint64_t> claims;
   size_t forged = 0;
   for (;;) {
      ElectionRecord record;
      if (!election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 300000)) {
         if (sent.load()) {
            break;
         }
         continue;
      }
      if (record.hostId == "host-2") {
         claims.insert(record.msg.sequence);
      } else {
         ++forged;
      }
      flood.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
   sender.join();
   // A stall of the loop longer than the kernel's buffer lasts (tens of milliseconds) may still
   // cost a claim now and then.
   EXPECT_GE(claims.size(), size_t(kClaims - 5)) << forged << " forged datagrams taken";
   EXPECT_GT(forged, 0u);
}

// Anyone may send bad datagrams as often as they like, from as many addresses: a flood of each kind
// writes its first line in full and the rest in one line that counts them, from where.
TEST_F(ReadMsgTest, AFloodOfEachKindOfBadDatagramIsSummedUp) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   auto first = [](size_t i) { return "127.0.0." + std::to_string(70 + 2 * i); };
   auto second = [](size_t i) { return "127.0.0." + std::to_string(71 + 2 * i); };
   const std::vector<BadKind> cases = BadKinds(first);
   manager_->SetBadAddress(second(4), 1);
   auto written = [this] { return Lines(kLogError).size() + Lines(kLogWarning).size(); };
   for (size_t i = 0; i < cases.size(); ++i) {
      const BadKind &c = cases[i];
      std::vector<uint8_t> bytes(std::max(c.length, sizeof(ElectionDatagram)));
      ElectionDatagram msg = Datagram(ClusterElection::kStartupMsg, "host-2");
      c.spoil(msg);
      std::memcpy(bytes.data(), &msg, sizeof msg);
      TestSocket a(first(i).c_str(), good_.Port());
      TestSocket b(second(i).c_str(), good_.Port());
      const size_t before = written();
      ElectionDatagram good = Datagram(ClusterElection::kStartupMsg, "host-2");
      ElectionRecord record;
      for (int round = 0; round < 10; ++round) {
         for (int n = 0; n < 4; ++n) {
            (n % 2 == 0 ? a : b).Send(bytes.data(), c.length, election_->GetUdpPort());
         }
         good.sequence = 100 + round;
         good_.Send(good, election_->GetUdpPort());
         ASSERT_TRUE(election_->ReadMsg(record, clock.MonotonicMicros() + 20 * kSecond)) << c.name;
         ASSERT_EQ(record.msg.sequence, good.sequence) << c.name;
      }
      EXPECT_EQ(written(), before + 1) << c.name << ": 40 datagrams, one line";
      EXPECT_EQ(Count(Lines(c.level), c.line), 1u) << c.name;
      // The interval's end sums them up (its timer, or the next line, whichever comes first), and
      // the next one is written in full.
      clock.Advance(11 * kSecond);
      record = SendThenGood(bytes.data(), c.length, first(i).c_str());
      EXPECT_EQ(record.address, "127.0.0.2") << c.name;
      const std::string sum =
         "In the last 11 s, 39 more " + c.what + ", from " + second(i) + " (20), " + first(i) + " (19)";
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Contains(Lines(c.level), sum); })) << c.name << ": " << sum;
      EXPECT_EQ(Count(Lines(c.level), c.line), 2u) << c.name;
      EXPECT_EQ(written(), before + 3) << c.name;
   }
}

// A member at another build (or fault domain, or list) sends its datagrams once a second, and
// strangers may send theirs by the thousand from many addresses: the member's own line is said
// in each interval and the summary names it, whoever came first and sent more.
TEST_F(ReadMsgTest, AListedHostsOwnBadDatagramsAreSaidBesideAFloodOfTheirKind) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   // host-2, at fault, sends from good_; the bad-address kind is the marking's, not the member's.
   const std::vector<BadKind> kinds = BadKinds([](size_t i) { return i == 4 ? "127.0.0.99" : "127.0.0.2"; });
   std::vector<std::unique_ptr<TestSocket>> strangers;
   for (int n = 0; n < 16; ++n) {
      strangers.push_back(std::make_unique<TestSocket>(("127.0.0." + std::to_string(100 + n)).c_str(), good_.Port()));
   }
   for (const BadKind &c : kinds) {
      if (c.what == "election datagrams came from an address marked bad") {
         continue;
      }
      std::vector<uint8_t> bytes(std::max(c.length, sizeof(ElectionDatagram)));
      ElectionDatagram msg = Datagram(ClusterElection::kStartupMsg, "host-2");
      c.spoil(msg);
      std::memcpy(bytes.data(), &msg, sizeof msg);
      ElectionDatagram good = Datagram(ClusterElection::kStartupMsg, "host-2");
      ElectionRecord record;
      const size_t before = Count(Lines(c.level), c.line);
      // 1,000 from each stranger, 10 from the member, and a stranger's line first.
      for (int round = 0; round < 1000; ++round) {
         for (auto &stranger : strangers) {
            stranger->Send(bytes.data(), c.length, election_->GetUdpPort());
         }
         if (round % 100 == 50) {
            good_.Send(bytes.data(), c.length, election_->GetUdpPort());
         }
         good.sequence = 1000 + round;
         good_.Send(good, election_->GetUdpPort());
         ASSERT_TRUE(election_->ReadMsg(record, clock.MonotonicMicros() + 20 * kSecond)) << c.name;
         ASSERT_EQ(record.msg.sequence, good.sequence) << c.name;
      }
      EXPECT_EQ(Count(Lines(c.level), c.line), before + 1) << c.name;
      clock.Advance(11 * kSecond);
      const std::string sum = "In the last 11 s, 16008 more " + c.what + ", from ";
      EXPECT_TRUE(ZarvTesting::Eventually([&] {
         for (const std::string &line : Lines(c.level)) {
            if (line.rfind(sum, 0) == 0 &&
                line.find(", 127.0.0.2 (9), and 7999 from 8 other addresses") != std::string::npos) {
               return true;
            }
         }
         return false;
      })) << c.name;
   }
}

TEST_F(ReadMsgTest, RandomDatagramsBetweenValidOnesNeverHideOrReorderThem) {
   std::mt19937 random(20261227);
   TestSocket noise("127.0.0.51");
   uint64_t build = ClusterElection::GetBuildNumber();
   for (uint64_t sequence = 1; sequence <= 150; ++sequence) {
      int bad = static_cast<int>(random() % 4);
      for (int i = 0; i < bad; ++i) {
         std::vector<uint8_t> bytes(random() % 420);
         for (uint8_t &byte : bytes) {
            byte = static_cast<uint8_t>(random());
         }
         if (bytes.size() >= sizeof(ElectionDatagram) && random() % 2 == 0) {
            // A datagram that is right but for one field.
            ElectionDatagram msg = Datagram(ClusterElection::kStartupMsg, "host-2");
            switch (random() % 3) {
            case 0:
               msg.hostIdLength = 101 + random() % 1000;
               break;
            case 1:
               msg.buildNumber = build ^ (1 + random());
               break;
            default:
               msg.faultDomainId[random() % 4] ^= 0x20;
               break;
            }
            std::memcpy(bytes.data(), &msg, sizeof msg);
         }
         noise.Send(bytes.data(), bytes.size(), election_->GetUdpPort());
      }
      ElectionDatagram good = Datagram(ClusterElection::kStartupMsg, "host-2");
      good.sequence = sequence;
      good_.Send(good, election_->GetUdpPort());
      ElectionRecord record;
      ASSERT_TRUE(election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * kSecond));
      ASSERT_EQ(record.msg.sequence, sequence);
      ASSERT_EQ(record.address, "127.0.0.2");
   }
}

// Agents send from the election port, which no other socket of their host can bind, and from an
// address the host list gives them: a datagram from another port, or naming a host it did not
// come from, is anyone's. Each kind is written once and then summed up.
TEST_F(ReadMsgTest, ADatagramIsHeardOnlyFromTheElectionPortOfAnAddressOfTheHostItNames) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   struct Case {
      const char *name;
      std::string hostId;
      const char *from;
      bool otherPort;
      std::string line;
      // The first of a kind is written in full; the others of the interval are only counted.
      size_t written;
   };
   TestSocket other("127.0.0.2");
   const std::string port = std::to_string(other.Port());
   const std::string electionPort = std::to_string(good_.Port());
   const std::vector<Case> cases = {
      {"host-2 from another port", "host-2", "127.0.0.2", true,
       "Datagram of host host-2 from 127.0.0.2 port " + port + ", not the election port " + electionPort + " - dropped",
       1},
      {"host-2 from host-1's address", "host-2", "127.0.0.1", false,
       "Datagram of host host-2 from 127.0.0.1, which is not an address of that host - dropped", 1},
      {"host-1 from an address of no host", "host-1", "127.0.0.61", false,
       "Datagram of host host-1 from 127.0.0.61, which is not an address of that host - dropped", 0},
   };
   for (const Case &c : cases) {
      for (uint32_t type : {ClusterElection::kStartupMsg, ClusterElection::kAmMasterMsg,
                            ClusterElection::kForceMasterMsg, ClusterElection::kHostListVersionMsg}) {
         ElectionDatagram msg = Datagram(type, c.hostId, 9, 9);
         ElectionRecord record;
         if (c.otherPort) {
            other.Send(msg, election_->GetUdpPort());
            ElectionDatagram good = Datagram(ClusterElection::kStartupMsg, "host-2");
            good.sequence = 777;
            good_.Send(good, election_->GetUdpPort());
            ASSERT_TRUE(election_->ReadMsg(record, clock.MonotonicMicros() + 20 * kSecond));
         } else {
            record = SendThenGood(&msg, sizeof msg, c.from);
         }
         EXPECT_EQ(record.msg.sequence, 777u) << c.name << " " << type;
      }
      EXPECT_EQ(Count(Lines(kLogWarning), c.line), c.written) << c.name;
   }
   EXPECT_FALSE(Contains(Lines(Brask::Service::kLogVerbose), "CheckVersion: Version[0] Other host GT : 9 > 5"))
      << "a datagram refused for its sender asks for no fetch";
   // The next refusal after the interval ends it: what was counted is said in one line per kind.
   clock.Advance(11 * kSecond);
   ElectionDatagram late = Datagram(ClusterElection::kStartupMsg, "host-1");
   SendThenGood(&late, sizeof late, "127.0.0.61");
   // The summaries may come from the interval's own timer, on its thread, as well as from the
   // refusal that ends the interval.
   for (const char *sum : {"In the last 11 s, 3 more election datagrams came from another port than the "
                           "election port, from 127.0.0.2 (3)",
                           "In the last 11 s, 7 more election datagrams came from an address that is not "
                           "their host's, from 127.0.0.61 (4), 127.0.0.1 (3)"}) {
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Contains(Lines(kLogWarning), sum); })) << sum;
   }
   EXPECT_EQ(Count(Lines(kLogWarning), cases[2].line), 1u) << "a new interval writes its first line in full";
}

TEST_F(ReadMsgTest, AHostListWithoutThisHostLeavesTheSocketsAlone) {
   election_->SetNewHostList(LoopbackHostList({"host-2", "host-3"}, 6));
   EXPECT_FALSE(election_->ApplyPendingChanges(false));
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Local host not in new host list"));
   EXPECT_EQ(election_->GetSocketCount(AF_INET), 1u);
}

// Every descriptor below a number the process holds, as a flood of connections holds them, so
// that the next ones made are numbered above it. The soft limit is raised for as long as needed.
class FullDescriptorTable {
public:
   explicit FullDescriptorTable(int above) {
      ::getrlimit(RLIMIT_NOFILE, &_saved);
      rlimit raised = _saved;
      const rlim_t wanted = static_cast<rlim_t>(above) + 256;
      if (raised.rlim_cur < wanted) {
         raised.rlim_cur = wanted;
         if (raised.rlim_max < wanted && ::geteuid() == 0) {
            raised.rlim_max = wanted;
         }
         if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            return;
         }
         _raised = true;
      }
      for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) {
         _held.push_back(fd);
         if (fd > above) {
            _full = true;
            break;
         }
      }
   }
   ~FullDescriptorTable() {
      for (int fd : _held) {
         ::close(fd);
      }
      if (_raised) {
         ::setrlimit(RLIMIT_NOFILE, &_saved);
      }
   }
   bool Full() const { return _full; }

private:
   rlimit _saved{};
   bool _raised = false;
   bool _full = false;
   std::vector<int> _held;
};

// The descriptors of the process's UDP sockets bound to the port.
std::vector<int> SocketsOnPort(uint32_t port) {
   std::vector<int> found;
   rlimit limit{};
   ::getrlimit(RLIMIT_NOFILE, &limit);
   for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536)); ++fd) {
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int type = 0;
      socklen_t typeLength = sizeof type;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
          ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
         continue;
      }
      uint16_t bound = address.ss_family == AF_INET    ? reinterpret_cast<sockaddr_in &>(address).sin_port
                       : address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port
                                                       : 0;
      if (ntohs(bound) == port) {
         found.push_back(fd);
      }
   }
   return found;
}

// A flood holds the lowest descriptors when a host list is applied: the election's sockets, and
// the wait's own descriptor on a simulated clock, are numbered beyond what an fd_set holds. The
// election still hears each datagram, and still waits out its time when none comes.
TEST_F(ReadMsgTest, SocketsNumberedAboveTheOldSetLimitHearDatagramsAndWaitTheirTime) {
   FullDescriptorTable table(1100);
   if (!table.Full()) {
      GTEST_SKIP() << "the descriptor limit cannot be raised above 1100";
   }
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   Ref<ClusterElection> election = Lone(manager_);
   Hear(*election);
   for (int64_t version : {6, 7}) {
      election->SetNewHostList(PeerList(version));
      // False here for the reasons still pending (no host connection); the sockets are made anew.
      election->ApplyPendingChanges(false);
      // The receive socket of each family: IPv4's is read, IPv6's holds the port.
      std::vector<int> fds = SocketsOnPort(election->GetUdpPort());
      ASSERT_FALSE(fds.empty()) << version;
      for (int fd : fds) {
         ASSERT_GT(fd, 1100) << version;
      }

      for (uint64_t sequence : {version * 10, version * 10 + 1}) {
         ElectionDatagram good = Datagram(ClusterElection::kStartupMsg, "host-2");
         good.sequence = sequence;
         good_.Send(good, election->GetUdpPort());
         ElectionRecord record;
         ASSERT_TRUE(election->ReadMsg(record, clock.MonotonicMicros() + 20 * kSecond)) << version;
         EXPECT_EQ(record.msg.sequence, sequence);
         EXPECT_EQ(record.address, "127.0.0.2");
      }

      // Nothing comes: the read ends at its deadline and not before.
      std::atomic<bool> returned{false};
      bool heard = true;
      const int64_t deadline = clock.MonotonicMicros() + 5 * kSecond;
      std::thread reader([&] {
         ElectionRecord record;
         heard = election->ReadMsg(record, deadline);
         returned.store(true);
      });
      // No assertion until the reader is joined: the clock's last move ends its read in any case.
      EXPECT_TRUE(clock.WaitIdle(30 * kSecond)) << Brask::System::SimulatedClock::LastBusyThreads();
      EXPECT_FALSE(returned.load()) << version;
      clock.Advance(4 * kSecond);
      EXPECT_TRUE(clock.WaitIdle(30 * kSecond)) << Brask::System::SimulatedClock::LastBusyThreads();
      EXPECT_FALSE(returned.load()) << version;
      clock.Advance(kSecond);
      reader.join();
      EXPECT_FALSE(heard);
   }
   for (const std::string &line : Lines(kLogError)) {
      EXPECT_EQ(line.find("select"), std::string::npos) << line;
   }
}

// --- Sockets of the kernel NICs ----------------------------------------------------------------------

// Receivers take a datagram only from the election port, so the copies sent through the NICs
// leave from it too.
TEST_F(ElectionTest, TwoNicsGiveThreeWaysOutAndEveryCopyLeavesFromTheElectionPort) {
   if (::geteuid() != 0) {
      GTEST_SKIP() << "binding a socket to an interface needs root";
   }
   ZarvTesting::ScopedSetting nics("ravik.bindToSkarnic", "lo,,lo");
   TestSocket first;
   TestSocket second;
   Ref<FakeClusterManager> manager = MakeRef<FakeClusterManager>();
   ElectionSettings settings;
   settings.udpPort = ClusterTesting::FreeUdpPort();
   Ref<ClusterElection> election =
      MakeRef<ClusterElection>(manager.GetPtr(), settings, LoopbackHostList({"host-1", "host-2", "host-3"}), "host-1");
   election->SetDestinationPortForTest(
      [&](const std::string &host) { return host == "host-2" ? first.Port() : second.Port(); });
   ASSERT_TRUE(election->SetupSockets(false, false));
   EXPECT_EQ(election->GetSocketCount(AF_INET), 3u);
   EXPECT_EQ(election->GetSocketCount(AF_INET6), 0u);

   ElectionRecord record;
   election->BuildMsg(record.msg, ClusterElection::kStartupMsg, 0);
   election->SendMsg(record);
   for (auto [socket, sequence] : {std::pair<TestSocket *, uint64_t>{&first, 0}, {&second, 1}}) {
      ElectionDatagram msg;
      for (int copy = 0; copy < 3; ++copy) {
         uint32_t from = 0;
         ASSERT_TRUE(socket->Receive(msg, 5000, &from)) << copy;
         EXPECT_EQ(msg.sequence, sequence);
         EXPECT_EQ(from, election->GetUdpPort()) << copy;
      }
      EXPECT_FALSE(socket->Receive(msg, 50));
   }
   // An interface that does not exist gives no way out, and says so.
   ZarvTesting::ScopedSetting missing("ravik.bindToSkarnic", "lo,nosuch0");
   election->SetNewHostId("host-1");
   election->SetNewHostList(LoopbackHostList({"host-1", "host-2", "host-3"}, 2));
   election->ApplyPendingChanges(false);
   EXPECT_EQ(election->GetSocketCount(AF_INET), 2u);
   EXPECT_TRUE(Contains(Lines(kLogWarning), "UW_SOCKET_SO_BINDTOSKARN: nosuch0, No such device"));
}

// How many of the ways another socket could bind the port beside the election's take it: on the
// wildcard or the host's own address, of either family, with or without a shared address or port.
int BindsBeside(uint32_t port) {
   struct Way {
      int family;
      const char *address;
      int v6only;
   };
   const Way ways[] = {{AF_INET, "0.0.0.0", -1}, {AF_INET, "127.0.0.1", -1}, {AF_INET6, "::", 1},
                       {AF_INET6, "::", 0},      {AF_INET6, "::1", 1},       {AF_INET6, "::ffff:127.0.0.1", 0}};
   int bound = 0;
   for (const Way &way : ways) {
      for (int options = 0; options < 4; ++options) {
         int fd = ::socket(way.family, SOCK_DGRAM, 0);
         if (fd < 0) {
            continue;
         }
         int on = 1;
         if ((options & 1) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
         }
         if ((options & 2) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
         }
         sockaddr_storage local{};
         socklen_t length;
         if (way.family == AF_INET) {
            auto &v4 = reinterpret_cast<sockaddr_in &>(local);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, way.address, &v4.sin_addr);
            length = sizeof v4;
         } else {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &way.v6only, sizeof way.v6only);
            auto &v6 = reinterpret_cast<sockaddr_in6 &>(local);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, way.address, &v6.sin6_addr);
            length = sizeof v6;
         }
         bound += ::bind(fd, reinterpret_cast<sockaddr *>(&local), length) == 0 ? 1 : 0;
         ::close(fd);
      }
   }
   return bound;
}

// A socket bound beside the election's on the host's own address takes the datagrams sent to the
// host, and one on the wildcard some of them: no other socket, of this user or an unprivileged
// one, can bind the port while the election holds it, nor in a rebuild of its sockets.
TEST_F(ElectionTest, NoOtherSocketBindsTheElectionPortBesideItsOwn) {
   Ref<FakeClusterManager> manager = MakeRef<FakeClusterManager>();
   ElectionSettings settings;
   settings.udpPort = ClusterTesting::FreeUdpPort();
   Ref<ClusterElection> election =
      MakeRef<ClusterElection>(manager.GetPtr(), settings, LoopbackHostList({"host-1", "host-2"}), "host-1");
   ASSERT_TRUE(election->SetupSockets(false, false));
   const uint32_t port = settings.udpPort;
   const std::vector<int> held = SocketsOnPort(port);
   EXPECT_EQ(BindsBeside(port), 0);
   if (::geteuid() == 0) {
      pid_t child = ::fork();
      if (child == 0) {
         if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(100);
         }
         ::_exit(BindsBeside(port));
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "ways an unprivileged socket bound the port";
   }
   election->SetNewHostList(LoopbackHostList({"host-1", "host-2", "host-3"}, 2));
   election->ApplyPendingChanges(false);
   EXPECT_EQ(SocketsOnPort(port), held) << "the receive sockets are kept, never made again";
   EXPECT_EQ(BindsBeside(port), 0);
}

// --- The state machine ------------------------------------------------------------------------------

class ElectionRunTest : public ElectionTest {
protected:
   ElectionRunTest() : clock_(ZarvTesting::NewClock()), scoped_(clock_) {}

   ZarvTesting::WatchedClock &clock_;
   Brask::System::ScopedClock scoped_;
};

TEST_F(ElectionRunTest, ALoneHostIsCandidateAtFiveSecondsAndMasterAtFifteen) {
   ElectionGroup group(clock_, {"host-1"}, {"host-1"});
   ElectionGroup::Qualify(group[0], 2);
   group.StartAll();
   ASSERT_TRUE(group.Settle());
   EXPECT_EQ(group.StateOf(0), ClusterElection::kStartup);
   int64_t candidate = group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kCandidate; }, 30 * kSecond);
   EXPECT_EQ(candidate, 5 * kSecond);
   int64_t master = group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kMaster; }, 30 * kSecond);
   EXPECT_EQ(candidate + master, 15 * kSecond);
   std::vector<std::string> lines = Lines(kLogInfo);
   EXPECT_TRUE(Contains(lines,
                        "Election State Change Uninitialized => Startup : Have host list, connected to calyd, "
                        "and listening on tcp socket"));
   EXPECT_TRUE(Contains(lines, "Election State Change Startup => Candidate : Startup Timeout"));
   EXPECT_TRUE(Contains(lines, "Election State Change Candidate => Master : Master selected"));
   std::vector<FakeClusterManager::ElectionChange> changes = group[0].manager->Copy(group[0].manager->electionChanges);
   ASSERT_EQ(changes.size(), 3u);
   EXPECT_EQ(changes[2].state, ClusterElection::kMaster);
   EXPECT_NE(changes[2].electionId, 0u);
   EXPECT_EQ(changes[2].electionId, changes[1].electionId) << "the candidate's id stays the master's";
   EXPECT_TRUE(group[0].election->IsNewMastership());
}

// A process of the host (nobody, when the test may say so) that holds a UDP port until it is told
// to let go.
class UdpPortHolder {
public:
   explicit UdpPortHolder(uint32_t port) {
      int ready[2];
      if (::pipe(ready) != 0 || ::pipe(_release) != 0) {
         return;
      }
      const bool root = ::geteuid() == 0;
      _pid = ::fork();
      if (_pid == 0) {
         // Only its own socket: none of the test's descriptors stays open in it.
         for (int fd = 3; fd < 4096; ++fd) {
            if (fd != ready[1] && fd != _release[0]) {
               ::close(fd);
            }
         }
         if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(1);
         }
         const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
         sockaddr_in local{};
         local.sin_family = AF_INET;
         local.sin_port = htons(static_cast<uint16_t>(port));
         char bound = 0;
         for (int i = 0; i < 5000 && bound == 0; ++i) {
            bound = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 ? 1 : 0;
            if (bound == 0) {
               ::usleep(1000);
            }
         }
         char byte = 0;
         const bool told = ::write(ready[1], &bound, 1) == 1 && bound == 1;
         ::_exit(told && ::read(_release[0], &byte, 1) >= 0 ? 0 : 1);
      }
      ::close(ready[1]);
      ::close(_release[0]);
      _release[0] = -1;
      _readyFd = ready[0];
   }
   ~UdpPortHolder() { Release(); }
   // Whether the port is held, once whoever held it before let it go.
   bool Bound() {
      char bound = 0;
      const bool read = _readyFd >= 0 && ::read(_readyFd, &bound, 1) == 1;
      ::close(_readyFd);
      _readyFd = -1;
      return read && bound == 1;
   }
   pid_t Pid() const { return _pid; }
   void Release() {
      if (_release[1] >= 0) {
         ::close(_release[1]);
         _release[1] = -1;
      }
      if (_pid > 0) {
         ::waitpid(_pid, nullptr, 0);
         _pid = -1;
      }
   }

private:
   pid_t _pid = -1;
   int _readyFd = -1;
   int _release[2] = {-1, -1};
};

// A process that took the election port while the agent was down may keep it as long as it
// likes: the port is tried again for as long as it is held, its holder said (not the election's
// own socket of the other family), and once it is let go the election binds it and hears the
// others.
TEST_F(ElectionRunTest, AnElectionPortHeldAtTheStartIsTriedUntilItsHolderNamedLetsItGo) {
   ElectionGroup group(clock_, {"host-1", "host-2"}, {"host-1", "host-2"});
   ElectionGroup::Qualify(group[0], 2);
   ElectionGroup::Qualify(group[1], 1);
   const std::string port = std::to_string(group[1].port);
   UdpPortHolder holder(group[1].port);
   group[1].reservation->Release();
   ASSERT_TRUE(holder.Bound());
   group.StartAll();
   // Well past the 19 tries, 10 s apart, after which the port was left until the next host list.
   group.RunFor(300 * kSecond, kSecond);
   size_t tries = 0;
   for (const std::string &line : Lines(kLogWarning)) {
      const std::string tail = " to port " + port;
      tries += line.rfind("Binding recv sock ", 0) == 0 && line.size() > tail.size() &&
                     line.compare(line.size() - tail.size(), tail.size(), tail) == 0
                  ? 1
                  : 0;
   }
   EXPECT_GE(tries, 25u);
   EXPECT_EQ(group.StateOf(1), ClusterElection::kUninitialized);
   EXPECT_EQ(group.StateOf(0), ClusterElection::kMaster);
   std::string command;
   std::getline(std::ifstream("/proc/self/comm"), command);
   const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
   const passwd *user = ::getpwuid(uid);
   ASSERT_NE(user, nullptr);
   const std::vector<std::string> errors = Lines(kLogError);
   EXPECT_TRUE(Contains(errors, "Bind failed: Address already in use"));
   const std::string named = "Election port " + port + " (UDP) is held by user " + user->pw_name + " (uid " +
                             std::to_string(uid) + "), process " + std::to_string(holder.Pid()) + " (" + command +
                             "); tried again every 10 s";
   size_t said = 0;
   for (const std::string &line : errors) {
      if (line.rfind("Election port " + port + " ", 0) == 0) {
         EXPECT_EQ(line, named);
         ++said;
      }
   }
   EXPECT_EQ(said, (tries + 18) / 19) << "said at once, then once in 19 tries";

   holder.Release();
   const int64_t passed = group.RunUntil([&] { return group.Converged(); }, 60 * kSecond);
   EXPECT_LE(passed, 20 * kSecond) << "a try within 10 s, then the election";
   EXPECT_EQ(group.StateOf(1), ClusterElection::kSlave);
   EXPECT_TRUE(Contains(Lines(kLogInfo),
                        "Bound the election port " + port + " (UDP) after " + std::to_string(tries) + " failed tries"));
}

TEST_F(ElectionRunTest, ThreeHostsElectTheBestByGoodnessThenHostId) {
   ElectionGroup group(clock_, {"host-1", "host-2", "host-3"}, {"host-1", "host-2", "host-3"});
   ElectionGroup::Qualify(group[0], 5);
   ElectionGroup::Qualify(group[1], 7);
   ElectionGroup::Qualify(group[2], 7);
   group.StartAll();
   int64_t passed = group.RunUntil([&] { return group.Converged(); }, 40 * kSecond);
   EXPECT_LE(passed, 17 * kSecond);
   EXPECT_EQ(group.StateOf(2), ClusterElection::kMaster);
   for (size_t i = 0; i < 2; ++i) {
      std::vector<FakeClusterManager::Connect> connects = group[i].manager->Copy(group[i].manager->connects);
      ASSERT_EQ(connects.size(), 1u) << i;
      EXPECT_EQ(connects[0].hostId, "host-3");
      EXPECT_EQ(connects[0].address, "127.0.0.1");
      EXPECT_EQ(connects[0].electionId, group[2].election->GetElectionId());
      std::vector<FakeClusterManager::ElectionChange> changes =
         group[i].manager->Copy(group[i].manager->electionChanges);
      ASSERT_FALSE(changes.empty());
      EXPECT_EQ(changes.back().state, ClusterElection::kSlave);
      ASSERT_TRUE(changes.back().master);
      EXPECT_EQ(changes.back().master->GetHostId(), "host-3");
      EXPECT_EQ(group[i].manager->Copy(group[i].manager->unreachableClears), std::vector<std::string>{"127.0.0.1"});
   }
}

TEST_F(ElectionRunTest, AYieldingHostFollowsAndIsNeverChosen) {
   ElectionGroup group(clock_, {"host-1", "host-2"}, {"host-1", "host-2"});
   ElectionGroup::Qualify(group[0], 1);
   ElectionGroup::Qualify(group[1], 9);
   Ref<Vask::Notifications::ZephanStateChange> zephan = MakeRef<Vask::Notifications::ZephanStateChange>();
   zephan->initialized = 1;
   Vask::Notifications::Notification<Vask::Notifications::ZephanStateChange> notification(zephan);
   group[1].election->Handle(&notification);
   group.StartAll();
   group.RunUntil([&] { return group.Converged(); }, 40 * kSecond);
   EXPECT_EQ(group.StateOf(0), ClusterElection::kMaster);
   EXPECT_EQ(group.StateOf(1), ClusterElection::kSlave);
}

TEST_F(ElectionRunTest, ABetterHostStretchesStartupToTwentySecondsAtMost) {
   TestSocket better;
   ElectionGroup group(clock_, {"host-1", "host-9"}, {"host-1"}, {{"host-9", better.Port()}});
   ElectionGroup::Qualify(group[0], 1);
   group.StartAll();
   // host-9 keeps announcing a Startup with five seconds left and never stands itself.
   int64_t sinceSend = kSecond;
   auto announce = [&] {
      if (sinceSend >= kSecond) {
         better.Send(Datagram(ClusterElection::kStartupMsg, "host-9", 50), group.PortOf("host-1"));
         sinceSend = 0;
      }
      sinceSend += 100000;
      better.Drain();
   };
   int64_t candidate =
      group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kCandidate; }, 40 * kSecond, 100000, announce);
   EXPECT_EQ(candidate, 20 * kSecond);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "ClusterElection::StartupStateFunc: Found better goodness host host-9"));
}

// In Startup, host-9 (better) and host-2 (worse) send a thousand datagrams within a second, as
// anyone who writes datagrams from their addresses could: Startups and datagrams of an unknown
// type. Each kind of line is said once, the rest counted in one line of its kind.
TEST_F(ElectionRunTest, AFloodOfDatagramsInStartupWritesAFewLines) {
   TestSocket better;
   TestSocket worse;
   ElectionGroup group(clock_, {"host-1", "host-2", "host-9"}, {"host-1"},
                       {{"host-9", better.Port()}, {"host-2", worse.Port()}});
   ElectionGroup::Qualify(group[0], 5);
   group.StartAll();
   ASSERT_TRUE(group.Settle());
   ASSERT_EQ(group.StateOf(0), ClusterElection::kStartup);
   ElectionDatagram unknown = Datagram(ClusterElection::kStartupMsg, "host-9", 50);
   unknown.type = 9;
   const uint32_t to = group.PortOf("host-1");
   auto lines = [this] { return Lines(kLogInfo).size() + Lines(kLogWarning).size() + Lines(kLogError).size(); };
   const size_t before = lines();
   group.RunFor(kSecond, kSecond / 100, [&] {
      for (int i = 0; i < 4; ++i) {
         better.Send(Datagram(ClusterElection::kStartupMsg, "host-9", 50), to);
      }
      for (int i = 0; i < 3; ++i) {
         worse.Send(Datagram(ClusterElection::kStartupMsg, "host-2", 1), to);
         better.Send(unknown, to);
      }
      better.Drain();
      worse.Drain();
   });
   ASSERT_EQ(group.StateOf(0), ClusterElection::kStartup);
   EXPECT_EQ(Count(Lines(kLogInfo), "ClusterElection::StartupStateFunc: Found better goodness host host-9"), 1u);
   EXPECT_EQ(Count(Lines(kLogInfo), "ClusterElection::StartupStateFunc: I'm better than host host-2"), 1u);
   EXPECT_EQ(Count(Lines(kLogInfo), "Ignoring message of type UnknownMsg from host-9"), 1u);
   EXPECT_EQ(lines(), before + 3);
   group.RunFor(11 * kSecond);
   for (const char *sum : {"399 more Startup datagrams came from better hosts, from 127.0.0.1 (399)",
                           "299 more Startup datagrams came from hosts no better than this one, from 127.0.0.1 (299)",
                           "299 more election datagrams were ignored in Startup, from 127.0.0.1 (299)"}) {
      std::vector<std::string> info = Lines(kLogInfo);
      EXPECT_TRUE(std::any_of(info.begin(), info.end(), [&](const std::string &l) {
         return l.find(sum) != std::string::npos;
      })) << sum;
   }
   group.Stop();
}

TEST_F(ElectionRunTest, AForcedMasterAnnouncesItselfOnceAndEveryoneFollows) {
   TestSocket observer;
   ElectionGroup group(clock_, {"host-1", "host-2", "host-3", "host-9"}, {"host-1", "host-2", "host-3"},
                       {{"host-9", observer.Port()}});
   for (size_t i = 0; i < 3; ++i) {
      ElectionGroup::Qualify(group[i], static_cast<int32_t>(i + 1));
   }
   group.StartAll();
   group.RunFor(kSecond);
   group[0].election->ForceMaster();
   std::vector<ElectionDatagram> seen;
   auto watch = [&] {
      for (const ElectionDatagram &msg : observer.Drain()) {
         if (std::string(msg.hostId) == "host-1") {
            seen.push_back(msg);
         }
      }
   };
   group.RunUntil([&] { return group.Converged(); }, 40 * kSecond, 100000, watch);
   group.RunFor(3 * kSecond, 100000, watch);
   EXPECT_EQ(group.StateOf(0), ClusterElection::kMaster);
   EXPECT_EQ(group.CountIn(ClusterElection::kSlave), 2u);
   auto force = std::find_if(seen.begin(), seen.end(),
                             [](const ElectionDatagram &m) { return m.type == ClusterElection::kForceMasterMsg; });
   ASSERT_NE(force, seen.end());
   EXPECT_EQ(force->electionId, 0u);
   ASSERT_NE(force + 1, seen.end());
   for (auto after = force + 1; after != seen.end(); ++after) {
      EXPECT_EQ(after->type, ClusterElection::kAmMasterMsg);
   }
   std::vector<std::string> lines = Lines(kLogInfo);
   EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
      return line.find("=> Master : Forced to be Master") != std::string::npos;
   }));
   for (size_t i = 1; i < 3; ++i) {
      std::vector<FakeClusterManager::Connect> connects = group[i].manager->Copy(group[i].manager->connects);
      ASSERT_FALSE(connects.empty());
      EXPECT_EQ(connects.back().hostId, "host-1");
   }
}

// A ForceMaster is followed only once its host has confirmed over its cluster port that it is
// master: one whose host does not takes no master away and makes no host in Startup follow it.
TEST_F(ElectionRunTest, AnUnconfirmedForceMasterMakesNoMasterStepDownAndNoHostFollow) {
   TestSocket nine;
   ElectionGroup group(clock_, {"host-1", "host-2", "host-9"}, {"host-1", "host-2"}, {{"host-9", nine.Port()}});
   // host-9 answers a check: it is master of another election than the one its datagrams name.
   group.AnswerAsMaster("host-9", 77);
   ElectionGroup::Qualify(group[0], 1);
   ElectionGroup::Qualify(group[1], 2);
   group.StartAll();
   int64_t now = 0;
   auto forge = [&] {
      if (now % (2 * kSecond) == 0) {
         for (const char *to : {"host-1", "host-2"}) {
            nine.Send(Datagram(ClusterElection::kForceMasterMsg, "host-9", 1000), group.PortOf(to));
         }
      }
      nine.Drain();
      group.Heartbeat();
      now += 100000;
   };
   group.RunFor(40 * kSecond, 100000, forge);
   EXPECT_TRUE(group.Converged());
   EXPECT_EQ(group.MasterIndex(), 1u);
   for (size_t i = 0; i < group.size(); ++i) {
      for (const FakeClusterManager::Connect &c : group[i].manager->Copy(group[i].manager->connects)) {
         EXPECT_NE(c.hostId, "host-9") << i;
      }
   }
   std::vector<std::string> info = Lines(kLogInfo);
   EXPECT_FALSE(std::any_of(info.begin(), info.end(), [](const std::string &line) {
      return line.find("Forced by master") != std::string::npos;
   }));
   EXPECT_TRUE(
      Contains(Lines(kLogWarning),
               "ForceMaster of host host-9 @ 127.0.0.1 is not followed until that host confirms it is master"));
}

TEST_F(ElectionRunTest, ANewHostIdCancelsTheMasterButANewListDoesNot) {
   TestSocket other;
   ElectionGroup group(clock_, {"host-1", "host-1b"}, {"host-1"}, {{"host-1b", other.Port()}});
   ElectionGroup::Qualify(group[0], 2);
   group.StartAll();
   group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kMaster; }, 30 * kSecond);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);

   group[0].election->SetNewHostList(LoopbackHostList({"host-1", "host-1b", "host-5"}, 2));
   group.RunFor(3 * kSecond);
   EXPECT_EQ(group.StateOf(0), ClusterElection::kMaster);
   std::ostringstream dump;
   group[0].election->Dump(dump, "");
   EXPECT_NE(dump.str().find("      127.0.0.1\n      127.0.0.1\n"), std::string::npos) << dump.str();
   EXPECT_NE(dump.str().find("   version[hostlist]: 2\n"), std::string::npos) << dump.str();

   group[0].election->SetNewHostId("host-1b");
   group.RunFor(kSecond);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Election State Change Master => Startup : Election cancelled"));
   EXPECT_EQ(group.StateOf(0), ClusterElection::kStartup);
}

TEST_F(ElectionRunTest, AnIsolatedHostStaysInStartupAndAnIsolatedMasterDrops) {
   ElectionGroup group(clock_, {"host-1"}, {"host-1"});
   ElectionGroup::Qualify(group[0], 2);
   group[0].manager->isolatedHost.store(true);
   group.StartAll();
   group.RunFor(25 * kSecond);
   EXPECT_EQ(group.StateOf(0), ClusterElection::kStartup);
   group[0].manager->isolatedHost.store(false);
   group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kMaster; }, 30 * kSecond);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);
   group[0].manager->isolatedHost.store(true);
   group.RunFor(kSecond);
   EXPECT_EQ(group.StateOf(0), ClusterElection::kStartup);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Election State Change Master => Startup : Election cancelled"));
}

// host-1 of a group of its own, whose isolation check pings unanswered from its start on.
void StartUndecided(ElectionGroup &group) {
   ElectionGroup::Qualify(group[0], 2);
   group[0].manager->isolationPending.store(true);
   group.StartAll();
   ASSERT_TRUE(group.Settle());
}

// The isolation check pings for as long as Startup lasts (five seconds each), so either may end
// first. Startup must not end in a candidacy while the check has not decided: an isolated host
// would stand and be master before it knew.
TEST_F(ElectionRunTest, AHostWhoseIsolationIsDeclaredAroundTheStartupTimeoutNeverStands) {
   for (int64_t declared :
        {4 * kSecond, 5 * kSecond - 100000, 5 * kSecond, 5 * kSecond + 100000, 6 * kSecond, 9 * kSecond}) {
      ElectionGroup group(clock_, {"host-1", "host-2"}, {"host-1"});
      FakeClusterManager &manager = *group[0].manager;
      ASSERT_NO_FATAL_FAILURE(StartUndecided(group));
      ASSERT_EQ(group.StateOf(0), ClusterElection::kStartup);
      int64_t now = 0;
      group.RunFor(30 * kSecond, 100000, [&] {
         if (now >= declared) {
            manager.isolatedHost.store(true);
            manager.isolationPending.store(false);
         }
         now += 100000;
      });
      for (const FakeClusterManager::ElectionChange &change : manager.Copy(manager.electionChanges)) {
         EXPECT_NE(change.state, ClusterElection::kCandidate) << "declared at " << declared;
         EXPECT_NE(change.state, ClusterElection::kMaster) << "declared at " << declared;
      }
      EXPECT_EQ(group.StateOf(0), ClusterElection::kStartup);
   }
}

// A check that finds the network working lets the host stand as soon as it says so, and one that
// never decides holds Startup no longer than a better host could.
TEST_F(ElectionRunTest, AnUndecidedIsolationCheckHoldsStartupOnlyUntilItDecides) {
   for (const auto &[decided, candidate] : std::vector<std::pair<int64_t, int64_t>>{
           {3 * kSecond, 5 * kSecond}, {7 * kSecond, 7 * kSecond + 100000}, {60 * kSecond, 20 * kSecond}}) {
      ElectionGroup group(clock_, {"host-1", "host-2"}, {"host-1"});
      FakeClusterManager &manager = *group[0].manager;
      ASSERT_NO_FATAL_FAILURE(StartUndecided(group));
      int64_t now = 0;
      int64_t passed = group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kCandidate; }, 40 * kSecond,
                                      100000,
                                      [&] {
                                         if (now >= decided) {
                                            manager.isolationPending.store(false);
                                         }
                                         now += 100000;
                                      });
      EXPECT_LE(passed, candidate) << "decided at " << decided;
      EXPECT_GE(passed, std::min(candidate, decided)) << "decided at " << decided;
   }
}

// host-1 connects to host-9, whose connects never answer (it died after its last announcement, or
// it cannot take connections); the test plays host-9 and host-8.
class SilentMasterTest : public ElectionRunTest {
protected:
   SilentMasterTest()
       : group_(clock_, {"host-1", "host-8", "host-9"}, {"host-1"},
                {{"host-8", eight_.Port()}, {"host-9", nine_.Port()}}) {
      ElectionGroup::Qualify(group_[0], 1);
      // Both say they are master of the election their announcements name.
      group_.AnswerAsMaster("host-8", 0);
      group_.AnswerAsMaster("host-9", 0);
      group_[0].manager->silentMaster = "host-9";
   }
   ~SilentMasterTest() override { Manager().silentConnectAbort.store(true); }
   FakeClusterManager &Manager() { return *group_[0].manager; }
   // Until the connect to host-9 ends: each test host announces itself master every second of its
   // span (simulated seconds from the start).
   int64_t RunWhileAnnouncing(std::pair<int64_t, int64_t> nine, std::pair<int64_t, int64_t> eight,
                              int64_t limit = 60 * kSecond) {
      int64_t now = 0;
      return group_.RunUntil(
         [&] { return Manager().silentConnectsEnded.load() != 0; }, limit, 100000,
         [&] {
            if (now % kSecond == 0) {
               if (now >= nine.first && now < nine.second) {
                  nine_.Send(Datagram(ClusterElection::kAmMasterMsg, "host-9", 9), group_.PortOf("host-1"));
               }
               if (now >= eight.first && now < eight.second) {
                  eight_.Send(Datagram(ClusterElection::kAmMasterMsg, "host-8", 8), group_.PortOf("host-1"));
               }
            }
            nine_.Drain();
            eight_.Drain();
            now += 100000;
         });
   }
   std::vector<std::string> ConnectedTo() {
      std::vector<std::string> ids;
      for (const FakeClusterManager::Connect &c : Manager().Copy(Manager().connects)) {
         ids.push_back(c.hostId);
      }
      return ids;
   }

   TestSocket eight_;
   TestSocket nine_;
   ElectionGroup group_;
};

TEST_F(SilentMasterTest, TheConnectIsGivenUpOnceTheMastersAnnouncementsStop) {
   group_.StartAll();
   // Announcing for 20 s holds the connect; the last announcement goes out at 19 s.
   int64_t ended = RunWhileAnnouncing({0, 20 * kSecond}, {0, 0});
   EXPECT_GT(ended, 29 * kSecond) << "a master that still announces is waited for";
   EXPECT_LE(ended, 30 * kSecond + 500000) << "ten seconds of silence end the connect";
   EXPECT_EQ(ConnectedTo(), std::vector<std::string>{"host-9"});
   EXPECT_TRUE(Contains(Lines(kLogInfo), "No announcement from master host-9 for 10 seconds - giving up the connect"));
   group_.RunUntil([&] { return group_.StateOf(0) != ClusterElection::kSlaveConnecting; }, kSecond);
   EXPECT_TRUE(
      Contains(Lines(kLogInfo), "Election State Change SlaveConnecting => Startup : SlaveConnectingStateFunc"));
   EXPECT_EQ(Manager().Copy(Manager().unreachableMarks), std::vector<std::string>{"127.0.0.1"});
}

// Announcements in the chosen master's name that name another election (anyone may send them)
// do not hold the connect.
TEST_F(SilentMasterTest, AnnouncementsOfAnotherElectionInTheMastersNameDoNotHoldTheConnect) {
   group_.StartAll();
   int64_t now = 0;
   int64_t ended = group_.RunUntil([&] { return Manager().silentConnectsEnded.load() != 0; }, 60 * kSecond, 100000,
                                   [&] {
                                      if (now % kSecond == 0) {
                                         ElectionDatagram announcement =
                                            Datagram(ClusterElection::kAmMasterMsg, "host-9", 9);
                                         announcement.electionId = now < kSecond ? 0 : 77;
                                         nine_.Send(announcement, group_.PortOf("host-1"));
                                      }
                                      nine_.Drain();
                                      now += 100000;
                                   });
   EXPECT_LE(ended, 11 * kSecond + 500000);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "No announcement from master host-9 for 10 seconds - giving up the connect"));
}

TEST_F(SilentMasterTest, AnotherMasterEndsTheConnectOnceTheChosenOneMissedItsAnnouncements) {
   group_.StartAll();
   // host-8 announces too from 1 s on; host-9's last announcement goes out at 5 s.
   int64_t ended = RunWhileAnnouncing({0, 6 * kSecond}, {kSecond, 60 * kSecond});
   EXPECT_GT(ended, 7 * kSecond) << "another master is not followed while the chosen one announces";
   EXPECT_LE(ended, 8 * kSecond + 500000);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Host host-8 announces itself master - giving up the connect to host-9"));
   int64_t slave = group_.RunUntil(
      [&] { return group_.StateOf(0) == ClusterElection::kSlave; }, 5 * kSecond, 100000,
      [&] { eight_.Send(Datagram(ClusterElection::kAmMasterMsg, "host-8", 8), group_.PortOf("host-1")); });
   EXPECT_LE(slave, 2 * kSecond) << "host-8 is followed at once";
   EXPECT_EQ(ConnectedTo(), (std::vector<std::string>{"host-9", "host-8"}));
}

TEST_F(ElectionRunTest, ASlaveLeavesWhenItsMasterConnectionCloses) {
   ElectionGroup group(clock_, {"host-1", "host-2"}, {"host-1", "host-2"});
   ElectionGroup::Qualify(group[0], 1);
   ElectionGroup::Qualify(group[1], 2);
   group.StartAll();
   group.RunUntil([&] { return group.Converged(); }, 40 * kSecond);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kSlave);
   group[0].election->MasterShutdown();
   group.RunUntil([&] { return group.StateOf(0) != ClusterElection::kSlave; }, kSecond);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Election State Change Slave => Startup : Lost master"));
   // Without heartbeats the slave gives its master up on its own after ten seconds, and finds it again.
   group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kSlave; }, 5 * kSecond);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kSlave);
   size_t before = group[0].manager->Copy(group[0].manager->electionChanges).size();
   int64_t timedOut = group.RunUntil(
      [&] { return group[0].manager->Copy(group[0].manager->electionChanges).size() > before; }, 20 * kSecond);
   EXPECT_GE(timedOut, 10 * kSecond);
   EXPECT_LE(timedOut, 11 * kSecond);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Slave timed out"));
}

TEST_F(ElectionRunTest, AFailedConnectMarksTheMasterUnreachableAndAThrowGoesOn) {
   ElectionGroup group(clock_, {"host-1", "host-2"}, {"host-1", "host-2"});
   ElectionGroup::Qualify(group[0], 1);
   ElectionGroup::Qualify(group[1], 2);
   group[0].manager->SetConnectFails(true);
   group.StartAll();
   group.RunUntil([&] { return !group[0].manager->Copy(group[0].manager->unreachableMarks).empty(); }, 40 * kSecond);
   EXPECT_EQ(group[0].manager->Copy(group[0].manager->unreachableMarks), std::vector<std::string>{"127.0.0.1"});
   EXPECT_TRUE(
      Contains(Lines(kLogInfo), "Election State Change SlaveConnecting => Startup : SlaveConnectingStateFunc"));

   // An exception out of a state function ends that pass only.
   group[0].manager->SetConnectFails(false);
   group[0].manager->SetConnectThrows(1);
   group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kSlave; }, 40 * kSecond);
   EXPECT_EQ(group.StateOf(0), ClusterElection::kSlave);
   std::vector<std::string> errors = Lines(kLogError);
   EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &line) {
      return line.find("Election pass failed: ") == 0 && line.find("connect failed in a test") != std::string::npos;
   }));
}

// Whether a socket can bind the port too: a plain one, as any process's next UDP socket, or one
// that allows a shared address, as an election's receive socket does.
bool BindTakes(uint32_t port, bool shared) {
   int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
   int on = 1;
   if (shared) {
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
   }
   sockaddr_in local{};
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = htonl(INADDR_ANY);
   local.sin_port = htons(static_cast<uint16_t>(port));
   bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
   ::close(fd);
   return bound;
}

TEST_F(ElectionRunTest, AMasterThatFallsSilentIsReplaced) {
   ElectionGroup group(clock_, {"host-1", "host-2", "host-3"}, {"host-1", "host-2", "host-3"});
   for (size_t i = 0; i < 3; ++i) {
      ElectionGroup::Qualify(group[i], 4);
   }
   group.StartAll();
   auto heartbeat = [&] { group.Heartbeat(); };
   group.RunUntil([&] { return group.Converged(); }, 40 * kSecond, 100000, heartbeat);
   ASSERT_EQ(group.MasterIndex(), 2u);
   group.RunFor(15 * kSecond, 100000, heartbeat);
   ASSERT_TRUE(group.Converged()) << "heartbeats keep the slaves";
   group.Stop(2);
   // The survivors still send to the silent host's port: a process that bound it next would hear
   // them, and an election of another group there would take them for its own group's.
   EXPECT_FALSE(BindTakes(group[2].port, false)) << "the silent election's port went back to the machine";
   int64_t passed = group.RunUntil([&] { return group.Converged(); }, 60 * kSecond, 100000, heartbeat);
   EXPECT_EQ(group.MasterIndex(), 1u);
   EXPECT_TRUE(group.Converged());
   EXPECT_LE(passed, 27 * kSecond);
   EXPECT_GE(passed, 25 * kSecond);
}

// Each host on a cluster port of its own: every datagram names its sender's, which is where it is
// checked and followed. One master, before and after it falls silent.
TEST_F(ElectionRunTest, MembersOnDifferentClusterPortsElectOneMasterAndFollowItAtItsPort) {
   ElectionGroup group(clock_, {"host-1", "host-2", "host-3"}, {"host-1", "host-2", "host-3"}, {}, ElectionSettings(),
                       {{"host-1", 8184}, {"host-3", 8183}});
   for (size_t i = 0; i < 3; ++i) {
      ElectionGroup::Qualify(group[i], static_cast<int32_t>(5 + i));
   }
   group.StartAll();
   auto heartbeat = [&] { group.Heartbeat(); };
   group.RunUntil([&] { return group.Converged(); }, 40 * kSecond, 100000, heartbeat);
   ASSERT_TRUE(group.Converged());
   ASSERT_EQ(group.MasterIndex(), 2u);
   group.RunFor(15 * kSecond, 100000, [&] {
      heartbeat();
      EXPECT_TRUE(group.Converged());
   });
   for (size_t i = 0; i < 2; ++i) {
      std::vector<FakeClusterManager::Connect> connects = group[i].manager->Copy(group[i].manager->connects);
      ASSERT_EQ(connects.size(), 1u) << i;
      EXPECT_EQ(connects[0].hostId, "host-3");
      EXPECT_EQ(connects[0].tcpPort, 8183u);
   }
   group.Stop(2);
   group.RunUntil([&] { return group.Converged(); }, 60 * kSecond, 100000, heartbeat);
   EXPECT_TRUE(group.Converged());
   EXPECT_EQ(group.MasterIndex(), 1u);
   std::vector<FakeClusterManager::Connect> connects = group[0].manager->Copy(group[0].manager->connects);
   ASSERT_FALSE(connects.empty());
   EXPECT_EQ(connects.back().hostId, "host-2");
   EXPECT_EQ(connects.back().tcpPort, 8182u);
   EXPECT_TRUE(group[0].manager->Copy(group[0].manager->unreachableMarks).empty());
}

std::vector<std::string> HostIds(size_t n) {
   std::vector<std::string> ids;
   for (size_t i = 0; i < n; ++i) {
      ids.push_back("host-" + std::to_string(100 + i));
   }
   return ids;
}

// Two elections on one port split its datagrams, and the one that hears nothing stands as a second
// master for good: a port of the group is its election's alone from the group's making on.
TEST_F(ElectionRunTest, EveryElectionHoldsAPortOfItsOwnAndThirtyTwoElectOneMasterInFifteenSeconds) {
   std::vector<std::string> ids = HostIds(32);
   ElectionGroup group(clock_, ids, ids);
   std::set<uint32_t> ports;
   std::vector<uint32_t> taken;
   for (size_t i = 0; i < group.size(); ++i) {
      ports.insert(group[i].port);
      if (BindTakes(group[i].port, true)) {
         taken.push_back(group[i].port);
      }
      ElectionGroup::Qualify(group[i], 4);
   }
   EXPECT_EQ(ports.size(), ids.size());
   EXPECT_EQ(taken, std::vector<uint32_t>{}) << "ports another socket could share";
   group.StartAll();
   auto heartbeat = [&] { group.Heartbeat(); };
   int64_t passed = group.RunUntil([&] { return group.Converged(); }, 60 * kSecond, 100000, heartbeat);
   ASSERT_TRUE(group.Converged());
   EXPECT_EQ(passed, 15 * kSecond);
   EXPECT_EQ(group.MasterIndex(), ids.size() - 1) << "equal goodness: the greatest id";
}

// The same over the hosts' own addresses and the election port, as agents on machines of their
// own: one master after the timers' 15 s, and a new one once it falls silent.
TEST_F(ElectionRunTest, ThirtyTwoHostsOnTheirOwnAddressesElectOneMasterAndReplaceASilentOne) {
   std::string reason = Testing::Harness::SkipReason();
   if (!reason.empty()) {
      GTEST_SKIP() << reason;
   }
   Testing::Harness::TestCluster cluster(32);
   std::vector<std::pair<std::string, std::string>> hosts;
   for (const std::string &id : HostIds(32)) {
      hosts.emplace_back(id, cluster.Host(static_cast<int>(hosts.size()) + 1).Address());
   }
   std::atomic<int> notEntered{0};
   ElectionGroup group(clock_, hosts, [&](size_t i, const std::function<void()> &loop) {
      try {
         cluster.Host(static_cast<int>(i) + 1).InNetwork(loop);
      } catch (const std::exception &) {
         notEntered.fetch_add(1);
      }
   });
   for (size_t i = 0; i < group.size(); ++i) {
      ElectionGroup::Qualify(group[i], 4);
   }
   group.StartAll();
   auto heartbeat = [&] { group.Heartbeat(); };
   int64_t passed = group.RunUntil([&] { return group.Converged(); }, 60 * kSecond, 100000, heartbeat);
   ASSERT_EQ(notEntered.load(), 0);
   ASSERT_TRUE(group.Converged());
   EXPECT_EQ(passed, 15 * kSecond);
   ASSERT_EQ(group.MasterIndex(), hosts.size() - 1);
   std::vector<FakeClusterManager::Connect> connects = group[0].manager->Copy(group[0].manager->connects);
   ASSERT_FALSE(connects.empty());
   EXPECT_EQ(connects.back().address, hosts.back().second);

   group.Stop(hosts.size() - 1);
   passed = group.RunUntil([&] { return group.Converged(); }, 60 * kSecond, 100000, heartbeat);
   ASSERT_TRUE(group.Converged());
   EXPECT_EQ(group.MasterIndex(), hosts.size() - 2);
   EXPECT_GE(passed, 25 * kSecond);
   EXPECT_LE(passed, 26 * kSecond);
   group.Stop();
}

// A candidate stands for at most the election time-out, so that is the longest any StartElection
// holds a follower in ChoseMaster, whatever remaining time it carries: on the way in from Startup,
// and when a better candidate takes over.
TEST_F(ElectionRunTest, AStartElectionHoldsAFollowerAtMostTheElectionTimeout) {
   struct Case {
      const char *name;
      bool takeover;
   };
   size_t clamped = 0;
   for (const Case &c : {Case{"from startup", false}, Case{"a better candidate takes over", true}}) {
      SCOPED_TRACE(c.name);
      TestSocket first;
      TestSocket better;
      ElectionGroup group(clock_, {"host-1", "host-5", "host-9"}, {"host-1"},
                          {{"host-5", first.Port()}, {"host-9", better.Port()}});
      ElectionGroup::Qualify(group[0], 1);
      group.AnswerAsCandidate("host-5", 55);
      group.AnswerAsCandidate("host-9", 99);
      group.StartAll();
      ASSERT_TRUE(group.Settle());
      ElectionDatagram longest = Datagram(ClusterElection::kStartElectionMsg, "host-9", 50);
      longest.electionId = 99;
      longest.remainingTime = 0xFFFFFFFF;
      if (c.takeover) {
         ElectionDatagram chosen = Datagram(ClusterElection::kStartElectionMsg, "host-5", 20);
         chosen.electionId = 55;
         chosen.remainingTime = 10 * kSecond;
         first.Send(chosen, group.PortOf("host-1"));
         ASSERT_TRUE(group.Settle());
         ASSERT_EQ(group.StateOf(0), ClusterElection::kChoseMaster);
         group.RunFor(2 * kSecond);
      }
      better.Send(longest, group.PortOf("host-1"));
      ASSERT_TRUE(group.Settle());
      ASSERT_EQ(group.StateOf(0), ClusterElection::kChoseMaster);
      int64_t held = group.RunUntil([&] { return group.StateOf(0) != ClusterElection::kChoseMaster; }, 30 * kSecond);
      EXPECT_EQ(held, 10 * kSecond);
      EXPECT_EQ(group.StateOf(0), ClusterElection::kSlaveConnecting);
      ++clamped;
      EXPECT_EQ(Count(Lines(kLogWarning),
                      "Remaining time 4294967295 from host host-9 @ 127.0.0.1 is past the "
                      "election timeout - waiting 10000000"),
                clamped);
      group.Stop();
   }
}

// Time-outs past 4,294 s do not fit a word in microseconds: the datagram carries the most it can,
// never what is left of an overflowed product.
TEST_F(ElectionRunTest, LongTimeoutsAnnounceTheLongestRemainingTimeAWordHolds) {
   struct Case {
      const char *name;
      uint32_t type;
      ElectionSettings settings;
   };
   ElectionSettings longElection;
   longElection.election = 5000;
   ElectionSettings longHostTimeout;
   longHostTimeout.master = 5000;
   for (const Case &c : {Case{"candidate", ClusterElection::kStartElectionMsg, longElection},
                         Case{"master", ClusterElection::kAmMasterMsg, longHostTimeout}}) {
      SCOPED_TRACE(c.name);
      TestSocket observer;
      ElectionGroup group(clock_, {"host-1", "host-9"}, {"host-1"}, {{"host-9", observer.Port()}}, c.settings);
      ElectionGroup::Qualify(group[0], 1);
      group.StartAll();
      std::vector<ElectionDatagram> seen;
      auto watch = [&] {
         for (const ElectionDatagram &msg : observer.Drain()) {
            if (msg.type == c.type) {
               seen.push_back(msg);
            }
         }
      };
      group.RunUntil([&] { return !seen.empty(); }, 30 * kSecond, 100000, watch);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front().remainingTime, 0xFFFFFFFFu);
      group.Stop();
   }
}

// --- Reasons, events and the firewall ------------------------------------------------------------------

class ElectionReasonTest : public ElectionTest {
protected:
   void SetUp() override {
      manager_ = MakeRef<FakeClusterManager>();
      election_ = Lone(manager_, 5, true);
      election_->Start();
   }
   void TearDown() override {
      election_->Shutdown();
      Vask::Notifications::RemoveListener<Vask::Notifications::HostAgentCnxChange>(election_.GetPtr());
      Vask::Notifications::RemoveListener<Vask::Notifications::ZephanStateChange>(election_.GetPtr());
   }

   void HostAgent(uint32_t state) {
      Ref<Vask::Notifications::HostAgentCnxChange> change = MakeRef<Vask::Notifications::HostAgentCnxChange>();
      change->state = state;
      Vask::Notifications::Notification<Vask::Notifications::HostAgentCnxChange> notification(change);
      Vask::Notifications::Notify(&notification);
   }
   // (severity, reason) of the events posted so far, once count of them are there.
   std::vector<std::string> Events(size_t count) {
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return manager_->Copy(manager_->events).size() >= count; }));
      ZarvTesting::Briefly();
      std::vector<std::string> texts;
      for (const auto &event : manager_->Copy(manager_->events)) {
         auto *value = dynamic_cast<Pektra::Primitive<std::string> *>(event->arguments->Get(0)->value.GetPtr());
         texts.push_back(event->severity.value + " " + event->eventTypeId + " " + event->arguments->Get(0)->key + "=" +
                         (value ? value->GetValue() : "?"));
      }
      return texts;
   }

   Ref<FakeClusterManager> manager_;
   Ref<ClusterElection> election_;
};

TEST_F(ElectionReasonTest, ReasonsStartWithHostAgentTcpAndGoodness) {
   EXPECT_EQ(election_->GetUninitializedReasons(), 1u | 2u | 8u);
   EXPECT_EQ(election_->GetPersistentVersion(0), 5) << "Init takes the host list's version";
   EXPECT_EQ(election_->ReasonsText(),
             "Not connected to host agent and Tcp sockets not setup and The node goodness has not been determined");
   EXPECT_STREQ(ClusterElection::ReasonName(16, true), "firewallClosed");
   EXPECT_STREQ(ClusterElection::ReasonName(32, false), "unknownReason");
}

TEST_F(ElectionReasonTest, ALocalStoreReasonRaisesOneEventEachWay) {
   HostAgent(Vask::Notifications::HostAgentCnxChange::kConnected);
   election_->SetUninitializedReason(ClusterElection::kReasonLocalStore);
   election_->SetUninitializedReason(ClusterElection::kReasonLocalStore);
   EXPECT_EQ(Events(1),
             std::vector<std::string>{"error com.velmor.dovc.HA.HostAgentErrorEvent reason=localStoreInaccessible"});
   election_->ClearUninitializedReason(ClusterElection::kReasonLocalStore);
   election_->ClearUninitializedReason(ClusterElection::kReasonLocalStore);
   std::vector<std::string> events = Events(2);
   ASSERT_EQ(events.size(), 2u);
   EXPECT_EQ(events[1], "info com.velmor.dovc.HA.HostAgentErrorEvent reason=localStoreAccessible");
   EXPECT_EQ(manager_->eventsLogged.load(), 2) << "each event went through the event manager's LogEvent";
}

TEST_F(ElectionReasonTest, NoEventWhileTheHostAgentIsDisconnectedOrTheHostIdUnknown) {
   HostAgent(Vask::Notifications::HostAgentCnxChange::kConnected);
   HostAgent(Vask::Notifications::HostAgentCnxChange::kDisconnected);
   EXPECT_TRUE(Contains(Lines(kLogError), "Lost connection to the host agent"));
   election_->SetUninitializedReason(ClusterElection::kReasonLocalStore);
   election_->ClearUninitializedReason(ClusterElection::kReasonLocalStore);

   Ref<FakeClusterManager> manager = MakeRef<FakeClusterManager>();
   Ref<ClusterElection> nameless =
      MakeRef<ClusterElection>(manager.GetPtr(), ElectionSettings(), LoopbackHostList({"host-1"}), "");
   nameless->ClearUninitializedReason(ClusterElection::kReasonHostAgent);
   nameless->SetUninitializedReason(ClusterElection::kReasonLocalStore);
   nameless->ClearUninitializedReason(ClusterElection::kReasonLocalStore);
   nameless->Start();
   ZarvTesting::Briefly();
   nameless->Shutdown();
   EXPECT_TRUE(Events(0).empty());
   EXPECT_TRUE(manager->Copy(manager->events).empty());
}

// The configuration tree has no lock of its own, so the goodness is set before the election's
// threads start and removed only once they have stopped: a base constructed first and destroyed last.
struct ConfiguredGoodness {
   ZarvTesting::ScopedSetting goodness{"ravik.nodeGoodness", "7"};
};

class ElectionConfiguredGoodnessTest : private ConfiguredGoodness, public ElectionReasonTest {};

TEST_F(ElectionConfiguredGoodnessTest, NoDatastoresKeepTheHostUninitializedEvenWithAConfiguredGoodness) {
   HostAgent(Vask::Notifications::HostAgentCnxChange::kConnected);
   election_->ClearUninitializedReason(ClusterElection::kReasonTcpSockets);
   manager_->accessibleDatastores.store(0);
   election_->UpdateDatastoreCount();
   EXPECT_TRUE(Contains(Lines(kLogWarning), "IM reprts no locally accessible datastores"));
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return election_->IsParked(); }));
   EXPECT_EQ(election_->GetState(), ClusterElection::kUninitialized);
   EXPECT_EQ(election_->GetNodeGoodness(), 7u);
   std::ostringstream dump;
   election_->Dump(dump, "> ");
   EXPECT_NE(dump.str().find("> ClusterElection:\n>    hostListValid=1 state=Uninitialized id=0\n"
                             ">    UninitializedReasons: The node goodness has not been determined\n"),
             std::string::npos)
      << dump.str();
   // The reason was set from the start, so no event says it again.
   EXPECT_TRUE(Events(0).empty());

   manager_->accessibleDatastores.store(2);
   election_->UpdateDatastoreCount();
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return election_->GetState() == ClusterElection::kStartup; }));
}

TEST_F(ElectionReasonTest, AFailedFirewallKeepsTheHostOutUntilTheNextHostList) {
   manager_->SetFirewallFails(true);
   HostAgent(Vask::Notifications::HostAgentCnxChange::kConnected);
   election_->ClearUninitializedReason(ClusterElection::kReasonTcpSockets);
   manager_->accessibleDatastores.store(2);
   election_->UpdateDatastoreCount();
   ASSERT_TRUE(ZarvTesting::Eventually(
      [&] { return election_->GetUninitializedReasons() == ClusterElection::kReasonFirewall; }));
   EXPECT_EQ(Events(1), std::vector<std::string>{"error com.velmor.dovc.HA.HostAgentErrorEvent reason=firewallClosed"});
   ZarvTesting::Briefly();
   EXPECT_EQ(election_->GetState(), ClusterElection::kUninitialized);

   manager_->SetFirewallFails(false);
   election_->SetNewHostList(LoopbackHostList({"host-1", "host-2"}, 6));
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return election_->GetState() == ClusterElection::kStartup; }));
   EXPECT_EQ(election_->GetUninitializedReasons(), 0u);
   EXPECT_EQ(Events(2).back(), "info com.velmor.dovc.HA.HostAgentErrorEvent reason=firewallOpen");
   std::vector<bool> calls = manager_->Copy(manager_->firewallCalls);
   EXPECT_EQ(calls.back(), true);
}

TEST_F(ElectionTest, AHostIdThatPutsTheHostInItsListWakesTheParkedElection) {
   Ref<FakeClusterManager> manager = MakeRef<FakeClusterManager>();
   ElectionSettings settings;
   settings.udpPort = ClusterTesting::FreeUdpPort();
   Ref<ClusterElection> election =
      MakeRef<ClusterElection>(manager.GetPtr(), settings, LoopbackHostList({"host-1", "host-2"}), "host-9");
   // Every reason is gone before the loop starts, so each of its parks is held by the unknown host id
   // alone. Counting parks from after the last clear instead misses the one the clear's wake-up
   // brings whenever the loop gets there first, and no later park ever comes.
   election->ClearUninitializedReason(ClusterElection::kReasonHostAgent);
   election->ClearUninitializedReason(ClusterElection::kReasonTcpSockets);
   manager->accessibleDatastores.store(2);
   election->UpdateDatastoreCount();
   ASSERT_EQ(election->GetUninitializedReasons(), 0u);
   election->Start();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return election->IsParked(); }));
   EXPECT_EQ(election->GetState(), ClusterElection::kUninitialized);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Local host not in new host list"));

   // The same list, so nothing but the id can wake it.
   election->SetNewHostId("host-1");
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return election->GetState() == ClusterElection::kStartup; }));
   election->Shutdown();
}

// --- Version exchange ---------------------------------------------------------------------------------

TEST_F(ReadMsgTest, AnOlderStartupIsAnsweredWithTheHostListVersionAndAVersionMessageNever) {
   TestSocket &older = good_;
   older.Send(Datagram(ClusterElection::kHostListVersionMsg, "host-2", 1, 3), election_->GetUdpPort());
   older.Send(Datagram(ClusterElection::kStartupMsg, "host-2", 1, 3), election_->GetUdpPort());
   ElectionRecord record;
   ASSERT_TRUE(election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * kSecond));
   EXPECT_EQ(record.msg.type, ClusterElection::kStartupMsg);
   ElectionDatagram reply;
   ASSERT_TRUE(older.Receive(reply));
   EXPECT_EQ(reply.type, ClusterElection::kHostListVersionMsg);
   EXPECT_EQ(reply.versions[0], 5);
   EXPECT_EQ(reply.electionId, 0u);
   EXPECT_EQ(std::string(reply.hostId), "host-1");
   EXPECT_FALSE(older.Receive(reply, 50)) << "only the StartupMsg is answered";
}

TEST_F(ReadMsgTest, OnlySlavesAndMastersFetchOtherKindsAndAPendingVersionFetchesNothing) {
   std::vector<uint32_t> kinds;
   election_->SetVersionChangeCallback([&](uint32_t kind, int64_t, int64_t, const std::string &, const std::string &,
                                           uint32_t) { kinds.push_back(kind); });
   ElectionDatagram newer = Datagram(ClusterElection::kStartupMsg, "host-2", 1, 5);
   newer.versions[1] = 4;
   TestSocket &sender = good_;
   auto receive = [&] {
      sender.Send(newer, election_->GetUdpPort());
      ElectionRecord record;
      ASSERT_TRUE(election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * kSecond));
   };
   receive();
   EXPECT_TRUE(kinds.empty()) << "a Startup host compares the host list only";

   election_->SetState(ClusterElection::kSlave, "test");
   receive();
   EXPECT_EQ(kinds, std::vector<uint32_t>{1});

   election_->SetPersistentVersion(1, 4);
   kinds.clear();
   receive();
   EXPECT_TRUE(kinds.empty());
   EXPECT_TRUE(Contains(Lines(Brask::Service::kLogVerbose), "CheckVersion: Pending version change 4 >= 4"));
}

// host-2's datagrams, a thousand within a second, each tell this host (host list 5) that host-2 is
// behind, and the socket takes none of the replies (its buffer full of a flood's): the first
// failure is said at once, the others in one line that counts them.
TEST_F(ReadMsgTest, RepliesThatCannotBeSentAreSummedUp) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   election_->FailSendsForTest(EAGAIN);
   const std::string line = "CheckVersions: sendto failed: Resource temporarily unavailable";
   auto written = [this] { return Lines(kLogInfo).size() + Lines(kLogWarning).size() + Lines(kLogError).size(); };
   const size_t before = written();
   ElectionDatagram behind = Datagram(ClusterElection::kStartupMsg, "host-2", 1, 3);
   for (int n = 0; n < 1000; ++n) {
      good_.Send(behind, election_->GetUdpPort());
      ElectionRecord record;
      ASSERT_TRUE(election_->ReadMsg(record, clock.MonotonicMicros() + 20 * kSecond));
      ASSERT_EQ(Count(Lines(kLogError), line), 1u) << "the first at once, the rest counted";
   }
   clock.Advance(11 * kSecond);
   const std::string sum =
      "In the last 11 s, 999 more replies to election datagrams could not be sent, from 127.0.0.2 (999)";
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Contains(Lines(kLogError), sum); })) << sum;
   EXPECT_EQ(written(), before + 2);
   election_->FailSendsForTest(0);
   good_.Drain();
   good_.Send(behind, election_->GetUdpPort());
   ElectionRecord record;
   ASSERT_TRUE(election_->ReadMsg(record, clock.MonotonicMicros() + 20 * kSecond));
   ElectionDatagram reply;
   EXPECT_TRUE(good_.Receive(reply)) << "replies go out again";
}

// host-2 answered at 8182, then a fetch from it went unanswered there (it moved to 8183, or a
// stranger holds 8182): its datagrams that claim nothing (Startup, host-list versions) now start
// tries of the ports they name, and 8183 is proven by its agent's answer, which says nothing of
// host-2's claims: a denial counts nothing against it, and where the answer is that host-2 is
// master of the election the datagram names, a claim of that election is still asked. Before the
// fetch failed they started none.
TEST_F(ReadMsgTest, AHostWhosePortWentUnansweredIsSoughtAtDatagramsThatClaimNothing) {
   std::vector<uint32_t> asked;
   bool saysMaster = false;
   election_->SetVerifyAnswerForTest(
      [&](const std::string &, uint64_t electionId, uint32_t tcpPort, bool &master, uint64_t &id) {
         asked.push_back(tcpPort);
         if (tcpPort != 8183) {
            return ClusterElection::TestAnswer::kUnreachable;
         }
         id = saysMaster ? electionId : electionId + 100;
         master = saysMaster;
         return ClusterElection::TestAnswer::kAnswered;
      });
   const Ref<Vask::Cluster::DatagramTrust> &trust = election_->GetDatagramTrust();
   trust->Answered("host-2", 8182);
   // A host-list version is read past: another host's Startup behind it ends the read.
   TestSocket other("127.0.0.1", good_.Port());
   auto receive = [&](uint32_t type, uint64_t electionId) {
      ElectionDatagram msg = Datagram(type, "host-2", 1, 5);
      msg.tcpPort = 8183;
      msg.electionId = electionId;
      good_.Send(msg, election_->GetUdpPort());
      other.Send(Datagram(ClusterElection::kStartupMsg, std::string(100, 'h'), 1, 5), election_->GetUdpPort());
      ElectionRecord record;
      ASSERT_TRUE(election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * kSecond));
      if (record.hostId == "host-2") {
         ASSERT_TRUE(election_->ReadMsg(record, Brask::System::GetMonotonicMicros() + 20 * kSecond));
      }
   };
   receive(ClusterElection::kStartupMsg, 5);
   EXPECT_TRUE(asked.empty()) << "a host that answers where it answered is tried nowhere else";
   uint64_t electionId = 6;
   for (const bool master : {false, true}) {
      saysMaster = master;
      for (uint32_t type : {ClusterElection::kStartupMsg, ClusterElection::kHostListVersionMsg}) {
         SCOPED_TRACE(std::to_string(type) + (master ? ", the answer says master" : ", the answer denies"));
         trust->Unanswered("host-2", trust->ProvenPort("host-2"), Brask::System::GetMonotonicMicros());
         asked.clear();
         receive(type, electionId);
         EXPECT_EQ(asked, std::vector<uint32_t>{8183});
         EXPECT_EQ(trust->ProvenPort("host-2"), 8183u);
         EXPECT_FALSE(trust->Sought("host-2"));
         if (master) {
            ElectionRecord claim;
            claim.hostId = "host-2";
            claim.address = "127.0.0.1";
            claim.msg = Datagram(ClusterElection::kAmMasterMsg, "host-2", 1, 5);
            claim.msg.tcpPort = 8183;
            claim.msg.electionId = electionId;
            EXPECT_TRUE(election_->VerifyMaster(claim));
            EXPECT_EQ(asked, (std::vector<uint32_t>{8183, 8183})) << "the claim is asked, not taken as confirmed";
         }
         ++electionId;
         trust->Answered("host-2", 8182);
      }
      EXPECT_FALSE(Contains(Lines(kLogWarning), "Host host-2 has been declared invalid 2 times"));
   }
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Host host-2 answered at cluster port 8183"));
}

// --- Master verification -----------------------------------------------------------------------------

namespace verification {

using ClusterMocks::MockMsgConnection;
using testing::_;
using testing::Invoke;
using testing::NiceMock;
using testing::Return;
using testing::ReturnRef;

std::string Hex(const char *bytes, size_t length) {
   static const char digits[] = "0123456789abcdef";
   std::string text;
   for (size_t i = 0; i < length; ++i) {
      text += digits[(uint8_t(bytes[i]) >> 4) & 15];
      text += digits[uint8_t(bytes[i]) & 15];
   }
   return text;
}

class VerifyTest : public ElectionTest {
protected:
   VerifyTest() {
      MsgLib::Init(false);
      manager_ = MakeRef<FakeClusterManager>();
      election_ = Lone(manager_);
   }
   ~VerifyTest() override {
      for (const auto &connection : pairs_) {
         MsgLibTesting::CloseAndSettle(connection->connection.GetPtr());
      }
   }

   // A 26 or 27 written raw to a connection whose messages go to the election.
   // A named connection stands for one that is a slave's, the master's or opened by this agent.
   std::string Exchange(const std::string &bytes, size_t replyLength, const std::string &peerId = "") {
      pairs_.push_back(std::make_unique<MsgLibTesting::SocketPairConnection>(recorder_));
      if (!peerId.empty()) {
         pairs_.back()->connection->SetPeerId(peerId);
      }
      MsgLibTesting::WriteAll(pairs_.back()->peer, bytes);
      std::string reply(replyLength, '\0');
      size_t got = 0;
      while (got < replyLength) {
         pollfd p{pairs_.back()->peer, POLLIN, 0};
         if (::poll(&p, 1, 5000) != 1) {
            break;
         }
         ssize_t n = ::read(pairs_.back()->peer, &reply[got], replyLength - got);
         if (n <= 0) {
            break;
         }
         got += static_cast<size_t>(n);
      }
      reply.resize(got);
      return reply;
   }
   static std::string Request(uint64_t electionId, const std::string &hostId, int32_t lengthSkew = 0) {
      std::string bytes(24 + hostId.size(), '\0');
      uint32_t total = static_cast<uint32_t>(bytes.size() + lengthSkew);
      uint32_t type = 26;
      uint32_t n = static_cast<uint32_t>(hostId.size());
      bytes.resize(total);
      std::memcpy(&bytes[0], &total, 4);
      std::memcpy(&bytes[4], &type, 4);
      std::memcpy(&bytes[8], &electionId, 8);
      std::memcpy(&bytes[16], &n, 4);
      std::memcpy(&bytes[20], hostId.data(), std::min<size_t>(hostId.size(), total - 20));
      return bytes;
   }

   // A lone election whose checks of host-2 its agent answers at the port listening holds (as the
   // master of election 5), refused elsewhere; asked gets each port asked.
   // No manager: the denials raise no event, which would wait in a queue that never runs.
   Ref<ClusterElection> AnsweredAt(const uint32_t &listening, std::vector<uint32_t> &asked) {
      Ref<ClusterElection> election = MakeRef<ClusterElection>(nullptr, ElectionSettings(), PeerList(5), "host-1");
      election->SetPersistentVersion(0, 5);
      election->ApplyPendingChanges(false);
      election->SetVerifyAnswerForTest(
         [&](const std::string &, uint64_t electionId, uint32_t tcpPort, bool &master, uint64_t &id) {
            asked.push_back(tcpPort);
            if (tcpPort != listening) {
               return ClusterElection::TestAnswer::kUnreachable;
            }
            id = 5;
            master = electionId == 5;
            return ClusterElection::TestAnswer::kAnswered;
         });
      return election;
   }
   // host-2's claim of the election, naming the port.
   static bool Claim(ClusterElection &election, uint64_t electionId, uint32_t port) {
      ElectionRecord claim;
      claim.msg = Datagram(ClusterElection::kAmMasterMsg, "host-2", 9);
      claim.msg.electionId = electionId;
      claim.msg.tcpPort = port;
      claim.hostId = "host-2";
      claim.address = "127.0.0.1";
      return election.VerifyMaster(claim);
   }

   Ref<FakeClusterManager> manager_;
   Ref<ClusterElection> election_;
   MsgLibTesting::Recorder recorder_;
   MsgLibTesting::ScopedListeners listeners_;
   std::vector<std::unique_ptr<MsgLibTesting::SocketPairConnection>> pairs_;
};

TEST_F(VerifyTest, TheRequestCarriesTheElectionIdAndTheAskingHost) {
   Ref<ClusterElection::MasterVerificationInfo> info(new ClusterElection::MasterVerificationInfo(
      election_.GetPtr(), "h1", "host-2", "host-2.example", 0x0102030405060708, 0));
   NiceMock<MockMsgConnection> connection;
   std::string sent;
   EXPECT_CALL(connection, SendMsg(_)).WillOnce(Invoke([&](MsgLib::Msg *msg) {
      sent = Hex(msg->GetBuffer(), msg->GetLength());
   }));
   EXPECT_CALL(connection, SetReadTimeout(10000000));
   EXPECT_CALL(connection, StartRead());
   info->ConnectDone(&connection, true);
   EXPECT_EQ(sent,
             "1a000000"
             "1a000000"
             "0807060504030201"
             "02000000"
             "6831"
             "00000000");
   // Not the verification in progress: its failure changes nothing.
   EXPECT_TRUE(Contains(Lines(Brask::Service::kLogVerbose), "Master entry for host-2 has been replaced") == false);
   manager_->thumbprintRejected.store(true);
   // At a port only the root of host-2 can hold, the refusal is host-2's own.
   ON_CALL(connection, GetPeerAddress(_, _))
      .WillByDefault(
         testing::DoAll(testing::SetArgReferee<0>(std::string("127.0.0.1")), testing::SetArgReferee<1>(700u)));
   info->ConnectDone(&connection, true);
   EXPECT_TRUE(Contains(Lines(kLogError), "Master host-2 has invalid credentials - marking as invalid"));
   EXPECT_TRUE(Contains(Lines(Brask::Service::kLogVerbose), "Master entry for host-2 has been replaced"));
}

TEST_F(VerifyTest, TheAnswerSaysWhetherThisHostIsMasterOfThatElection) {
   auto handler = [this](MsgConnection *c, MsgLib::Msg *m) { election_->HandleVerifyMsg(c, m); };
   listeners_.Register(26, handler);
   listeners_.Register(27, handler);
   election_->SetState(ClusterElection::kMaster, "test");
   EXPECT_EQ(Hex(Exchange(Request(0, "host-2"), 24).data(), 24),
             "18000000"
             "1b000000"
             "01000000"
             "00000000"
             "0000000000000000");
   std::string other = Exchange(Request(5, "host-2"), 24);
   ASSERT_EQ(other.size(), 24u);
   EXPECT_EQ(other[8], 0) << "another election id gets 0 and the current id";
   EXPECT_EQ(pairs_.back()->connection->GetPeerId(), "") << "the asking host's id is only its word";
   EXPECT_FALSE(pairs_.back()->connection->IsClosing()) << "the asking side closes";

   election_->SetState(ClusterElection::kStartup, "test");
   EXPECT_EQ(Exchange(Request(0, "host-2"), 24)[8], 0);

   // A body shorter than 16 bytes, and a host-id length that disagrees with the message length.
   std::string shorter = Request(0, "", 0).substr(0, 20);
   uint32_t total = 20;
   std::memcpy(&shorter[0], &total, 4);
   EXPECT_TRUE(Exchange(shorter, 24).empty());
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return pairs_.back()->connection->IsClosing(); }));
   EXPECT_TRUE(
      Contains(Lines(kLogError), "Message size mismatch (12 != 16) for RAVIKVerifyMasterMsg - dropping message"));
   EXPECT_TRUE(Exchange(Request(0, "host-2", 3), 24).empty());
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return pairs_.back()->connection->IsClosing(); }));
   EXPECT_TRUE(Contains(Lines(kLogError),
                        "Message size mismatch for (25 != 22) for RAVIKVerifyMasterMsg hostid - dropping message"));
}

TEST_F(VerifyTest, AQuestionIsTakenOnlyOnANewConnectionAndAnAnswerOnlyWhereItWasAsked) {
   auto handler = [this](MsgConnection *c, MsgLib::Msg *m) { election_->HandleVerifyMsg(c, m); };
   listeners_.Register(26, handler);
   listeners_.Register(27, handler);
   election_->SetState(ClusterElection::kMaster, "test");
   const std::string refusedAsk = "RAVIKVerifyMasterMsg from host-3 () on a connection that is not new - dropped";
   EXPECT_TRUE(Exchange(Request(0, "host-2"), 24, "host-3").empty());
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return pairs_.back()->connection->IsClosing(); }));
   EXPECT_EQ(Count(Lines(kLogError), refusedAsk), 1u);
   EXPECT_EQ(pairs_.back()->connection->GetPeerId(), "host-3");

   // A verification waits on a host that never answers; a reply on any other connection, even
   // one named after that host, settles nothing.
   MsgLibTesting::KeepingAcceptor silent;
   ElectionRecord claim;
   claim.msg = Datagram(ClusterElection::kAmMasterMsg, "host-2", 9);
   claim.msg.electionId = 12;
   claim.msg.tcpPort = silent.Port();
   claim.hostId = "host-2";
   claim.address = "127.0.0.1";
   bool answer = true;
   MsgLibTesting::OnPool([&] { answer = election_->VerifyMaster(claim); });
   EXPECT_FALSE(answer);
   std::string forged(24, '\0');
   uint32_t head[2] = {24, 27};
   uint64_t electionId = 12;
   std::memcpy(&forged[0], head, 8);
   forged[8] = 1;
   std::memcpy(&forged[16], &electionId, 8);
   const std::vector<std::string> peers = {"host-2", ""};
   for (const std::string &peer : peers) {
      Exchange(forged, 0, peer);
      const std::string refused =
         "RAVIKVerifyMasterReply from " + peer + " () on a connection that did not ask - dropped";
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Count(Lines(kLogError), refused) == 1; })) << peer;
      EXPECT_FALSE(pairs_.back()->connection->IsClosing()) << "a stray answer is ignored";
   }
   EXPECT_FALSE(Contains(Lines(Brask::Service::kLogVerbose), "Master host-2 is valid"));
   MsgLibTesting::OnPool([&] { answer = election_->VerifyMaster(claim); });
   EXPECT_FALSE(answer) << "still waiting for the host asked";
   // The check's callbacks point at the election, which the process keeps for good and this test
   // ends. Its question reaches this very election through the silent host's acceptor, and the
   // answer for another election is a denial: once that is logged, the connect's callback is done.
   ASSERT_TRUE(ZarvTesting::Eventually(
      [&] { return Contains(Lines(Brask::Service::kLogVerbose), "Master host-2 is invalid"); }));
   silent.Stop();
}

TEST_F(VerifyTest, RepliesAreTakenOnlyForTheVerificationInProgress) {
   election_->MasterVerified("host-2", true, 3);
   EXPECT_TRUE(Contains(Lines(Brask::Service::kLogVerbose), "No match for host host-2"));
}

// A claimed master that cannot be reached is asked again after the shortest wait (2 s), whatever
// election its datagrams name meanwhile, however often it was not reached: no answer says
// anything of the host (anyone may send the datagram that starts a check), so it is never counted,
// never doubles the wait and raises no event.
TEST_F(VerifyTest, AnUnreachableMasterIsAskedAgainAfterTheShortestWaitAndNeverCounted) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ASSERT_TRUE(election_->SetupSockets(false, false));
   ElectionRecord claim;
   claim.msg = Datagram(ClusterElection::kAmMasterMsg, "host-2", 9);
   claim.msg.electionId = 44;
   claim.msg.tcpPort = ClusterTesting::FreeUdpPort();  // nothing listens there
   claim.hostId = "host-2";
   claim.address = "127.0.0.1";
   // Where host-2's agent answered once: its checks go there.
   election_->GetDatagramTrust()->Answered("host-2", claim.msg.tcpPort);
   const std::string asked = "Starting async verify of master host-2 @ 127.0.0.1:" + std::to_string(claim.msg.tcpPort);
   auto attempts = [&] { return Count(Lines(Brask::Service::kLogVerbose), asked); };
   auto failures = [&] { return Count(Lines(kLogWarning), "Failed to connect to master host-2"); };
   auto ask = [&] {
      bool answer = true;
      MsgLibTesting::OnPool([&] { answer = election_->VerifyMaster(claim); });
      EXPECT_FALSE(answer);
   };
   // The line comes before the result is stored under the election's lock, which the ask after it
   // waits for: that ask finds the result, taken at the present time, before the clock moves on.
   auto failed = [&](size_t n) {
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return failures() == n; }));
      ask();
   };
   ask();
   failed(1);
   for (size_t n = 0; n < 7; ++n) {
      SCOPED_TRACE(n);
      clock.Advance(2 * kSecond - 1);
      ask();
      claim.msg.electionId = 45 + n;  // another election changes nothing
      ask();
      EXPECT_EQ(attempts(), n + 1) << "asked again before 2 s";
      clock.Advance(1);
      ask();
      EXPECT_EQ(attempts(), n + 2);
      failed(n + 2);
      EXPECT_EQ(attempts(), n + 2);
   }
   std::vector<std::string> warnings = Lines(kLogWarning);
   EXPECT_FALSE(std::any_of(warnings.begin(), warnings.end(), [](const std::string &line) {
      return line.find("has been declared invalid") != std::string::npos;
   }));
   election_->Start();
   ZarvTesting::Briefly();
   EXPECT_TRUE(manager_->Copy(manager_->events).empty());
   election_->Shutdown();
}

// host-2 answered at 8183. A minute of claims in its name follows, ten a second of elections it is
// not master of and its own once a second, while ports are named in its name: 10, 30 or 100
// persistently (each once a second), or a random one in every datagram at 3,000 a second. Every
// connection to host-2 (each check of a claim) goes to 8183, where it answers.
TEST_F(VerifyTest, AHostThatAnswersIsAskedAtItsPortUnderNamedPorts) {
   struct Case {
      const char *name;
      uint32_t persistent;
      uint32_t random;
   };
   for (const Case &c : std::vector<Case>{{"10 persistent", 10, 0},
                                          {"30 persistent", 30, 0},
                                          {"100 persistent", 100, 0},
                                          {"a random port in every datagram", 0, 3000}}) {
      SCOPED_TRACE(c.name);
      ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
      Brask::System::ScopedClock scoped(clock);
      const uint32_t listening = 8183;
      std::vector<uint32_t> asked;
      Ref<ClusterElection> election = AnsweredAt(listening, asked);
      const Ref<Vask::Cluster::DatagramTrust> &trust = election->GetDatagramTrust();
      auto verify = [&](uint64_t electionId, uint32_t port) { return Claim(*election, electionId, port); };
      // host-2's own datagrams until it answered.
      for (int i = 0; i < 10 && trust->ProvenPort("host-2") != 8183; ++i) {
         trust->Named("host-2", 8183, clock.MonotonicMicros());
         verify(5, 8183);
         clock.Advance(kSecond);
      }
      ASSERT_EQ(trust->ProvenPort("host-2"), 8183u);
      asked.clear();
      std::mt19937 random(3);
      std::mt19937_64 elections(4);
      for (int step = 0; step < 600; ++step) {
         const int64_t now = clock.MonotonicMicros();
         if (step % 10 == 0) {
            for (uint32_t i = 0; i < c.persistent; ++i) {
               trust->Named("host-2", 20000 + i, now);
            }
            trust->Named("host-2", 8183, now);
            verify(5, 8183);
         }
         for (uint32_t i = 0; i < c.random / 10; ++i) {
            trust->Named("host-2", 1024 + random() % 60000, now);
         }
         const uint32_t forged = c.persistent > 0 ? 20000 + step % c.persistent : 1024 + random() % 60000;
         verify(elections() | 8, forged);
         clock.Advance(kSecond / 10);
      }
      EXPECT_GE(asked.size(), 15u) << "a denied host is asked again within 4 s";
      EXPECT_EQ(std::count(asked.begin(), asked.end(), 8183u), static_cast<ptrdiff_t>(asked.size()))
         << "connections to ports only named beside the one that answers";
   }
}

// host-2 answered at 8182 and moves to 8183 after a minute of ports named in its name (10, 30 or 100
// persistently, or forging that stopped 5 s before the move), under ten forged claims a second:
// 8182 refuses from then on, and host-2's claims name 8183. Its claim is confirmed at 8183 within
// the time its port takes to be named in 3 of 5 seconds and one second per kTryStartsPerSecond
// ports named.
TEST_F(VerifyTest, AHostThatMovedIsFoundAmongPortsNamedInItsName) {
   struct Case {
      const char *name;
      uint32_t persistent;
      bool stopped;
   };
   for (const Case &c : std::vector<Case>{{"10 persistent", 10, false},
                                          {"30 persistent", 30, false},
                                          {"100 persistent", 100, false},
                                          {"100, stopped 5 s before the move", 100, true}}) {
      SCOPED_TRACE(c.name);
      ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
      Brask::System::ScopedClock scoped(clock);
      uint32_t listening = 8182;
      std::vector<uint32_t> asked;
      Ref<ClusterElection> election = AnsweredAt(listening, asked);
      const Ref<Vask::Cluster::DatagramTrust> &trust = election->GetDatagramTrust();
      trust->Answered("host-2", 8182);
      auto verify = [&](uint64_t electionId, uint32_t port) { return Claim(*election, electionId, port); };
      std::mt19937_64 elections(4);
      auto step = [&](int i, bool forging) {
         const int64_t now = clock.MonotonicMicros();
         if (forging && i % 10 == 0) {
            for (uint32_t k = 0; k < c.persistent; ++k) {
               trust->Named("host-2", 20000 + k, now);
            }
         }
         if (forging) {
            verify(elections() | 8, 20000 + static_cast<uint32_t>(i) % c.persistent);
         }
      };
      for (int i = 0; i < 600; ++i) {
         step(i, true);
         clock.Advance(kSecond / 10);
      }
      for (int i = 0; c.stopped && i < 50; ++i) {
         clock.Advance(kSecond / 10);
      }
      listening = 8183;
      int64_t passed = 0;
      bool confirmed = false;
      for (int i = 0; !confirmed && passed < 120 * kSecond; ++i, passed += kSecond / 10) {
         step(i, !c.stopped);
         if (i % 10 == 0) {
            trust->Named("host-2", 8183, clock.MonotonicMicros());
            confirmed = verify(5, 8183);
         }
         clock.Advance(kSecond / 10);
      }
      EXPECT_TRUE(confirmed);
      const uint32_t named = c.stopped ? 0 : c.persistent;
      EXPECT_LE(passed, 3 * kSecond + (named / Vask::Cluster::DatagramTrust::kTryStartsPerSecond + 2) * kSecond);
      printf("%s: confirmed at the new port %.1f s after the move\n", c.name, double(passed) / kSecond);
   }
}

// A host that answered is believed for the time an invalid result is trusted: its claim to the same
// election is not checked again within a minute, a claim to another one only after the back-off,
// which each denial in a row doubles as well.
TEST_F(VerifyTest, AMasterThatAnsweredNoIsHeldInvalidForAMinute) {
   auto handler = [this](MsgConnection *c, MsgLib::Msg *m) { election_->HandleVerifyMsg(c, m); };
   listeners_.Register(26, handler);
   listeners_.Register(27, handler);
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   // The claimed master is this very election behind an acceptor, in Startup: it says no.
   std::mutex mutex;
   std::vector<Ref<MsgConnection>> accepted;
   uint32_t port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLibTesting::OnPool([&] {
      MsgLib::CreateAcceptor(
         "127.0.0.1", port,
         [&](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
            std::lock_guard<std::mutex> hold(mutex);
            accepted.emplace_back(c);
            dead = [](MsgConnection *) {};
         },
         acceptor);
   });
   ElectionRecord claim;
   claim.msg = Datagram(ClusterElection::kAmMasterMsg, "host-2", 9);
   claim.msg.tcpPort = port;
   claim.hostId = "host-2";
   claim.address = "127.0.0.1";
   // Where host-2's agent answered before: its checks go there.
   election_->GetDatagramTrust()->Answered("host-2", port);
   const std::string asked = "Starting async verify of master host-2 @ 127.0.0.1:" + std::to_string(port);
   auto attempts = [&] { return Count(Lines(Brask::Service::kLogVerbose), asked); };
   auto denials = [&] { return Count(Lines(Brask::Service::kLogVerbose), "Master host-2 is invalid"); };
   auto ask = [&] {
      bool answer = true;
      MsgLibTesting::OnPool([&] { answer = election_->VerifyMaster(claim); });
      EXPECT_FALSE(answer);
   };
   // As for the unreachable master: the ask after the line waits for the result to be stored.
   auto denied = [&](size_t n) {
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return denials() == n; }));
      ask();
   };
   ask();
   denied(1);
   clock.Advance(59 * kSecond);
   ask();
   EXPECT_EQ(attempts(), 1u) << "the same claim within a minute";
   clock.Advance(kSecond);
   ask();
   EXPECT_EQ(attempts(), 2u);
   denied(2);
   claim.msg.electionId = 5;
   clock.Advance(4 * kSecond - 1);
   ask();
   EXPECT_EQ(attempts(), 2u) << "another election, within the back-off after two denials";
   clock.Advance(1);
   ask();
   EXPECT_EQ(attempts(), 3u);
   denied(3);
   // The second denial in a row raised the event, which the started election posts.
   election_->Start();
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return manager_->Copy(manager_->events).size() == 1; }));
   election_->Shutdown();

   acceptor->Close();
   ZarvTesting::Briefly();
   std::lock_guard<std::mutex> hold(mutex);
   for (const auto &connection : accepted) {
      MsgLibTesting::CloseAndSettle(connection.GetPtr());
   }
}

TEST_F(VerifyTest, AConfirmedMasterIsTrustedAndAReplyForAnotherElectionDeniesIt) {
   auto handler = [this](MsgConnection *c, MsgLib::Msg *m) { election_->HandleVerifyMsg(c, m); };
   listeners_.Register(26, handler);
   listeners_.Register(27, handler);
   // The claimed master is this very election behind an acceptor: it answers for election 0.
   election_->SetState(ClusterElection::kMaster, "test");
   std::mutex mutex;
   std::vector<Ref<MsgConnection>> accepted;
   uint32_t port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLibTesting::OnPool([&] {
      MsgLib::CreateAcceptor(
         "127.0.0.1", port,
         [&](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
            std::lock_guard<std::mutex> hold(mutex);
            accepted.emplace_back(c);
            dead = [](MsgConnection *) {};
         },
         acceptor);
   });
   ElectionRecord claim;
   claim.msg = Datagram(ClusterElection::kAmMasterMsg, "host-2", 9);
   claim.msg.tcpPort = port;
   claim.hostId = "host-2";
   claim.address = "127.0.0.1";
   bool answer = true;
   MsgLibTesting::OnPool([&] { answer = election_->VerifyMaster(claim); });
   EXPECT_FALSE(answer) << "the first ask only starts the check";
   ASSERT_TRUE(
      ZarvTesting::Eventually([&] { return Contains(Lines(Brask::Service::kLogVerbose), "Master host-2 is valid"); }));
   MsgLibTesting::OnPool([&] { answer = election_->VerifyMaster(claim); });
   EXPECT_TRUE(answer);
   // Nothing answered before: the port the datagram names is tried, and the answer is the check's.
   EXPECT_TRUE(Contains(Lines(Brask::Service::kLogVerbose),
                        "Trying master host-2 @ 127.0.0.1:" + std::to_string(port) + ", named in its datagrams"));
   // Another election id is asked about; this master denies that election. The reply ends the
   // check (it leaves none open to keep other checks waiting), and the master stays confirmed for
   // its own election: a datagram naming another one, which anyone may send, undoes nothing.
   claim.msg.electionId = 77;
   MsgLibTesting::OnPool([&] { answer = election_->VerifyMaster(claim); });
   EXPECT_FALSE(answer);
   EXPECT_TRUE(Contains(Lines(Brask::Service::kLogVerbose), "Master verification is stale for host-2"));
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      return Contains(Lines(Brask::Service::kLogVerbose), "Master host-2 is invalid");
   })) << "the reply names election 0, not 77";
   claim.msg.electionId = 0;
   MsgLibTesting::OnPool([&] { answer = election_->VerifyMaster(claim); });
   EXPECT_TRUE(answer);
   EXPECT_EQ(Count(Lines(Brask::Service::kLogVerbose),
                   "Starting async verify of master host-2 @ 127.0.0.1:" + std::to_string(port)),
             1u)
      << "the port answered: the host's check goes there";

   size_t failed =
      MsgLibTesting::CountLines(*capture_, Brask::Service::kLogWarning, "Failed to accept connection: ", true);
   acceptor->Close();
   ZarvTesting::Eventually([&] {
      return MsgLibTesting::CountLines(*capture_, Brask::Service::kLogWarning, "Failed to accept connection: ", true) >
             failed;
   });
   std::lock_guard<std::mutex> hold(mutex);
   for (const auto &connection : accepted) {
      MsgLibTesting::CloseAndSettle(connection.GetPtr());
   }
}

TEST_F(VerifyTest, AMasterGivesWayOnlyToAConfirmedBetterMaster) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   TestSocket better;
   ElectionGroup group(clock, {"host-1", "host-2"}, {"host-1"}, {{"host-2", better.Port()}});
   auto handler = [&](MsgConnection *c, MsgLib::Msg *m) { group[0].election->HandleVerifyMsg(c, m); };
   listeners_.Register(26, handler);
   listeners_.Register(27, handler);
   std::mutex mutex;
   std::vector<Ref<MsgConnection>> accepted;
   uint32_t port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   MsgLibTesting::OnPool([&] {
      MsgLib::CreateAcceptor(
         "127.0.0.1", port,
         [&](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
            std::lock_guard<std::mutex> hold(mutex);
            accepted.emplace_back(c);
            dead = [](MsgConnection *) {};
         },
         acceptor);
   });
   ElectionGroup::Qualify(group[0], 1);
   group.StartAll(true);
   group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kMaster; }, 30 * kSecond);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);

   // host-2 claims this master's own election and sits behind the acceptor, where this election
   // answers for itself: the claim holds.
   ElectionDatagram claim = Datagram(ClusterElection::kAmMasterMsg, "host-2", 9);
   claim.electionId = group[0].election->GetElectionId();
   claim.tcpPort = port;
   int64_t sinceSend = kSecond;
   auto announce = [&] {
      if (sinceSend >= kSecond) {
         better.Send(claim, group.PortOf("host-1"));
         sinceSend = 0;
      }
      sinceSend += 100000;
      better.Drain();
   };
   int64_t passed =
      group.RunUntil([&] { return group.StateOf(0) != ClusterElection::kMaster; }, 10 * kSecond, 100000, announce);
   EXPECT_LE(passed, 3 * kSecond);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Election State Change Master => Startup : Another master detected"));
   EXPECT_TRUE(Contains(Lines(kLogInfo),
                        "A better master was detected at host-2 with goodness value 9. My goodness "
                        "value is 1"));
   group.Stop();

   acceptor->Close();
   ZarvTesting::Briefly();
   std::lock_guard<std::mutex> hold(mutex);
   for (const auto &connection : accepted) {
      MsgLibTesting::CloseAndSettle(connection.GetPtr());
   }
}

// The old master resumed after the others had elected a new one: its announcements reach the new
// master at once, but the first connect to check it fails, as in the first seconds after a thaw
// (there was no route to it yet). The new master asks again within seconds and gives way.
TEST_F(VerifyTest, AMasterGivesWayWithinSecondsToABetterMasterWhoseFirstCheckFailed) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   TestSocket better;
   ElectionGroup group(clock, {"host-1", "host-2"}, {"host-1"}, {{"host-2", better.Port()}});
   auto handler = [&](MsgConnection *c, MsgLib::Msg *m) { group[0].election->HandleVerifyMsg(c, m); };
   listeners_.Register(26, handler);
   listeners_.Register(27, handler);
   // host-2's cluster port refuses connections (bound, not listening) until it is back.
   int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in local{};
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
   socklen_t length = sizeof local;
   ::getsockname(refusing, reinterpret_cast<sockaddr *>(&local), &length);
   uint32_t port = ntohs(local.sin_port);
   std::mutex mutex;
   std::vector<Ref<MsgConnection>> accepted;
   Ref<MsgLib::Acceptor> acceptor;
   auto listen = [&] {
      ::close(refusing);
      refusing = -1;
      MsgLibTesting::OnPool([&] {
         MsgLib::CreateAcceptor(
            "127.0.0.1", port,
            [&](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
               std::lock_guard<std::mutex> hold(mutex);
               accepted.emplace_back(c);
               dead = [](MsgConnection *) {};
            },
            acceptor);
      });
   };
   ElectionGroup::Qualify(group[0], 1);
   group.StartAll(true);
   group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kMaster; }, 30 * kSecond);
   ASSERT_EQ(group.StateOf(0), ClusterElection::kMaster);

   // host-2 claims this master's own election, which this election confirms once it is reached.
   ElectionDatagram claim = Datagram(ClusterElection::kAmMasterMsg, "host-2", 9);
   claim.electionId = group[0].election->GetElectionId();
   claim.tcpPort = port;
   int64_t sinceSend = kSecond;
   auto announce = [&] {
      if (sinceSend >= kSecond) {
         better.Send(claim, group.PortOf("host-1"));
         sinceSend = 0;
      }
      sinceSend += 100000;
      better.Drain();
      // Nothing answered there yet: the first contact is a try, said at verbose.
      if (refusing >= 0 && Contains(Lines(Brask::Service::kLogVerbose), "Failed to connect to master host-2")) {
         listen();
      }
   };
   int64_t passed =
      group.RunUntil([&] { return group.StateOf(0) != ClusterElection::kMaster; }, 10 * kSecond, 100000, announce);
   EXPECT_LT(passed, 10 * kSecond);
   EXPECT_EQ(Count(Lines(Brask::Service::kLogVerbose), "Failed to connect to master host-2"), 1u);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Election State Change Master => Startup : Another master detected"));
   group.Stop();

   if (refusing >= 0) {
      ::close(refusing);
   }
   if (acceptor) {
      acceptor->Close();
   }
   ZarvTesting::Briefly();
   std::lock_guard<std::mutex> hold(mutex);
   for (const auto &connection : accepted) {
      MsgLibTesting::CloseAndSettle(connection.GetPtr());
   }
}

// Anyone may send datagrams in a listed host's name: an AmMaster of a host that is master of
// nothing, the best StartElection of one that stands in nothing, and AmMasters of a host whose
// cluster port takes the connection and never answers. None of them is followed, none holds the
// election back, and the check of the host that hangs holds up no check of another: the group
// elects its best host, and elects again within the usual time when that master dies.
TEST_F(VerifyTest, ForgedClaimsAreNotFollowedAndAHostThatNeverAnswersDelaysNoOtherCheck) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   TestSocket eight;
   TestSocket nine;
   ElectionGroup group(clock, {"host-1", "host-2", "host-8", "host-9"}, {"host-1", "host-2"},
                       {{"host-8", eight.Port()}, {"host-9", nine.Port()}});
   group.AnswerAsCandidate("host-9", 0);
   // host-8's cluster port accepts and never says a word.
   int hung = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in local{};
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
   ASSERT_EQ(::listen(hung, 64), 0);
   socklen_t length = sizeof local;
   ::getsockname(hung, reinterpret_cast<sockaddr *>(&local), &length);
   ElectionGroup::Qualify(group[0], 1);
   ElectionGroup::Qualify(group[1], 2);
   uint64_t sequence = 0;
   int64_t sinceSend = kSecond;
   auto forge = [&] {
      if (sinceSend >= kSecond) {
         ++sequence;
         ElectionDatagram stands = Datagram(ClusterElection::kStartElectionMsg, "host-9", ~0ull >> 1);
         stands.electionId = 1000 + sequence;
         stands.remainingTime = 10 * kSecond;
         ElectionDatagram masters = Datagram(ClusterElection::kAmMasterMsg, "host-9", ~0ull >> 1);
         masters.electionId = 2000 + sequence;
         ElectionDatagram hangs = Datagram(ClusterElection::kAmMasterMsg, "host-8", ~0ull >> 1);
         hangs.electionId = 3000 + sequence;
         hangs.tcpPort = ntohs(local.sin_port);
         for (const char *to : {"host-1", "host-2"}) {
            eight.Send(hangs, group.PortOf(to));
            nine.Send(stands, group.PortOf(to));
            nine.Send(masters, group.PortOf(to));
         }
         sinceSend = 0;
      }
      sinceSend += 100000;
      eight.Drain();
      nine.Drain();
      group.Heartbeat();
   };
   group.StartAll(true);
   int64_t elected = group.RunUntil([&] { return group.Converged(); }, 60 * kSecond, 100000, forge);
   EXPECT_TRUE(group.Converged());
   EXPECT_EQ(group.MasterIndex(), 1u);
   EXPECT_LE(elected, 20 * kSecond);
   group.Stop(1);
   int64_t again =
      group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kMaster; }, 60 * kSecond, 100000, forge);
   EXPECT_EQ(group.StateOf(0), ClusterElection::kMaster);
   // The slave notices the silence within its heartbeat time-out, then stands as a lone host does.
   EXPECT_LE(again, 30 * kSecond);
   for (size_t i = 0; i < group.size(); ++i) {
      for (const FakeClusterManager::Connect &c : group[i].manager->Copy(group[i].manager->connects)) {
         EXPECT_NE(c.hostId, "host-8") << i;
         EXPECT_NE(c.hostId, "host-9") << i;
      }
   }
   // One line, then a sum an interval.
   EXPECT_TRUE(
      Contains(Lines(kLogInfo), "AmMasterMsg of host host-8 @ 127.0.0.1 is not followed until that host confirms it"));
   std::vector<std::string> info = Lines(kLogInfo);
   EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string &line) {
      return line.find("AmMaster and StartElection datagrams were not followed, their sender unconfirmed") !=
             std::string::npos;
   }));
   group.Stop();
   ::close(hung);
}

// Claims in the better host's name sent from its own address and election port every 50 ms, each
// of an election of its own, as a machine on the network that writes such packets could: naming a
// TCP port where no agent listens (a datagram may make a host connect to its host's cluster port
// only), or the cluster port (where its agent denies them). Neither keeps the two hosts from
// electing the better one in the usual time.
TEST_F(VerifyTest, ClaimsInTheBetterHostsNameDoNotKeepItFromBeingElected) {
   for (uint32_t named : {1u, 8182u}) {
      SCOPED_TRACE(named);
      ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
      Brask::System::ScopedClock scoped(clock);
      ElectionGroup group(clock, {"host-1", "host-2"}, {"host-1", "host-2"});
      ElectionGroup::Qualify(group[0], 1);
      ElectionGroup::Qualify(group[1], 2);
      group.StartAll(true);
      int forger = -1;
      std::mt19937_64 random(named);
      auto forge = [&] {
         // host-2's own socket, once its election has bound it.
         if (forger < 0) {
            forger = ClusterTesting::DupBoundUdpSocket(group.PortOf("host-2"));
         }
         if (forger >= 0) {
            ElectionDatagram claim = Datagram(ClusterElection::kAmMasterMsg, "host-2", 2);
            claim.electionId = random() | 1;
            claim.tcpPort = named;
            for (const char *to : {"host-1", "host-2"}) {
               sockaddr_in address{};
               address.sin_family = AF_INET;
               address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
               address.sin_port = htons(static_cast<uint16_t>(group.PortOf(to)));
               ::sendto(forger, &claim, sizeof claim, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
            }
         }
         group.Heartbeat();
      };
      int64_t elected =
         group.RunUntil([&] { return group.Converged() && group.MasterIndex() == 1; }, 20 * kSecond, 50000, forge);
      EXPECT_TRUE(group.Converged());
      EXPECT_EQ(group.MasterIndex(), 1u);
      EXPECT_LT(elected, 20 * kSecond);
      group.Stop();
      if (forger >= 0) {
         ::close(forger);
      }
   }
}

// host-1 is master (the test plays it and answers its checks) and host-2 its slave; claims in
// host-2's name come, 100 to 3,000 a second, each naming a fresh port where host-2 refuses, just
// before each of host-1's; then host-3 starts (as after a restart, nothing proven of anyone). The
// tries that host-2's claims start never hold back the one host-3 needs of host-1's own port,
// whatever the datagram periods, the members' or a longer one of host-1's own, and whether host-1
// answers at once or, as over a network, after its claim was read: host-3 follows the first claim
// whose try host-1 answers, in Startup as in its candidacy. It is host-1's slave within one of
// host-1's periods of its election's start without forging (and a second), within two under it
// (the first claim's try may find every start taken), and never master.
TEST_F(VerifyTest, ClaimsInAThirdHostsNameDoNotKeepARestartedMemberFromItsMaster) {
   struct Case {
      int64_t period;
      uint32_t rate;
      // host-1's own period (0: the members').
      int64_t its = 0;
      // host-1's answers come a step after the datagram that asked for them was read.
      bool later = false;
   };
   for (const Case &c :
        {Case{kSecond, 0}, Case{kSecond, 100}, Case{kSecond, 3000}, Case{3 * kSecond, 0}, Case{3 * kSecond, 200},
         Case{kSecond, 0, 5 * kSecond}, Case{kSecond, 200, 5 * kSecond}, Case{kSecond, 0, 5 * kSecond, true},
         Case{kSecond, 200, 5 * kSecond, true}, Case{3 * kSecond, 0, 0, true}}) {
      const uint32_t rate = c.rate;
      const int64_t every = c.its != 0 ? c.its : c.period;
      SCOPED_TRACE(std::to_string(rate) + " forged claims a second, a period of " + std::to_string(c.period) +
                   " us, host-1's " + std::to_string(every) + " us" + (c.later ? ", answered later" : ""));
      ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
      Brask::System::ScopedClock scoped(clock);
      TestSocket master;
      ElectionSettings settings;
      settings.electionMsgFrequency = static_cast<uint32_t>(c.period);
      ElectionGroup group(clock, {"host-1", "host-2", "host-3"}, {"host-2", "host-3"}, {{"host-1", master.Port()}},
                          settings);
      group.AnswerAsMaster("host-1", 77);
      if (c.later) {
         group.AnswerLater("host-1");
      }
      ElectionGroup::Qualify(group[0], 2);
      ElectionGroup::Qualify(group[1], 1);
      const int64_t step = 50000;
      int64_t sinceClaim = every;
      int forger = -1;
      std::mt19937_64 random(rate);
      uint32_t fresh = 20000;
      const uint32_t perStep = static_cast<uint32_t>(rate * step / kSecond);
      bool mastered = false;
      auto announce = [&](bool forging) {
         if (forging && forger < 0) {
            forger = ClusterTesting::DupBoundUdpSocket(group.PortOf("host-2"));
         }
         for (uint32_t i = 0; forging && forger >= 0 && i < perStep; ++i) {
            ElectionDatagram claim = Datagram(ClusterElection::kAmMasterMsg, "host-2", 2);
            claim.electionId = random() | 1;
            fresh = fresh == 60000 ? 20000 : fresh + 1;
            claim.tcpPort = fresh;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(group.PortOf("host-3")));
            ::sendto(forger, &claim, sizeof claim, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
         }
         if (sinceClaim >= every) {
            ElectionDatagram claim = Datagram(ClusterElection::kAmMasterMsg, "host-1", 3);
            claim.electionId = 77;
            for (const char *to : {"host-2", "host-3"}) {
               master.Send(claim, group.PortOf(to));
            }
            sinceClaim = 0;
         }
         sinceClaim += step;
         master.Drain();
         group.DeliverLaterAnswers();
         for (size_t i = 0; i < group.size(); ++i) {
            if (group.Running(i) && group.StateOf(i) == ClusterElection::kSlave) {
               group[i].election->NoteMasterHeartbeat();
            }
            mastered = mastered || group.StateOf(i) == ClusterElection::kMaster;
         }
      };
      auto forge = [&] { announce(true); };
      group.Start(0, true);
      group.RunUntil([&] { return group.StateOf(0) == ClusterElection::kSlave; }, 30 * kSecond, step,
                     [&] { announce(false); });
      ASSERT_EQ(group.StateOf(0), ClusterElection::kSlave);
      // The forging runs a while before host-3 starts.
      group.RunFor(3 * kSecond, step, forge);
      group.Start(1, true);
      group.RunUntil([&] { return group.StateOf(1) != ClusterElection::kUninitialized; }, 5 * kSecond, step, forge);
      const int64_t joined =
         group.RunUntil([&] { return group.StateOf(1) == ClusterElection::kSlave; }, 30 * kSecond, step, forge);
      EXPECT_EQ(group.StateOf(1), ClusterElection::kSlave);
      EXPECT_LE(joined, (rate == 0 ? 1 : 2) * every + kSecond);
      printf(
         "%u forged claims a second, a period of %.0f s, host-1's %.0f s%s: host-3 a slave %.2f s after its "
         "election's start\n",
         rate, double(c.period) / kSecond, double(every) / kSecond, c.later ? ", answered later" : "",
         double(joined) / kSecond);
      group.RunFor(5 * kSecond, step, forge);
      EXPECT_EQ(group.StateOf(1), ClusterElection::kSlave);
      std::vector<FakeClusterManager::Connect> connects = group[1].manager->Copy(group[1].manager->connects);
      ASSERT_FALSE(connects.empty());
      EXPECT_EQ(connects.back().hostId, "host-1");
      EXPECT_FALSE(mastered) << "a second master beside host-1";
      group.Stop();
      if (forger >= 0) {
         ::close(forger);
      }
   }
}

}  // namespace verification

}  // namespace
