/*
 * Checks URI resolution by itself and then references built on it. The resolver tests parse small
 * documents and compare the name of the element found. The reference tests work on one SOAP
 * envelope, and compare stored digests with ones computed separately from the canonical text, so
 * an error in filtering or canonicalization shows up as a different digest. Several tests change
 * the tree between an update and a check, which works because nothing is cached between calls.
 */
#include "tamsk/lib/brask/xmlsec/signatureReference.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/xmlsec/uriResolver.h"
#include "tamsk/lib/brask/xmlsec/xmlsecTestSupport.h"

namespace Brask {
namespace Xml {
namespace Security {
namespace {

using namespace Identifiers;
using RavikTest::FindByName;
using Testing::Compact;
using Testing::Parse;

// The namespaces are declared on the root, while the tests refer to the Body below it. The xsi
// prefix is never used, so exclusive canonicalization must leave it out.
const char kEnvelope[] =
   R"(<soap:Envelope xmlns:soap="urn:soap" xmlns:wsu="urn:wsu" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
   R"(<soap:Header><wsu:Timestamp wsu:Id="wssu-timestamp"><wsu:Created>2026-01-01T00:00:00Z</wsu:Created>)"
   R"(</wsu:Timestamp></soap:Header><soap:Body wsu:Id="body"><vm>vm-42</vm></soap:Body></soap:Envelope>)";

// Returns the name of the element found, or "(none)" when nothing was found or the node is not an
// element. The parsed document stays in scope until the name has been read.
std::string ResolvedName(const std::string &document, const std::string &uri) {
   Ref<Document> parsed = Parse(document);
   Ref<Node> out;
   UniqueURIResolver().Resolve(parsed->GetRootElement(), uri, out);
   auto *element = dynamic_cast<ElementNode *>(out.GetPtr());
   return element == nullptr ? "(none)" : element->GetName();
}

TEST(UniqueURIResolverTest, IdentifierAttributes) {
   // Five spellings of the identifier attribute are found: wsu:Id, Id, ID, xml:id and id. The
   // mixed form iD is not, and the value is compared with case. An element below one marked
   // xsi:nil is not found, while the root itself can be the referent. A URI without the leading #
   // and an xpointer expression find nothing.
   const struct {
      const char *document;
      const char *uri;
      const char *expected;
   } cases[] = {
      {R"(<r xmlns:wsu="urn:wsu"><a wsu:Id="body"/></r>)", "#body", "a"},
      {R"(<r><a Id="body"/></r>)", "#body", "a"},
      {R"(<r><a ID="body"/></r>)", "#body", "a"},
      {R"(<r><a xml:id="body"/></r>)", "#body", "a"},
      {R"(<r><a id="body"/></r>)", "#body", "a"},
      {R"(<r><a iD="body"/></r>)", "#body", "(none)"},
      {R"(<r><a Id="Body"/></r>)", "#body", "(none)"},
      {R"(<r xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><n xsi:nil="true"><a Id="body"/></n></r>)", "#body",
       "(none)"},
      {R"(<r Id="body"/>)", "#body", "r"},
      {R"(<r><a/></r>)", "", "r"},
      {R"(<r><a Id="body"/></r>)", "body", "(none)"},
      {R"(<r><a Id="body"/></r>)", "#xpointer(id('body'))", "(none)"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(ResolvedName(c.document, c.uri), c.expected) << c.document << " " << c.uri;
   }
   // Starting from a text node leaves the output unset, without an exception.
   Ref<Node> out;
   Ref<TextNode> text;
   CreateTextNode(text);
   UniqueURIResolver().Resolve(text.GetPtr(), "", out);
   EXPECT_FALSE(out);
}

TEST(UniqueURIResolverTest, SecondCarrierDeepBelowIsADuplicate) {
   try {
      // The second carrier lies inside the first and uses a different attribute spelling. A search
      // that stopped at the first match, or did not look below it, would miss it. The message
      // names the identifier without the #.
      ResolvedName(R"(<r><a Id="body"><b><c wsu:Id="body" xmlns:wsu="urn:wsu"/></b></a></r>)", "#body");
      ADD_FAILURE() << "no duplicate found";
   } catch (const DuplicateURIException &e) {
      EXPECT_STREQ(e.what(), "Duplicate URI found: body");
   }
}

// One context and one freshly parsed envelope for each test, so changes made to the tree do not
// carry over.
class SignatureReferenceTest : public RavikTest::CryptoTest {
protected:
   void SetUp() override {
      RavikTest::CryptoTest::SetUp();
      // Must come before the first Make, because a reference names its elements when it is
      // constructed.
      context_->SetPrefix("ds");
      document_ = Parse(kEnvelope);
   }
   Ref<SignatureReferenceImpl> Make(const std::string &uri, const std::string &digest = kSha1) {
      return MakeRef<SignatureReferenceImpl>(context_, document_->GetRootElement(), uri, digest);
   }
   // Gives access to the text node itself, so that a test can overwrite the stored value as well
   // as read it.
   static TextNode *DigestNode(SignatureReference &reference) {
      return dynamic_cast<TextNode *>(FindByName(reference.GetElement(), "DigestValue")->GetFirstChild());
   }
   static std::string DigestText(SignatureReference &reference) { return DigestNode(reference)->GetText(); }
   // The base64 SHA-1 digest of the text.
   std::string Sha1Text(const std::string &text) {
      std::vector<unsigned char> digest;
      context_->GetHashAlgorithm(kSha1)->CalcHash(reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                                                  digest);
      return Base64Encode(digest);
   }

   std::shared_ptr<SignatureContext> context_ = std::make_shared<SignatureContext>();
   Ref<Document> document_;
};

TEST_F(SignatureReferenceTest, TransformsComeFirstEnvelopedFirstOneCanonicalization) {
   Ref<SignatureReferenceImpl> reference = Make("#body");
   // Without transforms there is no Transforms element at all, and the digest value is present but
   // empty.
   EXPECT_EQ(Compact(*reference->GetElement()),
             std::string(R"(<ds:Reference URI="#body"><ds:DigestMethod Algorithm=")") + kSha1 +
                R"("/><ds:DigestValue></ds:DigestValue></ds:Reference>)");
   // The calls come in the reverse of the expected order, and each transform is set twice. The
   // result must still be the enveloped transform first and a single canonicalization that carries
   // the second algorithm.
   reference->SetCanonicalizationTransform("urn:first");
   reference->SetCanonicalizationTransform(kExclusiveC14N);
   reference->AddEnvelopedSignatureTransform();
   reference->AddEnvelopedSignatureTransform();
   EXPECT_TRUE(reference->IsEnveloped());
   EXPECT_EQ(reference->GetCanonicalizationMethod(), kExclusiveC14N);
   EXPECT_EQ(Compact(*FindByName(reference->GetElement(), "Transforms")),
             std::string(R"(<ds:Transforms><ds:Transform Algorithm=")") + kEnvelopedSignature +
                R"("/><ds:Transform Algorithm=")" + kExclusiveC14N + R"("/></ds:Transforms>)");
   EXPECT_EQ(reference->GetElement()->GetFirstChild(), FindByName(reference->GetElement(), "Transforms"));
}

TEST_F(SignatureReferenceTest, DigestOverCanonicalReferent) {
   Ref<SignatureReferenceImpl> reference = Make("#body");
   // The URI resolves, but no canonicalization method is set yet, so the digest cannot be
   // computed.
   EXPECT_THROW(reference->UpdateDigestValue(), UnsupportedCanonicalizationException);
   reference->SetCanonicalizationTransform(kExclusiveC14N);
   EXPECT_FALSE(reference->Verify());  // nothing stored yet
   reference->UpdateDigestValue();
   std::string canonical = RavikTest::Canonical(FindByName(document_.GetPtr(), "Body"));
   // The soap and wsu declarations move from the root to Body because Body uses them. The unused
   // xsi declaration does not appear.
   EXPECT_EQ(canonical,
             R"(<soap:Body xmlns:soap="urn:soap" xmlns:wsu="urn:wsu" wsu:Id="body"><vm>vm-42</vm></soap:Body>)");
   EXPECT_EQ(DigestText(*reference), Sha1Text(canonical));
   EXPECT_TRUE(reference->Verify());

   // Changes the content under the referent and leaves the stored digest alone, so Verify must
   // notice by computing afresh.
   dynamic_cast<TextNode *>(FindByName(document_.GetPtr(), "vm")->GetFirstChild())->SetText("vm-43");
   EXPECT_FALSE(reference->Verify());
   // Stores a matching digest for the changed text first, so the next refusal is due only to the
   // value that is not base64.
   reference->UpdateDigestValue();
   DigestNode(*reference)->SetText("*not base64*");
   EXPECT_FALSE(reference->Verify());
}

TEST_F(SignatureReferenceTest, UnresolvableAndUnsupported) {
   // Canonicalization is set to a supported method, which leaves the unresolved URI as the only
   // cause of the exception.
   Ref<SignatureReferenceImpl> missing = Make("#nowhere");
   missing->SetCanonicalizationTransform(kExclusiveC14N);
   try {
      missing->UpdateDigestValue();
      ADD_FAILURE() << "resolved";
   } catch (const MissingReferentException &e) {
      EXPECT_STREQ(e.what(), "The URI could not be resolved: #nowhere");
   }
   // The constructor accepts any digest method. The refusal comes at the hashing step, and the
   // digest text must then still be empty.
   Ref<SignatureReferenceImpl> badDigest = Make("#body", "http://www.w3.org/2001/04/xmldsig-more#sha224");
   badDigest->SetCanonicalizationTransform(kExclusiveC14N);
   EXPECT_THROW(badDigest->UpdateDigestValue(), UnsupportedHashAlgorithmException);
   EXPECT_EQ(DigestText(*badDigest), "");
}

// A signature inside its referent: the enveloped transform takes it out of the digest.
TEST_F(SignatureReferenceTest, EnvelopedTransformExcludesTheSignature) {
   Ref<SignatureReferenceImpl> reference = Make("");
   reference->SetCanonicalizationTransform(kExclusiveC14N);
   reference->AddEnvelopedSignatureTransform();
   Ref<ElementNode> signature, signedInfo;
   CreateElementNode("ds", "Signature", signature);
   signature->SetAttribute("xmlns:ds", kDsigNamespace);
   CreateElementNode("ds", "SignedInfo", signedInfo);
   signature->AppendChild(signedInfo.GetPtr());
   // ComputeDigest finds the signature two levels above the reference, so the test has to build
   // both the SignedInfo and the Signature around it.
   signedInfo->AppendChild(reference->GetElement());
   // Taken before the signature is attached. The enveloped digest must equal the digest of this
   // text, as if the signature were not there.
   std::string before = RavikTest::Canonical(document_->GetRootElement());
   FindByName(document_.GetPtr(), "Header")->AppendChild(signature.GetPtr());
   reference->UpdateDigestValue();

   EXPECT_EQ(DigestText(*reference), Sha1Text(before));
   EXPECT_TRUE(reference->Verify());

   // The same document without the enveloped transform: the attached signature is now part of the
   // canonical text, so the digest has to differ.
   Ref<SignatureReferenceImpl> plain = Make("");
   plain->SetCanonicalizationTransform(kExclusiveC14N);
   plain->UpdateDigestValue();
   EXPECT_NE(DigestText(*plain), DigestText(*reference));
}

}  // namespace
}  // namespace Security
}  // namespace Xml
}  // namespace Brask
