// The cluster manager's stored data: compression, the start-up read, the versioned update, the
// fetches, the store completion and the key-value store's versions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using testing::_;

using ClusterTesting::TestFactory;

// A caller that passes just GetPtr() of the result relies on the temporary Ref living until the
// end of the full expression.
Ref<Vask::ConfigInfoEx> Config(const std::string &faultDomainId, int64_t version) {
   Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   config->faultDomainId = faultDomainId;
   config->version = version;
   return config;
}

// Tests call impl_ directly and observe it through captured log lines, the mocks in factory_ and
// reply callbacks. The directory is named after the process, so tests run in one process share the
// name and depend on the destructor to empty it.
class RavikDataTest : public ZarvTesting::AppTest {
protected:
   RavikDataTest() {
      dir_ = std::filesystem::temp_directory_path() / ("ravikdata-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir_);
      factory_ = Brask::MakeRef<TestFactory>(dir_.string() + "/");
      impl_ = Brask::MakeRef<ClusterManagerImpl>(factory_);
   }
   void SetUp() override {
      // Skipping here leaves Init uncalled and the test body unrun, but the destructor still runs,
      // so it must cope with a manager that was never initialised.
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      impl_->Init();
   }
   // Queued stores must finish before the directory is removed, or one could still be writing into
   // it. factory_ is null when a test has already reset it.
   ~RavikDataTest() override {
      if (factory_) {
         EXPECT_TRUE(factory_->WaitStoresDone());
      }
      std::filesystem::remove_all(dir_);
   }

   // Installs a host list of version 1 whose blob is the plain text "host-17"; the fetch test
   // relies on both.
   void SetFaultDomain(const std::string &faultDomainId) {
      Ref<Vask::HostList> list(new Vask::HostList());
      list->faultDomainId = faultDomainId;
      list->version = 1;
      impl_->ReplaceHostList(ClusterHostList::Create(list, "host-17"));
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   // Compares whole lines, not substrings, and sees everything logged since the test began or
   // since capture_ was last cleared.
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   void WriteFile(const std::string &name, const std::string &bytes) {
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
   }
   // The stored form of a compressed kind: the declared length, then the bytes.
   static std::string Stored(uint32_t declared, const std::string &bytes) {
      // Lowest byte first whatever the machine's byte order: 24 becomes the bytes 24, 0, 0, 0. The
      // length is a separate argument so that a test can declare a false one.
      std::string out;
      for (int shift = 0; shift < 32; shift += 8) {
         out.push_back(static_cast<char>((declared >> shift) & 0xff));
      }
      return out + bytes;
   }
   // Returns the zlib bytes without the declared length, which callers add through Stored or pass
   // to RAVIKData. They are copied out because the blob is released on return.
   std::string Compressed(const std::string &text) {
      Ref<RAVIKData> data;
      EXPECT_TRUE(impl_->CompressData(text, data));
      return std::string(reinterpret_cast<const char *>(data->data), data->size);
   }
   // The blob's content is arbitrary, since UpdatePersistentData passes it on without looking
   // inside. The held config and blob go in by reference, so tests can preset them and inspect
   // them afterwards.
   bool Update(Vask::ConfigInfoEx *config, bool force) {
      Ref<RAVIKData> blob(new RAVIKData(std::string("blob")));
      return impl_->UpdatePersistentData<Vask::ConfigInfoEx>("clusterconfig", 1, config, blob, force,
                                                             impl_->ClusterConfig(), impl_->ClusterConfigData());
   }

   // Declared ahead of the manager, so it already captures while the manager is being built and
   // outlives it on destruction.
   Brask::Service::LogCapture capture_{{"Cluster", "Default"}};
   std::filesystem::path dir_;
   Ref<TestFactory> factory_;
   Ref<ClusterManagerImpl> impl_;
};

// --- Compression -------------------------------------------------------------------------------

TEST_F(RavikDataTest, CompressionRoundTripsAndEmptyTextHasSizeZero) {
   // Covers nothing, a short text, and one needing several inflate steps: 300000 bytes fill four
   // steps of 65536 and leave 37856 for a fifth.
   for (const std::string &text :
        {std::string(), std::string("<obj>host-17.example</obj>"), std::string(300000, 'x')}) {
      Ref<RAVIKData> data;
      ASSERT_TRUE(impl_->CompressData(text, data));
      EXPECT_TRUE(data->compressed);
      EXPECT_EQ(data->uncompressedSize, text.size());
      // Stale content shows that the output is replaced, not appended to, which matters most for
      // the empty text.
      std::string back = "stale";
      ASSERT_TRUE(impl_->UncompressData(*data, back));
      EXPECT_EQ(back, text);
   }
   // An empty text still makes a full zlib stream: two header bytes, two of deflate data and a
   // four-byte checksum.
   EXPECT_TRUE(Logged(kLogVerbose, "compressed from size 0 to size 8 (max 13)"));
}

TEST_F(RavikDataTest, DamagedBlobsFailWithTheZlibCode) {
   // The text is 24 bytes long, so rows declaring 24 are truthful about the size and fail because
   // of their bytes.
   std::string honest = Compressed("vm-42 on host-17.example");
   // -3 is Z_DATA_ERROR, for bytes that do not form a whole stream; -5 is Z_BUF_ERROR, for a sound
   // stream whose size is misdeclared. The row declaring 10 is caught while inflating, the 4 GiB
   // row by the ratio test before it.
   struct Case {
      const char *what;
      std::string bytes;
      uint32_t declared;
      int code;
   } cases[] = {
      {"not a zlib stream", "garbage!", 24, -3},
      {"stream cut short", honest.substr(0, honest.size() / 2), 24, -3},
      {"declares less than it holds", honest, 10, -5},
      // A size nobody could allocate: the text stops long before it, and no buffer of that size is made.
      {"declares 4 GiB", honest, 0xffffffffu, -5},
   };
   for (const Case &c : cases) {
      RAVIKData data(reinterpret_cast<const uint8_t *>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size()), true,
                     c.declared);
      std::string text;
      EXPECT_FALSE(impl_->UncompressData(data, text)) << c.what;
      EXPECT_TRUE(text.empty()) << c.what;
      EXPECT_TRUE(Logged(kLogError, "failed to uncompress with error " + std::to_string(c.code))) << c.what;
   }
}

TEST_F(RavikDataTest, ADeclaredSizePastWhatTheStreamCanHoldIsRefusedBeforeInflating) {
   // Zeros compress about as densely as deflate allows, so the bound must still let them through.
   const std::string zeros(8 << 20, '\0');
   Ref<RAVIKData> dense;
   ASSERT_TRUE(impl_->CompressData(zeros, dense));
   const uint64_t bound = 1032 * uint64_t(dense->size);
   // Guards the first case below: 8 MiB is 8388608 bytes, so the blob must be at least 8129 bytes
   // long for 1032 times its size to exceed that.
   ASSERT_GT(bound, zeros.size());
   // A size exactly at the bound still reaches the inflater and fails there on length, while one
   // byte more is refused up front. The log line tells the two apart, as both calls return false.
   struct Case {
      uint64_t declared;
      bool ok;
      bool refusedAtOnce;
   } cases[] = {
      {zeros.size(), true, false}, {bound, false, false}, {bound + 1, false, true}, {0xffffffffu, false, true}};
   for (const Case &c : cases) {
      capture_.Clear();
      RAVIKData data(dense->data, dense->size, true, static_cast<uint32_t>(c.declared));
      std::string text;
      EXPECT_EQ(impl_->UncompressData(data, text), c.ok) << c.declared;
      EXPECT_EQ(text.size(), c.ok ? zeros.size() : 0u) << c.declared;
      const std::string refused = "Uncompressed size " + std::to_string(c.declared) + " is more than " +
                                  std::to_string(dense->size) + " compressed bytes can hold";
      EXPECT_EQ(Logged(kLogError, refused), c.refusedAtOnce) << c.declared;
   }
}

// --- The versioned update ----------------------------------------------------------------------

TEST_F(RavikDataTest, UpdateRefusesVersionsNotHigherWhateverForce) {
   SetFaultDomain("a");
   // Set straight through the accessor, so the starting state passes no checks and queues no
   // store.
   impl_->ClusterConfig() = Config("a", 5);
   EXPECT_CALL(*factory_->persistence, StoreDataAsync).Times(0);
   // force opens the way for version 0 alone, so 5 and 4 against a held 5 fail both ways.
   for (bool force : {false, true}) {
      Ref<Vask::ConfigInfoEx> same = Config("a", 5);
      EXPECT_FALSE(Update(same.GetPtr(), force));
      Ref<Vask::ConfigInfoEx> lower = Config("a", 4);
      EXPECT_FALSE(Update(lower.GetPtr(), force));
   }
   EXPECT_TRUE(Logged(kLogVerbose, "New version 5 not higher than 5."));
   EXPECT_EQ(impl_->ClusterConfig()->version, 5);
}

TEST_F(RavikDataTest, ApiVersionZeroEmptiesTheKindWithoutTheFaultDomainCheck) {
   SetFaultDomain("a");
   impl_->ClusterConfig() = Config("a", 7);
   // The differing domain shows that version 0 skips the domain comparison; any other version from
   // "other" would be refused.
   Ref<Vask::ConfigInfoEx> empty = Config("other", 0);
   EXPECT_CALL(*factory_->election, SetPersistentVersion(1, 0));
   EXPECT_CALL(*factory_->persistence, StoreDataAsync(1, "clusterconfig", 0, _, _));
   EXPECT_TRUE(Update(empty.GetPtr(), true));
   EXPECT_EQ(impl_->ClusterConfig().GetPtr(), empty.GetPtr());
   // Received from the master, version 0 is not higher and stays refused.
   impl_->ClusterConfig() = Config("a", 7);
   EXPECT_FALSE(Update(Config("a", 0).GetPtr(), false));
}

TEST_F(RavikDataTest, WithoutAHostListFaultDomainOnlyTheApiIsHeard) {
   SetFaultDomain("");
   // The empty domain matches the host list's, which the forced call still needs: it passes the
   // unset check, then the comparison.
   Ref<Vask::ConfigInfoEx> received = Config("", 3);
   EXPECT_FALSE(Update(received.GetPtr(), false));
   EXPECT_TRUE(Logged(kLogInfo, "ignoring update because faultDomainId is unset"));
   EXPECT_TRUE(Update(received.GetPtr(), true));
   EXPECT_EQ(impl_->ClusterConfig()->version, 3);
}

TEST_F(RavikDataTest, AForeignFaultDomainIsNotPersisted) {
   SetFaultDomain("a");
   EXPECT_CALL(*factory_->persistence, StoreDataAsync).Times(0);
   EXPECT_CALL(*factory_->election, SetPersistentVersion).Times(0);
   for (bool force : {false, true}) {
      EXPECT_FALSE(Update(Config("b", 8).GetPtr(), force));
   }
   EXPECT_TRUE(Logged(kLogWarning, "Fault domain id 'b' != host list fault domain id 'a' - not persisting object."));
   // Nothing was preset, so this is the config present after Init. Its version 0 let 8 pass the
   // version test, leaving the domain as the sole reason for refusal.
   EXPECT_EQ(impl_->ClusterConfig()->version, 0);
}

TEST_F(RavikDataTest, ATakeAdvertisesStoresAndReadsBack) {
   SetFaultDomain("a");
   Ref<Vask::ConfigInfoEx> config = Config("a", 6);
   std::string text = ZarvCommon::SerializeObject(config.GetPtr(), Pektra::GetVersion("vask.version.version1"));
   Ref<RAVIKData> blob;
   ASSERT_TRUE(impl_->CompressData(text, blob));
   // Once from the update, and once from the read further down, which finds its own domain and
   // advertises 6 again.
   EXPECT_CALL(*factory_->election, SetPersistentVersion(1, 6)).Times(2);
   // No action is given, so the mock's default behaviour runs; the wait and the read-back below
   // depend on it really storing.
   EXPECT_CALL(*factory_->persistence, StoreDataAsync(1, "clusterconfig", 6, blob, _));
   ASSERT_TRUE(impl_->UpdatePersistentData<Vask::ConfigInfoEx>("clusterconfig", 1, config.GetPtr(), blob, false,
                                                               impl_->ClusterConfig(), impl_->ClusterConfigData()));
   EXPECT_EQ(impl_->ClusterConfigData().GetPtr(), blob.GetPtr());
   // The store is asynchronous, so reading before this line appears could miss the file. The log
   // uses the kind's name, "cluster-config", while the file is "clusterconfig".
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Logged(kLogInfo, "StoreDone Wrote cluster-config version 6"); }));

   // What was stored is what the next start reads.
   Ref<Vask::ConfigInfoEx> read;
   Ref<RAVIKData> readBlob;
   uint8_t found = 0;
   // A leftover value, to show that a successful read resets it to 0.
   uint32_t ioError = 9;
   impl_->ReadPersistentData<Vask::ConfigInfoEx>("clusterconfig", 1, true, found, ioError, read, readBlob);
   ASSERT_EQ(found, 1);
   EXPECT_EQ(ioError, 0u);
   ASSERT_TRUE(read);
   EXPECT_EQ(read->version, 6);
   EXPECT_EQ(read->faultDomainId, "a");
   EXPECT_EQ(readBlob->uncompressedSize, text.size());
}

