#pragma once

// Scoped owners of temporary crypto-library objects: each frees its object on every exit,
// thrown exceptions included.

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace Brask {
namespace Crypto {

struct X509Free {
   void operator()(X509 *x) const { X509_free(x); }
};
struct EvpPkeyFree {
   void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct BioFree {
   void operator()(BIO *b) const { BIO_free(b); }
};

using X509Holder = std::unique_ptr<X509, X509Free>;
using EvpPkeyHolder = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BioHolder = std::unique_ptr<BIO, BioFree>;

}  // namespace Crypto
}  // namespace Brask
