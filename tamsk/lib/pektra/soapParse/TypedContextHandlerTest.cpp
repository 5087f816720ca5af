/*
 * Checks the value handlers mostly end to end: a small document is parsed, then the resulting
 * value or the complete error text is compared. ReadValue serves the accepted texts, while
 * refusals are compared with a reason followed by the location lines from Trail. Some tests create
 * handlers themselves, to control chunk boundaries, to store into a data object or to look at what
 * the factory chose. Types and expected names come from the demo types, looked up mainly through
 * the version that V2 returns.
 */
#include "tamsk/lib/pektra/soapParse/TypedContextHandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "demo/demoTypes.h"
#include "tamsk/lib/pektra/soapParse/soapParseTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {
namespace {

using Testing::Outcome;
using Testing::ReadField;
using Testing::Wrap;

const Version *V2() { return GetVersion("demo.version.version2"); }

// The trail under a failed value element at column 3 inside the test wrapper.
std::string Trail(const std::string &typeName) {
   // Column 3 follows from the wrapper: "<w>" fills columns 0 to 2, so the value element starts at
   // 3. A document written by hand must keep that layout on its first line to use this trail.
   return "\n\nwhile parsing serialized value of type " + typeName +
          "\nat line 1, column 3\n\nwhile in test wrapper\nat line 1, column 0"
          "\n\nwhile in test root\nat line 1, column 0";
}

// A failed read is recorded without stopping the test, and T{} is returned so that no null value
// is dereferenced. Since T{} may equal the expected value, as with 0 for an empty int, the check
// of outcome.ok is what exposes such a failure.
template <class T>
T ReadValue(const std::string &text) {
   Brask::Ref<Any> value;
   Outcome outcome = ReadField(V2(), GetType<T>(), Wrap({text}), value);
   EXPECT_TRUE(outcome.ok) << "'" << text << "': " << outcome.messages;
   if (!outcome.ok || !value) {
      return T{};
   }
   return NarrowValue<Primitive<T>>(value.GetPtr())->GetValue();
}

// One row of the refusal table. The type selects the handler and also supplies the name that Trail
// puts after the reason.
struct Refusal {
   const Type *type;
   const char *text;
   const char *reason;  // %1 is the text
};

TEST(PrimitiveHandlers, AcceptedTexts) {
   EXPECT_TRUE(ReadValue<bool>("TRUE"));
   EXPECT_FALSE(ReadValue<bool>("False"));
   EXPECT_TRUE(ReadValue<bool>("1"));
   EXPECT_FALSE(ReadValue<bool>("0"));
   // The int conversion ignores surrounding blanks and takes empty or blank text as 0.
   EXPECT_EQ(ReadValue<int32_t>(" 42\n"), 42);
   EXPECT_EQ(ReadValue<int32_t>(""), 0);
   EXPECT_EQ(ReadValue<int32_t>("   "), 0);
   EXPECT_EQ(ReadValue<int32_t>("-2147483648"), INT32_MIN);
   EXPECT_EQ(ReadValue<int8_t>("-128"), -128);
   EXPECT_EQ(ReadValue<int16_t>("+32767"), 32767);
   // A lone sign leaves the digit loop with nothing to read, so the result stays 0.
   EXPECT_EQ(ReadValue<int64_t>("-"), 0);
   EXPECT_EQ(ReadValue<int64_t>(""), 0);
   // Both ends of the 64-bit range; one step further on either side is in the refusal table below.
   EXPECT_EQ(ReadValue<int64_t>("-9223372036854775808"), INT64_MIN);
   EXPECT_EQ(ReadValue<int64_t>("9223372036854775807"), INT64_MAX);
   EXPECT_EQ(ReadValue<float>("1e3"), 1000.0f);
   EXPECT_EQ(ReadValue<float>("-INF"), -std::numeric_limits<float>::infinity());
   EXPECT_TRUE(std::isnan(ReadValue<float>("NaN(1)")));
   EXPECT_EQ(ReadValue<double>("-0.25"), -0.25);
   // Strings keep every blank and line end, unlike the ints above.
   EXPECT_EQ(ReadValue<std::string>(" a  b\n"), " a  b\n");
   EXPECT_EQ(ReadValue<std::string>(""), "");
   // Uri and property path texts come back unchanged, even one that does not look like a URI.
   EXPECT_EQ(ReadValue<Uri>("not a uri at all").text, "not a uri at all");
   EXPECT_EQ(ReadValue<PropertyPath>("a.b[\"k\"]").text, "a.b[\"k\"]");
}

TEST(PrimitiveHandlers, RefusedTextsWithTheirMessages) {
   // Rows sit just past a rule where they can: " true" fits the five-character limit and fails in
   // Convert, while "falsey" is already stopped in OnCharacters, with the same wording.
   // 2147483648, 128 and -32769 are one beyond their type's range. "aGVsbG8" lacks the padding
   // that the accepted "aGVsbG8=" has.
   const Refusal refusals[] = {
      {GetType<bool>(), " true", "\nCannot parse \"%1\" as a bool value"},
      {GetType<bool>(), "yes", "\nCannot parse \"%1\" as a bool value"},
      {GetType<bool>(), "01", "\nCannot parse \"%1\" as a bool value"},
      {GetType<bool>(), "t", "\nCannot parse \"%1\" as a bool value"},
      {GetType<bool>(), "falsey", "\nCannot parse \"%1\" as a bool value"},
      {GetType<int32_t>(), "42 x", "\nCannot parse \"%1\" as an int value"},
      {GetType<int32_t>(), "12a", "\nCannot parse \"%1\" as an int value"},
      {GetType<int32_t>(), "0x10", "\nCannot parse \"%1\" as an int value"},
      {GetType<int32_t>(), "2147483648", "\nCannot parse \"%1\" as an int value"},
      {GetType<int8_t>(), "128", "\nCannot parse \"%1\" as a byte value"},
      {GetType<int16_t>(), "-32769", "\nCannot parse \"%1\" as a short value"},
      {GetType<int64_t>(), " 5", "\nCannot parse \"%1\" as a long value"},
      {GetType<int64_t>(), "9223372036854775808", "\nCannot parse \"%1\" as a long value"},
      {GetType<int64_t>(), "-9223372036854775809", "\nCannot parse \"%1\" as a long value"},
      {GetType<float>(), "1e3 ", "\nCannot parse \"%1\" as a float value"},
      {GetType<double>(), "", "\nCannot parse \"%1\" as a double value"},
      {GetType<Brask::DateTime>(), "2024-02-29 12:00:00", "\nCannot parse \"%1\" as a DateTime value"},
      {GetType<Brask::DateTime>(), "2024-02-29T12:00:00+0200", "\nCannot parse \"%1\" as a DateTime value"},
      {GetType<Binary>(), "aGVsbG8", "\nCannot parse \"%1\" as a Binary value"},
      {GetType<Binary>(), "aGV$bG8=", "\nCannot parse \"%1\" as a Binary value"},
   };
   for (const Refusal &r : refusals) {
      Brask::Ref<Any> value;
      Outcome outcome = ReadField(V2(), r.type, Wrap({r.text}), value);
      EXPECT_FALSE(outcome.ok) << r.text;
      // The whole text is compared, so a missing, doubled or reordered trail line fails as well as
      // a wrong reason.
      EXPECT_EQ(outcome.messages, Brask::FormatToString(r.reason, r.text) + Trail(r.type->GetName())) << r.text;
   }
}

// Calls the handler without a parser, so the chunk boundary is fixed and the refusal is seen
// before EndContext. No trail is expected, since AbortContext is not called.
TEST(PrimitiveHandlers, BoolFailsAsSoonAsItsTextIsTooLong) {
   BoolContextHandler handler(V2(), GetType<bool>(), false, nullptr);
   std::string messages;
   EXPECT_TRUE(handler.OnCharacters("fal", 3, messages));
   // 3 characters held plus 3 new ones exceed 5; the message must show both chunks joined.
   EXPECT_FALSE(handler.OnCharacters("sey", 3, messages));
   EXPECT_EQ(messages, "\nCannot parse \"falsey\" as a bool value");
}

TEST(PrimitiveHandlers, DateTimes) {
   auto utc = ReadValue<Brask::DateTime>("2024-02-29T12:00:00Z");
   EXPECT_EQ(utc.zoneOffset, 0);
   EXPECT_EQ(utc.hour, 12);
   EXPECT_EQ(utc.day, 29);
   auto local = ReadValue<Brask::DateTime>("2024-02-29T12:00:00");
   // Text without a zone: the expected offset is taken from Parse, so no particular local offset
   // is assumed.
   EXPECT_EQ(local.zoneOffset, Brask::DateTime::Parse("2024-02-29T12:00:00").zoneOffset);
   auto fine = ReadValue<Brask::DateTime>("2024-02-29T12:00:00.1234567+02:00");
   // Seven fraction digits split into 123 milliseconds and 456 microseconds; the seventh digit
   // appears in neither field.
   EXPECT_EQ(fine.milliseconds, 123);
   EXPECT_EQ(fine.microseconds, 456);
   EXPECT_EQ(fine.zoneOffset, Brask::DateTime::Parse("2024-02-29T12:00:00+02:00").zoneOffset);
   // Keeps the comparison above from passing merely because both offsets are 0.
   EXPECT_NE(fine.zoneOffset, 0);
}

TEST(PrimitiveHandlers, Base64) {
   const Binary hello = {'h', 'e', 'l', 'l', 'o'};
   EXPECT_EQ(ReadValue<Binary>("aGVsbG8="), hello);
   // A line end and a blank between groups do not change the decoded bytes.
   EXPECT_EQ(ReadValue<Binary>("aGVs\n bG8="), hello);
   EXPECT_EQ(ReadValue<Binary>(""), Binary{});
   // Too short for one group: not examined at all.
   EXPECT_EQ(ReadValue<Binary>("$$"), Binary{});
   // Three characters are still less than one group of four, so the read succeeds with an empty
   // value.
   EXPECT_EQ(ReadValue<Binary>("aGE"), Binary{});
}

TEST(PrimitiveHandlers, NamesAreTranslatedThroughTheVersion) {
   // The short name is replaced by the type's own name; the array name is handled the same way,
   // and names that are not found come back as written.
   EXPECT_EQ(ReadValue<TypeName>("Widget").text, "demo.Widget");
   EXPECT_EQ(ReadValue<TypeName>("ArrayOfWidget").text, GetType<Demo::Widget>()->GetArrayType()->GetName());
   EXPECT_EQ(ReadValue<TypeName>("NoSuchType").text, "NoSuchType");
   EXPECT_EQ(ReadValue<MethodName>("Rename_Task").text, "rename");
   EXPECT_EQ(ReadValue<MethodName>("NoSuchMethod").text, "NoSuchMethod");
}

TEST(PrimitiveHandlers, StringInAnyChunksIsTheirConcatenation) {
   const std::string document = Wrap({"one &amp; two"});
   // Moves the split through every position that leaves both parts non-empty, so it also falls
   // inside tags and inside "&amp;". Root handler and driver are new each time, so no text carries
   // over from the previous split.
   for (size_t offset = 1; offset < document.size(); ++offset) {
      Testing::FieldRootHandler root(V2(), GetType<std::string>());
      ExpatDriver driver(8172, 0, 0);
      driver.PushRootHandler(&root);
      ASSERT_TRUE(Testing::FeedSplit(driver, document, offset).ok);
      EXPECT_EQ(NarrowValue<Primitive<std::string>>(root.GetValue().GetPtr())->GetValue(), "one & two");
   }
}

TEST(PrimitiveHandlers, ArraysCollectEveryRepeatedElement) {
   Brask::Ref<Any> value;
   ASSERT_TRUE(ReadField(V2(), GetType<int32_t>()->GetArrayType(), Wrap({"1", " 2 ", "3"}), value).ok);
   // Also shows that the text is cleared between elements; otherwise the second item would be
   // built from "1 2 ".
   EXPECT_EQ(NarrowValue<Array<int32_t>>(value.GetPtr())->GetValues(), (std::vector<int32_t>{1, 2, 3}));

   ASSERT_TRUE(ReadField(V2(), GetType<Demo::Color>()->GetArrayType(), Wrap({"blue", "delete"}), value).ok);
   // The wire name "delete" is a C++ keyword, so the enumerator carries a trailing underscore.
   EXPECT_EQ(NarrowValue<Array<Demo::Color>>(value.GetPtr())->GetValues(),
             (std::vector<Demo::Color>{Demo::Color::blue, Demo::Color::delete_}));

   ASSERT_TRUE(ReadField(V2(), GetType<bool>()->GetArrayType(), "<w/>", value).ok);
   // The array is created by the handler, so without an element the result is null rather than an
   // empty array. The variable still held the colors from the read before, so this also shows that
   // the old value is replaced.
   EXPECT_EQ(value.GetPtr(), nullptr) << "no element, no handler";
}

TEST(PrimitiveHandlers, EnumerationNamesAreCaseSensitive) {
   const Type *color = GetType<Demo::Color>();
   Brask::Ref<Any> value;
   ASSERT_TRUE(ReadField(V2(), color, Wrap({"green"}), value).ok);
   EXPECT_EQ(static_cast<const EnumType *>(color)->GetValueNameOf(value.GetPtr()), "green");
   // Differs from the accepted name only in its first letter.
   Outcome outcome = ReadField(V2(), color, Wrap({"Green"}), value);
   EXPECT_FALSE(outcome.ok);
   EXPECT_EQ(outcome.messages,
             "\nError parsing string Green as enum type " + color->GetWsdlName() + Trail(color->GetName()));
}

TEST(PrimitiveHandlers, AttributesAreIgnoredAndChildElementsRefused) {
   Brask::Ref<Any> value;
   // The xsi:type attribute claims a string, yet the value is still read as the int that the
   // field's type asks for.
   ASSERT_TRUE(ReadField(V2(), GetType<int32_t>(),
                         "<w xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                         "<v xsi:type=\"xsd:string\">7</v></w>",
                         value)
                  .ok);
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(value.GetPtr())->GetValue(), 7);
   // The child element makes the read fail even though valid digits came before it.
   Outcome outcome = ReadField(V2(), GetType<int32_t>(), "<w><v>7<x/></v></w>", value);
   EXPECT_FALSE(outcome.ok);
   EXPECT_EQ(outcome.messages, "\nUnexpected element tag \"x\" seen" + Trail("int"));
}

