/*
 * Builds envelopes, signs them through RequestSigner and checks the result both as a parsed tree
 * and with the xmlsec1 command line tool. The fixture produces a realistic request through the
 * real header writer, while the error cases use small handwritten envelopes. One signer is also
 * shared by two threads. Running the tests needs xmlsec1 on the path and a writable temporary
 * directory.
 */
#include "tamsk/lib/pektra/requestSigner.h"

#include <fstream>
#include <thread>
#include <unistd.h>

#include "tamsk/lib/brask/http/httpTestSupport.h"
#include "tamsk/lib/brask/xmlsec/signature.h"
#include "tamsk/lib/brask/xmlsec/signatureContext.h"
#include "tamsk/lib/brask/xmlsec/xmlsecTestSupport.h"
#include "tamsk/lib/pektra/pektraTestSupport.h"
#include "tamsk/lib/pektra/soapHeader.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace {

class RequestSigning : public RavikTest::SigningTest {
protected:
   // The envelope as the request writer buffers it: the header of a signed call, then the body.
   std::string Buffered(const std::string &body = "<PowerOnVM xmlns=\"urn:tamsk25\">vm-42</PowerOnVM>") {
      // The holder-of-key token and the signing key go into the context before WriteSoapHeader
      // runs, since the header is written from that context. The assertion ID "_a-17" is the value
      // that must turn up again in the signature's KeyIdentifier.
      Brask::Ref<RequestContext> context;
      CreateRequestContext(context);
      AuthnInfo info;
      info.token = std::make_shared<SecurityToken>(
         SecurityToken::kHolderOfKey,
         "<saml2:Assertion xmlns:saml2=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_a-17\">"
         "<saml2:Issuer>host-17.example</saml2:Issuer></saml2:Assertion>");
      info.signingKey = rsaKey_;
      context->SetAuthnInfo(info);
      std::string text =
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">";
      // The writer appends to text, so the header lands right after the opening Envelope tag.
      Brask::ScratchStringWriter writer(text);
      WriteSoapHeader(context.GetPtr(), GetVersion("demo.version.version2"), writer);
      return text + "<soapenv:Body>\n" + body + "</soapenv:Body></soapenv:Envelope>";
   }

   Brask::Ref<RequestSigner> signer{new RequestSigner()};
};

TEST_F(RequestSigning, TheBodyAndTimestampAreSignedAndVerify) {
   std::string out;
   Brask::ScratchStringWriter writer(out);
   signer->Sign(Buffered(), rsaKey_, writer);
   Brask::Ref<Brask::Xml::Document> document = Brask::Xml::Testing::Parse(out, false);
   Brask::Xml::ElementNode *body = RavikTest::FindByName(document.GetPtr(), "Body");
   std::string value;
   ASSERT_TRUE(body->GetAttribute("wsu:Id", value));
   EXPECT_EQ(value, "body");
   EXPECT_TRUE(body->GetAttribute("xmlns:wsu", value));
   Brask::Xml::ElementNode *timestamp = RavikTest::FindByName(document.GetPtr(), "Timestamp");
   ASSERT_TRUE(timestamp->GetAttribute("wsu:Id", value));
   EXPECT_EQ(value, "wssu-timestamp");
   Brask::Xml::ElementNode *security = RavikTest::FindByName(document.GetPtr(), "Security");
   auto *last = dynamic_cast<Brask::Xml::ElementNode *>(security->GetLastChild());
   ASSERT_NE(last, nullptr);
   EXPECT_EQ(last->GetQualifiedName(), "ds:Signature");
   EXPECT_LT(out.find("URI=\"#wssu-timestamp\""), out.find("URI=\"#body\""));
   EXPECT_NE(out.find("<wsse:KeyIdentifier ValueType=\"http://docs.oasis-open.org/wss/"
                      "oasis-wss-saml-token-profile-1.1#SAMLID\">_a-17</wsse:KeyIdentifier>"),
             std::string::npos)
      << out;

   // The library that peers verify with accepts the signature, and refuses it after one body
   // byte changed.
   std::string file = ::testing::TempDir() + "/signed-" + std::to_string(::getpid()) + ".xml";
   auto verify = [&](const std::string &text) {
      // The stream is a temporary that is destroyed at the end of this statement, so the file is
      // flushed and closed before xmlsec1 opens it.
      std::ofstream(file) << text;
      // The id-attr options tell xmlsec1 that Id is an identifier on Body and Timestamp; without
      // them it could not resolve the "#body" and "#wssu-timestamp" references. The echo puts the
      // exit status into the captured text, which is how the checks below tell success, "rc=0",
      // from failure.
      return Brask::Http::Testing::Command("xmlsec1 --verify --pubkey-cert-pem " + certs_->rsaServerPem +
                                           " --id-attr:Id http://schemas.xmlsoap.org/soap/envelope/:Body"
                                           " --id-attr:Id http://docs.oasis-open.org/wss/2004/01/"
                                           "oasis-200401-wss-wssecurity-utility-1.0.xsd:Timestamp " +
                                           file + " 2>&1; echo rc=$?")
         .Wait();
   };
   std::string verified = verify(out);
   EXPECT_NE(verified.find("rc=0"), std::string::npos) << verified << out;
   std::string tampered = out;
   // The replacement has the same length, so the document stays well formed and only the signed
   // content differs.
   tampered.replace(tampered.find("vm-42"), 5, "vm-43");
   EXPECT_EQ(verify(tampered).find("rc=0"), std::string::npos);
   std::remove(file.c_str());
}

