/*
 * Exercises a managed object from three sides: reading properties, resolving nested paths, and
 * recording changes. Reads go through _RetrieveContents, which sorts results into propSet and
 * missingSet, while TestInventory counts the getter calls and read locks they cost. Changes are
 * announced with the Notify methods, gathered while the write lock is held, and passed to the
 * journal and listeners when it is released or downgraded; _GetChanges then reports what happened
 * since a base version. Tests set the object's fields directly, so a change is recorded only if
 * the test also announces it.
 */
#include "tamsk/lib/pektra/propertyProvider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pektl/pektlTypes.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "provtest/provtestTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/localAdapterServer.h"

namespace Pektra {
namespace {

using ::testing::ElementsAre;

// Counts notifications without looking at their arguments.
class CountingListener : public ChangeListener, public Brask::ObjectImpl {
public:
   void NotifyChange(MoRef *, bool) override { ++calls; }
   std::atomic<int> calls{0};
};

// Plain fields behind getters that count their calls, so a test can tell a value that was fetched
// from one that was cached, stored or shared.
class TestInventory : public Provtest::Inventory, public ManagedObjectImpl {
public:
   explicit TestInventory(const std::string &id, bool cache = false) : ManagedObjectImpl(id) {
      _cacheFetchedValues = cache;
   }

   void ReadLock() override {
      // Counted before forwarding to the real lock, so a count that stays the same proves that a
      // read was answered without locking.
      ++readLocks;
      ManagedObjectImpl::ReadLock();
   }

   void GetConfig(Brask::Ref<Provtest::Config> &result) override {
      Count("config");
      result = config;
   }
   void GetEvent(Brask::Ref<DataArray<Provtest::Slot>> &result) override {
      Count("event");
      result = event;
   }
   void GetEntries(Brask::Ref<DataArray<Provtest::Entry>> &result) override {
      Count("entries");
      result = entries;
   }
   void GetTags(Brask::Ref<Array<std::string>> &result) override {
      Count("tags");
      result = tags;
   }
   void GetNumbers(Brask::Ref<Array<int32_t>> &result) override {
      Count("numbers");
      result = nullptr;
   }
   void GetName(Optional<std::string> &result) override {
      Count("name");
      // Moves simulated time forward inside the getter, so the call appears to take getterMicros
      // without any waiting.
      if (clock != nullptr) {
         clock->Advance(getterMicros);
      }
      // With no name set, the result is left as the caller passed it, which is how an optional
      // property stays unset.
      if (name) {
         result = *name;
      }
   }
   // Throws a fault that readers are meant to see as it is; GetBroken throws one that gets
   // replaced. GetterFaults compares the two.
   void GetSecret(Optional<std::string> &) override {
      Count("secret");
      Brask::Ref<Fault::SecurityError> fault(new Fault::SecurityError());
      fault->ThrowFault();
   }
   void GetBroken(Optional<std::string> &) override {
      Count("broken");
      Brask::Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument());
      fault->ThrowFault();
   }

   void Count(const std::string &property) { ++getterCalls[property]; }

