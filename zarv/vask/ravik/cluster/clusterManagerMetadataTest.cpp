// The cluster manager's VM metadata updates: merge, store, hand-over and failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/exception.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

// Feeds full and delta VM metadata, built by the helpers below, to SetVmMetadata and compares the
// merged object, the stored text, the log lines and what is handed on. A full update shows up in
// the factory's matrices and a delta in the consumer set by the fixture, so an empty list on
// either side tells which path ran. The tests run one order of calls: a full update as the base,
// then the update under test. Refused or failed updates are also checked for what must not have
// happened, above all a changed version or a lost protection.
Ref<Vask::DictionaryEntry> Entry(int32_t index, const std::string &name) {
   Ref<Vask::DictionaryEntry> entry(new Vask::DictionaryEntry());
   entry->index = index;
   entry->name = name;
   return entry;
}

// The mask is a single byte. Metadata gives 1 to restart entries and 2 to glimov entries, but the
// tests compare indices and not masks.
Ref<Vask::VmCompatibility> Compat(int32_t index, unsigned char mask) {
   Ref<Vask::VmCompatibility> entry(new Vask::VmCompatibility());
   entry->index = index;
   entry->compatMask = {mask};
   return entry;
}

// hosts and vms by index -> name; compatibility entries of both arrays for each VM index.
template <class M>
Ref<M> Metadata(int64_t version, const std::vector<std::pair<int32_t, std::string>> &hosts,
                const std::vector<std::pair<int32_t, std::string>> &vms, const std::vector<int32_t> &protectedVms,
                const std::string &faultDomainId = "fd-1") {
   // M is the full type or the update type; both have the fields filled here. The deleted VMs and
   // hosts of an update are left to the caller to append.
   Ref<M> metadata(new M());
   metadata->faultDomainId = faultDomainId;
   metadata->version = version;
   metadata->dictionary = new Vask::HostVmDictionary();
   metadata->compatMatrix = new Vask::VmCompatMatrix();
   // Entries are appended as given, without looking for repeats. The refusal test depends on this:
   // {1, "vm-1"} and {1, "vm-3"} must both reach SetVmMetadata.
   for (const auto &[index, name] : hosts) {
      metadata->dictionary->GetHosts()->Append(Entry(index, name).GetPtr());
   }
   for (const auto &[index, name] : vms) {
      metadata->dictionary->GetVms()->Append(Entry(index, name).GetPtr());
      metadata->compatMatrix->GetRestartCompat()->Append(Compat(index, 1).GetPtr());
      metadata->compatMatrix->GetGlimovCompat()->Append(Compat(index, 2).GetPtr());
   }
   metadata->protectionList = new Vask::VmProtectionList();
   for (int32_t vm : protectedVms) {
      // The index need not be among the VMs given, so a list can name VM 9 while the dictionary
      // ends at 2.
      metadata->protectionList->GetVms()->Append(vm);
   }
   return metadata;
}

// A null array counts as empty. A repeated index keeps the last name, so the size of the map is
// the number of distinct indices and not the length of the array.
std::map<int32_t, std::string> Names(Pektra::DataArray<Vask::DictionaryEntry> *entries) {
   std::map<int32_t, std::string> names;
   for (uint32_t i = 0; entries != nullptr && i < entries->GetLength(); ++i) {
      names[entries->Get(i)->index] = entries->Get(i)->name;
   }
   return names;
}

// Being a set, the result hides order and repeats: it shows which VMs have a compatibility entry,
// not how many entries each has.
std::set<int32_t> Indices(Pektra::DataArray<Vask::VmCompatibility> *entries) {
   std::set<int32_t> indices;
   for (uint32_t i = 0; entries != nullptr && i < entries->GetLength(); ++i) {
      indices.insert(entries->Get(i)->index);
   }
   return indices;
}

// The protection list must be there, since it is followed without a check. The values are copied,
// so the set stays usable after the metadata is released.
std::set<int32_t> Protected(Vask::VirtualMachineMetadata &metadata) {
   const auto &values = metadata.protectionList->GetVms()->GetValues();
   return std::set<int32_t>(values.begin(), values.end());
}

