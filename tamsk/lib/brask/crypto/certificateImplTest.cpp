/*
 * Checks certificates, private keys and key stores against the openssl command and against damaged
 * input. The fixture tests load files through Load or LoadPrivateKey and compare digests, names,
 * times and key bytes with expected text or with what the command prints. Creating a certificate
 * from bad bytes is expected to work, and failures are expected only when it is queried. The last
 * test swaps the process-wide blob free function, so it has to put the previous one back.
 */
#include "tamsk/lib/brask/crypto/certificateImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"

namespace Brask::Crypto {
namespace {

using RavikTest::CryptoTest;
using RavikTest::Shell;

// Uses the explicit length, so zero bytes inside DER data count in comparisons. The blob must not
// be null.
std::string Bytes(const Blob *blob) {
   return std::string(reinterpret_cast<const char *>(blob->GetData()), blob->GetSize());
}

using CertificateTest = CryptoTest;

TEST_F(CertificateTest, ThumbprintsMatchTheOpensslCommand) {
   Ref<Certificate> server = Load(certs_->serverPem);
   std::string sha1 = server->GetThumbprint();
   // A SHA-1 digest has 20 bytes: 19 pairs with a colon, then one without, 59 characters in upper
   // case.
   EXPECT_TRUE(std::regex_match(sha1, std::regex("([0-9A-F]{2}:){19}[0-9A-F]{2}"))) << sha1;
   EXPECT_EQ(sha1, RavikTest::OpensslFingerprint(certs_->serverPem, "sha1"));
   EXPECT_EQ(server->GetThumbprintWithDigest("sha256"), RavikTest::OpensslFingerprint(certs_->serverPem, "sha256"));
   // An unknown digest name gives an empty string, not an exception.
   EXPECT_EQ(server->GetThumbprintWithDigest("no-such-digest"), "");
}

TEST_F(CertificateTest, NamesTimesAndPublicKey) {
   Ref<Certificate> server = Load(certs_->serverPem);
   EXPECT_EQ(server->GetSubjectName(), "CN=good.host");
   EXPECT_EQ(server->GetIssuerName(), "CN=Test CA");

   // The command prints the same ASN.1 times the library does.
   for (const char *which : {"startdate", "enddate"}) {
      // The text after the equals sign goes to the parser with its trailing newline. Without an
      // equals sign, npos + 1 wraps to 0 and the whole text is parsed, so the assert prints the
      // command's failure.
      std::string line = Shell("openssl x509 -noout -" + std::string(which) + " -in " + certs_->serverPem);
      DateTime expected;
      ASSERT_TRUE(ParseCertificateTime(line.substr(line.find('=') + 1), expected)) << line;
      DateTime actual = which[0] == 's' ? server->GetNotBefore() : server->GetNotAfter();
      EXPECT_EQ(DateTime::ToStringMs(actual), DateTime::ToStringMs(expected)) << which;
   }

   // A P-256 key in the library's public-key form is the uncompressed point.
   Ref<PublicKey> key;
   server->GetPublicKey(key);
   ASSERT_TRUE(key);
   // One marker byte, 0x04, and two coordinates of 32 bytes make 65.
   EXPECT_EQ(key->GetBlob()->GetSize(), 65u);
   EXPECT_EQ(key->GetBlob()->GetData()[0], 0x04);
   EXPECT_EQ(key->GetText(), "");
}

TEST(CertificateTimeTest, OnlyGmtTimesUpToTheYear9999Convert) {
   DateTime last;
   ASSERT_TRUE(ParseCertificateTime("Dec 31 23:59:59 9999 GMT", last));
   // The expected date is built from numbers, so the parser is not checked against itself.
   EXPECT_EQ(DateTime::ToStringMs(last), DateTime::ToStringMs(DateTime::FromSeconds(9999, 12, 31, 23, 59, 0, 59)));
   DateTime early;
   // Lower-case month and zone are accepted, and so is a one-digit day padded with an extra space.
   ASSERT_TRUE(ParseCertificateTime("jan  2 03:04:05 2024 gmt", early));
   EXPECT_EQ(early.month, 1);
   EXPECT_EQ(early.day, 2);
   EXPECT_EQ(early.second, 5);

   // Each text but the last breaks one rule: a five-digit year, a zone other than GMT, an unknown
   // month, day 32, hour 24, minute 60, second 60 (so leap seconds are refused) and a negative
   // day. The last is what ASN1_TIME_print writes for a time it cannot print.
   for (const char *bad : {"Dec 31 23:59:59 10000 GMT", "Dec 31 23:59:59 2024 UTC", "Foo 31 23:59:59 2024 GMT",
                           "Dec 32 23:59:59 2024 GMT", "Dec 31 24:00:00 2024 GMT", "Dec 31 23:60:00 2024 GMT",
                           "Dec 31 23:59:60 2024 GMT", "Dec -1 23:59:59 2024 GMT", "Bad time value"}) {
      DateTime ignored;
      EXPECT_FALSE(ParseCertificateTime(bad, ignored)) << bad;
   }
}

TEST_F(CertificateTest, UnreadableBytesFailAtTheFirstQuery) {
   const unsigned char garbage[] = "not a certificate";
   Ref<Certificate> bad;
   // The bytes are taken without decoding, so nothing throws yet.
   CreateCertificate(garbage, sizeof garbage, bad);
   ASSERT_TRUE(bad);
   // A null blob is accepted here as well; the queries report it.
   Ref<Certificate> empty = MakeRef<CertificateImpl>(nullptr);

   const std::vector<std::function<void(const Certificate &)>> queries = {
      [](const Certificate &c) { c.GetThumbprint(); },
      [](const Certificate &c) { c.GetSubjectName(); },
      [](const Certificate &c) { c.GetIssuerName(); },
      [](const Certificate &c) { c.GetNotBefore(); },
      [](const Certificate &c) { c.GetNotAfter(); },
      [](const Certificate &c) {
         Ref<PublicKey> key;
         c.GetPublicKey(key);
      },
   };
   for (size_t i = 0; i < queries.size(); i++) {
      // Caught by hand because the message is checked too, which EXPECT_THROW does not allow.
      try {
         queries[i](*bad);
         ADD_FAILURE() << "query " << i << " did not throw";
      } catch (const CryptoException &e) {
         // The library's own text follows the prefix.
         EXPECT_GT(strlen(e.what()), strlen("Crypto Exception: ")) << i;
         // Searching backwards from position 0 can match only at the start, so this is a prefix
         // test.
         EXPECT_EQ(std::string(e.what()).rfind("Crypto Exception: error:", 0), 0u) << e.what();
      }
      try {
         queries[i](*empty);
         ADD_FAILURE() << "query " << i << " did not throw";
      } catch (const CryptoException &e) {
         // Without a blob there is nothing to decode, so the message is a fixed one and not the
         // library's.
         EXPECT_STREQ(e.what(), "Crypto Exception: Certificate data is not set");
      }
   }
}

TEST_F(CertificateTest, Equality) {
   Ref<Certificate> server = Load(certs_->serverPem);
   const unsigned char garbage[] = "x";
   Ref<Certificate> bad;
   CreateCertificate(garbage, 1, bad);
   Ref<Certificate> sameBytes;
   // A second object over the same bytes: the pointers differ, so equality has to come from the
   // content.
   CreateCertificate(server->GetBlob()->GetData(), server->GetBlob()->GetSize(), sameBytes);

   EXPECT_FALSE(server->IsEqual(nullptr));
   EXPECT_TRUE(bad->IsEqual(bad.GetPtr()));  // identity needs no decoding
   EXPECT_TRUE(server->IsEqual(sameBytes.GetPtr()));
   EXPECT_FALSE(server->IsEqual(Load(certs_->caPem).GetPtr()));
   // Between distinct objects an unreadable one throws; it does not count as merely unequal.
   EXPECT_THROW(server->IsEqual(bad.GetPtr()), CryptoException);
}

TEST_F(CertificateTest, KeyStoreCopiesIdentityAndSharesTrustedCertificates) {
   Ref<PrivateKey> key;
   LoadPrivateKey(certs_->serverKey, "", key);
   Ref<Certificate> chain = Load(certs_->serverPem);
   // SetNext is not part of the Certificate interface, hence the cast. The chain keeps its own Ref
   // to the CA after the temporary from Load is gone.
   static_cast<CertificateImpl *>(chain.GetPtr())->SetNext(Load(certs_->caPem).GetPtr());
   CertificateList trusted = {Load(certs_->caPem), Load(certs_->selfSignedPem)};

   Ref<KeyStore> store;
   // Key and certificate come together or not at all: either one alone is refused and leaves store
   // empty.
   EXPECT_THROW(CreateKeyStore(key.GetPtr(), nullptr, trusted, store), InvalidArgumentException);
   EXPECT_THROW(CreateKeyStore(nullptr, chain.GetPtr(), trusted, store), InvalidArgumentException);
   EXPECT_FALSE(store);

   CreateKeyStore(key.GetPtr(), chain.GetPtr(), trusted, store);
   ASSERT_TRUE(store);
   ASSERT_NE(store->GetPrivateKey(), nullptr);
   // Different objects and different blobs with equal bytes show a deep copy of the key.
   EXPECT_NE(store->GetPrivateKey(), key.GetPtr());
   EXPECT_NE(store->GetPrivateKey()->GetBlob(), key->GetBlob());
   EXPECT_EQ(Bytes(store->GetPrivateKey()->GetBlob()), Bytes(key->GetBlob()));
   Certificate *copied = store->GetCertificate();
   // Walks both chains in step. The assert inside catches a copy that is too short, the null check
   // after the loop one that is too long.
   for (Certificate *original = chain.GetPtr(); original != nullptr; original = original->GetNext()) {
      ASSERT_NE(copied, nullptr);
      EXPECT_NE(copied, original);
      EXPECT_TRUE(copied->IsEqual(original));
      copied = copied->GetNext();
   }
   EXPECT_EQ(copied, nullptr);
   CertificateList listed = store->GetTrustedCertificates();
   ASSERT_EQ(listed.size(), 2u);
   // Unlike the key and the chain, trusted certificates are the very objects passed in, in the
   // same order.
   EXPECT_EQ(listed[0], trusted[0]);
   EXPECT_EQ(listed[1], trusted[1]);

   Ref<KeyStore> trustOnly;
   CreateKeyStore(nullptr, nullptr, trusted, trustOnly);
   EXPECT_EQ(trustOnly->GetPrivateKey(), nullptr);
   EXPECT_EQ(trustOnly->GetCertificate(), nullptr);
   EXPECT_EQ(trustOnly->GetTrustedCertificates().size(), 2u);
}

TEST_F(CertificateTest, PrivateKeysLoadInTheirTraditionalForm) {
   Ref<PrivateKey> key;
   LoadPrivateKey(certs_->serverKey, "", key);
   ASSERT_TRUE(key);
   // The command's notes go to standard error, which Shell does not capture; the redirect only
   // keeps them out of the test log.
   EXPECT_EQ(Bytes(key->GetBlob()), Shell("openssl ec -in " + certs_->serverKey + " -outform DER 2>/dev/null"));

   Ref<PrivateKey> rsa;
   LoadPrivateKey(certs_->rsaServerKey, "", rsa);
   EXPECT_EQ(Bytes(rsa->GetBlob()),
             Shell("openssl rsa -traditional -in " + certs_->rsaServerKey + " -outform DER 2>/dev/null"));
}

TEST_F(CertificateTest, PrivateKeyFailures) {
   TempDir dir;
   std::string encrypted = dir / "encrypted.key";
   // Shell reports failure only by text at the start of its result, so success means that FAILED
   // is not found at position 0.
   ASSERT_EQ(Shell("openssl pkey -in " + certs_->serverKey + " -aes128 -passout pass:secret -out " + encrypted)
                .rfind("FAILED", 0),
             std::string::npos);
   Ref<PrivateKey> key;
   LoadPrivateKey(encrypted, "secret", key);
   EXPECT_TRUE(key);

   Ref<PrivateKey> untouched;
   for (const char *password : {"", "wrong"}) {
      EXPECT_THROW(LoadPrivateKey(encrypted, password, untouched), CryptoException) << password;
   }
   // Readable PEM, but with a certificate where a key is wanted.
   EXPECT_THROW(LoadPrivateKey(certs_->serverPem, "", untouched), CryptoException);
   try {
      LoadPrivateKey(dir / "missing.key", "", untouched);
      ADD_FAILURE();
   } catch (const CryptoException &e) {
      EXPECT_TRUE(std::string(e.what()).ends_with(": unable to load BIO")) << e.what();
   }
   // One Ref served all the failing calls, so this shows that none of them set it.
   EXPECT_FALSE(untouched);
}

// Every blob a key passed through hands its buffer back all zeros.
TEST_F(CertificateTest, KeyBytesAreWipedBeforeTheyAreFreed) {
   // Static, because the hook is a plain function pointer: its lambda can capture nothing, but it
   // can reach a static.
   static std::vector<std::string> freed;
   freed.clear();
   Testing::BlobFreeFunction previous = Testing::SetBlobFreeFunction([](unsigned char *data, uint32_t size) {
      // Copies the buffer before freeing it. The hook takes over the freeing, so without the free
      // call each blob would leak.
      freed.emplace_back(reinterpret_cast<const char *>(data), size);
      free(data);
   });
   std::string original;
   {
      // This scope destroys the key, the store and their blobs while the hook is still installed;
      // later their buffers would go unrecorded.
      Ref<PrivateKey> key;
      LoadPrivateKey(certs_->serverKey, "", key);
      original = Bytes(key->GetBlob());
      Ref<KeyStore> store;
      CreateKeyStore(key.GetPtr(), Load(certs_->serverPem).GetPtr(), {}, store);
   }
   Testing::SetBlobFreeFunction(previous);

   size_t keyBuffers = 0;
   // The wipe holds for certificate blobs too. Key buffers are recognised by size alone, since
   // their content is gone, so another blob of that length would also count; hence at least two
   // below.
   for (const std::string &bytes : freed) {
      EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
      keyBuffers += bytes.size() == original.size();
   }
   EXPECT_GE(keyBuffers, 2u);  // the loaded key and the key store's copy
   // Without this, a key that was all zeros from the start would pass.
   EXPECT_NE(original, std::string(original.size(), '\0'));
}

}  // namespace
}  // namespace Brask::Crypto
