// The host file system's exclusive open and its leases between hosts, the injected errors and the
// held writes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/hostfs/hostfs.h"

namespace {

class HostFsTest : public testing::Test {
public:
   void SetUp() override {
      char pattern[] = "/tmp/hostfsTest.XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      dir_ = pattern;
      path_ = dir_ + "/f";
   }
   void TearDown() override {
      while (!holders_.empty()) {
         Kill(holders_.back());
      }
      HostFs_ClearErrors();
      HostFs_SetTestHost(nullptr, nullptr);
      HostFs_SetTestStepHook(nullptr, nullptr);
      HostFs_SetTestClock(nullptr, 0, 0);
      std::filesystem::remove_all(dir_);
   }
   // Calls from now on come from the named host, whose exclusive opens are listed as the host's
   // own are, in a directory of a directory that its first open makes.
   std::string Registry(const std::string &host) const { return dir_ + "/hostfs/" + host; }
   void AsHost(const std::string &host) { HostFs_SetTestHost(host.c_str(), Registry(host).c_str()); }
   // A host's clocks: its monotonic clock reads the test's time plus the offset, which never
   // steps; its wall clock the same until it steps at stepAt.
   struct HostClock {
      int64_t offset = 0;
      int64_t stepAt = std::numeric_limits<int64_t>::max();
      int64_t step = 0;
   };
   // Every host's clocks at the test's time t.
   void At(int64_t t) {
      for (const char *host : {"host-1", "host-2", "host-3"}) {
         At(host, t);
      }
   }
   // One host's clocks at t: the others stand where they were (a host stopped, or a slow clock).
   void At(const std::string &host, int64_t t) {
      const HostClock &clock = clocks_[host];
      const int64_t monotonic = kBase + clock.offset + t;
      HostFs_SetTestClock(host.c_str(), monotonic, monotonic + (t >= clock.stepAt ? clock.step : 0));
   }
   int Renew(const std::string &host) {
      AsHost(host);
      return HostFs_RenewLeases();
   }
   bool Writes(int fd) { return HostFs_Write(fd, "w", 1) == 1; }
   // Every I/O call on the descriptor but a write, which would change the file, succeeds (at its
   // end, so that the next write appends); or every one, a write included, fails with EIO.
   static bool CallsGoOn(int fd) {
      char byte;
      struct stat64 st {};
      return HostFs_Lseek(fd, 0, SEEK_END) >= 0 && HostFs_Read(fd, &byte, 1) == 0 && HostFs_Fsync(fd) == 0 &&
             HostFs_Fstat(fd, &st) == 0;
   }
   static bool CallsFail(int fd) {
      char byte;
      struct stat64 st {};
      // The write last: made once the loss is known, it does not reach the file.
      const std::vector<std::function<long()>> calls = {
         [&] { return static_cast<long>(HostFs_Fstat(fd, &st)); },
         [&] { return static_cast<long>(HostFs_Read(fd, &byte, 1)); },
         [&] { return static_cast<long>(HostFs_Lseek(fd, 0, SEEK_END)); },
         [&] { return static_cast<long>(HostFs_Fsync(fd)); },
         [&] { return static_cast<long>(HostFs_Write(fd, "w", 1)); },
      };
      for (const auto &call : calls) {
         errno = 0;
         if (call() != -1 || errno != EIO) {
            return false;
         }
      }
      return true;
   }
   // What a failed call left: the names of the files beside the file and its record.
   std::string Leftovers() const {
      std::string names;
      for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
         const std::string name = entry.path().filename();
         if (name != "f" && name != ".f.hostfs-lease" && name != "hostfs") {
            names += names.empty() ? name : " " + name;
         }
      }
      return names;
   }
   // A process of the host running one of the helper cases below on the file; it reports on
   // descriptor 3 that it got where it was to ('1'). Its pid (killed at the end), -1 if it did not.
   pid_t Spawn(const std::string &helper, const std::string &host) {
      int pipe[2];
      if (::pipe(pipe) != 0) {
         return -1;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, pipe[1], 3);
      std::string filter = "--gtest_filter=" + helper;
      char *argv[] = {const_cast<char *>("/proc/self/exe"), filter.data(), nullptr};
      std::string file = "HOSTFS_TEST_FILE=" + path_, name = "HOSTFS_TEST_HOST=" + host,
                  list = "HOSTFS_TEST_REGISTRY=" + Registry(host);
      char *envp[] = {file.data(), name.data(), list.data(), nullptr};
      pid_t child = -1;
      const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, envp);
      posix_spawn_file_actions_destroy(&actions);
      ::close(pipe[1]);
      char ready = 0;
      const bool ok = spawned == 0 && ::read(pipe[0], &ready, 1) == 1 && ready == '1';
      ::close(pipe[0]);
      if (spawned == 0) {
         holders_.push_back(child);
      }
      return ok ? child : -1;
   }
   // A holder process of host-1 (HostFsHolder below) holding the file, stopped.
   pid_t SpawnStoppedHolder() {
      const pid_t holder = Spawn("HostFsHolder.HoldsTheFileUntilKilled", "host-1");
      if (holder > 0) {
         ::kill(holder, SIGSTOP);
      }
      return holder;
   }
   void Kill(pid_t holder) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      holders_.erase(std::remove(holders_.begin(), holders_.end(), holder), holders_.end());
   }
   // A new directory, every host's clocks at 0, and the file held by host-1; -1 if it is not.
   int FreshHeldFile() {
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      At(0);
      AsHost("host-1");
      return OpenExclusive();
   }
   int OpenExclusive() { return HostFs_Open(path_.c_str(), O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666); }
   // An exclusive open from the host that fails with EBUSY (the descriptor is closed when it does not).
   bool BusyFor(const std::string &host) {
      AsHost(host);
      errno = 0;
      int fd = OpenExclusive();
      if (fd >= 0) {
         HostFs_Close(fd);
      }
      return fd < 0 && errno == EBUSY;
   }
   static constexpr int64_t kBase = 1800000000LL * 1000000;
   std::map<std::string, HostClock> clocks_;
   std::vector<pid_t> holders_;
   std::string dir_;
   std::string path_;
};

