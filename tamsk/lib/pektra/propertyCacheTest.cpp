/*
 * Checks how changes edit property values, first by calling ApplyPropertyPath directly on a value
 * and then through a cache fed with batches of object updates. MakeSpec gives the shared fixture,
 * built anew on each call, so a comparison with a fresh one shows that nothing was modified. The
 * cache tests go through ApplyUpdateSet, look at the change set that it edited in place, and read
 * the result back as a copy through GetProperty. SetUp gives a cache with coarse conversion off;
 * tests that need it on create another before they enter data.
 */
#include "tamsk/lib/pektra/propertyCache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cachetest/cachetestTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

namespace Pektra {
namespace {

using Brask::Service::LogCapture;
using Cachetest::Item;
using Core::Change;
using Core::ObjectUpdate;
using Core::ObjectUpdateKind;
using Core::PropertyChangeOp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a reference to a Box object by its id. Two references made with the same id count as
// equal in the comparisons below, so a test may call this again instead of keeping the first one.
Brask::Ref<MoRef> BoxRef(const std::string &id) {
   Brask::Ref<MoRef> ref;
   MoRef::Get(ref, GetManagedType<Cachetest::Box>(), id);
   return ref;
}

Item *NewItem(int32_t key, const char *g = nullptr) {
   auto *item = new Item();
   item->key = key;
   if (g != nullptr) {
      item->g = std::string(g);
   }
   return item;
}

// The keys here are what the paths in the tests refer to: 4000 and 4001 in f, "x-1" in named,
// "box-1" in owned, "p1" and "p2" in parts. What is left out matters as well: inner stays unset,
// and the tests on building missing values depend on it.
Brask::Ref<Cachetest::Spec> MakeSpec() {
   Brask::Ref<Cachetest::Spec> spec(new Cachetest::Spec());
   spec->GetF()->Append(NewItem(4000, "a"));
   spec->GetF()->Append(NewItem(4001, "b"));
   auto *named = new Cachetest::Named();
   named->key = "x-1";
   named->value = 1;
   spec->GetNamed()->Append(named);
   auto *owned = new Cachetest::Owned();
   owned->key = BoxRef("box-1");
   owned->note = std::string("n");
   spec->GetOwned()->Append(owned);
   spec->GetUnkeyed()->Append(new Cachetest::Unkeyed());
   spec->GetTags()->GetValues() = {"a", "b"};
   spec->GetNumbers()->GetValues() = {5, 6};
   spec->GetBoxes()->Append(BoxRef("box-1").GetPtr());
   spec->GetBoxes()->Append(BoxRef("box-2").GetPtr());
   for (const char *key : {"p1", "p2"}) {
      auto *part = new Cachetest::Part();
      part->key = key;
      part->label = std::string("label-") + key;
      spec->GetParts()->Append(part);
   }
   spec->partRef = std::string("p2");
   spec->count = 3;
   return spec;
}

// A null val makes a change that carries no value, as removes and unsetting assigns do. The change
// holds its own reference to val, which lets callers pass the pointer of a temporary Ref.
Brask::Ref<Change> MakeChange(const std::string &name, PropertyChangeOp op, Any *val) {
   Brask::Ref<Change> change(new Change());
   change->name = PropertyPath(name);
   change->op = op;
   change->val = val;
   return change;
}

Brask::Ref<Any> Str(const char *text) { return Brask::Ref<Any>(Box(std::string(text))); }

Brask::Ref<Any> Int(int32_t value) { return Brask::Ref<Any>(Box(value)); }

struct EditResult {
   bool ok;
   bool changed;
   std::string detail;
};

// Applies one change straight to root, with no cache in between: no hooks run, nothing is deferred
// and exceptions reach the test. The value-initialised result makes changed read false unless the
// call sets it. Paths start with "spec" because root stands for the change's first component.
EditResult Edit(Any *root, const std::string &name, PropertyChangeOp op, Any *val) {
   EditResult r{};
   r.ok = ApplyPropertyPath(root, *MakeChange(name, op, val), r.changed, r.detail);
   return r;
}

// Returns the keys in array order, so an expectation on them also fixes where an element was
// inserted or replaced. The array must be set.
std::vector<int32_t> Keys(const Cachetest::Spec &spec) {
   std::vector<int32_t> keys;
   for (uint32_t i = 0; i < spec.f->GetLength(); ++i) {
      keys.push_back(spec.f->Get(i)->key);
   }
   return keys;
}

// --- Property-path edits ------------------------------------------------------------------------

TEST(PropertyPathEdit, SetsAFieldOfAKeyedElementOnlyWhenItDiffers) {
   // The first assign takes g of 4000 from "a" to "z" and leaves 4001 at "b"; the same assign
   // again succeeds but reports no change, which is what lets the cache drop it from a batch.
   Brask::Ref<Cachetest::Spec> spec = MakeSpec();
   EditResult r = Edit(spec.GetPtr(), "spec.f[4000].g", PropertyChangeOp::assign, Str("z").GetPtr());
   EXPECT_TRUE(r.ok);
   EXPECT_TRUE(r.changed);
   EXPECT_EQ(spec->f->Get(0)->g.value, "z");
   EXPECT_EQ(spec->f->Get(1)->g.value, "b");

   r = Edit(spec.GetPtr(), "spec.f[4000].g", PropertyChangeOp::assign, Str("z").GetPtr());
   EXPECT_TRUE(r.ok);
   EXPECT_FALSE(r.changed);

   // An absent value unsets the field, whatever the op.
   r = Edit(spec.GetPtr(), "spec.f[4001].g", PropertyChangeOp::add, nullptr);
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_FALSE(spec->f->Get(1)->g.isSet);
}

TEST(PropertyPathEdit, AddOfAKeyAlreadyHeldReplacesTheElement) {
   // The path selects by key, so the replacement lands where 4001 was and the order of keys stays.
   // The array takes the given object itself, which the pointer comparison shows.
   Brask::Ref<Cachetest::Spec> spec = MakeSpec();
   Brask::Ref<Item> replacement(NewItem(4001, "new"));
   EditResult r = Edit(spec.GetPtr(), "spec.f[4001]", PropertyChangeOp::add, replacement.GetPtr());
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_THAT(Keys(*spec), ElementsAre(4000, 4001));
   EXPECT_EQ(spec->f->Get(1), replacement.GetPtr());

   // A different object with equal fields: elements are compared by value, so this add counts as
   // no change.
   Brask::Ref<Item> equal(NewItem(4001, "new"));
   r = Edit(spec.GetPtr(), "spec.f[4001]", PropertyChangeOp::add, equal.GetPtr());
   EXPECT_TRUE(r.ok);
   EXPECT_FALSE(r.changed);

   // A key not yet held is appended at the end, and the remove after it needs no value because the
   // key in the path identifies the element.
   r = Edit(spec.GetPtr(), "spec.f[4002]", PropertyChangeOp::add, NewItem(4002));
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_THAT(Keys(*spec), ElementsAre(4000, 4001, 4002));

   r = Edit(spec.GetPtr(), "spec.f[4000]", PropertyChangeOp::remove, nullptr);
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_THAT(Keys(*spec), ElementsAre(4001, 4002));
}

TEST(PropertyPathEdit, AddOfAValueAlreadyHeldChangesNothing) {
   // For strings, ints and references the element is its own key, so adding one that is already
   // held is a success without effect rather than a duplicate.
   Brask::Ref<Cachetest::Spec> spec = MakeSpec();
   struct Case {
      const char *path;
      Brask::Ref<Any> val;
   } cases[] = {
      {"spec.tags[\"a\"]", Str("a")},
      {"spec.numbers[5]", Int(5)},
      {"spec.boxes[\"box-2\"]", Brask::Ref<Any>(BoxRef("box-2").GetPtr())},
   };
   for (const Case &c : cases) {
      EditResult r = Edit(spec.GetPtr(), c.path, PropertyChangeOp::add, c.val.GetPtr());
      EXPECT_TRUE(r.ok) << c.path;
      EXPECT_FALSE(r.changed) << c.path;
   }
   EXPECT_TRUE(AreEqual2(spec.GetPtr(), MakeSpec().GetPtr()));

   EXPECT_TRUE(Edit(spec.GetPtr(), "spec.tags[\"c\"]", PropertyChangeOp::add, Str("c").GetPtr()).changed);
   EXPECT_TRUE(Edit(spec.GetPtr(), "spec.numbers[7]", PropertyChangeOp::add, Int(7).GetPtr()).changed);
   EXPECT_TRUE(Edit(spec.GetPtr(), "spec.boxes[\"box-3\"]", PropertyChangeOp::add, BoxRef("box-3").GetPtr()).changed);
   EXPECT_THAT(spec->tags->GetValues(), ElementsAre("a", "b", "c"));
   EXPECT_THAT(spec->numbers->GetValues(), ElementsAre(5, 6, 7));
   EXPECT_EQ(spec->boxes->GetLength(), 3u);
}

TEST(PropertyPathEdit, AssignReplacesAStringOrIntElementAndOnlyRemoveRemovesIt) {
   // For strings and ints the path names the old element and the value is the new one, so
   // assigning "z" to tags["a"] turns "a", "b" into "z", "b" in place. Assigning the value already
   // there changes nothing.
   Brask::Ref<Cachetest::Spec> spec = MakeSpec();
   EditResult r = Edit(spec.GetPtr(), "spec.tags[\"a\"]", PropertyChangeOp::assign, Str("a").GetPtr());
   EXPECT_TRUE(r.ok);
   EXPECT_FALSE(r.changed);
   r = Edit(spec.GetPtr(), "spec.tags[\"a\"]", PropertyChangeOp::assign, Str("z").GetPtr());
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_THAT(spec->tags->GetValues(), ElementsAre("z", "b"));
   r = Edit(spec.GetPtr(), "spec.tags[\"b\"]", PropertyChangeOp::remove, nullptr);
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_THAT(spec->tags->GetValues(), ElementsAre("z"));

   r = Edit(spec.GetPtr(), "spec.numbers[6]", PropertyChangeOp::assign, Int(60).GetPtr());
   EXPECT_TRUE(r.ok && r.changed);
   r = Edit(spec.GetPtr(), "spec.numbers[5]", PropertyChangeOp::remove, nullptr);
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_THAT(spec->numbers->GetValues(), ElementsAre(60));

   // The new value must be of the element's kind.
   EXPECT_THROW(Edit(spec.GetPtr(), "spec.numbers[60]", PropertyChangeOp::assign, Str("x").GetPtr()),
                Brask::TypeMismatchException);
   EXPECT_THROW(Edit(spec.GetPtr(), "spec.tags[\"q\"]", PropertyChangeOp::add, nullptr), Brask::TypeMismatchException);
   EXPECT_THAT(spec->numbers->GetValues(), ElementsAre(60));
}

TEST(PropertyPathEdit, ReferencesByQuotedKey) {
   // Quoted keys select a reference by its id. Assigning an equal reference is no change, and
   // removing "box-1" moves "box-2" to index 0.
   Brask::Ref<Cachetest::Spec> spec = MakeSpec();
   EditResult r = Edit(spec.GetPtr(), "spec.boxes[\"box-1\"]", PropertyChangeOp::assign, BoxRef("box-1").GetPtr());
   EXPECT_TRUE(r.ok);
   EXPECT_FALSE(r.changed);
   r = Edit(spec.GetPtr(), "spec.boxes[\"box-1\"]", PropertyChangeOp::remove, nullptr);
   EXPECT_TRUE(r.ok && r.changed);
   ASSERT_EQ(spec->boxes->GetLength(), 1u);
   EXPECT_EQ(spec->boxes->Get(0)->GetId(), "box-2");

   // A data-object element keyed by a reference is found by the reference's identifier.
   r = Edit(spec.GetPtr(), "spec.owned[\"box-1\"].note", PropertyChangeOp::assign, Str("m").GetPtr());
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_EQ(spec->owned->Get(0)->note.value, "m");
}

TEST(PropertyPathEdit, APathThroughALinkReachesTheLinkedObjectInTheSameValue) {
   // The link partRef holds the key "p2", so the label that changes is the one of parts at index
   // 1; the path does not name parts itself, and "label-p1" has to survive.
   Brask::Ref<Cachetest::Spec> spec = MakeSpec();
   EditResult r = Edit(spec.GetPtr(), "spec.partRef.label", PropertyChangeOp::assign, Str("linked").GetPtr());
   EXPECT_TRUE(r.ok && r.changed);
   EXPECT_EQ(spec->parts->Get(1)->label.value, "linked");
   EXPECT_EQ(spec->parts->Get(0)->label.value, "label-p1");

   // A key that names nothing is reported and refuses the path.
   spec->partRef = std::string("p9");
   LogCapture capture;
   EXPECT_THROW(Edit(spec.GetPtr(), "spec.partRef.label", PropertyChangeOp::assign, Str("x").GetPtr()),
                Core::InvalidProperty::Exception);
   bool reported = false;
   for (const auto &record : capture.Records()) {
      reported |= record.level == Brask::Service::kLogPanic && record.text.find("Link resolution scope:\n") == 0;
   }
   EXPECT_TRUE(reported);
}

TEST(PropertyPathEdit, LengthNotFoundAndRefusedPaths) {
   Brask::Ref<Cachetest::Spec> spec = MakeSpec();
   // A change to an array's length is accepted and ignored: f keeps its two elements although the
   // value says 9.
   EditResult r = Edit(spec.GetPtr(), "spec.f.length", PropertyChangeOp::assign, Int(9).GetPtr());
   EXPECT_TRUE(r.ok);
   EXPECT_FALSE(r.changed);

   // These paths fit the types but name an element that is not there, so the result is false with
   // a reason instead of an exception. That difference is what allows the cache to retry them. The
   // string "v" would be the wrong kind for several of them, which shows that the missing element
   // is noticed before the value is looked at.
   struct NotFound {
      const char *path;
      const char *detail;
   } notFound[] = {
      {"spec.f[9].g", "No data object found for 9"},
      {"spec.f[9]", "No data object found for 9"},
      {"spec.named[\"x-2\"].value", "No data object found for key x-2"},
      {"spec.boxes[\"box-9\"]", "Moref box-9 not found"},
      {"spec.tags[\"q\"]", "No string found for key q"},
      {"spec.numbers[9]", "No int found for 9"},
   };
   for (const NotFound &c : notFound) {
      EditResult result = Edit(spec.GetPtr(), c.path, PropertyChangeOp::assign, Str("v").GetPtr());
      EXPECT_FALSE(result.ok) << c.path;
      EXPECT_FALSE(result.changed) << c.path;
      EXPECT_EQ(result.detail, c.detail) << c.path;
   }

   const char *refused[] = {
      "spec",  // nothing to edit
      "spec.f.size",  // "." on an array
      "spec.nothing",  // no such field
      "spec.inner.nothing",  // no such field below an unset value, which stays unset
      "spec.unkeyed[1]",  // element type without a key
      "spec.f[\"4000\"]",  // quoted key on an int key
      "spec.named[1]",  // integer key on a string key
      "spec.count.x",  // nothing below an int
      "spec.f[4000][1]",  // an element is no array
   };
   for (const char *path : refused) {
      try {
         Edit(spec.GetPtr(), path, PropertyChangeOp::assign, Str("v").GetPtr());
         ADD_FAILURE() << "no InvalidProperty for " << path;
      } catch (const Core::InvalidProperty::Exception &e) {
         // The fault carries the whole path as given, not just the component at which the walk
         // stopped.
         EXPECT_EQ(e.GetFault()->name.text, path);
      }
   }
   // One comparison after the loops covers the length change, the missing elements and the refused
   // paths, including that inner was not built on the way to "spec.inner.nothing".
   EXPECT_TRUE(AreEqual2(spec.GetPtr(), MakeSpec().GetPtr()));
}

TEST(PropertyPathEdit, ValuesOfTheWrongKind) {
   Brask::Ref<Cachetest::Spec> spec = MakeSpec();
   LogCapture capture({"PropertyCache"});
   // A field write of the wrong type returns false with detail set and an error line, where an
   // element of the wrong type throws. The count must still be 3 afterwards.
   EditResult r = Edit(spec.GetPtr(), "spec.count", PropertyChangeOp::assign, Str("three").GetPtr());
   EXPECT_FALSE(r.ok);
   EXPECT_FALSE(r.changed);
   EXPECT_THAT(r.detail, HasSubstr("Wrong property type string for spec.count (count):\n"));
   EXPECT_EQ(spec->count.value, 3);
   bool logged = false;
   for (const auto &record : capture.Records()) {
      logged |= record.level == Brask::Service::kLogError && record.text.find("Wrong property type") == 0;
   }
   EXPECT_TRUE(logged);

   // A data-object element replaced by something else fails the change for its path.
   EXPECT_THROW(Edit(spec.GetPtr(), "spec.f[4000]", PropertyChangeOp::assign, Str("x").GetPtr()),
                Core::InvalidProperty::Exception);
   EXPECT_THROW(Edit(spec.GetPtr(), "spec.f[4002]", PropertyChangeOp::add, Str("x").GetPtr()),
                Core::InvalidProperty::Exception);
   EXPECT_THROW(Edit(spec.GetPtr(), "spec.f[4002]", PropertyChangeOp::add, nullptr), Core::InvalidProperty::Exception);
   // Another data-object class is a type mismatch, whereas a string or no value at all made the
   // path invalid. In the cache both exceptions make the property stale.
   Brask::Ref<Cachetest::Named> other(new Cachetest::Named());
   EXPECT_THROW(Edit(spec.GetPtr(), "spec.f[4000]", PropertyChangeOp::assign, other.GetPtr()),
                Brask::TypeMismatchException);
   EXPECT_TRUE(AreEqual2(spec.GetPtr(), MakeSpec().GetPtr()));

   // A subclass of the element type is accepted.
   Brask::Ref<Cachetest::BigItem> big(new Cachetest::BigItem());
   big->key = 4000;
   EXPECT_TRUE(Edit(spec.GetPtr(), "spec.f[4000]", PropertyChangeOp::assign, big.GetPtr()).changed);
   EXPECT_EQ(spec->f->Get(0), big.GetPtr());
}

// --- The cache ----------------------------------------------------------------------------------

class PropertyCacheTest : public ::testing::Test {
protected:
   void SetUp() override { CreatePropertyCache(false, _cache); }

