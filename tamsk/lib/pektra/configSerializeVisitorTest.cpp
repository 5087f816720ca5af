/*
 * Checks how object trees are laid out as keys in a configuration view and how they are read back.
 * FormWriter drives a ConfigSerializeVisitor in the writing direction, while reading goes through
 * DeserializeConfig or Deserialize. The fixture ConfigFormTest holds the one view that writing,
 * direct key edits and reading share, so a typical test writes a sample, changes or removes single
 * keys and then reads again. RecordingVisitor and RecordingFilter stand between the reading walk
 * and the view, or behind it, to show which calls and missing fields the walk produced.
 */
#include "tamsk/lib/pektra/configSerializeVisitor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cfgdemo/cfgdemoTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlConfig.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

using Brask::Ref;
using CfgDemo::Assembly;
using CfgDemo::Part;
using CfgDemo::Point;
using FieldName = SerializeVisitor::FieldName;

// Stands for a value that has no field name of its own: the root, and the value inside an Any. Its
// text is empty, so RecordingVisitor logs such a call with nothing after the blank, as in "MoRef
// ".
const FieldName kUnnamed{0, "", -1};

// Drives a visitor in the writing direction in the order the reading walk asks for values, so that
// what it writes reads back.
class FormWriter {
public:
   explicit FormWriter(SerializeVisitor &visitor) : _v(visitor) {}

   // Passes the value's own type as the declared one, so a root int goes straight to the switch in
   // Value and no BeginAny is issued for it.
   void Root(const Any *value) {
      const Type *type = value->GetType();
      bool present = true;
      _v.BeginSerialize(nullptr, &type, &present);
      Value(&kUnnamed, type, value);
      _v.EndSerialize(nullptr, type);
   }

private:
   // The visitor takes mutable pointers because the same interface also reads, so a copy is handed
   // over and the const value stays untouched.
   template <class T>
   void Scalar(const FieldName *name, const Any *value, void (SerializeVisitor::*op)(const FieldName *, T *, bool *)) {
      T copy = NarrowValue<const Primitive<T>>(value)->GetValue();
      bool present = true;
      (_v.*op)(name, &copy, &present);
   }
   // For primitives whose value wraps its characters in a text member; they are written as plain
   // strings.
   template <class T>
   void Text(const FieldName *name, const Any *value) {
      std::string copy = NarrowValue<const Primitive<T>>(value)->GetValue().text;
      bool present = true;
      _v.VisitString(name, &copy, &present);
   }

   // Writes one value according to its runtime type. When the declared type is Any, the value is
   // wrapped in BeginAny and EndAny and written again with its own type as the declared one, which
   // ends the recursion after one level.
   void Value(const FieldName *name, const Type *declared, const Any *value) {
      const Type *type = value->GetType();
      bool present = true;
      if (declared->GetKind() == kKindAny) {
         _v.BeginAny(name, &type, &present);
         Value(&kUnnamed, type, value);
         _v.EndAny(name, type);
         return;
      }
      switch (type->GetKind()) {
      case kKindBool:
         return Scalar<bool>(name, value, &SerializeVisitor::VisitBool);
      case kKindByte:
         return Scalar<int8_t>(name, value, &SerializeVisitor::VisitByte);
      case kKindShort:
         return Scalar<int16_t>(name, value, &SerializeVisitor::VisitShort);
      case kKindInt:
         return Scalar<int32_t>(name, value, &SerializeVisitor::VisitInt);
      case kKindLong:
         return Scalar<int64_t>(name, value, &SerializeVisitor::VisitLong);
      case kKindFloat:
         return Scalar<float>(name, value, &SerializeVisitor::VisitFloat);
      case kKindDouble:
         return Scalar<double>(name, value, &SerializeVisitor::VisitDouble);
      case kKindString:
         return Scalar<std::string>(name, value, &SerializeVisitor::VisitString);
      case kKindDateTime:
         return Scalar<Brask::DateTime>(name, value, &SerializeVisitor::VisitDateTime);
      case kKindBinary:
         return Scalar<Binary>(name, value, &SerializeVisitor::VisitBinary);
      case kKindTypeName:
         return Text<TypeName>(name, value);
      // Enumerations travel by value name, not by number: Shade::dark is stored as "dark".
      case kKindEnum: {
         std::string text = NarrowValue<const EnumType>(type)->GetValueNameOf(value);
         _v.VisitString(name, &text, &present);
         return;
      }
      // A reference is handed over as three strings. Whether the server guid reaches the view is
      // up to the visitor, which drops it unless it was built with includeServerGuid.
      case kKindManagedObject: {
         const MoRef *ref = NarrowValue<const MoRef>(value);
         std::string typeName = ref->GetObjectType()->GetQualifiedName(), id = ref->GetId(),
                     guid = ref->GetServerGuid();
         _v.VisitMoRef(name, &typeName, &id, &guid, &present);
         return;
      }
      case kKindArray:
         return Array(name, NarrowValue<const ArrayType>(type)->GetItemType(), value);
      case kKindDataObject:
      case kKindFault:
         return Object(name, NarrowValue<const DataObject>(value));
      default:
         // FAIL returns from this call only, so the callers carry on with their remaining fields
         // after the failure is recorded.
         FAIL() << "kind " << type->GetKind();
      }
   }

