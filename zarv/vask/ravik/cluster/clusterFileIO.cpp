#include "zarv/vask/ravik/cluster/clusterFileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/hostfs/hostfs.h"
#include "tamsk/lib/brask/main/exception.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

std::mutex g_instanceLock;
Brask::Ref<ClusterFileIO> g_instance;

// Repeats the call while it fails with EINTR; 0 or the errno.
template <class Call>
int Retry(Call call) {
   while (call() < 0) {
      if (errno != EINTR) {
         return errno;
      }
   }
   return 0;
}

}  // namespace

ClusterFileIO::File::File(int fd, const std::string &path, const Brask::Ref<ClusterFileIO> &owner)
    : _fd(fd), _path(path), _owner(owner) {}

ClusterFileIO::File::~File() {
   if (_fd >= 0) {
      Close();
   }
}

int ClusterFileIO::File::Close() {
   if (_fd < 0) {
      return 0;
   }
   int result = HostFs_Close(_fd);
   if (result != 0 && ClusterLogger()->level >= kLogVerbose) {
      LogCluster(kLogVerbose, "ClusterFileIO::File::Close of %1 returned error %2 - still closed", _path,
                 Brask::SystemErrorText(errno));
   }
   _fd = -1;
   _owner->Release(_path);
   return result;
}

ClusterFileIO::ClusterFileIO() : _lock(Brask::MakeRef<ZarvMutex>("fileIOLock", 1)) {}

ClusterFileIO::~ClusterFileIO() = default;

void ClusterFileIO::Init() {
   Brask::Ref<ClusterFileIO> fresh(new ClusterFileIO());
   std::lock_guard<std::mutex> hold(g_instanceLock);
   g_instance.Swap(fresh);
}

Brask::Ref<ClusterFileIO> ClusterFileIO::Get() {
   std::lock_guard<std::mutex> hold(g_instanceLock);
   if (!g_instance) {
      g_instance = Brask::Ref<ClusterFileIO>(new ClusterFileIO());
   }
   return g_instance;
}

bool ClusterFileIO::IsOpen(const std::string &path) {
   ZarvMutexHold hold(_lock.GetPtr());
   return _openPaths.count(path) != 0;
}

void ClusterFileIO::Release(const std::string &path) {
   ZarvMutexHold hold(_lock.GetPtr());
   _openPaths.erase(path);
}

int ClusterFileIO::Open(const std::string &path, int flags, int mode, Brask::Ref<File> &file) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (!_openPaths.insert(path).second) {
         LogCluster(kLogError, "ClusterFileIO::OpenFile: %1 is already open", path);
         return EBUSY;
      }
   }
   int fd = -1;
   int error = Retry([&] { return fd = HostFs_Open(path.c_str(), flags, static_cast<mode_t>(mode)); });
   if (error != 0) {
      Release(path);
      return error;
   }
   file = Brask::Ref<File>(new File(fd, path, Brask::Ref<ClusterFileIO>(this)));
   return 0;
}

int ClusterFileIO::OpenFile(const std::string &path, int flags, int mode, Brask::Ref<File> &file) {
   return Get()->Open(path, flags, mode, file);
}

int ClusterFileIO::Stat(const std::string &path, StatRecord &record) {
   return Retry([&] { return HostFs_Stat(path.c_str(), &record); });
}

int ClusterFileIO::Mkdir(const std::string &path, int mode) {
   return Retry([&] { return HostFs_Mkdir(path.c_str(), static_cast<mode_t>(mode)); });
}

int ClusterFileIO::Unlink(const std::string &path) {
   return Retry([&] { return HostFs_Unlink(path.c_str()); });
}

int ClusterFileIO::Rename(const std::string &oldPath, const std::string &newPath) {
   return Retry([&] { return HostFs_Rename(oldPath.c_str(), newPath.c_str()); });
}

int ClusterFileIO::Seek(File &file, uint64_t offset, int whence) {
   return Retry([&] { return HostFs_Lseek(file.GetFd(), static_cast<off64_t>(offset), whence) < 0 ? -1 : 0; });
}

int ClusterFileIO::Fsync(File &file) {
   return Retry([&] { return HostFs_Fsync(file.GetFd()); });
}

int ClusterFileIO::Fstat(File &file, StatRecord &record) {
   return Retry([&] { return HostFs_Fstat(file.GetFd(), &record); });
}

int ClusterFileIO::ReadAll(File &file, void *buffer, int32_t length, uint32_t &count) {
   count = 0;
   auto *bytes = static_cast<uint8_t *>(buffer);
   while (static_cast<int64_t>(count) < length) {
      ssize_t n = HostFs_Read(file.GetFd(), bytes + count, static_cast<size_t>(length - static_cast<int32_t>(count)));
      if (n > 0) {
         count += static_cast<uint32_t>(n);
      } else if (n == 0) {
         return 0;
      } else if (errno != EINTR) {
         return errno;
      }
   }
   return 0;
}

int ClusterFileIO::WriteAll(File &file, const void *buffer, int32_t length) {
   if (length <= 0) {
      return 0;
   }
   const auto *bytes = static_cast<const uint8_t *>(buffer);
   int32_t done = 0;
   while (done < length) {
      ssize_t n = HostFs_Write(file.GetFd(), bytes + done, static_cast<size_t>(length - done));
      if (n > 0) {
         done += static_cast<int32_t>(n);
      } else if (n == 0) {
         return EIO;
      } else if (errno != EINTR) {
         return errno;
      }
   }
   return 0;
}

}  // namespace Cluster
}  // namespace Vask
