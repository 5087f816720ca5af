/*
 * Checks the handlers mostly by reading small documents through the test reader, and in a few
 * cases by calling a handler directly. ReadAs and Failure run a document and return the typed
 * value or the messages, while Field and WidgetFields build the input. Failure tests compare
 * messages together with the trail that AbortContext leaves, so the trail helpers must agree with
 * both the wording in the handlers and the column positions in the documents. Versions 1 and 2
 * differ in the widget's marked field.
 */
#include "tamsk/lib/pektra/soapParse/StructuredContextHandlers.h"

#include <gtest/gtest.h>

#include "demo/demoTypes.h"
#include "tamsk/lib/pektra/soapParse/soapParseTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {
namespace {

using Testing::Outcome;
using Testing::ReadField;
using Testing::ReadObject;

const Version *V1() { return GetVersion("demo.version.version1"); }
const Version *V2() { return GetVersion("demo.version.version2"); }

// Starts with a space so that it can directly follow an element name.
const char kXsi[] = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// The required fields of a widget in version 2, in property order; middle goes between the
// last required array and the version-2 field.
std::string WidgetFields(const std::string &middle = "", const std::string &tail = "<marked>7</marked>") {
   return "<flag>true</flag><small>-1</small><shortValue>2</shortValue><count>3</count>"
          "<size>4</size><ratio>0.5</ratio><weight>1.5</weight><label>L</label>"
          "<created>2024-02-29T12:00:00Z</created><typeName>Key</typeName>"
          "<methodName>Rename_Task</methodName><path>a.b</path><color>red</color><tags>t1</tags>"
          "<parts><key>p1</key></parts>" +
          middle + tail;
}

// A document whose element v is one value of the field type.
std::string Field(const std::string &attributes, const std::string &content) {
   // The attributes are pasted right after the name v, so a non-empty string must begin with a
   // space.
   return std::string("<w") + kXsi + "><v" + attributes + ">" + content + "</v></w>";
}

// The trail of a data object read as the test field (element v at column 3 after the xsi
// declaration).
std::string ObjectTrail(const std::string &typeName) {
   // The declaration is 54 characters long, and sizeof also counts the terminating null, hence the
   // -1. The element v follows "<w", the declaration and ">", which puts it at column 3 + 54 = 57,
   // counted from 0.
   return "\n\nwhile parsing serialized DataObject of type " + typeName + "\nat line 1, column " +
          std::to_string(3 + sizeof kXsi - 1) +
          "\n\nwhile in test wrapper\nat line 1, column 0\n\nwhile in test root\nat line 1, column 0";
}

// The trail when the failure came while a property element was pending.
std::string PropertyTrail(const std::string &field, const std::string &fieldType, const std::string &typeName) {
   // The property line ends with a line break of its own, so one of the two that open the object
   // trail is cut off.
   return "\n\nwhile parsing property \"" + field + "\" of static type " + fieldType + "\n" +
          ObjectTrail(typeName).substr(1);
}

template <class T>
Brask::Ref<T> ReadAs(const Version *version, const Type *type, const std::string &document) {
   Brask::Ref<Any> value;
   Outcome outcome = ReadField(version, type, document, value);
   EXPECT_TRUE(outcome.ok) << outcome.messages;
   // A failed read is recorded by the expectation and gives a null reference, so callers assert
   // the result before they use it.
   return Brask::Ref<T>(outcome.ok ? NarrowValue<T>(value.GetPtr()) : nullptr);
}

std::string Failure(const Version *version, const Type *type, const std::string &document) {
   Brask::Ref<Any> value;
   Outcome outcome = ReadField(version, type, document, value);
   // Prints the document when a read succeeds against expectation, which tells apart the cases of
   // a loop.
   EXPECT_FALSE(outcome.ok) << document;
   return outcome.messages;
}

TEST(DataObjectHandler, PropertiesInDeclarationOrder) {
   auto key = ReadAs<Demo::Key>(V2(), GetType<Demo::Key>(), Field("", "<key>k1</key><label>L</label>"));
   ASSERT_TRUE(key);
   EXPECT_EQ(key->key, "k1");
   EXPECT_EQ(key->label, Optional<std::string>("L"));
   key = ReadAs<Demo::Key>(V2(), GetType<Demo::Key>(), Field("", "<key>k2</key>"));
   ASSERT_TRUE(key);
   EXPECT_FALSE(key->label.isSet);

   auto widget = ReadAs<Demo::Widget>(V2(), GetType<Demo::Widget>(), Field("", WidgetFields()));
   ASSERT_TRUE(widget);
   EXPECT_TRUE(widget->flag);
   EXPECT_EQ(widget->small, -1);
   // The document carries the names used on the wire and the fields hold the resolved ones: Key
   // becomes demo.Key, and Rename_Task becomes rename.
   EXPECT_EQ(widget->typeName.text, "demo.Key");
   EXPECT_EQ(widget->methodName.text, "rename");
   EXPECT_EQ(widget->parts->GetLength(), 1u);
   EXPECT_EQ(widget->parts->Get(0)->key, "p1");
   EXPECT_EQ(widget->marked, 7);
}

TEST(DataObjectHandler, OrderAndPresenceFailures) {
   const Type *key = GetType<Demo::Key>();
   const Type *tag = GetType<Demo::Tag>();
   const Type *slot = GetType<Demo::Slot>();
   // The search for label stops at key, which is required and not yet given, so the message speaks
   // of the missing property and not of a misplaced one.
   EXPECT_EQ(Failure(V2(), key, Field("", "<label>L</label><key>k</key>")),
             "\nRequired property key is missing from data object of type Key" + ObjectTrail("demo.Key"));
   // A property once passed is never returned to.
   EXPECT_EQ(Failure(V2(), tag, Field("", "<value>1</value><key>k</key>")),
             "\nUnexpected element tag \"key\" seen" + ObjectTrail("demo.Tag"));
   // The end of the object reports every gap, whereas a search stops at the first.
   EXPECT_EQ(Failure(V2(), slot, Field("", "")),
             "\nRequired property key is missing from data object of type Slot"
             "\nRequired property value is missing from data object of type Slot" +
                ObjectTrail("demo.Slot"));
   // The repeated property's child is still pending at the failure, so the trail has a property
   // line.
   EXPECT_EQ(Failure(V2(), key, Field("", "<key>a</key><key>b</key>")),
             "\nSingle property key provided multiple times" + PropertyTrail("key", "string", "demo.Key"));
   // Here the value of key was stored and its child released before the search failed, so the
   // trail names only the object.
   EXPECT_EQ(Failure(V2(), key, Field("", "<key>a</key><nothing/>")),
             "\nUnexpected element tag \"nothing\" seen" + ObjectTrail("demo.Key"));
}

TEST(DataObjectHandler, ArrayPropertiesAreRepeatedElementsInOneRun) {
   auto widget = ReadAs<Demo::Widget>(V2(), GetType<Demo::Widget>(),
                                      Field("", WidgetFields("", "<marked>7</marked>")
                                                   .replace(WidgetFields().find("<tags>t1</tags>"), 15,
                                                            "<tags>t1</tags><tags>t2</tags><tags>t3</tags>")));
   ASSERT_TRUE(widget);
   EXPECT_EQ(widget->tags->GetValues(), (std::vector<std::string>{"t1", "t2", "t3"}));

   std::string interrupted = WidgetFields();
   // The text <tags>t1</tags> is 15 characters long. The second run of tags is searched for from
   // behind colors, where no property of that name is left.
   interrupted.replace(interrupted.find("<tags>t1</tags>"), 15, "<tags>t1</tags><colors>red</colors><tags>t2</tags>");
   // The required array "parts" may be empty; the next required field is what is missing.
   EXPECT_EQ(Failure(V2(), GetType<Demo::Widget>(), Field("", interrupted)),
             "\nRequired property marked is missing from data object of type Widget" + ObjectTrail("demo.Widget"));
}

TEST(DataObjectHandler, LeadingDynamicTypeElementsAreSkipped) {
   const Type *key = GetType<Demo::Key>();
   // Both skipped elements leave the index at 0, so key is still found as the first property.
   auto read = ReadAs<Demo::Key>(V2(), key, Field("", "<dynamicType>x</dynamicType><dynamicType/><key>k</key>"));
   ASSERT_TRUE(read);
   EXPECT_EQ(read->key, "k");
   // Once key is stored, dynamicType is an ordinary name that matches no property.
   EXPECT_EQ(Failure(V2(), key, Field("", "<key>k</key><dynamicType/>")),
             "\nUnexpected element tag \"dynamicType\" seen" + ObjectTrail("demo.Key"));
   // The skipped element starts at column 60: 57 for v plus 3 for "<v>". Its handler adds no text
   // to the trail, and the data object names key because the index still points at the first
   // property.
   EXPECT_EQ(Failure(V2(), key, Field("", "<dynamicType><x/></dynamicType><key>k</key>")),
             "\nUnexpected element tag \"x\" seen\n\nat line 1, column " + std::to_string(6 + sizeof kXsi - 1) +
                PropertyTrail("key", "string", "demo.Key"));
   // A type without properties refuses the tag before the dynamicType rule is reached; this
   // message has no leading line break.
   EXPECT_EQ(Failure(V2(), GetType<DynamicData>(), Field("", "<dynamicType/>")),
             "Tag dynamicType seen with no more properties expected." + ObjectTrail("pektl.DynamicData"));
}

TEST(DataObjectHandler, XsiTypeChoosesASubtypeOnly) {
   const Type *widget = GetType<Demo::Widget>();
   Brask::Ref<Any> value;
   // The prefix p is declared nowhere, as only the local part of the type name counts. The
   // gadget's own serial follows the properties of the widget.
   ASSERT_TRUE(ReadField(V2(), widget,
                         Field(" xsi:type=\"p:Gadget\"", WidgetFields("", "<marked>7</marked><serial>9</serial>")),
                         value)
                  .ok);
   auto *gadget = NarrowValue<Demo::Gadget>(value.GetPtr());
   EXPECT_EQ(gadget->serial, 9);

   // The trail names demo.Key because the requested type is taken over before the subtype check.
   // The next two cases fail earlier and still name demo.Widget.
   EXPECT_EQ(Failure(V2(), widget, Field(" xsi:type=\"Key\"", "")),
             "\nSpecified dynamic type Key is not a Widget." + ObjectTrail("demo.Key"));
   EXPECT_EQ(Failure(V2(), widget, Field(" xsi:type=\"Color\"", "")),
             "\nSpecified dynamic type Color is not a DataObject type." + ObjectTrail("demo.Widget"));
   // Two messages appear, one from the lookup and one from the check of its result.
   EXPECT_EQ(Failure(V2(), widget, Field(" xsi:type=\"Nope\"", "")),
             "\nUnable to find specified dynamic type \"Nope\"\nSpecified dynamic type Nope is not a "
             "DataObject type." +
                ObjectTrail("demo.Widget"));

   // Each array element has its own xsi:type; one without is the declared type again.
   std::string document = std::string("<w") + kXsi + "><v xsi:type=\"Gadget\">" +
                          WidgetFields("", "<marked>7</marked><serial>1</serial>") + "</v><v>" + WidgetFields() +
                          "</v></w>";
   ASSERT_TRUE(ReadField(V2(), widget->GetArrayType(), document, value).ok);
   auto *array = NarrowValue<DataArrayBase>(value.GetPtr());
   ASSERT_EQ(array->GetLength(), 2u);
   EXPECT_EQ(array->GetAt(0)->GetType(), GetType<Demo::Gadget>());
   EXPECT_EQ(array->GetAt(1)->GetType(), widget);
}

TEST(DataObjectHandler, FieldsTheVersionLacksAreRecordedNotRequired) {
   MissingFieldList absent;
   Brask::Ref<Any> value;
   // The empty tail leaves out marked, which version 1 does not have.
   Outcome outcome = ReadObject(std::string("<obj") + kXsi + " xsi:type=\"Widget\">" + WidgetFields("", "") + "</obj>",
                                V1(), nullptr, value, &absent);
   ASSERT_TRUE(outcome.ok) << outcome.messages;
   ASSERT_EQ(absent.size(), 1u);
   EXPECT_EQ(absent[0].field->GetName(), "marked");
   // The entry refers to the very object that is returned, not to a copy.
   EXPECT_EQ(absent[0].object.GetPtr(), value.GetPtr());
   // The same in version 2 is a missing property.
   EXPECT_FALSE(ReadObject(std::string("<obj") + kXsi + " xsi:type=\"Widget\">" + WidgetFields("", "") + "</obj>", V2(),
                           nullptr, value)
                   .ok);
}

TEST(AnyHandler, TypeFromXsiType) {
   // The prefix is not declared anywhere and is ignored, as it is for data objects.
   auto widget = ReadAs<Demo::Widget>(V2(), GetType<Demo::Widget>(),
                                      Field("", WidgetFields("<extra xsi:type=\"undeclared:int\">5</extra>")));
   ASSERT_TRUE(widget);
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(widget->extra.GetPtr())->GetValue(), 5);

