/*
 * Checks the file calls against real files in temporary directories and against a pipe, covering
 * result codes, message texts, open actions, partial reads, unlinking and locking. The file tests
 * open a descriptor, act through it and then look at the file system or the returned counts. The
 * signal test instead puts a pipe end into a descriptor by hand, and it changes the process-wide
 * SIGALRM handler and interval timer, which it must put back before it ends.
 */
#include "lib/file/fileIO.h"
#include "lib/file/tempDirTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/time.h>
#include <thread>

TEST(FileIOResultTest, ErrnoMapping) {
   struct Case {
      int error;
      FileIOResult result;
   };
   // EPERM is listed to show that it stays a general error and is not folded into the permission
   // result as EACCES is.
   const Case cases[] = {
      {EFBIG, FILEIO_FILE_TOO_LARGE},  {ENAMETOOLONG, FILEIO_NAME_TOO_LONG},
      {EDQUOT, FILEIO_QUOTA_EXCEEDED}, {ENOSPC, FILEIO_NO_SPACE},
      {EACCES, FILEIO_NO_PERMISSION},  {EEXIST, FILEIO_EXISTS},
      {ENOENT, FILEIO_NOT_FOUND},      {EIO, FILEIO_ERROR},
      {EPERM, FILEIO_ERROR},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.result, FileIO_ErrnoToResult(c.error)) << strerror(c.error);
   }
}

TEST(FileIOResultTest, MessageTexts) {
   // Different identifiers, one English text.
   EXPECT_STREQ(strchr(FileIO_MsgError(FILEIO_NO_SPACE), ')'), strchr(FileIO_MsgError(FILEIO_QUOTA_EXCEEDED), ')'));
   EXPECT_STREQ("@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file", FileIO_MsgError(FILEIO_EOF));
   EXPECT_STREQ("@&!*@*@(msg.fileio.unknown)Unknown error", FileIO_MsgError((FileIOResult)13));
   // The end marker lies below 13 yet aborts, because it is a programming error rather than an
   // unknown code.
   EXPECT_DEATH(FileIO_MsgError(FILEIO_RESULT_END), "NOT_IMPLEMENTED");
}

TEST(FileIOTest, OpenActionsAndMissingFiles) {
   TempDir dir;
   FileIODescriptor fd;
   std::string path = dir / "f";
   EXPECT_EQ(FILEIO_NOT_FOUND, FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN));
   EXPECT_FALSE(FileIO_IsValid(&fd));
   // A null path gives the general error with EFAULT in errno, so the caller gets a result instead
   // of a crash.
   EXPECT_EQ(FILEIO_ERROR, FileIO_Open(&fd, nullptr, FILEIO_ACCESS_READ, FILEIO_OPEN));
   EXPECT_EQ(EFAULT, errno);

   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE));
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Write(&fd, "hello", 5, nullptr));
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Close(&fd));
   EXPECT_FALSE(FileIO_IsValid(&fd));

   EXPECT_EQ(FILEIO_EXISTS, FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_WRITE, FILEIO_OPEN_CREATE_SAFE));
   EXPECT_EQ(EEXIST, errno);

   // The file holds the five bytes written above, so a size of 0 proves that the open itself
   // emptied it.
   ASSERT_EQ(FILEIO_SUCCESS,
             FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE, FILEIO_OPEN_TRUNCATE));
   EXPECT_EQ(0, FileIO_GetSize(&fd));
   FileIO_Close(&fd);
}

TEST(FileIOTest, ReadStopsAtEndOfFileWithPartialCount) {
   TempDir dir;
   std::string path = dir.Write("f", std::string(40, 'x'));
   FileIODescriptor fd;
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN));
   char buf[100];
   size_t actual = 0;
   // The buffer asks for 100 bytes and the file has 40, so the result is end of file while actual
   // still reports the 40 bytes delivered.
   EXPECT_EQ(FILEIO_EOF, FileIO_Read(&fd, buf, sizeof buf, &actual));
   EXPECT_EQ(40u, actual);
   EXPECT_EQ(10, FileIO_Seek(&fd, 10, FILEIO_SEEK_BEGIN));
   // From offset 10 exactly 30 bytes remain. A request that is met in full succeeds even though it
   // ends at the end of the file.
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Read(&fd, buf, 30, &actual));
   EXPECT_EQ(30u, actual);
   uint64_t size = 0, allocated = 0;
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_GetAllocSize(&fd, &size, &allocated));
   EXPECT_EQ(40u, size);
   EXPECT_EQ(FILEIO_NOT_FOUND, FileIO_GetAllocSizeByPath((dir / "none").c_str(), &size, &allocated));
   FileIO_Close(&fd);
}

