// The RSA helpers, the agent certificate and the agent's TLS contexts, against keys and
// certificates made by the openssl command.

#include "zarv/common/zarvCrypt.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/common/zarvCertificate.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/common/earlyInit.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using RavikTest::Shell;
using ZarvTesting::Texts;

// An RSA-2048 certificate with its key, and a second key that belongs to nothing.
struct Material {
   // Must stay the first member: members are initialised in declaration order, and the paths below
   // are built from it.
   TempDir dir;
   std::string certificate = dir / "agent.crt";
   std::string key = dir / "agent.key";
   std::string otherKey = dir / "other.key";
   bool ok = false;

   Material() {
      // The key is written without encryption (-nodes), because ZarvPrivateKey refuses to ask for
      // a pass phrase. The second key has the same size, which the wrong-key test relies on, and
      // the CN is looked for in the TLS test.
      std::string made =
         Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=host-17.example -days 2 -keyout " + key + " -out " +
               certificate + " 2>&1 && openssl genrsa -out " + otherKey + " 2048 2>&1");
      // Only a text that begins with FAILED counts as failure; the word further on in the output
      // does not.
      ok = made.rfind("FAILED", 0) != 0;
   }
};

class CryptTest : public ZarvTesting::AppTest {
protected:
   // Key generation is slow, so one Material serves a whole suite. IdentityTest inherits this
   // function and, being a suite of its own, gets its own Material.
   static void SetUpTestSuite() {
      SSL_Init(nullptr);
      material_ = new Material();
   }
   static void TearDownTestSuite() {
      delete material_;
      material_ = nullptr;
   }
   // A fatal failure in SetUp makes gtest skip the test body, so no test runs on missing files.
   void SetUp() override { ASSERT_TRUE(material_->ok); }

   std::vector<std::string> Lines(int level, const char *logger) { return Texts(capture_, level, logger); }
   static std::vector<unsigned char> Bytes(const std::string &text) { return {text.begin(), text.end()}; }
   // Catches ZarvCryptException alone: another exception type escapes and fails the test, which
   // also checks that base64 errors are translated. The fallback text equals none of the expected
   // messages.
   static std::string DecryptError(ZarvDecrypterAsym &decrypter, const std::string &text) {
      try {
         std::vector<unsigned char> out;
         decrypter.Decrypt(text, out, true);
      } catch (const ZarvCryptException &e) {
         return e.GetMessage();
      }
      return "no exception";
   }

   static Material *material_;
   Brask::Service::LogCapture capture_{{"zarvCrypt", "zarvCertificate", "zarvCommon"}};
};

Material *CryptTest::material_ = nullptr;

TEST_F(CryptTest, OneBlockOfAtMostTheKeySizeLessElevenBytes) {
   ZarvEncrypterAsym encrypter(material_->certificate);
   ZarvDecrypterAsym decrypter(material_->key);
   // 2048 bits are 256 bytes, less 11 for the padding.
   EXPECT_EQ(encrypter.GetCert()->GetMaxPlainSize(), 245);
   std::string plain(245, 'p');
   std::string cipher;
   encrypter.Encrypt(plain, cipher);
   // 256 bytes are 85 groups of three, giving 340 characters, and one byte over, giving two
   // characters and "==": 344 in all.
   EXPECT_EQ(cipher.size(), 344u);
   EXPECT_EQ(cipher.substr(342), "==");
   std::vector<unsigned char> back;
   decrypter.Decrypt(cipher, back, true);
   EXPECT_EQ(back, Bytes(plain));

   try {
      encrypter.Encrypt(std::string(246, 'p'), cipher);
      ADD_FAILURE() << "246 bytes were encrypted";
   } catch (const ZarvCryptException &e) {
      EXPECT_EQ(e.GetMessage(), "data buffer too large");
   }
}

