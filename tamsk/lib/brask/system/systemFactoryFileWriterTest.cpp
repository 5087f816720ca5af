/*
 * Checks the factory's file writers against real files: mode text, appending, replacing an entry
 * that refuses to be opened, and creating a file without touching an existing name. Each fixture
 * test works in a temporary directory of its own, which TearDown removes. Permission refusals are
 * provoked in a forked child that has given up root, after GiveAway has handed the entries to that
 * user; the parent then looks at what is left on disk.
 */
#include "tamsk/lib/brask/system/systemFactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask::System {
namespace {

class FileWriterFactoryTest : public ::testing::Test {
protected:
   void SetUp() override {
      // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
      // string literal.
      char pattern[] = "/tmp/factoryXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir = pattern;
      GiveAway(dir);
   }
   void TearDown() override {
      // The write bit comes back first: a test leaves directories with mode 0500, and rm run by an
      // ordinary user could not empty those.
      std::string cmd = "chmod -R u+w " + dir + " && rm -rf " + dir;
      ASSERT_EQ(std::system(cmd.c_str()), 0);
   }
   static std::string Read(const std::string &path) {
      std::ifstream in(path);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }
   // Looks at the entry itself, so a link reports its own mode. The mask drops the file type and
   // keeps the permission, set-id and sticky bits.
   static mode_t Mode(const std::string &path) {
      struct stat st;
      EXPECT_EQ(::lstat(path.c_str(), &st), 0);
      return st.st_mode & 07777;
   }
   // Root is never refused, so the refusal is exercised by an unprivileged child process.
   static constexpr uid_t kNobody = 65534;
   // Matters only under root, where the child drops to kNobody and would otherwise own nothing
   // here. lchown changes a link itself and leaves its target's owner alone.
   void GiveAway(const std::string &path) {
      if (::geteuid() == 0) {
         ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0);
      }
   }
   // Runs body in a forked child and is true only when body returned true there: exit code 1
   // stands for false or an exception, 2 for a failed change of user. Test failures recorded in
   // the child would be lost with it, so body has to answer through its result.
   static bool RunUnprivileged(const std::function<bool()> &body) {
      pid_t pid = ::fork();
      if (pid == 0) {
         // The group goes first: once setuid has given up root, the process may no longer change
         // its group.
         if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(2);
         }
         bool ok = false;
         try {
            ok = body();
         } catch (...) {
         }
         ::_exit(ok ? 0 : 1);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
   }

   std::string dir;
};

TEST_F(FileWriterFactoryTest, ModeTextAndAppend) {
   std::string path = dir + "/a.log";
   Ref<Writer> w;
   // With the mask cleared the file's mode is exactly the mode text; a mask of 077 would turn 0640
   // into 0600.
   mode_t old = ::umask(0);
   GetSystemFactory()->CreateFileWriter(path, "0640", false, &w);
   ::umask(old);
   w->Write("one", 3);
   w->Close();
   EXPECT_EQ(Mode(path), 0640u);
   GetSystemFactory()->CreateFileWriter(path, true, &w);
   w->Write("two", 3);
   w->Close();
   EXPECT_EQ(Read(path), "onetwo");

   Ref<Writer> kept = w;
   EXPECT_THROW(GetSystemFactory()->CreateFileWriter(dir + "/b.log", "rw", false, &w), InvalidArgumentException);
   EXPECT_EQ(w, kept);  // a failed creation leaves the out reference alone
   EXPECT_NE(::access((dir + "/b.log").c_str(), F_OK), 0);
}

TEST_F(FileWriterFactoryTest, ReadOnlyFileIsReplaced) {
   std::string path = dir + "/ro.log";
   std::ofstream(path) << "old";
   GiveAway(path);
   ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
   // Mode 0444 refuses even the owner's write, but the directory is writable, so the entry can be
   // replaced. Append is requested, yet "old" is gone afterwards because the writer starts on a
   // new file.
   EXPECT_TRUE(RunUnprivileged([&] {
      Ref<Writer> w;
      GetSystemFactory()->CreateFileWriter(path, "0600", true, &w);
      w->Write("new", 3);
      w->Close();
      return true;
   }));
   EXPECT_EQ(Read(path), "new");
   EXPECT_EQ(Mode(path) & 0200, 0200u);
}

