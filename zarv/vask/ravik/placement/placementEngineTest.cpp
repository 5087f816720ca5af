/*
 * Exercises the id and callback handling that PlacementEngineImpl gives its subclasses, through a
 * mock that makes the abstract class constructible. Each test builds its own engine and calls
 * ReportPlacementUpdate, which runs the installed callback on the calling thread, so results can
 * be checked right after the call. The callbacks are lambdas that record into local variables of
 * the test.
 */
#include "zarv/vask/ravik/placement/placementEngine.h"

#include <vector>

#include <gtest/gtest.h>

#include "testing/mocks/placement/mockPlacementEngine.h"
#include "vask/vaskTypes.h"

namespace {

using PlacementMocks::MockPlacementEngine;

TEST(PlacementEngineTest, FreshEngineIsUnregisteredAndRefusesQueuedRequests) {
   Brask::Ref<MockPlacementEngine> engine(new ::testing::NiceMock<MockPlacementEngine>());
   EXPECT_EQ(engine->GetId(), -1);
   // The qualified names bypass virtual dispatch, so the base class answers here and not an
   // override in the mock.
   EXPECT_FALSE(engine->PlacementEngineImpl::IsLocal());
   EXPECT_FALSE(engine->PlacementEngineImpl::ProcessRequest(nullptr));
   // Nothing installed: the update is dropped, and nothing breaks.
   Brask::Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
   engine->ReportPlacementUpdate(update.GetPtr());
}

TEST(PlacementEngineTest, ReportGoesToTheLatestCallbackWithTheCurrentId) {
   Brask::Ref<MockPlacementEngine> engine(new ::testing::NiceMock<MockPlacementEngine>());
   std::vector<std::pair<int, Vask::PlacementUpdate *>> first;
   std::vector<std::pair<int, Vask::PlacementUpdate *>> second;
   engine->SetResultCallback([&first](int id, Vask::PlacementUpdate *u) {
      first.emplace_back(id, u);
      return true;
   });
   // Set after the callback on purpose: the id is read at each report, so the first report carries
   // 3 and the two after SetId(7) carry 7.
   engine->SetId(3);
   Brask::Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
   engine->ReportPlacementUpdate(update.GetPtr());

   // Re-registration replaces the callback; the callback's answer changes nothing for the engine.
   engine->SetResultCallback([&second](int id, Vask::PlacementUpdate *u) {
      second.emplace_back(id, u);
      return false;
   });
   engine->SetId(7);
   engine->ReportPlacementUpdate(update.GetPtr());
   engine->ReportPlacementUpdate(update.GetPtr());

   ASSERT_EQ(first.size(), 1u);
   EXPECT_EQ(first[0].first, 3);
   EXPECT_EQ(first[0].second, update.GetPtr());
   ASSERT_EQ(second.size(), 2u);
   EXPECT_EQ(second[1].first, 7);
}

TEST(PlacementEngineTest, CallbackMayReplaceItselfWhileReporting) {
   // A receiver that re-registers from inside its callback must not deadlock on the engine.
   Brask::Ref<MockPlacementEngine> engine(new ::testing::NiceMock<MockPlacementEngine>());
   int calls = 0;
   engine->SetResultCallback([&](int, Vask::PlacementUpdate *) {
      ++calls;
      // The engine invokes a local copy outside its mutex, so this call can take the mutex. The
      // second report then finds no callback and calls stays 1.
      engine->SetResultCallback(nullptr);
      return true;
   });
   Brask::Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
   engine->ReportPlacementUpdate(update.GetPtr());
   engine->ReportPlacementUpdate(update.GetPtr());
   EXPECT_EQ(calls, 1);
}

}  // namespace
