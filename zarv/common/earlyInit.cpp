#include "zarv/common/earlyInit.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "lib/file/file.h"
#include "tamsk/lib/brask/authorize/userDirectoryPosix.h"
#include "tamsk/lib/brask/crypto/certificateReadWrite.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/system/processUtil.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/processEntry.h"

namespace Vask {

namespace {

using namespace Brask::Service;

const char kProgramName[] = "ravik";
const char kCaFileName[] = "castore.pem";

// Written by the early initialisation on the main thread before any other thread reads them.
std::mutex gPathsMutex;
std::string gConfigDirectory = "/etc/velmor/";  // under gPathsMutex
EarlyInitPaths gPaths;  // under gPathsMutex
std::atomic<uint8_t> gSimulator{0};

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(GetDefaultLogger(), level, format, args...);
}

// Builds no context on a file the TLS library cannot read: a broken trust store would make every
// later connection fail, while without it the library's own defaults still work.
void UseClientCaFile(const std::string &caFile) {
   Say(kLogInfo, "[Zarvd_EarlyInit] Verify client-side CA file.");
   try {
      Brask::Ref<Brask::Crypto::Certificate> certificates;
      Brask::Crypto::CertificateReadWritePEMFileImpl reader;
      reader.Read(caFile, "", certificates);
      Brask::Ssl::SetDefaultVerifyLocations(caFile, "");
   } catch (const Brask::Exception &) {
      Say(kLogWarning, "[Zarvd_EarlyInit] Failed to verify client-side CA file");
   }
}

// The runtime goes on without its log file when it cannot create the log directory; an agent that
// writes no log cannot be looked after, so the start ends here, naming the directory and why.
bool CheckLogDirectory() {
   bool outputToFiles = true;
   std::string directory;
   Brask::Ref<Config::View> root;
   GetApp()->GetConfig()->GetRootView(root);
   root->GetBool("log/outputToFiles", outputToFiles);
   root->GetString("log/directory", directory);
   if (!outputToFiles || directory.empty()) {
      return true;
   }
   struct stat st;
   int error = 0;
   if (stat(directory.c_str(), &st) != 0) {
      error = mkdir(directory.c_str(), 0755) == 0 ? 0 : errno;
   } else if (!S_ISDIR(st.st_mode)) {
      error = ENOTDIR;
   } else if (access(directory.c_str(), W_OK | X_OK) != 0) {
      error = errno;
   }
   if (error != 0) {
      ReportStartupFailure(StartupStatus::kLogDirectory, CannotLine("write the log directory", directory, error));
      return false;
   }
   return true;
}

// The contexts are built from the agent's identity files; a file that is not there or cannot be
// read is named with the system's reason before the TLS library says less about it.
bool CheckIdentityFile(const char *what, const std::string &path) {
   if (int error = ReadableFileError(path); error != 0) {
      ReportStartupFailure(StartupStatus::kCertificate, CannotLine(what, path, error));
      return false;
   }
   return true;
}

bool BuildTlsContexts() {
   std::string certificate = ZarvCommon::GetSslIdentityPath(".crt");
   std::string key = ZarvCommon::GetSslIdentityPath(".key");
   if (!CheckIdentityFile("read the agent certificate", certificate) || !CheckIdentityFile("read the agent key", key)) {
      return false;
   }
   std::string failure;
   if (!ZarvCommon::InitSslContexts(&failure)) {
      ReportStartupFailure(StartupStatus::kCertificate,
                           "Cannot use the agent certificate " + certificate + " with the key " + key + ": " + failure);
      return false;
   }
   return true;
}

}  // namespace

std::string GetInstallDirectory() {
   std::lock_guard<std::mutex> hold(gPathsMutex);
   return gPaths.installDirectory;
}

void SetConfigDirectory(const std::string &directory) {
   std::lock_guard<std::mutex> hold(gPathsMutex);
   gConfigDirectory = directory;
   if (!gConfigDirectory.empty() && gConfigDirectory.back() != '/') {
      gConfigDirectory += '/';
   }
}

std::string GetConfigFilePath(const std::string &fileName) {
   std::lock_guard<std::mutex> hold(gPathsMutex);
   return gConfigDirectory + fileName;
}

