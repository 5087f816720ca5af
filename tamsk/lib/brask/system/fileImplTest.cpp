/*
 * Tests the file classes, the file handle, the error mapping and the readers and writers against
 * real files in a temporary directory. The fixture compares the number of open descriptors before
 * and after a test, so a leaked handle fails the test that caused it. Some tests change
 * process-wide state such as the working directory, and one forks a child to run with fewer
 * rights.
 */
#include "tamsk/lib/brask/system/fileImpl.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/fileHandleImpl.h"
#include "tamsk/lib/brask/system/fileIOError.h"
#include "tamsk/lib/brask/system/posix/fileReaderPosix.h"
#include "tamsk/lib/brask/system/posix/fileWriterPosix.h"
#include "tamsk/lib/brask/system/processUtil.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

// Counts the entries of /proc/self/fd, leaving out "." and "..". The descriptor opened for this
// listing is counted too, but that is so on both calls and cancels out when they are compared.
int CountOpenDescriptors() {
   int count = 0;
   DIR *dir = ::opendir("/proc/self/fd");
   while (struct dirent *entry = ::readdir(dir)) {
      count += entry->d_name[0] != '.';
   }
   ::closedir(dir);
   return count;
}

// Every test of this file must give back the descriptors it opened.
class FileTest : public ::testing::Test {
protected:
   void SetUp() override { fds = CountOpenDescriptors(); }
   // Runs after the test body, so the Refs local to a test have already let go of their files.
   void TearDown() override { EXPECT_EQ(CountOpenDescriptors(), fds); }

   Ref<File> Make(const std::string &path) {
      Ref<File> f;
      GetSystemFactory()->CreateFile(path, &f);
      return f;
   }
   // Cuts the temporary directory and its slash from the front, so "/t/sub/x.d" becomes "sub/x.d"
   // when the directory is "/t".
   std::vector<std::string> Names(const std::vector<Ref<File>> &files) {
      std::vector<std::string> names;
      for (const auto &f : files) {
         names.push_back(f->GetPath().substr(dir.path().size() + 1));
      }
      return names;
   }

   int fds = 0;
   TempDir dir;
};

TEST_F(FileTest, PathsTempSiblingsAndDelete) {
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   // The working directory is right only while the object is built; it is put back before the path
   // is checked, which shows that the path was fixed at construction.
   ASSERT_EQ(chdir(dir.path().c_str()), 0);
   Ref<File> relative = Make("data.bin");
   ASSERT_EQ(chdir(cwd), 0);
   EXPECT_EQ(relative->GetPath(), dir / "data.bin");
   EXPECT_FALSE(relative->Exists());

   Ref<File> temp = relative->CreateTempFile();
   ASSERT_TRUE(temp);
   // rfind with position 0 can match only at the start, so this checks that the temporary name
   // begins with the original path.
   EXPECT_EQ(temp->GetPath().rfind(dir / "data.bin", 0), 0u) << temp->GetPath();
   EXPECT_NE(temp->GetPath(), relative->GetPath());
   EXPECT_TRUE(temp->Exists());
   EXPECT_EQ(ReadFileText(temp->GetPath()), "");
   EXPECT_TRUE(temp->Delete());
   EXPECT_FALSE(temp->Exists());
   // The file is already gone: deleting it again answers false and does not throw.
   EXPECT_FALSE(temp->Delete());

   EXPECT_THROW(Make(dir.path())->Delete(), InvalidArgumentException);
   // The parent directory does not exist, so no temporary file can be made.
   EXPECT_THROW(Make(dir / "missing/x")->CreateTempFile(), SystemException);
}

