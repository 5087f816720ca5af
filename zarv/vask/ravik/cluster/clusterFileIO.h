#pragma once

// The one gate through which the cluster code opens and works on files: a path is open at most once
// through it at a time, so two parts of the agent never hold one file open together, and every
// system call is repeated while it is interrupted and reports its errno (0 for success) instead of
// throwing. Calls go to the host's file system (platform/hostfs), which passes the host's own open
// flag on.

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"

namespace Vask {
namespace Cluster {

class ClusterFileIO : public Brask::ObjectImpl {
public:
   using StatRecord = struct stat64;

   // One open descriptor. One thread at a time uses it; dropping the last reference closes it.
   class File : public Brask::ObjectImpl {
   public:
      File(int fd, const std::string &path, const Brask::Ref<ClusterFileIO> &owner);
      ~File() override;
      // close once (never repeated): its result, 0 or -1; already closed gives 0. The path is free
      // again in every case.
      int Close();
      int GetFd() const noexcept { return _fd; }
      const std::string &GetPath() const noexcept { return _path; }

   private:
      int _fd;
      std::string _path;
      Brask::Ref<ClusterFileIO> _owner;
   };

   ClusterFileIO();
   ~ClusterFileIO() override;

   // Makes the process-wide instance, replacing an earlier one.
   static void Init();
   // The process-wide instance; made on first use when Init has not run.
   static Brask::Ref<ClusterFileIO> Get();

   // 16 (EBUSY) while the exact path string is open through the gate, else open's errno.
   static int OpenFile(const std::string &path, int flags, int mode, Brask::Ref<File> &file);
   static int Stat(const std::string &path, StatRecord &record);
   static int Mkdir(const std::string &path, int mode);
   static int Unlink(const std::string &path);
   static int Rename(const std::string &oldPath, const std::string &newPath);
   static int Seek(File &file, uint64_t offset, int whence);
   static int Fsync(File &file);
   static int Fstat(File &file, StatRecord &record);
   // 0 also at end of file: count says how much was read.
   static int ReadAll(File &file, void *buffer, int32_t length, uint32_t &count);
   // 5 (EIO) when the system writes nothing.
   static int WriteAll(File &file, const void *buffer, int32_t length);

   bool IsOpen(const std::string &path);

private:
   int Open(const std::string &path, int flags, int mode, Brask::Ref<File> &file);
   void Release(const std::string &path);

   Brask::Ref<ZarvMutex> _lock;
   std::set<std::string> _openPaths;
};

}  // namespace Cluster
}  // namespace Vask
