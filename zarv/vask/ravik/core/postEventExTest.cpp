#include "zarv/vask/ravik/core/postEventEx.h"

#include <gtest/gtest.h>

#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"

namespace {

class PostEventExTest : public ZarvTesting::AppTest {
protected:
   PostEventExTest() { EventTesting::TakeEvents(); }
   ~PostEventExTest() override { EventTesting::TakeEvents(); }

   EventTesting::ScopedEventHost host_{"host-17"};
};

TEST_F(PostEventExTest, TheEventReachesTheEventManagerWithThisHostAndTheVm) {
   Brask::Ref<Pektra::MethodFault> fault = Brask::MakeRef<Tamsk::Fault::InvalidState>();
   Vask::PostEventEx("vm-42", "com.example.SomethingHappened", "warning", Vask::StringArgument("state", "on"), fault);
   Vask::PostEventEx("", "com.example.NoVm", "info", Brask::Ref<Vask::EventArguments>(),
                     Brask::Ref<Pektra::MethodFault>());
   std::vector<Brask::Ref<Tamsk::Event::EventEx>> events = EventTesting::TakeEvents();
   ASSERT_EQ(events.size(), 2u);
   const Tamsk::Event::EventEx &first = *events[0];
   EXPECT_EQ(first.eventTypeId, "com.example.SomethingHappened");
   EXPECT_EQ(first.severity.value, "warning");
   EXPECT_EQ(first.chainId, 0);
   EXPECT_EQ(first.fault.GetPtr(), fault.GetPtr());
   ASSERT_TRUE(first.host);
   EXPECT_EQ(first.host->host->GetId(), "host-17");
   ASSERT_TRUE(first.vm);
   EXPECT_EQ(first.vm->vm->GetId(), "vm-42");
   ASSERT_TRUE(first.arguments);
   ASSERT_EQ(first.arguments->GetLength(), 1u);
   EXPECT_EQ(first.arguments->Get(0)->key, "state");
   EXPECT_FALSE(events[1]->vm) << "an empty VM id posts no VM argument";
   ASSERT_TRUE(events[1]->host);
   EXPECT_FALSE(events[1]->arguments);
}

TEST_F(PostEventExTest, AnEventMadeOutsideATaskHasAnEmptyChangeTag) {
   Brask::Ref<Tamsk::Event::EventEx> event = Vask::MakeEventEx("vm-42", "com.example.E", "info", {}, {});
   EXPECT_EQ(event->key, 0);
   EXPECT_TRUE(event->changeTag.isSet);
   EXPECT_EQ(event->changeTag.value, "");
}

}  // namespace