// Records the inventory's full compatibility matrices.
class MetadataFactory : public ClusterTesting::TestFactory {
public:
   using TestFactory::TestFactory;
   void QueueVmCompatMatrixChange(const Ref<Vask::VmCompatMatrix> &matrix,
                                  const VmMetadataUtils::QuickDictionary &dictionary) override {
      matrices.push_back(matrix);
      // The dictionary is looked up in both directions, index 7 to a name and "vm-2" to an index.
      // The end checks leave "" or -1 when the entry is missing, so a bad dictionary fails an
      // expectation and does not crash the test.
      auto host = dictionary.hostNames.find(7);
      hostName = host != dictionary.hostNames.end() ? host->second : "";
      auto vm = dictionary.vmIndices.find("vm-2");
      vmIndex = vm != dictionary.vmIndices.end() ? vm->second : -1;
   }
   std::vector<Ref<Vask::VmCompatMatrix>> matrices;
   std::string hostName;
   int32_t vmIndex = -1;
};

class ClusterManagerMetadataTest : public ZarvTesting::AppTest {
protected:
   // A skip here also keeps the test body from running, but the members are already made and the
   // destructor still runs.
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      ClusterTesting::InitWithoutHosts(*impl_);
      ClusterManagerImpl::VmMetadataConsumers consumers;
      consumers.compatMatrixDelta = [this](const Ref<Vask::VmCompatMatrix> &matrix,
                                           const Ref<ClusterManagerImpl::DictionaryEntries> &deletedVms,
                                           const Ref<ClusterManagerImpl::DictionaryEntries> &deletedHosts,
                                           const VmMetadataUtils::QuickDictionary &quick) {
         // The references are kept as they come, so a test can compare pointers and see that it
         // got the delta's own objects.
         deltaMatrices_.push_back(matrix);
         deletedVms_ = deletedVms;
         deletedHosts_ = deletedHosts;
         // Only the name of VM 2 is copied out, as the dictionary is lent for the call. The count
         // check avoids the exception at() raises for a missing key.
         deltaVm2_ = quick.vmNames.count(2) ? quick.vmNames.at(2) : "";
      };
      impl_->SetVmMetadataConsumers(consumers);
   }
   // The destructor body runs before any member is destroyed, so pending stores end while the
   // factory and the temporary directory still exist.
   ~ClusterManagerMetadataTest() override { EXPECT_TRUE(factory_->WaitStoresDone()); }

   // The whole line must match, at the given level; part of a line is not enough.
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(capture_, level, "Cluster");
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   Ref<Vask::VirtualMachineMetadata> Current() {
      // The lock covers reading the reference. The returned Ref keeps the object alive once the
      // lock is released.
      ZarvMutexHold hold(impl_->GetClusterLock());
      return impl_->VmMetadata();
   }
   std::string StoredText() {
      Ref<RAVIKData> data;
      {
         // Only taking the reference needs the lock; the text is uncompressed after this block has
         // released it.
         ZarvMutexHold hold(impl_->GetClusterLock());
         data = impl_->VmMetadataData();
      }
      std::string text;
      // Missing data fails the expectation and leaves the text empty; the check before && keeps a
      // null reference from being followed.
      EXPECT_TRUE(data && impl_->UncompressData(*data, text));
      return text;
   }

   // Members are destroyed in reverse order, so the directory outlives the factory given its path,
   // and the fixture's references to both go in the order manager, then factory.
   TempDir dir_;
   Ref<MetadataFactory> factory_{Brask::MakeRef<MetadataFactory>(dir_.path() + "/")};
   Ref<ClusterManagerImpl> impl_{Brask::MakeRef<ClusterManagerImpl>(factory_)};
   Brask::Service::LogCapture capture_{{"Cluster"}};
   std::vector<Ref<Vask::VmCompatMatrix>> deltaMatrices_;
   Ref<ClusterManagerImpl::DictionaryEntries> deletedVms_;
   Ref<ClusterManagerImpl::DictionaryEntries> deletedHosts_;
   std::string deltaVm2_;
};