   // Elements are reached in three ways: as objects through DataArrayBase, as int32_t values, or
   // else as strings. An array of another primitive type needs a branch of its own here.
   void Array(const FieldName *name, const Type *item, const Any *value) {
      auto *collection = NarrowValue<const Collection>(value);
      int32_t length = static_cast<int32_t>(collection->GetLength());
      _v.BeginArray(name, item, &length);
      for (int32_t i = 0; i < length; ++i) {
         // Kind 1 marks an array element, identified by its index instead of a name; named fields
         // use kind 2 and index -1.
         FieldName element{1, "", i};
         if (auto *items = dynamic_cast<const DataArrayBase *>(value)) {
            // A null element writes nothing, yet the length already announced still counts it, so
            // the later elements keep their indexes.
            if (items->GetAt(i) != nullptr) {
               Value(&element, item, items->GetAt(i));
            }
         } else if (auto *ints = dynamic_cast<const Pektra::Array<int32_t> *>(value)) {
            int32_t v = ints->GetValues()[i];
            bool present = true;
            _v.VisitInt(&element, &v, &present);
         } else {
            std::string v = NarrowValue<const Pektra::Array<std::string>>(value)->GetValues()[i];
            bool present = true;
            _v.VisitString(&element, &v, &present);
         }
      }
      _v.EndArray(name, item);
   }

   // Writes the linked object's type and key instead of its contents: a uses value of "a" becomes
   // uses/_type "demo.Part" and uses/_key "a".
   void Link(const FieldName *name, const Type *linked, std::string key) {
      std::string typeName = linked->GetQualifiedName();
      bool present = true;
      _v.VisitLink(name, &typeName, &key, &present);
   }

   // Follows the order of the type's property list, which is also the order the reading walk is
   // expected to ask in.
   void Object(const FieldName *name, const DataObject *object) {
      const Type *type = object->GetType();
      bool present = true;
      _v.BeginDataObject(name, &type, &present);
      for (const DataProperty *p : object->GetDataType()->GetPropertyList()) {
         Ref<Any> value;
         p->GetValue(object, value);
         // Unset and null values leave no key at all. Sample never sets small, for example, so
         // /small is expected to be absent.
         if (!p->IsSet(object) || !value) {
            continue;
         }
         FieldName field{2, p->GetName(), -1};
         uint32_t kind = p->GetType()->GetKind();
         // For a link the property's own type is the key string, while its declared type is the
         // type linked to; the second one supplies the type name.
         if (p->IsLink() && kind == kKindString) {
            Link(&field, p->GetDeclaredType(), p->GetString(object));
         } else if (p->IsLink()) {
            // An array of links holds only strings in memory, but it is announced with the linked
            // type as its item type and each key is written as a Link, giving usesAll/e[1]/_key
            // "b".
            const Type *linked = NarrowValue<const ArrayType>(p->GetDeclaredType())->GetItemType();
            auto *keys = NarrowValue<const Pektra::Array<std::string>>(value.GetPtr());
            int32_t length = static_cast<int32_t>(keys->GetLength());
            _v.BeginArray(&field, linked, &length);
            for (int32_t i = 0; i < length; ++i) {
               FieldName element{1, "", i};
               Link(&element, linked, keys->GetValues()[i]);
            }
            _v.EndArray(&field, linked);
         } else if (kind == kKindAny || kind == kKindFault || kind == kKindManagedObject) {
            // Forcing Any as the declared type makes Value record the runtime type in a
            // surrounding BeginAny, also for faults and references. The expected trace shows this
            // as "BeginAny owner", "MoRef ", "EndAny owner".
            Value(&field, GetAnyType(), value.GetPtr());
         } else {
            Value(&field, p->GetType(), value.GetPtr());
         }
      }
      // The message comes straight from the C++ member and follows the listed properties, still
      // inside the data object. It is written even when empty.
      if (auto *fault = dynamic_cast<const MethodFault *>(object)) {
         FieldName msg{2, "msg", -1};
         std::string text = fault->msg;
         _v.VisitString(&msg, &text, &present);
      }
      _v.EndDataObject(name, type);
   }

