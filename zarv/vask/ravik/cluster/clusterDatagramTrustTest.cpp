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
   Brask::Ref<DatagramTrust> trust_{Brask::MakeRef<DatagramTrust>(8182)};
   std::mt19937 random_{5};
};

// What the ports named in a host's name are, a second at a time: forged ones named persistently
// (each once a second), or a random one in every datagram at 3,000 a second.
struct Forging {
   const char *name;
   uint32_t persistent;
   uint32_t randomPerSecond;
};
const Forging kForgings[] = {{"10 persistent", 10, 0},      {"30 persistent", 30, 0},
                             {"100 persistent", 100, 0},    {"1,000 persistent", 1000, 0},
                             {"3,000 persistent", 3000, 0}, {"a random port in every datagram", 0, 3000}};

void NameForged(DatagramTrust &trust, const Forging &forging, int64_t second, std::mt19937 &random) {
   for (uint32_t i = 0; i < forging.persistent; ++i) {
      trust.Named("host-2", 20000 + i, second * kSecond + (i * kSecond) / (forging.persistent + 1));
   }
   for (uint32_t i = 0; i < forging.randomPerSecond; ++i) {
      trust.Named("host-2", 1024 + random() % 60000, second * kSecond + (i * kSecond) / forging.randomPerSecond);
   }
}

// host-2 answers at 8183, where it answered before: whatever is named in its name, every
// connection of its own goes there, and no port only named is tried beside it.
TEST_F(DatagramTrustTest, AHostThatAnswersIsAskedAtItsPortAndNothingIsTriedBeside) {
   for (const Forging &forging : kForgings) {
      SCOPED_TRACE(forging.name);
      trust_ = Brask::MakeRef<DatagramTrust>(8182);
      trust_->Answered("host-2", 8183);
      for (int64_t second = 0; second < 30; ++second) {
         NameForged(*trust_, forging, second, random_);
         trust_->Named("host-2", 8183, second * kSecond + kSecond / 2);
         trust_->Named("host-2", 8182, second * kSecond + kSecond / 3);
         const int64_t now = second * kSecond + kSecond - 1;
         ASSERT_EQ(trust_->PortFor("host-2", now), 8183u);
         ASSERT_FALSE(trust_->Sought("host-2"));
         ASSERT_TRUE(trust_->TriesDue("host-2", now).empty());
         trust_->Answered("host-2", 8183);
      }
   }
}

// host-2 answered at 8182, then moved to 8183: 8182 refuses now, and its datagrams name 8183 once a
// second among forged ports. Every connection of its own still goes to 8182 until 8183 answers a
// try, which happens within a time that grows with the ports named (tries of a handful at once,
// kTryStartsPerSecond in all), never beyond: found within 3 s of eligibility plus one second per
// kTryStartsPerSecond ports named. Forging that stopped 5 s before the move costs nothing.
TEST_F(DatagramTrustTest, AHostThatMovedIsFoundInATimeThatGrowsWithThePortsNamed) {
   struct Case {
      Forging forging;
      bool stoppedBeforeTheMove;
   };
   std::vector<Case> cases;
   for (const Forging &forging : kForgings) {
      cases.push_back({forging, false});
      cases.push_back({forging, true});
   }
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.forging.name) + (c.stoppedBeforeTheMove ? ", stopped 5 s before the move" : ""));
      trust_ = Brask::MakeRef<DatagramTrust>(8182);
      trust_->Named("host-2", 8182, 0);
      trust_->Answered("host-2", 8182);
      // A minute of forging, and of the host's datagrams at its old port.
      int64_t second = 0;
      for (; second < 60; ++second) {
         NameForged(*trust_, c.forging, second, random_);
         trust_->Named("host-2", 8182, second * kSecond + kSecond / 2);
      }
      if (c.stoppedBeforeTheMove) {
         for (const int64_t quiet = second + 5; second < quiet; ++second) {
            trust_->Named("host-2", 8182, second * kSecond + kSecond / 2);
         }
      }
      const int64_t moved = second * kSecond;
      size_t tries = 0;
      size_t atOnce = 0;
      int64_t now = moved;
      const int64_t limit = (c.forging.persistent / DatagramTrust::kTryStartsPerSecond + 10) * kSecond;
      for (; now < moved + limit && trust_->ProvenPort("host-2") != 8183; now += kSecond / 10) {
         if (now % kSecond == 0) {
            if (!c.stoppedBeforeTheMove) {
               NameForged(*trust_, c.forging, now / kSecond, random_);
            }
            trust_->Named("host-2", 8183, now + kSecond / 2);
            // The check of its claim, at the port it answered at.
            ASSERT_EQ(trust_->PortFor("host-2", now), 8182u);
            trust_->Unanswered("host-2", 8182, now);
         }
         std::vector<uint32_t> due = trust_->TriesDue("host-2", now);
         atOnce = std::max(atOnce, due.size());
         tries += due.size();
         for (uint32_t port : due) {
            EXPECT_NE(port, 8182u);
            trust_->TryEnded("host-2", port,
                             port == 8183 ? DatagramTrust::TryEnd::kAnswered : DatagramTrust::TryEnd::kRefused, now);
         }
      }
      const uint32_t named = c.stoppedBeforeTheMove ? 0 : c.forging.persistent;
      EXPECT_EQ(trust_->ProvenPort("host-2"), 8183u);
      EXPECT_EQ(trust_->PortFor("host-2", now), 8183u);
      EXPECT_LE(atOnce, DatagramTrust::kTriesAtOnce);
      // Named in 3 of 5 seconds from the move's first datagram on, then one second per
      // kTryStartsPerSecond ports named at most.
      EXPECT_LE(now - moved, 3 * kSecond + (named / DatagramTrust::kTryStartsPerSecond + 1) * kSecond)
         << tries << " tries";
      printf("%s%s: found %.1f s after the move, %zu tries\n", c.forging.name,
             c.stoppedBeforeTheMove ? " (stopped 5 s before)" : "", double(now - moved) / kSecond, tries);
   }
}