TEST_F(FileTest, NamesOfPaths) {
   // Covers the edges of splitting: two dots, a leading dot, a dot only in the directory, the
   // root, a top-level name, and a trailing slash, which leaves an empty name.
   struct Case {
      const char *path, *dirName, *name, *stem, *extension, *child, *parent;
   } cases[] = {
      {"/a/b.tar.gz", "/a", "b.tar.gz", "b.tar", "gz", "/a/b.tar.gz/x", "/a"},
      {"/a/.profile", "/a", ".profile", "", "profile", "/a/.profile/x", "/a"},
      {"/a.d/b", "/a.d", "b", "b", "", "/a.d/b/x", "/a.d"},
      {"/", "", "", "", "", "//x", "/"},
      {"/etc", "", "etc", "etc", "", "/etc/x", "/"},
      {"/tmp/d/", "/tmp/d", "", "", "", "/tmp/d//x", "/tmp/d"},
   };
   for (const Case &c : cases) {
      Ref<File> f = Make(c.path);
      SCOPED_TRACE(c.path);
      EXPECT_EQ(f->GetPath(), c.path);
      EXPECT_EQ(f->GetDirectoryPath(), c.dirName);
      EXPECT_EQ(f->GetName(), c.name);
      EXPECT_EQ(f->GetNameWithoutExtension(), c.stem);
      if (std::string(c.path) != "/tmp/d/") {
         EXPECT_EQ(f->GetExtension(), c.extension);
      }
      // GetChild puts in its slash without looking at the end of the path, hence "//x" for the
      // root.
      EXPECT_EQ(f->GetChild("x")->GetPath(), c.child);
      EXPECT_EQ(f->GetParent()->GetPath(), c.parent);
      EXPECT_TRUE(f->IsAbsolute());
   }
}

TEST_F(FileTest, RelativePathIsMadeAbsolute) {
   // Remembered because the working directory belongs to the whole process and other tests share
   // it.
   std::string cwd = GetCurrentDirectory();
   SetCurrentDirectory(dir.path().c_str());
   Ref<File> f = Make("data/x.log");
   std::string expected = dir.path() + "/data/x.log";
   EXPECT_EQ(f->GetPath(), expected);
   EXPECT_EQ(f->GetDirectoryPath(), dir.path() + "/data");
   EXPECT_EQ(f->GetName(), "x.log");
   // The stored path is absolute by now, yet the answer is still about the given "data/x.log".
   EXPECT_FALSE(f->IsAbsolute());

   // A rename to a relative path stores the resolved absolute place.
   dir.Write("a.txt", "x");
   Ref<File> a = Make("a.txt");
   EXPECT_TRUE(a->Rename("b.txt"));
   EXPECT_EQ(a->GetPath(), dir / "b.txt");
   // The rename replaced the stored path but not the given one.
   EXPECT_FALSE(a->IsAbsolute());
   SetCurrentDirectory(cwd.c_str());
}

TEST_F(FileTest, QueriesAndDirectoryChanges) {
   std::string plain = dir.Write("p.txt", "12345");
   Ref<File> f = Make(plain);
   EXPECT_TRUE(f->Exists());
   EXPECT_FALSE(f->IsDirectory());
   EXPECT_EQ(f->GetSize(), 5);
   EXPECT_FALSE(f->CreateDirectory(false));  // a plain file is in the way
   EXPECT_EQ(ReadFileText(plain), "12345");
   EXPECT_THROW(f->DeleteDirectory(), InvalidArgumentException);
   EXPECT_THROW(f->DeleteDirectoryTree(), InvalidArgumentException);
   // A missing path is not a directory either, so it is refused as an argument and does not answer
   // false.
   EXPECT_THROW(Make(dir / "missing")->DeleteDirectory(), InvalidArgumentException);

   Ref<File> d = Make(dir / "a.d");
   EXPECT_TRUE(d->CreateDirectory(false));
   // The directory exists by now, which counts as success.
   EXPECT_TRUE(d->CreateDirectory(false));
   // A directory has no extension even when its name has a dot, but the name without extension
   // looks only at the string and still drops ".d".
   EXPECT_EQ(d->GetExtension(), "");
   EXPECT_EQ(d->GetNameWithoutExtension(), "a");
   EXPECT_THROW(d->Delete(), InvalidArgumentException);
   EXPECT_TRUE(Make(dir / "deep/er/est")->CreateDirectory(true));
   EXPECT_TRUE(Make(dir / "deep")->DeleteDirectoryTree());
   EXPECT_TRUE(d->DeleteDirectory());
   EXPECT_TRUE(f->Delete());
   EXPECT_FALSE(f->Exists());
   // With the file gone the simple queries answer -1 and the epoch, while the owner and the real
   // path throw.
   EXPECT_EQ(f->GetSize(), -1);
   EXPECT_EQ(f->GetModificationTime().ToMicros(), 0);
   EXPECT_THROW(f->GetOwner(), FileIONotFoundException);
   EXPECT_THROW(f->GetRealPath(), SystemException);
}

