/*
 * Checks the path-addressed configuration tree through its views, using scratch configurations
 * that live in memory and refuse to load or save. The fixture gives a test one configuration and a
 * view on its root; writes go in through that view or through others on subpaths, and reads come
 * back through the typed getters, which parse stored text. Lookups try the main tree first and
 * then a separate defaults tree. Later tests bring in a second configuration as the source for
 * merging, assigning, presets and grafting. Failures are checked by exception type and often exact
 * message, followed by a look at the tree to see that a refused call changed nothing.
 */
#include "tamsk/lib/brask/main/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace Service {
namespace {

using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture object for every TEST_F, so no test sees nodes or defaults left
// by another.
class ConfigTest : public ::testing::Test {
protected:
   ConfigTest() {
      CreateScratchConfig(config);
      config->GetRootView(root);
   }

   // The result of GetChildren is dropped, so a missing node and a node without children both come
   // back as an empty list.
   Strings Children(const std::string &path) {
      Strings out;
      root->GetChildren(path, out);
      return out;
   }

   // The exception's message, or "" when nothing was thrown.
   template <class E, class F>
   static std::string ErrorOf(F &&f) {
      // E is named by the caller and F is deduced. An exception of an unrelated type is not caught
      // here and fails the test, so comparing the returned text checks type and message at once.
      try {
         f();
      } catch (const E &e) {
         return e.what();
      }
      return "";
   }

