/*
 * Feeds small fault elements to ReadSoapFault and checks the typed fault or the exception that
 * comes out. One test takes its input from a real activation response, so writer and reader are
 * checked against each other; the others use handwritten XML. FaultXml wraps the inner text in a
 * fault element and Read supplies the fixed endpoint and method. The last test covers the element
 * text helpers that the reader builds on.
 */
#include "tamsk/lib/pektra/soapFaultReader.h"

#include <gtest/gtest.h>

#include "demo/demoTypes.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/demoSampleTestSupport.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/soapBinding.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

const Version *V2() { return GetVersion("demo.version.version2"); }

// The fault element of text, kept alive with its document.
struct FaultXml {
   Brask::Ref<Brask::Xml::Document> document;
   // The wrapper declares the soapenv and xsi prefixes, so the inner text can use xsi:type and
   // xsi:nil without declaring them.
   explicit FaultXml(const std::string &inner)
       : document(Testing::ParseTree("<soapenv:Fault xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" " +
                                     std::string(Testing::kXsiDeclaration) + ">" + inner + "</soapenv:Fault>")) {}
   const Brask::Xml::ElementNode &Element() const { return *document->GetRootElement(); }
};

// The fixed "srv" and "Op" are what the expected messages below contain.
Brask::Ref<MethodFault> Read(const FaultXml &fault) {
   Brask::Ref<MethodFault> out;
   ReadSoapFault(fault.Element(), V2(), out, "srv", "Op");
   return out;
}

TEST(SoapFaults, AnActivationResponsesFaultReadsBackEqual) {
   Brask::Ref<Testing::FakeReply> reply(new Testing::FakeReply());
   Brask::Ref<SoapActivationResponseImpl> response(
      new SoapActivationResponseImpl(V2(), reply.GetPtr(), Brask::Service::GetDefaultLogger(), nullptr, nullptr, ""));
   Brask::Ref<Fault::InvalidArgument> sent(new Fault::InvalidArgument());
   sent->invalidProperty = PropertyPath("vm-42");
   sent->msg = "bad";
   response->SetFault(sent.GetPtr());

   // Takes the text between the first '>' and the last closing fault tag, to be wrapped again by
   // FaultXml. For "<F>ab</F>" the positions are 2 and 5, so the length is 5 - 2 - 1 = 2, which is
   // "ab".
   Brask::Ref<MethodFault> read = Read(FaultXml(reply->body.substr(
      reply->body.find('>') + 1, reply->body.rfind("</soapenv:Fault>") - reply->body.find('>') - 1)));
   ASSERT_TRUE(read);
   // Equal but for the message text, which is not on the wire.
   Brask::Ref<Fault::InvalidArgument> expected(static_cast<Fault::InvalidArgument *>(sent->Clone()));
   // The reader builds its own message, so it is copied over to let the comparison cover the
   // remaining fields.
   expected->msg = read->msg;
   EXPECT_TRUE(expected->_IsEqual(read.GetPtr(), false)) << reply->body;
   EXPECT_EQ(read->msg, "Received SOAP response fault from [srv]: Op\nbad");
   EXPECT_EQ(Read(FaultXml("<detail><InvalidArgumentFault xsi:type=\"InvalidArgument\"/></detail>"))->msg,
             "Received SOAP response fault from [srv]: Op\n")
      << "no fault string";
}

TEST(SoapFaults, VersionMismatchOnlyByItsExactCode) {
   // The same readable detail is used in both cases, so the fault code alone decides the outcome.
   const std::string detail = "<detail><InvalidArgumentFault xsi:type=\"InvalidArgument\"/></detail>";
   ExpectThrowMessage<Brask::NotSupportedVersionException>(
      [&] {
         Read(
            FaultXml("<faultcode>VersionMismatchFaultCode</faultcode><faultstring>no 9.9 here</faultstring>" + detail));
      },
      "no 9.9 here");
   EXPECT_TRUE(Read(FaultXml("<faultcode>soapenv:VersionMismatchFaultCode</faultcode>" + detail)));
}

