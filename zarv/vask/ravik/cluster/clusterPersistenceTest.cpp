// The storage of the replicated kinds: reads of the local files, the coalescing store worker and
// its files, the configuration-store variant, and the dump.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/hostfs/hostfs.h"
#include "tamsk/lib/brask/main/exception.h"
#include "platform/kelmark/kelmarkc.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Vask::Cluster::ClusterFileIO;
using Vask::Cluster::ClusterPersistence;
using Vask::Cluster::RAVIKData;

bool Contains(const std::vector<std::string> &lines, const std::string &text) {
   return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::string U32(uint32_t v) {
   std::string out;
   for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>(v >> (8 * i)));
   }
   return out;
}

Ref<RAVIKData> Compressed(const std::string &text) {
   std::vector<uint8_t> out(Vask::CompressBound(static_cast<uint32_t>(text.size())));
   uint32_t length = static_cast<uint32_t>(out.size());
   EXPECT_EQ(Vask::Compress(out.data(), length, reinterpret_cast<const uint8_t *>(text.data()),
                            static_cast<uint32_t>(text.size())),
             0);
   return Ref<RAVIKData>(new RAVIKData(out.data(), length, true, static_cast<uint32_t>(text.size())));
}

bool Exists(const std::string &path) {
   struct stat record {};
   return ::stat(path.c_str(), &record) == 0;
}

std::string Bytes(const RAVIKData &data) { return std::string(reinterpret_cast<const char *>(data.data), data.size); }

struct Completion {
   uint32_t kind;
   int64_t version;
   int32_t result;
};

class ClusterPersistenceTest : public ZarvTesting::AppTest {
protected:
   ClusterPersistenceTest() { manager_->Hold(true); }
   ~ClusterPersistenceTest() override { HostFs_ClearErrors(); }

