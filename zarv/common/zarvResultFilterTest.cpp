/*
 * Writes small tables into a temporary directory, installs a filter from them through Init and
 * checks both the values that Filter puts into objects and the lines it logs. Build makes the
 * table in the agent's own object text, and Run imitates a reader by listing the properties it
 * found missing. The installed filter is process-wide, so a test that relies on a table builds it
 * first. The captured loggers differ by purpose: start-up failures arrive on "Default", skipped
 * entries and lookup errors on "zarvResultFilter".
 */
#include "zarv/common/zarvResultFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "pektl/pektlTypes.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogWarning;
using Pektra::Any;
using Pektra::Core::PropertySpec;
using Pektra::Core::SelectionSpec;
using Pektra::Core::TraversalSpec;
using ZarvTesting::Texts;

class ResultFilterTest : public ZarvTesting::AppTest {
protected:
   // Writes the table as the agent's object text and builds a filter from it.
   bool Build(const std::vector<std::pair<std::string, Ref<Any>>> &entries) {
      Ref<Pektra::DataArray<Pektra::KeyAnyValue>> table(new Pektra::DataArray<Pektra::KeyAnyValue>());
      for (const auto &e : entries) {
         Ref<Pektra::KeyAnyValue> pair(new Pektra::KeyAnyValue());
         pair->key = e.first;
         pair->value = e.second;
         table->Append(pair.GetPtr());
      }
      dir.Write("zarvResultFilter.xml", ZarvCommon::SerializeObject(table.GetPtr()));
      // The slash is added because the filter joins directory and file name without a separator.
      return ZarvResultFilter::Init(dir.path() + "/");
   }
   // Runs the installed filter over (object, property) pairs.
   void Run(std::vector<std::pair<Pektra::DataObject *, const char *>> pairs) {
      Pektra::MissingFieldList missing;
      for (const auto &p : pairs) {
         // The property is looked up on the object's own type, which may be derived from the type
         // that the table entry names.
         missing.push_back({p.first->GetDataType()->FindProperty(p.second), Ref<Pektra::DataObject>(p.first)});
      }
      ZarvResultFilter::Get()->Filter(nullptr, nullptr, &missing, nullptr);
   }
   static Ref<Any> Text(const char *text) { return Ref<Any>(new Pektra::Primitive<std::string>(text)); }

   std::vector<std::string> Lines(int level, const char *logger) { return Texts(capture, level, logger); }

   TempDir dir;
   Brask::Service::LogCapture capture{{"Default", "zarvResultFilter"}};
};

TEST_F(ResultFilterTest, DefaultsFillCollectedPropertiesInheritedTooAndTheLaterEntryWins) {
   // A value of the table's own version, so that it is written whole.
   Ref<Tamsk::Host::DiskBlockInfo> blocks(new Tamsk::Host::DiskBlockInfo());
   blocks->mapLength = 9;
   // Of the six entries two are skipped with a warning: one names an unknown type, the other an
   // unknown property of a known type. The two for TraversalSpec/type show that the later one
   // wins.
   ASSERT_TRUE(Build({{"pektl.query.PropertyCollector.TraversalSpec/type", Text("Folder")},
                      {"pektl.query.PropertyCollector.SelectionSpec/name", Text("visit-folders")},
                      {"pektl.query.PropertyCollector.Change/val", blocks},
                      {"pektl.query.PropertyCollector.TraversalSpec/type", Text("HostSystem")},
                      {"nothing.Known/field", Text("x")},
                      {"pektl.query.PropertyCollector.TraversalSpec/nothing", Text("x")}}))
      << testing::PrintToString(Lines(kLogError, "Default"));
   EXPECT_EQ(Lines(kLogWarning, "zarvResultFilter").size(), 2u);

   Ref<TraversalSpec> a(new TraversalSpec());
   // No entry names TraversalSpec/name; the default comes from the one for SelectionSpec, its base
   // type.
   Run({{a.GetPtr(), "type"}, {a.GetPtr(), "name"}});
   EXPECT_EQ(a->type.text, "HostSystem");
   EXPECT_EQ(a->name.value, "visit-folders");

   Ref<Pektra::Core::Change> first(new Pektra::Core::Change()), second(new Pektra::Core::Change());
   Run({{first.GetPtr(), "val"}, {second.GetPtr(), "val"}});
   auto *one = dynamic_cast<Tamsk::Host::DiskBlockInfo *>(first->val.GetPtr());
   ASSERT_NE(one, nullptr);
   EXPECT_EQ(one->mapLength, 9);
   // Every object gets a copy of its own.
   EXPECT_NE(first->val.GetPtr(), second->val.GetPtr());

   Ref<SelectionSpec> base(new SelectionSpec());
   Run({{base.GetPtr(), "name"}});
   EXPECT_EQ(base->name.value, "visit-folders");
   EXPECT_TRUE(Lines(kLogError, "zarvResultFilter").empty());
}