   // The items have different names and a line break between them; neither affects the resulting
   // array.
   widget =
      ReadAs<Demo::Widget>(V2(), GetType<Demo::Widget>(),
                           Field("", WidgetFields("<extra xsi:type=\"ArrayOfString\"><a>x</a>\n<b>y</b></extra>")));
   ASSERT_TRUE(widget);
   EXPECT_EQ(NarrowValue<Array<std::string>>(widget->extra.GetPtr())->GetValues(),
             (std::vector<std::string>{"x", "y"}));

   std::string failed = Failure(V2(), GetType<Demo::Widget>(), Field("", WidgetFields("<extra>5</extra>")));
   // Position 0 means that the cause comes first, followed by the trail from the inside out.
   EXPECT_EQ(failed.find("\nUnable to determine type of Any\n\nerror parsing Any value\nat line 1"), 0u) << failed;
   EXPECT_NE(failed.find("\n\nwhile parsing property \"extra\" of static type anyType\n"), std::string::npos);

   // An array of Any values: each element typed by itself.
   Brask::Ref<Any> value;
   ASSERT_TRUE(
      ReadField(V2(), GetAnyType()->GetArrayType(),
                std::string("<w") + kXsi + "><v xsi:type=\"xsd:int\">1</v><v xsi:type=\"xsd:string\">s</v></w>", value)
         .ok);
   auto *anys = NarrowValue<DataArray<Any>>(value.GetPtr());
   ASSERT_EQ(anys->GetLength(), 2u);
   EXPECT_EQ(NarrowValue<Primitive<std::string>>(anys->GetAt(1))->GetValue(), "s");
}