TEST_F(ClusterManagerMetadataTest, ADeltaBeforeAnyFullMetadataIsRefusedAndChangesNothing) {
   auto delta = Metadata<Vask::VirtualMachineMetadataUpdate>(3, {}, {{1, "vm-1"}}, {1});
   try {
      impl_->SetVmMetadata(delta.GetPtr(), true);
      // FAIL returns from the test and throws nothing, so the handler below cannot swallow it. A
      // fault of another type passes the handler and fails the test as well.
      FAIL() << "no fault";
   } catch (const Pektra::Fault::InvalidArgument::Exception &e) {
      EXPECT_EQ(e.GetFault()->msg, "The first update of the VM metadata must be a full update.");
   }
   EXPECT_EQ(impl_->GetVmMetadataVersion(), 0u);
   EXPECT_TRUE(factory_->matrices.empty());
}

TEST_F(ClusterManagerMetadataTest, AFullMetadataIsStoredWithoutItsProtectionListAndHandedOn) {
   // The expectation stands before the update because gMock needs it set before the call. The
   // third argument is the metadata's version, 0 here and 4 in the test of the failing store.
   EXPECT_CALL(*factory_->persistence, StoreDataAsync(2, "vmmetadata", 0, testing::_, testing::_));
   // Version 0 on a fresh agent replaces the empty object.
   auto full = Metadata<Vask::VirtualMachineMetadata>(0, {{7, "host-7"}}, {{1, "vm-1"}, {2, "vm-2"}}, {1, 2});
   impl_->SetVmMetadata(full.GetPtr(), false);
   ASSERT_NE(Current().GetPtr(), nullptr);
   EXPECT_EQ(Names(Current()->dictionary->vms.GetPtr()), (std::map<int32_t, std::string>{{1, "vm-1"}, {2, "vm-2"}}));
   EXPECT_EQ(Protected(*Current()), (std::set<int32_t>{1, 2})) << "kept in memory";
   const std::string text = StoredText();
   // Finding a VM name first proves that the stored text was really read. On an empty text the
   // next check would pass without meaning anything.
   EXPECT_NE(text.find("vm-2"), std::string::npos);
   EXPECT_EQ(text.find("protectionList"), std::string::npos) << text;

   // ASSERT ends the test on a wrong size, so the element access below stays in range.
   ASSERT_EQ(factory_->matrices.size(), 1u);
   EXPECT_EQ(Indices(factory_->matrices[0]->restartCompat.GetPtr()), (std::set<int32_t>{1, 2}));
   EXPECT_EQ(factory_->hostName, "host-7");
   EXPECT_EQ(factory_->vmIndex, 2);
   EXPECT_TRUE(deltaMatrices_.empty());
}

TEST_F(ClusterManagerMetadataTest, ADeltaDeletesBeforeItUpdatesAndRemovesADeletedVmEverywhere) {
   impl_->SetVmMetadata(Metadata<Vask::VirtualMachineMetadata>(5, {{7, "host-7"}, {8, "host-8"}},
                                                               {{1, "vm-1"}, {2, "vm-2"}, {3, "vm-3"}}, {1, 2, 3})
                           .GetPtr(),
                        false);
   // vm-3 is deleted; vm-2 is both deleted and updated, so it stays with its new name; host-8 goes.
   auto delta = Metadata<Vask::VirtualMachineMetadataUpdate>(6, {}, {{2, "vm-2b"}, {4, "vm-4"}}, {4});
   // The deleted entries carry an index and an empty name, so the deletion has to go by index
   // alone.
   delta->GetDeletedVms()->Append(Entry(3, "").GetPtr());
   delta->GetDeletedVms()->Append(Entry(2, "").GetPtr());
   delta->GetDeletedHosts()->Append(Entry(8, "").GetPtr());
   impl_->SetVmMetadata(delta.GetPtr(), true);

   Ref<Vask::VirtualMachineMetadata> merged = Current();
   EXPECT_EQ(merged->version, 6);
   // Traced by index: {1, 2, 3} without 3 and 2 leaves {1}, and the update adds 2 and 4. In the
   // opposite order the fresh entry for 2 would be deleted too, leaving {1, 4}.
   EXPECT_EQ(Names(merged->dictionary->vms.GetPtr()),
             (std::map<int32_t, std::string>{{1, "vm-1"}, {2, "vm-2b"}, {4, "vm-4"}}));
   EXPECT_EQ(Names(merged->dictionary->hosts.GetPtr()), (std::map<int32_t, std::string>{{7, "host-7"}}));
   EXPECT_EQ(Indices(merged->compatMatrix->restartCompat.GetPtr()), (std::set<int32_t>{1, 2, 4}));
   EXPECT_EQ(Indices(merged->compatMatrix->glimovCompat.GetPtr()), (std::set<int32_t>{1, 2, 4}));
   // 2 was deleted and the delta does not protect it again.
   EXPECT_EQ(Protected(*merged), (std::set<int32_t>{1, 4}));

   ASSERT_EQ(deltaMatrices_.size(), 1u);
   // The consumer gets the matrix with entries for 2 and 4 only, while the merged one covers 1, 2
   // and 4. Comparing pointers tells the two apart.
   EXPECT_EQ(deltaMatrices_[0].GetPtr(), delta->compatMatrix.GetPtr()) << "the delta's own matrix";
   EXPECT_EQ(deletedVms_.GetPtr(), delta->deletedVms.GetPtr());
   EXPECT_EQ(deletedHosts_.GetPtr(), delta->deletedHosts.GetPtr());
   EXPECT_EQ(deltaVm2_, "vm-2b") << "the dictionary of the merged metadata";
   EXPECT_TRUE(Logged(kLogVerbose, "Updated array of DictionaryEntry now has size 3."));
}

