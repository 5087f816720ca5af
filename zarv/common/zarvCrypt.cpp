/*
 * Wraps RSA keys read from PEM files for one-block encryption and decryption, and makes SHA-1
 * certificate thumbprints. ZarvKey does the size checks, the byte reversal and the error reports,
 * while its subclasses choose the public or private library call. Encrypt reverses the library's
 * block, and Decrypt must be asked to reverse it back. A file without a usable key mostly shows at
 * first use, when TakeRsa throws. The define has to precede the OpenSSL headers, which may
 * otherwise mark the low-level RSA calls as deprecated.
 */
#define OPENSSL_SUPPRESS_DEPRECATED

#include "zarv/common/zarvCrypt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include "tamsk/lib/brask/main/conversions.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvUtil.h"

namespace {

using namespace Brask::Service;

Logger *CryptLogger() { return ZarvCommon::GetModuleLogger("zarvCrypt"); }

// One error line and the library's pending errors, both under the function's name.
void LogFailure(const char *function, const char *what) {
   Logger *logger = CryptLogger();
   if (logger->level >= kLogError) {
      Log(logger, kLogError, "[%1] openssl error: %2", function, what);
   }
   // Called at any log level. The wrong-key test expects the thread's error queue to be empty
   // afterwards, so that old entries are not reported with a later failure.
   ZarvUtil::LogCryptoErrors(logger, function);
}

// A file BIO for reading the path; null when the library could not make one. opened says whether
// the file could be opened: the library must not read from a file BIO that has no file.
BIO *OpenForReading(const std::string &path, bool &opened) {
   BIO *bio = BIO_new(BIO_s_file());
   // BIO_CLOSE ties the file to the BIO, so freeing the BIO closes it. A BIO whose file did not
   // open is still returned and still has to be freed by the caller.
   opened = bio != nullptr &&
            BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char *>(path.c_str())) > 0;
   return bio;
}

// Never asks anybody for a pass phrase: the agent's key files are not encrypted, and a prompt on
// the terminal would stop a service.
int NoPassPhrase(char *, int, int, void *) { return -1; }

const char kEncryptFunction[] = "void ZarvKey::Encrypt(const std::vector<unsigned char>&, std::vector<unsigned char>&)";
// The wrong-key test compares the logged line with this exact text.
const char kDecryptFunction[] =
   "void ZarvKey::Decrypt(const std::vector<unsigned char>&, std::vector<unsigned char>&, int, bool)";
const char kPrivateKeyFunction[] = "ZarvPrivateKey::ZarvPrivateKey(const string&)";

}  // namespace

ZarvKey::~ZarvKey() {
   if (_key != nullptr) {
      EVP_PKEY_free(_key);
   }
}

RSA *ZarvKey::TakeRsa() const {
   // The get1 call adds a reference, so callers must call RSA_free on every path, also before they
   // throw. It gives null for a key that is not RSA, which then counts as no key.
   RSA *rsa = _key == nullptr ? nullptr : EVP_PKEY_get1_RSA(_key);
   if (rsa == nullptr) {
      // A key file that could not be read must not turn into a crash or a silent empty result.
      throw ZarvCryptException("no RSA key loaded");
   }
   return rsa;
}

int ZarvKey::GetMaxPlainSize() const {
   RSA *rsa = TakeRsa();
   int size = RSA_size(rsa) - 11;
   RSA_free(rsa);
   return size;
}

void ZarvKey::Encrypt(const std::vector<unsigned char> &input, std::vector<unsigned char> &out) {
   RSA *rsa = TakeRsa();
   int size = RSA_size(rsa);
   // With a 2048-bit key the block is 256 bytes: 245 bytes of input pass and 246 throw. Checking
   // here gives the caller a precise message before the library is involved.
   if (static_cast<int64_t>(input.size()) > size - 11) {
      RSA_free(rsa);
      throw ZarvCryptException("data buffer too large");
   }
   std::vector<unsigned char> block(static_cast<size_t>(size));
   int written = doEncrypt(static_cast<int>(input.size()), input.data(), block.data(), rsa, RSA_PKCS1_PADDING);
   RSA_free(rsa);
   // A successful RSA encryption fills the whole block, whatever the input length, so any other
   // count is a failure. out is still untouched at this point.
   if (written != size) {
      LogFailure(kEncryptFunction, "error in doEncrypt()");
      throw ZarvCryptException("error in doEncrypt()");
   }
   out.assign(block.rbegin(), block.rend());
}

void ZarvKey::Decrypt(const std::vector<unsigned char> &input, std::vector<unsigned char> &out, int padding,
                      bool reverse) {
   RSA *rsa = TakeRsa();
   int size = RSA_size(rsa);
   // Only a full block is accepted: for a 2048-bit key 255 bytes are refused as well as 257,
   // before the key is applied.
   if (static_cast<int64_t>(input.size()) != size) {
      RSA_free(rsa);
      LogFailure(kDecryptFunction, "error in CyperTextSize()");
      throw ZarvCryptException("key and ciphertext size mismatch (likely the wrong key)");
   }
   // The reversal works in place, so it needs a copy; input belongs to the caller.
   std::vector<unsigned char> cipher(input);
   if (reverse) {
      std::reverse(cipher.begin(), cipher.end());
   }
   std::vector<unsigned char> block(static_cast<size_t>(size));
   int written = doDecrypt(size, cipher.data(), block.data(), rsa, padding);
   RSA_free(rsa);
   // An empty plain text is refused too: the encrypter never makes one that means something.
   if (written < 1) {
      LogFailure(kDecryptFunction, "error in doDecrypt()");
      throw ZarvCryptException("applying key to encrypted data failed (likely the wrong key)");
   }
   // The plain text is shorter than the block by at least the padding, so the unused tail is cut
   // off. Swapping only now leaves out unchanged when anything above throws.
   block.resize(static_cast<size_t>(written));
   out.swap(block);
}