TEST_F(CryptTest, TheReversedBlockIsPlainPkcs1ForTheOpensslCommand) {
   ZarvEncrypterAsym encrypter(material_->certificate);
   std::string cipher;
   encrypter.Encrypt("vm-42 secret", cipher);
   std::vector<unsigned char> block;
   Brask::Base64Decode(cipher, block);
   // Undoes the reversal by hand, since the openssl command takes the block in the library's own
   // byte order. Decrypting with an outside tool shows that the format does not merely agree with
   // our own decrypter.
   std::reverse(block.begin(), block.end());
   std::string blockFile = material_->dir.Write("block.bin", std::string(block.begin(), block.end()));
   EXPECT_EQ(
      Shell("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + material_->key + " -in " + blockFile),
      "vm-42 secret");
}

TEST_F(CryptTest, WrongKeysAndBadCiphertexts) {
   ZarvEncrypterAsym encrypter(material_->certificate);
   // As long as the right key, so the ciphertext passes the length check and the failure has to
   // come from applying the key.
   ZarvDecrypterAsym other(material_->otherKey);
   ZarvDecrypterAsym decrypter(material_->key);
   std::string cipher;
   encrypter.Encrypt("host-17.example", cipher);
   EXPECT_EQ(DecryptError(other, cipher), "applying key to encrypted data failed (likely the wrong key)");
   // The library's reasons follow the line, and its queue is left empty.
   std::vector<std::string> errors = Lines(kLogError, "zarvCrypt");
   // One line comes from LogFailure itself and at least one from the library's queue; how many
   // reasons the library gives is not fixed here.
   ASSERT_GE(errors.size(), 2u);
   const std::string function =
      "void ZarvKey::Decrypt(const std::vector<unsigned char>&, std::vector<unsigned char>&, int, bool)";
   EXPECT_EQ(errors[0], "[" + function + "] openssl error: error in doDecrypt()");
   EXPECT_EQ(errors[1].rfind("[" + function + "] ERR ", 0), 0u) << errors[1];
   EXPECT_EQ(ERR_get_error(), 0u);

   // An empty text makes a full block whose plain text is empty, which counts as a failure.
   encrypter.Encrypt("", cipher);
   // The padding fills the block even for no input, so the length does not betray an empty text.
   // Decryption then writes 0 bytes, which is below the minimum of 1.
   EXPECT_EQ(cipher.size(), 344u);
   EXPECT_EQ(DecryptError(decrypter, cipher), "applying key to encrypted data failed (likely the wrong key)");

   // One byte short of the 256 the key needs, so it is refused by length and never decrypted.
   std::string short255 = Brask::Base64Encode(std::vector<uint8_t>(255, 7));
   EXPECT_EQ(DecryptError(decrypter, short255), "key and ciphertext size mismatch (likely the wrong key)");
   // The decoder's own message, carried over into the ZarvCryptException.
   EXPECT_EQ(DecryptError(decrypter, "not base64 !"), "Invalid base64-encoded string");
}

TEST_F(CryptTest, ThumbprintIsTheSha1FingerprintOfTheCertificate) {
   ZarvCert cert(material_->certificate);
   std::string thumbprint = ZarvCert::GetThumbprint(&cert);
   // 20 digest bytes make 40 hex digits with 19 colons between them.
   EXPECT_EQ(thumbprint.size(), 59u);
   EXPECT_EQ(thumbprint, RavikTest::OpensslFingerprint(material_->certificate, "sha1"));
   EXPECT_EQ(thumbprint.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
}

TEST_F(CryptTest, UnreadableFilesGiveKeylessObjectsThatRefuseToWork) {
   // The constructor succeeds although the file is missing; the failure is one info line now and
   // an exception at the first Encrypt.
   ZarvEncrypterAsym encrypter(material_->dir / "missing.crt");
   EXPECT_EQ(ZarvCert::GetThumbprint(encrypter.GetCert()), "");
   std::vector<std::string> info = Lines(kLogInfo, "zarvCrypt");
   ASSERT_EQ(info.size(), 1u);
   EXPECT_EQ(info[0].rfind("Failed to read X509 cert; err: ", 0), 0u) << info[0];
   std::string cipher;
   EXPECT_THROW(encrypter.Encrypt("x", cipher), ZarvCryptException);

   // A certificate is no private key.
   ZarvDecrypterAsym decrypter(material_->certificate);
   EXPECT_FALSE(decrypter.HasKey());
   // 344 times 'A' is valid base64 for 258 bytes, which would not fit a 2048-bit key either. The
   // expected message shows that the missing key is noticed before the size.
   EXPECT_EQ(DecryptError(decrypter, std::string(344, 'A')), "no RSA key loaded");
   ZarvDecrypterAsym missing(material_->dir / "missing.key");
   EXPECT_FALSE(missing.HasKey());
   // Failed loads must leave no errors behind for the next user of this thread's queue.
   EXPECT_EQ(ERR_get_error(), 0u);
}

// The agent's identity: its TLS directory and file prefix, the certificate module and the contexts.
class IdentityTest : public CryptTest {
protected:
   // The TLS directory is state of the whole process, so without this reset it would carry over
   // into the next test.
   void TearDown() override { ZarvCommon::ResetSslDirectoryForTest(); }
   void UseDirectory() { ZarvCommon::InitSsl(material_->dir.path()); }
   // Matches the names agent.crt and agent.key that Material creates. Tests that need another
   // prefix set it again in their own scope.
   ZarvTesting::ScopedSetting prefix_{"zarvd.cert.prefix.ssl", "agent"};
};

TEST_F(IdentityTest, PrefixNamesTheFilesInTheTlsDirectory) {
   UseDirectory();
   EXPECT_EQ(ZarvCommon::GetSslIdentityPath(".key"), material_->key);
   EXPECT_EQ(ZarvCommon::GetSslIdentityPath(".crt"), material_->certificate);
   // Init has to run after the directory is set, and before the thumbprint is asked for.
   ASSERT_TRUE(ZarvdCertificate::Init());
   EXPECT_EQ(ZarvCommon::GetCertificateThumbprint(), RavikTest::OpensslFingerprint(material_->certificate, "sha1"));
   EXPECT_TRUE(Lines(kLogError, "zarvCertificate").empty());
}

TEST_F(IdentityTest, WithoutTlsDirectoryTheFilesLieUnderTheConfigurationDirectory) {
   ZarvCommon::ResetSslDirectoryForTest();
   ZarvCommon::InitSsl("");
   EXPECT_EQ(ZarvCommon::GetSslDirectory(), "");
   EXPECT_EQ(ZarvCommon::GetSslIdentityPath(".crt"), Vask::GetConfigFilePath("ssl/agent.crt"));
   // The path is worked out anew at each call, so the changed prefix shows without another
   // InitSsl.
   ZarvTesting::ScopedSetting defaultPrefix("zarvd.cert.prefix.ssl", "rui");
   EXPECT_EQ(ZarvCommon::GetSslIdentityPath(".key"), Vask::GetConfigFilePath("ssl/rui.key"));
}

TEST_F(IdentityTest, AMissingCertificateFailsWithOneLine) {
   UseDirectory();
   // The directory is valid but holds no files under this prefix, so only the reading of the
   // certificate can fail.
   ZarvTesting::ScopedSetting missing("zarvd.cert.prefix.ssl", "nothing");
   EXPECT_FALSE(ZarvdCertificate::Init());
   std::vector<std::string> errors = Lines(kLogError, "zarvCertificate");
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("[ZarvdCertificate] Failed to read certificate: ", 0), 0u) << errors[0];
}

TEST_F(IdentityTest, ContextsServeTlsToTheOpensslClient) {
   UseDirectory();
   ZarvCommon::InitSslContexts();
   ASSERT_TRUE(ZarvCommon::GetServerSslContext());
   ASSERT_TRUE(ZarvCommon::GetClientSslContext());
   std::string path = material_->dir / "soap.sock";
   Ref<Brask::System::ServerSocket> socket;
   // 0 means no answer yet, 1 an accepted stream and -1 an error. It is atomic because the
   // callback may run on another thread than the test.
   std::atomic<int> accepted{0};
   ZarvTesting::OnPool([&] {
      ZarvPektra::CreateServerSocket(true, -1, path, socket);
      socket->AsyncAccept([&](Brask::System::ServerSocket *, Brask::Exception *error, Brask::System::Stream *stream) {
         if (error == nullptr && stream != nullptr) {
            stream->Close();
            accepted = 1;
         } else {
            accepted = -1;
         }
      });
   });
   // The timeout keeps a stuck handshake from hanging the test, and the empty standard input lets
   // the client finish once it is connected.
   std::string said = Shell("timeout 30 openssl s_client -unix " + path + " -cert " + material_->certificate +
                            " -key " + material_->key + " </dev/null 2>&1");
   EXPECT_NE(said.find("CN = host-17.example"), std::string::npos) << said;
   // The client prints this text when no cipher was agreed, so its absence stands for a completed
   // handshake, while the name above shows which certificate was served.
   EXPECT_EQ(said.find("Cipher is (NONE)"), std::string::npos) << said;
   // The client may exit before the accept callback has run, so the result is waited for. The
   // callback holds accepted by reference, which is one more reason not to return early.
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return accepted.load() != 0; }));
   EXPECT_EQ(accepted.load(), 1);
   socket->Close();
}

// A broken identity is the operator's to mend: the start is told so, and nothing panics.
TEST_F(IdentityTest, AKeyThatDoesNotFitTheCertificateFailsTheContexts) {
   TempDir mixed;
   // Both files are valid by themselves and carry the names the prefix asks for; only the pairing
   // is wrong. The failure thus comes from matching key and certificate, not from reading them.
   mixed.Write("agent.crt", ReadFileText(material_->certificate));
   mixed.Write("agent.key", ReadFileText(material_->otherKey));
   std::string before = ZarvCommon::GetSslDirectory();
   ZarvCommon::InitSsl(mixed.path());
   std::string failure;
   EXPECT_FALSE(ZarvCommon::CreateSslContexts(&failure));
   EXPECT_FALSE(failure.empty());
   std::vector<std::string> errors = Lines(kLogError, "zarvCommon");
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("Failed to initialize the SSL context: ", 0), 0u) << errors[0];
   // mixed is local to this test, so the process must not go on naming its directory after the
   // return.
   ZarvCommon::ResetSslDirectoryForTest();
   if (!before.empty()) {
      ZarvCommon::InitSsl(before);
   }
}

}  // namespace
