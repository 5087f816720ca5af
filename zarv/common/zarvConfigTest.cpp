/*
 * Checks the settings getters against values placed in the process configuration: key translation,
 * defaults, malformed numbers and booleans, live changes and reads during a lock change. The
 * fixture captures the log, so a test can tell a default given silently from one given with a
 * warning. Key translation touches neither configuration nor log and therefore runs without the
 * fixture.
 */
#include "zarv/common/zarvConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Service::kLogWarning;
using Brask::Service::LogCapture;
using ZarvTesting::ScopedSetting;
using ZarvTesting::Texts;

TEST(ZarvConfigKeyToPath, DotsOutsideBracketsBecomeSlashes) {
   struct Case {
      const char *key;
      const char *path;
   };
   // In "a[b[c.d]e.f" the '[' at index 1 finds the ']' at index 7 and the scan jumps there. The
   // second '[' is never looked at, the dot at 5 stays and the dot at 9 becomes a slash.
   const Case cases[] = {
      {"ravik.tcpPort", "ravik/tcpPort"},
      {"a.b[c.d].e", "a/b[c.d]/e"},
      {"a[b.c", "a[b.c"},  // no closing bracket: the rest stays
      {"a[b[c.d]e.f", "a[b[c.d]e/f"},  // a '[' inside brackets is an ordinary character
      {"a.b[c.d", "a/b[c.d"},
      {"plain", "plain"},
      {"", ""},
      {".a.", "/a/"},
      {"[x.y][z.w].v", "[x.y][z.w]/v"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ZarvConfig::KeyToPath(c.key), c.path) << c.key;
   }
}

class ZarvConfigTest : public ZarvTesting::AppTest {
protected:
   // What the getters wrote (other threads of the test program may log too).
   std::vector<LogCapture::Record> Written() const {
      std::vector<LogCapture::Record> written;
      for (const LogCapture::Record &record : capture_.Records()) {
         if (record.logger == "zarvCommon") {
            written.push_back(record);
         }
      }
      return written;
   }

   LogCapture capture_{{"Default", "zarvCommon"}};
};

TEST_F(ZarvConfigTest, AbsentKeysGiveTheDefaultOfEveryType) {
   EXPECT_EQ(ZarvConfig::GetLong(77, "ravik.absent"), 77);
   EXPECT_EQ(ZarvConfig::ReadLong("ravik.absent", -3), -3);
   EXPECT_TRUE(ZarvConfig::GetBool(true, "ravik.absent"));
   EXPECT_FALSE(ZarvConfig::ReadBool("ravik.absent", false));
   EXPECT_EQ(ZarvConfig::GetString("ravik.absent", "d"), "d");
   EXPECT_EQ(ZarvConfig::GetStringOr("e", "ravik.absent"), "e");
   EXPECT_EQ(ZarvConfig::GetStringOrCStr("f", "ravik.absent"), "f");
   EXPECT_EQ(ZarvConfig::GetStringOrCStr(nullptr, "ravik.absent"), "");
   EXPECT_EQ(ZarvConfig::GetStringOrEmpty("ravik.absent"), "");
   EXPECT_TRUE(Written().empty());
}

TEST_F(ZarvConfigTest, LongValues) {
   {
      ScopedSetting fds("ravik.maxFds", "12");
      EXPECT_EQ(ZarvConfig::GetLong(5, "ravik.maxFds"), 12);
   }
   {
      // GetLong has no lower bound, so -5 comes back as it is; GetPositiveLong would give the
      // default 5 here.
      ScopedSetting fds("ravik.maxFds", "-5");
      EXPECT_EQ(ZarvConfig::GetLong(5, "ravik.maxFds"), -5);
   }
   EXPECT_TRUE(Written().empty());

   // Stands outside a block so that the malformed text is still set for both the Read call and the
   // Get call below.
   ScopedSetting fds("ravik.maxFds", "12x");
   EXPECT_THROW(ZarvConfig::ReadLong("ravik.maxFds", 5), Brask::NumberFormatException);
   EXPECT_TRUE(Written().empty());  // only the Get form warns
   EXPECT_EQ(ZarvConfig::GetLong(5, "ravik.maxFds"), 5);
   EXPECT_EQ(Texts(capture_, kLogWarning, "zarvCommon"),
             std::vector<std::string>{"[ZarvConfig] Invalid long property: ravik.maxFds"});
}