TEST(PrimitiveHandlers, ValuesGoStraightIntoDataObjectFields) {
   Brask::Ref<DataObject> object;
   const DataObjectType *widgetType = GetDataObjectType<Demo::Widget>();
   widgetType->CreateInstance(object);
   auto *widget = static_cast<Demo::Widget *>(object.GetPtr());
   // Each initializer_list only refers to its strings. They live as long as the stores array
   // because it is initialized directly from braces; a Store copied somewhere longer-lived would
   // dangle.
   struct Store {
      const char *field;
      const Type *type;
      std::initializer_list<std::string> texts;
   } stores[] = {
      {"count", GetType<int32_t>(), {"17"}},
      {"color", GetType<Demo::Color>(), {"blue"}},
      {"tags", GetType<std::string>()->GetArrayType(), {"a", "b"}},
      {"colors", GetType<Demo::Color>()->GetArrayType(), {"red", "green"}},
      {"typeName", GetType<TypeName>(), {"Key"}},
      {"limit", GetType<int32_t>(), {"5"}},
   };
   for (const Store &s : stores) {
      Testing::FieldRootHandler root(V2(), s.type);
      ExpatDriver driver(8172, 0, 0);
      driver.PushRootHandler(&root);
      ASSERT_TRUE(Testing::Feed(driver, Wrap(s.texts)).ok) << s.field;
      // SetField writes into the object itself, so the checks after the loop read plain members
      // instead of boxed values. The rows cover single values, enum names and both kinds of array.
      EXPECT_TRUE(root.GetField()->SetField(widget, widgetType->FindProperty(s.field))) << s.field;
   }
   EXPECT_EQ(widget->count, 17);
   EXPECT_EQ(widget->color, Demo::Color::blue);
   EXPECT_EQ(widget->tags->GetValues(), (std::vector<std::string>{"a", "b"}));
   EXPECT_EQ(widget->colors->GetValues(), (std::vector<Demo::Color>{Demo::Color::red, Demo::Color::green}));
   // The name was translated before it was stored, from "Key" to "demo.Key".
   EXPECT_EQ(widget->typeName.text, "demo.Key");
   // An optional field is filled by the ordinary int handler.
   EXPECT_EQ(widget->limit, Optional<int32_t>(5));
}

