/*
 * Checks where safe temporary directories and files are made, which modes they get and how their
 * names are numbered. Each test runs with TMPDIR pointing at a fresh scratch directory and the
 * remembered safe directory forgotten, so the library has to search again. The fixture undoes both
 * afterwards, because they belong to the whole process and would reach later tests.
 */
#include "lib/file/fileTemp.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"

namespace {

std::string UserName() {
   struct passwd *pw = getpwuid(geteuid());
   return pw ? pw->pw_name : "uid_" + std::to_string(geteuid());
}

// Takes over an allocated string and frees it. Null becomes "<null>", so a failed call shows up as
// a mismatch instead of building a string from null.
std::string Take(char *text) {
   std::string s = text ? text : "<null>";
   free(text);
   return s;
}

// Points TMPDIR at a scratch directory and forgets any remembered safe directory.
class SafeTmpDirTest : public ::testing::Test {
protected:
   void SetUp() override {
      const char *old = getenv("TMPDIR");
      hadTmpDir = old != nullptr;
      oldTmpDir = old ? old : "";
      setenv("TMPDIR", base.path().c_str(), 1);
      FileResetSafeTmpDirCache();
      mine = base / ("velmor-" + UserName());
   }
   void TearDown() override {
      // An unset TMPDIR and an empty one are different states, hence the separate flag.
      if (hadTmpDir) {
         setenv("TMPDIR", oldTmpDir.c_str(), 1);
      } else {
         unsetenv("TMPDIR");
      }
      FileResetSafeTmpDirCache();
   }

   TempDir base;
   std::string mine;
   bool hadTmpDir = false;
   std::string oldTmpDir;
};

TEST_F(SafeTmpDirTest, MadeOnceAndRemembered) {
   EXPECT_EQ(Take(File_GetSafeTmpDir(false)), mine);
   struct stat st;
   ASSERT_EQ(lstat(mine.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0700u);
   EXPECT_EQ(Take(File_GetSafeTmpDir(false)), mine);
}

TEST_F(SafeTmpDirTest, UnsafeDirectoryIsRefusedForAnAcceptableOne) {
   struct Case {
      const char *what;
      mode_t mode;
      bool foreign;
   } cases[] = {{"mode 0755", 0755, false}, {"foreign owner", 0700, true}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Giving a directory to another owner needs root, so other users skip this case.
      if (c.foreign && geteuid() != 0) {
         continue;
      }
      FileResetSafeTmpDirCache();
      ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
      ASSERT_EQ(chmod(mine.c_str(), c.mode), 0);
      if (c.foreign) {
         ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
      }
      // An acceptable directory with a numeric suffix already exists here, so it must be taken in
      // place of the refused one. Once it is removed, the next answer must still begin with the
      // refused name and a dash.
      std::string existing = mine + "-12345";
      ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
      EXPECT_EQ(Take(File_GetSafeTmpDir(false)), existing);
      rmdir(existing.c_str());
      std::string made = Take(File_GetSafeTmpDir(false));
      EXPECT_NE(made, mine);
      EXPECT_EQ(made.rfind(mine + "-", 0), 0u) << made;
      rmdir(made.c_str());
      rmdir(mine.c_str());
   }
}

TEST_F(SafeTmpDirTest, FileAsTmpDirFallsBackToSlashTmp) {
   setenv("TMPDIR", base.Write("plain", "").c_str(), 1);
   std::string expected = "/tmp/velmor-" + UserName();
   struct stat st;
   bool existed = lstat(expected.c_str(), &st) == 0;
   std::string got = Take(File_GetSafeTmpDir(false));
   EXPECT_EQ(got.rfind(expected, 0), 0u) << got;
   // Removes the directory only if the plain name was absent before, so one already in use on the
   // machine stays.
   if (!existed) {
      rmdir(got.c_str());
   }
}

std::vector<uint32_t> gNumbers;
char *RecordName(uint32_t number, void *) {
   gNumbers.push_back(number);
   return strdup(std::string("n").append(std::to_string(number)).c_str());
}

TEST_F(SafeTmpDirTest, TemporaryNumbersKeepFilesOddAndDirectoriesEven) {
   gNumbers.clear();
   for (int i = 0; i < 20; i++) {
      char *path = nullptr;
      int fd = File_MakeTempEx2(base.path().c_str(), true, RecordName, nullptr, &path);
      ASSERT_GE(fd, 0);
      close(fd);
      free(path);
   }
   EXPECT_LE(gNumbers.front(), 255u);
   for (uint32_t n : gNumbers) {
      EXPECT_EQ(n % 2, 1u) << n;
   }
   gNumbers.clear();
   char *path = nullptr;
   EXPECT_EQ(File_MakeTempEx2(base.path().c_str(), false, RecordName, nullptr, &path), 0);
   // The last recorded number is the attempt that succeeded; earlier ones may have met names
   // already taken.
   EXPECT_EQ(gNumbers.back() % 2, 0u);
   struct stat st;
   ASSERT_EQ(stat(path, &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   free(path);

   errno = 0;
   EXPECT_EQ(File_MakeTempEx2(nullptr, true, RecordName, nullptr, &path), -1);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(File_MakeTempEx2(base.path().c_str(), true, nullptr, nullptr, &path), -1);
   EXPECT_EQ(File_MakeTempEx2((base / "missing").c_str(), true, RecordName, nullptr, &path), -1);
   EXPECT_EQ(errno, ENOENT);
}

TEST_F(SafeTmpDirTest, MakeTempPlacesByTag) {
   struct Case {
      const char *tag;
      std::string prefix;
   } cases[] = {
      {nullptr, mine + "/velmor"}, {"rel", mine + "/rel"}, {nullptr, ""},  // replaced below: an absolute tag
   };
   cases[2].tag = nullptr;
   std::string absolute = base / "abs";
   for (Case c : cases) {
      // An empty prefix marks the case whose tag is the absolute path, which is known only at run
      // time.
      if (c.prefix.empty()) {
         c.tag = absolute.c_str();
         c.prefix = absolute;
      }
      char *path = nullptr;
      int fd = File_MakeTemp(c.tag, &path);
      ASSERT_GE(fd, 0);
      close(fd);
      std::string made = Take(path);
      EXPECT_EQ(made.rfind(c.prefix, 0), 0u) << made;
      struct stat st;
      ASSERT_EQ(stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // What follows the prefix must start with the number: for "/x/rel37" and prefix "/x/rel"
      // this reads 37, which is odd. With no digits there std::stoul throws and the test fails.
      unsigned long number = std::stoul(made.substr(c.prefix.size()));
      EXPECT_EQ(number % 2, 1u);
   }
}

}  // namespace
