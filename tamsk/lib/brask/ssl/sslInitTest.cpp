/*
 * Checks how configuration keys, the environment variable and built-in defaults combine into TLS
 * settings, and how verification records, binding information and exceptions behave when no
 * handshake takes place. The settings tests pass small views straight to the readers, so the
 * running application's configuration is left alone.
 */
#include "tamsk/lib/brask/ssl/sslInit.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "lib/ssl/sslVerify.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"

namespace Brask::Ssl {
namespace {

using RavikTest::ScopedEnv;
using RavikTest::SettingsView;

// Masks out the protocol bits, so that they can be compared exactly whatever base options are set
// beside them.
constexpr uint64_t kAllProtocols = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                                   SSL_OP_NO_TLSv1_3;

using SSLSettingsTest = RavikTest::SSLTest;

TEST_F(SSLSettingsTest, InitSettings) {
   SSLInitSettings none = ReadInitSettings(nullptr);
   EXPECT_EQ(none.handshakeTimeoutUs, 20000000);
   EXPECT_EQ(none.libraryPath, "");
   EXPECT_FALSE(none.fips);

   // The milliseconds are multiplied by 1000, so -1 becomes -1000 and still means no time-out.
   EXPECT_EQ(ReadInitSettings(SettingsView({{"handshakeTimeoutMs", "-1"}}).GetPtr()).handshakeTimeoutUs, -1000);
   // An explicit 0 is kept and does not fall back to the 20-second default.
   EXPECT_EQ(ReadInitSettings(SettingsView({{"handshakeTimeoutMs", "0"}}).GetPtr()).handshakeTimeoutUs, 0);
   SSLInitSettings set = ReadInitSettings(SettingsView({{"libraryPath", "/opt/lib"}, {"fips", "true"}}).GetPtr());
   EXPECT_EQ(set.libraryPath, "/opt/lib");
   EXPECT_TRUE(set.fips);
   EXPECT_EQ(GetHandshakeTimeoutUs(), 20000000);  // InitSSL ran without the key
}

TEST(SSLDisabledProtocolsTest, ListOfTheProtocolsLeft) {
   // The rows cover an empty list, mixed case, a different order and unknown names. In the last
   // row "tlsv1.3" is as unknown as "bogus", so all three protocols stay enabled.
   const std::pair<const char *, const char *> cases[] = {
      {"", "tls1.0,tls1.1,tls1.2"},
      {"tlsv1,TLSV1.1", "tls1.2"},
      {"TLSv1.2", "tls1.0,tls1.1"},
      {"tlsv1.2,tlsv1,tlsv1.1", ""},
      {"tlsv1.3,ssl3,bogus", "tls1.0,tls1.1,tls1.2"},
   };
   for (const auto &[disabled, left] : cases) {
      EXPECT_EQ(ProtocolListWithout(disabled), left) << disabled;
   }
}

TEST_F(SSLSettingsTest, ContextSettingsFromKeysEnvironmentAndDefaults) {
   // Keeps the defaults below independent of the environment the tests run in.
   ScopedEnv clean("BRASK_SSL_DISABLED_PROTOCOLS", nullptr);
   SSLContextSettings defaults = ReadContextSettings(nullptr);
   EXPECT_EQ(defaults.protocolList, "tls1.2");
   EXPECT_EQ(defaults.cipherList, "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES");
   EXPECT_EQ(defaults.curvesList, "prime256v1:secp384r1:secp521r1");
   // Every disabling bit is set except the one for TLS 1.2, the only protocol in the default list.
   EXPECT_EQ(defaults.options & kAllProtocols, kAllProtocols & ~SSL_OP_NO_TLSv1_2);
   const uint64_t base = SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE;
   EXPECT_EQ(defaults.options & base, base);

   {
      // The block ends the override before the next one sets another value.
      ScopedEnv disabled("BRASK_SSL_DISABLED_PROTOCOLS", "tlsv1,TLSV1.1");
      EXPECT_EQ(ReadContextSettings(nullptr).protocolList, "tls1.2");
      // The variable alone would leave only TLS 1.2, so the cleared TLS 1.1 bit below proves that
      // the key was used. The list is kept as written, with its capitals and its blank as
      // separator.
      SSLContextSettings keyWins = ReadContextSettings(SettingsView({{"protocols", "TLS1.1 tls1.2"}}).GetPtr());
      EXPECT_EQ(keyWins.protocolList, "TLS1.1 tls1.2");
      EXPECT_EQ(keyWins.options & kAllProtocols, kAllProtocols & ~(SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2));
   }
   {
      ScopedEnv all("BRASK_SSL_DISABLED_PROTOCOLS", "tlsv1,tlsv1.1,tlsv1.2");
      SSLContextSettings nothing = ReadContextSettings(nullptr);
      // Disabling everything gives an empty list that enables nothing; it does not bring the
      // default list back.
      EXPECT_EQ(nothing.protocolList, "");
      EXPECT_EQ(nothing.options & kAllProtocols, kAllProtocols);
   }

   SSLContextSettings replaced = ReadContextSettings(
      SettingsView({{"sslOptions", "0"}, {"cipherList", "AES"}, {"curvesList", "X25519"}}).GetPtr());
   // The replacement drops the base options too, not just the protocol bits.
   EXPECT_EQ(replaced.options, 0u);
   EXPECT_EQ(replaced.cipherList, "AES");
   EXPECT_EQ(replaced.curvesList, "X25519");
   // The sign is extended to 64 bits, so -2 becomes a word with only the lowest bit clear.
   EXPECT_EQ(ReadContextSettings(SettingsView({{"sslOptions", "-2"}}).GetPtr()).options, ~uint64_t{1});
}

TEST_F(SSLSettingsTest, VerifyParamsBounds) {
   std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
   RavikTest::SslHolder ssl = RavikTest::NewConnection(ctx.get());
   // Both values have exactly the greatest length allowed, which leaves one byte for the
   // terminating zero.
   SetVerifyParams(ssl.get(), std::string(511, 'h'), std::string(191, 'A'), SSL_VERIFY_ACTION_FAIL);
   EXPECT_EQ(SSL_get_verify_mode(ssl.get()), SSL_VERIFY_PEER);
   // A second record replaces the first (the leak checker sees to it that the first is freed).
   SetVerifyParams(ssl.get(), "good.host", "", SSL_VERIFY_ACTION_FAIL);
   try {
      // One character over the limit. The call throws before it touches the connection, so the
      // "good.host" record stays attached.
      SetVerifyParams(ssl.get(), std::string(512, 'h'), "", SSL_VERIFY_ACTION_FAIL);
      ADD_FAILURE();
   } catch (const InvalidArgumentException &e) {
      EXPECT_EQ(std::string(e.what()),
                "Host name too long (max 511) for SSL connection: '" + std::string(512, 'h') + "'");
   }
   try {
      SetVerifyParams(ssl.get(), "", std::string(192, 'A'), SSL_VERIFY_ACTION_FAIL);
      ADD_FAILURE();
   } catch (const InvalidArgumentException &e) {
      EXPECT_EQ(std::string(e.what()),
                "Thumbprint too long (max 191) for SSL connection: '" + std::string(192, 'A') + "'");
   }
   // Nothing was judged: no binding and no failure; the record left is freed with the connection.
   EXPECT_FALSE(TakeBindingInfo(ssl.get()));
   // Taking the record switches verification off even though no peer was judged.
   EXPECT_EQ(SSL_get_verify_mode(ssl.get()), SSL_VERIFY_NONE);
   // The call above has already removed the record, so this one covers a connection without any.
   EXPECT_FALSE(TakeVerifyError(ssl.get()));
   // Left attached on purpose, so that freeing the connection has to free the record.
   SetVerifyParams(ssl.get(), "left.over", "", SSL_VERIFY_ACTION_FAIL);
}

TEST(SSLObjectsTest, BindingInfoAndExceptionTexts) {
   // Without a peer, the texts are empty and both verdicts are false.
   SSLBindingInfoImpl local;
   EXPECT_EQ(local.GetSubjectName(), "");
   EXPECT_FALSE(local.GetPeerCertificate());
   EXPECT_FALSE(local.IsTrusted());
   EXPECT_FALSE(local.IsVerified());
   EXPECT_EQ(local.ToString(), "<SSL '', trusted: false>");

   const unsigned char der[] = {0x30, 0x00};
   // Two bytes are enough here, because they are handed back as a blob of size 2 and nothing in
   // this test needs a readable certificate.
   SSLBindingInfoImpl peer("/CN=peer", der, sizeof der, "AA:BB");
   // The two verdicts differ, and the text below shows the trusted one only.
   peer.SetVerdict(true, false, "none");
   EXPECT_EQ(peer.ToString(), "<SSL '/CN=peer', trusted: true>");
   ASSERT_TRUE(peer.GetPeerCertificate());
   EXPECT_EQ(peer.GetPeerCertificate()->GetBlob()->GetSize(), 2u);

   SSLVerifyException verify("AA:BB", "CC:DD", "good.host", nullptr, true, 0x2, "problems here");
   EXPECT_STREQ(verify.what(),
                "SSL Exception: Verification parameters:\nPeerThumbprint: AA:BB\nExpectedThumbprint: CC:DD\n"
                "ExpectedPeerName: good.host\nproblems here");
   // The caller owns the clone. Throwing it through the base pointer must keep the derived type,
   // so that a handler for SSLVerifyException still matches.
   std::unique_ptr<Exception> copy(verify.Clone());
   EXPECT_THROW(copy->Throw(), SSLVerifyException);
}

}  // namespace
}  // namespace Brask::Ssl
