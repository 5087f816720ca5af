#include "zarv/vask/ravik/cluster/clusterPing.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"

namespace {

using namespace Vask::Cluster;
using namespace PingTesting;
using Brask::Ref;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ZarvTesting::Eventually;
using ZarvTesting::Texts;

// TEST-NET-3: nobody should answer. Tests that count replies do not rely on it.
const char kSilent[] = "203.0.113.9";

bool Contains(const std::vector<std::string> &texts, const std::string &text) {
   return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::vector<Ref<HostAddrInfo>> Targets(std::initializer_list<const char *> addresses) {
   std::vector<Ref<HostAddrInfo>> targets;
   for (const char *address : addresses) {
      targets.push_back(Address(address));
   }
   return targets;
}

TEST(InternetChecksumTest, KnownVectors) {
   struct Case {
      std::vector<uint8_t> data;
      uint8_t first, second;
   };
   const Case cases[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x22, 0x0d},  // the worked example of RFC 1071
      {{0x00, 0x01, 0xf2}, 0x0d, 0xfe},  // an odd last byte is the high byte
      {{0xff, 0xff, 0xff, 0xff, 0x00, 0x01}, 0xff, 0xfe},  // the first fold carries again
      {{}, 0xff, 0xff},
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       0xb8,
       0x61},  // an IPv4 header
   };
   for (const Case &c : cases) {
      uint16_t checksum = InternetChecksum(c.data.data(), c.data.size());
      uint8_t bytes[2];
      std::memcpy(bytes, &checksum, 2);
      EXPECT_EQ(bytes[0], c.first) << c.data.size();
      EXPECT_EQ(bytes[1], c.second) << c.data.size();
      if (c.data.size() == 20) {
         // With the checksum in its field, the header sums to zero, as a receiver checks it.
         std::vector<uint8_t> whole = c.data;
         std::memcpy(&whole[10], bytes, 2);
         EXPECT_EQ(InternetChecksum(whole.data(), whole.size()), 0);
      }
   }
}

class ClusterPingTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      if (!CanOpenIcmp()) {
         GTEST_SKIP() << "ICMP sockets need root or a net.ipv4.ping_group_range that admits this process";
      }
   }
   void TearDown() override {
      for (const Ref<HostPinger> &pinger : _pingers) {
         pinger->Stop();
      }
   }

   Ref<HostPinger> MakePinger(ClusterPing &ping, const std::vector<Ref<HostAddrInfo>> &targets, const std::string &name,
                              ReplyRecorder &recorder) {
      Ref<HostPinger> pinger;
      ping.CreatePinger(targets, name, recorder.Callback(), pinger);
      _pingers.push_back(pinger);
      return pinger;
   }

   // A name no other test process sends.
   static std::string UniqueName(const std::string &base) { return base + "-" + std::to_string(getpid()); }

   std::vector<Ref<HostPinger>> _pingers;
};

class RawClusterPingTest : public ClusterPingTest {
protected:
   void SetUp() override {
      if (!CanOpenRawIcmp()) {
         GTEST_SKIP() << "watching the sent requests needs a raw ICMP socket (root)";
      }
   }
};

TEST_F(RawClusterPingTest, RequestCarriesHeaderPayloadAndName) {
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock installed(clock);
   Ref<ClusterPing> ping = ClusterPing::Create({});
   EXPECT_EQ(ClusterPing::GetLatest().GetPtr(), ping.GetPtr());
   ReplyRecorder recorder;
   const std::string name = "host-17.ex";  // ten bytes
   RequestCapture capture;
   Ref<HostPinger> pinger = MakePinger(*ping, Targets({"127.0.0.1"}), name, recorder);
   pinger->Start(1000000);

   std::vector<std::string> requests = capture.Requests(name, 1);
   ASSERT_EQ(requests.size(), 1u);
   const std::string &request = requests[0];
   ASSERT_EQ(request.size(), 82u);
   auto byte = [&](size_t i) { return static_cast<uint8_t>(request[i]); };
   EXPECT_EQ(byte(0), 8);
   EXPECT_EQ(byte(1), 0);
   EXPECT_EQ((byte(4) << 8) | byte(5), getpid() % 65535);
   EXPECT_EQ((byte(6) << 8) | byte(7), 0);  // the first cycle
   EXPECT_EQ(InternetChecksum(request.data(), request.size()), 0);
   uint64_t sendTime;
   std::memcpy(&sendTime, &request[8], 8);
   EXPECT_EQ(sendTime, static_cast<uint64_t>(clock.MonotonicMicros()));
   uint32_t id;
   std::memcpy(&id, &request[16], 4);
   EXPECT_EQ(id, pinger->GetId());
   EXPECT_EQ(request.substr(20, 46), std::string("127.0.0.1") + std::string(37, '\0'));
   EXPECT_EQ(request.substr(66, 2), std::string(2, '\0'));
   uint32_t nameLength;
   std::memcpy(&nameLength, &request[68], 4);
   EXPECT_EQ(nameLength, 10u);
   EXPECT_EQ(request.substr(72), name);
}