// --- The start-up read -------------------------------------------------------------------------

TEST_F(RavikDataTest, ReadFailuresReportNotFound) {
   // A well-formed object that gets as far as narrowing and fails there, because it is not a
   // ConfigInfoEx.
   std::string wrongType = ZarvCommon::SerializeObject(Ref<Vask::KvStore>(new Vask::KvStore()).GetPtr(),
                                                       Pektra::GetVersion("vask.version.version1"));
   // Rows fail one step later each time: opening, inflating, then turning text into the wanted
   // object. "not xml!!" is 9 bytes and honestly compressed, so it gets past the inflater.
   struct Case {
      const char *what;
      const char *file;  // nothing written when null
      std::string bytes;
      std::string line;
      int level;
   } cases[] = {
      {"no file", nullptr, "", "Couldn't open clusterconfig", kLogWarning},
      {"corrupt blob", "clusterconfig", Stored(10, "garbage!"), "failed to uncompress clusterconfig", kLogError},
      {"not an object", "clusterconfig", Stored(9, Compressed("not xml!!")), "Couldn't deserialize", kLogError},
      {"another type", "clusterconfig", Stored(static_cast<uint32_t>(wrongType.size()), Compressed(wrongType)),
       "Couldn't deserialize: Type Mismatch", kLogError},
   };
   for (const Case &c : cases) {
      // The row without a file has to come first, since later rows leave a clusterconfig file
      // behind.
      if (c.file != nullptr) {
         WriteFile(c.file, c.bytes);
      }
      // object and found start with values a failure must treat differently: version 2 has to
      // survive, while found has to drop from 1 to 0.
      Ref<Vask::ConfigInfoEx> object = Config("a", 2);
      Ref<RAVIKData> blob;
      uint8_t found = 1;
      uint32_t ioError = 0;
      impl_->ReadPersistentData<Vask::ConfigInfoEx>("clusterconfig", 1, true, found, ioError, object, blob);
      EXPECT_EQ(found, 0) << c.what;
      EXPECT_EQ(object->version, 2) << c.what;
      std::vector<std::string> lines = Lines(c.level);
      ASSERT_FALSE(lines.empty()) << c.what;
      // Takes the last line because a corrupt blob logs the zlib error before the line naming the
      // kind, and compares a prefix because messages may carry further detail.
      EXPECT_EQ(lines.back().substr(0, c.line.size()), c.line) << c.what;
   }
}