TEST(HandlerFactory, KindsArraysAndDynamicTypes) {
   std::unique_ptr<TypedContextHandler> strings(
      CreateContextHandler(V2(), GetType<std::string>()->GetArrayType(), false, nullptr, nullptr));
   // The handler is chosen by the element type; being an array shows only in IsArrayHandler, and
   // GetStaticType gives the element type.
   ASSERT_NE(dynamic_cast<StringContextHandler *>(strings.get()), nullptr);
   EXPECT_TRUE(strings->IsArrayHandler());
   EXPECT_EQ(strings->GetStaticType(), GetType<std::string>());
   // An array of arrays has no handler, so a caller of the factory must be ready for null.
   EXPECT_EQ(CreateContextHandler(V2(), GetType<int32_t>()->GetArrayType()->GetArrayType(), false, nullptr, nullptr),
             nullptr);

   // Shared by all the lookups, so the check for an empty string after them proves that no
   // successful one wrote a message.
   std::string messages;
   for (const char *name : {"demo.version.version0", "demo.version.version2"}) {
      EXPECT_EQ(FindDynamicType(GetVersion(name), "LocalizedMethodFault", messages), GetMethodFaultType());
      EXPECT_EQ(FindDynamicType(GetVersion(name), "anyURI", messages), GetType<Uri>());
   }
   EXPECT_EQ(FindDynamicType(V2(), "ArrayOfKey", messages), GetType<Demo::Key>()->GetArrayType());
   EXPECT_EQ(messages, "");
   // An unknown name gives null together with a message, and only the caller can turn that into a
   // failure.
   EXPECT_EQ(FindDynamicType(V2(), "Nope", messages), nullptr);
   EXPECT_EQ(messages, "\nUnable to find specified dynamic type \"Nope\"");
}

}  // namespace
}  // namespace SoapParse
}  // namespace Pektra
