/*
 * Tests creating, signing and verifying XML signatures over a small SOAP request. The fixture
 * parses a fresh copy of the request for each test, MakeRequestSignature builds an unsigned
 * signature with two references, and the tests then call Sign and Verify, reaching into the
 * element tree to read or alter text. Signing keys come from the base fixture, and verification
 * gets its keys through a provider that records how it was asked. One test hands the signed bytes
 * to the openssl command, so that an independent implementation checks the result too.
 */
#include "tamsk/lib/brask/xmlsec/signature.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/xmlsec/xmlsecTestSupport.h"

namespace Brask {
namespace Xml {
namespace Security {
namespace {

using namespace Identifiers;
using RavikTest::FindByName;
using Testing::Compact;
using Testing::Parse;

// The ids are placed to test coverage: vm lies inside body and is covered once body is signed,
// while Outside is a sibling of Header and Body and lies in neither signed part.
const char kRequest[] =
   R"(<soap:Envelope xmlns:soap="urn:soap" xmlns:wsu="urn:wsu" xmlns:wsse="urn:wsse"><soap:Header>)"
   R"(<wsse:Security><wsu:Timestamp wsu:Id="wssu-timestamp"><wsu:Created>2026-01-01T00:00:00Z</wsu:Created>)"
   R"(</wsu:Timestamp></wsse:Security></soap:Header>)"
   R"(<soap:Body wsu:Id="body"><PowerOnVM><vm wsu:Id="vm">vm-42</vm></PowerOnVM></soap:Body>)"
   R"(<Outside Id="outside"/></soap:Envelope>)";

// Hands out a fixed list of keys, appending to what out already holds, and records how often and
// with which KeyInfo it was asked. The seen pointer is plain and keeps nothing alive.
class KeyList : public VerificationKeyProvider {
public:
   void GetVerificationKeys(KeyInfo *keyInfo, std::list<Ref<Crypto::PublicKey>> &out) override {
      ++calls;
      seen = keyInfo;
      out.insert(out.end(), keys.begin(), keys.end());
   }

   std::list<Ref<Crypto::PublicKey>> keys;
   int calls = 0;
   KeyInfo *seen = nullptr;
};

class SignatureTest : public RavikTest::SigningTest {
protected:
   void SetUp() override {
      RavikTest::SigningTest::SetUp();
      document_ = Parse(kRequest);
   }

   // The request signer's signature: two references, placed in the Security header.
   Ref<Signature> MakeRequestSignature(const std::string &signatureMethod = kRsaSha256) {
      Ref<Signature> signature;
      CreateSignature(document_->GetRootElement(), kExclusiveC14N, signatureMethod, "ds", signature);
      for (const char *uri : {"#wssu-timestamp", "#body"}) {
         Ref<SignatureReference> reference;
         signature->AddReference(uri, kSha1, reference);
         reference->SetCanonicalizationTransform(kExclusiveC14N);
      }
      // The signature goes next to the Timestamp, outside both referenced subtrees, so writing
      // digests and the signature value into it later does not change what the references cover.
      FindByName(document_.GetPtr(), "Security")->AppendChild(signature->GetElement());
      return signature;
   }

   // Relies on SignatureValue having a text child even before a successful Sign: SignFailures
   // reads an empty text from it. The cast gives null for another kind of first child.
   static TextNode *ValueNode(Signature &signature) {
      return dynamic_cast<TextNode *>(FindByName(signature.GetElement(), "SignatureValue")->GetFirstChild());
   }

   Ref<Document> document_;
   // The URIs a verification must find covered, written with the leading # just as in the
   // references.
   std::set<std::string> required_{"#wssu-timestamp", "#body"};
};

TEST_F(SignatureTest, ElementTree) {
   Ref<Signature> signature;
   CreateSignature(document_->GetRootElement(), kExclusiveC14N, kRsaSha256, "ds", signature);
   Ref<SignatureReference> first, second;
   signature->AddReference("#a", kSha1, first);
   signature->AddReference("#b", kSha256, second);
   // The two Reference elements are spliced in from their own output, so this pins their place and
   // order within SignedInfo, not their content.
   EXPECT_EQ(Compact(*signature->GetElement()),
             std::string(R"(<ds:Signature xmlns:ds=")") + kDsigNamespace +
                R"("><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=")" + kExclusiveC14N +
                R"("/><ds:SignatureMethod Algorithm=")" + kRsaSha256 + R"("/>)" + Compact(*first->GetElement()) +
                Compact(*second->GetElement()) +
                "</ds:SignedInfo><ds:SignatureValue></ds:SignatureValue></ds:Signature>");
   EXPECT_EQ(signature->GetCanonicalizationMethod(), kExclusiveC14N);
   EXPECT_EQ(signature->GetSignatureMethod(), kRsaSha256);

