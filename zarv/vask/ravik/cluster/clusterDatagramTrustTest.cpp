// Which cluster port a host is connected to when its datagrams (which anyone may write in its name)
// name others, and how often a host is asked for a kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"

namespace {

using Brask::Service::kLogWarning;
using Vask::Cluster::DatagramTrust;

constexpr int64_t kSecond = 1000000;
constexpr int64_t kStep = kSecond / 150;

class DatagramTrustTest : public testing::Test {
protected:
   size_t Warnings(const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(capture_, kLogWarning, "Election");
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
   }

   Brask::Service::LogCapture capture_{{"Election"}};
   // A fixed salt: the same slots every run.
   Brask::Ref<DatagramTrust> trust_{Brask::MakeRef<DatagramTrust>(8182, 0x5eed)};
   std::mt19937 random_{5};
};

// host-2 answered at 8182. For a minute, 150 datagrams a second in its name each name a random
// port beside its own once-a-second datagrams, and every connection to host-2 finds the random
// port it tried unanswered: the connections go to 8182 but for a try now and then (a random port
// that came up twice), never two within an interval, and the proven port stays.
TEST_F(DatagramTrustTest, RandomPortsTakeNoMoreThanATryAnIntervalFromTheProvenPort) {
   trust_->Named("host-2", 8182, 0);
   trust_->Answered("host-2", 8182);
   int64_t now = 0;
   int64_t lastTrial = -DatagramTrust::kTryInterval;
   size_t trials = 0;
   for (int i = 0; i < 150 * 60; ++i, now += kStep) {
      trust_->Named("host-2", 1024 + random_() % 60000, now);
      if (i % 150 == 0) {
         trust_->Named("host-2", 8182, now);
      }
      bool trial = false;
      const uint32_t port = trust_->PortFor("host-2", now, trial);
      if (!trial) {
         EXPECT_EQ(port, 8182u);
         continue;
      }
      ++trials;
      EXPECT_NE(port, 8182u);
      EXPECT_GE(now - lastTrial, DatagramTrust::kTryInterval);
      lastTrial = now;
      trust_->Unanswered("host-2", port, now);
   }
   EXPECT_LE(trials, 30u);
   EXPECT_EQ(trust_->ProvenPort("host-2"), 8182u);
}

// host-2's agent moved from 8182 to 8183: its datagrams name 8183 once a second, while forged
// ones name random ports and, persistently, 9000 and 9001, 150 a second in all. A connection tries
// a port only named at most once per interval, each unanswered port waits longer, and 8183 is
// proven within seconds; 8182 stays proven until then, whatever went unanswered.
TEST_F(DatagramTrustTest, AHostThatMovedIsFoundAtItsNewPortDespiteForgedPorts) {
   trust_->Named("host-2", 8182, 0);
   trust_->Answered("host-2", 8182);
   int64_t now = 0;
   int64_t lastTrial = -DatagramTrust::kTryInterval;
   std::vector<uint32_t> tried;
   for (int i = 0; i < 150 * 30 && trust_->ProvenPort("host-2") == 8182; ++i, now += kStep) {
      const uint32_t forged[] = {9000, 9001, static_cast<uint32_t>(1024 + random_() % 60000)};
      trust_->Named("host-2", forged[i % 3], now);
      if (i % 150 == 0) {
         trust_->Named("host-2", 8183, now);
      }
      bool trial = false;
      const uint32_t port = trust_->PortFor("host-2", now, trial);
      if (!trial) {
         EXPECT_EQ(port, 8182u);
         // The old port no longer answers: that undoes nothing.
         trust_->Unanswered("host-2", port, now);
         continue;
      }
      EXPECT_GE(now - lastTrial, DatagramTrust::kTryInterval);
      lastTrial = now;
      tried.push_back(port);
      if (port == 8183) {
         trust_->Answered("host-2", port);
      } else {
         trust_->Unanswered("host-2", port, now);
      }
   }
   EXPECT_EQ(trust_->ProvenPort("host-2"), 8183u);
   EXPECT_LE(now, 12 * kSecond) << tried.size() << " tries";
   EXPECT_EQ(std::count(tried.begin(), tried.end(), 8183u), 1);
   EXPECT_LE(std::count(tried.begin(), tried.end(), 9000u), 2) << "an unanswered port waits longer each time";
   // One line for the host's unanswered ports, the others summed.
   EXPECT_EQ(Warnings("Host host-2 cannot be reached at cluster port 8182, which its datagrams name"), 1u);
}

// Before a host answered anywhere, this host's own cluster port is tried first where the host's
// datagrams name it, however often others are named; else the port named in the most seconds,
// then the others. A host no datagram named has no port.
TEST_F(DatagramTrustTest, WithNothingProvenTheMostNamedPortGoesFirst) {
   bool trial = true;
   EXPECT_EQ(trust_->PortFor("host-3", 0, trial), 0u);
   for (int64_t second = 0; second < 5; ++second) {
      trust_->Named("host-3", 8183, second * kSecond);
      trust_->Named("host-3", 7000 + static_cast<uint32_t>(second), second * kSecond);
   }
   const int64_t now = 5 * kSecond;
   EXPECT_EQ(trust_->PortFor("host-3", now, trial), 8183u);
   EXPECT_FALSE(trial) << "with nothing proven there is nothing to try beside";
   trust_->Unanswered("host-3", 8183, now);
   EXPECT_EQ(trust_->PortFor("host-3", now, trial), 7004u) << "the newest of those named as often";
   EXPECT_EQ(trust_->ProvenPort("host-3"), 0u) << "nothing answered";
   // Port 1 named 100 times a second for 5 s, this host's own port once a second.
   for (int i = 0; i < 500; ++i) {
      trust_->Named("host-5", 1, i * kSecond / 100);
      if (i % 100 == 0) {
         trust_->Named("host-5", 8182, i * kSecond / 100);
      }
   }
   EXPECT_TRUE(trust_->OwnPortUntried("host-5", now));
   EXPECT_EQ(trust_->PortFor("host-5", now, trial), 8182u);
   trust_->Unanswered("host-5", 8182, now);
   EXPECT_FALSE(trust_->OwnPortUntried("host-5", now)) << "once";
   EXPECT_EQ(trust_->PortFor("host-5", now, trial), 1u) << "the own port went unanswered: the others are tried";
   // Ports 0 and past 65535 are no ports.
   trust_->Named("host-4", 0, now);
   trust_->Named("host-4", 70000, now);
   EXPECT_EQ(trust_->PortFor("host-4", now, trial), 0u);
}

TEST_F(DatagramTrustTest, AHostIsAskedForAKindOnceAnInterval) {
   const int64_t interval = 2 * kSecond;
   EXPECT_TRUE(trust_->MayAsk(1, "host-2", 0, interval));
   EXPECT_FALSE(trust_->MayAsk(1, "host-2", interval - 1, interval));
   EXPECT_TRUE(trust_->MayAsk(2, "host-2", 1, interval)) << "another kind";
   EXPECT_TRUE(trust_->MayAsk(1, "host-3", 1, interval)) << "another host";
   EXPECT_TRUE(trust_->MayAsk(1, "host-2", interval, interval));
   EXPECT_FALSE(trust_->MayAsk(DatagramTrust::kKinds, "host-2", 0, interval));
}

}  // namespace
