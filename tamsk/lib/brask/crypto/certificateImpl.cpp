#include "tamsk/lib/brask/crypto/certificateImpl.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "lib/ssl/sslVerify.h"
#include "tamsk/lib/brask/crypto/certificateReadWrite.h"
#include "tamsk/lib/brask/crypto/libraryHolders.h"
#include "tamsk/lib/brask/main/panic.h"

namespace Brask {
namespace Crypto {

namespace {

// RFC 2253 without escaping of characters with the high bit set.
constexpr unsigned long kNamePrintFlags = 0x1110313;

void FreeBytes(unsigned char *data, uint32_t) { free(data); }

std::atomic<Testing::BlobFreeFunction> g_blobFree{FreeBytes};

// The bytes a memory output object holds.
std::string MemoryText(BIO *bio) {
   char *data = nullptr;
   long length = BIO_get_mem_data(bio, &data);
   return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string NameText(const Certificate &certificate, X509_NAME *(*select)(const X509 *)) {
   X509Holder x509(DecodeCertificate(certificate));
   BioHolder bio(BIO_new(BIO_s_mem()));
   if (!bio || X509_NAME_print_ex(bio.get(), select(x509.get()), 0, kNamePrintFlags) < 0) {
      ThrowLibraryError();
   }
   return MemoryText(bio.get());
}

DateTime ValidityTime(const Certificate &certificate, const ASN1_TIME *(*select)(const X509 *)) {
   X509Holder x509(DecodeCertificate(certificate));
   BioHolder bio(BIO_new(BIO_s_mem()));
   if (!bio || ASN1_TIME_print(bio.get(), select(x509.get())) <= 0) {
      ThrowLibraryError();
   }
   DateTime result;
   if (!ParseCertificateTime(MemoryText(bio.get()), result)) {
      throw CryptoException("Invalid DateTime.");
   }
   return result;
}

Ref<Certificate> DeepCopy(Certificate *source) {
   Ref<Blob> blob;
   if (source->GetBlob() != nullptr) {
      blob = MakeRef<BlobImpl>(*source->GetBlob());
   }
   Ref<CertificateImpl> copy = MakeRef<CertificateImpl>(blob.GetPtr());
   if (source->GetNext() != nullptr) {
      copy->SetNext(DeepCopy(source->GetNext()).GetPtr());
   }
   return copy;
}

}  // namespace

CryptoException::CryptoException(const char *text) : Exception(std::string("Crypto Exception: ") + text) {}
CryptoException::CryptoException(const std::string &text) : Exception("Crypto Exception: " + text) {}

BlobImpl::BlobImpl(const unsigned char *data, uint32_t length) { CopyFrom(data, length); }

BlobImpl::BlobImpl(const Blob &other) { CopyFrom(other.GetData(), other.GetSize()); }

BlobImpl::BlobImpl(X509 *certificate) {
   int length = i2d_X509_AUX(certificate, nullptr);
   if (length < 0) {
      ThrowLibraryError();
   }
   _data = static_cast<unsigned char *>(calloc(1, length > 0 ? static_cast<size_t>(length) : 1));
   if (_data == nullptr) {
      throw std::bad_alloc();
   }
   _size = static_cast<uint32_t>(length);
   unsigned char *cursor = _data;
   if (i2d_X509_AUX(certificate, &cursor) != length) {
      free(_data);
      ThrowLibraryError();
   }
}

void BlobImpl::CopyFrom(const unsigned char *data, uint32_t length) {
   _data = static_cast<unsigned char *>(malloc(length > 0 ? length : 1));
   if (_data == nullptr) {
      throw std::bad_alloc();
   }
   if (length > 0) {
      memcpy(_data, data, length);
   }
   _size = length;
}

BlobImpl::~BlobImpl() {
   // Key material must not linger in freed memory.
   explicit_bzero(_data, _size);
   g_blobFree.load()(_data, _size);
}

CertificateImpl::CertificateImpl(Blob *blob) : _blob(blob) {}

std::string CertificateImpl::GetThumbprint() const { return GetThumbprintWithDigest("sha1"); }

std::string CertificateImpl::GetThumbprintWithDigest(const char *digestName) const {
   X509Holder x509(DecodeCertificate(*this));
   char text[SSL_THUMBPRINT_SIZE];
   if (!SSL_GetThumbprint(x509.get(), digestName, text, sizeof text)) {
      return std::string();
   }
   return text;
}

DateTime CertificateImpl::GetNotBefore() const { return ValidityTime(*this, X509_get0_notBefore); }

DateTime CertificateImpl::GetNotAfter() const { return ValidityTime(*this, X509_get0_notAfter); }

void CertificateImpl::GetPublicKey(Ref<PublicKey> &out) const {
   X509Holder x509(DecodeCertificate(*this));
   EvpPkeyHolder key(X509_get_pubkey(x509.get()));
   int length = key ? i2d_PublicKey(key.get(), nullptr) : -1;
   if (length < 1) {
      ThrowLibraryError();
   }
   std::vector<unsigned char> bytes(static_cast<size_t>(length));
   unsigned char *cursor = bytes.data();
   if (i2d_PublicKey(key.get(), &cursor) != length) {
      ThrowLibraryError();
   }
   CreatePublicKey(bytes.data(), static_cast<uint32_t>(length), out);
}

bool CertificateImpl::IsEqual(const Certificate *other) const {
   if (other == nullptr) {
      return false;
   }
   if (other == this) {
      return true;
   }
   X509Holder mine(DecodeCertificate(*this));
   if (other->GetDerBlob() == nullptr) {
      throw CryptoException("Certificate data is not set");
   }
   const unsigned char *cursor = other->GetDerBlob()->GetData();
   X509Holder theirs(d2i_X509(nullptr, &cursor, static_cast<int32_t>(other->GetDerBlob()->GetSize())));
   if (!theirs) {
      ThrowLibraryError();
   }
   return X509_cmp(mine.get(), theirs.get()) == 0;
}

std::string CertificateImpl::GetSubjectName() const { return NameText(*this, X509_get_subject_name); }

std::string CertificateImpl::GetIssuerName() const { return NameText(*this, X509_get_issuer_name); }

KeyStoreImpl::KeyStoreImpl(PrivateKey *privateKey, Certificate *certificate, TrustedCertificatesImpl *trusted)
    : _privateKey(privateKey), _certificate(certificate), _trusted(trusted) {}

void ThrowLibraryError() { throw CryptoException(GetErrorString(ERR_get_error())); }

X509 *DecodeCertificate(const Certificate &certificate) {
   const Blob *blob = certificate.GetBlob();
   if (blob == nullptr) {
      throw CryptoException("Certificate data is not set");
   }
   const unsigned char *cursor = blob->GetData();
   X509 *x509 = d2i_X509(nullptr, &cursor, static_cast<int32_t>(blob->GetSize()));
   if (x509 == nullptr) {
      ThrowLibraryError();
   }
   return x509;
}

bool ParseCertificateTime(const std::string &text, DateTime &out) {
   static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
   char monthName[16] = {};
   char zone[16] = {};
   int day = 0, hour = 0, minute = 0, second = 0, year = 0;
   if (sscanf(text.c_str(), "%15s %d %d:%d:%d %d %15s", monthName, &day, &hour, &minute, &second, &year, zone) != 7) {
      return false;
   }
   int month = 0;
   for (int i = 0; i < 12 && month == 0; i++) {
      if (strcasecmp(monthName, kMonths[i]) == 0) {
         month = i + 1;
      }
   }
   // Negative fields are refused along with the too large ones, as unsigned comparisons would.
   if (month == 0 || static_cast<unsigned>(day) > 31 || static_cast<unsigned>(hour) > 23 ||
       static_cast<unsigned>(minute) > 59 || static_cast<unsigned>(second) > 59 || static_cast<unsigned>(year) > 9999 ||
       strcasecmp(zone, "GMT") != 0) {
      return false;
   }
   out = DateTime::FromSeconds(year, month, day, static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), 0,
                               static_cast<double>(second));
   return true;
}

void CreateKeyStore(PrivateKey *privateKey, Certificate *certificate, const CertificateList &trusted,
                    Ref<KeyStore> &out) {
   if ((privateKey == nullptr) != (certificate == nullptr)) {
      throw InvalidArgumentException();
   }
   Ref<PrivateKey> keyCopy;
   Ref<Certificate> certificateCopy;
   if (privateKey != nullptr) {
      Ref<Blob> blob;
      if (privateKey->GetBlob() != nullptr) {
         blob = MakeRef<BlobImpl>(*privateKey->GetBlob());
      }
      keyCopy = MakeRef<PrivateKeyImpl>(blob.GetPtr());
      certificateCopy = DeepCopy(certificate);
   }
   Ref<TrustedCertificatesImpl> trustedList = MakeRef<TrustedCertificatesImpl>(trusted);
   out = MakeRef<KeyStoreImpl>(keyCopy.GetPtr(), certificateCopy.GetPtr(), trustedList.GetPtr());
}

void LoadPrivateKey(const std::string &path, const std::string &password, Ref<PrivateKey> &out) {
   Ref<PrivateKeyImpl> key = MakeRef<PrivateKeyImpl>();
   MakeRef<PrivateKeyReadWritePEMFileImpl>()->Read(path, password, key.GetPtr());
   out = key;
}

void LoadCertificate(const std::string &path, const std::string &password, Ref<Certificate> &out) {
   Ref<CertificateReadWrite> reader;
   CreateCertificateReadWrite(kCertificateFormatPEM, reader);
   Ref<Certificate> result;
   reader->Read(path, password, result);
   out = result;
}

void CreateCertificate(const unsigned char *data, uint32_t length, Ref<Certificate> &out) {
   Ref<Blob> blob = MakeRef<BlobImpl>(data, length);
   out = MakeRef<CertificateImpl>(blob.GetPtr());
}

void CreatePublicKey(const unsigned char *data, uint32_t length, Ref<PublicKey> &out) {
   Ref<Blob> blob = MakeRef<BlobImpl>(data, length);
   out = MakeRef<PublicKeyImpl>(blob.GetPtr());
}

std::string GetErrorString(unsigned long error) {
   char text[256] = {};
   ERR_error_string_n(error, text, sizeof text);
   return text;
}

void CreateCertificateReadWrite(int32_t format, Ref<CertificateReadWrite> &out) {
   switch (format) {
   case kCertificateFormatPEM:
      out = MakeRef<CertificateReadWritePEMFileImpl>();
      return;
   case kCertificateFormatDER:
      out = MakeRef<CertificateReadWriteDERFileImpl>();
      return;
   case kCertificateFormatPKCS12:
      Panic("NOT_IMPLEMENTED %s:%d\n", "certificateImpl", 185);
   case kCertificateFormatKeystore:
      out = MakeRef<CertificateReadWriteKeystoreImpl>();
      return;
   default:
      return;
   }
}

namespace Testing {
BlobFreeFunction SetBlobFreeFunction(BlobFreeFunction function) { return g_blobFree.exchange(function); }
}  // namespace Testing

}  // namespace Crypto
}  // namespace Brask