int ZarvPublicKey::doDecrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) {
   // The public key recovers what the matching private key's doEncrypt produced, not what this
   // class encrypts.
   return RSA_public_decrypt(length, input, out, rsa, padding);
}

int ZarvPublicKey::doEncrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) {
   return RSA_public_encrypt(length, input, out, rsa, padding);
}

int ZarvPrivateKey::doDecrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) {
   return RSA_private_decrypt(length, input, out, rsa, padding);
}

int ZarvPrivateKey::doEncrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) {
   // The result can be read by everybody who has the certificate, so this direction shows who made
   // a block but does not hide its content.
   return RSA_private_encrypt(length, input, out, rsa, padding);
}

ZarvCert::ZarvCert(const std::string &path) {
   bool opened = false;
   BIO *bio = OpenForReading(path, opened);
   if (opened) {
      _cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   }
   if (_cert != nullptr) {
      // This is a reference of its own, separate from _cert: ~ZarvKey frees the key after
      // ~ZarvCert has freed the certificate.
      _key = X509_get_pubkey(_cert);
   } else {
      Logger *logger = CryptLogger();
      // Takes the oldest queued error, the first cause, and must run before the queue is cleared
      // below.
      unsigned long code = ERR_get_error();
      if (logger->level >= kLogInfo) {
         Log(logger, kLogInfo, "Failed to read X509 cert; err: %1", code);
      }
      // The rest of the thread's error queue belongs to this failure too.
      ERR_clear_error();
   }
   if (bio != nullptr) {
      BIO_free(bio);
   }
}

ZarvCert::~ZarvCert() {
   if (_cert != nullptr) {
      X509_free(_cert);
   }
}

std::string ZarvCert::GetThumbprint(const ZarvCert *cert) {
   if (cert == nullptr || cert->_cert == nullptr) {
      return {};
   }
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   if (X509_digest(cert->_cert, EVP_sha1(), digest, &length) != 1 || length < 1) {
      return {};
   }
   std::string text;
   char pair[4];
   // SHA-1 gives 20 bytes, hence 2 + 19 * 3 = 59 characters. Before the last byte the text has 56,
   // so that pair still goes in, and at 59 the limit stops the loop.
   for (unsigned int i = 0; i < length && text.size() < 58; ++i) {
      std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
      text += pair;
   }
   return text;
}

ZarvPrivateKey::ZarvPrivateKey(const std::string &path) {
   bool opened = false;
   BIO *bio = OpenForReading(path, opened);
   if (bio == nullptr) {
      LogFailure(kPrivateKeyFunction, "error in bio read for private key");
      throw ZarvCryptException("ZarvPrivateKey init failed");
   }
   if (opened) {
      // Since the callback returns -1, an encrypted key fails to load and _key stays null, as with
      // a file that did not open.
      _key = PEM_read_bio_PrivateKey(bio, nullptr, &NoPassPhrase, nullptr);
   }
   BIO_free(bio);
   if (_key == nullptr) {
      // Nothing is logged here; the caller learns of it through HasKey or from the first Decrypt.
      // The queue is emptied so that these errors do not appear under a later failure.
      ERR_clear_error();
   }
}

ZarvEncrypterAsym::ZarvEncrypterAsym(const std::string &certificatePath) : _key(new ZarvCert(certificatePath)) {}

void ZarvEncrypterAsym::Encrypt(const std::string &plain, std::string &out) {
   std::vector<unsigned char> bytes(plain.begin(), plain.end());
   std::vector<unsigned char> cipher;
   _key->Encrypt(bytes, cipher);
   out = Brask::Base64Encode(cipher.data(), cipher.size());
}

ZarvDecrypterAsym::ZarvDecrypterAsym(const std::string &keyPath) : _key(new ZarvPrivateKey(keyPath)) {}

void ZarvDecrypterAsym::Decrypt(const std::string &text, std::vector<unsigned char> &out, bool base64) {
   std::vector<unsigned char> cipher;
   if (base64) {
      // Callers then have a single exception type to catch for bad text and for a wrong key.
      try {
         Brask::Base64Decode(text, cipher);
      } catch (const Brask::Base64FormatException &e) {
         throw ZarvCryptException(e.GetMessage());
      }
   } else {
      cipher.assign(text.begin(), text.end());
   }
   std::vector<unsigned char> plain;
   // The true undoes the reversal made by ZarvKey::Encrypt, also for input that did not come as
   // base64.
   _key->Decrypt(cipher, plain, RSA_PKCS1_PADDING, true);
   out.swap(plain);
}
