// Which cluster port a host is connected to when its datagrams (which anyone may write in its name)
// name others, and how often a host is asked for a kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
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
// kTryStartsPerSecond ports named, whether the forged ports refuse or are held by listeners that
// take each try and leave it unanswered to the end of its budget. Forging that stopped 5 s before
// the move costs nothing.
TEST_F(DatagramTrustTest, AHostThatMovedIsFoundInATimeThatGrowsWithThePortsNamed) {
   struct Case {
      Forging forging;
      bool stoppedBeforeTheMove;
      bool held;
   };
   std::vector<Case> cases;
   for (const Forging &forging : kForgings) {
      cases.push_back({forging, false, false});
      cases.push_back({forging, false, true});
      cases.push_back({forging, true, false});
   }
   for (const Case &c : cases) {
      const std::string name = std::string(c.forging.name) + (c.held ? ", held by listeners" : "") +
                               (c.stoppedBeforeTheMove ? ", stopped 5 s before the move" : "");
      SCOPED_TRACE(name);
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
      // Tries that listeners hold, by the time they end.
      std::multimap<int64_t, uint32_t> held;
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
         while (!held.empty() && held.begin()->first <= now) {
            trust_->TryEnded("host-2", held.begin()->second, DatagramTrust::TryEnd::kUnanswered, now);
            held.erase(held.begin());
         }
         std::vector<uint32_t> due = trust_->TriesDue("host-2", now);
         tries += due.size();
         for (uint32_t port : due) {
            EXPECT_NE(port, 8182u);
            if (port == 8183) {
               trust_->TryEnded("host-2", port, DatagramTrust::TryEnd::kAnswered, now);
            } else if (c.held) {
               held.emplace(now + DatagramTrust::kTryBudget, port);
            } else {
               trust_->TryEnded("host-2", port, DatagramTrust::TryEnd::kRefused, now);
            }
         }
         atOnce = std::max(atOnce, held.size());
      }
      const uint32_t named = c.stoppedBeforeTheMove ? 0 : c.forging.persistent;
      EXPECT_EQ(trust_->ProvenPort("host-2"), 8183u);
      EXPECT_EQ(trust_->PortFor("host-2", now), 8183u);
      EXPECT_LE(atOnce, DatagramTrust::kTriesAtOnce);
      // Named in 3 of 5 seconds from the move's first datagram on, then one second per
      // kTryStartsPerSecond ports named at most.
      EXPECT_LE(now - moved, 3 * kSecond + (named / DatagramTrust::kTryStartsPerSecond + 1) * kSecond)
         << tries << " tries";
      printf("%s: found %.1f s after the move, %zu tries\n", name.c_str(), double(now - moved) / kSecond, tries);
   }
}

