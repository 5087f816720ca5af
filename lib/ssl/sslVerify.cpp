/*
 * Turns TLS preferences into lists and option bits, and decides during the library's chain
 * verification whether a peer certificate is accepted. The first SSL_VerifyCbHelper call for a
 * record has Evaluate judge the leaf and keep its findings as state bits in SSLVerifyParam; later
 * calls reuse them and add only a chain error. The verdict is worked out anew on each call, so the
 * record shows the last one. Preference values sit in process-wide atomics that are filled without
 * a lock.
 */
#include "lib/ssl/sslVerify.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "lib/misc/libPanic.h"
#include "lib/user/preference.h"

namespace {

/* Every protocol the library knows; the list can enable only those up to TLS 1.2. */
constexpr uint64_t kAllProtocolsDisabled = SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                                           SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
constexpr uint64_t kBaseOptions = SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION |
                                  SSL_OP_SINGLE_ECDH_USE | SSL_OP_SINGLE_DH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE;

constexpr size_t kProblemsMax = sizeof(SSLVerifyParam::problems) - 1;
constexpr const char *kProblemsHeader = "The remote host certificate has these problems:";
constexpr const char *kProblemSeparator = "\n\n* ";

// Threads racing on the first use may each read the preference, but the exchange lets one pointer
// in. On failure it loads the winner's pointer into value, so the loser frees its own string and
// returns the shared one. logFormat must hold exactly one %s.
const char *CachedPreference(std::atomic<char *> &cache, const char *key, const char *defaultValue,
                             const char *logFormat) {
   char *value = cache.load(std::memory_order_acquire);
   if (value != nullptr) {
      return value;
   }
   char *mine = Preference_GetString(defaultValue, key);
   if (cache.compare_exchange_strong(value, mine, std::memory_order_acq_rel)) {
      Log_Info(logFormat, mine);
      return mine;
   }
   free(mine);
   return value;
}

void AppendCut(char *problems, const char *text, size_t room) { strncat(problems, text, room); }

// Sets the bit even when the text no longer fits, so problemMask stays complete while problems may
// be cut. Room leaves out the terminator that strncat adds. With 505 characters stored, room is
// 511 - 505 = 6: the separator takes 4 and the text gets its first 2.
void AddProblem(SSLVerifyParam *param, const char *text, uint64_t bit) {
   param->problemMask |= bit;
   size_t len = strlen(param->problems);
   if (len == 0) {
      snprintf(param->problems, sizeof param->problems, "%s%s", kProblemsHeader, kProblemSeparator);
      AppendCut(param->problems, text, kProblemsMax - strlen(param->problems));
      return;
   }
   size_t room = kProblemsMax - len;
   if (room > 4) {
      strcat(param->problems, kProblemSeparator);
      if (room - 4 >= 2) {
         AppendCut(param->problems, text, room - 4);
      }
   } else if (room >= 2) {
      AppendCut(param->problems, text, room);
   }
}

// Maps the library's X509_V_ERR_ numbers to mask bits: 20, issuer not found locally, gives
// SSL_PROBLEM_UNKNOWN_ISSUER. Unlisted numbers give SSL_PROBLEM_OTHER, so a non-zero error always
// sets a bit.
uint64_t ErrorProblemBit(long error) {
   switch (error) {
   case 0:
      return 0;
   case 18:
      return SSL_PROBLEM_SELF_SIGNED;
   case 9:
   case 10:
   case 11:
   case 12:
      return SSL_PROBLEM_TIME;
   case 23:
      return SSL_PROBLEM_REVOKED;
   case 4:
   case 6:
   case 7:
   case 8:
   case 21:
   case 22:
   case 32:
   case 35:
   case 39:
      return SSL_PROBLEM_SIGNATURE;
   case 13:
   case 14:
   case 15:
   case 16:
   case 24:
   case 26:
   case 29:
   case 30:
   case 31:
   case 37:
   case 38:
   case 40:
      return SSL_PROBLEM_MALFORMED;
   case 2:
   case 19:
   case 20:
      return SSL_PROBLEM_UNKNOWN_ISSUER;
   case 3:
   case 5:
   case 33:
      return SSL_PROBLEM_CRL;
   case 25:
      return SSL_PROBLEM_PATH_LENGTH;
   case 27:
   case 28:
      return SSL_PROBLEM_UNTRUSTED;
   case 17:
   case 50:
      return SSL_PROBLEM_INTERNAL;
   case 34:
   case 36:
      return SSL_PROBLEM_CRITICAL_EXTENSION;
   default:
      return SSL_PROBLEM_OTHER;
   }
}

/* The peer thumbprint uses the digest whose text length the expected thumbprint has. */
void PeerDigest(const char *expected, uint32_t *kind, const char **name) {
   // Text and terminator take three bytes per digest byte: 95 characters + 1 = 96 = 3 * 32,
   // SHA-256. SHA-1 text (60), an empty field and any other length reach the default.
   switch (strnlen(expected, SSL_THUMBPRINT_SIZE) + 1) {
   case 84:
      *kind = SSL_DIGEST_SHA224;
      *name = "sha224";
      return;
   case 96:
      *kind = SSL_DIGEST_SHA256;
      *name = "sha256";
      return;
   case 144:
      *kind = SSL_DIGEST_SHA384;
      *name = "sha384";
      return;
   case 192:
      *kind = SSL_DIGEST_SHA512;
      *name = "sha512";
      return;
   default:
      *kind = SSL_DIGEST_SHA1;
      *name = "sha1";
      return;
   }
}

// A certificate without the extension is not limited to particular uses, hence true. The decoded
// stack is ours and is freed together with its elements.
bool HasServerAuthUsage(X509 *leaf) {
   auto *usages = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(leaf, NID_ext_key_usage, nullptr, nullptr));
   if (usages == nullptr) {
      return true;
   }
   bool serverAuth = false;
   for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !serverAuth; i++) {
      serverAuth = OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)) == NID_server_auth;
   }
   sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
   return serverAuth;
}

