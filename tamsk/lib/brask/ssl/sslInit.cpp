/*
 * Starts the TLS library, resolves the TLS settings and lets a connection carry a heap-allocated
 * VerifyRecord through its handshake. InitSSL has to run first, because it reserves the ex-data
 * index under which records are stored. VerifyCallback then fills the record during the handshake,
 * and TakeBindingInfo or TakeVerifyError detaches it and ends its life; a record nobody takes is
 * freed together with its connection. The time-out and the index are atomics, while the default
 * verify locations share a mutex.
 */
#include "tamsk/lib/brask/ssl/sslInit.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslVerify.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"

namespace Brask {

namespace Ssl {
namespace {

// One byte of the array is kept for the terminating zero.
constexpr size_t kPeerNameMax = sizeof(SSLVerifyParam::peerName) - 1;
constexpr size_t kThumbprintMax = sizeof(SSLVerifyParam::expectedThumbprint) - 1;

// What a connection carries through its handshake.
struct VerifyRecord {
   SSLVerifyParam param;
   Ref<SSLBindingInfoImpl> binding;
};

// In microseconds, so the default is 20 seconds.
std::atomic<int64_t> g_handshakeTimeoutUs{20000000};
// Stays at -1 until InitSSL has reserved an index.
std::atomic<int> g_connectionIndex{-1};
// Guards the two strings below.
std::mutex g_locationsLock;
std::string g_caFile;
std::string g_caPath;

void Info(const char *format, const FormatArg &value) {
   Service::Logger *logger = Service::GetDefaultLogger();
   if (logger->level >= Service::kLogInfo) {
      const FormatArg *args[] = {&value};
      Service::LogFormatted(logger, Service::kLogInfo, format, args, 1);
   }
}

// A record the connection still held when the library freed it.
void FreeLeftoverRecord(void *, void *record, CRYPTO_EX_DATA *, int, long, void *) {
   // The slot is null for connections that never had a record or gave it up, and deleting null
   // does nothing.
   delete static_cast<VerifyRecord *>(record);
}

// Takes the place of VerifyCallback once the record is gone, since that callback rejects a peer
// when it finds no record.
int KeepLibraryVerdict(int preverified, X509_STORE_CTX *) { return preverified; }

// Null before InitSSL has run or when no record is attached. The slot keeps the ownership.
VerifyRecord *RecordOf(const SSL *ssl) {
   int index = g_connectionIndex.load(std::memory_order_acquire);
   return index < 0 ? nullptr : static_cast<VerifyRecord *>(SSL_get_ex_data(ssl, index));
}

std::unique_ptr<VerifyRecord> DetachRecord(SSL *ssl) {
   std::unique_ptr<VerifyRecord> record(RecordOf(ssl));
   if (record) {
      // Without clearing the slot, FreeLeftoverRecord would delete the same record a second time.
      SSL_set_ex_data(ssl, g_connectionIndex.load(std::memory_order_acquire), nullptr);
   }
   SSL_set_verify(ssl, SSL_VERIFY_NONE, KeepLibraryVerdict);
   return record;
}

// Returns 1 to let the handshake go on and 0 to stop it.
int UpdateBindingInfo(X509_STORE_CTX *storeCtx, VerifyRecord *record) {
   const SSLVerifyParam &param = record->param;
   // With no peer thumbprint in the record there is nothing to bind yet, which is not an error.
   if (param.peerThumbprint[0] == '\0') {
      return 1;
   }
   // OpenSSL can call the callback several times in one handshake, so the certificate is copied
   // once and later calls only refresh the verdict.
   if (!record->binding) {
      STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(storeCtx);
      X509 *leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
      // With a null target i2d_X509 only returns the encoded length. A missing leaf takes the same
      // error path through -1.
      int length = leaf != nullptr ? i2d_X509(leaf, nullptr) : -1;
      if (length < 0) {
         Service::Logger *logger = Service::GetDefaultLogger();
         if (logger->level >= Service::kLogError) {
            Service::Log(logger, Service::kLogError, "Invalid peer certificate: %1\n", ERR_get_error());
         }
         return 0;
      }
      char subject[512] = {};
      // Writes at most the buffer size including the terminating zero, so a longer subject is cut
      // at 511 characters.
      X509_NAME_oneline(X509_get_subject_name(leaf), subject, sizeof subject);
      std::vector<unsigned char> der(static_cast<size_t>(length));
      // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a separate one.
      unsigned char *cursor = der.data();
      i2d_X509(leaf, &cursor);
      record->binding = MakeRef<SSLBindingInfoImpl>(subject, der.data(), static_cast<uint32_t>(length),
                                                    std::string(param.peerThumbprint));
   }
   // Only a result reached through the chain counts as verified; a peer accepted by its thumbprint
   // can be trusted without being verified.
   record->binding->SetVerdict(param.trusted != 0, param.result == SSL_VERIFY_RESULT_CHAIN, param.problems);
   return 1;
}

bool ReadString(Service::Config::View *view, const char *key, std::string &value) {
   return view != nullptr && view->GetString(key, value);
}

}  // namespace

SSLInitSettings ReadInitSettings(Service::Config::View *view) {
   SSLInitSettings settings;
   if (view == nullptr) {
      return settings;
   }
   int32_t timeoutMs = 0;
   if (view->GetInt("handshakeTimeoutMs", timeoutMs)) {
      // Widened before multiplying: 3000000 ms gives 3000000000 us, which does not fit in 32 bits.
      // A negative value stays negative and so still means no time-out.
      settings.handshakeTimeoutUs = static_cast<int64_t>(timeoutMs) * 1000;
   }
   view->GetString("libraryPath", settings.libraryPath);
   view->GetBool("fips", settings.fips);
   return settings;
}

// Works by elimination from three names, so its result cannot enable TLS 1.3 and unknown tokens
// have no effect. Blanks around a token are not trimmed.
std::string ProtocolListWithout(const std::string &disabledProtocols) {
   struct Alias {
      const char *alias;
      const char *name;
      bool enabled;
   } aliases[] = {{"tlsv1", "tls1.0", true}, {"tlsv1.1", "tls1.1", true}, {"tlsv1.2", "tls1.2", true}};
   size_t start = 0;
   // For "tlsv1,TLSV1.1" (13 characters) the tokens start at 0 and 6, then start becomes 14 and
   // the loop ends. An empty string gives one empty token, which matches nothing.
   while (start <= disabledProtocols.size()) {
      size_t end = disabledProtocols.find(',', start);
      if (end == std::string::npos) {
         end = disabledProtocols.size();
      }
      std::string token = disabledProtocols.substr(start, end - start);
      for (Alias &a : aliases) {
         if (strcasecmp(token.c_str(), a.alias) == 0) {
            a.enabled = false;
         }
      }
      start = end + 1;
   }
   std::string list;
   for (const Alias &a : aliases) {
      if (a.enabled) {
         list += list.empty() ? a.name : std::string(",") + a.name;
      }
   }
   return list;
}

// Each string comes from its configuration key if present, otherwise from the C module's default;
// for the protocols the environment variable stands between the two.
SSLContextSettings ReadContextSettings(Service::Config::View *view) {
   SSLContextSettings settings;
   // Whatever the list enables, the disabling bits of all protocols are the library's; only the
   // base options are taken from the C module's word.
   const uint64_t allProtocols = SSL_ProtocolListToFlags("");
   const uint64_t baseOptions = SSL_GetProtocolFlags() & ~allProtocols;
   if (!ReadString(view, "protocols", settings.protocolList)) {
      const char *disabled = getenv("BRASK_SSL_DISABLED_PROTOCOLS");
      // A variable that is set but empty still counts: it gives "tls1.0,tls1.1,tls1.2" and not the
      // library's default list.
      settings.protocolList = disabled != nullptr ? ProtocolListWithout(disabled) : SSL_GetProtocolList();
   }
   if (!ReadString(view, "cipherList", settings.cipherList)) {
      settings.cipherList = SSL_GetCipherList();
   }
   if (!ReadString(view, "curvesList", settings.curvesList)) {
      settings.curvesList = SSL_GetCurvesList();
   }
   settings.options = baseOptions | SSL_ProtocolListToFlags(settings.protocolList.c_str());
   int32_t replaced = 0;
   if (view != nullptr && view->GetInt("sslOptions", replaced)) {
      // Replaces the word but leaves protocolList as it was. The step through int64_t extends the
      // sign, so -2 sets every bit except the lowest.
      settings.options = static_cast<uint64_t>(static_cast<int64_t>(replaced));
   }
   return settings;
}

Ref<Service::Config::View> GetSettingsView() {
   Ref<Service::Config::View> view;
   Service::App *app = Service::GetApp();
   Service::Config *config = app != nullptr ? app->GetConfig() : nullptr;
   if (config != nullptr && !config->GetView("brask/ssl", view)) {
      // Makes sure that callers see null after a failed lookup.
      view.Reset();
   }
   return view;
}

// Relaxed order is enough because no other data is published along with this value.
int64_t GetHandshakeTimeoutUs() { return g_handshakeTimeoutUs.load(std::memory_order_relaxed); }

void SetHandshakeTimeoutUs(int64_t timeoutUs) { g_handshakeTimeoutUs.store(timeoutUs, std::memory_order_relaxed); }

// Only stores the paths; a bad path shows up when a context is created. One lock covers both, so
// two setters cannot mix their values.
void SetDefaultVerifyLocations(const std::string &caFile, const std::string &caDir) {
   std::lock_guard<std::mutex> hold(g_locationsLock);
   g_caFile = caFile;
   g_caPath = caDir;
}

std::string GetDefaultCAFile() {
   std::lock_guard<std::mutex> hold(g_locationsLock);
   return g_caFile;
}

std::string GetDefaultCAPath() {
   std::lock_guard<std::mutex> hold(g_locationsLock);
   return g_caPath;
}

// The checks come before the first change to the connection, so a rejected call leaves an earlier
// record and the verify mode as they were.
void SetVerifyParams(SSL *ssl, const std::string &peerName, const std::string &thumbprint, uint32_t unverifiedAction) {
   if (peerName.size() > kPeerNameMax) {
      throw InvalidArgumentException(FormatToString("Host name too long (max %1) for SSL connection: '%2'",
                                                    static_cast<int>(kPeerNameMax), peerName));
   }
   if (thumbprint.size() > kThumbprintMax) {
      throw InvalidArgumentException(FormatToString("Thumbprint too long (max %1) for SSL connection: '%2'",
                                                    static_cast<int>(kThumbprintMax), thumbprint));
   }
   int index = g_connectionIndex.load(std::memory_order_acquire);
   if (index < 0) {
      throw NotInitializedException("Brask::InitSSL has not run");
   }
   auto record = std::make_unique<VerifyRecord>();
   // The copies below bring no terminating zero, so the strings end correctly only because the
   // record is cleared first.
   memset(&record->param, 0, sizeof record->param);
   record->param.unverifiedAction = unverifiedAction;
   memcpy(record->param.peerName, peerName.data(), peerName.size());
   memcpy(record->param.expectedThumbprint, thumbprint.data(), thumbprint.size());
   // A record left from an earlier handshake would otherwise be lost.
   delete RecordOf(ssl);
   SSL_set_verify(ssl, SSL_VERIFY_PEER, VerifyCallback);
   // From here on the connection owns the record.
   SSL_set_ex_data(ssl, index, record.release());
}

// OpenSSL's own preliminary verdict is ignored; the helper decides with the record's parameters.
int VerifyCallback(int, X509_STORE_CTX *storeCtx) {
   auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
   VerifyRecord *record = ssl != nullptr ? RecordOf(ssl) : nullptr;
   if (record == nullptr) {
      return 0;
   }
   int verdict = SSL_VerifyCbHelper(storeCtx, &record->param);
   // Runs after the helper, whose thumbprint and result it reads, and also for a rejected peer, so
   // that TakeVerifyError can supply the certificate.
   int bound = UpdateBindingInfo(storeCtx, record);
   return verdict != 0 && bound != 0 ? 1 : 0;
}

Ref<SSLBindingInfoImpl> TakeBindingInfo(SSL *ssl) {
   std::unique_ptr<VerifyRecord> record = DetachRecord(ssl);
   // The record dies on return, but the returned reference keeps the binding alive. A later
   // TakeVerifyError on this connection finds no record and returns null.
   return record ? record->binding : Ref<SSLBindingInfoImpl>();
}

std::shared_ptr<SSLVerifyException> TakeVerifyError(SSL *ssl) {
   std::unique_ptr<VerifyRecord> record = DetachRecord(ssl);
   // A handshake that broke off for another reason than the peer's certificate has no failed
   // result and gives null here.
   if (!record || record->param.result != SSL_VERIFY_RESULT_FAILED) {
      return nullptr;
   }
   const SSLVerifyParam &p = record->param;
   // Null if no binding was made; the exception is then built without a certificate.
   Ref<Crypto::Certificate> certificate = record->binding ? record->binding->GetPeerCertificate() : nullptr;
   return std::make_shared<SSLVerifyException>(p.peerThumbprint, p.expectedThumbprint, p.peerName, certificate,
                                               p.selfSigned != 0, p.problemMask, p.problems);
}

}  // namespace Ssl

void InitSSL(const std::string &libdir) {
   static std::once_flag once;
   // Concurrent callers wait until the first has finished. If the body throws, the flag stays
   // unset and the next call tries again.
   std::call_once(once, [&libdir] {
      Ref<Service::Config::View> view = Ssl::GetSettingsView();
      Ssl::SSLInitSettings settings = Ssl::ReadInitSettings(view.GetPtr());
      Ssl::g_handshakeTimeoutUs.store(settings.handshakeTimeoutUs, std::memory_order_relaxed);
      std::string directory;
      if (!libdir.empty()) {
         Ssl::Info("Not empty libdir = %1", libdir);
         directory = libdir;
      } else if (!settings.libraryPath.empty()) {
         Ssl::Info("Configured libraryPath = %1", settings.libraryPath);
         directory = settings.libraryPath;
      }
      if (settings.fips) {
         SSL_SetFIPSMode();
      }
      SSL_Init(directory.empty() ? nullptr : directory.c_str());
      // Released only after SSL_Init, so a thread that reads a valid index also sees the library
      // started.
      Ssl::g_connectionIndex.store(SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, Ssl::FreeLeftoverRecord),
                                   std::memory_order_release);
      SSL_load_error_strings();
      OPENSSL_add_all_algorithms_noconf();
      Ssl::Info("Brask::InitSSL: handshakeTimeoutUs = %1", Ssl::GetHandshakeTimeoutUs());
      // FIPS mode may be on without the setting, so the state the library reports is logged and
      // not the wish.
      if (settings.fips || SSL_IsFIPSMode()) {
         Ssl::Info("Brask::InitSSL: FIPS mode = %1", SSL_IsFIPSMode());
      }
   });
}

}  // namespace Brask
