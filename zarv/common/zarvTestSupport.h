#pragma once

// For tests of the agent's common code: one application object per test program, with a scratch
// configuration that tests write settings into, and the thread hooks of the agent installed.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace ZarvTesting {

// The root view of the application's configuration; the application and the module loggers are
// made on the first call.
Brask::Service::Config::View &Settings();

// A test whose members may rely on the application: it exists before they are made.
class AppTest : public testing::Test {
protected:
   AppTest() { Settings(); }
};

// Sets a dotted key for one scope and removes it again.
class ScopedSetting {
public:
   ScopedSetting(const char *key, const std::string &value);
   ~ScopedSetting();
   ScopedSetting(const ScopedSetting &) = delete;
   ScopedSetting &operator=(const ScopedSetting &) = delete;

private:
   std::string _path;
};

// The texts a capture holds, in order, that the named logger wrote at the level.
std::vector<std::string> Texts(const Brask::Service::LogCapture &capture, int level, const std::string &logger);

}  // namespace ZarvTesting