   // Held apart from root so that a test can drop the configuration while the view lives on.
   Ref<Config> config;
   Ref<Config::View> root;
};

// Leading white space and a plus sign are accepted, but trailing white space is refused.
// StringToInt32 in conversions.cpp does accept trailing white space, so the two parsers can't be
// swapped.
TEST_F(ConfigTest, IntegerGetters) {
   struct Case {
      const char *text;
      bool valid;
      int32_t expected;
   };
   // 4294967297 is 2^32 + 1, which a plain cut to 32 bits would turn into 1. The pairs around
   // 2147483647 and -2147483648 pin both edges of the range.
   const Case cases[] = {
      {"42", true, 42},
      {" 42", true, 42},
      {"-7", true, -7},
      {"+5", true, 5},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"42 ", false, 0},
      {"0x10", false, 0},
      {"4x", false, 0},
      {" ", false, 0},
      // Out of range is malformed, never cut to its low 32 bits.
      {"4294967297", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
   };
   for (const Case &c : cases) {
      root->SetString("n", c.text);
      // No case expects 1234, so a good parse must overwrite it and a refused one must leave it
      // alone.
      int32_t value = 1234;
      if (c.valid) {
         EXPECT_TRUE(root->GetInt("n", value)) << c.text;
         EXPECT_EQ(value, c.expected) << c.text;
      } else {
         EXPECT_EQ(ErrorOf<NumberFormatException>([&] { root->GetInt("n", value); }), "Config Value not an integer")
            << c.text;
         EXPECT_EQ(value, 1234) << c.text;
      }
   }

   // The unsigned overload takes every 32-bit pattern and nothing wider.
   uint32_t unsignedValue = 0;
   root->SetString("n", "4294967295");
   EXPECT_TRUE(root->GetInt("n", unsignedValue));
   EXPECT_EQ(unsignedValue, 4294967295u);
   // "-1" has the same 32 bits as 4294967295 and is accepted here, whereas StringToUint32 reports
   // it as out of range.
   root->SetString("n", "-1");
   EXPECT_TRUE(root->GetInt("n", unsignedValue));
   EXPECT_EQ(unsignedValue, 4294967295u);
   root->SetString("n", "4294967296");
   EXPECT_THROW(root->GetInt("n", unsignedValue), NumberFormatException);

   int64_t longValue = 0;
   root->SetString("n", "-9000000000");
   EXPECT_TRUE(root->GetLong("n", longValue));
   EXPECT_EQ(longValue, -9000000000LL);
   // The 64-bit getter clamps an oversized number to the limit and reports success, while the
   // 32-bit getters throw for the same text.
   root->SetString("n", "99999999999999999999");
   EXPECT_TRUE(root->GetLong("n", longValue));
   EXPECT_EQ(longValue, INT64_MAX);
   root->SetString("n", "12 ");
   EXPECT_EQ(ErrorOf<NumberFormatException>([&] { root->GetLong("n", longValue); }), "Config Value not an integer");
}

TEST_F(ConfigTest, BooleanAndDoubleGetters) {
   struct Case {
      const char *text;
      bool valid;
      bool expected;
   };
   for (const Case &c :
        {Case{"TRUE", true, true}, Case{"False", true, false}, Case{"true", true, true}, Case{"1", false, false},
         Case{"yes", false, false}, Case{" true", false, false}, Case{"truex", false, false}}) {
      root->SetString("b", c.text);
      // Starting from the opposite of the expected value exposes a getter that returns true
      // without writing.
      bool value = !c.expected;
      if (c.valid) {
         EXPECT_TRUE(root->GetBool("b", value)) << c.text;
         EXPECT_EQ(value, c.expected) << c.text;
      } else {
         EXPECT_EQ(ErrorOf<NumberFormatException>([&] { root->GetBool("b", value); }), "Config Value not a boolean")
            << c.text;
      }
   }

   // Precision is lost when the value is stored, not when it is read: 0.123456789 becomes the text
   // "0.123457", and GetDouble then returns exactly that rounded number.
   root->SetDouble("d", 0.123456789);
   std::string text;
   EXPECT_TRUE(root->GetString("d", text));
   EXPECT_EQ(text, "0.123457");
   double value = 0;
   EXPECT_TRUE(root->GetDouble("d", value));
   EXPECT_DOUBLE_EQ(value, 0.123457);
   root->SetString("d", "1.5x");
   // This message spells "value" with a small v, unlike those of the integer and boolean getters;
   // the comparison is exact.
   EXPECT_EQ(ErrorOf<NumberFormatException>([&] { root->GetDouble("d", value); }), "Config value not a double");
   EXPECT_DOUBLE_EQ(value, 0.123457);

   root->SetInt("i", -5);
   root->SetLong("l", -9000000000LL);
   root->SetBool("t", true);
   // The explicit std::pair in the first element fixes the type of the list, which lets the others
   // be bare braces.
   for (auto [path, expected] : {std::pair{"i", "-5"}, {"l", "-9000000000"}, {"t", "true"}}) {
      EXPECT_TRUE(root->GetString(path, text));
      EXPECT_EQ(text, expected);
   }
}

// The fallback works per path: overriding log/name in the main tree does not hide other defaults
// below log.
TEST_F(ConfigTest, MainTreeFirstThenDefaults) {
   Ref<Config::View> defaults;
   config->CreateRootView(defaults);
   defaults->SetString("log/name", "preset");
   defaults->SetString("log/level", "7");

   std::string name;
   // The main tree is still empty here, so both the value and the IsSet answer come from the
   // defaults.
   EXPECT_TRUE(root->GetString("log/name", name));
   EXPECT_EQ(name, "preset");
   EXPECT_TRUE(root->IsSet("log/name"));

   root->SetString("log/name", "x");
   EXPECT_TRUE(root->GetString("log/name", name));
   EXPECT_EQ(name, "x");

   // An empty main value is a value for GetString but hides the default from the typed getters.
   root->SetString("log/level", "");
   // The marker tells a stored empty string apart from a getter that wrote nothing.
   std::string level = "untouched";
   EXPECT_TRUE(root->GetString("log/level", level));
   EXPECT_EQ(level, "");
   int32_t number = 99;
   // The typed getter answers false instead of throwing on the empty text, and the 7 in the
   // defaults is not used either.
   EXPECT_FALSE(root->GetInt("log/level", number));
   EXPECT_EQ(number, 99);

   // A view on the defaults tree has no further fallback and never sees the main tree.
   std::string fromDefaults;
   EXPECT_TRUE(defaults->GetString("log/name", fromDefaults));
   EXPECT_EQ(fromDefaults, "preset");
   root->SetString("main/only", "m");
   EXPECT_FALSE(defaults->IsSet("main/only"));
   EXPECT_FALSE(root->IsSet("log"));  // children only
   EXPECT_FALSE(root->GetString("missing", name));
}

// A path element is a name with an optional key in brackets, and elements with the same name but
// different keys are separate nodes.
TEST_F(ConfigTest, PathSyntax) {
   root->SetString("a[1]/b", "keyed");
   root->SetString("a/b", "plain");
   root->SetString("c[]/d", "empty key");
   root->SetString("e[x[y]]", "brackets in key");
   std::string value;
   // Leading, doubled and trailing slashes are ignored, so this is the same path as a[1]/b.
   EXPECT_TRUE(root->GetString("//a[1]///b/", value));
   EXPECT_EQ(value, "keyed");
   EXPECT_TRUE(root->GetString("a/b", value));
   EXPECT_EQ(value, "plain");
   // An empty key still counts as a key: c[] exists, while c does not.
   EXPECT_FALSE(root->GetString("c/d", value));
   EXPECT_TRUE(root->GetString("c[]/d", value));
   EXPECT_EQ(Children(""), (Strings{"a", "a[1]", "c[]", "e[x[y]]"}));

   // An unclosed bracket is refused for reading and writing alike.
   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { root->GetString("a[1", value); }), "Invalid argument");
   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { root->SetString("n/a[1", "v"); }), "Invalid argument");
   // The refused path left nothing behind.
   Ref<Config::View> n;
   EXPECT_FALSE(root->GetView("n", n));
}

