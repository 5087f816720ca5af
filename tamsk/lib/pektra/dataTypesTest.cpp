/*
 * Tests the runtime type descriptions with the generated demo types: data objects, enumerations,
 * arrays, field access, and managed types with their methods. Most tests look up a type or field
 * by name, act on a real object through the descriptor and then compare the object's C++ members,
 * so descriptor and generated code are checked against each other. Small served objects record the
 * calls that the method dispatchers make. Hand-written records cover types that are created after
 * start-up, where linking happens at creation or by an explicit call.
 */
#include <gtest/gtest.h>

#include "demo/demoTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

const DataObjectType *Widget() { return GetDataObjectType<Demo::Widget>(); }
// Puts the field's name into the failure message when the lookup finds nothing.
const DataProperty *WidgetField(const char *name) {
   const DataProperty *p = Widget()->FindProperty(name);
   EXPECT_NE(p, nullptr) << name;
   return p;
}

// --- Data-object, enumeration and array types ---------------------------------------------

TEST(DataObjectTypes, OwnPropertiesHideInheritedOnesButBothAreListed) {
   // Gadget derives from Widget, redeclares label as optional and adds serial. Both labels stay in
   // the full list, the inherited one before the own one, while lookup by name finds the own one.
   const DataObjectType *gadget = GetDataObjectType<Demo::Gadget>();
   EXPECT_EQ(gadget->GetBaseType(), Widget());
   const DataProperty *label = gadget->FindProperty("label");
   EXPECT_TRUE(label->IsOptional()) << "the own, optional redeclaration";
   std::vector<const DataProperty *> all;
   gadget->GetProperties(all);
   // The two own properties come on top of all that Widget lists, the hidden label included.
   ASSERT_EQ(all.size(), Widget()->GetPropertyList().size() + 2);
   // The leading property keeps position 0 in the derived type as well.
   EXPECT_EQ(all[0]->GetName(), "dynamicProperty");
   std::vector<size_t> labels;
   for (size_t i = 0; i < all.size(); ++i) {
      if (all[i]->GetName() == "label") {
         labels.push_back(i);
      }
   }
   ASSERT_EQ(labels.size(), 2u);
   EXPECT_FALSE(all[labels[0]]->IsOptional()) << "inherited first";
   EXPECT_EQ(all[labels[1]], label);

   std::vector<const DataProperty *> own;
   gadget->GetOwnProperties(own);
   ASSERT_EQ(own.size(), 2u);
   EXPECT_EQ(own[1]->GetName(), "serial");
   own.clear();
   Widget()->GetOwnProperties(own);
   EXPECT_EQ(own.front()->GetName(), "flag") << "the leading property is not own";
   own.clear();
   // A type that adds no fields reports an empty own list, even though it inherits some.
   GetDataObjectType<Demo::Fault::Base>()->GetOwnProperties(own);
   EXPECT_TRUE(own.empty());
}

// The root data-object type has no instance factory but does have an array factory, so it can
// describe a collection of mixed objects although it cannot be created itself.
TEST(DataObjectTypes, FactoriesAndAncestry) {
   auto *root = dynamic_cast<const DataObjectType *>(GetTypeMap()->GetType("pektl.DataObject"));
   ASSERT_NE(root, nullptr);
   Brask::Ref<DataObject> instance;
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { root->CreateInstance(instance); }, "pektl.DataObject");
   // The failed creation must leave the output reference as it was.
   EXPECT_EQ(instance, nullptr);
   Brask::Ref<Any> array;
   root->CreateArrayInstance(array);
   EXPECT_NE(dynamic_cast<DataArray<DataObject> *>(array.GetPtr()), nullptr);

   Widget()->CreateInstance(instance);
   EXPECT_EQ(instance->GetType(), Widget());
   EXPECT_NE(dynamic_cast<Demo::Widget *>(instance.GetPtr()), nullptr);

   // A type is its own ancestor for IsA, and the relation runs in one direction: a runtime fault
   // is a method fault, not the reverse.
   EXPECT_TRUE(GetRuntimeFaultType()->IsA(GetRuntimeFaultType()));
   EXPECT_TRUE(GetRuntimeFaultType()->IsA(GetMethodFaultType()));
   EXPECT_FALSE(GetMethodFaultType()->IsA(GetRuntimeFaultType()));
   EXPECT_TRUE(GetDataObjectType<Demo::Fault::Derived>()->IsA(GetMethodFaultType()));
}

const TypeRecord kLateKey = {16, "test.LateKey", "LateKey", "demo.version.version0"};
const TypeRecord kOrphan = {16, "test.Orphan", "Orphan", "demo.version.version0"};
const TypeRecord kMissingParent = {16, "test.Missing", "Missing", "demo.version.version0"};
// The entry with the null name ends the field list, so this stands for a type without own fields.
const FieldRecord kNoFields[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
bool NothingIsSet(const DataObject *, uint32_t) { return false; }

// The registry is already linked when a test runs, so CreateDataObjectType has to resolve the
// parent itself, and the new type is usable on return.
TEST(DataObjectTypes, TypesMadeAfterStartUpAreLinkedAtOnce) {
   const DataTypeRecord record = {&kLateKey, &PektraGen::tr_demo_Key, kNoFields, nullptr, nullptr, nullptr,
                                  nullptr,   &NothingIsSet,           nullptr,   nullptr, nullptr, 0};
   std::unique_ptr<DataObjectType> late(CreateDataObjectType(&record));
   EXPECT_EQ(late->GetBaseType(), GetType<Demo::Key>());
   ASSERT_NE(late->FindProperty("label"), nullptr);
   // The record declares no fields, so both properties come from demo.Key.
   EXPECT_EQ(late->GetPropertyList().size(), 2u);
   EXPECT_EQ(late->GetVersion(), GetVersion("demo.version.version0"));

   const DataTypeRecord orphan = {&kOrphan, &kMissingParent, kNoFields, nullptr, nullptr, nullptr,
                                  nullptr,  &NothingIsSet,   nullptr,   nullptr, nullptr, 0};
   // The message names the parent that could not be resolved, not the type being created.
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { CreateDataObjectType(&orphan); }, "test.Missing");
}

