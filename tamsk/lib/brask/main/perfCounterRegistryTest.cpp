#include "tamsk/lib/brask/main/perfCounterRegistry.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/perfCounterQuery.h"

namespace {

using namespace Brask;
using namespace Brask::PerfCounter;

using Strings = std::vector<std::string>;

// Answers every counter with a fixed value and counts how often it was asked.
class FixedPublisher : public GroupPublisher, public ObjectImpl {
public:
   explicit FixedPublisher(int64_t value) : _value(value) {}
   void GetValues(const std::vector<Ref<Metadata>> &counters, std::vector<CounterValue> &values) override {
      ++calls;
      for (size_t i = 0; i < counters.size(); ++i) {
         values.push_back(CounterValue{true, _value});
      }
   }
   int calls = 0;

private:
   int64_t _value;
};

class FixedSource : public CounterSource, public ObjectImpl {
public:
   CounterValue GetValue(Metadata *) override { return CounterValue{true, 42}; }
};

std::vector<Ref<Metadata>> Counters(const Strings &names) {
   std::vector<Ref<Metadata>> counters;
   for (const std::string &name : names) {
      counters.push_back(MakeRef<Metadata>(name, counter64));
   }
   return counters;
}

class RegistryTest : public ::testing::Test {
protected:
   Ref<RegistryItem> Register(const Strings &names, int64_t value = 1) {
      Ref<RegistryItem> item;
      registry->RegisterGroup(Counters(names), MakeRef<FixedPublisher>(value), item);
      return item;
   }
   Strings Enumerate(const std::string &path) {
      Strings names;
      const uint32_t count = registry->EnumeratePath(path, names);
      EXPECT_EQ(count, names.size());
      return names;
   }

   Ref<RegistryImpl> registry = MakeRef<RegistryImpl>();
};

TEST_F(RegistryTest, InvalidNamesAreRefusedWithTheName) {
   for (const std::string name : {"/", "/a/", "a/b", "/a//b", ""}) {
      Ref<RegistryItem> item;
      try {
         registry->RegisterGroup(Counters({"/fine", name}), MakeRef<FixedPublisher>(1), item);
         ADD_FAILURE() << "accepted " << name;
      } catch (const InvalidArgumentException &e) {
         EXPECT_EQ(e.GetMessage(), name);
      }
      EXPECT_EQ(item, nullptr);
   }
   EXPECT_EQ(registry->GetCounterCount(), 0u);
   for (const std::string name : {"/a b/Prop='x y'/=", "/x"}) {
      EXPECT_TRUE(IsValidCounterName(name)) << name;
   }
}

TEST_F(RegistryTest, DuplicatesAreRefusedAndConsumeNoId) {
   Service::LogCapture log({"PerfCounter::Registry"});
   Ref<RegistryItem> first = Register({"/a"});
   EXPECT_THROW(Register({"/y", "/x", "/x"}), AlreadyExistsException);
   EXPECT_TRUE(log.Has(Service::kLogWarning, "ValidateNewCounters: Counter /x added twice."));
   EXPECT_THROW(Register({"/z", "/a"}), AlreadyExistsException);
   EXPECT_TRUE(log.Has(Service::kLogWarning, "ValidateNewCounters: Counter /a exists."));
   EXPECT_EQ(Enumerate("/"), (Strings{"/a"}));

   // The next registration gets id 1, the one the failures would have taken.
   Ref<RegistryItem> second = Register({"/b"});
   second->Unregister();
   try {
      registry->UnregisterGroup(1);
      ADD_FAILURE();
   } catch (const NotFoundException &e) {
      EXPECT_STREQ(e.what(), "UnregisterGroup: id = 1");
   }

   // Once its owner is gone, a name registers again.
   first->Unregister();
   first->Unregister();  // does nothing
   first.Reset();  // nor does the release
   Ref<RegistryItem> again = Register({"/a"});
   EXPECT_EQ(Enumerate("/a"), (Strings{"/a"}));
}

TEST_F(RegistryTest, ReleasingTheItemUnregisters) {
   Ref<RegistryItem> item = Register({"/gone"});
   item = Register({"/kept"});  // replacing the out reference releases the old registration
   EXPECT_EQ(Enumerate("/"), (Strings{"/kept"}));
   item.Reset();
   EXPECT_EQ(registry->GetCounterCount(), 0u);
}

TEST_F(RegistryTest, EnumeratePathListsDirectChildren) {
   Ref<RegistryItem> one = Register({"/a/b", "/a/c/d"});
   Ref<RegistryItem> two = Register({"/a/c/e", "/ab"});
   Strings names{"kept"};
   EXPECT_EQ(registry->EnumeratePath("/a/", names), 2u);
   EXPECT_EQ(names, (Strings{"kept", "/a/b", "/a/c/"}));
   EXPECT_EQ(Enumerate("/"), (Strings{"/a/", "/ab"}));
   EXPECT_EQ(Enumerate("/a/c/"), (Strings{"/a/c/d", "/a/c/e"}));
   EXPECT_EQ(Enumerate("/zz/"), Strings{});
   EXPECT_EQ(Enumerate("/a/b"), (Strings{"/a/b"}));
   EXPECT_EQ(Enumerate("/a/c"), Strings{});
}

TEST_F(RegistryTest, SingleCounterPublisherAnswersOnlyItsOwnCounter) {
   Ref<Metadata> counter = MakeRef<Metadata>("/single", gauge64);
   Ref<RegistryItem> item;
   registry->RegisterCounter(counter, MakeRef<FixedSource>(), item);
   Ref<Query> query;
   registry->CreateNamesQuery({"/single"}, query);
   QueryResults results;
   EXPECT_EQ(query->Execute(results), 1u);
   EXPECT_EQ(results["/single"]->value.value, 42);
   EXPECT_EQ(results["/single"]->metadata, counter);

   SingleGroupPublisher publisher(counter, MakeRef<FixedSource>());
   std::vector<CounterValue> values;
   try {
      publisher.GetValues(Counters({"/other"}), values);
      ADD_FAILURE();
   } catch (const InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "/single");
   }
}