// Which ports are tried, how many and how soon: the own port of a host that answered nowhere yet
// first; a port named in one second only never; a port that went unanswered after those untried;
// a handful at once per host, kTryStartsPerSecond in all, and tries that a connection took and
// left unanswered (ended with a reset, they keep no source port in TIME_WAIT) as often as refused.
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

   // 40 ports named for 10 s: eight started a second in all, however quickly they end, and no
   // more under way at once than start within a try's whole time.
   trust_ = Brask::MakeRef<DatagramTrust>(8182);
   auto nameAll = [&](int64_t at) {
      for (uint32_t port = 30000; port < 30040; ++port) {
         trust_->Named("host-4", port, at);
      }
   };
   for (int64_t second = 0; second <= 5; ++second) {
      nameAll(second * kSecond);
   }
   now = 5 * kSecond;
   due = trust_->TriesDue("host-4", now);
   ASSERT_EQ(due.size(), DatagramTrust::kTryStartsPerSecond);
   for (uint32_t port : due) {
      trust_->TryEnded("host-4", port, DatagramTrust::TryEnd::kRefused, now);
   }
   EXPECT_TRUE(trust_->TriesDue("host-4", now + kSecond - 1).empty()) << "in a second, however quickly they end";
   std::vector<uint32_t> underWay;
   for (int64_t second = 1; second <= 4; ++second) {
      nameAll(now + second * kSecond);
      due = trust_->TriesDue("host-4", now + second * kSecond);
      underWay.insert(underWay.end(), due.begin(), due.end());
   }
   EXPECT_EQ(underWay.size(), DatagramTrust::kTriesAtOnce) << "none ended";
   trust_->TryEnded("host-4", underWay[0], DatagramTrust::TryEnd::kUnanswered, now + 4 * kSecond);
   EXPECT_EQ(trust_->TriesDue("host-4", now + 4 * kSecond).size(), 1u) << "one ended";

   // Tries that a connection took and left unanswered run as often as refused ones.
   auto triesIn20s = [](DatagramTrust::TryEnd end) {
      Brask::Ref<DatagramTrust> trust = Brask::MakeRef<DatagramTrust>(8182);
      size_t tries = 0;
      for (int64_t at = 0; at < 25 * kSecond; at += kSecond / 10) {
         for (uint32_t port = 30000; port < 30040 && at % kSecond == 0; ++port) {
            trust->Named("host-4", port, at);
         }
         if (at < 5 * kSecond) {
            continue;
         }
         for (uint32_t port : trust->TriesDue("host-4", at)) {
            ++tries;
            trust->TryEnded("host-4", port, end, at);
         }
      }
      return tries;
   };
   const size_t refused = triesIn20s(DatagramTrust::TryEnd::kRefused);
   EXPECT_GE(refused, 40u) << "each port at least once";
   EXPECT_EQ(triesIn20s(DatagramTrust::TryEnd::kUnanswered), refused);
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
   // A try under way when the next list comes ends after it, and counts nothing against its port.
   trust_->ListReplaced();
   now += kSecond;
   trust_->TryEnded("host-3", 8182, DatagramTrust::TryEnd::kUnanswered, now);
   EXPECT_EQ(trust_->TriesDue("host-3", now), std::vector<uint32_t>{8182});
   EXPECT_EQ(Warnings("Host host-3 cannot be reached at cluster port 8182, named in host-3's datagrams"), 1u)
      << "only the first, under the first list";
}

