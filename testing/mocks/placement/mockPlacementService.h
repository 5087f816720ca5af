#pragma once

// A placement service whose every operation is a GoogleMock method, for tests of the code that
// hands requests to the service or passes the management server's calls on to it.

#include <gmock/gmock.h>

#include "zarv/vask/ravik/placement/placementEngine.h"
#include "zarv/vask/ravik/placement/placementService.h"

namespace PlacementMocks {

class MockPlacementService : public Vask::Placement::PlacementService, public Brask::ObjectImpl {
public:
   using PlacementTypes = Vask::Placement::PlacementRequestInfo::PlacementTypes;

   MOCK_METHOD(bool, SetPlacementUpdate, (int32_t requestId, Vask::PlacementUpdate *update), (override));
   MOCK_METHOD(bool, SubmitRequest, (const Brask::Ref<Vask::PlacementRequest> &request), (override));
   MOCK_METHOD(bool, AppendToPendingRequest, (Entries * entries), (override));
   MOCK_METHOD(Brask::Ref<Vask::PlacementRequest>, GetPendingRequest, (), (override));
   MOCK_METHOD(void, SetDataSource, (Vask::Placement::PlacementDataSource * dataSource), (override));
   MOCK_METHOD(void, ProcessPlacementUpdate, (Vask::PlacementUpdate * update), (override));
   MOCK_METHOD(Brask::Ref<Vask::Placement::PlacementEngine>, GetActiveEngine, (), (override));
   MOCK_METHOD(void, SetHeartBeat, (), (override));
   MOCK_METHOD(void, SetClusterViewMismatch, (), (override));
   MOCK_METHOD(void, FailoverToSimpleEngine, (Vask::Placement::PlacementRequestInfo * info), (override));
   MOCK_METHOD(std::string, GetRequestedVmId, (const Vask::Inventory::Vm &vm, const PlacementTypes &types), (override));
};

}  // namespace PlacementMocks
