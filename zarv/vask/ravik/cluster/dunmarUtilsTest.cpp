// The cluster-file-system utilities: loading the hypervisor library, the host's identity, the lock
// check, and the active hosts of a volume through the library or read from the device.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "lib/misc/hostinfo.h"
#include "platform/hostfs/hostfs.h"
#include "platform/skarnuser/skarnuser.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogWarning;
using Vask::Cluster::ClusterFileIO;
using Vask::Cluster::DunmarUtils;
using CounterMap = DunmarUtils::CounterMap;

// The sixteen bytes hold a little-endian 1, 2 and 16-bit 3, then a six-byte MAC, which is why the
// dump below reads "timestamp 1.2 rand 3" and ends in 0a:1b:2c:3d:4e:5f.
const uint8_t kUuid[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

// Matches a whole log line, not a part of it; lines that end in a system-dependent error text are
// checked by their prefix with rfind(..., 0) instead.
bool Contains(const std::vector<std::string> &lines, const std::string &text) {
   return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Stores v low byte first, so 0xABCDEF02 becomes 02 EF CD AB. The four bytes must already exist in
// the string, since it overwrites and does not grow it.
void PutU32(std::string &bytes, size_t at, uint32_t v) {
   for (int i = 0; i < 4; ++i) {
      bytes[at + i] = static_cast<char>(v >> (8 * i));
   }
}

// One heartbeat-region slot: magic, counter, a UUID of that time field and MAC.
void PutSlot(std::string &region, size_t slot, uint32_t magic, uint64_t counter, uint32_t time, uint8_t macLast) {
   // Offsets are within the 512-byte slot. The counter is one 64-bit little-endian value at 20,
   // written as two halves. The UUID starts at 28 with its time field, and its MAC lies 10 bytes
   // further on, at 38, as in kUuid. Bytes not named here keep what the region held.
   size_t at = slot * 512;
   PutU32(region, at, magic);
   PutU32(region, at + 20, static_cast<uint32_t>(counter));
   PutU32(region, at + 24, static_cast<uint32_t>(counter >> 32));
   PutU32(region, at + 28, time);
   const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, macLast};
   std::memcpy(&region[at + 38], mac, 6);
}

std::string Mac(uint8_t last) {
   // Seventeen characters and the terminating zero: six pairs of digits and five colons.
   char text[18];
   std::snprintf(text, sizeof(text), "0a:1b:2c:3d:4e:%.2x", last);
   return text;
}

// Gives each test a fresh process-wide instance, a temporary directory that serves both the host
// UUID and the volume regions, and a capture of the "Cluster" log. The utilities' state outlives a
// test object, so the destructor unloads the library and drops injected file errors; otherwise the
// next test would start loaded or failing.
class DunmarUtilsTest : public ZarvTesting::AppTest {
protected:
   DunmarUtilsTest() {
      manager_->SetProduct("7.0.3", "1234");
      // The length is passed because the UUID contains zero bytes, at which a plain C string would
      // end.
      std::string uuid = dir_.Write("uuid", std::string(reinterpret_cast<const char *>(kUuid), 16));
      ::setenv(SKARNUSER_HOST_UUID_FILE_VARIABLE, uuid.c_str(), 1);
      ::setenv(SKARNUSER_DUNMAR_REGION_DIR_VARIABLE, dir_.path().c_str(), 1);
      DunmarUtils::Init();
   }
   ~DunmarUtilsTest() override {
      DunmarUtils::UnloadForTest();
      HostFs_ClearErrors();
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }

   TempDir dir_;
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

// Goes through two failed loads and then a good one in the same process, to show that a failure
// leaves nothing behind that stops a later load.
TEST_F(DunmarUtilsTest, WithoutTheLibraryEveryCallGivesENOENTAndTheNextConnectionRetries) {
   // Off the hypervisor kernel a missing library is the system's normal state; one that is there
   // and does not load is an installation to mend.
   ASSERT_FALSE(Hostinfo_IsHypervisorKernel());
   const std::string missing = dir_ / "no-such-lib.so";
   const std::string broken = dir_.Write("broken-lib.so", "not a library");
   // The level is the point of the table: an absent file is reported as information, a file that
   // is present but no library as an error.
   const struct {
      const std::string &path;
      int level;
   } cases[] = {{missing, kLogInfo}, {broken, kLogError}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path);
      // Each case counts its own lines, so those of the case before must go first.
      capture_.Clear();
      DunmarUtils::LoadLibrary(*manager_, c.path);
      EXPECT_FALSE(DunmarUtils::IsLoaded());
      std::vector<std::string> lines = Lines(c.level);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("Failed to open " + c.path + " with error ", 0), 0u);
      // For the absent library this asks for no error line at all, not just for the information
      // line checked above.
      EXPECT_EQ(Lines(kLogError).size(), c.level == kLogError ? 1u : 0u);
   }
   DunmarUtils::HostUUID uuid{};
   std::string mac;
   EXPECT_EQ(DunmarUtils::GetHostUUID(uuid), ENOENT);
   EXPECT_EQ(DunmarUtils::GetMacAddr(uuid, mac), ENOENT);
   Ref<ClusterFileIO::File> file;
   // The file is really open and sound, so the ENOENT that follows comes from the unloaded state
   // and not from the file. The same open file passes the check at the end, once the library is
   // loaded.
   ASSERT_EQ(ClusterFileIO::OpenFile(dir_ / "f", O_RDWR | O_CREAT, 0600, file), 0);
   EXPECT_EQ(DunmarUtils::VerifyFileLock(*file, true), ENOENT);
   CounterMap changed;
   EXPECT_EQ(DunmarUtils::ActiveHostIter(dir_.path(), "", {}, changed), ENOENT);

   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER);
   ASSERT_TRUE(DunmarUtils::IsLoaded());
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Mac addr in UUID for localhost 0a:1b:2c:3d:4e:5f"));
   ASSERT_EQ(DunmarUtils::GetHostUUID(uuid), 0);
   EXPECT_EQ(std::memcmp(uuid.bytes, kUuid, 16), 0);
   std::ostringstream dump;
   DunmarUtils::DumpHostUUID(uuid, dump, "   ");
   EXPECT_EQ(dump.str(), "   HostUUID: timestamp 1.2 rand 3 mac 0a:1b:2c:3d:4e:5f\n");
   EXPECT_EQ(DunmarUtils::VerifyFileLock(*file, true), 0);
}