// Setting the EVALUATED bit keeps later callbacks from running this again and wiping the problems
// gathered so far. The peer thumbprint is stored whatever the verdict; failing to compute it stops
// the process.
void Evaluate(X509 *leaf, SSLVerifyParam *param) {
   param->state = SSL_VERIFY_STATE_EVALUATED;
   const char *digestName;
   PeerDigest(param->expectedThumbprint, &param->digestKind, &digestName);
   if (!SSL_GetThumbprint(leaf, digestName, param->peerThumbprint, sizeof param->peerThumbprint)) {
      LibPanic("VERIFY %s:%d\n", __FILE__, __LINE__);
   }
   param->trusted = 0;
   param->result = SSL_VERIFY_RESULT_FAILED;
   param->selfSigned = X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)) == 0;
   param->problems[0] = '\0';
   param->problemMask = 0;

   const char *name = param->peerName;
   if (name[0] != '\0') {
      if (X509_check_host(leaf, name, strnlen(name, sizeof param->peerName), 0, nullptr) > 0 ||
          X509_check_ip_asc(leaf, name, 0) > 0) {
         param->state |= SSL_VERIFY_STATE_HOST_MATCHED;
      } else {
         AddProblem(param, "Host name does not match the subject name(s) in certificate.", SSL_PROBLEM_HOST_MISMATCH);
      }
   }
   if (param->expectedThumbprint[0] != '\0' &&
       strncasecmp(param->expectedThumbprint, param->peerThumbprint, SSL_THUMBPRINT_SIZE) == 0) {
      param->state |= SSL_VERIFY_STATE_THUMBPRINT_MATCHED;
   }
   // Assumed good until SSL_VerifyCbHelper reads an error from the store context.
   param->state |= SSL_VERIFY_STATE_CHAIN_GOOD;
   // The stored number counts from 0: version 3 is 2 and version 1 is 0.
   if (X509_get_version(leaf) > 1) {
      param->state |= SSL_VERIFY_STATE_VERSION_GOOD;
   } else {
      AddProblem(param, "Certificate with insecure version less than 3", SSL_PROBLEM_VERSION);
   }
   if (param->unverifiedAction != SSL_VERIFY_ACTION_FAIL || HasServerAuthUsage(leaf)) {
      param->state |= SSL_VERIFY_STATE_KEY_USAGE_GOOD;
   } else {
      AddProblem(param, "Invalid certificate usage. Non server auth key usage.", SSL_PROBLEM_KEY_USAGE);
   }
}

}  // namespace

extern "C" const char *SSL_GetCipherList(void) {
   static std::atomic<char *> cache{nullptr};
   return CachedPreference(cache, "tls.ciphers", "ECDHE+AESGCM:RSA+AESGCM:ECDHE+AES:RSA+AES",
                           "lib/ssl: cipher list %s\n");
}

extern "C" const char *SSL_GetProtocolList(void) {
   static std::atomic<char *> cache{nullptr};
   return CachedPreference(cache, "tls.protocols", "tls1.2", "lib/ssl: protocol list %s\n");
}

extern "C" const char *SSL_GetCurvesList(void) {
   static std::atomic<char *> cache{nullptr};
   return CachedPreference(cache, "tls.curves", "prime256v1:secp384r1:secp521r1", "lib/ssl: curves list %s\n");
}

// Starts with every protocol disabled and clears one bit per known token. Tokens must match in
// full length, so "tls1.2x" and "tls1" are ignored, as is "tls1.3". Trailing delimiters give an
// empty token, which matches nothing, and the loop ends.
extern "C" uint64_t SSL_ProtocolListToFlags(const char *protocolList) {
   uint64_t flags = kAllProtocolsDisabled;
   const char *delimiters = ", \t";
   const char *p = protocolList;
   while (*p != '\0') {
      p += strspn(p, delimiters);
      size_t len = strcspn(p, delimiters);
      auto is = [&](const char *token) { return len == strlen(token) && strncasecmp(p, token, len) == 0; };
      if (is("ssl3")) {
         flags &= ~static_cast<uint64_t>(SSL_OP_NO_SSLv3);
      } else if (is("tls1.0")) {
         flags &= ~static_cast<uint64_t>(SSL_OP_NO_TLSv1);
      } else if (is("tls1.1")) {
         flags &= ~static_cast<uint64_t>(SSL_OP_NO_TLSv1_1);
      } else if (is("tls1.2")) {
         flags &= ~static_cast<uint64_t>(SSL_OP_NO_TLSv1_2);
      }
      p += len;
   }
   return flags;
}

