// The datastore monitor's batches and maps, with datastores served by the host-management service
// double.

#include "zarv/vask/ravik/inventory/halDsMonitor.h"

#include "tamsk/lib/brask/main/writer.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/hal/halDatastore.h"
#include "zarv/vask/ravik/inventory/hal/halProxyTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Pektra::Core::ObjectUpdate;
using Pektra::Core::ObjectUpdateKind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Vask::HalDsMonitor;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Notifications::DsStateChange;
using Updates = Pektra::DataArray<ObjectUpdate>;

// Drives the process-wide monitor directly and reads back what the inventory announces. A test
// sends batches with Notify, which leaves records on the inventory's update queue, then calls
// Announced, which drains that queue and returns the batches the recorder has gained. Lookups and
// dumps read the monitor's maps straight away and need no drain.
class HalDsMonitorMapsTest : public HalCnxTesting::HalProxyTest {
protected:
   void SetUp() override {
      HalProxyTest::SetUp();
      Vask::Notifications::StartNotificationsModule();
      inventory_ = InventoryManagerImpl::Init();
      // Only the update queue of Start: these tests bring no host agent.
      inventory_->GetUpdateQueue()->Start(true);
      Vask::Notifications::AddListener<DsStateChange>(recorder_.GetPtr());
      // The monitor is a singleton, so names and paths left by an earlier test in the same process
      // would still resolve here without this reset.
      Monitor().Reset();
   }
   void TearDown() override {
      // Queued records are delivered while the recorder is still registered; left on the queue,
      // they could reach the next test.
      Drain();
      Vask::Notifications::RemoveListener<DsStateChange>(recorder_.GetPtr());
      Monitor().Reset();
      HalProxyTest::TearDown();
   }

   static HalDsMonitor &Monitor() { return HalDsMonitor::GetInstance(); }

   void Drain() { InventoryTesting::DrainUpdates(inventory_.GetPtr()); }

   // The records announced since the last call, batch by batch.
   std::vector<std::vector<Ref<DsStateChange>>> Announced() {
      // Notify returns before its records reach the listeners, so without the drain a batch could
      // be missed here and turn up in a later call.
      Drain();
      auto batches = recorder_->Batches();
      // The first seen_ batches were returned by earlier calls. After AddDs1 has taken one batch,
      // seen_ is 1 and the next call starts at index 1; with nothing new the range is empty.
      std::vector<std::vector<Ref<DsStateChange>>> fresh(batches.begin() + static_cast<long>(seen_), batches.end());
      seen_ = batches.size();
      return fresh;
   }

   // One object update of a datastore, with (name, value) changes.
   static Ref<ObjectUpdate> Update(ObjectUpdateKind kind, Pektra::MoRef *datastore,
                                   std::vector<std::pair<std::string, Ref<Pektra::Any>>> changes = {}) {
      Ref<ObjectUpdate> update(new ObjectUpdate());
      update->kind = kind;
      update->obj = datastore;
      // Without changes the loop does not run and GetChangeSet is not called, so a bare enter or
      // leave keeps the change set the constructor gave it.
      for (auto &entry : changes) {
         Ref<Pektra::Core::Change> change(new Pektra::Core::Change());
         change->name = Pektra::PropertyPath(entry.first);
         // Every change carries the whole new value of its property; no test here sends an add or
         // remove of a single array element.
         change->op = Pektra::Core::PropertyChangeOp::assign;
         change->val = entry.second;
         update->GetChangeSet()->Append(change.GetPtr());
      }
      return update;
   }
   // All updates given go to the monitor as one batch, which matters to the tests that check what
   // an enter and a leave, or a good and a bad change, do together.
   void Notify(std::initializer_list<Ref<ObjectUpdate>> updates) {
      Vask::ObjectUpdateArray batch(new Updates());
      for (const Ref<ObjectUpdate> &update : updates) {
         batch->Append(update.GetPtr());
      }
      Monitor().Notify(batch);
   }
   static Ref<Pektra::Any> Text(const std::string &text) {
      return Ref<Pektra::Any>(new Pektra::Primitive<std::string>(text));
   }
   static Ref<Pektra::Any> Flag(bool flag) { return Ref<Pektra::Any>(new Pektra::Primitive<bool>(flag)); }
   // The value of a datastore's "host" property: an array with a single mount. With no reason the
   // mount information is still present and only its inaccessibleReason is left as constructed,
   // which the monitor takes as the reason being cleared.
   static Ref<Pektra::Any> Mount(const std::optional<std::string> &reason) {
      Ref<Pektra::DataArray<Tamsk::Datastore::HostMount>> mounts(new Pektra::DataArray<Tamsk::Datastore::HostMount>());
      Ref<Tamsk::Datastore::HostMount> mount(new Tamsk::Datastore::HostMount());
      mount->mountInfo = new Tamsk::Host::MountInfo();
      if (reason) {
         mount->mountInfo->inaccessibleReason = *reason;
      }
      mounts->Append(mount.GetPtr());
      return Ref<Pektra::Any>(mounts.GetPtr());
   }

