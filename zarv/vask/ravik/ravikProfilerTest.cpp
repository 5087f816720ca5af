// Profiling on the simulated clock: the profile log's blocks and when they are written, the
// switches of the profile manager, and the profiler without a log.

#include "zarv/vask/ravik/ravikProfiler.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/perfCounterRegistry.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using testing::HasSubstr;
using ZarvTesting::Eventually;
using ZarvTesting::ScopedSetting;

using ZarvCommon::kSecond;
const char kBegin[] = "BEGIN: Profile data";
const char kEnd[] = "END: Profile data";
const char kEnableLine[] = "[RavikProfiler::Enable] RAVIK profiling enabled. Dump profile data every ";
const char kDisableLine[] = "[RavikProfiler::Disable] RAVIK profiling disabled";
const char kSkipLine[] =
   "[RavikProfiler::ProcessDumpProfileData] Skip writing out profile data as the prior write request is in-progress";

// A counter whose reads wait while the gate is closed.
class GatedSource : public Brask::PerfCounter::CounterSource, public Brask::ObjectImpl {
public:
   explicit GatedSource(int64_t value) : _value(value) {}
   Brask::PerfCounter::CounterValue GetValue(Brask::PerfCounter::Metadata *) override {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_reads;
      _changed.notify_all();
      _changed.wait(lock, [this] { return _open; });
      return {true, _value};
   }
   void Close() {
      std::lock_guard<std::mutex> lock(_mutex);
      _open = false;
   }
   void Open() {
      std::lock_guard<std::mutex> lock(_mutex);
      _open = true;
      _changed.notify_all();
   }
   bool WaitForRead() {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, std::chrono::seconds(60), [this] { return _reads > 0; });
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   int _reads = 0;
   bool _open = true;
   int64_t _value;
};

size_t Count(const std::string &text, const std::string &needle) {
   size_t n = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
   }
   return n;
}

class RavikProfilerTest : public ZarvTesting::AppTest {
protected:
   RavikProfilerTest() {
      RavikProfiler::ResetForTest();
      Brask::PerfCounter::GetRegistry()->RegisterCounter(
         Brask::MakeRef<Brask::PerfCounter::Metadata>("/ravikProfilerTest/level", 1), source_, item_);
   }
   ~RavikProfilerTest() override {
      source_->Open();
      RavikProfiler::ResetForTest();
      item_->Unregister();
   }

