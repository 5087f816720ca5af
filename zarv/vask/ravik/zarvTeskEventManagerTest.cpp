/*
 * Tests the tag parsing, the decision to drop or accept an event, and the bounded store of host
 * positions. ParseChangeTag and Accept are static and run on local variables and maps, while the
 * store tests build a tracker and probe it through GetVersion. Log texts are compared word for
 * word, so rewording a message in the manager breaks these tests.
 */
#include "zarv/vask/ravik/zarvTeskEventManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Vask::ZarvTeskEventManager;
using Position = ZarvTeskEventManager::Position;

// Captured lines pile up during a test, so one that checks the log in several rounds has to clear
// capture_ between them.
class EventTrackingTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "zarvTesk"); }
   Brask::Service::LogCapture capture_{{"zarvTesk"}};
};

TEST_F(EventTrackingTest, ChangeTagsParseOnlyWithThreePiecesOfThirtyTwoBitNumbers) {
   struct Case {
      const char *tag;
      bool ok;
      const char *host;
      int32_t version;
      int32_t key;
   };
   // The accepted rows show that stray colons do no harm and that a negative version is valid.
   // 2147483647 is the largest 32-bit value and passes; one more overflows and the tag is refused.
   // "h1:3" has too few pieces, "fe80::1:3:7" one too many.
   const Case cases[] = {
      {"h1:3:7", true, "h1", 3, 7},
      {"h1::3:7", true, "h1", 3, 7},
      {":h1:3:7:", true, "h1", 3, 7},
      {"h1:-2:2147483647", true, "h1", -2, 2147483647},
      {"h1:3", false, "", 0, 0},
      {"fe80::1:3:7", false, "", 0, 0},
      {"h1:3:2147483648", false, "", 0, 0},
      {"h1:x:7", false, "", 0, 0},
      {"", false, "", 0, 0},
   };
   for (const Case &c : cases) {
      Tamsk::Event::EventEx event;
      event.eventTypeId = "com.example.VmRestarted";
      event.changeTag = std::string(c.tag);
      // These start values appear in no row, so a parse that writes to host before failing shows
      // up below.
      std::string host = "untouched";
      int32_t version = -9;
      int32_t key = -9;
      EXPECT_EQ(c.ok, ZarvTeskEventManager::ParseChangeTag(event, host, version, key)) << c.tag;
      if (c.ok) {
         EXPECT_EQ(c.host, host) << c.tag;
         EXPECT_EQ(c.version, version) << c.tag;
         EXPECT_EQ(c.key, key) << c.tag;
      } else {
         EXPECT_EQ("untouched", host) << c.tag;
         // Comparing the whole vector also proves that a refused tag logs exactly one error.
         EXPECT_EQ(std::vector<std::string>{"Invalid change tag for event com.example.VmRestarted: " +
                                            std::string(c.tag) + " - skipping event"},
                   Lines(kLogError))
            << c.tag;
         // Without this the next refused tag would find the earlier error lines as well.
         capture_.Clear();
      }
   }
}

TEST_F(EventTrackingTest, AnEventThatIsNotExtendedIsNamedByItsDataType) {
   Tamsk::Event::HostEvent event;
   // Two pieces are too few, which forces the error message; that message is how the test sees the
   // chosen name.
   event.changeTag = std::string("h1:3");
   std::string host;
   int32_t version = 0;
   int32_t key = 0;
   EXPECT_FALSE(ZarvTeskEventManager::ParseChangeTag(event, host, version, key));
   // This must be an ASSERT, since the next check reads element 0.
   ASSERT_EQ(1u, Lines(kLogError).size());
   EXPECT_EQ("Invalid change tag for event " + event.GetDataType()->GetName() + ": h1:3 - skipping event",
             Lines(kLogError)[0]);
}