   Brask::Ref<Provtest::Config> config;
   Brask::Ref<DataArray<Provtest::Slot>> event;
   Brask::Ref<DataArray<Provtest::Entry>> entries;
   Brask::Ref<Array<std::string>> tags;
   std::optional<std::string> name;
   // A plain map without a lock, so getters may run on only one thread at a time; readLocks is
   // atomic.
   std::map<std::string, int> getterCalls;
   std::atomic<int> readLocks{0};
   Brask::System::SimulatedClock *clock = nullptr;
   int64_t getterMicros = 0;
};

// Fetches the changed properties when a batch is committed.
class StoringInventory : public TestInventory {
public:
   StoringInventory() : TestInventory("inventory-9") { _storeValuesOnCommit = true; }
};

Brask::Ref<Provtest::Config> MakeConfig(const std::string &name) {
   Brask::Ref<Provtest::Config> config(new Provtest::Config());
   config->name = name;
   return config;
}

// Each value is derived from its key, so key 5 gives "vm-5" and a result shows which slot it came
// from.
Brask::Ref<DataArray<Provtest::Slot>> MakeSlots(std::vector<int32_t> keys) {
   Brask::Ref<DataArray<Provtest::Slot>> slots(new DataArray<Provtest::Slot>());
   for (int32_t key : keys) {
      Brask::Ref<Provtest::Slot> slot(new Provtest::Slot());
      slot->key = key;
      slot->value = "vm-" + std::to_string(key);
      slots->Append(slot.GetPtr());
   }
   return slots;
}

// Follows the order of propSet, so comparing with ElementsAre checks the order of the results too.
std::vector<std::string> Names(const Core::ObjectContent &content) {
   std::vector<std::string> names;
   for (uint32_t i = 0; i < content.propSet->GetLength(); ++i) {
      names.push_back(content.propSet->Get(i)->name);
   }
   return names;
}

class PropertyProviderTest : public testing::Test {
protected:
   void SetUp() override { SetAdapterServer(server.GetPtr()); }
   void TearDown() override {
      SetAdapterServer(nullptr);
      PropertyProviderSettings::SetForTest(nullptr);
   }

   // Calls the object directly, without a lookup in the server. The content starts out null and is
   // created by the call.
   Brask::Ref<Core::ObjectContent> Retrieve(const PropertyPathSet &paths) {
      Brask::Ref<Core::ObjectContent> content;
      object->_RetrieveContents(paths, false, false, nullptr, false, content);
      return content;
   }

   Brask::Ref<LocalAdapterServer> server{new LocalAdapterServer()};
   Brask::Ref<TestInventory> object{new TestInventory("inventory-1")};
};

TEST_F(PropertyProviderTest, APropertyAndItsNestedFieldCostOneGetterCall) {
   object->config = MakeConfig("host-17.example");
   Brask::Ref<Core::ObjectContent> content = Retrieve({"config", "config.name"});
   // Both paths start at config, so the object fetched once serves the whole value and the nested
   // name.
   EXPECT_EQ(object->getterCalls["config"], 1);
   EXPECT_THAT(Names(*content), ElementsAre("config", "config.name"));
   EXPECT_EQ(static_cast<Primitive<std::string> *>(content->propSet->Get(1)->val.GetPtr())->GetValue(),
             "host-17.example");
   EXPECT_EQ(content->obj.GetPtr(), object->_GetMoRef());
   EXPECT_EQ(content->missingSet->GetLength(), 0u);
}

TEST_F(PropertyProviderTest, KeysUnsetValuesAndEmptyRequests) {
   object->event = MakeSlots({3, 5});
   // Of five paths only two give a value: event[5].value finds "vm-5", and the unset tags come
   // back as an empty array. Key 9 has no slot, config is null, and name is unset.
   Brask::Ref<Core::ObjectContent> content = Retrieve({"event[5].value", "event[9]", "config.name", "name", "tags"});
   EXPECT_THAT(Names(*content), ElementsAre("event[5].value", "tags"))
      << "a missing key and values below or at an unset scalar are absent";
   auto *tags = content->propSet->Get(1)->val.GetPtr();
   ASSERT_NE(tags, nullptr);
   EXPECT_EQ(static_cast<Collection *>(tags)->GetLength(), 0u) << "an unset array is an empty array";
   // The missing set is for faults; a value that is merely unset or a key without an element does
   // not count as one.
   EXPECT_EQ(content->missingSet->GetLength(), 0u);

   // An empty request still creates both sets, so callers can read their lengths without a null
   // check.
   content = Retrieve({});
   EXPECT_EQ(content->propSet->GetLength(), 0u);
   EXPECT_EQ(content->missingSet->GetLength(), 0u);
}

TEST_F(PropertyProviderTest, MisspelledNamesAndBadKeys) {
   object->event = MakeSlots({3});
   // The two unknown names are reported as missing, with the full requested path in the fault:
   // "nmae.first", not "nmae". The quoted key lands in neither set, hence 2 missing and 0 values.
   Brask::Ref<Core::ObjectContent> content = Retrieve({"nmae.first", "nmae2", "event[\"3\"]"});
   ASSERT_EQ(content->missingSet->GetLength(), 2u);
   for (uint32_t i = 0; i < 2; ++i) {
      Core::MissingProperty *missing = content->missingSet->Get(i);
      auto *fault = dynamic_cast<Core::InvalidProperty *>(missing->fault.GetPtr());
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->name.text, missing->path.text);
   }
   EXPECT_EQ(content->missingSet->Get(0)->path.text, "nmae.first");
   EXPECT_EQ(content->propSet->GetLength(), 0u) << "a quoted key for an int-keyed array is left out";
}