TEST_F(RavikDataTest, AForeignFaultDomainIsReadButAdvertisesZero) {
   SetFaultDomain("a");
   for (const char *faultDomainId : {"a", "b"}) {
      std::string text =
         ZarvCommon::SerializeObject(Config(faultDomainId, 5).GetPtr(), Pektra::GetVersion("vask.version.version1"));
      WriteFile("clusterconfig", Stored(static_cast<uint32_t>(text.size()), Compressed(text)));
      bool own = std::string(faultDomainId) == "a";
      // Version 5 is read in both rounds; the domain alone decides whether 5 or 0 is advertised.
      EXPECT_CALL(*factory_->election, SetPersistentVersion(1, own ? 5 : 0));
      Ref<Vask::ConfigInfoEx> object;
      Ref<RAVIKData> blob;
      uint8_t found = 0;
      uint32_t ioError = 0;
      impl_->ReadPersistentData<Vask::ConfigInfoEx>("clusterconfig", 1, true, found, ioError, object, blob);
      ASSERT_EQ(found, 1) << faultDomainId;
      EXPECT_EQ(object->faultDomainId, faultDomainId);
      // Checks and drops this round's expectation, so the one for "a" cannot linger into the round
      // for "b".
      testing::Mock::VerifyAndClearExpectations(factory_->election.GetPtr());
   }
}

