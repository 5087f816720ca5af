// The host file system's exclusive open and its leases between hosts, the injected errors and the
// held writes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/hostfs/hostfs.h"

namespace {

class HostFsTest : public testing::Test {
protected:
   void SetUp() override {
      char pattern[] = "/tmp/hostfsTest.XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      dir_ = pattern;
      path_ = dir_ + "/f";
   }
   void TearDown() override {
      HostFs_ClearErrors();
      HostFs_SetTestHost(nullptr, nullptr);
      HostFs_SetTestTime(0);
      std::filesystem::remove_all(dir_);
   }
   // Calls from now on come from the named host, whose exclusive opens are listed as the host's
   // own are, in a directory of a directory that its first open makes.
   std::string Registry(const std::string &host) const { return dir_ + "/hostfs/" + host; }
   void AsHost(const std::string &host) { HostFs_SetTestHost(host.c_str(), Registry(host).c_str()); }
   int OpenExclusive() { return HostFs_Open(path_.c_str(), O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666); }
   // An exclusive open from the host that fails with EBUSY (the descriptor is closed when it does not).
   bool BusyFor(const std::string &host) {
      AsHost(host);
      errno = 0;
      int fd = OpenExclusive();
      if (fd >= 0) {
         HostFs_Close(fd);
      }
      return fd < 0 && errno == EBUSY;
   }
   std::string dir_;
   std::string path_;
};

TEST_F(HostFsTest, ExclusiveOpenConflictsUntilTheHolderCloses) {
   int first = HostFs_Open(path_.c_str(), O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666);
   ASSERT_GE(first, 0);
   // The flag is the host's own: the file is opened read-write, not with some kernel flag.
   EXPECT_EQ(::fcntl(first, F_GETFL) & O_ACCMODE, O_RDWR);
   errno = 0;
   EXPECT_EQ(HostFs_Open(path_.c_str(), O_RDWR | HOSTFS_O_EXCLUSIVE_LOCK, 0), -1);
   EXPECT_EQ(errno, EBUSY);
   // A plain open takes no lock and is not refused.
   int plain = HostFs_Open(path_.c_str(), O_RDONLY, 0);
   EXPECT_GE(plain, 0);
   EXPECT_EQ(HostFs_Close(plain), 0);
   EXPECT_EQ(HostFs_Close(first), 0);
   int again = HostFs_Open(path_.c_str(), O_RDWR | HOSTFS_O_EXCLUSIVE_LOCK, 0);
   EXPECT_GE(again, 0);
   HostFs_Close(again);
}

constexpr int64_t kSecond = 1000000;
constexpr int64_t kLease = HOSTFS_LEASE_SECONDS * kSecond;
constexpr int64_t kStart = 1800000000 * kSecond;

// A host that stops renewing (frozen whole, its holder with it) loses the lock to the next host
// that opens the file once the lease time has passed; the data stays, and every I/O call of the old
// holder fails with EIO from then on, its close included in freeing nothing of the new holder's.
TEST_F(HostFsTest, AnotherHostTakesTheLockOnceTheHoldersHostStopsRenewing) {
   HostFs_SetTestTime(kStart);
   AsHost("host-1");
   const int old = OpenExclusive();
   ASSERT_GE(old, 0);
   ASSERT_EQ(HostFs_Write(old, "list", 4), 4);
   EXPECT_TRUE(BusyFor("host-2"));
   HostFs_SetTestTime(kStart + kLease - 1);
   EXPECT_TRUE(BusyFor("host-2")) << "the lease has not run out";

   HostFs_SetTestTime(kStart + kLease);
   AsHost("host-2");
   const int taken = OpenExclusive();
   ASSERT_GE(taken, 0) << "errno " << errno;
   char data[8] = {};
   EXPECT_EQ(HostFs_Read(taken, data, sizeof data), 4);
   EXPECT_EQ(std::string(data), "list");

   char byte = 'x';
   struct stat64 record {};
   errno = 0;
   EXPECT_EQ(HostFs_Write(old, &byte, 1), -1);
   EXPECT_EQ(errno, EIO);
   errno = 0;
   EXPECT_EQ(HostFs_Lseek(old, 0, SEEK_SET), -1);
   EXPECT_EQ(errno, EIO);
   EXPECT_EQ(HostFs_Read(old, &byte, 1), -1);
   EXPECT_EQ(HostFs_Fsync(old), -1);
   EXPECT_EQ(HostFs_Fstat(old, &record), -1);
   EXPECT_EQ(HostFs_Close(old), 0);

   // The new holder's host renews: the lock stands for it however long, against every host.
   for (int64_t at = kStart + kLease; at <= kStart + 4 * kLease; at += HOSTFS_RENEW_SECONDS * kSecond) {
      HostFs_SetTestTime(at);
      AsHost("host-2");
      EXPECT_EQ(HostFs_RenewLeases(), 1);
      EXPECT_TRUE(BusyFor("host-1"));
      EXPECT_TRUE(BusyFor("host-3"));
   }
   EXPECT_EQ(HostFs_Write(taken, "more", 4), 4);
   EXPECT_EQ(HostFs_Close(taken), 0);
   EXPECT_FALSE(BusyFor("host-3")) << "closed, the lock is free at once";
}

// The holder process of a test host, started by the test below from this program: holds the file
// named in its environment as the host named there, stopped or not, until it is killed.
TEST(HostFsHolder, HoldsTheFileUntilKilled) {
   const char *path = std::getenv("HOSTFS_TEST_HOLD");
   const char *host = std::getenv("HOSTFS_TEST_HOST");
   const char *registry = std::getenv("HOSTFS_TEST_REGISTRY");
   if (path == nullptr || host == nullptr || registry == nullptr) {
      GTEST_SKIP() << "run by the test of a stopped holder only";
   }
   HostFs_SetTestHost(host, registry);
   const int fd = HostFs_Open(path, O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666);
   // Descriptor 3 is the test's pipe, apart from the output of the test program.
   const char ready = fd >= 0 ? '1' : '0';
   (void)!::write(3, &ready, 1);
   for (;;) {
      ::pause();
   }
}

// The host renews its locks, not the holder: a holder that is stopped keeps the lock as long as
// its host renews, and once it has ended the host's renewal frees it.
TEST_F(HostFsTest, AStoppedHolderKeepsTheLockWhileItsHostRenews) {
   HostFs_SetTestTime(kStart);
   const std::string registry = Registry("host-1");
   int pipe[2];
   ASSERT_EQ(::pipe(pipe), 0);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
   std::string filter = "--gtest_filter=HostFsHolder.HoldsTheFileUntilKilled";
   char *argv[] = {const_cast<char *>("/proc/self/exe"), filter.data(), nullptr};
   std::string hold = "HOSTFS_TEST_HOLD=" + path_, host = "HOSTFS_TEST_HOST=host-1",
               list = "HOSTFS_TEST_REGISTRY=" + registry;
   char *envp[] = {hold.data(), host.data(), list.data(), nullptr};
   pid_t holder = -1;
   ASSERT_EQ(::posix_spawn(&holder, "/proc/self/exe", &actions, nullptr, argv, envp), 0);
   posix_spawn_file_actions_destroy(&actions);
   ::close(pipe[1]);
   struct Reaper {
      pid_t pid;
      ~Reaper() {
         if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
         }
      }
   } reaper{holder};
   char ready = 0;
   EXPECT_EQ(::read(pipe[0], &ready, 1), 1);
   ::close(pipe[0]);
   ASSERT_EQ(ready, '1');
   ASSERT_EQ(::kill(holder, SIGSTOP), 0);

