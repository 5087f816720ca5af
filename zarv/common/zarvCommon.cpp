#include "zarv/common/zarvCommon.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tamsk/lib/brask/crypto/certificate.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/public/zarvLog.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/earlyInit.h"
#include "zarv/common/processEntry.h"

std::string VmRootError::Describe() const {
   return "Error[" + GetTypeName() + "] (" + std::to_string(_code) + ") " + GetMessage();
}

namespace ZarvCommon {

namespace {

using Brask::Ref;
using Brask::Service::Logger;

// The modules of the common code that this program writes to. Other programs built from the same
// code have many more; their loggers would only sit unused here.
const char *const kModuleNames[] = {
   "zarvCommon", "zarvUtil",     "zarvResultFilter", "UtilEx",   "zarvCertificate", "zarvCrypt",
   "zarvLro",    "zarvTaskInfo", "Pektra",           "zarvTesk", "vmMonitor",
};
constexpr size_t kModuleCount = sizeof kModuleNames / sizeof kModuleNames[0];

// Readers take the pointers without a lock; the loggers behind them are kept as long as the
// process, also through its exit, when other threads may still log.
std::atomic<Logger *> gModuleLoggers[kModuleCount];
std::vector<Ref<Logger>> &KeptLoggers() {  // under gInitMutex
   static auto *loggers = new std::vector<Ref<Logger>>;
   return *loggers;
}
std::mutex gInitMutex;
bool gInitialized = false;  // under gInitMutex

std::mutex gSslMutex;
std::string gSslDirectory;  // under gSslMutex

// Read by every TLS user of the agent, written at start-up.
struct SslContexts {
   SslContexts() { Brask::System::GetSystemFactory()->CreateRWLock(Brask::System::kRWLockWriterPreferring, &lock); }
   Ref<Brask::System::RWLockableObject> lock;
   Ref<Brask::Ssl::SSLContext> server;  // under lock
   Ref<Brask::Ssl::SSLContext> client;  // under lock
};
SslContexts &Contexts() {
   static auto *contexts = new SslContexts;  // kept through exit, when other threads may still read
   return *contexts;
}
Ref<Brask::Ssl::SSLContext> ReadContext(Ref<Brask::Ssl::SSLContext> SslContexts::*which) {
   SslContexts &contexts = Contexts();
   Brask::System::RWLockHolder<Brask::System::RWLockableObject> hold(*contexts.lock, Brask::System::RWHold::Shared);
   return contexts.*which;
}

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(GetModuleLogger("zarvCommon"), level, format, args...);
}

}  // namespace

bool InitBrask(Brask::Service::Config *tree, const std::string &configFilePath, std::string *failure) {
   auto fail = [&](const std::string &line) {
      Log(Brask::Service::GetDefaultLogger(), Brask::Service::kLogError, "%1", line);
      if (failure != nullptr) {
         *failure = line;
      }
      return false;
   };
   Brask::Service::ProductInfo product;
   product.name = Vask::ProductName();
   product.version = "7.0.0";
   product.buildNumber = static_cast<uint32_t>(std::strtoul(Vask::BuildNumber(), nullptr, 10));
   product.productCode = 0;
   Brask::System::SetProductInfo(product);
   Brask::System::AddHookPair(&ZarvThreadContext::Create, &ZarvThreadContext::Destroy);
   Logger *logger = Brask::Service::GetDefaultLogger();
   // The runtime reads a file it cannot open as an empty configuration; the agent must not start
   // on its defaults alone when its configuration is gone.
   if (::access(configFilePath.c_str(), R_OK) != 0) {
      int error = errno;
      return fail(Brask::FormatToString("Failed reading %1: %2", configFilePath, std::strerror(error)));
   }
   try {
      Brask::Service::InitApp(tree, configFilePath);
      ZarvConfig::Init();
      Ref<Brask::Service::Config::View> root;
      Brask::Service::GetApp()->GetConfig()->GetRootView(root);
      std::string logPath;
      root->GetString("log/directory", logPath);
      if (logger->level >= Brask::Service::kLogInfo) {
         Log(logger, Brask::Service::kLogInfo, "Log path: %1", logPath);
      }
      Vask::LogPathHook(logPath);
   } catch (const Brask::Xml::XMLParseException &e) {
      return fail(Brask::FormatToString("Failed reading %1. Line %2. %3", configFilePath, e.GetLine(), e.GetMessage()));
   } catch (const Brask::Exception &e) {
      return fail(Brask::FormatToString("Failed reading %1: %2", configFilePath, e.GetMessage()));
   }
   return true;
}