TEST_F(RawClusterPingTest, LongAddressTextIsSentCutAndUnterminated) {
   Ref<ClusterPing> ping = ClusterPing::Create({});
   ReplyRecorder recorder;
   const std::string name = UniqueName("long-text");
   const std::string text(50, 'a');
   RequestCapture capture;
   Ref<HostPinger> pinger = MakePinger(*ping, {Address("127.0.0.1", text)}, name, recorder);
   pinger->Start(1000000);
   std::vector<std::string> requests = capture.Requests(name, 1);
   ASSERT_EQ(requests.size(), 1u);
   EXPECT_EQ(requests[0].substr(20, 48), std::string(46, 'a') + std::string(2, '\0'));
}

TEST_F(RawClusterPingTest, TwoInterfacesSendThreeRequestsWithOneSequence) {
   ZarvTesting::ScopedSetting interfaces("ravik.bindToSkarnic", "lo,,lo");
   Ref<ClusterPing> ping = ClusterPing::Create({});  // the setting names the interfaces
   EXPECT_EQ(ping->GetIpv4SocketCount(), 3u);
   EXPECT_EQ(ping->GetIpv6SocketCount(), 3u);
   ReplyRecorder recorder;
   const std::string name = UniqueName("two-nics");
   RequestCapture capture;
   Ref<HostPinger> pinger = MakePinger(*ping, Targets({"127.0.0.1"}), name, recorder);
   pinger->Start(1000000);
   std::vector<std::string> requests = capture.Requests(name, 3);
   ASSERT_EQ(requests.size(), 3u);
   for (const std::string &request : requests) {
      EXPECT_EQ(request.substr(6, 2), std::string(2, '\0'));
   }
   // Every socket's request is answered.
   EXPECT_TRUE(recorder.WaitFor(3));
}

// Where raw sockets are refused, ICMP datagram sockets do the work; the kernel then sets the
// identifier and strips the IP header. The service is made on a thread of its own in a fresh network
// namespace whose ping_group_range admits this process, so the host's settings stay untouched.
TEST_F(RawClusterPingTest, DatagramSocketsWhereRawOnesAreRefused) {
   Ref<ClusterPing> ping;
   std::string failure;
   std::thread maker([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
         failure = "unshare: " + std::string(std::strerror(errno));
         return;
      }
      int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq request{};
      std::strcpy(request.ifr_name, "lo");
      bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                ((request.ifr_flags |= IFF_UP), ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
      ::close(control);
      FILE *range = std::fopen("/proc/sys/net/ipv4/ping_group_range", "w");
      bool admitted = range != nullptr && std::fprintf(range, "0 0\n") > 0;
      admitted = range != nullptr && std::fclose(range) == 0 && admitted;
      if (!up || !admitted) {
         failure = "cannot prepare the namespace";
         return;
      }
      auto unprivileged = ScopedSocketRefusal::RawOnly();
      ping = ClusterPing::Create({});
   });
   maker.join();
   ASSERT_TRUE(failure.empty()) << failure;
   EXPECT_TRUE(ping->UsesDatagramSockets(AF_INET));
   EXPECT_TRUE(ping->UsesDatagramSockets(AF_INET6));
   ReplyRecorder recorder;
   Ref<HostPinger> pinger = MakePinger(*ping, Targets({"127.0.0.1", "::1"}), "datagram", recorder);
   pinger->Start(1000000);
   ASSERT_TRUE(recorder.WaitFor(2));
   std::set<std::string> answered;
   for (const Reply &reply : recorder.Replies()) {
      EXPECT_EQ(reply.name, "datagram");
      answered.insert(reply.address);
   }
   EXPECT_EQ(answered, (std::set<std::string>{"127.0.0.1", "::1"}));
}

