/*
 * Exercises the lock through FileLock_Lock and FileLock_Unlock, and through the ordering, back-off
 * and execution-ID helpers beneath them. Contention needs a second process, so LockHolder forks a
 * child that keeps the lock while the test process competes for it. What the protocol leaves on
 * disk is checked by listing or reading the ".lck" directory beside the file, and foreign or
 * broken members are planted there by hand. Many calls pass a wait of 0, so that a success shows
 * the lock was to be had at once and a refusal comes back without a long wait.
 */
#include "lib/file/fileLock.h"
#include "lib/file/fileLockInt.h"
#include "lib/misc/msgList.h"
#include "lib/file/tempDirTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/wait.h>

namespace {

// A directory that can't be opened gives an empty set, just as an empty one does, so tests that
// care about its existence ask access or stat. Being sorted, two snapshots compare equal whatever
// order readdir returns.
std::set<std::string> LockDirNames(const std::string &lockDir) {
   std::set<std::string> names;
   DIR *d = opendir(lockDir.c_str());
   if (d == nullptr) return names;
   while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
   }
   closedir(d);
   return names;
}

// A 512-byte member as the lock protocol writes it.
std::string MemberText(const std::string &line) {
   std::string text = line;
   // The size is part of the format: an 18-byte line gains 494 zero bytes, and a line over 512
   // would be cut.
   text.resize(512, '\0');
   return text;
}

// A child process that takes a lock, reports on a pipe, and keeps it until told to go.
class LockHolder {
public:
   LockHolder(const std::string &path, bool readOnly, bool releaseOnExit = true) {
      // The up pipe carries the child's one-byte answer, the down pipe the parent's permission to
      // go.
      int up[2], down[2];
      EXPECT_EQ(0, pipe(up));
      EXPECT_EQ(0, pipe(down));
      pid_ = fork();
      if (pid_ == 0) {
         close(up[0]);
         close(down[1]);
         int err = 0;
         // The 5000 ms limit also bounds the parent, which blocks in locked() until this call has
         // returned and the answer is written.
         FileLockToken *token = FileLock_Lock(path.c_str(), readOnly, 5000, &err, nullptr);
         char ok = token != nullptr ? 'y' : 'n';
         (void)!write(up[1], &ok, 1);
         char go;
         (void)!read(down[0], &go, 1);
         // With releaseOnExit false the child ends while its member file is still in place, as a
         // crashed holder would.
         if (token != nullptr && releaseOnExit) FileLock_Unlock(token, &err, nullptr);
         // _exit skips the destructors and exit handlers of everything the fork copied from the
         // test process.
         _exit(token != nullptr ? 0 : 1);
      }
      // With the parent's copy of the write end closed, a child that dies before answering gives
      // end of file instead of a read that blocks for good.
      close(up[1]);
      close(down[0]);
      toChild_ = down[1];
      fromChild_ = up[0];
   }
   ~LockHolder() { Finish(); }

   // Blocks until the child has its answer.
   bool locked() {
      // The answer can be read from the pipe just once, so -1 marks it as taken and later calls
      // return the stored result. End of file leaves ok at 'n' and fails the expectation.
      if (fromChild_ != -1) {
         char ok = 'n';
         EXPECT_EQ(1, read(fromChild_, &ok, 1));
         close(fromChild_);
         fromChild_ = -1;
         locked_ = ok == 'y';
      }
      return locked_;
   }

   // Lets the child go and waits for it to be gone.
   void Finish() {
      // Makes a second call harmless, as when the destructor follows an explicit Finish.
      if (pid_ <= 0) return;
      locked();
      char go = 'g';
      (void)!write(toChild_, &go, 1);
      close(toChild_);
      int status;
      // Reaping matters to the dead-process test: until then the child is a zombie and its pid
      // still exists.
      waitpid(pid_, &status, 0);
      pid_ = -1;
   }

private:
   pid_t pid_ = -1;
   int toChild_ = -1;
   int fromChild_ = -1;
   bool locked_ = false;
};

}  // namespace