   for (int64_t at = kStart; at <= kStart + 5 * kLease; at += HOSTFS_RENEW_SECONDS * kSecond) {
      HostFs_SetTestTime(at);
      AsHost("host-1");
      EXPECT_EQ(HostFs_RenewLeases(), 1) << "at " << (at - kStart) / kSecond << " s";
      EXPECT_TRUE(BusyFor("host-2")) << "at " << (at - kStart) / kSecond << " s";
   }
   EXPECT_TRUE(BusyFor("host-1")) << "its own host's other processes are refused too";

   ::kill(holder, SIGKILL);
   ::waitpid(holder, nullptr, 0);
   reaper.pid = -1;
   AsHost("host-1");
   EXPECT_EQ(HostFs_RenewLeases(), 0);
   EXPECT_TRUE(std::filesystem::is_empty(registry)) << "the ended holder's lock is forgotten";
   EXPECT_FALSE(BusyFor("host-2"));
}

TEST_F(HostFsTest, InjectedErrorsHitThePathsDescriptorsAndRunOut) {
   int fd = HostFs_Open(path_.c_str(), O_RDWR | O_CREAT, 0666);
   ASSERT_GE(fd, 0);
   HostFs_InjectError(path_.c_str(), HOSTFS_CALL_IO, EIO, -1);
   char byte = 'x';
   errno = 0;
   EXPECT_EQ(HostFs_Write(fd, &byte, 1), -1);
   EXPECT_EQ(errno, EIO);
   EXPECT_EQ(HostFs_Fsync(fd), -1);
   EXPECT_EQ(HostFs_Lseek(fd, 0, SEEK_SET), -1);
   // Path calls are not I/O calls.
   struct stat64 record {};
   EXPECT_EQ(HostFs_Stat(path_.c_str(), &record), 0);
   // Another spelling of the path is another path.
   std::string other = dir_ + "//f";
   int fd2 = HostFs_Open(other.c_str(), O_RDWR, 0);
   ASSERT_GE(fd2, 0);
   EXPECT_EQ(HostFs_Write(fd2, &byte, 1), 1);
   HostFs_Close(fd2);

   HostFs_InjectError(path_.c_str(), HOSTFS_CALL_WRITE | HOSTFS_CALL_OPEN, EINTR, 2);
   errno = 0;
   EXPECT_EQ(HostFs_Write(fd, &byte, 1), -1);
   EXPECT_EQ(errno, EINTR);
   EXPECT_EQ(HostFs_Open(path_.c_str(), O_RDONLY, 0), -1);
   // Both counted failures are used: the rule is gone.
   EXPECT_EQ(HostFs_Write(fd, &byte, 1), 1);
   EXPECT_EQ(HostFs_Close(fd), 0);
}