   // Texts logged to "Invt" at the given level; tests clear capture_ first where earlier lines
   // would disturb the check.
   std::vector<std::string> Invt(int level) { return ZarvTesting::Texts(capture_, level, "Invt"); }

   // ds1 entered and added.
   Ref<Pektra::MoRef> AddDs1() {
      Ref<Pektra::MoRef> ds1 = Datastore("ds1");
      Notify({Update(ObjectUpdateKind::enter, ds1.GetPtr())});
      // Taking the ADD batch here moves seen_ past it, so a test's next Announced shows only what
      // the test itself caused.
      auto batches = Announced();
      // An EXPECT and not an ASSERT, because the fatal form returns without a value and does not
      // compile in a function that returns one.
      EXPECT_EQ(batches.size(), 1u);
      return ds1;
   }

   // The double serves ds1 from a directory below the test's own dir_, so the expected path
   // differs from run to run and is built here.
   std::string Ds1Path() { return dir_ / "ds1"; }

   // Held for the whole test, as Drain needs the instance whose queue SetUp started.
   Ref<InventoryManagerImpl> inventory_;
   // Registered as a listener by plain pointer; this reference keeps it alive until TearDown has
   // removed it.
   Ref<InventoryTesting::DsRecorder> recorder_{new InventoryTesting::DsRecorder()};
   // Number of recorder batches already handed out by Announced.
   size_t seen_ = 0;
};

TEST_F(HalDsMonitorMapsTest, AnEnteringDatastoreIsAddedWithItsKindAndAccess) {
   Connect();
   // Access is switched off in the double before the enter is sent. The update itself carries only
   // the name, so the access and reason expected below can come only from the monitor's own read
   // of the service.
   Command("datastore access ds1 off reason=AllPathsDown_Start");
   Ref<Pektra::MoRef> ds1 = Datastore("ds1");
   Notify({Update(ObjectUpdateKind::enter, ds1.GetPtr(), {{"summary.name", Text("ds1")}})});
   auto batches = Announced();
   ASSERT_EQ(batches.size(), 1u);
   ASSERT_EQ(batches[0].size(), 1u);
   const DsStateChange &added = *batches[0][0];
   EXPECT_EQ(added.changeType, DsStateChange::ADD);
   EXPECT_EQ(added.path, Ds1Path());
   EXPECT_EQ(added.dsType, std::optional<uint32_t>(1));
   EXPECT_EQ(added.calydMoId, std::optional<std::string>(ds1->GetId()));
   EXPECT_EQ(added._accessible, 0);
   // The reason has three states: not mentioned, mentioned as null, and mentioned with a value.
   // Both flags are checked because the value alone does not tell them apart.
   EXPECT_TRUE(added.inaccessibleReason.set && added.inaccessibleReason.notNull);
   EXPECT_EQ(added.inaccessibleReason.value, "AllPathsDown_Start");
   EXPECT_THAT(Invt(kLogVerbose), Contains("Datastore " + ds1->GetId() + " added: name=ds1, path=" + Ds1Path() +
                                           " accessible=false inaccessibleReason=AllPathsDown_Start"));
   // The add has filled the name map too: "[ds1] " is replaced by the path of ds1 and a slash.
   EXPECT_EQ(Monitor().DsPathToFilePath("[ds1] vm-42/vm-42.cfg", false), Ds1Path() + "/vm-42/vm-42.cfg");

   // Known now: a later enter of it is a modify of the maps only.
   Notify({Update(ObjectUpdateKind::enter, ds1.GetPtr())});
   // No second ADD may be announced for a datastore that the maps already hold.
   EXPECT_THAT(Announced(), IsEmpty());
}