TEST_F(RavikDataTest, WithTheStoreEnabledTheKindComesFromTheStore) {
   std::string storeFile = (dir_ / "store").string();
   ::setenv(KELMARK_STORE_FILE_VARIABLE, storeFile.c_str(), 1);
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK, true);
   ASSERT_TRUE(link->IsEnabled());
   SetFaultDomain("a");
   std::string text = ZarvCommon::SerializeObject(Config("a", 4).GetPtr(), Pektra::GetVersion("vask.version.version1"));
   std::string stored = Stored(static_cast<uint32_t>(text.size()), Compressed(text));
   // The store holds the same layout as a file: the declared length, then the compressed bytes.
   ASSERT_TRUE(
      link->WriteClusterData(reinterpret_cast<const uint8_t *>(stored.data()), static_cast<uint32_t>(stored.size())));
   // A file of the same name is not looked at.
   WriteFile("clusterconfig", "garbage");
   // Replaces the fixture's pair, whose factory was built without the link. The new manager needs
   // its own Init and host list.
   factory_ = Brask::MakeRef<TestFactory>(dir_.string() + "/", link.get());
   impl_ = Brask::MakeRef<ClusterManagerImpl>(factory_);
   impl_->Init();
   SetFaultDomain("a");
   // The file route must stay unused; falling back to it would meet the garbage written above.
   EXPECT_CALL(*factory_->persistence, ReadData).Times(0);
   Ref<Vask::ConfigInfoEx> object;
   Ref<RAVIKData> blob;
   uint8_t found = 0;
   uint32_t ioError = 7;
   impl_->ReadPersistentData<Vask::ConfigInfoEx>("clusterconfig", 1, true, found, ioError, object, blob);
   // link is a local that dies before the fixture's members, and the factory was given its raw
   // pointer, so both objects must go first. This also comes ahead of the ASSERT, which would
   // return early on failure.
   impl_.Reset();
   factory_.Reset();
   ::unsetenv(KELMARK_STORE_FILE_VARIABLE);
   ASSERT_EQ(found, 1);
   EXPECT_EQ(ioError, 0u);
   EXPECT_EQ(object->version, 4);
}