TEST_F(ZarvConfigTest, BooleanValues) {
   struct Case {
      const char *text;
      bool defaultValue;
      bool expected;
      bool warns;
   };
   // "0" with the default true must give true: digits are malformed as booleans, so the default
   // wins and the text is not taken as false.
   const Case cases[] = {
      {"TRUE", false, true, false}, {"False", true, false, false}, {"true", false, true, false},
      {"yes", false, false, true},  {"1", true, true, true},       {"0", true, true, true},
   };
   for (const Case &c : cases) {
      // Drops the warnings of the earlier rows; the comparison below expects exactly the one line
      // of this row.
      capture_.Clear();
      ScopedSetting flag("ravik.flag", c.text);
      EXPECT_EQ(ZarvConfig::GetBool(c.defaultValue, "ravik.flag"), c.expected) << c.text;
      std::vector<std::string> warnings = Texts(capture_, kLogWarning, "zarvCommon");
      if (c.warns) {
         EXPECT_EQ(warnings, std::vector<std::string>{"[ZarvConfig] Invalid boolean property: ravik.flag"}) << c.text;
         EXPECT_THROW(ZarvConfig::ReadBool("ravik.flag", c.defaultValue), Brask::NumberFormatException);
      } else {
         EXPECT_TRUE(warnings.empty()) << c.text;
      }
   }
}

TEST_F(ZarvConfigTest, StringsAndBracketedKeysReadTheirPaths) {
   ScopedSetting plain("ravik.host.name", "host-17.example");
   ScopedSetting keyed("vm.group[vm.42].name", "vm-42");
   EXPECT_EQ(ZarvConfig::GetString("ravik.host.name", "x"), "host-17.example");
   EXPECT_EQ(ZarvConfig::GetStringOrEmpty("vm.group[vm.42].name"), "vm-42");
   // Asks the tree by slash path. The reads above would also pass if setter and getter translated
   // the key wrongly in the same way.
   EXPECT_EQ(ZarvTesting::Settings().IsSet("vm/group[vm.42]/name"), true);
   ScopedSetting empty("ravik.empty", "");
   EXPECT_EQ(ZarvConfig::GetStringOr("d", "ravik.empty"), "");  // an empty text is a value
}

TEST_F(ZarvConfigTest, TreeChangesAreSeenByTheNextCall) {
   ScopedSetting port("ravik.tcpPort", "8182");
   EXPECT_EQ(ZarvConfig::GetLong(0, "ravik.tcpPort"), 8182);
   // Changes the tree behind the getter's back. The default 0 differs from both ports, so a lost
   // value could not pass for a read one.
   ZarvTesting::Settings().SetString("ravik/tcpPort", "8183");
   EXPECT_EQ(ZarvConfig::GetLong(0, "ravik.tcpPort"), 8183);
   ZarvTesting::Settings().Remove("ravik/tcpPort");
   EXPECT_EQ(ZarvConfig::GetLong(1, "ravik.tcpPort"), 1);
}

// Each Init publishes a new lock while readers may still hold a pointer to the old one, which
// stays valid because replaced locks are kept. Nobody writes the configuration meanwhile, so
// readers under different locks must all see 8182.
TEST_F(ZarvConfigTest, GettersOnManyThreadsWhileInitReplacesTheLock) {
   ScopedSetting port("ravik.tcpPort", "8182");
   std::vector<std::thread> readers;
   for (int t = 0; t < 4; ++t) {
      readers.emplace_back([] {
         for (int i = 0; i < 2000; ++i) {
            // A failed ASSERT returns from the lambda only: it ends this reader's loop, and the
            // join below still works.
            ASSERT_EQ(ZarvConfig::GetLong(0, "ravik.tcpPort"), 8182);
         }
      });
   }
   for (int i = 0; i < 20; ++i) {
      ZarvConfig::Init();
   }
   for (std::thread &reader : readers) {
      reader.join();
   }
}

}  // namespace