TEST_F(FileTest, OwnerFallsBackToTheUserId) {
   std::string plain = dir.Write("p.txt", "");
   // Only root may give a file to another user, so the test is skipped for anyone else.
   if (::geteuid() != 0) {
      GTEST_SKIP() << "changing the owner needs root";
   }
   ASSERT_EQ(::chown(plain.c_str(), 54321, 54321), 0);
   // Expects no account with this id on the machine, so that the number itself comes back.
   EXPECT_EQ(Make(plain)->GetOwner(), "54321");
   ASSERT_EQ(::chown(plain.c_str(), 0, 0), 0);
   EXPECT_EQ(Make(plain)->GetOwner(), "root");
}

TEST_F(FileTest, MoveSiblingLinkAndTemporaryFile) {
   Ref<File> f = Make(dir.Write("a.log", "x"));
   // A name given alone replaces the whole "a.log" and its extension is not carried over; an
   // extension given alone keeps the stem "a".
   EXPECT_EQ(f->GetSibling("b", "")->GetPath(), dir / "b");
   EXPECT_EQ(f->GetSibling("", "gz")->GetPath(), dir / "a.gz");
   EXPECT_EQ(f->GetSibling("/abs/c", "txt")->GetPath(), "/abs/c.txt");
   EXPECT_THROW(f->GetSibling("", ""), InvalidArgumentException);

   EXPECT_TRUE(f->CreateSymlink(dir / "link", false));
   Ref<File> other = Make(dir.Write("other", "y"));
   EXPECT_FALSE(other->CreateSymlink(dir / "link", false));
   // The refused call must leave the first link in place, still leading to the text of a.log.
   EXPECT_EQ(ReadFileText(dir / "link"), "x");
   EXPECT_TRUE(other->CreateSymlink(dir / "link", true));
   EXPECT_EQ(ReadFileText(dir / "link"), "y");
   EXPECT_TRUE(Make(dir / "link")->IsSymlink());

   Ref<File> moved = f->Move(dir / "moved.log");
   ASSERT_TRUE(moved);
   EXPECT_EQ(moved->GetPath(), dir / "moved.log");
   // Move does not touch the object it is called on, which goes on naming the old place.
   EXPECT_EQ(f->GetPath(), dir / "a.log");
   // Nothing is left at the old path, so the second move fails and the Ref is empty.
   EXPECT_FALSE(f->Move(dir / "again.log"));

   Ref<File> temp = moved->CreateTempFile();
   EXPECT_EQ(temp->GetName().rfind("moved.log", 0), 0u);
   EXPECT_EQ(temp->GetSize(), 0);
   EXPECT_GT(moved->GetCapacity(), 0u);
   // Checks only that the call does not throw, since a full disk may rightly answer 0.
   moved->GetFreeSpace();
}