TEST_F(HostFsTest, ExclusiveOpenConflictsUntilTheHolderCloses) {
   int first = HostFs_Open(path_.c_str(), O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666);
   ASSERT_GE(first, 0);
   // The flag is the host's own: the file is opened read-write, not with some kernel flag.
   EXPECT_EQ(::fcntl(first, F_GETFL) & O_ACCMODE, O_RDWR);
   errno = 0;
   EXPECT_EQ(HostFs_Open(path_.c_str(), O_RDWR | HOSTFS_O_EXCLUSIVE_LOCK, 0), -1);
   EXPECT_EQ(errno, EBUSY);
   // A plain open takes no lock and is not refused.
   int plain = HostFs_Open(path_.c_str(), O_RDONLY, 0);
   EXPECT_GE(plain, 0);
   EXPECT_EQ(HostFs_Close(plain), 0);
   EXPECT_EQ(HostFs_Close(first), 0);
   int again = HostFs_Open(path_.c_str(), O_RDWR | HOSTFS_O_EXCLUSIVE_LOCK, 0);
   EXPECT_GE(again, 0);
   HostFs_Close(again);
}

constexpr int64_t kSecond = 1000000;
constexpr int64_t kLease = HOSTFS_LEASE_SECONDS * kSecond;
constexpr int64_t kRenew = HOSTFS_RENEW_SECONDS * kSecond;

// A host that stops renewing (frozen whole, its holder with it) loses the lock to the next host
// that opens the file once the lease time has passed; the data stays, and every I/O call of the old
// holder fails with EIO from then on, its close included in freeing nothing of the new holder's.
TEST_F(HostFsTest, AnotherHostTakesTheLockOnceTheHoldersHostStopsRenewing) {
   At(0);
   AsHost("host-1");
   const int old = OpenExclusive();
   ASSERT_GE(old, 0);
   ASSERT_EQ(HostFs_Write(old, "list", 4), 4);
   EXPECT_TRUE(BusyFor("host-2"));
   At(kLease - 1);
   EXPECT_TRUE(BusyFor("host-2")) << "the lease has not run out";

   At(kLease);
   AsHost("host-2");
   const int taken = OpenExclusive();
   ASSERT_GE(taken, 0) << "errno " << errno;
   char data[8] = {};
   EXPECT_EQ(HostFs_Read(taken, data, sizeof data), 4);
   EXPECT_EQ(std::string(data), "list");

   char byte = 'x';
   struct stat64 record {};
   errno = 0;
   EXPECT_EQ(HostFs_Write(old, &byte, 1), -1);
   EXPECT_EQ(errno, EIO);
   errno = 0;
   EXPECT_EQ(HostFs_Lseek(old, 0, SEEK_SET), -1);
   EXPECT_EQ(errno, EIO);
   EXPECT_EQ(HostFs_Read(old, &byte, 1), -1);
   EXPECT_EQ(HostFs_Fsync(old), -1);
   EXPECT_EQ(HostFs_Fstat(old, &record), -1);
   EXPECT_EQ(HostFs_Close(old), 0);

   // The new holder's host renews: the lock stands for it however long, against every host.
   for (int64_t at = kLease; at <= 4 * kLease; at += kRenew) {
      At(at);
      AsHost("host-2");
      EXPECT_EQ(HostFs_RenewLeases(), 1);
      EXPECT_TRUE(BusyFor("host-1"));
      EXPECT_TRUE(BusyFor("host-3"));
   }
   EXPECT_EQ(HostFs_Write(taken, "more", 4), 4);
   EXPECT_EQ(HostFs_Close(taken), 0);
   EXPECT_FALSE(BusyFor("host-3")) << "closed, the lock is free at once";
}

