// Protection on a Pelvo datastore over an in-memory VM metadata store: the entry text both ways
// (valid and malformed), the read of the list with the entries it must skip and the cleanup of
// other fault domains' entries, and the update pass with the store's scripted failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/writer.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/hal/fakeVmMetadataManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using HalMocks::FakeVmMetadataManager;
using Record = ClusterDatastore::PelvoVmProtectionRec;

const std::string kDs = "/dunmar/volumes/pelvo-1";
const std::string kVmA = "/d/a.cfg";
const std::string kVmB = "/d/b.cfg";
const std::string kVmC = "/d/c.cfg";
// The same form the update pass gives its ids: "/d/a.cfg" becomes "[]/d/a.cfg". Entries put into
// the store under this id are therefore the ones a pass updates and removes.
std::string Id(const std::string &cfgPath) { return "[]" + cfgPath; }

Ref<Record> Rec(int64_t version, std::optional<uint64_t> mem, std::optional<uint64_t> cpu,
                std::optional<uint64_t> overhead, std::optional<std::string> vmFdId,
                const std::string &domain = "dom7") {
   Ref<Record> record(new Record());
   // The format version is left at the record's default, which the texts below show as 1. A value
   // of nullopt leaves the flag off and the number 0, while a given 0 turns the flag on, and the
   // two are written differently.
   record->faultDomainId = domain;
   record->version = version;
   record->memSet = mem.has_value();
   record->mem = mem.value_or(0);
   record->cpuSet = cpu.has_value();
   record->cpu = cpu.value_or(0);
   record->overheadSet = overhead.has_value();
   record->overhead = overhead.value_or(0);
   record->vmFdIdSet = vmFdId.has_value();
   record->vmFdId = vmFdId.value_or(std::string());
   return record;
}

std::string Fields(const Record &r) {
   // Numbers are shown even when their flag is off, so a value left over in an unset field makes a
   // comparison fail. The first record below gives "1|dom7|12|1:2048|0:0|1:300|1:fdA".
   return std::to_string(r.formatVersion) + "|" + r.faultDomainId + "|" + std::to_string(r.version) + "|" +
          std::to_string(r.memSet) + ":" + std::to_string(r.mem) + "|" + std::to_string(r.cpuSet) + ":" +
          std::to_string(r.cpu) + "|" + std::to_string(r.overheadSet) + ":" + std::to_string(r.overhead) + "|" +
          std::to_string(r.vmFdIdSet) + ":" + r.vmFdId;
}

// --- The entry text ---------------------------------------------------------------------------------

