#include "tamsk/lib/pektra/propertyJournal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "provtest/provtestTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/pektra/propertyPath.h"

namespace Pektra {
namespace {

using J = PropertyJournal;
using ::testing::ElementsAre;
using ::testing::Pair;

class CountingListener : public ChangeListener, public Brask::ObjectImpl {
public:
   void NotifyChange(MoRef *, bool destroyed) override { ++(destroyed ? destroyedCalls : calls); }
   std::atomic<int> calls{0};
   std::atomic<int> destroyedCalls{0};
};

class PropertyJournalTest : public testing::Test {
protected:
   void SetUp() override {
      MoRef::Get(ref, GetManagedType<Provtest::Inventory>(), "inventory-7");
      Brask::Ref<PropertyJournal> made;
      PropertyJournalImpl::Create(ref.GetPtr(), made);
      journal = static_cast<PropertyJournalImpl *>(made.GetPtr());
   }
   void TearDown() override { PropertyJournalConfig::SetForTest(nullptr); }

   void Listen(const PropertyPathSet &set = {"config", "event", "name", "tags"}) {
      paths = set;
      journal->AddChangeListener(listener.GetPtr(), &paths);
   }
   void Record(int32_t op, const std::string &path) { journal->RecordOp(op, KeyedPropertyPath(path)); }
   // Moves the journal to the given current version.
   void AdvanceTo(int64_t version) {
      while (true) {
         int64_t handed = journal->GetVersion();
         if (handed + 1 >= version) {
            return;
         }
         Record(J::ASSIGN, "name");
      }
   }
   PropertyChangeMap Changes(int64_t base, const PropertyPathSet &requested, bool reportSubpaths,
                             int64_t *version = nullptr) {
      PropertyChangeMap changes;
      std::vector<StoredValue> values(GetManagedType<Provtest::Inventory>()->GetPropertyCount());
      int64_t v = journal->GetChanges(base, requested, reportSubpaths, changes, values);
      if (version != nullptr) {
         *version = v;
      }
      return changes;
   }
   std::vector<std::string> EntryPaths() {
      std::vector<std::string> out;
      for (const auto &entry : journal->GetEntriesForTest()) {
         out.push_back(entry.first);
      }
      return out;
   }

