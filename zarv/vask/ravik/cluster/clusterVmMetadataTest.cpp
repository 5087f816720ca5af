// VM metadata: protection changes split into per-datastore protect lists, the pending lists of
// datastores not tracked yet, the full copy that SetVmMetadata keeps, and fetched metadata.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterKvStoreTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterVmMetadata.h"
#include "zarv/vask/ravik/interfaces/vmMetadataUtils.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using ClusterTesting::AgentUnderTest;

// A datastore of the path map that keeps the lists it is handed.
class RecordingDatastore : public DovcProtectListReceiver, public Brask::ObjectImpl {
public:
   // Takes a reference of its own, since the manager may drop its last one as soon as the call
   // returns, as it does with the empty lists of a full update.
   void NewDovcProtectList(DovcProtectList *list) override { lists.emplace_back(list); }
   std::vector<Ref<DovcProtectList>> lists;
};

// Gives each VM the index it is keyed by, next to one fixed host with index 0. Map keys are
// unique, so no VM index can repeat.
Ref<Vask::HostVmDictionary> Dictionary(const std::map<int32_t, std::string> &vms) {
   Ref<Vask::HostVmDictionary> dictionary(new Vask::HostVmDictionary());
   Ref<Vask::DictionaryEntry> host(new Vask::DictionaryEntry());
   host->index = 0;
   host->name = "host-1";
   dictionary->GetHosts()->Append(host.GetPtr());
   for (const auto &[index, path] : vms) {
      Ref<Vask::DictionaryEntry> entry(new Vask::DictionaryEntry());
      entry->index = index;
      entry->name = path;
      dictionary->GetVms()->Append(entry.GetPtr());
   }
   return dictionary;
}

Ref<Vask::VmProtectionList> Protected(const std::vector<int32_t> &indices) {
   Ref<Vask::VmProtectionList> list(new Vask::VmProtectionList());
   for (int32_t index : indices) {
      list->GetVms()->Append(index);
   }
   return list;
}

// Sets just the name, because UpdateVmProtectionList finds a removed VM by its path and does not
// read the index of such an entry.
Ref<Pektra::DataArray<Vask::DictionaryEntry>> Deleted(const std::vector<std::string> &paths) {
   Ref<Pektra::DataArray<Vask::DictionaryEntry>> deleted(new Pektra::DataArray<Vask::DictionaryEntry>());
   for (const std::string &path : paths) {
      Ref<Vask::DictionaryEntry> entry(new Vask::DictionaryEntry());
      entry->name = path;
      deleted->Append(entry.GetPtr());
   }
   return deleted;
}

const std::string kDs1 = "/dunmar/volumes/ds1";
const std::string kDs2 = "/dunmar/volumes/ds2";

class VmMetadataTest : public ZarvTesting::AppTest {
protected:
   // A skip here also skips the test body, but TearDown still runs; resetting the agent_ that was
   // never created does nothing.
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      agent_ = std::make_unique<AgentUnderTest>(dir_.path() + "/", "host-1");
      // Indices 1 and 2 lie on ds1 and index 3 on ds2, so the choice of indices in a test decides
      // which datastores an update reaches.
      dictionary_ = Brask::MakeRef<VmMetadataUtils::QuickDictionary>(
         Dictionary({{1, kDs1 + "/vm-1/vm-1.cfg"}, {2, kDs1 + "/vm-2/vm-2.cfg"}, {3, kDs2 + "/vm-3/vm-3.cfg"}})
            .GetPtr());
   }
   // Ends the agent before the members are destroyed, while the log capture and the temporary
   // directory it was given still exist.
   void TearDown() override { agent_.reset(); }

   ClusterManagerImpl &Impl() { return *agent_->impl; }
   // Compares whole log texts, not parts of them, so a changed message in the manager has to be
   // changed here too.
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(capture_, level, "Cluster");
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   // The temporaries live until the call returns. Empty vectors give empty arrays rather than null
   // ones, so the null branches of the update are not reached from here.
   void Update(const std::vector<int32_t> &indices, const std::vector<std::string> &deleted, int64_t version,
               bool full) {
      Impl().UpdateVmProtectionList(Protected(indices).GetPtr(), Deleted(deleted).GetPtr(), dictionary_.GetPtr(),
                                    version, full);
   }

   TempDir dir_;
   Brask::Service::LogCapture capture_{{"Cluster"}};
   std::unique_ptr<AgentUnderTest> agent_;
   Ref<VmMetadataUtils::QuickDictionary> dictionary_;
};