// --- Fetches -----------------------------------------------------------------------------------

TEST_F(RavikDataTest, AFetchGetsTheCurrentVersionWhenItIsNotOlder) {
   SetFaultDomain("a");
   impl_->ClusterConfig() = Config("a", 5);
   impl_->ClusterConfigData() = Ref<RAVIKData>(new RAVIKData(std::string("five")));
   struct Reply {
      int64_t requested, version;
      Ref<RAVIKData> data;
   };
   std::vector<Reply> replies;
   // Captured by reference, so changing it later changes what the same lambda expects.
   uint32_t expectedKind = 1;
   auto reply = [&](uint32_t kind, int64_t requested, int64_t version, const Ref<RAVIKData> &data, MsgLib::Msg *) {
      EXPECT_EQ(kind, expectedKind);
      // Keeps a reference to the blob, so it can be examined after the fetch has returned.
      replies.push_back({requested, version, data});
   };
   // With 5 held, a request for 3 is answered with 5, the current version, and not with 3. A
   // request for 6 gets version 0 and no blob.
   impl_->FetchClusterConfig(1, 3, reply, nullptr);
   impl_->FetchClusterConfig(1, 6, reply, nullptr);
   ASSERT_EQ(replies.size(), 2u);
   EXPECT_EQ(replies[0].version, 5);
   EXPECT_EQ(replies[0].data.GetPtr(), impl_->ClusterConfigData().GetPtr());
   EXPECT_EQ(replies[1].version, 0);
   EXPECT_FALSE(replies[1].data);
   EXPECT_TRUE(Logged(kLogVerbose, "We don't have the requested version (6 > 5)"));

   // The host list serves the blob of its text under its own lock and message.
   replies.clear();
   expectedKind = 0;
   // The fixture's host list is at version 1, so asking for 1 succeeds and asking for 2 does not.
   impl_->FetchHostList(0, 1, reply, nullptr);
   impl_->FetchHostList(0, 2, reply, nullptr);
   ASSERT_EQ(replies.size(), 2u);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(replies[0].data->data), replies[0].data->size), "host-17");
   EXPECT_FALSE(replies[1].data);
   EXPECT_TRUE(Logged(kLogVerbose, "FetchHostList: We don't have the requested version (2 > 1)"));
   EXPECT_TRUE(Logged(kLogInfo, "ClusterManagerImpl::FetchHostList"));
}