TEST(PelvoEntryTextTest, ValidEntriesReadBackToTheirRecords) {
   // written is the exact text expected from the record, and alsoRead holds other spacings that
   // must read back to the same record.
   struct Case {
      Ref<Record> record;
      std::string written;
      std::vector<std::string> alsoRead;
   };
   // The cases cover what could be lost on the way: unset next to set-but-zero, a negative
   // version, an empty id, an id with a blank, and numbers beyond 32 bits, where 1 << 40 is
   // 1099511627776 and 1 << 35 is 34359738368.
   const std::vector<Case> cases = {
      {Rec(12, 2048, std::nullopt, 300, std::string("fdA")),
       "1 dom7 12  1 2048 0 1 300 1 3 fdA",
       {"1 dom7 12 1 2048 0 1 300 1 3 fdA", " 1\tdom7  12\n 1  2048 0 1 300 1   3 fdA"}},
      {Rec(4, std::nullopt, std::nullopt, std::nullopt, std::nullopt), "1 dom7 4  0 0 0 0", {"1 dom7 4 0 0 0 0"}},
      {Rec(-3, 0, 7, 0, std::string("")), "1 dom7 -3  1 0 1 7 1 0 1 0 ", {}},
      {Rec(int64_t{1} << 40, uint64_t{1} << 35, 1, 2, std::string("a b")),
       "1 dom7 1099511627776  1 34359738368 1 1 1 2 1 3 a b",
       {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.written);
      EXPECT_EQ(ClusterDatastore::BuildEntryText(*c.record), c.written);
      std::vector<std::string> texts = c.alsoRead;
      // The written text joins the other spellings, so each record is also checked for a full
      // round trip.
      texts.push_back(c.written);
      for (const std::string &text : texts) {
         Ref<Record> read(new Record());
         ASSERT_TRUE(ClusterDatastore::ParseEntry(*read, text)) << text;
         EXPECT_EQ(Fields(*read), Fields(*c.record)) << text;
         // The header is read into a record of its own, otherwise the values from the full parse
         // would hide a header that was not read.
         Ref<Record> header(new Record());
         ClusterDatastore::ParseEntryHeader(*header, text);
         EXPECT_EQ(header->faultDomainId, "dom7");
         EXPECT_EQ(header->formatVersion, 1);
      }
   }
}

TEST(PelvoEntryTextTest, MalformedEntriesDoNotRead) {
   const std::vector<std::string> texts = {
      "",  // nothing
      "1",  // no fault-domain id
      "1 dom7",  // no version
      "1 dom7 x  0 0 0 0",  // a version that is no number
      "1 dom7 12",  // no flags
      "1 dom7 12  2 5 0 0 0",  // a flag other than 0 or 1
      "1 dom7 12  1",  // a set value that is missing
      "1 dom7 12  1 2048 0 1",  // the overhead missing
      "1 dom7 12  0 0 0",  // no fault-domain id flag
      "1 dom7 12  0 0 0 1",  // the flagged id missing
      "1 dom7 12  0 0 0 1 5 ab",  // an id shorter than its length
      "1 dom7 12  0 0 0 1 3000 abc",  // an id longer than any may be
      "1 dom7 12  0 0 0 x",
   };
   for (const std::string &text : texts) {
      Ref<Record> record(new Record());
      // Just the refusal is checked. What a refused record holds is left open, as fields before
      // the bad one may be filled.
      EXPECT_FALSE(ClusterDatastore::ParseEntry(*record, text)) << "'" << text << "'";
   }
}

TEST(PelvoEntryTextTest, RandomAndCutEntriesEndInAnAnswer) {
   const std::string good = "1 dom7 12  1 2048 1 0 1 300 1 3 fdA";
   // The seed is fixed and the generator's sequence is set by the standard, so a failure comes
   // back on every run.
   std::mt19937 random(111);
   const std::string alphabet = "0123456789 -dom\t\n";
   for (int round = 0; round < 2000; ++round) {
      // The size plus one lets the cut keep the whole text, so the good entry itself turns up
      // among the rounds.
      std::string text = good.substr(0, random() % (good.size() + 1));
      // Odd rounds change one character, mostly to one that could stand in an entry, which gets
      // further into the parser than random bytes would.
      if (round % 2 == 1 && !text.empty()) {
         text[random() % text.size()] = alphabet[random() % alphabet.size()];
      }
      // Every fifth round drops the cut text and takes 0 to 39 arbitrary bytes instead, zero bytes
      // included.
      if (round % 5 == 4) {
         text.assign(random() % 40, ' ');
         for (char &c : text) {
            c = static_cast<char>(random() & 0xFF);
         }
      }
      Ref<Record> record(new Record());
      ClusterDatastore::ParseEntryHeader(*record, text);
      Ref<Record> full(new Record());
      // A damaged text may still be a valid entry, so a successful parse is no failure. Beyond
      // coming to an end, the test asks for a round trip of the untouched text alone.
      if (ClusterDatastore::ParseEntry(*full, text) && text == good) {
         EXPECT_EQ(ClusterDatastore::BuildEntryText(*full), good);
      }
   }
}

// --- The datastore over the fake store ----------------------------------------------------------------

class PelvoProtectionTest : public ZarvTesting::AppTest {
protected:
   PelvoProtectionTest() {
      // The domain, the datastore's id and the store are set before the first pass, because the
      // read needs all three. Tests that want one missing take it away later.
      manager_->SetFaultDomainId("dom7");
      manager_->SetDatastoreMoId(kDs, "datastore-7");
      manager_->SetVmMetadata(metadata_);
      ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, kDs, ClusterDatastore::kPelvo, "");
   }
   ~PelvoProtectionTest() override {
      // The release requires the datastore's lock, and the hold ends with this block. Waiting for
      // idle while still holding it could block queued operations that need the same lock.
      if (ds_->IsLocked()) {
         ZarvMutexHold hold(ds_->GetLock());
         ds_->ReleaseDatastoreLocked(false);
      }
      EXPECT_TRUE(manager_->WaitIdle());
   }

   // An attempt is due again once the retry time has passed.
   void Acquire() {
      // Moving the clock by 31 s lets a test call this more than once, also after an attempt that
      // failed. No real time passes.
      clock_.Advance(31 * 1000000LL);
      ds_->SetMountedLocally(true, true);
      Pass();
   }
   void Pass() {
      std::set<std::string> a, b, c, d;
      // The four sets are outputs this fixture has no use for. Work queued by the pass, such as
      // the cleanup of other domains, is finished once WaitIdle returns, so tests can check its
      // effects directly.
      ds_->CheckMasterDatastore(a, b, c, d);
      ASSERT_TRUE(manager_->WaitIdle());
   }
   Ref<DovcProtectList> List(int64_t version, bool full, const std::map<std::string, bool> &vms) {
      // With full set, the list stands for everything that is to be protected, so a protected VM
      // it does not name becomes an unprotect. With full off, it changes just the VMs it names.
      return ClusterTesting::MakeDovcProtectList(version, full, vms);
   }
   // Locked with A protected at version 12 (2048 reserved, 300 overhead, fault domain fdA).
   void ProtectA() {
      const std::string fdA = "fdA";
      // The cpu value is given as 0, not left out, so the entry written for A has "1 0" in its
      // place and not a single "0".
      manager_->SetInventoryVm(kVmA, 2048, 0, 300, &fdA);
      Acquire();
      ASSERT_TRUE(ds_->IsLocked());
      ds_->NewDovcProtectList(List(12, false, {{kVmA, true}}).GetPtr());
      Pass();
      // An empty pending set shows that the store's answer completed the protect, so tests start
      // from a settled state with one batch sent.
      ASSERT_TRUE(ds_->GetPendingProtectionChanges().empty());
   }
   size_t BatchCount() { return metadata_->Batches().size(); }
   FakeVmMetadataManager::Op LastOp() {
      // Expects the last batch to hold exactly one operation. With no batch or an empty one it
      // reports the failure and returns an empty Op, so the test goes on without reading past the
      // end.
      std::vector<std::vector<FakeVmMetadataManager::Op>> batches = metadata_->Batches();
      EXPECT_FALSE(batches.empty());
      EXPECT_EQ(batches.empty() ? 0u : batches.back().size(), 1u);
      return batches.empty() || batches.back().empty() ? FakeVmMetadataManager::Op() : batches.back().back();
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(*capture_, level, "Cluster"); }
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   size_t CountStarting(int level, const std::string &start) {
      // Compares the beginning alone, for lines that end in a fault's or exception's own wording.
      std::vector<std::string> lines = Lines(level);
      return static_cast<size_t>(
         std::count_if(lines.begin(), lines.end(), [&](const std::string &line) { return line.rfind(start, 0) == 0; }));
   }
   size_t OccupiedSlots() {
      // Counts slots that hold a state, whether or not a path maps to them. A reserved slot that
      // was not given back shows up here, while pathToIndex would not reveal it.
      Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
      ZarvMutexHold hold(ds_->GetLock());
      return static_cast<size_t>(std::count_if(list->entries.begin(), list->entries.end(),
                                               [](const Ref<VmProtectionState> &state) { return bool(state); }));
   }
   uint32_t Pending(const std::string &cfgPath) {
      auto changes = ds_->GetPendingProtectionChanges();
      auto found = changes.find(cfgPath);
      // Zero stands for no pending change. A pending protect has kProtect among its flags, so it
      // is not taken for none.
      return found == changes.end() ? 0 : found->second->flags;
   }

   // The order of these members matters. The clock is in place before the manager and the
   // datastore are made, and as destruction runs backwards, the datastore goes before the store
   // and the manager it uses.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<FakeVmMetadataManager> metadata_{Brask::MakeRef<FakeVmMetadataManager>()};
   Ref<ClusterDatastore> ds_;
   std::unique_ptr<Brask::Service::LogCapture> capture_{new Brask::Service::LogCapture({"Cluster"})};
};