// Tracks ds1 but not ds2, so one update takes both routes: VMs 1 and 2 arrive at ds1 in a single
// list, and VM 3 waits in the pending map.
TEST_F(VmMetadataTest, ChangesGoToTheirDatastoreAsOneListPerDatastore) {
   Ref<RecordingDatastore> ds1 = Brask::MakeRef<RecordingDatastore>();
   Impl().AddDatastoreForTest(kDs1, ds1);
   Update({1, 2, 3}, {}, 5, false);
   ASSERT_EQ(ds1->lists.size(), 1u);
   const DovcProtectList &list = *ds1->lists[0];
   EXPECT_EQ(list.version, 5);
   EXPECT_FALSE(list.full);
   EXPECT_EQ(list.vms, (std::map<std::string, bool>{{kDs1 + "/vm-1/vm-1.cfg", true}, {kDs1 + "/vm-2/vm-2.cfg", true}}));
   // The sorted change map brings vm-1 first, which looks up ds1; vm-2 then matches that prefix,
   // and this line is logged instead of a second lookup.
   EXPECT_TRUE(Logged(kLogVerbose, "reusing " + kDs1 + " for " + kDs1 + "/vm-2/vm-2.cfg"));
   EXPECT_TRUE(Logged(kLogVerbose, "Setting protect list for datastore " + kDs1));
   EXPECT_TRUE(Logged(kLogVerbose, "UpdateVmProtectionList: Didn't find datastore " + kDs2));
   ClusterManagerImpl::ProtectListMap pending = Impl().GetProtectedVmMap();
   ASSERT_EQ(pending.count(kDs2), 1u);
   EXPECT_TRUE(pending[kDs2]->full) << "a pending list always holds the whole protected set";

   // Protected and deleted in one update ends unprotected.
   Update({1}, {kDs1 + "/vm-1/vm-1.cfg"}, 6, false);
   ASSERT_EQ(ds1->lists.size(), 2u);
   EXPECT_EQ(ds1->lists[1]->vms, (std::map<std::string, bool>{{kDs1 + "/vm-1/vm-1.cfg", false}}));
}

TEST_F(VmMetadataTest, EmptyChangesAreIgnoredInAPartialUpdateAndUnprotectAllInAFullOne) {
   Ref<RecordingDatastore> ds1 = Brask::MakeRef<RecordingDatastore>();
   Impl().AddDatastoreForTest(kDs1, ds1);
   // Names VM 3 alone, so ds2 gets a pending list and the tracked ds1, which the update leaves
   // out, gets an empty full one.
   Update({3}, {}, 4, true);
   ASSERT_EQ(Impl().GetProtectedVmMap().count(kDs2), 1u);
   ASSERT_EQ(ds1->lists.size(), 1u) << "a full update names every tracked datastore";
   EXPECT_TRUE(ds1->lists[0]->vms.empty());

   Update({}, {}, 5, false);
   EXPECT_TRUE(Logged(kLogVerbose, "Empty protection changeset received during a partial update. Ignoring."));
   EXPECT_EQ(ds1->lists.size(), 1u);
   EXPECT_EQ(Impl().GetProtectedVmMap().size(), 1u);

   // With no changes at all, both sweeps of a full update run: ds1 is handed a second empty list,
   // and the pending entry of ds2 is erased.
   Update({}, {}, 6, true);
   ASSERT_EQ(ds1->lists.size(), 2u);
   EXPECT_EQ(ds1->lists[1]->version, 6);
   EXPECT_TRUE(ds1->lists[1]->full);
   EXPECT_TRUE(ds1->lists[1]->vms.empty());
   EXPECT_TRUE(Impl().GetProtectedVmMap().empty());
   EXPECT_TRUE(Logged(kLogVerbose, "datastore " + kDs2 + " in _protectedVmMap not in full update"));
}