// In a process that HostFsTest::Spawn started: the file its environment names, calls made from
// now on as the host named there; NULL in any other.
const char *SpawnedFile() {
   const char *path = std::getenv("HOSTFS_TEST_FILE");
   const char *host = std::getenv("HOSTFS_TEST_HOST");
   const char *registry = std::getenv("HOSTFS_TEST_REGISTRY");
   if (path == nullptr || host == nullptr || registry == nullptr) {
      return nullptr;
   }
   HostFs_SetTestHost(host, registry);
   return path;
}

// The holder process of a test host, started by the test below from this program: holds the file
// named in its environment as the host named there, stopped or not, until it is killed.
TEST(HostFsHolder, HoldsTheFileUntilKilled) {
   const char *path = SpawnedFile();
   if (path == nullptr) {
      GTEST_SKIP() << "run by the test of a stopped holder only";
   }
   const int fd = HostFs_Open(path, O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666);
   // Descriptor 3 is the test's pipe, apart from the output of the test program.
   const char ready = fd >= 0 ? '1' : '0';
   (void)!::write(3, &ready, 1);
   for (;;) {
      ::pause();
   }
}

// The host renews its locks, not the holder: a holder that is stopped keeps the lock as long as
// its host renews, and once it has ended the host's renewal frees it.
TEST_F(HostFsTest, AStoppedHolderKeepsTheLockWhileItsHostRenews) {
   At(0);
   const std::string registry = Registry("host-1");
   const pid_t holder = SpawnStoppedHolder();
   ASSERT_GT(holder, 0);

   for (int64_t at = 0; at <= 5 * kLease; at += kRenew) {
      At(at);
      AsHost("host-1");
      EXPECT_EQ(HostFs_RenewLeases(), 1) << "at " << at / kSecond << " s";
      EXPECT_TRUE(BusyFor("host-2")) << "at " << at / kSecond << " s";
   }
   EXPECT_TRUE(BusyFor("host-1")) << "its own host's other processes are refused too";

   Kill(holder);
   AsHost("host-1");
   EXPECT_EQ(HostFs_RenewLeases(), 0);
   EXPECT_TRUE(std::filesystem::is_empty(registry)) << "the ended holder's lock is forgotten";
   EXPECT_FALSE(BusyFor("host-2"));
}