   SerializeVisitor &_v;
};

// Notes each missing field as owner type and field name, such as "demo.Point.later", and leaves
// the list as it was.
class RecordingFilter : public ResultFilter, public Brask::ObjectImpl {
public:
   void Filter(void *, void *, MissingFieldList *missing, void *) override {
      for (const MissingField &m : *missing) {
         seen.push_back(m.object->GetType()->GetQualifiedName() + "." + m.field->GetName());
      }
   }
   // Grows over successive reads; a test that checks a single read has to start with it empty.
   std::vector<std::string> seen;
};

// A configuration tree in memory and its root view.
class ConfigFormTest : public testing::Test {
protected:
   ConfigFormTest() { Fresh(); }

   // Replaces both the configuration and its view. Without this, keys from an earlier Write would
   // stay beside the new ones and be read with them.
   void Fresh() {
      Brask::Service::CreateScratchConfig(config);
      config->GetRootView(view);
   }

   // The first constructor argument selects the direction: true here for writing, false where a
   // test builds a visitor to read with.
   void Write(const Any *value, const std::string &prefix = "", bool includeServerGuid = false) {
      ConfigSerializeVisitor visitor(true, view.GetPtr(), prefix, includeServerGuid);
      FormWriter(visitor).Root(value);
   }
   // Starts from a null result. A test that needs to see what happens to an existing result calls
   // DeserializeConfig itself.
   Ref<Any> Read(const Version *version = nullptr, ResultFilter *filter = nullptr, bool includeServerGuid = false,
                 const std::string &defaultGuid = "") {
      Ref<Any> result;
      DeserializeConfig(result, view.GetPtr(), "", includeServerGuid, filter, version, defaultGuid);
      return result;
   }
   // The text is preset, so a missing key shows as "(absent)" and can be told from a key that
   // holds an empty string, as an empty blob does.
   std::string At(const std::string &key) {
      std::string text = "(absent)";
      view->GetString(key, text);
      return text;
   }

