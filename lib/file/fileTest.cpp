/*
 * Tests path splitting and joining, directory creation and deletion, copying, moving, attributes
 * and the random sleep against real files in scratch directories. Results that the library
 * allocates go into Owned, which frees them at the end of the scope. Deletion of a tree with an
 * undeletable entry needs a mount when run as root, so that test works through
 * RunInMountNamespace, which has a test of its own here. Tests that cannot get a namespace are
 * skipped, not failed.
 */
#include "lib/file/file.h"
#include "lib/file/tempDirTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Owns one string returned by the library. The overloaded & passes the inner pointer as an output
// argument and does not free an earlier value, so use each object for one result. Do not copy one,
// since both copies would free the same pointer.
struct Owned {
   char *p = nullptr;
   ~Owned() { free(p); }
   char **operator&() { return &p; }
   std::string str() const { return p == nullptr ? "<null>" : p; }
};

}  // namespace

TEST(FilePathTest, GetPathNameAndSplitName) {
   struct Case {
      const char *path, *dir, *base;
   };
   // A run of slashes between the parts disappears, a file directly under the root gets an empty
   // directory, and a trailing slash gives an empty base name.
   const Case cases[] = {
      {"/foo", "", "foo"}, {"a//b", "a", "b"}, {"foo", "", "foo"}, {"/a/b/", "/a/b", ""}, {"a/b/c", "a/b", "c"},
   };
   for (const Case &c : cases) {
      Owned dir, base;
      File_GetPathName(c.path, &dir, &base);
      EXPECT_EQ(c.dir, dir.str()) << c.path;
      EXPECT_EQ(c.base, base.str()) << c.path;
   }
   Owned vol, dir, base;
   // Unlike File_GetPathName, the directory part keeps its trailing slash here, so the three parts
   // put together give the path again.
   File_SplitName("/x/y.txt", &vol, &dir, &base);
   EXPECT_EQ("", vol.str());
   EXPECT_EQ("/x/", dir.str());
   EXPECT_EQ("y.txt", base.str());
}

TEST(FilePathTest, JoinStripAndReplace) {
   struct Case {
      const char *dir, *name, *joined;
   };
   const Case joins[] = {{"/a/", "/b", "/a/b"}, {"a", "b", "a/b"}, {"/", "x", "/x"}};
   for (const Case &c : joins) {
      Owned j;
      j.p = File_PathJoin(c.dir, c.name);
      EXPECT_EQ(c.joined, j.str());
   }
   Owned s;
   s.p = File_StripSlashes("/a/b//");
   EXPECT_EQ("/a/b", s.str());

   struct Rep {
      const char *path, *name, *ext, *result;
   };
   // A null name keeps the old base name, a null extension drops the old one, and an absolute name
   // replaces the whole path.
   const Rep reps[] = {
      {"/d/old.txt", "new", nullptr, "/d/new"},     {"/d/old.txt", "new", "log", "/d/new.log"},
      {"/d/old.txt", nullptr, "log", "/d/old.log"}, {"old.txt", "new", nullptr, "new"},
      {"/d/old.txt", "/abs", nullptr, "/abs"},
   };
   for (const Rep &r : reps) {
      Owned out;
      out.p = File_ReplaceBaseName(r.path, r.name, r.ext);
      EXPECT_EQ(r.result, out.str()) << r.path;
   }
   EXPECT_EQ(nullptr, File_ReplaceBaseName("/d/x", nullptr, nullptr));
}

TEST(FilePathTest, FullPathResolvesTheExistingAncestor) {
   TempDir dir;
   ASSERT_EQ(0, mkdir((dir / "real").c_str(), 0755));
   ASSERT_EQ(0, symlink((dir / "real").c_str(), (dir / "link").c_str()));
   Owned full;
   // The link is resolved because it exists; "missing//leaf" does not, so it is appended as
   // written, double slash included.
   full.p = File_FullPath((dir / "link/missing//leaf").c_str());
   Owned realDir;
   // The expected path is resolved too, since the scratch directory may itself lie behind a
   // symbolic link.
   realDir.p = realpath((dir / "real").c_str(), nullptr);
   EXPECT_EQ(realDir.str() + "/missing//leaf", full.str());

   Owned existing;
   // The ".." is taken from the link's target: link leads to real, its parent is the scratch
   // directory, and real is found there.
   existing.p = File_FullPath((dir / "link/../real").c_str());
   EXPECT_EQ(realDir.str(), existing.str());
}