// Two ways to fail beyond the open itself: a manager without a product, and a library that lacks
// one of the functions. Both must leave the loaded flag clear.
TEST_F(DunmarUtilsTest, NoProductOrAMissingSymbolLeavesItUnloaded) {
   Ref<ClusterMocks::FakeClusterManager> bare = Brask::MakeRef<ClusterMocks::FakeClusterManager>();
   DunmarUtils::LoadLibrary(*bare, RAVIK_TEST_SKARNUSER);
   EXPECT_FALSE(DunmarUtils::IsLoaded());
   EXPECT_TRUE(Contains(Lines(kLogError), "Product is NULL"));

   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER_PARTIAL);
   EXPECT_FALSE(DunmarUtils::IsLoaded());
   std::vector<std::string> errors = Lines(kLogError);
   // The capture is not cleared between the two loads, so the first error is the missing product
   // and the second, at index 1, the missing symbol.
   ASSERT_EQ(errors.size(), 2u);
   EXPECT_EQ(errors[1].rfind("Failed to resolve symbol SkarnuserDunmar_ActiveHostIterNext with error ", 0), 0u);
   DunmarUtils::HostUUID uuid{};
   EXPECT_EQ(DunmarUtils::GetHostUUID(uuid), ENOENT);
}

TEST_F(DunmarUtilsTest, ALostLockFailsTheCheck) {
   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER);
   std::string path = dir_.Write("hb", "q");
   Ref<ClusterFileIO::File> file;
   // Masking out O_TRUNC keeps the "q" in the file, so that there is a first byte for the check to
   // rewrite.
   ASSERT_EQ(ClusterFileIO::OpenFile(path, 0x10000202 & ~O_TRUNC, 0, file), 0);
   EXPECT_EQ(DunmarUtils::VerifyFileLock(*file, true), 0);
   // The proof writes the byte back as it was, so a passed check leaves the content unchanged.
   EXPECT_EQ(ReadFileText(path), "q");
   // From here I/O on this path fails with EIO, which stands in for a lost lock; the check must
   // hand back that same error, 5 in the log line.
   HostFs_InjectError(path.c_str(), HOSTFS_CALL_IO, EIO, -1);
   EXPECT_EQ(DunmarUtils::VerifyFileLock(*file, true), EIO);
   EXPECT_EQ(Lines(kLogWarning), std::vector<std::string>{"VerifyFileLock returned error 5"});
}

