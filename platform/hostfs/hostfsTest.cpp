// The host file system's exclusive open, the injected errors and the held writes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <chrono>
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
      ::unlink(path_.c_str());
      ::rmdir(dir_.c_str());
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