TEST_F(HalDsMonitorMapsTest, TheDatastoreProxyHandsItsBatchToTheMonitor) {
   Connect();
   Ref<Pektra::MoRef> ds1 = Datastore("ds1");
   Ref<Updates> batch(new Updates());
   batch->Append(Update(ObjectUpdateKind::enter, ds1.GetPtr()).GetPtr());
   Ref<HalDatastore> proxy(new HalDatastore());
   // Goes in through the proxy instead of the fixture's Notify. The record can be seen by the same
   // recorder because the proxy passes its batch to the same singleton monitor.
   proxy->ProcessUpdates(batch.GetPtr());
   auto batches = Announced();
   ASSERT_EQ(batches.size(), 1u);
   ASSERT_EQ(batches[0].size(), 1u);
   EXPECT_EQ(batches[0][0]->changeType, DsStateChange::ADD);
   EXPECT_EQ(batches[0][0]->path, Ds1Path());
}

TEST_F(HalDsMonitorMapsTest, AccessAndReasonOfOneModifyMakeOneUpdate) {
   Connect();
   Ref<Pektra::MoRef> ds1 = AddDs1();
   // Two changes in one object update must merge into one record. "HOST" in capitals also checks
   // that property names are matched without regard to case.
   Notify({Update(ObjectUpdateKind::modify, ds1.GetPtr(),
                  {{"summary.accessible", Flag(false)}, {"HOST", Mount(std::string("AllPathsDown_Start"))}})});
   auto batches = Announced();
   ASSERT_EQ(batches.size(), 1u);
   ASSERT_EQ(batches[0].size(), 1u);
   const DsStateChange &update = *batches[0][0];
   EXPECT_EQ(update.changeType, DsStateChange::UPDATE);
   EXPECT_EQ(update.path, Ds1Path());
   EXPECT_EQ(update._accessible, 0);
   EXPECT_EQ(update.inaccessibleReason.value, "AllPathsDown_Start");
   // The kind is given with the ADD; a change of access leaves it unset in the record.
   EXPECT_FALSE(update.dsType);

   // A mount without a reason clears it; one without mount information is skipped.
   Notify({Update(ObjectUpdateKind::modify, ds1.GetPtr(), {{"summary.accessible", Flag(true)}, {"host", Mount({})}})});
   batches = Announced();
   ASSERT_EQ(batches.size(), 1u);
   EXPECT_EQ(batches[0][0]->_accessible, 1);
   // Set but null tells the listener that the reason is gone; an unset field would only say that
   // this update does not mention it.
   EXPECT_TRUE(batches[0][0]->inaccessibleReason.set);
   EXPECT_FALSE(batches[0][0]->inaccessibleReason.notNull);
}

TEST_F(HalDsMonitorMapsTest, ALeavingDatastoreIsRemovedAndAnEnterThenLeaveIsOnlyTheRemove) {
   Connect();
   Ref<Pektra::MoRef> ds1 = AddDs1();
   Notify({Update(ObjectUpdateKind::leave, ds1.GetPtr())});
   auto batches = Announced();
   ASSERT_EQ(batches.size(), 1u);
   EXPECT_EQ(batches[0][0]->changeType, DsStateChange::REMOVE);
   // A REMOVE carries the kind 0, present but zero, unlike the UPDATE record, where the field is
   // unset.
   EXPECT_EQ(batches[0][0]->dsType, std::optional<uint32_t>(0));
   EXPECT_THAT(Invt(kLogVerbose), Contains("Datastore removed: name=ds1, path=" + Ds1Path()));
   // The leave has dropped the name as well, so the lookup ends as for an unknown datastore, with
   // an empty string and no exception.
   EXPECT_EQ(Monitor().DsPathToFilePath("[ds1] f", false), "");

   // A leave of what is not known makes nothing.
   Notify({Update(ObjectUpdateKind::leave, ds1.GetPtr())});
   // The second leave finds no path under the object's id, so it stops at a warning and queues no
   // REMOVE.
   EXPECT_THAT(Invt(kLogWarning), Contains("Could not find path for datastore " + ds1->GetId()));
   EXPECT_THAT(Announced(), IsEmpty());

   // Only the removal is queued, and the inventory keeps it from the listeners as the add was never
   // announced.
   capture_.Clear();
   Notify({Update(ObjectUpdateKind::enter, ds1.GetPtr()), Update(ObjectUpdateKind::leave, ds1.GetPtr())});
   EXPECT_THAT(Announced(), IsEmpty());
   // The empty result above would also appear if nothing had been queued. This line shows that the
   // removal did reach the inventory and was held back there.
   EXPECT_THAT(Invt(kLogInfo),
               Contains("Datastore " + Ds1Path() + " had a suppressed ADD that was not notified, suppressing remove"));
}