   // GetChangeSet is called once for each change given, so an update built without changes, as for
   // a leave, does not have its change set touched here.
   static Brask::Ref<ObjectUpdate> Update(const char *id, ObjectUpdateKind kind,
                                          std::initializer_list<Brask::Ref<Change>> changes) {
      Brask::Ref<ObjectUpdate> update(new ObjectUpdate());
      update->obj = BoxRef(id);
      update->kind = kind;
      for (const Brask::Ref<Change> &change : changes) {
         update->GetChangeSet()->Append(change.GetPtr());
      }
      return update;
   }

   static Brask::Ref<ObjectUpdateArray> Batch(std::initializer_list<Brask::Ref<ObjectUpdate>> updates) {
      Brask::Ref<ObjectUpdateArray> batch(new ObjectUpdateArray());
      for (const Brask::Ref<ObjectUpdate> &update : updates) {
         batch->Append(update.GetPtr());
      }
      return batch;
   }

   // The names and ops of an update's change set.
   static std::vector<std::string> Changes(const ObjectUpdate &update) {
      // Reads changeSet directly, so it needs an update that was built with at least one change. A
      // set that the cache emptied is still there and gives an empty list.
      std::vector<std::string> out;
      for (uint32_t i = 0; i < update.changeSet->GetLength(); ++i) {
         const Change *c = update.changeSet->Get(i);
         out.push_back(c->name.text + " " + GetEnumType<PropertyChangeOp>()->GetValueName(static_cast<int32_t>(c->op)));
      }
      return out;
   }