TEST(FaultHandler, FaultAndLocalizedMessage) {
   // The xsi:type on lastError only has to name the wrapper, while the one on fault selects
   // Derived. The message text ends up in the fault's own msg.
   auto widget = ReadAs<Demo::Widget>(
      V2(), GetType<Demo::Widget>(),
      Field("", WidgetFields("<lastError xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"Derived\">"
                             "<code>3</code></fault><localizedMessage>went wrong</localizedMessage>"
                             "</lastError>")));
   ASSERT_TRUE(widget);
   auto *fault = NarrowValue<Demo::Fault::Derived>(widget->lastError.GetPtr());
   EXPECT_EQ(fault->code, 3);
   EXPECT_EQ(fault->msg, "went wrong");

   // Covers a message without a fault, a repeated fault and an unknown tag. Each must begin with
   // its cause and mention the fault further on.
   for (const char *content : {"<localizedMessage>m</localizedMessage>", "<fault/><fault/>", "<other/>"}) {
      std::string failed = Failure(V2(), GetType<Demo::Widget>(),
                                   Field("", WidgetFields(std::string("<lastError>") + content + "</lastError>")));
      EXPECT_NE(failed.find("\nwhile processing MethodFault"), std::string::npos) << failed;
      if (std::string(content) == "<other/>") {
         EXPECT_EQ(failed.find("\nUnexpected element tag \"other\" seen"), 0u);
      } else if (std::string(content) == "<fault/><fault/>") {
         EXPECT_EQ(failed.find("\nmultiple <fault> tags seen"), 0u);
      } else {
         EXPECT_EQ(failed.find("\nrequired <fault> tag not seen"), 0u);
      }
   }
   // Called directly, without defaults or a list of absent fields, since OnAttribute uses neither.
   FaultContextHandler handler(V2(), GetMethodFaultType(), false, nullptr, nullptr);
   std::string messages;
   EXPECT_TRUE(handler.OnAttribute("x:type", kXsiNamespace, "type", "y:LocalizedMethodFault", messages));
   // Only the local part is compared, but the message quotes the whole value with its prefix.
   EXPECT_FALSE(handler.OnAttribute("x:type", kXsiNamespace, "type", "y:MethodFault", messages));
   EXPECT_EQ(messages,
             "\nvalue of attribute x:type, if present, should be \"LocalizedMethodFault\" rather "
             "than \"y:MethodFault\"");
}

