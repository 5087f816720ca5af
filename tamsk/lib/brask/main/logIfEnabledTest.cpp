#include "tamsk/lib/brask/main/logIfEnabled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

using namespace Brask;
using namespace Brask::Service;

namespace {

// The output writes whatever reaches it: only the call's own check keeps a record the logger's
// level leaves out from being written.
TEST(LogIfEnabledTest, WritesOnlyWhatTheLoggersLevelAdmitsAndNothingWithoutALogger) {
   LogCapture capture({"IfEnabledTest"});
   Ref<Logger> logger = CreateLogger("IfEnabledTest");
   logger->level = kLogWarning;
   LogIfEnabled(logger.GetPtr(), kLogVerbose, "below %1", 1);
   LogIfEnabled(logger.GetPtr(), kLogWarning, "at %1", 2);
   LogIfEnabled(logger.GetPtr(), kLogError, "above %1", 3);
   LogIfEnabled(nullptr, kLogError, "nowhere %1", 4);
   std::vector<std::string> texts;
   for (const LogCapture::Record &record : capture.Records()) {
      if (record.logger == "IfEnabledTest") {
         texts.push_back(record.text);
      }
   }
   EXPECT_THAT(texts, ::testing::ElementsAre("at 2", "above 3"));
}

}  // namespace