TEST(DunmarRegionTest, SlotsInUseAreKeptPerMacByTimeThenCounter) {
   // The full region of 2048 slots, 1 MiB. Zeroed slots carry no valid magic and count as unused.
   std::string region(2048 * 512, '\0');
   PutSlot(region, 0, 0xABCDEF02, 10, 5, 1);  // host 1, superseded by slot 1
   PutSlot(region, 1, 0xABCDEF04, 7, 6, 1);  // later time wins over the larger counter
   PutSlot(region, 2, 0xABCDEF03, 99, 9, 2);  // not in use
   PutSlot(region, 3, 0xABCDEF02, 20, 4, 2);  // host 2
   PutSlot(region, 4, 0xABCDEF02, 21, 4, 2);  // same time: the larger counter
   PutSlot(region, 5, 0xABCDEF02, 30, 1, 3);  // host 3, unmoved
   PutSlot(region, 6, 0xABCDEF02, 40, 1, 4);  // unknown host
   PutSlot(region, 2047, 0xABCDEF04, 50, 1, 5);  // the last slot counts
   // Host 4 is left out and host 6 has no slot, so neither may show up in the result. Host 2 is
   // known at 20, which its first slot repeats; only the slot with 21 shows movement.
   CounterMap known = {{Mac(1), 0}, {Mac(2), 20}, {Mac(3), 30}, {Mac(5), 1}, {Mac(6), 0}};
   CounterMap changed;
   DunmarUtils::ScanRegion(reinterpret_cast<const uint8_t *>(region.data()), region.size(), known, changed);
   // Host 1 gives 7, not 10, because time 6 beats time 5 before the counters are compared. Host 2
   // gives 21 and not 99, because the slot with time 9 has a magic that is not in use. Host 3
   // stays at 30 and is absent.
   EXPECT_EQ(changed, (CounterMap{{Mac(1), 7}, {Mac(2), 21}, {Mac(5), 50}}));
}

// Runs the same question through the library's iterator, which finds the region as a file in the
// fixture's directory, named by the last part of the volume path.
TEST_F(DunmarUtilsTest, TheLibrarysIteratorEndsAtENOENTAndReportsATornRegion) {
   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER);
   std::string region(4 * 512, '\0');
   PutSlot(region, 1, 0xABCDEF02, 12, 1, 1);
   PutSlot(region, 3, 0xABCDEF04, 3, 1, 2);
   dir_.Write("ds1", region);
   CounterMap known = {{Mac(1), 11}, {Mac(2), 3}};
   CounterMap changed;
   EXPECT_EQ(DunmarUtils::ActiveHostIter("/dunmar/volumes/ds1", "", known, changed), 0);
   // Host 1 moved from 11 to 12; host 2 still stands at 3 and is not reported.
   EXPECT_EQ(changed, (CounterMap{{Mac(1), 12}}));

   // Four extra bytes make 2052, which is no whole number of slots. The sound slots ahead of them
   // still hold a moved counter, yet the call must give EIO and leave the result empty.
   dir_.Write("ds2", region + "torn");
   changed.clear();
   EXPECT_EQ(DunmarUtils::ActiveHostIter("/dunmar/volumes/ds2", "", known, changed), EIO);
   EXPECT_TRUE(changed.empty());
   std::vector<std::string> warnings = Lines(kLogWarning);
   ASSERT_FALSE(warnings.empty());
   EXPECT_EQ(warnings.back().rfind("SkarnuserDunmar_ActiveHostIterNext returned error ", 0), 0u);
   EXPECT_EQ(DunmarUtils::ActiveHostIter("/dunmar/volumes/none", "", known, changed), ENOENT);
}

