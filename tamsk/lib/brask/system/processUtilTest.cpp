/*
 * Checks the process helpers against real process state: errno, the working directory and
 * descriptor 1. Word splitting is driven by a table of lines, and directory settings by a
 * configuration created in the test. Tests that move the working directory or stdout put it back,
 * since both belong to the whole process.
 */
#include "tamsk/lib/brask/system/processUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlConfig.h"

namespace Brask::System {
namespace {

TEST(ProcessUtilTest, SplitCommandLine) {
   struct Case {
      const char *line;
      std::vector<std::string> words;
   } cases[] = {
      {"", {}},
      {"a b", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"'x y'z", {"x yz"}},
      {"\"\"", {""}},
      {"a\\ b", {"a b"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"'a\\b'", {"a\\b"}},
      {"a\nb", {"a", "b"}},
      {"a\\", {"a"}},
      {"a  b", {"a", "b"}},
      {"a\t\"\" b", {"a", "", "b"}},
      {"back\\\"slash", {"back\"slash"}},
   };
   for (const Case &c : cases) {
      // The old word must be gone afterwards, so each case also proves that SplitCommandLine
      // replaces the vector's content instead of appending to it.
      std::vector<std::string> out{"stale"};
      SplitCommandLine(c.line, out);
      EXPECT_EQ(out, c.words) << c.line;
   }
}

TEST(ProcessUtilTest, DirectorySettings) {
   // No application yet: the default comes back as it is.
   EXPECT_EQ(GetDirectorySetting("defaultLogPath", "/x"), "/x");
   EXPECT_EQ(GetDefaultLogPath("ravik"), "/var/log/velmor/ravik");

   std::string text;
   Ref<Service::Config> config;
   Service::CreateXmlConfig(&text, config);
   Ref<Service::Config::View> root;
   ASSERT_TRUE(config->GetRootView(root));
   root->SetString("defaultLogPath", "/scratch/log");
   EXPECT_EQ(GetDirectorySetting(root.GetPtr(), "defaultLogPath", "/var/log/velmor/"), "/scratch/log/");
   EXPECT_EQ(GetDirectorySetting(root.GetPtr(), "missing", "/d/"), "/d/");
   // A null view selects the default "/d", which still gains its slash.
   EXPECT_EQ(GetDirectorySetting(nullptr, "missing", "/d"), "/d/");
}

TEST(ProcessUtilTest, ErrorTextsAndDirectories) {
   EXPECT_EQ(GetErrorText(2), std::strerror(2));
   // The C library has a text for unknown numbers as well, so the fallback with the hexadecimal
   // number is not expected here.
   EXPECT_EQ(GetErrorText(99999), std::strerror(99999));
   errno = 7;
   int32_t saved = 0;
   GetErrno(saved);
   EXPECT_EQ(saved, 7);
   EXPECT_THROW(SetCurrentDirectory("/no/such/dir"), SystemException);
   std::string cwd = GetCurrentDirectory();
   SetCurrentDirectory("/");
   EXPECT_EQ(GetCurrentDirectory(), "/");
   SetCurrentDirectory(cwd.c_str());
}

TEST(ProcessUtilTest, StdoutOnTheNullDevice) {
   int saved = ::dup(1);
   int null = ::open("/dev/null", O_WRONLY);
   ::dup2(null, 1);
   // EXPECT rather than ASSERT lets the test run on after a failure, so that stdout is restored
   // from its duplicate.
   EXPECT_TRUE(IsStdoutDevNull());
   ::dup2(saved, 1);
   ::close(null);
   ::close(saved);
   int pipeFds[2];
   ASSERT_EQ(::pipe(pipeFds), 0);
   saved = ::dup(1);
   ::dup2(pipeFds[1], 1);
   EXPECT_FALSE(IsStdoutDevNull());
   ::dup2(saved, 1);
   ::close(saved);
   ::close(pipeFds[0]);
   ::close(pipeFds[1]);
}

}  // namespace
}  // namespace Brask::System