TEST(FileLockTest, MemberFileHasTheExactFormat) {
   TempDir dir;
   std::string path = dir.Write("f", "");
   int err = -1;
   FileLockToken *token = FileLock_Lock(path.c_str(), false, 0, &err, nullptr);
   ASSERT_NE(nullptr, token);
   EXPECT_EQ(0, err);
   std::set<std::string> names = LockDirNames(path + ".lck");
   ASSERT_EQ(1u, names.size());
   const std::string member = *names.begin();
   // A member name is 'M', five characters and ".lck", for example M00012.lck, which makes ten.
   EXPECT_EQ('M', member[0]);
   EXPECT_EQ(10u, member.size());
   EXPECT_EQ(".lck", member.substr(6));

   std::string text = ReadFileText(path + ".lck/" + member);
   ASSERT_EQ(512u, text.size());
   // The conversion stops at the first zero byte, so line is the text and the next check covers
   // the padding.
   std::string line(text.c_str());
   EXPECT_EQ(std::string(512 - line.size(), '\0'), text.substr(line.size()));

   uint32_t h = 5381;
   std::string lockDir = path + ".lck";
   // The arithmetic wraps at 32 bits, and the unsigned char keeps bytes above 127 from being added
   // as negative values.
   for (unsigned char c : lockDir) h = h * 33 + c;
   char *execID = FileLockGetExecutionID();
   unsigned long start = 0;
   int pid = 0;
   ASSERT_EQ(2, sscanf(execID, "%d-%lu", &pid, &start));
   EXPECT_EQ(getpid(), pid);
   // The fields are machine ID, execution ID, number, mode, start time and the hash of the lock
   // directory's path. The number is 1 because no other member exists, and X stands for the
   // exclusive request made above.
   std::string expected =
      std::string(FileLockGetMachineID()) + " " + execID + " 1 X " + std::to_string(start) + " lc=" + std::to_string(h);
   free(execID);
   EXPECT_EQ(expected, line);
   EXPECT_EQ(16u, strlen(FileLockGetMachineID()));
   EXPECT_EQ(nullptr, strchr(FileLockGetMachineID(), '/'));

   EXPECT_TRUE(FileLock_Unlock(token, &err, nullptr));
   // Releasing the last member takes the lock directory away as well.
   EXPECT_NE(0, access(lockDir.c_str(), F_OK));
}

TEST(FileLockTest, LockDirectoryIsOpenToAllWhateverTheUmask) {
   TempDir dir;
   std::string path = dir / "f";
   // Under this mask a plain mkdir with 0777 would give 0700, and other users could not take part
   // in the lock.
   mode_t old = umask(077);
   int err;
   FileLockToken *token = FileLock_Lock(path.c_str(), true, 0, &err, nullptr);
   // Setting the old mask back also returns the one in force after the lock call. It comes before
   // the assertions that can leave the test early, so later tests don't inherit 077.
   mode_t during = umask(old);
   EXPECT_EQ(077u, during);  // left as it was
   ASSERT_NE(nullptr, token);
   struct stat st;
   ASSERT_EQ(0, stat((path + ".lck").c_str(), &st));
   EXPECT_EQ(0777u, st.st_mode & 0777);
   FileLock_Unlock(token, &err, nullptr);
}

TEST(FileLockTest, SharedHoldersRunTogetherAndExclusiveWaits) {
   TempDir dir;
   std::string path = dir / "f";
   LockHolder holder(path, true);
   ASSERT_TRUE(holder.locked());

   int err;
   FileLockToken *shared = FileLock_Lock(path.c_str(), true, 0, &err, nullptr);
   ASSERT_NE(nullptr, shared);
   EXPECT_TRUE(FileLock_Unlock(shared, &err, nullptr));

   std::set<std::string> before = LockDirNames(path + ".lck");
   MsgList *msgs = nullptr;
   EXPECT_EQ(nullptr, FileLock_Lock(path.c_str(), false, 0, &err, &msgs));
   EXPECT_EQ(EAGAIN, err);
   EXPECT_EQ(before, LockDirNames(path + ".lck"));  // our own member went again
   char *text = MsgList_ToString(msgs);
   ASSERT_NE(nullptr, text);
   // 11 is the value of EAGAIN on Linux.
   EXPECT_NE(nullptr, strstr(text, "A file locking error (11) has occurred:"));
   free(text);
   MsgList_Free(msgs);

   // An exclusive request queues behind the shared holder and gets its turn once it leaves.
   LockHolder waiter(path, false);
   // Counts just names that begin with 'M', so another kind of entry in the directory doesn't pass
   // for a waiter.
   auto members = [&] {
      int n = 0;
      for (const std::string &name : LockDirNames(path + ".lck")) n += name[0] == 'M';
      return n;
   };
   for (int i = 0; i < 5000 && members() < 2; i++) {
      usleep(1000);  // until the waiter's member file is there
   }
   ASSERT_EQ(2, members());
   // The holder must go before the waiter is asked: locked() would otherwise block until the
   // child's own wait ran out.
   holder.Finish();
   EXPECT_TRUE(waiter.locked());
}

