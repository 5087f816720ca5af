#pragma once

// A simulated clock that several processes share through a mapped file, so that every agent of a
// test cluster, each in its own host, sees the same time and the same jumps when the test advances
// it. It plugs into the runtime's time seam like the in-process simulated clock.
//
// File layout (little-endian, 64 bytes): "RVKCLOCK", u32 version (1), u32 zero, u64 sequence,
// i64 monotonic microseconds, i64 wall microseconds, zero padding. The sequence is odd while a
// writer is busy; readers retry until they see the same even sequence before and after reading.
// Writers hold an exclusive flock on the file. The harness's command-line front writes the same
// layout.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tamsk/lib/brask/system/clock.h"

namespace Testing {
namespace Harness {

class HarnessError : public std::runtime_error {
public:
   using std::runtime_error::runtime_error;
};

// The variable through which the harness tells a process in a host where its cluster's clock is.
constexpr char kClockEnvironment[] = "RAVIK_HARNESS_CLOCK";

class MappedFileClock : public Brask::System::Clock {
public:
   // Makes a new clock file; fails if the path exists.
   static std::unique_ptr<MappedFileClock> Create(const std::string &path, int64_t monotonicMicros = 1000000,
                                                  int64_t wallMicros = 1700000000000000);
   // Maps an existing clock file.
   static std::unique_ptr<MappedFileClock> Open(const std::string &path);
   ~MappedFileClock() override;
   MappedFileClock(const MappedFileClock &) = delete;
   MappedFileClock &operator=(const MappedFileClock &) = delete;

   int64_t MonotonicMicros() override;
   int64_t WallMicros() override;
   bool IsSimulated() const override { return true; }

   // Both clocks move forward together, in every process that maps the file.
   void Advance(int64_t micros);
   // Steps only the wall clock.
   void SetWall(int64_t wallMicros);

   const std::string &Path() const { return _path; }

private:
   MappedFileClock(std::string path, int fd, void *map);
   struct Reading {
      int64_t monotonic;
      int64_t wall;
   };
   Reading Read() const;
   void Write(int64_t advance, const int64_t *wall);

   std::string _path;
   int _fd;
   unsigned char *_map;
   // A flock excludes other open files only, not other threads writing through this one.
   std::mutex _writeLock;
};

// Installs, for the rest of the process, the clock that RAVIK_HARNESS_CLOCK names; false when the
// variable is not set. A program run in a harness host calls this first thing in main.
bool InstallClockFromEnvironment();

}  // namespace Harness
}  // namespace Testing
