/*
 * Turns an algorithm URI into an object that does the work on OpenSSL. The lookups go through maps
 * that the SignatureContext constructor fills, and an unknown URI throws there, before a key is
 * parsed or a byte is hashed. The hash, sign and verify objects keep an AlgorithmId and, for
 * signatures, a key reference, while each call on them builds its own digest context and parsed
 * key, so no OpenSSL state outlives a call. All three start the same way through DigestRun and
 * differ only in how they finalize the context.
 */
#include "tamsk/lib/brask/xmlsec/signatureContext.h"

#include <sstream>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/xmlsec/uriResolver.h"

namespace Brask {
namespace Xml {
namespace Security {

namespace Identifiers {
const char *const kDsigNamespace = "http://www.w3.org/2000/09/xmldsig#";
const char *const kExclusiveC14N = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char *const kEnvelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char *const kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
const char *const kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
// This and the next two identifiers differ only in their namespace. The constructor maps all three
// to kAlgorithmSha384, so they yield the same digest.
const char *const kSha384 = "http://www.w3.org/2001/04/xmldsig-more#sha384";
const char *const kSha384Enc = "http://www.w3.org/2001/04/xmlenc#sha384";
const char *const kSha384Dsig = "http://www.w3.org/2000/09/xmldsig#sha384";
const char *const kSha512 = "http://www.w3.org/2001/04/xmlenc#sha512";
const char *const kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
const char *const kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const char *const kRsaSha384 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384";
const char *const kRsaSha512 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";
}  // namespace Identifiers

namespace {

// The texts of one run's steps: allocation, initialization and update of its digest context.
struct StepTexts {
   const char *allocation;
   const char *initialization;
   const char *update;
};

// A digest context over the data, freed on every way out.
struct DigestRun {
   // Leaves the context initialized and fed with the data, ready for one finalizing call by the
   // owner: digest, sign or verify. The texts let each operation report a failed step in its own
   // words.
   DigestRun(AlgorithmId id, const unsigned char *data, unsigned long length, const StepTexts &texts)
       : context(EVP_MD_CTX_new()) {
      if (context == nullptr) {
         throw Crypto::CryptoException(texts.allocation);
      }
      // A destructor does not run for an object whose constructor throws, so the context must be
      // freed here before the exception goes on. This also covers GetMessageDigest, which throws
      // for an id outside the enum.
      try {
         if (EVP_DigestInit(context, GetMessageDigest(id)) == 0) {
            throw Crypto::CryptoException(texts.initialization);
         }
         if (EVP_DigestUpdate(context, data, length) == 0) {
            throw Crypto::CryptoException(texts.update);
         }
      } catch (...) {
         EVP_MD_CTX_free(context);
         throw;
      }
   }
   ~DigestRun() { EVP_MD_CTX_free(context); }
   // The context has one owner. A copy would free the same pointer a second time.
   DigestRun(const DigestRun &) = delete;
   DigestRun &operator=(const DigestRun &) = delete;

   EVP_MD_CTX *context;
};

using KeyParser = EVP_PKEY *(*)(int, EVP_PKEY **, const unsigned char **, long);

// An RSA key parsed from the key object's blob for one call, freed on every way out.
struct ParsedKey {
   // Asks the parser for an RSA key, so a blob holding another kind, such as an EC key, ends in
   // the exception with the caller's text. Nothing has to be freed on that path, as the key is
   // still null.
   ParsedKey(KeyParser parse, const Crypto::Blob &blob, const char *failure) {
      // The d2i functions move the pointer they are given past the bytes they read. The local
      // variable takes that move.
      const unsigned char *bytes = blob.GetData();
      key = parse(EVP_PKEY_RSA, nullptr, &bytes, static_cast<long>(blob.GetSize()));
      if (key == nullptr) {
         throw Crypto::CryptoException(failure);
      }
   }
   ~ParsedKey() { EVP_PKEY_free(key); }
   ParsedKey(const ParsedKey &) = delete;
   ParsedKey &operator=(const ParsedKey &) = delete;