// A lapse is judged by each host's own monotonic clock: the taker's time since it saw the record
// change, the holder's since its host renewed. The hosts' clocks may be far apart and their wall
// clocks may step (one host's, or the machine's for every host): a renewing holder keeps its lock,
// and a silent one keeps it until a lease time of the taker's clock after its last renewal, when
// its own calls fail too.
TEST_F(HostFsTest, LeasesAreJudgedByEachHostsOwnMonotonicClock) {
   constexpr int64_t kHour = 3600 * kSecond;
   constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
   struct Case {
      const char *name;
      HostClock holder, taker;
   } cases[] = {
      {"holder's clocks 60 s ahead", {60 * kSecond, kNever, 0}, {}},
      {"holder's clocks 60 s behind", {-60 * kSecond, kNever, 0}, {}},
      {"taker's wall clock steps forward", {}, {0, 10 * kSecond, kHour}},
      {"taker's wall clock steps back", {}, {0, 10 * kSecond, -kHour}},
      {"holder's wall clock steps forward", {0, 10 * kSecond, kHour}, {}},
      {"holder's wall clock steps back", {0, 10 * kSecond, -kHour}, {}},
      {"the machine's wall clock steps forward", {0, 10 * kSecond, kHour}, {0, 10 * kSecond, kHour}},
      {"the machine's wall clock steps back", {0, 10 * kSecond, -kHour}, {0, 10 * kSecond, -kHour}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      clocks_["host-1"] = c.holder;
      clocks_["host-2"] = c.taker;
      At(0);
      AsHost("host-1");
      const int held = OpenExclusive();
      ASSERT_GE(held, 0);
      ASSERT_TRUE(Writes(held));
      constexpr int64_t kLast = 30 * kSecond;
      for (int64_t at = 0; at <= kLast; at += kRenew) {
         At(at);
         EXPECT_EQ(Renew("host-1"), 1);
         EXPECT_TRUE(BusyFor("host-2")) << "renewed, at " << at / kSecond << " s";
         EXPECT_TRUE(Writes(held)) << "at " << at / kSecond << " s";
      }
      At(kLast + kLease - 1);
      EXPECT_TRUE(BusyFor("host-2")) << "silent for just under a lease time";
      EXPECT_TRUE(Writes(held)) << "its own lease has not run out";
      At(kLast + kLease);
      errno = 0;
      EXPECT_FALSE(Writes(held)) << "its own host has not renewed it for a lease time";
      EXPECT_EQ(errno, EIO);
      AsHost("host-2");
      const int taken = OpenExclusive();
      EXPECT_GE(taken, 0) << "a lease time of the taker's clock after the last renewal; errno " << errno;
      char data[2] = {};
      EXPECT_EQ(HostFs_Read(taken, data, sizeof data), 2);
      EXPECT_EQ(std::string(data, 2), "ww");
      HostFs_Close(taken);
      HostFs_Close(held);
      clocks_.clear();
   }
}

// A host's renewer watches the other hosts' records beside its own leases, as a host reads the
// others' heartbeats: a process of the host that opens a silent holder's file for the first time
// takes it a lease time after the last renewal its host saw, not a lease time after its first look.
TEST_F(HostFsTest, AHostsFirstOpenJudgesALapseFromWhatItsRenewerSaw) {
   for (const int64_t late : {kLease - 1, kLease}) {
      SCOPED_TRACE(late);
      const int held = FreshHeldFile();
      ASSERT_GE(held, 0);
      AsHost("host-2");
      const std::string own = dir_ + "/g";
      const int other = HostFs_Open(own.c_str(), O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666);
      ASSERT_GE(other, 0);
      constexpr int64_t kLast = 9 * kSecond;
      for (int64_t at = 0; at <= kLast + late; at += kSecond) {
         At(at);
         if (at % kRenew == 0) {
            if (at <= kLast) {
               EXPECT_EQ(Renew("host-1"), 1);
            }
            EXPECT_EQ(Renew("host-2"), 1);
         }
      }
      At(kLast + late);
      EXPECT_EQ(BusyFor("host-2"), late < kLease) << "the first open, " << late / kSecond << " s after";
      HostFs_Close(other);
      HostFs_Close(held);
   }
}

// A host stopped past its own lease loses its lock in the directory (its first write fails, and
// its agent closes the file); its renewer still watches the other hosts' records there, so that its
// first open of one that lapsed meanwhile takes it, and one that is still live it does not.
TEST_F(HostFsTest, AHostThatLostItsOwnLockThereTakesALapsedLockAtItsFirstOpen) {
   constexpr int64_t kStopped = 3 * kSecond, kResumed = kStopped + kLease, kLast = kResumed + 2 * kRenew;
   for (const int64_t late : {kLease - 1, kLease}) {
      SCOPED_TRACE(late);
      const int held = FreshHeldFile();
      ASSERT_GE(held, 0);
      AsHost("host-2");
      const std::string own = dir_ + "/g";
      const int other = HostFs_Open(own.c_str(), O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666);
      ASSERT_GE(other, 0);
      for (int64_t at = 0; at <= kLast + late; at += kSecond) {
         At(at);
         if (at % kRenew != 0) {
            continue;
         }
         if (at <= kLast) {
            EXPECT_EQ(Renew("host-1"), 1);
         }
         if (at == kResumed) {
            AsHost("host-2");
            ASSERT_TRUE(CallsFail(other)) << "host-2's own lock is lost";
            HostFs_Close(other);
         }
         if (at <= kStopped || at >= kResumed) {
            Renew("host-2");
         }
      }
      At(kLast + late);
      EXPECT_EQ(BusyFor("host-2"), late < kLease) << "the first open, " << late / kSecond << " s after";
      HostFs_Close(held);
   }
}

// The holder's host stopped renewing while its holder still ran and wrote (the host's service hung)
// or the holder resumed mid-copy: its clock says nothing yet, and the taker's claim alone stops its
// calls. Every write it was told was done is in the new holder's file.
TEST_F(HostFsTest, EveryWriteAnsweredAsDoneIsInTheTakersFile) {
   for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const int held = FreshHeldFile();
      ASSERT_GE(held, 0);
      ASSERT_EQ(::truncate(path_.c_str(), 64 << 20), 0);
      ASSERT_EQ(Renew("host-1"), 1);
      EXPECT_TRUE(BusyFor("host-2"));

      // The old holder writes on after a failure, as a holder that has not seen it yet would.
      std::atomic<uint64_t> done{0}, tried{0};
      std::atomic<bool> stop{false};
      std::atomic<int> error{0};
      std::thread writer([&] {
         for (uint64_t value = 1; !stop; ++value) {
            tried = value;
            if (HostFs_Lseek(held, 0, SEEK_SET) != 0 || HostFs_Write(held, &value, sizeof value) != sizeof value ||
                HostFs_Fsync(held) != 0) {
               error = errno;
            } else {
               done = value;
            }
         }
      });
      struct Context {
         std::atomic<uint64_t> *tried;
         uint64_t claimedAt = 0;
      } context{&tried};
      // Calls of the old holder come between the claim and the copy's taking the file's place.
      HostFs_SetTestStepHook(
         [](const char *step, void *opaque) {
            auto *context = static_cast<Context *>(opaque);
            if (std::string(step) == "claimed") {
               context->claimedAt = context->tried->load();
            } else if (std::string(step) == "copied") {
               for (int i = 0; i < 100000 && context->tried->load() <= context->claimedAt + 1; ++i) {
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
               }
            }
         },
         &context);
      for (int i = 0; i < 100000 && done.load() < 100; ++i) {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      At("host-2", kLease);
      AsHost("host-2");
      const int taken = OpenExclusive();
      const int takeError = errno;
      stop = true;
      writer.join();
      HostFs_SetTestStepHook(nullptr, nullptr);
      ASSERT_GE(taken, 0) << "errno " << takeError;
      EXPECT_EQ(error.load(), EIO);
      uint64_t stored = 0;
      ASSERT_EQ(::pread(taken, &stored, sizeof stored, 0), static_cast<ssize_t>(sizeof stored));
      EXPECT_GE(stored, done.load()) << "writes answered as done: " << done.load() << ", in the file: " << stored;
      EXPECT_GT(tried.load(), context.claimedAt) << "the old holder wrote after the claim";
      HostFs_Close(taken);
      HostFs_Close(held);
   }
}

// A holder whose host loses the datastore for new opens (its descriptor still works, but the file's
// name and the record beside it are out of its sight) before its host first renews the lease can
// read no claim: it judges its lease by its own clock from its open, and its calls fail from when
// another host may take the lock, every write answered as done in the taker's file. A holder that
// still sees either keeps its lock unrenewed (a host where no renewer runs) until a claim or a copy
// shows it the lock is gone.
TEST_F(HostFsTest, AHolderThatSeesNeitherItsRecordNorItsFileJudgesItsLeaseByItsClock) {
   struct Case {
      const char *name;
      bool recordInSight, fileInSight;
   } cases[] = {
      {"neither in sight", false, false},
      {"the record alone in sight", true, false},
      {"the file alone in sight", false, true},
      {"both in sight", true, true},
   };
   const std::string view = dir_ + "/hostfs/view-1";
   const std::string record = dir_ + "/.f.hostfs-lease";
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_ + "/hostfs");
      { std::ofstream(path_.c_str()); }
      // host-1 sees the datastore through a name of its own, which the cut then points elsewhere.
      std::filesystem::create_directory_symlink(dir_, view);
      At(0);
      AsHost("host-1");
      const int held = HostFs_Open((view + "/f").c_str(), O_RDWR | HOSTFS_O_EXCLUSIVE_LOCK, 0);
      ASSERT_GE(held, 0);
      ASSERT_TRUE(std::filesystem::exists(record));
      int done = Writes(held) ? 1 : 0;
      EXPECT_TRUE(BusyFor("host-2"));
      std::filesystem::remove(view);
      std::filesystem::create_directory(view);
      if (c.recordInSight) {
         std::filesystem::create_symlink(record, view + "/.f.hostfs-lease");
      }
      if (c.fileInSight) {
         std::filesystem::create_symlink(path_, view + "/f");
      }

      At(kLease - 1);
      EXPECT_TRUE(BusyFor("host-2"));
      EXPECT_TRUE(CallsGoOn(held)) << "its lease has not run out";
      done += Writes(held) ? 1 : 0;
      At(kLease);
      if (!c.recordInSight && !c.fileInSight) {
         EXPECT_TRUE(CallsFail(held)) << "another host may take the lock from now on";
      } else {
         At(3 * kLease);
         EXPECT_TRUE(CallsGoOn(held)) << "no host has taken the lock";
         done += Writes(held) ? 1 : 0;
      }
      AsHost("host-2");
      const int taken = OpenExclusive();
      ASSERT_GE(taken, 0) << "errno " << errno;
      EXPECT_TRUE(CallsFail(held)) << "another host holds the lock";
      struct stat64 st {};
      ASSERT_EQ(HostFs_Fstat(taken, &st), 0);
      EXPECT_EQ(st.st_size, done) << "every write answered as done is in the taker's file";
      HostFs_Close(taken);
      HostFs_Close(held);
   }
}