// A device image: the volume header at 1 MiB naming the data offset, the region 3 MiB after it.
std::string DeviceImage(uint32_t dataOffset, const std::string &region, uint32_t magic = 0xC001D00D) {
   // The header's data offset sits at byte 122. The image is zero-filled up to dataOffset + 3 MiB,
   // so with an offset of 4096 the region begins at 0x301000. That end lies beyond the header for
   // any offset, so the resize only grows the image.
   std::string header(512, '\0');
   PutU32(header, 0, magic);
   PutU32(header, 122, dataOffset);
   std::string image(0x100000, '\0');
   image += header;
   image.resize(size_t(dataOffset) + 0x300000, '\0');
   return image + region;
}

TEST_F(DunmarUtilsTest, OnTheSimulatorTheRegionIsReadFromTheDevice) {
   // The path names a good library on purpose: with the simulator flag set it is not loaded, so
   // the flag reads as loaded while GetHostUUID still answers ENOENT.
   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER, true);
   ASSERT_TRUE(DunmarUtils::IsLoaded());
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Pirran simulator: No verify lock ioctl"));
   DunmarUtils::HostUUID uuid{};
   EXPECT_EQ(DunmarUtils::GetHostUUID(uuid), ENOENT);
   std::string region(0x100000, '\0');
   PutSlot(region, 9, 0xABCDEF02, 77, 1, 1);
   std::string device = dir_.Write("device", DeviceImage(4096, region));
   CounterMap changed;
   // No region file exists for this volume path, so the moved counter can only have come from the
   // device.
   EXPECT_EQ(DunmarUtils::ActiveHostIter("/dunmar/volumes/x", device, {{Mac(1), 1}}, changed), 0);
   EXPECT_EQ(changed, (CounterMap{{Mac(1), 77}}));
}

// The header can fail by its content, a wrong magic, or by its length, 100 bytes where 512 are
// needed. Both give EIO, while a device that cannot be opened keeps its own error, ENOENT.
TEST_F(DunmarUtilsTest, AnUnreadableVolumeHeaderIsAnError) {
   struct Case {
      std::string image;
      const char *line;
   } cases[] = {
      {DeviceImage(0, std::string(512, '\0'), 0x12345678), "Bad magic number in logical volume header for %s"},
      {std::string(0x100000 + 100, '\0'), "Short read for %s"},
   };
   for (const Case &c : cases) {
      // The log keeps growing over the cases; the lines counted here are cut off below, so that
      // each case compares its own two, the cause and then the summary.
      size_t before = Lines(kLogError).size();
      std::string device = dir_.Write("device", c.image);
      CounterMap changed;
      EXPECT_EQ(DunmarUtils::ReadHeartbeatRegion(device, {{Mac(1), 0}}, changed), EIO);
      char expected[512];
      std::snprintf(expected, sizeof(expected), c.line, device.c_str());
      std::vector<std::string> errors = Lines(kLogError);
      errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(errors, (std::vector<std::string>{expected, "Failed to compute volume data offset for " + device}));
   }
   CounterMap changed;
   EXPECT_EQ(DunmarUtils::ReadHeartbeatRegion(dir_ / "absent", {}, changed), ENOENT);
}

