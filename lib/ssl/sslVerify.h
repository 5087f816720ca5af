#pragma once

/*
 * The agent's TLS policy that does not depend on the framework: the default cipher, protocol and
 * curve lists, the option bits of the protocol list, certificate thumbprints in their text form
 * (upper-case hex byte pairs joined by ':', compared without regard to case), and the decision
 * whether a peer certificate is accepted during a handshake.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What happens to a certificate that is not accepted. */
#define SSL_VERIFY_ACTION_FAIL 0
/* Go on with the handshake and record the failure; also skips the server-authentication usage
 * check (used where we, as server, look at a client's certificate). */
#define SSL_VERIFY_ACTION_PROCEED 1

/* SSLVerifyParam.result */
#define SSL_VERIFY_RESULT_NONE 0
#define SSL_VERIFY_RESULT_FAILED 1
#define SSL_VERIFY_RESULT_FAILED_PROCEED 3
#define SSL_VERIFY_RESULT_THUMBPRINT 4
#define SSL_VERIFY_RESULT_CHAIN 5

/* SSLVerifyParam.digestKind */
#define SSL_DIGEST_SHA1 0
#define SSL_DIGEST_SHA224 1
#define SSL_DIGEST_SHA256 2
#define SSL_DIGEST_SHA384 3
#define SSL_DIGEST_SHA512 4

/* SSLVerifyParam.problemMask */
#define SSL_PROBLEM_SELF_SIGNED 0x1ULL
#define SSL_PROBLEM_HOST_MISMATCH 0x2ULL
#define SSL_PROBLEM_TIME 0x400000ULL
#define SSL_PROBLEM_REVOKED 0x1000000ULL
#define SSL_PROBLEM_SIGNATURE 0x2000000ULL
#define SSL_PROBLEM_MALFORMED 0x4000000ULL
#define SSL_PROBLEM_UNKNOWN_ISSUER 0x8000000ULL
#define SSL_PROBLEM_CRL 0x10000000ULL
#define SSL_PROBLEM_PATH_LENGTH 0x20000000ULL
#define SSL_PROBLEM_UNTRUSTED 0x40000000ULL
#define SSL_PROBLEM_INTERNAL 0x800000000ULL
#define SSL_PROBLEM_VERSION 0x4000000000ULL
#define SSL_PROBLEM_KEY_USAGE 0x8000000000ULL
#define SSL_PROBLEM_CRITICAL_EXTENSION 0x10000000000ULL
#define SSL_PROBLEM_OTHER 0x8000000000000000ULL

/* SSLVerifyParam.state */
#define SSL_VERIFY_STATE_EVALUATED 0x1
#define SSL_VERIFY_STATE_HOST_MATCHED 0x2
#define SSL_VERIFY_STATE_THUMBPRINT_MATCHED 0x4
#define SSL_VERIFY_STATE_CHAIN_GOOD 0x8
#define SSL_VERIFY_STATE_VERSION_GOOD 0x10
#define SSL_VERIFY_STATE_KEY_USAGE_GOOD 0x20

#define SSL_THUMBPRINT_SIZE 192

/* One per connection; the caller fills peerName, expectedThumbprint and unverifiedAction and
 * zeroes the rest. */
typedef struct SSLVerifyParam {
   char peerName[512]; /* empty: no host-name check */
   char expectedThumbprint[SSL_THUMBPRINT_SIZE]; /* empty: no thumbprint check */
   uint32_t unverifiedAction;
   uint32_t digestKind;
   char peerThumbprint[SSL_THUMBPRINT_SIZE];
   uint8_t trusted; /* chain, version and key usage were all good */
   uint32_t result;
   uint8_t selfSigned; /* the leaf's subject equals its issuer */
   char problems[512];
   uint64_t problemMask;
   uint32_t state;
} SSLVerifyParam;

/* Preference values ("tls.ciphers", "tls.protocols", "tls.curves"), read once, never freed. */
const char *SSL_GetCipherList(void);
const char *SSL_GetProtocolList(void);
const char *SSL_GetCurvesList(void);

/* The library options for the protocol list, with the always-on base options. */
uint64_t SSL_GetProtocolFlags(void);
/* The protocol-disabling options for one protocol list (tokens split at commas and blanks, any
 * case; only ssl3, tls1.0, tls1.1 and tls1.2 can be enabled). */
uint64_t SSL_ProtocolListToFlags(const char *protocolList);

/* The certificate's digest as text into buffer (three bytes per digest byte); false when the
 * digest is unknown or cannot be computed. */
bool SSL_GetThumbprint(X509 *cert, const char *digestName, char *buffer, size_t bufferSize);

/* Judges the chain's current certificate for the connection's record: 1 accept, 0 reject. Called
 * from the library's verification callback for every certificate of the chain. */
int SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SSLVerifyParam *param);

#ifdef __cplusplus
}
#endif