   EVP_PKEY *key;
};

}  // namespace

const EVP_MD *GetMessageDigest(AlgorithmId id) {
   switch (id) {
   case kAlgorithmSha1:
      return EVP_sha1();
   case kAlgorithmSha224:
      return EVP_sha224();
   case kAlgorithmSha256:
      return EVP_sha256();
   case kAlgorithmSha384:
      return EVP_sha384();
   case kAlgorithmSha512:
      return EVP_sha512();
   }
   // Reached only by a value cast into the enum from outside its range: 5 gives "Invalid algorithm
   // id: 5". The switch has no default label, so a compiler can warn when a new id lacks a case.
   throw InvalidArgumentException(FormatToString("Invalid algorithm id: %1", static_cast<uint32_t>(id)));
}

void HashAlgorithmImpl::CalcHash(const unsigned char *data, unsigned long length,
                                 std::vector<unsigned char> &out) const {
   DigestRun digest(
      _id, data, length,
      {"Digest context allocation failed", "Digest context initialization failed", "Digest calculation failed"});
   // The final call writes the whole digest without asking for the buffer's size, so the vector
   // must have its full length first, for example 32 bytes for SHA-256. Earlier content of the
   // vector is overwritten.
   out.resize(static_cast<size_t>(EVP_MD_get_size(GetMessageDigest(_id))));
   if (EVP_DigestFinal_ex(digest.context, out.data(), nullptr) == 0) {
      throw Crypto::CryptoException("Digest calculation failed");
   }
}

// Hashes the data, then signs the digest with the private key. The key is parsed before the digest
// starts, so an unusable key is reported without hashing. The output is meaningful only on normal
// return, since it is resized before the signing call that may fail.
void SignAlgorithmImpl::Sign(const unsigned char *data, unsigned long length, std::vector<unsigned char> &out) const {
   ParsedKey key(d2i_PrivateKey, *_key->GetBlob(), "Invalid or unsupported private key");
   DigestRun digest(_id, data, length,
                    {"Failed to allocate signature generation context.",
                     "Failed to initialize signature generation context.", "Signing operation failed"});
   // The key gives only the largest possible signature size, 256 bytes for a 2048-bit RSA key. The
   // vector is made that large for the call and then cut to the length actually written.
   out.resize(static_cast<size_t>(EVP_PKEY_get_size(key.key)));
   unsigned int signatureLength = 0;
   if (EVP_SignFinal(digest.context, out.data(), &signatureLength, key.key) == 0) {
      throw Crypto::CryptoException("Signing operation failed");
   }
   out.resize(signatureLength);
}

bool VerifyAlgorithmImpl::Verify(const unsigned char *data, unsigned long length,
                                 const std::vector<unsigned char> &signature) const {
   ParsedKey key(d2i_PublicKey, *_key->GetBlob(), "Invalid or unsupported format of the public key");
   DigestRun digest(_id, data, length,
                    {"Failed to allocate signature verification context.",
                     "Failed to initialize signature verification context.", "Signature verification failed"});
   // The result has three outcomes: 1 for a match, 0 for a mismatch and a negative value when the
   // operation itself failed. Testing it as a plain boolean would take a negative result for a
   // match.
   int result = EVP_VerifyFinal(digest.context, signature.data(), static_cast<unsigned int>(signature.size()), key.key);
   if (result < 0) {
      throw Crypto::CryptoException("Signature verification failed");
   }
   return result == 1;
}

SignatureContext::SignatureContext() {
   using namespace Identifiers;
   _canonicalizers[kExclusiveC14N] = std::make_shared<C14NCanonicalizerExclusive>();
   // SHA-224 has an AlgorithmId but no entry here, so no identifier leads to it and its URIs are
   // refused as unsupported.
   _digests = {
      {kSha1, kAlgorithmSha1},     {kSha256, kAlgorithmSha256}, {kSha384Enc, kAlgorithmSha384},
      {kSha512, kAlgorithmSha512}, {kSha384, kAlgorithmSha384}, {kSha384Dsig, kAlgorithmSha384},
   };
   // Only the digest is recorded, because the RSA part is the same for all entries and is fixed by
   // the key parsing in ParsedKey.
   _signatures = {
      {kRsaSha1, kAlgorithmSha1},
      {kRsaSha256, kAlgorithmSha256},
      {kRsaSha384, kAlgorithmSha384},
      {kRsaSha512, kAlgorithmSha512},
   };
}

// The identifier is compared byte for byte, so a trailing space or another letter case is refused.
std::shared_ptr<CanonicalizerInt> SignatureContext::GetCanonicalizer(const std::string &identifier) const {
   auto found = _canonicalizers.find(identifier);
   if (found == _canonicalizers.end()) {
      throw UnsupportedCanonicalizationException("The following canonicalization method is unsupported: " + identifier);
   }
   return found->second;
}

std::shared_ptr<CanonicalizerInt> SignatureContext::GetCanonicalizer(const std::string &identifier,
                                                                     const std::string &prefixList) const {
   // Only exclusive canonicalization takes a prefix list here. An empty list is refused as well,
   // since the overload without the parameter serves that case.
   if (identifier != Identifiers::kExclusiveC14N || prefixList.empty()) {
      throw UnsupportedCanonicalizationException("The following canonicalization method is unsupported: " + identifier +
                                                 " with parameter: " + prefixList);
   }
   std::list<std::string> prefixes;
   std::istringstream tokens(prefixList);
   // Stream extraction skips runs of whitespace and keeps order and repeats: "a  b", a tab, then
   // "c a" gives a, b, c, a.
   for (std::string token; tokens >> token;) {
      prefixes.push_back(token);
   }
   return std::make_shared<C14NCanonicalizerExclusive>(prefixes);
}

std::shared_ptr<HashAlgorithm> SignatureContext::GetHashAlgorithm(const std::string &identifier) const {
   auto found = _digests.find(identifier);
   if (found == _digests.end()) {
      throw UnsupportedHashAlgorithmException("The following hash algorithm is unsupported: " + identifier);
   }
   return std::make_shared<HashAlgorithmImpl>(found->second);
}

// Shared by signing and verification, so both accept the same identifiers. A bare digest
// identifier such as kSha256 is not in this table and throws.
AlgorithmId SignatureContext::LookUpSignature(const std::string &identifier) const {
   auto found = _signatures.find(identifier);
   if (found == _signatures.end()) {
      throw UnsupportedSignAlgorithmException("The signature algorithm is not supported: " + identifier);
   }
   return found->second;
}

// Checks only the identifier. The key is stored unparsed, so one that is not RSA is reported by
// Sign, not here; GetVerifyAlgorithm and Verify divide the work in the same way.
std::shared_ptr<SignAlgorithm> SignatureContext::GetSignAlgorithm(const std::string &identifier,
                                                                  const Ref<Crypto::PrivateKey> &key) const {
   return std::make_shared<SignAlgorithmImpl>(LookUpSignature(identifier), key);
}

std::shared_ptr<VerifyAlgorithm> SignatureContext::GetVerifyAlgorithm(const std::string &identifier,
                                                                      const Ref<Crypto::PublicKey> &key) const {
   return std::make_shared<VerifyAlgorithmImpl>(LookUpSignature(identifier), key);
}

std::shared_ptr<URIResolver> SignatureContext::CreateURIResolver() const {
   return std::make_shared<UniqueURIResolver>();
}

}  // namespace Security
}  // namespace Xml
}  // namespace Brask