TEST_F(PropertyProviderTest, GetterFaults) {
   Brask::Service::LogCapture capture({"PropertyProvider"});
   Brask::Ref<Core::ObjectContent> content = Retrieve({"broken", "secret"});
   ASSERT_EQ(content->missingSet->GetLength(), 2u);
   // The InvalidArgument from the getter does not reach the reader: a SystemError with a fixed
   // reason takes its place, and the log names the type and getter. The SecurityError passes
   // through.
   auto *replaced = dynamic_cast<Fault::SystemError *>(content->missingSet->Get(0)->fault.GetPtr());
   ASSERT_NE(replaced, nullptr);
   EXPECT_EQ(replaced->reason, "unexpected error reading property");
   EXPECT_NE(dynamic_cast<Fault::SecurityError *>(content->missingSet->Get(1)->fault.GetPtr()), nullptr);
   int errors = 0;
   for (const auto &record : capture.Records()) {
      // Adds 1 for each record that begins with this text, so a second log line for the same fault
      // would fail the test.
      errors += record.text.rfind("Unexpected fault reading property: provtest.Inventory, GetBroken", 0) == 0;
   }
   EXPECT_EQ(errors, 1) << (capture.Records().empty() ? "" : capture.Records().back().text);
}

TEST_F(PropertyProviderTest, ASlowGetterLogsOneWarning) {
   Brask::System::SimulatedClock clock;
   Brask::System::ScopedClock installed(clock);
   // The getter must advance the same clock that is installed for the process, otherwise the
   // measured time would not include it.
   object->clock = &clock;
   // 10000001 microseconds are 10 seconds and 1 microsecond, so the warning must read
   // 00:00:10.000001, which also checks the zero padding.
   object->getterMicros = 10000001;
   object->name = "vm-42";
   Brask::Service::LogCapture capture({"PropertyProvider"});
   Brask::Ref<Core::ObjectContent> content = Retrieve({"name"});
   EXPECT_THAT(Names(*content), ElementsAre("name"));
   std::vector<std::string> warnings;
   for (const auto &record : capture.Records()) {
      if (record.level == Brask::Service::kLogWarning) {
         warnings.push_back(record.text);
      }
   }
   EXPECT_THAT(warnings, ElementsAre("It took 10000001 microseconds, 00:00:10.000001 (hh:mm:ss.us), to get property "
                                     "name for " +
                                     object->_GetMoRef()->ToString()));
}

TEST_F(PropertyProviderTest, CachedValuesNeedNeitherLockNorGetter) {
   Brask::Ref<TestInventory> cached(new TestInventory("inventory-2", true));
   cached->name = "vm-1";
   Brask::Ref<Core::ObjectContent> content;
   cached->_RetrieveContents({"name"}, false, false, nullptr, false, content);
   EXPECT_EQ(cached->getterCalls["name"], 1);
   EXPECT_EQ(cached->readLocks, 1) << "the first pass missed and retried under the lock";
   // The second read leaves both counters at 1. It reuses the same content reference, and the
   // single name expected below shows that results are not appended to those of the first read.
   cached->_RetrieveContents({"name"}, false, false, nullptr, false, content);
   EXPECT_EQ(cached->getterCalls["name"], 1);
   EXPECT_EQ(cached->readLocks, 1);
   EXPECT_THAT(Names(*content), ElementsAre("name"));
}