TEST(SoapFaults, UnreadableDetailsLeaveTheReferenceAlone) {
   struct Case {
      const char *what;
      std::string inner;
   } cases[] = {
      {"no detail", "<faultstring>x</faultstring>"},
      {"text only", "<detail>text</detail>"},
      {"only a nil element", "<detail><InvalidArgumentFault xsi:nil=\"true\"/></detail>"},
      {"the bare suffix", "<detail><Fault/></detail>"},
   };
   // A fault that is already set, so a reference that was cleared on failure would be noticed as
   // well as one that was replaced.
   Brask::Ref<MethodFault> kept(new Fault::NotSupported());
   for (const Case &c : cases) {
      Brask::Ref<MethodFault> out = kept;
      try {
         // The temporary FaultXml lives until the end of the full expression, so the element stays
         // valid for the whole call.
         ReadSoapFault(FaultXml(c.inner).Element(), V2(), out, "srv", "Op");
         ADD_FAILURE() << c.what;
      } catch (const MethodFault::Exception &e) {
         auto *error = dynamic_cast<Fault::SystemError *>(e.GetFault());
         ASSERT_NE(error, nullptr) << c.what;
         EXPECT_EQ(error->reason, "invalid response") << c.what;
      }
      EXPECT_EQ(out, kept) << c.what;
   }
   // A nil first element is skipped for the next one.
   EXPECT_TRUE(
      Read(FaultXml("<detail><AFault xsi:nil=\"true\"/><InvalidArgumentFault xsi:type=\"InvalidArgument\"/>"
                    "</detail>")));
   // "XFault" looks for a type "X", and the lookup's failure passes.
   Brask::Ref<MethodFault> out = kept;
   EXPECT_THROW(ReadSoapFault(FaultXml("<detail><XFault/></detail>").Element(), V2(), out, "srv", "Op"),
                Brask::NotFoundException);
   EXPECT_EQ(out, kept);
   // A value that is no fault.
   EXPECT_THROW(ReadSoapFault(FaultXml("<detail><KeyFault xsi:type=\"Key\"><key>k</key></KeyFault></detail>").Element(),
                              V2(), out, "srv", "Op"),
                Brask::TypeMismatchException);
   // "KeyFault" leads to the type "Key" and the value is read, but narrowing it to a method fault
   // throws before the reference is assigned.
   EXPECT_EQ(out, kept);
}

TEST(SoapFaults, ElementTextReaders) {
   FaultXml texts("<a><!-- note -->text</a><b>plain</b>");
   const Brask::Xml::ElementNode &root = texts.Element();
   EXPECT_EQ(GetChildElementText(root, "a"), "") << "a comment comes first";
   // GetElementText passes over the comment to the text behind it, while GetChildElementText above
   // gives an empty string for the same element.
   EXPECT_EQ(GetElementText(*root.FindChildElement("a")), "text");
   EXPECT_EQ(GetChildElementText(root, "b"), "plain");
   // A missing child reads as empty text, which is why ReadSoapFault accepts faults without a
   // fault string or a fault code.
   EXPECT_EQ(GetChildElementText(root, "none"), "");

   FaultXml values("<p:i xmlns:p=\"urn:p\"></p:i><p:b xmlns:p=\"urn:p\">$$</p:b><n>128</n>");
   const Brask::Xml::ElementNode &v = values.Element();
   EXPECT_EQ(ReadPrimitive<int64_t>(*v.FindChildElement("i")), 0) << "empty text";
   // "$$" is not valid base64. The child is looked up by its local name "b", but the error names
   // it with its prefix.
   ExpectThrowMessage<Brask::InvalidArgumentException>([&] { ReadPrimitive<Binary>(*v.FindChildElement("b")); }, "p:b");
   // 128 is one more than an int8_t can hold.
   EXPECT_THROW(ReadPrimitive<int8_t>(*v.FindChildElement("n")), Brask::NumberRangeException);
   // Booleans are read strictly: a leading space is not trimmed, and empty text is an error,
   // although it gives 0 for the integer above.
   for (const char *word : {"yes", " true", ""}) {
      FaultXml one(std::string("<w>") + word + "</w>");
      EXPECT_THROW(ReadPrimitive<bool>(*one.Element().FindChildElement("w")), Brask::TypeMismatchException) << word;
   }
}

}  // namespace
}  // namespace Pektra