std::string GetSystemConfigPath(const std::string &name) {
   std::lock_guard<std::mutex> hold(gPathsMutex);
   return gPaths.systemConfigDirectory + name;
}

std::string GetLogDirectory() {
   if (IsAppInitialized()) {
      std::string directory = ZarvConfig::GetStringOrEmpty("log.directory");
      if (!directory.empty()) {
         return directory;
      }
   }
   return Brask::System::GetDefaultLogPath(kProgramName);
}

bool InitLoggingHook() { return true; }

void LogEventHook(int32_t, const char *) {}

void CoreRuntimeInitHook() {}

void LogPathHook(const std::string &) {}

void HeapWalk(void *) {}

bool GetDefaultPrincipal(Brask::Ref<Brask::Authorize::UserDirectory> &out) {
   std::string principal = ZarvConfig::GetStringOr("root", "auth.defaultPrincipal");
   bool isGroup = ZarvConfig::GetBool(false, "auth.defaultPrincipalIsGroup");
   out = new Brask::Authorize::UserDirectoryPosix(principal, isGroup);
   return true;
}

void GetAdminGroupInfo(Brask::Authorize::UserDirectory *directory, Brask::Ref<Brask::Authorize::UserInfo> *out) {
   directory->LookupPrincipal("root", true, out);
}

bool IsSimulator() { return gSimulator.load() != 0; }

void ClearSimulatorForTest() { gSimulator.store(0); }

bool EarlyInit(bool full, const EarlyInitPaths &paths) {
   {
      std::lock_guard<std::mutex> hold(gPathsMutex);
      gPaths = paths;
   }
   SetConfigDirectory(paths.configDirectory);
   std::string configFilePath = GetConfigFilePath(paths.configFileName);
   if (File_Exists(paths.simulatorMarker.c_str())) {
      Say(kLogInfo, "[Zarvd_EarlyInit] Running in Pirran simulator");
      gSimulator.store(1);
   }
   if (!full) {
      return true;
   }

   Brask::Ref<Config> tree;
   CreateScratchConfig(tree);
   Brask::Ref<Config::View> root;
   tree->GetRootView(root);
   root->SetString("log/name", kProgramName);
   root->SetString("log/directory", GetLogDirectory());
   root->SetInt("brask/threadPool/ThreadStackSizeKb", 128);
   // Work items count on the pool's worker to log an exception that leaves them.
   root->SetBool("brask/threadPool/catchWorkItemExceptions", true);

   std::string failure;
   if (!ZarvCommon::InitBrask(tree.GetPtr(), configFilePath, &failure)) {
      Say(kLogError, "[Zarvd_EarlyInit] Failed to init brask");
      // No log file is open yet: the line goes to standard error, which the service manager keeps.
      ReportStartupFailure(StartupStatus::kConfigurationFile, failure, true);
      return false;
   }
   if (!CheckLogDirectory()) {
      return false;
   }
   std::string tlsDirectory = GetSystemConfigPath("ssl");
   ZarvCommon::InitSsl(tlsDirectory);
   if (!ZarvCommon::InitLogging(ProductName())) {
      return false;
   }

   int64_t threshold = ZarvConfig::GetLong(32, "ravik.mmapThresholdInKB");
   if (threshold < 4) {
      Say(kLogWarning, "[Zarvd_EarlyInit] Ignoring too low mmap threshold: %1", threshold);
      threshold = 4;
   }
   // The allocator takes the threshold in bytes as an int.
   threshold = std::min<int64_t>(threshold, INT32_MAX / 1024);
   int accepted = mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold * 1024));
   Say(kLogInfo, "[Zarvd_EarlyInit] Setting malloc mmap threshold to %1 KB (ret=%2)", threshold, accepted);
   Say(kLogInfo, "[Zarvd_EarlyInit] configFilePath = %1", configFilePath);

   std::string caFile = tlsDirectory + "/" + kCaFileName;
   if (File_Exists(caFile.c_str())) {
      UseClientCaFile(caFile);
   }
   return BuildTlsContexts();
}

}  // namespace Vask

bool Zarvd_EarlyInit(bool full) { return Vask::EarlyInit(full, Vask::EarlyInitPaths()); }