TEST_F(PropertyProviderTest, ValidatorsAndFilters) {
   // Runs for the property being read. Returning false refuses the access, and the fault placed in
   // the response becomes the reader's missing entry.
   server->AddValidator([](Activation &activation) {
      if (activation.GetMethod()->GetProperty()->GetName() != "name") {
         return true;
      }
      Brask::Ref<Fault::SecurityError> fault(new Fault::SecurityError());
      activation.GetResponse()->SetFault(fault.GetPtr());
      return false;
   });
   // Sees the whole property value before the nested path is resolved: replacing config makes
   // "config.name" yield "filtered". Strings are not data objects and pass unchanged.
   server->AddResultFilter([](Activation &, Brask::Ref<Any> &value) {
      if (value && value->GetType()->GetKind() == kKindDataObject) {
         value = MakeConfig("filtered");
      }
   });
   object->name = "vm-7";
   object->config = MakeConfig("host-1.example");
   Brask::Ref<Core::ObjectContent> content = Retrieve({"config.name", "name"});
   ASSERT_EQ(content->missingSet->GetLength(), 1u);
   EXPECT_EQ(content->missingSet->Get(0)->path.text, "name");
   ASSERT_THAT(Names(*content), ElementsAre("config.name"));
   EXPECT_EQ(static_cast<Primitive<std::string> *>(content->propSet->Get(0)->val.GetPtr())->GetValue(), "filtered");

   // A refused fetch returns false and must leave the output alone; comparing pointers shows that
   // not even an equal value was written. An empty path is different, as it throws.
   Brask::Ref<Any> out(new Primitive<int32_t>(5));
   Any *before = out.GetPtr();
   EXPECT_FALSE(object->_FetchPropertyPath("name", false, nullptr, false, out));
   EXPECT_EQ(out.GetPtr(), before);
   EXPECT_TRUE(object->_FetchPropertyPath("config.name", false, nullptr, false, out));
   EXPECT_THROW(object->_FetchPropertyPath("", false, nullptr, false, out), Core::InvalidProperty::Exception);
}