TEST(FileDirectoryTest, HierarchyReportsTopmostCreated) {
   TempDir dir;
   ASSERT_EQ(0, mkdir((dir / "a").c_str(), 0755));
   Owned top;
   // Only "a" exists, so b and c are created and the topmost new directory is a/b.
   EXPECT_TRUE(File_CreateDirectoryHierarchy((dir / "a/b/c").c_str(), &top));
   EXPECT_EQ(dir / "a/b", top.str());
   EXPECT_TRUE(File_IsDirectory((dir / "a/b/c").c_str()));

   Owned none;
   // With nothing left to create the call still succeeds, and the output stays null to say that
   // there is nothing to undo.
   EXPECT_TRUE(File_CreateDirectoryHierarchy((dir / "a/b/c/").c_str(), &none));
   EXPECT_EQ(nullptr, none.p);

   dir.Write("file", "x");
   Owned failed;
   EXPECT_FALSE(File_CreateDirectoryHierarchy((dir / "file/sub").c_str(), &failed));
   EXPECT_EQ(ENOTDIR, errno);
   EXPECT_FALSE(File_CreateDirectory((dir / "file").c_str()));
   EXPECT_EQ(ENOTDIR, errno);
   EXPECT_TRUE(File_CreateDirectory((dir / "a").c_str()));
}

TEST(FileDirectoryTest, DeletingRemovesLinksNotTheirTargets) {
   // The targets live in a second scratch directory, so a deletion that followed a link would
   // destroy files outside the tree, and the contents checks would notice.
   TempDir outside;
   std::string target = outside.Write("keep.txt", "precious");
   ASSERT_EQ(0, mkdir((outside / "keepDir").c_str(), 0755));
   outside.Write("keepDir/inner.txt", "also precious");

   TempDir dir;
   ASSERT_EQ(0, symlink(target.c_str(), (dir / "fileLink").c_str()));
   EXPECT_EQ(0, File_Unlink((dir / "fileLink").c_str()));
   EXPECT_EQ("precious", ReadFileText(target));
   EXPECT_EQ(-1, File_Unlink((dir / "fileLink").c_str()));
   EXPECT_EQ(ENOENT, errno);
   EXPECT_EQ(0, File_UnlinkIfExists((dir / "fileLink").c_str()));

   std::string tree = dir / "tree";
   ASSERT_EQ(0, mkdir(tree.c_str(), 0755));
   ASSERT_EQ(0, symlink(target.c_str(), (tree + "/fileLink").c_str()));
   ASSERT_EQ(0, symlink((outside / "keepDir").c_str(), (tree + "/dirLink").c_str()));
   EXPECT_TRUE(File_DeleteDirectoryTree(tree.c_str()));
   EXPECT_FALSE(File_Exists(tree.c_str()));
   EXPECT_EQ("precious", ReadFileText(target));
   EXPECT_EQ("also precious", ReadFileText(outside / "keepDir/inner.txt"));
}

