/*
 * Checks thumbprints, certificate decisions and protocol flags against the real library and
 * generated certificates. The fixture loads the certificates for each test, and its Verify runs
 * the library's own chain verification with SSL_VerifyCbHelper as the callback, so a decision is
 * tested together with the errors the library reports. The record under test reaches the callback
 * through a thread-local pointer. Most decisions are rows of one table; the flag tests at the end
 * need no certificates.
 */
#include "lib/ssl/sslVerify.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"

namespace {

using RavikTest::GetTestCertificates;
using RavikTest::OpensslFingerprint;

// Returns null when the file cannot be opened or parsed; otherwise the caller must free the
// certificate.
X509 *LoadPem(const std::string &path) {
   BIO *bio = BIO_new_file(path.c_str(), "r");
   if (bio == nullptr) {
      return nullptr;
   }
   X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   BIO_free(bio);
   return cert;
}

// A failed expectation does not end the helper; the buffer was cleared by then, so the result is
// an empty string.
std::string Thumbprint(X509 *cert, const char *digest) {
   char text[SSL_THUMBPRINT_SIZE];
   EXPECT_TRUE(SSL_GetThumbprint(cert, digest, text, sizeof text));
   return text;
}

std::string Lower(std::string text) {
   for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
   return text;
}

// The verify callback's signature has no room for a record, so Verify parks it here for the length
// of one X509_verify_cert call.
thread_local SSLVerifyParam *tParam;

// The library's own verdict, the first argument, is ignored: the helper reads the error from the
// context.
int VerifyCallback(int, X509_STORE_CTX *ctx) { return SSL_VerifyCbHelper(ctx, tParam); }

// The members are public because the tests form pointers such as &SSLVerifyTest::server_, which a
// derived test class could not do with protected ones.
class SSLVerifyTest : public ::testing::Test {
public:
   // The library's functions go through the loader's table and stop the process if called before
   // this.
   static void SetUpTestSuite() { SSL_Init(nullptr); }

   void SetUp() override {
      certs_ = GetTestCertificates();
      ASSERT_NE(certs_, nullptr);
      ca_ = LoadPem(certs_->caPem);
      server_ = LoadPem(certs_->serverPem);
      clientOnly_ = LoadPem(certs_->clientOnlyPem);
      versionOne_ = LoadPem(certs_->versionOnePem);
      selfSigned_ = LoadPem(certs_->selfSignedPem);
      ASSERT_TRUE(ca_ && server_ && clientOnly_ && versionOne_ && selfSigned_);
   }

   // Runs even when an assertion in SetUp failed, so some certificates may still be null.
   void TearDown() override {
      for (X509 *cert : {ca_, server_, clientOnly_, versionOne_, selfSigned_}) {
         if (cert != nullptr) X509_free(cert);
      }
   }

   // Runs the library's chain verification of leaf with our decision as its callback, the way a
   // handshake does; true when the library accepted the certificate.
   bool Verify(X509 *leaf, bool trustCa, SSLVerifyParam &param, time_t when = 0) {
      X509_STORE *store = X509_STORE_new();
      // The store takes its own reference, so ca_ stays ours to free. Without the CA the store is
      // empty, and a certificate it signed fails with an unknown issuer.
      if (trustCa) X509_STORE_add_cert(store, ca_);
      X509_STORE_CTX *ctx = X509_STORE_CTX_new();
      X509_STORE_CTX_init(ctx, store, leaf, nullptr);
      X509_STORE_CTX_set_verify_cb(ctx, VerifyCallback);
      if (when != 0) X509_STORE_CTX_set_time(ctx, 0, when);
      tParam = &param;
      // The function can also return a negative number on error, so only 1 counts as accepted.
      bool accepted = X509_verify_cert(ctx) == 1;
      tParam = nullptr;
      // The context refers to the store and is therefore freed first.
      X509_STORE_CTX_free(ctx);
      X509_STORE_free(store);
      return accepted;
   }