// --- Reading the list -------------------------------------------------------------------------------

TEST_F(PelvoProtectionTest, TheReadLoadsThisDomainsEntriesAndTheOldestVersion) {
   // The versions 7, 5 and 9 stand in an order where neither the first nor the last is the oldest,
   // so the expected 5 can come only from taking the minimum.
   metadata_->Put(Id(kVmA), "1 dom7 7  1 2048 0 1 300 1 3 fdA");
   metadata_->Put(Id(kVmB), "1 dom7 5  0 0 0 0");
   metadata_->Put(Id(kVmC), "1 dom7 9  0 1 4 0 0");
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_EQ(metadata_->Reads(), (std::vector<std::string>{"datastore-7"}));
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   EXPECT_EQ(list->version, 5);
   ASSERT_EQ(list->pathToIndex.size(), 3u);
   const VmProtectionState &a = *list->entries[static_cast<size_t>(list->pathToIndex.at(kVmA))];
   EXPECT_TRUE(a.isProtected);
   EXPECT_EQ(a.version, 7);
   EXPECT_TRUE(a.memSet && a.mem == 2048u && !a.cpuSet && a.overheadSet && a.overhead == 300u);
   EXPECT_TRUE(a.vmFdIdSet && a.vmFdId == "fdA");
   // C's text "0 1 4 0 0" has mem unset, cpu set to 4, then overhead and the id unset.
   EXPECT_EQ(list->entries[static_cast<size_t>(list->pathToIndex.at(kVmC))]->cpu, 4u);
   EXPECT_TRUE(Logged(kLogVerbose, "Read protection info for /d/b.cfg"));

   // The protection state reaches the inventory as it does for a list file.
   std::vector<Ref<Vask::Inventory::Vm>> vms;
   std::set<std::string> protecting, unprotecting;
   ds_->GetProtectionState(vms, protecting, unprotecting);
   EXPECT_EQ(vms.size(), 3u);
}