TEST_F(ClusterPingTest, LoopbackAnswersThroughTheCallback) {
   Ref<ClusterPing> ping = ClusterPing::Create({});
   ReplyRecorder recorder;
   const std::string name = UniqueName("loopback");
   Ref<HostPinger> pinger = MakePinger(*ping, Targets({"127.0.0.1", "::1"}), name, recorder);
   uint64_t before = static_cast<uint64_t>(Brask::System::GetMonotonicMicros());
   pinger->Start(1000000);
   EXPECT_EQ(ping->GetIpv4Pending(), 1u);
   EXPECT_EQ(ping->GetIpv6Pending(), 1u);
   ASSERT_TRUE(recorder.WaitFor(2));
   std::set<std::string> answered;
   for (const Reply &reply : recorder.Replies()) {
      EXPECT_EQ(reply.pinger, pinger.GetPtr());
      EXPECT_EQ(reply.name, name);
      EXPECT_GE(reply.sendTime, before);
      answered.insert(reply.address);
   }
   // The kernel fills the ICMPv6 checksum, so the IPv6 request is answered as well.
   EXPECT_EQ(answered, (std::set<std::string>{"127.0.0.1", "::1"}));
   EXPECT_TRUE(pinger->IsRunning());
   pinger->Stop();
   EXPECT_FALSE(pinger->IsRunning());
   EXPECT_EQ(ping->GetIpv4Pending(), 0u);
   EXPECT_EQ(ping->GetIpv6Pending(), 0u);
}

// Replies as a raw IPv4 socket hands them over, against one running pinger.
class ReplyHandlingTest : public ClusterPingTest {
protected:
   void SetUp() override {
      ClusterPingTest::SetUp();
      if (IsSkipped()) {
         return;
      }
      _ping = ClusterPing::Create({});
      // Without targets it sends nothing, so no real reply ever comes; it still takes replies.
      _pinger = MakePinger(*_ping, {}, kName, _recorder);
      _pinger->Start(60 * 1000000);
   }

   void Deliver(const std::string &datagram, const std::string &source = kSilent, bool raw = true) {
      socklen_t length = 0;
      sockaddr_storage from = SocketAddress(source, length);
      _ping->HandleDatagram(from.ss_family, !raw, reinterpret_cast<const uint8_t *>(datagram.data()), datagram.size(),
                            reinterpret_cast<sockaddr *>(&from), length);
   }

   static constexpr const char *kName = "host-17.ex";
   Ref<ClusterPing> _ping;
   ReplyRecorder _recorder;
   Ref<HostPinger> _pinger;
};

TEST_F(ReplyHandlingTest, DropsWhatIsNotAnExactReplyOfThisPinger) {
   Brask::Service::LogCapture capture({"Cluster"});
   const uint32_t id = _pinger->GetId();
   std::string valid = RawIpv4Reply(id, kSilent, kName);
   struct Case {
      const char *what;
      std::string datagram;
      std::string source;
      std::string logged;  // empty: dropped silently
   };
   std::string foreignIdentifier = valid;
   foreignIdentifier[24] ^= 0x01;
   std::string request = valid;
   request[20] = 8;
   const Case cases[] = {
      {"63 data bytes", valid.substr(0, 28 + 63), kSilent,
       "ICMP data length 63 smaller than sizeof(ClusterPingData) 64"},
      {"73 data bytes for a 10-byte name", valid.substr(0, 28 + 73), kSilent, ""},
      {"a longer name than the length says", RawIpv4Reply(id, kSilent, kName, 1, 9), kSilent, ""},
      {"no ICMP header", valid.substr(0, 27), kSilent, "ICMP packet length 27 too short"},
      {"an echo request", request, kSilent, ""},
      {"another process's identifier", foreignIdentifier, kSilent, ""},
      {"an unknown pinger", RawIpv4Reply(id + 1000, kSilent, "host-99"), kSilent,
       "ICMP reply for non-existent pinger " + std::to_string(id + 1000) + " (id=host-99)"},
      {"another name", RawIpv4Reply(id, kSilent, "host-18.ex"), kSilent,
       "ICMP reply with bad id (host-18.ex). Expected id: host-17.ex"},
      {"an echo from another host", valid, "203.0.113.77", "ICMP reply for 203.0.113.9 from another address dropped"},
      {"an echo naming another target", RawIpv4Reply(id, "203.0.113.77", kName), kSilent,
       "ICMP reply for 203.0.113.77 from another address dropped"},
   };
   for (const Case &c : cases) {
      capture.Clear();
      Deliver(c.datagram, c.source);
      std::vector<std::string> texts = Texts(capture, kLogVerbose, "Cluster");
      if (c.logged.empty()) {
         EXPECT_TRUE(texts.empty()) << c.what << ": " << (texts.empty() ? "" : texts[0]);
      } else {
         EXPECT_TRUE(Contains(texts, c.logged)) << c.what;
      }
   }
   EXPECT_EQ(_recorder.Count(), 0u);

   Deliver(RawIpv4Reply(id, kSilent, kName, 777));
   ASSERT_EQ(_recorder.Count(), 1u);
   Reply reply = _recorder.Replies().front();
   EXPECT_EQ(reply.pinger, _pinger.GetPtr());
   EXPECT_EQ(reply.name, kName);
   EXPECT_EQ(reply.address, kSilent);
   EXPECT_EQ(reply.sendTime, 777u);
}