   // Applies a batch of one and returns the same update, whose change set now holds what the cache
   // let through.
   Brask::Ref<ObjectUpdate> Apply(const char *id, ObjectUpdateKind kind,
                                  std::initializer_list<Brask::Ref<Change>> changes) {
      Brask::Ref<ObjectUpdate> update = Update(id, kind, changes);
      _cache->ApplyUpdateSet(Batch({update}));
      return update;
   }

   Brask::Ref<Any> Cached(const char *id, const char *name) {
      Brask::Ref<Any> out;
      _cache->GetProperty(id, name, out);
      return out;
   }

   // Enters box-1 with the fixture's spec.
   void EnterSpec() {
      // A first value is reported whole even with conversion on, because the difference from
      // nothing is the property itself. A failed ASSERT returns from this helper only, and the
      // test goes on.
      Brask::Ref<ObjectUpdate> update =
         Apply("box-1", ObjectUpdateKind::enter, {MakeChange("spec", PropertyChangeOp::assign, MakeSpec().GetPtr())});
      ASSERT_THAT(Changes(*update), ElementsAre("spec assign"));
   }

   Brask::Ref<PropertyCache> _cache;
};

TEST_F(PropertyCacheTest, WholeChangesPassOnlyWhenTheyChangeSomething) {
   EnterSpec();
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), MakeSpec().GetPtr()));

   // The equal spec is erased although it is a different object, and name, which follows it, must
   // still be visited: the walk has to stay at the same index after the erase.
   Brask::Ref<ObjectUpdate> update = Apply("box-1", ObjectUpdateKind::modify,
                                           {MakeChange("spec", PropertyChangeOp::assign, MakeSpec().GetPtr()),
                                            MakeChange("name", PropertyChangeOp::assign, Str("n").GetPtr())});
   EXPECT_THAT(Changes(*update), ElementsAre("name assign"));

   // A change to null of a property never seen leaves the batch, and the property is known as unset.
   update = Apply("box-1", ObjectUpdateKind::modify, {MakeChange("count", PropertyChangeOp::assign, nullptr)});
   EXPECT_THAT(Changes(*update), ElementsAre());
   EXPECT_FALSE(Cached("box-1", "count"));

   // With coarse conversion off, a changed data object passes whole.
   Brask::Ref<Cachetest::Spec> changed = MakeSpec();
   changed->count = 4;
   update = Apply("box-1", ObjectUpdateKind::modify, {MakeChange("spec", PropertyChangeOp::assign, changed.GetPtr())});
   EXPECT_THAT(Changes(*update), ElementsAre("spec assign"));
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), changed.GetPtr()));
}