   // Leaves small, fraction, half, extra and problem unset, so tests can add them one at a time.
   static Ref<Point> Sample() {
      Ref<Point> p(new Point());
      p->x = 3;
      p->label = "north";
      p->visible = true;
      p->ratio = 0.5;
      p->GetTags()->Append("a");
      p->GetTags()->Append("b");
      p->origin = new CfgDemo::Vector();
      p->origin->dx = -1;
      MoRef::GetWithServerGuid(p->owner, GetManagedType<CfgDemo::Machine>(), "widget-12", "guid-7");
      p->shade = CfgDemo::Shade::dark;
      // Five bytes show the grouping: four bytes per group, then a blank, giving "0a0b0c0d 0e".
      p->blob = Binary{0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
      // An absent array reads as an empty one.
      p->GetCounts();
      // These getters are called for their effect of creating the array, so the sample holds empty
      // arrays just as the object read back does.
      p->GetMachines();
      return p;
   }

   Ref<Brask::Service::Config> config;
   Ref<Brask::Service::Config::View> view;
};

// The prefixes "obj" and "/obj" must lead to the same keys, for example /obj/x, while an empty
// prefix puts them at the root as /x.
TEST_F(ConfigFormTest, WorkedExampleUnderEachPrefix) {
   for (const char *prefix : {"", "obj", "/obj"}) {
      SCOPED_TRACE(prefix);
      Fresh();
      Write(Sample().GetPtr(), prefix);
      std::string p = prefix[0] == '\0' ? "" : "/obj";
      const std::pair<const char *, const char *> expected[] = {
         {"/_type", "demo.Point"},
         {"/x", "3"},
         {"/label", "north"},
         {"/visible", "true"},
         {"/ratio", "0.5"},
         {"/tags/_type", "string[]"},
         {"/tags/_length", "2"},
         {"/tags/e[0]", "a"},
         {"/tags/e[1]", "b"},
         {"/origin/_type", "demo.Vector"},
         {"/origin/dx", "-1"},
         {"/owner/_type", "demo.Machine"},
         {"/owner/moid", "widget-12"},
         {"/owner/serverGuid", "(absent)"},
         {"/shade", "dark"},
         {"/blob", "0a0b0c0d 0e"},
         {"/small", "(absent)"},
      };
      for (const auto &e : expected) {
         EXPECT_EQ(At(p + e.first), e.second) << e.first;
      }
   }
   Fresh();
   // The loop above expects no serverGuid key although the sample's owner has a guid; only this
   // write asks for it.
   Write(Sample().GetPtr(), "", true);
   EXPECT_EQ(At("/owner/serverGuid"), "guid-7");
}

TEST_F(ConfigFormTest, NumberAndByteTexts) {
   Ref<Point> p = Sample();
   // Default stream formatting keeps six significant digits and would turn this into 1.23457e+06,
   // which does not read back as the same number.
   p->ratio = 1234567.0;
   // Must print with float precision: widened to double, 0.1f is about 0.10000000149 and would no
   // longer give "0.1".
   p->fraction = 0.1f;
   // int8_t is a character type to streams, so this checks that a number is written and not a
   // character.
   p->small = int8_t(-5);
   // Exactly one full group, which must not be followed by a blank.
   p->blob = Binary{0x0a, 0x0b, 0x0c, 0x0d};
   Write(p.GetPtr());
   EXPECT_EQ(At("/ratio"), "1234567");
   EXPECT_EQ(At("/fraction"), "0.1");
   EXPECT_EQ(At("/small"), "-5");
   EXPECT_EQ(At("/blob"), "0a0b0c0d");
   Ref<Point> back(NarrowValue<Point>(Read().GetPtr()));
   EXPECT_EQ(back->ratio, 1234567.0);
   EXPECT_EQ(back->fraction.value, 0.1f);

   Fresh();
   // A set but empty binary still writes its key, with empty text, unlike an unset field.
   p->blob = Binary{};
   Write(p.GetPtr());
   EXPECT_EQ(At("/blob"), "");
}

// What the reading walk asks the visitor for, in order.
class RecordingVisitor : public SerializeVisitor {
public:
   explicit RecordingVisitor(SerializeVisitor &inner) : _inner(inner) {}
   std::vector<std::string> calls;

