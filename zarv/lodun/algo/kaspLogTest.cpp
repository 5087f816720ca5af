#include "zarv/lodun/algo/kaspLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/lodun/algo/kaspTestSupport.h"

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogWarning;

// The placement engine quiets the library by lowering this logger's level to errors; the library's
// warnings (a pNIC without capacity, a group's odd state) must keep to it.
TEST(KaspLogTest, RecordsBelowTheLoggersLevelAreNotWritten) {
   Brask::Service::LogCapture capture({"kaspLogger"});
   KaspLogger()->level = kLogError;
   KaspLog(kLogWarning, "quiet %1", 1);
   KaspLog(kLogError, "loud %1", 2);
   EXPECT_THAT(KaspTesting::KaspLogLines(capture), ::testing::ElementsAre("loud 2"));
}

}  // namespace