TEST_F(PropertyProviderTest, RacingFirstUsesShareOneReferenceAndOneJournal) {
   Brask::Ref<TestInventory> fresh(new TestInventory("inventory-5"));
   MoRef *refs[4] = {};
   PropertyJournal *journals[4] = {};
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slots, so the arrays need no lock, and join makes the results visible here.
      threads.emplace_back([&, i] {
         refs[i] = fresh->_GetMoRef();
         journals[i] = fresh->GetJournal();
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   for (int i = 1; i < 4; ++i) {
      EXPECT_EQ(refs[i], refs[0]);
      EXPECT_EQ(journals[i], journals[0]);
   }
}

struct ResolveCase {
   const char *path;
   bool resolves;
   const char *text;  // the string resolved to, or null for none
};

// Separates three outcomes: a resolved path returns true, a well-formed key without a match
// returns false, and a path that does not fit the type throws.
TEST(ResolvePathValue, WalksFieldsKeysAndLengths) {
   const ManagedObjectType *type = GetManagedType<Provtest::Inventory>();
   Brask::Ref<DataArray<Provtest::Entry>> entries(new DataArray<Provtest::Entry>());
   Brask::Ref<Provtest::Entry> entry(new Provtest::Entry());
   // The key contains a quote, which the path has to escape: the key k"1 is addressed as
   // entries["k\"1"].
   entry->key = "k\"1";
   entry->value = 4;
   entries->Append(entry.GetPtr());
   Brask::Ref<Array<std::string>> tags(new Array<std::string>({"red", "blue"}));
   const ResolveCase entryCases[] = {
      {"entries[\"k\\\"1\"]", true, nullptr},
      {"entries[\"other\"]", false, nullptr},
   };
   for (const ResolveCase &c : entryCases) {
      Brask::Ref<Any> out;
      EXPECT_EQ(ResolvePathValue(entries.GetPtr(), type->FindProperty("entries"), c.path, out), c.resolves) << c.path;
   }
   Brask::Ref<Any> out;
   ASSERT_TRUE(ResolvePathValue(entries.GetPtr(), type->FindProperty("entries"), "entries.length", out));
   EXPECT_EQ(static_cast<Primitive<int32_t> *>(out.GetPtr())->GetValue(), 1);
   // An element of a string array is addressed by its own text, not by its position, so "blue"
   // resolves to "blue".
   ASSERT_TRUE(ResolvePathValue(tags.GetPtr(), type->FindProperty("tags"), "tags[\"blue\"]", out));
   EXPECT_EQ(static_cast<Primitive<std::string> *>(out.GetPtr())->GetValue(), "blue");
   EXPECT_FALSE(ResolvePathValue(tags.GetPtr(), type->FindProperty("tags"), "tags[\"blue\"]", nullptr, out, true))
      << "a removed element is not looked for";

   // These fail by form, whatever the arrays hold: an integer key where keys are strings, a field
   // that does not exist, a step below length, and a field of a plain string.
   const char *invalid[] = {"entries[1]", "entries.size", "tags[3]", "entries.length.x", "tags.first"};
   for (const char *path : invalid) {
      Brask::Ref<Any> ignored;
      // The first component is the bare property name, so "entries[1]" looks up "entries".
      const ManagedProperty *property = type->FindProperty(GetPathComponent(path, 0));
      const Any *value = property->GetName() == "tags" ? static_cast<Any *>(tags.GetPtr()) : entries.GetPtr();
      EXPECT_THROW(ResolvePathValue(value, property, path, ignored), Core::InvalidProperty::Exception) << path;
   }

   // A field that the version does not have, and the types of paths.
   Brask::Ref<Provtest::Config> config = MakeConfig("c");
   const Version *oldest = GetManagedType<Provtest::Inventory>()->GetVersion();
   EXPECT_THROW(ResolvePathValue(config.GetPtr(), type->FindProperty("config"), "config.later", oldest, out, false),
                InvisiblePropertyException);
   // Types are resolved from the declarations alone: event[2].value is a string although there is
   // no slot 2 here.
   EXPECT_EQ(ResolvePathType(type->FindProperty("config"), "config.inner.size", nullptr), GetType<int32_t>());
   EXPECT_EQ(ResolvePathType(type->FindProperty("event"), "event[2].value", nullptr), GetType<std::string>());
   EXPECT_EQ(ResolvePathType(type->FindProperty("tags"), "tags.length", nullptr), GetType<int32_t>());
   // A quoted key on an int-keyed array throws here, whereas a retrieval leaves such a path out of
   // both sets.
   EXPECT_THROW(ResolvePathType(type->FindProperty("event"), "event[\"x\"]", nullptr),
                Core::InvalidProperty::Exception);
   EXPECT_THROW(ResolvePathType(nullptr, "nosuch", nullptr), Core::InvalidProperty::Exception);
}

// ---------------------------------------------------------------------------------------------
// Recording

class PropertyRecordingTest : public PropertyProviderTest {
protected:
   // The listener is registered before the test body runs, so its count includes the first change
   // made there.
   void SetUp() override {
      watched = {"config", "event", "name", "tags"};
      object->AddChangeListener(listener.GetPtr(), &watched);
   }
   std::vector<std::string> JournalPaths() {
      std::vector<std::string> out;
      for (const auto &entry : static_cast<PropertyJournalImpl *>(object->GetJournal())->GetEntriesForTest()) {
         out.push_back(entry.first);
      }
      return out;
   }
   struct Result {
      int64_t version;
      Brask::Ref<ChangeArray> changes;
      Brask::Ref<MissingPropertyArray> missing;
   };
   // Both outputs start as null, so a result shows whether the call created them.
   Result GetChanges(int64_t base, const PropertyPathSet &paths, bool nested, bool subpaths) {
      Result r;
      r.version = object->_GetChanges(base, paths, nested, subpaths, r.changes, r.missing);
      return r;
   }
   static std::vector<std::string> ChangeTexts(const Result &r) {
      std::vector<std::string> out;
      // A null change array counts as no changes and gives an empty list.
      for (uint32_t i = 0; r.changes && i < r.changes->GetLength(); ++i) {
         Core::Change *c = r.changes->Get(i);
         // Joins path, operation and, if there is one, the word "value": "name assign value" for
         // an assignment, "event[3] remove" for a removal that carries none.
         out.push_back(c->name.text + " " +
                       GetEnumType<Core::PropertyChangeOp>()->GetValueName(static_cast<int32_t>(c->op)) +
                       (c->val ? " value" : ""));
      }
      return out;
   }

   PropertyPathSet watched;
   Brask::Ref<CountingListener> listener{new CountingListener()};
};

TEST_F(PropertyRecordingTest, ChangesUnderTheWriteLockReachTheJournalAsOneBatch) {
   object->WriteLock();
   for (int i = 0; i < 3; ++i) {
      object->NotifyAssign(KeyedPropertyPath("name"));
   }
   // Nothing may leak out while the lock is held. The release then turns three assignments of one
   // path into a single journal entry and a single notification.
   EXPECT_EQ(listener->calls, 0);
   EXPECT_TRUE(JournalPaths().empty());
   object->Unlock();
   EXPECT_EQ(listener->calls, 1);
   EXPECT_THAT(JournalPaths(), ElementsAre("name"));

   // These three are made without the lock and are not merged, so the count goes from 1 to 1 + 3 =
   // 4.
   for (int i = 0; i < 3; ++i) {
      object->NotifyAssign(KeyedPropertyPath("name"));
   }
   EXPECT_EQ(listener->calls, 4) << "without the write lock every change notifies at once";
}

TEST_F(PropertyRecordingTest, ADowngradeCommitsTheBatchAndValuesCanTravelWithIt) {
   object->WriteLock();
   object->NotifyAssign(KeyedPropertyPath("name"));
   // Giving up the write hold ends the batch just as Unlock does, although the thread goes on
   // holding a read lock.
   object->Downgrade();
   EXPECT_EQ(listener->calls, 1);
   object->Unlock();
   EXPECT_EQ(listener->calls, 1) << "releasing the read hold commits nothing more";

   Brask::Ref<StoringInventory> storing(new StoringInventory());
   storing->name = "vm-9";
   PropertyPathSet paths{"name", "broken"};
   storing->AddChangeListener(listener.GetPtr(), &paths);
   storing->WriteLock();
   storing->NotifyAssign(KeyedPropertyPath("name"));
   storing->NotifyAssign(KeyedPropertyPath("broken"));
   // The commit itself runs the getters of the changed properties and stores the outcome in the
   // journal, be it a value or a fault.
   storing->Unlock();
   EXPECT_EQ(storing->getterCalls["name"], 1);
   StoredValue name;
   storing->GetJournal()->GetStoredValue(name, GetManagedType<Provtest::Inventory>()->FindProperty("name"));
   ASSERT_TRUE(name.isSet);
   EXPECT_EQ(static_cast<Primitive<std::string> *>(name.value.GetPtr())->GetValue(), "vm-9");
   StoredValue broken;
   storing->GetJournal()->GetStoredValue(broken, GetManagedType<Provtest::Inventory>()->FindProperty("broken"));
   EXPECT_TRUE(broken.isSet && broken.isFault) << "the getter's fault is what readers get";
   // Readers are answered from the stored values.
   Brask::Ref<Core::ObjectContent> content;
   // The getter count stays at 1 and no read lock is taken. The stored fault of "broken" is what
   // fills the one missing entry.
   storing->_RetrieveContents({"name", "broken"}, false, false, nullptr, false, content);
   EXPECT_EQ(storing->getterCalls["name"], 1);
   EXPECT_EQ(storing->readLocks, 0);
   EXPECT_EQ(content->missingSet->GetLength(), 1u);
}

TEST_F(PropertyRecordingTest, KeyedPathsWithAndWithoutTheirKey) {
   object->NotifyAdd(KeyedPropertyPath("event[]").SetKey(3));
   object->NotifyAssign(KeyedPropertyPath("config"));
   // One add with key 3 records three paths: the element, the length and the array itself. With
   // config that makes four entries, listed by path and not by time, since config was changed
   // last.
   EXPECT_THAT(JournalPaths(), ElementsAre("config", "event", "event.length", "event[3]"));
}

TEST_F(PropertyRecordingTest, ChangesFromBaseZeroAndRemovals) {
   object->name = "vm-3";
   // Base 0 asks for the current state, so both paths are reported although no change was
   // announced. The array is unset and has no key 5, which shows as an indirect removal without a
   // value.
   Result r = GetChanges(0, {"event[5]", "name"}, false, false);
   EXPECT_THAT(ChangeTexts(r), ElementsAre("event[5] indirectRemove", "name assign value"));
   ASSERT_TRUE(r.missing);
   EXPECT_EQ(r.missing->GetLength(), 0u);

   object->event = MakeSlots({1});
   // With subpaths requested, asking for "event" reports the recorded element path and its
   // operation instead of an assignment of the whole array.
   object->NotifyRemove(KeyedPropertyPath("event[]").SetKey(3));
   Result removed = GetChanges(r.version, {"event"}, false, true);
   EXPECT_THAT(ChangeTexts(removed), ElementsAre("event[3] remove"));
   EXPECT_GT(removed.version, r.version);

   // Nothing changed since: the base comes back and the outputs stay as they were.
   Result again;
   again.changes = new ChangeArray();
   // An array put in beforehand reveals whether the call replaced the output: the pointer must
   // still be the same afterwards.
   ChangeArray *sentinel = again.changes.GetPtr();
   again.version = object->_GetChanges(removed.version, {"event"}, false, true, again.changes, again.missing);
   EXPECT_EQ(again.version, removed.version);
   EXPECT_EQ(again.changes.GetPtr(), sentinel);
   EXPECT_FALSE(again.missing);
}

TEST_F(PropertyRecordingTest, NestedRequestsReportEachRequestedPath) {
   object->config = MakeConfig("host-1.example");
   int64_t base = GetChanges(0, {"config"}, false, false).version;
   object->NotifyAssign(KeyedPropertyPath("config"));
   GetChanges(base, {"config"}, false, false);  // hands out the version of that change
   object->NotifyAssign(KeyedPropertyPath("config.name"));
   // Both changes are newer than the base. With nested set, each requested path gets its own
   // entry; without it, the assignment of config already covers config.name and only the outer one
   // remains.
   EXPECT_THAT(ChangeTexts(GetChanges(base, {"config", "config.name"}, true, true)),
               ElementsAre("config assign value", "config.name assign value"));
   EXPECT_THAT(ChangeTexts(GetChanges(base, {"config", "config.name"}, false, true)),
               ElementsAre("config assign value"));
}

TEST_F(PropertyRecordingTest, ANestedPathOfAChangedSubtypeIsMissing) {
   Brask::Ref<Provtest::WideConfig> wide(new Provtest::WideConfig());
   wide->name = "host-1.example";
   object->config = wide.GetPtr();
   int64_t base = GetChanges(0, {"config"}, false, false).version;
   // Recorded while config still is a WideConfig, so the path is valid at this point. The swap on
   // the next line is not announced, which leaves config.width as the only change on record.
   object->NotifyAssign(KeyedPropertyPath("config.width"));
   object->config = MakeConfig("host-2.example");  // no longer has the recorded field
   // The recorded path no longer resolves against the current value, so it is reported as missing
   // with an InvalidProperty fault, and no change is listed.
   Result r = GetChanges(base, {"config"}, false, true);
   EXPECT_TRUE(ChangeTexts(r).empty());
   ASSERT_TRUE(r.missing);
   ASSERT_EQ(r.missing->GetLength(), 1u);
   EXPECT_EQ(r.missing->Get(0)->path.text, "config.width");
   EXPECT_NE(dynamic_cast<Core::InvalidProperty *>(r.missing->Get(0)->fault.GetPtr()), nullptr);
}

}  // namespace
}  // namespace Pektra