// Builds tree/{a.txt, sub/b.txt, stuck/c.txt} where stuck/c.txt cannot be deleted, deletes the
// tree and reports what is left as a bit set: 1 tree, 2 a.txt, 4 sub, 8 stuck/c.txt, 16 result.
static int DeleteTreeWithStuckFile(const std::string &base) {
   std::string tree = base + "/tree";
   mkdir(tree.c_str(), 0755);
   mkdir((tree + "/sub").c_str(), 0755);
   mkdir((tree + "/stuck").c_str(), 0755);
   fclose(fopen((tree + "/a.txt").c_str(), "w"));
   fclose(fopen((tree + "/sub/b.txt").c_str(), "w"));
   // A failed mount answers 101, which RunInMountNamespace turns into -1, and the calling test
   // then skips.
   if (geteuid() == 0) {
      // Root ignores permissions; a mount point cannot be removed by anyone.
      if (mount("none", (tree + "/stuck").c_str(), "tmpfs", 0, nullptr) != 0) return 101;
   }
   // Created after the mount, so for root it lies inside the tmpfs. For other users the directory
   // loses write permission only afterwards, because creating the file needs it.
   fclose(fopen((tree + "/stuck/c.txt").c_str(), "w"));
   if (geteuid() != 0) chmod((tree + "/stuck").c_str(), 0555);
   int ok = File_DeleteDirectoryTree(tree.c_str());
   int left = (access(tree.c_str(), F_OK) == 0 ? 1 : 0) | (access((tree + "/a.txt").c_str(), F_OK) == 0 ? 2 : 0) |
              (access((tree + "/sub").c_str(), F_OK) == 0 ? 4 : 0) | (ok ? 16 : 0);
   // Root can delete c.txt from the tmpfs, so bit 8 stands for the mount point itself here; for
   // other users it stands for the file.
   if (geteuid() == 0) {
      left |= access((tree + "/stuck").c_str(), F_OK) == 0 ? 8 : 0;
      umount((tree + "/stuck").c_str());
   } else {
      left |= access((tree + "/stuck/c.txt").c_str(), F_OK) == 0 ? 8 : 0;
   }
   return left;
}

// The helper the tests that mount use: a lock another thread holds when the body starts is only
// waited for (a forked child would inherit it held by no one, for ever), and the body's mounts stay
// its own.
TEST(RunInMountNamespaceTest, TheBodyWaitsOutALockHeldAtItsStartAndItsMountsStayItsOwn) {
   TempDir dir;
   const std::string shown = dir.Write("shown", "theirs");
   const std::string cover = dir.Write("cover", "ours");
   std::mutex lock;
   std::atomic<bool> taken{false};
   std::atomic<bool> bodyStarted{false};
   std::thread holder([&] {
      std::lock_guard<std::mutex> hold(lock);
      taken = true;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // The holder lets go once the body has started. Where no namespace can be had the body never
      // runs, and the 60 second limit is what lets the join below finish.
      while (!bodyStarted && std::chrono::steady_clock::now() < end) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   });
   // Without this wait the body could take the lock first and the test would prove nothing.
   while (!taken) {
      std::this_thread::yield();
   }
   int rc = RunInMountNamespace([&] {
      bodyStarted = true;
      std::lock_guard<std::mutex> hold(lock);
      // Bind-mounts cover over shown, so reading shown inside the namespace gives "ours". A
      // refusal answers 100, which arrives as -1 and skips the test.
      if (mount(cover.c_str(), shown.c_str(), nullptr, MS_BIND, nullptr) != 0) return 100;
      return ReadFileText(shown) == "ours" ? 0 : 1;
   });
   holder.join();
   if (rc < 0) GTEST_SKIP() << "needs root and a mount namespace";
   EXPECT_EQ(0, rc);
   EXPECT_EQ("theirs", ReadFileText(shown));
}

TEST(FileDirectoryTest, TreeDeletionGoesOnPastAnUndeletableFile) {
   TempDir dir;
   // A tree that does not exist counts as deleted.
   EXPECT_TRUE(File_DeleteDirectoryTree((dir / "missing").c_str()));
   int left = geteuid() == 0 ? RunInMountNamespace([&] { return DeleteTreeWithStuckFile(dir.path()); })
                             : DeleteTreeWithStuckFile(dir.path());
   if (left < 0) GTEST_SKIP() << "no mount namespace here";
   EXPECT_EQ(1 | 8, left);  // top and the stuck file kept, the rest gone, result false
}

