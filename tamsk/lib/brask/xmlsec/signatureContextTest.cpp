/*
 * Checks the algorithm layer from identifier to result. The fixture's helpers go through
 * SignatureContext for each operation, so a test covers both the table lookup and the OpenSSL call
 * behind it. Refusals are checked by exception type and often by exact text, which makes the
 * messages part of the tested behaviour. The last test uses a context as key information does, for
 * its element prefix.
 */
#include "tamsk/lib/brask/xmlsec/signatureContext.h"

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/xmlsec/keyInfo.h"
#include "tamsk/lib/brask/xmlsec/xmlsecTestSupport.h"

namespace Brask {
namespace Xml {
namespace Security {
namespace {

using namespace Identifiers;

// The keys, public keys and certificates used by the tests come from the base fixture. SignWith
// and VerifyWith work on the same data_, so a failed verification can only come from the
// identifier, the key or the signature passed in.
class SignatureContextTest : public RavikTest::SigningTest {
protected:
   std::vector<unsigned char> Digest(const std::string &identifier, const std::string &data) {
      std::vector<unsigned char> out;
      context_.GetHashAlgorithm(identifier)
         ->CalcHash(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out);
      return out;
   }
   std::vector<unsigned char> SignWith(const std::string &identifier, const Ref<Crypto::PrivateKey> &key) {
      std::vector<unsigned char> out;
      context_.GetSignAlgorithm(identifier, key)->Sign(Bytes(), data_.size(), out);
      return out;
   }
   bool VerifyWith(const std::string &identifier, const Ref<Crypto::PublicKey> &key,
                   const std::vector<unsigned char> &signature) {
      return context_.GetVerifyAlgorithm(identifier, key)->Verify(Bytes(), data_.size(), signature);
   }
   const unsigned char *Bytes() const { return reinterpret_cast<const unsigned char *>(data_.data()); }