// No datastore is tracked here, so both partial updates end in one pending list. Version 7 leaves
// vm-1 in it; version 8 adds vm-2 and takes vm-1 out, so the entry is removed rather than kept as
// false.
TEST_F(VmMetadataTest, APendingListOfAnUntrackedDatastoreKeepsOnlyWhatIsStillProtected) {
   Update({1}, {}, 7, false);
   Update({2}, {kDs1 + "/vm-1/vm-1.cfg"}, 8, false);
   ClusterManagerImpl::ProtectListMap pending = Impl().GetProtectedVmMap();
   ASSERT_EQ(pending.count(kDs1), 1u);
   EXPECT_EQ(pending[kDs1]->version, 8);
   EXPECT_TRUE(pending[kDs1]->full);
   EXPECT_EQ(pending[kDs1]->vms, (std::map<std::string, bool>{{kDs1 + "/vm-2/vm-2.cfg", true}}));

   // A number the dictionary lacks protects no path, and the shared lookup stays as it was.
   Update({99}, {}, 9, false);
   pending = Impl().GetProtectedVmMap();
   EXPECT_EQ(pending.count(""), 0u);
   EXPECT_EQ(pending[kDs1]->vms, (std::map<std::string, bool>{{kDs1 + "/vm-2/vm-2.cfg", true}}));
   // The lookup must use find: operator[] would have added an entry for 99 to the dictionary that
   // later updates share.
   EXPECT_EQ(dictionary_->vmNames.count(99), 0u);
}

TEST_F(VmMetadataTest, AFullCopySharesTheFullMetadatasParts) {
   Ref<Vask::VirtualMachineMetadata> full(new Vask::VirtualMachineMetadata());
   full->faultDomainId = "fd-1";
   full->version = 3;
   full->dictionary = Dictionary({{1, "a"}});
   full->compatMatrix = Ref<Vask::VmCompatMatrix>(new Vask::VmCompatMatrix());
   full->protectionList = Protected({1});
   // Starts out as an object of its own, so the checks below show that the call replaces it. Null
   // is fine as the first argument because the copy does not use it.
   Ref<Vask::VirtualMachineMetadata> out(new Vask::VirtualMachineMetadata());
   ClusterManagerImpl::CopyFullVmMetadata(nullptr, full.GetPtr(), out);
   ASSERT_TRUE(out);
   EXPECT_NE(out.GetPtr(), full.GetPtr());
   EXPECT_EQ(out->faultDomainId, "fd-1");
   EXPECT_EQ(out->version, 3);
   EXPECT_EQ(out->dictionary.GetPtr(), full->dictionary.GetPtr());
   EXPECT_EQ(out->compatMatrix.GetPtr(), full->compatMatrix.GetPtr());
   EXPECT_EQ(out->protectionList.GetPtr(), full->protectionList.GetPtr());
}

// Sends the same metadata twice, first plain and then compressed, and expects just the second to
// be stored and queued.
TEST_F(VmMetadataTest, FetchedMetadataReachesTheInventoryAndNoDatastore) {
   Ref<RecordingDatastore> ds1 = Brask::MakeRef<RecordingDatastore>();
   Impl().AddDatastoreForTest(kDs1, ds1);
   Ref<Vask::VirtualMachineMetadata> metadata(new Vask::VirtualMachineMetadata());
   metadata->faultDomainId = "fd-1";
   metadata->version = 11;
   metadata->dictionary = Dictionary({{1, kDs1 + "/vm-1/vm-1.cfg"}});
   metadata->compatMatrix = Ref<Vask::VmCompatMatrix>(new Vask::VmCompatMatrix());
   std::string text = ZarvCommon::SerializeObject(metadata.GetPtr(), Pektra::GetVersion("vask.version.version1"));
   Ref<RAVIKData> blob;
   ASSERT_TRUE(Impl().CompressData(text, blob));

   // The plain text is valid, yet it is turned away on the flag alone, before any parsing, and the
   // stored version stays 0.
   Impl().NewVmMetadata(2, 11, reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()),
                        false, 0);
   EXPECT_TRUE(Logged(kLogError, "Input vm metadata is expected to be compressed"));
   EXPECT_EQ(Impl().GetVmMetadataVersion(), 0u);

   Impl().NewVmMetadata(2, 11, blob->data, blob->size, true, blob->uncompressedSize);
   EXPECT_EQ(Impl().GetVmMetadataVersion(), 11u);
   // One change is expected, from the compressed call, and its lookup must resolve index 1 to the
   // path in the fetched dictionary.
   std::vector<std::unordered_map<int32_t, std::string>> handed = agent_->factory->CompatMatrixChanges();
   ASSERT_EQ(handed.size(), 1u);
   EXPECT_EQ(handed[0].at(1), kDs1 + "/vm-1/vm-1.cfg");
   // Storing metadata and handing out protection are separate steps: ds1 is tracked and holds the
   // VM, but lists come from UpdateVmProtectionList, which was not called here.
   EXPECT_TRUE(ds1->lists.empty());
}

}  // namespace