void HandleRootError(const VmRootError &error, std::thread::id) {
   if (error.IsUnrecoverable()) {
      Say(Brask::Service::kLogPanic, "Unrecoverable VmRootError: %1 Backtrace: \n%2", error.Describe(),
          error.GetBacktrace());
      ZarvdLogEvent(13, "An unrecoverable problem has occurred, stopping the %s service. Error: %s",
                    Vask::ProductName(), error.Describe().c_str());
      Panic("Unrecoverable VmRootError. Panic!");
   }
   Say(Brask::Service::kLogError, "Unhandled VmRootError: %1  %2 Backtrace:\n%3", error.GetMessage(), error.Describe(),
       error.GetBacktrace());
   if (ZarvConfig::GetBool(false, "debug.crashOnError")) {
      Panic("PANIC %s:%d\n", __FILE__, __LINE__);
   }
}

bool InitSsl(const std::string &tlsDirectory) {
   Say(Brask::Service::kLogInfo, "Initializing SSL");
   ZarvProfiler::InitLogger();
   {
      std::lock_guard<std::mutex> hold(gSslMutex);
      if (!tlsDirectory.empty()) {
         gSslDirectory = tlsDirectory;
      }
   }
   try {
      Brask::InitSSL("");
   } catch (const Brask::Exception &e) {
      Say(Brask::Service::kLogError, "Failed to initialize SSL: %1", e.GetMessage());
      ZarvMutex::Init();
      return false;
   }
   ZarvMutex::Init();
   return true;
}

std::string GetSslDirectory() {
   std::lock_guard<std::mutex> hold(gSslMutex);
   return gSslDirectory;
}

void ResetSslDirectoryForTest() {
   std::lock_guard<std::mutex> hold(gSslMutex);
   gSslDirectory.clear();
}

std::string GetSslIdentityPath(const char *extension) {
   std::string name = ZarvConfig::GetStringOrCStr("rui", "zarvd.cert.prefix.ssl") + extension;
   std::string directory = GetSslDirectory();
   if (directory.empty()) {
      return Vask::GetConfigFilePath("ssl/" + name);
   }
   return directory + "/" + name;
}

bool CreateSslContexts(std::string *failure) {
   Say(Brask::Service::kLogInfo, "Creating SSL Contexts");
   try {
      Ref<Brask::Crypto::PrivateKey> key;
      Brask::Crypto::LoadPrivateKey(GetSslIdentityPath(".key"), "", key);
      Ref<Brask::Crypto::Certificate> certificate;
      Brask::Crypto::LoadCertificate(GetSslIdentityPath(".crt"), "", certificate);
      Ref<Brask::Crypto::KeyStore> store;
      Brask::Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), Brask::Crypto::CertificateList(), store);
      Ref<Brask::Ssl::SSLContext> server;
      Brask::Ssl::CreateSSLContext(store.GetPtr(), true, server);
      Ref<Brask::Ssl::SSLContext> client;
      Brask::Ssl::CreateSSLContext(store.GetPtr(), false, client);
      SslContexts &contexts = Contexts();
      Brask::System::RWLockHolder<Brask::System::RWLockableObject> hold(*contexts.lock,
                                                                        Brask::System::RWHold::Exclusive);
      contexts.server = server;
      contexts.client = client;
      return true;
   } catch (const Brask::Exception &e) {
      Say(Brask::Service::kLogError, "Failed to initialize the SSL context: %1", e.GetMessage());
      if (failure != nullptr) {
         *failure = e.GetMessage();
      }
   }
   // A missing or broken identity is the operator's to mend, not a crash: no panic, no core file.
   return false;
}

bool InitSslContexts(std::string *failure) { return CreateSslContexts(failure); }

Ref<Brask::Ssl::SSLContext> GetServerSslContext() { return ReadContext(&SslContexts::server); }

Ref<Brask::Ssl::SSLContext> GetClientSslContext() { return ReadContext(&SslContexts::client); }

bool InitLogging(const std::string &appName) {
   std::lock_guard<std::mutex> hold(gInitMutex);
   if (gInitialized) {
      return true;
   }
   if (!appName.empty() && !Vask::InitLoggingHook()) {
      return false;
   }
   ZarvConfig::Init();
   std::string level = ZarvConfig::GetStringOr("info", "log.level");
   Brask::Service::GetDefaultLogger()->SetLevelByName(level);
   for (size_t i = 0; i < kModuleCount; ++i) {
      Ref<Logger> logger = Vask::GetLogger(kModuleNames[i]);
      KeptLoggers().push_back(logger);
      gModuleLoggers[i].store(logger.GetPtr());
   }
   gInitialized = true;
   return true;
}

Logger *GetModuleLogger(const char *name) {
   for (size_t i = 0; i < kModuleCount; ++i) {
      if (std::strcmp(kModuleNames[i], name) == 0) {
         Logger *logger = gModuleLoggers[i].load();
         if (logger != nullptr) {
            return logger;
         }
         break;
      }
   }
   return Brask::Service::GetDefaultLogger();
}

void ResetLoggingForTest() {
   std::lock_guard<std::mutex> hold(gInitMutex);
   gInitialized = false;
}

}  // namespace ZarvCommon