TEST_F(ClusterManagerMetadataTest, AStaleOrForeignVersionIsAQuietSuccess) {
   impl_->SetVmMetadata(Metadata<Vask::VirtualMachineMetadata>(5, {}, {{1, "vm-1"}}, {1}).GetPtr(), false);
   // The base update has put one matrix here; clearing it lets the last check show that no refused
   // case added another.
   factory_->matrices.clear();
   // Only the version held already, sent again, is a success that is true: the others are errors.
   struct Case {
      int64_t version;
      const char *faultDomainId;
      const char *line;
      bool error;
   } cases[] = {
      {5, "fd-1", "New version 5 not higher than 5.", false},
      {4, "fd-1", "New version 4 not higher than 5.", true},
      {9, "fd-2", "Fault domain id 'fd-2' != host list fault domain id 'fd-1' - not persisting object.", true},
   };
   // The rows differ in what stops them: 5 equals the held version, 4 is below it, and 9 would be
   // new enough but belongs to another fault domain.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      capture_.Clear();
      EXPECT_NO_THROW(impl_->SetVmMetadata(
         Metadata<Vask::VirtualMachineMetadata>(c.version, {}, {{2, "vm-2"}}, {2}, c.faultDomainId).GetPtr(), false));
      // Either level is accepted for the line, so a change between warning and verbose does not
      // break this test.
      EXPECT_TRUE(Logged(Brask::Service::kLogWarning, c.line) || Logged(kLogVerbose, c.line));
      EXPECT_EQ(Logged(kLogError, "persisting vm metadata failed"), c.error);
      EXPECT_EQ(Logged(Brask::Service::kLogInfo, "vm metadata version 5 is held already: nothing to persist"),
                !c.error);
      // Each case offers vm-2 alone, so still finding vm-1 alone shows that nothing was replaced
      // or merged.
      EXPECT_EQ(Names(Current()->dictionary->vms.GetPtr()), (std::map<int32_t, std::string>{{1, "vm-1"}}));
   }
   EXPECT_TRUE(factory_->matrices.empty());
}

TEST_F(ClusterManagerMetadataTest, AStoreThatThrowsReachesTheCallerAsASystemError) {
   EXPECT_CALL(*factory_->persistence, StoreDataAsync(2, "vmmetadata", 4, testing::_, testing::_))
      .WillOnce(testing::Throw(Brask::IOException("no space left")));
   // The store raises an IOException, and the caller must see it as a SystemError fault.
   EXPECT_THROW(impl_->SetVmMetadata(Metadata<Vask::VirtualMachineMetadata>(4, {}, {{1, "vm-1"}}, {1}).GetPtr(), false),
                Pektra::Fault::SystemError::Exception);
   bool logged = false;
   for (const std::string &line : ZarvTesting::Texts(capture_, kLogError, "Cluster")) {
      // rfind with position 0 looks only at the start of the line, so the text after the prefix
      // may vary.
      logged = logged || line.rfind("SetVmMetadata serialize failed with ", 0) == 0;
   }
   EXPECT_TRUE(logged);
   EXPECT_TRUE(factory_->matrices.empty()) << "nothing is handed on";
}

