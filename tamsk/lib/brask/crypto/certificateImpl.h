#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "tamsk/lib/brask/crypto/certificate.h"

namespace Brask {
namespace Crypto {

class BlobImpl : public Blob, public ObjectImpl {
public:
   BlobImpl(const unsigned char *data, uint32_t length);
   explicit BlobImpl(const Blob &other);
   // The certificate in the auxiliary-trust DER form.
   explicit BlobImpl(X509 *certificate);
   ~BlobImpl() override;

   const unsigned char *GetData() const override { return _data; }
   uint32_t GetSize() const override { return _size; }

private:
   void CopyFrom(const unsigned char *data, uint32_t length);

   unsigned char *_data = nullptr;
   uint32_t _size = 0;
};

class CertificateImpl : public Certificate, public ObjectImpl {
public:
   explicit CertificateImpl(Blob *blob);

   Certificate *GetNext() const override { return _next.GetPtr(); }
   Blob *GetBlob() const override { return _blob.GetPtr(); }
   Blob *GetDerBlob() const override { return _blob.GetPtr(); }
   std::string GetThumbprint() const override;
   std::string GetThumbprintWithDigest(const char *digestName) const override;
   DateTime GetNotBefore() const override;
   DateTime GetNotAfter() const override;
   void GetPublicKey(Ref<PublicKey> &out) const override;
   bool IsEqual(const Certificate *other) const override;
   std::string GetSubjectName() const override;
   std::string GetIssuerName() const override;

   // Only for the readers that build a chain.
   void SetNext(Certificate *next) { _next = next; }

private:
   Ref<Certificate> _next;
   Ref<Blob> _blob;
};

class PrivateKeyImpl : public PrivateKey, public ObjectImpl {
public:
   PrivateKeyImpl() = default;
   explicit PrivateKeyImpl(Blob *blob) : _blob(blob) {}

   Blob *GetBlob() const override { return _blob.GetPtr(); }
   // Only for the loader that fills the key it has just made.
   void SetBlob(Blob *blob) { _blob = blob; }

private:
   Ref<Blob> _blob;
};

class PublicKeyImpl : public PublicKey, public ObjectImpl {
public:
   explicit PublicKeyImpl(Blob *blob) : _blob(blob) {}

   Blob *GetBlob() const override { return _blob.GetPtr(); }
   std::string GetText() const override { return _text; }

private:
   Ref<Blob> _blob;
   std::string _text;
};

class TrustedCertificatesImpl : public ObjectImpl {
public:
   explicit TrustedCertificatesImpl(const CertificateList &certificates) : _certificates(certificates) {}
   const CertificateList &GetCertificates() const { return _certificates; }

private:
   CertificateList _certificates;
};

class KeyStoreImpl : public KeyStore, public ObjectImpl {
public:
   KeyStoreImpl(PrivateKey *privateKey, Certificate *certificate, TrustedCertificatesImpl *trusted);

   PrivateKey *GetPrivateKey() const override { return _privateKey.GetPtr(); }
   Certificate *GetCertificate() const override { return _certificate.GetPtr(); }
   CertificateList GetTrustedCertificates() const override { return _trusted->GetCertificates(); }

private:
   Ref<PrivateKey> _privateKey;
   Ref<Certificate> _certificate;
   Ref<TrustedCertificatesImpl> _trusted;
};

// A CryptoException with the library's text for the error it has queued now.
[[noreturn]] void ThrowLibraryError();
// Decodes a certificate's DER bytes; "Certificate data is not set" without a blob. The caller frees.
X509 *DecodeCertificate(const Certificate &certificate);

// The text ASN1_TIME_print gives ("Dec 31 23:59:59 9999 GMT") as a UTC date; false when it is not
// a usable time.
bool ParseCertificateTime(const std::string &text, DateTime &out);

namespace Testing {
// Where blobs hand their wiped buffers to be freed; returns the previous function.
using BlobFreeFunction = void (*)(unsigned char *data, uint32_t size);
BlobFreeFunction SetBlobFreeFunction(BlobFreeFunction function);
}  // namespace Testing

}  // namespace Crypto
}  // namespace Brask