// Letter repeats a name: its values are a, b, a. Ordinals lead to names without ambiguity, but the
// name "a" leads to its last ordinal, 2.
TEST(EnumTypes, NamesOrdinalsAndBoxes) {
   const EnumType *letter = GetEnumType<Demo::Letter>();
   EXPECT_EQ(letter->GetKind(), kKindEnum);
   EXPECT_EQ(letter->GetOrdinal("a"), 2) << "the last of a repeated name";
   EXPECT_EQ(letter->GetValueName(0), "a");
   EXPECT_EQ(letter->GetValueName(2), "a");
   // Ordinal 3 is one past the last value. An invalid ordinal is reported as a number, an unknown
   // name as the name.
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { letter->GetValueName(3); }, "3");
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { letter->GetValueName(-1); }, "-1");
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { letter->GetOrdinal("z"); }, "z");
   EXPECT_TRUE(letter->IsValidName("b"));

   const EnumType *color = GetEnumType<Demo::Color>();
   Brask::Ref<Any> blue;
   color->CreateValue("blue", blue);
   EXPECT_EQ(blue->GetType(), color);
   EXPECT_EQ(color->GetOrdinalOf(blue.GetPtr()), 2);
   EXPECT_EQ(color->GetValueNameOf(blue.GetPtr()), "blue");
   EXPECT_EQ(static_cast<Primitive<Demo::Color> *>(blue.GetPtr())->GetValue(), Demo::Color::blue);
   Brask::Ref<Any> other;
   // Ordinal 4 is outside Color, so no box is created for it.
   EXPECT_THROW(color->CreateValue(4, other), Brask::InvalidArgumentException);
   // A boxed integer is not accepted in place of an enumeration value, even where the number would
   // be a valid ordinal.
   Brask::Ref<Any> wrong(new Primitive<int32_t>(1));
   EXPECT_THROW(color->GetOrdinalOf(wrong.GetPtr()), Brask::TypeMismatchException);

   // The name "delete" belongs to the C++ value delete_, since delete is a keyword. The list is
   // converted to typed values and back, and must equal the original.
   Brask::Ref<Array<std::string>> names(new Array<std::string>({"green", "delete"}));
   Brask::Ref<Any> values;
   color->FromNameArray(names.GetPtr(), values);
   auto *colors = dynamic_cast<Array<Demo::Color> *>(values.GetPtr());
   ASSERT_NE(colors, nullptr);
   EXPECT_EQ(colors->GetValues(), (std::vector<Demo::Color>{Demo::Color::green, Demo::Color::delete_}));
   EXPECT_EQ(colors->GetType(), color->GetArrayType());
   Brask::Ref<Any> back;
   color->ToNameArray(values.GetPtr(), back);
   EXPECT_TRUE(AreEqual2(back.GetPtr(), names.GetPtr()));
}

// An array type takes its name from the item plus "[]", and its wire name from "ArrayOf" plus the
// item's wire name with a capital first letter, as in ArrayOfAnyType.
TEST(ArrayTypes, NamesAndInstances) {
   struct Case {
      const Type *item;
      const char *name;
      const char *wsdl;
   } cases[] = {
      {GetMethodFaultType(), "pektl.MethodFault[]", "ArrayOfMethodFault"},
      {GetType<Brask::DateTime>(), "pektl.DateTime[]", "ArrayOfDateTime"},
      {GetAnyType(), "anyType[]", "ArrayOfAnyType"},
      {GetType<std::string>(), "string[]", "ArrayOfString"},
      {GetMoRefType(), "ManagedObjectReference[]", "ArrayOfManagedObjectReference"},
   };
   for (const Case &c : cases) {
      const ArrayType *array = c.item->GetArrayType();
      EXPECT_EQ(array->GetName(), c.name);
      EXPECT_EQ(array->GetWsdlName(), c.wsdl);
      EXPECT_EQ(array->GetKind(), kKindArray);
      EXPECT_EQ(array->GetItemType(), c.item);
      // The version comes from the item, so an array is never newer or older than what it holds.
      EXPECT_EQ(array->GetVersion(), c.item->GetVersion());
   }
   // The same reference is reused for each creation. The C++ class of the result depends on the
   // item's kind, with enumerations and faults supplying their own array class.
   Brask::Ref<Any> made;
   GetMethodFaultType()->GetArrayType()->CreateInstance(made);
   EXPECT_NE(dynamic_cast<DataArray<MethodFault> *>(made.GetPtr()), nullptr);
   GetType<int32_t>()->GetArrayType()->CreateInstance(made);
   EXPECT_EQ(made->GetType(), GetType<int32_t>()->GetArrayType());
   GetEnumType<Demo::Color>()->GetArrayType()->CreateInstance(made);
   EXPECT_NE(dynamic_cast<Array<Demo::Color> *>(made.GetPtr()), nullptr);
   GetMoRefType()->GetArrayType()->CreateInstance(made);
   EXPECT_NE(dynamic_cast<DataArray<MoRef> *>(made.GetPtr()), nullptr);
   // The type int[][] can be obtained, but creating an instance of it is not supported.
   ExpectThrowMessage<Brask::NotSupportedException>(
      [&] { GetType<int32_t>()->GetArrayType()->GetArrayType()->CreateInstance(made); }, "Not Supported");
}

