/*
 * Checks how the monitor judges a datastore from its info object and summary type: whether it is
 * supported, which kind number it gets and, for a Dunmar volume, which head partition. Small
 * builders make the info objects, the fixture's Ask turns the out-parameters into one value, and
 * log counts show whether an answer was worked out or came from the cache. The last test repeats
 * the question with the simulator switched on.
 */
#include "zarv/vask/ravik/inventory/halDsMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/earlyInit.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

template <class T = Tamsk::Datastore::Info>
Ref<T> Info(const std::string &url) {
   Ref<T> info(new T());
   // The name encodes the url's length, which makes the logged names predictable: "/mnt/nas" has 8
   // characters and gives ds-8, "/marro/c1" gives ds-9 and an empty url ds-0.
   info->name = "ds-" + std::to_string(url.size());
   info->url = url;
   return info;
}

Ref<Tamsk::Datastore::Summary> Summary(const std::string &type) {
   Ref<Tamsk::Datastore::Summary> summary(new Tamsk::Datastore::Summary());
   summary->type = type;
   return summary;
}

Ref<Tamsk::Host::DunmarDatastoreInfo> Dunmar(const std::string &url, bool withExtent) {
   Ref<Tamsk::Host::DunmarDatastoreInfo> info = Info<Tamsk::Host::DunmarDatastoreInfo>(url);
   info->dunmar = new Tamsk::Host::DunmarVolume();
   if (withExtent) {
      Ref<Tamsk::Host::ScsiDisk::Partition> extent(new Tamsk::Host::ScsiDisk::Partition());
      extent->diskName = "naa.1";
      extent->partition = 3;
      info->dunmar->GetExtent()->Append(extent.GetPtr());
      // A second extent with other values, so that a head partition taken from anywhere but the
      // first extent would fail the test.
      Ref<Tamsk::Host::ScsiDisk::Partition> second(new Tamsk::Host::ScsiDisk::Partition());
      second->diskName = "naa.2";
      second->partition = 1;
      info->dunmar->GetExtent()->Append(second.GetPtr());
   }
   return info;
}

class DatastoreKindTest : public ZarvTesting::AppTest {
protected:
   DatastoreKindTest() { Pektra::InitTypeSystem(); }

   struct Answer {
      bool supported;
      uint32_t kind;
      std::optional<std::string> head;
   };
   Answer Ask(Tamsk::Datastore::Info *info, const std::string &type) {
      // 99 is a kind that no supported case expects. Finding it unchanged after the call shows
      // that an unsupported datastore leaves the out-parameter alone.
      Answer answer{false, 99, std::nullopt};
      answer.supported = monitor_.IsSupported(info, Summary(type).GetPtr(), answer.kind, answer.head);
      return answer;
   }
   int Count(int level, const std::string &text) { return InventoryTesting::CountInvt(capture_, level, text); }

   Brask::Service::LogCapture capture_{{"Invt"}};
   // An instance of the fixture's own, not the singleton, so every test starts with an empty
   // cache.
   Vask::HalDsMonitor monitor_;
};