TEST_F(PelvoProtectionTest, AListVersionKeepsAllSixtyFourBits) {
   // The versions are 2^33 + 5 and 2^33 + 7. Cut to 32 bits they would read as 5 and 7, which the
   // expected value rules out.
   metadata_->Put(Id(kVmA), "1 dom7 8589934597  0 0 0 0");
   metadata_->Put(Id(kVmB), "1 dom7 8589934599  0 0 0 0");
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_EQ(ds_->GetProtectedListInfo()->version, 8589934597);
}

TEST_F(PelvoProtectionTest, EntriesThatCannotBeTakenAreSkippedAndTheOthersLoaded) {
   metadata_->Put(Id(kVmA), "1 dom7 7  0 0 0 0");
   metadata_->Put(Id("/d/faulty.cfg"), "1 dom7 7  0 0 0 0");
   // The text itself is valid, so it must be the error in the answer that keeps this VM out.
   metadata_->SetReadFault(Id("/d/faulty.cfg"), FakeVmMetadataManager::kOther);
   // A short entry read after a full one takes none of its values.
   metadata_->Put(Id("/d/short.cfg"), "1 dom7 9  1");
   metadata_->Put(Id("/d/unset.cfg"), std::nullopt);
   // These two answers take the two ways a conversion can fail: the first id raises an exception,
   // the second gives an empty path.
   metadata_->AddExtraRead("no-datastore-path", "1 dom7 7  0 0 0 0");
   metadata_->AddExtraRead("[unknown-ds] vm/vm.cfg", "1 dom7 7  0 0 0 0");
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   EXPECT_EQ(list->pathToIndex.size(), 1u);
   EXPECT_EQ(list->pathToIndex.count(kVmA), 1u);
   EXPECT_EQ(CountStarting(kLogError, "error reading protection info for /d/faulty.cfg: "), 1u);
   EXPECT_TRUE(Logged(kLogError, "error parsing protection info for /d/short.cfg: 1 dom7 9  1"));
   EXPECT_TRUE(Logged(kLogError, "error parsing protection info for /d/unset.cfg: <unset>"));
   EXPECT_EQ(CountStarting(kLogError, "Exception parsing returned vmID no-datastore-path: "), 1u);
   EXPECT_TRUE(Logged(kLogError, "Error parsing returned vmID: [unknown-ds] vm/vm.cfg, ignoring"));
   EXPECT_EQ(metadata_->Reads().size(), 1u) << "no cleanup: nothing foreign was met";
}