// --- Fields -------------------------------------------------------------------------------

TEST(DataFields, LinkFieldsAreStringsWithADeclaredType) {
   // A link field has two types: the string it stores and the demo.Key it refers to. For an array
   // of links both become array types.
   const DataProperty *link = WidgetField("partRef");
   EXPECT_EQ(link->GetType(), GetType<std::string>());
   EXPECT_EQ(link->GetDeclaredType(), GetType<Demo::Key>());
   // Being primitive is decided by the declared type, so a link to a data object is not primitive
   // although it holds a string.
   EXPECT_FALSE(link->IsPrimitive());
   EXPECT_TRUE(link->IsLink());
   const DataProperty *links = WidgetField("partRefs");
   EXPECT_EQ(links->GetType(), GetType<std::string>()->GetArrayType());
   EXPECT_EQ(links->GetDeclaredType(), GetType<Demo::Key>()->GetArrayType());

   Brask::Ref<Demo::Widget> w(new Demo::Widget());
   link->SetString(w.GetPtr(), "key-1");
   EXPECT_EQ(link->GetString(w.GetPtr()), "key-1");
   Brask::Ref<Any> out;
   // GetAny is for fields held as objects. The link's value type is string, which is what the
   // message names.
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { link->GetAny(w.GetPtr(), out); }, "string");
   // The field parts can be linked to; it is not itself one of the link fields above.
   EXPECT_TRUE(WidgetField("parts")->IsLinkable());
}

// Checks that each flag query reads its own bit: marked carries the four numbered flags but is not
// secret, and password is.
TEST(DataFields, QueriesReportTheRecord) {
   const DataProperty *marked = WidgetField("marked");
   EXPECT_TRUE(marked->HasFlag0x40());
   EXPECT_TRUE(marked->HasFlag0x80());
   EXPECT_TRUE(marked->HasFlag0x100());
   EXPECT_TRUE(marked->HasFlag0x400());
   EXPECT_FALSE(marked->IsSecret());
   EXPECT_TRUE(WidgetField("password")->IsSecret());
   EXPECT_EQ(marked->GetWsdlName(), marked->GetName());
   EXPECT_EQ(marked->GetPrivilege(), "");
   EXPECT_TRUE(marked->IsPrimitive());
   // The field extra takes any value and is held as an object, so it is not primitive, while the
   // enumeration below counts as primitive.
   EXPECT_FALSE(WidgetField("extra")->IsPrimitive());
   EXPECT_TRUE(WidgetField("color")->IsPrimitive());
   // The field exists in version2 but not in version0, so compatibility depends on the version
   // that asks.
   EXPECT_TRUE(marked->IsCompatible(GetVersion("demo.version.version2")));
   EXPECT_FALSE(marked->IsCompatible(GetVersion("demo.version.version0")));

   // A descriptor built directly from a name, a type and a version, without a field record. It
   // reports flag 0x80 as set and the other flags as clear.
   CustomDataFieldImpl custom("_this", GetMoRefType(), GetVersion("pektl.version.version0"));
   EXPECT_TRUE(custom.HasFlag0x80());
   EXPECT_FALSE(custom.IsOptional() || custom.IsArray() || custom.IsLink() || custom.IsSecret() ||
                custom.HasFlag0x40() || custom.HasFlag0x100() || custom.HasFlag0x400());
   EXPECT_EQ(custom.GetDeclaredType(), GetMoRefType());
   EXPECT_EQ(custom.GetWsdlName(), "_this");
}