   ClusterPersistence::StoreCallback Record() {
      return [this](uint32_t kind, int64_t version, int32_t result) { done_.push_back({kind, version, result}); };
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   void Read(const std::string &name, bool compressed, bool &ok, uint32_t &ioError, Ref<RAVIKData> &data) {
      persistence_->ReadData(name, compressed, ok, ioError, data);
   }

   TempDir dir_;
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterPersistence> persistence_{Brask::MakeRef<ClusterPersistence>(manager_.GetPtr(), dir_.path() + "/")};
   std::vector<Completion> done_;
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

TEST_F(ClusterPersistenceTest, ReadsTellMissingEmptyShortAndGoodFiles) {
   bool ok = true;
   uint32_t ioError = 9;
   Ref<RAVIKData> data;
   Read("hostlist", false, ok, ioError, data);
   EXPECT_FALSE(ok);
   EXPECT_EQ(ioError, 0u);
   // A first start has no files: that is told, but it is no failure.
   EXPECT_EQ(Lines(kLogInfo), std::vector<std::string>{"Open of file " + (dir_ / "hostlist") +
                                                       " failed: " + Brask::SystemErrorText(ENOENT)});
   EXPECT_TRUE(Lines(kLogError).empty()) << testing::PrintToString(Lines(kLogError));

   // A path already open through the gate is no data, not an error.
   std::string held = dir_.Write("vmmetadata", U32(3) + "abc");
   Ref<ClusterFileIO::File> file;
   ASSERT_EQ(ClusterFileIO::OpenFile(held, 0, 0, file), 0);
   Read("vmmetadata", true, ok, ioError, data);
   EXPECT_FALSE(ok);
   EXPECT_EQ(ioError, 0u);
   file->Close();

   dir_.Write("empty", "");
   Read("empty", true, ok, ioError, data);
   EXPECT_FALSE(ok);
   EXPECT_TRUE(Contains(Lines(kLogInfo), "Empty persistent store file " + (dir_ / "empty")));

   for (int size = 1; size <= 3; ++size) {
      dir_.Write("short", std::string(size, 'x'));
      Read("short", true, ok, ioError, data);
      EXPECT_FALSE(ok) << size;
      EXPECT_EQ(ioError, 0u);
   }
   EXPECT_TRUE(Contains(Lines(kLogError), "Short Read of file " + (dir_ / "short")));

   dir_.Write("four", U32(77));
   Read("four", true, ok, ioError, data);
   ASSERT_TRUE(ok);
   EXPECT_EQ(data->size, 0u);
   EXPECT_TRUE(data->compressed);
   EXPECT_EQ(data->uncompressedSize, 77u);

   dir_.Write("hostlist", "host-17\n<xml/>");
   Read("hostlist", false, ok, ioError, data);
   ASSERT_TRUE(ok);
   EXPECT_EQ(Bytes(*data), "host-17\n<xml/>");
   EXPECT_FALSE(data->compressed);
   EXPECT_EQ(data->uncompressedSize, 0u);
}

TEST_F(ClusterPersistenceTest, AReadErrorIsRecordedAndSendsTheNextStoreToTheRetryQueue) {
   std::string path = dir_.Write("clusterconfig", U32(5) + "zzzzz");
   HostFs_InjectError(path.c_str(), HOSTFS_CALL_READ, EIO, 1);
   bool ok = true;
   uint32_t ioError = 0;
   Ref<RAVIKData> data;
   Read("clusterconfig", true, ok, ioError, data);
   EXPECT_FALSE(ok);
   EXPECT_EQ(ioError, static_cast<uint32_t>(EIO));
   EXPECT_EQ(persistence_->ioError.load(), static_cast<uint32_t>(EIO));
   EXPECT_TRUE(Contains(Lines(kLogError), "Read of file " + path + " failed: " + Brask::SystemErrorText(EIO)));
   persistence_->StoreDataAsync(1, "clusterconfig", 4, Compressed("four"), Record());
   EXPECT_EQ(manager_->retryItems.load(), 1);
   EXPECT_EQ(manager_->RunHeld(), 1);
   ASSERT_EQ(done_.size(), 1u);
   EXPECT_EQ(done_[0].result, 0);
   // The success cleared the error: the next worker goes to the normal queue.
   EXPECT_EQ(persistence_->ioError.load(), 0u);
   EXPECT_EQ(persistence_->lastIOError.load(), static_cast<uint32_t>(EIO));
   persistence_->StoreDataAsync(1, "clusterconfig", 5, Compressed("five"), Record());
   EXPECT_EQ(manager_->ioItems.load(), 1);
}

TEST_F(ClusterPersistenceTest, RandomAndCutFilesReadOkOnlyWithTheStoredBytes) {
   std::mt19937 random(42);
   for (int round = 0; round < 200; ++round) {
      bool compressed = round % 2 == 0;
      std::string payload(random() % 64, '\0');
      for (char &c : payload) {
         c = static_cast<char>(random());
      }
      uint32_t length = static_cast<uint32_t>(random());
      std::string whole = compressed ? U32(length) + payload : payload;
      std::string file = whole.substr(0, random() % (whole.size() + 1));
      dir_.Write("f", file);
      bool ok = false;
      uint32_t ioError = 1;
      Ref<RAVIKData> data;
      size_t errorsBefore = Lines(kLogError).size() + Lines(kLogInfo).size();
      Read("f", compressed, ok, ioError, data);
      EXPECT_EQ(ioError, 0u);
      if (ok) {
         ASSERT_TRUE(compressed ? file.size() >= 4 : !file.empty());
         EXPECT_EQ(Bytes(*data), compressed ? file.substr(4) : file);
         if (compressed) {
            EXPECT_EQ(data->uncompressedSize, length);
         }
      } else {
         EXPECT_GT(Lines(kLogError).size() + Lines(kLogInfo).size(), errorsBefore) << "a silent failure";
      }
   }
}

TEST_F(ClusterPersistenceTest, StoresOfOneKindCollapseIntoTheLastAndOnlyItsCompletionRuns) {
   Ref<RAVIKData> hostList(new RAVIKData(std::string("host-17\n<hostList/>")));
   std::vector<Ref<RAVIKData>> metadata = {Compressed("one"), Compressed("two"), Compressed("three")};
   std::vector<int64_t> completed;
   // While the worker writes the host list, three stores of the VM metadata come in.
   persistence_->StoreDataAsync(0, "hostlist", 9, hostList, [&](uint32_t, int64_t, int32_t result) {
      EXPECT_EQ(result, 0);
      std::ostringstream dump;
      persistence_->Dump(dump, "");
      EXPECT_EQ(dump.str(),
                "ClusterPersistence:\n   storeDataThreadRunning=true storeCount=1\n   Pending stores:\n"
                "      type=hostlist name=hostlist\n   Pending fetches:\n");
      for (int i = 0; i < 3; ++i) {
         persistence_->StoreDataAsync(2, "vmmetadata", 20 + i, metadata[i],
                                      [&](uint32_t kind, int64_t version, int32_t) {
                                         EXPECT_EQ(kind, 2u);
                                         completed.push_back(version);
                                      });
      }
   });
   EXPECT_EQ(manager_->RunHeld(), 1) << "one worker for all of them";
   EXPECT_EQ(completed, std::vector<int64_t>{22});
   EXPECT_EQ(ReadFileText(dir_ / "hostlist"), "host-17\n<hostList/>");
   EXPECT_EQ(ReadFileText(dir_ / "vmmetadata"), U32(5) + Bytes(*metadata[2]));
   struct stat record {};
   ASSERT_EQ(::stat((dir_ / "vmmetadata").c_str(), &record), 0);
   EXPECT_EQ(record.st_mode & 07777, 01600u);
   EXPECT_FALSE(Exists(dir_ / "vmmetadata_"));

   std::ostringstream idle;
   persistence_->Dump(idle, "> ");
   EXPECT_EQ(idle.str(),
             "> ClusterPersistence:\n>    storeDataThreadRunning=false storeCount=0\n>    Pending fetches:\n");
}

TEST_F(ClusterPersistenceTest, AFailedWriteKeepsTheOldFileAndTheTemporaryIsReused) {
   dir_.Write("clusterconfig", "old");
   std::string temporary = dir_ / "clusterconfig_";
   HostFs_InjectError(temporary.c_str(), HOSTFS_CALL_WRITE, ENOSPC, 1);
   persistence_->StoreDataAsync(1, "clusterconfig", 3, Compressed("three"), Record());
   manager_->RunHeld();
   ASSERT_EQ(done_.size(), 1u);
   EXPECT_EQ(done_[0].result, ENOSPC);
   std::vector<std::string> errors = Lines(kLogError);
   EXPECT_TRUE(Contains(errors, "Write to " + temporary + " failed: " + Brask::SystemErrorText(ENOSPC)));
   EXPECT_TRUE(Contains(errors, "Error writing data"));
   EXPECT_EQ(ReadFileText(dir_ / "clusterconfig"), "old");
   EXPECT_TRUE(Exists(temporary));
   EXPECT_EQ(persistence_->ioError.load(), static_cast<uint32_t>(ENOSPC));

   Ref<RAVIKData> four = Compressed("four");
   persistence_->StoreDataAsync(1, "clusterconfig", 4, four, Record());
   EXPECT_EQ(manager_->retryItems.load(), 1);
   manager_->RunHeld();
   EXPECT_EQ(done_.back().result, 0);
   EXPECT_EQ(ReadFileText(dir_ / "clusterconfig"), U32(4) + Bytes(*four));
   EXPECT_FALSE(Exists(temporary));
}

TEST_F(ClusterPersistenceTest, AProcessKilledMidStoreLeavesOneWholeVersion) {
   std::string a = std::string(200000, 'a');
   std::string b = std::string(300000, 'b');
   Ref<RAVIKData> blobs[2] = {Ref<RAVIKData>(new RAVIKData(a)), Ref<RAVIKData>(new RAVIKData(b))};
   for (int round = 0; round < 3; ++round) {
      std::string name = "hostlist" + std::to_string(round);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         for (uint64_t i = 0;; ++i) {
            persistence_->StoreDataAsync(0, name, static_cast<int64_t>(i), blobs[i % 2], {});
            manager_->RunHeld();
         }
      }
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Exists(dir_ / name); }));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      std::string stored = ReadFileText(dir_ / name);
      EXPECT_TRUE(stored == a || stored == b) << stored.size();
   }
}

