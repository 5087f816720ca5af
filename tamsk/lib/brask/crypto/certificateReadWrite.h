#pragma once

// Readers and writers of certificates and private keys in files. None holds state: every call
// opens, reads or writes and closes its file.

#include <string>

#include "tamsk/lib/brask/crypto/certificate.h"

namespace Brask {
namespace Crypto {

class PrivateKeyImpl;

class CertificateReadWrite : public virtual Object {
public:
   // The first certificate of the file in out, the others chained behind it; the password is a
   // pass phrase where the format has one.
   virtual void Read(const std::string &path, const std::string &password, Ref<Certificate> &out) = 0;
   virtual void Write(const std::string &path, const std::string &password, Certificate *certificate) = 0;

protected:
   virtual ~CertificateReadWrite() = default;
};

class PrivateKeyReadWrite : public virtual Object {
public:
   // Sets the blob of key from the file.
   virtual void Read(const std::string &path, const std::string &password, PrivateKeyImpl *key) = 0;
   virtual void Write(const std::string &path, const std::string &password, PrivateKey *key) = 0;

protected:
   virtual ~PrivateKeyReadWrite() = default;
};

enum CertificateFormat : int32_t {
   kCertificateFormatPEM = 0,
   kCertificateFormatDER = 1,
   kCertificateFormatPKCS12 = 2,  // not provided: asking for it stops the process
   kCertificateFormatKeystore = 3,
};

// Any other format leaves out as it was.
void CreateCertificateReadWrite(int32_t format, Ref<CertificateReadWrite> &out);

class CertificateReadWritePEMFileImpl : public CertificateReadWrite, public ObjectImpl {
public:
   void Read(const std::string &path, const std::string &password, Ref<Certificate> &out) override;
   // Not provided: stops the process.
   void Write(const std::string &path, const std::string &password, Certificate *certificate) override;
};

class PrivateKeyReadWritePEMFileImpl : public PrivateKeyReadWrite, public ObjectImpl {
public:
   void Read(const std::string &path, const std::string &password, PrivateKeyImpl *key) override;
   // Not provided: stops the process.
   void Write(const std::string &path, const std::string &password, PrivateKey *key) override;
};

// Not provided in either direction: both stop the process.
class CertificateReadWriteDERFileImpl : public CertificateReadWrite, public ObjectImpl {
public:
   void Read(const std::string &path, const std::string &password, Ref<Certificate> &out) override;
   void Write(const std::string &path, const std::string &password, Certificate *certificate) override;
};

// The chain lives in the record "--BEGIN CERTIFICATE--" of a key-store file of named records; the
// password plays no part.
class CertificateReadWriteKeystoreImpl : public CertificateReadWrite, public ObjectImpl {
public:
   // No such record: out stays as it was.
   void Read(const std::string &path, const std::string &password, Ref<Certificate> &out) override;
   // Replaces the record through a temporary file that is renamed over the key store, so the old
   // file stays whole until the new one is complete. The key store must exist.
   void Write(const std::string &path, const std::string &password, Certificate *certificate) override;
};

}  // namespace Crypto
}  // namespace Brask
