#pragma once

// Where failover commands take their flattened shares from, as a test decides.

#include <gmock/gmock.h>

#include "tamsk/lib/brask/main/object.h"
#include "zarv/vask/ravik/execution/executionCommand.h"

namespace ExecutionMocks {

class MockShareSource : public Vask::Execution::ShareSource, public Brask::ObjectImpl {
public:
   MOCK_METHOD(void, ComputeFlattenedShares, (double &, double &), (override));
};

// Publishes a mock for one scope and brings the inventory back.
class ScopedShareSource {
public:
   ScopedShareSource() : source(new testing::NiceMock<MockShareSource>()) {
      Vask::Execution::ShareSource::Publish(source);
   }
   ~ScopedShareSource() { Vask::Execution::ShareSource::Publish(nullptr); }
   ScopedShareSource(const ScopedShareSource &) = delete;
   ScopedShareSource &operator=(const ScopedShareSource &) = delete;

   Brask::Ref<testing::NiceMock<MockShareSource>> source;
};

}  // namespace ExecutionMocks