TEST_F(HalDsMonitorMapsTest, ARenameChangesOnlyTheMaps) {
   Connect();
   Ref<Pektra::MoRef> ds1 = AddDs1();
   // Drops the lines logged while ds1 was added, so that the check for "changed name" sees only
   // the modify below.
   capture_.Clear();
   // A modify that repeats the known name must be recognised as no change.
   Notify({Update(ObjectUpdateKind::modify, ds1.GetPtr(), {{"summary.name", Text("ds1")}})});
   EXPECT_THAT(Invt(kLogVerbose), Not(Contains(::testing::HasSubstr("changed name"))));
   Notify({Update(ObjectUpdateKind::modify, ds1.GetPtr(), {{"Summary.Name", Text("renamed")}})});
   EXPECT_THAT(Announced(), IsEmpty());
   EXPECT_THAT(Invt(kLogVerbose), Contains("Datastore " + Ds1Path() + " changed name to renamed"));
   EXPECT_EQ(Monitor().DsPathToFilePath("[renamed] f", false), Ds1Path() + "/f");
   // The old name must stop resolving; otherwise two names would lead to one path.
   EXPECT_EQ(Monitor().DsPathToFilePath("[ds1] f", false), "");

   // A value of another type ends the batch and queues nothing of it.
   EXPECT_THROW(Notify({Update(ObjectUpdateKind::modify, ds1.GetPtr(), {{"summary.accessible", Flag(false)}}),
                        Update(ObjectUpdateKind::modify, ds1.GetPtr(), {{"summary.name", Flag(true)}})}),
                Brask::Exception);
   // The first update of that batch was valid and would have made an UPDATE on its own. Its
   // absence shows that records are queued only once the whole batch has been worked through.
   EXPECT_THAT(Announced(), IsEmpty());
}

TEST_F(HalDsMonitorMapsTest, AFailedReadMakesNoRecordAndTheNextUpdateTriesAgain) {
   Connect();
   Ref<Pektra::MoRef> ds1 = Datastore("ds1");
   // Only one read fails, so the enter below meets the failure and the read for the modify after
   // it succeeds.
   Command("fail retrieveproperties times=1");
   Notify({Update(ObjectUpdateKind::enter, ds1.GetPtr())});
   EXPECT_THAT(Announced(), IsEmpty());
   EXPECT_THAT(Invt(kLogWarning), Contains("Can not retrieve info for entering datastore " + ds1->GetId()));
   // The failed enter left ds1 out of the maps, so a plain modify has to be treated as its first
   // appearance and give an ADD, not an UPDATE.
   Notify({Update(ObjectUpdateKind::modify, ds1.GetPtr(), {{"summary.accessible", Flag(true)}})});
   auto batches = Announced();
   ASSERT_EQ(batches.size(), 1u);
   EXPECT_EQ(batches[0][0]->changeType, DsStateChange::ADD);
}