TEST_F(FileTest, ListDirectoryCountsAndStops) {
   // An empty directory counts 0, so "." and ".." are not passed to the callback.
   EXPECT_EQ(File::ListDirectory(dir.path(), [](const char *) { return ListDirectoryAction::Continue; }), 0);
   for (const char *n : {"a", "b", "c", "d"}) {
      dir.Write(n, "");
   }
   int calls = 0;
   // The callback stops on its third call, and the index of that name is 2.
   EXPECT_EQ(File::ListDirectory(
                dir.path(),
                [&](const char *) { return ++calls == 3 ? ListDirectoryAction::Stop : ListDirectoryAction::Continue; }),
             2);
   EXPECT_EQ(File::ListDirectory(dir / "missing", [](const char *) { return ListDirectoryAction::Continue; }), -1);
   // Calling an empty std::function throws, and the exception has to pass through
   // File::ListDirectory. The directory must hold a file, or the callback would not be called at
   // all.
   EXPECT_THROW(File::ListDirectory(dir.path(), File::ListCallback()), std::bad_function_call);

   std::deque<Ref<File>> out;
   std::unique_ptr<Exception> error;
   // The trailing slash must not be doubled when the names are joined to it.
   Make(dir.path() + "/")->ListDirectory(2, out, error);
   ASSERT_EQ(out.size(), 2u);
   EXPECT_EQ(out[0]->GetPath().find("//"), std::string::npos);
   out.clear();
   // A limit of -1 lists all four files.
   Make(dir.path())->ListDirectory(-1, out, error);
   EXPECT_EQ(out.size(), 4u);
   EXPECT_FALSE(error);
}

TEST_F(FileTest, FindPatternsCaseAndBounds) {
   for (const char *n : {"a.log", "catalog", "log", "B.LOG"}) {
      dir.Write(n, "");
   }
   Ref<File> d = Make(dir.path());
   std::vector<Ref<File>> out;
   // Without FindCaseSensitive "*.LOG" finds both spellings; "catalog" and "log" have no dot and
   // stay out.
   d->Find({"*.LOG"}, 0, -1, out);
   std::vector<std::string> names = Names(out);
   std::sort(names.begin(), names.end());
   EXPECT_EQ(names, (std::vector<std::string>{"B.LOG", "a.log"}));
   out.clear();
   d->Find({"*.LOG"}, FindCaseSensitive, -1, out);
   EXPECT_EQ(Names(out), (std::vector<std::string>{"B.LOG"}));
   out.clear();
   // Only the file called exactly "log" may match, because a pattern covers the whole name.
   d->Find({"log"}, 0, -1, out);
   EXPECT_EQ(Names(out), (std::vector<std::string>{"log"}));
   out.clear();
   d->Find({"*"}, 0, 1, out);
   EXPECT_EQ(out.size(), 1u);
   out.clear();
   // A limit of 0 is valid and finds nothing, in contrast to -1 for no limit.
   d->Find({"*"}, 0, 0, out);
   EXPECT_TRUE(out.empty());

   EXPECT_THROW(d->Find({}, 0, -1, out), InvalidArgumentException);
   // One empty pattern is enough to refuse the whole search, even beside a usable one.
   EXPECT_THROW(d->Find({"*", ""}, 0, -1, out), InvalidArgumentException);
   // The plain file is refused although the limit is 0, because the arguments are checked first.
   EXPECT_THROW(Make(dir / "log")->Find({"*"}, 0, 0, out), InvalidArgumentException);
}