TEST_F(DatastoreKindTest, KindsByInfoAndSummaryType) {
   struct Case {
      const char *name;
      Ref<Tamsk::Datastore::Info> info;
      std::string type;
      bool supported;
      uint32_t kind;
      std::optional<std::string> head;
   };
   // The class of the info decides before the summary type does: NAS info with type "pelvo" is
   // still kind 1. Plain info is judged by its type, with case respected, so "PMEM" is kind 5 and
   // "pmem" is unsupported.
   const std::vector<Case> cases = {
      {"NAS whatever its type", Info<Tamsk::Host::NasDatastoreInfo>("/mnt/nas"), "pelvo", true, 1, std::nullopt},
      {"Marro", Info<Tamsk::Host::MarroDatastoreInfo>("/marro/c1"), "other", true, 2, std::nullopt},
      {"pelvo", Info("/pelvo/p1"), "pelvo", true, 4, std::nullopt},
      {"PMEM", Info("/pmem/p1"), "PMEM", true, 5, std::nullopt},
      {"pmem in lower case", Info("/pmem/p2"), "pmem", false, 99, std::nullopt},
      {"other", Info("/other/o1"), "other", false, 99, std::nullopt},
      {"Dunmar, first extent", Dunmar("/dunmar/volumes/v1", true), "DUNMAR", true, 3,
       std::string("/dunmar/devices/disks/naa.1:3")},
      {"Dunmar without extent", Dunmar("/dunmar/volumes/v2", false), "DUNMAR", false, 99, std::nullopt},
      {"plain info of another type", Info("/x/y"), "DUNMAR", false, 99, std::nullopt},
   };
   // The second round answers from the cache, the same way.
   for (int round = 0; round < 2; ++round) {
      for (const Case &c : cases) {
         SCOPED_TRACE(std::string(c.name) + (round == 0 ? "" : " (cached)"));
         Answer answer = Ask(c.info.GetPtr(), c.type);
         EXPECT_EQ(answer.supported, c.supported);
         EXPECT_EQ(answer.kind, c.kind);
         EXPECT_EQ(answer.head, c.head);
      }
   }
   // Each case was asked twice, so a count of 1 means that the second answer skipped the
   // examination. The last two counts show that refusals are cached as well.
   EXPECT_EQ(Count(kLogVerbose, "Found a PMEM datastore (path: '/pmem/p1')"), 1);
   EXPECT_EQ(Count(kLogVerbose, "NFS datastore: ds-8"), 1);
   EXPECT_EQ(Count(kLogVerbose, "MARRO datastore: ds-9"), 1);
   EXPECT_EQ(Count(kLogVerbose, "Checking backing of disk naa.1"), 1);
   EXPECT_EQ(Count(kLogVerbose, "Head partition = /dunmar/devices/disks/naa.1:3"), 1);
   EXPECT_EQ(Count(kLogVerbose, "/dunmar/volumes/v2 not a dunmar datastore"), 1);
   EXPECT_EQ(Count(kLogWarning, "Datastore (path: '/other/o1') of type 'other' is not supported"), 1);

   // Until the next reset.
   monitor_.Reset();
   EXPECT_FALSE(Ask(Info("/other/o1").GetPtr(), "other").supported);
   // The capture was not cleared: one warning is from the rounds above and the second from the
   // question after the reset.
   EXPECT_EQ(Count(kLogWarning, "Datastore (path: '/other/o1') of type 'other' is not supported"), 2);
}

TEST_F(DatastoreKindTest, EmptyUrlWarnsEveryTimeAndIsNotCached) {
   for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(Ask(Info<Tamsk::Host::NasDatastoreInfo>("").GetPtr(), "NFS").supported);
   }
   // Both the check and the warning appear twice for two questions, so nothing was remembered for
   // the empty url.
   EXPECT_EQ(Count(kLogWarning, "Url for datastore ds-0 is empty - reporting as not supported"), 2);
   EXPECT_EQ(Count(kLogVerbose, "Checking datastore ds-0"), 2);
}

TEST_F(DatastoreKindTest, InTheSimulatorEveryDatastoreButMarroIsNfs) {
   TempDir dir;
   Vask::EarlyInitPaths paths;
   paths.simulatorMarker = dir.Write("marker", "");
   ASSERT_TRUE(Vask::EarlyInit(false, paths));
   ASSERT_TRUE(Vask::IsSimulator());
   // Initialising again without a marker must not end the simulator state; the answers below still
   // depend on it.
   ASSERT_TRUE(Vask::EarlyInit(false, Vask::EarlyInitPaths()));
   Answer dunmar = Ask(Dunmar("/dunmar/volumes/v1", true).GetPtr(), "DUNMAR");
   EXPECT_TRUE(dunmar.supported);
   EXPECT_EQ(dunmar.kind, 1u);
   // The volume has extents, yet no head partition is reported, because the simulator answer does
   // not look at them.
   EXPECT_FALSE(dunmar.head);
   EXPECT_EQ(Ask(Info("/other/o1").GetPtr(), "other").kind, 1u);
   EXPECT_EQ(Ask(Info<Tamsk::Host::MarroDatastoreInfo>("/marro/c1").GetPtr(), "other").kind, 2u);
   // The simulator state outlives the fixture, so it is cleared for the tests that run after this
   // one.
   Vask::ClearSimulatorForTest();
}

}  // namespace