TEST(MoRefHandler, TypesAndServerGuids) {
   MoRef::SetOwnServerGuid("guid-own");
   auto ref = ReadAs<MoRef>(V2(), GetMoRefType(), Field("", "obj-1"));
   ASSERT_TRUE(ref);
   // Without a type attribute the reference has the general managed-object type.
   EXPECT_EQ(ref->GetObjectType(), GetManagedObjectType());
   EXPECT_EQ(ref->GetId(), "obj-1");
   auto typed = ReadAs<MoRef>(V2(), GetMoRefType(), Field(" type=\"HostSystem\"", "host-17"));
   ASSERT_TRUE(typed);
   EXPECT_EQ(typed->GetObjectType(), GetType<Demo::HostSystem>());
   auto own = ReadAs<MoRef>(V2(), GetMoRefType(), Field(" serverGuid=\"guid-own\"", "obj-1"));
   // Naming the own server gives the same object as leaving the attribute out, so the pointers can
   // be compared.
   EXPECT_EQ(own.GetPtr(), ref.GetPtr());

   EXPECT_EQ(Failure(V2(), GetMoRefType(), Field(" type=\"Key\"", "k"))
                .find("\nAttribute \"type\" with value \"Key\" does not refer to a ManagedObjectType"),
             0u);
   // The trail names the general type because a rejected attribute does not change the type held
   // by the handler.
   EXPECT_EQ(Failure(V2(), GetMoRefType(), Field(" type=\"Nope\"", "k"))
                .find("\nError processing attribute \"type\" with value \"Nope\"\n\nwhile parsing MoRef for "
                      "ManagedObject of type pektl.ManagedObject"),
             0u);

   Brask::Ref<Any> value;
   ASSERT_TRUE(ReadField(V2(), GetMoRefType()->GetArrayType(),
                         "<w><v type=\"HostSystem\" serverGuid=\"guid-17\">h1</v><v>h2</v></w>", value)
                  .ok);
   auto *refs = NarrowValue<DataArray<MoRef>>(value.GetPtr());
   ASSERT_EQ(refs->GetLength(), 2u);
   EXPECT_EQ(refs->Get(0)->GetServerGuid(), "guid-17");
   EXPECT_EQ(refs->Get(0)->GetObjectType(), GetType<Demo::HostSystem>());
   // The second element has neither attribute, so nothing of the first may remain: its guid is
   // empty and its type is the general one.
   EXPECT_EQ(refs->Get(1)->GetServerGuid(), "");
   EXPECT_EQ(refs->Get(1)->GetObjectType(), GetManagedObjectType());
}

TEST(MoRefHandler, DefaultServerGuidAppliesOnlyWithoutAnAttribute) {
   // The first member marks the default as set; with it unset, the first case would get an empty
   // guid.
   MoRefDefaults defaults{1, "guid-remote"};
   for (auto [attributes, guid] :
        {std::pair<const char *, const char *>{"", "guid-remote"}, {" serverGuid=\"guid-9\"", "guid-9"}}) {
      MoRefContextHandler handler(V2(), GetMoRefType(), false, nullptr, &defaults);
      std::string messages;
      if (*attributes) {
         ASSERT_TRUE(handler.OnAttribute("serverGuid", "", "serverGuid", "guid-9", messages));
      }
      // The length 5 covers all of "vm-42".
      ASSERT_TRUE(handler.OnCharacters("vm-42", 5, messages));
      ASSERT_TRUE(handler.EndContext(messages));
      Brask::Ref<Any> value;
      handler.GetValue(value);
      EXPECT_EQ(NarrowValue<MoRef>(value.GetPtr())->GetServerGuid(), guid);
   }
}

}  // namespace
}  // namespace SoapParse
}  // namespace Pektra