TEST_F(ClusterPersistenceTest, TypeTextsAndABadType) {
   EXPECT_EQ(ClusterPersistence::TypeToString(0), "hostlist");
   EXPECT_EQ(ClusterPersistence::TypeToString(1), "cluster-config");
   EXPECT_EQ(ClusterPersistence::TypeToString(2), "vm-metadata");
   EXPECT_EQ(ClusterPersistence::TypeToString(3), "kv-store");
   EXPECT_EQ(ClusterPersistence::TypeToString(7), "");
   EXPECT_EQ(Lines(kLogError), std::vector<std::string>{"ClusterPersistence::TypeToString: Bad type 7"});
}

TEST_F(ClusterPersistenceTest, WithTheStoreOnEachKindGoesToItsKey) {
   std::string storeFile = dir_ / "store";
   ::setenv(KELMARK_STORE_FILE_VARIABLE, storeFile.c_str(), 1);
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK, true);
   ASSERT_TRUE(link->IsEnabled());
   Ref<ClusterPersistence> persistence =
      Brask::MakeRef<ClusterPersistence>(manager_.GetPtr(), dir_.path() + "/", link.get());
   Ref<RAVIKData> config = Compressed("config");
   Ref<RAVIKData> metadata = Compressed("metadata");
   persistence->StoreDataAsync(0, "hostlist", 1, Ref<RAVIKData>(new RAVIKData(std::string("host-17\n<l/>"))), Record());
   persistence->StoreDataAsync(1, "clusterconfig", 2, config, Record());
   persistence->StoreDataAsync(2, "vmmetadata", 3, metadata, Record());
   persistence->StoreDataAsync(3, "kvstore", 4, Compressed("kv"), Record());
   manager_->RunHeld();
   ASSERT_EQ(done_.size(), 4u);
   for (const Completion &c : done_) {
      EXPECT_EQ(c.result, 0) << c.kind;
   }
   std::unique_ptr<char[]> text;
   std::unique_ptr<uint8_t[]> buffer;
   uint32_t length = 0;
   link->ReadHostList(text, length);
   EXPECT_EQ(std::string(text.get(), length), "host-17\n<l/>");
   link->ReadClusterData(buffer, length);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.get()), length), U32(6) + Bytes(*config));
   link->ReadVmMetadata(buffer, length);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.get()), length), U32(8) + Bytes(*metadata));
   EXPECT_FALSE(Exists(dir_ / "kvstore")) << "the key-value store is kept nowhere";
   EXPECT_FALSE(Exists(dir_ / "hostlist"));

   // What was stored reads back.
   bool ok = false;
   Ref<RAVIKData> read;
   persistence->ReadFromKelmark(1, true, ok, read);
   ASSERT_TRUE(ok);
   EXPECT_EQ(Bytes(*read), Bytes(*config));
   EXPECT_EQ(read->uncompressedSize, 6u);
   persistence->ReadFromKelmark(3, true, ok, read);
   EXPECT_FALSE(ok);

   // Without a store to write to, the write fails with 1.
   ::unsetenv(KELMARK_STORE_FILE_VARIABLE);
   done_.clear();
   persistence->StoreDataAsync(1, "clusterconfig", 5, config, Record());
   manager_->RunHeld();
   ASSERT_EQ(done_.size(), 1u);
   EXPECT_EQ(done_[0].result, 1);
}

}  // namespace
