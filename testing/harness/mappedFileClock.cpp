#include "testing/harness/mappedFileClock.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Testing {
namespace Harness {

namespace {

constexpr char kMagic[8] = {'R', 'V', 'K', 'C', 'L', 'O', 'C', 'K'};
constexpr uint32_t kVersion = 1;
constexpr size_t kSize = 64;
constexpr size_t kVersionOffset = 8;
constexpr size_t kSequenceOffset = 16;
constexpr size_t kMonotonicOffset = 24;
constexpr size_t kWallOffset = 32;

template <typename T>
std::atomic_ref<T> At(unsigned char *map, size_t offset) {
   return std::atomic_ref<T>(*reinterpret_cast<T *>(map + offset));
}

[[noreturn]] void Fail(const std::string &what, int error) { throw HarnessError(what + ": " + std::strerror(error)); }

class FileLock {
public:
   explicit FileLock(int fd) : _fd(fd) {
      while (::flock(_fd, LOCK_EX) != 0) {
         if (errno != EINTR) {
            Fail("clock file lock", errno);
         }
      }
   }
   ~FileLock() { ::flock(_fd, LOCK_UN); }
   FileLock(const FileLock &) = delete;
   FileLock &operator=(const FileLock &) = delete;

private:
   int _fd;
};

}  // namespace

MappedFileClock::MappedFileClock(std::string path, int fd, void *map)
    : _path(std::move(path)), _fd(fd), _map(static_cast<unsigned char *>(map)) {}

MappedFileClock::~MappedFileClock() {
   ::munmap(_map, kSize);
   ::close(_fd);
}

std::unique_ptr<MappedFileClock> MappedFileClock::Create(const std::string &path, int64_t monotonicMicros,
                                                         int64_t wallMicros) {
   // Written whole under a temporary name and renamed, so no reader ever maps a half-made file.
   const std::string temporary = path + ".new";
   int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
   if (fd < 0) {
      Fail("cannot create " + temporary, errno);
   }
   unsigned char image[kSize] = {};
   std::memcpy(image, kMagic, sizeof kMagic);
   std::memcpy(image + kVersionOffset, &kVersion, sizeof kVersion);
   std::memcpy(image + kMonotonicOffset, &monotonicMicros, sizeof monotonicMicros);
   std::memcpy(image + kWallOffset, &wallMicros, sizeof wallMicros);
   const bool written = ::write(fd, image, kSize) == static_cast<ssize_t>(kSize);
   const int error = errno;
   ::close(fd);
   if (!written) {
      ::unlink(temporary.c_str());
      Fail("cannot write " + temporary, error);
   }
   if (::link(temporary.c_str(), path.c_str()) != 0) {
      const int linkError = errno;
      ::unlink(temporary.c_str());
      Fail("cannot create " + path, linkError);
   }
   ::unlink(temporary.c_str());
   return Open(path);
}

std::unique_ptr<MappedFileClock> MappedFileClock::Open(const std::string &path) {
   int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      Fail("cannot open clock file " + path, errno);
   }
   struct stat st;
   if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kSize)) {
      ::close(fd);
      throw HarnessError(path + " is not a clock file (too short)");
   }
   void *map = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
   if (map == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      Fail("cannot map " + path, error);
   }
   uint32_t version = 0;
   std::memcpy(&version, static_cast<unsigned char *>(map) + kVersionOffset, sizeof version);
   if (std::memcmp(map, kMagic, sizeof kMagic) != 0 || version != kVersion) {
      ::munmap(map, kSize);
      ::close(fd);
      throw HarnessError(path + " is not a clock file");
   }
   return std::unique_ptr<MappedFileClock>(new MappedFileClock(path, fd, map));
}

MappedFileClock::Reading MappedFileClock::Read() const {
   for (unsigned spins = 0;; spins++) {
      const uint64_t before = At<uint64_t>(_map, kSequenceOffset).load(std::memory_order_acquire);
      if (before % 2 == 0) {
         Reading r{At<int64_t>(_map, kMonotonicOffset).load(std::memory_order_relaxed),
                   At<int64_t>(_map, kWallOffset).load(std::memory_order_relaxed)};
         std::atomic_thread_fence(std::memory_order_acquire);
         if (At<uint64_t>(_map, kSequenceOffset).load(std::memory_order_relaxed) == before) {
            return r;
         }
      }
      if (spins > 64) {
         ::sched_yield();  // the writer is another process that may have lost its processor
      }
   }
}

void MappedFileClock::Write(int64_t advance, const int64_t *wall) {
   std::lock_guard<std::mutex> threads(_writeLock);
   FileLock lock(_fd);
   auto sequence = At<uint64_t>(_map, kSequenceOffset);
   auto monotonic = At<int64_t>(_map, kMonotonicOffset);
   auto wallTime = At<int64_t>(_map, kWallOffset);
   const uint64_t s = sequence.load(std::memory_order_relaxed);
   sequence.store(s + 1, std::memory_order_relaxed);
   std::atomic_thread_fence(std::memory_order_release);
   monotonic.store(monotonic.load(std::memory_order_relaxed) + advance, std::memory_order_relaxed);
   wallTime.store(wall != nullptr ? *wall : wallTime.load(std::memory_order_relaxed) + advance,
                  std::memory_order_relaxed);
   sequence.store(s + 2, std::memory_order_release);
}

int64_t MappedFileClock::MonotonicMicros() { return Read().monotonic; }

int64_t MappedFileClock::WallMicros() { return Read().wall; }

void MappedFileClock::Advance(int64_t micros) { Write(micros, nullptr); }

void MappedFileClock::SetWall(int64_t wallMicros) { Write(0, &wallMicros); }

bool InstallClockFromEnvironment() {
   const char *path = ::getenv(kClockEnvironment);
   if (path == nullptr || *path == '\0') {
      return false;
   }
   // Never freed: timer threads may read the clock up to the last moment of the process.
   static MappedFileClock *installed = nullptr;
   installed = MappedFileClock::Open(path).release();
   Brask::System::SetClockForTest(installed);
   return true;
}

}  // namespace Harness
}  // namespace Testing