   // Zeroing matters beyond the texts: a state with the EVALUATED bit left over would make the
   // helper skip the leaf's evaluation. Each verification therefore needs a fresh record.
   static SSLVerifyParam Param(const std::string &name, const std::string &thumbprint, uint32_t action) {
      SSLVerifyParam param;
      memset(&param, 0, sizeof param);
      snprintf(param.peerName, sizeof param.peerName, "%s", name.c_str());
      snprintf(param.expectedThumbprint, sizeof param.expectedThumbprint, "%s", thumbprint.c_str());
      param.unverifiedAction = action;
      return param;
   }

   const RavikTest::TestCertificates *certs_ = nullptr;
   X509 *ca_ = nullptr, *server_ = nullptr, *clientOnly_ = nullptr, *versionOne_ = nullptr, *selfSigned_ = nullptr;
};

TEST_F(SSLVerifyTest, ThumbprintTextMatchesTheOpensslCommand) {
   std::string sha1 = Thumbprint(server_, "sha1");
   std::string sha256 = Thumbprint(server_, "sha256");
   EXPECT_EQ(sha1, OpensslFingerprint(certs_->serverPem, "sha1"));
   EXPECT_EQ(sha256, OpensslFingerprint(certs_->serverPem, "sha256"));
   // Three characters per byte less the final colon: 20 * 3 - 1 = 59, 32 * 3 - 1 = 95, 64 * 3 - 1
   // = 191.
   EXPECT_EQ(sha1.size(), 59u);
   EXPECT_EQ(sha256.size(), 95u);
   EXPECT_EQ(Thumbprint(server_, "sha512").size(), 191u);
}

TEST_F(SSLVerifyTest, ThumbprintOfAnUnknownDigestFails) {
   char text[SSL_THUMBPRINT_SIZE];
   // Filled with non-zero bytes so that the empty string below proves the function cleared the
   // buffer.
   memset(text, 'x', sizeof text);
   EXPECT_FALSE(SSL_GetThumbprint(server_, "no-such-digest", text, sizeof text));
   EXPECT_EQ(text[0], '\0');
}

TEST_F(SSLVerifyTest, ThumbprintBufferTooSmallStops) {
   char text[59];  // SHA-1 needs 60 including the terminator
   EXPECT_DEATH(SSL_GetThumbprint(server_, "sha1", text, sizeof text), "VERIFY");
}

// One row of the decision table. The leaf is a pointer to a fixture member, resolved against the
// running test. accepted and trusted are separate: a pinned self-signed certificate is accepted
// with trusted 0, and a good chain under another host name is refused with trusted 1.
struct DecisionCase {
   const char *what;
   X509 *SSLVerifyTest::*leaf;
   bool trustCa;
   const char *name;
   // The first digests are taken from the leaf itself; kOtherCert is the SHA-1 of server_, so it
   // is a wrong thumbprint only for a different leaf.
   enum { kNone, kSha1, kSha1Lower, kSha256, kOtherCert } thumbprint;
   uint32_t action;
   bool expired;
   bool accepted;
   uint32_t result;
   uint8_t trusted;
   // Otherwise this bit must be among those set; further bits are allowed.
   uint64_t problemBit;  // 0: the problem text must be empty
};

TEST_F(SSLVerifyTest, Decisions) {
   using P = SSLVerifyParam;
   const uint32_t kFail = SSL_VERIFY_ACTION_FAIL, kProceed = SSL_VERIFY_ACTION_PROCEED;
   // Two rows show the action's effect on clientOnly_: with kFail the usage check adds a problem
   // and the result is FAILED; with kProceed that check is skipped, so the good chain and matching
   // name give CHAIN. The row with neither name nor thumbprint is refused with no problem text,
   // because nothing was found wrong and nothing matched.
   const DecisionCase cases[] = {
      {"pinned thumbprint accepts an expired self-signed certificate", &SSLVerifyTest::selfSigned_, false, "",
       DecisionCase::kSha1, kFail, true, true, SSL_VERIFY_RESULT_THUMBPRINT, 0, 0},
      {"pinned thumbprint also accepts a wrong host name", &SSLVerifyTest::selfSigned_, false, "good.host",
       DecisionCase::kSha1, kFail, false, true, SSL_VERIFY_RESULT_THUMBPRINT, 0, 0},
      {"thumbprint compared without regard to case", &SSLVerifyTest::server_, true, "", DecisionCase::kSha1Lower, kFail,
       false, true, SSL_VERIFY_RESULT_THUMBPRINT, 1, 0},
      {"a 95-character thumbprint is taken as SHA-256", &SSLVerifyTest::selfSigned_, false, "", DecisionCase::kSha256,
       kFail, false, true, SSL_VERIFY_RESULT_THUMBPRINT, 0, 0},
      {"wrong thumbprint is refused", &SSLVerifyTest::selfSigned_, false, "", DecisionCase::kOtherCert, kFail, false,
       false, SSL_VERIFY_RESULT_FAILED, 0, SSL_PROBLEM_SELF_SIGNED},
      {"host name with a good chain", &SSLVerifyTest::server_, true, "good.host", DecisionCase::kNone, kFail, false,
       true, SSL_VERIFY_RESULT_CHAIN, 1, 0},
      {"IP address as host name", &SSLVerifyTest::server_, true, "127.0.0.1", DecisionCase::kNone, kFail, false, true,
       SSL_VERIFY_RESULT_CHAIN, 1, 0},
      {"host name needs a chain the library can verify", &SSLVerifyTest::server_, false, "good.host",
       DecisionCase::kNone, kFail, false, false, SSL_VERIFY_RESULT_FAILED, 0, SSL_PROBLEM_UNKNOWN_ISSUER},
      {"host name needs a valid certificate", &SSLVerifyTest::server_, true, "good.host", DecisionCase::kNone, kFail,
       true, false, SSL_VERIFY_RESULT_FAILED, 0, SSL_PROBLEM_TIME},
      {"other host name is refused", &SSLVerifyTest::server_, true, "other.host", DecisionCase::kNone, kFail, false,
       false, SSL_VERIFY_RESULT_FAILED, 1, SSL_PROBLEM_HOST_MISMATCH},
      {"neither name nor thumbprint never accepts", &SSLVerifyTest::server_, true, "", DecisionCase::kNone, kFail,
       false, false, SSL_VERIFY_RESULT_FAILED, 1, 0},
      {"client-only usage fails when failing", &SSLVerifyTest::clientOnly_, true, "good.host", DecisionCase::kNone,
       kFail, false, false, SSL_VERIFY_RESULT_FAILED, 0, SSL_PROBLEM_KEY_USAGE},
      {"client-only usage is good when proceeding", &SSLVerifyTest::clientOnly_, true, "good.host", DecisionCase::kNone,
       kProceed, false, true, SSL_VERIFY_RESULT_CHAIN, 1, 0},
      {"version 1 is refused", &SSLVerifyTest::versionOne_, true, "good.host", DecisionCase::kNone, kFail, false, false,
       SSL_VERIFY_RESULT_FAILED, 0, SSL_PROBLEM_VERSION},
      {"proceeding records the failure and goes on", &SSLVerifyTest::server_, false, "good.host", DecisionCase::kNone,
       kProceed, false, true, SSL_VERIFY_RESULT_FAILED_PROCEED, 0, SSL_PROBLEM_UNKNOWN_ISSUER},
   };
   // 315,360,000 seconds ahead, well past the single day for which the self-signed certificate is
   // valid.
   const time_t inTenYears = time(nullptr) + 10L * 365 * 24 * 3600;
   for (const DecisionCase &c : cases) {
      SCOPED_TRACE(c.what);
      X509 *leaf = this->*c.leaf;
      std::string thumbprint;
      switch (c.thumbprint) {
      case DecisionCase::kNone:
         break;
      case DecisionCase::kSha1:
         thumbprint = Thumbprint(leaf, "sha1");
         break;
      case DecisionCase::kSha1Lower:
         thumbprint = Lower(Thumbprint(leaf, "sha1"));
         break;
      case DecisionCase::kSha256:
         thumbprint = Thumbprint(leaf, "sha256");
         break;
      case DecisionCase::kOtherCert:
         thumbprint = Thumbprint(server_, "sha1");
         break;
      }
      P param = Param(c.name, thumbprint, c.action);
      EXPECT_EQ(Verify(leaf, c.trustCa, param, c.expired ? inTenYears : 0), c.accepted);
      EXPECT_EQ(param.result, c.result);
      EXPECT_EQ(param.trusted, c.trusted);
      if (c.problemBit == 0) {
         EXPECT_STREQ(param.problems, "");
      } else {
         EXPECT_TRUE(param.problemMask & c.problemBit) << std::hex << param.problemMask;
         // rfind with position 0 can match only at the start, so this is a prefix test.
         EXPECT_EQ(std::string(param.problems).rfind("The remote host certificate has these problems:\n\n* ", 0), 0u)
            << param.problems;
      }
      // The peer thumbprint is filled in on refusal too, and is SHA-1 when no thumbprint was
      // expected.
      EXPECT_STREQ(param.peerThumbprint,
                   Thumbprint(leaf, c.thumbprint == DecisionCase::kSha256 ? "sha256" : "sha1").c_str());
      EXPECT_EQ(param.digestKind, c.thumbprint == DecisionCase::kSha256 ? SSL_DIGEST_SHA256 : SSL_DIGEST_SHA1);
   }
}

// Evaluate adds the host name and usage problems in that order, then the helper adds the chain
// error. The refusal stops the library there, so no further error follows. The mask is 0x2 |
// 0x8000000000 | 0x8000000 = 0x8008000002.
TEST_F(SSLVerifyTest, ProblemTextNamesEachProblemInOrder) {
   SSLVerifyParam param = Param("other.host", "", SSL_VERIFY_ACTION_FAIL);
   EXPECT_FALSE(Verify(clientOnly_, false, param));
   EXPECT_STREQ(param.problems, (std::string("The remote host certificate has these problems:\n\n* ") +
                                 "Host name does not match the subject name(s) in certificate." + "\n\n* " +
                                 "Invalid certificate usage. Non server auth key usage." + "\n\n* " +
                                 X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY))
                                   .c_str());
   EXPECT_EQ(param.problemMask, SSL_PROBLEM_HOST_MISMATCH | SSL_PROBLEM_KEY_USAGE | SSL_PROBLEM_UNKNOWN_ISSUER);
   EXPECT_EQ(param.selfSigned, 0);
}