   Brask::Ref<MoRef> ref;
   Brask::Ref<PropertyJournalImpl> journal;
   Brask::Ref<CountingListener> listener{new CountingListener()};
   PropertyPathSet paths;
};

TEST_F(PropertyJournalTest, NothingIsRecordedWithoutListeners) {
   journal->RecordAndNotifyChange("name", J::ASSIGN);
   PropertyChangeMap changes;
   changes.emplace("config.name", J::ASSIGN);
   journal->RecordChanges(changes, {});
   EXPECT_TRUE(journal->GetEntriesForTest().empty());
   // A journal without history cannot tell: everything requested changed.
   EXPECT_THAT(Changes(3, {"config", "name"}, false),
               ElementsAre(Pair("config", J::INDIRECT_CHANGE), Pair("name", J::INDIRECT_CHANGE)));
}

TEST_F(PropertyJournalTest, VersionsAdvanceOnlyAfterAChangeWasSeen) {
   EXPECT_EQ(journal->GetVersion(), 1);
   EXPECT_EQ(journal->GetVersion(), 1);
   Listen();
   Record(J::ASSIGN, "name");
   EXPECT_EQ(journal->GetVersion(), 2);
   EXPECT_EQ(journal->GetVersion(), 2);
}

TEST_F(PropertyJournalTest, NestedAssignMarksItsAncestorAndIsReportedFromOlderBases) {
   Listen();
   AdvanceTo(5);
   Record(J::ASSIGN, "config.name");
   auto entries = journal->GetEntriesForTest();
   ASSERT_EQ(entries.count("config"), 1u);
   EXPECT_EQ(entries["config"].records.back().op, J::CHILD);
   EXPECT_EQ(entries["config"].records.back().version, 5);
   EXPECT_EQ(entries["config.name"].records.back().op, J::ASSIGN);
   EXPECT_EQ(entries["config.name"].records.back().version, 5);
   EXPECT_EQ(journal->GetPruneCandidatesForTest()["config"], 5);

   EXPECT_THAT(Changes(4, {"config"}, false), ElementsAre(Pair("config", J::ASSIGN)));
   EXPECT_THAT(Changes(4, {"config"}, true), ElementsAre(Pair("config.name", J::ASSIGN)));
   int64_t version = 0;
   EXPECT_TRUE(Changes(5, {"config"}, true, &version).empty());
   EXPECT_EQ(version, 5);
   EXPECT_TRUE(journal->HasChanged(4, {"config"}));
   EXPECT_FALSE(journal->HasChanged(5, {"config"}));
}

TEST_F(PropertyJournalTest, AddingAnElementChangesTheArrayLength) {
   Listen();
   AdvanceTo(3);
   Record(J::ADD, "event[3]");
   auto entries = journal->GetEntriesForTest();
   EXPECT_THAT(EntryPaths(), ElementsAre("event", "event.length", "event[3]", "name"));
   EXPECT_EQ(entries["event"].records.back().op, J::CHILD);
   EXPECT_EQ(entries["event[3]"].records.back().op, J::ADD);
   EXPECT_EQ(entries["event.length"].records.back().op, J::DERIVED_CHANGE);
   EXPECT_THAT(Changes(2, {"event.length"}, false), ElementsAre(Pair("event.length", J::ASSIGN)));
   // A one-component path has no parent: its own record is made before that fails.
   EXPECT_THROW(Record(J::ADD, "tags"), Core::InvalidProperty::Exception);
   EXPECT_EQ(journal->GetEntriesForTest().count("tags"), 1u);
}

TEST_F(PropertyJournalTest, AddThenRemoveFoldsToNothing) {
   Listen();
   AdvanceTo(3);
   Record(J::ADD, "event[3]");
   journal->GetVersion();
   Record(J::REMOVE, "event[3]");
   EXPECT_TRUE(Changes(2, {"event[3]"}, false).empty());
   // The length did change meanwhile; the element is not reported under the array.
   EXPECT_TRUE(Changes(2, {"event"}, true).empty());
}

TEST_F(PropertyJournalTest, SixteenthRecordDropsTheOldestAndReadsAsIndirectChange) {
   Listen();
   AdvanceTo(2);
   for (int i = 0; i < 16; ++i) {
      Record(i % 2 == 0 ? J::ADD : J::REMOVE, "event[1]");
      journal->GetVersion();
   }
   auto entries = journal->GetEntriesForTest();
   EXPECT_EQ(entries["event[1]"].records.size(), 15u);
   EXPECT_EQ(entries["event[1]"].truncatedVersion, 2);
   EXPECT_THAT(Changes(1, {"event[1]"}, false), ElementsAre(Pair("event[1]", J::INDIRECT_CHANGE)));
   EXPECT_EQ(journal->GetOverflows(), 1u);
   // A base after the dropped record still gets the folded history.
   EXPECT_THAT(Changes(16, {"event[1]"}, false), ElementsAre(Pair("event[1]", J::REMOVE)));
}

TEST_F(PropertyJournalTest, AChangeOfAParentInTheSameVersionAbsorbsItsChildren) {
   Listen();
   AdvanceTo(2);
   Record(J::ASSIGN, "config");
   Record(J::ASSIGN, "config.name");
   EXPECT_THAT(EntryPaths(), ElementsAre("config"));

   journal->GetVersion();
   Record(J::ASSIGN, "config.name");
   EXPECT_THAT(EntryPaths(), ElementsAre("config", "config.name"));
   Record(J::ASSIGN, "config");
   EXPECT_THAT(EntryPaths(), ElementsAre("config"));
   EXPECT_EQ(journal->GetEntriesForTest()["config"].records.back().op, J::ASSIGN);
}

TEST_F(PropertyJournalTest, PruneConsolidatesTheLeastRecentlyChangedPropertiesFirst) {
   Listen();
   for (int i = 0; i < 1022; ++i) {
      std::string key = "k";
      key += std::to_string(i);
      Record(J::ADD, "tags[" + QuotePathKey(key) + "]");
   }
   EXPECT_EQ(journal->GetEntriesForTest().size(), 1024u);
   journal->GetVersion();
   Record(J::ASSIGN, "name");  // the 1025th entry
   EXPECT_THAT(EntryPaths(), ElementsAre("name", "tags"));
   EXPECT_EQ(journal->GetEntriesForTest()["tags"].records.back().op, J::ASSIGN);
}

TEST_F(PropertyJournalTest, PruneClearsTheJournalWhenConsolidationIsNotEnough) {
   PropertyJournalConfig config;
   config.numPruneThreshold = 1;
   PropertyJournalConfig::SetForTest(&config);
   Listen();
   Record(J::ASSIGN, "config.name");
   EXPECT_THAT(EntryPaths(), ElementsAre("config")) << "consolidation was enough";
   Record(J::ASSIGN, "name");
   EXPECT_TRUE(journal->GetEntriesForTest().empty());
   EXPECT_EQ(journal->GetPruneCandidatesForTest().size(), 2u) << "the candidates stay";
}

TEST_F(PropertyJournalTest, GrowthGuardClearsEverythingAndAdvancesTheVersion) {
   PropertyJournalConfig config;
   config.maxChange = 3;
   config.numPruneThreshold = 100;
   PropertyJournalConfig::SetForTest(&config);
   Listen();
   AdvanceTo(2);
   Record(J::ASSIGN, "config.name");
   Record(J::ASSIGN, "name");
   EXPECT_EQ(journal->GetEntriesForTest().size(), 3u);
   Record(J::ASSIGN, "tags");
   EXPECT_TRUE(journal->GetEntriesForTest().empty());
   EXPECT_TRUE(journal->GetPruneCandidatesForTest().empty());
   EXPECT_THAT(Changes(1, {"tags"}, false), ElementsAre(Pair("tags", J::INDIRECT_CHANGE)));
   EXPECT_EQ(journal->GetVersion(), 3) << "the guard advanced the version";
}

TEST_F(PropertyJournalTest, InvalidSequencesAreLoggedAndRecorded) {
   Brask::Service::LogCapture capture({"PropertyJournal"});
   Listen();
   AdvanceTo(2);
   Record(J::REMOVE, "event[1]");
   journal->GetVersion();
   Record(J::ASSIGN, "event[1]");
   bool logged = false;
   for (const auto &record : capture.Records()) {
      logged |= record.text ==
                "No other operation except ADD can follow REMOVE: invalid operations on path event[1]: last=REMOVE, "
                "this=ASSIGN";
   }
   EXPECT_TRUE(logged);
   EXPECT_EQ(journal->GetEntriesForTest()["event[1]"].records.back().op, J::ASSIGN);
}

TEST_F(PropertyJournalTest, ABaseFromAnotherJournalCountsAsChanged) {
   Brask::Service::LogCapture capture({"PropertyJournal"});
   EXPECT_TRUE(journal->HasChanged(40, {"name"}));
   bool logged = false;
   for (const auto &record : capture.Records()) {
      logged |= record.text == "Possible moId reuse: (base40, cur1)";
   }
   EXPECT_TRUE(logged);
}

TEST_F(PropertyJournalTest, ListenersHearOfTheirOwnPropertiesOnceForABatch) {
   Listen({"config.name"});
   Brask::Ref<CountingListener> other(new CountingListener());
   PropertyPathSet otherPaths{"tags"};
   journal->AddChangeListener(other.GetPtr(), &otherPaths);
   PropertyChangeMap batch{{"config.name", J::ASSIGN}, {"config.size", J::ASSIGN}, {"name", J::ASSIGN}};
   journal->RecordChanges(batch, {});
   EXPECT_EQ(listener->calls, 1);
   EXPECT_EQ(other->calls, 0);
   journal->RecordAndNotifyChange("tags", J::ASSIGN);
   EXPECT_EQ(other->calls, 1);
   journal->NotifyDestroyed();
   EXPECT_EQ(listener->destroyedCalls, 1);
   EXPECT_EQ(other->destroyedCalls, 1);
   journal->RecordAndNotifyChange("tags", J::ASSIGN);
   EXPECT_EQ(other->calls, 1) << "destroyed journals forget their listeners";
}

TEST_F(PropertyJournalTest, StoredValuesAreResetByRecording) {
   const ManagedProperty *name = GetManagedType<Provtest::Inventory>()->FindProperty("name");
   StoredValue value;
   value.value = new Primitive<std::string>("host-17.example");
   value.isSet = true;
   journal->SetStoredValue(name, value);
   std::vector<StoredValue> values(GetManagedType<Provtest::Inventory>()->GetPropertyCount());
   journal->GetStoredValues({"name", "nosuch"}, values);
   EXPECT_TRUE(values[static_cast<uint32_t>(name->GetIndex())].isSet);
   journal->RecordAndNotifyChange("name", J::ASSIGN);
   StoredValue after;
   journal->GetStoredValue(after, name);
   EXPECT_FALSE(after.isSet);
}

struct MergeCase {
   PropertyChangeMap before;
   std::string path;
   int32_t op;
   PropertyChangeMap after;
};

TEST(PropertyJournalMerge, FoldsOperationsOfOneBatch) {
   const MergeCase cases[] = {
      {{}, "event[1]", J::ADD, {{"event[1]", J::ADD}}},
      {{{"event[1]", J::ADD}}, "event[1]", J::REMOVE, {}},
      {{{"event[1]", J::ADD}}, "event[1]", J::ASSIGN, {{"event[1]", J::ADD}}},
      {{{"event[1]", J::REMOVE}}, "event[1]", J::ADD, {{"event[1]", J::ASSIGN}}},
      {{{"name", J::ASSIGN}}, "name", J::ASSIGN, {{"name", J::ASSIGN}}},
      {{{"config", J::ASSIGN}}, "config.name", J::ASSIGN, {{"config", J::ASSIGN}}},
      {{{"config.name", J::ASSIGN}, {"config.size", J::ASSIGN}, {"name", J::ASSIGN}},
       "config",
       J::ASSIGN,
       {{"config", J::ASSIGN}, {"name", J::ASSIGN}}},
   };
   for (const MergeCase &c : cases) {
      PropertyChangeMap map = c.before;
      J::MergeChange(map, c.path, c.op);
      EXPECT_EQ(map, c.after) << c.path << " " << J::OpToString(c.op);
   }
   int32_t op = -7;
   EXPECT_TRUE(J::FindAncestorChange({{"config", J::ASSIGN}}, "config.inner.name", &op));
   EXPECT_EQ(op, J::INDIRECT_CHANGE);
   EXPECT_FALSE(J::FindAncestorChange({{"config", J::ASSIGN}}, "config"));
}

}  // namespace
}  // namespace Pektra