// Claims in host-3's name (or in host-3's, host-4's and host-5's, each at random; or in host-2's
// own too) at 100, 1,000 and 3,000 a second, at random times, each naming a fresh port that
// refuses, while host-2, with nothing proven, claims once its datagram period (each up to 50 ms
// late) at this host's port, and one of its claims may be lost: the others' tries never hold
// host-2's back, which is tried within its first three claims (lost ones counted), whenever they
// come, at a period of a second or more, this host's or a longer one of host-2's own.
TEST_F(DatagramTrustTest, ClaimsInOneHostsNameHoldNoOtherHostsTryBack) {
   struct Case {
      int64_t period;
      uint32_t rate;
      // The claim of host-2's that is lost (1: its first; 0: none).
      size_t lost;
      // In how many hosts' names the claims are forged.
      uint32_t names;
      int trials;
      // host-2's own period (0: this host's); whether host-2's name is among the forged.
      int64_t its = 0;
      bool inItsName = false;
   };
   const Case cases[] = {{kSecond, 100, 0, 1, 100},
                         {kSecond, 1000, 0, 1, 100},
                         {kSecond, 3000, 0, 1, 100},
                         {kSecond, 1000, 2, 1, 30},
                         {3 * kSecond, 1000, 0, 1, 30},
                         {3 * kSecond, 3000, 0, 1, 20},
                         {3 * kSecond, 1000, 2, 1, 30},
                         {3 * kSecond, 3000, 2, 3, 20},
                         {kSecond, 1000, 0, 1, 25, 5 * kSecond},
                         {kSecond, 1000, 0, 1, 25, 10 * kSecond},
                         {kSecond, 1000, 0, 2, 25, 5 * kSecond, true},
                         {kSecond, 1000, 0, 2, 25, 10 * kSecond, true}};
   for (const Case &c : cases) {
      const int64_t every = c.its != 0 ? c.its : c.period;
      char period[40];
      std::snprintf(period, sizeof period, "%.1f s (this host %.1f s)", double(every) / kSecond,
                    double(c.period) / kSecond);
      const std::string name = std::to_string(c.rate) + " a second in " + std::to_string(c.names) +
                               (c.inItsName ? " names with its own" : " names") + ", host-2 each " + period +
                               (c.lost != 0 ? ", its claim " + std::to_string(c.lost) + " lost" : "");
      SCOPED_TRACE(name);
      size_t most = 0;
      for (int trial = 0; trial < c.trials; ++trial) {
         trust_ = Brask::MakeRef<DatagramTrust>(8182, c.period);
         std::exponential_distribution<double> gap(c.rate);
         std::uniform_int_distribution<int64_t> phase(0, every - 1);
         std::uniform_int_distribution<int64_t> refusal(50, 500);
         // A claim goes out a period after the last, and comes up to 50 ms late.
         std::uniform_int_distribution<int64_t> late(0, kSecond / 20);
         const uint32_t firstName = c.inItsName ? 2 : 3;
         std::uniform_int_distribution<uint32_t> forgedName(firstName, firstName + c.names - 1);
         // The tries under way by when they are refused: host and port.
         std::multimap<int64_t, std::pair<std::string, uint32_t>> ending;
         const int64_t first = 5 * kSecond + phase(random_);
         size_t claims = 0;
         bool tried = false;
         uint32_t fresh = 20000;
         int64_t forged = 0;
         for (int64_t period = first; !tried && claims < 10; period += every) {
            const int64_t claim = period + late(random_);
            for (; forged < claim; forged += static_cast<int64_t>(gap(random_) * kSecond) + 1) {
               while (!ending.empty() && ending.begin()->first <= forged) {
                  const auto &[host, port] = ending.begin()->second;
                  trust_->TryEnded(host, port, DatagramTrust::TryEnd::kRefused, ending.begin()->first);
                  ending.erase(ending.begin());
               }
               fresh = fresh == 65535 ? 20000 : fresh + 1;
               const std::string host = "host-" + std::to_string(forgedName(random_));
               trust_->Named(host, fresh, forged);
               for (uint32_t port : trust_->TriesDue(host, forged, fresh)) {
                  // A try that a claim forged in host-2's name started at its port is answered there.
                  if (host == "host-2" && port == 8182) {
                     tried = true;
                     trust_->TryEnded(host, port, DatagramTrust::TryEnd::kAnswered, forged);
                     continue;
                  }
                  ending.emplace(forged + refusal(random_), std::make_pair(host, port));
               }
            }
            if (++claims == c.lost) {
               continue;
            }
            trust_->Named("host-2", 8182, claim);
            for (uint32_t port : trust_->TriesDue("host-2", claim, 8182)) {
               tried = tried || port == 8182;
            }
         }
         ASSERT_TRUE(tried) << "trial " << trial;
         most = std::max(most, claims);
      }
      EXPECT_LE(most, 3u);
      printf("%s: host-2 tried by its claim %zu at the latest\n", name.c_str(), most);
   }
}

