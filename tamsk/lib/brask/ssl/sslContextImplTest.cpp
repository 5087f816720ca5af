/*
 * Builds contexts from test key stores and checks, through OpenSSL queries and real handshakes,
 * that settings, identity, chain and trust locations take effect. The handshake tests follow one
 * path: make a context, open a connection on each side, attach verification parameters to the
 * client, shake hands, then take the binding or the error from the client. The environment
 * variable and the default verify locations are process-wide, so tests that depend on the variable
 * clear it first and the one that sets the locations empties them again.
 */
#include "tamsk/lib/brask/ssl/sslContextImpl.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslVerify.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"

namespace Brask::Ssl {
namespace {

using RavikTest::ClientLimitedTo;
using RavikTest::Handshake;
using RavikTest::NewConnection;
using RavikTest::ScopedEnv;

class SSLContextTest : public RavikTest::SSLTest {
protected:
   // The RSA pair is used because a context refuses the elliptic-curve pair, as IdentityFailures
   // shows.
   Ref<Crypto::KeyStore> ServerStore() { return Store(certs_->rsaServerPem, certs_->rsaServerKey); }

   // A client of ours that trusts the test CA and expects the given name and thumbprint.
   struct Outcome {
      bool ok;
      // Null when the peer was accepted, and also when a handshake failed for a reason other than
      // the peer's certificate.
      std::shared_ptr<SSLVerifyException> error;
   };
   Outcome Connect(SSLContextImpl &server, const std::string &peerName, const std::string &thumbprint,
                   bool crlCheck = false) {
      // The client has no certificate or key of its own, only the CA to trust.
      Ref<SSLContextImpl> client = Context(Store("", "", {certs_->caPem}).GetPtr());
      if (crlCheck) {
         // Must come before NewConnection, because a connection takes over the verification
         // parameters of its context when it is created.
         client->EnableCrlCheck();
      }
      RavikTest::SslHolder clientSsl = NewConnection(client->GetLibraryContext().get());
      RavikTest::SslHolder serverSsl = NewConnection(server.GetLibraryContext().get());
      // The record has to be in place before the handshake, since the peer is judged while the
      // handshake runs.
      SetVerifyParams(clientSsl.get(), peerName, thumbprint, SSL_VERIFY_ACTION_FAIL);
      Outcome outcome;
      outcome.ok = Handshake(clientSsl.get(), serverSsl.get());
      // This detaches the record, so a caller of Connect cannot get the binding as well.
      // PeerBindingAfterTheHandshake therefore opens its own connections.
      outcome.error = TakeVerifyError(clientSsl.get());
      return outcome;
   }
};

TEST_F(SSLContextTest, DefaultSettingsReachTheLibraryContext) {
   // A value inherited from the surrounding environment would change the default protocol list.
   ScopedEnv clean("BRASK_SSL_DISABLED_PROTOCOLS", nullptr);
   Ref<SSLContextImpl> context = Context(ServerStore().GetPtr());
   SSL_CTX *ctx = context->GetLibraryContext().get();
   uint64_t options = SSL_CTX_get_options(ctx);
   for (uint64_t bit : {SSL_OP_NO_TICKET, SSL_OP_NO_COMPRESSION, SSL_OP_CIPHER_SERVER_PREFERENCE, SSL_OP_NO_SSLv3,
                        SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_TLSv1_3}) {
      EXPECT_EQ(options & bit, bit) << std::hex << bit;
   }
   EXPECT_EQ(options & SSL_OP_NO_TLSv1_2, 0u);
   // The default list enables one version, so the lower and upper bounds meet at TLS 1.2.
   EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
   EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
   EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
   EXPECT_EQ(context->GetKind(), 3);
   EXPECT_NE(context->GetKeyStore(), nullptr);

   // The value 0 replaces the whole option word: the disabling bits and the ticket bit go, and TLS
   // 1.3 becomes the upper bound.
   Ref<SSLContextImpl> open = Context(ServerStore().GetPtr(), {{"sslOptions", "0"}});
   ctx = open->GetLibraryContext().get();
   EXPECT_EQ(SSL_CTX_get_options(ctx) & (SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3 | SSL_OP_NO_TICKET), 0u);
   // Still set although the word is 0, because OpenSSL turns compression off by itself in a new
   // SSL_CTX.
   EXPECT_EQ(SSL_CTX_get_options(ctx) & SSL_OP_NO_COMPRESSION, SSL_OP_NO_COMPRESSION);
   EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
}

// Only the protocols the settings enable get through a real handshake.
TEST_F(SSLContextTest, DisabledProtocolsAreRefusedInTheHandshake) {
   ScopedEnv clean("BRASK_SSL_DISABLED_PROTOCOLS", nullptr);
   struct Case {
      const char *what;
      std::initializer_list<std::pair<std::string, std::string>> settings;
      const char *disabledEnv;
      int clientVersion;
      bool accepted;
   };
   // In the fifth case "tlsv1.2" leaves "tls1.0,tls1.1", so a TLS 1.2 client finds no common
   // version. In the last case the "protocols" key is found first and the variable is not read.
   const Case cases[] = {
      {"default, TLS 1.2", {}, nullptr, TLS1_2_VERSION, true},
      {"default, TLS 1.3", {}, nullptr, TLS1_3_VERSION, false},
      {"default, TLS 1.1", {}, nullptr, TLS1_1_VERSION, false},
      {"all options off, TLS 1.3", {{"sslOptions", "0"}}, nullptr, TLS1_3_VERSION, true},
      {"environment disables TLS 1.2", {}, "tlsv1.2", TLS1_2_VERSION, false},
      {"key overrides the environment", {{"protocols", "tls1.2"}}, "tlsv1.2", TLS1_2_VERSION, true},
   };
   Ref<Crypto::KeyStore> store = ServerStore();
   for (const Case &c : cases) {
      // Set before the context is created, since that is when the variable is read.
      ScopedEnv env("BRASK_SSL_DISABLED_PROTOCOLS", c.disabledEnv);
      Ref<SSLContextImpl> server = Context(store.GetPtr(), c.settings);
      // A client held to one version cannot fall back to another, so the result speaks for that
      // version alone.
      std::shared_ptr<SSL_CTX> client = ClientLimitedTo(c.clientVersion);
      RavikTest::SslHolder clientSsl = NewConnection(client.get());
      RavikTest::SslHolder serverSsl = NewConnection(server->GetLibraryContext().get());
      EXPECT_EQ(Handshake(clientSsl.get(), serverSsl.get()), c.accepted) << c.what;
      if (c.accepted) {
         EXPECT_EQ(SSL_version(clientSsl.get()), c.clientVersion) << c.what;
      }
   }
}

TEST_F(SSLContextTest, PeerBindingAfterTheHandshake) {
   Ref<SSLContextImpl> server = Context(ServerStore().GetPtr());
   const std::string thumbprint = RavikTest::OpensslFingerprint(certs_->rsaServerPem, "sha1");

   // Without an expected thumbprint, acceptance rests on the chain and the host name.
   Outcome byChain = Connect(*server, "good.host", "");
   ASSERT_TRUE(byChain.ok);
   EXPECT_FALSE(byChain.error);

   Ref<SSLContextImpl> client = Context(Store("", "", {certs_->caPem}).GetPtr());
   // The second case pairs a wrong name with the right thumbprint. The handshake still succeeds,
   // but IsVerified is false, because only acceptance through the chain counts as verified.
   for (const auto &[name, expected, verified] :
        {std::tuple<std::string, std::string, bool>{"good.host", "", true},
         std::tuple<std::string, std::string, bool>{"other.host", thumbprint, false}}) {
      RavikTest::SslHolder clientSsl = NewConnection(client->GetLibraryContext().get());
      RavikTest::SslHolder serverSsl = NewConnection(server->GetLibraryContext().get());
      SetVerifyParams(clientSsl.get(), name, expected, SSL_VERIFY_ACTION_FAIL);
      ASSERT_TRUE(Handshake(clientSsl.get(), serverSsl.get())) << name;
      Ref<SSLBindingInfoImpl> binding = TakeBindingInfo(clientSsl.get());
      ASSERT_TRUE(binding) << name;
      EXPECT_EQ(binding->GetSubjectName(), "/CN=good.host");
      EXPECT_EQ(binding->GetThumbprint(), thumbprint);
      EXPECT_TRUE(binding->IsTrusted());
      EXPECT_EQ(binding->IsVerified(), verified) << name;
      // The problem text is empty even for "other.host", where the thumbprint decided.
      EXPECT_EQ(binding->GetVerifyProblems(), "");
      ASSERT_TRUE(binding->GetPeerCertificate());
      EXPECT_EQ(binding->GetPeerCertificate()->GetThumbprint(), thumbprint);
   }
}

TEST_F(SSLContextTest, RejectedPeersGiveTheVerificationFailure) {
   Ref<SSLContextImpl> server = Context(ServerStore().GetPtr());
   // No thumbprint is given that could make up for the wrong name.
   Outcome wrongName = Connect(*server, "other.host", "");
   EXPECT_FALSE(wrongName.ok);
   ASSERT_TRUE(wrongName.error);
   EXPECT_EQ(wrongName.error->GetExpectedPeerName(), "other.host");
   EXPECT_EQ(wrongName.error->GetPeerThumbprint(), RavikTest::OpensslFingerprint(certs_->rsaServerPem, "sha1"));
   // Compared as a whole: the chain itself is good, so the host bit must be the only one.
   EXPECT_EQ(wrongName.error->GetProblemMask(), SSL_PROBLEM_HOST_MISMATCH);
   // The callback builds the binding even for a peer it rejects, which is how the exception comes
   // to hold the certificate.
   ASSERT_TRUE(wrongName.error->GetPeerCertificate());
   EXPECT_NE(std::string(wrongName.error->what()).find("Host name does not match"), std::string::npos);

   // With revocation checks on and no revocation list, the chain does not verify.
   Outcome noCrl = Connect(*server, "good.host", "", true);
   EXPECT_FALSE(noCrl.ok);
   ASSERT_TRUE(noCrl.error);
   // Tests for the revocation bits only, so other problems may be reported beside them.
   EXPECT_NE(noCrl.error->GetProblemMask() & SSL_PROBLEM_CRL, 0u);
}

TEST_F(SSLContextTest, IdentityFailures) {
   Ref<SSLContext> untouched;
   // Gives the message of an SSLException; an exception of another type escapes and fails the
   // test.
   auto failure = [&](Crypto::KeyStore *store) -> std::string {
      try {
         CreateSSLContext(store, false, untouched);
      } catch (const SSLException &e) {
         return e.what();
      }
      return "no exception";
   };
   // The certificate and the key are both RSA but do not belong together. The temporary store
   // lives until the call has returned.
   std::string mismatch = failure(Store(certs_->rsaServerPem, certs_->rsaOtherKey).GetPtr());
   EXPECT_EQ(mismatch.rfind("SSL Exception: error:", 0), 0u) << mismatch;
   EXPECT_NE(mismatch.find("key values mismatch"), std::string::npos) << mismatch;
   // An elliptic-curve key is neither of the two key types a context takes.
   EXPECT_EQ(failure(Store(certs_->serverPem, certs_->serverKey).GetPtr()).rfind("SSL Exception: error:", 0), 0u);
   // A failed creation leaves the caller's reference null.
   EXPECT_FALSE(untouched);

   Ref<SSLContext> made;
   CreateSSLContext(ServerStore().GetPtr(), true, made);
   ASSERT_TRUE(made);
   EXPECT_THROW(made->SetServerSocketContext(nullptr), InvalidArgumentException);
}

TEST_F(SSLContextTest, ChainAndVerifyLocations) {
   TempDir dir;
   std::string chainPem =
      dir.Write("chain.pem", RavikTest::ReadWholeFile(certs_->rsaServerPem) + RavikTest::ReadWholeFile(certs_->caPem));
   Ref<SSLContextImpl> context = Context(Store(chainPem, certs_->rsaServerKey).GetPtr());
   STACK_OF(X509) *extra = nullptr;
   SSL_CTX_get_extra_chain_certs(context->GetLibraryContext().get(), &extra);
   // The file holds two certificates. The first becomes the context's own, so only the CA counts
   // as extra.
   EXPECT_EQ(sk_X509_num(extra), 1);

   try {
      context->SetVerifyLocations(dir / "missing.pem", "");
      // Reached only if the missing file raised no exception.
      ADD_FAILURE();
   } catch (const SSLException &e) {
      EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
   }
   context->SetVerifyLocations(certs_->caPem, dir.path());

   // Contexts made after the process-wide locations were set load them.
   SetDefaultVerifyLocations(dir / "missing.pem", "");
   // The bad path is reported here and not by SetDefaultVerifyLocations, which merely stores the
   // strings.
   EXPECT_THROW(Context(ServerStore().GetPtr()), SSLException);
   SetDefaultVerifyLocations(certs_->caPem, "");
   // This context has no CA in its store, so the handshake below can succeed only through the
   // default locations.
   Ref<SSLContextImpl> trusting = Context(Store("", "").GetPtr());
   // Clearing the defaults does not affect the context above, which has already loaded them, and
   // keeps them away from the server and later tests.
   SetDefaultVerifyLocations("", "");
   Ref<SSLContextImpl> server = Context(ServerStore().GetPtr());
   RavikTest::SslHolder clientSsl = NewConnection(trusting->GetLibraryContext().get());
   RavikTest::SslHolder serverSsl = NewConnection(server->GetLibraryContext().get());
   SetVerifyParams(clientSsl.get(), "good.host", "", SSL_VERIFY_ACTION_FAIL);
   EXPECT_TRUE(Handshake(clientSsl.get(), serverSsl.get()));
}

}  // namespace
}  // namespace Brask::Ssl