// Needs no connection: the maps are filled from name and url pairs instead of from object updates.
TEST_F(HalDsMonitorMapsTest, DatastorePathsBecomeFilePaths) {
   Ref<Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>> pairs(
      new Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>());
   // Appends to the shared array, which is sent more than once below and is cleared before its
   // content changes.
   auto pair = [&](const std::string &name, const std::string &url) {
      Ref<Tamsk::Vm::ConfigInfo::DatastoreUrlPair> made(new Tamsk::Vm::ConfigInfo::DatastoreUrlPair());
      made->name = name;
      made->url = url;
      pairs->Append(made.GetPtr());
   };
   pair("ds1", "/mnt/a");
   // Trailing slashes are trimmed before the url is checked, so this one becomes empty and the
   // pair is ignored, while "/mnt/b//" is stored as "/mnt/b".
   pair("ds2", "///");
   pair("ds3", "/mnt/b//");
   Monitor().UpdateDatastoreUrls(pairs.GetPtr());
   EXPECT_THAT(Invt(kLogError), ElementsAre("Invalid datastore url pair: name=ds2, url=. Ignoring"));

   // A name in brackets is replaced by its path plus a slash, even with nothing behind it: "[ds1]"
   // gives "/mnt/a/". Empty brackets skip the lookup and return the rest as it is. Blanks are
   // dropped around the whole text, inside the brackets and after them.
   struct Case {
      const char *dsPath;
      std::string file;
   } cases[] = {
      {"[ds1] dir/file.cfg", "/mnt/a/dir/file.cfg"}, {"[ds1]", "/mnt/a/"},    {"[] dir/f", "dir/f"},
      {" \t[ ds1 ]  dir/f \r\n", "/mnt/a/dir/f"},    {"[ds3] f", "/mnt/b/f"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Monitor().DsPathToFilePath(c.dsPath, false), c.file) << c.dsPath;
   }
   // A missing bracket pair, an unclosed bracket and an empty text are malformed and throw. A
   // well-formed path with an unknown name does not; it returns an empty string, as checked
   // further down.
   for (const char *bad : {"ds1/dir", "[ds1 dir", ""}) {
      try {
         Monitor().DsPathToFilePath(bad, false);
         ADD_FAILURE() << "no fault for " << bad;
      } catch (const Pektra::Fault::InvalidArgument::Exception &e) {
         auto *fault = dynamic_cast<const Pektra::Fault::InvalidArgument *>(e.GetFault());
         ASSERT_NE(fault, nullptr);
         EXPECT_EQ(fault->invalidProperty.value.text, "Invalid datastore path.");
      }
   }

   capture_.Clear();
   // The flag only selects how an unknown datastore is reported, as an error for false and as a
   // warning for true; the result is empty both times.
   EXPECT_EQ(Monitor().DsPathToFilePath("[ds9] f", false), "");
   EXPECT_THAT(Invt(kLogError), ElementsAre("Could not find datastore ds9 for dsPath [ds9] f"));
   EXPECT_THAT(Invt(kLogWarning), IsEmpty());
   EXPECT_EQ(Monitor().DsPathToFilePath("[ds9] f", true), "");
   EXPECT_THAT(Invt(kLogWarning), ElementsAre("The datastore ds9 does not exist on the host"));

   // The same pair again changes nothing; a moved name and a reused url replace the old entries.
   capture_.Clear();
   Monitor().UpdateDatastoreUrls(pairs.GetPtr());
   // Only the verbose level is checked, since the array still holds the ds2 pair that is rejected
   // with an error.
   EXPECT_THAT(Invt(kLogVerbose), IsEmpty());
   pairs->Clear();
   // This pair collides twice: ds1 was at /mnt/a, and /mnt/b belonged to ds3. Name and path map
   // one to one, so the old entry of the name goes first, then the old owner of the url, and only
   // then is the new pair added.
   pair("ds1", "/mnt/b");
   Monitor().UpdateDatastoreUrls(pairs.GetPtr());
   EXPECT_THAT(Invt(kLogVerbose),
               ElementsAre("Removing old datastore name: ds1 (/mnt/a)", "Removing old datastore url: ds3 (/mnt/b)",
                           "Adding datastore: ds1 (/mnt/b)"));
   EXPECT_EQ(Monitor().DsPathToFilePath("[ds3] f", false), "");
   EXPECT_EQ(Monitor().DsPathToFilePath("[ds1] f", false), "/mnt/b/f");
}

TEST_F(HalDsMonitorMapsTest, TheDumpListsTheNamesAndForTheUserAllThreeMaps) {
   Connect();
   Ref<Pektra::MoRef> ds1 = AddDs1();
   // Each call dumps into a writer of its own, so the texts can be compared whole.
   auto dump = [&](uint32_t reason) {
      Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
      Vask::Notifications::DumpStateChange change(Ref<Brask::Writer>(writer.GetPtr()), reason);
      Monitor().Dump(change);
      return writer->GetString();
   };
   const std::string names = "\nHalDsMonitor state\ndsNameToPath (1)\n\tds1 -> " + Ds1Path() + "\n";
   EXPECT_EQ(dump(Vask::Notifications::DumpStateChange::kIsolation), names);
   // The user's dump repeats the name map and adds the two others, each with its entry count in
   // brackets.
   EXPECT_EQ(dump(Vask::Notifications::DumpStateChange::kUser), names + "dsPathToName (1)\n\t" + Ds1Path() +
                                                                   " -> ds1\nmoIdToPath (1)\n\t" + ds1->GetId() +
                                                                   " -> " + Ds1Path() + "\n");
   Monitor().Reset();
   // After a reset the headings remain, with a count of 0 and no entries.
   EXPECT_EQ(dump(Vask::Notifications::DumpStateChange::kUser),
             "\nHalDsMonitor state\ndsNameToPath (0)\ndsPathToName (0)\nmoIdToPath (0)\n");
}

}  // namespace