TEST(DataFields, TypedAccessorsCheckTheKind) {
   Brask::Ref<Demo::Widget> w(new Demo::Widget());
   // The accessor does not convert: size is a long, so GetInt is refused with the field's type as
   // the message.
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { WidgetField("size")->GetInt(w.GetPtr()); }, "long");
   // The value 1 << 40 does not fit in 32 bits, so a setter or getter that narrowed it would be
   // noticed.
   WidgetField("size")->SetLong(w.GetPtr(), 1LL << 40);
   EXPECT_EQ(w->size, 1LL << 40);
   WidgetField("count")->SetInt(w.GetPtr(), -3);
   EXPECT_EQ(WidgetField("count")->GetInt(w.GetPtr()), -3);

   // One string accessor serves all four text kinds, though three of them are stored in wrapper
   // structs. Writing and reading back each field shows that the matching struct is used.
   for (const char *name : {"label", "typeName", "methodName", "path"}) {
      WidgetField(name)->SetString(w.GetPtr(), std::string("text-") + name);
      EXPECT_EQ(WidgetField(name)->GetString(w.GetPtr()), std::string("text-") + name);
   }
   EXPECT_EQ(w->typeName.text, "text-typeName");
   // A URI is not one of these text kinds and needs its own setter.
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { WidgetField("home")->SetString(w.GetPtr(), "x"); },
                                                    "pektl.URI");
   WidgetField("home")->SetUri(w.GetPtr(), Uri("http://host-17.example/"));
   EXPECT_TRUE(w->home.isSet);

   WidgetField("color")->SetEnum(w.GetPtr(), "green");
   EXPECT_EQ(w->color, Demo::Color::green);
   EXPECT_EQ(WidgetField("color")->GetEnum(w.GetPtr()), "green");
   // An unknown name and a field that is no enumeration fail differently: the first is an invalid
   // argument, the second a type mismatch.
   EXPECT_THROW(WidgetField("color")->SetEnum(w.GetPtr(), "pink"), Brask::InvalidArgumentException);
   EXPECT_THROW(WidgetField("count")->GetEnum(w.GetPtr()), Brask::TypeMismatchException);

   Brask::Ref<Any> anyValue(new Primitive<double>(2.5));
   WidgetField("extra")->SetAny(w.GetPtr(), anyValue.GetPtr());
   // The field holds the very object that was passed in, not a copy.
   EXPECT_EQ(w->extra, anyValue);
   Brask::Ref<Any> wrong(new Demo::Widget());
   // Both types are data objects, so the check of the field's kind passes; the generated setter
   // refuses the value because it is not of the field's type. The field stays null.
   EXPECT_THROW(WidgetField("owner")->SetAny(w.GetPtr(), wrong.GetPtr()), Brask::TypeMismatchException);
   EXPECT_EQ(w->owner, nullptr);
}

// GetValue and SetValue work on any kind of field, with primitives boxed and objects passed
// through.
TEST(DataFields, BoxingAndUnboxing) {
   Brask::Ref<Demo::Widget> w(new Demo::Widget());
   Brask::Ref<Any> out;
   WidgetField("flag")->GetValue(w.GetPtr(), out);
   // Comparing pointers is intended: booleans come from two shared boxes.
   EXPECT_EQ(out.GetPtr(), GetBoxedBool(false));
   w->flag = true;
   Brask::Ref<Any> again;
   WidgetField("flag")->GetValue(w.GetPtr(), again);
   EXPECT_EQ(again.GetPtr(), GetBoxedBool(true));

   // An unset required array is made and stored; an unset optional one gives null.
   WidgetField("tags")->GetValue(w.GetPtr(), out);
   ASSERT_NE(out, nullptr);
   // The array handed out is the one now stored in the widget, so reading the field has changed
   // the object.
   EXPECT_EQ(out.GetPtr(), w->tags.GetPtr());
   EXPECT_EQ(static_cast<Collection *>(out.GetPtr())->GetLength(), 0u);
   WidgetField("colors")->GetValue(w.GetPtr(), out);
   EXPECT_EQ(out, nullptr);
   // Reading an unset optional array leaves it unset.
   EXPECT_EQ(w->colors, nullptr);

   WidgetField("color")->GetValue(w.GetPtr(), out);
   EXPECT_EQ(out->GetType(), GetEnumType<Demo::Color>());
   Brask::Ref<Any> blue;
   GetEnumType<Demo::Color>()->CreateValue("blue", blue);
   WidgetField("color")->SetValue(w.GetPtr(), blue.GetPtr());
   EXPECT_EQ(w->color, Demo::Color::blue);

   Brask::Ref<Any> five(new Primitive<int32_t>(5));
   WidgetField("limit")->SetValue(w.GetPtr(), five.GetPtr());
   EXPECT_EQ(w->limit.value, 5);
   WidgetField("limit")->GetValue(w.GetPtr(), out);
   EXPECT_TRUE(AreEqual2(out.GetPtr(), five.GetPtr()));
   // Null unsets an optional field; reading it afterwards gives null again.
   WidgetField("limit")->SetValue(w.GetPtr(), nullptr);
   EXPECT_FALSE(w->limit.isSet);
   WidgetField("limit")->GetValue(w.GetPtr(), out);
   EXPECT_EQ(out, nullptr);

   Brask::Ref<Any> text(new Primitive<std::string>("s"));
   // A box of the wrong type and a null are both refused for a required integer, and with the same
   // exception.
   EXPECT_THROW(WidgetField("count")->SetValue(w.GetPtr(), text.GetPtr()), Brask::TypeMismatchException);
   EXPECT_THROW(WidgetField("count")->SetValue(w.GetPtr(), nullptr), Brask::TypeMismatchException);
   Brask::Ref<Any> key(new Demo::Key());
   EXPECT_THROW(WidgetField("hosts")->SetValue(w.GetPtr(), key.GetPtr()), Brask::TypeMismatchException);
   // The field owner is optional, so null clears it after the key has been stored.
   WidgetField("owner")->SetValue(w.GetPtr(), key.GetPtr());
   EXPECT_EQ(w->owner.GetPtr(), key.GetPtr());
   WidgetField("owner")->SetValue(w.GetPtr(), nullptr);
   EXPECT_EQ(w->owner, nullptr);

   // A fault is accepted by a fault field and shared, not copied. The key is refused because data
   // objects and faults are different kinds.
   Brask::Ref<Any> fault(new Fault::SystemError());
   WidgetField("lastError")->SetValue(w.GetPtr(), fault.GetPtr());
   EXPECT_EQ(w->lastError.GetPtr(), fault.GetPtr());
   EXPECT_THROW(WidgetField("lastError")->SetValue(w.GetPtr(), key.GetPtr()), Brask::TypeMismatchException)
      << "a data object where a fault belongs";
}