TEST_F(FileTest, FindRecursiveDirectoriesFirst) {
   ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
   ASSERT_EQ(::mkdir((dir / "sub/x.d").c_str(), 0755), 0);
   dir.Write("sub/deep.x", "");
   dir.Write("top.x", "");
   // A link back into the same tree: following it would list the contents of sub twice.
   ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "link.x").c_str()), 0);
   Ref<File> d = Make(dir.path());

   std::vector<Ref<File>> out;
   d->Find({"*.x"}, 0, -1, out);
   EXPECT_EQ(out.size(), 2u);  // top.x, link.x: no descent
   out.clear();
   d->Find({"*.x", "*.d"}, FindRecursive, -1, out);
   // Sorted before comparing, since the order in which a directory lists its entries is not fixed.
   std::vector<std::string> names = Names(out);
   std::sort(names.begin(), names.end());
   // The link is a result but never entered: sub is listed once, through its own name.
   EXPECT_EQ(names, (std::vector<std::string>{"link.x", "sub/deep.x", "sub/x.d", "top.x"}));
   out.clear();
   d->Find({"*.x", "*.d"}, FindRecursive | FindDirectoriesFirst, -1, out);
   names = Names(out);
   ASSERT_EQ(names.size(), 4u);
   // Only the division between directories and files is promised, so the first two names are
   // sorted by themselves. The link counts as a directory because IsDirectory follows it.
   std::vector<std::string> directories(names.begin(), names.begin() + 2);
   std::sort(directories.begin(), directories.end());
   EXPECT_EQ(directories, (std::vector<std::string>{"link.x", "sub/x.d"}));
   out.clear();
   // The plain files top.x and sub/deep.x drop out although "*" matches them.
   d->Find({"*"}, FindRecursive | FindDirectoriesOnly, -1, out);
   names = Names(out);
   std::sort(names.begin(), names.end());
   EXPECT_EQ(names, (std::vector<std::string>{"link.x", "sub", "sub/x.d"}));
}

// Root lists every directory, so the search runs in a child that is nobody.
TEST_F(FileTest, FindThrowsTheListingFailureOnlyWhenNothingMatched) {
   // The child may run as another user and must still be able to list this directory and create a
   // file in it.
   ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
   // Mode 0 makes the listing of this subdirectory fail with EACCES, for its owner too unless that
   // is root.
   ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0), 0);
   // Giving up root cannot be undone in the same process, so it happens in a child. The child
   // leaves through _exit, which skips destructors and keeps it from removing the temporary
   // directory under the parent; its exit code tells which step failed.
   pid_t child = ::fork();
   if (child == 0) {
      // The group goes first, because after setuid the process would no longer be allowed to
      // change it.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
         ::_exit(10);
      }
      Ref<File> d = Make(dir.path());
      std::vector<Ref<File>> out;
      try {
         d->Find({"*.none"}, FindRecursive, -1, out);
         ::_exit(11);
      } catch (const SystemException &e) {
         if (e.GetError() != EACCES) {
            ::_exit(12);
         }
      }
      // Now one entry matches while the closed directory still fails, so Find must return the
      // match and keep quiet about the error.
      int fd = ::open((dir / "hit.none").c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
      try {
         d->Find({"*.none"}, FindRecursive, -1, out);
      } catch (...) {
         ::_exit(13);
      }
      ::_exit(out.size() == 1 ? 0 : 14);
   }
   int status = 0;
   ASSERT_EQ(::waitpid(child, &status, 0), child);
   // A child killed by a signal has no exit code to compare, so this is checked first.
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileTest, ErrnoAndResultMapping) {
   try {
      ThrowFileIOErrno("/var/x", ENOENT);
   } catch (const FileIONotFoundException &e) {
      EXPECT_EQ(e.GetFileName(), "/var/x");
      EXPECT_EQ(e.GetReason(), "Could not find file ");
      // The reason ends in a space and " : " follows it, which is why two spaces stand before the
      // colon.
      EXPECT_STREQ(e.what(), "Could not find file  : /var/x");
   }
   EXPECT_THROW(ThrowFileIOErrno("p", EPERM), FileIOPermissionDeniedException);
   EXPECT_THROW(ThrowFileIOErrno("p", EACCES), FileIOPermissionDeniedException);
   EXPECT_THROW(ThrowFileIOErrno("p", EEXIST), FileIOAlreadyExistsException);
   EXPECT_THROW(ThrowFileIOErrno("p", ENOSPC), FileIONoSpaceException);
   EXPECT_THROW(ThrowFileIOErrno("p", ENOLCK), FileIOLockFailedException);
   // Neither value has a file exception of its own. A FileIOException would land in the first
   // handler and fail the test; the expected SystemException carries the errno value unchanged.
   for (int e : {EINTR, EIO}) {
      try {
         ThrowFileIOErrno("p", e);
      } catch (const FileIOException &) {
         ADD_FAILURE() << e;
      } catch (const SystemException &s) {
         EXPECT_EQ(s.GetError(), e);
      }
   }
   EXPECT_NO_THROW(ThrowFileIOResult(0, "p"));
   // 5 is the end-of-file code, which returns just as success does.
   EXPECT_NO_THROW(ThrowFileIOResult(5, "p"));
   try {
      ThrowFileIOResult(9, "p");
   } catch (const FileIOException &e) {
      // Comparing the type ids rules out the more specific exceptions, which a handler for
      // FileIOException would also catch.
      EXPECT_EQ(typeid(e), typeid(FileIOException));
      EXPECT_STREQ(e.what(), "Unkown file io error : p");
   }
   EXPECT_THROW(ThrowFileIOResult(3, "p"), FileIOAlreadyExistsException);
   EXPECT_THROW(ThrowFileIOResult(4, "p"), FileIOLockFailedException);
   EXPECT_THROW(ThrowFileIOResult(6, "p"), FileIONotFoundException);
   EXPECT_THROW(ThrowFileIOResult(7, "p"), FileIOPermissionDeniedException);
   EXPECT_THROW(ThrowFileIOResult(10, "p"), FileIONoSpaceException);
   // Result 2 is the generic error, whose exception is built from errno, so errno gets a known
   // failure first.
   errno = EIO;
   EXPECT_THROW(ThrowFileIOResult(2, "p"), SystemException);

   // The clone is held through the base class but must throw as the type it was copied from.
   // Throwing it twice shows that it stays usable, the second time caught as the more general file
   // exception.
   std::unique_ptr<Exception> clone(FileIONoSpaceException("p", "No space left ").Clone());
   EXPECT_THROW(clone->Throw(), FileIONoSpaceException);
   EXPECT_THROW(clone->Throw(), FileIOException);
}