TEST_F(HostFsTest, ARuleCanLetCallsPassFirstAndCallsAreCounted) {
   HostFs_CountCalls(path_.c_str(), 1);
   int fd = HostFs_Open(path_.c_str(), O_RDWR | O_CREAT, 0600);
   ASSERT_GE(fd, 0);
   HostFs_InjectErrorAfter(path_.c_str(), HOSTFS_CALL_WRITE, EIO, 1, 2);
   EXPECT_EQ(HostFs_Write(fd, "a", 1), 1);
   EXPECT_EQ(HostFs_Write(fd, "b", 1), 1);
   errno = 0;
   EXPECT_EQ(HostFs_Write(fd, "c", 1), -1) << "the third write fails";
   EXPECT_EQ(errno, EIO);
   EXPECT_EQ(HostFs_Write(fd, "d", 1), 1) << "and the rule has run out";
   EXPECT_EQ(HostFs_Fsync(fd), 0);
   EXPECT_EQ(HostFs_CallCount(path_.c_str(), HOSTFS_CALL_WRITE), 4);
   EXPECT_EQ(HostFs_CallCount(path_.c_str(), HOSTFS_CALL_FSYNC | HOSTFS_CALL_OPEN), 2);
   HostFs_CountCalls(path_.c_str(), 0);
   EXPECT_EQ(HostFs_Write(fd, "e", 1), 1);
   EXPECT_EQ(HostFs_CallCount(path_.c_str(), HOSTFS_CALL_WRITE), 0) << "no longer counted";
   HostFs_Close(fd);
}

TEST_F(HostFsTest, HeldWritesWaitUntilReleasedAndOtherPathsGoOn) {
   int fd = HostFs_Open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   const std::string other = dir_ + "/g";
   int otherFd = HostFs_Open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(otherFd, 0);
   HostFs_HoldWrites(path_.c_str(), 1);
   ssize_t written = -2;
   std::thread writer([&] { written = HostFs_Write(fd, "abcd", 4); });
   for (int i = 0; i < 30000 && HostFs_HeldWrites(path_.c_str()) != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_EQ(HostFs_HeldWrites(path_.c_str()), 1);
   EXPECT_EQ(HostFs_Write(otherFd, "x", 1), 1);
   struct stat64 record {};
   ASSERT_EQ(HostFs_Fstat(fd, &record), 0);
   EXPECT_EQ(record.st_size, 0);
   HostFs_HoldWrites(path_.c_str(), 0);
   writer.join();
   EXPECT_EQ(written, 4);
   EXPECT_EQ(HostFs_HeldWrites(path_.c_str()), 0);
   HostFs_Close(fd);
   HostFs_Close(otherFd);
   ::unlink(other.c_str());
}

}  // namespace