// Unsetting is checked through both IsSet and GetPointer, which returns null for an unset field.
TEST(DataFields, UnsetOnlyOptionalFields) {
   Brask::Ref<Demo::Widget> w(new Demo::Widget());
   w->limit = 3;
   EXPECT_TRUE(WidgetField("limit")->IsSet(w.GetPtr()));
   WidgetField("limit")->Unset(w.GetPtr());
   EXPECT_FALSE(WidgetField("limit")->IsSet(w.GetPtr()));
   EXPECT_EQ(WidgetField("limit")->GetPointer(w.GetPtr()), nullptr);
   // A required field counts as set without ever having been assigned.
   EXPECT_TRUE(WidgetField("count")->IsSet(w.GetPtr()));
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { WidgetField("count")->Unset(w.GetPtr()); },
                                                    "Non-optional data field is unset: demo.Widget, count");
   // The local variable must have the field's C++ type. After the swap the widget holds 7, and the
   // variable holds the field's former 0.
   int32_t seven = 7;
   WidgetField("count")->Swap(w.GetPtr(), &seven);
   EXPECT_EQ(w->count, 7);
   EXPECT_EQ(seven, 0);
}

// --- Managed types ------------------------------------------------------------------------

class Host : public Demo::HostSystem, public Brask::ObjectImpl {
public:
   // Creates the reference on first use and keeps it, so each call returns the same pointer. The
   // host owns the reference, and callers get it without ownership.
   MoRef *_GetMoRef() override {
      if (!_ref) {
         MoRef::Get(_ref, GetManagedType(), "host-17");
      }
      return _ref.GetPtr();
   }
   void GetName(std::string &result) override { result = "host-17.example"; }
   void GetParent(Brask::Ref<MoRef> &result) override { result = nullptr; }
   void Rename(const std::string &newName, Brask::Ref<MoRef> &result) override {
      renamedTo = newName;
      // The qualification is needed: inside the class, the member GetManagedType hides the
      // template function of the same name.
      MoRef::Get(result, Pektra::GetManagedType<Demo::Task>(), "task-1");
   }
   void Reload() override { ++reloads; }
   void Destroy(Brask::Ref<MoRef> &) override {}
   void IsConnected(bool &result) override { result = true; }
   void GetAddress(Optional<std::string> &result) override { result = "192.0.2.17"; }
   void Reboot(bool force, const Optional<std::string> &reason) override {
      rebootForced = force;
      rebootReason = reason;
   }
   // Keeps the bare pointer just as evidence of the call. It does not extend the life of the spec,
   // so tests must not read through it later.
   void CloneVM(Demo::Widget *spec, const std::string &, Brask::Ref<MoRef> &) override { cloned = spec; }

   std::string renamedTo;
   int reloads = 0;
   bool rebootForced = false;
   Optional<std::string> rebootReason;
   Demo::Widget *cloned = nullptr;

private:
   Brask::Ref<MoRef> _ref;
};

// With InvokeMixin, Invoke is handed to _Invoke instead of the implementation. This one just notes
// the method's name, which shows whether a call took the detour.
class RoutingHost : public Host, public InvokeMixin {
public:
   void _Invoke(const ManagedMethod *method, MethodArgs &, Brask::Ref<Any> &) override { routed = method->GetName(); }
   std::string routed;
};

const ManagedObjectType *HostType() { return GetManagedType<Demo::HostSystem>(); }
const ManagedObjectType *EntityType() { return GetManagedType<Demo::ManagedEntity>(); }

// Each managed property also has a method that fetches it, named Get or Is plus the property. It
// takes no parameters, and its result is described under the property's own name.
TEST(ManagedTypes, FetchMethods) {
   ManagedMethod *connected = HostType()->FindMethod("IsConnected");
   ASSERT_NE(connected, nullptr);
   EXPECT_EQ(connected->GetWsdlName(), "IsConnected");
   EXPECT_EQ(connected->GetProperty(), HostType()->FindProperty("connected"));
   EXPECT_TRUE(connected->GetParameters().empty());
   ASSERT_NE(connected->GetResult(), nullptr);
   EXPECT_EQ(connected->GetResult()->GetName(), "connected");
   EXPECT_EQ(connected->GetResult()->GetType(), GetType<bool>());
   EXPECT_TRUE(connected->GetResult()->IsReadOnly());
   ManagedMethod *name = HostType()->FindMethod("GetName");
   ASSERT_NE(name, nullptr);
   EXPECT_EQ(name->GetPrivilege(HostType()), "System.View");
   // HostSystem redeclares name, so the fetch method belongs to it and not to ManagedEntity.
   EXPECT_EQ(name->GetQualifiedName(), "demo.HostSystem.GetName");
   EXPECT_EQ(HostType()->FindMethodByWsdlName("GetName"), nullptr) << "never a fetch method";
}