TEST_F(RegistryTest, NamesQueryFollowsRegistryChanges) {
   Ref<Query> query;
   registry->CreateNamesQuery({"/q/one", "/q/two", "/q/one"}, query);
   QueryResults results;
   EXPECT_EQ(query->Execute(results), 0u);
   EXPECT_TRUE(results.empty());

   Ref<RegistryItem> item = Register({"/q/one", "/q/other"}, 7);
   EXPECT_EQ(query->Execute(results), 1u);
   ASSERT_EQ(results.size(), 1u);
   Ref<QueryResult> kept = results["/q/one"];
   EXPECT_EQ(kept->value.value, 7);

   // A second execution keeps entries already present and still counts them.
   Ref<RegistryItem> two = Register({"/q/two"}, 9);
   EXPECT_EQ(query->Execute(results), 2u);
   EXPECT_EQ(results["/q/one"], kept);
   EXPECT_EQ(results["/q/two"]->value.value, 9);

   item->Unregister();
   QueryResults fresh;
   EXPECT_EQ(query->Execute(fresh), 1u);
   EXPECT_EQ(fresh.count("/q/one"), 0u);
   EXPECT_EQ(kept->metadata->name, "/q/one");  // handed-out results hold their own references
}

TEST_F(RegistryTest, OptionsSkipValuesOrMetadata) {
   Ref<FixedPublisher> publisher = MakeRef<FixedPublisher>(5);
   Ref<RegistryItem> item;
   registry->RegisterGroup(Counters({"/o/a", "/o/b"}), publisher, item);
   Ref<Query> query;
   registry->CreateNamesQuery({"/o/a", "/o/b"}, query);
   EXPECT_TRUE(query->GetOption(IncludeMetadata));
   EXPECT_TRUE(query->GetOption(IncludeValues));

   query->SetOption(IncludeValues, false);
   QueryResults results;
   EXPECT_EQ(query->Execute(results), 2u);
   EXPECT_EQ(publisher->calls, 0);
   EXPECT_FALSE(results["/o/a"]->value.valid);
   EXPECT_EQ(results["/o/a"]->value.value, -1);
   EXPECT_NE(results["/o/a"]->ToString().find("_value(NaN)"), std::string::npos);

   query->SetOption(IncludeValues, true);
   query->SetOption(IncludeMetadata, false);
   results.clear();
   EXPECT_EQ(query->Execute(results), 2u);
   EXPECT_EQ(publisher->calls, 1);  // one call per group, not per counter
   EXPECT_EQ(results["/o/b"]->metadata, nullptr);
   EXPECT_EQ(results["/o/b"]->value.value, 5);
   EXPECT_NE(results["/o/b"]->ToString().find("_metadata(), _value(5) }"), std::string::npos);

   EXPECT_THROW(query->GetOption(2), InvalidArgumentException);
   EXPECT_THROW(query->SetOption(-1, true), InvalidArgumentException);
}