TEST_F(ConfigTest, ChildOrderIsKeylessFirstThenKeysAsBytes) {
   // The order of insertion is scrambled so that the sorted result can't come about by accident.
   for (const char *path : {"b", "a[0002]", "a", "a[0001]", "B", "a[10]"}) {
      root->SetString(path, "v");
   }
   // Names compare as bytes, which puts "B" before "a". Keys are compared as text, not as numbers;
   // "0002" comes before "10" because '0' sorts below '1'. Numeric keys therefore need padding to
   // a common width to list in number order.
   EXPECT_EQ(Children(""), (Strings{"B", "a", "a[0001]", "a[0002]", "a[10]", "b"}));
}

// A node holds either a value or children. Both ways of breaking that rule are tried, and the tree
// must look the same after the refusal.
TEST_F(ConfigTest, SettersRefuseMixingValuesAndChildren) {
   root->SetString("a/b", "1");
   // The walk stops at b, the element that already has a value, and the message names that element
   // and its value along with the full path.
   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { root->SetString("a/b/c/d", "2"); }),
             "Cannot create path a/b/c/d. Element b already has value 1");
   EXPECT_EQ(Children("a"), Strings{"b"});
   std::string value;
   EXPECT_TRUE(root->GetString("a/b", value));
   EXPECT_EQ(value, "1");

   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { root->SetString("a", "x"); }),
             "Config::View::Set failed. Node a already has a child.");
   // The refused value must not stick to the node, which still has just its child.
   EXPECT_FALSE(root->IsSet("a"));

   // A view whose own node is made by the failing call takes it back too.
   Ref<Config::View> view;
   // The path does not exist yet, so the view stands for a place in the tree and not for a node.
   root->GetView("fresh/view", view);
   EXPECT_THROW(view->SetString("x[1", "v"), InvalidArgumentException);
   // Both fresh and fresh/view are gone again, leaving the a made at the start of the test.
   EXPECT_EQ(Children(""), Strings{"a"});
}