// Task methods carry the suffix _Task on the wire. Whether the plain name is also accepted depends
// on a flag of the version of the type that is asked, not of the type that declares the method.
TEST(ManagedTypes, WireNamesAndTheTaskSuffix) {
   EXPECT_TRUE(HostType()->GetVersion()->HasFlagBit1());
   EXPECT_FALSE(EntityType()->GetVersion()->HasFlagBit1());
   ManagedMethod *clone = HostType()->FindMethodByWsdlName("CloneVM");
   ASSERT_NE(clone, nullptr);
   EXPECT_EQ(clone->GetWsdlName(), "CloneVM_Task");
   EXPECT_EQ(HostType()->FindMethodByWsdlName("CloneVM_Task"), clone);
   // The entity's version lacks the flag, so the suffix is required there. The same inherited
   // method is found without it through the host.
   EXPECT_EQ(EntityType()->FindMethodByWsdlName("Destroy"), nullptr);
   EXPECT_NE(EntityType()->FindMethodByWsdlName("Destroy_Task"), nullptr);
   EXPECT_NE(HostType()->FindMethodByWsdlName("Destroy"), nullptr) << "inherited, found by the host's version";
   EXPECT_TRUE(clone->IsTask());
   EXPECT_EQ(clone->GetTaskType(), GetType<Demo::Task>());
   // FindMethod uses the model name, which starts with a lower-case letter, while the wire name is
   // Destroy_Task.
   EXPECT_TRUE(EntityType()->FindMethod("destroy")->HasSecondFlag());
}

// Indices continue from the base type: rename, reload and destroy take 0 to 2, so the host's own
// reboot and cloneVM get 3 and 4. Fetch methods are not in these lists.
TEST(ManagedTypes, IndicesAcrossTheHierarchy) {
   std::vector<ManagedMethod *> all, own;
   HostType()->GetMethods(all, true);
   HostType()->GetMethods(own, false);
   ASSERT_EQ(all.size(), 5u);
   ASSERT_EQ(own.size(), 2u);
   EXPECT_EQ(own[0]->GetName(), "reboot");
   EXPECT_EQ(own[0]->GetIndex(), 3);
   EXPECT_EQ(own[1]->GetIndex(), 4);
   EXPECT_EQ(all[0]->GetName(), "rename");
   EXPECT_EQ(all[3], own[0]);

   std::vector<const ManagedProperty *> props;
   HostType()->GetProperties(props);
   // The list has four properties, not five: a redeclared property replaces the base's entry at
   // the same index, unlike in data-object types, where both are listed.
   ASSERT_EQ(props.size(), 4u);
   EXPECT_EQ(props[0]->GetName(), "name");
   EXPECT_EQ(props[0]->GetDeclaringType(), HostType()) << "redeclared at the base's index";
   EXPECT_EQ(props[0]->GetIndex(), 0);
   EXPECT_EQ(props[1]->GetDeclaringType(), EntityType());
   EXPECT_EQ(props[2]->GetName(), "connected");
   EXPECT_EQ(props[3]->GetIndex(), 3);
   EXPECT_EQ(HostType()->FindProperty("parent"), props[1]);
   EXPECT_EQ(HostType()->FindProperty("address"), props[3]);
   // Lookup is case-sensitive.
   EXPECT_EQ(HostType()->FindProperty("Address"), nullptr);
   EXPECT_TRUE(HostType()->IsA(EntityType()));
   EXPECT_FALSE(EntityType()->IsA(HostType()));
   EXPECT_EQ(HostType()->GetBaseType(), EntityType());
   EXPECT_EQ(EntityType()->GetBaseType(), GetManagedObjectType());
}

TEST(ManagedTypes, PrivilegesAndFaults) {
   ManagedMethod *rename = HostType()->FindMethod("rename");
   EXPECT_EQ(rename->GetDeclaringType(), EntityType());
   // The privilege depends on the type through which the method is called: the host replaces the
   // one that the declaring entity type gives.
   EXPECT_EQ(rename->GetPrivilege(HostType()), "Host.Config.Rename");
   EXPECT_EQ(rename->GetPrivilege(EntityType()), "System.Rename");
   std::vector<const DataObjectType *> faults;
   HostType()->FindMethod("reboot")->GetFaults(faults);
   ASSERT_EQ(faults.size(), 2u);
   EXPECT_EQ(faults[0], GetDataObjectType<Demo::Fault::Base>());
   EXPECT_EQ(faults[1], GetDataObjectType<Fault::SystemError>());
   // A method without a result has no result descriptor, so callers must expect null.
   EXPECT_EQ(HostType()->FindMethod("reload")->GetResult(), nullptr);
}

