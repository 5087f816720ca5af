#include "zarv/vask/ravik/ravikServiceStandin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/mocks/placement/mockPlacementService.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using Brask::Ref;
using testing::_;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Standins::RavikServiceStandin;

class RavikServiceStandinTest : public InventoryTesting::InventoryFixture {
protected:
   RavikServiceStandinTest() {
      RavikServiceStandin::ResetForTest();
      Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(service_.GetPtr()));
   }
   ~RavikServiceStandinTest() override {
      Vask::Placement::SetPlacementServiceForTest({});
      RavikServiceStandin::ResetForTest();
   }

   Ref<testing::StrictMock<PlacementMocks::MockPlacementService>> service_{
      new testing::StrictMock<PlacementMocks::MockPlacementService>()};
};

TEST_F(RavikServiceStandinTest, TheManagementServersCallsReachPlacementOnlyOnTheMaster) {
   Ref<Vask::PlacementUpdate> update(new Vask::PlacementUpdate());
   update->requestId = 12;
   for (uint32_t state : {InventoryManagerImpl::kSlave, InventoryManagerImpl::kIsolatedMaster}) {
      SetClusterState(state);
      EXPECT_FALSE(RavikServiceStandin::SetPlacementUpdate(update.GetPtr()));
      RavikServiceStandin::SetHeartBeat();
      RavikServiceStandin::SetClusterViewMismatch();
   }

   SetClusterState(InventoryManagerImpl::kMaster);
   EXPECT_CALL(*service_, SetPlacementUpdate(12, update.GetPtr())).WillOnce(testing::Return(true));
   EXPECT_CALL(*service_, SetHeartBeat());
   EXPECT_CALL(*service_, SetClusterViewMismatch());
   EXPECT_TRUE(RavikServiceStandin::SetPlacementUpdate(update.GetPtr()));
   RavikServiceStandin::SetHeartBeat();
   RavikServiceStandin::SetClusterViewMismatch();

   // Without a placement service there is nobody to tell.
   Vask::Placement::SetPlacementServiceForTest({});
   EXPECT_FALSE(RavikServiceStandin::SetPlacementUpdate(update.GetPtr()));
}

TEST_F(RavikServiceStandinTest, ThePublishedRequestIsTheLastOne) {
   EXPECT_FALSE(RavikServiceStandin::GetVmPlacementRequest());
   Ref<Vask::PlacementRequest> first(new Vask::PlacementRequest());
   Ref<Vask::PlacementRequest> second(new Vask::PlacementRequest());
   EXPECT_TRUE(RavikServiceStandin::SetVmPlacementRequest(first.GetPtr()));
   EXPECT_TRUE(RavikServiceStandin::SetVmPlacementRequest(second.GetPtr()));
   EXPECT_EQ(RavikServiceStandin::GetVmPlacementRequest().GetPtr(), second.GetPtr());
   RavikServiceStandin::SetPublicationFailsForTest(true);
   EXPECT_FALSE(RavikServiceStandin::SetVmPlacementRequest(first.GetPtr()));
   EXPECT_EQ(RavikServiceStandin::GetVmPlacementRequest().GetPtr(), second.GetPtr());
}

}  // namespace