   Ref<Signature> bare;
   // An empty prefix makes the signature declare its namespace as the default one and leaves the
   // element names bare.
   CreateSignature(document_->GetRootElement(), kExclusiveC14N, kRsaSha1, "", bare);
   const std::string start =
      std::string(R"(<Signature xmlns=")") + kDsigNamespace + R"("><SignedInfo><CanonicalizationMethod )";
   EXPECT_EQ(Compact(*bare->GetElement()).substr(0, start.size()), start);
}

TEST_F(SignatureTest, KeyInfoIsReplacedWhole) {
   Ref<Signature> signature = MakeRequestSignature();
   Ref<ElementNode> first, second;
   CreateElementNode("wsse", "SecurityTokenReference", first);
   CreateElementNode("wsse", "Other", second);
   auto keyInfoChildren = [&] {
      // KeyInfo must be the last child. The depth-first search gives the first KeyInfo, so getting
      // the same element from both rules out an older one before it.
      ElementNode *keyInfo = dynamic_cast<ElementNode *>(signature->GetElement()->GetLastChild());
      EXPECT_EQ(keyInfo->GetQualifiedName(), "ds:KeyInfo");
      EXPECT_EQ(FindByName(signature->GetElement(), "KeyInfo"), keyInfo);  // only one
      return Compact(*keyInfo);
   };
   signature->SetKeyInfo(first.GetPtr());
   signature->SetKeyInfo(second.GetPtr());
   EXPECT_EQ(keyInfoChildren(), "<ds:KeyInfo><wsse:Other/></ds:KeyInfo>");

   signature->SetX509KeyInfo({rsaCertificate_});
   Crypto::Blob *der = rsaCertificate_->GetDerBlob();
   const std::string x509 = "<ds:X509Data><ds:X509Certificate>" + Base64Encode(der->GetData(), der->GetSize()) +
                            "</ds:X509Certificate></ds:X509Data>";
   EXPECT_EQ(keyInfoChildren(), "<ds:KeyInfo>" + x509 + "</ds:KeyInfo>");
   // Setting the same certificate again must leave one X509Data, not two.
   signature->SetX509KeyInfo({rsaCertificate_});
   EXPECT_EQ(keyInfoChildren(), "<ds:KeyInfo>" + x509 + "</ds:KeyInfo>");

   // The second SetKeyInfo above pushed this element out; the test's own Ref kept it alive, so it
   // can be attached again.
   signature->SetKeyInfo(first.GetPtr());
   EXPECT_EQ(keyInfoChildren(), "<ds:KeyInfo><wsse:SecurityTokenReference/></ds:KeyInfo>");
   KeyList provider;
   provider.keys = {rsaPublic_};
   signature->Sign(rsaKey_);
   EXPECT_TRUE(signature->Verify(&provider, required_));
   ASSERT_NE(provider.seen, nullptr);
   // A KeyInfo holding a SecurityTokenReference reaches the provider as the Extended type.
   EXPECT_EQ(provider.seen->GetType(), KeyInfoType::Extended);
}

TEST_F(SignatureTest, SignProducesWhatOpensslVerifies) {
   Ref<Signature> signature = MakeRequestSignature();
   signature->Sign(rsaKey_);
   const std::string value = ValueNode(*signature)->GetText();
   EXPECT_EQ(value.find('\n'), std::string::npos);
   std::vector<uint8_t> bytes;
   Base64Decode(value, bytes);
   // An RSA signature is as long as the key's modulus, so 256 bytes means a 2048-bit key.
   EXPECT_EQ(bytes.size(), 256u);
   // The references are the last children of SignedInfo, so stepping through the siblings from the
   // first one meets only Reference elements.
   for (Node *reference = FindByName(signature->GetElement(), "Reference"); reference;
        reference = reference->GetNextSibling()) {
      // base64 of a 20-byte digest
      EXPECT_EQ(dynamic_cast<TextNode *>(FindByName(reference, "DigestValue")->GetFirstChild())->GetText().size(), 28u);
   }
   // RSA signing with PKCS #1 v1.5 padding is deterministic, so signing unchanged content again
   // must give the same text. A second Sign that appended to the old value would show here.
   signature->Sign(rsaKey_);
   EXPECT_EQ(ValueNode(*signature)->GetText(), value);

   const std::string dir = ::testing::TempDir();
   // Each stream is a temporary that closes at the end of its statement, so both files are
   // complete before the shell command reads them.
   std::ofstream(dir + "/xmlsec-signedinfo.bin", std::ios::binary)
      << RavikTest::Canonical(FindByName(signature->GetElement(), "SignedInfo"));
   std::ofstream(dir + "/xmlsec-signature.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
   // The public key is taken from the certificate and checked against the canonical SignedInfo, so
   // canonical form, hash and padding must all agree with openssl.
   std::string output =
      RavikTest::Shell("cd " + dir + " && openssl x509 -in " + certs_->rsaServerPem +
                       " -pubkey -noout > xmlsec-public.pem && openssl dgst -sha256 -verify "
                       "xmlsec-public.pem -signature xmlsec-signature.bin xmlsec-signedinfo.bin 2>&1");
   EXPECT_EQ(output, "Verified OK\n");
}

TEST_F(SignatureTest, SignFailures) {
   // This method can be named when the signature is created; it is refused only when Sign runs.
   Ref<Signature> unsupported = MakeRequestSignature("http://www.w3.org/2001/04/xmldsig-more#rsa-sha224");
   EXPECT_THROW(unsupported->Sign(rsaKey_), UnsupportedSignAlgorithmException);
   // The digests come first and stay written.
   EXPECT_EQ(Compact(*unsupported->GetElement()).find("<ds:DigestValue></ds:DigestValue>"), std::string::npos);

   Ref<Signature> signature = MakeRequestSignature();
   try {
      // The signature method is still RSA, so the EC key does not fit. The crypto error arrives
      // wrapped in the signature code's own exception type, and the signature value stays empty.
      signature->Sign(ecKey_);
      ADD_FAILURE() << "signed with an EC key";
   } catch (const SignatureGenerationException &e) {
      EXPECT_STREQ(e.what(), "Crypto Exception: Invalid or unsupported private key");
   }
   EXPECT_EQ(ValueNode(*signature)->GetText(), "");
}

TEST_F(SignatureTest, VerifyAfterSign) {
   Ref<Signature> signature = MakeRequestSignature();
   KeyList provider;
   // The matching key comes second, so Verify must go on after a key that fails.
   provider.keys = {otherPublic_, rsaPublic_};
   EXPECT_FALSE(signature->Verify(&provider, required_));  // before the first Sign
   signature->Sign(rsaKey_);
   EXPECT_TRUE(signature->Verify(&provider, required_));
   EXPECT_TRUE(signature->Verify(&provider, {"#vm"}));  // inside the body
   // One uncovered id is enough to fail, even though #body is signed.
   EXPECT_FALSE(signature->Verify(&provider, {"#body", "#outside"}));

   KeyList wrong;
   wrong.keys = {otherPublic_};
   EXPECT_FALSE(signature->Verify(&wrong, required_));
   // A key that does not fit gives false, but having no key at all throws, so a caller must handle
   // both outcomes.
   KeyList none;
   try {
      signature->Verify(&none, required_);
      ADD_FAILURE() << "verified without keys";
   } catch (const SignatureVerificationException &e) {
      EXPECT_STREQ(e.what(), "No verification key available.");
   }

   // White space inside the base64 text is skipped.
   TextNode *value = ValueNode(*signature);
   std::string text = value->GetText();
   value->SetText(text.substr(0, 64) + "\n  " + text.substr(64));
   EXPECT_TRUE(signature->Verify(&provider, required_));
   value->SetText("");
   EXPECT_FALSE(signature->Verify(&provider, required_));
   // Puts the good value back, so that the next failure can only come from the changed body text.
   value->SetText(text);

   dynamic_cast<TextNode *>(FindByName(document_.GetPtr(), "vm")->GetFirstChild())->SetText("vm-43");
   EXPECT_FALSE(signature->Verify(&provider, required_));
   EXPECT_EQ(none.calls, 1);  // a failed reference check asks for no key
}

TEST_F(SignatureTest, ReferenceListDecidesWhatIsChecked) {
   Ref<Signature> signature;
   CreateSignature(document_->GetRootElement(), kExclusiveC14N, kRsaSha256, "ds", signature);
   KeyList provider;
   provider.keys = {rsaPublic_};
   // No reference covers #body, and Verify fails before it asks the provider for keys.
   EXPECT_FALSE(signature->Verify(&provider, {"#body"}));
   EXPECT_EQ(provider.calls, 0);
   signature->Sign(rsaKey_);
   // With nothing required, a signed SignedInfo without references is enough to pass, so a caller
   // has to name the parts it relies on.
   EXPECT_TRUE(signature->Verify(&provider, {}));

   Ref<Signature> request = MakeRequestSignature();
   request->Sign(rsaKey_);
   // The signature was complete when made; with the reference list emptied, neither required id
   // counts as covered.
   request->SetReferences({});
   EXPECT_FALSE(request->Verify(&provider, required_));
}

TEST_F(SignatureTest, VerificationLogged) {
   Service::LogCapture capture({"Brask::Xml::Security"});
   Ref<Signature> signature = MakeRequestSignature();
   signature->Sign(rsaKey_);
   KeyList provider;
   provider.keys = {rsaPublic_};
   ASSERT_TRUE(signature->Verify(&provider, required_));
   // The messages are matched by their start and level, so changing the wording or the level
   // breaks this test.
   EXPECT_TRUE(
      capture.HasPrefix(Service::kLogVerbose, "Verification of signature Reference URI: `#body' ; is-valid: true"));
   EXPECT_TRUE(capture.HasPrefix(Service::kLogVerbose, "Missing reference count: 0"));
   EXPECT_TRUE(capture.HasPrefix(Service::kLogVerbose, "Verification of signature SignedInfo: is-valid: true"));
}

}  // namespace
}  // namespace Security
}  // namespace Xml
}  // namespace Brask
