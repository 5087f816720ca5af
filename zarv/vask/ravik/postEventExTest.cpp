#include "zarv/vask/ravik/postEventEx.h"

#include <gtest/gtest.h>

#include "zarv/common/zarvTestSupport.h"

namespace {

class PostEventExTest : public ZarvTesting::AppTest {
protected:
   PostEventExTest() { Vask::PostedEvents::Clear(); }
   ~PostEventExTest() override { Vask::PostedEvents::Clear(); }
};

TEST_F(PostEventExTest, TheEventCarriesWhatWasGivenAndNamesTheVm) {
   Brask::Ref<Pektra::MethodFault> fault = Brask::MakeRef<Tamsk::Fault::InvalidState>();
   Vask::PostEventEx("vm-42", "com.example.SomethingHappened", "warning", Vask::StringArgument("state", "on"), fault);
   Vask::PostEventEx("", "com.example.NoVm", "info", Brask::Ref<Vask::EventArguments>(), Brask::Ref<Pektra::MethodFault>());
   std::vector<Brask::Ref<Tamsk::Event::EventEx>> events = Vask::PostedEvents::Get();
   ASSERT_EQ(events.size(), 2u);
   const Tamsk::Event::EventEx &first = *events[0];
   EXPECT_EQ(first.eventTypeId, "com.example.SomethingHappened");
   EXPECT_EQ(first.severity.value, "warning");
   EXPECT_EQ(first.key, 0);
   EXPECT_EQ(first.chainId, 0);
   EXPECT_TRUE(first.changeTag.isSet);
   EXPECT_EQ(first.changeTag.value, "");
   EXPECT_EQ(first.fault.GetPtr(), fault.GetPtr());
   ASSERT_TRUE(first.vm);
   EXPECT_EQ(first.vm->vm->GetId(), "vm-42");
   ASSERT_TRUE(first.arguments);
   ASSERT_EQ(first.arguments->GetLength(), 1u);
   EXPECT_EQ(first.arguments->Get(0)->key, "state");
   EXPECT_FALSE(events[1]->vm) << "an empty VM id posts no VM argument";
   EXPECT_FALSE(events[1]->arguments);
}

TEST_F(PostEventExTest, OnlyTheLatestEventsAreKept) {
   for (int i = 0; i < 300; ++i) {
      Vask::PostEventEx("", "com.example.E" + std::to_string(i), "info", {}, {});
   }
   std::vector<Brask::Ref<Tamsk::Event::EventEx>> events = Vask::PostedEvents::Get();
   ASSERT_EQ(events.size(), 256u);
   EXPECT_EQ(events.front()->eventTypeId, "com.example.E44");
   EXPECT_EQ(events.back()->eventTypeId, "com.example.E299");
}

}  // namespace