TEST_F(EventTrackingTest, TheSameGenerationDropsWhatWasSeenAndAnOlderOneIsDroppedOnceTheHostIsSeen) {
   ZarvTeskEventManager::PositionMap first;
   ZarvTeskEventManager::PositionMap latest;
   ZarvTeskEventManager::HostSet seen;
   const Position current{3, 7};

   // An equal key counts as seen already. The call also puts h1 into seen although the event is
   // dropped.
   EXPECT_TRUE(ZarvTeskEventManager::Accept(first, latest, seen, current, {3, 7}, "h1"));
   EXPECT_TRUE(ZarvTeskEventManager::Accept(first, latest, seen, current, {3, 5}, "h1"));
   EXPECT_EQ(1u, seen.count("h1"));
   EXPECT_TRUE(latest.empty());
   EXPECT_EQ(std::vector<std::string>({"Ignoring event which we've seen before from host h1: currentVersion=3, "
                                       "version=3, currentKey=7, newKey=7",
                                       "Ignoring event which we've seen before from host h1: currentVersion=3, "
                                       "version=3, currentKey=7, newKey=5"}),
             Lines(kLogVerbose));

   // Another host not yet at the current generation: an older one passes and is recorded.
   EXPECT_FALSE(ZarvTeskEventManager::Accept(first, latest, seen, current, {2, 9}, "h2"));
   // Version 2 differs from the current 3, so h2 is not marked yet, and that is why its event
   // could pass.
   EXPECT_EQ(0u, seen.count("h2"));
   EXPECT_EQ(2, first["h2"].version);
   EXPECT_EQ(9, latest["h2"].key);

   // Same version and 8 is above 7, so the event passes, and h2 is now marked as seen.
   EXPECT_FALSE(ZarvTeskEventManager::Accept(first, latest, seen, current, {3, 8}, "h2"));
   EXPECT_EQ(1u, seen.count("h2"));
   // first still holds 2:9 from the earlier event, while latest has moved on to 3:8.
   EXPECT_EQ(9, first["h2"].key) << "first keeps the first accepted";
   EXPECT_EQ(8, latest["h2"].key);

   capture_.Clear();
   // The very event that passed before is dropped now, because h2 has since entered seen.
   EXPECT_TRUE(ZarvTeskEventManager::Accept(first, latest, seen, current, {2, 9}, "h2"));
   EXPECT_EQ(std::vector<std::string>{"Ignoring event from host h2 with version 2 since it comes before current "
                                      "version 3"},
             Lines(kLogVerbose));
   EXPECT_EQ(8, latest["h2"].key);
}

TEST_F(EventTrackingTest, CurrentPositionsAreSetMovedAndCleared) {
   ZarvTeskEventManager tracker;
   ZarvTeskEventManager::PositionMap latest;
   int32_t version = 0;
   int32_t key = 0;
   EXPECT_FALSE(tracker.GetVersion("h1", version, key));
   tracker.Update(latest, {5, 5}, "h1");
   EXPECT_FALSE(tracker.GetVersion("h1", version, key)) << "Update only moves a known host";

   tracker.SetVersion(3, 7, "h1");
   tracker.SetVersion(1, 1, "h2");
   // Moves h1 from 3:7 to 3:9; the latest map passed in plays no part in the result.
   tracker.Update(latest, {3, 9}, "h1");
   ASSERT_TRUE(tracker.GetVersion("h1", version, key));
   EXPECT_EQ(3, version);
   EXPECT_EQ(9, key);

   // Clearing an unknown host logs a line and leaves the others alone.
   tracker.Clear("h9");
   EXPECT_TRUE(tracker.GetVersion("h1", version, key));
   tracker.Clear("h1");
   EXPECT_FALSE(tracker.GetVersion("h1", version, key));
   EXPECT_TRUE(tracker.GetVersion("h2", version, key));
   tracker.Clear("");
   EXPECT_FALSE(tracker.GetVersion("h2", version, key));
   // The list is complete and in call order, so it also shows that SetVersion, Update and
   // GetVersion log nothing at this level.
   EXPECT_EQ(std::vector<std::string>({"Cannot find hostId h9", "Clearing out event tracking history for hostId h1",
                                       "Clearing out all the event tracking history since the host has "
                                       "transitioned to a non-master state"}),
             Lines(kLogVerbose));
}