TEST_F(FileTest, HandleOpenReadWriteSeek) {
   Ref<FileHandle> h;
   GetSystemFactory()->CreateFileHandle(dir / "h", &h);
   EXPECT_FALSE(h->IsOpen());
   // Action 0 opens only an existing file, and action 3 on the next line then creates it.
   EXPECT_THROW(h->Open(0, FILEIO_ACCESS_READ), FileIONotFoundException);
   h->Open(3, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE);
   EXPECT_TRUE(h->IsOpen());
   EXPECT_EQ(h->Write("hello", 5), 5);
   EXPECT_EQ(h->Seek(0, 2), 5);
   EXPECT_EQ(h->GetSize(), 5);
   // The position was at the end after the write, so it is moved to 1 to leave "ello" for the
   // read.
   EXPECT_EQ(h->Seek(1, 0), 1);
   char buffer[16];
   EXPECT_EQ(h->Read(buffer, sizeof buffer), 4);  // short at the end
   EXPECT_EQ(std::string(buffer, 4), "ello");
   // At the end of the file a handle answers 0, where the Reader in the next test answers -1.
   EXPECT_EQ(h->Read(buffer, sizeof buffer), 0);
   EXPECT_TRUE(h->Truncate(2));
   EXPECT_TRUE(h->Sync());
   EXPECT_FALSE(h->Close());  // false means closed fine
   EXPECT_FALSE(h->IsOpen());

   Ref<FileHandle> again;
   GetSystemFactory()->CreateFileHandle(dir / "h", &again);
   try {
      // Action 3 insists on creating the file, and the first handle has already done so. The
      // failed open must leave the handle fit for the Open that follows.
      again->Open(3, FILEIO_ACCESS_READ);
      ADD_FAILURE();
   } catch (const FileIOAlreadyExistsException &e) {
      EXPECT_EQ(std::string(e.what()), "File already exists  : " + (dir / "h"));
   }
   // Left open on purpose: the last reference must close it (the fixture counts descriptors).
   again->Open(0, FILEIO_ACCESS_READ);
   // Sees the length set by Truncate through the other handle.
   EXPECT_EQ(again->GetSize(), 2);
}

