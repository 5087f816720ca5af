#pragma once

// A placement engine whose request hand-off and outside results are GoogleMock methods; id and
// result callback are the real common part, so ReportPlacementUpdate reaches whoever registered it.

#include <atomic>

#include <gmock/gmock.h>

#include "zarv/vask/ravik/placement/placementEngine.h"

namespace PlacementMocks {

class MockPlacementEngine : public Vask::Placement::PlacementEngineImpl {
public:
   explicit MockPlacementEngine(bool local = false) : _local(local) {
      ON_CALL(*this, ProcessRequest).WillByDefault([this](Vask::Placement::PlacementRequestInfo *info) {
         return PlacementEngineImpl::ProcessRequest(info);
      });
   }

   MOCK_METHOD(bool, SendPlacementRequest, (Vask::PlacementRequest * request), (override));
   MOCK_METHOD(void, ProcessPlacementUpdate, (Vask::PlacementUpdate * update), (override));
   MOCK_METHOD(bool, ProcessRequest, (Vask::Placement::PlacementRequestInfo * info), (override));

   bool IsLocal() override { return _local.load(); }
   void SetLocal(bool local) { _local.store(local); }

private:
   std::atomic<bool> _local;
};

}  // namespace PlacementMocks