TEST_F(ReplyHandlingTest, AddressOfFortySixCharactersReadsBackWhole) {
   // As an ICMPv6 socket delivers it: no IP header. The scope suffix is not part of the address.
   const std::string text = "2001:0db8:0000:0000:0000:0000:0000:0001%vlan12";
   ASSERT_EQ(text.size(), 46u);
   std::string datagram = RawIpv4Reply(_pinger->GetId(), text, kName).substr(20);
   datagram[0] = static_cast<char>(kIcmp6EchoReply);
   Deliver(datagram, "2001:db8::1");
   ASSERT_EQ(_recorder.Count(), 1u);
   EXPECT_EQ(_recorder.Replies().front().address, text);
}

TEST_F(ReplyHandlingTest, RandomDatagramsCallBackOnlyForExactReplies) {
   std::mt19937 random(20261227);
   const uint32_t id = _pinger->GetId();
   const std::string valid = RawIpv4Reply(id, kSilent, kName);
   // The bytes that decide the match: identifier, pinger id, address text, name length, name.
   std::vector<size_t> deciding = {24, 25};
   for (size_t i = 0; i < 4; ++i) deciding.push_back(28 + 8 + i);
   for (size_t i = 0; i < std::strlen(kSilent); ++i) deciding.push_back(28 + 12 + i);
   for (size_t i = 0; i < 4; ++i) deciding.push_back(28 + 60 + i);
   for (size_t i = 0; i < std::strlen(kName); ++i) deciding.push_back(28 + 64 + i);
   size_t exact = 0;
   for (int round = 0; round < 3000; ++round) {
      std::string datagram;
      switch (round % 3) {
      case 0: {  // noise of any length
         datagram.resize(random() % 200);
         for (char &c : datagram) c = static_cast<char>(random());
         if (!datagram.empty()) datagram[0] = static_cast<char>(0x45);
         break;
      }
      case 1: {  // one deciding byte changed
         datagram = valid;
         datagram[deciding[random() % deciding.size()]] ^= static_cast<char>(1 + random() % 255);
         break;
      }
      default: {  // exact, with any send time and filler
         datagram = valid;
         for (size_t i = 28; i < 36; ++i) datagram[i] = static_cast<char>(random());
         datagram[28 + 58] = static_cast<char>(random());
         ++exact;
      }
      }
      Deliver(datagram);
   }
   EXPECT_EQ(_recorder.Count(), exact);
   for (const Reply &reply : _recorder.Replies()) {
      ASSERT_EQ(reply.name, kName);
      ASSERT_EQ(reply.address, kSilent);
   }
}

// The ping timer on the simulated clock; the targets never answer.
class PingTimerTest : public ClusterPingTest {
protected:
   void SetUp() override {
      ClusterPingTest::SetUp();
      if (IsSkipped()) {
         return;
      }
      _installed = std::make_unique<Brask::System::ScopedClock>(_clock);
      _ping = ClusterPing::Create({});
   }
   void TearDown() override {
      ClusterPingTest::TearDown();
      _ping.Reset();
      _installed.reset();
   }

   Ref<HostPinger> Pinger(const std::string &name) { return MakePinger(*_ping, Targets({kSilent}), name, _recorder); }