TEST_F(ConfigTest, RemoveClimbsThroughSingleChildParents) {
   root->SetString("a/b/c", "1");
   // Taking away c leaves b with nothing, and then a, so the whole chain goes.
   EXPECT_TRUE(root->Remove("a/b/c"));
   EXPECT_EQ(Children(""), Strings{});

   root->SetString("a/b/c", "1");
   root->SetString("a/d", "2");
   // The climb removes b, which had c alone, and stops at a because d is still there.
   EXPECT_TRUE(root->Remove("a/b/c"));
   EXPECT_EQ(Children("a"), Strings{"d"});
   // The path b went with its last child, so there is nothing left to remove and the answer is
   // false.
   EXPECT_FALSE(root->Remove("a/b"));

   // The climb may pass above the view itself.
   Ref<Config::View> d;
   root->GetView("a/d", d);
   // An empty path means the view's own node. Its parent a has no other child and goes too,
   // although it lies above the view.
   EXPECT_TRUE(d->Remove(""));
   EXPECT_EQ(Children(""), Strings{});

   Ref<Config::View> defaults;
   config->CreateRootView(defaults);
   defaults->SetString("kept", "yes");
   root->SetString("x", "1");
   root->SetString("y", "2");
   // On the root view this empties the main tree at once; the defaults tree is separate and keeps
   // its values.
   EXPECT_TRUE(root->Remove("/"));
   EXPECT_EQ(Children(""), Strings{});
   EXPECT_TRUE(root->IsSet("kept"));
}

// A view finds its node by path when it is used. Removing a node therefore does not break the
// views on it, and a new node at the same path is picked up.
TEST_F(ConfigTest, ViewsFollowTheirPathAcrossRemovals) {
   Ref<Config::View> x;
   // False says that the path is missing, yet x is still filled with a usable view.
   EXPECT_FALSE(root->GetView("x", x));
   std::string value;
   EXPECT_FALSE(x->GetString("y", value));

   root->SetString("x/y", "first");
   EXPECT_TRUE(x->GetString("y", value));
   EXPECT_EQ(value, "first");

   root->Remove("x");
   EXPECT_FALSE(x->GetString("y", value));
   // This is a new node at the old path; reading "second" through x shows that the view does not
   // cling to the removed one.
   root->SetString("x/y", "second");
   EXPECT_TRUE(x->GetString("y", value));
   EXPECT_EQ(value, "second");

   // Writing through a view at a missing path makes the path.
   Ref<Config::View> deep;
   config->GetView("p/q", deep);
   deep->SetInt("r", 3);
   int32_t r = 0;
   EXPECT_TRUE(root->GetInt("p/q/r", r));
   EXPECT_EQ(r, 3);
}

TEST_F(ConfigTest, ScratchConfigurationHasNoBackend) {
   EXPECT_TRUE(config->IsScratch());
   // With no backend both calls throw, so a caller that may hold a scratch configuration has to
   // test IsScratch first or catch this.
   EXPECT_EQ(ErrorOf<NotSupportedException>([&] { config->Load(); }), "Not Supported");
   EXPECT_EQ(ErrorOf<NotSupportedException>([&] { config->Save(); }), "Not Supported");
}

TEST_F(ConfigTest, ViewsOutliveTheirConfiguration) {
   root->SetString("a/b", "1");
   // The view stays callable after the configuration is released and reports its values as not
   // found.
   config.Reset();
   std::string value;
   EXPECT_FALSE(root->GetString("a/b", value));
}

// ----- subtrees -----

TEST_F(ConfigTest, ListingChildren) {
   root->SetString("n/a", "1");
   root->SetString("n/b[x]", "2");
   root->SetString("n/c", "3");
   // The old entry must vanish, which shows that the list is replaced and not appended to.
   Strings out{"stale"};
   EXPECT_TRUE(root->GetChildren("n", out));
   EXPECT_EQ(out, (Strings{"a", "b[x]", "c"}));
   // The filter takes the name without a key, but the results carry the key, ready for use in a
   // path.
   EXPECT_TRUE(root->GetChildrenNamed("n", "b", out));
   EXPECT_EQ(out, Strings{"b[x]"});
   EXPECT_FALSE(root->GetChildrenNamed("n", "z", out));
   EXPECT_TRUE(out.empty());
   out = {"stale"};
   EXPECT_FALSE(root->GetChildren("missing", out));
   EXPECT_TRUE(out.empty());
}

