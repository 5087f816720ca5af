#pragma once

// Certificates, keys, byte blobs and key stores. The objects keep only DER bytes, never library
// handles: every query that needs the crypto library decodes the bytes again, works on the
// temporary library object and frees it before it returns. Once built, the objects do not change,
// so any number of threads may query one at the same time. The crypto library must have been bound
// (SSL_Init) before the first query.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/dateTime.h"

namespace Brask {
namespace Crypto {

// Every failure of the crypto library; the message is "Crypto Exception: " and the given text.
class CryptoException : public Exception {
public:
   explicit CryptoException(const char *text);
   explicit CryptoException(const std::string &text);
   CryptoException(const CryptoException &) = default;
   Exception *Clone() const override { return new CryptoException(*this); }
   [[noreturn]] void Throw() const override { throw CryptoException(*this); }
};

// An owned byte buffer; its bytes are overwritten with zeros before the buffer is freed.
class Blob : public virtual Object {
public:
   virtual const unsigned char *GetData() const = 0;
   virtual uint32_t GetSize() const = 0;

protected:
   virtual ~Blob() = default;
};

class PublicKey : public virtual Object {
public:
   // The key in the library's public-key DER form.
   virtual Blob *GetBlob() const = 0;
   // Always empty: nothing fills it.
   virtual std::string GetText() const = 0;

protected:
   virtual ~PublicKey() = default;
};

class PrivateKey : public virtual Object {
public:
   // The key in the library's traditional private-key DER form (PKCS#1 for RSA).
   virtual Blob *GetBlob() const = 0;

protected:
   virtual ~PrivateKey() = default;
};

class Certificate : public virtual Object {
public:
   // The next certificate of the chain, null at its end.
   virtual Certificate *GetNext() const = 0;
   // The DER bytes; GetDerBlob is the same blob.
   virtual Blob *GetBlob() const = 0;
   virtual Blob *GetDerBlob() const = 0;
   // Upper-case hex byte pairs joined by ':'; empty when the digest is unknown or fails.
   virtual std::string GetThumbprint() const = 0;
   virtual std::string GetThumbprintWithDigest(const char *digestName) const = 0;
   // Validity bounds in UTC.
   virtual DateTime GetNotBefore() const = 0;
   virtual DateTime GetNotAfter() const = 0;
   virtual void GetPublicKey(Ref<PublicKey> &out) const = 0;
   // False for null; true for this very object without decoding; else the library's comparison.
   virtual bool IsEqual(const Certificate *other) const = 0;
   // Distinguished names in RFC 2253 form (UTF-8, reversed components joined by ",").
   virtual std::string GetSubjectName() const = 0;
   virtual std::string GetIssuerName() const = 0;

protected:
   virtual ~Certificate() = default;
};

using CertificateList = std::vector<Ref<Certificate>>;

// A private key with its certificate chain, and a list of trusted certificates.
class KeyStore : public virtual Object {
public:
   virtual PrivateKey *GetPrivateKey() const = 0;
   virtual Certificate *GetCertificate() const = 0;
   // A new list of the stored certificate objects, in the order they were given.
   virtual CertificateList GetTrustedCertificates() const = 0;

protected:
   virtual ~KeyStore() = default;
};

// Key and certificate (with its whole chain) are copied into the store; the trusted certificates
// are shared. Key and certificate must both be given or both be null (else
// InvalidArgumentException).
void CreateKeyStore(PrivateKey *privateKey, Certificate *certificate, const CertificateList &trusted,
                    Ref<KeyStore> &out);
// Reads a PEM private key; password is the pass phrase of an encrypted key.
void LoadPrivateKey(const std::string &path, const std::string &password, Ref<PrivateKey> &out);
// Reads every PEM certificate of a file: out holds the first, the others are chained behind it in
// file order.
void LoadCertificate(const std::string &path, const std::string &password, Ref<Certificate> &out);
// A certificate over a copy of the bytes, which are not examined here: a bad encoding shows at the
// first query.
void CreateCertificate(const unsigned char *data, uint32_t length, Ref<Certificate> &out);
void CreatePublicKey(const unsigned char *data, uint32_t length, Ref<PublicKey> &out);
// The library's text for an error code (at most 255 characters).
std::string GetErrorString(unsigned long error);

// Every factory above stores into out only once it has built the object completely.

}  // namespace Crypto
}  // namespace Brask