TEST_F(PelvoProtectionTest, OtherDomainsEntriesAreSkippedAndOneCleanupRemovesThem) {
   metadata_->Put(Id(kVmA), "1 dom7 7  0 0 0 0");
   metadata_->Put(Id(kVmB), "1 dom3 7  0 0 0 0");
   metadata_->Put(Id(kVmC), "1 dom4 7  0 0 0 0");
   // This entry belongs to dom4, but its answer carries an error, so its domain is not known to
   // the reader and it must not be removed.
   metadata_->Put(Id("/d/unread.cfg"), "1 dom4 7  0 0 0 0");
   metadata_->SetReadFault(Id("/d/unread.cfg"), FakeVmMetadataManager::kOther);
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex.size(), 1u);
   EXPECT_TRUE(Logged(kLogError, "Fault domain ID mismatch: dom3: dom7"));
   EXPECT_TRUE(Logged(kLogError, "Fault domain ID mismatch: dom4: dom7"));
   EXPECT_TRUE(
      Logged(Brask::Service::kLogInfo, "Cleaning up previous domain info from Pelvo HA metadata " + kDs + " "));
   // Two foreign entries lead to one cleanup, which reads the store once more before it removes
   // anything.
   EXPECT_EQ(metadata_->Reads().size(), 2u) << "the list's read and one cleanup";
   std::vector<std::vector<FakeVmMetadataManager::Op>> batches = metadata_->Batches();
   ASSERT_EQ(batches.size(), 1u);
   std::set<std::string> removed;
   for (const auto &op : batches[0]) {
      EXPECT_EQ(op.operation, "Remove");
      EXPECT_FALSE(op.text.has_value());
      removed.insert(op.vmId);
   }
   EXPECT_EQ(removed, (std::set<std::string>{Id(kVmB), Id(kVmC)})) << "an entry that did not read stays";
   EXPECT_EQ(metadata_->Entries().count(Id(kVmA)), 1u);
}

