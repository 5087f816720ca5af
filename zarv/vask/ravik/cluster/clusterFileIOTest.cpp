// The file gate: one open per path string, errno results, retried interruptions, and the host file
// system's exclusive open across processes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/hostfs/hostfs.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Vask::Cluster::ClusterFileIO;
using File = ClusterFileIO::File;

class ClusterFileIOTest : public ZarvTesting::AppTest {
protected:
   // An injected error that a test did not use up would otherwise stay armed for whatever runs
   // next in this process, so the destructor clears what is left even when an assertion ended the
   // test early.
   ~ClusterFileIOTest() override { HostFs_ClearErrors(); }
   TempDir dir_;
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

TEST_F(ClusterFileIOTest, APathStringIsOpenOnceUntilItsFileCloses) {
   std::string path = dir_ / "a";
   Ref<File> first;
   ASSERT_EQ(ClusterFileIO::OpenFile(path, O_RDWR | O_CREAT, 0600, first), 0);
   Ref<File> second;
   EXPECT_EQ(ClusterFileIO::OpenFile(path, O_RDWR, 0, second), EBUSY);
   EXPECT_FALSE(second);
   // The whole list of error texts is compared, so the refused open must log exactly this one line
   // and the successful open before it none.
   EXPECT_EQ(ZarvTesting::Texts(capture_, kLogError, "Cluster"),
             std::vector<std::string>{"ClusterFileIO::OpenFile: " + path + " is already open"});
   // Another spelling of the same file is another path.
   Ref<File> doubled;
   EXPECT_EQ(ClusterFileIO::OpenFile(dir_.path() + "//a", O_RDWR, 0, doubled), 0);
   // Path calls do not consult the registry.
   ClusterFileIO::StatRecord record{};
   EXPECT_EQ(ClusterFileIO::Stat(path, record), 0);
   EXPECT_EQ(first->Close(), 0);
   // The second Close finds the file already closed and gives 0 without touching the descriptor
   // number, which the system may have handed to another open by then.
   EXPECT_EQ(first->Close(), 0);
   // The Ref first still holds its File object here, so it is Close itself, not the object's
   // destruction, that frees the path.
   EXPECT_EQ(ClusterFileIO::OpenFile(path, O_RDWR, 0, second), 0);
   // Dropping the last reference closes the file and frees the path.
   second = Ref<File>();
   EXPECT_FALSE(ClusterFileIO::Get()->IsOpen(path));
   // A failed open leaves the path free.
   std::string missing = dir_ / "missing";
   EXPECT_EQ(ClusterFileIO::OpenFile(missing, O_RDONLY, 0, second), ENOENT);
   EXPECT_FALSE(ClusterFileIO::Get()->IsOpen(missing));
}

TEST_F(ClusterFileIOTest, ReadsAndWritesReportCountsAndErrnos) {
   std::string path = dir_.Write("four", "abcd");
   Ref<File> file;
   ASSERT_EQ(ClusterFileIO::OpenFile(path, O_RDWR, 0, file), 0);
   char buffer[10] = {};
   // Starting from 99 shows that ReadAll sets the count itself.
   uint32_t count = 99;
   // Ten bytes are asked of a four-byte file: reaching the end early is success, and only the
   // count of 4 tells the caller that the read was short.
   EXPECT_EQ(ClusterFileIO::ReadAll(*file, buffer, 10, count), 0);
   EXPECT_EQ(count, 4u);
   EXPECT_EQ(std::string(buffer, 4), "abcd");
   // A zero-length write has nothing to write and must give 0, not the EIO that stands for a
   // system write that made no progress.
   EXPECT_EQ(ClusterFileIO::WriteAll(*file, "x", 0), 0);
   // The read left the offset at 4. Going back to 1 makes the two bytes replace "bc", so "abcd"
   // becomes "aXYd" and the size stays 4; without the seek the file would grow to 6.
   EXPECT_EQ(ClusterFileIO::Seek(*file, 1, SEEK_SET), 0);
   EXPECT_EQ(ClusterFileIO::WriteAll(*file, "XY", 2), 0);
   ClusterFileIO::StatRecord record{};
   EXPECT_EQ(ClusterFileIO::Fstat(*file, record), 0);
   EXPECT_EQ(record.st_size, 4);
   // The injection is keyed by path although ReadAll is given only the open file. Its count of 1
   // makes a single call fail, and any errno other than EINTR must come back at once instead of
   // being retried.
   HostFs_InjectError(path.c_str(), HOSTFS_CALL_READ, EIO, 1);
   EXPECT_EQ(ClusterFileIO::ReadAll(*file, buffer, 1, count), EIO);
   file->Close();
   EXPECT_EQ(ReadFileText(path), "aXYd");
   EXPECT_EQ(ClusterFileIO::Mkdir(path, 0700), EEXIST);
   EXPECT_EQ(ClusterFileIO::Unlink(dir_ / "none"), ENOENT);
}

TEST_F(ClusterFileIOTest, InterruptedCallsAreRepeated) {
   std::string path = dir_.Write("f", "abcd");
   std::string dirPath = dir_ / "d";
   std::string renamed = dir_ / "g";
   // Every call kind fails with EINTR three times before it reaches the system.
   HostFs_InjectError(path.c_str(), HOSTFS_CALL_OPEN, EINTR, 3);
   Ref<File> file;
   ASSERT_EQ(ClusterFileIO::OpenFile(path, O_RDWR, 0, file), 0);
   struct Case {
      unsigned call;
      std::function<int()> run;
   };
   char buffer[4];
   uint32_t count = 0;
   ClusterFileIO::StatRecord record{};
   // The order of the first three cases matters: the read leaves the offset at 4, the seek returns
   // it to 0, and only then does the write replace "abcd" with "wxyz". Without the seek the file
   // would end as "abcdwxyz".
   std::vector<Case> cases = {
      {HOSTFS_CALL_READ, [&] { return ClusterFileIO::ReadAll(*file, buffer, 4, count); }},
      {HOSTFS_CALL_SEEK, [&] { return ClusterFileIO::Seek(*file, 0, SEEK_SET); }},
      {HOSTFS_CALL_WRITE, [&] { return ClusterFileIO::WriteAll(*file, "wxyz", 4); }},
      {HOSTFS_CALL_FSYNC, [&] { return ClusterFileIO::Fsync(*file); }},
      {HOSTFS_CALL_FSTAT, [&] { return ClusterFileIO::Fstat(*file, record); }},
      {HOSTFS_CALL_STAT, [&] { return ClusterFileIO::Stat(path, record); }},
   };
   for (const Case &c : cases) {
      // Each case is armed just before it runs, so three attempts are interrupted and the fourth
      // reaches the system. The call number is printed on failure to show which case broke.
      HostFs_InjectError(path.c_str(), c.call, EINTR, 3);
      EXPECT_EQ(c.run(), 0) << c.call;
   }
   file->Close();
   EXPECT_EQ(ReadFileText(path), "wxyz");
   HostFs_InjectError(dirPath.c_str(), HOSTFS_CALL_MKDIR, EINTR, 3);
   EXPECT_EQ(ClusterFileIO::Mkdir(dirPath, 0700), 0);
   // The rename is armed under the new path, not the old one, because that is the path this call's
   // injection is matched by.
   HostFs_InjectError(renamed.c_str(), HOSTFS_CALL_RENAME, EINTR, 3);
   EXPECT_EQ(ClusterFileIO::Rename(path, renamed), 0);
   HostFs_InjectError(renamed.c_str(), HOSTFS_CALL_UNLINK, EINTR, 3);
   EXPECT_EQ(ClusterFileIO::Unlink(renamed), 0);
}

TEST_F(ClusterFileIOTest, TheHostsExclusiveOpenHoldsAgainstAnotherProcessUntilItDies) {
   std::string path = dir_ / "locked";
   int ready[2];
   ASSERT_EQ(::pipe(ready), 0);
   pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      // The child opens through the host file system directly and not through the gate, so the
      // lock the parent meets is the host's alone.
      int fd = HostFs_Open(path.c_str(), O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666);
      char byte = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      ::pause();
      ::_exit(0);
   }
   ::close(ready[1]);
   char byte = 0;
   // This read blocks until the child has tried its open. The parent closed its own write end
   // first, so a child that died without reporting gives end of file and a failed assertion
   // instead of a hang.
   ASSERT_EQ(::read(ready[0], &byte, 1), 1);
   ::close(ready[0]);
   ASSERT_EQ(byte, 'y');
   Ref<File> file;
   // The path is not open in this process, so the first EBUSY can come only from the host. The
   // second attempt shows that a refusal does not change the answer while the child lives.
   EXPECT_EQ(ClusterFileIO::OpenFile(path, 0x10000202, 0, file), EBUSY);
   EXPECT_EQ(ClusterFileIO::OpenFile(path, 0x10000202, 0, file), EBUSY);
   ::kill(child, SIGKILL);
   int status = 0;
   ::waitpid(child, &status, 0);
   // This open has to follow waitpid: kill only sends the signal, and the lock may still be held
   // until the child has really ended.
   EXPECT_EQ(ClusterFileIO::OpenFile(path, 0x10000202, 0, file), 0);
}

}  // namespace
