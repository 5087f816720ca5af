// Starts the type system once per test process, before any test runs, with every package linked
// into the test program registered. The test programs of the generated packages use it too.

#include <gtest/gtest.h>

#include "tamsk/lib/pektra/typeInfo.h"

namespace {

class TypeSystemEnvironment : public ::testing::Environment {
public:
   void SetUp() override { Pektra::InitTypeSystem(); }
};

const auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new TypeSystemEnvironment());

}  // namespace