TEST(FileIOTest, DeleteOnOpenLeavesAnOpenFileWithoutName) {
   TempDir dir;
   std::string path = dir / "gone";
   FileIODescriptor fd;
   ASSERT_EQ(FILEIO_SUCCESS,
             FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_DELETE_ON_OPEN,
                         FILEIO_OPEN_CREATE));
   EXPECT_TRUE(FileIO_IsValid(&fd));
   // The name is already gone while the descriptor stays usable, as POSIX keeps an unlinked file
   // alive until its last descriptor closes.
   EXPECT_NE(0, access(path.c_str(), F_OK));
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Write(&fd, "abc", 3, nullptr));
   EXPECT_EQ(3, FileIO_GetSize(&fd));
   FileIO_Close(&fd);
}

TEST(FileIOTest, CloseAndUnlinkRemovesTheFile) {
   TempDir dir;
   std::string path = dir.Write("f", "x");
   FileIODescriptor fd;
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, path.c_str(), FILEIO_ACCESS_READ, FILEIO_OPEN));
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_CloseAndUnlink(&fd));
   EXPECT_NE(0, access(path.c_str(), F_OK));
}

static void OnAlarm(int) {}

// Writes 4 MiB into a pipe, far more than it holds by default, so the write has to block while a
// timer fires every 2 ms. One FileIO_Write call must still deliver the full count.
TEST(FileIOTest, WriteContinuesThroughSignalsAndShortWrites) {
   int fds[2];
   ASSERT_EQ(0, pipe(fds));
   struct sigaction sa = {};
   sa.sa_handler = OnAlarm;  // no SA_RESTART: blocked writes see EINTR
   struct sigaction old;
   sigaction(SIGALRM, &sa, &old);
   struct itimerval every = {{0, 2000}, {0, 2000}};
   setitimer(ITIMER_REAL, &every, nullptr);

   const size_t total = 4 << 20;
   std::string data(total, 'z');
   size_t received = 0;
   std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) != 0) {
         // A read interrupted by the timer returns -1. It is skipped and tried again, and the loop
         // ends when read returns 0.
         if (n > 0) received += (size_t)n;
      }
   });
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   fd.posix = fds[1];
   size_t written = 0;
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Write(&fd, data.data(), total, &written));
   struct itimerval off = {};
   // The timer stops before the old handler returns, since a late SIGALRM under the default action
   // would end the process.
   setitimer(ITIMER_REAL, &off, nullptr);
   sigaction(SIGALRM, &old, nullptr);
   // The reader sees end of file once the write end is closed, so closing after the join would
   // hang.
   close(fds[1]);
   reader.join();
   close(fds[0]);
   EXPECT_EQ(total, written);
   EXPECT_EQ(total, received);
}

TEST(FileIOTest, LockedOpenHoldsALockDirectoryUntilClose) {
   TempDir dir;
   std::string path = dir.Write("f", "x");
   FileIODescriptor fd;
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&fd, path.c_str(),
                                         FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_LOCKED, FILEIO_OPEN));
   EXPECT_NE(0u, fd.flags & FILEIO_ACCESS_ADVISORY_LOCK);
   EXPECT_EQ(0u, fd.flags & FILEIO_ACCESS_LOCKED);
   struct stat st;
   EXPECT_EQ(0, stat((path + ".lck").c_str(), &st));
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   // A second lock request on a descriptor that already holds a lock is refused, and the first
   // lock stays in place for the close below to release.
   EXPECT_EQ(FILEIO_LOCK_FAILED, FileIO_Lock(&fd, FILEIO_ACCESS_MANDATORY_REQUEST));
   EXPECT_EQ(FILEIO_SUCCESS, FileIO_Close(&fd));
   EXPECT_NE(0, stat((path + ".lck").c_str(), &st));
}