// Which ports are tried, how many and how soon: the own port of a host that answered nowhere yet
// first; a port named in one second only never; a port that went unanswered after those untried;
// a handful at once per host, kTryStartsPerSecond in all, and tries that a connection took and
// left unanswered (each leaves a source port in TIME_WAIT) one each 2 s after the first few.
TEST_F(DatagramTrustTest, TriesAreFewAtOnceBoundedInRateAndOrderedByTheirTurn) {
   EXPECT_EQ(trust_->PortFor("host-3", 0), 0u) << "nothing named";
   EXPECT_TRUE(trust_->TriesDue("host-3", 0).empty());
   // Port 1 named 100 times a second for 5 s, 9000 once a second; this host's own port once.
   for (int i = 0; i < 500; ++i) {
      trust_->Named("host-3", 1, i * kSecond / 100);
      if (i % 100 == 0) {
         trust_->Named("host-3", 9000, i * kSecond / 100);
      }
   }
   trust_->Named("host-3", 8182, 4 * kSecond);
   trust_->Named("host-3", 7777, 4 * kSecond);
   int64_t now = 5 * kSecond - 1;
   EXPECT_EQ(trust_->PortFor("host-3", now), 8182u) << "the own port first";
   std::vector<uint32_t> due = trust_->TriesDue("host-3", now);
   ASSERT_EQ(due.size(), 3u) << "7777 was named in one second only";
   EXPECT_EQ(due[0], 8182u);
   EXPECT_TRUE(trust_->TriesDue("host-3", now).empty()) << "each under way once";
   trust_->TryEnded("host-3", 8182, DatagramTrust::TryEnd::kRefused, now);
   trust_->TryEnded("host-3", due[1], DatagramTrust::TryEnd::kRefused, now);
   trust_->TryEnded("host-3", due[2], DatagramTrust::TryEnd::kRefused, now);
   EXPECT_EQ(trust_->ProvenPort("host-3"), 0u) << "nothing answered";
   EXPECT_TRUE(trust_->TriesDue("host-3", now + DatagramTrust::kFirstRetry - 1).empty()) << "each waits its retry";
   // One line in full, the others summed.
   EXPECT_EQ(Warnings("Host host-3 cannot be reached at cluster port 8182, named in host-3's datagrams"), 1u);
   EXPECT_EQ(Warnings("Host host-3 cannot be reached at cluster port 9000, named in host-3's datagrams"), 0u);

   // 40 ports named for 5 s: four at once, eight started a second in all.
   trust_ = Brask::MakeRef<DatagramTrust>(8182);
   for (int64_t second = 0; second < 5; ++second) {
      for (uint32_t port = 30000; port < 30040; ++port) {
         trust_->Named("host-4", port, second * kSecond);
      }
   }
   now = 5 * kSecond;
   due = trust_->TriesDue("host-4", now);
   ASSERT_EQ(due.size(), DatagramTrust::kTriesAtOnce);
   size_t started = due.size();
   for (uint32_t port : due) {
      trust_->TryEnded("host-4", port, DatagramTrust::TryEnd::kRefused, now);
   }
   started += trust_->TriesDue("host-4", now).size();
   EXPECT_EQ(started, DatagramTrust::kTryStartsPerSecond) << "in a second, however quickly they end";

   // Tries that a connection took and left unanswered: the first few, then one each 2 s.
   Brask::Ref<DatagramTrust> taken = Brask::MakeRef<DatagramTrust>(8182);
   size_t tries = 0;
   for (now = 0; now < 25 * kSecond; now += kSecond / 10) {
      for (uint32_t port = 30000; port < 30040 && now % kSecond == 0; ++port) {
         taken->Named("host-4", port, now);
      }
      if (now < 5 * kSecond) {
         continue;
      }
      for (uint32_t port : taken->TriesDue("host-4", now)) {
         ++tries;
         taken->TryEnded("host-4", port, DatagramTrust::TryEnd::kUnanswered, now);
      }
   }
   EXPECT_LE(tries, DatagramTrust::kTakenTryBurst + 20 * kSecond / DatagramTrust::kTakenTryInterval);
   EXPECT_GE(tries, DatagramTrust::kTakenTryBurst + 20 * kSecond / DatagramTrust::kTakenTryInterval - 1);
}

// host-3 is tried under a host list that gives its thumbprint wrong, again and again, and its
// port waits its longest; once a new list is in force, that port is due at once.
TEST_F(DatagramTrustTest, ANewHostListLeavesNoPortWaitingForWhatWentUnansweredUnderTheOld) {
   int64_t now = 0;
   for (int round = 0; round < 8; ++round) {
      for (int second = 0; second < 3; ++second) {
         trust_->Named("host-3", 8182, now + second * kSecond);
      }
      now += 3 * kSecond;
      for (uint32_t port : trust_->TriesDue("host-3", now)) {
         trust_->TryEnded("host-3", port, DatagramTrust::TryEnd::kUnanswered, now);
      }
      now += DatagramTrust::kLongestRetry;
   }
   now -= DatagramTrust::kLongestRetry - kSecond;
   trust_->Named("host-3", 8182, now);
   ASSERT_TRUE(trust_->TriesDue("host-3", now).empty()) << "the port waits after its unanswered tries";
   trust_->ListReplaced();
   EXPECT_EQ(trust_->TriesDue("host-3", now), std::vector<uint32_t>{8182});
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