TEST_F(ResultFilterTest, PropertiesWithoutDefaultAreLeftAndReportedOnce) {
   ASSERT_TRUE(Build({{"pektl.query.PropertyCollector.TraversalSpec/type", Text("Folder")}}));
   Ref<TraversalSpec> spec(new TraversalSpec());
   // Set beforehand, so the check below can tell an untouched path from one that was cleared or
   // replaced.
   spec->path = Pektra::PropertyPath("childEntity");
   // Neither TraversalSpec nor its base has an entry for path, so the search ends with one error
   // line and Filter goes on without setting anything.
   Run({{spec.GetPtr(), "path"}});
   EXPECT_EQ(spec->path.text, "childEntity");
   EXPECT_EQ(Lines(kLogError, "zarvResultFilter"),
             std::vector<std::string>{
                "[ZarvResultFilter] Property pektl.query.PropertyCollector.TraversalSpec,path not found"});
}

TEST_F(ResultFilterTest, ATypeNameDefaultMustBeText) {
   // The table loads, since value types are not checked there; the number fails only when Filter
   // converts it to a type name.
   ASSERT_TRUE(
      Build({{"pektl.query.PropertyCollector.PropertySpec/type", Ref<Any>(new Pektra::Primitive<int32_t>(5))}}));
   Ref<PropertySpec> spec(new PropertySpec());
   EXPECT_THROW(Run({{spec.GetPtr(), "type"}}), Brask::TypeMismatchException);
   EXPECT_EQ(Lines(kLogError, "zarvResultFilter"),
             std::vector<std::string>{"[ZarvResultFilter] Error when setting property type on "
                                      "pektl.query.PropertyCollector.PropertySpec"});
}

TEST_F(ResultFilterTest, WellKnownPropertiesComeFromTheObjectItself) {
   ASSERT_TRUE(Build({{"pektl.query.PropertyCollector.TraversalSpec/type", Text("Folder")}}));
   Ref<Tamsk::Host::DiskBlockInfo> blocks(new Tamsk::Host::DiskBlockInfo());
   blocks->mapLength = 77;
   Ref<Tamsk::Vm::ConfigOptionDescriptor> option(new Tamsk::Vm::ConfigOptionDescriptor());
   option->upgradeSupported = true;
   // A type derived from Datastore::Info, which that case accepts; the other two need the exact
   // type.
   Ref<Tamsk::Host::DunmarDatastoreInfo> datastore(new Tamsk::Host::DunmarDatastoreInfo());
   datastore->maxMemoryFileSize = 1 << 30;
   Run({{blocks.GetPtr(), "mapLength"},
        {option.GetPtr(), "upgradeSupported"},
        {datastore.GetPtr(), "maxMemoryFileSize"}});
   EXPECT_EQ(blocks->mapLength, 77);
   EXPECT_TRUE(option->upgradeSupported);
   EXPECT_EQ(datastore->maxMemoryFileSize, 1 << 30);
   // The values would also survive if nothing were written back; the absence of "not found" lines
   // shows that the lookup did answer from the objects.
   EXPECT_TRUE(Lines(kLogError, "zarvResultFilter").empty());
}

TEST_F(ResultFilterTest, AMissingOrEmptyTableFailsAndKeepsTheInstalledFilter) {
   ASSERT_TRUE(Build({{"pektl.query.PropertyCollector.TraversalSpec/type", Text("Folder")}}));
   Ref<ZarvResultFilter> installed = ZarvResultFilter::Get();
   TempDir empty;
   // No file: refused by the readability check, before any parsing.
   EXPECT_FALSE(ZarvResultFilter::Init(empty.path() + "/"));
   empty.Write("zarvResultFilter.xml", "");
   // An empty file can be read but not parsed.
   EXPECT_FALSE(ZarvResultFilter::Init(empty.path() + "/"));
   Ref<Pektra::DataArray<Pektra::KeyAnyValue>> none(new Pektra::DataArray<Pektra::KeyAnyValue>());
   empty.Write("zarvResultFilter.xml", ZarvCommon::SerializeObject(none.GetPtr()));
   // A well-formed table of length 0 parses but is refused all the same.
   EXPECT_FALSE(ZarvResultFilter::Init(empty.path() + "/"));
   // Comparing pointers shows that the very filter from Build is still installed, not an equal
   // one.
   EXPECT_EQ(ZarvResultFilter::Get().GetPtr(), installed.GetPtr());
   // Each failure names the file and the reason in one line of its own, and in no other: what
   // the parser threw is the reason, not a second record with its type and backtrace.
   const std::string path = empty.path() + "/zarvResultFilter.xml";
   std::vector<std::string> errors = Lines(kLogError, "Default");
   ASSERT_EQ(errors.size(), 3u);
   EXPECT_EQ(errors[0], "Cannot read the result filter " + path + ": No such file or directory");
   // The parser's own wording is left open; just the prefix and the single line are checked.
   EXPECT_EQ(errors[1].rfind("Cannot use the result filter " + path + ": ", 0), 0u) << errors[1];
   EXPECT_EQ(errors[1].find('\n'), std::string::npos) << errors[1];
   EXPECT_EQ(errors[2], "Cannot use the result filter " + path + ": Cannot read table from file");
}

}  // namespace