   void BeginSerialize(const FieldName *n, const Type **t, bool *p) override {
      Forward(&SerializeVisitor::BeginSerialize, "BeginSerialize", n, t, p);
   }
   void EndSerialize(const FieldName *n, const Type *t) override {
      Forward(&SerializeVisitor::EndSerialize, "EndSerialize", n, t);
   }
   void BeginDataObject(const FieldName *n, const Type **t, bool *p) override {
      Forward(&SerializeVisitor::BeginDataObject, "BeginDataObject", n, t, p);
   }
   void EndDataObject(const FieldName *n, const Type *t) override {
      Forward(&SerializeVisitor::EndDataObject, "EndDataObject", n, t);
   }
   void BeginArray(const FieldName *n, const Type *t, int32_t *l) override {
      Forward(&SerializeVisitor::BeginArray, "BeginArray", n, t, l);
   }
   void EndArray(const FieldName *n, const Type *t) override { Forward(&SerializeVisitor::EndArray, "EndArray", n, t); }
   void BeginAny(const FieldName *n, const Type **t, bool *p) override {
      Forward(&SerializeVisitor::BeginAny, "BeginAny", n, t, p);
   }
   void EndAny(const FieldName *n, const Type *t) override { Forward(&SerializeVisitor::EndAny, "EndAny", n, t); }
   void VisitBool(const FieldName *n, bool *v, bool *p) override {
      Forward(&SerializeVisitor::VisitBool, "Bool", n, v, p);
   }
   void VisitByte(const FieldName *n, int8_t *v, bool *p) override {
      Forward(&SerializeVisitor::VisitByte, "Byte", n, v, p);
   }
   void VisitShort(const FieldName *n, int16_t *v, bool *p) override {
      Forward(&SerializeVisitor::VisitShort, "Short", n, v, p);
   }
   void VisitInt(const FieldName *n, int32_t *v, bool *p) override {
      Forward(&SerializeVisitor::VisitInt, "Int", n, v, p);
   }
   void VisitLong(const FieldName *n, int64_t *v, bool *p) override {
      Forward(&SerializeVisitor::VisitLong, "Long", n, v, p);
   }
   void VisitFloat(const FieldName *n, float *v, bool *p) override {
      Forward(&SerializeVisitor::VisitFloat, "Float", n, v, p);
   }
   void VisitDouble(const FieldName *n, double *v, bool *p) override {
      Forward(&SerializeVisitor::VisitDouble, "Double", n, v, p);
   }
   void VisitString(const FieldName *n, std::string *v, bool *p) override {
      Forward(&SerializeVisitor::VisitString, "String", n, v, p);
   }
   void VisitDateTime(const FieldName *n, Brask::DateTime *v, bool *p) override {
      Forward(&SerializeVisitor::VisitDateTime, "DateTime", n, v, p);
   }
   void VisitBinary(const FieldName *n, Binary *v, bool *p) override {
      Forward(&SerializeVisitor::VisitBinary, "Binary", n, v, p);
   }
   void VisitMoRef(const FieldName *n, std::string *t, std::string *i, std::string *g, bool *p) override {
      Forward(&SerializeVisitor::VisitMoRef, "MoRef", n, t, i, g, p);
   }

private:
   // Begin operations are recorded once they ran, before what they contain.
   template <class... A>
   void Forward(void (SerializeVisitor::*op)(const FieldName *, A...), const char *what, const FieldName *n,
                A... args) {
      (_inner.*op)(n, args...);
      // Reached only when the inner call returned, so an operation that throws leaves no entry.
      Add(what, n);
   }
   void Add(const char *what, const FieldName *n) {
      // The root operations pass a null name, elements are shown by index as in "e0", and other
      // names appear as they are.
      std::string name = n == nullptr ? "null" : n->kind == 1 ? "e" + std::to_string(n->index) : n->name;
      calls.push_back(std::string(what) + " " + name);
   }
   // Not owned; the wrapped visitor has to outlive this one.
   SerializeVisitor &_inner;
};

TEST_F(ConfigFormTest, ReadingBackFollowsTheTypesAndGivesAnEqualObject) {
   Ref<Point> sample = Sample();
   Write(sample.GetPtr());
   ConfigSerializeVisitor inner(false, view.GetPtr(), "", false);
   RecordingVisitor visitor(inner);
   Ref<Any> result;
   // Write left the owner's guid out of the view, so it is supplied as the default here; otherwise
   // the owner would come back without "guid-7" and differ from the sample.
   std::string guid = "guid-7";
   // Calls the walk directly, since DeserializeConfig takes a view and leaves no place to insert
   // the recording visitor.
   Deserialize(result, &visitor, nullptr, nullptr, &guid);
   ASSERT_TRUE(result);
   EXPECT_TRUE(result->_IsEqual(sample.GetPtr(), false)) << At("/owner/moid");
   std::vector<std::string> expected = {
      "BeginSerialize null",
      "BeginDataObject ",
      "Int x",
      "String label",
      "Bool visible",
      "Double ratio",
      "BeginArray tags",
      "String e0",
      "String e1",
      "EndArray tags",
      "BeginDataObject origin",
      "Long dx",
      "EndDataObject origin",
      "BeginAny owner",
      "MoRef ",
      "EndAny owner",
      "String shade",
      "Binary blob",
   };
   // Guards the iterator arithmetic below: stepping past the end of a shorter list would be
   // undefined behaviour.
   ASSERT_GE(visitor.calls.size(), expected.size());
   EXPECT_EQ(std::vector<std::string>(visitor.calls.begin(), visitor.calls.begin() + expected.size()), expected);
   // Only the first 18 calls and the last three are fixed; the calls for the fields between blob
   // and later are left open.
   EXPECT_EQ(std::vector<std::string>(visitor.calls.end() - 3, visitor.calls.end()),
             (std::vector<std::string>{"Int later", "EndDataObject ", "EndSerialize null"}));
}

// The field later is known to version1 but not to version0. Under version0 the stored 5 is passed
// over, the member stays 0 and the filter is told about it.
TEST_F(ConfigFormTest, VersionKeyChoosesWhatIsReadAndMissingFieldsReachTheFilter) {
   const Version *v0 = GetVersion("cfgdemo.version.version0");
   const Version *v1 = GetVersion("cfgdemo.version.version1");
   Ref<Point> sample = Sample();
   sample->later = 5;
   Write(sample.GetPtr());

   RecordingFilter filter;
   Ref<Point> read(NarrowValue<Point>(Read(v0, &filter).GetPtr()));
   EXPECT_EQ(read->later, 0);
   EXPECT_EQ(filter.seen, std::vector<std::string>{"demo.Point.later"});

   // The key wins over the caller's version.
   view->SetString(kConfigSerializeVersionKey, "cfgdemo.version.version1");
   // The first read left one entry, which would make the check for an empty list fail.
   filter.seen.clear();
   read = NarrowValue<Point>(Read(v0, &filter).GetPtr());
   EXPECT_EQ(read->later, 5);
   EXPECT_TRUE(filter.seen.empty());

   view->SetString(kConfigSerializeVersionKey, "cfgdemo.version.version0");
   read = NarrowValue<Point>(Read(v1, &filter).GetPtr());
   EXPECT_EQ(filter.seen, std::vector<std::string>{"demo.Point.later"});

   // An unknown version name in the key is an error; the valid version passed by the caller is not
   // used as a fallback.
   view->SetString(kConfigSerializeVersionKey, "cfgdemo.version.nothing");
   EXPECT_THROW(Read(v1, &filter), Brask::NotFoundException);
}

TEST_F(ConfigFormTest, AbsentRequiredFieldsAndRootType) {
   Ref<Any> kept(new Primitive<int32_t>(1));
   Ref<Any> result = kept;
   RecordingFilter filter;
   // The view is still empty, so there is no root type to read. The result keeps the object it
   // held before the call and the filter sees nothing.
   DeserializeConfig(result, view.GetPtr(), "", false, &filter, GetVersion("cfgdemo.version.version0"), "");
   EXPECT_EQ(result.GetPtr(), kept.GetPtr());
   EXPECT_TRUE(filter.seen.empty());

   Write(Sample().GetPtr());
   view->Remove("x");
   // Without a filter a missing required field throws, and the message gives its type and name.
   // Each key is put back before the next is removed, so that only one is missing at a time.
   ExpectThrowMessage<Brask::NotInitializedException>([&] { Read(); }, "Not initialized: int x");
   view->SetInt("x", 3);
   view->Remove("later");
   ExpectThrowMessage<Brask::NotInitializedException>([&] { Read(); }, "Not initialized: int later");
   view->SetInt("later", 1);
   // An absent array is an empty one, never unset.
   view->Remove("tags");
   Ref<Point> read(NarrowValue<Point>(Read().GetPtr()));
   ASSERT_TRUE(read->tags);
   EXPECT_EQ(read->tags->GetLength(), 0u);
   // An absent optional field is no error; it just stays unset.
   EXPECT_FALSE(read->small.isSet);
}

TEST_F(ConfigFormTest, ArraysAndNarrowIntegers) {
   Write(Sample().GetPtr());
   view->SetInt("later", 1);
   view->SetString("counts/_type", "int[]");
   view->SetInt("counts/_length", 3);
   view->SetInt("counts/e[0]", 7);
   view->SetInt("counts/e[2]", 9);
   Ref<Point> read(NarrowValue<Point>(Read().GetPtr()));
   // The length key decides the size, not the element keys present: e[1] was never written and
   // reads as 0.
   EXPECT_EQ(read->counts->GetValues(), (std::vector<int32_t>{7, 0, 9}));

   // The stored array type has to match the declared one; long[] is not narrowed to int[].
   view->SetString("counts/_type", "long[]");
   EXPECT_THROW(Read(), Brask::TypeMismatchException);
   view->SetString("counts/_type", "int[]");

   // Neither a negative count nor one no document can hold takes memory before it fails.
   for (int32_t length : {-1, 2000000000}) {
      view->SetInt("counts/_length", length);
      ExpectThrowMessage<Brask::NumberRangeException>([&] { Read(); }, "Number range exception");
   }
   // A valid length again, so the failures below can only come from small and half.
   view->SetInt("counts/_length", 1);

   // Above 127, the largest int8_t. The value must be refused and not cut down to its low byte,
   // which would be 44.
   view->SetInt("small", 300);
   ExpectThrowMessage<Brask::NumberRangeException>([&] { Read(); }, "Number range exception");
   // The lowest int8_t is accepted, which leaves half as the only value out of range: 40000
   // exceeds the int16_t limit of 32767.
   view->SetInt("small", -128);
   view->SetInt("half", 40000);
   EXPECT_THROW(Read(), Brask::NumberRangeException);
   view->SetInt("half", -32768);
   read = NarrowValue<Point>(Read().GetPtr());
   EXPECT_EQ(read->small.value, -128);
   EXPECT_EQ(read->half.value, -32768);
}

TEST_F(ConfigFormTest, References) {
   Write(Sample().GetPtr());
   view->SetInt("later", 1);
   Ref<Point> read(NarrowValue<Point>(Read(nullptr, nullptr, true, "guid-default").GetPtr()));
   ASSERT_TRUE(read->owner);
   EXPECT_EQ(read->owner->GetId(), "widget-12");
   // Write stored no guid, so the caller's default fills it in. Once the key exists, its "guid-9"
   // wins over the default.
   EXPECT_EQ(read->owner->GetServerGuid(), "guid-default");
   view->SetString("owner/serverGuid", "guid-9");
   read = NarrowValue<Point>(Read(nullptr, nullptr, true, "guid-default").GetPtr());
   EXPECT_EQ(read->owner->GetServerGuid(), "guid-9");

   // A data type where a reference belongs, in a field and in an array.
   view->SetString("owner/_type", "demo.Vector");
   // dx is the one field the walk reads for demo.Vector, so the entry is complete as a Vector and
   // the exception is about its type, not about a missing value.
   view->SetLong("owner/dx", 1);
   EXPECT_THROW(Read(), Fault::InvalidType::Exception);
   // The owner has to be valid again, or the next read would already fail there and never test the
   // array element.
   view->SetString("owner/_type", "demo.Machine");
   view->SetString("machines/_type", "demo.Machine[]");
   view->SetInt("machines/_length", 1);
   view->SetString("machines/e[0]/_type", "demo.Vector");
   view->SetString("machines/e[0]/moid", "widget-13");
   EXPECT_THROW(Read(), Fault::InvalidType::Exception);
   view->SetString("machines/e[0]/_type", "demo.Machine");
   read = NarrowValue<Point>(Read().GetPtr());
   ASSERT_EQ(read->machines->GetLength(), 1u);
   EXPECT_EQ(read->machines->Get(0)->GetId(), "widget-13");
}

TEST_F(ConfigFormTest, LinkablesAreSharedAndLinksChecked) {
   Ref<Assembly> a(new Assembly());
   Ref<Part> first(new Part());
   // The part in the array and main carry the same key "a" but different sizes, to show what
   // reading does with two entries for one key.
   first->key = "a";
   first->size = 1;
   a->GetParts()->Append(first.GetPtr());
   a->main = new Part();
   a->main->key = "a";
   a->main->size = 2;
   a->uses = "a";
   a->GetUsesAll()->Append("a");
   // No part has the key "b". Links are read back as bare keys, so this one survives without an
   // error.
   a->GetUsesAll()->Append("b");
   Write(a.GetPtr());
   EXPECT_EQ(At("/uses/_type"), "demo.Part");
   EXPECT_EQ(At("/uses/_key"), "a");
   EXPECT_EQ(At("/usesAll/e[1]/_key"), "b");

   Ref<Assembly> read(NarrowValue<Assembly>(Read().GetPtr()));
   ASSERT_EQ(read->parts->GetLength(), 1u);
   // Both entries become one shared object. Its size is the 2 from main, which replaced the 1 read
   // from the array.
   EXPECT_EQ(read->main.GetPtr(), read->parts->Get(0));
   EXPECT_EQ(read->main->size.value, 2);
   EXPECT_EQ(read->uses.value, "a");
   EXPECT_EQ(read->usesAll->GetValues(), (std::vector<std::string>{"a", "b"}));

   // Two kinds of wrong link type are told apart: a managed object type gives InvalidType, a data
   // type other than the linked one gives TypeMismatchException.
   view->SetString("uses/_type", "demo.Machine");
   EXPECT_THROW(Read(), Fault::InvalidType::Exception);
   view->SetString("uses/_type", "demo.Vector");
   EXPECT_THROW(Read(), Brask::TypeMismatchException);
   view->SetString("uses/_type", "demo.Part");

   // The key is what entries are shared by, so a part without one cannot be read.
   view->Remove("main/key");
   ExpectThrowMessage<Brask::NotInitializedException>([&] { Read(); }, "Not initialized: string key");
}

TEST_F(ConfigFormTest, UnnamedValuesFaultsAndEnumerations) {
   Ref<Point> p = Sample();
   p->extra = new Primitive<int32_t>(5);
   p->problem = new MethodFault();
   p->problem->msg = "boom";
   Write(p.GetPtr());
   // A primitive inside an Any has no field name of its own; its type goes under _type and its
   // text under _value.
   EXPECT_EQ(At("/extra/_type"), "int");
   EXPECT_EQ(At("/extra/_value"), "5");
   EXPECT_EQ(At("/problem/msg"), "boom");
   view->SetInt("later", 1);
   Ref<Point> read(NarrowValue<Point>(Read().GetPtr()));
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(read->extra.GetPtr())->GetValue(), 5);
   EXPECT_EQ(read->problem->msg, "boom");
   // A fault without a stored message is accepted and reads as an empty one, unlike a missing
   // required field such as x.
   view->Remove("problem/msg");
   read = NarrowValue<Point>(Read().GetPtr());
   EXPECT_EQ(read->problem->msg, "");