TEST(FileLockTest, ExclusiveHolderKeepsOthersOut) {
   TempDir dir;
   std::string path = dir / "f";
   LockHolder holder(path, false);
   ASSERT_TRUE(holder.locked());
   int err;
   EXPECT_EQ(nullptr, FileLock_Lock(path.c_str(), true, 0, &err, nullptr));
   EXPECT_EQ(EAGAIN, err);
   // A non-zero wait goes through the time-out path and must end in the same error as no wait at
   // all.
   EXPECT_EQ(nullptr, FileLock_Lock(path.c_str(), false, 300, &err, nullptr));
   EXPECT_EQ(EAGAIN, err);
   holder.Finish();
   FileLockToken *token = FileLock_Lock(path.c_str(), true, 0, &err, nullptr);
   ASSERT_NE(nullptr, token);
   FileLock_Unlock(token, &err, nullptr);
}

TEST(FileLockTest, MemberOfADeadProcessIsCleanedUp) {
   TempDir dir;
   std::string path = dir / "f";
   {
      // The inner block ends the child and reaps it before the lock is tried again.
      LockHolder dead(path, false, /* releaseOnExit */ false);
      ASSERT_TRUE(dead.locked());
   }
   ASSERT_EQ(1u, LockDirNames(path + ".lck").size());
   int err;
   // Succeeds with no waiting time, so the dead member has to be recognised and removed within the
   // call itself.
   FileLockToken *token = FileLock_Lock(path.c_str(), false, 0, &err, nullptr);
   ASSERT_NE(nullptr, token);
   EXPECT_EQ(1u, LockDirNames(path + ".lck").size());  // only ours
   FileLock_Unlock(token, &err, nullptr);
}

TEST(FileLockTest, MalformedAndForeignEntries) {
   TempDir dir;
   std::string path = dir / "f";
   std::string lockDir = path + ".lck";
   ASSERT_EQ(0, mkdir(lockDir.c_str(), 0777));
   // Three kinds of invalid entry: a member one byte short of 512, one of the right size whose
   // number doesn't parse, and a name that isn't a member's. None may block the lock, and all are
   // gone once it is granted.
   dir.Write("f.lck/M00001.lck", std::string(511, 'x'));
   dir.Write("f.lck/M00002.lck", MemberText("m e notANumber X 0"));
   dir.Write("f.lck/junk", "");
   int err;
   FileLockToken *token = FileLock_Lock(path.c_str(), false, 0, &err, nullptr);
   ASSERT_NE(nullptr, token);
   std::set<std::string> names = LockDirNames(lockDir);
   EXPECT_EQ(1u, names.size());
   EXPECT_EQ(0u, names.count("M00001.lck"));
   // Must remove the directory too, or the mkdir that follows would fail with EEXIST.
   FileLock_Unlock(token, &err, nullptr);

   // Another host's exclusive member is never judged dead.
   ASSERT_EQ(0, mkdir(lockDir.c_str(), 0777));
   dir.Write("f.lck/M00003.lck", MemberText("otherHostIDxxxxx 1-1(x) 7 X 1 lc=1"));
   EXPECT_EQ(nullptr, FileLock_Lock(path.c_str(), true, 0, &err, nullptr));
   EXPECT_EQ(EAGAIN, err);
   // The refused request has withdrawn its own member and left the foreign one alone.
   EXPECT_EQ(std::set<std::string>{"M00003.lck"}, LockDirNames(lockDir));

   // Nor is one written in the older layout, where the start time stood apart.
   unlink((lockDir + "/M00003.lck").c_str());
   dir.Write("f.lck/M00004.lck", MemberText("otherHostIDxxxxx 1 7 X 1 lc=1"));
   EXPECT_EQ(nullptr, FileLock_Lock(path.c_str(), true, 0, &err, nullptr));
   EXPECT_EQ(EAGAIN, err);
   EXPECT_EQ(std::set<std::string>{"M00004.lck"}, LockDirNames(lockDir));
}

TEST(FileLockTest, RegularLockFileOfTheOldStyleRefusesEveryLock) {
   TempDir dir;
   std::string path = dir / "f";
   dir.Write("f.lck", "");
   int err;
   EXPECT_EQ(nullptr, FileLock_Lock(path.c_str(), true, 0, &err, nullptr));
   // EBUSY rather than EAGAIN lets a caller tell this refusal from a time-out.
   EXPECT_EQ(EBUSY, err);
}

