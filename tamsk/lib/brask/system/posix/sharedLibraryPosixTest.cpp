/*
 * Runs the shared library class against the real loader. The zlib that the test program is linked
 * with serves as the library known to exist, so lookups can be compared with the address of
 * zlibVersion in the program itself. Failures are checked down to the exact exception text.
 */
#include "tamsk/lib/brask/system/posix/sharedLibraryPosix.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

TEST(SharedLibraryTest, EmptyPathIsTheRunningProgram) {
   Ref<SharedLibrary> program;
   GetSystemFactory()->CreateSharedLibrary("", &program);
   char exe[4096];
   ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
   ASSERT_GT(n, 0);
   EXPECT_EQ(program->GetPath(), std::string(exe, static_cast<size_t>(n)));

   void *handle = program->Load();
   // dlopen returns the same handle when the same object is opened again, so equality shows that
   // Load opened the program.
   EXPECT_EQ(handle, dlopen(nullptr, RTLD_NOW));
   // The program's scope reaches the libraries it was linked with.
   EXPECT_EQ(program->GetEntryPoint("zlibVersion"), reinterpret_cast<void *>(&zlibVersion));
}

TEST(SharedLibraryTest, LoadResolveUnload) {
   Dl_info info;
   // The loader itself tells which file holds zlibVersion, so the test needs no fixed library
   // path.
   ASSERT_NE(dladdr(reinterpret_cast<void *>(&zlibVersion), &info), 0);
   Ref<SharedLibrary> zlib;
   GetSystemFactory()->CreateSharedLibrary(info.dli_fname, &zlib);
   EXPECT_EQ(zlib->GetPath(), info.dli_fname);
   ASSERT_NE(zlib->Load(), nullptr);
   EXPECT_EQ(zlib->GetEntryPoint("zlibVersion"), reinterpret_cast<void *>(&zlibVersion));

   try {
      zlib->GetEntryPoint("NoSuchEntryPoint");
      ADD_FAILURE() << "missing symbol resolved";
   } catch (const NotFoundException &e) {
      EXPECT_STREQ(e.what(), "GetEntryPoint: entryPointName = NoSuchEntryPoint");
   }

   zlib->Unload();
   try {
      zlib->Unload();  // nothing loaded any more
      ADD_FAILURE() << "second unload succeeded";
   } catch (const SystemException &e) {
      EXPECT_STREQ(e.what(), "dlclose failed");
      // The loader reports failures as text and not as an errno value, hence the zero.
      EXPECT_EQ(e.GetError(), 0);
   }
}

TEST(SharedLibraryTest, MissingLibraryNamesPathAndLoaderText) {
   Ref<SharedLibrary> missing;
   GetSystemFactory()->CreateSharedLibrary("/nonexistent/libmissing.so", &missing);
   try {
      missing->Load();
      ADD_FAILURE() << "missing library loaded";
   } catch (const SystemException &e) {
      EXPECT_EQ(e.GetError(), 0);
      // The path appears twice: Load puts it in front, and the loader's own message starts with it
      // again.
      EXPECT_STREQ(e.what(),
                   "Failed to load /nonexistent/libmissing.so: /nonexistent/libmissing.so: cannot open "
                   "shared object file: No such file or directory");
   }
}

TEST(SharedLibraryTest, RelativePathIsTakenFromTheWorkingDirectory) {
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   // The file need not exist, as nothing is loaded here.
   SharedLibraryPosix library("plugins/libp.so");
   EXPECT_EQ(library.GetPath(), std::string(cwd) + "/plugins/libp.so");
}

}  // namespace
}  // namespace Brask::System