TEST_F(PelvoProtectionTest, AReadThatFailsLeavesTheDatastoreUnlocked) {
   struct Case {
      const char *name;
      std::string path;
      std::function<void()> arrange;
      std::string logged;
   };
   // The order of the cases counts: the last one takes the store away from the manager and does
   // not put it back, so no case that needs the store may follow it.
   const std::string unknown = "/dunmar/volumes/pelvo-unknown";
   const std::vector<Case> cases = {
      {"not in the inventory", unknown, [] {}, "Unable to find " + unknown + " in the inventory"},
      {"the store raises", kDs, [this] { metadata_->SetRetrieveThrows(1); },
       "Error Reading the protection list from local datastore: "},
      {"no metadata manager", kDs, [this] { manager_->SetVmMetadata(Ref<HalVmMetadataManager>()); },
       "Error Reading the protection list from local datastore: "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets a new datastore, so neither a path nor an earlier failed attempt carries
      // over.
      ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, c.path, ClusterDatastore::kPelvo, "");
      c.arrange();
      Acquire();
      EXPECT_FALSE(ds_->IsLocked());
      EXPECT_EQ(CountStarting(kLogError, c.logged), 1u);
      // The old capture is destroyed before the new one is made. A single reset with the new
      // object would build the second capture while the first still exists. Starting empty is
      // needed for the count of one line per case.
      capture_.reset();
      capture_.reset(new Brask::Service::LogCapture({"Cluster"}));
   }
   EXPECT_EQ(metadata_->Reads().size(), 1u) << "only the store that raised was read";
}

TEST_F(PelvoProtectionTest, AnEmptyStoreGivesAnEmptyListOfVersionZero) {
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   // Zero is the version of a list that took no entry. An empty store is not a failure, so the
   // datastore is locked all the same.
   EXPECT_EQ(ds_->GetProtectedListInfo()->version, 0);
   EXPECT_TRUE(ds_->GetProtectedListInfo()->pathToIndex.empty());
   EXPECT_EQ(metadata_->Reads().size(), 1u);
}

// --- The update pass ------------------------------------------------------------------------------

TEST_F(PelvoProtectionTest, AProtectIsAnUpdateAndAnUnprotectARemoveWithFourZeroFlags) {
   ProtectA();
   FakeVmMetadataManager::Op op = LastOp();
   EXPECT_EQ(op.operation, "Update");
   EXPECT_EQ(op.vmId, "[]/d/a.cfg");
   // The version comes from the protect list, the numbers and the id from the inventory's VM.
   EXPECT_EQ(op.text, std::optional<std::string>("1 dom7 12  1 2048 1 0 1 300 1 3 fdA"));
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   ASSERT_EQ(list->pathToIndex.count(kVmA), 1u);
   EXPECT_EQ(list->entries[static_cast<size_t>(list->pathToIndex.at(kVmA))]->version, 12);

   // The same values again: completed without a call.
   ds_->NewDovcProtectList(List(12, false, {{kVmA, true}}).GetPtr());
   Pass();
   // Still one batch: the values equal those held, so no slot index comes back and the change is
   // completed without the store.
   EXPECT_EQ(BatchCount(), 1u);
   EXPECT_EQ(Pending(kVmA), 0u);

   // A full list without A asks for its removal. The version in the removal's text is 14, from
   // this list, not the 12 that was stored.
   ds_->NewDovcProtectList(List(14, true, {}).GetPtr());
   Pass();
   op = LastOp();
   EXPECT_EQ(op.operation, "Remove");
   EXPECT_EQ(op.text, std::optional<std::string>("1 dom7 14  0 0 0 0"));
   EXPECT_TRUE(ds_->GetProtectedListInfo()->pathToIndex.empty());
   EXPECT_TRUE(metadata_->Entries().empty());
   EXPECT_EQ(Pending(kVmA), 0u);
}

