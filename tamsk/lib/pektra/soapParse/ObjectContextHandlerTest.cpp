/*
 * Checks how the root object handler picks its version, reads the document element as an Any and
 * words its errors. The version tests go through VersionOf, which drives a handler directly
 * because they need its GetVersion afterwards; the others use ReadObject and look at the value.
 * Failure tests compare the complete message text, so a change to the wording or to the order of
 * the nested context blocks breaks them.
 */
#include "tamsk/lib/pektra/soapParse/ObjectContextHandler.h"

#include <gtest/gtest.h>

#include "demo/demoTypes.h"
#include "tamsk/lib/pektra/demoSampleTestSupport.h"
#include "tamsk/lib/pektra/soapParse/soapParseTestSupport.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {
namespace {

using Testing::Feed;
using Testing::Outcome;
using Testing::ReadObject;

const char kObjectBlock[] = "\n\nwhile parsing serialized object of type ";

// The version an int document chose, or null when it failed (messages then hold why).
const Version *VersionOf(const std::string &document, std::string &messages) {
   Brask::Ref<Any> value;
   MissingFieldList absent;
   ExpatDriver driver(8172, 0, 0);
   // The null version forces the lookup from the document, while the declared int type lets the
   // element go without an xsi:type.
   ObjectContextHandler root(nullptr, GetType<int32_t>(), &value, &absent, nullptr);
   driver.PushRootHandler(&root);
   Outcome outcome = Feed(driver, document);
   // Assigned rather than appended, so a caller can reuse one string for several documents.
   messages = outcome.messages;
   if (!outcome.ok) {
      return nullptr;
   }
   // Each document passed in must therefore hold 5. The fatal ASSERT macros can't be used here,
   // since they need a function that returns void.
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(value.GetPtr())->GetValue(), 5);
   return root.GetVersion();
}

// The namespace has no urn: prefix, so this read would fail if the handler looked at it in spite
// of the given version.
TEST(ObjectContextHandler, AGivenVersionIgnoresTheNamespace) {
   Brask::Ref<Any> value;
   Outcome outcome = ReadObject("<anything xmlns=\"http://example.com/plain\">5</anything>",
                                GetVersion("demo.version.version2"), GetType<int32_t>(), value);
   ASSERT_TRUE(outcome.ok) << outcome.messages;
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(value.GetPtr())->GetValue(), 5);
}

TEST(ObjectContextHandler, VersionFromVersionIdElseFromTheNamespace) {
   std::string messages;
   // The same namespace gives version1 alone and version2 with versionId 6.0, which shows that the
   // attribute wins and not merely that both routes agree.
   EXPECT_EQ(VersionOf("<obj xmlns=\"urn:tamsk25\">5</obj>", messages), GetVersion("demo.version.version1"));
   EXPECT_EQ(VersionOf("<obj xmlns=\"urn:tamsk25\" versionId=\"6.0\">5</obj>", messages),
             GetVersion("demo.version.version2"));
   // The element's own namespace is not looked at once versionId decided.
   EXPECT_EQ(VersionOf("<p:obj xmlns:p=\"urn:nothing\" xmlns:v=\"urn:tamsk25\" v:versionId=\"6.0\">5"
                       "</p:obj>",
                       messages),
             GetVersion("demo.version.version2"))
      << messages;
}

// The first and third documents fail on the attribute route, the second and fourth on the
// namespace route. The last two reasons tell the routes apart: an unknown versionId is reported as
// namespace/value, an unknown namespace in quotes.
TEST(ObjectContextHandler, VersionFailures) {
   const std::string block = std::string(kObjectBlock) + "int\nat line 1, column 0";
   struct Case {
      const char *document;
      std::string reason;
   } cases[] = {
      {"<obj versionId=\"6.0\">5</obj>", "\nnamespace \"\" for Version is expected to start with urn:"},
      {"<obj xmlns=\"http://example.com/x\">5</obj>",
       "\nnamespace \"http://example.com/x\" for Version is expected to start with urn:"},
      {"<obj xmlns=\"urn:tamsk25\" versionId=\"0.42\">5</obj>", "\nCannot find version for urn:tamsk25/0.42"},
      {"<obj xmlns=\"urn:nothing\">5</obj>", "\nCannot find version for \"urn:nothing\""},
   };
   for (const Case &c : cases) {
      std::string messages;
      EXPECT_EQ(VersionOf(c.document, messages), nullptr) << c.document;
      EXPECT_EQ(messages, c.reason + block) << c.document;
   }
}