// A refused link is removed itself; the file it points at is never touched.
TEST_F(FileWriterFactoryTest, RefusedLinkIsRemovedNotItsTarget) {
   std::string target = dir + "/precious";
   std::ofstream(target) << "keep";
   ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
   std::string link = dir + "/link.log";
   ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
   GiveAway(link);
   EXPECT_TRUE(RunUnprivileged([&] {
      Ref<Writer> w;
      GetSystemFactory()->CreateFileWriter(link, false, &w);
      w->Write("fresh", 5);
      w->Close();
      return true;
   }));
   EXPECT_EQ(Read(target), "keep");
   struct stat st;
   ASSERT_EQ(::lstat(link.c_str(), &st), 0);
   // lstat does not follow links, so a regular file here proves that the link itself was replaced.
   EXPECT_TRUE(S_ISREG(st.st_mode));
   EXPECT_EQ(Read(link), "fresh");
}

// A refused directory entry is never removed: the refusal stands.
TEST_F(FileWriterFactoryTest, RefusalThatCannotBeClearedPropagates) {
   std::string sub = dir + "/locked";
   ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
   std::ofstream(sub + "/x.log") << "old";
   GiveAway(sub);
   GiveAway(sub + "/x.log");
   ASSERT_EQ(::chmod((sub + "/x.log").c_str(), 0444), 0);
   // Removing an entry needs write permission on its directory, so 0500 keeps the read-only file
   // in place. It is set last because x.log had to be created inside first.
   ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
   std::string subdir = dir + "/adir";
   ASSERT_EQ(::mkdir(subdir.c_str(), 0500), 0);
   GiveAway(subdir);
   EXPECT_TRUE(RunUnprivileged([&] {
      Ref<Writer> w;
      for (const std::string &path : {sub + "/x.log", subdir}) {
         try {
            GetSystemFactory()->CreateFileWriter(path, false, &w);
            return false;
         } catch (const FileIOPermissionDeniedException &) {
         } catch (const SystemException &e) {
            // A SystemException is accepted as the refusal only when it carries an error number.
            if (e.GetError() == 0) {
               return false;
            }
         }
      }
      return !w;
   }));
   EXPECT_EQ(Read(sub + "/x.log"), "old");
   struct stat st;
   EXPECT_EQ(::stat(subdir.c_str(), &st), 0);
}

// A new-file writer makes the file itself, or fails and leaves whatever the name stands for alone.
TEST_F(FileWriterFactoryTest, ANewFileWriterNeverOpensWhatExists) {
   std::string target = dir + "/precious";
   std::ofstream(target) << "keep";
   ASSERT_EQ(::symlink(target.c_str(), (dir + "/link").c_str()), 0);
   // The name exists although its target does not, so creation has to fail here too.
   ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);

   mode_t old = ::umask(0);
   Ref<Writer> w;
   GetSystemFactory()->CreateNewFileWriter(dir + "/fresh", "0600", &w);
   ::umask(old);
   w->Write("dump", 4);
   w->Close();
   EXPECT_EQ(Read(dir + "/fresh"), "dump");
   EXPECT_EQ(Mode(dir + "/fresh"), 0600u);

   struct Case {
      const char *name;
      bool exists;  // else the directory is missing
   };
   for (const Case &c : {Case{"fresh", true}, Case{"precious", true}, Case{"link", true}, Case{"dangling", true},
                         Case{"missing/dump", false}}) {
      Ref<Writer> kept = w;
      std::string path = dir + "/" + c.name;
      if (c.exists) {
         EXPECT_THROW(GetSystemFactory()->CreateNewFileWriter(path, "0600", &w), FileIOAlreadyExistsException)
            << c.name;
      } else {
         EXPECT_THROW(GetSystemFactory()->CreateNewFileWriter(path, "0600", &w), FileIONotFoundException) << c.name;
      }
      EXPECT_EQ(w, kept) << c.name;
   }
   EXPECT_EQ(Read(target), "keep");
   EXPECT_EQ(Read(dir + "/fresh"), "dump");
   EXPECT_NE(::access((dir + "/nowhere").c_str(), F_OK), 0) << "a dangling link's target is never made";
}

TEST(SystemFactoryTest, RealPath) {
   // Relies on /tmp being a real directory, since a link there would be resolved to its target.
   EXPECT_EQ(GetRealPath("/tmp/../tmp"), "/tmp");
   EXPECT_THROW(GetRealPath("/no/such/path/here"), SystemException);
}

}  // namespace
}  // namespace Brask::System