TEST_F(PelvoProtectionTest, ATimedOutChangeWaitsTheRetryDelay) {
   Acquire();
   // The fault is set before the protect is asked for, so the first attempt for this new VM
   // already fails.
   metadata_->SetUpdateFault(Id(kVmA), FakeVmMetadataManager::kTimedout);
   ds_->NewDovcProtectList(List(12, false, {{kVmA, true}}).GetPtr());
   Pass();  // at T
   EXPECT_TRUE(Logged(
      kLogWarning,
      "Retry condition (tamsk.fault.Timedout) when updating metadata for /d/a.cfg - will retry in approx 10 sec"));
   EXPECT_NE(Pending(kVmA) & VmProtectionChange::kPelvoRetry, 0u);
   EXPECT_EQ(OccupiedSlots(), 0u) << "the new VM's slot is given back";
   // The store would accept the update from now on, so what stops the next pass can only be the
   // delay.
   metadata_->SetUpdateFault(Id(kVmA), FakeVmMetadataManager::kNone);
   clock_.Advance(3 * 1000000LL);
   Pass();
   EXPECT_EQ(BatchCount(), 1u) << "not sent again at T + 3 s";
   // 3 s and 7 s make exactly the 10 s delay, which checks that the change is due at the retry
   // time itself and not just after it.
   clock_.Advance(7 * 1000000LL);
   Pass();
   EXPECT_EQ(BatchCount(), 2u) << "sent again at T + 10 s";
   EXPECT_EQ(Pending(kVmA), 0u);
   EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex.count(kVmA), 1u);
}

TEST_F(PelvoProtectionTest, ARemoveOfAMissingEntryCompletesAnUpdateIsHeldBack) {
   ProtectA();
   // The entry is still in the store and only the answer says NotFound, which must complete the
   // unprotect like a success.
   metadata_->SetUpdateFault(Id(kVmA), FakeVmMetadataManager::kNotFound);
   ds_->NewDovcProtectList(List(14, true, {}).GetPtr());
   Pass();
   EXPECT_EQ(Pending(kVmA), 0u) << "the entry is gone already";
   EXPECT_TRUE(ds_->GetProtectedListInfo()->pathToIndex.empty());

   // A protect answered NotFound holds the VM back until a mount or host change.
   ds_->NewDovcProtectList(List(15, false, {{kVmB, true}}).GetPtr());
   metadata_->SetUpdateFault(Id(kVmB), FakeVmMetadataManager::kNotFound);
   Pass();
   EXPECT_EQ(ds_->GetPelvoInaccessibleVms(), (std::set<std::string>{kVmB}));
   EXPECT_EQ(CountStarting(kLogWarning, "Metadata inaccessible when updating metadata for /d/b.cfg: "), 1u);
   EXPECT_NE(Pending(kVmB), 0u);
   EXPECT_EQ(OccupiedSlots(), 0u);
   metadata_->SetUpdateFault(Id(kVmB), FakeVmMetadataManager::kNone);
   // Far beyond the retry delay, so the next pass shows that time does not bring an inaccessible
   // VM back.
   clock_.Advance(60 * 1000000LL);
   Pass();
   // The three batches are A's update, A's removal and B's refused update.
   EXPECT_EQ(BatchCount(), 3u) << "neither sent nor completed";
   EXPECT_NE(Pending(kVmB), 0u);

   // A host going from live to unreachable empties nothing; a host's first state does.
   auto hostState = [this](const std::string &host, int state) {
      // Sends the datastore a change that carries nothing but the host's state, as the cluster's
      // notifications would.
      Ref<Vask::Notifications::HostStateChange> change(new Vask::Notifications::HostStateChange(host));
      change->state.isSet = true;
      change->state.value = state;
      Vask::Notifications::Notification<Vask::Notifications::HostStateChange> notification(change);
      ds_->Handle(&notification);
   };
   hostState("host-a", 0);
   ASSERT_TRUE(ds_->GetPelvoInaccessibleVms().empty());
   // A fault other than NotFound must hold the VM back as well, so the set fills again after the
   // host state emptied it.
   metadata_->SetUpdateFault(Id(kVmB), FakeVmMetadataManager::kOther);
   Pass();  // the re-read the host state asked for, and its pass
   EXPECT_EQ(ds_->GetPelvoInaccessibleVms(), (std::set<std::string>{kVmB}));
   hostState("host-a", 1);
   EXPECT_FALSE(ds_->GetPelvoInaccessibleVms().empty());
   metadata_->SetUpdateFault(Id(kVmB), FakeVmMetadataManager::kNone);
   // The datastore was mounted already, and reporting the same mount state again is enough to
   // empty the set.
   ds_->SetMountedLocally(true, true);
   EXPECT_TRUE(ds_->GetPelvoInaccessibleVms().empty());
   Pass();
   EXPECT_EQ(Pending(kVmB), 0u);
   EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex.count(kVmB), 1u);
}