// A taker that ends between its claim and its copy, the old holder's host frozen all the while (the
// holder holds the file's lock, its host renews nothing): the claim is no lease of a live process.
// Its host's renewer leaves it while the old holder holds the lock, and it lapses as any, for the
// taker's own host as for the others, whether or not a renewer runs there.
TEST_F(HostFsTest, AClaimWhoseTakerEndedLapsesWhileTheOldHolderIsFrozen) {
   struct Case {
      const char *next;  // the host that takes the lock then
      bool renewer;  // host-2's renewer runs
   } cases[] = {{"host-2", true}, {"host-3", true}, {"host-2", false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.next) + (c.renewer ? ", host-2 renewing" : ", no renewer on host-2"));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      At(0);
      const pid_t holder = SpawnStoppedHolder();
      ASSERT_GT(holder, 0);
      ASSERT_EQ(Renew("host-1"), 1) << "its host's last renewal";
      const pid_t taker = Spawn("HostFsTaker.EndsAtItsClaim", "host-2");
      ASSERT_GT(taker, 0) << "the taker did not get to its claim";
      ::waitpid(taker, nullptr, 0);
      holders_.erase(std::remove(holders_.begin(), holders_.end(), taker), holders_.end());

      // The claim was made at kLease of host-2's clock; host-1's clock and renewer stand still.
      int taken = -1;
      for (int64_t at = kLease; at <= 3 * kLease; at += kSecond) {
         At("host-2", at);
         At("host-3", at);
         if (at % kRenew == 0) {
            if (c.renewer) {
               Renew("host-2");
            }
            Renew("host-3");
         }
         if (at == kLease) {
            std::ifstream in(dir_ + "/.f.hostfs-lease");
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(text.find("host host-2\n"), std::string::npos) << "the claim stays: " << text;
         }
         AsHost(c.next);
         if ((taken = OpenExclusive()) >= 0) {
            break;
         }
         EXPECT_EQ(errno, EBUSY);
      }
      ASSERT_GE(taken, 0) << "no host took the lock within two lease times of the claim";
      EXPECT_TRUE(Writes(taken));
      EXPECT_EQ(Renew(c.next), 1);
      EXPECT_TRUE(BusyFor(std::string(c.next) == "host-2" ? "host-3" : "host-2"));
      EXPECT_TRUE(Writes(taken));
      HostFs_Close(taken);
      Kill(holder);
      Renew("host-1");
      Renew("host-2");
      EXPECT_EQ(Leftovers(), "");
      EXPECT_TRUE(std::filesystem::is_empty(Registry("host-2"))) << "the ended taker's claim is forgotten";
   }
}