TEST_F(PropertyCacheTest, CoarseConversionReplacesAWholeChangeByItsDifferences) {
   CreatePropertyCache(true, _cache);
   EnterSpec();
   Brask::Ref<Cachetest::Spec> changed = MakeSpec();
   changed->count = 4;
   Brask::Ref<ObjectUpdate> update = Apply("box-1", ObjectUpdateKind::modify,
                                           {MakeChange("spec", PropertyChangeOp::assign, changed.GetPtr()),
                                            MakeChange("name", PropertyChangeOp::assign, Str("n").GetPtr())});
   // The count differs as 3 against 4, so the whole spec shrinks to one assign with the value 4.
   // The name change comes after it and keeps its order, which needs the walk to go on behind the
   // inserted replacement.
   ASSERT_THAT(Changes(*update), ElementsAre("spec.count assign", "name assign"));
   EXPECT_TRUE(AreEqual2(update->changeSet->Get(0)->val.GetPtr(), Int(4).GetPtr()));
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), changed.GetPtr()));

   // Added and removed elements come as add and remove, in that order.
   Brask::Ref<Cachetest::Spec> next = MakeSpec();
   // Set to the cached 4 so that f is the sole difference. Its keys go from 4000, 4001 to 4001,
   // 4002, while 4001 keeps "b" and yields no change of its own.
   next->count = 4;
   next->GetF()->Clear();
   next->GetF()->Append(NewItem(4001, "b"));
   next->GetF()->Append(NewItem(4002));
   update = Apply("box-1", ObjectUpdateKind::modify, {MakeChange("spec", PropertyChangeOp::assign, next.GetPtr())});
   ASSERT_THAT(Changes(*update), ElementsAre("spec.f[4002] add", "spec.f[4000] remove"));
   EXPECT_FALSE(update->changeSet->Get(1)->val);
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), next.GetPtr()));
}