   Fresh();
   Ref<Any> root(new Primitive<int32_t>(7));
   // A primitive at the root takes the same two keys, directly at the top of the view.
   Write(root.GetPtr());
   EXPECT_EQ(At("/_type"), "int");
   EXPECT_EQ(At("/_value"), "7");
   EXPECT_TRUE(Read()->_IsEqual(root.GetPtr(), false));

   Fresh();
   // The enumeration is set up by hand, as the text "purple" names no value and could not come
   // from a real one.
   view->SetString("_type", "demo.Shade");
   view->SetString("_value", "purple");
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { Read(); }, "demo.Shade.");
   view->SetString("_value", "dark");
   EXPECT_EQ(GetEnumType<CfgDemo::Shade>()->GetValueNameOf(Read().GetPtr()), "dark");
}

TEST_F(ConfigFormTest, ReadsFromAnXmlDocument) {
   // In XML an element is written as e with an id attribute, which stands for the key e[0]. The
   // upper-case TRUE checks that the case of a boolean does not matter.
   std::string text =
      "<ConfigRoot><val><_type>demo.Point</_type><x>4</x><label>south</label><visible>TRUE</visible>"
      "<ratio>0.25</ratio><later>2</later><tags><_type>string[]</_type><_length>1</_length>"
      "<e id=\"0\">z</e></tags></val></ConfigRoot>";
   Ref<Brask::Service::Config> xml;
   Brask::Service::CreateXmlConfig(&text, xml);
   xml->Load();
   Ref<Brask::Service::Config::View> val;
   // Reading starts at the val node, so _type and the fields are found relative to it with an
   // empty prefix.
   ASSERT_TRUE(xml->GetView("val", val));
   Ref<Any> result;
   DeserializeConfig(result, val.GetPtr(), "", false, nullptr, nullptr, "");
   Ref<Point> read(NarrowValue<Point>(result.GetPtr()));
   EXPECT_EQ(read->x, 4);
   EXPECT_TRUE(read->visible);
   EXPECT_EQ(read->ratio, 0.25);
   EXPECT_EQ(read->tags->GetValues(), std::vector<std::string>{"z"});
}

}  // namespace
}  // namespace Pektra