TEST_F(FileTest, FileWriterAndReader) {
   Ref<Writer> w;
   std::string path = dir / "w.log";
   ::umask(022);
   // The mode is octal text. The umask of 022 removes write access for group and others, which 640
   // does not grant, so the file ends up with exactly 0640.
   GetSystemFactory()->CreateFileWriter(path, "640", false, &w);
   struct stat st;
   ASSERT_EQ(::stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0640u);
   w->Write("abc", 3);
   // A length of 0 or less writes nothing, so no "zzz" shows up in the final text.
   w->Write("zzz", 0);
   w->Write("zzz", -1);
   w->Flush();
   w->Close();
   // Closing twice and flushing after the close must both do nothing and not throw.
   w->Close();
   w->Flush();  // closed: nothing
   GetSystemFactory()->CreateFileWriter(path, "644x", true, &w);
   w->Write("def", 3);
   // Dropped without Close: the text must reach the file through the release of the last reference
   // alone. The result "abcdef" also shows that the earlier text was kept.
   w.Reset();
   EXPECT_EQ(ReadFileText(path), "abcdef");
   try {
      GetSystemFactory()->CreateFileWriter(dir / "bad", "9", false, &w);
      ADD_FAILURE();
   } catch (const InvalidArgumentException &e) {
      EXPECT_STREQ(e.what(), "Failed to parse log file mode '9' (must contain only octal digits)");
   }
   // The mode is parsed before the file is opened, so a bad one leaves no file behind.
   EXPECT_FALSE(Make(dir / "bad")->Exists());

   Ref<Reader> r;
   GetSystemFactory()->CreateFileReader(path, &r);
   char buffer[4];
   // Six bytes through a buffer of four give 4, then 2, then -1 for the end.
   EXPECT_EQ(r->Read(buffer, 4), 4);
   EXPECT_EQ(r->Read(buffer, 4), 2);
   EXPECT_EQ(r->Read(buffer, 4), -1);
   r->Close();
   r->Close();
   try {
      GetSystemFactory()->CreateFileReader(dir / "missing", &r);
      ADD_FAILURE();
   } catch (const FileIONotFoundException &e) {
      EXPECT_EQ(e.GetFileName(), dir / "missing");
   }

   // A pipe cannot be synchronised; flushing it is silent.
   int pipeFds[2];
   ASSERT_EQ(::pipe(pipeFds), 0);
   // Opening this path gives the writer a descriptor of its own on the pipe, so both original ends
   // are still closed separately below.
   std::string pipePath = "/proc/self/fd/" + std::to_string(pipeFds[1]);
   GetSystemFactory()->CreateFileWriter(pipePath, "", true, &w);
   w->Write("p", 1);
   EXPECT_NO_THROW(w->Flush());
   w.Reset();
   ::close(pipeFds[0]);
   ::close(pipeFds[1]);
}

TEST_F(FileTest, ConsoleReaderCloseKeepsStandardInput) {
   Ref<Reader> r;
   GetSystemFactory()->CreateConsoleReader(&r);
   r->Close();
   r.Reset();
   // F_GETFD fails only when the descriptor is not open, so this shows that closing the console
   // reader left descriptor 0 alone.
   EXPECT_NE(::fcntl(0, F_GETFD), -1);
   Ref<Writer> w;
   GetSystemFactory()->CreateErrorWriter(&w);
   w->Write("", 0);
   GetSystemFactory()->CreateConsoleWriter(&w);
   // Standard output must survive in the same way, or the fixture's descriptor count would come
   // out one short.
   w->Close();
}

}  // namespace
}  // namespace Brask::System