extern "C" uint64_t SSL_GetProtocolFlags(void) {
   static std::atomic<bool> cached{false};
   static std::atomic<uint64_t> flags{0};
   // The bits are stored before cached becomes true, so a thread that sees true also sees them.
   // Racing threads parse the same cached list and store equal values; only the exchange's winner
   // logs.
   if (!cached.load(std::memory_order_acquire)) {
      const char *list = SSL_GetProtocolList();
      uint64_t computed = SSL_ProtocolListToFlags(list);
      bool expected = false;
      flags.store(computed, std::memory_order_relaxed);
      if (cached.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
         Log_Info("lib/ssl: protocol list %s (openssl flags %#lx)\n", list, static_cast<unsigned long>(computed));
      }
   }
   return flags.load(std::memory_order_relaxed) | kBaseOptions;
}

// Clearing the buffer first leaves an empty string after a false return. Each byte takes two hex
// digits and a ':', the last one a terminator instead, so 20 SHA-1 bytes need 60; a smaller buffer
// stops the process.
extern "C" bool SSL_GetThumbprint(X509 *cert, const char *digestName, char *buffer, size_t bufferSize) {
   memset(buffer, 0, bufferSize);
   const EVP_MD *digest = EVP_get_digestbyname(digestName);
   if (digest == nullptr) {
      Log_Info("SSL Error(%ld): EVP_get_digestbyname failed for %s\n", static_cast<long>(ERR_get_error()), digestName);
      return false;
   }
   unsigned char bytes[EVP_MAX_MD_SIZE];
   unsigned int len = 0;
   if (!X509_digest(cert, digest, bytes, &len)) {
      Log_Info("SSL Error(%ld): x509_digest failed: No more memory?\n", static_cast<long>(ERR_get_error()));
      return false;
   }
   if (bufferSize < 3 * static_cast<size_t>(len)) {
      LibPanic("VERIFY %s:%d\n", __FILE__, __LINE__);
   }
   for (unsigned int i = 0; i < len; i++) {
      snprintf(buffer + 3 * i, bufferSize - 3 * i, i + 1 < len ? "%02X:" : "%02X", bytes[i]);
   }
   return true;
}

extern "C" int SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SSLVerifyParam *param) {
   STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
   // Index 0 is the leaf whichever certificate the library is reporting on, so each call judges
   // the same one.
   X509 *leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
   if (leaf == nullptr) {
      /* Nothing to judge: never accept. */
      param->result = SSL_VERIFY_RESULT_FAILED;
      return 0;
   }
   if ((param->state & SSL_VERIFY_STATE_EVALUATED) == 0) {
      Evaluate(leaf, param);
   }
   // Only the first chain error is recorded. Clearing the bit also keeps an error that the store
   // context still holds from being added again on the next call.
   if (param->state & SSL_VERIFY_STATE_CHAIN_GOOD) {
      int error = X509_STORE_CTX_get_error(storeCtx);
      if (error != 0) {
         AddProblem(param, X509_verify_cert_error_string(error), ErrorProblemBit(error));
         param->state &= ~SSL_VERIFY_STATE_CHAIN_GOOD;
      }
   }
   const uint32_t allGood = SSL_VERIFY_STATE_CHAIN_GOOD | SSL_VERIFY_STATE_VERSION_GOOD |
                            SSL_VERIFY_STATE_KEY_USAGE_GOOD;
   bool good = (param->state & allGood) == allGood;
   bool thumbprintMatched = param->state & SSL_VERIFY_STATE_THUMBPRINT_MATCHED;
   bool hostMatched = param->state & SSL_VERIFY_STATE_HOST_MATCHED;
   param->trusted = good ? 1 : 0;

   uint32_t accepted = SSL_VERIFY_RESULT_NONE;
   // A matching thumbprint outweighs the other findings, even expiry or a wrong host name, while
   // trusted still reports them. A host match counts only when chain, version and usage are all
   // good.
   if (thumbprintMatched) {
      accepted = SSL_VERIFY_RESULT_THUMBPRINT;
   } else if (good && hostMatched) {
      accepted = SSL_VERIFY_RESULT_CHAIN;
   }
   // The checks above may leave entries in this thread's error queue, where later library calls
   // would find them.
   ERR_clear_error();
   if (accepted != SSL_VERIFY_RESULT_NONE) {
      param->problems[0] = '\0';
      param->problemMask = 0;
      param->result = accepted;
      return 1;
   }
   param->result = SSL_VERIFY_RESULT_FAILED;
   // Returning 1 lets the library go on, with the problems kept in the record; returning 0 makes
   // it stop verifying.
   if (param->unverifiedAction == SSL_VERIFY_ACTION_PROCEED) {
      param->result = SSL_VERIFY_RESULT_FAILED_PROCEED;
      return 1;
   }
   return 0;
}
