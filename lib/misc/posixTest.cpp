#include "lib/misc/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/misc/utilPath.h"

namespace {

class TempDir {
public:
   TempDir() {
      char tmpl[] = "/tmp/posixTestXXXXXX";
      path_ = mkdtemp(tmpl);
   }
   ~TempDir() {
      std::string cmd = "rm -rf '" + path_ + "'";
      (void)system(cmd.c_str());
   }
   std::string Join(const std::string &name) const { return path_ + "/" + name; }

private:
   std::string path_;
};

TEST(PosixUtf8, FileCallsWithUtf8Paths) {
   TempDir dir;
   std::string file = dir.Join("caf\xC3\xA9");
   int fd = Posix_Open(file.c_str(), O_CREAT | O_WRONLY, 0600);
   ASSERT_GE(fd, 0);
   close(fd);
   struct stat st;
   ASSERT_EQ(Posix_Stat(file.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(Posix_Access(file.c_str(), R_OK), 0);
   std::string moved = dir.Join("moved");
   EXPECT_EQ(Posix_Rename(file.c_str(), moved.c_str()), 0);
   EXPECT_EQ(Posix_Unlink(file.c_str()), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(Posix_Unlink(moved.c_str()), 0);
   std::string sub = dir.Join("sub");
   EXPECT_EQ(Posix_Mkdir(sub.c_str(), 0700), 0);
   DIR *d = Posix_OpenDir(sub.c_str());
   ASSERT_NE(d, nullptr);
   closedir(d);
   EXPECT_EQ(Posix_Rmdir(sub.c_str()), 0);
}

TEST(PosixUtf8, RealPathAndLongLinks) {
   TempDir dir;
   std::string target(3000, 'x');
   for (size_t i = 200; i < target.size(); i += 200) target[i] = '/';
   std::string link = dir.Join("link");
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   char *read = Posix_ReadLink(link.c_str());
   ASSERT_NE(read, nullptr);
   EXPECT_EQ(std::string(read), target);
   free(read);
   EXPECT_EQ(Posix_ReadLink(dir.Join("missing").c_str()), nullptr);
   EXPECT_EQ(errno, ENOENT);

   std::string self = dir.Join("self");
   ASSERT_EQ(symlink(".", self.c_str()), 0);
   char *real = Posix_RealPath((self + "/self").c_str());
   char *canonical = Util_GetCanonicalPath(dir.Join(".").c_str());
   ASSERT_NE(real, nullptr);
   ASSERT_NE(canonical, nullptr);
   EXPECT_STREQ(real, canonical);
   free(real);
   free(canonical);
}

TEST(PosixUtf8, UnconvertiblePathFailsWithEinval) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         setenv("G_FILENAME_ENCODING", "ASCII", 1);
         errno = 0;
         bool failed = Posix_Open("/tmp/caf\xC3\xA9", O_RDONLY) == -1 && errno == EINVAL;
         errno = 0;
         failed = failed && Posix_RealPath("/tmp/caf\xC3\xA9") == nullptr && errno == EINVAL;
         exit(failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PosixUtf8, GetenvKeepsValuesValid) {
   setenv("POSIX_TEST_VAR", "one", 1);
   const char *first = Posix_Getenv("POSIX_TEST_VAR");
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(Posix_Getenv("POSIX_TEST_VAR"), first);
   setenv("POSIX_TEST_VAR", "two", 1);
   const char *second = Posix_Getenv("POSIX_TEST_VAR");
   EXPECT_STREQ(second, "two");
   EXPECT_STREQ(first, "one");  // still readable after one change
   unsetenv("POSIX_TEST_VAR");
   EXPECT_EQ(Posix_Getenv("POSIX_TEST_VAR"), nullptr);
}

TEST(PosixUtf8, PasswordEntries) {
   struct passwd *root = Posix_Getpwnam("root");
   ASSERT_NE(root, nullptr);
   EXPECT_EQ(root->pw_uid, 0u);
   EXPECT_STREQ(root->pw_name, "root");
   ASSERT_NE(Posix_Getpwuid(0), nullptr);
   EXPECT_EQ(Posix_Getpwnam("no-such-user-here"), nullptr);

   struct passwd entry;
   struct passwd *result = nullptr;
   char buf[1024];
   ASSERT_EQ(Posix_GetpwuidR(0, &entry, buf, sizeof buf, &result), 0);
   ASSERT_EQ(result, &entry);
   EXPECT_STREQ(entry.pw_name, "root");
   EXPECT_STREQ(entry.pw_dir, "/root");
   EXPECT_GE(entry.pw_name, buf);
   EXPECT_LT(entry.pw_name, buf + sizeof buf);
   Posix_Endpwent();
}

class ExpandString : public ::testing::Test {
protected:
   void SetUp() override {
      const char *home = getenv("HOME");
      hadHome_ = home != nullptr;
      if (hadHome_) home_ = home;
   }
   void TearDown() override {
      if (hadHome_) {
         setenv("HOME", home_.c_str(), 1);
      } else {
         unsetenv("HOME");
      }
      gHomeDirOverride = nullptr;
   }
   static std::string Expand(const char *text) {
      char *out = Util_ExpandString(text);
      std::string s = out ? out : "<null>";
      free(out);
      return s;
   }

private:
   bool hadHome_ = false;
   std::string home_;
};

TEST_F(ExpandString, ReferencesAndTilde) {
   setenv("HOME", "/root", 1);
   unsetenv("NOPE");
   unsetenv("pid");
   std::string pid = std::to_string(getpid());
   struct Case {
      const char *text;
      std::string expected;
   } cases[] = {
      {"$HOME/x", "/root/x"},
      {"$pid", pid},
      {"a$PID.b", "a" + pid + ".b"},
      {"$NOPE/x", "/x"},
      {"a$", "a$"},
      {"$/x", "$/x"},
      {"", ""},
      {"plain/path", "plain/path"},
      {"~", "/root"},
      {"~/cfg", "/root/cfg"},
      {"~root/cfg", "/root/cfg"},
      {"~no-such-user-here/cfg", "~no-such-user-here/cfg"},
      {"x/~/y", "x/~/y"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Expand(c.text), c.expected) << c.text;
   }
}

TEST_F(ExpandString, UnsetHomeOverrideAndUser) {
   unsetenv("HOME");
   EXPECT_EQ(Expand("~/cfg"), "~/cfg");
   char override[] = "/srv/home";
   gHomeDirOverride = override;
   EXPECT_EQ(Expand("~/cfg"), "/srv/home/cfg");
   EXPECT_EQ(Expand("~root/cfg"), "/srv/home/cfg");

   const char *user = getenv("USER");
   std::string saved = user ? user : "";
   unsetenv("USER");
   struct passwd *pw = getpwuid(getuid());
   EXPECT_EQ(Expand("$user"), pw ? pw->pw_name : "unknown");
   if (user) setenv("USER", saved.c_str(), 1);
}

TEST_F(ExpandString, ChunkLimit) {
   std::string hundred;
   for (int i = 0; i < 50; i++) hundred += "$A/";  // 100 chunks
   setenv("A", "a", 1);
   EXPECT_EQ(Expand(hundred.c_str()).substr(0, 4), "a/a/");
   EXPECT_EQ(Expand((hundred + "$A").c_str()), "<null>");
   unsetenv("A");
}

}  // namespace