TEST_F(PelvoProtectionTest, AFailedCallOrALostAnswerCompletesNothingAndFreesTheNewSlot) {
   Acquire();
   ds_->NewDovcProtectList(List(12, false, {{kVmA, true}, {kVmB, true}}).GetPtr());
   // One call raises and the next goes through, so the second pass below reaches the store.
   metadata_->SetUpdateThrows(1);
   Pass();
   EXPECT_EQ(CountStarting(kLogVerbose, "Error invoking UpdateMetadata in calyd: "), 1u);
   EXPECT_NE(Pending(kVmA), 0u);
   EXPECT_NE(Pending(kVmB), 0u);
   EXPECT_EQ(OccupiedSlots(), 0u);

   // B's answer is lost, A's comes under an id that is no datastore path: the pass still ends.
   metadata_->SetUnanswered(Id(kVmB));
   metadata_->SetAnswerId(Id(kVmA), "not-a-datastore-path");
   Pass();
   EXPECT_EQ(metadata_->Batches().back().size(), 2u) << "both sent again";
   EXPECT_EQ(CountStarting(kLogError, "Exception parsing returned vmID not-a-datastore-path: "), 1u);
   EXPECT_NE(Pending(kVmA), 0u);
   EXPECT_NE(Pending(kVmB), 0u);
   EXPECT_EQ(OccupiedSlots(), 0u);
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   // The count belongs to the shared list and is read under the datastore's lock. The list is
   // fetched before the hold, as the getter is called without it.
   ZarvMutexHold hold(ds_->GetLock());
   EXPECT_EQ(list->ioCount, 0u) << "the pass ended its I/O";
}

TEST_F(PelvoProtectionTest, TheDumpAddsTheMetadataWhenAsked) {
   metadata_->Put(Id(kVmA), "1 dom7 7  0 0 0 0");
   Acquire();
   // The setting applies for this scope alone, so the other tests dump without the metadata.
   ZarvTesting::ScopedSetting dump("ravik.dumpPelvoMetadata", "true");
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   ds_->Dump(*writer, "", false);
   const std::string text = writer->GetString();
   // The dump indents its metadata heading by three blanks and the VM lines by three more. A took
   // the first slot, hence generation 0.
   EXPECT_NE(text.find("   Pelvo Datastore VM Metadata " + kDs + "\n      VM /d/a.cfg version:7, generation:0\n"),
             std::string::npos)
      << text;
}

TEST_F(PelvoProtectionTest, RandomEntriesInTheStoreNeverStopTheRead) {
   const std::string good = "1 dom7 12  1 2048 1 0 1 300 1 3 fdA";
   std::mt19937 random(7);
   // Each round puts one entry under its own id: cut anywhere from empty to whole, and in odd
   // rounds with one byte replaced by any value.
   for (int i = 0; i < 200; ++i) {
      std::string text = good.substr(0, random() % (good.size() + 1));
      if (i % 2 == 1 && !text.empty()) {
         text[random() % text.size()] = static_cast<char>(random() & 0xFF);
      }
      metadata_->Put(Id("/d/vm-" + std::to_string(i) + ".cfg"), text);
   }
   // Entries whose domain id was damaged count as another domain's, so this also runs the cleanup
   // over them and waits for it to end.
   Acquire();
   // How many entries load is left open. What must hold is that bad ones cost just themselves and
   // the datastore is still taken.
   EXPECT_TRUE(ds_->IsLocked());
}

}  // namespace
