#pragma once

// The host's datastore-system stub as the host-agent layer calls it.

#include <gmock/gmock.h>

#include "tamsk/tamskTypes.h"

namespace HalMocks {

class MockHostDatastoreSystem : public Tamsk::Host::DatastoreSystem, public Brask::ObjectImpl {
public:
   using Results = Pektra::DataArray<Tamsk::Host::DatastoreSystem::VmFileAccessibilityResult>;

   MOCK_METHOD(Pektra::MoRef *, _GetMoRef, (), (override));
   MOCK_METHOD(void, GetDatastore, (Brask::Ref<Pektra::DataArray<Pektra::MoRef>> &), (override));
   MOCK_METHOD(void, CheckVmFileAccessibility, (Pektra::Array<std::string> *, Brask::Ref<Results> &), (override));
};

}  // namespace HalMocks