TEST(FileDirectoryTest, ListingSkipsDotsAndRepeatsOfUnconvertibleNames) {
   TempDir dir;
   dir.Write("a", "");
   dir.Write("b", "");
   // Neither byte is valid UTF-8, and both names convert to the same three replacement characters.
   // Four entries therefore give a count of 3.
   dir.Write("\xff", "");
   dir.Write("\xfe", "");
   char **names = nullptr;
   int count = File_ListDirectory(dir.path().c_str(), &names);
   ASSERT_EQ(3, count);
   std::set<std::string> seen;
   for (int i = 0; i < count; i++) {
      seen.insert(names[i]);
      free(names[i]);
   }
   free(names);
   EXPECT_EQ((std::set<std::string>{"a", "b", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}), seen);
   EXPECT_EQ(-1, File_ListDirectory((dir / "none").c_str(), nullptr));
   EXPECT_EQ(ENOENT, errno);
}

TEST(FileCopyTest, CopyMoveAndReplace) {
   TempDir dir;
   std::string big(20000, 'q');
   std::string src = dir.Write("src", big);
   std::string dst = dir / "dst";
   EXPECT_TRUE(File_Copy(src.c_str(), dst.c_str(), false));
   EXPECT_EQ(big, ReadFileText(dst));
   EXPECT_FALSE(File_Copy(src.c_str(), dst.c_str(), false));
   // Five bytes go over 20000, so any old content left behind would show after "short".
   dir.Write("src2", "short");
   EXPECT_TRUE(File_Copy((dir / "src2").c_str(), dst.c_str(), true));
   EXPECT_EQ("short", ReadFileText(dst));
   EXPECT_FALSE(File_Copy((dir / "none").c_str(), dst.c_str(), true));

   int renamed = 0;
   EXPECT_TRUE(File_Move(dst.c_str(), (dir / "moved").c_str(), &renamed));
   EXPECT_TRUE(renamed);
   EXPECT_FALSE(File_Exists(dst.c_str()));

   std::string old = dir.Write("old", "old");
   // The two modes differ on purpose: the replaced file must have the new contents but keep the
   // old mode, 0640.
   chmod(old.c_str(), 0640);
   std::string fresh = dir.Write("new", "new");
   chmod(fresh.c_str(), 0600);
   EXPECT_TRUE(File_Replace(old.c_str(), fresh.c_str()));
   EXPECT_EQ("new", ReadFileText(old));
   struct stat st;
   ASSERT_EQ(0, stat(old.c_str(), &st));
   EXPECT_EQ(0640u, st.st_mode & 0777);
   EXPECT_FALSE(File_Exists(fresh.c_str()));
}

TEST(FileAttributesTest, TypesSizesAndSpace) {
   TempDir dir;
   std::string f = dir.Write("f", "12345");
   FileData data;
   ASSERT_EQ(0, FileAttributes(f.c_str(), &data));
   EXPECT_EQ(FILE_TYPE_REGULAR, data.fileType);
   EXPECT_EQ(5u, data.fileSize);
   EXPECT_EQ(5, File_GetSize(f.c_str()));
   EXPECT_EQ(-1, File_GetSize((dir / "none").c_str()));
   // The error number is the return value itself here, while File_GetSize answers -1.
   EXPECT_EQ(ENOENT, FileAttributes((dir / "none").c_str(), nullptr));
   ASSERT_EQ(0, symlink(f.c_str(), (dir / "l").c_str()));
   EXPECT_TRUE(File_IsSymLink((dir / "l").c_str()));
   EXPECT_FALSE(File_IsSymLink(f.c_str()));
   EXPECT_TRUE(File_IsDirectory(dir.path().c_str()));

   // With false a missing path still gets an answer; with true the same path gives the error
   // value.
   EXPECT_NE((uint64_t)-1, File_GetFreeSpace((dir / "no/such/place").c_str(), false));
   EXPECT_EQ((uint64_t)-1, File_GetFreeSpace((dir / "no/such/place").c_str(), true));
   EXPECT_GT(File_GetCapacity(dir.path().c_str()), 0u);
}

TEST(FileSleeperTest, SleepsWithinItsRange) {
   // Equal bounds leave one possible value; the loop below checks that draws from 1 to 4 stay
   // within both ends.
   EXPECT_EQ(3u, FileSleeper(3, 3));
   for (int i = 0; i < 5; i++) {
      uint32_t ms = FileSleeper(1, 4);
      EXPECT_GE(ms, 1u);
      EXPECT_LE(ms, 4u);
   }
}
