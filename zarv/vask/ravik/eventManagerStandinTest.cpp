// The event manager's stand-in: the host it stamps and the events it keeps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/eventManagerStandin.h"

namespace {

using Brask::Ref;
using Vask::Standins::EventManagerStandin;

// Each test starts and ends with an empty event store and no published cluster manager. Both are
// reached through static calls and outlive a single test, so leftovers would change the next
// test's counts and hosts.
class EventManagerStandinTest : public ZarvTesting::AppTest {
protected:
   // Taking the events also empties the store, so the returned list can be dropped here.
   EventManagerStandinTest() { EventManagerStandin::TakeEvents(); }
   ~EventManagerStandinTest() override {
      // A mock left published would go on giving out "host-17", and the test without a host id
      // would then see a stamped event.
      Vask::Cluster::ClusterManager::PublishForTest({});
      EventManagerStandin::TakeEvents();
   }
   static Ref<Tamsk::Event::EventEx> Event(const char *type) {
      Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
      event->eventTypeId = type;
      return event;
   }
   Brask::Service::LogCapture capture_;
};

TEST_F(EventManagerStandinTest, StampsTheHostAndKeepsTheNewestEvents) {
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster(
      new testing::NiceMock<ClusterMocks::MockClusterManager>());
   // GetHostId hands its result back through its reference argument, so the mock writes argument 0
   // instead of returning a value.
   ON_CALL(*cluster, GetHostId(testing::_)).WillByDefault(testing::SetArgReferee<0>("host-17"));
   Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster.GetPtr()));
   EventManagerStandin::LogEventAsync(Event("first"));
   // With "first" this makes 301 events. 256 are kept, so the oldest 45 have gone and the front
   // one is a "later".
   for (int i = 0; i < 300; ++i) {
      EventManagerStandin::LogEventAsync(Event("later"));
   }
   auto events = EventManagerStandin::TakeEvents();
   ASSERT_EQ(events.size(), 256u);
   EXPECT_EQ(events.front()->eventTypeId, "later");
   ASSERT_TRUE(events.back()->host);
   EXPECT_EQ(events.back()->host->host->GetId(), "host-17");
   EXPECT_TRUE(EventManagerStandin::TakeEvents().empty());
}

TEST_F(EventManagerStandinTest, WithoutAHostIdTheEventIsKeptWithoutAHost) {
   EventManagerStandin::LogEventAsync(Event("alone"));
   auto events = EventManagerStandin::TakeEvents();
   ASSERT_EQ(events.size(), 1u);
   // The missing host id costs the event only its stamp: it is still kept, and one error line
   // reports it.
   EXPECT_FALSE(events[0]->host);
   std::vector<std::string> errors = ZarvTesting::Texts(capture_, Brask::Service::kLogError, "Default");
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_THAT(errors[0], testing::StartsWith("[EventManagerImpl] Event logged when not part of a cluster: "));
}

}  // namespace