// Arguments are passed boxed and in the order of the parameters, without the result. The
// dispatcher unboxes them and calls the C++ method.
TEST(ManagedTypes, InvokeReachesTheDispatcherUnlessAMixinRoutesIt) {
   Brask::Ref<Host> host(new Host());
   MethodArgs args{Brask::Ref<Any>(GetBoxedBool(true)), Brask::Ref<Any>(new Primitive<std::string>("patch"))};
   Brask::Ref<Any> result;
   HostType()->FindMethod("reboot")->Invoke(host.GetPtr(), args, result);
   EXPECT_TRUE(host->rebootForced);
   EXPECT_EQ(host->rebootReason.value, "patch");
   // A method without a result leaves the result reference null.
   EXPECT_EQ(result, nullptr);

   MethodArgs none;
   HostType()->FindMethod("IsConnected")->Invoke(host.GetPtr(), none, result);
   EXPECT_EQ(result.GetPtr(), GetBoxedBool(true));
   // Calling directly skips the check for a mixin; for a plain host it reaches the same
   // implementation. The optional string comes back as a boxed string.
   HostType()->FindMethod("GetAddress")->InvokeDirect(host.GetPtr(), none, result);
   EXPECT_TRUE(AreEqual2(result.GetPtr(), Brask::Ref<Any>(new Primitive<std::string>("192.0.2.17")).GetPtr()));

   MethodArgs renameArgs{Brask::Ref<Any>(new Primitive<std::string>("host-18"))};
   HostType()->FindMethod("rename")->Invoke(host.GetPtr(), renameArgs, result);
   EXPECT_EQ(host->renamedTo, "host-18");
   ASSERT_NE(dynamic_cast<MoRef *>(result.GetPtr()), nullptr);
   EXPECT_EQ(static_cast<MoRef *>(result.GetPtr())->GetId(), "task-1");

   MethodArgs badSpec{Brask::Ref<Any>(new Demo::Key())};
   // The argument must be a widget. The mismatch is found while the arguments are converted, so
   // CloneVM is not entered and cloned stays null.
   EXPECT_THROW(HostType()->FindMethod("cloneVM")->Invoke(host.GetPtr(), badSpec, result),
                Brask::TypeMismatchException);
   EXPECT_EQ(host->cloned, nullptr);

   Brask::Ref<RoutingHost> routing(new RoutingHost());
   // Invoke gives way to the mixin, so the reload counter does not move. InvokeDirect bypasses the
   // mixin and reaches Reload.
   HostType()->FindMethod("reload")->Invoke(routing.GetPtr(), none, result);
   EXPECT_EQ(routing->routed, "reload");
   EXPECT_EQ(routing->reloads, 0);
   HostType()->FindMethod("reload")->InvokeDirect(routing.GetPtr(), none, result);
   EXPECT_EQ(routing->reloads, 1);
}

// Serves two method shapes: one returns its boolean as the function value, the other delivers a
// number through an output parameter. It has no reference, since the tests pass the object
// straight to Invoke.
class Counter : public Demo::Task, public Brask::ObjectImpl {
public:
   MoRef *_GetMoRef() override { return nullptr; }
   bool IsIdle() override { return idle; }
   void QueryCount(Demo::Color mode, Array<Demo::Color> *filter, int32_t &result) override {
      // Encodes both arguments in one number, so a test can tell that each arrived: mode in the
      // tens and the filter's length in the units, where a null filter counts as 0.
      result = static_cast<int32_t>(mode) * 10 + (filter ? static_cast<int32_t>(filter->GetLength()) : 0);
   }
   bool idle = false;
};

// A result returned as the C++ function value must be boxed just like one delivered through a
// parameter, with the shared boolean boxes.
TEST(ManagedTypes, BooleanResultsAreReturnedAndTheSharedBoxes) {
   Brask::Ref<Counter> counter(new Counter());
   ManagedMethod *isIdle = GetManagedType<Demo::Task>()->FindMethod("isIdle");
   MethodArgs none;
   Brask::Ref<Any> result;
   isIdle->Invoke(counter.GetPtr(), none, result);
   EXPECT_EQ(result.GetPtr(), GetBoxedBool(false));
   counter->idle = true;
   isIdle->Invoke(counter.GetPtr(), none, result);
   EXPECT_EQ(result.GetPtr(), GetBoxedBool(true));
   EXPECT_EQ(PektraGen::methods_demo_Task[0].result.type, &Builtin::kBoolean);
   EXPECT_STREQ(PektraGen::methods_demo_Task[1].name, "queryCount");
}

// Types declared inside another type are registered with the outer name in front, as in
// demo.HostSystem.Nic. Faults are held in a table of their own, apart from the other data types.
TEST(ManagedTypes, NestedTypesAndTheSeparateFaultLoader) {
   EXPECT_EQ(GetEnumType<Demo::Widget::Size>()->GetValueName(1), "large");
   Brask::Ref<Demo::HostSystem::Nic> nic(new Demo::HostSystem::Nic());
   EXPECT_EQ(nic->GetType()->GetName(), "demo.HostSystem.Nic");
   EXPECT_EQ(GetType<Demo::Fault::Derived>(), PektraGen::faultTypes_demo[1]);
   EXPECT_EQ(GetType<Demo::Key>(), PektraGen::types_demo[0]);
   // A method without a result has a result record of the framework's first version.
   EXPECT_STREQ(PektraGen::methods_demo_ManagedEntity[1].result.versionName, "pektl.version.version0");
}

TEST(ManagedTypes, EnumArgumentsAndNumericResults) {
   Brask::Ref<Counter> counter(new Counter());
   Brask::Ref<Any> blue;
   GetEnumType<Demo::Color>()->CreateValue("blue", blue);
   // The mode blue has ordinal 2 and the filter holds one entry, so the expected result is 2 * 10
   // + 1 = 21.
   MethodArgs args{blue, Brask::Ref<Any>(new Array<Demo::Color>({Demo::Color::red}))};
   Brask::Ref<Any> result;
   ManagedMethod *query = GetManagedType<Demo::Task>()->FindMethod("queryCount");
   query->Invoke(counter.GetPtr(), args, result);
   ASSERT_NE(result, nullptr);
   EXPECT_EQ(static_cast<Primitive<int32_t> *>(result.GetPtr())->GetValue(), 21);
   // A boxed 2 is not taken for blue: the argument must be a box of the enumeration itself.
   MethodArgs wrongKind{Brask::Ref<Any>(new Primitive<int32_t>(2))};
   EXPECT_THROW(query->Invoke(counter.GetPtr(), wrongKind, result), Brask::TypeMismatchException);
   Brask::Ref<Host> host(new Host());
   // The method belongs to demo.Task, which a host does not implement, so the call must fail
   // before any method of the host runs.
   EXPECT_THROW(query->Invoke(host.GetPtr(), args, result), Brask::TypeMismatchException)
      << "the dispatcher narrows the target to its interface";
}