// In these cases a last key ending in four digits is counted up, as in "item0099" to "item0100".
// Otherwise "0000" is appended, which also happens to "9999", where four digits have no room left.
// The last key is the greatest in sort order, not the newest: "0041" followed by "0009" gives
// "0042".
TEST_F(ConfigTest, NextKeyOfAList) {
   struct Case {
      Strings keys;
      const char *expected;
   };
   const Case cases[] = {
      {{}, "0000"},       {{"0000", "0001"}, "0002"}, {{"0041", "0009"}, "0042"}, {{"9999"}, "99990000"},
      {{"ab"}, "ab0000"}, {{"x12y"}, "x12y0000"},     {{"item0099"}, "item0100"},
   };
   for (const Case &c : cases) {
      root->Remove("/");
      // An unrelated branch keeps the tree from being empty, so the case without keys tests a
      // missing list and not a missing tree.
      root->SetString("other/x", "1");
      for (const std::string &key : c.keys) {
         root->SetString("list/item[" + key + "]", "v");
      }
      std::string next;
      root->GetNextKey("list/item", next);
      EXPECT_EQ(next, c.expected) << (c.keys.empty() ? "" : c.keys.back());
   }

   root->Remove("/");
   // An element without a key has no key to count from, and the call is refused.
   root->SetString("list/item", "keyless");
   std::string next;
   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { root->GetNextKey("list/item", next); }), "Invalid argument");
   EXPECT_THROW(root->GetNextKey("//", next), InvalidArgumentException);
}

TEST_F(ConfigTest, MergeSubtrees) {
   Ref<Config> other;
   CreateScratchConfig(other);
   Ref<Config::View> source;
   other->GetRootView(source);
   source->SetString("s/a", "1");
   source->SetString("s/b", "2");
   source->SetString("s/deep/c", "3");

   root->SetString("t/a", "5");
   root->SetString("t/z", "9");
   Ref<Config::View> sourceView;
   Ref<Config::View> target;
   other->GetView("s", sourceView);
   config->GetView("t", target);

   // With true, values already in the target win: t/a stays 5, while b and deep/c are added and z
   // is left alone.
   target->Merge(sourceView.GetPtr(), true);
   std::string value;
   for (auto [path, expected] : {std::pair{"t/a", "5"}, {"t/b", "2"}, {"t/deep/c", "3"}, {"t/z", "9"}}) {
      EXPECT_TRUE(root->GetString(path, value)) << path;
      EXPECT_EQ(value, expected) << path;
   }
   // With false the source wins, so t/a changes from 5 to 1.
   target->Merge(sourceView.GetPtr(), false);
   EXPECT_TRUE(root->GetString("t/a", value));
   EXPECT_EQ(value, "1");

   // The copies are independent of the source.
   source->SetString("s/deep/c", "changed");
   EXPECT_TRUE(root->GetString("t/deep/c", value));
   EXPECT_EQ(value, "3");

   // Here a has a child on one side and a value on the other. Merging in both directions produces
   // the two different messages, and the second call depends on the first having left the mismatch
   // in place.
   source->SetString("s2/a/child", "x");
   root->SetString("t2/a", "value");
   Ref<Config::View> s2;
   Ref<Config::View> t2;
   other->GetView("s2", s2);
   config->GetView("t2", t2);
   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { t2->Merge(s2.GetPtr(), false); }),
             "merge target expected a value at a");
   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { s2->Merge(t2.GetPtr(), false); }),
             "merge target did not expect a value at a");
   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { t2->Merge(nullptr, false); }), "Invalid argument");
}

TEST_F(ConfigTest, AssignReplacesTheViewsNode) {
   Ref<Config> other;
   CreateScratchConfig(other);
   Ref<Config::View> source;
   other->GetRootView(source);
   source->SetString("s/a", "1");
   source->SetString("s/k[7]/b", "2");
   Ref<Config::View> sourceView;
   other->GetView("s", sourceView);

   root->SetString("old/x", "gone");
   Ref<Config::View> old;
   config->GetView("old", old);
   // "/" names the view's own node. Unlike Merge, Assign drops what was there, so old/x does not
   // survive.
   old->Assign("/", sourceView.GetPtr());
   EXPECT_EQ(Children("old"), (Strings{"a", "k[7]"}));
   EXPECT_FALSE(root->IsSet("old/x"));

   // A refused source leaves what was there.
   EXPECT_EQ(ErrorOf<InvalidArgumentException>([&] { old->Assign("/", nullptr); }), "Invalid argument");
   EXPECT_EQ(Children("old"), (Strings{"a", "k[7]"}));

   // Assigning a view's own child into the view.
   Ref<Config::View> inner;
   config->GetView("old/k[7]", inner);
   // The source lies inside the node being replaced, so its contents have to outlast the removal
   // of the old children. What remains is b, the child of k[7].
   old->Assign("/", inner.GetPtr());
   EXPECT_EQ(Children("old"), Strings{"b"});
}

