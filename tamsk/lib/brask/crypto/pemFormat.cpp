#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <string.h>

#include <cstdlib>

#include "tamsk/lib/brask/crypto/certificateImpl.h"
#include "tamsk/lib/brask/crypto/certificateReadWrite.h"
#include "tamsk/lib/brask/crypto/libraryHolders.h"
#include "tamsk/lib/brask/main/panic.h"

namespace Brask {
namespace Crypto {

namespace {

// The pass phrase goes to the library's default callback, which takes it as given and never
// prompts, even when it is empty.
void *PassPhrase(const std::string &password) { return const_cast<char *>(password.c_str()); }

Ref<CertificateImpl> WrapCertificate(X509 *x509) {
   X509Holder owner(x509);
   Ref<Blob> blob = MakeRef<BlobImpl>(x509);
   return MakeRef<CertificateImpl>(blob.GetPtr());
}

}  // namespace

void CertificateReadWritePEMFileImpl::Read(const std::string &path, const std::string &password,
                                           Ref<Certificate> &out) {
   BioHolder bio(BIO_new(BIO_s_file()));
   if (!bio || BIO_read_filename(bio.get(), path.c_str()) <= 0) {
      throw CryptoException(GetErrorString(ERR_get_error()) + ":unable to load " + path);
   }
   X509 *x509 = PEM_read_bio_X509(bio.get(), nullptr, nullptr, PassPhrase(password));
   if (x509 == nullptr) {
      ThrowLibraryError();
   }
   Ref<CertificateImpl> first = WrapCertificate(x509);
   out = first;
   CertificateImpl *last = first.GetPtr();
   while ((x509 = PEM_read_bio_X509(bio.get(), nullptr, nullptr, PassPhrase(password))) != nullptr) {
      Ref<CertificateImpl> next = WrapCertificate(x509);
      last->SetNext(next.GetPtr());
      last = next.GetPtr();
   }
   // The end of the file leaves one error behind.
   ERR_get_error();
}

void CertificateReadWritePEMFileImpl::Write(const std::string &, const std::string &, Certificate *) {
   Panic("NOT_IMPLEMENTED %s:%d\n", "pemformat", 127);
}

void PrivateKeyReadWritePEMFileImpl::Read(const std::string &path, const std::string &password, PrivateKeyImpl *key) {
   BioHolder bio(BIO_new_file(path.c_str(), "r"));
   if (!bio) {
      throw CryptoException(GetErrorString(ERR_get_error()) + ": unable to load BIO");
   }
   EvpPkeyHolder pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, PassPhrase(password)));
   if (!pkey) {
      ThrowLibraryError();
   }
   int length = i2d_PrivateKey(pkey.get(), nullptr);
   if (length < 1) {
      ThrowLibraryError();
   }
   auto *buffer = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(length)));
   if (buffer == nullptr) {
      throw std::bad_alloc();
   }
   unsigned char *cursor = buffer;
   int written = i2d_PrivateKey(pkey.get(), &cursor);
   Ref<Blob> blob;
   if (written == length) {
      blob = MakeRef<BlobImpl>(buffer, static_cast<uint32_t>(length));
   }
   explicit_bzero(buffer, static_cast<size_t>(length));
   free(buffer);
   if (!blob) {
      ThrowLibraryError();
   }
   key->SetBlob(blob.GetPtr());
}

void PrivateKeyReadWritePEMFileImpl::Write(const std::string &, const std::string &, PrivateKey *) {
   Panic("NOT_IMPLEMENTED %s:%d\n", "pemformat", 175);
}

}  // namespace Crypto
}  // namespace Brask
