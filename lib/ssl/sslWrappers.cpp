/*
 * The library's own function names, defined by us: each forwards through its table slot, so that
 * neither the program nor its tests link libssl or libcrypto. A call made before SSL_Init stops the
 * process naming the function. The set is what the agent, asio's TLS layer (checked with nm -u on
 * code that includes asio's TLS headers) and our tests call; names that 3.0 turned into macros are
 * reached through the 3.0 function the macro expands to.
 *
 * RAVIK_SSL_WRAP(return type, function, slot, (parameters), (arguments))
 */

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/misc/libPanic.h"
#include "lib/ssl/sslLoader.h"

namespace {

inline void *SSLWrapperEntry(void *const &slot, const char *name) {
   void *entry = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
   if (entry == nullptr) {
      LibPanic("SSL wrapper: invoked uninitialized function %s!\n", name);
   }
   return entry;
}

}  // namespace

#define RAVIK_SSL_WRAP(ret, name, slot, params, args) \
   extern "C" ret name params { return reinterpret_cast<decltype(&name)>(SSLWrapperEntry(slot##Fn, #name)) args; }

/* clang-format off */
RAVIK_SSL_WRAP(long, ASN1_INTEGER_get, ASN1_INTEGER_get, (const ASN1_INTEGER *a), (a))
RAVIK_SSL_WRAP(void, ASN1_OBJECT_free, ASN1_OBJECT_free, (ASN1_OBJECT *a), (a))
RAVIK_SSL_WRAP(int, ASN1_TIME_print, ASN1_TIME_print, (BIO *bp, const ASN1_TIME *tm), (bp, tm))
RAVIK_SSL_WRAP(long, BIO_ctrl, BIO_ctrl, (BIO *bp, int cmd, long larg, void *parg), (bp, cmd, larg, parg))
RAVIK_SSL_WRAP(size_t, BIO_ctrl_pending, BIO_ctrl_pending, (BIO *b), (b))
RAVIK_SSL_WRAP(int, BIO_free, BIO_free, (BIO *a), (a))
RAVIK_SSL_WRAP(BIO *, BIO_new, BIO_new, (const BIO_METHOD *type), (type))
RAVIK_SSL_WRAP(int, BIO_new_bio_pair, BIO_new_bio_pair, (BIO **bio1, size_t writebuf1, BIO **bio2, size_t writebuf2), (bio1, writebuf1, bio2, writebuf2))
RAVIK_SSL_WRAP(BIO *, BIO_new_file, BIO_new_file, (const char *filename, const char *mode), (filename, mode))
RAVIK_SSL_WRAP(BIO *, BIO_new_mem_buf, BIO_new_mem_buf, (const void *buf, int len), (buf, len))
RAVIK_SSL_WRAP(int, BIO_read, BIO_read, (BIO *b, void *data, int dlen), (b, data, dlen))
RAVIK_SSL_WRAP(const BIO_METHOD *, BIO_s_file, BIO_s_file, (), ())
RAVIK_SSL_WRAP(const BIO_METHOD *, BIO_s_mem, BIO_s_mem, (), ())
RAVIK_SSL_WRAP(int, BIO_write, BIO_write, (BIO *b, const void *data, int dlen), (b, data, dlen))
RAVIK_SSL_WRAP(void, CRYPTO_free, CRYPTO_free, (void *ptr, const char *file, int line), (ptr, file, line))
RAVIK_SSL_WRAP(int, CRYPTO_get_ex_new_index, CRYPTO_get_ex_new_index, (int class_index, long argl, void *argp, CRYPTO_EX_new *new_func, CRYPTO_EX_dup *dup_func, CRYPTO_EX_free *free_func), (class_index, argl, argp, new_func, dup_func, free_func))
RAVIK_SSL_WRAP(void, DH_free, DH_free, (DH *dh), (dh))
RAVIK_SSL_WRAP(void, ENGINE_register_all_ciphers, ENGINE_register_all_ciphers, (), ())
RAVIK_SSL_WRAP(void, ENGINE_register_all_digests, ENGINE_register_all_digests, (), ())
RAVIK_SSL_WRAP(void, ERR_clear_error, ERR_clear_error, (), ())
RAVIK_SSL_WRAP(char *, ERR_error_string, ERR_error_string, (unsigned long e, char *buf), (e, buf))
RAVIK_SSL_WRAP(void, ERR_error_string_n, ERR_error_string_n, (unsigned long e, char *buf, size_t len), (e, buf, len))
RAVIK_SSL_WRAP(unsigned long, ERR_get_error, ERR_get_error, (), ())
RAVIK_SSL_WRAP(unsigned long, ERR_peek_error, ERR_peek_error, (), ())
RAVIK_SSL_WRAP(unsigned long, ERR_peek_last_error, ERR_peek_last_error, (), ())
RAVIK_SSL_WRAP(const char *, ERR_reason_error_string, ERR_reason_error_string, (unsigned long e), (e))
RAVIK_SSL_WRAP(int, EVP_DigestFinal_ex, EVP_DigestFinal_ex, (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s), (ctx, md, s))
RAVIK_SSL_WRAP(int, EVP_DigestInit, EVP_DigestInit, (EVP_MD_CTX *ctx, const EVP_MD *type), (ctx, type))
RAVIK_SSL_WRAP(int, EVP_DigestUpdate, EVP_DigestUpdate, (EVP_MD_CTX *ctx, const void *d, size_t cnt), (ctx, d, cnt))
RAVIK_SSL_WRAP(void, EVP_MD_CTX_free, EVP_MD_CTX_destroy, (EVP_MD_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(EVP_MD_CTX *, EVP_MD_CTX_new, EVP_MD_CTX_create, (), ())
RAVIK_SSL_WRAP(int, EVP_MD_get_size, EVP_MD_size, (const EVP_MD *md), (md))
RAVIK_SSL_WRAP(void, EVP_PKEY_free, EVP_PKEY_free, (EVP_PKEY *pkey), (pkey))
RAVIK_SSL_WRAP(struct rsa_st *, EVP_PKEY_get1_RSA, EVP_PKEY_get1_RSA, (EVP_PKEY *pkey), (pkey))
RAVIK_SSL_WRAP(int, EVP_PKEY_get_size, EVP_PKEY_size, (const EVP_PKEY *pkey), (pkey))
RAVIK_SSL_WRAP(int, EVP_SignFinal, EVP_SignFinal, (EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s, EVP_PKEY *pkey), (ctx, md, s, pkey))
RAVIK_SSL_WRAP(int, EVP_VerifyFinal, EVP_VerifyFinal, (EVP_MD_CTX *ctx, const unsigned char *sigbuf, unsigned int siglen, EVP_PKEY *pkey), (ctx, sigbuf, siglen, pkey))
RAVIK_SSL_WRAP(int, EVP_default_properties_enable_fips, EVP_default_properties_enable_fips, (OSSL_LIB_CTX *libctx, int enable), (libctx, enable))
RAVIK_SSL_WRAP(int, EVP_default_properties_is_fips_enabled, EVP_default_properties_is_fips_enabled, (OSSL_LIB_CTX *libctx), (libctx))
RAVIK_SSL_WRAP(const EVP_MD *, EVP_get_digestbyname, EVP_get_digestbyname, (const char *name), (name))
RAVIK_SSL_WRAP(const EVP_MD *, EVP_sha1, EVP_sha1, (), ())
RAVIK_SSL_WRAP(const EVP_MD *, EVP_sha224, EVP_sha224, (), ())
RAVIK_SSL_WRAP(const EVP_MD *, EVP_sha256, EVP_sha256, (), ())
RAVIK_SSL_WRAP(const EVP_MD *, EVP_sha384, EVP_sha384, (), ())
RAVIK_SSL_WRAP(const EVP_MD *, EVP_sha512, EVP_sha512, (), ())
RAVIK_SSL_WRAP(void, GENERAL_NAMES_free, GENERAL_NAMES_free, (GENERAL_NAMES *a), (a))
RAVIK_SSL_WRAP(int, OBJ_obj2nid, OBJ_obj2nid, (const ASN1_OBJECT *o), (o))
RAVIK_SSL_WRAP(int, OPENSSL_init_crypto, ERR_load_crypto_strings, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings), (opts, settings))
RAVIK_SSL_WRAP(int, OPENSSL_init_ssl, SSL_library_init, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings), (opts, settings))
RAVIK_SSL_WRAP(OPENSSL_STACK *, OPENSSL_sk_new_null, sk_new_null, (), ())
RAVIK_SSL_WRAP(int, OPENSSL_sk_num, sk_num, (const OPENSSL_STACK * a0), (a0))
RAVIK_SSL_WRAP(void, OPENSSL_sk_pop_free, sk_pop_free, (OPENSSL_STACK *st, void (*func)(void *)), (st, func))
RAVIK_SSL_WRAP(void *, OPENSSL_sk_value, sk_value, (const OPENSSL_STACK * a0, int a1), (a0, a1))
RAVIK_SSL_WRAP(OSSL_PROVIDER *, OSSL_PROVIDER_load, OSSL_PROVIDER_load, (OSSL_LIB_CTX * a0, const char *name), (a0, name))
RAVIK_SSL_WRAP(unsigned long, OpenSSL_version_num, SSLeay, (), ())
RAVIK_SSL_WRAP(DH *, PEM_read_bio_DHparams, PEM_read_bio_DHparams, (BIO *out, DH **x, pem_password_cb *cb, void *u), (out, x, cb, u))
RAVIK_SSL_WRAP(EVP_PKEY *, PEM_read_bio_PrivateKey, PEM_read_bio_PrivateKey, (BIO *out, EVP_PKEY **x, pem_password_cb *cb, void *u), (out, x, cb, u))
RAVIK_SSL_WRAP(RSA *, PEM_read_bio_RSAPrivateKey, PEM_read_bio_RSAPrivateKey, (BIO *out, RSA **x, pem_password_cb *cb, void *u), (out, x, cb, u))
RAVIK_SSL_WRAP(X509 *, PEM_read_bio_X509, PEM_read_bio_X509, (BIO *out, X509 **x, pem_password_cb *cb, void *u), (out, x, cb, u))
RAVIK_SSL_WRAP(X509 *, PEM_read_bio_X509_AUX, PEM_read_bio_X509_AUX, (BIO *out, X509 **x, pem_password_cb *cb, void *u), (out, x, cb, u))
RAVIK_SSL_WRAP(RAND_METHOD *, RAND_OpenSSL, RAND_SSLeay, (), ())
RAVIK_SSL_WRAP(const RAND_METHOD *, RAND_get_rand_method, RAND_get_rand_method, (), ())
RAVIK_SSL_WRAP(int, RAND_status, RAND_status, (), ())
RAVIK_SSL_WRAP(void, RSA_free, RSA_free, (RSA *r), (r))
RAVIK_SSL_WRAP(int, RSA_private_decrypt, RSA_private_decrypt, (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding), (flen, from, to, rsa, padding))
RAVIK_SSL_WRAP(int, RSA_private_encrypt, RSA_private_encrypt, (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding), (flen, from, to, rsa, padding))
RAVIK_SSL_WRAP(int, RSA_public_decrypt, RSA_public_decrypt, (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding), (flen, from, to, rsa, padding))
RAVIK_SSL_WRAP(int, RSA_public_encrypt, RSA_public_encrypt, (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding), (flen, from, to, rsa, padding))
RAVIK_SSL_WRAP(int, RSA_size, RSA_size, (const RSA *rsa), (rsa))
RAVIK_SSL_WRAP(int, SSL_CTX_check_private_key, SSL_CTX_check_private_key, (const SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(uint64_t, SSL_CTX_clear_options, SSL_CTX_clear_options, (SSL_CTX *ctx, uint64_t op), (ctx, op))
RAVIK_SSL_WRAP(long, SSL_CTX_ctrl, SSL_CTX_ctrl, (SSL_CTX *ctx, int cmd, long larg, void *parg), (ctx, cmd, larg, parg))
RAVIK_SSL_WRAP(void, SSL_CTX_free, SSL_CTX_free, (SSL_CTX * a0), (a0))
RAVIK_SSL_WRAP(int, SSL_CTX_up_ref, SSL_CTX_up_ref, (SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(uint64_t, SSL_CTX_get_options, SSL_CTX_get_options, (const SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(X509_STORE *, SSL_CTX_get_cert_store, SSL_CTX_get_cert_store, (const SSL_CTX * a0), (a0))
RAVIK_SSL_WRAP(pem_password_cb *, SSL_CTX_get_default_passwd_cb, SSL_CTX_get_default_passwd_cb, (SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(void *, SSL_CTX_get_default_passwd_cb_userdata, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(void *, SSL_CTX_get_ex_data, SSL_CTX_get_ex_data, (const SSL_CTX *ssl, int idx), (ssl, idx))
RAVIK_SSL_WRAP(SSL_verify_cb, SSL_CTX_get_verify_callback, SSL_CTX_get_verify_callback, (const SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(int, SSL_CTX_get_verify_mode, SSL_CTX_get_verify_mode, (const SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(int, SSL_CTX_load_verify_locations, SSL_CTX_load_verify_locations, (SSL_CTX *ctx, const char *CAfile, const char *CApath), (ctx, CAfile, CApath))
RAVIK_SSL_WRAP(SSL_CTX *, SSL_CTX_new, SSL_CTX_new, (const SSL_METHOD *meth), (meth))
RAVIK_SSL_WRAP(int, SSL_CTX_set_cipher_list, SSL_CTX_set_cipher_list, (SSL_CTX * a0, const char *str), (a0, str))
RAVIK_SSL_WRAP(void, SSL_CTX_set_default_passwd_cb, SSL_CTX_set_default_passwd_cb, (SSL_CTX *ctx, pem_password_cb *cb), (ctx, cb))
RAVIK_SSL_WRAP(void, SSL_CTX_set_default_passwd_cb_userdata, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX *ctx, void *u), (ctx, u))
RAVIK_SSL_WRAP(int, SSL_CTX_set_default_verify_paths, SSL_CTX_set_default_verify_paths, (SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(int, SSL_CTX_set_ex_data, SSL_CTX_set_ex_data, (SSL_CTX *ssl, int idx, void *data), (ssl, idx, data))
RAVIK_SSL_WRAP(uint64_t, SSL_CTX_set_options, SSL_CTX_set_options, (SSL_CTX *ctx, uint64_t op), (ctx, op))
RAVIK_SSL_WRAP(void, SSL_CTX_set_quiet_shutdown, SSL_CTX_set_quiet_shutdown, (SSL_CTX *ctx, int mode), (ctx, mode))
RAVIK_SSL_WRAP(void, SSL_CTX_set_verify, SSL_CTX_set_verify, (SSL_CTX *ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
RAVIK_SSL_WRAP(void, SSL_CTX_set_verify_depth, SSL_CTX_set_verify_depth, (SSL_CTX *ctx, int depth), (ctx, depth))
RAVIK_SSL_WRAP(int, SSL_CTX_use_PrivateKey, SSL_CTX_use_PrivateKey, (SSL_CTX *ctx, EVP_PKEY *pkey), (ctx, pkey))
RAVIK_SSL_WRAP(int, SSL_CTX_use_PrivateKey_file, SSL_CTX_use_PrivateKey_file, (SSL_CTX *ctx, const char *file, int type), (ctx, file, type))
RAVIK_SSL_WRAP(int, SSL_CTX_use_RSAPrivateKey, SSL_CTX_use_RSAPrivateKey, (SSL_CTX *ctx, RSA *rsa), (ctx, rsa))
RAVIK_SSL_WRAP(int, SSL_CTX_use_RSAPrivateKey_file, SSL_CTX_use_RSAPrivateKey_file, (SSL_CTX *ctx, const char *file, int type), (ctx, file, type))
RAVIK_SSL_WRAP(int, SSL_CTX_use_certificate, SSL_CTX_use_certificate, (SSL_CTX *ctx, X509 *x), (ctx, x))
RAVIK_SSL_WRAP(int, SSL_CTX_use_certificate_ASN1, SSL_CTX_use_certificate_ASN1, (SSL_CTX *ctx, int len, const unsigned char *d), (ctx, len, d))
RAVIK_SSL_WRAP(int, SSL_CTX_use_certificate_chain_file, SSL_CTX_use_certificate_chain_file, (SSL_CTX *ctx, const char *file), (ctx, file))
RAVIK_SSL_WRAP(int, SSL_CTX_use_certificate_file, SSL_CTX_use_certificate_file, (SSL_CTX *ctx, const char *file, int type), (ctx, file, type))
RAVIK_SSL_WRAP(int, SSL_accept, SSL_accept, (SSL *ssl), (ssl))
RAVIK_SSL_WRAP(int, SSL_connect, SSL_connect, (SSL *ssl), (ssl))
RAVIK_SSL_WRAP(long, SSL_ctrl, SSL_ctrl, (SSL *ssl, int cmd, long larg, void *parg), (ssl, cmd, larg, parg))
RAVIK_SSL_WRAP(int, SSL_do_handshake, SSL_do_handshake, (SSL *s), (s))
RAVIK_SSL_WRAP(void, SSL_free, SSL_free, (SSL *ssl), (ssl))
RAVIK_SSL_WRAP(SSL_CTX *, SSL_get_SSL_CTX, SSL_get_SSL_CTX, (const SSL *ssl), (ssl))
RAVIK_SSL_WRAP(int, SSL_get_error, SSL_get_error, (const SSL *s, int ret_code), (s, ret_code))
RAVIK_SSL_WRAP(void *, SSL_get_ex_data, SSL_get_ex_data, (const SSL *ssl, int idx), (ssl, idx))
RAVIK_SSL_WRAP(int, SSL_get_ex_data_X509_STORE_CTX_idx, SSL_get_ex_data_X509_STORE_CTX_idx, (), ())
RAVIK_SSL_WRAP(int, SSL_get_shutdown, SSL_get_shutdown, (const SSL *ssl), (ssl))
RAVIK_SSL_WRAP(SSL_verify_cb, SSL_get_verify_callback, SSL_get_verify_callback, (const SSL *s), (s))
RAVIK_SSL_WRAP(int, SSL_get_verify_mode, SSL_get_verify_mode, (const SSL *s), (s))
RAVIK_SSL_WRAP(struct stack_st_X509_NAME *, SSL_load_client_CA_file, SSL_load_client_CA_file, (const char *file), (file))
RAVIK_SSL_WRAP(SSL *, SSL_new, SSL_new, (SSL_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(int, SSL_read, SSL_read, (SSL *ssl, void *buf, int num), (ssl, buf, num))
RAVIK_SSL_WRAP(int, SSL_renegotiate, SSL_renegotiate, (SSL *s), (s))
RAVIK_SSL_WRAP(int, SSL_renegotiate_pending, SSL_renegotiate_pending, (const SSL *s), (s))
RAVIK_SSL_WRAP(void, SSL_set_bio, SSL_set_bio, (SSL *s, BIO *rbio, BIO *wbio), (s, rbio, wbio))
RAVIK_SSL_WRAP(void, SSL_set_client_CA_list, SSL_set_client_CA_list, (SSL *s, struct stack_st_X509_NAME *name_list), (s, name_list))
RAVIK_SSL_WRAP(int, SSL_set_ex_data, SSL_set_ex_data, (SSL *ssl, int idx, void *data), (ssl, idx, data))
RAVIK_SSL_WRAP(void, SSL_set_msg_callback, SSL_set_msg_callback, (SSL *ssl, void (*cb)(int write_p, int version, int content_type, const void *buf, size_t len, SSL *ssl, void *arg)), (ssl, cb))
RAVIK_SSL_WRAP(void, SSL_set_verify, SSL_set_verify, (SSL *s, int mode, SSL_verify_cb callback), (s, mode, callback))
RAVIK_SSL_WRAP(void, SSL_set_verify_depth, SSL_set_verify_depth, (SSL *s, int depth), (s, depth))
RAVIK_SSL_WRAP(int, SSL_shutdown, SSL_shutdown, (SSL *s), (s))
RAVIK_SSL_WRAP(int, SSL_version, SSL_version, (const SSL *ssl), (ssl))
RAVIK_SSL_WRAP(int, SSL_write, SSL_write, (SSL *ssl, const void *buf, int num), (ssl, buf, num))
RAVIK_SSL_WRAP(const SSL_METHOD *, TLS_client_method, SSLv23_client_method, (), ())
RAVIK_SSL_WRAP(const SSL_METHOD *, TLS_method, SSLv23_method, (), ())
RAVIK_SSL_WRAP(const SSL_METHOD *, TLS_server_method, SSLv23_server_method, (), ())
RAVIK_SSL_WRAP(int, X509_LOOKUP_ctrl, X509_LOOKUP_ctrl, (X509_LOOKUP *ctx, int cmd, const char *argc, long argl, char **ret), (ctx, cmd, argc, argl, ret))
RAVIK_SSL_WRAP(X509_LOOKUP_METHOD *, X509_LOOKUP_file, X509_LOOKUP_file, (), ())
RAVIK_SSL_WRAP(X509_LOOKUP_METHOD *, X509_LOOKUP_hash_dir, X509_LOOKUP_hash_dir, (), ())
RAVIK_SSL_WRAP(ASN1_STRING *, X509_NAME_ENTRY_get_data, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY *ne), (ne))
RAVIK_SSL_WRAP(int, X509_NAME_cmp, X509_NAME_cmp, (const X509_NAME *a, const X509_NAME *b), (a, b))
RAVIK_SSL_WRAP(X509_NAME_ENTRY *, X509_NAME_get_entry, X509_NAME_get_entry, (const X509_NAME *name, int loc), (name, loc))
RAVIK_SSL_WRAP(int, X509_NAME_get_index_by_NID, X509_NAME_get_index_by_NID, (const X509_NAME *name, int nid, int lastpos), (name, nid, lastpos))
RAVIK_SSL_WRAP(char *, X509_NAME_oneline, X509_NAME_oneline, (const X509_NAME *a, char *buf, int size), (a, buf, size))
RAVIK_SSL_WRAP(int, X509_NAME_print_ex, X509_NAME_print_ex, (BIO *out, const X509_NAME *nm, int indent, unsigned long flags), (out, nm, indent, flags))
RAVIK_SSL_WRAP(void, X509_STORE_CTX_free, X509_STORE_CTX_free, (X509_STORE_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(struct stack_st_X509 *, X509_STORE_CTX_get0_chain, X509_STORE_CTX_get_chain, (const X509_STORE_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(X509 *, X509_STORE_CTX_get_current_cert, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(int, X509_STORE_CTX_get_error, X509_STORE_CTX_get_error, (const X509_STORE_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(int, X509_STORE_CTX_get_error_depth, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(void *, X509_STORE_CTX_get_ex_data, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX *ctx, int idx), (ctx, idx))
RAVIK_SSL_WRAP(int, X509_STORE_CTX_init, X509_STORE_CTX_init, (X509_STORE_CTX *ctx, X509_STORE *trust_store, X509 *target, struct stack_st_X509 *untrusted), (ctx, trust_store, target, untrusted))
RAVIK_SSL_WRAP(X509_STORE_CTX *, X509_STORE_CTX_new, X509_STORE_CTX_new, (), ())
RAVIK_SSL_WRAP(int, X509_STORE_CTX_set_ex_data, X509_STORE_CTX_set_ex_data, (X509_STORE_CTX *ctx, int idx, void *data), (ctx, idx, data))
RAVIK_SSL_WRAP(void, X509_STORE_CTX_set_time, X509_STORE_CTX_set_time, (X509_STORE_CTX *ctx, unsigned long flags, time_t t), (ctx, flags, t))
RAVIK_SSL_WRAP(void, X509_STORE_CTX_set_verify_cb, X509_STORE_CTX_set_verify_cb, (X509_STORE_CTX *ctx, X509_STORE_CTX_verify_cb verify), (ctx, verify))
RAVIK_SSL_WRAP(int, X509_STORE_add_cert, X509_STORE_add_cert, (X509_STORE *ctx, X509 *x), (ctx, x))
RAVIK_SSL_WRAP(X509_LOOKUP *, X509_STORE_add_lookup, X509_STORE_add_lookup, (X509_STORE *v, X509_LOOKUP_METHOD *m), (v, m))
RAVIK_SSL_WRAP(void, X509_STORE_free, X509_STORE_free, (X509_STORE *v), (v))
RAVIK_SSL_WRAP(X509_STORE *, X509_STORE_new, X509_STORE_new, (), ())
RAVIK_SSL_WRAP(int, X509_STORE_set_flags, X509_STORE_set_flags, (X509_STORE *ctx, unsigned long flags), (ctx, flags))
RAVIK_SSL_WRAP(int, X509_check_host, X509_check_host, (X509 *x, const char *chk, size_t chklen, unsigned int flags, char **peername), (x, chk, chklen, flags, peername))
RAVIK_SSL_WRAP(int, X509_check_ip_asc, X509_check_ip_asc, (X509 *x, const char *ipasc, unsigned int flags), (x, ipasc, flags))
RAVIK_SSL_WRAP(int, X509_cmp, X509_cmp, (const X509 *a, const X509 *b), (a, b))
RAVIK_SSL_WRAP(int, X509_digest, X509_digest, (const X509 *data, const EVP_MD *type, unsigned char *md, unsigned int *len), (data, type, md, len))
RAVIK_SSL_WRAP(void, X509_free, X509_free, (X509 *a), (a))
RAVIK_SSL_WRAP(const ASN1_TIME *, X509_get0_notAfter, X509_get0_notAfter, (const X509 *x), (x))
RAVIK_SSL_WRAP(const ASN1_TIME *, X509_get0_notBefore, X509_get0_notBefore, (const X509 *x), (x))
RAVIK_SSL_WRAP(void *, X509_get_ext_d2i, X509_get_ext_d2i, (const X509 *x, int nid, int *crit, int *idx), (x, nid, crit, idx))
RAVIK_SSL_WRAP(X509_NAME *, X509_get_issuer_name, X509_get_issuer_name, (const X509 *a), (a))
RAVIK_SSL_WRAP(EVP_PKEY *, X509_get_pubkey, X509_get_pubkey, (X509 *x), (x))
RAVIK_SSL_WRAP(X509_NAME *, X509_get_subject_name, X509_get_subject_name, (const X509 *a), (a))
RAVIK_SSL_WRAP(long, X509_get_version, X509_get_version, (const X509 *x), (x))
RAVIK_SSL_WRAP(int, X509_verify_cert, X509_verify_cert, (X509_STORE_CTX *ctx), (ctx))
RAVIK_SSL_WRAP(const char *, X509_verify_cert_error_string, X509_verify_cert_error_string, (long n), (n))
RAVIK_SSL_WRAP(EVP_PKEY *, d2i_PrivateKey, d2i_PrivateKey, (int type, EVP_PKEY **a, const unsigned char **pp, long length), (type, a, pp, length))
RAVIK_SSL_WRAP(EVP_PKEY *, d2i_PrivateKey_bio, d2i_PrivateKey_bio, (BIO *bp, EVP_PKEY **a), (bp, a))
RAVIK_SSL_WRAP(EVP_PKEY *, d2i_PublicKey, d2i_PublicKey, (int type, EVP_PKEY **a, const unsigned char **pp, long length), (type, a, pp, length))
RAVIK_SSL_WRAP(RSA *, d2i_RSAPrivateKey_bio, d2i_RSAPrivateKey_bio, (BIO *bp, RSA **rsa), (bp, rsa))
RAVIK_SSL_WRAP(X509 *, d2i_X509, d2i_X509, (X509 **a, const unsigned char **in, long len), (a, in, len))
RAVIK_SSL_WRAP(int, i2d_PrivateKey, i2d_PrivateKey, (const EVP_PKEY *a, unsigned char **pp), (a, pp))
RAVIK_SSL_WRAP(int, i2d_PublicKey, i2d_PublicKey, (const EVP_PKEY *a, unsigned char **pp), (a, pp))
RAVIK_SSL_WRAP(int, i2d_X509, i2d_X509, (const X509 *a, unsigned char **out), (a, out))
RAVIK_SSL_WRAP(int, i2d_X509_AUX, i2d_X509_AUX, (const X509 *a, unsigned char **out), (a, out))