   SignatureContext context_;
   // Signing treats this as plain bytes. It is never parsed, so the undeclared ds prefix does not
   // matter.
   std::string data_ = "<ds:SignedInfo>signed bytes</ds:SignedInfo>";
};

TEST_F(SignatureContextTest, DigestLengthsByIdentifier) {
   // All three SHA-384 spellings must give 48 bytes, which shows that each of them is registered.
   const std::pair<const char *, size_t> cases[] = {
      {kSha1, 20}, {kSha256, 32}, {kSha384, 48}, {kSha384Enc, 48}, {kSha384Dsig, 48}, {kSha512, 64},
   };
   for (const auto &[identifier, length] : cases) {
      EXPECT_EQ(Digest(identifier, "abc").size(), length) << identifier;
   }
   // Lengths alone would also pass for a different digest of the same size, so two known values
   // pin the algorithm itself.
   EXPECT_EQ(HexEncode(Digest(kSha1, "abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
   EXPECT_EQ(HexEncode(Digest(kSha256, "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SignatureContextTest, UnknownIdentifiersRefused) {
   // Returns the text of an XmlSecurityException. A call that does not throw returns "no
   // exception", which then fails the comparison with a readable value, and an exception of
   // another type escapes and fails the test.
   auto message = [](auto call) -> std::string {
      try {
         call();
      } catch (const XmlSecurityException &e) {
         return e.what();
      }
      return "no exception";
   };
   // The library can compute SHA-224, and GetMessageDigest accepts its id. The refusal comes from
   // the identifier table alone.
   for (const char *sha224 :
        {"http://www.w3.org/2001/04/xmldsig-more#sha224", "http://www.w3.org/2001/04/xmlenc#sha224"}) {
      EXPECT_THROW(context_.GetHashAlgorithm(sha224), UnsupportedHashAlgorithmException);
   }
   EXPECT_EQ(message([&] { context_.GetHashAlgorithm("http://www.w3.org/2001/04/xmlenc#sha224"); }),
             "The following hash algorithm is unsupported: http://www.w3.org/2001/04/xmlenc#sha224");
   // Near misses of the registered URI: a trailing space, a suffix, an upper-case scheme, and the
   // URI of a different canonicalization method. None may be normalized into a match.
   for (std::string c14n : {std::string(kExclusiveC14N) + " ", std::string(kExclusiveC14N) + "WithComments",
                            std::string("HTTP://www.w3.org/2001/10/xml-exc-c14n#"),
                            std::string("http://www.w3.org/TR/2001/REC-xml-c14n-20010315")}) {
      EXPECT_EQ(message([&] { context_.GetCanonicalizer(c14n); }),
                "The following canonicalization method is unsupported: " + c14n);
   }
   EXPECT_EQ(message([&] { context_.GetSignAlgorithm("http://www.w3.org/2001/04/xmldsig-more#rsa-sha224", rsaKey_); }),
             "The signature algorithm is not supported: http://www.w3.org/2001/04/xmldsig-more#rsa-sha224");
   // Verification looks only at the signature table.
   EXPECT_THROW(context_.GetVerifyAlgorithm(kSha256, rsaPublic_), UnsupportedSignAlgorithmException);
}

TEST_F(SignatureContextTest, SharedCanonicalizerAndPrefixListVariant) {
   // Equal pointers show that the registered instance is handed out rather than a copy for each
   // call.
   EXPECT_EQ(context_.GetCanonicalizer(kExclusiveC14N), context_.GetCanonicalizer(kExclusiveC14N));
   // Two spaces and a tab separate the prefixes, and "a" comes twice, so the expected list shows
   // that whitespace runs collapse while order and repeats stay.
   auto listed =
      std::dynamic_pointer_cast<C14NCanonicalizerExclusive>(context_.GetCanonicalizer(kExclusiveC14N, "a  b\tc a"));
   ASSERT_NE(listed, nullptr);
   EXPECT_EQ(listed->GetInclusivePrefixes(), (std::list<std::string>{"a", "b", "c", "a"}));
   try {
      context_.GetCanonicalizer(kExclusiveC14N, "");
      ADD_FAILURE() << "an empty prefix list was taken";
   } catch (const UnsupportedCanonicalizationException &e) {
      EXPECT_EQ(std::string(e.what()), std::string("The following canonicalization method is unsupported: ") +
                                          kExclusiveC14N + " with parameter: ");
   }
   // A registered digest identifier is still no canonicalization method, even with a usable prefix
   // list.
   EXPECT_THROW(context_.GetCanonicalizer(kSha1, "a"), UnsupportedCanonicalizationException);
}

TEST_F(SignatureContextTest, MessageDigestOutsideTheIds) {
   try {
      // The ids end at 4, so 5 is the first value past the enum. The cast is the only way to pass
      // it.
      GetMessageDigest(static_cast<AlgorithmId>(5));
      ADD_FAILURE() << "id 5 was taken";
   } catch (const InvalidArgumentException &e) {
      EXPECT_STREQ(e.what(), "Invalid algorithm id: 5");
   }
}

TEST_F(SignatureContextTest, RsaSignAndVerify) {
   std::vector<unsigned char> signature = SignWith(kRsaSha256, rsaKey_);
   // 256 bytes are 2048 bits, the modulus size of the fixture's RSA key.
   EXPECT_EQ(signature.size(), 256u);
   EXPECT_EQ(SignWith(kRsaSha256, rsaKey_), signature);  // PKCS #1 v1.5 is deterministic
   EXPECT_TRUE(VerifyWith(kRsaSha256, rsaPublic_, signature));
   // A wrong key and a wrong digest must both come back as false. An exception here would mean
   // that a mismatch is treated as a failure of the operation.
   EXPECT_FALSE(VerifyWith(kRsaSha256, otherPublic_, signature));
   EXPECT_FALSE(VerifyWith(kRsaSha1, rsaPublic_, signature));
   for (const char *identifier : {kRsaSha1, kRsaSha384, kRsaSha512}) {
      EXPECT_TRUE(VerifyWith(identifier, rsaPublic_, SignWith(identifier, rsaKey_))) << identifier;
   }
   // Flipping a single bit keeps the length at 256 bytes, so the refusal comes from the
   // signature's value and not from its size.
   signature[10] ^= 1;
   EXPECT_FALSE(VerifyWith(kRsaSha256, rsaPublic_, signature));
}

TEST_F(SignatureContextTest, NonRsaKeysRefused) {
   try {
      // Creating the algorithm object succeeds with an EC key. The exception comes from Sign, when
      // the key's blob is parsed as RSA.
      SignWith(kRsaSha256, ecKey_);
      ADD_FAILURE() << "an EC key signed";
   } catch (const Crypto::CryptoException &e) {
      EXPECT_STREQ(e.what(), "Crypto Exception: Invalid or unsupported private key");
   }
   Ref<Crypto::PublicKey> ecPublic;
   Load(certs_->serverPem)->GetPublicKey(ecPublic);
   try {
      // The signature is made with the RSA key and is valid, so the expected text can only come
      // from parsing the EC public key.
      VerifyWith(kRsaSha256, ecPublic, SignWith(kRsaSha256, rsaKey_));
      ADD_FAILURE() << "an EC key verified";
   } catch (const Crypto::CryptoException &e) {
      EXPECT_STREQ(e.what(), "Crypto Exception: Invalid or unsupported format of the public key");
   }
}

TEST_F(SignatureContextTest, X509KeyInfoTree) {
   auto context = std::make_shared<SignatureContext>();
   context->SetPrefix("ds");
   Ref<Crypto::Certificate> other = Load(certs_->caPem);
   // Two different certificates are passed so that the expected text also fixes their order: one
   // X509Certificate element for each, in list order, holding the base64 of its DER bytes.
   Ref<X509KeyInfo> keyInfo =
      MakeRef<X509KeyInfo>(context, std::list<Ref<Crypto::Certificate>>{rsaCertificate_, other});
   EXPECT_EQ(keyInfo->GetType(), KeyInfoType::X509);
   Ref<ElementNode> element;
   keyInfo->GetElement(element);
   Crypto::Blob *first = rsaCertificate_->GetDerBlob();
   Crypto::Blob *second = other->GetDerBlob();
   EXPECT_EQ(Testing::Compact(*element),
             "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + Base64Encode(first->GetData(), first->GetSize()) +
                "</ds:X509Certificate><ds:X509Certificate>" + Base64Encode(second->GetData(), second->GetSize()) +
                "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>");

   // A context without a prefix gives bare element names, and an empty certificate list still
   // gives the X509Data element.
   Ref<X509KeyInfo> empty =
      MakeRef<X509KeyInfo>(std::make_shared<SignatureContext>(), std::list<Ref<Crypto::Certificate>>{});
   empty->GetElement(element);
   EXPECT_EQ(Testing::Compact(*element), "<KeyInfo><X509Data/></KeyInfo>");

   // KeyInfoExtended hands back the element it was given, without a KeyInfo wrapper of its own.
   Ref<ElementNode> content;
   CreateElementNode("wsse", "SecurityTokenReference", content);
   Ref<KeyInfoExtended> extended = MakeRef<KeyInfoExtended>(content.GetPtr());
   extended->GetElement(element);
   EXPECT_EQ(extended->GetType(), KeyInfoType::Extended);
   EXPECT_EQ(element, content);
}

}  // namespace
}  // namespace Security
}  // namespace Xml
}  // namespace Brask