TEST_F(ConfigTest, PresetsAreDefaultsThatTheMainTreeOverrides) {
   Ref<Config> presets;
   CreateScratchConfig(presets);
   Ref<Config::View> presetView;
   presets->GetRootView(presetView);
   presetView->SetString("log/name", "ravik");
   presetView->SetInt("brask/threadPool/ThreadStackSizeKb", 128);

   // Set before the presets arrive, to show that installing defaults does not overwrite the main
   // tree.
   root->SetString("log/name", "fromFile");
   SetConfigDefaults(config.GetPtr(), presetView.GetPtr());
   std::string name;
   int32_t stack = 0;
   EXPECT_TRUE(root->GetString("log/name", name));
   EXPECT_EQ(name, "fromFile");
   EXPECT_TRUE(root->GetInt("brask/threadPool/ThreadStackSizeKb", stack));
   EXPECT_EQ(stack, 128);
   // Emptying the main tree uncovers the preset that "fromFile" was hiding.
   root->Remove("/");
   EXPECT_TRUE(root->GetString("log/name", name));
   EXPECT_EQ(name, "ravik");

   // A second call replaces the whole defaults tree.
   Ref<Config> second;
   CreateScratchConfig(second);
   Ref<Config::View> secondView;
   second->GetRootView(secondView);
   secondView->SetString("only", "this");
   SetConfigDefaults(config.GetPtr(), secondView.GetPtr());
   // The second defaults tree has no log/name, and nothing of the first one is kept to answer for
   // it.
   EXPECT_FALSE(root->IsSet("log/name"));
   EXPECT_TRUE(root->IsSet("only"));
}

TEST_F(ConfigTest, GraftMovesAnotherConfigurationIn) {
   Ref<Config> plugin;
   CreateScratchConfig(plugin);
   Ref<Config::View> pluginRoot;
   plugin->GetRootView(pluginRoot);
   pluginRoot->SetString("enabled", "true");
   pluginRoot->SetString("opts/level", "3");

   // The missing parent "plugins" is made on the way. The nodes leave their old configuration, as
   // the failed listing below confirms.
   root->Graft("plugins/p1", plugin.GetPtr());
   EXPECT_EQ(Children("plugins/p1"), (Strings{"enabled", "opts"}));
   std::string value;
   EXPECT_TRUE(root->GetString("plugins/p1/opts/level", value));
   EXPECT_EQ(value, "3");
   Strings left;
   EXPECT_FALSE(pluginRoot->GetChildren("", left));

   // The emptied configuration stays usable, and the target must be new.
   pluginRoot->SetString("again", "1");
   // The refusal comes before anything is moved, so the source still has its "again" value.
   EXPECT_EQ(ErrorOf<AlreadyExistsException>([&] { root->Graft("plugins/p1", plugin.GetPtr()); }), "Already Exists");
   EXPECT_TRUE(pluginRoot->IsSet("again"));
   EXPECT_THROW(root->Graft("/", plugin.GetPtr()), InvalidArgumentException);
   EXPECT_THROW(root->Graft("p2", nullptr), InvalidArgumentException);
   // A configuration can't be grafted into itself, and the refused call must not leave an empty
   // node behind.
   EXPECT_THROW(root->Graft("self", config.GetPtr()), InvalidArgumentException);
   EXPECT_FALSE(root->IsSet("self"));
}

}  // namespace
}  // namespace Service
}  // namespace Brask