// The taker process of a test host, started by the test above from this program: looks at the file held by another
// host, judges it lapsed a lease time later by its clock, and ends the moment its claim is made.
TEST(HostFsTaker, EndsAtItsClaim) {
   const char *path = SpawnedFile();
   if (path == nullptr) {
      GTEST_SKIP() << "run by the test of a taker that ends at its claim only";
   }
   const char *host = std::getenv("HOSTFS_TEST_HOST");
   HostFs_SetTestStepHook(
      [](const char *step, void *) {
         if (std::string(step) == "claimed") {
            (void)!::write(3, "1", 1);
            ::_exit(0);
         }
      },
      nullptr);
   for (const int64_t at : {int64_t{0}, static_cast<int64_t>(HOSTFS_LEASE_SECONDS) * 1000000}) {
      HostFs_SetTestClock(host, HostFsTest::kBase + at, HostFsTest::kBase + at);
      const int fd = HostFs_Open(path, O_RDWR | HOSTFS_O_EXCLUSIVE_LOCK, 0);
      if (fd >= 0) {
         break;
      }
   }
   (void)!::write(3, "0", 1);
}

// A process that locks the file outside the leases while no lease holds it (any user who can read
// the file can) leaves a lock that no record names: nobody's once it has stood so for a lease time
// of a host's clock since that host first saw it, when an open takes it as a lapsed lease.
TEST_F(HostFsTest, ALockThatNoRecordNamesLapsesALeaseTimeAfterItIsFirstSeen) {
   At(0);
   { std::ofstream(path_.c_str()) << "list"; }
   const int outside = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
   ASSERT_GE(outside, 0);
   ASSERT_EQ(::flock(outside, LOCK_EX | LOCK_NB), 0);
   EXPECT_TRUE(BusyFor("host-2"));
   At(kLease - 1);
   EXPECT_TRUE(BusyFor("host-2"));
   EXPECT_TRUE(BusyFor("host-3")) << "its first look";
   At(kLease);
   EXPECT_TRUE(BusyFor("host-3")) << "a second after its first look";
   AsHost("host-2");
   const int taken = OpenExclusive();
   ASSERT_GE(taken, 0) << "errno " << errno;
   char data[8] = {};
   EXPECT_EQ(HostFs_Read(taken, data, sizeof data), 4);
   EXPECT_EQ(std::string(data), "list");
   EXPECT_TRUE(Writes(taken));
   EXPECT_EQ(Renew("host-2"), 1);
   At(3 * kLease);
   EXPECT_EQ(Renew("host-2"), 1);
   EXPECT_TRUE(BusyFor("host-3")) << "the new holder's lease lives";
   EXPECT_TRUE(Writes(taken));
   HostFs_Close(taken);
   ::close(outside);
   EXPECT_EQ(Leftovers(), "");
}