// What ScanRegion must give for a region of count bytes, from the slots alone.
CounterMap Expected(const std::string &region, size_t count, const CounterMap &known) {
   // Works out the answer a second time, independently of ScanRegion, as the best (time, counter)
   // pair for each MAC.
   std::map<std::string, std::pair<uint32_t, uint64_t>> best;
   // Only whole slots count: 1300 bytes give two slots, and the 276 left over are ignored.
   for (size_t slot = 0; slot < std::min<size_t>(2048, count / 512); ++slot) {
      const uint8_t *p = reinterpret_cast<const uint8_t *>(region.data()) + slot * 512;
      uint32_t magic, time;
      uint64_t counter;
      std::memcpy(&magic, p, 4);
      std::memcpy(&counter, p + 20, 8);
      std::memcpy(&time, p + 28, 4);
      std::string mac = DunmarUtils::MacText(p + 38);
      if ((magic != 0xABCDEF02 && magic != 0xABCDEF04) || known.count(mac) == 0) {
         continue;
      }
      auto it = best.find(mac);
      // Pairs compare by time first and by counter on equal times, so (6, 7) beats (5, 10) and (4,
      // 21) beats (4, 20).
      if (it == best.end() || std::make_pair(time, counter) > it->second) {
         best[mac] = {time, counter};
      }
   }
   CounterMap changed;
   for (const auto &[mac, value] : best) {
      // The at() cannot throw, because MACs that are not known were skipped above.
      if (known.at(mac) != value.second) {
         changed[mac] = value.second;
      }
   }
   return changed;
}

TEST_F(DunmarUtilsTest, RandomAndCutDevicesGiveAnErrorOrTheRightResult) {
   // A fixed seed, so that a failing round can be run again.
   std::mt19937 random(1234);
   CounterMap known;
   for (uint8_t i = 0; i < 4; ++i) {
      // Hosts 0 to 3 are known with counters 0 to 3, while the slots draw MACs and counters from 0
      // to 5. That yields unknown hosts and unmoved counters as well as moved ones.
      known[Mac(i)] = i;
   }
   for (int round = 0; round < 12; ++round) {
      std::string region(0x100000, '\0');
      for (size_t slot = 0; slot < 2048; slot += 1 + random() % 64) {
         uint32_t magics[] = {0xABCDEF02, 0xABCDEF04, static_cast<uint32_t>(random())};
         PutSlot(region, slot, magics[random() % 3], random() % 6, random() % 3, static_cast<uint8_t>(random() % 6));
      }
      uint32_t offset = static_cast<uint32_t>(random() % 8) * 512;
      std::string image = DeviceImage(offset, region);
      // Cut anywhere: inside the header, before the region, or inside it.
      size_t cuts[] = {image.size(), static_cast<size_t>(random() % image.size()), image.size() - random() % 0x100000};
      // The rounds take turns: the whole image, a cut at any point, and a cut within the region
      // that leaves at least its first byte.
      size_t cut = cuts[round % 3];
      std::string device = dir_.Write("device", image.substr(0, cut));
      CounterMap changed;
      int error = DunmarUtils::ReadHeartbeatRegion(device, known, changed);
      size_t regionStart = size_t(offset) + 0x300000;
      // The header occupies the 512 bytes at 1 MiB; a device that ends before them cannot be read
      // at all.
      if (cut < 0x100000 + 512) {
         EXPECT_EQ(error, EIO) << cut;
         EXPECT_TRUE(changed.empty());
      } else {
         ASSERT_EQ(error, 0) << cut;
         // A device that ends between header and region is no error: it has zero slots, so nothing
         // changed. The comparison also keeps the unsigned subtraction from wrapping.
         size_t count = cut > regionStart ? cut - regionStart : 0;
         EXPECT_EQ(changed, Expected(region, count, known)) << cut;
      }
   }
}

}  // namespace