// A change tag names its host as any sender on the cluster port wrote it: the positions kept stay
// bounded, and the host whose position moved longest ago makes room for a new one.
TEST_F(EventTrackingTest, TheTrackedHostsAreBoundedAndTheLongestUnmovedIsForgotten) {
   // Returns those of the given hosts that still have a position, in the order asked. GetVersion
   // does not touch the age order, so probing here cannot change which host is evicted next.
   auto tracked = [](const ZarvTeskEventManager &tracker, const std::vector<std::string> &hosts) {
      std::vector<std::string> found;
      for (const std::string &host : hosts) {
         int32_t version = 0;
         int32_t key = 0;
         if (tracker.GetVersion(host, version, key)) {
            found.push_back(host);
         }
      }
      return found;
   };
   {
      // The setting has to be in place before the tracker is built, since the constructor reads
      // it.
      ZarvTesting::ScopedSetting limit("ravik.event.maxTrackedHosts", "3");
      ZarvTeskEventManager tracker;
      ZarvTeskEventManager::PositionMap latest;
      tracker.SetVersion(1, 1, "h1");
      tracker.SetVersion(1, 1, "h2");
      tracker.SetVersion(1, 1, "h3");
      // Update counts as a move too: the order from oldest becomes h2, h3, h1, so adding h4 evicts
      // h2 and not h1.
      tracker.Update(latest, {1, 2}, "h1");
      tracker.SetVersion(1, 1, "h4");
      EXPECT_EQ(tracked(tracker, {"h1", "h2", "h3", "h4"}), (std::vector<std::string>{"h1", "h3", "h4"}));
      // Setting a known host again makes it the newest: h3, h1, h4 becomes h1, h4, h3, and h5 then
      // pushes out h1.
      tracker.SetVersion(1, 5, "h3");
      tracker.SetVersion(1, 1, "h5");
      EXPECT_EQ(tracked(tracker, {"h1", "h3", "h4", "h5"}), (std::vector<std::string>{"h3", "h4", "h5"}));
      int32_t version = 0;
      int32_t key = 0;
      ASSERT_TRUE(tracker.GetVersion("h3", version, key));
      EXPECT_EQ(key, 5);
      // Two hosts remain after this, below the limit of 3, so h6 enters without evicting another.
      tracker.Clear("h4");
      tracker.SetVersion(1, 1, "h6");
      EXPECT_EQ(tracked(tracker, {"h3", "h5", "h6"}), (std::vector<std::string>{"h3", "h5", "h6"}))
         << "a cleared host's place is free again";
      // Three names of two bytes each are left.
      EXPECT_EQ(tracker.GetTrackedBytes(), 6u);
      tracker.Clear("");
      EXPECT_EQ(tracker.GetTrackedBytes(), 0u);
   }
   // Zero, a negative number and text that is no number all have to fall back to the default.
   for (const char *value : {"0", "-4", "many"}) {
      ZarvTesting::ScopedSetting limit("ravik.event.maxTrackedHosts", value);
      ZarvTeskEventManager tracker;
      // With 2000 hosts and room for 1024, the first 976 are evicted, numbers 0 to 975. The probes
      // below sit on both sides of that edge.
      for (int i = 0; i < 2000; ++i) {
         tracker.SetVersion(1, 1, "host-" + std::to_string(i) + ".example");
      }
      EXPECT_EQ(tracked(tracker, {"host-0.example", "host-975.example", "host-976.example", "host-1999.example"}),
                (std::vector<std::string>{"host-976.example", "host-1999.example"}))
         << value << " gives the default of 1024";
      // Adds up the surviving names: 24 of 16 bytes and 1000 of 17 make 17384, so the count must
      // have shrunk with each eviction.
      size_t kept = 0;
      for (int i = 976; i < 2000; ++i) {
         kept += ("host-" + std::to_string(i) + ".example").size();
      }
      EXPECT_EQ(tracker.GetTrackedBytes(), kept) << value;
   }
}

}  // namespace