TEST(ObjectContextHandler, TheDocumentElementIsReadAsAnAny) {
   const Version *v2 = GetVersion("demo.version.version2");
   Brask::Ref<Any> value;
   // With a null declared type the value's type comes from xsi:type alone.
   ASSERT_TRUE(ReadObject("<obj xsi:type=\"xsd:int\">7</obj>", v2, nullptr, value).ok);
   EXPECT_EQ(NarrowValue<Primitive<int32_t>>(value.GetPtr())->GetValue(), 7);

   // The handler replaces a null type by the Any type, hence "anyType" in the outer block. The Any
   // reader adds its own block first, so the messages run from the innermost context outwards.
   const std::string block = std::string(kObjectBlock) + "anyType\nat line 1, column 0";
   Outcome unknown = ReadObject("<obj xsi:type=\"Nope\">7</obj>", v2, nullptr, value);
   EXPECT_FALSE(unknown.ok);
   EXPECT_EQ(unknown.messages,
             "\nUnable to find specified dynamic type \"Nope\"\n\nerror parsing Any "
             "value\nat line 1, column 0" +
                block);
   // The same content reads well in VersionOf, where int is declared; here nothing names a type,
   // so it must fail.
   Outcome untyped = ReadObject("<obj>7</obj>", v2, nullptr, value);
   EXPECT_EQ(untyped.messages,
             "\nUnable to determine type of Any\n\nerror parsing Any value\nat line 1, column 0" + block);
}

// A stored widget with a value of every kind, in the form the SOAP value writer gives it, reads
// back equal to the object it was written from.
TEST(ObjectContextHandler, AValueOfEveryKindReadsBackEqual) {
   Brask::Ref<Demo::Widget> w = Pektra::Testing::FullWidget();

   // Both the version and the type have to come from the document, as the reads below pass null
   // for each. Some values are picked for their edges: 1099511627776 is 2^40 and needs more than
   // 32 bits, 0.5 and 2.25 are exact in binary so that equality holds, and the label needs its
   // entities resolved to "L & <x>".
   const std::string document =
      "<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:tamsk25\" versionId=\"6.0\" "
      "xsi:type=\"Widget\">\n"
      "   <flag>true</flag>\n   <small>-5</small>\n   <shortValue>300</shortValue>\n"
      "   <count>7</count>\n   <size>1099511627776</size>\n   <ratio>0.500000</ratio>\n"
      "   <weight>2.250000</weight>\n   <label>L &amp; &lt;x&gt;</label>\n"
      "   <created>2024-02-29T12:00:00.123Z</created>\n   <home>http://host-17.example/</home>\n"
      "   <blob>AQID</blob>\n   <typeName>Key</typeName>\n   <methodName>Rename_Task</methodName>\n"
      "   <path>a.b</path>\n   <color>blue</color>\n   <limit>5</limit>\n   <shade>green</shade>\n"
      "   <tags>a</tags>\n   <tags>b</tags>\n   <colors>red</colors>\n"
      "   <owner><key>k</key></owner>\n   <parts><key>p1</key><label>first</label></parts>\n"
      "   <partRef>p1</partRef>\n   <partRefs>p1</partRefs>\n"
      "   <extra xsi:type=\"xsd:int\">5</extra>\n   <host type=\"HostSystem\">host-1</host>\n"
      "   <hosts type=\"HostSystem\">host-1</hosts>\n"
      "   <hosts type=\"HostSystem\" serverGuid=\"guid-remote\">host-2</hosts>\n"
      "   <password>pw</password>\n"
      "   <lastError xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"Derived\"><code>3</code></fault>"
      "<localizedMessage>went wrong</localizedMessage></lastError>\n"
      "   <marked>11</marked>\n</obj>";
   Brask::Ref<Any> value;
   // Both chunk settings must produce the same object. The value left by the last round is used
   // again after the loop.
   for (size_t chunk : {size_t{0}, size_t{7}}) {
      Outcome outcome = ReadObject(document, nullptr, nullptr, value, nullptr, chunk);
      ASSERT_TRUE(outcome.ok) << outcome.messages;
      EXPECT_TRUE(AreEqual2(value.GetPtr(), w.GetPtr()));
   }
   // Guards against a comparison that would call any two widgets equal, which would make the
   // checks above pass for nothing.
   w->blob = Binary{1, 2};
   EXPECT_FALSE(AreEqual2(value.GetPtr(), w.GetPtr())) << "the comparison looks at every field";
}

}  // namespace
}  // namespace SoapParse
}  // namespace Pektra