TEST_F(PropertyCacheTest, APartialChangeSwitchesCoarseConversionOn) {
   EnterSpec();
   // The new spec has label set and g of 4000 still at "a". The second change moves the cached g
   // to "z" first, so the whole change differs from the cache in g and in label, which explains
   // the two lines for the same path.
   Brask::Ref<Cachetest::Spec> changed = MakeSpec();
   changed->label = std::string("l");
   Brask::Ref<ObjectUpdate> update = Apply("box-1", ObjectUpdateKind::modify,
                                           {MakeChange("spec.count", PropertyChangeOp::assign, Int(3).GetPtr()),
                                            MakeChange("spec.f[4000].g", PropertyChangeOp::assign, Str("z").GetPtr()),
                                            MakeChange("spec", PropertyChangeOp::assign, changed.GetPtr())});
   // The unchanged count leaves; the whole change that follows is already converted.
   ASSERT_THAT(Changes(*update), ElementsAre("spec.f[4000].g assign", "spec.f[4000].g assign", "spec.label assign"));
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), changed.GetPtr()));
}

TEST_F(PropertyCacheTest, ADifferenceOfTheWholePropertyStaysWhole) {
   // For a string the difference has the path "name", equal to the property's own, so nothing
   // smaller can replace the change even with conversion on.
   CreatePropertyCache(true, _cache);
   Apply("box-1", ObjectUpdateKind::enter, {MakeChange("name", PropertyChangeOp::assign, Str("a").GetPtr())});
   Brask::Ref<ObjectUpdate> update =
      Apply("box-1", ObjectUpdateKind::modify, {MakeChange("name", PropertyChangeOp::assign, Str("b").GetPtr())});
   EXPECT_THAT(Changes(*update), ElementsAre("name assign"));
}

TEST_F(PropertyCacheTest, ATopLevelArrayAndAValueOfAnotherType) {
   CreatePropertyCache(true, _cache);
   Brask::Ref<Any> tags(new Array<std::string>({"a", "b"}));
   Apply("box-1", ObjectUpdateKind::enter,
         {MakeChange("tags", PropertyChangeOp::assign, tags.GetPtr()),
          MakeChange("name", PropertyChangeOp::assign, Str("a").GetPtr())});
   Brask::Ref<ObjectUpdate> update =
      Apply("box-1", ObjectUpdateKind::modify, {MakeChange("tags[\"a\"]", PropertyChangeOp::remove, nullptr)});
   EXPECT_THAT(Changes(*update), ElementsAre("tags[\"a\"] remove"));
   Brask::Ref<Any> cached = Cached("box-1", "tags");
   EXPECT_THAT(static_cast<const Array<std::string> *>(cached.GetPtr())->GetValues(), ElementsAre("b"));

   // Values that cannot be compared are taken as a whole assign.
   LogCapture capture({"PropertyCache"});
   // A string is cached and an int arrives, which DiffAny refuses with an exception. The cache
   // logs it and falls back to storing the new value whole, so one odd value does not stop the
   // batch.
   update = Apply("box-1", ObjectUpdateKind::modify, {MakeChange("name", PropertyChangeOp::assign, Int(3).GetPtr())});
   EXPECT_THAT(Changes(*update), ElementsAre("name assign"));
   EXPECT_TRUE(AreEqual2(Cached("box-1", "name").GetPtr(), Int(3).GetPtr()));
   bool logged = false;
   for (const auto &record : capture.Records()) {
      logged |= record.text == "Failed to diff box-1:name, had string, got int";
   }
   EXPECT_TRUE(logged);
}