// host-2 asks while host-3's claims, one a millisecond, take every start as it frees, and then no
// more: the start its turn keeps for it stays free for three and a half datagram periods (its next
// ask, with two lost and a late one), no less than 2 s and no more than 30 s whatever the period,
// and host-3 has all eight a second from then on. A host heard at its likely port once only may
// run at any period: it holds its turn the longest.
TEST_F(DatagramTrustTest, AHostThatStoppedAskingHoldsItsTurnABoundedTime) {
   struct Case {
      int64_t period;
      bool once;
      int64_t held;
   };
   const Case cases[] = {{kSecond, false, 3500000},          {3 * kSecond, false, 10500000},
                         {kSecond / 10, false, 2 * kSecond}, {3600 * kSecond, false, 30 * kSecond},
                         {kSecond, true, 30 * kSecond},      {kSecond / 10, true, 30 * kSecond}};
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.period) + " us a period" + (c.once ? ", asked once" : ""));
      trust_ = Brask::MakeRef<DatagramTrust>(8182, c.period);
      const int64_t asked = 5 * kSecond + kSecond / 2;
      // Its ask a period before, while nothing else is tried, starts a try that stays under way:
      // it tells the gap and takes no start of the flood's. Its start frees as it asks again,
      // when host-3's claim of that millisecond has taken it.
      int64_t from = 0;
      if (!c.once && c.period < DatagramTrust::kTurnHeldMost) {
         from = asked - c.period;
         trust_->Named("host-2", 8182, from);
         ASSERT_EQ(trust_->TriesDue("host-2", from, 8182), std::vector<uint32_t>{8182});
         from += kSecond / 1000;
      }
      std::deque<int64_t> starts;
      int64_t full = 0;
      uint32_t fresh = 20000;
      for (int64_t now = from; now < asked + c.held + 2 * kSecond && full == 0; now += kSecond / 1000) {
         ++fresh;
         trust_->Named("host-3", fresh, now);
         for (uint32_t port : trust_->TriesDue("host-3", now, fresh)) {
            trust_->TryEnded("host-3", port, DatagramTrust::TryEnd::kRefused, now);
            starts.push_back(now);
         }
         if (now == asked) {
            trust_->Named("host-2", 8182, now);
            ASSERT_TRUE(trust_->TriesDue("host-2", now, 8182).empty()) << "no start free";
         }
         while (!starts.empty() && now - starts.front() >= kSecond) {
            starts.pop_front();
         }
         // Eight started within a second, all since host-2 asked.
         if (!starts.empty() && starts.front() > asked && starts.size() == DatagramTrust::kTryStartsPerSecond) {
            full = now;
         }
      }
      EXPECT_GE(full - asked, c.held);
      EXPECT_LE(full - asked, c.held + kSecond / 100);
   }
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

// host-3's agent, which answered nowhere yet, named this host's own port for a few seconds in
// datagrams that claimed nothing (so nothing was tried), and was restarted at 8183: from then on its
// datagrams name only 8183. The own port goes first while host-3 names it; once it no longer does,
// the try of host-3's first claim at 8183 and a fetch link from its datagram go to 8183, and no
// line says that 8182 went unanswered.
TEST_F(DatagramTrustTest, TheOwnPortGoesFirstOnlyWhileItIsNamed) {
   struct Case {
      const char *name;
      // From the last naming of 8182 to host-3's first datagram at 8183.
      int64_t quiet;
      bool ownFirst;
   };
   const Case cases[] = {{"8182 named a second before", kSecond, true},
                         {"8182 last named 10 s before", 10 * kSecond, false},
                         {"8182 last named 5 minutes before", 300 * kSecond, false}};
   const std::string unreached = "Host host-3 cannot be reached at cluster port 8182";
   const std::string unreachedNamed = unreached + ", named in host-3's datagrams";
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      trust_ = Brask::MakeRef<DatagramTrust>(8182);
      const size_t warned = Warnings(unreached);
      const size_t warnedNamed = Warnings(unreachedNamed);
      for (int64_t second = 0; second < 3; ++second) {
         trust_->Named("host-3", 8182, second * kSecond);
      }
      const int64_t now = 2 * kSecond + c.quiet;
      trust_->Named("host-3", 8183, now);
      const uint32_t fetched = trust_->PortFor("host-3", now, 8183);
      const std::vector<uint32_t> due = trust_->TriesDue("host-3", now, 8183);
      if (c.ownFirst) {
         EXPECT_EQ(fetched, 8182u);
         EXPECT_EQ(due, std::vector<uint32_t>{8182});
         continue;
      }
      EXPECT_EQ(fetched, 8183u) << "a fetch link to a port host-3 no longer names";
      EXPECT_EQ(due, std::vector<uint32_t>{8183}) << "a try of a port host-3 no longer names";
      for (uint32_t port : due) {
         trust_->TryEnded("host-3", port, DatagramTrust::TryEnd::kRefused, now);
      }
      EXPECT_EQ(Warnings(unreachedNamed), warnedNamed);
      EXPECT_EQ(Warnings(unreached), warned);
   }
}

}  // namespace