TEST(FileLockTest, TicketOrder) {
   struct Case {
      uint32_t n;
      const char *name;
      uint32_t m;
      const char *other;
      bool first;
   };
   // The lower number goes first even against a smaller name, so 3 with M99999 precedes 4 with
   // M00001. Equal numbers fall back on the name. A member doesn't precede itself, which makes the
   // order strict.
   const Case cases[] = {
      {12, "M00012.lck", 12, "M00345.lck", true}, {12, "M00345.lck", 12, "M00012.lck", false},
      {3, "M99999.lck", 4, "M00001.lck", true},   {5, "M00001.lck", 4, "M99999.lck", false},
      {4, "M00001.lck", 4, "M00001.lck", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.first, FileLockMemberPrecedes(c.n, c.name, c.m, c.other))
         << c.n << c.name << " vs " << c.m << c.other;
   }
}

TEST(FileLockTest, BackOffGrowsWithTheWait) {
   struct Case {
      uint64_t elapsed;
      uint32_t lo, hi;
   };
   // Up to 2000 ms the range is fixed at 50 to 100. After that it runs from a twentieth to a tenth
   // of the elapsed time, rounded down, so 19999 gives 999 to 1999, and from 20000 on it stays at
   // 1000 to 2000.
   const Case cases[] = {
      {0, 50, 100},       {2000, 50, 100},     {2001, 100, 200},    {10000, 500, 1000},
      {19999, 999, 1999}, {20000, 1000, 2000}, {90000, 1000, 2000},
   };
   for (const Case &c : cases) {
      uint32_t lo, hi;
      FileLockSleepRange(c.elapsed, &lo, &hi);
      EXPECT_EQ(c.lo, lo) << c.elapsed;
      EXPECT_EQ(c.hi, hi) << c.elapsed;
   }
}

TEST(FileLockTest, ExecutionIDs) {
   char *own = FileLockGetExecutionID();
   ASSERT_NE(nullptr, own);
   EXPECT_TRUE(FileLockValidExecutionID(own));
   int pid;
   unsigned long start;
   ASSERT_EQ(2, sscanf(own, "%d-%lu", &pid, &start));
   EXPECT_NE(nullptr, strchr(own, '('));
   // The same pid with another start time is a restarted process.
   std::string restarted = std::to_string(pid) + "-" + std::to_string(start + 1) + "(x)";
   EXPECT_FALSE(FileLockValidExecutionID(restarted.c_str()));
   // A start time of 0 is taken as unknown, so a live pid is enough.
   EXPECT_TRUE(FileLockValidExecutionID((std::to_string(pid) + "-0").c_str()));
   // Text without a readable pid can't prove a process dead, so it counts as valid.
   EXPECT_TRUE(FileLockValidExecutionID("garbage"));
   free(own);

   pid_t child = fork();
   if (child == 0) _exit(0);
   // The pid disappears only once the child is reaped.
   waitpid(child, nullptr, 0);
   EXPECT_EQ(nullptr, FileLockGetExecutionIDOf(child));
   EXPECT_FALSE(FileLockValidExecutionID((std::to_string(child) + "-5").c_str()));
}

TEST(FileLockTest, ReadOnlyMediaGrantSharedLocksImplicitly) {
   TempDir dir;
   ASSERT_EQ(0, mkdir((dir / "ro").c_str(), 0755));
   std::string path = dir / "ro/f";
   int result = RunInMountNamespace([&] {
      std::string ro = dir / "ro";
      // Linux doesn't apply MS_RDONLY while creating a bind mount, hence the second call that
      // remounts it. The distinct return codes tell which step failed.
      if (mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
         return 101;
      }
      int err;
      FileLockToken *shared = FileLock_Lock(path.c_str(), true, 0, &err, nullptr);
      // The shared lock is granted without a lock directory, since none can be created here.
      if (shared == nullptr || access((path + ".lck").c_str(), F_OK) == 0) return 1;
      if (!FileLock_Unlock(shared, &err, nullptr)) return 2;
      if (FileLock_Lock(path.c_str(), false, 0, &err, nullptr) != nullptr) return 3;
      return err == EROFS ? 0 : 4;
   });
   if (result < 0) GTEST_SKIP() << "needs root and a mount namespace";
   EXPECT_EQ(0, result);
}