   // Every profile file, concatenated.
   std::string Profile() const {
      std::string text;
      DIR *dir = opendir(logs_.path().c_str());
      while (dir != nullptr) {
         dirent *entry = readdir(dir);
         if (entry == nullptr) {
            break;
         }
         struct stat st;
         // The rolling files, not the link to the current one.
         if (std::string(entry->d_name).rfind("ravik-profiler", 0) == 0 &&
             lstat((logs_ / entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            text += ReadFileText(logs_ / entry->d_name);
         }
      }
      if (dir != nullptr) {
         closedir(dir);
      }
      return text;
   }
   bool WaitForBlocks(size_t n) const {
      return Eventually([&] { return Count(Profile(), kEnd) >= n; }) && Count(Profile(), kEnd) == n;
   }
   void Advance(int64_t seconds) { clock_.Advance(seconds * kSecond); }

   TempDir logs_;
   ScopedSetting logDirectory_{"log.directory", logs_.path()};
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Ref<GatedSource> source_{new GatedSource(42)};
   Ref<Brask::PerfCounter::RegistryItem> item_;
};

TEST_F(RavikProfilerTest, EnabledAtStartTheFirstBlockComesOneIntervalLater) {
   ScopedSetting enabled("ravik.profile.enabled", "true");
   ScopedSetting interval("ravik.dumpProfileInterval", "60");
   EXPECT_TRUE(RavikProfiler::Init());
   Ref<RavikProfiler> profiler = RavikProfiler::Get();
   EXPECT_TRUE(profiler->IsEnabled());
   ASSERT_TRUE(Eventually([&] { return Profile().find(std::string(kEnableLine) + "60 seconds") != std::string::npos; }))
      << Profile();
   EXPECT_THAT(Profile(), HasSubstr("time the service was last started"));

   ASSERT_TRUE(Eventually([&] { return profiler->GetPendingDumps() == 1; }));
   Advance(59);
   ZarvTesting::Briefly();
   EXPECT_EQ(Count(Profile(), kBegin), 0u);
   Advance(1);
   ASSERT_TRUE(WaitForBlocks(1)) << Profile();
   std::string text = Profile();
   size_t begin = text.find(kBegin);
   size_t line = text.find("/ravikProfilerTest/level 42");
   ASSERT_NE(line, std::string::npos) << text;
   EXPECT_LT(begin, line);
   EXPECT_LT(line, text.find(kEnd));

   // The next one is scheduled from the end of this one.
   ASSERT_TRUE(Eventually([&] { return profiler->GetPendingDumps() == 1; }));
   Advance(60);
   EXPECT_TRUE(WaitForBlocks(2)) << Profile();
}

TEST_F(RavikProfilerTest, TheIntervalIsReadWithZeroMeaningTheDefault) {
   struct Case {
      const char *value;  // null: unset
      uint32_t seconds;
   };
   for (const Case &c : {Case{nullptr, 300}, Case{"0", 300}, Case{"60", 60}}) {
      std::optional<ScopedSetting> setting;
      if (c.value != nullptr) {
         setting.emplace("ravik.dumpProfileInterval", c.value);
      }
      Ref<RavikProfiler> profiler(new RavikProfiler());
      profiler->Initialize();
      EXPECT_EQ(profiler->GetInterval(), c.seconds) << (c.value ? c.value : "unset");
      EXPECT_FALSE(profiler->IsEnabled());
   }
}

// The last block comes at once; the dump already scheduled is written once more when it falls due
// and schedules nothing after it.
TEST_F(RavikProfilerTest, DisableWritesALastBlockAtOnce) {
   ScopedSetting interval("ravik.dumpProfileInterval", "60");
   RavikProfiler::Init();
   Ref<RavikProfiler> profiler = RavikProfiler::Get();
   profiler->Enable();
   Advance(30);
   profiler->Disable();
   EXPECT_FALSE(profiler->IsEnabled());
   ASSERT_TRUE(WaitForBlocks(1)) << Profile();
   ASSERT_TRUE(Eventually([&] { return Profile().find(kDisableLine) != std::string::npos; }));
   EXPECT_GT(Profile().find(kDisableLine), Profile().find(kEnd));

   Advance(30);
   ASSERT_TRUE(WaitForBlocks(2)) << Profile();
   EXPECT_TRUE(Eventually([&] { return profiler->GetPendingDumps() == 0; }));
   Advance(300);
   ZarvTesting::Briefly();
   EXPECT_EQ(Count(Profile(), kEnd), 2u);
}

TEST_F(RavikProfilerTest, EachEnableAddsADumpCycle) {
   ScopedSetting interval("ravik.dumpProfileInterval", "60");
   RavikProfiler::Init();
   Ref<RavikProfiler> profiler = RavikProfiler::Get();
   profiler->Enable();
   Advance(30);
   profiler->Enable();
   // Cycles at 60, 120, ... and at 90, 150, ...
   for (size_t blocks = 1; blocks <= 4; ++blocks) {
      ASSERT_TRUE(Eventually([&] { return profiler->GetPendingDumps() == 2; }));
      Advance(30);
      ASSERT_TRUE(WaitForBlocks(blocks)) << Profile();
   }
   EXPECT_EQ(Count(Profile(), kEnableLine), 2u);
}

// A dump that is being written is pending no more, and the one it schedules counts once it is in:
// who waits for the count to move the clock on moves it past a due time that was set.
TEST_F(RavikProfilerTest, ADumpBeingWrittenIsNotPending) {
   ScopedSetting interval("ravik.dumpProfileInterval", "60");
   RavikProfiler::Init();
   Ref<RavikProfiler> profiler = RavikProfiler::Get();
   profiler->Enable();
   ASSERT_TRUE(Eventually([&] { return profiler->GetPendingDumps() == 1; }));
   source_->Close();
   Advance(60);
   ASSERT_TRUE(source_->WaitForRead());
   EXPECT_EQ(profiler->GetPendingDumps(), 0u);
   source_->Open();
   ASSERT_TRUE(WaitForBlocks(1)) << Profile();
   ASSERT_TRUE(Eventually([&] { return profiler->GetPendingDumps() == 1; }));
   Advance(60);
   EXPECT_TRUE(WaitForBlocks(2)) << Profile();
}

TEST_F(RavikProfilerTest, ADumpWhileOneIsBeingWrittenIsSkipped) {
   RavikProfiler::Init();
   Ref<RavikProfiler> profiler = RavikProfiler::Get();
   source_->Close();
   std::thread first([&] { profiler->ProcessDumpProfileData(); });
   ASSERT_TRUE(source_->WaitForRead());
   profiler->ProcessDumpProfileData();
   EXPECT_TRUE(Eventually([&] { return Profile().find(kSkipLine) != std::string::npos; })) << Profile();
   source_->Open();
   first.join();
   EXPECT_TRUE(WaitForBlocks(1)) << Profile();
   // The flag is clear again.
   profiler->ProcessDumpProfileData();
   EXPECT_TRUE(WaitForBlocks(2)) << Profile();
}

TEST_F(RavikProfilerTest, WithoutAProfileLogTheSwitchesStillLogAndNothingIsDumped) {
   Brask::Service::LogCapture capture{{"RavikProfiler"}};
   // A file where the log directory should be: no rolling file can be made there.
   logs_.Write("not-a-directory", "");
   ScopedSetting directory("log.directory", logs_ / "not-a-directory");
   ScopedSetting interval("ravik.dumpProfileInterval", "60");
   RavikProfiler::Init();
   Ref<RavikProfiler> profiler = RavikProfiler::Get();
   std::vector<std::string> errors = ZarvTesting::Texts(capture, kLogError, "RavikProfiler");
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("[CreateRavikProfileLogger] failed to create rollover log writer. Exception: ", 0), 0u)
      << errors[0];
   profiler->Enable();
   profiler->Disable();
   EXPECT_THAT(ZarvTesting::Texts(capture, kLogVerbose, "RavikProfiler"),
               testing::ElementsAre(std::string(kEnableLine) + "60 seconds", kDisableLine));
   EXPECT_TRUE(ZarvTesting::Texts(capture, kLogInfo, "RavikProfiler").empty());
   EXPECT_EQ(Profile(), "");
}

TEST_F(RavikProfilerTest, TheProfileManagerSwitchesTheProcesssProfiler) {
   EXPECT_TRUE(RavikProfileManager::Init());
   Ref<RavikProfileManager> manager = RavikProfileManager::Get();
   EXPECT_EQ(manager->_GetMoRef()->GetId(), "ravikProfileManager");
   EXPECT_FALSE(manager->IsEnabled());
   manager->Enable();
   EXPECT_FALSE(manager->IsEnabled()) << "not initialised yet";
   // Its cycle, due at once, ends without a dump before the start step.
   ASSERT_TRUE(Eventually([] { return RavikProfiler::Get()->GetPendingDumps() == 0; }));
   RavikProfiler::Init();
   manager->Enable();
   EXPECT_TRUE(manager->IsEnabled());
   manager->Disable();
   EXPECT_FALSE(manager->IsEnabled());
   EXPECT_TRUE(WaitForBlocks(1)) << Profile();
   manager->Clear();
   RavikProfileManager::ReleaseForTest();
}

}  // namespace