TEST_F(RequestSigning, TwoThreadsThroughOneSigner) {
   // The request is built once, outside the threads, so both sign identical text including its
   // timestamp. The outputs can then be compared byte for byte, because an RSA-SHA256 signature of
   // this kind has no random part.
   std::string buffered = Buffered();
   std::string first, second;
   auto sign = [&](std::string &out) {
      Brask::ScratchStringWriter writer(out);
      signer->Sign(buffered, rsaKey_, writer);
   };
   std::thread a(sign, std::ref(first));
   std::thread b(sign, std::ref(second));
   a.join();
   b.join();
   EXPECT_FALSE(first.empty());
   EXPECT_EQ(first, second) << "the same request signs to the same document";
}

TEST_F(RequestSigning, MissingPartsInOrder) {
   const std::string header =
      "<soapenv:Header><wsse:Security xmlns:wsse=\"urn:wsse\">%1</wsse:Security>"
      "</soapenv:Header>";
   auto envelope = [](const std::string &inner) {
      return "<soapenv:Envelope xmlns:soapenv=\"urn:soap\">" + inner + "</soapenv:Envelope>";
   };
   auto withSecurity = [&](const std::string &inside) {
      std::string h = header;
      h.replace(h.find("%1"), 2, inside);
      return envelope(h + "<soapenv:Body/>");
   };
   const std::string stamp = "<wsu:Timestamp xmlns:wsu=\"urn:wsu\"/>";
   // The cases follow the order of the checks in Sign, and the order shows where several parts are
   // missing: an envelope with only an empty Header lacks Body and Security, yet the Body message
   // is expected, because Sign looks for Body before it looks inside Header.
   struct Case {
      std::string request;
      const char *message;
   } cases[] = {
      {"<Other/>", "Missing Envelope element"},
      {envelope("<soapenv:Body/>"), "Missing Header element"},
      {envelope("<soapenv:Header/>"), "Missing Body element"},
      {envelope("<soapenv:Header/><soapenv:Body/>"), "Missing Security element"},
      {withSecurity("<saml2:Assertion xmlns:saml2=\"urn:saml\" ID=\"a\"/>"), "Missing Timestamp element"},
      {withSecurity(stamp), "Missing Assertion element"},
      {withSecurity(stamp + "<saml2:Assertion xmlns:saml2=\"urn:saml\"/>"), "Missing Assertion ID attribute"},
   };
   for (const Case &c : cases) {
      std::string out;
      Brask::ScratchStringWriter writer(out);
      ExpectThrowMessage<Brask::InvalidArgumentException>([&] { signer->Sign(c.request, rsaKey_, writer); }, c.message);
      EXPECT_EQ(out, "") << "nothing written before the whole document";
   }
   // Elements count by local name, whatever their prefix.
   std::string out;
   Brask::ScratchStringWriter writer(out);
   // The namespaces here are short made-up ones such as urn:soap and urn:wsse, so success also
   // shows that Sign does not compare namespace URIs.
   EXPECT_NO_THROW(
      signer->Sign(withSecurity(stamp + "<saml2:Assertion xmlns:saml2=\"urn:saml\" ID=\"a\"/>"), rsaKey_, writer));
}

}  // namespace
}  // namespace Pektra
