/*
 * Checks equality and difference of values on Demo types, references and plain arrays. The helpers
 * at the top build the inputs. Equality tests mainly check the returned bool, while Difference
 * tests look at the paths gathered as added, removed and changed. A ChangeCollector accumulates
 * over calls, so a comparison whose paths are checked gets a fresh one, whereas DiffAny empties
 * its lists itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "demo/demoTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// All references get the type Demo::HostSystem, even with identifiers such as "vm-1"; the keyed
// comparison looks only at the identifier.
Brask::Ref<MoRef> Ref(const char *id) {
   Brask::Ref<MoRef> ref;
   MoRef::Get(ref, GetManagedType<Demo::HostSystem>(), id);
   return ref;
}

Brask::Ref<DataArray<MoRef>> Refs(std::initializer_list<const char *> ids) {
   Brask::Ref<DataArray<MoRef>> array(new DataArray<MoRef>());
   for (const char *id : ids) {
      array->Append(Ref(id).GetPtr());
   }
   return array;
}

Brask::Ref<Array<std::string>> Keys(std::vector<std::string> keys) {
   return Brask::Ref<Array<std::string>>(new Array<std::string>(std::move(keys)));
}

// Without a label argument the field stays unset, which is not the same as an empty label. The raw
// pointer is meant to go straight into a Ref, a field or an array, as the callers do.
Demo::Key *NewKey(const std::string &key, const char *label = nullptr) {
   auto *k = new Demo::Key();
   k->key = key;
   if (label) {
      k->label = label;
   }
   return k;
}

// Calls name T explicitly, since an empty list {} gives the compiler nothing to deduce it from.
template <class T>
Brask::Ref<DataArray<T>> ArrayOf(std::initializer_list<T *> items) {
   Brask::Ref<DataArray<T>> array(new DataArray<T>());
   for (T *item : items) {
      array->Append(item);
   }
   return array;
}

TEST(Equality, NullsEmptyArraysAndPartialValues) {
   Brask::Ref<Any> empty(new Array<int32_t>());
   Brask::Ref<Any> one(new Array<int32_t>({1}));
   Brask::Ref<Any> value(new Primitive<int32_t>(3));
   // Two nulls are equal under any flags, because the pointer comparison comes before the flags
   // are read.
   for (uint32_t flags : {0u, 1u, 2u, 3u, 32u}) {
      EXPECT_TRUE(AreEqual(nullptr, nullptr, flags, false)) << flags;
      EXPECT_TRUE(AreEqual(nullptr, nullptr, flags, true)) << flags;
   }
   EXPECT_FALSE(AreEqual(value.GetPtr(), nullptr, 0, false));
   // With the array bit (1) null and empty are equal in both directions; without it, below, they
   // differ.
   EXPECT_TRUE(AreEqual(empty.GetPtr(), nullptr, 1, false));
   EXPECT_TRUE(AreEqual(nullptr, empty.GetPtr(), 1, false));
   EXPECT_FALSE(AreEqual(nullptr, one.GetPtr(), 1, false));
   EXPECT_FALSE(AreEqual(empty.GetPtr(), nullptr, 0, false));
   // Flag 2 marks an optional value. It takes effect only together with partial, and only when the
   // second value is the unset one.
   EXPECT_TRUE(AreEqual(value.GetPtr(), nullptr, 2, true));
   EXPECT_FALSE(AreEqual(value.GetPtr(), nullptr, 2, false));
   EXPECT_FALSE(AreEqual(nullptr, value.GetPtr(), 2, true)) << "only an unset second value matches";
   // The array bit claims an array but the value is an integer, so the emptiness check throws
   // instead of answering false.
   EXPECT_THROW(AreEqual(nullptr, value.GetPtr(), 1, false), Brask::TypeMismatchException);
   EXPECT_FALSE(AreEqual(value.GetPtr(), one.GetPtr(), 0, false)) << "different types";
}

TEST(Equality, DataObjectsFieldByField) {
   Brask::Ref<Demo::Widget> w(new Demo::Widget());
   w->label = "a";
   w->owner = NewKey("k1");
   w->tags = Keys({"x", "y"});
   Brask::Ref<Demo::Widget> copy(static_cast<Demo::Widget *>(w->Clone()));
   EXPECT_TRUE(AreEqual2(w.GetPtr(), copy.GetPtr()));
   // Also shows that Clone copies nested objects: with a shared owner both sides would change
   // together and stay equal.
   copy->owner->label = "changed";
   EXPECT_FALSE(AreEqual2(w.GetPtr(), copy.GetPtr()));
   // Restores equality, so the next checks depend on limit alone.
   copy->owner->label.Reset();

   // An optional field unset in a partial second value matches anything.
   w->limit = 4;
   EXPECT_FALSE(AreEqual2(w.GetPtr(), copy.GetPtr()));
   EXPECT_TRUE(AreEqual(w.GetPtr(), copy.GetPtr(), 0, true));
   // A value that is set is still compared in partial mode: 4 against 5 differs.
   copy->limit = 5;
   EXPECT_FALSE(AreEqual(w.GetPtr(), copy.GetPtr(), 0, true));
   copy->limit = 4;

   // An unset required array equals an empty one; the order of elements matters.
   copy->tags = nullptr;
   w->tags = Keys({});
   EXPECT_TRUE(AreEqual2(w.GetPtr(), copy.GetPtr()));
   // AreEqual goes by position, so the swapped keys make the widgets unequal, although a keyed
   // difference would match the elements.
   w->parts = ArrayOf<Demo::Key>({NewKey("x"), NewKey("y")});
   copy->parts = ArrayOf<Demo::Key>({NewKey("y"), NewKey("x")});
   EXPECT_FALSE(AreEqual2(w.GetPtr(), copy.GetPtr()));

   Brask::Ref<Demo::Gadget> gadget(new Demo::Gadget());
   Brask::Ref<Demo::Widget> plain(new Demo::Widget());
   EXPECT_FALSE(AreEqual2(plain.GetPtr(), gadget.GetPtr())) << "a subclass is another type";
   ChangeCollector c;
   // With different types the report is the bare path "p", not a list of fields.
   DiffValue(plain.GetPtr(), gadget.GetPtr(), "p", 0, c);
   EXPECT_THAT(c.changed, ElementsAre("p"));
}

TEST(Equality, NaNNeverEqualsAndSignedZerosDo) {
   Brask::Ref<Demo::Widget> w(new Demo::Widget());
   w->weight = std::nan("");
   // A second object is needed, because comparing w with itself would succeed on the pointer
   // before the NaN is read.
   Brask::Ref<Demo::Widget> copy(static_cast<Demo::Widget *>(w->Clone()));
   EXPECT_FALSE(AreEqual2(w.GetPtr(), copy.GetPtr()));
   ChangeCollector c;
   w->_DiffProperties(copy.GetPtr(), "w", c);
   EXPECT_THAT(c.changed, ElementsAre("w.weight"));
   // IEEE comparison treats 0.0 and -0.0 as equal, though their bits differ.
   w->weight = 0.0;
   copy->weight = -0.0;
   EXPECT_TRUE(AreEqual2(w.GetPtr(), copy.GetPtr()));
}

TEST(Equality, FaultsCompareTheirMessages) {
   Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
   fault->reason = "disk";
   fault->GetFaultMessage()->Append(new LocalizableMessage());
   Brask::Ref<MethodFault> copy(static_cast<MethodFault *>(fault->Clone()));
   EXPECT_TRUE(AreEqual2(fault.GetPtr(), copy.GetPtr()));
   copy->msg = "other text";
   EXPECT_FALSE(AreEqual2(fault.GetPtr(), copy.GetPtr()));
   // Called directly, _IsEqual bypasses the null and type checks of AreEqual: null gives false,
   // but an object of another type throws.
   EXPECT_FALSE(fault->_IsEqual(nullptr, false));
   Brask::Ref<Demo::Key> key(NewKey("k"));
   EXPECT_THROW(fault->_IsEqual(key.GetPtr(), false), Brask::TypeMismatchException);
   ChangeCollector c;
   // The messages differ, as shown above, yet the collector stays empty; a caller that needs to
   // notice changed faults has to use AreEqual.
   fault->_DiffProperties(copy.GetPtr(), "f", c);
   EXPECT_THAT(c.changed, IsEmpty()) << "fault differences are not reported";
}

TEST(Difference, FieldsOfDataObjects) {
   Brask::Ref<Demo::Widget> a(new Demo::Widget()), b(new Demo::Widget());
   // Both owners have the same type, so the difference descends into them and names only the
   // label.
   a->owner = NewKey("k", "one");
   b->owner = NewKey("k", "two");
   b->count = 9;
   // extra and host are set on one side only. For single values that is a change of the field;
   // added and removed are kept for array elements.
   b->extra = new Primitive<std::string>("x");
   b->host = Ref("host-1").GetPtr();
   ChangeCollector c;
   a->_DiffProperties(b.GetPtr(), "w", c);
   EXPECT_THAT(c.changed, UnorderedElementsAre("w.count", "w.owner.label", "w.extra", "w.host"));
   EXPECT_THAT(c.added, IsEmpty());
   EXPECT_THAT(c.removed, IsEmpty());
}

TEST(Difference, ReferenceArraysAreKeyedByIdentifier) {
   ChangeCollector c;
   // "vm-2" moves from second to first place and is not reported. The temporary arrays live until
   // the end of the statement, so their raw pointers remain valid during the call.
   DiffValue(Refs({"vm-1", "vm-2"}).GetPtr(), Refs({"vm-2", "vm-3"}).GetPtr(), "p", 1, c);
   EXPECT_THAT(c.removed, ElementsAre("p[\"vm-1\"]"));
   EXPECT_THAT(c.added, ElementsAre("p[\"vm-3\"]"));
   EXPECT_THAT(c.changed, IsEmpty());
}

TEST(Difference, KeyedDataArrays) {
   ChangeCollector c;
   // The third key contains a quote and a backslash, to check that both are escaped in the path.
   auto a = ArrayOf<Demo::Key>({NewKey("x", "1"), NewKey("y", "2"), NewKey("a\"b\\c")});
   // Key "x" occurs twice. The later one, labelled "1", replaces "old" and equals its partner in
   // a, so nothing is reported as changed.
   auto b = ArrayOf<Demo::Key>({NewKey("y", "2"), NewKey("x", "old"), NewKey("x", "1")});
   DiffDataArrays(a.GetPtr(), b.GetPtr(), "p", 1, c);
   EXPECT_THAT(c.removed, ElementsAre("p[\"a\\\"b\\\\c\"]"));
   EXPECT_THAT(c.added, IsEmpty());
   EXPECT_THAT(c.changed, IsEmpty()) << "only the later of two equal keys is compared";

   ChangeCollector changed;
   auto b2 = ArrayOf<Demo::Key>({NewKey("y", "3"), NewKey("x", "1"), NewKey("a\"b\\c")});
   DiffDataArrays(a.GetPtr(), b2.GetPtr(), "p", 1, changed);
   // Matched elements are compared in depth, so the path leads through the key to the field that
   // differs.
   EXPECT_THAT(changed.changed, ElementsAre("p[\"y\"].label"));

   ChangeCollector ints;
   auto s1 = ArrayOf<Demo::Slot>({new Demo::Slot()});
   // An integer key appears without quotes, sign included.
   s1->Get(0)->key = -5;
   auto s2 = ArrayOf<Demo::Slot>({});
   DiffDataArrays(s1.GetPtr(), s2.GetPtr(), "p", 1, ints);
   EXPECT_THAT(ints.removed, ElementsAre("p[-5]"));

   ChangeCollector none;
   DiffDataArrays(nullptr, nullptr, "p", 1, none);
   // Null against an empty array passes through DiffValue to the keyed comparison and yields
   // nothing.
   DiffField(nullptr, ArrayOf<Demo::Key>({}).GetPtr(), "w", ".parts", 1, none);
   EXPECT_THAT(none.changed, IsEmpty());
   EXPECT_THAT(none.added, IsEmpty());
}

TEST(Difference, ArraysWithoutKeysChangeAsAWhole) {
   // A null key leaves the optional key field unset, which makes the element unmatchable.
   auto tagged = [](const char *key, int32_t value) {
      auto *t = new Demo::Tag();
      if (key) {
         t->key = key;
      }
      t->value = value;
      return t;
   };
   // The first elements match and only the second differ, but the missing key forces a comparison
   // of the whole array, so the path is "p" without an index.
   auto a = ArrayOf<Demo::Tag>({tagged("a", 1), tagged(nullptr, 2)});
   auto b = ArrayOf<Demo::Tag>({tagged("a", 1), tagged(nullptr, 3)});
   ChangeCollector c;
   DiffDataArrays(a.GetPtr(), b.GetPtr(), "p", 1, c);
   EXPECT_THAT(c.changed, ElementsAre("p"));
   EXPECT_THAT(c.added, IsEmpty());
   // The same fallback stays silent when the contents are equal.
   ChangeCollector same;
   Brask::Ref<DataArrayBase> copy(static_cast<DataArrayBase *>(a->Clone()));
   DiffDataArrays(a.GetPtr(), copy.GetPtr(), "p", 1, same);
   EXPECT_THAT(same.changed, IsEmpty());

   ChangeCollector ints;
   // Integers have no key, so the new order alone counts as one change of the whole array.
   DiffValue(Brask::Ref<Any>(new Array<int32_t>({1, 2})).GetPtr(), Brask::Ref<Any>(new Array<int32_t>({2, 1})).GetPtr(),
             "p", 1, ints);
   EXPECT_THAT(ints.changed, ElementsAre("p"));
}

TEST(Difference, LinkArraysAreSets) {
   // Each case lists the inputs and the expected paths. Repeats are reported once: {a, a} against
   // {b} removes "a" a single time. "ab" and "a" check that a key is not confused with its own
   // prefix.
   struct Case {
      std::vector<std::string> a, b;
      std::vector<std::string> removed, added;
   } cases[] = {
      {{"a", "b", "b"}, {"b", "c"}, {"p[\"a\"]"}, {"p[\"c\"]"}},
      {{"a", "a", "b"}, {"b", "a"}, {}, {}},
      {{"a", "a"}, {"b"}, {"p[\"a\"]"}, {"p[\"b\"]"}},
      {{"ab", "a"}, {"a"}, {"p[\"ab\"]"}, {}},
      {{}, {}, {}, {}},
   };
   for (const Case &k : cases) {
      ChangeCollector c;
      // 0x21 combines the array bit 0x1 with the link bit 0x20, which selects comparison as sets.
      DiffValue(Keys(k.a).GetPtr(), Keys(k.b).GetPtr(), "p", 0x21, c);
      EXPECT_EQ(std::vector<std::string>(c.removed.begin(), c.removed.end()), k.removed);
      EXPECT_EQ(std::vector<std::string>(c.added.begin(), c.added.end()), k.added);
      EXPECT_THAT(c.changed, IsEmpty());
   }
   ChangeCollector fromNothing;
   // The missing side counts as an empty set, so "z" is added instead of "p" being changed.
   DiffValue(nullptr, Keys({"z"}).GetPtr(), "p", 0x21, fromNothing);
   EXPECT_THAT(fromNothing.added, ElementsAre("p[\"z\"]"));
}

TEST(Difference, DiffAnyOfOneProperty) {
   const DataProperty *tags = GetDataObjectType<Demo::Widget>()->FindProperty("tags");
   const DataProperty *owner = GetDataObjectType<Demo::Widget>()->FindProperty("owner");
   // Filled beforehand to show that DiffAny discards earlier content.
   std::deque<std::string> added{"stale"}, removed{"stale"}, changed{"stale"};
   auto empty = Keys({});
   DiffAny(tags, empty.GetPtr(), empty.GetPtr(), added, removed, changed);
   EXPECT_THAT(changed, IsEmpty()) << "emptied even for the same object";
   EXPECT_THAT(added, IsEmpty());

   ChangeCollector field;
   // The same pair, null and empty, is no change for DiffField but is one for DiffAny just below.
   DiffField(nullptr, empty.GetPtr(), "w", ".tags", 1, field);
   EXPECT_THAT(field.changed, IsEmpty());
   DiffAny(tags, nullptr, empty.GetPtr(), added, removed, changed);
   EXPECT_THAT(changed, ElementsAre("tags"));

   // tags is not compared as a link set, so different strings give one change of the whole
   // property.
   DiffAny(tags, Keys({"a"}).GetPtr(), Keys({"b"}).GetPtr(), added, removed, changed);
   EXPECT_THAT(changed, ElementsAre("tags"));

   Brask::Ref<Demo::Key> k1(NewKey("k", "1")), k2(NewKey("k", "2"));
   DiffAny(owner, k1.GetPtr(), k2.GetPtr(), added, removed, changed);
   // Paths start with the property's own name, without a prefix for the object that holds it.
   EXPECT_THAT(changed, ElementsAre("owner.label"));

   Brask::Ref<Any> number(new Primitive<int32_t>(1));
   // Put in again so that the last check proves the lists are emptied before the type check
   // throws.
   changed.push_back("stale");
   EXPECT_THROW(DiffAny(owner, number.GetPtr(), k2.GetPtr(), added, removed, changed), Brask::TypeMismatchException);
   EXPECT_THAT(changed, IsEmpty());
}

}  // namespace
}  // namespace Pektra