TEST(SSLProtocolFlags, ProtocolListEnablesOnlyNamedProtocolsUpToTls12) {
   // SSL_OP_NO_SSLv2 can be left out because OpenSSL 3.0 defines it as 0.
   const uint64_t all = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
   const struct {
      const char *list;
      // The disabling bits that must be cleared; for "TLS1.1,tls1.2" those of the two protocols,
      // while the TLS 1.3 bit stays set in each row.
      uint64_t enabled;
   } cases[] = {
      {"tls1.2", SSL_OP_NO_TLSv1_2},
      {"TLS1.1,tls1.2", SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
      {" TLS1.1  tls1.2 ", SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2},
      {"ssl3, Tls1.0", SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1},
      {"tls1.3", 0},
      {"tls1.2x,tls1", 0},
      {"", 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(SSL_ProtocolListToFlags(c.list), all & ~c.enabled) << '"' << c.list << '"';
   }
}

// Holds only while the three preferences are not set, since the getters then fall back to their
// defaults.
TEST(SSLProtocolFlags, DefaultsAllowOnlyTls12WithTheBaseOptions) {
   EXPECT_STREQ(SSL_GetProtocolList(), "tls1.2");
   EXPECT_STREQ(SSL_GetCipherList(), "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES");
   EXPECT_STREQ(SSL_GetCurvesList(), "prime256v1:secp384r1:secp521r1");
   // Compares the two pointers, not the text: a second read would give another string.
   EXPECT_EQ(SSL_GetCipherList(), SSL_GetCipherList()) << "read once and kept";
   // The two SINGLE options are absent because they add no bits with OpenSSL 3.0.
   const uint64_t base = SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION |
                         SSL_OP_CIPHER_SERVER_PREFERENCE;
   EXPECT_EQ(SSL_GetProtocolFlags(), SSL_ProtocolListToFlags("tls1.2") | base);
}

}  // namespace