// --- Store completion and key-value versions ---------------------------------------------------

TEST_F(RavikDataTest, AFailedStoreKeepsTheHostOutUntilAnyStoreSucceeds) {
   // StoreDone is called directly, so no real store is involved. Kinds 0, 1 and 2 are the host
   // list, cluster config and VM metadata, and any nonzero error counts as a failure.
   ClusterElection *election = impl_->GetElection();
   impl_->StoreDone(1, 3, 0);
   EXPECT_TRUE(Logged(kLogInfo, "StoreDone Wrote cluster-config version 3"));
   EXPECT_EQ(election->GetUninitializedReasons() & ClusterElection::kReasonLocalStore, 0u);
   impl_->StoreDone(2, 4, 28);
   EXPECT_TRUE(Logged(kLogError, "Failed writing vm-metadata version 4 ioError 28 - Going to uninitialized"));
   EXPECT_NE(election->GetUninitializedReasons() & ClusterElection::kReasonLocalStore, 0u);
   EXPECT_EQ(factory_->reschedules, 0);
   // A host list success clears the flag set by the failed metadata store, as the kinds share it.
   impl_->StoreDone(0, 9, 0);
   EXPECT_EQ(election->GetUninitializedReasons() & ClusterElection::kReasonLocalStore, 0u);
   // Only a stored host list re-arms the inventory's backup.
   EXPECT_EQ(factory_->reschedules, 1);
}

TEST_F(RavikDataTest, KvStoreVersionsStartANewEpochOnMastership) {
   // The start-up read of the missing files logs its own errors.
   const size_t startErrors = Lines(kLogError).size();
   Ref<Vask::KvStore> store(new Vask::KvStore());
   // The shift binds tighter than the bitwise or, so this is epoch 3, counter 9.
   store->version = int64_t(3) << 32 | 9;
   impl_->KvStore() = store;
   impl_->GetElection()->SetNewMastership(true);
   uint64_t first = impl_->NextKvStoreVersion();
   EXPECT_EQ(first, uint64_t(4) << 32 | 10);
   EXPECT_FALSE(impl_->GetElection()->IsNewMastership());
   // Written back by hand because NextKvStoreVersion leaves the store alone; otherwise the next
   // call would count from {3, 9} again.
   store->version = static_cast<int64_t>(first);
   EXPECT_EQ(impl_->NextKvStoreVersion(), uint64_t(4) << 32 | 11);
   EXPECT_EQ(Lines(kLogError).size(), startErrors);
   // A store of another epoch still counts on, and says so.
   store->version = int64_t(7) << 32 | 1;
   // The remembered epoch is still 4, but the result follows the store: {7, 1} becomes {7, 2}, and
   // the mismatch is merely logged.
   EXPECT_EQ(impl_->NextKvStoreVersion(), uint64_t(7) << 32 | 2);
   EXPECT_TRUE(Logged(kLogError, "Election Id mismatch (4 != 7)"));
}

}  // namespace
