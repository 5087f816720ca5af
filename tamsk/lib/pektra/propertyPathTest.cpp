/*
 * Checks the property path functions on literal paths: their order, the walk over components, key
 * parsing and the filling of templates. Prefixes drives the walk from offset 0 until npos, so one
 * call exercises NextPathComponent and GetPathPrefix at each component. InvalidPath turns a raised
 * InvalidProperty into the path it names, which lets a test compare that with the whole input. The
 * tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "wiretest/wiretestTypes.h"

namespace Pektra {
namespace {

using ::testing::ElementsAre;

constexpr size_t npos = std::string::npos;

// The path that an InvalidProperty raised by fn names.
template <class Fn>
std::string InvalidPath(Fn &&fn) {
   try {
      fn();
   } catch (const Core::InvalidProperty::Exception &e) {
      EXPECT_EQ(e.GetMessage(), "Fault cause: pektl.query.InvalidProperty\n");
      return static_cast<Core::InvalidProperty *>(e.GetFault())->name.text;
   }
   // Must not be empty, because the empty path is itself one of the malformed inputs and would
   // then pass without a fault.
   return "(no fault)";
}

std::vector<std::string> Prefixes(const std::string &path) {
   std::vector<std::string> out;
   for (size_t offset = 0; offset != npos; offset = NextPathComponent(path, offset)) {
      out.push_back(GetPathPrefix(path, offset));
   }
   return out;
}

TEST(PropertyPaths, Order) {
   std::vector<std::string> paths = {"configA", "config.name", "config", "config[1]", "config_x", "conf"};
   std::sort(paths.begin(), paths.end(), PropertyPathLess());
   // After "config" come '.' (46) and '[' (91) with their plain byte values, then 'A' (16575) and
   // '_' (95 * 255 = 24225) with letter weights.
   EXPECT_THAT(paths, ElementsAre("conf", "config", "config.name", "config[1]", "configA", "config_x"));
   EXPECT_LT(ComparePropertyPaths("config.name", "config2"), 0);
   EXPECT_LT(ComparePropertyPaths("config2", "config[1]"), 0);
   EXPECT_EQ(ComparePropertyPaths("a.b", "a.b"), 0);
   EXPECT_EQ(ComparePropertyPathToCString("a.b", "a.b"), 0);
   EXPECT_GT(ComparePropertyPathToCString("b", "a.b"), 0);
   std::string upper = PropertyPathUpperBound("config");
   // "config2" is no sub-path, yet it lies below the bound because a digit weighs less than any
   // letter.
   for (const char *sub : {"config", "config.name", "config[1]", "config2"}) {
      EXPECT_LT(ComparePropertyPaths(sub, upper), 0) << sub;
   }
   EXPECT_GT(ComparePropertyPaths("configB", upper), 0);
}

TEST(PropertyPaths, PrefixesAndComponents) {
   EXPECT_TRUE(IsPathPrefix("config.name", "config"));
   EXPECT_TRUE(IsPathPrefix("config[2]", "config"));
   EXPECT_TRUE(IsPathPrefix("config", "config"));
   EXPECT_FALSE(IsPathPrefix("configName", "config"));
   EXPECT_FALSE(IsPathPrefix("con", "config"));
   EXPECT_EQ(CompareNoCase("Capability.maxHostRunningVms", "capability.MAXHOSTRUNNINGVMS"), 0);
   EXPECT_LT(CompareNoCase("capability", "capability.x"), 0);
   EXPECT_GT(CompareNoCase("B", "a"), 0);
   // These two bytes differ by 32, like the two cases of a letter, and must not be folded
   // together.
   EXPECT_NE(CompareNoCase("a[", "a{"), 0);

   EXPECT_EQ(NextPathComponent("a.b", 0), 2u);
   EXPECT_EQ(NextPathComponent("a.b", 2), npos);
   EXPECT_THAT(Prefixes("a.b[1]"), ElementsAre("a", "a.b", "a.b[1]"));
   const std::string quoted = "x[\"k.1\"].y";
   EXPECT_THAT(Prefixes(quoted), ElementsAre("x", "x[\"k.1\"]", quoted));
   EXPECT_EQ(GetPathComponent(quoted, 2), "\"k.1\"]");
   EXPECT_EQ(GetPathComponent(quoted, 9), "y");
   EXPECT_EQ(GetQuotedKey(quoted, 2), "k.1");
   // Without the C++ escapes the path is a["say \"hi\\"] and the key is say "hi\.
   EXPECT_EQ(GetQuotedKey("a[\"say \\\"hi\\\\\"]", 2), "say \"hi\\");
   EXPECT_EQ(GetIntegerKey("event[17].key", 6), 17);
   EXPECT_EQ(LastPathComponentStart("a.b[\"k\"]"), 4u);
   EXPECT_EQ(GetParentPath("a.b[\"k\"]"), "a.b");
   EXPECT_EQ(GetParentPath("a.b"), "a");
   // An offset beyond the path is the caller's error and not a malformed path, hence a different
   // exception.
   EXPECT_THROW(GetPathComponent("a", 5), std::out_of_range);
}

TEST(PropertyPaths, MalformedPathsNameTheWholePath) {
   // These cover a separator with nothing after it, a key without its bracket or closing quote,
   // stray text after a key, and the empty path.
   for (const std::string path : {"a.", "a[", "a[1", "a[1]b", "a[\"open", "a[\"k\"x", ""}) {
      EXPECT_EQ(InvalidPath([&] { Prefixes(path); }), path) << path;
   }
   EXPECT_EQ(InvalidPath([] { GetParentPath("a"); }), "a");
   EXPECT_EQ(InvalidPath([] { GetQuotedKey("a[\"open", 2); }), "a[\"open");
   // An empty key, text that is no number, a number above 2147483647 and a missing bracket all
   // give the same fault.
   for (const std::string path : {"e[]", "e[x1]", "e[99999999999]", "e[3"}) {
      EXPECT_EQ(InvalidPath([&] { GetIntegerKey(path, 2); }), path) << path;
   }
}

TEST(PropertyPaths, KeyedTemplates) {
   KeyedPropertyPath event("event[]");
   EXPECT_EQ(event.GetPath(), "event[]");
   EXPECT_EQ(event.SetKey(17).GetPath(), "event[17]");
   // The only slot was filled by the first key, so a second one has nowhere to go.
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { event.SetKey(18); }, "Invalid argument");

   Brask::Ref<MoRef> task;
   MoRef::Get(task, GetManagedType<Wire::Host>(), "task-12");
   KeyedPropertyPath recent("recentTask[]");
   EXPECT_EQ(recent.SetKey(task.GetPtr()).GetPath(), "recentTask[\"task-12\"]");
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { recent.SetKey("x"); }, "Invalid argument");

   KeyedPropertyPath nested("slave[].vm[].state");
   // The text key is quoted and its inner quote escaped, while the int key stays bare.
   EXPECT_EQ(nested.SetKey("h\"1").SetKey(2).GetPath(), "slave[\"h\\\"1\"].vm[2].state");
}

}  // namespace
}  // namespace Pektra