   Brask::System::SimulatedClock &_clock = ZarvTesting::NewClock();
   std::unique_ptr<Brask::System::ScopedClock> _installed;
   Ref<ClusterPing> _ping;
   ReplyRecorder _recorder;
};

class PingTimerWindowTest : public PingTimerTest, public testing::WithParamInterface<std::pair<uint32_t, bool>> {};

TEST_P(PingTimerWindowTest, PingersDueWithinHalfTheMinimumGoInTheSamePass) {
   // The pinger under test is made first: a pass sends in id order, so once the witness has sent,
   // the pass has decided about it.
   Ref<HostPinger> later = Pinger("later");
   Ref<HostPinger> witness = Pinger("witness");
   witness->Start(1000000);
   later->Start(GetParam().first);
   EXPECT_EQ(later->GetSequence(), 1u);
   _clock.Advance(1000000);
   ASSERT_TRUE(Eventually([&] { return witness->GetSequence() == 2; }));
   EXPECT_EQ(later->GetSequence(), GetParam().second ? 2u : 1u);
   EXPECT_TRUE(_ping->HasTimer());
}

// Due 400,000 µs after the pass, or 600,000 µs.
INSTANTIATE_TEST_SUITE_P(Window, PingTimerWindowTest,
                         testing::Values(std::make_pair(1400000u, true), std::make_pair(1600000u, false)));

TEST_F(PingTimerTest, TimerLapsesAfterTheLastStop) {
   Brask::Service::LogCapture capture({"Cluster"});
   Ref<HostPinger> pinger = Pinger("stopped");
   pinger->Start(1000000);
   EXPECT_TRUE(_ping->HasTimer());
   pinger->Stop();
   _clock.Advance(1000000);
   ASSERT_TRUE(Eventually([&] { return !_ping->HasTimer(); }));
   EXPECT_TRUE(Contains(Texts(capture, kLogTrivia, "Cluster"), "Not rescheduling ping timer"));
   EXPECT_EQ(pinger->GetSequence(), 1u);
   // A start re-arms it.
   pinger->Start(1000000);
   EXPECT_TRUE(_ping->HasTimer());
   EXPECT_EQ(pinger->GetSequence(), 2u);
}

TEST_F(PingTimerTest, LongerIntervalDelaysTheNextCycleWithoutSending) {
   Ref<HostPinger> pinger = Pinger("slowed");
   Ref<HostPinger> witness = Pinger("witness");
   pinger->Start(1000000);
   witness->Start(1000000);
   uint64_t due = pinger->GetNextPingTime();
   pinger->Start(3000000);
   EXPECT_EQ(pinger->GetNextPingTime(), due + 2000000);
   EXPECT_EQ(pinger->GetSequence(), 1u);
   _clock.Advance(1000000);
   ASSERT_TRUE(Eventually([&] { return witness->GetSequence() == 2; }));
   EXPECT_EQ(pinger->GetSequence(), 1u);
   _clock.Advance(1000000);
   ASSERT_TRUE(Eventually([&] { return witness->GetSequence() == 3; }));
   EXPECT_EQ(pinger->GetSequence(), 1u);
   _clock.Advance(1000000);
   ASSERT_TRUE(Eventually([&] { return pinger->GetSequence() == 2; }));
   // A shorter interval moves the next cycle earlier by the difference.
   pinger->Start(1000);
   EXPECT_EQ(pinger->GetNextPingTime(), static_cast<uint64_t>(_clock.MonotonicMicros()) + 1000);
}

TEST_F(PingTimerTest, DumpShowsRunningPingers) {
   Ref<HostPinger> pinger = Pinger("host-17.example");
   pinger->Start(1000000);
   Pinger("idle");  // never started: not shown
   _clock.Advance(250000);
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   _ping->Dump(*writer, "");
   EXPECT_EQ(writer->GetString(),
             "ClusterPing:\n"
             "    ipv4Pending=1 ipv6Pending=0 nextId=3\n"
             "    _nextPingTime=" +
                std::to_string(pinger->GetNextPingTime()) +
                " timeToNextPing=750000\n"
                "   Pinging host host-17.example @ 203.0.113.9\n"
                "      interval=1000000 timePinging=250000 timeSinceLastPing=250000 timeToNextPing=750000 "
                "pingNum=1 id=1\n");
}