TEST_F(PropertyCacheTest, AChangeToAnElementThatALaterChangeAddsIsRetried) {
   EnterSpec();
   LogCapture capture({"PropertyCache"});
   // The first change finds no element 7 and is deferred, the second adds it with g unset, and the
   // retry then sets "x". The change set keeps the order in which the changes arrived, not the
   // order in which they took effect; the indirectRemove reports no change and is erased.
   Brask::Ref<ObjectUpdate> update = Apply("box-1", ObjectUpdateKind::modify,
                                           {MakeChange("spec.f[7].g", PropertyChangeOp::assign, Str("x").GetPtr()),
                                            MakeChange("spec.f[7]", PropertyChangeOp::add, NewItem(7)),
                                            MakeChange("spec.f[4000].g", PropertyChangeOp::indirectRemove, nullptr)});
   EXPECT_THAT(Changes(*update), ElementsAre("spec.f[7].g assign", "spec.f[7] add"));
   Brask::Ref<Any> cached = Cached("box-1", "spec");
   const auto *spec = static_cast<const Cachetest::Spec *>(cached.GetPtr());
   EXPECT_THAT(Keys(*spec), ElementsAre(4000, 4001, 7));
   EXPECT_EQ(spec->f->Get(2)->g.value, "x");
   std::vector<std::string> texts;
   for (const auto &record : capture.Records()) {
      texts.push_back(record.text);
   }
   EXPECT_THAT(texts,
               ::testing::Contains(HasSubstr("Failed update for box-1:spec.f[7].g, deferring.  Error: "
                                             "Failed to apply property path update: No data object found for 7")));
   EXPECT_THAT(texts, ::testing::Contains("Partial property box-1:spec.f[4000].g unchanged, ignoring"));
}

TEST_F(PropertyCacheTest, AChangeBelowAnUnsetValueIsAppliedToTheValueItBelongsTo) {
   struct Case {
      const char *what;
      // Whether the cache held the property before the change (else: known as unset).
      bool held;
      const char *name;
      PropertyChangeOp op;
      Brask::Ref<Any> val;
      // The value cached afterwards; null: unset.
      std::function<Brask::Ref<Cachetest::Spec>()> expected;
      bool kept;
   };
   // Makes a function that builds the fixture with a new inner filled by the given step. The
   // returned lambda copies fill, because the parameter need not outlive the call.
   auto inner = [](const std::function<void(Cachetest::Spec &)> &fill) {
      return [fill] {
         Brask::Ref<Cachetest::Spec> spec = MakeSpec();
         spec->inner = new Cachetest::Spec();
         fill(*spec->inner);
         return spec;
      };
   };
   const Case cases[] = {
      {"a field of an unset data object", true, "spec.inner.count", PropertyChangeOp::assign, Int(5),
       inner([](Cachetest::Spec &s) { s.count = 5; }), true},
      {"two unset levels", true, "spec.inner.inner.label", PropertyChangeOp::assign, Str("x"),
       inner([](Cachetest::Spec &s) {
          s.inner = new Cachetest::Spec();
          s.inner->label = std::string("x");
       }),
       true},
      {"an element added to an unset array", true, "spec.inner.f[7]", PropertyChangeOp::add,
       Brask::Ref<Any>(NewItem(7)), inner([](Cachetest::Spec &s) { s.GetF()->Append(NewItem(7)); }), true},
      {"no value below an unset value", true, "spec.inner.count", PropertyChangeOp::assign, nullptr, MakeSpec, false},
      {"a remove below an unset value", true, "spec.inner.f[7]", PropertyChangeOp::remove, nullptr, MakeSpec, false},
      {"a field of an unset property", false, "spec.count", PropertyChangeOp::assign, Int(1),
       [] {
          Brask::Ref<Cachetest::Spec> spec(new Cachetest::Spec());
          spec->count = 1;
          return spec;
       },
       true},
      {"no value below an unset property", false, "spec.label", PropertyChangeOp::assign, nullptr,
       [] { return Brask::Ref<Cachetest::Spec>(); }, false},
   };
   for (const Case &c : cases) {
      CreatePropertyCache(true, _cache);
      // Entering null leaves the property in the table as unset, which is the state that the cases
      // with held false need; without this step the tested change would find no entry and make the
      // property stale.
      Apply("box-1", ObjectUpdateKind::enter,
            {MakeChange("spec", PropertyChangeOp::assign, c.held ? MakeSpec().GetPtr() : nullptr)});
      Brask::Ref<ObjectUpdate> update = Apply(
         "box-1", ObjectUpdateKind::modify,
         {MakeChange(c.name, c.op, c.val.GetPtr()), MakeChange("name", PropertyChangeOp::assign, Str("n").GetPtr())});
      std::vector<std::string> expectedChanges;
      if (c.kept) {
         expectedChanges.push_back(c.name + std::string(" ") +
                                   GetEnumType<PropertyChangeOp>()->GetValueName(static_cast<int32_t>(c.op)));
      }
      expectedChanges.push_back("name assign");
      EXPECT_EQ(Changes(*update), expectedChanges) << c.what;
      Brask::Ref<Cachetest::Spec> expected = c.expected();
      Brask::Ref<Any> cached = Cached("box-1", "spec");
      // The expected value is null for the last case, which also checks that a change without a
      // value does not build the property.
      EXPECT_TRUE(AreEqual2(cached.GetPtr(), expected.GetPtr())) << c.what;
      std::vector<PropertyCache::StaleProperty> stale;
      _cache->TakeStaleProperties(stale);
      EXPECT_TRUE(stale.empty()) << c.what;
   }
}