TEST_F(RegistryTest, RegexQueriesMatchAnywhereAndHonourCase) {
   Ref<RegistryItem> item = Register({"/x/TotalTime/total", "/x/Other"});
   struct Case {
      const char *pattern;
      bool caseSensitive;
      uint32_t count;
   };
   const Case cases[] = {
      {"totaltime", false, 1}, {"totaltime", true, 0},  {"Time", true, 1},
      {".*", false, 2},        {"^/x/Other$", true, 1}, {"^Other", true, 0},
   };
   for (const Case &c : cases) {
      Ref<Query> query;
      registry->CreateRegexQuery(c.pattern, c.caseSensitive, query);
      QueryResults results;
      EXPECT_EQ(query->Execute(results), c.count) << c.pattern << " " << c.caseSensitive;
   }
   Ref<Query> query;
   EXPECT_THROW(registry->CreateRegexQuery("(unclosed", false, query), boost::regex_error);
   EXPECT_EQ(query, nullptr);
   EXPECT_EQ(registry->ToString().find("Queries = { }"), registry->ToString().size() - 13);
}

TEST_F(RegistryTest, EmptyGroupConsumesAnIdAndInvalidatesQueries) {
   Ref<Query> base;
   registry->CreateNamesQuery({}, base);
   Ref<QueryImpl> query = DynamicCast<QueryImpl>(base);
   QueryResults results;
   query->Execute(results);
   EXPECT_EQ(query->GetState(), QueryImpl::Grouped);

   Ref<RegistryItem> empty = Register({});
   EXPECT_EQ(query->GetState(), QueryImpl::Dirty);
   Ref<RegistryItem> next = Register({"/n"});
   next->Unregister();
   EXPECT_THROW(registry->UnregisterGroup(1), NotFoundException);  // /n had id 1
   empty->Unregister();
   EXPECT_EQ(query->GetState(), QueryImpl::Dirty);
}

TEST_F(RegistryTest, TextListsGroupsCountersAndQueries) {
   Ref<RegistryItem> item = Register({"/t/a"});
   Ref<Query> query;
   registry->CreateNamesQuery({"/t/a"}, query);
   const std::string text = registry->ToString();
   EXPECT_NE(text.find(" Publisher = { ["), std::string::npos) << text;
   EXPECT_NE(text.find("} CounterTree = { {/t/a => 0x["), std::string::npos) << text;
   EXPECT_NE(text.find(" _name=/t/a}} Queries = { ["), std::string::npos) << text;
   query.Reset();
   EXPECT_NE(registry->ToString().find("Queries = { }"), std::string::npos);
}

TEST(Registry, ProcessRegistryIsMadeOnce) {
   RegistryImpl *registry = GetRegistry();
   ASSERT_NE(registry, nullptr);
   EXPECT_EQ(GetRegistry(), registry);
}

}  // namespace