TEST_F(ClusterPingTest, Ipv6TargetWithoutIpv6SocketIsNotSupported) {
   Brask::Service::LogCapture capture({"Cluster"});
   ScopedSocketRefusal noIpv6(AF_INET6);
   Ref<ClusterPing> ping = ClusterPing::Create({});
   EXPECT_EQ(ping->GetIpv6SocketCount(), 0u);
   EXPECT_TRUE(
      Contains(Texts(capture, Brask::Service::kLogWarning, "Cluster"), "Failed to create ipv6 icmp ping socket"));
   ReplyRecorder recorder;
   Ref<HostPinger> pinger = MakePinger(*ping, Targets({kSilent, "2001:db8::1"}), "dual", recorder);
   try {
      pinger->Start(1000000);
      FAIL() << "started";
   } catch (const Brask::NotSupportedException &e) {
      EXPECT_STREQ(e.what(), "Not Supported");
   }
   EXPECT_TRUE(Contains(Texts(capture, kLogWarning, "Cluster"), "ClusterPing::Start: Can't ping ipv6 host dual"));
   EXPECT_FALSE(pinger->IsRunning());
   EXPECT_EQ(ping->GetIpv4Pending(), 0u);
   EXPECT_EQ(ping->GetIpv6Pending(), 0u);
   EXPECT_EQ(pinger->GetSequence(), 0u);
   // An IPv4-only pinger of the same service still runs.
   Ref<HostPinger> ipv4 = MakePinger(*ping, Targets({kSilent}), "ipv4", recorder);
   ipv4->Start(1000000);
   EXPECT_EQ(ping->GetIpv4Pending(), 1u);
}

TEST_F(ClusterPingTest, UnknownInterfaceLeavesItsSocketsUnbound) {
   Brask::Service::LogCapture capture({"Cluster", "Election"});
   // Given names win over the setting.
   ZarvTesting::ScopedSetting interfaces("ravik.bindToSkarnic", "lo");
   Ref<ClusterPing> ping = ClusterPing::Create({"nosuch-nic0", std::string(16, 'n')});
   EXPECT_EQ(ping->GetIpv4SocketCount(), 3u);
   EXPECT_EQ(ping->GetIpv6SocketCount(), 3u);
   std::vector<std::string> cluster = Texts(capture, kLogWarning, "Cluster");
   EXPECT_EQ(std::count(cluster.begin(), cluster.end(), "UW_SOCKET_SO_BINDTOSKARN: No such device"), 2);
   std::vector<std::string> election = Texts(capture, kLogWarning, "Election");
   EXPECT_TRUE(Contains(election, "Unknown Interface: nosuch-nic0"));
   EXPECT_TRUE(Contains(election, "Unknown Interface: " + std::string(16, 'n')));
   size_t created = 0;
   for (const std::string &text : Texts(capture, kLogVerbose, "Cluster")) {
      const std::string suffix = " from skarnic:nosuch-nic0";
      if (text.rfind("Created IPv", 0) == 0 && text.size() > suffix.size() &&
          text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
         ++created;
      }
   }
   EXPECT_EQ(created, 2u);
}

TEST_F(ClusterPingTest, NoIpv4SocketFailsTheCreation) {
   Brask::Service::LogCapture capture({"Cluster"});
   ScopedSocketRefusal noIpv4(AF_INET);
   EXPECT_THROW(ClusterPing::Create({}), Brask::IOException);
   EXPECT_TRUE(
      Contains(Texts(capture, Brask::Service::kLogError, "Cluster"), "Failed to create ipv4 icmp ping socket"));
}

TEST_F(ClusterPingTest, CreatingIntoAHeldReferenceStopsTheOldPinger) {
   Ref<ClusterPing> ping = ClusterPing::Create({});
   ReplyRecorder recorder;
   Ref<HostPinger> pinger;
   ping->CreatePinger(Targets({kSilent}), "first", recorder.Callback(), pinger);
   Ref<HostPinger> first = pinger;
   first->Start(1000000);
   ping->CreatePinger(Targets({kSilent}), "second", recorder.Callback(), pinger);
   EXPECT_FALSE(first->IsRunning());
   EXPECT_NE(pinger->GetId(), first->GetId());
   EXPECT_EQ(pinger->GetName(), "second");
   EXPECT_FALSE(pinger->IsRunning());
   EXPECT_EQ(ping->GetIpv4Pending(), 0u);
}

}  // namespace