TEST_F(PropertyCacheTest, AChangeThatFailsBelowWhatItWouldBuildLeavesTheValueAsItWas) {
   EnterSpec();
   // Both paths lead through the unset inner. The first would need inner and its f before finding
   // that element 7 is missing, the second stops at an unknown field. Neither may leave an empty
   // inner behind, and both changes stay for the caller to see.
   Brask::Ref<ObjectUpdate> update =
      Apply("box-1", ObjectUpdateKind::modify,
            {MakeChange("spec.inner.f[7].g", PropertyChangeOp::assign, Str("x").GetPtr()),
             MakeChange("spec.inner.colour", PropertyChangeOp::assign, Str("x").GetPtr())});
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), MakeSpec().GetPtr()));
   EXPECT_EQ(update->changeSet->GetLength(), 2u);
}

// What the holder is told to read again, as "object:property".
std::vector<std::string> Names(const std::vector<PropertyCache::StaleProperty> &stale) {
   std::vector<std::string> names;
   for (const PropertyCache::StaleProperty &property : stale) {
      names.push_back(property.obj->GetId() + ":" + property.name);
   }
   return names;
}

TEST_F(PropertyCacheTest, AChangeThatCannotBeAppliedLeavesItsPropertyStaleAndTheRestApplied) {
   LogCapture capture({"PropertyCache"});
   EnterSpec();
   Apply("box-2", ObjectUpdateKind::enter, {MakeChange("spec", PropertyChangeOp::assign, MakeSpec().GetPtr())});
   Brask::Ref<Cachetest::Named> named(new Cachetest::Named());
   // Three changes here fail for spec in different ways: an unknown field, a missing element and a
   // wrong element type, with a successful count among them. The one for items fails because no
   // whole value was received. Together they check that a failure neither stops later changes nor
   // puts spec on the stale list twice.
   Brask::Ref<ObjectUpdate> first = Update("box-1", ObjectUpdateKind::modify,
                                           {// A field that the type does not have.
                                            MakeChange("spec.colour", PropertyChangeOp::assign, Str("red").GetPtr()),
                                            // Changes after it are still applied.
                                            MakeChange("spec.count", PropertyChangeOp::assign, Int(8).GetPtr()),
                                            // A property that was never received whole.
                                            MakeChange("items[4000].g", PropertyChangeOp::assign, Str("x").GetPtr()),
                                            // An element that is not there even after the other changes.
                                            MakeChange("spec.f[9].g", PropertyChangeOp::assign, Str("x").GetPtr()),
                                            // A value of the wrong kind.
                                            MakeChange("spec.f[4000]", PropertyChangeOp::assign, named.GetPtr()),
                                            MakeChange("name", PropertyChangeOp::assign, Str("n").GetPtr())});
   // Here the failure of spec.colour is cancelled: the whole change clears the mark and, being
   // equal to the cached value, leaves the change set itself. That is why box-2 is missing from
   // the stale names.
   Brask::Ref<ObjectUpdate> second =
      Update("box-2", ObjectUpdateKind::modify,
             {// A whole change after a change that failed brings the property up to date.
              MakeChange("spec.colour", PropertyChangeOp::assign, Str("red").GetPtr()),
              MakeChange("spec", PropertyChangeOp::assign, MakeSpec().GetPtr()),
              // A whole property that the type does not have is taken as it comes.
              MakeChange("colour", PropertyChangeOp::assign, Str("red").GetPtr())});
   _cache->ApplyUpdateSet(Batch({first, second}));

   EXPECT_THAT(Changes(*first), ElementsAre("spec.colour assign", "spec.count assign", "items[4000].g assign",
                                            "spec.f[9].g assign", "spec.f[4000] assign", "name assign"));
   Brask::Ref<Cachetest::Spec> expected = MakeSpec();
   expected->count = 8;
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), expected.GetPtr()));
   EXPECT_TRUE(AreEqual2(Cached("box-1", "name").GetPtr(), Str("n").GetPtr()));
   EXPECT_FALSE(Cached("box-1", "items"));
   EXPECT_THAT(Changes(*second), ElementsAre("spec.colour assign", "colour assign"));
   EXPECT_TRUE(AreEqual2(Cached("box-2", "colour").GetPtr(), Str("red").GetPtr()));

   std::vector<PropertyCache::StaleProperty> stale;
   _cache->TakeStaleProperties(stale);
   EXPECT_THAT(Names(stale), ElementsAre("box-1:spec", "box-1:items"));
   _cache->TakeStaleProperties(stale);
   EXPECT_THAT(Names(stale), ElementsAre()) << "each is handed out once";

   std::vector<std::string> errors;
   for (const auto &record : capture.Records()) {
      if (record.level == Brask::Service::kLogError && record.logger == "PropertyCache") {
         // Cuts the text at its first line break, as some lines go on with the change printed;
         // text without one is taken whole because find then gives npos.
         errors.push_back(record.text.substr(0, record.text.find('\n')));
      }
   }
   // The missing element 9 is reported fourth, after the wrong type of the change behind it,
   // because its first failure is logged as trivia and the error follows at the retry.
   EXPECT_THAT(errors, ElementsAre("Update referred to unknown property: cachetest.Box:box-1.spec.colour",
                                   "Failed to apply partial update for property items: no original value in cache",
                                   ::testing::StartsWith("Failed to apply partial update on box-1:spec.f[4000]: "),
                                   "Failed to apply partial update on box-1:",
                                   "Update referred to unknown property: cachetest.Box:box-2.spec.colour"));

   // What the holder read again comes back as a whole change, and the property is current.
   Brask::Ref<Cachetest::Spec> read = MakeSpec();
   read->label = std::string("read");
   Apply("box-1", ObjectUpdateKind::modify, {MakeChange("spec", PropertyChangeOp::assign, read.GetPtr())});
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), read.GetPtr()));
   // A property that stays stale is forgotten with its object.
   Apply("box-1", ObjectUpdateKind::modify, {MakeChange("spec.colour", PropertyChangeOp::assign, nullptr)});
   // This change and the one before it make spec stale again, one by a missing element and one by
   // an unknown field, though neither carries a value. The leave must then take the mark away
   // together with the object's values.
   Apply("box-1", ObjectUpdateKind::modify, {MakeChange("spec.f[9]", PropertyChangeOp::remove, nullptr)});
   _cache->ApplyUpdateSet(Batch({Update("box-1", ObjectUpdateKind::leave, {})}));
   _cache->TakeStaleProperties(stale);
   EXPECT_THAT(Names(stale), ElementsAre());
}

