#pragma once

// A small RSA toolkit over the run-time crypto library: keys from PEM files, an encrypter that
// turns text into one base64 RSA block with a certificate's public key, the decrypter that undoes
// it with the matching private key, and certificate thumbprints.

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

class ZarvCryptException : public Brask::Exception {
public:
   explicit ZarvCryptException(const std::string &message) : Brask::Exception(message) {}
   ZarvCryptException(const ZarvCryptException &) = default;
   Brask::Exception *Clone() const override { return new ZarvCryptException(*this); }
   [[noreturn]] void Throw() const override { throw ZarvCryptException(*this); }
};

class ZarvKey : public Brask::ObjectImpl {
public:
   ~ZarvKey() override;

   // The longest plain input of one block: the RSA size less the 11 bytes of PKCS#1 v1.5 padding.
   int GetMaxPlainSize() const;
   // One PKCS#1 v1.5 block, its bytes reversed.
   void Encrypt(const std::vector<unsigned char> &input, std::vector<unsigned char> &out);
   // One block (reversed first when asked) back to its plain bytes.
   void Decrypt(const std::vector<unsigned char> &input, std::vector<unsigned char> &out, int padding, bool reverse);

   bool HasKey() const { return _key != nullptr; }

protected:
   ZarvKey() = default;
   // The library's result: the bytes written, negative on failure. out has room for one block.
   virtual int doDecrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) = 0;
   virtual int doEncrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) = 0;

   EVP_PKEY *_key = nullptr;

private:
   // The key's RSA object (a new reference of the caller); throws when the key could not be loaded.
   RSA *TakeRsa() const;
};

class ZarvPublicKey : public ZarvKey {
protected:
   int doDecrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) override;
   int doEncrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) override;
};

class ZarvCert : public ZarvPublicKey {
public:
   // A file that holds no PEM certificate is logged and leaves the object without key.
   explicit ZarvCert(const std::string &path);
   ~ZarvCert() override;

   // SHA-1 over the certificate, upper-case hex pairs joined by ':'; empty without a certificate.
   static std::string GetThumbprint(const ZarvCert *cert);

private:
   X509 *_cert = nullptr;
};

class ZarvPrivateKey : public ZarvKey {
public:
   // A file that holds no unencrypted PEM key leaves the object without key; a failure of the
   // library itself throws "ZarvPrivateKey init failed".
   explicit ZarvPrivateKey(const std::string &path);

protected:
   int doDecrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) override;
   int doEncrypt(int length, const unsigned char *input, unsigned char *out, RSA *rsa, int padding) override;
};

class ZarvEncrypter : public virtual Brask::Object {
public:
   virtual void Encrypt(const std::string &plain, std::string &out) = 0;

protected:
   ~ZarvEncrypter() = default;
};

class ZarvDecrypter : public virtual Brask::Object {
public:
   virtual void Decrypt(const std::string &text, std::vector<unsigned char> &out, bool base64) = 0;

protected:
   ~ZarvDecrypter() = default;
};

class ZarvEncrypterAsym : public Brask::ObjectImpl, public ZarvEncrypter {
public:
   explicit ZarvEncrypterAsym(const std::string &certificatePath);
   // out becomes the base64 text of the block.
   void Encrypt(const std::string &plain, std::string &out) override;
   const ZarvCert *GetCert() const { return _key.GetPtr(); }

private:
   Brask::Ref<ZarvCert> _key;
};

class ZarvDecrypterAsym : public Brask::ObjectImpl, public ZarvDecrypter {
public:
   explicit ZarvDecrypterAsym(const std::string &keyPath);
   // Text that is not base64 (with the flag set) throws ZarvCryptException.
   void Decrypt(const std::string &text, std::vector<unsigned char> &out, bool base64) override;
   bool HasKey() const { return _key->HasKey(); }

private:
   Brask::Ref<ZarvPrivateKey> _key;
};
