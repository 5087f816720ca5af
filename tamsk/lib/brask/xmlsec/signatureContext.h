#pragma once

// The algorithm layer under signatures and references: identifiers to canonicalizers, digests and
// RSA signatures (PKCS #1 v1.5), run on the crypto library bound at run time. Which algorithm is
// used is always the caller's choice by identifier; nothing here picks one.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/xmlsec/canonicalizer.h"
#include "tamsk/lib/brask/xmlsec/xmlSecurityException.h"

namespace Brask {
namespace Xml {
namespace Security {

namespace Identifiers {
extern const char *const kDsigNamespace;
extern const char *const kExclusiveC14N;
extern const char *const kEnvelopedSignature;
extern const char *const kSha1;
extern const char *const kSha256;
extern const char *const kSha384;  // RFC 4051
extern const char *const kSha384Enc;  // XML Encryption namespace
extern const char *const kSha384Dsig;  // XML Signature namespace
extern const char *const kSha512;
extern const char *const kRsaSha1;
extern const char *const kRsaSha256;
extern const char *const kRsaSha384;
extern const char *const kRsaSha512;
}  // namespace Identifiers

// A signature's id names the digest it signs.
enum AlgorithmId : uint32_t {
   kAlgorithmSha1 = 0,
   kAlgorithmSha224 = 1,
   kAlgorithmSha256 = 2,
   kAlgorithmSha384 = 3,
   kAlgorithmSha512 = 4,
};

// The library's digest for the id; InvalidArgumentException for any other value.
const EVP_MD *GetMessageDigest(AlgorithmId id);

class HashAlgorithm {
public:
   virtual void CalcHash(const unsigned char *data, unsigned long length, std::vector<unsigned char> &out) const = 0;
   virtual ~HashAlgorithm() = default;
};

class SignAlgorithm {
public:
   virtual void Sign(const unsigned char *data, unsigned long length, std::vector<unsigned char> &out) const = 0;
   virtual ~SignAlgorithm() = default;
};

class VerifyAlgorithm {
public:
   // A signature that does not match is false, never an exception.
   virtual bool Verify(const unsigned char *data, unsigned long length,
                       const std::vector<unsigned char> &signature) const = 0;
   virtual ~VerifyAlgorithm() = default;
};

class HashAlgorithmImpl : public HashAlgorithm {
public:
   explicit HashAlgorithmImpl(AlgorithmId id) : _id(id) {}
   void CalcHash(const unsigned char *data, unsigned long length, std::vector<unsigned char> &out) const override;

private:
   AlgorithmId _id;
};

// The key is parsed afresh for every call; only RSA keys are accepted.
class SignAlgorithmImpl : public SignAlgorithm {
public:
   SignAlgorithmImpl(AlgorithmId id, const Ref<Crypto::PrivateKey> &key) : _id(id), _key(key) {}
   void Sign(const unsigned char *data, unsigned long length, std::vector<unsigned char> &out) const override;

private:
   AlgorithmId _id;
   Ref<Crypto::PrivateKey> _key;
};

class VerifyAlgorithmImpl : public VerifyAlgorithm {
public:
   VerifyAlgorithmImpl(AlgorithmId id, const Ref<Crypto::PublicKey> &key) : _id(id), _key(key) {}
   bool Verify(const unsigned char *data, unsigned long length,
               const std::vector<unsigned char> &signature) const override;

private:
   AlgorithmId _id;
   Ref<Crypto::PublicKey> _key;
};

class URIResolver;

// One per signature, shared by the signature, its references and its key information. Read-only
// once shared: the prefix is set before.
class SignatureContext {
public:
   SignatureContext();

   void SetPrefix(const std::string &prefix) { _prefix = prefix; }
   const std::string &GetPrefix() const { return _prefix; }

   // The registered instance: every caller of one context shares it.
   std::shared_ptr<CanonicalizerInt> GetCanonicalizer(const std::string &identifier) const;
   // A new canonicalizer with the blank-separated inclusive prefixes, not registered here.
   std::shared_ptr<CanonicalizerInt> GetCanonicalizer(const std::string &identifier,
                                                      const std::string &prefixList) const;
   std::shared_ptr<HashAlgorithm> GetHashAlgorithm(const std::string &identifier) const;
   std::shared_ptr<SignAlgorithm> GetSignAlgorithm(const std::string &identifier,
                                                   const Ref<Crypto::PrivateKey> &key) const;
   std::shared_ptr<VerifyAlgorithm> GetVerifyAlgorithm(const std::string &identifier,
                                                       const Ref<Crypto::PublicKey> &key) const;
   std::shared_ptr<URIResolver> CreateURIResolver() const;

private:
   AlgorithmId LookUpSignature(const std::string &identifier) const;

   std::string _prefix;
   std::map<std::string, std::shared_ptr<CanonicalizerInt>> _canonicalizers;
   std::map<std::string, AlgorithmId> _digests;
   std::map<std::string, AlgorithmId> _signatures;
};

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
