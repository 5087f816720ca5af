// A scratch directory for one test, removed with everything in it afterwards.
#pragma once

#include <exception>
#include <ftw.h>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class TempDir {
public:
   TempDir() {
      char tmpl[] = "/tmp/ravikTestXXXXXX";
      path_ = mkdtemp(tmpl);
   }
   ~TempDir() {
      // Restore write access first, in case a test took it away.
      nftw(
         path_.c_str(),
         [](const char *p, const struct stat *sb, int type, struct FTW *) {
            if (type == FTW_D) chmod(p, sb->st_mode | S_IRWXU);
            return 0;
         },
         16, FTW_PHYS);
      nftw(
         path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
   }
   TempDir(const TempDir &) = delete;
   TempDir &operator=(const TempDir &) = delete;

   const std::string &path() const { return path_; }
   std::string operator/(const std::string &name) const { return path_ + "/" + name; }

   // Writes a file below the directory and returns its path.
   std::string Write(const std::string &name, const std::string &contents) const {
      std::string p = *this / name;
      FILE *f = fopen(p.c_str(), "wb");
      fwrite(contents.data(), 1, contents.size(), f);
      fclose(f);
      return p;
   }

private:
   std::string path_;
};

inline std::string ReadFileText(const std::string &path) {
   std::string out;
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) return out;
   char buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
   fclose(f);
   return out;
}

// Runs body on a thread of its own with a private mount namespace, so that it may mount freely
// while the rest of the process keeps its mounts; returns the body's result (0..99), or -1 where no
// namespace can be had (not root, or refused) or the body returned 100 or more. An exception of the
// body reaches the caller. A thread and not a forked child: the child of a process with other
// threads (a test's thread pool) inherits every lock one of them held at the fork, such as a log
// writer's, and would wait on it for ever.
inline int RunInMountNamespace(const std::function<int()> &body) {
   if (geteuid() != 0) return -1;
   int result = -1;
   std::exception_ptr failure;
   std::thread runner([&] {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
      try {
         result = body();
      } catch (...) {
         failure = std::current_exception();
      }
   });
   runner.join();
   if (failure) std::rethrow_exception(failure);
   return result >= 0 && result < 100 ? result : -1;
}