// A close, or a renewal of the host's leases, that races another host's takeover of the lock (or a
// new open once the holder has ended) removes no record but its own: the new holder's calls go on.
TEST_F(HostFsTest, ACloseOrARenewalRacingATakeoverLeavesTheNewRecord) {
   enum class Racer { kClose, kRenewal, kRenewalOfAnEndedHolder };
   struct Case {
      const char *name;
      Racer racer;
      const char *step;  // where the one is made inside the other
      bool takeoverInside;
   } cases[] = {
      {"a takeover inside a close", Racer::kClose, "drop", true},
      {"a close inside a takeover", Racer::kClose, "claimed", false},
      {"a takeover inside a renewal", Racer::kRenewal, "renew", true},
      {"a renewal inside a takeover", Racer::kRenewal, "claimed", false},
      {"a new open inside the renewal that forgets an ended holder", Racer::kRenewalOfAnEndedHolder, "renew", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      At(0);
      int held = -1;
      pid_t holder = -1;
      if (c.racer == Racer::kClose) {
         AsHost("host-1");
         held = OpenExclusive();
         ASSERT_GE(held, 0);
      } else {
         holder = SpawnStoppedHolder();
         ASSERT_GT(holder, 0);
      }
      ASSERT_EQ(Renew("host-1"), 1);
      EXPECT_TRUE(BusyFor("host-2"));
      At("host-2", kLease);  // host-1 silent since, for the taker's clock: its own stands still
      if (c.racer == Racer::kRenewalOfAnEndedHolder) {
         Kill(holder);
      }

      struct Context {
         HostFsTest *test;
         const Case *c;
         int held;
         int taken = -1;
         bool fired = false;
      } context{this, &c, held};
      auto racer = [](Context &context) {
         if (context.c->racer == Racer::kClose) {
            context.test->AsHost("host-1");
            HostFs_Close(context.held);
         } else {
            context.test->Renew("host-1");
         }
      };
      auto takeover = [](Context &context) {
         context.test->AsHost("host-2");
         context.taken = context.test->OpenExclusive();
      };
      HostFs_SetTestStepHook(
         [](const char *step, void *opaque) {
            auto &context = *static_cast<Context *>(opaque);
            if (context.fired || std::string(step) != context.c->step) {
               return;
            }
            context.fired = true;
            if (context.c->takeoverInside) {
               context.test->AsHost("host-2");
               context.taken = context.test->OpenExclusive();
               context.test->AsHost("host-1");
            } else {
               context.test->AsHost("host-1");
               if (context.c->racer == Racer::kClose) {
                  HostFs_Close(context.held);
               } else {
                  HostFs_RenewLeases();
               }
               context.test->AsHost("host-2");
            }
         },
         &context);
      if (c.takeoverInside) {
         racer(context);
      } else {
         takeover(context);
      }
      HostFs_SetTestStepHook(nullptr, nullptr);
      EXPECT_TRUE(context.fired);
      if (context.taken < 0) {
         ADD_FAILURE() << "the new holder's open failed: " << errno;
         continue;
      }
      EXPECT_TRUE(Writes(context.taken)) << "the new holder's record stands: " << errno;
      EXPECT_EQ(Renew("host-2"), 1);
      // Later, the old holder's host forgets its lease and the new one's renews its own.
      At(kLease + 20 * kSecond);
      Renew("host-1");
      EXPECT_EQ(Renew("host-2"), 1);
      EXPECT_TRUE(BusyFor("host-1"));
      EXPECT_TRUE(Writes(context.taken));
      EXPECT_EQ(Leftovers(), "");
      HostFs_Close(context.taken);
      if (holder > 0 && c.racer != Racer::kRenewalOfAnEndedHolder) {
         Kill(holder);
      }
   }
}

// Two hosts take one lapsed lock at once, the one's takeover made at each step of the other's: one
// of them holds it, the other is refused with EBUSY, and neither leaves a file behind.
TEST_F(HostFsTest, OfTwoHostsTakingALapsedLockAtOnceOneGetsIt) {
   for (const char *step : {"take", "claimed", "copied"}) {
      SCOPED_TRACE(step);
      const int held = FreshHeldFile();
      ASSERT_GE(held, 0);
      ASSERT_TRUE(Writes(held));
      EXPECT_TRUE(BusyFor("host-2"));
      EXPECT_TRUE(BusyFor("host-3"));
      At("host-2", kLease);
      At("host-3", kLease);
      struct Context {
         HostFsTest *test;
         std::string step;
         int inner = -1;
         int innerError = 0;
         bool fired = false;
      } context{this, step};
      HostFs_SetTestStepHook(
         [](const char *step, void *opaque) {
            auto &context = *static_cast<Context *>(opaque);
            if (context.fired || context.step != step) {
               return;
            }
            context.fired = true;
            context.test->AsHost("host-3");
            context.inner = context.test->OpenExclusive();
            context.innerError = errno;
            context.test->AsHost("host-2");
         },
         &context);
      AsHost("host-2");
      const int outer = OpenExclusive();
      const int outerError = errno;
      HostFs_SetTestStepHook(nullptr, nullptr);
      EXPECT_TRUE(context.fired);
      EXPECT_EQ((outer >= 0) + (context.inner >= 0), 1) << "one holder";
      const int winner = outer >= 0 ? outer : context.inner;
      EXPECT_EQ(outer >= 0 ? context.innerError : outerError, EBUSY) << outer << " " << context.inner;
      EXPECT_FALSE(Writes(held));
      if (winner >= 0) {
         char data = 0;
         EXPECT_EQ(HostFs_Read(winner, &data, 1), 1);
         EXPECT_EQ(data, 'w') << "the data kept";
         EXPECT_TRUE(Writes(winner));
      }
      EXPECT_EQ(Leftovers(), "");
      for (int fd : {outer, context.inner, held}) {
         if (fd >= 0) {
            HostFs_Close(fd);
         }
      }
   }
}

TEST_F(HostFsTest, InjectedErrorsHitThePathsDescriptorsAndRunOut) {
   int fd = HostFs_Open(path_.c_str(), O_RDWR | O_CREAT, 0666);
   ASSERT_GE(fd, 0);
   HostFs_InjectError(path_.c_str(), HOSTFS_CALL_IO, EIO, -1);
   char byte = 'x';
   errno = 0;
   EXPECT_EQ(HostFs_Write(fd, &byte, 1), -1);
   EXPECT_EQ(errno, EIO);
   EXPECT_EQ(HostFs_Fsync(fd), -1);
   EXPECT_EQ(HostFs_Lseek(fd, 0, SEEK_SET), -1);
   // Path calls are not I/O calls.
   struct stat64 record {};
   EXPECT_EQ(HostFs_Stat(path_.c_str(), &record), 0);
   // Another spelling of the path is another path.
   std::string other = dir_ + "//f";
   int fd2 = HostFs_Open(other.c_str(), O_RDWR, 0);
   ASSERT_GE(fd2, 0);
   EXPECT_EQ(HostFs_Write(fd2, &byte, 1), 1);
   HostFs_Close(fd2);

   HostFs_InjectError(path_.c_str(), HOSTFS_CALL_WRITE | HOSTFS_CALL_OPEN, EINTR, 2);
   errno = 0;
   EXPECT_EQ(HostFs_Write(fd, &byte, 1), -1);
   EXPECT_EQ(errno, EINTR);
   EXPECT_EQ(HostFs_Open(path_.c_str(), O_RDONLY, 0), -1);
   // Both counted failures are used: the rule is gone.
   EXPECT_EQ(HostFs_Write(fd, &byte, 1), 1);
   EXPECT_EQ(HostFs_Close(fd), 0);
}

TEST_F(HostFsTest, ARuleCanLetCallsPassFirstAndCallsAreCounted) {
   HostFs_CountCalls(path_.c_str(), 1);
   int fd = HostFs_Open(path_.c_str(), O_RDWR | O_CREAT, 0600);
   ASSERT_GE(fd, 0);
   HostFs_InjectErrorAfter(path_.c_str(), HOSTFS_CALL_WRITE, EIO, 1, 2);
   EXPECT_EQ(HostFs_Write(fd, "a", 1), 1);
   EXPECT_EQ(HostFs_Write(fd, "b", 1), 1);
   errno = 0;
   EXPECT_EQ(HostFs_Write(fd, "c", 1), -1) << "the third write fails";
   EXPECT_EQ(errno, EIO);
   EXPECT_EQ(HostFs_Write(fd, "d", 1), 1) << "and the rule has run out";
   EXPECT_EQ(HostFs_Fsync(fd), 0);
   EXPECT_EQ(HostFs_CallCount(path_.c_str(), HOSTFS_CALL_WRITE), 4);
   EXPECT_EQ(HostFs_CallCount(path_.c_str(), HOSTFS_CALL_FSYNC | HOSTFS_CALL_OPEN), 2);
   HostFs_CountCalls(path_.c_str(), 0);
   EXPECT_EQ(HostFs_Write(fd, "e", 1), 1);
   EXPECT_EQ(HostFs_CallCount(path_.c_str(), HOSTFS_CALL_WRITE), 0) << "no longer counted";
   HostFs_Close(fd);
}

TEST_F(HostFsTest, HeldWritesWaitUntilReleasedAndOtherPathsGoOn) {
   int fd = HostFs_Open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   const std::string other = dir_ + "/g";
   int otherFd = HostFs_Open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(otherFd, 0);
   HostFs_HoldWrites(path_.c_str(), 1);
   ssize_t written = -2;
   std::thread writer([&] { written = HostFs_Write(fd, "abcd", 4); });
   for (int i = 0; i < 30000 && HostFs_HeldWrites(path_.c_str()) != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_EQ(HostFs_HeldWrites(path_.c_str()), 1);
   EXPECT_EQ(HostFs_Write(otherFd, "x", 1), 1);
   struct stat64 record {};
   ASSERT_EQ(HostFs_Fstat(fd, &record), 0);
   EXPECT_EQ(record.st_size, 0);
   HostFs_HoldWrites(path_.c_str(), 0);
   writer.join();
   EXPECT_EQ(written, 4);
   EXPECT_EQ(HostFs_HeldWrites(path_.c_str()), 0);
   HostFs_Close(fd);
   HostFs_Close(otherFd);
   ::unlink(other.c_str());
}

}  // namespace