TEST_F(PropertyCacheTest, ALeaveIsAppliedAfterTheModifyOfTheSameBatch) {
   EnterSpec();
   // The leave stands first in the batch. Applied in list order it would remove spec before the
   // count change, which would then fail for lack of a cached value.
   Brask::Ref<ObjectUpdate> leave = Update("box-1", ObjectUpdateKind::leave, {});
   Brask::Ref<ObjectUpdate> modify =
      Update("box-1", ObjectUpdateKind::modify, {MakeChange("spec.count", PropertyChangeOp::assign, Int(5).GetPtr())});
   _cache->ApplyUpdateSet(Batch({leave, modify}));
   EXPECT_THAT(Changes(*modify), ElementsAre("spec.count assign"));
   EXPECT_FALSE(Cached("box-1", "spec"));
   EXPECT_FALSE(Cached("box-1", "name"));
}

TEST_F(PropertyCacheTest, GetPropertyReturnsACopy) {
   EnterSpec();
   Brask::Ref<Any> copy = Cached("box-1", "spec");
   ASSERT_TRUE(copy);
   // Writes into an element deep inside the copy, so a shallow copy that shared the array f would
   // show up in the next read.
   static_cast<Cachetest::Spec *>(copy.GetPtr())->f->Get(0)->g = std::string("changed");
   EXPECT_TRUE(AreEqual2(Cached("box-1", "spec").GetPtr(), MakeSpec().GetPtr()));
   EXPECT_FALSE(Cached("box-2", "spec"));
   EXPECT_FALSE(Cached("box-1", "tags"));
}

TEST_F(PropertyCacheTest, HooksSeeEveryValueBeforeItIsComparedAndAfterAPartialEdit) {
   std::vector<std::string> seen;
   _cache->AddUpdateHook([&](Any *value) {
      if (auto *name = dynamic_cast<Primitive<std::string> *>(value)) {
         seen.push_back("name " + name->GetValue());
      } else if (auto *spec = dynamic_cast<Cachetest::Spec *>(value)) {
         seen.push_back("spec " + std::to_string(spec->count.value));
         // The hook may adjust what is stored.
         spec->label = std::string("by-hook");
      }
   });
   _cache->AddUpdateHook([&](Any *) { seen.push_back("second"); });
   EnterSpec();
   Brask::Ref<ObjectUpdate> update = Apply("box-1", ObjectUpdateKind::modify,
                                           {MakeChange("spec.count", PropertyChangeOp::assign, Int(7).GetPtr()),
                                            MakeChange("name", PropertyChangeOp::assign, Str("a").GetPtr())});
   // Hooks run in the order they were added, once for each of the three changes. The entry "spec
   // 7" shows that a partial change hands over the whole property after the edit, where a whole
   // change is seen before it is stored.
   EXPECT_THAT(seen, ElementsAre("spec 3", "second", "spec 7", "second", "name a", "second"));
   EXPECT_EQ(static_cast<const Cachetest::Spec *>(Cached("box-1", "spec").GetPtr())->label.value, "by-hook");

   // An empty hook fails the batch, and the cache stays usable.
   _cache->AddUpdateHook(PropertyCache::UpdateHook());
   // The exception passes through ApplyUpdateSet while the lock is held. The lock is released on
   // the way out, which the read afterwards relies on. The value "b" is not stored, as the hooks
   // run before that step.
   EXPECT_THROW(
      Apply("box-1", ObjectUpdateKind::modify, {MakeChange("name", PropertyChangeOp::assign, Str("b").GetPtr())}),
      std::bad_function_call);
   EXPECT_TRUE(Cached("box-1", "name"));
}

TEST_F(PropertyCacheTest, ReadersOnOtherThreadsSeeWholeValues) {
   EnterSpec();
   // Counts go up by one in separate batches, beginning above the fixture's 3. Applying a batch
   // and cloning a value take the same lock, so a reader gets a value from between two batches,
   // and the counts it sees cannot go down.
   std::thread writer([this] {
      for (int32_t i = 4; i <= 200; ++i) {
         Apply("box-1", ObjectUpdateKind::modify,
               {MakeChange("spec.count", PropertyChangeOp::assign, Int(i).GetPtr())});
      }
   });
   int32_t last = 0;
   for (int i = 0; i < 200; ++i) {
      Brask::Ref<Any> copy = Cached("box-1", "spec");
      ASSERT_TRUE(copy);
      int32_t count = static_cast<const Cachetest::Spec *>(copy.GetPtr())->count.value;
      EXPECT_GE(count, last);
      last = count;
   }
   writer.join();
   EXPECT_EQ(static_cast<const Cachetest::Spec *>(Cached("box-1", "spec").GetPtr())->count.value, 200);
}

}  // namespace
}  // namespace Pektra