TEST(ManagedTypes, ServedObjectsNameThemselves) {
   Brask::Ref<Host> host(new Host());
   MoRef *ref = host->_GetMoRef();
   // Repeated calls must give the same reference object, not just an equal one.
   EXPECT_EQ(ref, host->_GetMoRef());
   EXPECT_EQ(ref->ToString(), "demo.HostSystem:host-17");
   EXPECT_EQ(host->GetManagedType(), HostType());
}

// The generated table lists the type's own methods first, reboot and cloneVM, followed by the
// fetch methods of its properties.
TEST(ManagedTypes, MemberTableAndStubs) {
   ManagedMethod *const *members = PektraGen::mt_demo_HostSystem.memberTable;
   EXPECT_EQ(members[0]->GetName(), "reboot");
   EXPECT_EQ(members[2]->GetName(), "IsConnected");
   Brask::Ref<ManagedObject> stub;
   EXPECT_THROW(HostType()->CreateStub("host-17", nullptr, stub), Brask::InvalidArgumentException)
      << "a stub needs an adapter";
}

// The property carries the optional flag alone, so it is not marked read-only.
const TypeRecord kWritable = {18, "test.Writable", "Writable", "pektl.version.version0"};
const FieldRecord kWritableProperties[] = {
   {&Builtin::kString, kFieldOptional, "name", nullptr, "pektl.version.version0"},
   {nullptr, 0, nullptr, nullptr, nullptr},
};
const MethodRecord kNoMethods[] = {{nullptr, nullptr, nullptr, nullptr, {}, nullptr, nullptr, 0, 0, nullptr}};

// This fault type is named by a method record but is not registered until the test does so, which
// allows resolution to fail first and succeed later.
const TypeRecord kLateFault = {17, "test.LateFault", "LateFault", "pektl.version.version0"};
const TypeRecord kFaulty = {18, "test.Faulty", "Faulty", "pektl.version.version0"};
const TypeRecord *const kLateFaults[] = {&kLateFault, nullptr};
const FieldRecord kNoParameters[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
const MethodRecord kFaultyMethods[] = {{"fail",
                                        "Fail",
                                        nullptr,
                                        nullptr,
                                        {nullptr, 0, "result", nullptr, "pektl.version.version0"},
                                        kNoParameters,
                                        kLateFaults,
                                        0,
                                        0,
                                        "pektl.version.version0"},
                                       {nullptr, nullptr, nullptr, nullptr, {}, nullptr, nullptr, 0, 0, nullptr}};
const FieldRecord kNoProperties[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
bool NoneSet(const DataObject *, uint32_t) { return false; }
Any *NewLateFault() { return new RuntimeFault(); }

// A method keeps its faults as records and looks the types up when they are first asked for. A
// failed lookup must not be remembered, so that a type added later is found.
TEST(ManagedTypes, FaultListsResolveLazilyAndRetryAfterAFailure) {
   // One slot is enough: the record has one method and no property that would add a fetch method.
   // The slot is filled while the type is set up and must not be read before.
   ManagedMethod *members[1];
   const ManagedTypeRecord record = {
      &kFaulty, &Builtin::kManagedObject, kNoProperties, kFaultyMethods, nullptr, nullptr, nullptr, members};
   std::unique_ptr<ManagedObjectType> faulty(CreateManagedObjectType(record));
   // A managed type made by hand has to be linked explicitly, unlike a data-object type created
   // after start-up.
   LinkManagedObjectType(faulty.get());
   std::vector<const DataObjectType *> faults;
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { members[0]->GetFaults(faults); }, "test.LateFault");
   const DataTypeRecord late = {
      &kLateFault, &Builtin::kRuntimeFault, kNoProperties, nullptr, nullptr, nullptr, nullptr, &NoneSet,
      nullptr,     &NewLateFault,           nullptr,       0};
   std::unique_ptr<DataObjectType> lateType(CreateDataObjectType(&late));
   // The map finds the type by name from here on, so the same request now succeeds.
   GetTypeMap()->AddExtraType(lateType.get());
   members[0]->GetFaults(faults);
   // Exactly one entry also shows that the failed attempt added nothing to the list.
   ASSERT_EQ(faults.size(), 1u);
   EXPECT_EQ(faults[0], lateType.get());
   EXPECT_TRUE(lateType->IsA(GetRuntimeFaultType()));
   // The type is taken out of the map again, so later tests do not find it by name.
   GetTypeMap()->RemoveExtraType(lateType.get());
   EXPECT_EQ(faulty->GetBaseType(), GetManagedObjectType());
   // The version's index of wire names keeps registered types for the process, as with all types.
   lateType.release();
}

// The rule is enforced when the type is created, so a record with a writable property never
// becomes a managed type.
TEST(ManagedTypes, PropertiesMustBeReadOnly) {
   const ManagedTypeRecord record = {
      &kWritable, &Builtin::kManagedObject, kWritableProperties, kNoMethods, nullptr, nullptr, nullptr, nullptr};
   ExpectThrowMessage<Brask::TypeMismatchException>([&] { CreateManagedObjectType(record); },
                                                    "Managed properties must be read-only");
}

}  // namespace
}  // namespace Pektra