// One index given to two VMs, or a protection entry the dictionary cannot name, would leave a VM
// unprotected without a word: such metadata is refused whole, and every VM stays as it was.
TEST_F(ClusterManagerMetadataTest, ARepeatedOrUnknownIndexIsRefusedAndNoVmIsUnprotected) {
   using Full = Vask::VirtualMachineMetadata;
   using Delta = Vask::VirtualMachineMetadataUpdate;
   // The base is version 5 and the cases carry 6, so none is turned away for its version and the
   // contents alone decide.
   impl_->SetVmMetadata(Metadata<Full>(5, {{7, "host-7"}}, {{1, "vm-1"}, {2, "vm-2"}}, {1, 2}).GetPtr(), false);
   factory_->matrices.clear();
   // Flattens the map of all datastores into the paths whose flag is set. An entry that is present
   // with its flag off counts as unprotected, and the paths equal the VM names given to Metadata.
   auto protectedPaths = [this] {
      std::set<std::string> paths;
      for (const auto &[datastore, list] : impl_->GetProtectedVmMap()) {
         for (const auto &[path, protect] : list->vms) {
            if (protect) {
               paths.insert(path);
            }
         }
      }
      return paths;
   };
   ASSERT_EQ(protectedPaths(), (std::set<std::string>{"vm-1", "vm-2"}));
   // The base type holds full updates and deltas alike, so one loop serves both.
   struct Case {
      const char *name;
      Ref<Vask::VirtualMachineMetadata> metadata;
      std::string reason;
   };
   const Case cases[] = {
      {"a full one with a VM index twice",
       Metadata<Full>(6, {{7, "host-7"}}, {{1, "vm-1"}, {2, "vm-2"}, {1, "vm-3"}}, {1, 2}),
       "The dictionary gives VM index 1 more than once."},
      {"a full one with a host index twice", Metadata<Full>(6, {{7, "host-7"}, {7, "host-8"}}, {{1, "vm-1"}}, {1}),
       "The dictionary gives host index 7 more than once."},
      {"a full one protecting an index it lacks", Metadata<Full>(6, {}, {{1, "vm-1"}, {2, "vm-2"}}, {1, 2, 9}),
       "The protection list names VM index 9, which the dictionary lacks."},
      {"a delta with a VM index twice", Metadata<Delta>(6, {}, {{3, "vm-3"}, {3, "vm-4"}}, {3}),
       "The dictionary gives VM index 3 more than once."},
      {"a delta protecting an index neither it nor the current one has", Metadata<Delta>(6, {}, {}, {4}),
       "The protection list names VM index 4, which the dictionary lacks."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      capture_.Clear();
      try {
         impl_->SetVmMetadata(c.metadata.GetPtr(), false);
         // ADD_FAILURE notes the failure and goes on, so the remaining cases still run; FAIL would
         // leave the test at the first one.
         ADD_FAILURE() << "taken";
      } catch (const Pektra::Fault::InvalidArgument::Exception &e) {
         EXPECT_EQ(e.GetFault()->msg, c.reason);
      }
      EXPECT_TRUE(Logged(kLogError, "Refusing VM metadata version 6: " + c.reason));
      // Staying at 5 also keeps the cases independent: had one been taken, the next version 6
      // would no longer be higher.
      EXPECT_EQ(impl_->GetVmMetadataVersion(), 5u);
      EXPECT_EQ(Names(Current()->dictionary->vms.GetPtr()), (std::map<int32_t, std::string>{{1, "vm-1"}, {2, "vm-2"}}));
      EXPECT_EQ(protectedPaths(), (std::set<std::string>{"vm-1", "vm-2"}));
      EXPECT_TRUE(factory_->matrices.empty());
      EXPECT_TRUE(deltaMatrices_.empty());
   }

   // A delta may protect what the current dictionary already names.
   impl_->SetVmMetadata(Metadata<Delta>(6, {}, {{3, "vm-3"}}, {2, 3}).GetPtr(), true);
   EXPECT_EQ(impl_->GetVmMetadataVersion(), 6u);
   // vm-1 is carried over from the base, index 2 is resolved through the current dictionary, and 3
   // comes with the delta itself.
   EXPECT_EQ(protectedPaths(), (std::set<std::string>{"vm-1", "vm-2", "vm-3"}));
}

}  // namespace
